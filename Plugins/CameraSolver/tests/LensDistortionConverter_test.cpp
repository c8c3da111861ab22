/*
 * Checks the fit that turns a lens curve into the three coefficients of the rig's distortion
 * model. A converter is built for a number of parameters and samples, takes radii with their
 * target radii, and is then solved before its parameters are read. The tests cover samples it must
 * refuse, the curve itself, and the fits for two camera formats, which are compared with a direct
 * linear solution made here.
 */
#include <CameraSolver/GoogleJumpImporter.h>
#include <CameraSolver/LensDistortionConverter.h>
#include <CameraSolver/NokiaOZOImporter.h>

#include <gtest/gtest.h>
#include <vnl/algo/vnl_svd.h>
#include <vnl/vnl_matrix.h>

#include <functional>

using namespace Quennel::Research;

namespace {

// Radii from 0 up to one step short of 1. The cast matters, as dividing the integers would give 0
// for every sample.
vnl_vector<double> sampleRadii()
{
    vnl_vector<double> r(kNumberSamples);
    for (unsigned i = 0; i < kNumberSamples; ++i)
        r[i] = static_cast<double>(i) / kNumberSamples;
    return r;
}

// The model is linear in K: r + K1 r^2 + K2 r^3 + K3 r^4 = target.
vnl_vector<double> linearLeastSquares(const std::function<double(double)>& target)
{
    // Taking r to the other side leaves one linear equation in K per sample. At r = 0.5 the row is
    // 0.25, 0.125, 0.0625 and the right side is the target less 0.5.
    const vnl_vector<double> r = sampleRadii();
    vnl_matrix<double> a(kNumberSamples, 3);
    vnl_vector<double> b(kNumberSamples);
    for (unsigned i = 0; i < kNumberSamples; ++i) {
        for (unsigned k = 0; k < 3; ++k)
            a(i, k) = std::pow(r[i], k + 2.0);
        b[i] = target(r[i]) - r[i];
    }
    // There are more equations than unknowns, and the singular value decomposition then gives the
    // least-squares solution.
    return vnl_svd<double>(a).solve(b);
}

} // namespace

TEST(LensDistortionConverter, NoDistortionStaysAtZero)
{
    LensDistortionConverter converter(3, kNumberSamples);
    // Targets equal to the radii leave no error at K = 0, so exact zeros are expected.
    converter.setSamples(sampleRadii(), sampleRadii());
    ASSERT_TRUE(converter.solve());
    const vnl_vector<double> k = converter.getParameters();
    ASSERT_EQ(k.size(), 3u);
    EXPECT_EQ(k[0], 0.0);
    EXPECT_EQ(k[1], 0.0);
    EXPECT_EQ(k[2], 0.0);
}

TEST(LensDistortionConverter, SamplesOfTheWrongLengthAreRefused)
{
    LensDistortionConverter converter(3, kNumberSamples);
    vnl_vector<double> shortRadii(kNumberSamples - 1, 0.5), targets(kNumberSamples - 1, 0.9);
    converter.setSamples(shortRadii, targets);
    vnl_vector<double> radii = sampleRadii();
    // The radii fit this time and just the targets are one too long, so both lengths have to be
    // checked. Had either set been taken, its targets of 0.9 would pull K away from zero.
    converter.setSamples(radii, vnl_vector<double>(kNumberSamples + 1, 0.9));
    // Still the zero samples, which fit to no distortion.
    ASSERT_TRUE(converter.solve());
    const vnl_vector<double> k = converter.getParameters();
    EXPECT_NEAR(k[0], 0.0, 1e-12);
    EXPECT_NEAR(k[1], 0.0, 1e-12);
    EXPECT_NEAR(k[2], 0.0, 1e-12);
}

TEST(LensDistortionConverter, NothingToFitIsRefused)
{
    LensDistortionConverter noParameters(0, kNumberSamples);
    EXPECT_FALSE(noParameters.solve());
    LensDistortionConverter noSamples(3, 0);
    EXPECT_FALSE(noSamples.solve());
    // After a refused solve the parameters can still be read, as three zeros.
    EXPECT_EQ(noSamples.getParameters(), vnl_vector<double>(3, 0.0));
    EXPECT_EQ(noSamples.getNumberParameters(), 3u);
    EXPECT_EQ(noSamples.getNumberSamples(), 0u);
}

TEST(LensDistortionConverter, DistortCurve)
{
    const LensDistortionConverter converter(3, kNumberSamples);
    vnl_vector<double> p(3);
    p[0] = 0.1;
    p[1] = -0.2;
    p[2] = 0.05;
    EXPECT_EQ(converter.distort(p, 0.0), 0.0);
    // At radius 1 all powers are 1 and the coefficients simply add up to 0.95. At 0.5 the bracket
    // is 1 + 0.05 - 0.05 + 0.00625, which gives 0.503125.
    EXPECT_NEAR(converter.distort(p, 1.0), 1.0 + 0.1 - 0.2 + 0.05, 1e-15);
    EXPECT_NEAR(converter.distort(p, 0.5), 0.5 * (1 + 0.1 * 0.5 - 0.2 * 0.25 + 0.05 * 0.125), 1e-15);
    // With no parameters the radius comes back unchanged.
    EXPECT_EQ(converter.distort(vnl_vector<double>(), 0.7), 0.7);
}

TEST(LensDistortionConverter, FitEqualsTheLinearLeastSquaresSolution)
{
    NokiaOZOLensParameters ozo;
    ozo.setDistortion(0.02, -0.004, 0.0006, -0.00003);
    GoogleJumpCameraParameters jump;
    jump.setRadialDistortion(-0.21, 0.043);

    struct Case {
        const char* lens;
        std::function<double(double)> target;
        vnl_double_3 fitted;
    };
    // The fitted values are computed as this table is built, so the coefficients must be set
    // before it. The functions refer to ozo and jump, which have to outlive the loop.
    const Case cases[] = {
        {"ozo", [&](double r) { return ozo.distortRadius(r); }, ozo.getRigDistortion()},
        {"jump", [&](double r) { return jump.distortRadius(r); }, jump.getRigDistortion()},
    };
    for (const Case& c : cases) {
        const vnl_vector<double> expected = linearLeastSquares(c.target);
        EXPECT_GT(expected.inf_norm(), 1e-3) << c.lens; // a real distortion, not the trivial fit
        for (unsigned k = 0; k < 3; ++k)
            EXPECT_NEAR(c.fitted[k], expected[k], 1e-6) << c.lens << " K" << k + 1;
    }
}
