/*
 * Checks the lens model, the image frame that turns pixels into normalised coordinates, and the
 * evaluator built from the two. A LensModel is reduced to per-axis coefficients, which a
 * LensDistortion uses to undistort by dividing by a polynomial in the radius and to distort by
 * iterating towards the inverse. The iteration count given at construction decides whether the
 * distorting direction is set up, so the round-trip tests pass 5. Expected numbers are worked out
 * by hand from simple frames.
 */
#include "libTessimVR/MultiView/qnLensModel.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Quennel::MultiView;

TEST(LensModel, CoefficientsAndDistortionFlag)
{
    LensModel lens;
    // Squeeze alone does not count as distortion, even on an anamorphic lens; a non-zero
    // coefficient or a shifted centre does.
    EXPECT_FALSE(lens.hasDistortion());
    lens.anamorphic = true;
    lens.squeeze = 2.0f;
    EXPECT_FALSE(lens.hasDistortion());
    lens.setCoefficient(0, 0.25f);
    // Setting index 3 when one coefficient exists grows the list to four and fills the gap with
    // zeros.
    EXPECT_EQ(lens.setCoefficient(3, 0.5f), 0.5f);
    EXPECT_EQ(lens.coefficients, (std::vector<float>{0.25f, 0.0f, 0.0f, 0.5f}));
    EXPECT_TRUE(lens.hasDistortion());
    LensModel centreOnly;
    centreOnly.centreY = 0.01f;
    EXPECT_TRUE(centreOnly.hasDistortion());
    LensModel copy(lens);
    EXPECT_EQ(copy.squeeze, 2.0f);
    lens.anamorphic = false;
    // A copy keeps the squeeze of an anamorphic lens but resets it to 1 otherwise, so the stored
    // 2.0 is lost here.
    EXPECT_EQ(LensModel(lens).squeeze, 1.0f);
}

TEST(LensModel, ImageFrameNormalisesTheLongerSide)
{
    // The bounds are inclusive: 0 to 1919 is 1920 pixels, so the centre is 960. Both axes are
    // divided by half the longer side, 960.
    const LensImageFrame f(0, 0, 1919, 1079, 1.0);
    EXPECT_EQ(f.centreX, 960.0f);
    EXPECT_EQ(f.centreY, 540.0f);
    EXPECT_EQ(f.scaleX, 960.0f);
    EXPECT_EQ(f.scaleY, 960.0f);
    // The window is again 1920 wide (100 to 2019), and the last argument of 2.0 halves scaleX: 960
    // / 2 = 480.
    EXPECT_EQ(LensImageFrame(100, 200, 2019, 1279, 2.0).scaleX, 480.0f);
}

TEST(LensModel, SqueezeWeakensOnlyTheXTermsOfAnAnamorphicLens)
{
    LensModel lens(2);
    lens.coefficients = {0.2f, 0.1f};
    lens.asymmetricX = 0.04f;
    lens.asymmetricY = 0.03f;
    lens.squeeze = 2.0f;
    const DistortionCoefficients plain(lens);
    EXPECT_EQ(plain.k1X, 0.2f);
    lens.anamorphic = true;
    const DistortionCoefficients squeezed(lens);
    // The squeeze of 2 divides the x terms, 0.2 / 2 = 0.1 and 0.1 / 2 = 0.05, while the y terms
    // keep their values.
    EXPECT_EQ(squeezed.k1X, 0.1f);
    EXPECT_EQ(squeezed.k2X, 0.05f);
    EXPECT_EQ(squeezed.k1Y, 0.2f);
    EXPECT_NEAR(squeezed.asymmetricX, 0.02, 1e-9);
    EXPECT_NEAR(squeezed.asymmetricY, 0.03, 1e-9);
    // Five coefficients evaluate as their first two.
    LensModel five(lens);
    five.coefficients = {0.2f, 0.1f, 9.0f, 9.0f, 9.0f};
    const LensImageFrame frame(0, 0, 99, 99, 1.0);
    const LensPoint a = LensDistortion(lens, frame).undistortPoint({10.0f, 20.0f});
    const LensPoint b = LensDistortion(five, frame).undistortPoint({10.0f, 20.0f});
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.y, b.y);
}

