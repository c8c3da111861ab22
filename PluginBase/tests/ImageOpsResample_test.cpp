/*
 * Checks each resampling filter against its formula, written out again on the CPU for small
 * images. Most expectations rest on two things: how a destination pixel maps to a source position,
 * and how reads beyond the source repeat its edge. One-row images isolate the x direction, while
 * two-dimensional cases confirm that the filters work along x and y alike. Scales are destination
 * size over source size, so 0.5 halves an image.
 */
#include <cmath>

#include "ImageOpsTestSupport.h"
#include "PluginBase/qirImageOpsResample.h"

using namespace opstest;
namespace ops = Qir::ImageOps;

using PluginBaseImageOpsResample = ImageOpsTest;

namespace {

// A one-row image of the given values starting at x0.
Image row(int x0, const std::vector<float>& v)
{
    // Subtracting x0 turns a position into an index, which lets a row start at a negative column.
    return make(Box(x0, 0, x0 + static_cast<int>(v.size()), 1), 1,
                [x0, &v](int x, int, int) { return v[static_cast<std::size_t>(x - x0)]; });
}

// Sample of a one-row image at x clamped into its box.
float clampedAt(const Image& im, int x)
{
    const Box& b = im.box();
    return at(im, std::min(std::max(x, b.x0), b.x1 - 1), 0);
}

} // namespace

TEST_F(PluginBaseImageOpsResample, ResizeBetweenEqualBoxesIsTheIdentity)
{
    // The second box starts away from the origin, so the mapping has to be relative to the boxes
    // to return each sample exactly.
    for (const Box& box : {Box(0, 0, 7, 5), Box(-3, 4, 6, 9)}) {
        const Image src = coded(box, 3);
        Image dst = blank(box, 3);
        ops::resize(src, dst);
        EXPECT_TRUE(samplesAre(dst, code)) << box;
    }
}

TEST_F(PluginBaseImageOpsResample, ResizeKeepsTheCornersWhenMagnifying)
{
    const Image src = coded(Box(0, 0, 2, 2), 2);
    Image dst = blank(Box(0, 0, 4, 4), 2);
    ops::resize(src, dst);
    for (int c = 0; c < 2; ++c) {
        // Destination column 0 maps to -0.25 and column 3 to 1.25; both are clamped into the
        // source, so the corners come through exactly.
        EXPECT_EQ(at(dst, 0, 0, c), code(0, 0, c));
        EXPECT_EQ(at(dst, 3, 0, c), code(1, 0, c));
        EXPECT_EQ(at(dst, 0, 3, c), code(0, 1, c));
        EXPECT_EQ(at(dst, 3, 3, c), code(1, 1, c));
    }
    // Between them the bilinear blend: x = 1 reads source column 0.25.
    EXPECT_FLOAT_EQ(at(dst, 1, 0), 0.25f);
}

TEST_F(PluginBaseImageOpsResample, Downsample2xAveragesBlocks)
{
    const Image src = coded(Box(0, 0, 8, 6), 2);
    Image dst = blank(Box(0, 0, 4, 3), 2);
    ops::downsample2x(src, dst);
    // Destination (0, 0) of component 0 is (0 + 1 + 10 + 11) / 4 = 5.5.
    EXPECT_TRUE(samplesAre(dst, [](int x, int y, int c) {
        return (code(2 * x, 2 * y, c) + code(2 * x + 1, 2 * y, c) + code(2 * x, 2 * y + 1, c) +
                code(2 * x + 1, 2 * y + 1, c)) /
               4.f;
    }));
}

TEST_F(PluginBaseImageOpsResample, NearestRoundsHalvesAwayFromZero)
{
    const Image src = row(-5, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}); // value = x + 5
    Image dst = blank(Box(-4, 0, 5, 1), 1);
    // The source position is x divided by the scale, taken from the coordinate itself and not from
    // the start of the box. The negative case matters: rounding by floor(v + 0.5) would turn -1.5
    // into -1.
    ops::resampleNearest(src, dst, 2.f, 1.f);
    EXPECT_EQ(at(dst, 3, 0), 2.f + 5.f);   // 1.5 -> 2
    EXPECT_EQ(at(dst, -3, 0), -2.f + 5.f); // -1.5 -> -2
    EXPECT_EQ(at(dst, 1, 0), 1.f + 5.f);   // 0.5 -> 1

    // Rounded positions outside the source take its edge.
    const Image small = row(0, {10, 20});
    Image wide = blank(Box(-3, 0, 6, 1), 1);
    ops::resampleNearest(small, wide, 1.f, 1.f);
    EXPECT_TRUE(samplesAre(wide, [](int x, int, int) { return x <= 0 ? 10.f : 20.f; }));
}

