/*
 * Tests the robust fundamental matrix calculator on synthetic scenes, from drawing seven-match
 * samples to the final refinement. The usual order is setMatches, then the inlier and outlier
 * lists, then calculate, which makes a robust estimate, sorts the matches by threshold and refines
 * F on the inliers. Single stages are also called directly to rebuild the expected result, often
 * to exact equality. Match counts near 6, 7, 9 and 10 matter most, since they decide which stages
 * run. F has no fixed scale or sign, so fits are mostly compared by directionGap.
 */
#include "libTessimVR/MultiView/qnFundamentalMatrixCalculator.h"

#include "TwoViewFixtures.h"

#include <gtest/gtest.h>
#include <vnl/vnl_det.h>

#include <cmath>
#include <limits>

using namespace Quennel::MultiView;
using TwoViewFixtures::directionGap;
using TwoViewFixtures::interruptAlways;
using TwoViewFixtures::PinnedWorkers;
using TwoViewFixtures::TwoViewScene;

namespace {
// Rounded to float before widening, so the double holds exactly a float's value.
const double kThreshold = static_cast<float>(3.0 / 414720.0);

} // namespace

TEST(FundamentalMatrix, SixMatchesChangeNothing)
{
    TwoViewScene scene(6, 0.3, 0.0, 0.0, 0.0);
    FundamentalMatrixCalculator calc(2000, kThreshold);
    MatchList in{scene.matches[0]}, out;
    calc.setMatches(&scene.matches);
    calc.inliers = &in;
    calc.outliers = &out;
    // A start value that is neither zero nor identity, so that a reset of F would show up as a
    // change.
    Matrix33 F(0.0);
    F(0, 1) = 2.0;
    const Matrix33 before = F;
    EXPECT_FALSE(calc.calculate(F));
    EXPECT_EQ(F, before);
    // The refusal must leave the caller's lists alone too: the single entry put in beforehand is
    // still there.
    EXPECT_EQ(in.size(), 1u);
    calc.robustEstimate(F); // returns at once instead of redrawing forever
    EXPECT_EQ(F, before);
    EXPECT_FALSE(calc.refine(F)); // one inlier
    in = scene.matches;
    EXPECT_FALSE(calc.refine(F)); // six
    EXPECT_EQ(F, before);
}

TEST(FundamentalMatrix, SevenMatchesGiveTheBestSevenPointSolution)
{
    TwoViewScene scene(7, 0.3, 0.05, 0.0, 0.0);
    FundamentalMatrixCalculator calc(50, kThreshold);
    MatchList in;
    calc.setMatches(&scene.matches);
    calc.inliers = &in;
    Matrix33 F;
    F.set_identity();
    // Seven matches allow only one sample, in varying order, so each draw leads to the same
    // candidates. The code below rebuilds them by hand and picks the cheapest.
    calc.robustEstimate(F);
    // The hypotheses are read back from worker 0's buffer, so the buffers must be allocated before
    // computeHypotheses runs.
    calc.allocateWorkerBuffers(3);
    std::vector<const FeatureMatch*> sample(scene.matches.begin(), scene.matches.end());
    // Seven points leave a two-dimensional family of matrices, and det F = 0 is a cubic in its
    // parameter. Up to three real roots mean up to three candidates.
    const int m = calc.computeHypotheses(sample.data());
    ASSERT_GE(m, 1);
    double best = std::numeric_limits<double>::max();
    Matrix33 bestF;
    for (int j = 0; j < m; ++j) {
        const double c = calc.computeCost(calc.getWorkerHypotheses(0)[static_cast<std::size_t>(j)], best);
        if (c < best) {
            best = c;
            bestF = calc.getWorkerHypotheses(0)[static_cast<std::size_t>(j)];
        }
    }
    // Compared by direction with a small tolerance: the sample order may differ from the one
    // drawn, which changes the rounding.
    EXPECT_LT(directionGap(F, bestF), 1e-6);
    EXPECT_LT(directionGap(F, scene.trueF), 1e-4);
}

