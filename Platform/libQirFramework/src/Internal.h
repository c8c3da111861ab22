#pragma once

// Framework internals shared by its source files.

#include <cstdint>
#include <string>
#include <vector>

#include "Qir/CpuKernel.h"
#include "Qir/Image.h"
#include "Qir/JIT.h"

namespace Qir {
namespace Image {

struct ImageImpl {
    Info info;
    std::vector<Tile> tiles; // exactly one for a non-empty image
    Quennel::Device::DeviceBase* device = nullptr;
    std::uint32_t kind = eBufferKind;
    std::uint32_t flags = 0;
    float edge[4] = {0.f, 0.f, 0.f, 0.f};
};

} // namespace Image

namespace JIT {

struct KernelImpl {
    const Cpu::KernelBody* body = nullptr;
    std::string variant;
    std::vector<std::string> typeCodes; // per image, e.g. "3f"
};

} // namespace JIT

namespace detail {

// Registry of bodies and registered variant names.
const Cpu::KernelBody* findBody(const std::string& id);
bool bodyHasCombo(const Cpu::KernelBody& body, const std::vector<std::string>& codes);
bool isVariantRegistered(const std::string& name);
bool autoRegister();
std::string typeCode(const Image::Image& image);

// Cores the engine uses: QIR_CPU_THREADS, else the CPUs the process may use.
int defaultCpuThreads();

// Device glue (the only code that needs the device layer).
Quennel::Device::DeviceBase* deviceOfHandle(const Quennel::Device::MemoryHandle* handle);
// Variant target for a device and flags, e.g. "2_2_1"; throws for an unknown device.
std::string targetFor(const Compute::Context& context, CodeGen::Flags flags);

// A launch ready to run: its body, the parameter block after set-up, the
// block its partial states combine into, the images in launch order and the
// region (already clipped, non-empty) and component range.
struct PreparedLaunch {
    const Cpu::KernelBody* body = nullptr;
    const std::string* variant = nullptr;
    const void* params = nullptr;
    void* results = nullptr;
    std::vector<Image::Image*> images;
    Image::Box region;
    int c0 = 0, c1 = 0;
};

// Logs and runs launches in order, each seeing the writes of those before;
// where every one of them goes to the pool they share one pass of it.
void runLaunches(const PreparedLaunch* launches, int count);

// Test hooks read on hot paths (cheap when off).
bool launchLogOn();
void logLaunch(const std::string& variant, const Image::Box& region, int c0, int c1, const Cpu::KernelBody& body,
               const std::uint8_t* params, const std::uint8_t* results);
bool newImageFill(float& value);

// Copies pixels of the common box and components; the images may alias.
void copyPixels(const Image::Image& src, const Image::Image& dst);

} // namespace detail
} // namespace Qir
