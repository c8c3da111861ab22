/*
 * Checks the estimation of lens distortion from matched features, using scenes in which the lens
 * and the true relation between the images are known. A scene draws ideal points, maps them into a
 * second image by a homography or a sideways move, bends both positions with the lens and stores
 * the result as matches. The tests then run the single optimisation steps, starting from the true
 * matrices, and the whole calculation, which searches k1 over a range and can refine it
 * afterwards. Feature positions are compared before and after, because the calculator must leave
 * them as they were.
 */
#include "../src/qnLensModelCalculator.h"
#include "../src/qnEpipolarGeometry.h"

#include <gtest/gtest.h>
#include <vnl/algo/vnl_matrix_inverse.h>

#include <cmath>
#include <memory>
#include <random>

using namespace Quennel::MultiView;

namespace {

constexpr int kWidth = 640, kHeight = 480;

// Two cameras whose ideal images are related by a homography (a turn about the centre) or by
// a translation over points at several depths; the measured positions carry the lens k1.
struct LensScene {
    // The scene owns cameras, tracks and matches, while the pairs hold plain pointers to the
    // matches. These stay valid as the vectors grow, since only the unique_ptr objects are moved.
    std::vector<std::unique_ptr<Camera>> cameras;
    std::vector<std::unique_ptr<Track>> tracks;
    std::vector<std::unique_ptr<FeatureMatch>> records;
    LensPairList pairs;
    vnl_matrix<double> trueH{3, 3, 0.0}; // pixel homography of the ideal positions
    Matrix33 trueF;                      // pixel fundamental matrix of the ideal positions

    // Both trueH and trueF are filled in for every scene, but only one of them relates the points:
    // trueH if nodal is set, trueF otherwise. A given homography replaces the one computed from
    // the turn.
    LensScene(double k1, bool nodal, int count, int pairCount = 1, float centreX = 0.0f, unsigned seed = 4,
              const vnl_matrix<double>* homography = nullptr)
    {
        LensModel lens(1);
        lens.coefficients[0] = static_cast<float>(k1);
        lens.centreX = centreX;
        // This frame has the same values as sceneFrame(). They must agree, or the coefficients
        // under test would be measured in other units than the lens that bent the points.
        const LensImageFrame frame(0, 0, kWidth - 1, kHeight - 1, 1.0);
        const LensDistortion distortion(lens, frame, 5);
        // Scenes with the same seed and settings draw the same points, so a test that wants
        // different points must pass another seed.
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> ux(20.0, kWidth - 20.0), uy(20.0, kHeight - 20.0), depth(2.0, 9.0);

        Matrix33 K(0.0);
        // A focal length of 500 pixels and the principal point (320, 240) turn directions into
        // pixels.
        K(0, 0) = K(1, 1) = 500.0;
        K(0, 2) = kWidth / 2.0;
        K(1, 2) = kHeight / 2.0;
        K(2, 2) = 1.0;
        const double yaw = 0.12, roll = 0.03;
        Matrix33 R(0.0);
        R(0, 0) = std::cos(yaw) * std::cos(roll);
        R(0, 1) = -std::sin(roll);
        R(0, 2) = std::sin(yaw);
        R(1, 0) = std::sin(roll);
        R(1, 1) = std::cos(roll);
        R(2, 0) = -std::sin(yaw);
        R(2, 2) = std::cos(yaw);
        const vnl_matrix<double> Kd = K.as_ref(), Rd = R.as_ref();
        // The yaw of 0.12 moves the image centre from (320, 240) to about (380, 240), since 500 x
        // tan(0.12) is 60.3.
        trueH = homography ? *homography : Kd * Rd * vnl_matrix_inverse<double>(Kd).as_matrix();
        Matrix33 Kinv(vnl_matrix_inverse<double>(Kd).as_matrix());
        // F for a camera moved along x: [t]x K^-1 on both sides.
        Matrix33 T(0.0);
        T(1, 2) = -1.0;
        T(2, 1) = 1.0;
        trueF = Kinv.transpose() * T * Kinv;

        for (int p = 0; p < pairCount; ++p) {
            // Numbering the cameras 2p and 2p + 1 keeps the numbers distinct when a scene has
            // several pairs.
            cameras.push_back(std::make_unique<Camera>(2 * p, Box2i{0, 0, kWidth - 1, kHeight - 1}, 0.0, 1.0f));
            cameras.push_back(std::make_unique<Camera>(2 * p + 1, Box2i{0, 0, kWidth - 1, kHeight - 1}, 0.0, 1.0f));
            Camera* a = cameras[cameras.size() - 2].get();
            Camera* b = cameras.back().get();
            pairs.emplace_back();
            // Points that fall outside an image are drawn again and do not count, so each pair
            // ends with exactly the wanted number of matches. A homography that sent no point into
            // the second image would keep this loop running for ever.
            while (static_cast<int>(pairs.back().size()) < count) {
                const double x = ux(rng), y = uy(rng);
                double bx, by;
                if (nodal) {
                    const double w = trueH(2, 0) * x + trueH(2, 1) * y + trueH(2, 2);
                    bx = (trueH(0, 0) * x + trueH(0, 1) * y + trueH(0, 2)) / w;
                    by = (trueH(1, 0) * x + trueH(1, 1) * y + trueH(1, 2)) / w;
                } else {
                    const double z = depth(rng);
                    // The shift depends on depth, 250 pixels at depth 2 and about 56 at depth 9,
                    // so no single homography can explain the matches.
                    bx = x + 500.0 * 1.0 / z; // unit baseline along x
                    by = y;
                }
                const LensPoint da = distortion.distortPoint(LensPoint{static_cast<float>(x), static_cast<float>(y)});
                const LensPoint db = distortion.distortPoint(LensPoint{static_cast<float>(bx), static_cast<float>(by)});
                // The test uses the distorted positions, as those are what a camera would record.
                // It comes before any allocation, so a rejected point leaves no feature behind.
                if (db.x < 0 || db.x >= kWidth || db.y < 0 || db.y >= kHeight || da.x < 0 || da.x >= kWidth ||
                    da.y < 0 || da.y >= kHeight)
                    continue;
                Feature* f = new Feature(a);
                f->setPosition(da.x, da.y);
                a->addFeature(f);
                Feature* g = new Feature(b);
                g->setPosition(db.x, db.y);
                b->addFeature(g);
                tracks.push_back(std::make_unique<Track>());
                tracks.back()->addFeature(f, 1.0f);
                tracks.back()->addFeature(g, 1.0f);
                records.push_back(std::make_unique<FeatureMatch>(f, g));
                pairs.back().push_back(records.back().get());
            }
        }
    }

