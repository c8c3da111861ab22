/*
 * Checks the pattern matchers on small synthetic scenes with a known warp, from the coarse-to-fine
 * drivers down to the grid search, the single-level solvers, the warp algebra and the sums they
 * are built on. A scene is a PatternMatchState with pattern and search levels, sample lists and a
 * scratch warped image; a test sets its start parameters, and the matcher rewrites them in place.
 * Level solvers explain a failure in a message, whereas the drivers clear the message and report
 * through a flag. Many comparisons are exact to the bit, so reordering float operations in the
 * matchers can fail them. The switch for the wide kernels is shared state, and the tests that turn
 * it off put it back on.
 */
#include <Tracker/TemplateMatch.h>

#include <Tracker/Convolution.h>
#include <Tracker/ImageGradients.h>
#include <Tracker/LinearSolvers.h>

#include "MatchTestScenes.h"
#include "TrackerTestImages.h"

#include <Base/qnAngles.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include <malloc.h>

using namespace Norv::Image;
using namespace TrackerTest;

namespace {

using Matcher = std::function<double(int, PatternMatchState&, const void*, std::string&, int&, bool*)>;

// The middle pixel of the 41 x 41 patterns: their indices run from 0 to 40. Warps with a turn or a
// scale take their translation at this point.
const float kCentre[2] = {20.0f, 20.0f};
const double kDeg = Quennel::Base::kPi / 180.0;

// One known warp with the matcher that should find it. The order of the parameters follows the
// warp: tx and ty come first, then the scale change, the angle, the scale change and the angle, or
// the four affine entries.
struct AccuracyCase {
    const char* name;
    Matcher match;
    int algorithm;
    SceneWarp warp;
    MatchVector start, expected, tolerance;
};

// Two levels of a 3-channel pattern against 6-channel searches, from (10, 10).
PatternMatchState threeChannelsAgainstSix()
{
    // The pattern is 10 x 10 and the search 30 x 30, on two levels. The search levels are replaced
    // by images of the same width and height, so the depth is the one thing that does not fit.
    PatternMatchState s = makeScene(shifted(20, 20), 10, 10, 30, 30, 2, 0, 0, 3);
    for (ImageBuffer<float>& level : s.searchLevels) {
        ImageBuffer<float> six;
        six.allocate(level.width, level.height, 6);
        for (long i = 0; i < six.elementCount(); ++i)
            six.pixels[i] = 1.0f;
        level = six;
    }
    s.params = vec({10, 10});
    return s;
}

SceneWarp affine(double a, double b, double d, double e, double tx, double ty)
{
    // The parameters hold the difference from the identity, so six zeros are no warp at all. They
    // run tx, ty, a, b, d, e: the 0.03 passed as d below is expected back at index 4 and lands in
    // a01.
    SceneWarp w;
    w.a00 = 1 + a, w.a01 = d, w.a10 = b, w.a11 = 1 + e, w.tx = tx, w.ty = ty;
    return w;
}

} // namespace

TEST(TemplateMatch, FindsKnownWarpsCoarseToFine)
{
    const double tx = 21.3, ty = 19.3;
    const Matcher translate = matchPatternTranslate;
    // The scale and the rotate matcher take one more integer before the flag. These wrappers pass
    // 0 for it, so that the table can hold matchers of one signature.
    const Matcher ts = [](int a, PatternMatchState& s, const void* c, std::string& m, int& i, bool* f) {
        return matchPatternTranslateScale(a, s, c, m, i, 0, f);
    };
    const Matcher tr = [](int a, PatternMatchState& s, const void* c, std::string& m, int& i, bool* f) {
        return matchPatternTranslateRotate(a, s, c, m, i, 0, f);
    };
    const Matcher trs = matchPatternTranslateRotateScale;
    const Matcher aff = matchPatternAffine;
    // Each start is a whole-pixel position without turn or scale, 1.3 pixels off in x and 0.7 in
    // y. The scale and angle entries of the expected vectors are what the scene was built with,
    // and each entry has its own tolerance because the units differ.
    const AccuracyCase cases[] = {
        {"translate LM", translate, InverseCompositionalLM, shifted(tx, ty), vec({20, 20}), vec({tx, ty}),
         vec({0.05, 0.05})},
        {"translate IC", translate, InverseCompositional, shifted(tx, ty), vec({20, 20}), vec({tx, ty}),
         vec({0.05, 0.05})},
        {"translate LK", translate, LucasKanade, shifted(tx, ty), vec({20, 20}), vec({tx, ty}), vec({0.05, 0.05})},
        {"translate/scale", ts, InverseCompositionalLM, rotateScale(0, 1.05, tx, ty, 20, 20), vec({20, 20, 0}),
         vec({tx, ty, 0.05}), vec({0.05, 0.05, 0.005})},
        {"translate/rotate", tr, InverseCompositionalLM, rotateScale(5 * kDeg, 1, tx, ty, 20, 20), vec({20, 20, 0}),
         vec({tx, ty, 5 * kDeg}), vec({0.05, 0.05, 0.1 * kDeg})},
        {"translate/rotate/scale", trs, InverseCompositionalLM, rotateScale(3 * kDeg, 1.04, tx, ty, 20, 20),
         vec({20, 20, 0, 0}), vec({tx, ty, 0.04, 3 * kDeg}), vec({0.05, 0.05, 0.005, 0.1 * kDeg})},
        {"affine shear", aff, InverseCompositionalLM, affine(0, 0, 0.03, 0, tx, ty), vec({20, 20, 0, 0, 0, 0}),
         vec({tx, ty, 0, 0, 0.03, 0}), vec({0.05, 0.05, 0.003, 0.003, 0.003, 0.003})},
    };
    for (const AccuracyCase& c : cases) {
        PatternMatchState state = makeScene(c.warp, 41, 41, 81, 81, 3);
        state.params = c.start;
        state.epsilon = 1e-4;
        state.maxIter = 50;
        // The three outputs start with values a successful run must replace, so a matcher that
        // forgets to write one of them is caught.
        std::string message = "stale";
        int iterations = -1;
        bool failed = true;
        const double error = c.match(c.algorithm, state, kCentre, message, iterations, &failed);
        EXPECT_TRUE(message.empty()) << c.name;
        EXPECT_FALSE(failed) << c.name;
        EXPECT_LT(error, 1.0) << c.name;
        for (std::size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_NEAR(state.params[i], c.expected[i], c.tolerance[i]) << c.name << " param " << i;
    }
}

TEST(TemplateMatch, DriverWithoutLevelsOrWithOneLevel)
{
    PatternMatchState empty;
    empty.params = vec({3, 4});
    std::string message;
    int iterations = 0;
    // Without levels there is nothing to measure: the driver returns 0 and must leave the
    // parameters as they came in.
    EXPECT_EQ(matchPatternTranslate(InverseCompositionalLM, empty, nullptr, message, iterations), 0.0);
    EXPECT_EQ(empty.params[0], 3);
    EXPECT_EQ(empty.params[1], 4);

    // One level: the grid moves in whole pixels from (6, 7) to (11, 9), then
    // the level run refines.
    PatternMatchState one = makeScene(shifted(11.3, 9.3), 21, 21, 41, 41, 1);
    one.params = vec({6, 7});
    // The grid works on a copy, because the driver call below has to begin from (6, 7) too and do
    // its own search. The nearest whole pixels to (11.3, 9.3) are 11 and 9, and the fraction is
    // left to the level run.
    MatchVector grid = one.params;
    const int origin[2] = {0, 0};
    const LevelScale ls;
    gridSearchTranslate(one.patternLevels[0], one.patternSamples[0], one.searchLevels[0], origin, ls, grid, 1, 1,
                        one.warpedPattern);
    EXPECT_EQ(grid[0], 11);
    EXPECT_EQ(grid[1], 9);
    bool failed = true;
    EXPECT_LT(matchPatternTranslate(InverseCompositionalLM, one, nullptr, message, iterations, &failed), 1.0);
    EXPECT_FALSE(failed);
    EXPECT_NEAR(one.params[0], 11.3, 0.05);
    EXPECT_NEAR(one.params[1], 9.3, 0.05);
}

TEST(TemplateMatch, GridSearchRangeSkipsTheLargestStep)
{
    // A 5 x 5 pattern in a 9 x 9 search has translations 1 .. 3 inside; from
    // (2, 2) the grid tries 1 and 2 on each axis, never 3.
    const ImageBuffer<float> scene =
        makeFloat(9, 9, 1, [](int x, int y, int) { return float((x * 37 + y * 91) % 17); });
    PatternMatchState s = makeScene(shifted(0, 0), 5, 5, 9, 9, 1);
    s.searchLevels[0] = scene;
    const int origin[2] = {0, 0};
    const LevelScale ls;
    // The position the pattern is cut from, and the position the grid must report. Where the exact
    // position lies on the step that is never tried, the expected entry is -1 and the test asks
    // just that the grid did not return 3.
    struct Case {
        int bx, by;    // where the pattern was cut
        double ex, ey; // what the grid returns
    };
    const Case cases[] = {{1, 1, 1, 1}, {2, 1, 2, 1}, {1, 2, 1, 2}, {3, 3, -1, -1}, {3, 1, -1, -1}, {1, 3, -1, -1}};
    for (const Case& c : cases) {
        // Overwriting the pattern with a piece of the scene makes the error at (bx, by) exactly 0,
        // so nothing visited can be strictly better.
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 5; ++x)
                s.patternLevels[0].at(x, y, 0) = scene.at(x + c.bx, y + c.by, 0);
        MatchVector p = vec({2, 2});
        gridSearchTranslate(s.patternLevels[0], s.patternSamples[0], s.searchLevels[0], origin, ls, p, 1, 1,
                            s.warpedPattern);
        // -1: the exact position is the largest step, never tried.
        if (c.ex < 0)
            EXPECT_NE(p[0], 3) << c.bx << ", " << c.by;
        else
            EXPECT_EQ(p[0], c.ex) << c.bx << ", " << c.by;
        if (c.ey < 0)
            EXPECT_NE(p[1], 3) << c.bx << ", " << c.by;
        else
            EXPECT_EQ(p[1], c.ey) << c.bx << ", " << c.by;
    }
    // Ties keep the start: a constant scene does not move.
    for (long i = 0; i < s.searchLevels[0].elementCount(); ++i)
        s.searchLevels[0].pixels[i] = 1.0f;
    for (long i = 0; i < s.patternLevels[0].elementCount(); ++i)
        s.patternLevels[0].pixels[i] = 1.0f;
    // The start has y = 3, a step the grid itself does not visit. It is inside the area and
    // measured as the start, so it may stand, and equal errors elsewhere must not replace it.
    MatchVector p = vec({2, 3});
    EXPECT_EQ(gridSearchTranslate(s.patternLevels[0], s.patternSamples[0], s.searchLevels[0], origin, ls, p, 1, 1,
                                  s.warpedPattern),
              0.0);
    EXPECT_EQ(p[0], 2);
    EXPECT_EQ(p[1], 3);
    // A start outside returns w h d and leaves the parameters.
    p = vec({0, 2});
    // x = 0 breaks the one-pixel margin. The value returned is the pattern size, 5 x 5 x 1 = 25,
    // which stands for a failed search rather than a measured error.
    EXPECT_EQ(gridSearchTranslate(s.patternLevels[0], s.patternSamples[0], s.searchLevels[0], origin, ls, p, 1, 1,
                                  s.warpedPattern),
              25.0);
    EXPECT_EQ(p[0], 0);
}