TEST(FundamentalMatrix, UserTrackLinearSolutionIsTheFirstCandidate)
{
    TwoViewScene scene(30, 0.3, 0.0, 0.3, 0.0);
    for (int i = 0; i < 9; ++i)
        scene.tracks[static_cast<std::size_t>(i)]->userTrack = true;
    PinnedWorkers pin(4);
    FundamentalMatrixCalculator calc(3, kThreshold); // below the worker count: nothing drawn
    MatchList in;
    calc.setMatches(&scene.matches);
    calc.inliers = &in;
    ASSERT_EQ(calc.userMatches.size(), 9u);
    Matrix33 F;
    F.set_identity();
    calc.robustEstimate(F);
    Matrix33 linear;
    ASSERT_TRUE(calc.computeLinear(calc.userMatches, linear));
    // Exact equality shows that the linear solution of the user matches passes through unchanged
    // when no sample competes with it.
    EXPECT_EQ(F, linear);
    EXPECT_LT(TwoViewFixtures::rank2Residual(F), 1e-12);

    // Without user tracks nothing is drawn and F stays.
    for (auto& t : scene.tracks)
        t->userTrack = false;
    // userMatches is filled by setMatches, so it is called again after each change of the track
    // flags.
    calc.setMatches(&scene.matches);
    Matrix33 untouched;
    untouched.set_identity();
    calc.robustEstimate(untouched);
    EXPECT_EQ(untouched, Matrix33().set_identity());

    // With samples drawn the user candidate keeps its place unless beaten.
    for (int i = 0; i < 9; ++i)
        scene.tracks[static_cast<std::size_t>(i)]->userTrack = true;
    calc.setMatches(&scene.matches);
    calc.numSamples = 400;
    Matrix33 G;
    G.set_identity();
    calc.robustEstimate(G);
    // Drawn samples may replace the user candidate, but not with one that fits fewer of the user's
    // matches.
    EXPECT_GE(calc.countUserInliers(G), calc.countUserInliers(linear));
}

TEST(FundamentalMatrix, RepeatedRunsGiveTheSameMatrix)
{
    TwoViewScene scene(120, 0.3, 0.1, 0.3, 0.3);
    auto run = [&] {
        FundamentalMatrixCalculator calc(300, kThreshold);
        MatchList in;
        calc.setMatches(&scene.matches);
        calc.inliers = &in;
        Matrix33 F;
        F.set_identity();
        EXPECT_TRUE(calc.calculate(F));
        return F;
    };
    const Matrix33 a = run();
    EXPECT_EQ(a, run());
    // The result is compared only with a second run on the same three workers, not with a:
    // reproducibility is checked per worker count, since the samples are divided among the
    // workers.
    PinnedWorkers pin(3);
    const Matrix33 b = run();
    EXPECT_EQ(b, run());
}

TEST(FundamentalMatrix, KnownGeometryWithNoiseAndFalseMatches)
{
    TwoViewScene scene(300, 0.3, 0.05, 0.3, 0.3);
    FundamentalMatrixCalculator calc(900, kThreshold);
    MatchList in, out;
    calc.setMatches(&scene.matches);
    calc.inliers = &in;
    calc.outliers = &out;
    Matrix33 F;
    F.set_identity();
    ASSERT_TRUE(calc.calculate(F));
    // Sorts the matches again with the returned F, so that the counts below describe the final
    // matrix.
    calc.findInliers(F);
    std::size_t genuineIn = 0, falseIn = 0;
    for (std::size_t i = 0; i < scene.matches.size(); ++i) {
        const bool inlier = std::find(in.begin(), in.end(), scene.matches[i]) != in.end();
        if (inlier)
            (scene.genuine[i] ? genuineIn : falseIn)++;
    }
    const MatchList genuine = scene.genuineMatches();
    EXPECT_GE(genuineIn, genuine.size() * 95 / 100);
    // A few false matches are allowed because one can land close to its epipolar line by chance.
    // Both bounds use integer division and round down.
    EXPECT_LE(falseIn, (scene.matches.size() - genuine.size()) * 5 / 100);
    // Noise gives even the true F a non-zero error, so the estimate is measured against that
    // error, with 20 percent to spare.
    EXPECT_LE(TwoViewFixtures::rmsEpipolarDistance(F, genuine),
              1.2 * TwoViewFixtures::rmsEpipolarDistance(scene.trueF, genuine));
    EXPECT_NEAR(F.frobenius_norm(), 1.0, 1e-12);
    EXPECT_LT(TwoViewFixtures::rank2Residual(F), 1e-9);
}

