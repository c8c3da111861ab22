/*
 * Compares the general median filter and its 3 x 3 variant with a slow reference that collects and
 * sorts each window. Windows are clipped at the image border instead of padded, so border pixels
 * take the median of fewer values. Random images cover the general rule, small hand-made ones fix
 * the corner and even-width cases, and the remaining tests cover channel selection, an empty image
 * and independence from the number of CPUs.
 */
#include "TrackerTestImages.h"

#include <Tracker/MedianFilter.h>

#include <Norv/Image/Thread.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <vector>

using namespace Norv::Image;
using TrackerTest::CpuCount;
using TrackerTest::makeFloat;

namespace {

// The rule both filters follow: the median of the in-bounds window.
float referenceMedian(const ImageBuffer<float>& src, int x, int y, int c, int n)
{
    // For n = 3 the window runs from -1 to 1, for n = 4 from -2 to 1, and for n = 5 from -2 to 2.
    const int lo = -(n / 2), hi = n - 1 + lo;
    std::vector<float> v;
    for (int yy = std::max(0, y + lo); yy <= std::min(src.height - 1, y + hi); ++yy)
        for (int xx = std::max(0, x + lo); xx <= std::min(src.width - 1, x + hi); ++xx)
            v.push_back(src.at(xx, yy, c));
    std::sort(v.begin(), v.end());
    // With an even count this takes the upper of the two middle values: of 4 values, index 2, the
    // third smallest. No averaging takes place.
    return v[v.size() / 2];
}

ImageBuffer<float> noise(int w, int h, int d, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.f, 1.f);
    return makeFloat(w, h, d, [&](int, int, int) { return u(rng); });
}

} // namespace

TEST(MedianFilter, ThreeByThreeCentreAndCorners)
{
    const float v[9] = {9, 1, 8, 2, 7, 3, 6, 4, 5};
    ImageBuffer<float> src = makeFloat(3, 3, 1, [&](int x, int y, int) { return v[y * 3 + x]; });
    ImageBuffer<float> dst;
    medianFilter9(src, dst, 0);
    EXPECT_EQ(5.f, dst.at(1, 1, 0));
    // Corner (0, 0) sees 9, 1, 2, 7: the third smallest is 7.
    EXPECT_EQ(7.f, dst.at(0, 0, 0));
    EXPECT_EQ(6.f, dst.at(0, 2, 0)); // 2, 7, 6, 4
}

TEST(MedianFilter, EveryPixelIsTheMedianOfItsInBoundsWindow)
{
    struct Case {
        int w, h, n;
    };
    // The single row, the single column and the 3 x 2 image under n = 5 have no unclipped window.
    // In the last one every window holds all 6 pixels and picks index 3.
    for (const Case c : {Case{9, 7, 3}, Case{9, 7, 4}, Case{8, 8, 5}, Case{6, 1, 3}, Case{1, 5, 3}, Case{3, 2, 5}}) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " n " << c.n);
        const ImageBuffer<float> src = noise(c.w, c.h, 2, c.w * 31 + c.n);
        ImageBuffer<float> dst;
        medianFilter(src, dst, c.n, -1);
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x)
                for (int ch = 0; ch < 2; ++ch)
                    ASSERT_EQ(referenceMedian(src, x, y, ch, c.n), dst.at(x, y, ch)) << x << "," << y;
        if (c.n == 3) {
            ImageBuffer<float> nine;
            medianFilter9(src, nine, -1);
            for (long k = 0; k < src.elementCount(); ++k)
                ASSERT_EQ(dst.pixels[k], nine.pixels[k]);
        }
    }
}

TEST(MedianFilter, FourWideWindowReachesTwoBackAndOneAhead)
{
    // Values 0..15 in the interior window of (2, 2): index 8 of 16 sorted is 8.
    ImageBuffer<float> src = makeFloat(4, 4, 1, [](int x, int y, int) { return float(y * 4 + x); });
    ImageBuffer<float> dst;
    medianFilter(src, dst, 4, 0);
    // A window reaching one back and two ahead would be clipped here to 3 x 3 values with median
    // 10, so 8 proves the direction.
    EXPECT_EQ(8.f, dst.at(2, 2, 0));
}

TEST(MedianFilter, OneChannelLeavesTheOthersAndTooBigAChannelThrows)
{
    const ImageBuffer<float> src = noise(5, 4, 3, 7);
    // The noise lies between 0 and 1, so -1 marks channels the filter did not write. It also shows
    // that a destination of matching size keeps its contents.
    ImageBuffer<float> dst = makeFloat(5, 4, 3, [](int, int, int) { return -1.f; });
    medianFilter9(src, dst, 1);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x) {
            EXPECT_EQ(-1.f, dst.at(x, y, 0));
            EXPECT_EQ(-1.f, dst.at(x, y, 2));
            EXPECT_EQ(referenceMedian(src, x, y, 1, 3), dst.at(x, y, 1));
        }
    try {
        // Valid channels are 0 to 2, so 3 is the first one out of range.
        medianFilter9(src, dst, 3);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Norv::Image::medianFilter9: channel requested, 3, is too big for the number of channels: 3",
                     e.what());
    }
    EXPECT_THROW(medianFilter(src, dst, 5, 3), std::runtime_error);
    ImageBuffer<float> empty, out;
    medianFilter9(empty, out, -1);
    EXPECT_EQ(nullptr, out.pixels);
}

TEST(MedianFilter, SameResultOnOneAndEightCpus)
{
    // 23 rows is not a multiple of 8, so eight CPUs cannot get equal shares.
    const ImageBuffer<float> src = noise(37, 23, 2, 99);
    ImageBuffer<float> one, eight;
    {
        CpuCount cpus(1);
        medianFilter9(src, one, -1);
    }
    {
        CpuCount cpus(8);
        medianFilter9(src, eight, -1);
    }
    for (long k = 0; k < src.elementCount(); ++k)
        ASSERT_EQ(one.pixels[k], eight.pixels[k]);
}
