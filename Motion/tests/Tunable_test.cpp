/*
 * Checks how one quality number t picks among candidate values, from the index arithmetic up to
 * whole parameter sets. The first tests call tunedValue directly, the next feeds tuneBetween a
 * recorder to see which t reaches a tunable, and the later ones go through objects that store
 * candidates and a current value. The last test is separate and checks the pyramid blur against
 * worked numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Motion/qirMotionEstimatorParameters.h"
#include "Motion/qirTunable.h"

namespace {

using Qir::ParameterHandling::TunableParameter;
using Qir::ParameterHandling::tuneBetween;
using Qir::ParameterHandling::tunedValue;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(TunedValue, ThreeCandidatesFollowTheNearestIndexWithHalvesUp)
{
    // With three candidates the index is t * 2 rounded to nearest: 0.24 gives 0.48 and index 0,
    // 0.25 gives 0.5 and index 1, 0.75 gives 1.5 and index 2. Values of t outside 0 to 1 hold the
    // end candidates, and NaN falls to the first.
    const std::int32_t values[] = {10, 20, 30};
    const struct {
        float t;
        std::int32_t want;
    } cases[] = {{0.f, 10}, {0.24f, 10}, {0.25f, 20}, {0.74f, 20}, {0.75f, 30},
                 {1.f, 30}, {7.f, 30},   {-1.f, 10},  {kNaN, 10}};
    for (const auto& c : cases)
        EXPECT_EQ(tunedValue(values, 3, c.t), c.want) << "t = " << c.t;
}

TEST(TunedValue, EmptyListGivesZeroAndOneValueHoldsEverywhere)
{
    const std::int32_t one[] = {42};
    for (float t : {-3.f, 0.f, 0.5f, 1.f, 9.f, kNaN}) {
        EXPECT_EQ(tunedValue(one, 0, t), 0);
        EXPECT_EQ(tunedValue(one, 1, t), 42);
    }
    const std::uint8_t bytes[] = {1, 2, 3};
    EXPECT_EQ(tunedValue(bytes, 3, 0.5f), 2);
}

struct Recorder : Qir::ParameterHandling::Tunable {
    void tune(float t) override { last = t; }
    // No check expects -5, so a tune that never arrives shows up at the first comparison.
    float last = -5.f;
};

TEST(TuneBetween, IndexIntervalMapsCoarsestToZeroAndFinestToOne)
{
    Recorder r;
    tuneBetween(r, 3, 3, 0);
    EXPECT_EQ(r.last, 0.f);
    tuneBetween(r, 0, 3, 0);
    EXPECT_EQ(r.last, 1.f);
    // From 3 to 0, position 2 is one step of three: (2 - 3) / (0 - 3) = 1/3.
    tuneBetween(r, 2, 3, 0);
    EXPECT_FLOAT_EQ(r.last, 1.f / 3.f);
    // A single level divides 0 by 0, which selects first values.
    tuneBetween(r, 0, 0, 0);
    EXPECT_TRUE(std::isnan(r.last));
    tuneBetween(r, 2.5f, 2.f, 4.f);
    EXPECT_FLOAT_EQ(r.last, 0.25f);
}

TEST(TunableParameter, AddValueMakesTheValueCurrentAndTuneSelects)
{
    TunableParameter<int> p;
    p.addValue(5);
    EXPECT_EQ(p.value, 5);
    p.addValue(9);
    EXPECT_EQ(p.value, 9);
    p.tune(0.f);
    EXPECT_EQ(p.value, 5);
    p.tune(1.f);
    EXPECT_EQ(p.value, 9);
}

TEST(MotionEstimatorParameters, TuneSetsTheThreeCurrentValuesOnly)
{
    Qir::MotionEstimator::MotionEstimatorParameters p;
    p.initialScale = 0.5f;
    p.levelRatio = 0.8f;
    p.minimumLevelSize = 30;
    p.iterations.addValue(4);
    p.iterations.addValue(8);
    p.warps.addValue(1);
    p.warps.addValue(2);
    p.warps.addValue(3);
    p.windowRadius.addValue(2);
    p.tune(0.f);
    EXPECT_EQ(p.iterations.value, 4);
    EXPECT_EQ(p.warps.value, 1);
    EXPECT_EQ(p.windowRadius.value, 2);
    // Each list scales t by its own length: two iterations give 0.5 * 1, rounded up to index 1,
    // while three warps give 0.5 * 2, exactly index 1.
    p.tune(0.5f);
    EXPECT_EQ(p.iterations.value, 8);
    EXPECT_EQ(p.warps.value, 2);
    p.tune(1.f);
    EXPECT_EQ(p.warps.value, 3);
    EXPECT_EQ(p.initialScale, 0.5f);
    EXPECT_EQ(p.levelRatio, 0.8f);
    EXPECT_EQ(p.minimumLevelSize, 30);
}

// The matching pyramid's blur: the anti-aliasing of one reduction, so that
// the blurs piled up over the levels stay near 0.6 px.
TEST(MatchingPyramidSigma, FollowsTheLevelRatioAndRefusesNoReduction)
{
    using Qir::MotionEstimator::matchingPyramidSigma;
    // Ratio 0.8 gives 0.6 * sqrt(1 / 0.64 - 1) = 0.6 * 0.75 = 0.45, and its reciprocal 1.25 must
    // give the same.
    const struct {
        float ratio, want;
    } cases[] = {{0.8f, 0.45f}, {1.25f, 0.45f}, {0.5f, 0.6f * std::sqrt(3.f)}, {1.f, 0.f}, {0.f, 0.f},
                 {-0.5f, 0.f},  {kNaN, 0.f}};
    for (const auto& c : cases)
        EXPECT_NEAR(matchingPyramidSigma(c.ratio), c.want, 1e-5f) << "ratio " << c.ratio;
    // What the blur leaves on every coarse level, in its own pixels.
    const float s = matchingPyramidSigma(0.8f);
    EXPECT_NEAR(s * 0.8f / std::sqrt(1.f - 0.64f), 0.6f, 1e-5f);
}

} // namespace