TEST(FundamentalMatrix, InterruptionReportsFalse)
{
    TwoViewScene scene(20, 0.3, 0.0, 0.0, 0.0);
    FundamentalMatrixCalculator calc(100, kThreshold);
    MatchList in;
    calc.setMatches(&scene.matches);
    calc.inliers = &in;
    QnInterruptHook hook;
    hook.poll = interruptAlways;
    // The hook asks for a stop at every poll, so calculate gives up, returns false and leaves F at
    // the identity.
    calc.setInterruptHook(&hook);
    Matrix33 F;
    F.set_identity();
    EXPECT_FALSE(calc.calculate(F));
    EXPECT_EQ(F, Matrix33().set_identity());
}

TEST(FundamentalRefinement, NineInliersSkipTheNineParameterFit)
{
    TwoViewScene scene(12, 0.3, 0.05, 0.4, 0.0);
    Matrix33 start = scene.trueF;
    // Moves F off the solution so that the fits have something to correct.
    start(0, 0) += 0.01;
    struct Case {
        std::size_t inliers;
        bool unconstrained;
    } cases[] = {{9, false}, {10, true}};
    for (const Case& k : cases) {
        FundamentalMatrixCalculator calc(100, kThreshold);
        MatchList in(scene.matches.begin(), scene.matches.begin() + static_cast<long>(k.inliers));
        calc.setMatches(&scene.matches);
        calc.inliers = &in;
        Matrix33 viaRefine = start;
        ASSERT_TRUE(calc.refine(viaRefine));
        Matrix33 expected = start;
        if (k.unconstrained)
            calc.refineUnconstrained(expected);
        // Rank 2 has to be enforced before the constrained fit, which writes one column as a
        // combination of the other two and cannot represent a full-rank start. Repeating the same
        // steps in the same order is what allows exact equality below.
        FundamentalMatrixCalculator::enforceRank2(expected);
        calc.refineConstrained(expected);
        EXPECT_EQ(viaRefine, expected) << k.inliers;
        EXPECT_NEAR(viaRefine.frobenius_norm(), 1.0, 1e-12);
        EXPECT_LT(TwoViewFixtures::rank2Residual(viaRefine), 1e-9);
    }
}

TEST(FundamentalRefinement, SixInliersLeaveTheRankTwoProjection)
{
    TwoViewScene scene(6, 0.3, 0.05, 0.0, 0.0);
    FundamentalMatrixCalculator calc(100, kThreshold);
    MatchList in = scene.matches;
    calc.setMatches(&scene.matches);
    calc.inliers = &in;
    Matrix33 F = scene.trueF;
    // Changing two entries breaks det F = 0, so the projection to rank 2 has real work to do.
    F(1, 2) += 0.05;
    F(2, 0) -= 0.02; // full rank now
    Matrix33 projected = F;
    FundamentalMatrixCalculator::enforceRank2(projected);
    Matrix33 refined = projected;
    calc.refineConstrained(refined); // the minimiser refuses: 6 residuals, 7 unknowns
    EXPECT_LT(directionGap(refined, projected), 1e-9);
    EXPECT_NEAR(refined.frobenius_norm(), 1.0, 1e-12);
}