// The grid's position and error against a walk that takes the whole measure
// at every step (rows outer, strictly smaller wins, the last inside step not
// visited), on scenes nobody tuned: exact ties at zero and above it, NaN and
// overflowing pixels, flat images, one-pixel, one-row and one-column
// patterns, a start at the border, several sample orders, one or many threads.
TEST(TemplateMatch, GridSearchPicksWhatTheWholeMeasurePicks)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The texture repeats every four pixels on both axes, so several translations have exactly the
    // same error and the order of the visits decides which one wins.
    const auto periodic = [](int x, int y, int c) { return float((x % 4) * 3 + (y % 4) * 5 + c); };
    const auto textured = [](int x, int y, int c) { return sceneTexture(x + 0.3 * c, y - 0.2 * c); };
    // A pattern of pw x ph pixels is cut from a search of sw x sh pixels at (cutX, cutY), both
    // with d channels, and shifted in value by add. The grid then starts from (startX, startY).
    struct Case {
        const char* name;
        int pw, ph, sw, sh, d;
        std::function<float(int, int, int)> search;
        int cutX, cutY; // where the pattern is cut from the search
        float add;      // added to the cut pattern
        int startX, startY;
    };
    // Patterns of more than a few dozen samples, so that the sums are looked
    // at before they end.
    const auto noisy = [&](int x, int y, int c) { return textured(x, y, c) + 0.01f * float((x * 13 + y * 7) % 5); };
    // The periodic scene holds whole numbers, so with 0.5 added no difference can be smaller than
    // 0.5 and the ties lie above zero. In the overflowing case 3e19 squared is 9e38, more than a
    // float can hold, so the sums reach infinity.
    const Case cases[] = {
        {"ties at zero", 12, 10, 40, 36, 1, periodic, 9, 6, 0.0f, 12, 11},
        {"ties above zero", 12, 10, 40, 36, 3, periodic, 9, 6, 0.5f, 12, 11},
        {"near misses", 14, 12, 44, 40, 1, noisy, 15, 13, 0.03f, 10, 10},
        {"NaN pixels", 14, 12, 44, 40, 1,
         [&](int x, int y, int c) { return (x * 7 + y * 3) % 23 == 0 ? nan : textured(x, y, c); }, 14, 12, 0.0f, 10,
         10},
        {"overflowing pixels", 10, 10, 40, 36, 2,
         [&](int x, int y, int c) { return x > 24 ? 3e19f * ((x + y) % 2 ? 1 : -1) : textured(x, y, c); }, 8, 9, 0.0f,
         15, 14},
        {"flat", 10, 8, 30, 26, 1, [](int, int, int) { return 2.0f; }, 3, 3, 0.0f, 7, 6},
        {"flat pattern on texture", 10, 8, 34, 28, 1, textured, 6, 6, 0.0f, 9, 8},
        {"one pixel", 1, 1, 12, 11, 1, textured, 5, 7, 0.0f, 3, 3},
        {"one row", 40, 1, 60, 12, 3, noisy, 11, 4, 0.02f, 8, 6},
        {"one column", 1, 40, 12, 60, 1, noisy, 4, 11, 0.02f, 6, 8},
        {"start at the border", 12, 12, 30, 30, 1, noisy, 15, 15, 0.01f, 1, 1},
        {"big enough for threads", 100, 90, 124, 110, 3, noisy, 13, 9, 0.02f, 10, 10},
    };
    const int origin[2] = {0, 0};
    const LevelScale ls;
    for (const Case& c : cases) {
        const ImageBuffer<float> search = makeFloat(c.sw, c.sh, c.d, c.search);
        ImageBuffer<float> pattern = makeFloat(
            c.pw, c.ph, c.d, [&](int x, int y, int k) { return search.at(x + c.cutX, y + c.cutY, k) + c.add; });
        if (std::string(c.name) == "flat pattern on texture")
            for (long i = 0; i < pattern.elementCount(); ++i)
                pattern.pixels[i] = 0.5f;
        // Four lists over the same pattern: row order, the exact reverse, just the last two rows,
        // and a single pixel. A grid that gives up early on a sum must reach the same choice
        // whichever samples it meets first.
        SampleList all, reversed, lastRows, one;
        for (int y = 0; y < c.ph; ++y)
            for (int x = 0; x < c.pw; ++x) {
                all.emplace_back(x, y);
                if (y >= c.ph - 2)
                    lastRows.emplace_back(x, y);
            }
        reversed.assign(all.rbegin(), all.rend());
        one.emplace_back(c.pw - 1, c.ph / 2);
        for (const SampleList* samples : {&all, &reversed, &lastRows, &one})
            for (int cpus : {1, 8}) {
                CpuCount count(cpus);
                const std::string what = std::string(c.name) + ", " + std::to_string(samples->size()) + " samples, " +
                                         std::to_string(cpus) + " cpus";
                ImageBuffer<float> warped(c.pw, c.ph, c.d), error(c.pw, c.ph, c.d);
                // The reference takes the complete measure at each position and never stops early,
                // so it shows what the grid has to agree with.
                auto whole = [&](double x, double y) {
                    return warpAndDifference<TranslateWarp>(pattern, search, origin, nullptr, &ls, false, vec({x, y}),
                                                            *samples, false, warped, error)
                        .first;
                };
                // Translations 1 .. sw - 1 - pw are inside; the largest is not visited.
                double best = whole(c.startX, c.startY);
                double bx = c.startX, by = c.startY;
                // With a 40 wide search and a 12 wide pattern x runs from 1 to 26. Translation 27
                // would still be inside, covering columns 27 to 38, but the grid leaves out the
                // largest step and so does this walk.
                for (int y = 1; y < c.sh - 1 - c.ph; ++y)
                    for (int x = 1; x < c.sw - 1 - c.pw; ++x) {
                        const double e = whole(x, y);
                        // The comparison is strict, so the first of several equal errors wins and
                        // the start beats them all. It is also false when best is NaN, which means
                        // a start that measures NaN is never replaced.
                        if (e < best) {
                            best = e;
                            bx = x;
                            by = y;
                        }
                    }
                MatchVector p = vec({double(c.startX), double(c.startY)});
                ImageBuffer<float> gridWarped;
                const double got = gridSearchTranslate(pattern, *samples, search, origin, ls, p, 1, 1, gridWarped);
                EXPECT_EQ(p[0], bx) << what;
                EXPECT_EQ(p[1], by) << what;
                // A NaN start keeps its position but not its error: the grid then returns pw x ph
                // x d, as it does for a start outside the search.
                if (std::isnan(best))
                    EXPECT_EQ(got, double(c.pw) * c.ph * c.d) << what;
                else
                    EXPECT_EQ(got, best) << what;
            }
    }
}

TEST(TemplateMatch, ReducedLevelsMoveTheTranslationOnly)
{
    const float centre[2] = {20, 20};
    // The four factors are 2 and its inverse on each axis. Passing this record instead of null
    // marks a reduced level, where the warp algebra is limited to the translation.
    const LevelScale ls{centre, 2.0f, 2.0f, 0.5f, 0.5f};
    const MatchVector p = vec({1, 2, 0.3, 0.4, 0.5, 0.6}), q = vec({10, 20, 30, 40, 50, 60});
    MatchVector out;
    // Composing adds the translations, 1 + 10 and 2 + 20, and takes the other four entries from
    // the first operand. Inverting negates -10 and -20 and leaves the rest as they are, so a
    // reduced level cannot change a turn or scale found elsewhere.
    compose<AffineWarp>(nullptr, &ls, p, q, out);
    EXPECT_EQ(values(out), values(vec({11, 22, 0.3, 0.4, 0.5, 0.6})));
    invert<AffineWarp>(nullptr, &ls, q, out);
    EXPECT_EQ(values(out), values(vec({-10, -20, 30, 40, 50, 60})));

    // Grid search and reduced-level runs keep every non-translation entry.
    struct Case {
        const char* name;
        std::function<double(PatternMatchState&)> run;
        MatchVector start;
    };
    const int origin[2] = {0, 0};
    // Four routes through a reduced level: the grid search and each of the three solvers, every
    // one with a different warp. The starts have nonzero turn, scale or shear, since a zero could
    // not show that the entry was kept.
    const Case cases[] = {
        {"affine",
         [&](PatternMatchState& s) {
             return gridSearch<AffineWarp>(s.patternLevels[1], s.patternSamples[1], s.searchLevels[1], origin, ls,
                                           s.params, 2, 2, s.warpedPattern);
         },
         vec({18, 18, 0.01, -0.02, 0.03, 0.01})},
        {"trs",
         [&](PatternMatchState& s) {
             std::string m;
             int it;
             bool improved;
             return inverseCompositionalLMTemplateMatch<TranslateRotateScaleWarp>(
                 s.patternLevels[1], s.patternSamples[1], s.searchLevels[1], origin, nullptr, &ls, s.params, 1e-3, 0.01,
                 s.warpedPattern, m, it, improved, 20);
         },
         vec({20, 20, 0.02, 0.05})},
        {"ts",
         [&](PatternMatchState& s) {
             std::string m;
             int it;
             bool improved;
             return lucasKanadeTemplateMatch<TranslateScaleWarp>(s.patternLevels[1], s.patternSamples[1],
                                                                 s.searchLevels[1], origin, nullptr, &ls, s.params,
                                                                 1e-3, s.warpedPattern, m, it, improved, 20);
         },
         vec({20, 20, 0.02})},
        {"tr",
         [&](PatternMatchState& s) {
             std::string m;
             int it;
             bool improved;
             return inverseCompositionalTemplateMatch<TranslateRotateWarp>(
                 s.patternLevels[1], s.patternSamples[1], s.searchLevels[1], origin, nullptr, &ls, s.params, 1e-3,
                 s.warpedPattern, m, it, improved, 20);
         },
         vec({20, 20, 0.05})},
    };
    // The entries from index 2 on must come back bit for bit. The x translation has to change,
    // otherwise a run that did nothing at all would pass.
    for (const Case& c : cases) {
        PatternMatchState s = makeScene(shifted(21.3, 19.3), 40, 40, 80, 80, 2);
        s.params = c.start;
        c.run(s);
        for (std::size_t i = 2; i < c.start.size(); ++i)
            EXPECT_EQ(s.params[i], c.start[i]) << c.name << " " << i;
        EXPECT_NE(s.params[0], c.start[0]) << c.name;
    }
}

TEST(TemplateMatch, LostPatternTestKeepsAOnePixelMargin)
{
    ImageBuffer<float> search, warped;
    search.allocate(12, 10, 1);
    warped.allocate(5, 4, 1);
    const int origin[2] = {3, -2};
    float corner[2], position[2];
    // Corners span (tx .. tx + 4, ty .. ty + 3); the box is x 4 .. 13, y -1 .. 6.
    struct Case {
        double tx, ty;
        bool inside;
        float cx, cy;
    };
    // The corners are tried in the order (0, 0), (4, 0), (4, 3), (0, 3), and the one reported is
    // where the check stopped. An inside pattern therefore leaves the last, (0, 3). For (9, 4) the
    // corner (4, 0) lands on (13, 4), still inside, and (4, 3) on (13, 7), which is past y = 6.
    const Case cases[] = {{4, -1, true, 0, 3},  {9, 3, true, 0, 3},   {3, -1, false, 0, 0},
                          {4, -2, false, 0, 0}, {10, 3, false, 4, 0}, {9, 4, false, 4, 3}};
    for (const Case& c : cases) {
        EXPECT_EQ(checkPatternInsideTranslate(search, origin, warped, nullptr, vec({c.tx, c.ty}), corner, position),
                  c.inside)
            << c.tx << ", " << c.ty;
        EXPECT_EQ(corner[0], c.cx);
        EXPECT_EQ(corner[1], c.cy);
    }
    // A w x h pattern needs a (w + 2) x (h + 2) search.
    ImageBuffer<float> tight;
    // The warped image is 5 x 4, so a 7 x 6 search has room for exactly one position, (1, 1). With
    // 6 columns the allowed x range is 1 to 4 and the corners need a span of 4, so neither whole
    // nor half steps fit.
    tight.allocate(7, 6, 1);
    const int zero[2] = {0, 0};
    EXPECT_TRUE(checkPatternInsideTranslate(tight, zero, warped, nullptr, vec({1, 1}), corner, position));
    tight.allocate(6, 6, 1);
    for (double tx : {0.0, 0.5, 1.0})
        EXPECT_FALSE(checkPatternInsideTranslate(tight, zero, warped, nullptr, vec({tx, 1}), corner, position));
}

