/*
 * Checks the two-input operations sample by sample: blends by one weight or by a weight image,
 * weighted averages, and selection by threshold, mask or channel. A test builds its inputs, mostly
 * from aValue and bValue, runs one operation into a destination that usually starts at a constant,
 * and compares the result with the rule written out as a lambda. Small 4 by 4 boxes keep the cases
 * easy to trace, and a large image at the end repeats the plain blend at a size that gets split
 * up.
 */
#include <stdexcept>

#include "ImageOpsTestSupport.h"
#include "PluginBase/qirImageOpsBlend.h"

using namespace opstest;
namespace ops = Qir::ImageOps;

using PluginBaseImageOpsBlend = ImageOpsTest;

namespace {
const Box kBox(0, 0, 4, 4);
float aValue(int x, int y, int c) { return code(x, y, c); }
// Adds up to 2000 with aValue at the same sample, so the two inputs agree only where code gives
// 1000 and a swapped input shows up.
float bValue(int x, int y, int c) { return 2000.f - code(x, y, c); }
} // namespace

TEST_F(PluginBaseImageOpsBlend, BlendMixesByTheWeightClampedWhenAsked)
{
    struct Case {
        float w;
        bool clamp;
        // The weight the result must show. It differs from w only when clamping pulls w into 0 to
        // 1: 1.5 clamped gives plain a, while 1.5 unclamped extrapolates to 1.5a - 0.5b.
        float effective;
    };
    const Image a = make(kBox, 3, aValue), b = make(kBox, 3, bValue);
    for (const Case k : {Case{1.5f, true, 1.f}, Case{1.5f, false, 1.5f}, Case{0.25f, true, 0.25f},
                         Case{-1.f, true, 0.f}, Case{-1.f, false, -1.f}}) {
        Image dst = constant(kBox, 3, 0.f);
        ops::blend(a, b, dst, k.w, k.clamp);
        EXPECT_TRUE(samplesAre(
            dst,
            [&](int x, int y, int c) { return k.effective * aValue(x, y, c) + (1.f - k.effective) * bValue(x, y, c); },
            1e-3f))
            << "w " << k.w << (k.clamp ? " clamped" : "");
    }
}

TEST_F(PluginBaseImageOpsBlend, BlendTakesTheEdgeColourWhereAnInputHasNoPixel)
{
    // a covers the left half, b the top half; the edge colour is 0.
    const Image a = make(Box(0, 0, 2, 4), 1, aValue), b = make(Box(0, 0, 4, 2), 1, bValue);
    Image dst = constant(kBox, 1, -1.f);
    ops::blend(a, b, dst, 0.25f, true);
    EXPECT_TRUE(samplesAre(dst, [](int x, int y, int c) {
        // Each input is replaced on its own: pixel (3, 0) lies only in b and expects 0.75 of b,
        // pixel (0, 3) only in a and expects 0.25 of a, and (3, 3) lies in neither and expects 0
        // rather than the initial -1.
        const float av = x < 2 ? aValue(x, y, c) : 0.f, bv = y < 2 ? bValue(x, y, c) : 0.f;
        return 0.25f * av + 0.75f * bv;
    }));
}

TEST_F(PluginBaseImageOpsBlend, BlendIntoItsSecondInputMatchesASeparateDestination)
{
    const Image a = make(kBox, 2, aValue);
    Image inPlace = make(kBox, 2, bValue), separate = constant(kBox, 2, 0.f);
    // The reference run gets a fresh b, because the in-place run below overwrites its own.
    ops::blend(a, make(kBox, 2, bValue), separate, 0.3f, true);
    ops::blend(a, inPlace, inPlace, 0.3f, true);
    EXPECT_TRUE(samplesAre(inPlace, [&](int x, int y, int c) { return at(separate, x, y, c); }));
}

TEST_F(PluginBaseImageOpsBlend, BlendByWeightZeroesComponentsTheInputsLack)
{
    const Image a = make(kBox, 1, aValue), b = make(kBox, 1, bValue);
    // Weight 1 in column 0, 0 in column 1, 0.5 elsewhere.
    const Image w = make(kBox, 1, [](int x, int, int) { return x == 0 ? 1.f : x == 1 ? 0.f : 0.5f; });
    Image dst = constant(kBox, 4, -1.f);
    ops::blendByWeight(a, b, w, dst);
    // The inputs have one component and the destination four, so components 1 to 3 must change
    // from -1 to 0 instead of being left alone.
    EXPECT_TRUE(samplesAre(dst, [&](int x, int y, int c) {
        const float wv = at(w, x, y);
        return c == 0 ? (1.f - wv) * bValue(x, y, 0) + wv * aValue(x, y, 0) : 0.f;
    }));
    // At weights 1 and 0 the result must equal one input exactly; EXPECT_EQ leaves no room for
    // rounding.
    EXPECT_EQ(at(dst, 0, 2), aValue(0, 2, 0));
    EXPECT_EQ(at(dst, 1, 2), bValue(1, 2, 0));
}