TEST_F(PluginBaseImageOpsResample, NearestWithoutScaleUsesTheSizeRatio)
{
    const Image src = coded(Box(0, 0, 8, 4), 1);
    Image dst = blank(Box(0, 0, 4, 2), 1);
    ops::resampleNearest(src, dst);
    EXPECT_TRUE(samplesAre(dst, [](int x, int y, int) { return code(2 * x, 2 * y, 0); }));
}

TEST_F(PluginBaseImageOpsResample, AreaAveragesTheFootprint)
{
    std::vector<float> v(16);
    // Squares tell footprints apart where a straight ramp would not: for p = 4 the four samples
    // 36, 49, 64 and 81 average 57.5, but the middle two alone 56.5.
    for (int i = 0; i < 16; ++i)
        v[static_cast<std::size_t>(i)] = static_cast<float>(i * i);
    const Image src = row(0, v);
    Image half = blank(Box(0, 0, 8, 1), 1);
    ops::resampleArea(src, half, 0.5f, 1.f);
    EXPECT_TRUE(samplesAre(half, [&](int p, int, int) {
        return (clampedAt(src, 2 * p - 2) + clampedAt(src, 2 * p - 1) + clampedAt(src, 2 * p) +
                clampedAt(src, 2 * p + 1)) /
               4.f;
    }));
    Image same = blank(Box(0, 0, 16, 1), 1);
    // Scale 1 is not the identity for this filter: each pixel averages itself with the one before,
    // so p = 3 gives (4 + 9) / 2 = 6.5.
    ops::resampleArea(src, same, 1.f, 1.f);
    EXPECT_TRUE(samplesAre(same, [&](int p, int, int) { return (clampedAt(src, p - 1) + clampedAt(src, p)) / 2.f; }));
}

TEST_F(PluginBaseImageOpsResample, AreaMagnifiesIntoTheWholeDestination)
{
    // The temporary spans the destination's columns, so its right part is
    // resampled too; footprints without a whole sample interpolate.
    const Image src = row(0, {1, 2, 4, 8});
    // The fill of -7 exposes any column left unwritten. The expected row is 1, 1.5, 2, 3, 4, 6, 8,
    // 8, the last one repeating the edge.
    Image dst = constant(Box(0, 0, 8, 1), 1, -7.f);
    ops::resampleArea(src, dst, 2.f, 1.f);
    EXPECT_TRUE(samplesAre(dst, [&](int p, int, int) {
        const int k = p / 2;
        return p % 2 == 0 ? clampedAt(src, k) : (clampedAt(src, k) + clampedAt(src, k + 1)) / 2.f;
    }));
}

TEST_F(PluginBaseImageOpsResample, CubicAtScaleOneIsTheMitchellSmoothing)
{
    const Image src =
        make(Box(0, 0, 9, 7), 1, [](int x, int y, int) { return static_cast<float>((x * 7 + y * 3) % 5); });
    Image dst = blank(src.box(), 1);
    ops::resampleCubic(src, dst, 1.f, 1.f);
    auto s = [&](int x, int y) { return at(src, std::min(std::max(x, 0), 8), std::min(std::max(y, 0), 6)); };
    // The Mitchell weights at distances 0 and 1 are 16/18 and 1/18, so even at scale 1 the image
    // is softened. Applying the same weights to three of these rows gives the full result.
    auto alongX = [&](int x, int y) { return (s(x - 1, y) + 16.f * s(x, y) + s(x + 1, y)) / 18.f; };
    EXPECT_TRUE(samplesAre(
        dst, [&](int x, int y, int) { return (alongX(x, y - 1) + 16.f * alongX(x, y) + alongX(x, y + 1)) / 18.f; },
        1e-5f));
}

