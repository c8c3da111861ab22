// 3 x 3 smoothed differences for small patterns: with centre weight a and
// side weight b, each difference runs over pixels smoothed across it by
// (b, a, b) / (a + 2b). Edge pixels repeat. Outputs are resized to the source;
// width and height of at least 2.
#pragma once

#include <Tracker/ImageBuffer.h>

namespace Norv {
namespace Image {

// gx one-sided at the left and right edges, gy central with the repeated
// top row and one-sided at the bottom row.
void computeImageGradients(const ImageBuffer<float>& src, ImageBuffer<float>& gx, ImageBuffer<float>& gy, float a,
                           float b);
void computeOneSidedDifferences(const ImageBuffer<float>& src, ImageBuffer<float>& dxForward,
                                ImageBuffer<float>& dxBackward, ImageBuffer<float>& dyForward,
                                ImageBuffer<float>& dyBackward, float a, float b);

} // namespace Image
} // namespace Norv
