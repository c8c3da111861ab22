#include <Tracker/TrackSteps.h>

#include <gtest/gtest.h>

namespace {

using namespace Norv::Image;

TEST(TrackSteps, PatternLevels)
{
    struct Case {
        int w, h, levels;
    };
    const Case cases[] = {{40, 40, 3}, {19, 19, 1}, {20, 9, 1}, {21, 21, 2}, {9, 200, 1},
                          {12, 30, 1}, {10, 10, 1}, {1, 1, 1},  {0, 0, 1},   {80, 20, 2}};
    for (const Case& c : cases)
        EXPECT_EQ(patternLevelCount(c.w, c.h), c.levels) << c.w << " x " << c.h;
}

TEST(TrackSteps, ErrorTextKeepsEveryDigit)
{
    struct Case {
        double error;
        const char* text;
    };
    const Case cases[] = {{0.0123, "e=.0123"}, {0.5, "e=.5"},     {1.5, "e=1.5"}, {1e-05, "e=1e-05"},
                          {0.0, "e=0"},        {12.25, "e=12.2"}, {-1.0, "e=-1"}, {0.123456, "e=.123"}};
    for (const Case& c : cases)
        EXPECT_EQ(matchErrorText(c.error), c.text) << c.error;
}

TEST(TrackSteps, WarpParameterCounts)
{
    const int expected[] = {2, 3, 3, 4, 6};
    for (int w = 0; w < 5; ++w)
        EXPECT_EQ(warpParameterCount(w), expected[w]);
    EXPECT_EQ(warpParameterCount(5), 0);
    EXPECT_EQ(warpParameterCount(-1), 0);
}

} // namespace