    // Lists the positions by value, the first and then the second feature of each match, so that
    // the copy does not follow later changes to the features.
    std::vector<FeaturePosition> positions() const
    {
        std::vector<FeaturePosition> out;
        for (const MatchList& pair : pairs)
            for (const FeatureMatch* m : pair) {
                out.push_back(m->first->getPosition());
                out.push_back(m->second->getPosition());
            }
        return out;
    }
};

// Compares without tolerance: positions that were bent and bent back would differ by rounding, so
// features must get their saved values again.
bool samePositions(const std::vector<FeaturePosition>& a, const std::vector<FeaturePosition>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].x != b[i].x || a[i].y != b[i].y)
            return false;
    return true;
}

LensImageFrame sceneFrame() { return LensImageFrame(0, 0, kWidth - 1, kHeight - 1, 1.0); }

} // namespace

TEST(LensObjectives, RefineHMatrixOnExactMatchesKeepsTheHomographyOverItsLargestEntry)
{
    vnl_matrix<double> H0(3, 3, 0.0);
    const double entries[9] = {0.9, 0.02, 0.5, 0.01, 1.1, -0.3, 1e-4, -2e-4, 1.5};
    H0.copy_in(entries);
    LensScene scene(0.0, true, 40, 1, 0.0f, 4, &H0);
    // The factor of 7 must not matter. The largest entry of the true matrix is the 1.5 in the last
    // place, so that entry becomes 1 and the first one 0.9 / 1.5 = 0.6.
    vnl_matrix<double> H = scene.trueH * 7.0;
    const double gain = LensModelCalculator::refineHMatrix(scene.pairs[0], H);
    EXPECT_NEAR(gain, 0.0, 1e-3);
    EXPECT_EQ(H(2, 2), 1.0);
    const vnl_matrix<double> expected = scene.trueH / scene.trueH(2, 2);
    for (unsigned r = 0; r < 3; ++r)
        for (unsigned c = 0; c < 3; ++c)
            EXPECT_NEAR(H(r, c), expected(r, c),
                        1e-3 * std::max(1.0, std::fabs(expected(r, c)))); // positions hold 1/1000 pixel
}

