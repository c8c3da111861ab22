#pragma once

// Push-pull fill: extends an image into the pixels where its mask is empty
// from the weighted mean of the masked pixels around, through a pyramid
// built and freed in each call. Where the mask is 1 the image is kept.

#include "Qir/Image.h"

namespace Qir {
namespace ImageStitcher {

class HoleFiller {
public:
    explicit HoleFiller(float levelRatio = 0.5f) : levelRatio_(levelRatio) {}

    // image and output: 1-4 channels, same box; mask: 1 channel. Output may
    // be the image itself.
    void fill(const Image::Image& image, const Image::Image& mask, Image::Image& output) const;

    float levelRatio() const { return levelRatio_; }
    void setLevelRatio(float r) { levelRatio_ = r; }
    // Columns wrap round (lat-long images), else reads clamp at the edges.
    void setWrapsHorizontally(bool on) { wraps_ = on; }
    bool wrapsHorizontally() const { return wraps_; }

private:
    float levelRatio_;
    bool wraps_ = false;
};

} // namespace ImageStitcher
} // namespace Qir