TEST_F(PluginBaseImageOpsResample, AffineMapsTheOuterCorners)
{
    // u = (x + 1)(Ws + 1) / (Wd + 1) - 1: on a ramp of width 9 into 4, 2x + 1.
    const Image src = make(Box(0, 0, 9, 9), 1, [](int x, int y, int) { return static_cast<float>(x + 100 * y); });
    // With 9 source and 4 destination columns the factor is 10 / 5 = 2, so columns 0 to 3 read 1,
    // 3, 5 and 7. These are whole positions; the tolerance covers rounding in the mapping.
    Image dst = blank(Box(0, 0, 4, 4), 1);
    ops::resampleAffine(src, dst);
    EXPECT_TRUE(samplesAre(
        dst, [](int x, int y, int) { return static_cast<float>(2 * x + 1 + 100 * (2 * y + 1)); }, 1e-3f));
}

TEST_F(PluginBaseImageOpsResample, RectanglesAreNewImagesOfTheRectangle)
{
    const Image src = coded(Box(0, 0, 8, 8), 2);
    // The scale follows from the sizes, 4 / 8 = 0.5 on each axis. The flag chooses between nearest
    // (false) and area averaging (true), as the exact comparisons with the direct calls show.
    const Image nearest = ops::resampleRect(src, Box(0, 0, 4, 4), false);
    EXPECT_EQ(nearest.box(), Box(0, 0, 4, 4));
    EXPECT_EQ(nearest.components(), 2);
    EXPECT_TRUE(samplesAre(nearest, [](int x, int y, int c) { return code(2 * x, 2 * y, c); }));

    Image area = blank(Box(0, 0, 4, 4), 2);
    ops::resampleArea(src, area, 0.5f, 0.5f);
    const Image rectArea = ops::resampleRect(src, Box(0, 0, 4, 4), true);
    EXPECT_TRUE(samplesAre(rectArea, [&](int x, int y, int c) { return at(area, x, y, c); }));

    Image cubic = blank(Box(0, 0, 4, 4), 2);
    ops::resampleCubic(src, cubic, 0.5f, 0.5f);
    const Image rectCubic = ops::resampleRectCubic(src, Box(0, 0, 4, 4));
    EXPECT_TRUE(samplesAre(rectCubic, [&](int x, int y, int c) { return at(cubic, x, y, c); }));
}

TEST_F(PluginBaseImageOpsResample, ScaledBoxScalesTheFarCorner)
{
    // The near corner stays and the far corner itself is scaled and rounded: 10 * 0.5 = 5 and 11 *
    // 0.25 = 2.75, so 3. With an origin away from zero the result can be empty, as the height is
    // here.
    EXPECT_EQ(ops::scaledBox(Box(2, 3, 10, 11), 0.5f, 0.25f), Box(2, 3, 5, 3));
    EXPECT_EQ(ops::scaledBox(Box(0, 0, 1000, 500), 0.5f, 0.5f), Box(0, 0, 500, 250));
    // Halves round up: 62.5 becomes 63 and 31.5 becomes 32.
    EXPECT_EQ(ops::scaledBox(Box(0, 0, 125, 63), 0.5f, 0.5f), Box(0, 0, 63, 32));
}

TEST_F(PluginBaseImageOpsResample, SmoothstepUsesTheTapsInsideTheRadius)
{
    const Image src =
        make(Box(0, 0, 7, 6), 2, [](int x, int y, int c) { return static_cast<float>((x * 5 + y * 3 + c) % 7); });
    auto s = [&](int x, int y, int c) { return at(src, std::min(std::max(x, 0), 6), std::min(std::max(y, 0), 5), c); };

    // Radius 2: only distance 1, weight 0.5, normaliser 2.
    const Image two = ops::smoothstepBlur(src, 2.f);
    // The normaliser is 1 + 2 * 0.5 = 2, giving weights 0.25, 0.5 and 0.25 that add up to 1. A tap
    // at distance 2 has no weight.
    auto alongX = [&](int x, int y, int c) { return (s(x, y, c) + 0.5f * (s(x - 1, y, c) + s(x + 1, y, c))) / 2.f; };
    EXPECT_TRUE(samplesAre(
        two,
        [&](int x, int y, int c) {
            return (alongX(x, y, c) + 0.5f * (alongX(x, y - 1, c) + alongX(x, y + 1, c))) / 2.f;
        },
        1e-5f));

    // Below 1: unchanged.
    const Image none = ops::smoothstepBlur(src, 0.5f);
    EXPECT_EQ(none.info(), src.info());
    EXPECT_TRUE(samplesAre(none, [&](int x, int y, int c) { return at(src, x, y, c); }));
}