TEST(LensObjectives, RefineHMatrixHoldsTheFirstOfEqualLargestEntries)
{
    LensScene scene(0.0, true, 10);
    vnl_matrix<double> H(3, 3, 0.0);
    // The entries 2 and -2 tie in size. Dividing by the first gives 1 and -1; had the second been
    // chosen, H(1, 1) would be the one held at 1.
    H(0, 0) = 2.0;
    H(1, 1) = -2.0;
    H(2, 2) = 1.0;
    LensModelCalculator::refineHMatrix(scene.pairs[0], H);
    EXPECT_EQ(H(0, 0), 1.0);
    EXPECT_NE(H(1, 1), 1.0);
}

TEST(LensObjectives, RefineFMatrixReturnsUnitNorm)
{
    LensScene scene(0.0, false, 30);
    // Five matches are fewer than a fundamental matrix needs, which shows that the norm is set
    // even when there is little to refine.
    const MatchList few(scene.pairs[0].begin(), scene.pairs[0].begin() + 5);
    for (const MatchList* list : {static_cast<const MatchList*>(&scene.pairs[0]), &few})
        for (double scale : {1e-6, 1.0, 1e4}) {
            Matrix33 F = scene.trueF * scale;
            // The error is scaled with the matrix, so all three scales start from the same
            // relative disturbance.
            F(0, 1) += 1e-7 * scale;
            LensModelCalculator::refineFMatrix(*list, F);
            EXPECT_NEAR(F.frobenius_norm(), 1.0, 1e-12) << scale;
        }
}

TEST(LensObjectives, MultiStepsKeepTheCentreAndVariableStepsMoveIt)
{
    // The true lens centre is off by 0.05, so there is something to gain by moving the centre; the
    // multi steps must still leave it at exactly 0.
    LensScene nodal(0.06, true, 60, 1, 0.05f);
    HomographyList H{nodal.trueH};
    LensModel multi(1);
    multi.coefficients[0] = 0.03f;
    LensModelCalculator::optimiseMultiH(nodal.pairs, H, multi, sceneFrame());
    EXPECT_EQ(multi.centreX, 0.0f);
    EXPECT_EQ(multi.centreY, 0.0f);
    EXPECT_NE(multi.coefficients[0], 0.03f);
    LensModel variable(1);
    variable.coefficients[0] = 0.03f;
    LensModelCalculator::optimiseVariableH(nodal.pairs, H, variable, sceneFrame());
    EXPECT_NE(variable.centreX, 0.0f);
    EXPECT_NE(variable.centreY, 0.0f);

    LensScene moving(0.06, false, 60, 1, 0.05f);
    FundamentalList F{moving.trueF};
    LensModel multiF(1), variableF(1);
    LensModelCalculator::optimiseMultiF(moving.pairs, F, multiF, sceneFrame());
    LensModelCalculator::optimiseVariableF(moving.pairs, F, variableF, sceneFrame());
    EXPECT_EQ(multiF.centreX, 0.0f);
    EXPECT_NE(variableF.centreX, 0.0f);
}