TEST(FundamentalRefinement, ConstrainedLayoutPicksPivotAndColumns)
{
    // The pivot is the entry of largest magnitude. Of the two remaining columns, the free one must
    // not be parallel to the pivot column, because the dependent column is built from those two; a
    // parallel pair could not produce a third direction.
    struct Case {
        double m[9];
        int row, column, freeColumn, dependentColumn;
    } cases[] = {
        // Largest magnitude twice: the first in row-major order.
        {{5, 0, 1, 0, -5, 0, 0, 1, 2}, 0, 0, 1, 2},
        // Column 2 is parallel to the pivot column 0, so column 1 is free.
        {{4, 1, 2, 1, 0, 0.5, 0, 3, 0}, 0, 0, 1, 2},
        {{4, 1, 2, 1, 3, 0.5, 0, 0, 0}, 0, 0, 1, 2},
        {{4, 2, 1, 1, 0.5, 0, 0, 0, 3}, 0, 0, 2, 1},
        // A zero column: k and d stay the two other columns, k the non-zero one.
        {{0, 0, 3, 0, 0, 1, 0, 0, 2}, 0, 2, 0, 1},
        {{3, 0, 1, 1, 0, 0, 0, 0, 1}, 0, 0, 2, 1},
    };
    for (const Case& k : cases) {
        Matrix33 F;
        for (int i = 0; i < 9; ++i)
            F(i / 3, i % 3) = k.m[i];
        const auto layout = FundamentalMatrixCalculator::constrainedLayout(F);
        EXPECT_EQ(layout.row, k.row);
        EXPECT_EQ(layout.column, k.column);
        EXPECT_EQ(layout.freeColumn, k.freeColumn);
        EXPECT_EQ(layout.dependentColumn, k.dependentColumn);
        EXPECT_NE(layout.freeColumn, layout.column);
        EXPECT_NE(layout.dependentColumn, layout.column);
    }
}

TEST(FundamentalRefinement, AZeroColumnStillGivesARankTwoResult)
{
    TwoViewScene scene(12, 0.3, 0.0, 0.0, 0.0);
    FundamentalMatrixCalculator calc(100, kThreshold);
    MatchList in = scene.matches;
    calc.setMatches(&scene.matches);
    calc.inliers = &in;
    // Pure x translation: F has a zero first column.
    Matrix33 F = scene.trueF;
    // Confirms the premise before the tiny remainders are set to exact zeros, so that the layout
    // meets a truly empty column.
    ASSERT_LT(F.get_column(0).magnitude(), 1e-9);
    for (int i = 0; i < 3; ++i)
        F(i, 0) = 0.0;
    calc.refineConstrained(F);
    for (int i = 0; i < 9; ++i)
        EXPECT_TRUE(std::isfinite(F(i / 3, i % 3)));
    EXPECT_NEAR(F.frobenius_norm(), 1.0, 1e-12);
    EXPECT_LT(TwoViewFixtures::rank2Residual(F), 1e-9);
    EXPECT_LT(directionGap(F, scene.trueF), 1e-3);
}

TEST(FundamentalResiduals, ScaleInvarianceAnchorLayoutAndLineAtInfinity)
{
    TwoViewScene scene(8, 0.3, 0.05, 0.5, 0.0);
    FundamentalMatrixLeastSquaresFunction nine(&scene.matches);
    vnl_vector<double> p(9), r1(8), r2(8);
    for (unsigned i = 0; i < 9; ++i)
        p[i] = scene.trueF(i / 3, i % 3) + 0.01 * i;
    nine.f(p, r1);
    // The residual divides out the scale of F, so multiplying by -4.5 must change neither size nor
    // sign beyond rounding.
    nine.f(p * -4.5, r2);
    for (unsigned i = 0; i < 8; ++i)
        EXPECT_NEAR(r1[i], r2[i], 1e-15 + 1e-12 * r1[i]);

    FundamentalMatrixConstrainedLeastSquaresFunction seven(&scene.matches);
    EXPECT_EQ(seven.anchorRow, 0);
    EXPECT_EQ(seven.freeColumn, 1);
    EXPECT_EQ(seven.dependentColumn, 2);
    seven.anchorRow = 1;
    seven.anchorColumn = 0;
    seven.freeColumn = 1;
    seven.dependentColumn = 2;
    seven.anchorValue = 2.0;
    // Values are relative to the anchor 2. q[0..2] is the free column, 2 x (1, 0, 0); q[3] and
    // q[4] fill the anchor column around its fixed 1, 2 x (3, 1, 4) = (6, 2, 8); q[5] and q[6]
    // weight these two columns, so the last is 0 x (6, 2, 8) + 1 x (2, 0, 0).
    const double q[7] = {1, 0, 0, 3, 4, 0, 1};
    const Matrix33 M = seven.matrixOf(vnl_vector<double>(q, 7));
    const double expected[9] = {6, 2, 2, 2, 0, 0, 8, 0, 0};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(M(i / 3, i % 3), expected[i]) << i;

    // l0 = l1 = 0: only the third row of F is non-zero.
    Matrix33 atInfinity(0.0);
    // The line becomes (0, 0, 1), whose normal has length 0, so the distance is a division by
    // zero. Callers have to expect a non-finite error here.
    atInfinity(2, 2) = 1.0;
    EXPECT_FALSE(std::isfinite(FeatureMatchErrorFinder::computeError(*scene.matches[0], atInfinity)));
    // A match on its epipolar line has residual 0.
    TwoViewScene exact(8, 0.3, 0.05, 0.0, 0.0);
    EXPECT_LT(FeatureMatchErrorFinder::computeError(*exact.matches[0], exact.trueF), 1e-10); // positions rounded
}

