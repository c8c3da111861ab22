/*
 * Checks the estimation of a plane homography between two views, from the four-match sample up to
 * robust search, refinement and model scoring. Synthetic scenes supply matches with known good and
 * false members, and a calculator splits them into the caller's inlier and outlier lists. The
 * tests pin down what happens around the result as well: when the old matrix must survive, how
 * samples are shared among workers, and that a finished calculation is not repeated. The
 * least-squares tests call the refinement and its residual function directly, without the robust
 * search.
 */
#include "../src/qnHomographyCalculator.h"

#include "TwoViewFixtures.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Quennel::MultiView;
using TwoViewFixtures::directionGap;
using TwoViewFixtures::interruptAlways;
using TwoViewFixtures::PinnedWorkers;
using TwoViewFixtures::TwoViewScene;

namespace {
// The nine values are row by row: h[5] goes to row 5 / 3 = 1, column 5 % 3 = 2.
vnl_matrix<double> matrixOf(const double h[9])
{
    vnl_matrix<double> H(3, 3);
    for (unsigned i = 0; i < 9; ++i)
        H(i / 3, i % 3) = h[i];
    return H;
}

} // namespace

TEST(HomographyCalculator, TooFewMatchesChangeNothing)
{
    TwoViewScene scene(3, 0.0, 0.1, 0.0, 0.0);
    HomographyCalculator calc;
    // Both lists begin with one match, so a calculation that cleared or filled them before giving
    // up would be noticed.
    MatchList in{scene.matches[0]}, out{scene.matches[1]};
    calc.setMatches(&scene.matches);
    calc.inliers = &in;
    calc.outliers = &out;
    // Three matches are one short of the four that a homography needs.
    EXPECT_FALSE(calc.calculate());
    EXPECT_EQ(calc.homography, vnl_matrix<double>(3, 3).set_identity());
    EXPECT_EQ(in.size(), 1u);
    EXPECT_EQ(out.size(), 1u);
    calc.robustEstimate(); // returns at once instead of redrawing forever
    EXPECT_EQ(calc.homography, vnl_matrix<double>(3, 3).set_identity());
    EXPECT_FALSE(calc.refine());
}

TEST(HomographyCalculator, FourMatchesGiveTheirExactHomographyUnrefined)
{
    TwoViewScene scene(4, 0.0, 0.2, 0.0, 0.0);
    HomographyCalculator calc;
    MatchList in;
    calc.setMatches(&scene.matches);
    calc.inliers = &in;
    ASSERT_TRUE(calc.calculate());
    // With exactly four matches there is just one possible sample, so the calculator must agree
    // with a direct computation from the same four.
    const FeatureMatch* sample[4] = {scene.matches[0], scene.matches[1], scene.matches[2], scene.matches[3]};
    double h[9];
    HomographyCalculator::computeFromSample(sample, h);
    EXPECT_LT(directionGap(calc.homography, matrixOf(h)), 1e-9);
    EXPECT_EQ(in.size(), 4u);
    // The calculator's result is scaled to unit norm, while a homography is otherwise defined only
    // up to a factor.
    EXPECT_NEAR(calc.homography.frobenius_norm(), 1.0, 1e-12);
}

TEST(HomographyCalculator, ASampleWithoutAHomographyGivesNoHypothesisAndNoSolverMessage)
{
    // Every second position at the image centre: two columns of the system are zero.
    TwoViewScene scene(0, 0.0, 0.2, 0.0, 0.0);
    const float cx = TwoViewScene::kWidth / 2.0f, cy = TwoViewScene::kHeight / 2.0f;
    const FeatureMatch* sample[4] = {scene.add(10, 20, cx, cy), scene.add(300, 40, cx, cy), scene.add(50, 200, cx, cy),
                                     scene.add(280, 260, cx, cy)};
    // Filled with a marker value, so the last check can see that a failed computation did not
    // write its output.
    double h[9] = {7, 7, 7, 7, 7, 7, 7, 7, 7};
    // Captures stderr around the call, because the degenerate system must be rejected without the
    // numerical solver printing anything.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(HomographyCalculator::computeFromSample(sample, h));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(h[0], 7.0);
}

