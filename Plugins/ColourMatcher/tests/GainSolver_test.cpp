// The gain solve on samples made from known camera gains.
#include <ColourMatcher/GainCompensation.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

using Quennel::Research::GainCompensationProblem;
using Quennel::Research::GainCompensationSolver;
using Quennel::Research::OverlapSample;

// Samples of camera pairs seeing one grey-ish scene point through per-camera,
// per-channel exposures.
void addScene(GainCompensationSolver& solver, const std::vector<std::vector<float>>& exposure,
              const std::vector<std::pair<int, int>>& pairs, int perPair = 60)
{
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> level(0.2f, 0.6f);
    for (const auto& p : pairs)
        for (int s = 0; s < perPair; ++s) {
            const float v = level(rng);
            OverlapSample sample;
            for (int cam : {p.first, p.second}) {
                const auto& e = exposure[static_cast<std::size_t>(cam)];
                sample.add(cam, v * e[0], v * e[1], v * e[2]);
            }
            solver.addSample(sample);
        }
}

GainCompensationSolver sized(std::uint64_t n, bool singleGain)
{
    GainCompensationSolver solver;
    solver.reset();
    solver.setCameraCount(n);
    solver.setChannelCount(3);
    solver.setSingleGain(singleGain);
    return solver;
}

const std::vector<std::pair<int, int>> kAllPairs{{0, 1}, {0, 2}, {1, 2}};

TEST(ColourMatcherGainSolver, SingleGainTriplesAreEqualWithMeanOne)
{
    GainCompensationSolver solver = sized(3, true);
    addScene(solver, {{0.8f, 0.8f, 0.8f}, {1.0f, 1.0f, 1.0f}, {1.2f, 1.2f, 1.2f}}, kAllPairs);
    const auto gains = solver.solve();
    ASSERT_EQ(gains.size(), 3u);
    double sum = 0;
    for (const auto& g : gains) {
        EXPECT_EQ(g[0], g[1]);
        EXPECT_EQ(g[1], g[2]);
        sum += g[0];
    }
    EXPECT_NEAR(sum / 3, 1.0, 1e-5);
    // The brighter camera is turned down.
    EXPECT_GT(gains[0][0], gains[1][0]);
    EXPECT_GT(gains[1][0], gains[2][0]);
    EXPECT_FLOAT_EQ(solver.luminance().alpha(), 0.01f);
}

TEST(ColourMatcherGainSolver, NegativeStepSetsErrorZeroAndChangesNothing)
{
    GainCompensationProblem p;
    p.setCameraCount(2);
    p.setSigmas(0.01f, 0.01f);
    // Products far above the values make the off-diagonal dominate: S w = v
    // then has a negative solution.
    p.addPairStatistics(0, 1, 1, 10.0f, 10.0f);
    p.iterate(true, 1.0f);
    EXPECT_EQ(p.error(), 0.0f);
    EXPECT_EQ(p.gains()[0], 1.0f);
    EXPECT_EQ(p.gains()[1], 1.0f);
}

// Statistics whose sums are not finite (overflowed, or NaN) take no step and
// leave the gains as they were, instead of aborting in the decomposition.
TEST(ColourMatcherGainSolver, NonFiniteStatisticsTakeNoStep)
{
    for (float mean : {std::nanf(""), std::numeric_limits<float>::infinity(), 1e37f}) {
        GainCompensationProblem p;
        p.setCameraCount(2);
        p.setSigmas(0.01f, 0.01f);
        p.addPairStatistics(0, 1, 10, mean, 0.5f);
        p.iterate(true, 1.0f);
        EXPECT_EQ(p.error(), 0.0f) << mean;
        EXPECT_EQ(p.gains()[0], 1.0f) << mean;
        EXPECT_EQ(p.gains()[1], 1.0f) << mean;
    }
}

TEST(ColourMatcherGainSolver, ColourModeDividesChannelGainsByTheLuminanceMean)
{
    GainCompensationSolver solver = sized(3, false);
    addScene(solver, {{0.8f, 0.8f, 0.8f}, {1.1f, 1.0f, 0.9f}, {1.2f, 1.2f, 1.2f}}, kAllPairs);
    const auto gains = solver.solve();
    ASSERT_EQ(gains.size(), 3u);
    const auto& lum = solver.luminance().gains();
    const float lumMean = lum.sum() / 3.0f;
    for (int c = 0; c < 3; ++c)
        for (unsigned k = 0; k < 3; ++k)
            EXPECT_NEAR(gains[k][static_cast<std::size_t>(c)],
                        solver.channels()[static_cast<std::size_t>(c)].gains()[k] / lumMean, 1e-6)
                << "camera " << k << " channel " << c;
    // Camera 1's red is brighter than its blue: red is turned down more.
    EXPECT_LT(gains[1][0], gains[1][2]);
    for (const auto& p : solver.channels())
        EXPECT_FLOAT_EQ(p.alpha(), 0.01f);
}

TEST(ColourMatcherGainSolver, CameraInNoSampleKeepsAFiniteNonZeroGain)
{
    GainCompensationSolver solver = sized(3, true);
    addScene(solver, {{0.8f, 0.8f, 0.8f}, {1.2f, 1.2f, 1.2f}, {1.0f, 1.0f, 1.0f}}, {{0, 1}});
    const auto gains = solver.solve();
    ASSERT_EQ(gains.size(), 3u);
    for (const auto& g : gains) {
        EXPECT_TRUE(std::isfinite(g[0]));
        EXPECT_GT(g[0], 0.1f);
    }
    EXPECT_GT(gains[0][0], gains[1][0]);
}

TEST(ColourMatcherGainSolver, NoSamplesGiveNoResult)
{
    for (std::uint64_t n : {0u, 1u, 3u}) {
        GainCompensationSolver solver = sized(n, true);
        EXPECT_TRUE(solver.solve().empty()) << n << " cameras";
    }
}

} // namespace
