// Median filters over float buffers. At the border the window is cut to the
// pixels that exist; the median of k values is element k / 2 of them sorted
// (the upper middle for an even k).
#pragma once

#include <Tracker/ImageBuffer.h>

#include <vector>

namespace Norv {
namespace Image {

// n x n window: columns x + lo .. x + hi, lo = -(n / 2), hi = n - 1 + lo.
// channel < 0 filters every channel; other channels of dst are not written.
// A channel not below the depth throws std::runtime_error. src != dst.
void medianFilter(const ImageBuffer<float>& src, ImageBuffer<float>& dst, int n, int channel);
// 3 x 3, the interior on all processors.
void medianFilter9(const ImageBuffer<float>& src, ImageBuffer<float>& dst, int channel);

// dst(x, y, channel) = median of the in-bounds window; scratch is reused.
void medianAtPixel(const ImageBuffer<float>& src, ImageBuffer<float>& dst, int x, int y, int channel,
                   std::vector<float>& scratch, int lo, int hi);
// The sliding-window interior of medianFilter for one row.
void medianRowInterior(const ImageBuffer<float>& src, ImageBuffer<float>& dst, int row, int channel, int lo, int hi,
                       int n);

struct Median9Job {
    const ImageBuffer<float>* src;
    ImageBuffer<float>* dst;
    int channel;
    int lo, hi;
};
void median9RowsJob(unsigned threadIndex, unsigned threadCount, void* data);

} // namespace Image
} // namespace Norv