TEST(TemplateMatch, CompositionsAndInverses)
{
    // No change is stored as zero, so an affine step composed with its inverse must give six
    // entries near 0, not a matrix with ones in it.
    const MatchVector step = vec({0.7, -0.4, 0.03, -0.02, 0.05, 0.01});
    MatchVector inverse, identity;
    invertAffine(step, inverse);
    composeAffine(step, inverse, identity);
    for (double v : identity)
        EXPECT_NEAR(v, 0.0, 1e-12);

    // A scale change whose factor would turn negative keeps the old one; -1 stands.
    MatchVector out;
    // Scales multiply as 1 + change: (1 + 0)(1 - 1.5) = -0.5 is refused and the change stays 0,
    // while (1 + 0)(1 - 1) = 0 is allowed and gives -1. In the four-parameter warp the refusal
    // concerns the scale alone, and the angle still adds up to 0.4.
    composeWarpTranslateScale(vec({1, 2, 0}), vec({0, 0, -1.5}), out);
    EXPECT_EQ(out[2], 0.0);
    composeWarpTranslateScale(vec({1, 2, 0}), vec({0, 0, -1}), out);
    EXPECT_EQ(out[2], -1.0);
    composeTranslateRotateScale(vec({1, 2, 0, 0.3}), vec({0, 0, -1.5, 0.1}), out);
    EXPECT_EQ(out[2], 0.0);
    EXPECT_DOUBLE_EQ(out[3], 0.4);
    composeTranslateRotateScale(vec({1, 2, 0, 0.3}), vec({0, 0, -1, 0}), out);
    EXPECT_EQ(out[2], -1.0);

    // p o invert(d) o d is p again for the centre models.
    const MatchVector p = vec({3, -1, 0.1, 0.2}), d = vec({0.5, 0.25, 0.05, -0.1});
    MatchVector inv, a, b;
    invertTranslateRotateScale(d, inv);
    composeTranslateRotateScale(p, inv, a);
    composeTranslateRotateScale(a, d, b);
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(b[i], p[i], 1e-12);
    invertIncrementTranslateRotate(vec({0.5, 0.25, 0.3}), inv);
    composeWarpTranslateRotate(vec({3, -1, 0.2}), inv, a);
    composeWarpTranslateRotate(a, vec({0.5, 0.25, 0.3}), b);
    EXPECT_NEAR(b[0], 3, 1e-12);
    EXPECT_NEAR(b[1], -1, 1e-12);
    EXPECT_NEAR(b[2], 0.2, 1e-12);
}

TEST(TemplateMatch, TurnedSquareHasWiderBoundsForLMOnly)
{
    const float centre[2] = {10, 10};
    Box2f box;
    // A square of side 20 turned by 45 degrees spans 20 times the square root of 2, about 28.28,
    // on both axes.
    warpedBoundsTranslateRotateScale(20, 20, box, centre, vec({0, 0, 0, Quennel::Base::kPi / 4}));
    EXPECT_NEAR(box.x1 - box.x0, 1.41421 * 20, 1e-3);
    EXPECT_NEAR(box.y1 - box.y0, 1.41421 * 20, 1e-3);

    // A 20 x 20 pattern in a 26 x 26 search, turned by pi / 4.
    PatternMatchState s = makeScene(shifted(3, 3), 20, 20, 26, 26, 1);
    s.params = vec({3, 3, 0, Quennel::Base::kPi / 4});
    const int origin[2] = {0, 0};
    std::string message;
    int iterations;
    bool improved;
    MatchVector p = s.params;
    // The Levenberg-Marquardt run compares the warped bounds with the search, and 28.28 is more
    // than 26, so it refuses before any step and returns its failure value 1.
    EXPECT_EQ(inverseCompositionalLMTemplateMatch<TranslateRotateScaleWarp>(
                  s.patternLevels[0], s.patternSamples[0], s.searchLevels[0], origin, centre, nullptr, p, 0.01, 0.01,
                  s.warpedPattern, message, iterations, improved, 20),
              1.0);
    EXPECT_NE(message.find("The warped pattern area (28.2843 x 28.2843) is bigger than the search area (26 x 26)"),
              std::string::npos)
        << message;
    p = s.params;
    // This solver compares the unturned 20 x 20 pattern, which fits 26 x 26. It may still end in
    // some other way, so the test asks just that the size message is absent. The parameters are
    // reset first because the run before was given the same vector.
    inverseCompositionalTemplateMatch<TranslateRotateScaleWarp>(s.patternLevels[0], s.patternSamples[0],
                                                                s.searchLevels[0], origin, centre, nullptr, p, 0.01,
                                                                s.warpedPattern, message, iterations, improved, 20);
    EXPECT_EQ(message.find("is bigger than"), std::string::npos) << message;
}

TEST(TemplateMatch, MessagesByteForByte)
{
    const int origin[2] = {0, 0};
    std::string message;
    int iterations;
    bool improved;
    // Depth texts of the three algorithms.
    PatternMatchState s = makeScene(shifted(5, 5), 10, 10, 20, 20, 1, 0, 0, 3);
    ImageBuffer<float> six;
    six.allocate(20, 20, 6);
    MatchVector p = vec({5, 5});
    // The failure values differ as well as the texts: the Levenberg-Marquardt solver returns 1,
    // the other two return the pattern's width times height, 10 x 10 = 100, without the depth.
    EXPECT_EQ(inverseCompositionalLMTemplateMatch<TranslateWarp>(s.patternLevels[0], s.patternSamples[0], six, origin,
                                                                 nullptr, nullptr, p, 0.01, 0.01, s.warpedPattern,
                                                                 message, iterations, improved, 20),
              1.0);
    EXPECT_EQ(message, "inverseCompositionalLMTemplateMatch: The pattern depth (3) is not equal to the search depth "
                       "(6). Track aborted.");
    EXPECT_EQ(inverseCompositionalTemplateMatch<TranslateWarp>(s.patternLevels[0], s.patternSamples[0], six, origin,
                                                               nullptr, nullptr, p, 0.01, s.warpedPattern, message,
                                                               iterations, improved, 20),
              100.0);
    EXPECT_EQ(message, "inverseCompositionalTemplateMatch: The pattern depth (3) is not equal to the search depth (6). "
                       "Track aborted.");
    EXPECT_EQ(lucasKanadeTemplateMatch<TranslateWarp>(s.patternLevels[0], s.patternSamples[0], six, origin, nullptr,
                                                      nullptr, p, 0.01, s.warpedPattern, message, iterations, improved,
                                                      20),
              100.0);
    EXPECT_EQ(message, "The pattern depth (3) is not equal to the search depth (6). Track aborted.");

    // Area texts: LM looks at the warped bounds, the others at the pattern.
    PatternMatchState big = makeScene(shifted(0, 0), 40, 40, 40, 40, 1);
    const float centre[2] = {20, 20};
    // A scale change of 0.0375 makes the 40 pixel pattern 40 x 1.0375 = 41.5 wide, just over the
    // search. Unscaled it would be 40 x 40 and equal to it, so the message has to come from the
    // warped bounds.
    p = vec({0, 0, 0.0375});
    inverseCompositionalLMTemplateMatch<TranslateScaleWarp>(big.patternLevels[0], big.patternSamples[0],
                                                            big.searchLevels[0], origin, centre, nullptr, p, 0.01, 0.01,
                                                            big.warpedPattern, message, iterations, improved, 20);
    EXPECT_EQ(message, "inverseCompositionalLMTemplateMatch: The warped pattern area (41.5 x 41.5) is bigger than the "
                       "search area (40 x 40). This won't work. Track aborted.");
    ImageBuffer<float> small;
    // The search is narrower but taller than the pattern, so being too small on one axis is enough
    // to refuse. These two solvers print the pattern's own size, not a warped one.
    small.allocate(30, 50, 1);
    p = vec({0, 0});
    inverseCompositionalTemplateMatch<TranslateWarp>(big.patternLevels[0], big.patternSamples[0], small, origin,
                                                     nullptr, nullptr, p, 0.01, big.warpedPattern, message, iterations,
                                                     improved, 20);
    EXPECT_EQ(message, "inverseCompositionalTemplateMatch: The pattern area (40 x 40) is bigger than the search area "
                       "(30 x 50). This won't work. Track aborted.");
    lucasKanadeTemplateMatch<TranslateWarp>(big.patternLevels[0], big.patternSamples[0], small, origin, nullptr,
                                            nullptr, p, 0.01, big.warpedPattern, message, iterations, improved, 20);
    EXPECT_EQ(message, "The pattern area (40 x 40) is bigger than the search area (30 x 50). This won't work. Track "
                       "aborted.");

    // The initial-check block lists every parameter: 2, 3, 4 or 6 lines.
    PatternMatchState edge = makeScene(shifted(0, 0), 10, 10, 20, 20, 1);
    // The search covers x from 4 to 4 + 19 = 23 and y from 7 to 7 + 19 = 26, the limits the
    // message prints. The start (2.5, 3) is below both lower limits, so the first corner tested is
    // already the offending one.
    const int off[2] = {4, 7};
    struct Case {
        std::function<void(MatchVector&)> run;
        MatchVector start;
        const char* tail;
    };
    auto lm = [&](auto model) {
        using M = decltype(model);
        return [&](MatchVector& q) {
            inverseCompositionalLMTemplateMatch<M>(edge.patternLevels[0], edge.patternSamples[0], edge.searchLevels[0],
                                                   off, centre, nullptr, q, 0.01, 0.01, edge.warpedPattern, message,
                                                   iterations, improved, 20);
        };
    };
    const std::string head = "Initial check problem. The pattern is starting in a lost position. \n"
                             "      src_offset x, y = 4, 7 to r, t = 23, 26 src_img w, h = 20, 20\n"
                             "      warp_img w, h = 10, 10\n"
                             "      Offending pattern pix = 0, 0 warped to = 2.5, 3\n";
    struct TRW {};
    (void)sizeof(TRW);
    // The entries after the translation are 0 in each start, so every warp sends pixel (0, 0) to
    // (2.5, 3) and the head of the message is shared. The tail grows with the number of
    // parameters, each on its own line.
    const Case cases[] = {
        {[&](MatchVector& q) {
             inverseCompositionalLMTemplateMatch<TranslateWarp>(
                 edge.patternLevels[0], edge.patternSamples[0], edge.searchLevels[0], off, nullptr, nullptr, q, 0.01,
                 0.01, edge.warpedPattern, message, iterations, improved, 20);
         },
         vec({2.5, 3}), "param[ 0 ] = 2.5\nparam[ 1 ] = 3\n"},
        {[&](MatchVector& q) {
             inverseCompositionalLMTemplateMatch<TranslateRotateWarp>(
                 edge.patternLevels[0], edge.patternSamples[0], edge.searchLevels[0], off, centre, nullptr, q, 0.01,
                 0.01, edge.warpedPattern, message, iterations, improved, 20);
         },
         vec({2.5, 3, 0}), "param[ 0 ] = 2.5\nparam[ 1 ] = 3\nparam[ 2 ] = 0\n"},
        {[&](MatchVector& q) {
             inverseCompositionalLMTemplateMatch<TranslateRotateScaleWarp>(
                 edge.patternLevels[0], edge.patternSamples[0], edge.searchLevels[0], off, centre, nullptr, q, 0.01,
                 0.01, edge.warpedPattern, message, iterations, improved, 20);
         },
         vec({2.5, 3, 0, 0}), "param[ 0 ] = 2.5\nparam[ 1 ] = 3\nparam[ 2 ] = 0\nparam[ 3 ] = 0\n"},
        {[&](MatchVector& q) {
             inverseCompositionalLMTemplateMatch<AffineWarp>(edge.patternLevels[0], edge.patternSamples[0],
                                                             edge.searchLevels[0], off, nullptr, nullptr, q, 0.01, 0.01,
                                                             edge.warpedPattern, message, iterations, improved, 20);
         },
         vec({2.5, 3, 0, 0, 0, 0}),
         "param[ 0 ] = 2.5\nparam[ 1 ] = 3\nparam[ 2 ] = 0\nparam[ 3 ] = 0\nparam[ 4 ] = 0\nparam[ 5 ] = 0\n"},
    };
    (void)lm;
    for (const Case& c : cases) {
        MatchVector q = c.start;
        c.run(q);
        EXPECT_EQ(message, head + c.tail);
    }
}