TEST(LensObjectives, TooFewMatchesLeaveTheModelAndGainNothing)
{
    LensScene scene(0.05, true, 3);
    scene.pairs.emplace_back(); // a pair without matches adds no residual
    // The list of matrices runs parallel to the pairs, so the empty pair needs a place too, here
    // an empty matrix.
    HomographyList H{scene.trueH, vnl_matrix<double>()};
    LensModel model(4);
    // All values differ from zero so that a step which cleared or rewrote the model would be
    // noticed.
    model.coefficients = {0.01f, 0.02f, 0.03f, 0.04f};
    model.centreX = 0.1f;
    const LensModel before(model);
    EXPECT_EQ(LensModelCalculator::optimiseMultiH(scene.pairs, H, model, sceneFrame()), 0.0);
    EXPECT_EQ(LensModelCalculator::optimiseVariableH(scene.pairs, H, model, sceneFrame()), 0.0);
    FundamentalList F{scene.trueF, Matrix33(0.0)};
    EXPECT_EQ(LensModelCalculator::optimiseMultiF(scene.pairs, F, model, sceneFrame()), 0.0);
    EXPECT_EQ(model.coefficients, before.coefficients);
    EXPECT_EQ(model.centreX, before.centreX);
    vnl_matrix<double> h = scene.trueH;
    EXPECT_EQ(LensModelCalculator::refineHMatrix(scene.pairs[0], h), 0.0);
}

TEST(LensObjectives, OptimiseMultiFMovesK1TowardsTheTruth)
{
    LensScene scene(0.05, false, 80);
    FundamentalList F{scene.trueF};
    LensModel model(1);
    const double gain = LensModelCalculator::optimiseMultiF(scene.pairs, F, model, sceneFrame());
    EXPECT_GT(gain, 0.0);
    // Together with the next check this demands a k1 between 0 and 0.1: the single step must go
    // the right way without overshooting by more than the original error.
    EXPECT_LT(std::fabs(model.coefficients[0] - 0.05f), 0.05f);
    EXPECT_GT(model.coefficients[0], 0.0f);
}

TEST(LensModelCalculator, WithoutMatchesItFailsAndLeavesTheModel)
{
    LensModelCalculator calculator;
    LensModel model(2);
    model.coefficients = {0.3f, 0.2f};
    model.centreX = 0.1f;
    EXPECT_FALSE(calculator.calculate(model, LensPairList{}, 21, -0.1, 0.1));
    LensScene scene(0.0, true, 10);
    // The first pair decides here: the calculation fails although the second pair has ten usable
    // matches.
    LensPairList firstEmpty{MatchList{}, scene.pairs[0]};
    EXPECT_FALSE(calculator.calculate(model, firstEmpty, 21, -0.1, 0.1));
    EXPECT_FALSE(calculator.refine(model, firstEmpty));
    Feature loose; // a feature of no camera gives no image frame
    FeatureMatch m(&loose, &loose);
    EXPECT_FALSE(calculator.calculate(model, LensPairList{MatchList{&m}}, 21, -0.1, 0.1));
    // The matches are good in this call, but a search with a single step is refused.
    EXPECT_FALSE(calculator.calculate(model, scene.pairs, 1, -0.1, 0.1));
    // One check at the end serves for all the failed calls above, since each of them was given the
    // same model.
    EXPECT_EQ(model.coefficients.size(), 2u);
    EXPECT_EQ(model.coefficients[0], 0.3f);
    EXPECT_EQ(model.centreX, 0.1f);
}

TEST(LensModelCalculator, SampleCountsForHomographiesAndFundamentalMatrices)
{
    // The argument is the number of matches in one sample: four for a homography, seven for a
    // fundamental matrix. The larger sample needs more draws, because it is less likely to be free
    // of wrong matches.
    EXPECT_EQ(LensModelCalculator::searchSampleCount(4), 200);
    EXPECT_EQ(LensModelCalculator::searchSampleCount(7), 900);
}

TEST(LensModelCalculator, BracketDirectionFollowsTheBestCandidate)
{
    struct Case {
        std::vector<double> costs;
        int best;
        int direction;
    };
    const Case cases[] = {
        {{1, 2, 3}, 0, -1},  // first candidate: extend below
        {{3, 2, 1}, 2, +1},  // last candidate: extend above
        {{2, 1, 3}, 1, -1},  // the lower neighbour is cheaper
        {{3, 1, 2}, 1, +1},  // the upper neighbour is cheaper
        {{2, 1, 2}, 1, 0},   // equal neighbours: no fine search
        {{1e9, 1e9}, -1, 0}, // nothing taken
        {{5}, 0, -1},        // a single candidate is at the start
    };
    // The function does not look for the minimum itself but is told the index, with -1 for none. A
    // single candidate is both first and last, and its result of -1 shows that the first position
    // is tested before the last.
    for (const Case& c : cases)
        EXPECT_EQ(LensModelCalculator::bracketDirection(c.costs, c.best), c.direction) << c.best;
}

