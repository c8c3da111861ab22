#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <Norv/Image/Memory.h>

#include "../src/PairWaves.h"
#include "../src/StitcherJobs.h"
#include "FakeEstimator.h"
#include "FakeFetcher.h"
#include "Panorama/SeamKernels.h"
#include "Panorama/Stitcher.h"
#include "StitchTestSupport.h"

namespace {

using namespace stitchtest;
using namespace Qir::ImageStitcher;
using Qir::ImageProjection::eLatLong;

class StitcherTest : public StitchTest {
protected:
    // Lat-long cameras of w x h looking straight ahead (their pose is not
    // used by a lat-long lens), analysed at their own size: pair space and
    // camera space are the camera grid itself. Camera i's alpha covers
    // columns [from[i], to[i]).
    void rig(int w, int h, const std::vector<std::pair<int, int>>& columns)
    {
        std::vector<StitchCamera> cameras;
        fetcher.clearAnalysisCache(); // the engine does this in computeVectors
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const int from = columns[i].first, to = columns[i].second;
            fetcher.cameras[static_cast<int>(i)] = {
                make(Box(0, 0, w, h), 3,
                     [i](int x, int y, int c) { return 0.1f * (c + 1) + 0.01f * x + 0.02f * y + 0.05f * i; }),
                make(Box(0, 0, w, h), 1, [from, to](int x, int, int) { return x >= from && x < to ? 1.f : 0.f; })};
            StitchCamera camera(static_cast<int>(i), eLatLong);
            CameraParameters p;
            p.setProjectionType(eLatLong);
            camera.setCameraParameters(p);
            camera.setInputSize(w, h);
            cameras.push_back(camera);
        }
        stitcher.setCameras(cameras);
        stitcher.setAnalysisRegion(Box(0, 0, w, h));
        stitcher.setOutputRegion(Box(0, 0, w, h));
        stitcher.setProcessingDevice(cpu());
        stitcher.setOutputDevice(cpu());
        stitcher.setImageFetcher(&fetcher);
        stitcher.setMotionEstimator(&estimator);
        stitcher.setMinimumOverlap(3);
    }
    void pairs(const std::vector<std::pair<int, int>>& list)
    {
        std::vector<StitchCameraPair> p;
        for (const auto& ab : list)
            p.emplace_back(ab.first, ab.second, eLatLong);
        stitcher.setCameraPairs(p);
    }
    void setUpCameras()
    {
        std::vector<StitchCamera> cameras = stitcher.cameras();
        for (StitchCamera& c : cameras)
            stitcher.setUpCamera(c);
        stitcher.setCameras(cameras);
    }

    Stitcher stitcher;
    FakeFetcher fetcher;
    FakeEstimator estimator;
};

TEST_F(StitcherTest, FreshDefaultsAndSetters)
{
    Stitcher s;
    EXPECT_EQ(s.outputRegion(), Box(0, 0, 2048, 1024));
    EXPECT_EQ(s.analysisBox(), Box(0, 0, 2048, 1024));
    EXPECT_EQ(s.vectorInfo(), Qir::Image::Info(Box(0, 0, 2048, 1024), 2, Qir::Pixel::eFloat32));
    EXPECT_EQ(s.scalarInfo(), Qir::Image::Info(Box(0, 0, 2048, 1024), 1, Qir::Pixel::eFloat32));
    EXPECT_EQ(s.vectorDetail(), 1.0f);
    EXPECT_EQ(s.pyramidSigma(), 1.5f);
    EXPECT_EQ(s.minimumOverlap(), 20u);
    EXPECT_EQ(s.frame(), 1);
    EXPECT_EQ(s.vectorLimit(), 100.f);
    EXPECT_EQ(s.gaussianFactory().resampleMode(), 1);
    EXPECT_EQ(s.laplacianFactory().blurMethod(), 0);

    s.setOutputRegion(Box(0, 0, 640, 320));
    s.setVectorDetail(0.1f);
    EXPECT_EQ(s.analysisBox(), Box(0, 0, 205, 102));
    EXPECT_EQ(s.vectorInfo().box, Box(0, 0, 205, 102));
    s.setAnalysisRegion(Box(0, 0, 64, 32));
    EXPECT_EQ(s.vectorDetail(), 1.0f);
    EXPECT_EQ(s.scalarInfo().box, Box(0, 0, 64, 32));

    s.setTemporalWindow(-3);
    EXPECT_EQ(s.temporalWindow(), 0);
    s.setKeyFrames({30, 10, 20, 10});
    EXPECT_EQ(s.keyFrames(), (std::vector<int>{10, 10, 20, 30}));

    s.setBlendType(2);
    EXPECT_EQ(s.gaussianFactory().blurMethod(), 1);
    s.setBlendType(1);
    for (int mode : {s.gaussianFactory().resampleMode(), s.laplacianFactory().resampleMode()})
        EXPECT_EQ(mode, 1);
    EXPECT_EQ(s.gaussianFactory().blurMethod(), 0);
    EXPECT_EQ(s.laplacianFactory().blurMethod(), 0);
    s.setBlendType(0);
    EXPECT_EQ(s.gaussianFactory().resampleMode(), 0);
    EXPECT_EQ(s.laplacianFactory().resampleMode(), 0);
    EXPECT_EQ(s.gaussianFactory().blurMethod(), 0);
    s.setPyramidSigma(2.5f);
    EXPECT_EQ(s.laplacianFactory().sigma(), 2.5f);

    s.setPreProjected(true);
    EXPECT_TRUE(s.passThrough());
}

TEST_F(StitcherTest, KeyPositions)
{
    Stitcher s;
    s.setKeyFrames({10, 20});
    s.setFrame(15);
    EXPECT_EQ(s.keyPosition(0), 1);
    EXPECT_EQ(s.keyPosition(1), 2);
    EXPECT_EQ(s.keyPosition(2), 0);
    s.setFrame(20);
    EXPECT_EQ(s.keyPosition(1), 1);
}

TEST_F(StitcherTest, SetImageCacheDropsFramesOutsideItsRange)
{
    ImageCache cache(cpu());
    const Image im = filled(Box(0, 0, 1, 1), 1, 1.f);
    for (int f : {4, 5, 9, 10})
        cache.insert(f, "k", 1, im);
    Stitcher s;
    s.setImageCache(&cache, 5, 9);
    Image out = blank(im.box(), 1);
    EXPECT_FALSE(cache.find(4, "k", 1, out));
    EXPECT_TRUE(cache.find(5, "k", 1, out));
    EXPECT_TRUE(cache.find(9, "k", 1, out));
    EXPECT_FALSE(cache.find(10, "k", 1, out));
}