TEST(HomographyCalculator, ThreeWorkersEvaluateWhatOneWorkerDrawsFor399)
{
    TwoViewScene scene(60, 0.0, 0.15, 0.5, 0.4);
    // The worker count is pinned for the duration of one run, and a new calculator is used each
    // time so that no earlier result is reused.
    auto run = [&](int workers, int samples) {
        PinnedWorkers pin(workers);
        HomographyCalculator calc;
        MatchList in;
        calc.setMatches(&scene.matches);
        calc.inliers = &in;
        calc.numSamples = samples;
        calc.robustEstimate();
        return calc.homography;
    };
    // 400 samples over three workers give 133 each, 399 in total, and the remainder is dropped.
    // The matrices are compared exactly, so the split among workers must not alter which samples
    // are drawn or which hypothesis wins.
    const vnl_matrix<double> three = run(3, 400);
    EXPECT_EQ(three, run(1, 399));
    EXPECT_EQ(three, run(3, 400)); // repeatable
}

TEST(HomographyCalculator, MoreWorkersThanSamplesLeaveTheHomography)
{
    TwoViewScene scene(20, 0.0, 0.1, 0.0, 0.0);
    PinnedWorkers pin(4);
    HomographyCalculator calc;
    MatchList in;
    calc.setMatches(&scene.matches);
    calc.inliers = &in;
    // 3 samples over 4 workers is 0 each in integer division, so no hypothesis is evaluated and
    // the identity stays.
    calc.numSamples = 3;
    calc.robustEstimate();
    EXPECT_EQ(calc.homography, vnl_matrix<double>(3, 3).set_identity());
}

TEST(HomographyCalculator, FindsTheRotationAndKeepsItsResult)
{
    TwoViewScene scene(200, 0.0, 0.2, 0.3, 0.3);
    HomographyCalculator calc;
    MatchList in, out;
    calc.setMatches(&scene.matches);
    calc.inliers = &in;
    calc.outliers = &out;
    ASSERT_TRUE(calc.calculate());
    std::size_t genuineIn = 0, falseIn = 0;
    for (FeatureMatch* m : in) {
        // A match's position in the scene's list is also its index in `genuine`, so the pointer
        // has to be found there first.
        const auto it = std::find(scene.matches.begin(), scene.matches.end(), m);
        (scene.genuine[static_cast<std::size_t>(it - scene.matches.begin())] ? genuineIn : falseIn)++;
    }
    const std::size_t genuine = scene.genuineMatches().size();
    // At least 95 percent of the genuine matches must be inliers and at most 5 percent of the
    // false ones, both rounded down by integer division.
    EXPECT_GE(genuineIn, genuine * 95 / 100);
    EXPECT_LE(falseIn, (scene.matches.size() - genuine) * 5 / 100);
    EXPECT_EQ(in.size() + out.size(), scene.matches.size());

    // A second calculate without clearing `calculated` keeps the result.
    const vnl_matrix<double> kept = calc.homography;
    // A different scene with the opposite rotation would give another matrix if the calculation
    // ran again.
    TwoViewScene other(50, 0.0, -0.3, 0.0, 0.0);
    calc.setMatches(&other.matches);
    EXPECT_TRUE(calc.calculate());
    EXPECT_EQ(calc.homography, kept);
}

TEST(HomographyCalculator, GricOfAllInliersStaysBelowItsBound)
{
    TwoViewScene scene(40, 0.0, 0.1, 0.0, 0.0);
    HomographyCalculator calc;
    MatchList in;
    calc.setMatches(&scene.matches);
    calc.inliers = &in;
    const double n = 40.0;
    const double gric = calc.computeGRIC(); // calculates first
    EXPECT_TRUE(calc.calculated);
    EXPECT_EQ(in.size(), 40u);
    // The score is a model part, 2n log 4 + 8 log(4n), plus an error part. For n = 40 the model
    // part is about 151.5, and an inlier adds less than 1, so the score lies from 151.5 up to
    // below 191.5.
    EXPECT_LT(gric, n + 2 * n * std::log(4.0) + 8 * std::log(4 * n));
    EXPECT_GE(gric, 2 * n * std::log(4.0) + 8 * std::log(4 * n));
}