TEST(LensModel, ZeroModelIsTheIdentityBothWays)
{
    LensModel lens(0);
    lens.anamorphic = true;
    lens.squeeze = 1.5f;
    const LensDistortion d(lens, LensImageFrame(0, 0, 639, 479, 1.0), 5);
    for (LensPoint p : {LensPoint{0.0f, 0.0f}, LensPoint{320.0f, 240.0f}, LensPoint{600.5f, 13.25f}}) {
        const LensPoint u = d.undistortPoint(p);
        const LensPoint back = d.distortPoint(p);
        EXPECT_NEAR(u.x, p.x, 1e-3);
        EXPECT_NEAR(u.y, p.y, 1e-3);
        EXPECT_NEAR(back.x, p.x, 1e-3);
        EXPECT_NEAR(back.y, p.y, 1e-3);
    }
}

TEST(LensModel, DistortionInvertsUndistortionForModerateLenses)
{
    const float k1s[] = {-0.1f, -0.03f, 0.05f, 0.1f};
    for (float k1 : k1s) {
        LensModel lens;
        lens.setCoefficient(0, k1);
        lens.setCoefficient(1, 0.01f);
        lens.asymmetricY = 0.005f;
        lens.centreX = 0.02f;
        const LensDistortion d(lens, LensImageFrame(0, 0, 1919, 1079, 1.0), 5);
        for (LensPoint p : {LensPoint{0.0f, 0.0f}, LensPoint{1900.0f, 1000.0f}, LensPoint{700.0f, 300.0f}}) {
            const LensPoint back = d.distortPoint(d.undistortPoint(p));
            EXPECT_NEAR(back.x, p.x, 0.01f) << k1;
            EXPECT_NEAR(back.y, p.y, 0.01f) << k1;
        }
        // The distortion centre is a fixed point both ways.
        const LensPoint c = d.getDistortionCentre();
        EXPECT_NEAR(d.undistortPoint(c).x, c.x, 1e-3);
        EXPECT_NEAR(d.distortPoint(c).x, c.x, 1e-3);
    }
}

TEST(LensModel, DivisionModelPullsTowardsTheCentreAndZeroIterationsGiveTheFirstGuess)
{
    LensModel lens;
    lens.setCoefficient(0, 0.1f);
    LensDistortion d(lens, LensImageFrame(0, 0, 199, 199, 1.0), 5);
    LensPoint p{200.0f, 100.0f}; // u = 1, v = 0
    EXPECT_NEAR(d.undistortPointInPlace(p), 1.0, 1e-12);
    // At radius 1 the divisor is 1 + 0.1 = 1.1, so x moves from 200 to 100 + 100 / 1.1 = 190.9.
    EXPECT_NEAR(p.x, 100.0f + 100.0f / 1.1f, 1e-3);
    d.maxIterations = 0;
    const LensPoint g = d.distortNormalised({0.5f, 0.0f});
    // Without iterations the starting guess is returned, which multiplies by the polynomial
    // instead of dividing: 0.5 * (1 + 0.1 * 0.25) = 0.5125.
    EXPECT_NEAR(g.x, 0.5f * (1.0f + 0.1f * 0.25f), 1e-7);
    // Undistortion-only evaluators carry no distortion direction.
    const LensDistortion onlyForward(lens, LensImageFrame(0, 0, 199, 199, 1.0));
    EXPECT_EQ(onlyForward.maxIterations, 0);
    EXPECT_EQ(onlyForward.distortion.k1X, 0.0f);
}

TEST(LensModel, UndistortedBoundsOfABarrelLensGrow)
{
    LensModel lens;
    lens.setCoefficient(0, -0.1f);
    const LensDistortion d(lens, LensImageFrame(0, 0, 99, 99, 1.0));
    const float box[4] = {0.0f, 100.0f, 0.0f, 100.0f};
    float bounds[4];
    d.getUndistortedBounds(box, bounds);
    // The corner (0, 0) is (-1, -1) in normalised units, so r squared is 2 and the divisor 0.8. It
    // goes to 50 - 50 / 0.8 = -12.5 and the opposite corner to 112.5, before rounding to whole
    // pixels.
    EXPECT_LT(bounds[0], 0.0f);
    EXPECT_GT(bounds[1], 100.0f);
    EXPECT_EQ(bounds[0], std::floor(bounds[0]));
    EXPECT_NEAR(-bounds[0], bounds[1] - 100.0f, 1.0f); // symmetric up to the half-up rounding
}
