#pragma once

// Thresholds, clamps and channel mixing on float images.

#include <array>

#include "Qir/Image.h"

namespace Qir {
namespace ImageOps {

// 0 unless v > t; above t, 1 when binarising, else v.
void threshold(const Image::Image& source, Image::Image& destination, bool binarise, float t);
// max(low, v), then min(high, ...): NaN stays NaN, low > high gives high.
void clamp(const Image::Image& source, Image::Image& destination, float low, float high);
// Linear inside [-limit + knee, limit - knee], smooth quadratic knees towards
// -limit and limit; knee 0 is a hard clamp. knee must not be negative.
void softClamp(const Image::Image& source, Image::Image& destination, float limit, float knee);
// One-component destination: sum over the source's components of v w'[c],
// with w' = weights / (their sum) when normalising.
void weightedChannelSum(const Image::Image& source, Image::Image& destination, const std::array<float, 4>& weights,
                        bool normalise);
Image::Image weightedChannelSum(const Image::Image& source, const std::array<float, 4>& weights, bool normalise);

} // namespace ImageOps
} // namespace Qir
