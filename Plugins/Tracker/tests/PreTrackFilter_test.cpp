// The pre-track filters and the 8-bit preview fill over tiny buffers; a float
// buffer is itself a host operator and serves as the source.
#include <Tracker/PreTrackFilter.h>

#include "TrackerTestImages.h"

#include <Norv/Image/LUT.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace {

using namespace Norv::Image;
using TrackerTest::makeFloat;
using TrackerTest::stderrOf;

// The source value is 2^-4, whose fifth root is 2^-0.8, about 0.5743. A blur whose kernel sums to
// 1 leaves a constant alone, so the expected value is the plain power of the input.
TEST(PreTrackFilter, AdjustContrastOfAConstantIsItsFifthRoot)
{
    ImageBuffer<float> source = makeFloat(40, 30, 3, [](int, int, int) { return 0.0625f; });
    ImageBuffer<float> out;
    // Both ends of the rectangle are inclusive: 10 to 29 gives 20 columns and 10 to 19 gives 10
    // rows. The origin keeps the lower ends, while at() counts from the buffer's own corner.
    fillFilteredBuffer(out, &source, 10, 29, 10, 19, ChannelSet(Mask_RGB), PreTrackAdjustContrast, false, true, false);
    ASSERT_EQ(out.width, 20);
    ASSERT_EQ(out.height, 10);
    ASSERT_EQ(out.depth, 3);
    EXPECT_EQ(out.originX, 10);
    EXPECT_EQ(out.originY, 10);
    EXPECT_NEAR(out.at(10, 5, 1), 0.574f, 5e-4);
    EXPECT_NEAR(out.at(10, 5, 1), std::pow(0.0625f, 0.2f), 1e-5);
}

TEST(PreTrackFilter, AdjustContrastMakesNegativeValuesZeroBeforeTheBlur)
{
    ImageBuffer<float> source = makeFloat(40, 40, 1, [](int, int, int) { return -0.5f; });
    ImageBuffer<float> out;
    // The clamp switch is off here, so the zeros have to come from the filter itself. std::pow of
    // a negative base with the exponent 0.2 is NaN, which would fail the comparison with 0.
    fillFilteredBuffer(out, &source, 10, 20, 10, 20, ChannelSet(Chan_Red), PreTrackAdjustContrast, false, false, false);
    ASSERT_EQ(out.width, 11);
    for (long i = 0; i < out.elementCount(); ++i)
        ASSERT_EQ(out.pixels[i], 0.f);
}

TEST(PreTrackFilter, AdjustContrastKernelIsNormalised)
{
    // The blur is split into a 1 x 15 row and a 15 x 1 column kernel, both centred on index 7, so
    // the filter needs 7 source pixels beyond the rectangle on each side.
    const FilterKernel& row = adjustContrastRowKernel();
    ASSERT_EQ(row.size1(), 1u);
    ASSERT_EQ(row.size2(), 15u);
    float sum = 0;
    for (int k = 0; k < 15; ++k)
        sum += row(0, k);
    EXPECT_NEAR(sum, 1.f, 1e-6);
    // The ratio of the centre's neighbour to the centre fixes the falloff whatever the
    // normalisation: exp(-0.110553145) is about 0.8953.
    EXPECT_NEAR(row(0, 6) / row(0, 7), std::exp(-0.110553145f), 1e-6);
    EXPECT_EQ(adjustContrastColumnKernel().size1(), 15u);
}

// One run of the fill over a constant source: the filter, the two switches, the constant and what
// the middle of the result must hold.
struct ClampCase {
    int filter;
    bool luminance;
    bool clamp;
    float in;
    float expected; // value of channel 0 in the middle
    int depth;      // of the result
};

class PreTrackClamp : public testing::TestWithParam<ClampCase> {};

