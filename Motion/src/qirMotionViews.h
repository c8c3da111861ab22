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

// Whether an image has pixels a kernel may use.
inline bool usable(const ImagePtr& image) { return image && !image->empty() && image->data(); }

} // namespace MotionViews
} // namespace Qir