TEST_F(StitcherTest, JobsRefuseWithoutWhatTheyNeed)
{
    rig(24, 12, {{0, 24}});
    const CameraSet all{0};
    Image out = blank(Box(0, 0, 24, 12), 4);
    struct Case {
        const char* what;
        std::function<void(Stitcher&)> spoil;
        bool prepare, vectors, stitchOk, render;
    } cases[] = {
        {"no processing device", [](Stitcher& s) { s.setProcessingDevice(nullptr); }, false, false, false, true},
        {"no output device", [](Stitcher& s) { s.setOutputDevice(nullptr); }, false, false, false, true},
        {"no fetcher", [](Stitcher& s) { s.setImageFetcher(nullptr); }, false, false, false, true},
        {"no estimator", [](Stitcher& s) { s.setMotionEstimator(nullptr); }, true, false, true, true},
        {"another output box", [](Stitcher& s) { s.setOutputRegion(Box(0, 0, 24, 11)); }, true, true, false, true},
        {"pass-through", [](Stitcher& s) { s.setPassThrough(true); }, false, false, true, false},
    };
    for (const Case& k : cases) {
        Stitcher good = stitcher;
        ASSERT_TRUE(good.prepareCameras(all));
        Stitcher s = good; // cameras already prepared: stitch and render depend only on the spoiled item
        k.spoil(s);
        EXPECT_EQ(s.stitch(all, out), k.stitchOk) << k.what;
        EXPECT_EQ(s.renderCamera(0, out), k.render) << k.what;
        EXPECT_EQ(s.prepareCameras(all), k.prepare) << k.what;
        EXPECT_EQ(s.computeVectors(all, all), k.vectors) << k.what;
    }
}

TEST_F(StitcherTest, OverlapMustExceedTheMinimumBothWays)
{
    // Camera 0 columns 0-15, camera 1 columns 12-30 of 30 x 12: an overlap
    // 3 wide and 12 tall.
    struct Case {
        int minimum;
        bool accepted;
    } cases[] = {{3, false}, {2, true}, {12, false}, {11, false}};
    for (const Case& k : cases) {
        rig(30, 12, {{0, 15}, {12, 30}});
        pairs({{0, 1}});
        stitcher.setMinimumOverlap(static_cast<std::uint64_t>(k.minimum));
        setUpCameras();
        ASSERT_TRUE(stitcher.setUpPairs(0, {0, 1}));
        const StitchCameraPair& p = stitcher.cameraPairs()[0];
        if (k.accepted && k.minimum == 2) {
            EXPECT_EQ(p.overlapBox(), Box(12, 0, 15, 12));
            EXPECT_EQ(p.roles(), 1);
        } else {
            EXPECT_TRUE(p.overlapBox().empty()) << k.minimum;
            EXPECT_EQ(p.roles(), 0);
        }
    }
    // Both ways one more than the minimum: accepted.
    rig(30, 12, {{0, 15}, {11, 30}});
    pairs({{0, 1}});
    stitcher.setMinimumOverlap(3);
    setUpCameras();
    ASSERT_TRUE(stitcher.setUpPairs(0, {0, 1}));
    EXPECT_EQ(stitcher.cameraPairs()[0].overlapBox(), Box(11, 0, 15, 12));
}

TEST_F(StitcherTest, VerticalOverlapPutsTheLeftCameraFirst)
{
    for (bool bRight : {true, false}) {
        if (bRight)
            rig(30, 12, {{0, 18}, {10, 30}});
        else
            rig(30, 12, {{10, 30}, {0, 18}});
        pairs({{0, 1}});
        setUpCameras();
        ASSERT_TRUE(stitcher.setUpPairs(0, {0, 1}));
        EXPECT_EQ(stitcher.cameraPairs()[0].forward(), bRight ? 1 : 0);
        EXPECT_EQ(stitcher.cameraPairs()[0].firstCamera(), bRight ? 0 : 1);
    }
}

TEST_F(StitcherTest, HorizontalOverlapPutsTheUpperCameraFirst)
{
    // Camera alphas over rows: an overlap band wider than it is tall.
    for (bool bBelow : {true, false}) {
        rig(30, 24, {{0, 30}, {0, 30}});
        const int rows[2][2] = {{0, 14}, {10, 24}};
        for (int i = 0; i < 2; ++i) {
            const int* r = rows[bBelow ? i : 1 - i];
            fetcher.cameras[i].alpha =
                make(Box(0, 0, 30, 24), 1, [r](int, int y, int) { return y >= r[0] && y < r[1] ? 1.f : 0.f; });
        }
        pairs({{0, 1}});
        setUpCameras();
        ASSERT_TRUE(stitcher.setUpPairs(0, {0, 1}));
        EXPECT_EQ(stitcher.cameraPairs()[0].overlapBox(), Box(0, 10, 30, 14));
        EXPECT_EQ(stitcher.cameraPairs()[0].firstCamera(), bBelow ? 0 : 1);
    }
}

TEST_F(StitcherTest, RoleMasks)
{
    // Cameras 0, 1, 2 overlap in turn; 3 overlaps nothing.
    rig(40, 12, {{0, 16}, {10, 26}, {20, 40}, {0, 0}});
    pairs({{0, 1}, {1, 2}, {2, 3}});
    setUpCameras();
    // Mono: pairs with a camera outside the vector set are not set up.
    fetcher.alphaCalls = 0;
    ASSERT_TRUE(stitcher.setUpPairs(0, {0, 1, 3}));
    EXPECT_EQ(stitcher.cameraPairs()[0].roles(), 1);
    EXPECT_EQ(stitcher.cameraPairs()[1].roles(), 0);
    EXPECT_EQ(stitcher.cameraPairs()[2].roles(), 0);
    EXPECT_EQ(fetcher.alphaCalls, 2);
    // Stereo: outside 2, chosen 6, else 3 (all cameras look the same way,
    // under 15 degrees apart: every valid pair is a candidate; each camera
    // picks a neighbour at a smaller longitude, which none has here).
    stitcher.setStereo(true);
    ASSERT_TRUE(stitcher.setUpPairs(0, {0, 1}));
    EXPECT_EQ(stitcher.cameraPairs()[0].roles(), 3);
    EXPECT_EQ(stitcher.cameraPairs()[1].roles(), 2);
    EXPECT_EQ(stitcher.cameraPairs()[2].roles(), 0);
}

TEST_F(StitcherTest, AnOverlapLostAtALaterKeyFrameInvalidatesThePair)
{
    rig(30, 12, {{0, 18}, {10, 30}});
    pairs({{0, 1}});
    // At the key frame after the frame (sub-input 2) camera 1 sees only
    // columns 20-30: no overlap with camera 0.
    struct LaterFetcher : FakeFetcher {
        bool fetchAlpha(Image& image, int camera, int sub) override
        {
            const bool ok = FakeFetcher::fetchAlpha(image, camera, sub);
            if (ok && camera == 1 && sub == 2)
                for (int y = 0; y < image.box().y1; ++y)
                    for (int x = 0; x < 20; ++x)
                        at(image, x, y) = 0.f;
            return ok;
        }
    } later;
    later.cameras = fetcher.cameras;
    stitcher.setImageFetcher(&later);
    stitcher.setKeyFrames({10, 20});
    stitcher.setFrame(10);
    setUpCameras();
    ASSERT_TRUE(stitcher.setUpPairs(0, {0, 1}));
    EXPECT_EQ(stitcher.cameraPairs()[0].roles(), 1);
    ASSERT_TRUE(stitcher.setUpPairs(1, {0, 1}));
    EXPECT_TRUE(stitcher.cameraPairs()[0].overlapBox().empty());
    EXPECT_EQ(stitcher.cameraPairs()[0].roles(), 0);
}