TEST_P(PreTrackClamp, ClampsOnlyWithoutLuminanceCompensation)
{
    const ClampCase c = GetParam();
    ImageBuffer<float> source = makeFloat(20, 20, 3, [&](int, int, int) { return c.in; });
    ImageBuffer<float> out;
    // The rectangle 5 to 14 stays five pixels away from the border of the 20 x 20 source, so the
    // expected values do not depend on how the edges are treated.
    fillFilteredBuffer(out, &source, 5, 14, 5, 14, ChannelSet(Mask_RGB), c.filter, c.luminance, c.clamp, false);
    ASSERT_EQ(out.width, 10);
    ASSERT_EQ(out.depth, c.depth);
    EXPECT_FLOAT_EQ(out.at(5, 5, 0), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PreTrackClamp,
                         testing::Values(ClampCase{PreTrackNone, false, true, 1.7f, 1.f, 3},
                                         ClampCase{PreTrackNone, false, true, -0.2f, 0.f, 3},
                                         ClampCase{PreTrackNone, false, false, 1.7f, 1.7f, 3},
                                         ClampCase{PreTrackMedian, false, true, 1.7f, 1.f, 3},
                                         // Gradients of a constant are 0, unclamped, two per channel.
                                         ClampCase{PreTrackNone, true, true, 1.7f, 0.f, 6},
                                         ClampCase{PreTrackMedian, true, true, 1.7f, 0.f, 6}));

TEST(PreTrackFilter, LuminanceCompensationGivesCentralDifferences)
{
    // A ramp 2x + 3y: x difference 4, y difference 6 everywhere inside.
    ImageBuffer<float> source = makeFloat(20, 20, 1, [](int x, int y, int) { return 2.f * x + 3.f * y; });
    ImageBuffer<float> out;
    // The differences span two pixels and are not halved: 2(x+1) - 2(x-1) = 4 in channel 0 and
    // 3(y+1) - 3(y-1) = 6 in channel 1. The clamp is requested, yet 4 and 6 survive, since it does
    // not apply to gradients.
    fillFilteredBuffer(out, &source, 5, 9, 5, 9, ChannelSet(Chan_Red), PreTrackNone, true, true, false);
    ASSERT_EQ(out.width, 5);
    ASSERT_EQ(out.depth, 2);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x) {
            EXPECT_FLOAT_EQ(out.at(x, y, 0), 4.f);
            EXPECT_FLOAT_EQ(out.at(x, y, 1), 6.f);
        }
}

TEST(PreTrackFilter, MedianRemovesASinglePeak)
{
    ImageBuffer<float> source =
        makeFloat(20, 20, 1, [](int x, int y, int) { return x == 10 && y == 10 ? 0.9f : 0.1f; });
    ImageBuffer<float> out;
    // The rectangle starts at 8, so the peak at (10, 10) is pixel (2, 2) of the result. One bright
    // sample among 0.1s cannot be the middle value.
    fillFilteredBuffer(out, &source, 8, 12, 8, 12, ChannelSet(Chan_Red), PreTrackMedian, false, true, false);
    ASSERT_EQ(out.width, 5);
    EXPECT_FLOAT_EQ(out.at(2, 2, 0), 0.1f);
}

TEST(PreTrackFilter, NullSourceLeavesTheBuffer)
{
    // The buffer already has the size the call asks for, so the value 7 shows whether the contents
    // were touched, not just the dimensions.
    ImageBuffer<float> out = makeFloat(2, 2, 1, [](int, int, int) { return 7.f; });
    fillFilteredBuffer(out, nullptr, 0, 1, 0, 1, ChannelSet(Chan_Red), PreTrackNone, false, true, false);
    EXPECT_EQ(out.at(1, 1, 0), 7.f);
}

// The clamp of an unfiltered fill: every value as std::min(1, std::max(0, v))
// gives it, bit for bit, for rows of every length (not a number is 0, -0 is 0).
TEST(PreTrackFilter, ClampGivesEveryValueTheLimitsOfMinAndMax)
{
    // std::max(0, v) returns its first argument unless 0 < v, so NaN and -0 both become +0. The
    // neighbours of 1 matter too: 0.99999994 must pass unchanged and 1.0000001 must become 1.
    const float odd[] = {std::nanf(""), -0.f,       -1.f,   0.5f,        1.f,       2.f,
                         HUGE_VALF,     -HUGE_VALF, 1e-45f, 0.99999994f, 1.0000001f};
    for (int w = 1; w <= 9; ++w) {
        // Neighbouring floats of a row take neighbouring entries of the table, so a row of four
        // pixels, 12 floats, already meets all eleven. The changing width moves them to other
        // places relative to the row's end.
        ImageBuffer<float> source =
            makeFloat(w, 2, 3, [&](int x, int y, int k) { return odd[(x * 3 + y * 5 + k) % 11]; });
        ImageBuffer<float> out;
        fillFilteredBuffer(out, &source, 0, w - 1, 0, 1, ChannelSet(Mask_RGB), PreTrackNone, false, true, false);
        ASSERT_EQ(out.elementCount(), source.elementCount());
        for (long i = 0; i < out.elementCount(); ++i) {
            const float want = std::min(1.f, std::max(0.f, source.pixels[i]));
            // The bytes are compared because 0 == -0 holds for floats and would hide a wrong sign.
            ASSERT_EQ(0, std::memcmp(&want, &out.pixels[i], sizeof want)) << source.pixels[i] << " at " << i;
        }
    }
}

