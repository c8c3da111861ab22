/*
 * Tests sample-by-sample arithmetic on float images: two-image operations, per-channel gains and
 * offsets, powers and linear remapping. Each test builds inputs from a constant or a function of
 * position and component, runs the operation into a prepared destination, and has samplesAre
 * compare every sample with a formula. Special attention goes to the edges: zero divisors, NaN,
 * overflow, regions, writing in place, and inputs too small for the destination.
 */
#include <cmath>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ImageOpsTestSupport.h"
#include "PluginBase/qirImageOpsArithmetic.h"

using namespace opstest;
namespace ops = Qir::ImageOps;

using PluginBaseImageOpsArithmetic = ImageOpsTest;

namespace {

// Sixteen pixels are enough for the formulas; the test of large images brings its own box.
const Box kBox(0, 0, 4, 4);
using BinaryOp = std::function<void(const Image&, const Image&, Image&)>;

} // namespace

TEST_F(PluginBaseImageOpsArithmetic, ImageWithImageFormulas)
{
    struct Case {
        const char* what;
        BinaryOp op;
        float a, b, expected;
    };
    // Division by either zero gives 0, not infinity. Maximum and minimum return their first
    // argument when either one is NaN, so the order of the arguments matters: (2, NaN) gives 2 and
    // (NaN, 2) gives NaN. The lambdas pick the three-argument form, since maximum also accepts a
    // region and absoluteDifference also has a form that returns a new image.
    const Case cases[] = {
        {"add", ops::add, 2.f, 3.f, 5.f},
        {"subtract", ops::subtract, 2.f, 3.f, -1.f},
        {"multiply", ops::multiply, 2.f, -3.f, -6.f},
        {"divide", ops::divide, 6.f, 4.f, 1.5f},
        {"divide by 0", ops::divide, 6.f, 0.f, 0.f},
        {"divide by -0", ops::divide, 6.f, -0.f, 0.f},
        {"absolute difference", [](const Image& a, const Image& b, Image& d) { ops::absoluteDifference(a, b, d); }, 2.f,
         5.f, 3.f},
        {"maximum", [](const Image& a, const Image& b, Image& d) { ops::maximum(a, b, d); }, 2.f, 5.f, 5.f},
        {"maximum(a, NaN)", [](const Image& a, const Image& b, Image& d) { ops::maximum(a, b, d); }, 2.f, kNaN, 2.f},
        {"maximum(NaN, b)", [](const Image& a, const Image& b, Image& d) { ops::maximum(a, b, d); }, kNaN, 2.f, kNaN},
        {"minimum", ops::minimum, 2.f, 5.f, 2.f},
        {"minimum(a, NaN)", ops::minimum, 2.f, kNaN, 2.f},
        {"minimum(NaN, b)", ops::minimum, kNaN, 2.f, kNaN},
    };
    for (const Case& k : cases)
        for (const int n : {1, 4}) {
            Image dst = constant(kBox, n, -1.f);
            k.op(constant(kBox, n, k.a), constant(kBox, n, k.b), dst);
            // The NaN rows pass only because samplesAre lets an expected NaN match a NaN sample.
            EXPECT_TRUE(samplesAre(dst, [&](int, int, int) { return k.expected; })) << k.what << ", " << n;
        }
}

TEST_F(PluginBaseImageOpsArithmetic, AccumulateAddsIntoTheDestination)
{
    const Image src = coded(kBox, 2);
    // Starting from 0.5 instead of 0 shows that the old contents are kept: two calls must give 0.5
    // plus twice the source.
    Image dst = constant(kBox, 2, 0.5f);
    ops::accumulate(src, dst);
    ops::accumulate(src, dst);
    EXPECT_TRUE(samplesAre(dst, [](int x, int y, int c) { return 0.5f + 2.f * code(x, y, c); }));
}

TEST_F(PluginBaseImageOpsArithmetic, DivideWritesZeroExactlyWhereTheDivisorIsZero)
{
    // The divisor is 0 in odd columns and 2 in even ones, so zero and ordinary divisions alternate
    // within each row.
    const Image a = coded(kBox, 1), b = make(kBox, 1, [](int x, int, int) { return x % 2 ? 0.f : 2.f; });
    Image dst = constant(kBox, 1, -1.f);
    ops::divide(a, b, dst);
    EXPECT_TRUE(samplesAre(dst, [](int x, int y, int) { return x % 2 ? 0.f : code(x, y, 0) / 2.f; }));
}

TEST_F(PluginBaseImageOpsArithmetic, InPlaceProductMatchesASeparateDestination)
{
    const Image b = coded(kBox, 3);
    Image a = constant(kBox, 3, 1.5f), separate = constant(kBox, 3, 0.f);
    // The reference has to be computed first, because the next call overwrites its own input a.
    ops::multiply(a, b, separate);
    ops::multiply(a, b, a);
    EXPECT_TRUE(samplesAre(a, [&](int x, int y, int c) { return at(separate, x, y, c); }));
}