TEST(TemplateMatch, LevelAlgorithmsRunAtLeastOnceAndStopAtEpsilon)
{
    const int origin[2] = {0, 0};
    for (int algorithm : {LucasKanade, InverseCompositional, InverseCompositionalLM})
        for (int maxIter : {0, 1}) {
            PatternMatchState s = makeScene(shifted(21.3, 19.3), 41, 41, 81, 81, 1);
            s.params = vec({21, 19});
            s.maxIter = maxIter;
            std::string message;
            int iterations = -1;
            bool improved = false;
            const LevelScale ls;
            matchLevel<TranslateWarp>(algorithm, 0, origin, s, nullptr, ls, message, iterations, improved);
            EXPECT_EQ(iterations, 1) << algorithm;
            EXPECT_TRUE(message.empty()) << message;
        }
    // A scene that matches exactly: the step is 0, which ends the loop at
    // epsilon 0, and LM accepts the equal error.
    PatternMatchState exact = makeScene(shifted(20, 20), 41, 41, 81, 81, 1);
    for (int i = 0; i < exact.searchLevels[0].elementCount(); ++i)
        exact.searchLevels[0].pixels[i] = 5.0f;
    for (int i = 0; i < exact.patternLevels[0].elementCount(); ++i)
        exact.patternLevels[0].pixels[i] = 5.0f;
    exact.params = vec({20, 20});
    exact.epsilon = 0.0;
    std::string message;
    int iterations;
    bool improved = false;
    const LevelScale ls;
    EXPECT_EQ(
        matchLevel<TranslateWarp>(InverseCompositionalLM, 0, origin, exact, nullptr, ls, message, iterations, improved),
        0.0);
    EXPECT_EQ(iterations, 1);
    EXPECT_TRUE(improved);
}

TEST(TemplateMatch, LMLeavesTheWarpAndErrorOfTheParametersItReturns)
{
    // Accepted and rejected steps in turn (a sub-pixel shift and a turn, at
    // level 0 and at a reduced level): whatever the last step was, the warped
    // image is the one of the parameters returned and the error is theirs.
    const float centre[2] = {20, 20};
    const LevelScale ls{centre, 2.0f, 2.0f, 0.5f, 0.5f};
    // A null level is the full resolution with the turn being solved for. The other pass runs
    // level 1 with its scale record, where the translation alone may change.
    for (const LevelScale* level : {static_cast<const LevelScale*>(nullptr), &ls}) {
        const int L = level ? 1 : 0;
        PatternMatchState s = makeScene(rotateScale(0.03, 1.0, 20.6, 19.7, 20, 20), 40, 40, 80, 80, 2, 0, 0, 3);
        // The different limits stop the run after different steps, so that an accepted as well as
        // a rejected trial can be the last. After a rejected one the warped image shows the wrong
        // place until the solver warps again.
        for (int maxIter : {1, 2, 3, 5, 8, 20}) {
            MatchVector p = vec({20, 20, 0});
            std::string message;
            int iterations = 0;
            bool improved = false;
            const ImageBuffer<float>& pattern = s.patternLevels[L];
            ImageBuffer<float> warped;
            const int origin[2] = {0, 0};
            const double e = inverseCompositionalLMTemplateMatch<TranslateRotateWarp>(
                pattern, s.patternSamples[L], s.searchLevels[L], origin, centre, level, p, 1e-9, 0.01, warped, message,
                iterations, improved, maxIter);
            ASSERT_TRUE(message.empty()) << message;
            // The returned parameters are measured afresh into separate images. Error and pixels
            // are compared exactly, so an error carried over from another trial position does not
            // pass.
            ImageBuffer<float> again(pattern.width, pattern.height, 3), error(pattern.width, pattern.height, 3);
            const double at = warpAndDifference<TranslateRotateWarp>(pattern, s.searchLevels[L], origin, centre, level,
                                                                     true, p, s.patternSamples[L], true, again, error)
                                  .first;
            EXPECT_EQ(e, at) << L << " " << maxIter;
            ASSERT_TRUE(warped.sameDimensions(again));
            EXPECT_EQ(std::memcmp(warped.pixels, again.pixels, sizeof(float) * again.elementCount()), 0)
                << L << " " << maxIter;
        }
    }
}

TEST(TemplateMatch, LMGivesUpAfterNineRejections)
{
    // The pattern sits on a texture peak: every step is worse. The search
    // holds the pattern's texture at (20, 20) exactly; starting there the first
    // step is tiny but worse in float, so rejections pile up.
    PatternMatchState s = makeScene(shifted(20, 20), 41, 41, 81, 81, 1);
    // Make the error surface flat in the pattern but not the search: a pattern
    // of one value cannot be improved on, though its gradients are zero, so
    // feed a textured pattern against a noisy search instead.
    for (int i = 0; i < s.searchLevels[0].elementCount(); ++i)
        s.searchLevels[0].pixels[i] = (i * 7919 % 13) * 10.0f;
    s.params = vec({20, 20});
    s.maxIter = 100;
    s.epsilon = 0;
    const int origin[2] = {0, 0};
    std::string message;
    int iterations;
    bool improved;
    MatchVector p = s.params;
    const double e = inverseCompositionalLMTemplateMatch<TranslateWarp>(
        s.patternLevels[0], s.patternSamples[0], s.searchLevels[0], origin, nullptr, nullptr, p, 0.0, 0.01,
        s.warpedPattern, message, iterations, improved, 100);
    // Whether some step happens to lower the error against this noise is not fixed, so the test
    // accepts both ends and checks what belongs to each. In the failed one the start must still be
    // there.
    if (!improved) {
        EXPECT_EQ(e, 1.0);
        EXPECT_EQ(message, "After 9 iterations, we couldn't find a position with a better error than our starting "
                           "position.\n"
                           "         src_offset x, y: 0, 0 src_img w, h = 81, 81\n"
                           "         warp_img w, h = 41, 41\n");
        EXPECT_EQ(p[0], 20);
    } else {
        EXPECT_TRUE(message.empty() || message.rfind("After ", 0) == 0) << message;
    }
}

TEST(TemplateMatch, LostStepsAndLostPatternsFail)
{
    // Search exactly (w + 2) x (h + 2): only the start is inside, every step
    // leaves the area.
    PatternMatchState s = makeScene(shifted(1.4, 1.3), 20, 20, 22, 22, 1);
    s.params = vec({1, 1});
    const int origin[2] = {0, 0};
    std::string message;
    int iterations;
    bool improved;
    MatchVector p = s.params;
    // Epsilon is 0, so a tiny step does not count as converged and the run goes on shrinking its
    // steps until it gives up. The number of passes depends on rounding, which is why the expected
    // text is built from the count returned.
    EXPECT_EQ(inverseCompositionalLMTemplateMatch<TranslateWarp>(
                  s.patternLevels[0], s.patternSamples[0], s.searchLevels[0], origin, nullptr, nullptr, p, 0.0, 0.01,
                  s.warpedPattern, message, iterations, improved, 100),
              1.0);
    // Steps below float resolution stay inside; the count is whatever was done.
    EXPECT_EQ(message, "On iteration " + std::to_string(iterations) +
                           " the pattern got lost and ended off the search area.\n"
                           "         src_offset x, y: 0, 0 src_img w, h = 22, 22\n"
                           "         warp_img w, h = 20, 20\n");
    // The run must have kept raising the damping for at least eight passes. A move too small for
    // float coordinates may have been accepted on the way, so the position is compared with a
    // tolerance.
    EXPECT_GE(iterations, 8);
    EXPECT_NEAR(p[0], 1, 1e-6);
    EXPECT_NEAR(p[1], 1, 1e-6);
    // These two solvers have no damping to shorten a step, so the first one that leaves the area
    // ends the run. They return 20 x 20 = 400 and a fixed text without sizes.
    for (int algorithm : {LucasKanade, InverseCompositional}) {
        p = vec({1, 1});
        const double e =
            algorithm == LucasKanade
                ? lucasKanadeTemplateMatch<TranslateWarp>(s.patternLevels[0], s.patternSamples[0], s.searchLevels[0],
                                                          origin, nullptr, nullptr, p, 0.0, s.warpedPattern, message,
                                                          iterations, improved, 100)
                : inverseCompositionalTemplateMatch<TranslateWarp>(s.patternLevels[0], s.patternSamples[0],
                                                                   s.searchLevels[0], origin, nullptr, nullptr, p, 0.0,
                                                                   s.warpedPattern, message, iterations, improved, 100);
        EXPECT_EQ(e, 400.0);
        EXPECT_EQ(message, "The pattern got lost and went off the search area.");
    }
}

TEST(TemplateMatch, FailuresReachTheCallerOnlyThroughTheFlag)
{
    // Level 1 fits, level 0 is too tight: the finer run fails.
    PatternMatchState s = makeScene(shifted(1.4, 1.3), 20, 20, 22, 22, 2);
    s.params = vec({1, 1});
    const MatchVector entry = s.params;
    for (int algorithm : {InverseCompositionalLM, InverseCompositional, LucasKanade}) {
        // A failed run may have changed the parameters on the coarser level, so each algorithm
        // begins again from the same entry values.
        s.params = entry;
        std::string message;
        int iterations;
        bool failed = false;
        const double e = matchPatternTranslate(algorithm, s, nullptr, message, iterations, &failed);
        EXPECT_TRUE(message.empty());
        // On failure the caller gets the failing solver's own value, 1 or the full-resolution 20 x
        // 20 = 400, and the parameters it passed in. Progress made on the coarser level is thrown
        // away with the rest.
        if (failed) {
            EXPECT_EQ(e, algorithm == InverseCompositionalLM ? 1.0 : 400.0) << algorithm;
            EXPECT_EQ(values(s.params), values(entry));
        }
    }

    // A 3-channel pattern against a 6-channel search fails before the grid.
    PatternMatchState deep = threeChannelsAgainstSix();
    std::string message = "old";
    int iterations = 0;
    bool failed = false;
    EXPECT_EQ(matchPatternTranslate(InverseCompositionalLM, deep, nullptr, message, iterations, &failed), 1.0);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(message.empty());
    EXPECT_EQ(values(deep.params), values(vec({10, 10})));
    // The value is 25, not 100: the run already stops on the coarser level, where the 10 x 10
    // pattern is 5 x 5.
    EXPECT_EQ(matchPatternTranslate(LucasKanade, deep, nullptr, message, iterations, &failed), 25.0);
    EXPECT_TRUE(failed);
}

TEST(TemplateMatch, SumsOfTheNormalEquations)
{
    // Each pixel holds one value per parameter for each pattern channel, 2 x 2 = 4 here. At (1, 1)
    // they are 12, 13, 14 and 15, so H(0, 0) = 144 + 196 = 340 and H(0, 1) = 156 + 210 = 366.
    ImageBuffer<float> sd = makeFloat(3, 2, 4, [](int x, int y, int c) { return float(1 + c + x + 10 * y); });
    // One sample, two pattern channels of n = 2: H = sum over channels of s sT.
    const SampleList one = {{1, 1}};
    MatchMatrix H, D;
    accumulateHessianAndDiagonal(sd, one, 2, 2, H, D);
    const float* s = &sd.at(1, 1, 0);
    EXPECT_EQ(H(0, 0), s[0] * s[0] + s[2] * s[2]);
    EXPECT_EQ(H(0, 1), s[0] * s[1] + s[2] * s[3]);
    EXPECT_EQ(H(1, 0), H(0, 1));
    // The second matrix is the diagonal of H with zeros elsewhere. The damping multiplies this
    // part and is then added to H.
    EXPECT_EQ(D(0, 0), H(0, 0));
    EXPECT_EQ(D(1, 1), H(1, 1));
    EXPECT_EQ(D(0, 1), 0.0);

    ImageBuffer<float> error = makeFloat(3, 2, 2, [](int, int, int c) { return c ? 2.0f : -1.0f; });
    // The vector is longer than the two parameters and filled with 9, so the test shows that old
    // contents are replaced and unused entries cleared. The errors -1 and 2 give b[0] = -12 + 28 =
    // 16 and b[1] = -13 + 30 = 17.
    MatchVector b(6, 9.0);
    accumulateSteepestDescentUpdate(sd, one, 2, error, b);
    EXPECT_EQ(b[0], -s[0] + 2 * s[2]);
    EXPECT_EQ(b[1], -s[1] + 2 * s[3]);
    for (int i = 2; i < 6; ++i)
        EXPECT_EQ(b[i], 0.0);

    // No samples: count 0 and a NaN error.
    ImageBuffer<float> pattern = makeFloat(3, 2, 1, [](int, int, int) { return 1.0f; });
    ImageBuffer<float> warped, diff;
    warped.allocate(3, 2, 1);
    diff.allocate(3, 2, 1);
    const int origin[2] = {0, 0};
    // The mean over an empty list is 0 / 0. Callers have to expect NaN here, since no comparison
    // with it is true.
    const ErrorAndCount ec =
        warpAndDifferenceTranslate(pattern, pattern, origin, nullptr, vec({0, 0}), {}, true, warped, diff);
    EXPECT_EQ(ec.second, 0.0);
    EXPECT_TRUE(std::isnan(ec.first));
}