TEST(LensModelCalculator, NodalMatchesRecoverK1OnTheGrid)
{
    // The values -0.1 and 0.1 are the ends of the searched range, where the best candidate has a
    // neighbour on one side only.
    for (double k1 : {-0.1, -0.03, 0.05, 0.1}) {
        LensScene scene(k1, true, 80);
        const std::vector<FeaturePosition> before = scene.positions();
        LensModelCalculator calculator;
        calculator.useHomographies = true;
        // Three coefficients and a shifted centre go in, one coefficient and a zero centre must
        // come out, so the search replaces the old model.
        LensModel model(3);
        model.centreX = 0.2f;
        ASSERT_TRUE(calculator.calculate(model, scene.pairs, 21, -0.1, 0.1));
        ASSERT_EQ(model.coefficients.size(), 1u);
        EXPECT_EQ(model.centreX, 0.0f);
        EXPECT_EQ(model.centreY, 0.0f);
        const double k = model.coefficients[0];
        EXPECT_NEAR(k, k1, 0.001 + 1e-6) << k1;
        // The coarse candidates are 0.01 apart and the fine ones 0.001, so k1 times 1000 must be a
        // whole number: 0.05 gives 50.
        EXPECT_NEAR(k * 1000.0, std::round(k * 1000.0), 1e-3) << "on the grid";
        // The fine search may go one coarse step beyond the range, from 0.1 to 0.11, but no
        // further.
        EXPECT_LE(std::fabs(k), 0.11 + 1e-6);
        EXPECT_TRUE(samePositions(before, scene.positions()));
    }
}

TEST(LensModelCalculator, MovingCameraMatchesGiveK1NearTheTruth)
{
    LensScene scene(0.06, false, 100);
    LensModelCalculator calculator;
    LensModel model(1);
    ASSERT_TRUE(calculator.calculate(model, scene.pairs, 21, -0.1, 0.1));
    // The tolerance is five times that of the homography case: a point is only tied to a line in
    // the other image, which says less about the lens than a point does.
    EXPECT_NEAR(model.coefficients[0], 0.06, 0.005);
}

TEST(LensModelCalculator, RefiningWithASecondCoefficientEndsWithTwo)
{
    LensScene scene(0.05, true, 60);
    const std::vector<FeaturePosition> before = scene.positions();
    LensModelCalculator calculator;
    calculator.useHomographies = true;
    calculator.refineDistortion = true;
    calculator.estimateSecondCoefficient = true;
    LensModel model(1);
    ASSERT_TRUE(calculator.calculate(model, scene.pairs, 21, -0.1, 0.1));
    EXPECT_EQ(model.coefficients.size(), 2u);
    // The tolerance is wider than for the search alone, as a second coefficient can take over part
    // of the effect of the first.
    EXPECT_NEAR(model.coefficients[0], 0.05, 0.01);
    EXPECT_EQ(model.centreX, 0.0f);
    EXPECT_TRUE(samePositions(before, scene.positions()));
}

namespace {

// Keeps every reported value in order, so tests can look at the first, the last and those between.
struct CountingSink : QnProgressSink {
    std::vector<float> values;
    void progress(float v) override { values.push_back(v); }
};

// Answers 0 to the first five polls and 1 from the sixth on, which stops the search after it has
// begun. The counter lives in the test and is reached through the user data.
int interruptAfterFive(void* data, int*) { return ++*static_cast<int*>(data) > 5 ? 1 : 0; }

} // namespace

TEST(LensModelCalculator, AnInterruptDuringTheSearchRestoresEveryFeature)
{
    LensScene scene(0.08, true, 40, 2);
    const std::vector<FeaturePosition> before = scene.positions();
    int polls = 0;
    QnInterruptHook hook;
    hook.userData = &polls;
    hook.poll = &interruptAfterFive;
    CountingSink sink;
    LensModelCalculator calculator;
    calculator.useHomographies = true;
    calculator.interruptHook = &hook;
    calculator.progressSink = &sink;
    LensModel model(1);
    EXPECT_FALSE(calculator.calculate(model, scene.pairs, 21, -0.1, 0.1));
    // Both pairs are compared, so the features of every pair have to be restored, not just those
    // of the pair in work when the stop came.
    EXPECT_TRUE(samePositions(before, scene.positions()));
    EXPECT_EQ(model.coefficients[0], 0.0f) << "k1 as it was before the search";
    ASSERT_FALSE(sink.values.empty());
    EXPECT_EQ(sink.values.front(), 0.0f);
}

