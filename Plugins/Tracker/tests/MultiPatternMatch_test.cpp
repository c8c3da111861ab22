/*
 * Tracks two patterns cut from one synthetic texture together in a single search image and checks
 * the positions found, the error value and the failure texts. A helper builds the complete state,
 * and each test then bends one part of it: the weights, the samples, the sizes or the parameter
 * counts. Some tests run the whole pyramid match, while others call the single-level functions
 * directly and must then supply what the full match would otherwise prepare, such as work images
 * of pattern size.
 */
#include <Tracker/TemplateMatch.h>

#include "MatchTestScenes.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Norv::Image;
using namespace TrackerTest;

namespace {

// Two key patterns cut from the same texture at (0, 0) and (8, 4) of the
// pattern frame; the search shows the texture moved by (tx, ty).
MultiPatternState twoKeys(double tx, double ty, double w0, double w1, int levels = 3)
{
    MultiPatternState set;
    set.patternCount = 2;
    set.levelCount = levels;
    set.weights = {w0, w1};
    const int offsets[2][2] = {{0, 0}, {8, 4}};
    const PatternMatchState scene = makeScene(shifted(tx, ty), 41, 41, 81, 81, levels);
    set.searchLevels = scene.searchLevels;
    for (int j = 0; j < 2; ++j) {
        std::vector<ImageBuffer<float>> pyramid;
        std::vector<SampleList> samples;
        for (int L = 0; L < levels; ++L) {
            const ImageBuffer<float>& level = scene.patternLevels[L];
            // Maps a pixel of this level back to full-size pattern coordinates, so coarse levels
            // sample the same stretch of texture. At width 41 the factor is 1.
            const double f = 41.0 / level.width;
            ImageBuffer<float> p;
            p.allocate(level.width, level.height, 1);
            SampleList list;
            for (int y = 0; y < p.height; ++y)
                for (int x = 0; x < p.width; ++x) {
                    p.at(x, y, 0) = sceneTexture(f * x + offsets[j][0], f * y + offsets[j][1]);
                    list.emplace_back(x, y);
                }
            pyramid.push_back(p);
            samples.push_back(list);
        }
        set.patternPyramids.push_back(pyramid);
        set.patternSamples.push_back(samples);
        set.searchOrigins.emplace_back(0, 0);
        // The start is 20 plus the key's offset on each axis, so the second key begins at (28,
        // 24). Both keys are then off by the same shift, (tx - 20, ty - 20).
        set.params.push_back(vec({20.0 + offsets[j][0], 20.0 + offsets[j][1]}));
    }
    set.params2 = set.params;
    // Creates the two work images without a size; tests that call the level functions themselves
    // allocate them first.
    set.workImages.resize(2);
    set.epsilon = 1e-4;
    set.maxIter = 50;
    return set;
}

} // namespace

TEST(MultiPatternMatch, TwoWeightedKeysFindTheShift)
{
    MultiPatternState set = twoKeys(20 + 2.25, 20 - 1.5, 0.7, 0.3);
    // The message and the flag start with the wrong values, so the checks below prove that a
    // successful match resets both.
    std::string message = "old";
    int iterations = 0;
    bool failed = true;
    const double e = matchPatternMultiple(InverseCompositionalLM, set, nullptr, message, iterations, 0, &failed);
    EXPECT_TRUE(message.empty());
    EXPECT_FALSE(failed);
    EXPECT_LT(e, 1.0);
    EXPECT_NEAR(set.params[0][0], 22.25, 0.05);
    EXPECT_NEAR(set.params[0][1], 18.5, 0.05);
    // The second key ends at the first key's place plus its offset: 22.25 + 8 = 30.25 and 18.5 + 4
    // = 22.5.
    EXPECT_NEAR(set.params[1][0], 30.25, 0.05);
    EXPECT_NEAR(set.params[1][1], 22.5, 0.05);
}

TEST(MultiPatternMatch, WeightsScaleFreelyAndZeroRemovesAPattern)
{
    // The second set has three times the weights of the first, 2.1 to 0.7 and 0.9 to 0.3. Equal
    // errors and positions mean that only the ratio of the weights counts.
    MultiPatternState a = twoKeys(21.6, 19.2, 0.7, 0.3), b = twoKeys(21.6, 19.2, 2.1, 0.9);
    std::string message;
    int iterations;
    const double ea = matchPatternMultiple(InverseCompositionalLM, a, nullptr, message, iterations);
    const double eb = matchPatternMultiple(InverseCompositionalLM, b, nullptr, message, iterations);
    EXPECT_NEAR(ea, eb, 1e-9 * (1 + ea));
    for (int j = 0; j < 2; ++j)
        for (int i = 0; i < 2; ++i)
            EXPECT_NEAR(a.params[j][i], b.params[j][i], 1e-9);

    // A zero weight: the second pattern's content does not matter.
    MultiPatternState c = twoKeys(21.6, 19.2, 1.0, 0.0), d = twoKeys(21.6, 19.2, 1.0, 0.0);
    // Overwrites every level of the second pattern with 0, 1000 and 2000 in turn, values that
    // would swamp the error if any share of them were counted.
    for (ImageBuffer<float>& level : d.patternPyramids[1])
        for (int i = 0; i < level.elementCount(); ++i)
            level.pixels[i] = 1000.0f * (i % 3);
    const double ec = matchPatternMultiple(InverseCompositionalLM, c, nullptr, message, iterations);
    const double ed = matchPatternMultiple(InverseCompositionalLM, d, nullptr, message, iterations);
    EXPECT_DOUBLE_EQ(ec, ed);
    EXPECT_EQ(values(c.params[0]), values(d.params[0]));

    // All weights 0: the error is 0.
    MultiPatternState z = twoKeys(21.6, 19.2, 0.0, 0.0, 1);
    std::vector<LevelScale> scales(2);
    std::vector<std::pair<int, int>> origins = {{0, 0}, {0, 0}};
    std::vector<ImageBuffer<float>> errors(2);
    for (int j = 0; j < 2; ++j) {
        // The warp is called directly here, so the work and error images need the 41 x 41 pattern
        // size beforehand.
        z.workImages[j].allocate(41, 41, 1);
        errors[j].allocate(41, 41, 1);
    }
    EXPECT_EQ(warpAndDifferenceMultiple(z, 0, origins, scales, false, errors), 0.0);
    // No samples: count 0 gives 0.
    z.weights = {1.0, 1.0};
    z.patternSamples[0][0].clear();
    z.patternSamples[1][0].clear();
    EXPECT_EQ(warpAndDifferenceMultiple(z, 0, origins, scales, false, errors), 0.0);
}

