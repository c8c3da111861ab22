/*
 * Checks how images are resampled through maps of normalised source positions, and how such maps
 * are made from displacement fields and turned back. Small images are built from formulas, a map
 * sends output pixels to chosen positions, and the result is compared with values worked out from
 * the same formulas. Positions are divided by the source size minus one, so a map has to be built
 * for the size that the warp multiplies by. Sampling helpers are also called directly for edge
 * cases, and the last tests make sure that refused calls leave the destination as it was.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <random>

#include "../src/MapSampling.h"
#include "../src/ProjectionLaunch.h"
#include "../src/ProjectionPrograms.h"
#include "Panorama/MapWarp.h"
#include "Panorama/VectorProjection.h"
#include "ProjectionTestSupport.h"

namespace {

using namespace projtest;
using namespace Qir::ImageProjection;

class MapWarp : public KernelTest {};

// A one-pixel map at (0, 0) holding the normalised position of s.
Image mapAt(float sx, float sy, int width, int height)
{
    return make(Box(0, 0, 1, 1), 2, [&](int, int, int c) {
        // s counts texels from 0, with whole numbers on the texels themselves. For a width of 4,
        // sx = 0.5 is stored as 0.5 / 3 and warp multiplies by 3 again. Both sizes must be at
        // least 2, or this divides by zero.
        return c == 0 ? sx / static_cast<float>(width - 1) : sy / static_cast<float>(height - 1);
    });
}

// Squared in x, with other steps for rows and channels, so mixed-up axes or channels show: ramp(2,
// 3, 0) = 2 + 9 = 11.
float ramp(int x, int y, int c) { return static_cast<float>(x * x) * 0.5f + static_cast<float>(3 * y + 7 * c); }

TEST_F(MapWarp, BilinearJustLeftOfTheFirstColumnReadsTheClampedEdge)
{
    const Image source = make(Box(0, 0, 4, 2), 1, [](int x, int, int) { return 10.f * static_cast<float>(x + 1); });
    Image out = blank(Box(0, 0, 1, 1), 1);
    // -0.4 truncates to 0 and counts as inside. The left neighbour, column -1, is clamped to
    // column 0, so 10 is mixed with 10.
    warp(source, mapAt(-0.4f, 0.f, 4, 2), out, eBilinearFilter);
    EXPECT_FLOAT_EQ(at(out, 0, 0), 10.f);
    warp(source, mapAt(0.5f, 0.f, 4, 2), out, eBilinearFilter);
    EXPECT_FLOAT_EQ(at(out, 0, 0), 15.f);
    // Truncation to -1 lies outside: nothing is read.
    warp(source, mapAt(-1.2f, 0.f, 4, 2), out, eBilinearFilter);
    EXPECT_EQ(at(out, 0, 0), 0.f);
    warp(source, mapAt(3.9f, 0.f, 4, 2), out, eBilinearFilter);
    EXPECT_FLOAT_EQ(at(out, 0, 0), 40.f);
}

TEST(MapWarpWindow, InsideMeansTruncationTowardZeroLiesInTheBox)
{
    // Truncation closes up on zero, so a box from 0 to 4 accepts the open interval (-1, 4), wider
    // than the box on the left.
    const Sampling::TruncationWindow fromZero(0, 4);
    EXPECT_TRUE(fromZero.contains(-0.99f));
    EXPECT_FALSE(fromZero.contains(-1.f));
    EXPECT_TRUE(fromZero.contains(3.99f));
    EXPECT_FALSE(fromZero.contains(4.f));
    // Converting NaN or infinity to an int is undefined in C++, so contains has to turn them down
    // while they are floats.
    EXPECT_FALSE(fromZero.contains(std::nanf("")));
    EXPECT_FALSE(fromZero.contains(HUGE_VALF));
    const Sampling::TruncationWindow positive(2, 5);
    EXPECT_FALSE(positive.contains(1.9999f));
    EXPECT_TRUE(positive.contains(2.f));
    // Below zero the bounds change sides: -3 to 0 accepts from just above -4 up to and including
    // -1.
    const Sampling::TruncationWindow negative(-3, 0);
    EXPECT_TRUE(negative.contains(-3.5f)); // truncates to -3
    EXPECT_FALSE(negative.contains(-4.f));
    EXPECT_TRUE(negative.contains(-1.f));
    EXPECT_FALSE(negative.contains(-0.5f)); // truncates to 0
}

TEST_F(MapWarp, EveryFilterReproducesTexelsAtTheirOwnPositions)
{
    const Image source = make(Box(0, 0, 9, 8), 3, ramp);
    for (int filter : {eBilinearFilter, eBicubicFilter, eWindowedSincFilter}) {
        const Image map = make(Box(0, 0, 9, 8), 2, [](int x, int y, int c) {
            return c == 0 ? static_cast<float>(x) / 8.f : static_cast<float>(y) / 7.f;
        });
        Image out = blank(Box(0, 0, 9, 8), 3);
        // At a whole position the weights of the neighbouring texels vanish in these filters, so
        // the texel comes back up to rounding, such as that in y / 7 * 7.
        warp(source, map, out, filter);
        for (int c = 0; c < 3; ++c)
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 9; ++x)
                    ASSERT_NEAR(at(out, x, y, c), ramp(x, y, c), 1e-3f) << "filter " << filter;
    }
}

TEST_F(MapWarp, BicubicIsCatmullRomAcrossRowsAndColumns)
{
    const float p[4] = {1.f, 4.f, 2.f, 8.f};
    const Image source = make(Box(0, 0, 4, 4), 1, [&](int x, int, int) { return p[x]; });
    Image out = blank(Box(0, 0, 1, 1), 1);
    // Rows are alike, so the vertical weights at 1.5 must add up to 1 and leave the row result as
    // it is. At x = 1.25 the four texels lie inside the image and give 3.6640625.
    warp(source, mapAt(1.25f, 1.5f, 4, 4), out, eBicubicFilter);
    const float t = 0.25f;
    const float expected =
        0.5f * (2.f * p[1] + t * (p[2] - p[0]) + t * t * (2.f * p[0] - 5.f * p[1] + 4.f * p[2] - p[3]) +
                t * t * t * (-p[0] + 3.f * p[1] - 3.f * p[2] + p[3]));
    EXPECT_NEAR(at(out, 0, 0), expected, 1e-5f);
}

TEST_F(MapWarp, WindowedSincKeepsAConstantAndGivesZeroWhenTheWeightsCancel)
{
    const Image source = filled(Box(0, 0, 12, 12), 2, 0.75f);
    Image out = blank(Box(0, 0, 1, 1), 2);
    // The windowed weights don't add up to exactly 1 by themselves; dividing by their sum is what
    // keeps the constant.
    warp(source, mapAt(5.3f, 6.8f, 12, 12), out, eWindowedSincFilter);
    EXPECT_NEAR(at(out, 0, 0, 0), 0.75f, 1e-5f);
    EXPECT_NEAR(at(out, 0, 0, 1), 0.75f, 1e-5f);
    // Finite positions inside the source never make the weights cancel;
    // the normalisation itself is what guards the case.
    EXPECT_EQ(Sampling::resolveWeighted(5.f, 0.f), 0.f);
    EXPECT_EQ(Sampling::resolveWeighted(6.f, 2.f), 3.f);
    // The kernel ends at 3. At 0 the formula is 0 / 0, so its limit 1 has to be handled apart.
    EXPECT_EQ(Sampling::lanczos3(3.5f), 0.f);
    EXPECT_EQ(Sampling::lanczos3(0.f), 1.f);
}

TEST_F(MapWarp, MapPixelsThatSeeNothingWriteZeroInEveryChannel)
{
    const Image source = filled(Box(0, 0, 6, 6), 3, 2.f);
    const Image map = filled(Box(0, 0, 2, 1), 2, kInvalidMapValue);
    for (int filter : {eBilinearFilter, eBicubicFilter, eWindowedSincFilter}) {
        Image out = filled(Box(0, 0, 2, 1), 3, 9.f);
        warp(source, map, out, filter);
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(at(out, 1, 0, c), 0.f) << "filter " << filter;
    }
    // NaN in a map is no position either.
    Image out = filled(Box(0, 0, 1, 1), 3, 9.f);
    warp(source, filled(Box(0, 0, 1, 1), 2, std::nanf("")), out, eBilinearFilter);
    EXPECT_EQ(at(out, 0, 0, 0), 0.f);
}

TEST_F(MapWarp, ApplyMapWritesOnlyItsBoxAndScalesByTheGivenSourceSize)
{
    const Image source = make(Box(0, 0, 8, 8), 1, ramp);
    // Normalised by a source twice as large: positions land at 2x.
    const Image map = make(Box(0, 0, 4, 4), 2, [](int x, int y, int c) {
        return c == 0 ? static_cast<float>(x) / 15.f : static_cast<float>(y) / 15.f;
    });
    Image out = filled(Box(0, 0, 4, 4), 1, -5.f);
    // Sizes of 16 undo the division by 15, so pixel (2, 3) reads texel (2, 3). The box ends before
    // column 3 and row 4, which is why (3, 2) keeps its -5.
    applyMap(source, map, out, Box(1, 1, 3, 4), 16, 16, eBilinearFilter);
    EXPECT_EQ(at(out, 0, 0), -5.f);
    EXPECT_EQ(at(out, 3, 2), -5.f);
    EXPECT_NEAR(at(out, 2, 3), ramp(2, 3, 0), 1e-4f);
    EXPECT_NEAR(at(out, 1, 1), ramp(1, 1, 0), 1e-4f);
    // Unknown filter types start no kernel.
    applyMap(source, map, out, out.box(), 16, 16, 3);
    EXPECT_EQ(at(out, 0, 0), -5.f);
}

TEST_F(MapWarp, DisplacementToMapAndBackRoundTripsInPlace)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-20.f, 20.f);
    const Image original = make(Box(0, 0, 7, 5), 2, [&](int, int, int) { return u(rng); });
    Image field = blank(original.box(), 2);
    field.copyFrom(original);
    // Source and destination are the same image, so a pixel's displacement must be read before its
    // position is written over it.
    displacementToMap(field, field);
    // Displacements are in pixels: the pixel's own index is added, then the sum is divided by size
    // minus one, 6 across and 4 down.
    EXPECT_NEAR(at(field, 3, 2, 0), (3.f + at(original, 3, 2, 0)) / 6.f, 1e-5f);
    EXPECT_NEAR(at(field, 3, 2, 1), (2.f + at(original, 3, 2, 1)) / 4.f, 1e-5f);
    mapToDisplacement(field, field);
    for (int c = 0; c < 2; ++c)
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 7; ++x)
                EXPECT_NEAR(at(field, x, y, c), at(original, x, y, c), 1e-4f);
}

TEST_F(MapWarp, ZeroDisplacementIsTheIdentityMap)
{
    const Image zero = filled(Box(0, 0, 5, 3), 2, 0.f);
    Image map = blank(zero.box(), 2);
    displacementToMap(zero, map);
    EXPECT_FLOAT_EQ(at(map, 4, 2, 0), 1.f);
    EXPECT_FLOAT_EQ(at(map, 4, 2, 1), 1.f);
    EXPECT_FLOAT_EQ(at(map, 2, 1, 0), 0.5f);
    // A one-pixel-wide field normalises by 1 instead of dividing by zero.
    const Image column = filled(Box(0, 0, 1, 3), 2, 0.25f);
    Image columnMap = blank(column.box(), 2);
    displacementToMap(column, columnMap);
    EXPECT_FLOAT_EQ(at(columnMap, 0, 1, 0), 0.25f);
}

TEST_F(MapWarp, ImagesReadAtThePixelMustCoverTheRegionTheyAreReadOver)
{
    // Maps, fields and coordinate images are read at the pixel being
    // written: one smaller than that region is refused before any pixel is
    // touched, and the destination keeps its values.
    const Image source = filled(Box(0, 0, 8, 8), 1, 1.f);
    const Image small = filled(Box(0, 0, 2, 2), 2, 0.5f);
    struct Case {
        const char* name;
        int components;
        std::function<void(Image&)> run;
    };
    const Case cases[] = {
        {"warp", 1, [&](Image& out) { warp(source, small, out, eBilinearFilter); }},
        {"applyMap over a box beyond the map", 1,
         [&](Image& out) { applyMap(source, small, out, Box(1, 1, 3, 3), 8, 8, eBicubicFilter); }},
        {"displacementToMap", 2, [&](Image& out) { displacementToMap(small, out); }},
        {"mapToDisplacement", 2, [&](Image& out) { mapToDisplacement(small, out); }},
        {"lens projector", 2, [&](Image& out) { VectorProjectTo(eLatLong).apply(small, out, false); }},
        {"quaternion rotation of nothing", 1,
         [&](Image& out) { QuaternionRotate().apply(blank(Box(0, 0, 0, 0), 1), out, 1.0, 0.0, 0.0, 0.0); }},
    };
    for (const Case& c : cases) {
        // The 16 by 16 destination reaches past the 2 by 2 inputs, and its channels follow the
        // case, so the size is what gets refused.
        Image out = filled(Box(0, 0, 16, 16), c.components, 3.f);
        EXPECT_THROW(c.run(out), std::invalid_argument) << c.name;
        EXPECT_EQ(at(out, 12, 12, 0), 3.f) << c.name;
    }
    // Covering only the part of the box inside the destination is enough.
    Image out = filled(Box(0, 0, 2, 2), 1, 3.f);
    applyMap(source, small, out, Box(0, 0, 9, 9), 8, 8, eBilinearFilter);
    EXPECT_NEAR(at(out, 1, 1), 1.f, 1e-6f);
}

TEST_F(MapWarp, MistypedParameterRaisesTheBadTypeError)
{
    Image source = filled(Box(0, 0, 2, 2), 1, 1.f);
    Image map = filled(Box(0, 0, 2, 2), 2, 0.f);
    Image out = filled(Box(0, 0, 2, 2), 1, 4.f);
    // Setting a parameter checks its name and type at once. Nothing is run here, so out keeps its
    // 4.
    detail::Launch launch(Programs::kWarpBilinear, {&source, &map, &out});
    EXPECT_THROW(launch.set(Params::kSourceWidth, 2.f), Qir::JIT::Error);
    EXPECT_THROW(launch.set("noSuchParameter", 2), Qir::JIT::Error);
    EXPECT_EQ(at(out, 0, 0), 4.f);
}

} // namespace
