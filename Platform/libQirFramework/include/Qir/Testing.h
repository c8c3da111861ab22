#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Qir/Compute.h"
#include "Qir/Image.h"

// Hooks for tests: simulated GPU devices and views of the kernel registry.
class QirTesting {
public:
    // A GPU device over host memory (api 4 OpenCL or 8 CUDA; vendor NVIDIA).
    // It shares memory with nothing else; memLimit 0 = no limit. The device
    // is listed by QirLibrary::GetGPUContexts(api) until clearFakeGPUs.
    static Qir::Compute::DevicePtr addFakeGPU(int api, const std::string& name, int cores, unsigned long memBytes,
                                              unsigned long memLimit = 0);
    static void clearFakeGPUs();
    static void setMemoryLimit(Quennel::Device::DeviceBase& device, unsigned long bytes);

    // How often a variant name was handed over, and every name seen.
    static int registrationCount(const std::string& name);
    static std::vector<std::string> registeredNames();
    // The first record handed over under a name (blob A kept when small).
    struct Record {
        std::string blobA;
        std::size_t storedA = 0, unpackedA = 0;
    };
    static Record firstRecord(const std::string& name);
    static int totalRegistrations();
    static void clearRegistrations();
    // Whether a CPU body exists for an identifier and type codes ("3f", ...).
    static bool hasBody(const std::string& id, const std::vector<std::string>& codes);
    // Let Kernel::Make use every body without registration (QIR_AUTOREGISTER=1).
    static void setAutoRegister(bool on);

    static Qir::Compute::Context boundContext();
    static int acquireBalance(const Quennel::Device::DeviceBase& device);
    // What was run: variant, region, component range and the parameter block
    // (values by record) of every iterate while the log is on.
    struct Launch {
        std::string variant;
        Qir::Image::Box region;
        int firstComponent = 0, endComponent = 0;
        std::vector<std::pair<std::uint64_t, std::vector<double>>> params;
        // The value of a parameter by hash; empty when it has no record.
        std::vector<double> param(std::uint64_t hash) const;
    };
    static void setLaunchLog(bool on);
    static std::vector<Launch> launchLog();
    static void clearLaunchLog();

    // New float images are filled with this value (a debug pattern such as
    // NaN) until clearFillNewImages.
    static void fillNewImagesWith(float value);
    static void clearFillNewImages();

    // Worker threads of the CPU engine (QIR_CPU_THREADS); 0 = all cores.
    static void setCpuThreads(int threads);
    static int cpuThreads();
};