TEST(FundamentalCubic, CoefficientsMatchTheDeterminant)
{
    Matrix33 A, B;
    for (int i = 0; i < 9; ++i) {
        A(i / 3, i % 3) = std::sin(1.0 + i);
        B(i / 3, i % 3) = std::cos(2.0 * i);
    }
    double c[4];
    fundamentalCubicCoefficients(A, B, c);
    // The determinant along the line between A and B is a cubic in a. Four distinct values
    // determine a cubic, so agreement at these four checks all the coefficients; a = 0 isolates
    // c[3] = det B.
    for (double a : {-1.5, 0.0, 0.3, 2.0}) {
        const double expected = vnl_det(Matrix33(a * A + (1.0 - a) * B));
        EXPECT_NEAR(((c[0] * a + c[1]) * a + c[2]) * a + c[3], expected, 1e-12);
    }
}

TEST(FundamentalRefinement, SixInliersThroughCalculateKeepTheRobustEstimate)
{
    // Nothing is drawn below the worker count, so the user tracks' linear solution is the
    // robust estimate; a threshold between its sixth and seventh error leaves six inliers.
    TwoViewScene scene(30, 0.3, 0.05, 0.5, 0.2);
    for (int i = 0; i < 10; ++i)
        scene.tracks[static_cast<std::size_t>(i)]->userTrack = true;
    PinnedWorkers pin(2);
    // One sample shared by two workers rounds down to none each.
    FundamentalMatrixCalculator calc(1, kThreshold);
    MatchList in, out;
    calc.setMatches(&scene.matches);
    calc.inliers = &in;
    calc.outliers = &out;
    Matrix33 linear;
    ASSERT_TRUE(calc.computeLinear(calc.userMatches, linear));
    // Errors are taken at unit norm and sorted, so a threshold halfway between two neighbours
    // fixes the number of inliers exactly.
    const Matrix33 unit = linear / linear.frobenius_norm();
    std::vector<double> errors;
    for (const FeatureMatch* m : scene.matches)
        errors.push_back(FeatureMatchErrorFinder::computeSampsonError(*m, unit));
    std::sort(errors.begin(), errors.end());
    // Equal errors would leave no threshold that separates six matches from the rest.
    ASSERT_LT(errors[5], errors[6]);
    calc.threshold = 0.5 * (errors[5] + errors[6]);

    Matrix33 F;
    F.set_identity();
    // calculate still succeeds with six inliers, although refine on its own refuses that many.
    ASSERT_TRUE(calc.calculate(F));
    EXPECT_EQ(in.size(), 6u);
    EXPECT_EQ(out.size(), scene.matches.size() - 6);
    // The seven-parameter fit refused (six residuals, seven unknowns): F is the rank-2
    // estimate itself at unit norm, not a fit to the six inliers.
    EXPECT_LT(directionGap(F, linear), 1e-9);
    EXPECT_NEAR(F.frobenius_norm(), 1.0, 1e-12);
    EXPECT_LT(TwoViewFixtures::rank2Residual(F), 1e-9);

    // With one more inlier the fit runs and moves F towards the inliers.
    calc.threshold = 0.5 * (errors[6] + errors[7]);
    Matrix33 G;
    G.set_identity();
    ASSERT_TRUE(calc.calculate(G));
    EXPECT_EQ(in.size(), 7u);
    // Seven residuals for seven unknowns are enough for the minimiser to run, so F must now differ
    // from the linear estimate. Together with the six-inlier half, this pins the limit from both
    // sides.
    EXPECT_GT(directionGap(G, linear), 1e-6);
}