TEST_F(StitcherTest, StereoNeighboursByLongitude)
{
    struct Case {
        float lonA, latA, lonB, latB;
        bool candidate;
    } cases[] = {
        {0, 0, 60, 0, true}, {0, 0, 100, 0, false}, {0, 0, 10, 8, true}, {0, 0, 0, 40, false}, {170, 0, -150, 0, true}};
    for (const Case& k : cases) {
        std::vector<StitchCamera> cameras;
        for (int i = 0; i < 2; ++i) {
            StitchCamera c(i, eLatLong);
            CameraParameters p;
            // Longitude -yaw, latitude pitch.
            p.setRotation(i ? k.latB : k.latA, -(i ? k.lonB : k.lonA), 0.f);
            c.setCameraParameters(p);
            c.setInputSize(8, 8);
            c.setAnalysisScale(1.f);
            cameras.push_back(c);
        }
        Stitcher s;
        s.setCameras(cameras);
        StitchCameraPair pair(0, 1, eLatLong);
        pair.setOverlapBox(Box(0, 0, 4, 4));
        s.setCameraPairs({pair});
        const std::set<int> chosen = s.selectStereoPairs({0, 1});
        // B lies at the larger longitude (mod 360): B chooses A.
        EXPECT_EQ(chosen.size(), k.candidate ? 1u : 0u) << k.lonA << " " << k.lonB;
    }
    // A camera without a neighbour at a smaller longitude chooses none:
    // three cameras at 0, 60 and 120 with pairs (0, 1) and (1, 2): camera 0
    // chooses none, 1 chooses (0, 1), 2 chooses (1, 2).
    std::vector<StitchCamera> cameras;
    for (int i = 0; i < 3; ++i) {
        StitchCamera c(i, eLatLong);
        CameraParameters p;
        p.setRotation(0.f, -60.f * i, 0.f);
        c.setCameraParameters(p);
        c.setInputSize(8, 8);
        c.setAnalysisScale(1.f);
        cameras.push_back(c);
    }
    Stitcher s;
    s.setCameras(cameras);
    std::vector<StitchCameraPair> list{StitchCameraPair(0, 1, eLatLong), StitchCameraPair(1, 2, eLatLong)};
    for (StitchCameraPair& p : list)
        p.setOverlapBox(Box(0, 0, 4, 4));
    s.setCameraPairs(list);
    EXPECT_EQ(s.selectStereoPairs({0, 1, 2}), (std::set<int>{0, 1}));
    EXPECT_EQ(s.selectStereoPairs({0}), (std::set<int>{}));
}

TEST_F(StitcherTest, ProgressTextAndCacheKeys)
{
    Stitcher s;
    EXPECT_EQ(s.progressMessage(), "Computing Vectors");
    s.setKeyFrames({10});
    EXPECT_EQ(s.progressMessage(), "Computing Vectors [using frame 10] ");
    s.setKeyFrames({20, 10});
    EXPECT_EQ(s.progressMessage(), "Computing Vectors [using frames 10, 20] ");
    s.setKeyFrames({120});
    EXPECT_EQ(s.cameraKey(3, 0, "vectors"), "3,1,120vectors");
    StereoParameters eyes;
    eyes.setEyeSeparation(-0.2f);
    s.setStereoParameters(eyes);
    EXPECT_EQ(s.cameraKey(3, 0, "valid"), "3,0,120valid");
    s.setStereoParameters(StereoParameters());
    s.setKeyFrames({10});
    s.setStereo(true);
    StitchCameraPair pair(0, 1, eLatLong);
    pair.setOverlapBox(Box(5, 7, 45, 37));
    EXPECT_EQ(s.pairKey(pair, 0, 0, 0, "pairwiseVectors"), "0,1,[ 0, 0, 40, 30],0,10,0pairwiseVectorsStereo");
    s.setStereo(false);
    EXPECT_EQ(s.pairKey(pair, 0, 0, 1, "pairwiseValid"), "0,1,[ 0, 0, 40, 30],0,10,1pairwiseValidMono");
    pair.setRoles(2);
    s.setCameraPairs({pair, StitchCameraPair(2, 3, eLatLong)});
    EXPECT_EQ(s.pairListText(2), "(0,1)");
}

struct Progress : Qir::ProgressReporter::ProgressReporterI {
    std::vector<std::string> messages;
    std::vector<std::pair<double, double>> intervals;
    std::vector<double> fractions;
    void setProgressMessage(const std::string& m) override { messages.push_back(m); }
    void setProgressInterval(double a, double b) override { intervals.emplace_back(a, b); }
    void setProgressFraction(double f) override { fractions.push_back(f); }
    bool isInterrupted() override { return false; }
};

// A pair comes after every earlier pair that shares a camera with it; pairs
// of one wave share none, and a pair runs no later than it must.
TEST(PairWaves, APairWaitsForEveryEarlierPairSharingACamera)
{
    using Pairs = std::vector<std::pair<int, int>>;
    const struct {
        Pairs pairs;
        std::vector<int> waves;
    } cases[] = {
        {{}, {}},
        {{{0, 1}}, {0}},
        // Disjoint pairs all at once.
        {{{0, 1}, {2, 3}, {4, 5}}, {0, 0, 0}},
        // A chain through one camera, whichever side it is on.
        {{{0, 1}, {2, 0}, {0, 3}}, {0, 1, 2}},
        // The cube of views, camera by camera: twelve pairs in seven waves.
        {{{0, 1}, {0, 3}, {0, 4}, {0, 5}, {1, 2}, {1, 4}, {1, 5}, {2, 3}, {2, 4}, {2, 5}, {3, 4}, {3, 5}},
         {0, 1, 2, 3, 1, 3, 4, 2, 4, 5, 5, 6}},
        // A later pair may run before an earlier one it shares nothing with.
        {{{0, 1}, {1, 2}, {3, 4}}, {0, 1, 0}},
    };
    for (const auto& c : cases) {
        const std::vector<int> waves = Qir::ImageStitcher::detail::pairWaves(c.pairs);
        EXPECT_EQ(waves, c.waves) << c.pairs.size() << " pairs";
        for (std::size_t i = 0; i < c.pairs.size(); ++i)
            for (std::size_t j = 0; j < i; ++j) {
                const auto &a = c.pairs[i], &b = c.pairs[j];
                if (a.first == b.first || a.first == b.second || a.second == b.first || a.second == b.second) {
                    EXPECT_GT(waves[i], waves[j]) << i << " after " << j;
                }
            }
    }
}

