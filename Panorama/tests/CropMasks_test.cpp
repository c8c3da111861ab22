#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Panorama/CropMasks.h"
#include "Panorama/HoleFiller.h"
#include "PluginBase/qirImageOpsFilter.h"
#include "PluginBase/qirImageOpsResample.h"
#include "Qir/JIT.h"
#include "Qir/Testing.h"
#include "StitchTestSupport.h"

namespace {

using namespace stitchtest;
using Quennel::Research::CropMaskGenerator;
using namespace Qir::ImageStitcher;

class CropMasks : public StitchTest {};

int countSet(const Image& m)
{
    int n = 0;
    for (int y = m.box().y0; y < m.box().y1; ++y)
        for (int x = m.box().x0; x < m.box().x1; ++x)
            n += at(m, x, y) != 0.f;
    return n;
}

TEST_F(CropMasks, FullEllipseLeavesOnlyTheFourCornersOut)
{
    CropMaskGenerator g;
    g.setShape(1);
    Image image = filled(Box(0, 0, 101, 51), 3, 7.f);
    g.generate(image);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(at(image, 0, 0, c), 0.f);
        EXPECT_EQ(at(image, 100, 0, c), 0.f);
        EXPECT_EQ(at(image, 0, 50, c), 0.f);
        EXPECT_EQ(at(image, 100, 50, c), 0.f);
        EXPECT_EQ(at(image, 1, 0, c), 1.f);
        EXPECT_EQ(at(image, 0, 1, c), 1.f);
        EXPECT_EQ(at(image, 50, 25, c), 1.f);
    }
    Image mask = blank(image.box(), 1);
    g.renderShape(mask);
    EXPECT_EQ(countSet(mask), 101 * 51 - 4);
}

TEST_F(CropMasks, ZeroWidthShapes)
{
    // Ellipse of width 0: nothing. Rectangle of width 0 on an odd width: the
    // centre column, one pixel inside the region as the feather asks.
    CropMaskGenerator g;
    g.setShape(1);
    g.setSize(0.f, 1.f);
    g.setFeather(0.2f); // skipped: the size is empty
    Image mask = filled(Box(0, 0, 21, 9), 1, 3.f);
    g.generate(mask);
    EXPECT_EQ(countSet(mask), 0);
    g.setShape(0);
    g.generate(mask);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 21; ++x)
            ASSERT_EQ(at(mask, x, y), x == 10 && y >= 1 && y <= 7 ? 1.f : 0.f) << x << "," << y;
}

// A huge feather asked for a blur radius beyond an int (a signed overflow, then
// a negated INT_MIN in the filter); the mask stays finite and within 0 to 1.
TEST_F(CropMasks, HugeFeathersBlurWithinTheWorkingSize)
{
    for (float feather : {1.5f, 1e6f, 1e12f, 3e38f}) {
        CropMaskGenerator g;
        g.setShape(1);
        g.setFeather(feather);
        Image mask = filled(Box(0, 0, 40, 20), 1, 3.f);
        g.generate(mask);
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 40; ++x) {
                const float v = at(mask, x, y);
                ASSERT_TRUE(std::isfinite(v) && v >= 0.f && v <= 1.f)
                    << feather << " at " << x << "," << y << ": " << v;
            }
    }
}

