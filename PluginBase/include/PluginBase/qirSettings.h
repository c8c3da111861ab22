#pragma once

// Compute-device settings of one image operator: the framework's CPU device,
// the GPU devices of one compute API and the first of them as the current
// GPU, and the user's "use the GPU" choice with its knobs.
//
// Operators render on the current GPU when useGPUIfAvailable is set and
// there is one, else on the CPU device.

#include <cstdint>
#include <string>
#include <vector>

#include <Norv/Image/Knobs.h>

#include "Qir/Compute.h"

namespace Quennel {
namespace AmbrelPlugins {

using DeviceList = std::vector<Qir::Compute::DevicePtr>;

// A knob closure that adds flags to every knob declared through it.
class KnobFlagWrapper : public Norv::Image::Knob_ClosureWrapper {
public:
    explicit KnobFlagWrapper(Norv::Image::Knob_Closure& inner, std::uint64_t flags = 0)
        : Knob_ClosureWrapper(inner), flags_(flags)
    {}
    Norv::Image::Knob* operator()(int kind, int storage, void* data, const char* name, const char* label,
                                  const void* extra) override;
    void setFlags(std::uint64_t flags) { flags_ = flags; }
    std::uint64_t flags() const { return flags_; }

private:
    std::uint64_t flags_;
};

struct GPUKnobOptions {
    // Callers may ask for a multi-GPU choice; the device rule of
    // renderDevices makes that choice itself, so no knob is added for it.
    bool multiGPU = false;
    // One more empty text knob after the GPU knobs (closes a group).
    bool trailingText = false;
};

class QirSettings {
public:
    // API by the machine: OpenCL GPUs where Qir::SysInfo::openCLGPUAllowed
    // holds, else CUDA GPUs.
    QirSettings();
    // 0 CUDA, 1 OpenCL, anything else no GPU.
    explicit QirSettings(int api);
    virtual ~QirSettings();
    QirSettings(const QirSettings&) = delete;
    QirSettings& operator=(const QirSettings&) = delete;

    // Whether a GPU may be used; asked before any GPU is offered.
    virtual bool isGPUUsable(const Qir::Compute::DevicePtr& device);

    // "<name>", "<n>x <name>" with several GPUs, or "Not available".
    std::string gpuDescription();
    // Declares "Local GPU:", gpuName, useGPUIfAvailable and the obsolete
    // enableMultiGPU, through f. The returned wrapper adds no flags until
    // the caller sets some.
    KnobFlagWrapper addGPUKnobs(Norv::Image::Knob_Callback f, const GPUKnobOptions& options = GPUKnobOptions());
    // The devices a render should use; the CPU device when no GPU may be.
    DeviceList renderDevices();
    // The processing device by the rule above.
    Qir::Compute::DevicePtr processingDevice() const;

    static int openCLGPUAllowedInt();
    static bool openCLGPUAllowedBool();

    const Qir::Compute::DevicePtr& gpuDevice() const { return gpuDevice_; }
    const DeviceList& gpuDevices() const { return gpuDevices_; }
    const Qir::Compute::DevicePtr& cpuDevice() const { return cpuDevice_; }
    bool useGPUIfAvailable() const { return useGPUIfAvailable_; }
    void setUseGPUIfAvailable(bool on) { useGPUIfAvailable_ = on; }
    bool multipleGPUs() const { return multipleGPUs_; }
    bool openCLGPUAllowed() const { return openCLGPUAllowed_; }

protected:
    void selectDevices(int api);

    Qir::Compute::DevicePtr gpuDevice_;
    DeviceList gpuDevices_;
    Qir::Compute::DevicePtr cpuDevice_;
    bool useGPUIfAvailable_ = true;
    bool multipleGPUs_ = false;
    bool openCLGPUAllowed_ = false;
};

// name + " - " + deviceTypeText of the device's type.
std::string deviceDescriptionText(const Quennel::Device::DeviceBase& device);
// "<API> (<vendor>/<device type>)".
std::string deviceTypeText(const Quennel::Device::Type& type);
// Every device of the list with the description text, core count and memory
// size of current.
DeviceList matchingGPUs(const Qir::Compute::DevicePtr& current, const DeviceList& list);
// The devices of the group of identical devices with the highest
// members x cores (first group on ties or when every score is 0).
DeviceList largestIdenticalGPUGroup(const DeviceList& list);
// First device with the most cores; null for an empty list.
Qir::Compute::DevicePtr deviceWithMostCores(const DeviceList& list);

Qir::Compute::DevicePtr currentOpenCLGPUContext();
Qir::Compute::DevicePtr currentCUDAGPUContext();

} // namespace AmbrelPlugins
} // namespace Quennel
