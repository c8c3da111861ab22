#pragma once

// What the stitching operations share: images on a device (through the
// render's memory context when one is open, else owned by their holders)
// and the launch convention of the projection kernels.

#include <memory>

#include "PluginBase/qirImageMemory.h"
#include "ProjectionLaunch.h"
#include "Qir/Image.h"

namespace Qir {
namespace ImageStitcher {
namespace detail {

using ImageProjection::detail::Launch;
using ImagePtr = ImageMemory::ImagePtr;

inline Compute::Device* deviceOf(const Image::Image& image) { return ImageMemory::deviceOf(image); }

inline ImagePtr newImage(Compute::Device* device, const Image::Info& info)
{
    return ImageProjection::detail::newImage(device, info);
}
inline ImagePtr newImage(Compute::Device* device, const Image::Box& box, int components, int type = Pixel::eFloat32)
{
    return newImage(device, Image::Info(box, components, type));
}
inline ImagePtr newLike(const Image::Image& image)
{
    return newImage(&ImageProjection::detail::deviceFor(image), image.info());
}

// The image's pixels on the device: a handle sharing them when it lies
// there, else a copy.
inline ImagePtr onDevice(Compute::Device* device, const Image::Image& image)
{
    if (ImageMemory::deviceOf(image) == device)
        return std::make_shared<Image::Image>(image);
    ImagePtr copy = newImage(device, image.info());
    copy->copyFrom(image);
    return copy;
}

// The image translated so that its box starts at (0, 0).
inline Image::Image atOrigin(const Image::Image& image)
{
    return image.translate(Quennel::Math::Vec2i(-image.box().x0, -image.box().y0));
}

} // namespace detail
} // namespace ImageStitcher
} // namespace Qir
