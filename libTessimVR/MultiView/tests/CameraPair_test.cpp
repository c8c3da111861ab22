/*
 * Checks how a camera pair gathers matches from shared tracks, estimates a homography and a
 * fundamental matrix, and chooses between them by a ratio. The number of tracks decides how far a
 * calculation gets: three leave the models alone, five allow only the homography, and larger sets
 * allow the comparison. The remaining tests cover the track filters, models taken from known
 * cameras, and swapping the two cameras. Matches point at features of the scene, so the scene is
 * declared before the pair and outlives it.
 */
#include "libTessimVR/MultiView/qnCameraPair.h"

#include "TwoViewFixtures.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Quennel::MultiView;
using TwoViewFixtures::TwoViewScene;

TEST(CameraPair, AdaptiveSampleCounts)
{
    struct Case {
        float ratio;
        int fundamental, homography;
    } cases[] = {{0.5f, 900, 200}, {0.7f, 100, 100}};
    // At a ratio of 0.5, seven good matches in one draw have the chance 1/128, four have 1/16, so
    // the fundamental matrix needs far more samples.
    for (const Case& k : cases) {
        EXPECT_EQ(CameraPair::sampleCount(7, k.ratio, 1), k.fundamental);
        EXPECT_EQ(CameraPair::sampleCount(4, k.ratio, 1), k.homography);
    }
    // Ratios of 0 and 1 give finite counts, and every worker draws at least once.
    for (float ratio : {0.0f, 1.0f, -3.0f, 7.0f})
        for (int s : {4, 7}) {
            const int n = CameraPair::sampleCount(s, ratio, 12);
            EXPECT_GE(n, 12) << ratio << " " << s;
            EXPECT_GT(n, 0);
        }
    // One worker would need 100 samples at this ratio; 150 workers raise that to one draw each.
    EXPECT_EQ(CameraPair::sampleCount(7, 0.7f, 150), 150);
}

TEST(CameraPair, FiveSharedTracksGiveOnlyAHomography)
{
    TwoViewScene scene(5, 0.0, 0.2, 0.0, 0.0);
    CameraPair pair(&scene.first, &scene.second);
    pair.calculate(true, 0.5f);
    EXPECT_FALSE(pair.fundamentalChosen);
    EXPECT_EQ(pair.gricRatio, 0.0);
    // Five matches suffice for the four-point homography but not for seven points, so the
    // fundamental matrix is the identity and the ratio 0, which means no comparison took place.
    EXPECT_EQ(pair.fundamental, Matrix33().set_identity());
    EXPECT_GT((pair.homography - vnl_matrix<double>(3, 3).set_identity()).frobenius_norm(), 0.1);
    EXPECT_EQ(pair.matches.size(), 5u);
}

TEST(CameraPair, ThreeSharedTracksLeaveEverythingButTheMatches)
{
    TwoViewScene scene(3, 0.3, 0.0, 0.0, 0.0);
    CameraPair pair(&scene.first, &scene.second);
    // A leftover match and values unlike the defaults, so that both the clearing of the list and
    // any unwanted write to the models show up.
    pair.matches.push_back(new FeatureMatch(scene.matches[0]->first, scene.matches[0]->second));
    pair.gricRatio = 7.0;
    pair.fundamentalChosen = true;
    pair.fundamental(0, 1) = 3.0;
    const Matrix33 F = pair.fundamental;
    pair.calculate(true, 0.5f);
    EXPECT_TRUE(pair.matches.empty());
    EXPECT_EQ(pair.gricRatio, 7.0);
    EXPECT_TRUE(pair.fundamentalChosen);
    EXPECT_EQ(pair.fundamental, F);
    EXPECT_EQ(pair.homography, vnl_matrix<double>(3, 3).set_identity());
    // Filled beforehand to show that the output is emptied even when there is nothing to return.
    std::vector<std::array<float, 4>> positions{{1, 2, 3, 4}};
    pair.getMatchPositions(positions);
    EXPECT_TRUE(positions.empty());
}

TEST(CameraPair, DisabledTracksCountOnlyWithUseAllTracks)
{
    TwoViewScene scene(12, 0.3, 0.0, 0.0, 0.0);
    scene.tracks[0]->enabled = false;
    scene.tracks[1]->userTrack = true;
    CameraPair pair(&scene.first, &scene.second);
    pair.calculate(true, 0.5f);
    // The disabled track is included here, and matches follow track order, so index 1 is the user
    // track.
    EXPECT_EQ(pair.matches.size(), 12u);
    EXPECT_TRUE(pair.matches[1]->userTrack);
    EXPECT_FALSE(pair.matches[0]->userTrack);
    pair.calculate(false, 0.5f);
    for (const FeatureMatch* m : pair.matches)
        EXPECT_NE(m->first, scene.tracks[0]->getFirstFeature());
    // The list may contain null entries, and the matches of the previous call must not survive.
    pair.calculateFromTracks({scene.tracks[0].get(), nullptr, scene.tracks[2].get()}, true, 0.5f);
    EXPECT_TRUE(pair.matches.empty()); // fewer than 7: nothing estimated
}