// Every job runs once, on a thread below the count asked for; after all of
// them the lowest-numbered failure rethrows, one thread or several.
TEST(StitcherJobs, EveryJobRunsOnceAndTheFirstFailureRethrowsAfterAll)
{
    for (std::size_t threads : {1u, 4u}) {
        std::vector<std::atomic<int>> runs(40);
        std::atomic<bool> threadInRange{true};
        auto job = [&](std::size_t thread, std::size_t i) {
            threadInRange = threadInRange && thread < threads;
            ++runs[i];
            if (i == 31 || i == 17)
                throw std::runtime_error("job " + std::to_string(i));
        };
        try {
            Qir::ImageStitcher::detail::runJobs(runs.size(), threads, job);
            ADD_FAILURE() << "no failure reported, " << threads << " threads";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "job 17") << threads << " threads";
        }
        for (std::size_t i = 0; i < runs.size(); ++i)
            EXPECT_EQ(runs[i].load(), 1) << "job " << i << ", " << threads << " threads";
        EXPECT_TRUE(threadInRange);
    }
}

TEST_F(StitcherTest, WithoutKeyFramesNoEstimatesZeroVectorsWeightOne)
{
    rig(30, 12, {{0, 18}, {10, 30}});
    pairs({{0, 1}});
    Stitcher geometric = stitcher;
    ASSERT_TRUE(geometric.prepareCameras({0, 1}));
    Progress progress;
    stitcher.setProgressReporter(&progress);
    ASSERT_TRUE(stitcher.computeVectors({0, 1}, {0, 1}));
    EXPECT_TRUE(estimator.calls.empty());
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(maxAbsDifference(*stitcher.cameras()[i].vectors(), *geometric.cameras()[i].vectors()), 0.f);
        EXPECT_EQ(maxAbsDifference(*stitcher.cameras()[i].weight(), filled(Box(0, 0, 30, 12), 1, 1.f)), 0.f);
    }
    ASSERT_EQ(progress.messages, std::vector<std::string>{"Computing Vectors"});
    ASSERT_FALSE(progress.intervals.empty());
    EXPECT_EQ(progress.intervals.back(), std::make_pair(0.9, 1.0));
    EXPECT_EQ(progress.fractions.back(), 1.0);
}

TEST_F(StitcherTest, MonoEstimatesEachPairTwiceThroughCorrectedProjectors)
{
    rig(30, 12, {{0, 18}, {10, 30}});
    pairs({{0, 1}});
    stitcher.setKeyFrames({10, 20});
    stitcher.setFrame(15);
    estimator.script = [](int) { return std::array<float, 4>{1.f, 0.5f, -1.f, -0.5f}; };
    Progress progress;
    stitcher.setProgressReporter(&progress);
    ASSERT_TRUE(stitcher.computeVectors({0, 1}, {0, 1}));
    ASSERT_EQ(estimator.calls.size(), 4u); // two passes at each of two key frames
    // The second pass sees images moved by the first pass's vectors.
    EXPECT_GT(maxAbsDifference(estimator.calls[1].reference, estimator.calls[0].reference), 1e-4f);
    // Key 10 is before frame 15 (sub-input 1), key 20 after (2).
    for (int sub : fetcher.subInputs)
        EXPECT_TRUE(sub == 1 || sub == 2) << sub;
    EXPECT_EQ(progress.messages.front(), "Computing Vectors [using frames 10, 20] ");
    const double g = 0.45;
    ASSERT_GE(progress.intervals.size(), 7u);
    EXPECT_DOUBLE_EQ(progress.intervals[0].first, 0.0);
    EXPECT_DOUBLE_EQ(progress.intervals[0].second, 0.1 * g);
    EXPECT_DOUBLE_EQ(progress.intervals[1].second, 0.8 * g);
    EXPECT_DOUBLE_EQ(progress.intervals[2].second, g);
    EXPECT_DOUBLE_EQ(progress.intervals[3].first, g);
    EXPECT_EQ(progress.intervals.back(), std::make_pair(0.9, 1.0));

    // With a zero script the second pass sees the same images as the first.
    FakeEstimator still;
    Stitcher again = stitcher;
    again.setMotionEstimator(&still);
    ASSERT_TRUE(again.computeVectors({0, 1}, {0, 1}));
    ASSERT_EQ(still.calls.size(), 4u);
    EXPECT_LT(maxAbsDifference(still.calls[1].reference, still.calls[0].reference), 1e-6f);
}

// An estimator that cannot run leaves its result unwritten: the pair then
// contributes zero vectors, never what the result image held before.
TEST_F(StitcherTest, AnEstimatorThatWritesNothingGivesZeroVectors)
{
    rig(30, 12, {{0, 18}, {10, 30}});
    pairs({{0, 1}});
    stitcher.setKeyFrames({10});
    stitcher.setFrame(10);
    Stitcher geometric = stitcher;
    ASSERT_TRUE(geometric.prepareCameras({0, 1}));
    // Leave large vectors in freed memory first.
    estimator.script = [](int) { return std::array<float, 4>{7.f, 7.f, 7.f, 7.f}; };
    Stitcher first = stitcher;
    ASSERT_TRUE(first.computeVectors({0, 1}, {0, 1}));
    struct Silent : Qir::ImageStitcher::PairMotionEstimator {
        int calls = 0;
        void estimateVectorsWithMasks(const ImagePtr&, const ImagePtr&, const ImagePtr&, const ImagePtr&,
                                      const ImagePtr&) override
        {
            ++calls;
        }
    } silent;
    stitcher.setMotionEstimator(&silent);
    ASSERT_TRUE(stitcher.computeVectors({0, 1}, {0, 1}));
    EXPECT_EQ(silent.calls, 2);
    for (int i = 0; i < 2; ++i)
        EXPECT_LT(maxAbsDifference(*stitcher.cameras()[i].vectors(), *geometric.cameras()[i].vectors()), 1e-6f) << i;
}