TEST_F(PluginBaseImageOpsArithmetic, MaximumWithARegionChangesOnlyTheRegion)
{
    const Image a = constant(kBox, 2, 1.f), b = constant(kBox, 2, 3.f);
    // An empty region (also the all-zero box) writes nothing; a region
    // reaching outside the destination writes only the part inside it.
    for (const Box region : {Box(1, 2, 3, 4), Box(), Box(2, 2, 2, 4), Box(3, 3, 9, 9), Box(5, 5, 8, 8)}) {
        // A fresh destination for each region, so samples written for one region cannot pass for
        // another's.
        Image dst = constant(kBox, 2, -1.f);
        ops::maximum(a, b, dst, region);
        EXPECT_TRUE(samplesAre(dst, [&](int x, int y, int) {
            // Regions include their low edges and exclude their high ones. For Box(3, 3, 9, 9)
            // only pixel (3, 3) of the 4 by 4 image becomes 3, and for Box(5, 5, 8, 8) none does.
            return x >= region.x0 && x < region.x1 && y >= region.y0 && y < region.y1 ? 3.f : -1.f;
        })) << region;
    }
}

TEST_F(PluginBaseImageOpsArithmetic, ComplexMultiplyOfTwoComponentImages)
{
    const Image a = make(kBox, 2, [](int, int, int c) { return c ? 2.f : 1.f; });
    const Image b = make(kBox, 2, [](int, int, int c) { return c ? 4.f : 3.f; });
    Image dst = constant(kBox, 2, 0.f);
    ops::complexMultiply(a, b, dst);
    // Component 0 is the real part and component 1 the imaginary part: (1 + 2i)(3 + 4i) = (3 - 8)
    // + (4 + 6)i = -5 + 10i.
    EXPECT_TRUE(samplesAre(dst, [](int, int, int c) { return c ? 10.f : -5.f; }));
}

TEST_F(PluginBaseImageOpsArithmetic, ChannelGainsOffsetsAndScale)
{
    const Image three = coded(kBox, 3), four = coded(kBox, 4);
    Image gained = constant(kBox, 3, 0.f), twoGains = constant(kBox, 4, 0.f), scaled = constant(kBox, 4, 0.f),
          offset = constant(kBox, 3, 0.f);
    // The list holds four gains whatever the image has; with three components the 5 goes unused,
    // as does the 9 in the offsets below.
    ops::multiplyChannels(three, gained, {2.f, 3.f, 4.f, 5.f});
    // Two gains apply to components 0 and 1, and the remaining components are copied as if
    // multiplied by 1.
    ops::multiplyChannels(four, twoGains, 2.f, 3.f);
    ops::scale(four, scaled, 0.5f);
    ops::addChannels(three, offset, {1.f, -1.f, 0.5f, 9.f});
    const float gains[] = {2.f, 3.f, 4.f}, twoGainSet[] = {2.f, 3.f, 1.f, 1.f}, offsets[] = {1.f, -1.f, 0.5f};
    EXPECT_TRUE(samplesAre(gained, [&](int x, int y, int c) { return gains[c] * code(x, y, c); }));
    EXPECT_TRUE(samplesAre(twoGains, [&](int x, int y, int c) { return twoGainSet[c] * code(x, y, c); }));
    EXPECT_TRUE(samplesAre(scaled, [](int x, int y, int c) { return 0.5f * code(x, y, c); }));
    EXPECT_TRUE(samplesAre(offset, [&](int x, int y, int c) { return code(x, y, c) + offsets[c]; }));
}

TEST_F(PluginBaseImageOpsArithmetic, PowerFollowsItsSpecialCasesAndSaturates)
{
    struct Case {
        float e, v, expected, tolerance;
    };
    // Exponent first, then base. Exponents 2 and 0.5 act as square and square root, so -3 gives 9
    // and the root of -1 is NaN. Exponent 0 gives 1 even for base 0, while the other exponents
    // turn bases of 0 or below into 0. 10 to the 100 stops at kMax instead of infinity. Only
    // ordinary powers get a tolerance.
    const Case cases[] = {
        {2.f, -3.f, 9.f, 0.f},    {0.5f, 4.f, 2.f, 0.f},    {3.f, 0.f, 0.f, 0.f},   {3.f, -2.f, 0.f, 0.f},
        {100.f, 10.f, kMax, 0.f}, {0.f, 0.f, 1.f, 0.f},     {-1.f, 0.f, 0.f, 0.f},  {0.5f, -1.f, kNaN, 0.f},
        {3.f, 2.f, 8.f, 1e-4f},   {-100.f, 10.f, 0.f, 0.f}, {1.f, 5.f, 5.f, 1e-5f},
    };
    for (const Case& k : cases) {
        Image dst = constant(kBox, 1, -1.f);
        ops::powerChannels(constant(kBox, 1, k.v), dst, k.e);
        EXPECT_TRUE(samplesAre(
            dst, [&](int, int, int) { return k.expected; }, k.tolerance))
            << "power(" << k.v << ", " << k.e << ")";
    }
    Image perChannel = constant(kBox, 2, 0.f);
    // One exponent per component: 3 squared is 9 and 3 to the 0 is 1; the last two exponents have
    // no component to act on.
    ops::powerChannels(constant(kBox, 2, 3.f), perChannel, {2.f, 0.f, 5.f, 5.f});
    EXPECT_TRUE(samplesAre(perChannel, [](int, int, int c) { return c ? 1.f : 9.f; }));
}