// The bounded measure is the measure wherever it is kept, images and all, and
// anything it gives up on already misses its bound.
TEST(TemplateMatch, BoundedMeasureIsTheMeasureOrMissesItsBound)
{
    const float centre[2] = {9.5f, 7.0f};
    const LevelScale ls{centre, 2.0f, 2.0f, 0.5f, 0.5f};
    // One way of calling the measure: with or without a level scale, with the by-reference switch
    // on or off, and at a size small or large enough to be split over threads.
    struct Form {
        const char* name;
        const LevelScale* ls;
        bool byReference;
        int pw, ph;
    };
    // The last one is big enough for the warp's threads.
    const Form forms[] = {{"level 0", nullptr, false, 19, 14},
                          {"level", &ls, false, 10, 7},
                          {"ref", &ls, true, 10, 7},
                          {"threads", nullptr, false, 120, 90}};
    for (const Form& f : forms) {
        const ImageBuffer<float> search = makeFloat(
            f.pw + 40, f.ph + 30, 3, [](int x, int y, int c) { return sceneTexture(x + 0.5 * c, y - 0.25 * c); });
        const ImageBuffer<float> pattern = makeFloat(
            f.pw, f.ph, 3, [](int x, int y, int c) { return sceneTexture(x + 13.3 + 0.5 * c, y + 9.6 - 0.25 * c); });
        // The lists are row order, its reverse, and a third of the pixels along diagonals without
        // the last three rows. The last one has no two neighbours in a row and leaves pixels of
        // the images unsampled.
        SampleList rows, reversed, sparse;
        for (int y = 0; y < f.ph; ++y)
            for (int x = 0; x < f.pw; ++x) {
                rows.emplace_back(x, y);
                if ((x + y) % 3 == 0 && y < f.ph - 3)
                    sparse.emplace_back(x, y);
            }
        reversed.assign(rows.rbegin(), rows.rend());
        const int origin[2] = {-2, 3};
        const MatchVector p = vec({14.0, 6.5, 0.04});
        for (const SampleList* samples : {&rows, &reversed, &sparse})
            for (bool sign : {false, true}) {
                ImageBuffer<float> warped(f.pw, f.ph, 3), error(f.pw, f.ph, 3);
                // This is the complete measure and the reference for everything below. The bounds
                // are multiples of it, so it has to be above 0 for them to differ.
                const double full =
                    warpAndDifference<TranslateRotateWarp>(pattern, search, origin, centre, f.ls, f.byReference, p,
                                                           *samples, sign, warped, error)
                        .first;
                ASSERT_GT(full, 0.0);
                struct Bound {
                    double bound;
                    BoundTie tie;
                    bool kept;
                };
                // With the bound equal to the measure the tie rule decides: Passes keeps the
                // result, Misses lets the call give up. A bound of a fiftieth must be missed, and
                // an infinite one can never be reached.
                const Bound bounds[] = {{full * 2, BoundTie::Misses, true},
                                        {full, BoundTie::Passes, true},
                                        {full, BoundTie::Misses, false},
                                        {full / 50, BoundTie::Passes, false},
                                        {std::numeric_limits<double>::infinity(), BoundTie::Misses, true}};
                for (const Bound& b : bounds) {
                    ImageBuffer<float> w(f.pw, f.ph, 3), e(f.pw, f.ph, 3);
                    const double got = warpAndDifferenceBelow<TranslateRotateWarp>(
                        pattern, search, origin, centre, f.ls, f.byReference, p, *samples, sign, b.bound, b.tie, w, e);
                    const std::string what = std::string(f.name) + " bound " + std::to_string(b.bound / full);
                    // Where the bound holds, both images must be complete too, because a caller
                    // may go on to use them. Where it is missed the value may be a partial sum,
                    // and all that is promised is on which side of the bound it lies.
                    if (b.kept) {
                        EXPECT_EQ(got, full) << what;
                        EXPECT_EQ(std::memcmp(w.pixels, warped.pixels, sizeof(float) * w.elementCount()), 0) << what;
                        EXPECT_EQ(std::memcmp(e.pixels, error.pixels, sizeof(float) * e.elementCount()), 0) << what;
                    } else if (b.tie == BoundTie::Passes) {
                        EXPECT_GT(got, b.bound) << what;
                    } else {
                        EXPECT_GE(got, b.bound) << what;
                    }
                }
            }
    }
    // A NaN in the search never passes a bound; no samples give the measure's NaN.
    ImageBuffer<float> search = makeFloat(30, 30, 1, [](int x, int y, int) { return float(x * y % 7); });
    // The 8 x 8 pattern at (8, 8) covers 8 to 15 on both axes, so the NaN at (12, 12) is among its
    // samples. A bound of 1e30 would let any ordinary sum of this scene pass.
    search.at(12, 12, 0) = std::numeric_limits<float>::quiet_NaN();
    const ImageBuffer<float> pattern = makeFloat(8, 8, 1, [](int, int, int) { return 1.0f; });
    SampleList all;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            all.emplace_back(x, y);
    ImageBuffer<float> w(8, 8, 1), e(8, 8, 1);
    const int origin[2] = {0, 0};
    EXPECT_TRUE(std::isnan(warpAndDifferenceBelow<TranslateWarp>(
        pattern, search, origin, nullptr, nullptr, false, vec({8, 8}), all, false, 1e30, BoundTie::Passes, w, e)));
    EXPECT_TRUE(std::isnan(warpAndDifferenceBelow<TranslateWarp>(
        pattern, search, origin, nullptr, nullptr, false, vec({8, 8}), {}, false, 1e30, BoundTie::Passes, w, e)));
}

// The sums run per row in float lanes over runs of neighbouring samples, 8-wide
// where the CPU allows: both paths give the same values, close to sums in
// double, for every parameter count the lanes serve, gaps, rows out of order
// and runs that end inside a lane block.
TEST(TemplateMatch, NormalEquationSumsAgreeOnBothPathsAndWithDoubleSums)
{
    // 41 is one more than five blocks of eight, so a whole row leaves a remainder of one. Row 1
    // falls into runs of 7, 22 and 10 samples and row 3 into runs of 13 and 21.
    const int w = 41, h = 6;
    SampleList samples;
    for (int y : {2, 0, 1, 5, 3})
        for (int x = 0; x < w; ++x)
            if (!(y == 1 && (x == 7 || x == 30)) && !(y == 3 && x > 12 && x < 20))
                samples.emplace_back(x, y);
    // Two neighbours in descending order must not be taken for one run of two, although they lie
    // side by side in the image.
    samples.emplace_back(4, 4);
    samples.emplace_back(3, 4);
    for (int n : {2, 3, 4, 6, 9})
        for (int depth : {1, 3}) {
            const ImageBuffer<float> sd = makeFloat(w, h, n * depth, [](int x, int y, int c) {
                return std::sin(0.7f * x + 1.9f * c + 0.3f * y) * 3.0f + 0.25f * c;
            });
            const ImageBuffer<float> error =
                makeFloat(w, h, depth, [](int x, int y, int c) { return std::cos(0.45f * x - 0.8f * y + c) * 2.0f; });
            // The reference sums are formed in double, sample by sample, straight from the
            // definition: H adds v vT and b adds error times v for each pattern channel.
            std::vector<double> hRef(n * n, 0.0), bRef(n, 0.0);
            for (const SamplePoint& q : samples)
                for (int k = 0; k < depth; ++k) {
                    const float* v = &sd.at(q.first, q.second, n * k);
                    for (int a = 0; a < n; ++a) {
                        bRef[a] += double(error.at(q.first, q.second, k)) * v[a];
                        for (int b = 0; b < n; ++b)
                            hRef[a * n + b] += double(v[a]) * v[b];
                    }
                }
            MatchMatrix H[2], D[2];
            // One entry more than there are parameters, filled with 5. The spare one has to be 0
            // afterwards, which shows that the lanes neither leave it alone nor write a sum past
            // the end.
            MatchVector b[2] = {MatchVector(n + 1, 5.0), MatchVector(n + 1, 5.0)};
            for (int path = 0; path < 2; ++path) {
                // Pass 0 runs with the wide kernels on, pass 1 with them off. The switch is
                // global, so it is turned on again after the loop; otherwise the rest of the
                // process would run on the narrow path.
                matchWideKernelsOn().store(path == 0);
                accumulateHessianAndDiagonal(sd, samples, n, depth, H[path], D[path]);
                accumulateSteepestDescentUpdate(sd, samples, n, error, b[path]);
            }
            matchWideKernelsOn().store(true);
            const std::string what = "n " + std::to_string(n) + " depth " + std::to_string(depth);
            for (int a = 0; a < n; ++a) {
                // The two paths must agree to the last bit, so the narrow code has to add in the
                // same order as the lanes. The double sums are only approached, to within 1e-4
                // relative to their size.
                EXPECT_EQ(b[0][a], b[1][a]) << what;
                EXPECT_NEAR(b[0][a], bRef[a], 1e-4 * (1 + std::abs(bRef[a]))) << what;
                EXPECT_EQ(D[0](a, a), H[0](a, a)) << what;
                for (int c = 0; c < n; ++c) {
                    EXPECT_EQ(H[0](a, c), H[1](a, c)) << what;
                    EXPECT_NEAR(H[0](a, c), hRef[a * n + c], 1e-4 * (1 + std::abs(hRef[a * n + c]))) << what;
                }
            }
            EXPECT_EQ(b[0][n], 0.0) << what;
        }
    // The error measure over the same samples.
    for (int depth : {1, 3}) {
        const ImageBuffer<float> search = makeFloat(w + 9, h + 7, depth, [](int x, int y, int c) {
            return std::sin(0.37f * x + c) * 4.0f + std::cos(0.53f * y) * 2.0f;
        });
        const ImageBuffer<float> pattern =
            makeFloat(w, h, depth, [](int x, int y, int c) { return std::cos(0.21f * x * y + c) * 3.0f; });
        const int origin[2] = {1, -2};
        // Also rows in order, whole ones (summed with their difference on the
        // wide path) beside a part row and an unsampled one, whose
        // differences the image still holds.
        SampleList ordered;
        // Rows 0, 1, 4 and 5 are whole, row 2 has every third pixel and row 3 has none.
        for (int y : {0, 1, 2, 4, 5})
            for (int x = 0; x < w; ++x)
                if (y != 2 || x % 3 == 0)
                    ordered.emplace_back(x, y);
        for (const SampleList* list : {&samples, &ordered}) {
            double measure[2];
            ImageBuffer<float> diff[2];
            for (int path = 0; path < 2; ++path) {
                matchWideKernelsOn().store(path == 0);
                ImageBuffer<float> warped(w, h, depth);
                diff[path].allocate(w, h, depth);
                // The fractional shift (3.3, 1.6) makes each warped pixel a blend of its
                // neighbours, so the interpolation is compared between the paths along with the
                // sum.
                measure[path] = warpAndDifferenceTranslate(pattern, search, origin, nullptr, vec({3.3, 1.6}), *list,
                                                           true, warped, diff[path])
                                    .first;
            }
            matchWideKernelsOn().store(true);
            EXPECT_EQ(measure[0], measure[1]) << depth;
            EXPECT_GT(measure[0], 0.0) << depth;
            // The whole image is compared, not just the sampled pixels, so both paths have to
            // write the same differences where no sample asks for them.
            EXPECT_EQ(std::memcmp(diff[0].pixels, diff[1].pixels, sizeof(float) * diff[0].elementCount()), 0) << depth;
        }
    }
}

// Heap bytes in use over all arenas, mapped blocks too.
long heapInUse()
{
#if defined(__GLIBC__)
    const struct mallinfo2 m = mallinfo2();
    // Large blocks are mapped on their own and are not part of the arena figure, so the two have
    // to be added. Without glibc the function returns -1, and the test takes a negative value as a
    // reason to skip.
    return static_cast<long>(m.uordblks + m.hblkhd);
#else
    return -1;
#endif
}