TEST_F(StitcherTest, CachedKeyFramesAreInterpolatedWithoutEstimates)
{
    rig(30, 12, {{0, 18}, {10, 30}});
    pairs({{0, 1}});
    ImageCache cache(cpu());
    struct Case {
        std::vector<int> keys;
        int frame;
        float x;
    } cases[] = {{{10, 20}, 15, 0.5f}, {{10, 20}, 10, 1.f}, {{10, 10}, 12, -2.f}, {{10}, 14, 1.f}};
    for (const Case& k : cases) {
        cache.clear();
        Stitcher s = stitcher;
        s.setKeyFrames(k.keys);
        s.setFrame(k.frame);
        s.setImageCache(&cache, 0, 100);
        const Box box(0, 0, 30, 12);
        for (std::size_t i = 0; i < k.keys.size(); ++i) {
            const int pos = s.keyPosition(static_cast<int>(i));
            const std::uint64_t hash = fetcher.hash({0, 1}, pos).value();
            for (int c = 0; c < 2; ++c) {
                const float v = i == 0 ? 1.f : 3.f, w = i == 0 ? 0.2f : 0.6f;
                cache.insert(k.keys[i], s.cameraKey(c, static_cast<int>(i), "vectors"), hash, filled(box, 2, v));
                cache.insert(k.keys[i], s.cameraKey(c, static_cast<int>(i), "valid"), hash, filled(box, 1, 1.f));
                cache.insert(k.keys[i], s.cameraKey(c, static_cast<int>(i), "weight"), hash, filled(box, 1, w));
            }
        }
        ASSERT_TRUE(s.computeVectors({0, 1}, {0, 1}));
        EXPECT_TRUE(estimator.calls.empty());
        // Equal key frames share their cache entries (the second insert):
        // the denominator of 1 keeps them as they are.
        const bool equal = k.keys.size() > 1 && k.keys[0] == k.keys[1];
        const float v0 = equal ? 3.f : 1.f, w0 = equal ? 0.6f : 0.2f;
        const float expectedV = k.keys.size() > 1 ? k.x * v0 + (1.f - k.x) * 3.f : 1.f;
        const float expectedW = k.keys.size() > 1 ? k.x * w0 + (1.f - k.x) * 0.6f : 0.2f;
        EXPECT_NEAR(at(*s.cameras()[0].weight(), 5, 5), expectedW, 1e-6f) << k.frame;
        // The map of a constant displacement.
        StitchCamera reference = s.cameras()[0];
        reference.prepareVectorProjector();
        Image map = blank(box, 2);
        reference.vectorsToMap(filled(box, 2, expectedV), map);
        EXPECT_LT(maxAbsDifference(*s.cameras()[0].vectors(), map), 1e-5f) << k.frame;
    }
}

TEST_F(StitcherTest, AllKeyFramesCachedMeansNoEstimates)
{
    rig(30, 12, {{0, 18}, {10, 30}});
    pairs({{0, 1}});
    ImageCache cache(cpu());
    stitcher.setKeyFrames({10, 20});
    stitcher.setFrame(12);
    stitcher.setImageCache(&cache, 0, 100);
    estimator.script = [](int) { return std::array<float, 4>{0.5f, 0.f, -0.5f, 0.f}; };
    Stitcher second = stitcher;
    ASSERT_TRUE(stitcher.computeVectors({0, 1}, {0, 1}));
    EXPECT_EQ(estimator.calls.size(), 4u);
    ASSERT_TRUE(second.computeVectors({0, 1}, {0, 1}));
    EXPECT_EQ(estimator.calls.size(), 4u);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(maxAbsDifference(*second.cameras()[i].vectors(), *stitcher.cameras()[i].vectors()), 0.f);
    // Other inputs (another hash): estimated again.
    fetcher.version = 1;
    Stitcher third = stitcher;
    ASSERT_TRUE(third.computeVectors({0, 1}, {0, 1}));
    EXPECT_EQ(estimator.calls.size(), 8u);
}

TEST_F(StitcherTest, TemporalWindowAveragesFiveEstimates)
{
    rig(30, 12, {{0, 18}, {10, 30}});
    pairs({{0, 1}});
    // Stereo with camera 1 outside the vector set: role 2, pass 0 only, whose
    // pair results are cached and so can be read back.
    ImageCache cache(cpu());
    stitcher.setStereo(true);
    stitcher.setKeyFrames({10});
    stitcher.setFrame(10);
    stitcher.setTemporalWindow(2);
    stitcher.setImageCache(&cache, 0, 100);
    // The alpha at sub-input 5 misses column 13: the validity is the product.
    struct HoleFetcher : FakeFetcher {
        bool fetchColourAndAlpha(Image& c, Image& a, int camera, int sub, bool& cf, bool& af) override
        {
            const bool ok = FakeFetcher::fetchColourAndAlpha(c, a, camera, sub, cf, af);
            if (ok && sub == 5)
                for (int y = 0; y < a.box().y1; ++y)
                    at(a, 13, y) = 0.f;
            return ok;
        }
    } holes;
    holes.cameras = fetcher.cameras;
    stitcher.setImageFetcher(&holes);
    estimator.script = [](int i) { return std::array<float, 4>{1.f + i, 2.f, -1.f - i, 4.f}; };
    ASSERT_TRUE(stitcher.computeVectors({0, 1}, {0}));
    ASSERT_EQ(estimator.calls.size(), 5u);
    std::vector<int> subs;
    for (int s : holes.subInputs)
        if (std::find(subs.begin(), subs.end(), s) == subs.end())
            subs.push_back(s);
    EXPECT_EQ(subs, (std::vector<int>{1, 3, 5, 7, 9}));
    const StitchCameraPair& pair = stitcher.cameraPairs()[0];
    ASSERT_EQ(pair.roles(), 2);
    Norv::Image::Hash keyHash = holes.hash({0}, 1);
    StereoParameters().append(keyHash);
    Norv::Image::Hash hash = keyHash;
    const std::string list = "(0,1)";
    hash.append(list.c_str(), list.size() + 1);
    Image pv = blank(pair.overlapSize(), 4), pm = blank(pair.overlapSize(), 1);
    ASSERT_TRUE(cache.find(10, stitcher.pairKey(pair, 0, 0, 0, "pairwiseVectors"), hash.value(), pv));
    ASSERT_TRUE(cache.find(10, stitcher.pairKey(pair, 0, 0, 0, "pairwiseValid"), hash.value(), pm));
    EXPECT_NEAR(at(pv, 1, 1, 0), 3.f, 1e-5f); // (1 + 2 + 3 + 4 + 5) x 0.2
    EXPECT_NEAR(at(pv, 1, 1, 1), 2.f, 1e-5f);
    for (int x = 0; x < pair.overlapSize().x1; ++x)
        EXPECT_EQ(at(pm, x, 3), x + pair.overlapBox().x0 == 13 ? 0.f : 1.f) << x;
    // Pass 0 keeps the vertical component only.
    Image v = blank(Box(0, 0, 30, 12), 2);
    ASSERT_TRUE(cache.find(10, stitcher.cameraKey(0, 0, "vectors"), keyHash.value(), v));
    float horizontal = 0.f, vertical = 0.f;
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 30; ++x) {
            horizontal = std::max(horizontal, std::fabs(at(v, x, y, 0)));
            vertical = std::max(vertical, std::fabs(at(v, x, y, 1)));
        }
    EXPECT_EQ(horizontal, 0.f);
    EXPECT_GT(vertical, 0.1f);
}