TEST(HomographyCalculator, InterruptionKeepsThePreviousHomography)
{
    TwoViewScene scene(30, 0.0, 0.1, 0.0, 0.0);
    HomographyCalculator calc;
    MatchList in;
    calc.setMatches(&scene.matches);
    calc.inliers = &in;
    QnInterruptHook hook;
    hook.poll = interruptAlways;
    calc.setInterruptHook(&hook);
    EXPECT_FALSE(calc.calculate());
    // The flag must stay false, or a later call would take the untouched identity for a finished
    // result.
    EXPECT_FALSE(calc.calculated);
    EXPECT_EQ(calc.homography, vnl_matrix<double>(3, 3).set_identity());
}

TEST(HomographyCalculator, PixelHomographyOfTheIdentityIsTheIdentity)
{
    HomographyCalculator calc;
    // The arguments are the first and last pixel on each axis, so 0 to 719 is a width of 720.
    const vnl_matrix<double> P = calc.getPixelHomography(0, 0, 719, 575);
    EXPECT_LT((P - vnl_matrix<double>(3, 3).set_identity()).frobenius_norm(), 1e-12);
    // A normalised shift by 0.5 is a quarter of a 720-pixel width.
    vnl_matrix<double> H(3, 3);
    H.set_identity();
    H(0, 2) = 0.5;
    // Normalised coordinates span 2 across the image, so one unit is 360 pixels and 0.5 becomes
    // 180.
    EXPECT_NEAR(HomographyCalculator::toPixelHomography(H, 0, 0, 719, 575)(0, 2), 180.0, 1e-9);
}

TEST(HomographyLeastSquares, RefinementNeedsFiveCorrespondences)
{
    TwoViewScene scene(12, 0.0, 0.25, 0.0, 0.0);
    const FeatureMatch* sample[4] = {scene.matches[0], scene.matches[1], scene.matches[2], scene.matches[3]};
    double h[9];
    HomographyCalculator::computeFromSample(sample, h);
    // Scaled by 3 so that the start is not at unit norm; a refused refinement must return it
    // unscaled, an accepted one normalised.
    vnl_matrix<double> H0 = matrixOf(h) * 3.0;

    vnl_matrix<double> H = H0;
    const MatchList four(scene.matches.begin(), scene.matches.begin() + 4);
    EXPECT_FALSE(refineHomography(H, four));
    EXPECT_EQ(H, H0);
    // Both lists hold at least five points but differ in length, so they cannot be paired and the
    // call is refused.
    PointList a(6), b(5);
    EXPECT_FALSE(refineHomography(H, a, b));
    EXPECT_EQ(H, H0);

    ASSERT_TRUE(refineHomography(H, scene.matches));
    EXPECT_LT(directionGap(H, H0), 2e-5); // positions rounded to 1/1000 pixel
    EXPECT_NEAR(H.frobenius_norm(), 1.0, 1e-12);
    // The overload for fixed-size matrices and point lists must reach the same result as the one
    // for matches.
    Matrix33 fixed(H0);
    PointList first, second;
    for (const FeatureMatch* m : scene.matches) {
        first.push_back(m->first->getNormalisedPosition());
        second.push_back(m->second->getNormalisedPosition());
    }
    ASSERT_TRUE(refineHomography(fixed, first, second));
    EXPECT_LT(directionGap(vnl_matrix<double>(fixed.as_ref()), H0), 2e-5);
}

TEST(HomographyLeastSquares, ResidualsAndJacobian)
{
    TwoViewScene scene(6, 0.0, 0.25, 0.0, 0.0);
    const FeatureMatch* sample[4] = {scene.matches[0], scene.matches[1], scene.matches[2], scene.matches[3]};
    double h[9];
    HomographyCalculator::computeFromSample(sample, h);
    HomographyLeastSquaresFunction fn(&scene.matches);
    // Six matches give two residuals each, hence 12. The initial 5.0 makes a residual that was not
    // written stand out.
    vnl_vector<double> x(h, 9), r(12, 5.0);
    // Multiplying the parameters by 7 must not change the residuals, because the factor cancels in
    // the projective division. The first eight belong to the four sample matches and therefore
    // vanish.
    fn.f(x * 7.0, r);
    for (unsigned i = 0; i < 8; ++i)
        EXPECT_NEAR(r[i], 0.0, 2e-6) << i;
    // The Jacobian against differences of the residuals (one-sided transfer).
    vnl_matrix<double> J(12, 9);
    x.normalize();
    fn.gradf(x, J);
    // The first residual is the measured x minus u / w, where u contains x[2] as a plain summand.
    // Its derivative by x[2] is therefore -1 / w, with w the third row applied to the first point.
    EXPECT_NEAR(J(0, 2),
                -1.0 / (x[6] * scene.matches[0]->first->getNormalisedPosition().x +
                        x[7] * scene.matches[0]->first->getNormalisedPosition().y + x[8]),
                1e-9);
    // Without matches the function leaves the residual vector as it was.
    HomographyLeastSquaresFunction none(nullptr);
    vnl_vector<double> untouched(2, 9.0);
    none.f(x, untouched);
    EXPECT_EQ(untouched[0], 9.0);
}

