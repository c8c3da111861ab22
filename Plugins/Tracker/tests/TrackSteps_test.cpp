#include <Tracker/TrackSteps.h>
#include <Tracker/WarpWorkers.h>

#include <gtest/gtest.h>

#include <vector>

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

// Where a warp of the step's warp data (W = C) takes a pattern point, by
// the warp models' own point functions.
Point2f warped(int warp, const MatchVector& p, const float C[2], float x, float y)
{
    const Point2f c{C[0], C[1]}, q{x, y};
    switch (warp) {
    case 0:
        return warpPointTranslate(q, p);
    case 1:
        return warpPointTranslateRotate(c, q, p);
    case 2:
        return warpPointTranslateScale(c, q, p);
    case 3:
        return warpPointTranslateRotateScale(c, q, p);
    default:
        return warpPointAffine(q, p);
    }
}

// The linear part of a warp about C, column by column.
void linearPart(int warp, const MatchVector& p, const float C[2], double L[2][2])
{
    constexpr float h = 8;
    const Point2f o = warped(warp, p, C, C[0], C[1]);
    const Point2f x = warped(warp, p, C, C[0] + h, C[1]), y = warped(warp, p, C, C[0], C[1] + h);
    L[0][0] = (x.first - o.first) / h;
    L[1][0] = (x.second - o.second) / h;
    L[0][1] = (y.first - o.first) / h;
    L[1][1] = (y.second - o.second) / h;
}

MatchVector vectorOf(const std::vector<double>& v)
{
    MatchVector m(v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
        m[i] = v[i];
    return m;
}

// A pattern committed between two matches starts with its track point where
// the first match put the track and the turn and scale that match found
// since the previous frame: found's linear part times the inverse of
// before's, whatever the warp's parameter layout.
TEST(TrackSteps, ARenewedStartCarriesTheFirstMatchsMotion)
{
    struct Case {
        int warp;
        std::vector<double> before, found;
    };
    const Case cases[] = {
        {0, {3.5, -2.25}, {4.75, -1.5}},
        {1, {3.5, -2.25, 0.2}, {4.75, -1.5, 0.23}},
        {2, {3.5, -2.25, 0.1}, {4.75, -1.5, 0.12}},
        {3, {3.5, -2.25, 0.1, 0.2}, {4.75, -1.5, 0.12, 0.23}},
        {3, {3.5, -2.25, -0.05, -0.4}, {4.75, -1.5, -0.02, -0.35}},
        {4, {3.5, -2.25, 0.1, 0.05, -0.08, -0.04}, {4.75, -1.5, 0.13, 0.09, -0.05, -0.06}},
    };
    const float C[2] = {10.25f, 12.75f};
    const double x = 240.5, y = 130.25;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warp);
        const MatchVector before = vectorOf(c.before), found = vectorOf(c.found);
        const MatchVector s = renewedStart(c.warp, before, found, C, x, y);
        ASSERT_EQ(s.size(), before.size());
        const Point2f P = warped(c.warp, s, C, C[0], C[1]);
        EXPECT_NEAR(P.first, x, 1e-3);
        EXPECT_NEAR(P.second, y, 1e-3);
        double B[2][2], F[2][2], S[2][2];
        linearPart(c.warp, before, C, B);
        linearPart(c.warp, found, C, F);
        linearPart(c.warp, s, C, S);
        // S B = F.
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j)
                EXPECT_NEAR(S[i][0] * B[0][j] + S[i][1] * B[1][j], F[i][j], 1e-4) << i << " " << j;
    }
    // An affine start without an inverse, or a warp type with no
    // parameters, stays as it was.
    const MatchVector flat = vectorOf({1, 2, -1, 0, 0, 0.5});
    const MatchVector kept = renewedStart(4, flat, vectorOf({0, 0, 0, 0, 0, 0}), C, x, y);
    for (std::size_t i = 0; i < flat.size(); ++i)
        EXPECT_EQ(kept[i], flat[i]);
    EXPECT_EQ(renewedStart(7, vectorOf({1, 2}), vectorOf({3, 4}), C, x, y)[0], 1);
}

} // namespace
