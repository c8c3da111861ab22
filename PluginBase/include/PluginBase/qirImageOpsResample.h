#pragma once

// Resampling and smoothing of the kernel image operations. Float images,
// source and destination of the same component count. Scale factors map a
// destination coordinate p to the source coordinate p / s, anchored at
// coordinate 0; source reads beyond the box take the nearest edge pixel.
// No checks of sizes or factors: callers pass non-empty boxes.

#include "Qir/Image.h"

namespace Qir {
namespace ImageOps {

// Bilinear; the centre of the destination's pixel range maps onto the
// centre of the source's.
void resize(const Image::Image& source, Image::Image& destination);

// Exact mean of 2 x 2 blocks; the source must hold the blocks of every
// destination pixel (source twice the destination, same origin scaled).
void downsample2x(const Image::Image& source, Image::Image& destination);

// Nearest sample, halves rounded away from zero. Without a scale: the size
// ratio destination / source.
void resampleNearest(const Image::Image& source, Image::Image& destination, float scaleX, float scaleY);
void resampleNearest(const Image::Image& source, Image::Image& destination);

// Separable area average and Mitchell-Netravali cubic (two passes).
void resampleArea(const Image::Image& source, Image::Image& destination, float scaleX, float scaleY);
void resampleCubic(const Image::Image& source, Image::Image& destination, float scaleX, float scaleY);

// Bilinear with (x + 1)(Ws + 1) / (Wd + 1) - 1 per axis: destination
// coordinate Wd maps to Ws and -1 to -1.
void resampleAffine(const Image::Image& source, Image::Image& destination);

// A new image over the rectangle (source's component count and type and
// device), scaled from the source by the size ratio: area average when
// useArea, else nearest; or cubic.
Image::Image resampleRect(const Image::Image& source, const Image::Box& rectangle, bool useArea);
Image::Image resampleRectCubic(const Image::Image& source, const Image::Box& rectangle);

// Keeps x0, y0; x1 and y1 become ceil(x1 sx) and ceil(y1 sy). Meant for
// boxes at the origin.
Image::Box scaledBox(const Image::Box& rectangle, float scaleX, float scaleY);

// Separable smoothstep-weighted average of radius r (taps at distances
// 1..r-1); a radius below 1 gives a copy. Returns a new image.
Image::Image smoothstepBlur(const Image::Image& source, float radius);

} // namespace ImageOps
} // namespace Qir