TEST_F(CropMasks, FeatherShrinksTheShapeAndBlursAtFixedSize)
{
    CropMaskGenerator g;
    g.setShape(0);
    g.setFeather(0.4f);
    Image mask = blank(Box(0, 0, 300, 200), 1);
    QirTesting::clearLaunchLog();
    QirTesting::setLaunchLog(true);
    g.generate(mask);
    QirTesting::setLaunchLog(false);
    bool sawShape = false, sawSmallBlur = false;
    for (const QirTesting::Launch& l : QirTesting::launchLog()) {
        const std::vector<double> size = l.param(Qir::JIT::nameHash("size"));
        if (size.size() == 2) {
            sawShape = true;
            EXPECT_NEAR(size[0], 0.8, 1e-6);
            EXPECT_NEAR(size[1], 0.8, 1e-6);
            EXPECT_EQ(l.param(Qir::JIT::nameHash("feathered")), std::vector<double>{1.0});
        }
        if (l.region == Box(0, 0, 128, 128) && l.variant.find("_1f_1f") != std::string::npos)
            sawSmallBlur = true;
    }
    EXPECT_TRUE(sawShape);
    EXPECT_TRUE(sawSmallBlur);
    // One pixel inside the region and 0.8 of the size: the border is clear,
    // the middle is full, values between are soft.
    EXPECT_NEAR(at(mask, 150, 100), 1.f, 1e-3f);
    EXPECT_LT(at(mask, 0, 100), 0.05f);
    EXPECT_GT(at(mask, 40, 100), 0.05f);
    EXPECT_LT(at(mask, 40, 100), 0.95f);
    // The same from its steps: the shape at 0.8 one pixel inside, resized to
    // 128 x 128, blurred with sigma 21 x 0.4 = 8.4 (radius 25), resized back.
    Image shape = blank(mask.box(), 1);
    CropMaskGenerator drawOnly = g;
    drawOnly.renderShape(shape);
    Image small = blank(Box(0, 0, 128, 128), 1), blurred = blank(small.box(), 1);
    Qir::ImageOps::resize(shape, small);
    Qir::ImageOps::gaussianBlur(small, blurred, 25, 8.4f);
    Image expected = blank(mask.box(), 1);
    Qir::ImageOps::resize(blurred, expected);
    EXPECT_LT(maxAbsDifference(mask, expected), 1e-6f);
    // Against the unfeathered rectangle drawn at 0.8: the blur spreads it.
    CropMaskGenerator sharp;
    sharp.setSize(0.8f, 0.8f);
    Image hard = blank(mask.box(), 1);
    sharp.renderShape(hard);
    EXPECT_GT(maxAbsDifference(hard, mask), 0.2f);

    // With a source the feathered mask multiplies it: the picture keeps its
    // detail (the feather acts on the mask, never on the source's pixels).
    const Image source = random(mask.box(), 3, 13);
    Image destination = blank(mask.box(), 3);
    g.generate(source, destination);
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < 200; y += 7)
            for (int x = 0; x < 300; x += 7)
                ASSERT_NEAR(at(destination, x, y, c), at(source, x, y, c) * at(mask, x, y), 1e-6f) << x << "," << y;
}

TEST_F(CropMasks, FeatheredShapeIsDrawnOnePixelInsideTheRegion)
{
    // Region 0.25-0.75 of 21 x 11 pixels: columns 5-15 and rows 2.5-7.5
    // sharp, one pixel fewer on every side when feathered (the size, shrunk
    // to 0.8, stays wider than the region).
    struct Case {
        float feather;
        int x0, x1, y0, y1;
    } cases[] = {{0.f, 5, 15, 3, 7}, {0.4f, 6, 14, 4, 6}};
    for (const Case& k : cases) {
        CropMaskGenerator g;
        g.setFeather(k.feather);
        g.setRegion(0.25f, 0.75f, 0.25f, 0.75f);
        Image mask = filled(Box(0, 0, 21, 11), 1, 5.f);
        g.renderShape(mask);
        for (int y = 0; y < 11; ++y)
            for (int x = 0; x < 21; ++x)
                ASSERT_EQ(at(mask, x, y), x >= k.x0 && x <= k.x1 && y >= k.y0 && y <= k.y1 ? 1.f : 0.f)
                    << k.feather << ": " << x << "," << y;
    }
}

TEST_F(CropMasks, RunNearestCentre)
{
    struct Case {
        std::vector<float> line;
        float start, end;
    } cases[] = {
        {{1, 1, 0, 1, 1, 1}, 3.f, 4.f},    // the run reaching the end stops one short
        {{1, 0, 1, 0, 1, 0}, 2.5f, 2.5f},  // single pixels are no run: the centre twice
        {{0, 1, 1, 1, 1, 0, 0}, 1.f, 4.f}, // one run
        {{0, 0, 0, 0}, 1.5f, 1.5f},
    };
    for (const Case& k : cases) {
        const int n = static_cast<int>(k.line.size());
        for (bool rows : {true, false}) {
            const Image mask = rows ? make(Box(0, 0, n, 2), 1, [&](int x, int, int) { return k.line[x]; })
                                    : make(Box(0, 0, 2, n), 1, [&](int, int y, int) { return k.line[y]; });
            Image band = filled(Box(0, 0, 2, 2), 1, -1.f);
            findRunNearestCentre(mask, band, rows);
            for (int y = 0; y < 2; ++y) {
                EXPECT_EQ(at(band, 0, y), k.start) << n << (rows ? " rows" : " columns");
                EXPECT_EQ(at(band, 1, y), k.end) << n << (rows ? " rows" : " columns");
            }
        }
    }
}