TEST_F(StitcherTest, StereoPassesOfAChosenPairRunTheBandSplat)
{
    rig(30, 12, {{0, 18}, {10, 30}});
    pairs({{0, 1}});
    // Camera 1 at longitude 10 degrees: camera 0 is its neighbour at a
    // smaller longitude, so the pair is chosen (role 6: passes 0 and 1).
    std::vector<StitchCamera> cameras = stitcher.cameras();
    CameraParameters p = cameras[1].cameraParameters();
    p.setRotation(0.f, -10.f, 0.f);
    cameras[1].setCameraParameters(p);
    stitcher.setCameras(cameras);
    stitcher.setStereo(true);
    StereoParameters eyes;
    eyes.setEyeSeparation(0.1f);
    eyes.setFalloffType(StereoParameters::eCosineFalloff);
    stitcher.setStereoParameters(eyes);
    stitcher.setKeyFrames({10});
    stitcher.setFrame(10);
    estimator.script = [](int) { return std::array<float, 4>{0.5f, 0.25f, -0.5f, -0.25f}; };
    ASSERT_TRUE(stitcher.computeVectors({0, 1}, {0, 1}));
    ASSERT_EQ(stitcher.cameraPairs()[0].roles(), 6);
    EXPECT_EQ(estimator.calls.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const Image& map = *stitcher.cameras()[static_cast<std::size_t>(i)].vectors();
        const Image& weight = *stitcher.cameras()[static_cast<std::size_t>(i)].weight();
        for (int y = 0; y < 12; ++y)
            for (int x = 0; x < 30; ++x) {
                ASSERT_TRUE(std::isfinite(at(map, x, y, 0)) && std::isfinite(at(map, x, y, 1))) << x << "," << y;
                ASSERT_TRUE(at(weight, x, y) >= 0.f && at(weight, x, y) <= 1.f) << x << "," << y;
            }
    }
}

// Mono seam weights follow the cosine between the two camera centres, but
// each side saturates at a quarter: the middle third of the way is shared
// evenly, and a view fades out only towards the other view's centre.
TEST_F(StitcherTest, MonoSeamWeightsShareTheMiddleThirdEvenly)
{
    const int w = 64, h = 32;
    rig(w, h, {{0, 40}, {24, 64}, {0, 64}});
    pairs({{0, 1}, {1, 2}});
    // Camera 1 looks 90 degrees further round, camera 2 at a pole.
    std::vector<StitchCamera> cameras = stitcher.cameras();
    const float rotations[3][2] = {{0.f, 0.f}, {0.f, -90.f}, {-90.f, 0.f}};
    for (std::size_t i = 0; i < 3; ++i) {
        CameraParameters p = cameras[i].cameraParameters();
        p.setRotation(rotations[i][0], rotations[i][1], 0.f);
        cameras[i].setCameraParameters(p);
    }
    stitcher.setCameras(cameras);
    stitcher.setKeyFrames({1});
    stitcher.setFrame(1);
    ASSERT_TRUE(stitcher.computeVectors({0, 1, 2}, {0, 1, 2}));
    // Each camera's weight is the product of its pairs' saturated weights.
    std::vector<Image> expected;
    for (int i = 0; i < 3; ++i)
        expected.push_back(filled(Box(0, 0, w, h), 1, 1.f));
    for (const StitchCameraPair& pair : stitcher.cameraPairs()) {
        ASSERT_TRUE(pair.isValid());
        const int first = pair.firstCamera(), second = pair.secondCamera();
        Image wa = blank(Box(0, 0, w, h), 1), wb = blank(Box(0, 0, w, h), 1);
        computeDistanceWeights(wa, wb, cameras[static_cast<std::size_t>(first)].cameraParameters(),
                               cameras[static_cast<std::size_t>(second)].cameraParameters());
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                at(expected[static_cast<std::size_t>(first)], x, y) *= std::min(1.f, 4.f * at(wa, x, y));
                at(expected[static_cast<std::size_t>(second)], x, y) *= std::min(1.f, 4.f * at(wb, x, y));
            }
    }
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_LT(maxAbsDifference(*stitcher.cameras()[i].weight(), expected[i]), 1e-6f) << i;
    // On the equator camera 0 sits at column 31.5 and camera 1 at 47.5:
    // columns 37 to 41 lie in the middle third and keep full weight in both,
    // while at camera 0's centre camera 1 has none.
    const Image &w0 = *stitcher.cameras()[0].weight(), &w1 = *stitcher.cameras()[1].weight();
    const int row = h / 2;
    for (int x = 37; x <= 41; ++x) {
        EXPECT_EQ(at(w0, x, row), 1.f) << x;
        EXPECT_NEAR(at(w1, x, row), 1.f, 1e-3f) << x; // camera 2's pair, below it
    }
    EXPECT_LT(at(w1, 31, row), 0.01f);
    EXPECT_GT(at(w1, 34, row), 0.1f);
    EXPECT_LT(at(w1, 34, row), 1.f);
}

TEST_F(StitcherTest, PairScores)
{
    rig(30, 12, {{0, 18}, {10, 30}});
    pairs({{0, 1}});
    // Identical images: score 0.
    fetcher.cameras[1].colour = fetcher.cameras[0].colour;
    setUpCameras();
    ASSERT_TRUE(stitcher.setUpPairs(0, {0, 1}));
    StitchCameraPair pair = stitcher.cameraPairs()[0];
    ASSERT_TRUE(stitcher.scorePair(pair));
    EXPECT_EQ(pair.secondScore(), 0.f);
    // Different images score above 0.
    fetcher.cameras[1].colour = random(Box(0, 0, 30, 12), 3, 4);
    fetcher.clearAnalysisCache();
    ASSERT_TRUE(stitcher.scorePair(pair));
    EXPECT_GT(pair.secondScore(), 0.f);
    EXPECT_LT(pair.secondScore(), FLT_MAX);
    // An empty mask (camera 1 no longer sees the overlap): FLT_MAX.
    fetcher.cameras[1].alpha = filled(Box(0, 0, 30, 12), 1, 0.f);
    fetcher.clearAnalysisCache();
    ASSERT_TRUE(stitcher.scorePair(pair));
    EXPECT_EQ(pair.secondScore(), FLT_MAX);

    // A pair without an overlap, or naming a camera the stitcher lacks: false.
    StitchCameraPair empty(0, 1, eLatLong);
    EXPECT_FALSE(stitcher.scorePair(empty));
    StitchCameraPair stranger(0, 7, eLatLong);
    stranger.setOverlapBox(Box(0, 0, 4, 4));
    EXPECT_FALSE(stitcher.scorePair(stranger));
    // A pair that has lost its overlap keeps no earlier score.
    StitchCameraPair lost(0, 1, eLatLong);
    lost.setSecondScore(2.f);
    EXPECT_FALSE(stitcher.scorePair(lost));
    EXPECT_EQ(lost.secondScore(), FLT_MAX);
    // Without a processing device or a fetcher: false, nothing thrown.
    for (int spoil = 0; spoil < 2; ++spoil) {
        Stitcher s = stitcher;
        if (spoil == 0)
            s.setProcessingDevice(nullptr);
        else
            s.setImageFetcher(nullptr);
        StitchCameraPair scored = pair;
        scored.setSecondScore(2.f);
        EXPECT_FALSE(s.scorePair(scored)) << spoil;
        EXPECT_EQ(scored.secondScore(), 2.f) << spoil;
    }

    // Ordering by the per-camera mean of the scores.
    Stitcher s;
    std::vector<StitchCameraPair> list;
    const float scores[] = {5.f, 1.f, 3.f};
    for (int i = 0; i < 3; ++i) {
        list.emplace_back(i, i + 1, eLatLong);
        list.back().setSecondScore(scores[i]);
    }
    list.emplace_back(0, 3, eLatLong); // not scored: left out of camera 0's mean
    for (int ordering : {1, 2}) {
        s.setCameraPairs(list);
        s.setPairOrdering(ordering);
        s.averagePairScores({0, 1, 2});
        std::vector<float> firsts;
        for (const StitchCameraPair& p : s.cameraPairs())
            firsts.push_back(p.firstScore());
        EXPECT_EQ(firsts,
                  ordering == 1 ? (std::vector<float>{1.f, 3.f, 5.f, 5.f}) : (std::vector<float>{5.f, 5.f, 3.f, 1.f}));
    }
}

