#pragma once

// Reductions and statistics over every pixel of an image, per component.
// Sums are single precision; no reduction divides by a count.

#include <array>

#include "Qir/Image.h"
#include "Qir/Rect.h"

namespace Qir {
namespace ImageOps {

// Box (exclusive ends) of the one-component mask's pixels above 0;
// (100000, 100000, 1, 1), an empty box, when there is none.
Quennel::Math::Rect<int> maskBoundingBox(const Image::Image& mask);
// Components the image lacks read 0.
std::array<float, 4> reduceSum(const Image::Image& image);
std::array<float, 4> reduceSumOfImage(const Image::Image& image);
std::array<float, 4> reduceSumSquaredDeviation(const Image::Image& image, const std::array<float, 4>& reference);
std::array<float, 4> reduceSumAbsoluteDeviation(const Image::Image& image, const std::array<float, 4>& reference);
// Over the samples where the same component of the mask is above 0.
std::array<float, 4> reduceMaskedSum(const Image::Image& data, const Image::Image& mask);
std::array<float, 4> reduceMaskedSumSquaredDeviation(const Image::Image& data, const Image::Image& mask,
                                                     const std::array<float, 4>& reference);
// NaN samples are passed over. Components the image lacks (and an image of
// NaN only) read the largest float for the minimum, its negative for the maximum.
std::array<float, 4> reduceMin(const Image::Image& image);
std::array<float, 4> reduceMax(const Image::Image& image);

} // namespace ImageOps
} // namespace Qir