TEST(CameraPair, ChoosesTheHomographyForTurningAndTheFundamentalForMovingCameras)
{
    TwoViewScene turning(150, 0.0, 0.25, 0.3, 0.2);
    CameraPair nodal(&turning.first, &turning.second);
    nodal.calculate(false, 0.5f);
    EXPECT_FALSE(nodal.fundamentalChosen);
    // A ratio below 1 goes with the homography and one above 1 with the fundamental matrix.
    // Exactly 0 is excluded because it is also the value left when nothing was compared.
    EXPECT_GT(nodal.gricRatio, 0.0);
    EXPECT_LT(nodal.gricRatio, 1.0);
    // Only the homography's inliers stay, in the order they were gathered.
    ASSERT_FALSE(nodal.matches.empty());
    std::size_t last = 0;
    for (std::size_t i = 0; i < nodal.matches.size(); ++i) {
        const Feature* f = nodal.matches[i]->first;
        const auto it = std::find(turning.first.features.begin(), turning.first.features.end(), f);
        // A feature's place in the camera's list is also its index in the scene's genuine flags.
        // Strictly rising places prove both the order and the absence of duplicates.
        const std::size_t at = static_cast<std::size_t>(it - turning.first.features.begin());
        if (i > 0) {
            EXPECT_GT(at, last);
        }
        last = at;
        EXPECT_TRUE(turning.genuine[at]);
    }
    EXPECT_GE(nodal.matches.size(), turning.genuineMatches().size() * 9 / 10);

    TwoViewScene moving(150, 0.3, 0.05, 0.3, 0.2);
    CameraPair free(&moving.first, &moving.second);
    free.calculate(true, 0.5f);
    EXPECT_TRUE(free.fundamentalChosen);
    EXPECT_GT(free.gricRatio, 1.0);
    // This call, made with all tracks, keeps all 150 matches, unlike the filtered list above.
    EXPECT_EQ(free.matches.size(), 150u);
}

TEST(CameraPair, KnownCamerasGiveTheirModels)
{
    TwoViewScene scene(20, 0.3, 0.05, 0.0, 0.0);
    // Both projections have to be set before calculating. The expected matrix comes from the same
    // projections, which allows an exact comparison.
    scene.first.setNormalisedProjection(scene.P1);
    scene.second.setNormalisedProjection(scene.P2);
    CameraPair pair(&scene.first, &scene.second);
    pair.useKnownCameras = true;
    pair.calculate(true, 0.5f);
    Matrix33 expected;
    fundamentalFromCameras(expected, CameraMatrix(scene.P1), CameraMatrix(scene.P2));
    EXPECT_EQ(pair.fundamental, expected);
    EXPECT_TRUE(pair.fundamentalChosen);
}

TEST(CameraPair, SwapTwiceRestoresThePair)
{
    TwoViewScene scene(40, 0.3, 0.1, 0.3, 0.0);
    CameraPair pair(&scene.first, &scene.second);
    pair.calculate(true, 0.5f);
    const Matrix33 F = pair.fundamental;
    const vnl_matrix<double> H = pair.homography;
    // A copy, since swapping exchanges the two ends of the pair's own match.
    const FeatureMatch firstMatch = *pair.matches[0];
    pair.swap();
    EXPECT_EQ(pair.firstCamera, &scene.second);
    EXPECT_EQ(pair.matches[0]->first, firstMatch.second);
    // Exchanging the images transposes the fundamental matrix, which is lossless, but inverts the
    // homography. That is why F must return exactly and H only to within 1e-9.
    EXPECT_EQ(pair.fundamental, F.transpose());
    EXPECT_LT((pair.homography * H - vnl_matrix<double>(3, 3).set_identity()).frobenius_norm(), 1e-9);
    pair.swap();
    EXPECT_EQ(pair.firstCamera, &scene.first);
    EXPECT_EQ(pair.matches[0]->first, firstMatch.first);
    EXPECT_EQ(pair.fundamental, F);
    EXPECT_LT((pair.homography - H).frobenius_norm(), 1e-9);

    pair.homography.fill(0.0); // singular: the inverse is all zeros
    pair.swap();
    EXPECT_EQ(pair.homography.frobenius_norm(), 0.0);
}
