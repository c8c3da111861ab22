#pragma once

// The launch convention of the projection kernels: make the kernel for the
// images (inputs first, output last) with the four-wide flags, set each
// parameter by name with a type check, run on the output's device. And the
// allocation of the images the projectors keep.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "PluginBase/qirImageMemory.h"
#include "Qir/JIT.h"

namespace Qir {
namespace ImageProjection {
namespace detail {

class Launch {
public:
    Launch(const Compute::ProgramSource& source, std::vector<Image::Image*> images);
    Launch(const Launch&) = delete;
    Launch& operator=(const Launch&) = delete;

    Launch& set(const char* name, float v);
    Launch& set(const char* name, std::int32_t v);
    Launch& set(const char* name, bool v);
    template <std::size_t N> Launch& set(const char* name, const std::array<float, N>& v)
    {
        context_->setParam(JIT::ParamName(name), v.data(), static_cast<int>(N));
        return *this;
    }

    // Over the output's region, or over a box of it.
    void run();
    void run(const Image::Box& box);

private:
    Compute::Device* device_ = nullptr;
    std::unique_ptr<JIT::KernelExecutionContext> context_;
};

// A new image on the device, owned by the device's current memory context
// when there is one, else by its holders alone.
ImageMemory::ImagePtr newImage(Compute::Device* device, const Image::Info& info);
// The image's pixels on the device: the same image when it lies there.
ImageMemory::ImagePtr onDevice(Compute::Device* device, const ImageMemory::ImagePtr& image);
// The device of an image that a kernel runs on; throws without one.
Compute::Device& deviceFor(const Image::Image& image);
// Kernels read some images only at the pixel they write: such an image
// must hold every pixel of the region that will be written (the region
// clipped to the output). Throws std::invalid_argument naming `what`.
void requireCovers(const Image::Image& readAtPixel, const Image::Box& region, const Image::Image& output,
                   const char* what);

} // namespace detail
} // namespace ImageProjection
} // namespace Qir