TEST(MultiPatternMatch, SearchAsLargeAsThePatternFailsAndRestoresTheStart)
{
    MultiPatternState set = twoKeys(20, 20, 0.5, 0.5, 1);
    for (int j = 0; j < 2; ++j) {
        set.searchOrigins[j] = {0, 0};
        set.params[j] = vec({0, 0});
    }
    // The search is now exactly as large as the pattern, which leaves no room for it to move in
    // any direction.
    set.searchLevels[0].allocate(41, 41, 1);
    for (int i = 0; i < set.searchLevels[0].elementCount(); ++i)
        set.searchLevels[0].pixels[i] = 1.0f;
    std::string message;
    int iterations;
    bool failed = false;
    // The error 1.0 goes with a failed match. The message stays empty here, so a caller has to
    // look at the flag to notice the failure.
    EXPECT_EQ(matchPatternMultiple(InverseCompositionalLM, set, nullptr, message, iterations, 0, &failed), 1.0);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(message.empty());
    EXPECT_EQ(values(set.params[1]), values(vec({0, 0})));
    // Other algorithms do no matching.
    EXPECT_EQ(matchPatternMultiple(LucasKanade, set, nullptr, message, iterations), 0.0);
}

TEST(MultiPatternMatch, LevelTexts)
{
    std::string message;
    int iterations = 0;
    // Starts as true so that the check after the area case shows the function clearing it.
    bool moved = true;
    const std::vector<std::pair<int, int>> origins = {{0, 0}, {0, 0}};
    const std::vector<LevelScale> scales(2);

    MultiPatternState depth = twoKeys(22, 19, 0.5, 0.5, 1);
    // Gives the second pattern two channels while the first has one; the text names the differing
    // depth first.
    depth.patternPyramids[1][0].allocate(41, 41, 2);
    EXPECT_EQ(inverseCompositionalLMTemplateMatchMultiple(depth, 0, origins, scales, 0.01, message, iterations, moved),
              1.0);
    EXPECT_EQ(message, "inverseCompositionalLMTemplateMatchMultiple: The depths of the supplied patterns are not all "
                       "the same (2 != 1). Track aborted.");

    MultiPatternState count = twoKeys(22, 19, 0.5, 0.5, 1);
    count.params[1] = vec({1, 2, 3});
    inverseCompositionalLMTemplateMatchMultiple(count, 0, origins, scales, 0.01, message, iterations, moved);
    EXPECT_EQ(message, "inverseCompositionalLMTemplateMatchMultiple: The no. of the params are not all the same "
                       "(3 != 2). Track aborted.");

    MultiPatternState area = twoKeys(22, 19, 0.5, 0.5, 1);
    // Only the width exceeds the search, 90 against 81, while the height of 41 fits. One side too
    // large is enough to abort.
    area.patternPyramids[1][0].allocate(90, 41, 1);
    inverseCompositionalLMTemplateMatchMultiple(area, 0, origins, scales, 0.01, message, iterations, moved);
    EXPECT_EQ(message, "inverseCompositionalLMTemplateMatch: The warped pattern area (90 x 41) for pattern idx: 1 is "
                       "bigger than the search area (81 x 81). This won't work. Track aborted.");
    EXPECT_FALSE(moved);

    // Only the start fits (search = pattern + 2): every step is lost.
    MultiPatternState tight = twoKeys(22, 19, 0.5, 0.5, 1);
    ImageBuffer<float> search;
    search.allocate(43, 43, 1);
    for (int y = 0; y < 43; ++y)
        for (int x = 0; x < 43; ++x)
            search.at(x, y, 0) = sceneTexture(x - 6.3, y - 4.6);
    tight.searchLevels[0] = search;
    tight.params = {vec({1, 1}), vec({1, 1})};
    tight.epsilon = 0;
    tight.maxIter = 100;
    for (ImageBuffer<float>& image : tight.workImages)
        image.allocate(41, 41, 1);
    const double e =
        inverseCompositionalLMTemplateMatchMultiple(tight, 0, origins, scales, 0.01, message, iterations, moved);
    EXPECT_EQ(e, 1.0);
    // The iteration number is taken from the output argument, which ties the text to the count the
    // function reports.
    EXPECT_EQ(message, "On iteration " + std::to_string(iterations) +
                           " the pattern got lost and ended off the search area.\n"
                           "         src_offsets x, y: (0, 0), (0, 0), \n"
                           "src_img w, h = 43, 43\n"
                           "         warp_imgs w, h = (41, 41), (41, 41), \n");
}