TEST_F(PluginBaseImageOpsArithmetic, InvertAndAbsoluteDifferenceIntoNewImages)
{
    // The box starts away from the origin, so the new images must take over its position as well
    // as its size. Samples run from 1 at x = 2 to 2.5 at x = 5, where the inverse is -1.5.
    const Image a = make(Box(2, 1, 6, 5), 2, [](int x, int, int) { return 0.5f * static_cast<float>(x); });
    const Image b = constant(a.box(), 2, 2.f);
    const Image inverted = ops::invert(a), difference = ops::absoluteDifference(a, b);
    EXPECT_EQ(inverted.info(), a.info());
    EXPECT_EQ(difference.info(), a.info());
    // Neither is clamped to [0, 1].
    EXPECT_TRUE(samplesAre(inverted, [](int x, int, int) { return 1.f - 0.5f * static_cast<float>(x); }));
    EXPECT_TRUE(samplesAre(difference, [](int x, int, int) { return std::fabs(0.5f * static_cast<float>(x) - 2.f); }));
}

TEST_F(PluginBaseImageOpsArithmetic, AffineMapInPlaceMapsTheSourceSpanOntoTheTarget)
{
    struct Case {
        float targetLow, sourceLow, targetSpan, sourceSpan, v, expected;
    };
    // The result is targetLow + (v - sourceLow) * targetSpan / sourceSpan. For v = 50 that is 40 /
    // 20 = 2, beyond the target span and not clamped. A source span of 0 acts as 1, so 12 gives 12
    // - 10 = 2 rather than a division by zero.
    for (const Case k : {Case{0.f, 10.f, 1.f, 20.f, 10.f, 0.f}, Case{0.f, 10.f, 1.f, 20.f, 30.f, 1.f},
                         Case{0.f, 10.f, 1.f, 20.f, 50.f, 2.f}, Case{0.f, 10.f, 1.f, 0.f, 10.f, 0.f},
                         Case{0.f, 10.f, 1.f, 0.f, 12.f, 2.f}}) {
        Image im = constant(kBox, 3, k.v);
        ops::affineMapInPlace(im, k.targetLow, k.sourceLow, k.targetSpan, k.sourceSpan);
        EXPECT_TRUE(samplesAre(im, [&](int, int, int) { return k.expected; })) << k.v << " over span " << k.sourceSpan;
    }
}

TEST_F(PluginBaseImageOpsArithmetic, LargeImagesMultiplyTheSameInEveryBand)
{
    // 700 * 300 * 4 = 840000 samples. The second factor changes with column and component, so a
    // band that starts at a wrong offset would give wrong products.
    const Box big(0, 0, 700, 300);
    const Image a = coded(big, 4), b = make(big, 4, [](int x, int, int c) { return static_cast<float>(x % 7 + c); });
    Image dst = blank(big, 4);
    ops::multiply(a, b, dst);
    EXPECT_TRUE(samplesAre(dst, [](int x, int y, int c) { return code(x, y, c) * static_cast<float>(x % 7 + c); }));
}

TEST_F(PluginBaseImageOpsArithmetic, InputsThatDoNotCoverTheDestinationAreRefused)
{
    // The small image lacks column 3 of the destination, which is enough for a refusal.
    const Image full = constant(kBox, 1, 2.f), small = constant(Box(0, 0, 3, 4), 1, 2.f);
    const std::vector<std::pair<const char*, std::function<void(Image&)>>> cases = {
        {"add", [&](Image& d) { ops::add(full, small, d); }},
        {"accumulate", [&](Image& d) { ops::accumulate(small, d); }},
        {"scale", [&](Image& d) { ops::scale(small, d, 2.f); }},
        {"invert", [&](Image& d) { ops::invert(small, d); }},
        {"maximum over a region", [&](Image& d) { ops::maximum(full, small, d, Box(2, 0, 4, 1)); }},
    };
    for (const auto& k : cases) {
        Image dst = constant(kBox, 1, -1.f);
        EXPECT_THROW(k.second(dst), std::invalid_argument) << k.first;
        // The exception alone is not enough: the untouched -1 values show that coverage is checked
        // before the first sample is written.
        EXPECT_TRUE(samplesAre(dst, [](int, int, int) { return -1.f; })) << k.first;
    }
    // A region inside what the inputs cover is fine.
    Image dst = constant(kBox, 1, -1.f);
    // Only the region has to be covered, not the whole destination. Box(0, 0, 3, 4) is exactly the
    // small image's box, whereas the refused region above reached into column 3.
    ops::maximum(full, small, dst, Box(0, 0, 3, 4));
    EXPECT_EQ(at(dst, 2, 3), 2.f);
}