TEST_F(StitcherTest, PlainBlendWeightsColourAndAlpha)
{
    const Box box(0, 0, 24, 12);
    rig(24, 12, {{0, 24}, {0, 24}});
    fetcher.cameras[0].alpha = filled(box, 1, 0.25f);
    fetcher.cameras[1].alpha = filled(box, 1, 0.75f);
    ASSERT_TRUE(stitcher.prepareCameras({0, 1}));
    const Image& a = fetcher.cameras[0].colour;
    const Image& b = fetcher.cameras[1].colour;
    for (int blend : {0, 3}) {
        stitcher.setBlendType(blend);
        Image out = filled(box, 4, -1.f);
        ASSERT_TRUE(stitcher.stitch({0, 1}, out));
        for (int y = 2; y < 10; ++y)
            for (int x = 2; x < 22; ++x) {
                for (int c = 0; c < 3; ++c)
                    ASSERT_NEAR(at(out, x, y, c), 0.25f * at(a, x, y, c) + 0.75f * at(b, x, y, c), 1e-4f);
                ASSERT_NEAR(at(out, x, y, 3), 1.f, 1e-5f);
            }
    }
    // One camera at alpha 0.5: its full colour, alpha 0.5.
    fetcher.cameras[0].alpha = filled(box, 1, 0.5f);
    Image out = blank(box, 4);
    ASSERT_TRUE(stitcher.stitch({0}, out));
    EXPECT_NEAR(at(out, 6, 6, 1), at(a, 6, 6, 1), 1e-4f);
    EXPECT_NEAR(at(out, 6, 6, 3), 0.5f, 1e-5f);
    // Three channels: colour only; two: nothing.
    Image three = blank(box, 3);
    ASSERT_TRUE(stitcher.stitch({0}, three));
    EXPECT_NEAR(at(three, 6, 6, 2), at(a, 6, 6, 2), 1e-4f);
    Image two = filled(box, 2, -7.f);
    ASSERT_TRUE(stitcher.stitch({0}, two));
    EXPECT_EQ(at(two, 6, 6, 0), -7.f);
}

// Cameras that see everything leave the colour fill nothing to do: the
// pyramid blend then equals the plain one, since the per-level weights are
// constant and the levels collapse back to the picture.
TEST_F(StitcherTest, MultiBandOfCamerasSeeingEverythingEqualsThePlainBlend)
{
    const Box box(0, 0, 64, 32);
    rig(64, 32, {{0, 64}, {0, 64}});
    fetcher.cameras[0].colour = random(box, 3, 21);
    fetcher.cameras[1].colour = random(box, 3, 22);
    fetcher.cameras[0].alpha = filled(box, 1, 0.25f);
    fetcher.cameras[1].alpha = filled(box, 1, 0.75f);
    ASSERT_TRUE(stitcher.prepareCameras({0, 1}));
    Image plain = blank(box, 4);
    ASSERT_TRUE(stitcher.stitch({0, 1}, plain));
    for (int blend : {1, 2}) {
        stitcher.setBlendType(blend);
        Image bands = blank(box, 4);
        ASSERT_TRUE(stitcher.stitch({0, 1}, bands));
        EXPECT_LT(maxAbsDifference(bands, plain), 1e-4f) << blend;
    }
}

// One pixel of a camera that is not a finite number (or too large for the
// pyramids' sums), or a NaN alpha, stays where it is: no other pixel of the
// panorama changes by more than the fill of that one hole.
TEST_F(StitcherTest, AnUnusablePixelOfACameraDoesNotSpreadOverThePanorama)
{
    const Box box(0, 0, 64, 32);
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        bool alpha;
        float value;
    };
    const Case cases[] = {{"NaN colour", false, std::nanf("")},
                          {"infinite colour", false, inf},
                          {"minus infinite colour", false, -inf},
                          {"huge colour", false, 3e38f},
                          {"NaN alpha", true, std::nanf("")}};
    for (int blend : {0, 1, 2}) {
        rig(64, 32, {{0, 40}, {24, 64}});
        ASSERT_TRUE(stitcher.prepareCameras({0, 1}));
        stitcher.setBlendType(blend);
        Image clean = blank(box, 4);
        ASSERT_TRUE(stitcher.stitch({0, 1}, clean));
        for (const Case& k : cases) {
            rig(64, 32, {{0, 40}, {24, 64}});
            Image& image = k.alpha ? fetcher.cameras[1].alpha : fetcher.cameras[1].colour;
            at(image, 30, 16, k.alpha ? 0 : 1) = k.value;
            ASSERT_TRUE(stitcher.prepareCameras({0, 1}));
            Image out = blank(box, 4);
            ASSERT_TRUE(stitcher.stitch({0, 1}, out));
            // The plain blend keeps a NaN or infinite colour where the camera has it.
            const bool keptInPlace = blend == 0 && !k.alpha && !(std::fabs(k.value) < inf);
            for (int y = 0; y < 32; ++y)
                for (int x = 0; x < 64; ++x)
                    for (int c = 0; c < 4; ++c) {
                        if (keptInPlace && std::abs(x - 30) <= 2 && std::abs(y - 16) <= 2)
                            continue;
                        ASSERT_TRUE(std::isfinite(at(out, x, y, c)))
                            << k.name << ", blend " << blend << " at " << x << ", " << y << ", " << c;
                        if (blend != 0 || k.alpha || std::abs(x - 30) > 2 || std::abs(y - 16) > 2) {
                            ASSERT_NEAR(at(out, x, y, c), at(clean, x, y, c), 0.05f)
                                << k.name << ", blend " << blend << " at " << x << ", " << y << ", " << c;
                        }
                    }
        }
    }
}

