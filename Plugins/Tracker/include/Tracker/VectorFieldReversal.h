// Inversion of a dense displacement field: every 2 x 2 block of source pixels
// is a quad moved by its corners' vectors, rasterised over the target pixels
// it covers, each located in the quad by inverting the bilinear map; the
// nearer quad (smaller z) wins.
#pragma once

#include <Tracker/ImageBuffer.h>

namespace Norv {
namespace Image {

// uv: depth 2, at least 2 x 2; z and alpha: its size, depth 1. outArea: uv's
// size, at least one channel, sized by the caller. False (nothing written)
// when a shape does not fit.
bool reverseVectorFieldImage(const ImageBuffer<float>& uv, const ImageBuffer<float>& z, const ImageBuffer<float>& alpha,
                             ImageBuffer<float>& outUV, ImageBuffer<float>& outZ, ImageBuffer<float>& outAlpha,
                             ImageBuffer<float>& outArea);
// (s, t) of point in the quad (0, 0) + a, (1, 0) + c, (1, 1) + e, (0, 1) + d.
bool inverseBilinear(const float a[2], const float d[2], const float c[2], const float e[2], const float point[2],
                     float solution1[2], float solution2[2]);
void fillValue(ImageBuffer<float>& buffer, float value);
bool sameSize(const ImageBuffer<float>& a, const ImageBuffer<float>& b);

} // namespace Image
} // namespace Norv