TEST_F(PluginBaseImageOpsBlend, SelectByWeightTakesAAtOrAboveTheThreshold)
{
    const Image a = make(kBox, 2, aValue), b = make(kBox, 2, bValue);
    // One weight just below the threshold of 0.5, one equal to it, one just above and one
    // negative. Columns 1 and 2 take a, so equality counts as reached.
    const float column[] = {0.49f, 0.5f, 0.51f, -3.f};
    const Image w = make(kBox, 1, [&](int x, int, int) { return column[x]; });
    Image dst = constant(kBox, 2, -1.f);
    ops::selectByWeight(a, b, w, dst, 0.5f);
    EXPECT_TRUE(
        samplesAre(dst, [](int x, int y, int c) { return x == 1 || x == 2 ? aValue(x, y, c) : bValue(x, y, c); }));
}

TEST_F(PluginBaseImageOpsBlend, WeightedAverageDividesOnlyAPositiveWeightSum)
{
    struct Case {
        float wa, wb, a, b, expected;
    };
    // The result is (wa * a + wb * b) / (wa + wb) when the sum is positive: (1 * 2 + 3 * 6) / 4 =
    // 5. Otherwise the numerator stands undivided, so weights of 0 give 0 rather than NaN, and
    // weights of -1 give -3 - 5 = -8.
    for (const Case k : {Case{0.f, 0.f, 3.f, 5.f, 0.f}, Case{2.f, 0.f, 3.f, 5.f, 3.f}, Case{1.f, 3.f, 2.f, 6.f, 5.f},
                         Case{-1.f, -1.f, 3.f, 5.f, -8.f}}) {
        Image dst = constant(kBox, 3, -1.f);
        ops::weightedAverage(constant(kBox, 3, k.a), constant(kBox, 3, k.b), constant(kBox, 1, k.wa),
                             constant(kBox, 1, k.wb), dst);
        EXPECT_TRUE(samplesAre(dst, [&](int, int, int) { return k.expected; })) << k.wa << ", " << k.wb;
    }
}

TEST_F(PluginBaseImageOpsBlend, SelectByMaskThresholdFillsOnTheOtherSide)
{
    const Image src = make(kBox, 2, aValue);
    const float column[] = {0.f, 0.5f, 0.7f, kNaN};
    const Image mask = make(kBox, 1, [&](int x, int, int) { return column[x]; });
    // With keep true the NaN column gets the fill value 9, and with keep false it gets the source,
    // because it counts as below the threshold in both runs.
    for (const bool keep : {true, false}) {
        Image dst = constant(kBox, 2, -1.f);
        ops::selectByMaskThreshold(src, mask, dst, keep, 0.5f, 9.f);
        EXPECT_TRUE(samplesAre(dst, [&](int x, int y, int c) {
            const bool atOrAbove = x == 1 || x == 2; // NaN is never at or above
            return atOrAbove == keep ? aValue(x, y, c) : 9.f;
        })) << (keep ? "keep at or above" : "keep below");
    }
}

TEST_F(PluginBaseImageOpsBlend, SelectChannelsInterleavesTheChosenChannels)
{
    const Image a = make(kBox, 2, aValue), b = make(kBox, 3, bValue);
    Image dst = constant(kBox, 4, -1.f);
    // The first list picks the input (0 for a, 1 for b) and the second the channel within it, so
    // the destination receives a0, b0, a1, b1.
    ops::selectChannels(a, b, dst, {0, 1, 0, 1}, {0, 0, 1, 1});
    EXPECT_TRUE(
        samplesAre(dst, [](int x, int y, int c) { return c % 2 == 0 ? aValue(x, y, c / 2) : bValue(x, y, c / 2); }));

    // The third entry asks for channel 2 of a, which has only two. Channel 2 does exist in b, so
    // the index has to be checked against the input that entry selects.
    EXPECT_THROW(ops::selectChannels(a, b, dst, {0, 0, 0, 0}, {0, 1, 2, 0}), std::out_of_range);
}

TEST_F(PluginBaseImageOpsBlend, LargeImagesBlendTheSameInEveryBand)
{
    // Big enough for several bands on several threads.
    const Box big(-3, 5, 509, 261);
    const Image a = make(big, 4, aValue), b = make(big, 4, bValue);
    Image dst = blank(big, 4);
    ops::blend(a, b, dst, 0.75f, true);
    EXPECT_TRUE(samplesAre(
        dst, [](int x, int y, int c) { return 0.75f * aValue(x, y, c) + 0.25f * bValue(x, y, c); }, 1e-2f));
}