// The matchers keep the runs of the sample lists they measure, per thread:
// a few megabytes at most whatever the patterns (a list of a 1000 x 1000
// pattern was kept whole, 8 MB, eight of them a thread), and a list measures
// the same kept or not, again or from another address.
TEST(TemplateMatch, TheSampleListsKeptPerThreadStayWithinAFewMegabytes)
{
    if (heapInUse() < 0)
        GTEST_SKIP() << "no heap figures here";
    // A pattern size and the spacing of its samples. With a step of 2 no sample has a neighbour,
    // so 1200 x 500 gives 300,000 runs of one pixel, the worst case for a store that keeps runs.
    struct Size {
        int w, h;
        int step; // every step-th pixel of a row
    };
    for (const Size& z : {Size{21, 21, 1}, Size{400, 400, 1}, Size{1000, 1000, 1}, Size{1200, 500, 2},
                          Size{300, 200, 1}, Size{1000, 1000, 1}}) {
        const std::string what = std::to_string(z.w) + " x " + std::to_string(z.h) + " step " + std::to_string(z.step);
        // The figure is taken before the inner block and compared after it, when the images and
        // lists have been freed. What remains is what the thread keeps, and that includes anything
        // grown in this round.
        const long before = heapInUse();
        {
            const ImageBuffer<float> search = makeFloat(z.w + 4, z.h + 4, 1, [](int x, int y, int) {
                return std::sin(0.37f * x) * 4.0f + std::cos(0.53f * y) * 2.0f;
            });
            const ImageBuffer<float> pattern =
                makeFloat(z.w, z.h, 1, [](int x, int y, int) { return std::cos(0.21f * x + 0.13f * y) * 3.0f; });
            SampleList samples;
            for (int y = 0; y < z.h; ++y)
                for (int x = 0; x < z.w; x += z.step)
                    samples.emplace_back(x, y);
            const int origin[2] = {1, 2};
            ImageBuffer<float> warped(z.w, z.h, 1), diff(z.w, z.h, 1);
            const auto measure = [&](const SampleList& list) {
                return warpAndDifferenceTranslate(pattern, search, origin, nullptr, vec({1.3, 0.6}), list, true, warped,
                                                  diff)
                    .first;
            };
            const double first = measure(samples);
            // The second call with the same list may use what the first one kept, and the copy has
            // equal contents at another address. Neither may change a bit of the result.
            EXPECT_EQ(measure(samples), first) << what;
            const SampleList elsewhere = samples;
            EXPECT_EQ(measure(elsewhere), first) << what;
            // The measure is the sum of the squared differences divided by the number of samples.
            // This check would catch kept runs that belong to another list, since those would
            // cover different pixels.
            double direct = 0;
            for (const SamplePoint& q : samples)
                direct += double(diff.at(q.first, q.second, 0)) * diff.at(q.first, q.second, 0);
            EXPECT_NEAR(first, direct / samples.size(), 1e-5 * direct / samples.size()) << what;
        }
        // All the measure made is freed but the runs it keeps.
        EXPECT_LT(heapInUse() - before, 5L << 20) << what;
    }
}

TEST(TemplateMatch, NaNStartAndFailedSolvesEndCleanly)
{
    const int origin[2] = {0, 0};
    std::string message;
    int iterations = -1;
    bool improved = true;
    // No samples: the start error is 0 / 0; LM fails rather than comparing NaN.
    PatternMatchState s = makeScene(shifted(21.3, 19.3), 41, 41, 81, 81, 1);
    MatchVector p = vec({21, 19});
    // The empty sample list makes the start error NaN. The solver must see this before its first
    // step: the message counts 0 iterations, the failure value is 1 and the start is returned.
    EXPECT_EQ(inverseCompositionalLMTemplateMatch<TranslateWarp>(s.patternLevels[0], {}, s.searchLevels[0], origin,
                                                                 nullptr, nullptr, p, 0.01, 0.01, s.warpedPattern,
                                                                 message, iterations, improved, 20),
              1.0);
    EXPECT_EQ(message, "After 0 iterations, we couldn't find a position with a better error than our starting "
                       "position.\n"
                       "         src_offset x, y: 0, 0 src_img w, h = 81, 81\n"
                       "         warp_img w, h = 41, 41\n");
    EXPECT_FALSE(improved);
    EXPECT_EQ(values(p), values(vec({21, 19})));

    // No texture at all: H is zero, so the Cholesky solve fails; the step is
    // zero and the run ends where it started.
    PatternMatchState stripes = makeScene(shifted(20, 20), 21, 21, 61, 61, 1);
    // Both images get the same value, so there is neither an error to reduce nor a gradient to
    // follow, and the matrix cannot be factored.
    for (ImageBuffer<float>* image : {&stripes.patternLevels[0], &stripes.searchLevels[0]})
        for (int y = 0; y < image->height; ++y)
            for (int x = 0; x < image->width; ++x)
                image->at(x, y, 0) = 50.0f;
    struct Case {
        int algorithm;
        const char* line;
    };
    for (const Case& c : {Case{InverseCompositional, "invComp: ERROR: solveLinearSystemCholesky failed.\n"},
                          Case{LucasKanade, "lk: ERROR: solveLinearSystemCholesky failed.\n"}}) {
        stripes.params = vec({20, 20});
        stripes.maxIter = 20;
        const LevelScale ls;
        // The solver's complaint goes to the diagnostic lines, not into the message. A failed
        // solve is treated as a step of zero, so the run still ends normally, after one iteration
        // and with its start.
        TrackerTest::DiagnosticLines notes;
        matchLevel<TranslateWarp>(c.algorithm, 0, origin, stripes, nullptr, ls, message, iterations, improved);
        EXPECT_EQ(notes.text(), c.line);
        EXPECT_EQ(iterations, 1);
        EXPECT_EQ(values(stripes.params), values(vec({20, 20})));
        EXPECT_TRUE(message.empty()) << message;
    }
}

namespace {

// The search shows K minus the pattern's texture where the pattern sits: the
// inverse-compositional step, taken from the pattern's gradients, then points
// uphill, so every step from the start is worse.
PatternMatchState invertedScene(float K)
{
    // Turning the search over keeps the position of the texture but reverses its slopes against
    // the pattern, so a step computed from the pattern's gradients has the wrong sign.
    PatternMatchState s = makeScene(shifted(20, 20), 41, 41, 81, 81, 1);
    for (long i = 0; i < s.searchLevels[0].elementCount(); ++i)
        s.searchLevels[0].pixels[i] = K - s.searchLevels[0].pixels[i];
    s.params = vec({20, 20});
    return s;
}

} // namespace

TEST(TemplateMatch, LMFailsWithTheNoBetterTextAfterNineRejectionsInARow)
{
    PatternMatchState s = invertedScene(1000.0f);
    const int origin[2] = {0, 0};
    std::string message;
    int iterations = -1;
    bool improved = true;
    // Epsilon is 0 and the limit is 100 iterations, so neither of them ends the run. It is the
    // growth of the damping, tenfold after each rejection, that does.
    MatchVector p = s.params;
    // Damping 0.01, 0.1, ... 1e6 rejected; the ninth rejection passes 1e6 in
    // the pass that has completed 8 iterations.
    EXPECT_EQ(inverseCompositionalLMTemplateMatch<TranslateWarp>(
                  s.patternLevels[0], s.patternSamples[0], s.searchLevels[0], origin, nullptr, nullptr, p, 0.0, 0.01,
                  s.warpedPattern, message, iterations, improved, 100),
              1.0);
    EXPECT_EQ(message, "After 8 iterations, we couldn't find a position with a better error than our starting "
                       "position.\n"
                       "         src_offset x, y: 0, 0 src_img w, h = 81, 81\n"
                       "         warp_img w, h = 41, 41\n");
    EXPECT_EQ(iterations, 8);
    EXPECT_FALSE(improved);
    EXPECT_EQ(values(p), values(vec({20, 20})));
}

TEST(TemplateMatch, ICRestoresAWorseEndWithItsWarning)
{
    PatternMatchState s = invertedScene(1000.0f);
    // One iteration is enough: its step goes uphill, and since this solver does not test a step
    // before taking it, the damage is seen only at the end.
    s.maxIter = 1;
    const int origin[2] = {0, 0};
    ImageBuffer<float> atStart, difference;
    atStart.allocate(41, 41, 1);
    difference.allocate(41, 41, 1);
    // The start is measured apart from the solver, which gives both the error that the end has to
    // exceed and the pixels that have to be restored.
    const double startError = warpAndDifferenceTranslate(s.patternLevels[0], s.searchLevels[0], origin, nullptr,
                                                         s.params, s.patternSamples[0], true, atStart, difference)
                                  .first;
    std::string message = "old";
    int iterations = -1;
    bool improved = true;
    const LevelScale ls;
    TrackerTest::DiagnosticLines notes;
    // Three things disagree on purpose after such a run: the error belongs to the rejected end,
    // the parameters and the warped image to the start. A caller tells this from a success by the
    // improved flag.
    const double e =
        matchLevel<TranslateWarp>(InverseCompositional, 0, origin, s, nullptr, ls, message, iterations, improved);
    EXPECT_EQ(notes.text(), "ic:   Warning: Computed location not better error than original location.\n");
    // The worse end error is returned, the start stands, and the warped image
    // shows the search at the start again.
    EXPECT_GT(e, startError);
    EXPECT_TRUE(message.empty());
    EXPECT_FALSE(improved);
    EXPECT_EQ(iterations, 1);
    EXPECT_EQ(values(s.params), values(vec({20, 20})));
    for (long i = 0; i < atStart.elementCount(); ++i)
        ASSERT_EQ(s.warpedPattern.pixels[i], atStart.pixels[i]) << i;
}

TEST(TemplateMatch, SmallPatternLevelsTakeImageGradientsInLMOnly)
{
    // One accepted LM step equals the damped solve built from the named
    // gradients and differs from the one built from the other kind.
    struct Case {
        int w, h;
        bool differences; // computeImageGradients (3, 1) rather than gaussFilter
    };
    const int origin[2] = {0, 0};
    // One side of 5 pixels is enough for the plain differences, whichever side it is. At 6 x 6 the
    // Gaussian gradients are used, so the change lies between 5 and 6 on the shorter side.
    for (const Case& c : {Case{5, 9, true}, Case{9, 5, true}, Case{5, 5, true}, Case{6, 6, false}}) {
        PatternMatchState s = makeScene(shifted(10.3, 10.2), c.w, c.h, c.w + 20, c.h + 20, 1);
        const MatchVector start = vec({10, 10});
        // Rebuilds one solver iteration by hand: pattern gradients, steepest-descent images, H and
        // its diagonal, the error at the start, then the damped solve.
        auto stepWith = [&](bool differences) {
            const ImageBuffer<float>& pattern = s.patternLevels[0];
            ImageBuffer<float> gx, gy, warped, error, sd;
            if (differences) {
                computeImageGradients(pattern, gx, gy, 3.0f, 1.0f);
            } else {
                gaussFilter(pattern, gx, 1, 3, 1.0);
                gaussFilter(pattern, gy, 2, 3, 1.0);
            }
            sd.allocate(c.w, c.h, 2);
            steepestDescent<TranslateWarp>(gx, gy, nullptr, nullptr, vec({0, 0}), sd);
            MatchMatrix H, D;
            accumulateHessianAndDiagonal(sd, s.patternSamples[0], 2, 1, H, D);
            warped.allocate(c.w, c.h, 1);
            error.allocate(c.w, c.h, 1);
            warpAndDifferenceTranslate(pattern, s.searchLevels[0], origin, nullptr, start, s.patternSamples[0], true,
                                       warped, error);
            MatchVector b(2), work, sv;
            accumulateSteepestDescentUpdate(sd, s.patternSamples[0], 2, error, b);
            // 0.01 is the same first damping that the solver is given below. The results are
            // compared exactly, so the sum, the SVD solve and its 1e-6 limit have to match what
            // the solver does.
            MatchMatrix A = H + 0.01 * D;
            int rank = 0;
            EXPECT_EQ(solveLinearSystemSVD(A, b, work, sv, rank, 1e-6), 0);
            MatchVector next = start;
            // The solution is the increment of the pattern, so its inverse is applied to the
            // parameters. For a translation that is a plain change of sign.
            next[0] = start[0] + -b[0];
            next[1] = start[1] + -b[1];
            return next;
        };
        MatchVector p = start;
        std::string message;
        int iterations;
        bool improved = false;
        inverseCompositionalLMTemplateMatch<TranslateWarp>(s.patternLevels[0], s.patternSamples[0], s.searchLevels[0],
                                                           origin, nullptr, nullptr, p, 0.0, 0.01, s.warpedPattern,
                                                           message, iterations, improved, 1);
        // If the single step were rejected, the parameters would still be the start and the
        // comparisons below would say nothing about the gradients.
        ASSERT_TRUE(improved) << c.w << " x " << c.h << ": " << message;
        EXPECT_EQ(values(p), values(stepWith(c.differences))) << c.w << " x " << c.h;
        // The other kind of gradient must lead elsewhere, which proves that the equality above can
        // tell the two apart.
        EXPECT_NE(values(p), values(stepWith(!c.differences))) << c.w << " x " << c.h;
    }
}

