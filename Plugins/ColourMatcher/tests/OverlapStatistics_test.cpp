// The pair consensus and the greedy ratio normalisation of the analysis.
#include <ColourMatcher/OverlapStatistics.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using Quennel::Research::greedyInitialGains;
using Quennel::Research::selectPairSamples;

TEST(ColourMatcherOverlapStatistics, OutlierQuantilePosition)
{
    // The dropped share is truncated, not rounded: 11 samples give 3.3, so 3 go and the position
    // is 8. For 150 the product has to come out as exactly 45 in double.
    for (const auto& c : std::vector<std::pair<std::size_t, std::size_t>>{{10, 7}, {150, 105}, {11, 8}}) {
        std::vector<float> ratios;
        for (std::size_t i = 0; i < c.first; ++i)
            ratios.push_back(1.0f + 0.01f * static_cast<float>(i));
        EXPECT_EQ(selectPairSamples(ratios).quantilePosition, c.second) << c.first << " samples";
    }
}

TEST(ColourMatcherOverlapStatistics, AgreeingSamplesAreKeptAndOutliersDropped)
{
    // Identical exposures: every deviation and the threshold are 0, and
    // every sample is still kept.
    const auto same = selectPairSamples(std::vector<float>(12, 1.0f));
    EXPECT_EQ(same.median, 1.0f);
    EXPECT_EQ(same.mad, 0.0f);
    EXPECT_EQ(same.threshold, 0.0f);
    EXPECT_EQ(same.kept.size(), 12u);

    // Median 1.40 and mad about 0.01 put the threshold near 0.02, so samples 9 and 10, which are
    // 1.6 and 1.2 away, are dropped.
    std::vector<float> ratios{1.40f, 1.41f, 1.39f, 1.40f, 1.42f, 1.38f, 1.40f, 1.41f, 1.39f, 3.0f, 0.2f, 1.40f};
    const auto s = selectPairSamples(ratios);
    EXPECT_FLOAT_EQ(s.median, 1.40f);
    for (std::size_t k : s.kept) {
        EXPECT_NE(k, 9u);
        EXPECT_NE(k, 10u);
    }
    // Whether 1.38 and 1.42 stay depends on float rounding at the threshold, so the count only has
    // a lower bound.
    EXPECT_GE(s.kept.size(), 4u);
}

TEST(ColourMatcherOverlapStatistics, GreedyStepLeavesUnknownAndDiagonalEntries)
{
    // The peak 2 lies in column 1: R[0][1] is divided to 1, R[1][0] rises to 1 and g becomes 1, 2,
    // 1. The next pass finds 1 and ends the loop; normalising gives 0.5, 1, 0.5.
    std::vector<std::vector<float>> R{{1, 2, 0}, {0.5f, 1, 0}, {0, 0, 1}};
    vnl_vector<float> g(3, 1.0f);
    EXPECT_TRUE(greedyInitialGains(R, g));
    for (std::size_t a = 0; a < 3; ++a) {
        EXPECT_EQ(R[a][a], 1.0f);
        EXPECT_EQ(R[a][2], a == 2 ? 1.0f : 0.0f);
        EXPECT_EQ(R[2][a], a == 2 ? 1.0f : 0.0f);
    }
    EXPECT_FLOAT_EQ(g.max_value(), 1.0f);
    EXPECT_FLOAT_EQ(g[0], 0.5f); // camera 1 was found twice as bright
}

TEST(ColourMatcherOverlapStatistics, SmallRatiosHandNoInitialGains)
{
    // 1.1 does not exceed the threshold, so the loop ends after one pass with nothing gained.
    std::vector<std::vector<float>> R{{1, 1.1f}, {1 / 1.1f, 1}};
    vnl_vector<float> g(2, 1.0f);
    EXPECT_FALSE(greedyInitialGains(R, g));
    // One camera: nothing to normalise.
    std::vector<std::vector<float>> one{{1}};
    vnl_vector<float> g1(1, 1.0f);
    EXPECT_FALSE(greedyInitialGains(one, g1));
}

} // namespace
