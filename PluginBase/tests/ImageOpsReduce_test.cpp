/*
 * Checks the operations that turn a whole image into a few numbers: bounding box, sums, extremes,
 * deviations and masked sums. Results other than the box hold four components whatever the image
 * has, so the tests also pin what the unused ones contain. Inputs are mostly small whole numbers
 * whose totals a float holds exactly, which is why results are compared without a tolerance.
 */
#include <cmath>

#include "ImageOpsTestSupport.h"
#include "PluginBase/qirImageOpsReduce.h"

using namespace opstest;
namespace ops = Qir::ImageOps;

using PluginBaseImageOpsReduce = ImageOpsTest;

namespace {

// 25 samples; the expected totals below are worked out for this size.
const Box kBox(0, 0, 5, 5);

// A one-component image whose only value above `rest` is at (px, py).
Image spot(const Box& box, int px, int py, float value, float rest = 0.f)
{
    return make(box, 1, [=](int x, int y, int) { return x == px && y == py ? value : rest; });
}

} // namespace

TEST_F(PluginBaseImageOpsReduce, MaskBoundingBoxOfTheSetPixels)
{
    struct Case {
        const char* what;
        Image mask;
        Box expected;
    };
    // The box is half-open, so the pixel (5, 7) gives (5, 7, 6, 8). Only values above zero are
    // set. With none set the result is inverted, its low corner beyond its high corner, and a
    // caller has to test for that before using it as an area.
    const Case cases[] = {
        {"one pixel", spot(Box(3, 5, 8, 10), 5, 7, 1.f), Box(5, 7, 6, 8)},
        {"empty", constant(kBox, 1, 0.f), Box(100000, 100000, 1, 1)},
        {"zero and negative only", spot(kBox, 2, 2, -1.f), Box(100000, 100000, 1, 1)},
        {"at negative positions", spot(Box(-9, -9, -4, -4), -6, -5, 0.5f), Box(-6, -5, -5, -4)},
        {"two pixels",
         make(kBox, 1, [](int x, int y, int) { return (x == 1 && y == 3) || (x == 4 && y == 0) ? 1.f : 0.f; }),
         Box(1, 0, 5, 4)},
    };
    for (const Case& k : cases)
        EXPECT_EQ(ops::maskBoundingBox(k.mask), k.expected) << k.what;
}

TEST_F(PluginBaseImageOpsReduce, SumsLeaveMissingComponentsAtZero)
{
    // Over 5 x 5 pixels x adds up to 50 and y to 50, giving 100; the second component adds -1 25
    // times.
    const Image im = make(kBox, 2, [](int x, int y, int c) { return c ? -1.f : static_cast<float>(x + y); });
    for (const auto& sum : {ops::reduceSum(im), ops::reduceSumOfImage(im)}) {
        EXPECT_EQ(sum[0], 100.f);
        EXPECT_EQ(sum[1], -25.f);
        EXPECT_EQ(sum[2], 0.f);
        EXPECT_EQ(sum[3], 0.f);
    }
}

TEST_F(PluginBaseImageOpsReduce, NaNPoisonsSumsAndIsPassedOverByMinimumAndMaximum)
{
    // The NaN sits in column 2, where the value would have been 3, so the extremes 1 and 5 are
    // still present elsewhere. Component 1 has no NaN and sums to 5 * (1 + 2 + 3 + 4 + 5) = 75.
    const Image im = make(kBox, 2, [](int x, int y, int c) { return c == 0 && x == 2 && y == 3 ? kNaN : 1.f + x; });
    EXPECT_TRUE(std::isnan(ops::reduceSum(im)[0]));
    EXPECT_EQ(ops::reduceSum(im)[1], 75.f);
    EXPECT_EQ(ops::reduceMin(im)[0], 1.f);
    EXPECT_EQ(ops::reduceMax(im)[0], 5.f);
}