TEST(TemplateMatch, DriverGoesOnFromAStartOutsideTheCoarsestLevel)
{
    // (39, 20) fits the 81 x 81 search at full resolution but its right-hand
    // corners leave the coarse level's margin.
    PatternMatchState s = makeScene(shifted(38.4, 20.3), 41, 41, 81, 81, 2, 0, 0, 2);
    s.params = vec({39, 20});
    const ImageBuffer<float>& coarse = s.patternLevels[1];
    // The factor is taken from the real level width, because 41 does not halve evenly. At full
    // resolution the start is just inside: 39 + 40 = 79 is the last column the margin of an 81
    // wide search allows.
    const double f = 41.0 / coarse.width;
    const LevelScale ls{nullptr, float(f), float(f), float(1 / f), float(1 / f)};
    const int origin[2] = {0, 0};
    MatchVector grid = s.params;
    ImageBuffer<float> warped;
    // The grid refuses the start with width x height x 2 channels and leaves the parameters alone.
    // This is the state from which the driver below has to carry on.
    EXPECT_EQ(gridSearchTranslate(coarse, s.patternSamples[1], s.searchLevels[1], origin, ls, grid, f, f, warped),
              double(coarse.width) * coarse.height * 2);
    EXPECT_EQ(values(grid), values(s.params));

    std::string message = "old";
    int iterations;
    bool failed = true;
    // A coarse level that cannot be used is not a failure of the whole match. The full-resolution
    // run starts from the untouched (39, 20) and covers the remaining 0.6 pixels.
    const double e = matchPatternTranslate(InverseCompositionalLM, s, nullptr, message, iterations, &failed);
    EXPECT_TRUE(message.empty());
    EXPECT_FALSE(failed);
    EXPECT_LT(e, 1.0);
    EXPECT_NEAR(s.params[0], 38.4, 0.05);
    EXPECT_NEAR(s.params[1], 20.3, 0.05);
}

TEST(TemplateMatch, TheCentreMovesOnlyWithTheTranslation)
{
    // At the centre the turn and the scale have nothing to act on, so the result is the
    // translation alone: 20 + 1.5 = 21.5 and 20.5 - 2.25 = 18.25. This is what lets tx and ty be
    // read as the position of the centre.
    const Point2f centre{20.0f, 20.5f};
    for (double angle : {0.0, 0.3, -2.0, 7.0})
        for (double s : {0.0, 0.25}) {
            const MatchVector tr = vec({1.5, -2.25, angle}), trs = vec({1.5, -2.25, s, angle});
            for (const Point2f& at :
                 {warpPointTranslateRotate(centre, centre, tr), warpPointTranslateRotateScale(centre, centre, trs)}) {
                EXPECT_FLOAT_EQ(at.first, 21.5f) << angle << " " << s;
                EXPECT_FLOAT_EQ(at.second, 18.25f) << angle << " " << s;
            }
        }
    Point2f out;
    // This fixes the sense of the angle: a quarter turn takes the point one to the right of the
    // centre to the point one above it in y, from (21, 20.5) to (20, 21.5).
    warpPointTranslateRotate(centre, {21.0f, 20.5f}, vec({0, 0, Quennel::Base::kPi / 2}), out);
    EXPECT_NEAR(out.first, 20.0f, 1e-6);
    EXPECT_NEAR(out.second, 21.5f, 1e-6);
}

TEST(TemplateMatch, ADepthMismatchWritesNothingIntoTheWarpedImage)
{
    PatternMatchState s = threeChannelsAgainstSix();
    // A larger warped image than any level needs: all of it is a guard band.
    s.warpedPattern.allocate(12, 12, 6);
    for (long i = 0; i < s.warpedPattern.elementCount(); ++i)
        s.warpedPattern.pixels[i] = -7.0f;
    for (int algorithm : {InverseCompositionalLM, InverseCompositional, LucasKanade}) {
        std::string message;
        int iterations = 0;
        bool failed = false;
        matchPatternTranslate(algorithm, s, nullptr, message, iterations, &failed);
        EXPECT_TRUE(failed);
        ASSERT_EQ(s.warpedPattern.elementCount(), 12 * 12 * 6);
        for (long i = 0; i < s.warpedPattern.elementCount(); ++i)
            ASSERT_EQ(s.warpedPattern.pixels[i], -7.0f) << algorithm << " " << i;
    }
}

namespace {

// The search shows the pattern's texture moved right by d at a quarter or a
// tenth of its contrast: Lucas-Kanade's first step then overshoots by the
// inverse of the contrast.
PatternMatchState faintScene(double contrast, double d)
{
    // Scaling the search also scales its gradients, from which this solver computes its step,
    // while the pattern keeps its full contrast. That mismatch is what makes the step too long.
    PatternMatchState s = makeScene(shifted(20 + d, 20), 41, 41, 81, 81, 1);
    for (long i = 0; i < s.searchLevels[0].elementCount(); ++i)
        s.searchLevels[0].pixels[i] *= static_cast<float>(contrast);
    s.params = vec({20, 20});
    return s;
}

} // namespace

TEST(TemplateMatch, LKRestoresAWorseEndWithItsWarning)
{
    PatternMatchState s = faintScene(0.25, 0.6);
    s.maxIter = 1;
    const int origin[2] = {0, 0};
    ImageBuffer<float> atStart;
    atStart.allocate(41, 41, 1);
    // The search is warped to the start without the solver, as the image that has to be in place
    // again once the worse end is discarded.
    warpImage<TranslateWarp>(s.searchLevels[0], origin, atStart, nullptr, nullptr, s.params);
    std::string message = "old";
    int iterations = -1;
    bool improved = true;
    const LevelScale ls;
    TrackerTest::DiagnosticLines notes;
    matchLevel<TranslateWarp>(LucasKanade, 0, origin, s, nullptr, ls, message, iterations, improved);
    EXPECT_EQ(notes.text(), "lk:   Warning: Computed location not better error than original location.\n");
    EXPECT_TRUE(message.empty());
    EXPECT_FALSE(improved);
    EXPECT_EQ(values(s.params), values(vec({20, 20})));
    for (long i = 0; i < atStart.elementCount(); ++i)
        ASSERT_EQ(s.warpedPattern.pixels[i], atStart.pixels[i]) << i;
}

TEST(TemplateMatch, LKTakesItsQuarterStepWhateverItsError)
{
    // At a tenth of the contrast the first step goes ten times too far; its
    // half and its quarter are worse than the start too, and the quarter is
    // where the second step is solved. The run ends worse and restores the
    // start, but returns the error where that second step led.
    PatternMatchState s = faintScene(0.1, 0.3);
    const ImageBuffer<float>& pattern = s.patternLevels[0];
    const ImageBuffer<float>& search = s.searchLevels[0];
    const SampleList& samples = s.patternSamples[0];
    const int origin[2] = {0, 0};
    ImageBuffer<float> sgx, sgy, wgx, wgy, sd, warped, error;
    // Lucas-Kanade takes its gradients from the search, not from the pattern. They are computed
    // once and then warped to the current position for each step.
    computeImageGradients(search, sgx, sgy, 3.0f, 1.0f);
    for (ImageBuffer<float>* image : {&wgx, &wgy, &warped, &error})
        image->allocate(41, 41, 1);
    sd.allocate(41, 41, 2);
    // Besides returning the error this fills the shared warped and error images, which the next
    // lambda reads.
    auto errorAt = [&](const MatchVector& p) {
        return warpAndDifferenceTranslate(pattern, search, origin, nullptr, p, samples, false, warped, error).first;
    };
    // The error image must belong to p, so it is measured again first; the last call may have been
    // for another position. The increment is returned unapplied, since the caller also needs its
    // half and its quarter.
    auto stepAt = [&](const MatchVector& p) {
        errorAt(p);
        warpImage<TranslateWarp>(sgx, origin, wgx, nullptr, nullptr, p);
        warpImage<TranslateWarp>(sgy, origin, wgy, nullptr, nullptr, p);
        steepestDescent<TranslateWarp>(wgx, wgy, nullptr, nullptr, p, sd);
        MatchMatrix H;
        accumulateHessian(sd, samples, 2, 1, H);
        MatchVector dp(2);
        accumulateSteepestDescentUpdate(sd, samples, 2, error, dp);
        EXPECT_EQ(solveLinearSystemCholesky(H, dp), 0);
        return dp;
    };
    const MatchVector start = s.params;
    const double startError = errorAt(start);
    MatchVector dp = stepAt(start);
    // The trials are the full step, then half of it taken back, then half of that: for a step of 4
    // the offsets are 4, 2 and 1. The order of these operations is kept as it is because the final
    // error is compared exactly.
    MatchVector p = start + dp;
    EXPECT_GT(errorAt(p), startError);
    dp *= 0.5;
    p -= dp;
    EXPECT_GT(errorAt(p), startError);
    dp *= 0.5;
    p -= dp;
    EXPECT_GT(errorAt(p), startError);
    // The second step is solved at the quarter position although that is worse than the start.
    // Stopping or going back there would give a different end.
    const MatchVector end = p + stepAt(p);

    s.maxIter = 2;
    s.epsilon = 0.0;
    std::string message;
    int iterations = -1;
    bool improved = true;
    const LevelScale ls;
    TrackerTest::DiagnosticLines notes;
    const double e = matchLevel<TranslateWarp>(LucasKanade, 0, origin, s, nullptr, ls, message, iterations, improved);
    EXPECT_EQ(iterations, 2);
    // The returned error is that of the end after the second step, while the parameters are the
    // start's. It is computed with the same measure, so it must be equal to the bit.
    EXPECT_EQ(e, errorAt(end));
    EXPECT_EQ(values(s.params), values(start));
}

