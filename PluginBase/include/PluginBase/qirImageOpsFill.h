#pragma once

// Fills, masks and value repair. A mask or matte is a one-component float
// image; a mask pixel is set when it is above 0.

#include <array>

#include "Qir/Image.h"
#include "Qir/Rect.h"

namespace Qir {
namespace ImageOps {

// Zero in every component over the box, clipped to the image (float or
// unsigned-integer images).
void clear(Image::Image& image, const Quennel::Math::Rect<int>& box);
void clear(Image::Image& image);
// Component c = values[c].
void fill(Image::Image& image, const std::array<float, 4>& values);
void fill(Image::Image& image, float v);
// The colour where the mask is set, or where it is exactly 0 when inverted.
void fillMasked(Image::Image& image, const Image::Image& mask, const std::array<float, 4>& colour, bool invert);
void fillMasked(Image::Image& image, const Image::Image& mask, bool invert, float v);
// NaN and infinities become value.
void replaceNonFinite(Image::Image& image, float value);
// destination = matte image, or (1 - matte) image when inverted.
void multiplyByMask(const Image::Image& image, const Image::Image& matte, Image::Image& destination, bool invert);
// A new image like the input: the input where the mask is set and 0 elsewhere,
// or the other way round with keepOutside.
Image::Image maskGate(const Image::Image& image, const Image::Image& mask, bool keepOutside);

} // namespace ImageOps
} // namespace Qir
