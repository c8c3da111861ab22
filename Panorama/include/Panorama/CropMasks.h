#pragma once

// Masks of the stitching engine: the crop mask that gives a camera its alpha
// when the footage carries none, two analyses of a pair's overlap (the run
// of a mask nearest the middle of each line, a gradient magnitude) and an
// angular coverage mask on lat-long images.

#include <array>

#include "Qir/Image.h"

namespace Quennel {
namespace Research {

class CropMaskGenerator {
public:
    // Fractions of the image: x0, x1, y0, y1.
    struct Region {
        float x0 = 0.f, x1 = 1.f, y0 = 0.f, y1 = 1.f;
    };

    // 1 ellipse; any other value a rectangle.
    void setShape(int shape) { shape_ = shape; }
    void setSize(const std::array<float, 2>& size) { size_ = size; }
    void setSize(float width, float height) { size_ = {width, height}; }
    void setFeather(float feather) { feather_ = feather; }
    void setRegion(float x0, float x1, float y0, float y1) { region_ = Region{x0, x1, y0, y1}; }
    void setRegion(const Region& region) { region_ = region; }

    int shape() const { return shape_; }
    std::array<float, 2> size() const { return size_; }
    float feather() const { return feather_; }
    const Region& region() const { return region_; }

    // 1 inside the shape, 0 outside, over the mask's (1-channel) box. A
    // feather shrinks the shape to leave room for the blur.
    void renderShape(Qir::Image::Image& mask) const;
    // Every channel of the image becomes the mask; a feather blurs it at a
    // fixed 128 x 128, whatever the image's size.
    void generate(Qir::Image::Image& image) const;
    // The destination becomes the source times the mask.
    void generate(const Qir::Image::Image& source, Qir::Image::Image& destination) const;

private:
    void featherInto(Qir::Image::Image& mask) const;

    int shape_ = 0;
    std::array<float, 2> size_{1.f, 1.f};
    float feather_ = 0.f;
    Region region_;
};

} // namespace Research
} // namespace Quennel

namespace Qir {
namespace ImageStitcher {

// Per line of the mask (rows when alongRows, else columns), the run of set
// pixels nearest the middle into the band image (2 columns, one row per
// line): its first and last positions. Single pixels are no run; without a
// run both hold the middle. A run that reaches the line's end ends one short.
void findRunNearestCentre(const Image::Image& mask, Image::Image& band, bool alongRows);

// Sobel magnitude (or |gx| + |gy|) of each of the first three channels,
// summed into the 1-channel destination; clamped reads.
void gradientMagnitude(const Image::Image& source, Image::Image& destination, bool sumOfAbsolute);

// 1 over a range of longitudes, ramping down beyond it; the ramp widens
// towards the poles.
class AngularCoverage {
public:
    AngularCoverage() = default;

    // Fractions of the width.
    void setStart(float v) { start_ = v; }
    void setEnd(float v) { end_ = v; }
    void setFeather(float v) { feather_ = v; }
    void setFalloff(float v) { falloff_ = v; }

    // destination = source times the coverage.
    void apply(const Image::Image& source, Image::Image& destination) const;
    // destination = the coverage.
    void apply(Image::Image& destination) const;

private:
    float start_ = 0.4f;
    float end_ = 0.6f;
    float feather_ = 0.05f;
    float falloff_ = 1.0f;
};

} // namespace ImageStitcher
} // namespace Qir