TEST(LensModelCalculator, WithoutAMatrixForEveryPairTheRefinementIsSkipped)
{
    // The second pair cannot give a homography: every candidate costs infinitely much.
    LensScene scene(0.05, true, 40);
    // The other seed gives other points. This scene must live as long as the first one uses the
    // copied pair, since the matches belong to it.
    LensScene few(0.05, true, 3, 1, 0.0f, 8);
    scene.pairs.push_back(few.pairs[0]);
    LensModelCalculator calculator;
    calculator.useHomographies = true;
    calculator.refineDistortion = true;
    calculator.estimateSecondCoefficient = true;
    calculator.estimateCentre = true;
    LensModel model(1);
    // Every refinement is requested, yet the call succeeds with a single zero coefficient: without
    // a matrix for each pair none of the refinements may run.
    EXPECT_TRUE(calculator.calculate(model, scene.pairs, 21, -0.1, 0.1));
    EXPECT_EQ(model.coefficients.size(), 1u);
    EXPECT_EQ(model.coefficients[0], 0.0f);
    EXPECT_EQ(model.centreX, 0.0f);
    EXPECT_TRUE(calculator.refine(model, scene.pairs));
    EXPECT_EQ(model.coefficients[0], 0.0f);
}

TEST(LensModelCalculator, ErrorsAreMediansInPixels)
{
    LensScene scene(0.0, true, 5);
    // An empty list has no median, so the error is the largest float, which can never look better
    // than a real one.
    EXPECT_EQ(LensModelCalculator::hMatrixError(MatchList{}, scene.trueH), FLT_MAX);
    EXPECT_EQ(LensModelCalculator::fMatrixError(MatchList{}, scene.trueF), FLT_MAX);
    EXPECT_LT(LensModelCalculator::hMatrixError(scene.pairs[0], scene.trueH), 0.01);
    // Two of five matches far off: the median stays small.
    scene.pairs[0][0]->second->setPosition(10.0f, 10.0f);
    scene.pairs[0][1]->second->setPosition(600.0f, 400.0f);
    EXPECT_LT(LensModelCalculator::hMatrixError(scene.pairs[0], scene.trueH), 0.01);
    // Now three of five matches are wrong, so the middle one of the sorted errors is a wrong match
    // and the error jumps.
    scene.pairs[0][2]->second->setPosition(300.0f, 20.0f);
    EXPECT_GT(LensModelCalculator::hMatrixError(scene.pairs[0], scene.trueH), 1.0);
}

TEST(LensModelCalculator, ABestFirstCandidateExtendsTheFineSearchBelowTheRange)
{
    // Candidates 0.08 .. 0.28 in steps of 0.01 with the lens at 0.075: the fine search covers
    // [0.07, 0.08] and lands below the coarse range.
    LensScene scene(0.075, true, 80);
    LensModelCalculator calculator;
    calculator.useHomographies = true;
    CountingSink sink;
    calculator.progressSink = &sink;
    LensModel model(1);
    ASSERT_TRUE(calculator.calculate(model, scene.pairs, 21, 0.08, 0.28));
    // The tolerance is one fine step, because 0.075 lies on the fine grid but halfway between
    // coarse candidates.
    EXPECT_NEAR(model.coefficients[0], 0.075, 0.001 + 1e-6);
    EXPECT_LT(model.coefficients[0], 0.08f);
    // Coarse search up to 0.5, the fixed 0.3 report, then the fine search up to 1.
    EXPECT_EQ(sink.values.front(), 0.0f);
    // An exact search for the value works because the report is a constant and the sink stores it
    // unchanged.
    EXPECT_NE(std::find(sink.values.begin(), sink.values.end(), 0.3f), sink.values.end());
    EXPECT_EQ(sink.values.back(), 1.0f);
}
