/*
 * Checks the defaults and value semantics of the matcher records, and how a list of level-0 sample
 * positions is carried down a pyramid. buildLevelSamples takes only sizes from the helper's levels
 * and writes one list per level, returning false when there are no levels or a coarse one ends up
 * empty.
 */
#include <Tracker/MatchState.h>

#include <gtest/gtest.h>

using namespace Norv::Image;

namespace {

// Makes square one-channel levels in the given order, finest first; their pixels are never filled
// here.
std::vector<ImageBuffer<float>> pyramid(std::initializer_list<int> sizes)
{
    std::vector<ImageBuffer<float>> levels;
    for (int s : sizes) {
        levels.emplace_back();
        levels.back().allocate(s, s, 1);
    }
    return levels;
}

// Row order matters: the full-rectangle test looks samples up by index.
SampleList allPixels(int w, int h)
{
    SampleList list;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            list.emplace_back(x, y);
    return list;
}

} // namespace

TEST(MatchState, DefaultsAndDeepCopies)
{
    const MultiPatternState multi;
    EXPECT_EQ(multi.epsilon, 0.01);
    EXPECT_EQ(multi.maxIter, 20);
    EXPECT_EQ(multi.patternCount, 0);
    EXPECT_EQ(multi.levelCount, 0);
    const PatternMatchState single;
    EXPECT_EQ(single.epsilon, 0.01);
    EXPECT_EQ(single.maxIter, 20);

    MultiPatternState a;
    a.searchLevels = pyramid({4});
    a.searchLevels[0].at(1, 1, 0) = 7.0f;
    a.params.push_back(MatchVector(2, 1.5));
    MultiPatternState b;
    b = a;
    // Changing the source after the assignment shows whether b owns its pixels or shares them.
    a.searchLevels[0].at(1, 1, 0) = 0.0f;
    EXPECT_EQ(b.searchLevels[0].at(1, 1, 0), 7.0f);
    EXPECT_EQ(b.params[0][1], 1.5);
    b = b;
    EXPECT_EQ(b.searchLevels[0].at(1, 1, 0), 7.0f);
}

TEST(MatchState, LevelSamplesOfAFullRectangle)
{
    std::vector<SampleList> levels;
    ASSERT_TRUE(buildLevelSamples(pyramid({40, 20, 10}), allPixels(40, 40), levels));
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_EQ(levels[0].size(), 1600u);
    EXPECT_EQ(levels[1].size(), 400u);
    EXPECT_EQ(levels[2].size(), 100u);
    // Level 1 is 20 wide, so index 21 is row 1, column 1.
    EXPECT_EQ(levels[1][21], SamplePoint(1, 1)); // rows in order
}

TEST(MatchState, LevelSamplesEdgeCases)
{
    // Starts with three stale entries to show that the failing call clears them.
    std::vector<SampleList> levels(3);
    EXPECT_FALSE(buildLevelSamples({}, allPixels(2, 2), levels));
    EXPECT_TRUE(levels.empty());

    const SampleList some = {{0, 0}, {3, 3}};
    EXPECT_TRUE(buildLevelSamples(pyramid({8}), some, levels));
    ASSERT_EQ(levels.size(), 1u);
    // Level 0 keeps the given list as it is; the need for more than one hit applies to coarser
    // levels only.
    EXPECT_EQ(levels[0], some);

    // (0, 0) and (1, 0) share coarse pixel (0, 0); (6, 6) is alone in (3, 3).
    EXPECT_TRUE(buildLevelSamples(pyramid({8, 4}), {{0, 0}, {1, 0}, {6, 6}}, levels));
    EXPECT_EQ(levels[1], SampleList({{0, 0}}));
    // Only single hits: the coarse level is empty.
    EXPECT_FALSE(buildLevelSamples(pyramid({8, 4}), {{0, 0}, {6, 6}}, levels));
}
