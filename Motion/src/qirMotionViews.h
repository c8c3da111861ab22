#pragma once

// Views of part of an image without copies. Managed images give managed
// sub-images; an image the manager does not know (a host plane, say) gets a
// plain view of its memory, so that callers' own images work too.

#include "PluginBase/qirImageMemory.h"
#include "Qir/Image.h"

namespace Qir {
namespace MotionViews {

using ImagePtr = ImageMemory::ImagePtr;

// The shared empty image when the box is empty or not inside the image.
ImagePtr viewOf(const ImagePtr& image, const Image::Box& box);

// A work image of info's box, as a view of a slightly larger one: rows and
// channel planes of a power-of-two size would start on the same cache sets,
// and the steps, which read and write many of them at one position, would
// evict each other. Empty when nothing could be allocated.
ImagePtr allocateWorkImage(Compute::Device* device, const Image::Info& info);

// Whether an image has pixels a kernel may use.
inline bool usable(const ImagePtr& image) { return image && !image->empty() && image->data(); }

} // namespace MotionViews
} // namespace Qir
