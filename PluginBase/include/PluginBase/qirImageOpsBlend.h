#pragma once

// Blends and selects: two images combined per pixel. Inputs first,
// destination last; every run covers the destination's whole box.

#include <array>
#include <cstdint>

#include "Qir/Image.h"

namespace Qir {
namespace ImageOps {

// w a + (1 - w) b, with w clamped to [0, 1] when clampWeight is set; outside
// an input's box its edge colour takes part. b may be the destination.
void blend(const Image::Image& a, const Image::Image& b, Image::Image& destination, float w, bool clampWeight);
// (1 - w) b + w a with w the one-component weight; destination components
// beyond the inputs' become 0.
void blendByWeight(const Image::Image& a, const Image::Image& b, const Image::Image& weight, Image::Image& destination);
// a where weight >= t, else b.
void selectByWeight(const Image::Image& a, const Image::Image& b, const Image::Image& weight, Image::Image& destination,
                    float t);
// (a wa + b wb) / (wa + wb), or the undivided sum where wa + wb is not above 0.
void weightedAverage(const Image::Image& a, const Image::Image& b, const Image::Image& weightOfA,
                     const Image::Image& weightOfB, Image::Image& destination);
// The source where (mask >= threshold) == keepAtOrAbove, else fill in every component.
void selectByMaskThreshold(const Image::Image& source, const Image::Image& mask, Image::Image& destination,
                           bool keepAtOrAbove, float threshold, float fill);
// Destination component k = component channel[k] of a (selector[k] == 0) or b.
void selectChannels(const Image::Image& a, const Image::Image& b, Image::Image& destination,
                    const std::array<std::int32_t, 4>& selector, const std::array<std::int32_t, 4>& channel);

} // namespace ImageOps
} // namespace Qir
