#pragma once

// Per-pixel arithmetic on float images of equal component counts; every input
// covers the destination's box, and the destination may be an input.

#include <array>

#include "Qir/Image.h"
#include "Qir/Rect.h"

namespace Qir {
namespace ImageOps {

// destination += source.
void accumulate(const Image::Image& source, Image::Image& destination);
void add(const Image::Image& a, const Image::Image& b, Image::Image& destination);
void subtract(const Image::Image& a, const Image::Image& b, Image::Image& destination);
void multiply(const Image::Image& a, const Image::Image& b, Image::Image& destination);
// a / b, and 0 where b is 0.
void divide(const Image::Image& a, const Image::Image& b, Image::Image& destination);
void absoluteDifference(const Image::Image& a, const Image::Image& b, Image::Image& destination);
Image::Image absoluteDifference(const Image::Image& a, const Image::Image& b);
// b where b > a, else a (so maximum(a, NaN) is a, maximum(NaN, b) is NaN);
// the region form writes only inside the region.
void maximum(const Image::Image& a, const Image::Image& b, Image::Image& destination);
void maximum(const Image::Image& a, const Image::Image& b, Image::Image& destination,
             const Quennel::Math::Rect<int>& region);
// b where b < a, else a.
void minimum(const Image::Image& a, const Image::Image& b, Image::Image& destination);
// Two-component images, component 0 real and 1 imaginary.
void complexMultiply(const Image::Image& a, const Image::Image& b, Image::Image& destination);
// source * gains[c]; the two-gain form uses {g0, g1, 1, 1}.
void multiplyChannels(const Image::Image& source, Image::Image& destination, const std::array<float, 4>& gains);
void multiplyChannels(const Image::Image& source, Image::Image& destination, float g0, float g1);
void scale(const Image::Image& source, Image::Image& destination, float s);
// power(source, e[c]): sqrt for 0.5, square for 2, 1 for 0, 0 for a source of 0,
// else exp(e ln v) with 0 for a negative v and saturation at the largest float.
void powerChannels(const Image::Image& source, Image::Image& destination, const std::array<float, 4>& exponents);
void powerChannels(const Image::Image& source, Image::Image& destination, float e);
void addChannels(const Image::Image& source, Image::Image& destination, const std::array<float, 4>& offsets);
// 1 - source, unclamped.
void invert(const Image::Image& source, Image::Image& destination);
Image::Image invert(const Image::Image& source);
// Maps sourceLow to targetLow and sourceLow + sourceSpan to targetLow +
// targetSpan (gain 1 when sourceSpan is 0), unclamped.
void affineMapInPlace(Image::Image& image, float targetLow, float sourceLow, float targetSpan, float sourceSpan);

} // namespace ImageOps
} // namespace Qir
