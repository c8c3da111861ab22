/*
 * Checks image gradients and one-sided differences against values worked out by hand on small
 * ramps. The ramps have a constant slope, so what differs from it comes from the treatment of the
 * borders. Differences are taken between values smoothed across the other axis with weights 1, 3,
 * 1 over 5, but where a difference becomes one-sided the pixel itself enters unsmoothed. That mix
 * explains the small corner terms of 0.2 in the expectations.
 */
#include "TrackerTestImages.h"

#include <Tracker/ImageGradients.h>

#include <limits>
#include <string>

using namespace Norv::Image;
using TrackerTest::makeFloat;

TEST(ImageGradients, XRampGivesOneAcrossAndCornerTermsOnTheLastRow)
{
    const ImageBuffer<float> ramp = makeFloat(5, 4, 1, [](int x, int, int) { return float(x); });
    ImageBuffer<float> gx, gy;
    computeImageGradients(ramp, gx, gy, 3, 1);
    ASSERT_TRUE(gx.sameDimensions(ramp));
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x) {
            EXPECT_NEAR(1.f, gx.at(x, y, 0), 1e-6f);
            float want = 0;
            // The last row subtracts the smoothed row above from the raw pixel. At x = 0 that row
            // gives (0 * 3 + 0 + 1) / 5 = 0.2, with the edge repeated, so 0 - 0.2 = -0.2. At x = 4
            // it gives (12 + 4 + 3) / 5 = 3.8, so 4 - 3.8 = 0.2. Between them smoothing leaves a
            // ramp unchanged.
            if (y == 3 && x == 0)
                want = -0.2f;
            if (y == 3 && x == 4)
                want = 0.2f;
            EXPECT_NEAR(want, gy.at(x, y, 0), 1e-6f) << x << "," << y;
        }
}

TEST(ImageGradients, YRampGivesHalfOnTheFirstRowAndCornerTermsInX)
{
    const ImageBuffer<float> ramp = makeFloat(4, 5, 2, [](int, int y, int c) { return float(y * (c + 1)); });
    ImageBuffer<float> gx, gy;
    computeImageGradients(ramp, gx, gy, 3, 1);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 4; ++x) {
            // The first row repeats itself as its upper neighbour but still divides by two: (1 -
            // 0) / 2 = 0.5. Channel 1 has twice the slope, so its values double.
            EXPECT_NEAR(y == 0 ? 0.5f : 1.f, gy.at(x, y, 0), 1e-6f);
            EXPECT_NEAR(y == 0 ? 1.f : 2.f, gy.at(x, y, 1), 1e-6f);
            float want = 0;
            // The same corner effect, now in x: at (0, 0) the smoothed neighbour is (0 * 3 + 0 +
            // 1) / 5 = 0.2 and the raw pixel 0. On the right the pixel comes first in the
            // subtraction, which turns the sign.
            if (y == 0)
                want = x == 0 ? 0.2f : (x == 3 ? -0.2f : 0.f);
            if (y == 4)
                want = x == 0 ? -0.2f : (x == 3 ? 0.2f : 0.f);
            EXPECT_NEAR(want, gx.at(x, y, 0), 1e-6f) << x << "," << y;
        }
}

