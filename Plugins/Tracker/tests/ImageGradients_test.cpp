#include "TrackerTestImages.h"

#include <Tracker/ImageGradients.h>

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
            EXPECT_NEAR(y == 0 ? 0.5f : 1.f, gy.at(x, y, 0), 1e-6f);
            EXPECT_NEAR(y == 0 ? 1.f : 2.f, gy.at(x, y, 1), 1e-6f);
            float want = 0;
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
    EXPECT_NEAR(6.f - (5 + 1 + 15.f) / 5, gx.at(1, 1, 0), 1e-6f);

    const ImageBuffer<float> ramp = makeFloat(3, 4, 1, [](int, int y, int) { return float(y); });
    ImageBuffer<float> dxf, dxb, dyf, dyb;
    computeOneSidedDifferences(ramp, dxf, dxb, dyf, dyb, 3, 1);
    for (int x = 0; x < 3; ++x) {
        EXPECT_NEAR(0.f, dyb.at(x, 0, 0), 1e-6f);
        EXPECT_NEAR(1.f, dyf.at(x, 0, 0), 1e-6f);
        EXPECT_NEAR(1.f, dyb.at(x, 2, 0), 1e-6f);
        EXPECT_NEAR(1.f, dyf.at(x, 3, 0), 1e-6f); // one-sided backwards at the last row
    }
    EXPECT_NEAR(0.f, dxf.at(1, 1, 0), 1e-6f);
    EXPECT_NEAR(0.f, dxb.at(1, 1, 0), 1e-6f);
}
