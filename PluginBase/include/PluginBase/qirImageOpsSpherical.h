#pragma once

// Operations on latitude-longitude images, whose columns cover longitude 0
// to 2 pi and whose rows run from one pole to the other. The source's box
// starts at (0, 0).

#include "Qir/Image.h"

namespace Qir {
namespace ImageOps {

// Averages, per pixel, rings of weighted taps around its direction on the
// sphere, so the blur has the same angular size at every latitude. sigma in
// pixels of longitude (its absolute value), reach extent * sigma, density
// scales the taps per ring (at most 2047 taps). Nearest or bilinear
// sampling (the latter wraps around horizontally). The destination has the
// source's box.
void sphericalFilter(const Image::Image& source, Image::Image& destination, bool nearest, float sigma, float extent,
                     float density);
void sphericalFilter(const Image::Image& source, Image::Image& destination, bool nearest, float sigma, float extent);

// The Gaussian form: extent 1.5 / sigma + 3, density 1; sigma 0 gives the
// source back.
void sphericalGaussianBlur(const Image::Image& source, Image::Image& destination, bool nearest, float sigma);

// Bilinear resize to any box; the destination's centre maps onto the
// source's, columns wrap between the last and the first, rows are clamped.
void resizeLatLong(const Image::Image& source, Image::Image& destination);

} // namespace ImageOps
} // namespace Qir
