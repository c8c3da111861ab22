/*
 * Checks threshold, clamp, soft clamp and the weighted channel sum on a 4x4 box. The first three
 * go through adapters of one signature, so that applied() can run each on a constant image and
 * return the one result for comparison with a table. The channel sum is tested on whole images, in
 * its returning and its writing form.
 */
#include "ImageOpsTestSupport.h"
#include "PluginBase/qirImageOpsThreshold.h"

using namespace opstest;
namespace ops = Qir::ImageOps;

using PluginBaseImageOpsThreshold = ImageOpsTest;

namespace {

const Box kBox(0, 0, 4, 4);

// The image of one value in every sample.
float applied(void (*op)(const Image&, Image&, float, float), float v, float p0, float p1)
{
    // An operation that wrote nothing would return -99 and fail the caller's comparison; a partial
    // write fails the uniformity check.
    Image dst = constant(kBox, 2, -99.f);
    op(constant(kBox, 2, v), dst, p0, p1);
    EXPECT_TRUE(samplesAre(dst, [&](int, int, int) { return at(dst, 0, 0, 0); }));
    return at(dst, 0, 0, 0);
}

void clampOp(const Image& s, Image& d, float low, float high) { ops::clamp(s, d, low, high); }
void softClampOp(const Image& s, Image& d, float limit, float knee) { ops::softClamp(s, d, limit, knee); }
void thresholdOp(const Image& s, Image& d, float binarise, float t) { ops::threshold(s, d, binarise != 0.f, t); }

// NaN differs from itself, so two NaNs count as equal; a single NaN fails, since a comparison with
// it is false.
bool same(float a, float b, float tolerance) { return (a != a && b != b) || std::fabs(a - b) <= tolerance; }

} // namespace

TEST_F(PluginBaseImageOpsThreshold, ThresholdIsStrictAndBinarisesWhenAsked)
{
    struct Case {
        float v;
        bool binarise;
        float expected;
    };
    // A value equal to the threshold gives 0, and so does NaN, for which "greater than" is false.
    for (const Case k : {Case{0.001f, true, 0.f}, Case{0.01f, true, 1.f}, Case{0.01f, false, 0.01f},
                         Case{-5.f, false, 0.f}, Case{kNaN, true, 0.f}})
        EXPECT_EQ(applied(thresholdOp, k.v, k.binarise ? 1.f : 0.f, 0.001f), k.expected)
            << k.v << (k.binarise ? " binarised" : "");
}

TEST_F(PluginBaseImageOpsThreshold, ClampTakesLowFirstThenHigh)
{
    struct Case {
        float v, low, high, expected;
    };
    // With crossed limits 2 and 1, 0.5 is first raised to 2 and then cut to 1, so the high limit
    // wins.
    for (const Case k : {Case{-0.5f, 0.f, 1.f, 0.f}, Case{1.5f, 0.f, 1.f, 1.f}, Case{0.25f, 0.f, 1.f, 0.25f},
                         Case{kNaN, 0.f, 1.f, kNaN}, Case{0.5f, 2.f, 1.f, 1.f}, Case{-3.f, 2.f, 1.f, 1.f}})
        EXPECT_TRUE(same(applied(clampOp, k.v, k.low, k.high), k.expected, 0.f))
            << k.v << " into [" << k.low << ", " << k.high << "]";
}

TEST_F(PluginBaseImageOpsThreshold, SoftClampBendsSmoothlyIntoTheLimits)
{
    struct Case {
        float v, limit, knee, expected;
    };
    // With limit 1 and knee 0.2 the bend runs from 0.8 to 1.2. The expected values there fit v -
    // (v - 0.8)^2 / 0.8: 1.1 gives 1.1 - 0.1125 = 0.9875. Negative values mirror this, and a zero
    // knee is a plain clamp.
    const Case cases[] = {
        {0.5f, 1.f, 0.2f, 0.5f},    {1.0f, 1.f, 0.2f, 0.95f}, {1.3f, 1.f, 0.2f, 1.f}, {-1.0f, 1.f, 0.2f, -0.95f},
        {-5.f, 1.f, 0.2f, -1.f},    {0.8f, 1.f, 0.2f, 0.8f},  {1.2f, 1.f, 0.2f, 1.f}, {-1.2f, 1.f, 0.2f, -1.f},
        {1.1f, 1.f, 0.2f, 0.9875f}, {kNaN, 1.f, 0.2f, 1.f},   {3.f, 2.f, 0.f, 2.f},   {-3.f, 2.f, 0.f, -2.f},
        {1.5f, 2.f, 0.f, 1.5f},
    };
    for (const Case& k : cases)
        EXPECT_TRUE(same(applied(softClampOp, k.v, k.limit, k.knee), k.expected, 1e-5f))
            << k.v << " with limit " << k.limit << ", knee " << k.knee;
}

TEST_F(PluginBaseImageOpsThreshold, SoftClampIsContinuousAtTheKneeEnds)
{
    for (const float edge : {0.8f, 1.2f, -0.8f, -1.2f})
        for (const float d : {-1e-3f, 1e-3f})
            EXPECT_NEAR(applied(softClampOp, edge + d, 1.f, 0.2f), applied(softClampOp, edge, 1.f, 0.2f), 1.5e-3f)
                << edge + d;
}

TEST_F(PluginBaseImageOpsThreshold, WeightedChannelSumMixesIntoOneComponent)
{
    const float values[] = {0.3f, 0.6f, 0.9f};
    const Image rgb = make(kBox, 3, [&](int, int, int c) { return values[c]; });
    const std::array<float, 4> thirds = {1.f / 3.f, 1.f / 3.f, 1.f / 3.f, 0.f};
    const Image grey = ops::weightedChannelSum(rgb, thirds, true);
    EXPECT_EQ(grey.components(), 1);
    EXPECT_EQ(grey.box(), kBox);
    EXPECT_TRUE(samplesAre(
        grey, [](int, int, int) { return 0.6f; }, 1e-6f));

    // Normalising divides by the sum of all four weights.
    Image dst = constant(kBox, 1, -1.f);
    // The fourth weight counts in the divisor although the source has three components: 0.9 / 4 =
    // 0.225.
    ops::weightedChannelSum(rgb, dst, {1.f, 1.f, 0.f, 2.f}, true);
    EXPECT_TRUE(samplesAre(
        dst, [](int, int, int) { return (0.3f + 0.6f) / 4.f; }, 1e-6f));
    ops::weightedChannelSum(rgb, dst, {1.f, 2.f, 3.f, 4.f}, false);
    EXPECT_TRUE(samplesAre(
        dst, [](int, int, int) { return 0.3f + 1.2f + 2.7f; }, 1e-6f));
    // A one-component source uses only the first weight.
    ops::weightedChannelSum(constant(kBox, 1, 0.9f), dst, thirds, true);
    // The divisor is still the sum of all weights, 1, so 0.9 / 3 = 0.3; dividing by the first
    // weight alone would give back 0.9.
    EXPECT_TRUE(samplesAre(
        dst, [](int, int, int) { return 0.3f; }, 1e-6f));
}