TEST_F(PluginBaseImageOpsReduce, MinimumAndMaximumFindValuesOfAnySize)
{
    struct Case {
        const char* what;
        Image image;
        float min, max;
    };
    // The ranges lie wholly below zero or far above it, so a search that started from 0 or from
    // some moderately large number would report its start value instead of a sample.
    const Case cases[] = {
        {"all negative", make(kBox, 1, [](int x, int y, int) { return -1.f - x - y; }), -9.f, -1.f},
        {"all above 100000", make(kBox, 1, [](int x, int, int) { return 2e5f + x; }), 2e5f, 2e5f + 4.f},
        {"one value", constant(kBox, 1, 3.f), 3.f, 3.f},
    };
    for (const Case& k : cases) {
        const auto lo = ops::reduceMin(k.image), hi = ops::reduceMax(k.image);
        EXPECT_EQ(lo[0], k.min) << k.what;
        EXPECT_EQ(hi[0], k.max) << k.what;
        // Components the image lacks keep the start values.
        for (int c = 1; c < 4; ++c) {
            // An unused component therefore reads as minimum above maximum, not as zero.
            EXPECT_EQ(lo[static_cast<std::size_t>(c)], kMax) << k.what;
            EXPECT_EQ(hi[static_cast<std::size_t>(c)], -kMax) << k.what;
        }
    }
}

TEST_F(PluginBaseImageOpsReduce, DeviationsAreTotalsAroundTheReference)
{
    const Image im = make(Box(0, 0, 3, 1), 1, [](int x, int, int) { return 1.f + x; });
    // The samples are 1, 2 and 3. Around 2 both the squares and the absolute values add up to 1 +
    // 0 + 1; nothing is divided by the number of samples.
    EXPECT_EQ(ops::reduceSumSquaredDeviation(im, {2.f, 0.f, 0.f, 0.f})[0], 2.f);
    EXPECT_EQ(ops::reduceSumAbsoluteDeviation(im, {2.f, 0.f, 0.f, 0.f})[0], 2.f);
    EXPECT_EQ(ops::reduceSumAbsoluteDeviation(im, {0.f, 0.f, 0.f, 0.f})[0], 6.f);
}

TEST_F(PluginBaseImageOpsReduce, MaskedSumsCountOnlyWhereTheMaskIsAboveZero)
{
    // Mask columns: 1, 0, -1, NaN, 0.5 in component 0; component 1 set everywhere.
    const float column[] = {1.f, 0.f, -1.f, kNaN, 0.5f};
    const Image mask = make(kBox, 2, [&](int x, int, int c) { return c ? 1.f : column[x]; });
    const Image data = make(kBox, 2, [](int x, int y, int) { return static_cast<float>(x + 10 * y); });
    const auto sum = ops::reduceMaskedSum(data, mask);
    // Columns 0 and 4 over five rows: (0 + 4) * 5 + 2 * (0 + 10 + 20 + 30 + 40).
    EXPECT_EQ(sum[0], 220.f);
    // Each component follows its own mask component, so here all five columns count: 50 from x and
    // 500 from 10 * y.
    EXPECT_EQ(sum[1], 5.f * 10.f + 10.f * 50.f);
    EXPECT_EQ(sum[2], 0.f);
    const auto dev = ops::reduceMaskedSumSquaredDeviation(data, mask, {2.f, 0.f, 0.f, 0.f});
    float expected = 0.f;
    for (int y = 0; y < 5; ++y)
        for (const int x : {0, 4})
            expected += (x + 10.f * y - 2.f) * (x + 10.f * y - 2.f);
    EXPECT_EQ(dev[0], expected);
}

TEST_F(PluginBaseImageOpsReduce, LargeImagesReduceOverEveryBand)
{
    // 1000 x 300 pixels with an origin away from zero. The sum of 300000 is still exact in a
    // float, so a skipped or doubly counted part would show.
    const Box big(-20, 7, 980, 307);
    const Image ones = constant(big, 3, 1.f);
    const auto sum = ops::reduceSumOfImage(ones);
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(sum[static_cast<std::size_t>(c)], 300000.f);
    // The peak lies far from the origin, and the -1 around it counts as unset for the bounding
    // box.
    const Image peak = spot(big, 900, 250, 5.f, -1.f);
    EXPECT_EQ(ops::maskBoundingBox(peak), Box(900, 250, 901, 251));
    EXPECT_EQ(ops::reduceMax(peak)[0], 5.f);
    EXPECT_EQ(ops::reduceMin(peak)[0], -1.f);
}
