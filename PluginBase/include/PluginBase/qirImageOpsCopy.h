#pragma once

// Copies and channel operations: pixel values moved between framework images
// without arithmetic. Inputs first, destination last; only the destination is
// written, and only inside the region each operation names.

#include <array>
#include <cstdint>

#include "Qir/Image.h"
#include "Qir/Rect.h"

namespace Qir {
namespace ImageOps {

// Over the destination's box (the source must cover it); of different
// component counts only the common components are written.
void copy(const Image::Image& source, Image::Image& destination);
// Over the intersection of the two boxes, common components only.
void copyOverlap(const Image::Image& source, Image::Image& destination);
// The source's pixels inside rect go to the destination so that the corner
// (rect.x0, rect.y0) lands on (dx, dy); clipped to both boxes.
void copyRect(const Image::Image& source, const Quennel::Math::Rect<int>& rect, Image::Image& destination, int dx,
              int dy);
// One channel, placed like copyRect.
void copyChannelRegion(const Image::Image& source, const Quennel::Math::Rect<int>& rect, Image::Image& destination,
                       int sourceChannel, int destinationChannel, int dx, int dy);
// Placed like copyRect, also clipped to the moved one-component mask; copies
// whole pixels where the mask is above 0.
void maskedCopy(const Image::Image& source, const Quennel::Math::Rect<int>& rect, Image::Image& destination,
                const Image::Image& mask, int dx, int dy);
// Positions outside the source take its nearest edge pixel.
void copyClampedEdges(const Image::Image& source, Image::Image& destination);
void copyClampedEdgesScaled(const Image::Image& source, Image::Image& destination);
// Positions outside the source take its edge colour; destination components
// beyond the source's become 0.
void copyConstantEdges(const Image::Image& source, Image::Image& destination);
// Destination component k = source component map[k].
void gatherChannels(const Image::Image& source, Image::Image& destination, const std::array<std::int32_t, 4>& map);
void copyChannel(const Image::Image& source, Image::Image& destination, int sourceChannel, int destinationChannel);
// Channels first..last (inclusive) into the same channels; nothing when first > last.
void copyChannelRange(const Image::Image& source, Image::Image& destination, int first, int last);
// Rows (byRows) or columns of the first image, else of the second, else unchanged.
void splice(const Image::Image& first, const Image::Image& second, Image::Image& destination, bool byRows);

} // namespace ImageOps
} // namespace Qir
