#pragma once

// Morphology on 0/1 masks (float, 1 to 4 components, each its own mask) and
// a soft mask offset built on it. Reads beyond the box repeat the edge.
//
// Side flags: first = window reaches +x, second = -x, third = +y, fourth =
// -y (the boundaries test the neighbour on that side's opposite for the
// inner, that side for the outer boundary). Direction numbers: 0 first,
// 1 second, 2 first and second, 3 third, 4 fourth, 5 third and fourth; any
// other number does nothing.

#include "Qir/Image.h"

namespace Qir {
namespace ImageOps {

// 1 where the sum over the window is above 0, else 0.
void dilate(const Image::Image& source, Image::Image& destination, int radius, bool first, bool second, bool third,
            bool fourth);
void dilate(const Image::Image& source, Image::Image& destination, int radius, int direction);

// 0 where any sample of the window is exactly 0, else 1.
void erode(const Image::Image& source, Image::Image& destination, int radius, bool first, bool second, bool third,
           bool fourth);
void erode(const Image::Image& source, Image::Image& destination, int radius, int direction);

// 1 on set pixels with a flagged neighbour exactly 0.
void innerBoundary(const Image::Image& source, Image::Image& destination, bool first, bool second, bool third,
                   bool fourth);
void innerBoundary(const Image::Image& source, Image::Image& destination, int direction);

// 1 on pixels exactly 0 with a flagged neighbour exactly 1.
void outerBoundary(const Image::Image& source, Image::Image& destination, bool first, bool second, bool third,
                   bool fourth);
void outerBoundary(const Image::Image& source, Image::Image& destination, int direction);

// Grows (distance >= 0) or shrinks the mask by a fractional distance and
// softens it: the blend, by the fraction, of the blurred n- and (n+1)-pixel
// dilations (erosions), n the whole part of |distance|. The second form uses
// the two temporaries (source's size and type) and allocates nothing.
void growMask(const Image::Image& source, Image::Image& destination, float distance, float sigma);
void growMask(const Image::Image& source, Image::Image& temporary1, Image::Image& temporary2, Image::Image& destination,
              float distance, float sigma);

} // namespace ImageOps
} // namespace Qir