TEST(ImageGradients, TwoByTwoIsAllEdgesAndOneSidedDifferences)
{
    const ImageBuffer<float> tiny = makeFloat(2, 2, 1, [](int x, int y, int) { return float(1 + x + 4 * y); });
    ImageBuffer<float> gx, gy;
    computeImageGradients(tiny, gx, gy, 3, 1);
    // Sx(1, 0) = (I(1, 0) * 1 + I(1, 1) * 1 + I(1, 0) * 3) / 5 = (2 + 6 + 6) / 5.
    EXPECT_NEAR(14.f / 5 - 1, gx.at(0, 0, 0), 1e-6f);
    // At the far corner the raw pixel comes first: 6 - 21 / 5 = 1.8, the same as 14 / 5 - 1 at the
    // near one.
    EXPECT_NEAR(6.f - (5 + 1 + 15.f) / 5, gx.at(1, 1, 0), 1e-6f);

    const ImageBuffer<float> ramp = makeFloat(3, 4, 1, [](int, int y, int) { return float(y); });
    ImageBuffer<float> dxf, dxb, dyf, dyb;
    computeOneSidedDifferences(ramp, dxf, dxb, dyf, dyb, 3, 1);
    for (int x = 0; x < 3; ++x) {
        // Going backwards from row 0 meets the repeated edge, hence 0 and not the slope of 1.
        EXPECT_NEAR(0.f, dyb.at(x, 0, 0), 1e-6f);
        EXPECT_NEAR(1.f, dyf.at(x, 0, 0), 1e-6f);
        EXPECT_NEAR(1.f, dyb.at(x, 2, 0), 1e-6f);
        EXPECT_NEAR(1.f, dyf.at(x, 3, 0), 1e-6f); // one-sided backwards at the last row
    }
    EXPECT_NEAR(0.f, dxf.at(1, 1, 0), 1e-6f);
    EXPECT_NEAR(0.f, dxb.at(1, 1, 0), 1e-6f);
}

// A one-pixel pattern (or a one-pixel-wide one) has no difference across its
// single pixel: every element is written, 0 there, whatever the buffers held;
// along the other axis the differences repeat the edge as usual.
TEST(ImageGradients, OnePixelWideOrHighImagesGiveZeroAcrossAndNeverLeaveOldValues)
{
    struct Case {
        int w, h;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const Case& c : {Case{1, 1}, Case{1, 4}, Case{4, 1}}) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        const ImageBuffer<float> ramp = makeFloat(c.w, c.h, 2, [](int x, int y, int ch) { return float(x + y + ch); });
        // Starts from NaN, which fails both the equality and the tolerance checks, so an element
        // that is skipped cannot pass by luck.
        ImageBuffer<float> gx = makeFloat(c.w, c.h, 2, [&](int, int, int) { return nan; }), gy = gx;
        computeImageGradients(ramp, gx, gy, 3, 1);
        ImageBuffer<float> dxf = gx, dxb = gx, dyf = gx, dyb = gx;
        // The four buffers were copied from a gx that already holds results, so they are set to
        // NaN again before the call.
        for (ImageBuffer<float>* b : {&dxf, &dxb, &dyf, &dyb})
            for (long i = 0; i < b->elementCount(); ++i)
                b->pixels[i] = nan;
        computeOneSidedDifferences(ramp, dxf, dxb, dyf, dyb, 3, 1);
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x)
                for (int ch = 0; ch < 2; ++ch) {
                    SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
                    if (c.w == 1) {
                        EXPECT_EQ(0.f, gx.at(x, y, ch));
                        EXPECT_EQ(0.f, dxf.at(x, y, ch));
                        EXPECT_EQ(0.f, dxb.at(x, y, ch));
                    } else {
                        EXPECT_NEAR(1.f, gx.at(x, y, ch), 1e-6f);
                        EXPECT_NEAR(1.f, dxf.at(x, y, ch), 1e-6f);
                    }
                    if (c.h == 1) {
                        EXPECT_EQ(0.f, gy.at(x, y, ch));
                        EXPECT_EQ(0.f, dyf.at(x, y, ch));
                        EXPECT_EQ(0.f, dyb.at(x, y, ch));
                    } else {
                        // The 1 x 4 case keeps the usual first-row values: half the slope for the
                        // gradient, 0 for the backward difference.
                        EXPECT_NEAR(y == 0 ? 0.5f : 1.f, gy.at(x, y, ch), 1e-6f);
                        EXPECT_NEAR(y == 0 ? 0.f : 1.f, dyb.at(x, y, ch), 1e-6f);
                    }
                }
    }
}