TEST(TemplateMatch, RestartsRunInTheirOrderAndEndAtAFailedOne)
{
    // Every Lucas-Kanade run of the faint scene ends worse and prints its
    // warning, so the lines count the runs. A search origin that puts the
    // start on the left or the top margin makes the (-1, 0) or the (0, -1)
    // restart start outside: it fails and ends the restarts there.
    struct Case {
        int originX, originY;
        int runs; // the first run and the restarts before the failed one
    };
    // With the origin at 19 the margin begins at 20, right where the start is, so a shift of -1
    // falls outside. In x that is the first restart, leaving 1 run; in y it is the second, leaving
    // 2. With both origins at 0 all five runs fit.
    for (const Case& c : {Case{19, 0, 1}, Case{0, 19, 2}, Case{0, 0, 5}}) {
        PatternMatchState s = makeScene(shifted(20.3, 20.3), 41, 41, 81, 81, 1, c.originX, c.originY);
        for (long i = 0; i < s.searchLevels[0].elementCount(); ++i)
            s.searchLevels[0].pixels[i] *= 0.1f;
        s.params = vec({20, 20});
        s.maxIter = 1;
        // What each run from the start and its four neighbours gives alone.
        const int shifts[5][2] = {{0, 0}, {-1, 0}, {0, -1}, {1, 0}, {0, 1}};
        double best = 0;
        MatchVector bestParams;
        const int origin[2] = {c.originX, c.originY};
        for (int k = 0; k < c.runs; ++k) {
            // Each run works on its own copy, so neither the parameters nor the warped image of
            // one can influence the next.
            PatternMatchState alone = s;
            alone.params[0] += shifts[k][0];
            alone.params[1] += shifts[k][1];
            std::string message;
            int iterations;
            bool improved;
            TrackerTest::DiagnosticLines notes;
            const double e = matchLevel<TranslateWarp>(LucasKanade, 0, origin, alone, nullptr, LevelScale(), message,
                                                       iterations, improved);
            ASSERT_TRUE(message.empty()) << k;
            ASSERT_FALSE(improved) << k;
            // An equal error does not replace an earlier run, which is the tie rule expected of
            // the driver.
            if (k == 0 || e < best) {
                best = e;
                bestParams = alone.params;
            }
        }
        std::string message;
        int iterations;
        bool failed = false;
        std::string out;
        double e;
        {
            TrackerTest::DiagnosticLines notes;
            e = matchPatternTranslate(LucasKanade, s, nullptr, message, iterations, &failed);
            out = notes.text();
        }
        std::string lines;
        for (int k = 0; k < c.runs; ++k)
            lines += "lk:   Warning: Computed location not better error than original location.\n";
        EXPECT_EQ(out, lines) << c.originX << ", " << c.originY;
        EXPECT_TRUE(message.empty());
        // One failed restart spoils the whole match: the caller gets 41 x 41 = 1681 and its own
        // parameters, even though earlier runs had ended normally.
        if (c.runs < 5) { // the failed restart's w x h and the entry parameters
            EXPECT_TRUE(failed);
            EXPECT_EQ(e, 41.0 * 41.0);
            EXPECT_EQ(values(s.params), values(vec({20, 20})));
        } else { // the lowest error of the five, the earlier on a tie
            EXPECT_FALSE(failed);
            EXPECT_EQ(e, best);
            EXPECT_EQ(values(s.params), values(bestParams));
        }
    }
}

TEST(TemplateMatch, LMLevelPreparationKeptOnlyForTheSameInputs)
{
    // One preparation record carried through runs whose pattern, samples,
    // centre and level scale change in turn: every run gives the bits of a
    // run with none, so a record made for other inputs is never reused.
    PatternMatchState a = makeScene(rotateScale(0.05, 1.0, 20.6, 20.3, 10, 10), 21, 21, 61, 61, 1, 0, 0, 3);
    // The second scene has the same sizes and depth as the first and then other pixel values, so a
    // record recognised by its shape alone would be taken for the wrong pattern.
    PatternMatchState b = makeScene(rotateScale(-0.04, 1.0, 19.2, 21.1, 10, 10), 21, 21, 61, 61, 1, 0, 0, 3);
    for (int i = 0; i < b.patternLevels[0].elementCount(); ++i)
        b.patternLevels[0].pixels[i] *= 1.5f; // same shape, other values
    SampleList fewer = a.patternSamples[0];
    fewer.resize(fewer.size() / 2);
    const float centreA[2] = {10, 10}, centreB[2] = {9, 11};
    const LevelScale half{centreA, 2.0f, 2.0f, 0.5f, 0.5f};
    // The first two runs are identical, so the second one may use the record. The following ones
    // change the pattern, the samples, the centre and the level scale, and the last goes back to
    // the first scene, whose data the record no longer holds.
    struct Run {
        const PatternMatchState* scene;
        const SampleList* samples;
        const float* centre;
        const LevelScale* ls;
    } runs[] = {{&a, &a.patternSamples[0], centreA, nullptr}, {&a, &a.patternSamples[0], centreA, nullptr},
                {&b, &b.patternSamples[0], centreA, nullptr}, {&b, &fewer, centreA, nullptr},
                {&b, &b.patternSamples[0], centreB, nullptr}, {&b, &b.patternSamples[0], centreB, &half},
                {&a, &a.patternSamples[0], centreA, nullptr}};
    // The record lives outside the loop and is handed to each second call. The first call of a
    // pair gets none and has to prepare everything itself.
    LevelPrep kept;
    for (const Run& r : runs) {
        const PatternMatchState& s = *r.scene;
        const int origin[2] = {0, 0};
        MatchVector p1 = vec({20, 20, 0}), p2 = p1;
        ImageBuffer<float> w1, w2;
        std::string m1, m2;
        int i1 = 0, i2 = 0;
        bool g1 = false, g2 = false;
        const double e1 = inverseCompositionalLMTemplateMatch<TranslateRotateWarp>(
            s.patternLevels[0], *r.samples, s.searchLevels[0], origin, r.centre, r.ls, p1, 0.001, 0.01, w1, m1, i1, g1,
            20);
        const double e2 = inverseCompositionalLMTemplateMatch<TranslateRotateWarp>(
            s.patternLevels[0], *r.samples, s.searchLevels[0], origin, r.centre, r.ls, p2, 0.001, 0.01, w2, m2, i2, g2,
            20, &kept);
        // Error, message, iteration count, parameters and warped pixels are compared exactly,
        // since a wrong gradient or matrix may change just the last digits.
        EXPECT_EQ(e1, e2);
        EXPECT_EQ(m1, m2);
        EXPECT_EQ(i1, i2);
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(p1[k], p2[k]);
        ASSERT_EQ(w1.elementCount(), w2.elementCount());
        for (long k = 0; k < w1.elementCount(); ++k)
            ASSERT_EQ(w1.pixels[k], w2.pixels[k]) << k;
    }
}

TEST(TemplateMatch, RefineIsTheDriverWhereItsFullResolutionRunImproves)
{
    // Starts a fraction of a pixel off a known warp, of every warp type:
    // the same walk, bit for bit, as the warp's own driver.
    struct Case {
        const char* name;
        int warp;
        Matcher match;
        SceneWarp scene;
        MatchVector start;
    };
    const double tx = 21.3, ty = 19.3;
    const Case cases[] = {
        {"translate", 0, matchPatternTranslate, shifted(tx, ty), vec({21.1, 19.45})},
        {"translate/rotate", 1,
         [](int a, PatternMatchState& s, const void* c, std::string& m, int& i, bool* f) {
             return matchPatternTranslateRotate(a, s, c, m, i, 0, f);
         },
         rotateScale(2 * kDeg, 1, tx, ty, 20, 20), vec({21.2, 19.4, 1.5 * kDeg})},
        {"translate/scale", 2,
         [](int a, PatternMatchState& s, const void* c, std::string& m, int& i, bool* f) {
             return matchPatternTranslateScale(a, s, c, m, i, 0, f);
         },
         rotateScale(0, 1.02, tx, ty, 20, 20), vec({21.4, 19.2, 0.015})},
        {"translate/rotate/scale", 3, matchPatternTranslateRotateScale, rotateScale(2 * kDeg, 1.02, tx, ty, 20, 20),
         vec({21.2, 19.2, 0.015, 1.5 * kDeg})},
        {"affine", 4, matchPatternAffine, affine(0, 0, 0.02, 0, tx, ty), vec({21.2, 19.4, 0, 0, 0.015, 0})},
    };
    for (const Case& c : cases) {
        PatternMatchState driven = makeScene(c.scene, 41, 41, 81, 81, 2);
        driven.params = c.start;
        // The copy is made after the start is set and before the driver runs, as the driver
        // rewrites the parameters and the scratch image.
        PatternMatchState refined = driven;
        std::string m1 = "stale", m2 = "stale";
        int i1 = -1, i2 = -1;
        bool f1 = true, f2 = true;
        const double e1 = c.match(InverseCompositionalLM, driven, kCentre, m1, i1, &f1);
        const double e2 = refineMatch(c.warp, InverseCompositionalLM, refined, kCentre, m2, i2, &f2);
        EXPECT_TRUE(m2.empty()) << c.name;
        EXPECT_FALSE(f2) << c.name;
        EXPECT_LT(e2, 1.0) << c.name;
        // Equality instead of a tolerance: as long as the full-resolution run finds something
        // better, refining has to take the same steps on both levels as the driver.
        EXPECT_EQ(e2, e1) << c.name;
        EXPECT_EQ(f2, f1) << c.name;
        EXPECT_EQ(i2, i1) << c.name;
        EXPECT_EQ(values(refined.params), values(driven.params)) << c.name;
        EXPECT_NEAR(refined.params[0], tx, 0.05) << c.name;
        EXPECT_NEAR(refined.params[1], ty, 0.05) << c.name;
    }

    // A warp type without a matcher fails, keeping the parameters.
    PatternMatchState other = makeScene(shifted(tx, ty), 41, 41, 81, 81, 2);
    other.params = vec({21, 19});
    std::string message = "stale";
    int iterations = 0;
    bool failed = false;
    // The numbers 0 to 4 have a matcher, 5 has none. The refusal looks like any other failure of a
    // driver: error 1, the flag set, the message cleared and the parameters untouched.
    EXPECT_EQ(refineMatch(5, InverseCompositionalLM, other, nullptr, message, iterations, &failed), 1.0);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(message.empty());
    EXPECT_EQ(values(other.params), values(vec({21, 19})));
}

TEST(TemplateMatch, RefineSkipsOnlyTheRestartsOfAFullResolutionRunThatFoundNothingBetter)
{
    // Every Lucas-Kanade run of the faint scene ends worse and prints its
    // warning, so the lines count the runs: the coarser level restarts as in
    // the driver, the full-resolution run keeps its start.
    for (int levels : {1, 2}) {
        PatternMatchState driven = makeScene(shifted(20.3, 20.3), 41, 41, 81, 81, levels);
        for (ImageBuffer<float>& level : driven.searchLevels)
            for (long i = 0; i < level.elementCount(); ++i)
                level.pixels[i] *= 0.1f;
        driven.params = vec({20, 20});
        driven.maxIter = 1;
        // Both copies are taken before anything runs, so that the driver, the refinement and the
        // single level run begin from the same start.
        PatternMatchState refined = driven;
        PatternMatchState alone = driven;
        // Each run leaves one warning line, so counting line ends counts the runs.
        const auto runs = [](const std::function<void()>& f) {
            TrackerTest::DiagnosticLines notes;
            f();
            const std::string text = notes.text();
            return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
        };
        std::string message;
        int iterations = 0;
        bool failed = true;
        const int drivenRuns =
            runs([&] { matchPatternTranslate(LucasKanade, driven, nullptr, message, iterations, &failed); });
        EXPECT_FALSE(failed) << levels;
        double e = 0;
        failed = true;
        const int refinedRuns =
            runs([&] { e = refineMatch(0, LucasKanade, refined, nullptr, message, iterations, &failed); });
        EXPECT_FALSE(failed) << levels;
        EXPECT_TRUE(message.empty()) << levels;
        // The difference is the four one-pixel restarts at full resolution. With one level that
        // leaves 1 of 5 runs; with two levels the coarser one still does its restarts in both
        // calls.
        EXPECT_EQ(refinedRuns, drivenRuns - 4) << levels;
        if (levels == 1) { // the one run's error at its restored start
            EXPECT_EQ(drivenRuns, 5);
            bool improved = true;
            const int origin[2] = {0, 0};
            const double first = matchLevel<TranslateWarp>(LucasKanade, 0, origin, alone, nullptr, LevelScale(),
                                                           message, iterations, improved);
            EXPECT_FALSE(improved);
            EXPECT_EQ(e, first);
            EXPECT_EQ(values(refined.params), values(vec({20, 20})));
        }
    }

    // A run that fails on a one-level pyramid still gets its restarts: a
    // start whose right-hand corners leave the search fails as in the driver.
    PatternMatchState driven = makeScene(shifted(38.4, 20.3), 41, 41, 81, 81, 1);
    // 45 + 40 = 85 is beyond column 79, the last one inside the margin, so the run at the given
    // start fails instead of ending worse. Refining must then behave as the driver does, in error,
    // flag and parameters.
    driven.params = vec({45, 20});
    PatternMatchState refined = driven;
    std::string m1, m2;
    int i1 = 0, i2 = 0;
    bool f1 = false, f2 = false;
    const double e1 = matchPatternTranslate(InverseCompositionalLM, driven, nullptr, m1, i1, &f1);
    const double e2 = refineMatch(0, InverseCompositionalLM, refined, nullptr, m2, i2, &f2);
    EXPECT_EQ(e2, e1);
    EXPECT_EQ(f2, f1);
    EXPECT_EQ(values(refined.params), values(driven.params));
}
