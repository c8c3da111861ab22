#pragma once

// Maps and displacement fields, and resampling an image through a map.
//
// A normalised map is a 2-channel float image over a target grid: at each
// pixel (x / (W - 1), y / (H - 1)) of the source position to sample, (W, H)
// the size of the source the map refers to; (-1000, -1000) where the target
// sees nothing of the source. A displacement field holds (dx, dy) so that
// the source position is (x + dx, y + dy) in the field's own grid. Pixel
// centres lie at integer positions.

#include "Qir/Image.h"

namespace Qir {
namespace ImageProjection {

// 0 bilinear, 1 bicubic (Catmull-Rom), 2 windowed sinc (Lanczos, radius 3).
enum FilterTypeEnum { eBilinearFilter = 0, eBicubicFilter = 1, eWindowedSincFilter = 2 };

// The value of a map pixel that sees nothing.
constexpr float kInvalidMapValue = -1000.f;

// Both may be the same image.
void displacementToMap(const Image::Image& displacement, Image::Image& map);
void mapToDisplacement(const Image::Image& map, Image::Image& displacement);

// Resamples the source through the map over the box of the destination,
// the map scaled by the source size (W, H). Positions whose truncation lies
// outside the source's box give 0; texel reads clamp to its edges. A filter
// type outside 0-2 leaves the destination unchanged.
void applyMap(const Image::Image& source, const Image::Image& map, Image::Image& destination, const Image::Box& box,
              int sourceWidth, int sourceHeight, int filterType);
// applyMap over the destination's box with the source's own size.
void warp(const Image::Image& source, const Image::Image& map, Image::Image& destination, int filterType);
// applyMap over the given box with the source's own size.
void warpInto(const Image::Image& source, const Image::Image& map, Image::Image& destination, const Image::Box& box,
              int filterType);

} // namespace ImageProjection
} // namespace Qir
