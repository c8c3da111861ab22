/*
 * Checks how analysis images are fetched: a half-size grey and alpha are made from a camera's
 * full-size colour and alpha, and then cached. FakeFetcher serves the pixels held in cameras and
 * counts its calls by what was asked for: both images, colour alone or alpha alone. The tests read
 * those counters to tell a cache hit from a new fetch, and compare pixels to check the resampling
 * and the clamping of alpha to [0, 1].
 */
#include <gtest/gtest.h>

#include "FakeFetcher.h"
#include "Panorama/SeamKernels.h"

namespace {

using namespace stitchtest;

// Camera 0 is the only one given pixels. gtest builds a new fixture for each test, so counters and
// cache start empty.
class AnalysisFetch : public StitchTest {
protected:
    void SetUp() override
    {
        StitchTest::SetUp();
        fetcher.cameras[0] = {random(Box(0, 0, 40, 20), 3, 1), random(Box(0, 0, 40, 20), 1, 2, -0.5f, 1.5f)};
    }
    FakeFetcher fetcher;
};

TEST_F(AnalysisFetch, RepeatedFetchUsesTheCacheAndAnotherSigmaRefetches)
{
    // An alpha well outside [0, 1] on both sides, so that the blur cannot
    // bring it back in by itself.
    fetcher.cameras[0].alpha = make(Box(0, 0, 40, 20), 1, [](int x, int, int) { return x < 20 ? -1.f : 2.f; });
    Image grey = blank(Box(0, 0, 20, 10), 1), alpha = blank(Box(0, 0, 20, 10), 1);
    ASSERT_TRUE(fetcher.fetchAnalysisImages(grey, alpha, 0, 0, 0.5f, 1.5f));
    EXPECT_EQ(fetcher.bothCalls, 1);
    // The grey is the channel mean resampled; the alpha is clamped.
    const Image& colour = fetcher.cameras[0].colour;
    Image mean = make(colour.box(), 1, [&](int x, int y, int) {
        return (at(colour, x, y, 0) + at(colour, x, y, 1) + at(colour, x, y, 2)) / 3.f;
    });
    Image expected = blank(grey.box(), 1);
    // Resampling the mean with the scale and sigma passed to the fetch gives the reference; the
    // tolerance below allows for float rounding.
    Qir::ImageStitcher::resampleLevel(mean, expected, 0.5f, 1.5f);
    EXPECT_LT(maxAbsDifference(grey, expected), 1e-5f);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x) {
            ASSERT_GE(at(alpha, x, y), 0.f);
            ASSERT_LE(at(alpha, x, y), 1.f);
        }
    EXPECT_EQ(at(alpha, 0, 5), 0.f);
    EXPECT_EQ(at(alpha, 19, 5), 1.f);

    Image grey2 = blank(grey.box(), 1), alpha2 = blank(grey.box(), 1);
    ASSERT_TRUE(fetcher.fetchAnalysisImages(grey2, alpha2, 0, 0, 0.5f, 1.5f));
    // The sum covers the three kinds of fetch, so 1 means that the repeated request did not reach
    // the camera in any form.
    EXPECT_EQ(fetcher.bothCalls + fetcher.colourCalls + fetcher.alphaCalls, 1);
    EXPECT_EQ(maxAbsDifference(grey2, grey), 0.f);
    // The cached alpha is the clamped one.
    EXPECT_EQ(maxAbsDifference(alpha2, alpha), 0.f);

    ASSERT_TRUE(fetcher.fetchAnalysisImages(grey2, alpha2, 0, 0, 0.5f, 3.f));
    EXPECT_EQ(fetcher.bothCalls, 2);
    EXPECT_GT(maxAbsDifference(grey2, grey), 1e-4f);
    // The new sigma replaced the entry: the old one is fetched again.
    ASSERT_TRUE(fetcher.fetchAnalysisImages(grey2, alpha2, 0, 0, 0.5f, 1.5f));
    EXPECT_EQ(fetcher.bothCalls, 3);
    // Another sub-input is another entry.
    ASSERT_TRUE(fetcher.fetchAnalysisImages(grey2, alpha2, 0, 1, 0.5f, 1.5f));
    EXPECT_EQ(fetcher.bothCalls, 4);
}

TEST_F(AnalysisFetch, OnlyTheMissingImageIsFetched)
{
    Image alpha = blank(Box(0, 0, 20, 10), 1), grey = blank(alpha.box(), 1);
    ASSERT_TRUE(fetcher.fetchAnalysisAlpha(alpha, 0, 2, 0.5f, 1.5f));
    EXPECT_EQ(fetcher.alphaCalls, 1);
    // The alpha of sub-input 2 is already cached, so just the colour is asked for and bothCalls
    // stays 0.
    ASSERT_TRUE(fetcher.fetchAnalysisImages(grey, alpha, 0, 2, 0.5f, 1.5f));
    EXPECT_EQ(fetcher.alphaCalls, 1);
    EXPECT_EQ(fetcher.colourCalls, 1);
    EXPECT_EQ(fetcher.bothCalls, 0);
    fetcher.clearAnalysisCache();
    ASSERT_TRUE(fetcher.fetchAnalysisAlpha(alpha, 0, 2, 0.5f, 1.5f));
    EXPECT_EQ(fetcher.alphaCalls, 2);
}

TEST_F(AnalysisFetch, FailedFetchesGiveFalse)
{
    Image grey = blank(Box(0, 0, 20, 10), 1), alpha = blank(grey.box(), 1);
    EXPECT_FALSE(fetcher.fetchAnalysisImages(grey, alpha, 3, 0, 0.5f, 1.5f));
    EXPECT_FALSE(fetcher.fetchAnalysisGrey(grey, 3, 0, 0.5f, 1.5f));
    // Nothing was cached for camera 0 in this test, so a cache hit cannot hide the failure.
    fetcher.failing.insert(0);
    EXPECT_FALSE(fetcher.fetchAnalysisAlpha(alpha, 0, 0, 0.5f, 1.5f));
    EXPECT_FALSE(fetcher.fetchAlphaClamped(alpha, 0, 0));
    EXPECT_FALSE(fetcher.fetchColourAndAlphaClamped(blank(Box(0, 0, 40, 20), 3), blank(Box(0, 0, 40, 20), 1), 0, 0));
}

TEST_F(AnalysisFetch, ClampedWrappersWriteIntoTheCallersPixels)
{
    // The images are const and still get written: the fetcher fills the pixels they refer to, so
    // the caller has to give them the right size beforehand.
    const Image colour = blank(Box(0, 0, 40, 20), 3), alpha = blank(Box(0, 0, 40, 20), 1);
    ASSERT_TRUE(fetcher.fetchColourAndAlphaClamped(colour, alpha, 0, 0));
    EXPECT_EQ(maxAbsDifference(colour, fetcher.cameras[0].colour), 0.f);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 40; ++x) {
            const float raw = at(fetcher.cameras[0].alpha, x, y);
            // Nothing is resampled at full size, so equality is exact: a raw -0.3 must come out as
            // 0, 1.2 as 1, and 0.4 unchanged.
            ASSERT_EQ(at(alpha, x, y), std::min(1.f, std::max(0.f, raw)));
        }
    const Image into = blank(colour.box(), 3);
    ASSERT_TRUE(fetcher.fetchColourInto(into, 0, 0));
    EXPECT_EQ(maxAbsDifference(into, fetcher.cameras[0].colour), 0.f);
}

} // namespace
