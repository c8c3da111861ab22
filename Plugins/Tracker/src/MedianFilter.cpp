/*
 * Replaces pixels with the median of their neighbourhood, for one channel or, with a negative
 * channel, for all of them. The general filter slides a window along the interior rows, while the
 * 3x3 version runs a fixed exchange network in a row job shared among threads. In both, pixels
 * near the edge go through a slower routine that clips the window to the image. Source and
 * destination must be different images, since neighbours are read after a pixel has been written.
 */
#include <Tracker/MedianFilter.h>

#include <Tracker/ParallelJob.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace Norv {
namespace Image {

namespace {

// Leaves the smaller value in a and the larger in b, so the argument order decides which slot gets
// which.
inline void exchange(float& a, float& b)
{
    const float lo = std::min(a, b);
    b = std::max(a, b);
    a = lo;
}

// A fixed network of 19 exchanges that leaves the median of nine in p[4].
inline float median9(float* p)
{
    // The first nine exchanges sort each of the three triples in ascending order.
    exchange(p[1], p[2]);
    exchange(p[4], p[5]);
    exchange(p[7], p[8]);
    exchange(p[0], p[1]);
    exchange(p[3], p[4]);
    exchange(p[6], p[7]);
    exchange(p[1], p[2]);
    exchange(p[4], p[5]);
    exchange(p[7], p[8]);
    // The next seven leave the largest of the three minima in p[6], the smallest maximum in p[2]
    // and the median of the middle values in p[4].
    exchange(p[0], p[3]);
    exchange(p[5], p[8]);
    exchange(p[4], p[7]);
    exchange(p[3], p[6]);
    exchange(p[1], p[4]);
    exchange(p[2], p[5]);
    exchange(p[4], p[7]);
    // The median of those three is the median of all nine.
    exchange(p[4], p[2]);
    exchange(p[6], p[4]);
    exchange(p[4], p[2]);
    return p[4];
}

void prepare(const ImageBuffer<float>& src, ImageBuffer<float>& dst, int channel, const char* name)
{
    // A destination that already fits is kept, so channels that are not filtered retain their old
    // contents.
    if (!dst.sameDimensions(src))
        dst.allocate(src.width, src.height, src.depth);
    if (channel >= src.depth)
        throw std::runtime_error(std::string("Norv::Image::") + name + ": channel requested, " +
                                 std::to_string(channel) +
                                 ", is too big for the number of channels: " + std::to_string(src.depth));
}

// The border frame that the interior passes leave out.
void medianBorder(const ImageBuffer<float>& src, ImageBuffer<float>& dst, int c, int lo, int hi,
                  std::vector<float>& scratch)
{
    // Full rows at the top and bottom come first, then the left and right ends of the rows
    // between. In an image smaller than the window these ranges may overlap or overshoot;
    // medianAtPixel ignores positions outside.
    for (int y = 0; y < -lo; ++y)
        for (int x = 0; x < src.width; ++x)
            medianAtPixel(src, dst, x, y, c, scratch, lo, hi);
    for (int y = std::max(0, src.height - hi); y < src.height; ++y)
        for (int x = 0; x < src.width; ++x)
            medianAtPixel(src, dst, x, y, c, scratch, lo, hi);
    for (int y = -lo; y < src.height - hi; ++y) {
        for (int x = 0; x < -lo; ++x)
            medianAtPixel(src, dst, x, y, c, scratch, lo, hi);
        for (int x = std::max(0, src.width - hi); x < src.width; ++x)
            medianAtPixel(src, dst, x, y, c, scratch, lo, hi);
    }
}

} // namespace

void medianAtPixel(const ImageBuffer<float>& src, ImageBuffer<float>& dst, int x, int y, int channel,
                   std::vector<float>& scratch, int lo, int hi)
{
    if (x < 0 || y < 0 || x >= dst.width || y >= dst.height)
        return;
    scratch.clear();
    const int x0 = std::max(x + lo, 0), x1 = std::min(x + hi, src.width - 1);
    const int y0 = std::max(y + lo, 0), y1 = std::min(y + hi, src.height - 1);
    for (int yy = y0; yy <= y1; ++yy)
        for (int xx = x0; xx <= x1; ++xx)
            scratch.push_back(src.at(xx, yy, channel));
    if (scratch.empty())
        return;
    // With an even count this takes the upper of the two middle values: a 3x3 window clipped at a
    // corner holds four, and the third smallest is used.
    auto mid = scratch.begin() + scratch.size() / 2;
    std::nth_element(scratch.begin(), mid, scratch.end());
    dst.at(x, y, channel) = *mid;
}

// Slides an n by n window along one row, replacing one column per step rather than reading it all
// again. The row needs lo rows above and hi below inside the image, which medianFilter's loop
// ensures. If the window is wider than the image there is no interior, and medianBorder covers the
// whole row.
void medianRowInterior(const ImageBuffer<float>& src, ImageBuffer<float>& dst, int row, int channel, int lo, int hi,
                       int n)
{
    if (n > src.width)
        return;
    // (value, age): the age says how long the pair's column has been in the window.
    std::vector<std::pair<float, int>> window(static_cast<std::size_t>(n) * n);
    for (int k = 0; k < n; ++k) {
        // For n = 3 the columns start with ages 1, 0 and 2. The first step raises them to 2, 1 and
        // 3, so the last column is replaced at once by the same pixels with age 0, and column 0
        // leaves at the next step.
        const int age = n - 2 - k < 0 ? n - 1 : n - 2 - k;
        for (int r = 0; r < n; ++r)
            window[k * n + r] = {src.at(k, row + lo + r, channel), age};
    }
    const auto byValue = [](const std::pair<float, int>& a, const std::pair<float, int>& b) {
        return a.first < b.first;
    };
    const std::size_t middle = window.size() / 2;
    for (int x = -lo; x + hi < src.width; ++x) {
        int r = 0;
        // The oldest column leaves; its n pairs take the entering column, one per row.
        for (auto& p : window)
            if (++p.second == n)
                p = {src.at(x + hi, row + lo + r++, channel), 0};
        // Reorders the pairs, which is why a column is recognised by its age and not by its place
        // in the window.
        std::nth_element(window.begin(), window.begin() + middle, window.end(), byValue);
        dst.at(x, row, channel) = window[middle].first;
    }
}

void medianFilter(const ImageBuffer<float>& src, ImageBuffer<float>& dst, int n, int channel)
{
    prepare(src, dst, channel, "medianFilter");
    if (!src.pixels || n < 1)
        return;
    // An even window reaches one pixel further left and up: n = 4 gives -2 to 1, n = 5 gives -2 to
    // 2.
    const int lo = -(n / 2), hi = n - 1 + lo;
    const int c0 = channel < 0 ? 0 : channel, c1 = channel < 0 ? src.depth : channel + 1;
    std::vector<float> scratch;
    scratch.reserve(static_cast<std::size_t>(n) * n);
    for (int c = c0; c < c1; ++c) {
        for (int y = -lo; y < src.height - hi; ++y)
            medianRowInterior(src, dst, y, c, lo, hi, n);
        medianBorder(src, dst, c, lo, hi, scratch);
    }
}

// Threads take interleaved rows: with four, index 1 handles rows 2, 6, 10 and so on. No two write
// the same row, so no locking is needed.
void median9RowsJob(unsigned threadIndex, unsigned threadCount, void* data)
{
    const Median9Job& job = *static_cast<Median9Job*>(data);
    const ImageBuffer<float>& src = *job.src;
    ImageBuffer<float>& dst = *job.dst;
    const int c = job.channel;
    for (int y = 1 + static_cast<int>(threadIndex); y < src.height - 1; y += static_cast<int>(threadCount)) {
        const float* up = &src.at(0, y - 1, c);
        const float* mid = &src.at(0, y, c);
        const float* down = &src.at(0, y + 1, c);
        const int d = src.depth;
        // Channels are interleaved, so neighbours lie depth floats apart. Leaving out the first
        // and last column keeps the reads inside the row.
        for (int x = 1; x < src.width - 1; ++x) {
            float p[9] = {up[(x - 1) * d],  up[x * d],         up[(x + 1) * d], mid[(x - 1) * d], mid[x * d],
                          mid[(x + 1) * d], down[(x - 1) * d], down[x * d],     down[(x + 1) * d]};
            dst.at(x, y, c) = median9(p);
        }
    }
}

void medianFilter9(const ImageBuffer<float>& src, ImageBuffer<float>& dst, int channel)
{
    prepare(src, dst, channel, "medianFilter9");
    if (!src.pixels)
        return;
    const int c0 = channel < 0 ? 0 : channel, c1 = channel < 0 ? src.depth : channel + 1;
    std::vector<float> scratch;
    scratch.reserve(9);
    for (int c = c0; c < c1; ++c) {
        // job is declared before run, so it is destroyed after it and the pointer handed over
        // stays valid for the whole life of run.
        Median9Job job{&src, &dst, c, -1, 1};
        ParallelJob run(&median9RowsJob, &job);
        // The calling thread fills the one-pixel frame, which the row job leaves out, so the two
        // never write the same pixel.
        for (int x = 0; x < src.width; ++x)
            medianAtPixel(src, dst, x, 0, c, scratch, -1, 1);
        for (int x = 0; x < src.width; ++x)
            medianAtPixel(src, dst, x, src.height - 1, c, scratch, -1, 1);
        for (int y = 1; y < src.height - 1; ++y) {
            medianAtPixel(src, dst, 0, y, c, scratch, -1, 1);
            medianAtPixel(src, dst, src.width - 1, y, c, scratch, -1, 1);
        }
    }
}

} // namespace Image
} // namespace Norv