TEST(PreTrackFilter, MissingChannelsThrowTheBufferText)
{
    ImageBuffer<float> source = makeFloat(8, 8, 3, [](int, int, int) { return 0.5f; });
    ImageBuffer<float> out;
    try {
        // The source has three channels and none of them is alpha, so no channel is left to copy.
        // The error is thrown as a std::string, which is why the handler catches that type.
        fillFilteredBuffer(out, &source, 0, 3, 0, 3, ChannelSet(Chan_Alpha), PreTrackNone, false, true, false);
        FAIL() << "no exception";
    } catch (const std::string& text) {
        EXPECT_EQ(text, "ImageBuffer error: requested image has depth of 0.");
    }
}

// ---- The 8-bit fill.

struct FillCase {
    float gain, gamma;
    float value;
};

// The parameterised tests run as Cases/PreviewFill, so they do not clash with the plain tests of
// the same suite name further down.
class PreviewFill : public testing::TestWithParam<FillCase> {};

TEST_P(PreviewFill, GainAndGammaBeforeTheTable)
{
    const FillCase c = GetParam();
    // The channels hold one, two and three thirds of the value: 0.3 gives 0.1, 0.2 and 0.3. The x
    // term adds nothing, so the pixels of a channel are equal.
    ImageBuffer<float> source =
        makeFloat(6, 4, 3, [&](int x, int, int ch) { return c.value * (1 + ch) / 3 + x * 0.f; });
    ImageBuffer<unsigned char> out;
    const LUT* table = LUT::getLut(0);
    out.FillBuffer(&source, 1, 4, 1, 2, c.gain, c.gamma, nullptr, false);
    ASSERT_EQ(out.width, 4);
    ASSERT_EQ(out.height, 2);
    ASSERT_EQ(out.depth, 3);
    EXPECT_EQ(out.originX, 1);
    EXPECT_EQ(out.originY, 1);
    // The exponent is 1 / gamma, about 0.4545 for 2.2. A gamma within 1e-6 of zero takes FLT_MAX
    // instead of a division by zero, and a gamma of exactly 1 skips the power.
    const float p = std::fabs(c.gamma) > 1e-6f ? 1.f / c.gamma : FLT_MAX;
    for (int ch = 0; ch < 3; ++ch) {
        const float v = c.value * (1 + ch) / 3 * c.gain;
        const float mapped = c.gamma == 1.f ? v : std::pow(v, p);
        EXPECT_EQ(out.at(2, 1, ch), table->to_byte(mapped)) << "channel " << ch;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PreviewFill,
                         testing::Values(FillCase{1.f, 1.f, 0.3f}, FillCase{2.f, 1.f, 0.3f}, FillCase{1.f, 2.2f, 0.3f},
                                         FillCase{1.f, 0.f, 0.9f}));

TEST(PreviewFill, GainTwoDoublesTheValuesBeforeTheTable)
{
    ImageBuffer<float> source = makeFloat(2, 1, 3, [](int, int, int) { return 0.2f; });
    ImageBuffer<float> doubled = makeFloat(2, 1, 3, [](int, int, int) { return 0.4f; });
    ImageBuffer<unsigned char> a, b;
    // Doubling a float is exact, so 0.2f times 2 is the same number as 0.4f and the bytes must
    // agree whatever curve the table has.
    a.FillBuffer(&source, 0, 1, 0, 0, 2.f, 1.f, nullptr, false);
    b.FillBuffer(&doubled, 0, 1, 0, 0, 1.f, 1.f, nullptr, false);
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(a.at(1, 0, c), b.at(1, 0, c));
}

TEST(PreviewFill, GammaZeroUsesTheLargestExponent)
{
    // v^FLT_MAX: 0 below 1, 1 at 1.
    ImageBuffer<float> source = makeFloat(2, 1, 3, [](int x, int, int) { return x == 0 ? 0.99f : 1.f; });
    ImageBuffer<unsigned char> out;
    out.FillBuffer(&source, 0, 1, 0, 0, 1.f, 0.f, nullptr, false);
    EXPECT_EQ(out.at(0, 0, 0), 0);
    EXPECT_EQ(out.at(1, 0, 0), 255);
}

TEST(PreviewFill, AnEmptyRectangleKeepsTheBuffer)
{
    ImageBuffer<float> source = makeFloat(12, 6, 3, [](int, int, int) { return 0.5f; });
    ImageBuffer<unsigned char> out;
    out.allocate(2, 2, 3);
    out.at(1, 1, 2) = 77;
    // The right edge 9 lies left of the left edge 10, so the width is 0. The call must report this
    // and return before it reallocates, which the 2 x 2 size and the marker 77 would reveal.
    const std::string err = stderrOf([&] { out.FillBuffer(&source, 10, 9, 0, 5, 1.f, 1.f, nullptr, false); });
    EXPECT_EQ(err, "ImageBuffer::FillBuffer invalid dimensions \n");
    EXPECT_EQ(out.width, 2);
    EXPECT_EQ(out.at(1, 1, 2), 77);
}

} // namespace
