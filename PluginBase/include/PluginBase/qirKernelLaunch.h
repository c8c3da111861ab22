#pragma once

// The launch sequence every kernel image operation follows: make the kernel
// on the first image's device, bind the images, set the parameters the
// operation passes (type- and count-checked), run over a region, read
// results back. Everything made is released when the run object goes, also
// when an exception passes.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "Qir/JIT.h"

namespace Qir {
namespace ImageOps {

class KernelRun {
public:
    // images: inputs first, output last; all on the first image's device.
    KernelRun(const Compute::ProgramSource& source, std::vector<Image::Image*> images, CodeGen::Flags flags = 1);
    ~KernelRun();
    KernelRun(const KernelRun&) = delete;
    KernelRun& operator=(const KernelRun&) = delete;

    KernelRun& set(const JIT::ParamName& name, float v);
    KernelRun& set(const JIT::ParamName& name, std::int32_t v);
    KernelRun& set(const JIT::ParamName& name, bool v);
    KernelRun& set(const JIT::ParamName& name, const std::array<std::int32_t, 2>& v);
    KernelRun& set(const JIT::ParamName& name, const std::array<std::int32_t, 4>& v);
    KernelRun& set(const JIT::ParamName& name, const std::array<float, 2>& v);
    KernelRun& set(const JIT::ParamName& name, const std::array<float, 3>& v);
    KernelRun& set(const JIT::ParamName& name, const std::array<float, 4>& v);

    // One run; the default controller covers the output's whole box.
    void run(const Kernel::IterationController& controller = Kernel::IterationController());
    // Second pass of a two-pass operation: same count and types of images.
    void rebind(std::vector<Image::Image*> images);

    // Typed read: type (1 float, 3 int), 4 elements and 16 bytes, else badType.
    std::array<float, 4> resultFloat4(const JIT::ParamName& name) const;
    std::array<std::int32_t, 4> resultInt4(const JIT::ParamName& name) const;
    // Untyped read: the record's bytes in a zeroed 16-byte buffer.
    std::array<float, 4> resultUntyped(const JIT::ParamName& name) const;

    JIT::KernelExecutionContext& context() { return *context_; }
    Compute::Device& device() const { return *device_; }

private:
    void write(const JIT::ParamName& name, std::int32_t type, int count, const void* bytes, std::size_t size);
    void readTyped(const JIT::ParamName& name, std::int32_t type, void* out16) const;

    Compute::Device* device_ = nullptr;
    std::vector<Image::Image*> images_;
    std::shared_ptr<JIT::Kernel> kernel_;
    std::unique_ptr<JIT::KernelExecutionContext> context_;
};

} // namespace ImageOps
} // namespace Qir
