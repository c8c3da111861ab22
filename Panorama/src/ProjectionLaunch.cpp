/*
 * Wraps one run of a projection kernel and supplies the images it works on. A Launch builds the
 * kernel and binds its images on construction, takes its parameters through set(), and then
 * iterates on the device of the last image. The free functions check devices and coverage
 * beforehand and allocate or copy images. Broken preconditions are thrown as std::invalid_argument
 * before any kernel runs.
 */
#include "ProjectionLaunch.h"

#include <stdexcept>
#include <string>

namespace Qir {
namespace ImageProjection {
namespace detail {

Compute::Device& deviceFor(const Image::Image& image)
{
    Compute::Device* device = ImageMemory::deviceOf(image);
    if (!device)
        throw std::invalid_argument("projection kernel given an image without a compute device");
    return *device;
}

// The region is clipped to the output first, so a region reaching past the output asks no more of
// the input. An empty overlap passes, as nothing will be written.
void requireCovers(const Image::Image& readAtPixel, const Image::Box& region, const Image::Image& output,
                   const char* what)
{
    const Image::Box written = region.intersect(output.box());
    if (!written.empty() && !readAtPixel.box().contains(written))
        throw std::invalid_argument(std::string(what) + " does not cover the region it is read over");
}

Launch::Launch(const Compute::ProgramSource& source, std::vector<Image::Image*> images)
{
    if (images.empty() || !images.back())
        throw std::invalid_argument("projection kernel launched without an output image");
    // The output is last in the list and decides the device. The pointer is kept for run(), so
    // that device must outlive the launch.
    device_ = &deviceFor(*images.back());
    auto kernel = JIT::Kernel::Make(device_->context(), source, images, JIT::ParamName(), CodeGen::Flags(19));
    context_ = std::make_unique<JIT::KernelExecutionContext>(kernel);
    context_->setImageParamBindings(images);
}

Launch& Launch::set(const char* name, float v)
{
    context_->setParam(JIT::ParamName(name), v);
    return *this;
}

Launch& Launch::set(const char* name, std::int32_t v)
{
    context_->setParam(JIT::ParamName(name), v);
    return *this;
}

Launch& Launch::set(const char* name, bool v)
{
    context_->setParam(JIT::ParamName(name), v);
    return *this;
}

void Launch::run() { context_->iterate(*device_); }

void Launch::run(const Image::Box& box)
{
    if (box.empty())
        return;
    context_->iterate(*device_, Kernel::IterationController(box));
}

ImageMemory::ImagePtr newImage(Compute::Device* device, const Image::Info& info)
{
    if (!device)
        throw std::invalid_argument("projection image requested without a device");
    ImageMemory::ImagePtr image =
        ImageMemory::MemoryManager::allocate(device, info, Image::LayoutSpec(1, 1, 0), 0, Image::eBufferKind);
    if (image && !image->empty())
        return image;
    // No memory context open on the device: the holders own the image.
    return std::make_shared<Image::Image>(info, *device, Image::LayoutSpec(1, 1, 0), 0, Image::eBufferKind);
}

// The result may be the caller's own image, so writing to it can change the original. Null and
// empty images, and a null device, also return the argument as it came.
ImageMemory::ImagePtr onDevice(Compute::Device* device, const ImageMemory::ImagePtr& image)
{
    if (!image || image->empty() || !device || ImageMemory::deviceOf(*image) == device)
        return image;
    ImageMemory::ImagePtr copy = newImage(device, image->info());
    copy->copyFrom(*image);
    return copy;
}

} // namespace detail
} // namespace ImageProjection
} // namespace Qir