// A blend whose images would pass the memory limit fails before it makes any,
// naming the blend, its size and the limit: a 20000 x 10000 "Multi-Band"
// blend ran the machine out of memory and had the process killed.
TEST_F(StitcherTest, ABlendPastTheMemoryLimitFailsNamingItsSize)
{
    const Box box(0, 0, 64, 32);
    rig(64, 32, {{0, 40}, {24, 64}});
    ASSERT_TRUE(stitcher.prepareCameras({0, 1}));
    struct Limit {
        ~Limit() { Norv::Image::Memory::setImageLimit(0); }
    } restore;
    // 64 x 32 pixels: the plain blend's images take about 106 KB, the pyramids' 246 KB.
    Norv::Image::Memory::setImageLimit(200000);
    Image plain = blank(box, 4);
    EXPECT_TRUE(stitcher.stitch({0, 1}, plain));
    for (int blend : {1, 2}) {
        stitcher.setBlendType(blend);
        Image out = filled(box, 4, -3.f);
        try {
            stitcher.stitch({0, 1}, out);
            ADD_FAILURE() << "blend " << blend << " passed the limit";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("the Multi-Band blend of 64 x 32 pixels needs"), std::string::npos)
                << e.what();
        }
        EXPECT_EQ(maxAbsDifference(out, filled(box, 4, -3.f)), 0.f) << blend;
    }
    stitcher.setBlendType(0);
    Norv::Image::Memory::setImageLimit(100000);
    EXPECT_THROW(stitcher.stitch({0, 1}, plain), std::runtime_error);
}

// Cameras prepared without vectors keep weight 1: where they overlap the
// colour is their average and the alpha their coverage, 1, in either blend.
TEST_F(StitcherTest, OverlappingCamerasAtFullWeightGiveAlphaOne)
{
    const Box box(0, 0, 64, 32);
    rig(64, 32, {{0, 40}, {24, 64}, {0, 64}});
    ASSERT_TRUE(stitcher.prepareCameras({0, 1, 2}));
    for (int blend : {0, 1}) {
        stitcher.setBlendType(blend);
        Image out = blank(box, 4);
        ASSERT_TRUE(stitcher.stitch({0, 1, 2}, out));
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 64; ++x)
                ASSERT_LE(at(out, x, y, 3), 1.f) << blend << " at " << x << ", " << y;
        EXPECT_NEAR(at(out, 32, 16, 3), 1.f, 1e-4f) << blend; // three cameras
        EXPECT_NEAR(at(out, 8, 16, 3), 1.f, 1e-4f) << blend;  // two cameras
    }
    Image plain = blank(box, 4);
    stitcher.setBlendType(0);
    ASSERT_TRUE(stitcher.stitch({0, 1, 2}, plain));
    const float mean = (at(fetcher.cameras[0].colour, 32, 16, 0) + at(fetcher.cameras[1].colour, 32, 16, 0) +
                        at(fetcher.cameras[2].colour, 32, 16, 0)) /
                       3.f;
    EXPECT_NEAR(at(plain, 32, 16, 0), mean, 1e-4f);
}

// Seam weights are products of pair-wise weights and need not add up to 1:
// the colour is their weighted mean, the alpha still the coverage.
TEST_F(StitcherTest, SeamWeightsBelowOneStillGiveAlphaOne)
{
    const Box box(0, 0, 64, 32);
    rig(64, 32, {{0, 40}, {24, 64}, {0, 56}});
    ASSERT_TRUE(stitcher.prepareCameras({0, 1, 2}));
    const float weights[3] = {0.5f, 0.3f, 0.1f};
    for (int i = 0; i < 3; ++i) {
        Image& w = *stitcher.cameras()[static_cast<std::size_t>(i)].weight();
        w.copyFrom(filled(w.box(), 1, weights[i]));
    }
    // Columns 40 and up seen only by camera 1, whose weight there is 0.
    Image& w1 = *stitcher.cameras()[1].weight();
    w1.copyFrom(make(w1.box(), 1, [](int x, int, int) { return x >= 56 ? 0.f : 0.3f; }));
    for (int blend : {0, 1}) {
        stitcher.setBlendType(blend);
        Image out = blank(box, 4);
        ASSERT_TRUE(stitcher.stitch({0, 1, 2}, out));
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 54; ++x)
                ASSERT_NEAR(at(out, x, y, 3), 1.f, 1e-4f) << blend << " at " << x << ", " << y;
        EXPECT_EQ(at(out, 60, 16, 3), 0.f) << blend;
    }
    stitcher.setBlendType(0);
    Image plain = blank(box, 4);
    ASSERT_TRUE(stitcher.stitch({0, 1, 2}, plain));
    const auto colour = [this](int i) { return at(fetcher.cameras[i].colour, 32, 16, 0); };
    EXPECT_NEAR(at(plain, 32, 16, 0), (0.5f * colour(0) + 0.3f * colour(1) + 0.1f * colour(2)) / 0.9f, 1e-4f);
    EXPECT_EQ(at(plain, 60, 16, 0), 0.f);
}

TEST_F(StitcherTest, PassThroughAndFailedFetch)
{
    const Box box(0, 0, 24, 12);
    rig(24, 12, {{0, 12}, {8, 24}});
    stitcher.setPassThrough(true);
    Image out = blank(box, 4);
    ASSERT_TRUE(stitcher.stitch({0, 1}, out));
    const Image& a = fetcher.cameras[0].colour;
    const Image& b = fetcher.cameras[1].colour;
    EXPECT_NEAR(at(out, 3, 4, 0), at(a, 3, 4, 0), 1e-5f);
    EXPECT_NEAR(at(out, 10, 4, 0), (at(a, 10, 4, 0) + at(b, 10, 4, 0)) / 2.f, 1e-5f);
    EXPECT_NEAR(at(out, 20, 4, 0), at(b, 20, 4, 0), 1e-5f);
    // The alpha is the coverage: two unit alphas meet at 1, not at their sum.
    EXPECT_EQ(at(out, 10, 4, 3), 1.f);
    EXPECT_EQ(at(out, 3, 4, 3), 1.f);
    // A camera that cannot be fetched: false, the output untouched.
    fetcher.failing.insert(1);
    Image untouched = filled(box, 4, -3.f);
    EXPECT_FALSE(stitcher.stitch({0, 1}, untouched));
    EXPECT_EQ(maxAbsDifference(untouched, filled(box, 4, -3.f)), 0.f);
}

TEST_F(StitcherTest, RenderCameraWritesItsWarpMap)
{
    rig(24, 12, {{0, 24}, {0, 24}});
    ASSERT_TRUE(stitcher.prepareCameras({0, 1}));
    Image out = filled(Box(0, 0, 48, 24), 3, -5.f);
    EXPECT_FALSE(stitcher.renderCamera(-1, out));
    EXPECT_FALSE(stitcher.renderCamera(2, out));
    EXPECT_EQ(at(out, 0, 0, 0), -5.f);
    ASSERT_TRUE(stitcher.renderCamera(1, out));
    Image expected = blank(out.box(), 2);
    resampleLatLong(*stitcher.cameras()[1].vectors(), expected, true);
    for (int c = 0; c < 2; ++c)
        for (int y = 0; y < 24; ++y)
            for (int x = 0; x < 48; ++x)
                ASSERT_EQ(at(out, x, y, c), at(expected, x, y, c));
    EXPECT_EQ(at(out, 5, 5, 2), -5.f);
}

} // namespace