TEST_F(CropMasks, GradientMagnitudeOfARampIsSobelWithClampedEdges)
{
    // v = 2x + 3y, two channels (summed) plus a third of zeros; the fourth
    // channel lies beyond the first three and does not count.
    const Image ramp = make(Box(0, 0, 6, 5), 4, [](int x, int y, int c) {
        return c == 3 ? 50.f * x * x : (c == 2 ? 0.f : 2.f * x + 3.f * y);
    });
    Image d = blank(ramp.box(), 1), a = blank(ramp.box(), 1);
    gradientMagnitude(ramp, d, false);
    gradientMagnitude(ramp, a, true);
    auto expected = [](int x, int y, bool abs) {
        // Clamping halves the one-sided differences at the border.
        const float gx = 4.f * 2.f * ((x == 0 || x == 5) ? 1.f : 2.f);
        const float gy = 4.f * 3.f * ((y == 0 || y == 4) ? 1.f : 2.f);
        return 2.f * (abs ? gx + gy : std::sqrt(gx * gx + gy * gy));
    };
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x) {
            EXPECT_NEAR(at(d, x, y), expected(x, y, false), 1e-4f) << x << "," << y;
            EXPECT_NEAR(at(a, x, y), expected(x, y, true), 1e-4f) << x << "," << y;
        }
}

TEST_F(CropMasks, DefaultAngularCoverageCoversTheMiddleFifth)
{
    AngularCoverage coverage;
    Image mask = blank(Box(0, 0, 2048, 1024), 1);
    coverage.apply(mask);
    for (int y : {100, 512, 900}) {
        EXPECT_EQ(at(mask, 1024, y), 1.f);
        EXPECT_EQ(at(mask, 830, y), 1.f);
        EXPECT_EQ(at(mask, 1215, y), 1.f);
        EXPECT_EQ(at(mask, 0, y), 0.f);
        // Beyond the middle fifth it ramps down.
        EXPECT_LT(at(mask, 1250, y), 1.f);
        EXPECT_GE(at(mask, 1250, y), at(mask, 1280, y));
    }
    // The ramp is about the feather (102 pixels) wide at the equator and
    // wider towards the poles.
    EXPECT_GT(at(mask, 1260, 512), 0.f);
    EXPECT_EQ(at(mask, 1340, 512), 0.f);
    EXPECT_GT(at(mask, 1340, 30), 0.f);
}

TEST_F(CropMasks, HoleFillerKeepsMaskedPixelsAndFillsTheRest)
{
    const Box box(3, 2, 40, 27);
    const HoleFiller filler;
    const Image image = random(box, 3, 5, -1.f, 1.f);
    Image out = blank(box, 3);
    filler.fill(image, filled(box, 1, 1.f), out);
    EXPECT_EQ(maxAbsDifference(out, image), 0.f);
    filler.fill(image, filled(box, 1, 0.f), out);
    EXPECT_EQ(maxAbsDifference(out, filled(box, 3, 0.f)), 0.f);

    // A constant image under a random mask with half of it empty comes back
    // constant, masked-in pixels exact.
    for (int channels : {1, 2, 4}) {
        const Image constant = filled(box, channels, 0.37f);
        const Image holes = random(box, 1, 11);
        Image mask = make(box, 1, [&](int x, int y, int) { return at(holes, x, y) < 0.5f ? 1.f : 0.f; });
        Image filledOut = blank(box, channels);
        filler.fill(constant, mask, filledOut);
        for (int c = 0; c < channels; ++c)
            for (int y = box.y0; y < box.y1; ++y)
                for (int x = box.x0; x < box.x1; ++x) {
                    if (at(mask, x, y) == 1.f)
                        ASSERT_EQ(at(filledOut, x, y, c), 0.37f);
                    else
                        ASSERT_NEAR(at(filledOut, x, y, c), 0.37f, 1e-5f);
                }
    }
    // A hole takes the values around it: left half 0, right half 1, middle
    // columns empty -> a monotone ramp between.
    const Image halves = make(box, 1, [](int x, int, int) { return x < 21 ? 0.f : 1.f; });
    Image mask = make(box, 1, [](int x, int, int) { return x >= 15 && x < 27 ? 0.f : 1.f; });
    Image ramp = blank(box, 1);
    filler.fill(halves, mask, ramp);
    for (int x = 15; x < 27; ++x) {
        EXPECT_GE(at(ramp, x, 14), at(ramp, x - 1, 14) - 1e-6f);
        EXPECT_GT(at(ramp, x, 14), -1e-6f);
        EXPECT_LT(at(ramp, x, 14), 1.f + 1e-6f);
    }
    EXPECT_LT(at(ramp, 15, 14), 0.5f);
    EXPECT_GT(at(ramp, 26, 14), 0.5f);
}

} // namespace