TEST(HomographyLeastSquares, ExactMatchesGiveH0AtUnitNorm)
{
    // Pixel positions whose normalised coordinates are dyadic, mapped by a scaled affine H0
    // onto positions that are dyadic again, so every match is exact in single precision.
    TwoViewScene scene(0, 0.0, 0.0, 0.0, 0.0);
    vnl_matrix<double> H0(3, 3, 0.0);
    H0(0, 0) = H0(1, 1) = 1.5;
    H0(0, 2) = 0.75;
    H0(1, 2) = -0.375;
    H0(2, 2) = 3.0;
    const float xs[] = {240, 480, 960, 1440, 1680}, ys[] = {135, 270, 540, 810};
    for (float x : xs)
        for (float y : ys) {
            // For x = 240, y = 135 both coordinates are -0.75. Then u = (-1.125 + 0.75) / 3 =
            // -0.125 and v = (-1.125 - 0.375) / 3 = -0.5, which is pixel (840, 270).
            const double nx = 2.0 * x / 1920.0 - 1.0, ny = 2.0 * y / 1080.0 - 1.0;
            const double u = (H0(0, 0) * nx + H0(0, 2)) / H0(2, 2), v = (H0(1, 1) * ny + H0(1, 2)) / H0(2, 2);
            scene.add(x, y, static_cast<float>((u + 1.0) * 960.0), static_cast<float>((v + 1.0) * 540.0));
        }
    HomographyLeastSquaresFunction fn(&scene.matches);
    vnl_vector<double> x(9), r(2 * static_cast<unsigned>(scene.matches.size()), 1.0);
    for (unsigned i = 0; i < 9; ++i)
        x[i] = H0(i / 3, i % 3);
    // The factor is negative as well as not one, so neither the scale nor the sign of the
    // parameters may affect the residuals.
    fn.f(x * -2.5, r);
    // Exact zeros are a precondition for what follows: any deviation found below then comes from
    // the refinement and not from the input.
    ASSERT_EQ(r.inf_norm(), 0.0);

    const vnl_matrix<double> expected = H0 / H0.frobenius_norm();
    vnl_matrix<double> H = H0;
    ASSERT_TRUE(refineHomography(H, scene.matches));
    // Compares the matrices themselves and not their directions, so a flipped sign would fail too.
    // Starting at the exact solution, refinement may do no more than normalise.
    EXPECT_LT((H - expected).frobenius_norm(), 1e-15);
    PointList first, second;
    for (const FeatureMatch* m : scene.matches) {
        first.push_back(m->first->getNormalisedPosition());
        second.push_back(m->second->getNormalisedPosition());
    }
    Matrix33 fixed(H0);
    ASSERT_TRUE(refineHomography(fixed, first, second));
    EXPECT_LT((vnl_matrix<double>(fixed.as_ref()) - expected).frobenius_norm(), 1e-15);
}

TEST(HomographyCalculator, BuiltWithDefaultsOrTheCallersCountAndThreshold)
{
    const HomographyCalculator plain;
    EXPECT_EQ(plain.numSamples, 400);
    // The default is a single-precision value widened to double. Comparing with the double literal
    // would fail, since the two differ by the rounding.
    EXPECT_EQ(plain.threshold, static_cast<double>(7.2337962e-6f));
    EXPECT_EQ(plain.homography, vnl_matrix<double>(3, 3).set_identity());
    EXPECT_FALSE(plain.calculated);
    const HomographyCalculator own(200, 4.0 * HomographyCalculator::kDefaultThreshold);
    EXPECT_EQ(own.numSamples, 200);
    // A factor of 4 is a power of two and so exact in binary, which allows an equality check.
    EXPECT_EQ(own.threshold, 4.0 * plain.threshold);
    EXPECT_EQ(own.homography, plain.homography);
}
