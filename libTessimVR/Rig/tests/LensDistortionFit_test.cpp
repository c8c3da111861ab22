/*
 * Checks the staged lens distortion fit against points made from known coefficients. LensData
 * draws ideal points and derives the observed ones with the radial polynomial plus a shift. The
 * tests then run the K1 stage, the K1 and shift stage and the full fit, and compare what comes
 * back with the truth. LensLeastSquaresFunction is also tested alone, for its cost and for its
 * refusal of mismatched lists.
 */
#include "libTessimVR/Rig/qnLensDistortionFit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace Quennel::Research;

namespace {

using Point = vnl_vector_fixed<double, 2>;

struct LensData {
    LensPoints ideal, observed;

    LensData(const double K[3], double sx, double sy, int count = 60, unsigned seed = 2)
    {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        for (int i = 0; i < count; ++i) {
            const Point p(u(rng), u(rng) * 0.6);
            const double r = p.magnitude();
            // With K = (0.04, -0.02, 0.01) and r = 1 the factor g is 1.03, so (0.8, 0.6) with
            // shift (0.003, -0.002) is observed at (0.827, 0.616).
            const double g = 1.0 + K[0] * r + K[1] * r * r + K[2] * r * r * r;
            ideal.push_back(p);
            observed.push_back(Point(g * p[0] + sx, g * p[1] + sy));
        }
    }
};

} // namespace

TEST(LensDistortionFit, PointsOnTheModelKeepItsCoefficientsAndShift)
{
    const double truth[3] = {0.04, -0.02, 0.01};
    LensData data(truth, 0.003, -0.002);
    vnl_vector_fixed<double, 3> K(truth[0], truth[1], truth[2]);
    vnl_vector_fixed<double, 2> shift(0.0, 0.0);
    ASSERT_TRUE(fitLensDistortion(shift, K, data.observed, data.ideal));
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(K[i], truth[i], 1e-6) << i;
    EXPECT_NEAR(shift[0], 0.003, 1e-7);
    EXPECT_NEAR(shift[1], -0.002, 1e-7);
}

// The truth has only K1 and a shift. The first stage must leave K2 and K3 at zero, and the second
// must recover both K1 and the shift.
TEST(LensDistortionFit, EarlierStagesFitOnlyTheirParameters)
{
    const double truth[3] = {0.05, 0.0, 0.0};
    LensData data(truth, 0.004, 0.001);
    vnl_vector_fixed<double, 3> K(0.0, 0.0, 0.0);
    fitLensDistortionK1(K, data.observed, data.ideal);
    EXPECT_EQ(K[1], 0.0);
    EXPECT_EQ(K[2], 0.0);
    // Stage two takes K1 from K; large K2 and K3 neither seed the shift nor survive.
    K[1] = 5.0;
    K[2] = 7.0;
    // The old shift of 9 must be overwritten and not added to.
    vnl_vector_fixed<double, 2> shift(9.0, 9.0);
    fitLensDistortionK1Shift(shift, K, data.observed, data.ideal);
    EXPECT_NEAR(K[0], 0.05, 1e-7);
    EXPECT_EQ(K[1], 0.0);
    EXPECT_EQ(K[2], 0.0);
    EXPECT_NEAR(shift[0], 0.004, 1e-8);
    EXPECT_NEAR(shift[1], 0.001, 1e-8);
}

TEST(LensDistortionFit, CostIsTheUnscaledSumOfSquaredResidualsInEveryLayout)
{
    const double truth[3] = {0.03, 0.01, -0.01};
    LensData data(truth, 0.002, 0.001, 12);
    struct Layout {
        int coefficients;
        bool shift;
        std::vector<double> x;
    };
    // The unknowns are one or three coefficients, with two more for the shift, so x has 1, 3, 3 or
    // 5 entries.
    const Layout layouts[] = {
        {1, false, {0.02}},
        {1, true, {0.02, 0.001, -0.003}},
        {3, false, {0.02, 0.005, 0.001}},
        {3, true, {0.02, 0.005, 0.001, 0.001, -0.003}},
    };
    for (const Layout& layout : layouts) {
        LensLeastSquaresFunction function(&data.observed, &data.ideal, layout.coefficients, layout.shift);
        const vnl_vector<double> x(layout.x.data(), static_cast<unsigned>(layout.x.size()));
        ASSERT_EQ(function.vnl_least_squares_function::get_number_of_unknowns(), x.size());
        vnl_vector<double> residuals(function.get_number_of_residuals());
        function.f(x, residuals);
        // The residual vector is scaled by 1000 and the scalar cost is not: a deviation of 0.002
        // is stored as 2, and its square 4 divided by 1e6 gives 4e-6.
        EXPECT_NEAR(function.f(x), residuals.squared_magnitude() / 1e6, 1e-15) << layout.x.size();
    }
}

// Without points there are no residuals to move the parameters, so the fit reports success and
// returns its own start of zero, not the 0.1 passed in.
TEST(LensDistortionFit, NoPointsLeaveTheCoefficientsAtTheStart)
{
    LensPoints none;
    vnl_vector_fixed<double, 3> K(0.1, 0.2, 0.3);
    vnl_vector_fixed<double, 2> shift(0.0, 0.0);
    EXPECT_TRUE(fitLensDistortion(shift, K, none, none));
    EXPECT_EQ(K[0], 0.0);
    EXPECT_EQ(shift[0], 0.0);
}

TEST(LensDistortionFit, FewerIdealThanObservedPointsIsRefused)
{
    const double truth[3] = {0.03, 0.0, 0.0};
    LensData data(truth, 0.0, 0.0, 10);
    // Ten observed points now face four ideal ones. The fit reports this as false, while building
    // the function directly throws.
    data.ideal.resize(4);
    vnl_vector_fixed<double, 3> K(0.0, 0.0, 0.0);
    vnl_vector_fixed<double, 2> shift(0.0, 0.0);
    EXPECT_FALSE(fitLensDistortion(shift, K, data.observed, data.ideal));
    EXPECT_THROW(LensLeastSquaresFunction(&data.observed, &data.ideal, 1, false), std::invalid_argument);
}
