/*
 * Tests the path from input images to tracks: detection fills an MV::Sequence with a camera per
 * input and frame, matching pairs their keypoints and merges the pairs into tracks, and
 * TrackFeatures runs both stages and appends the result to a CameraTrack. Images are computed by
 * pixel functions, while addTwins fills a sequence without images so that match counts are known.
 * Several tests compare two routes to one result by exact equality, such as one worker against
 * several. Printed lines are captured from stderr, and one capture must end before the next
 * begins.
 */
#include "libTessimVR/Rig/qnCameraFeatureMatcher.h"
#include "libTessimVR/Rig/qnFeatureDetector.h"
#include "libTessimVR/Rig/qnSphericalTransform.h"

#include "libTessimVR/MultiView/qnCamera.h"
#include "libTessimVR/MultiView/qnHarrisDetector.h"

#include "FeatureHost.h"

#include "../../Base/tests/ThreadTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include "Base/qnAngles.h"

using Quennel::Base::kPi;

using namespace Quennel::Research;
using featurehost::CameraHost;
using featurehost::ImageInput;
using featurehost::squareCamera;
namespace MV = Quennel::MultiView;

namespace {

// Smooth blobs of varied size: corners at many scales.
std::array<float, 3> blobs(int x, int y)
{
    // The waves add at most 0.45 to the mean of 0.5, so values stay between 0.05 and 0.95 without
    // clipping.
    const float v = 0.5f + 0.25f * std::sin(x * 0.21f) * std::cos(y * 0.17f) + 0.2f * std::sin((x + 2 * y) * 0.05f);
    return {v, v * 0.9f, v * 0.8f};
}

// Links are one way: {0, 1} puts 1 into the set of camera 0 only. The first index must be below
// the camera count because it selects a set, while the second may lie beyond the rig, which one
// matching test uses. Camera i is turned by 45 * i degrees.
CameraRigDefinition rigOf(int cameras, const std::vector<std::pair<int, int>>& links)
{
    CameraRigDefinition rig;
    rig.setNumberCameras(static_cast<unsigned long>(cameras));
    std::vector<CameraRigDefinition::LinkSet> sets(static_cast<std::size_t>(cameras));
    for (const auto& l : links)
        sets[static_cast<std::size_t>(l.first)].insert(static_cast<unsigned long>(l.second));
    for (unsigned long i = 0; i < static_cast<unsigned long>(cameras); ++i) {
        rig.setCamera(i, squareCamera(45.0 * i));
        rig.setLinked(i, sets[i]);
    }
    return rig;
}

} // namespace

TEST(FeatureDetection, CameraCountsBelowOneGiveNoLists)
{
    CameraHost host;
    for (int n : {0, -3}) {
        // Two lists are there at the start, so an empty result shows that the call cleared them.
        std::vector<std::vector<Feature>> lists(2);
        DetectFeatures(lists, &host, n, 1);
        EXPECT_TRUE(lists.empty()) << n;
    }
}

TEST(FeatureDetection, SizeTestAtTwoToTheTwentyEight)
{
    // 16384 * 16384 is exactly 2^28 and still passes; one more row is too much. A zero side counts
    // as allowed and a negative one does not.
    EXPECT_TRUE(RigFeatureDetector::isInputSizeAllowed(16384, 16384));
    EXPECT_FALSE(RigFeatureDetector::isInputSizeAllowed(16384, 16385));
    EXPECT_FALSE(RigFeatureDetector::isInputSizeAllowed(-4, 100));
    EXPECT_TRUE(RigFeatureDetector::isInputSizeAllowed(0, 100));

    CameraHost host;
    auto* big = new ImageInput(16384, 16385, blobs);
    big->failOnPixels = true;
    host.add(big);
    RigFeatureDetector detector(&host);
    QnTexture<float> texture;
    // The refusal must rest on the size alone: the error is set, the texture gets no pixels and no
    // row of the input is served.
    EXPECT_FALSE(detector.fetchLuminance(texture, 0));
    EXPECT_EQ(host.errorMessage(), "Asked for too-large 16384 x 16385 input image");
    EXPECT_EQ(texture.pixels, nullptr);
    EXPECT_EQ(big->rowsServed, 0);
}

TEST(FeatureDetection, WindowWithoutPixelsIsACameraWithoutFeatures)
{
    // The first window has no width (10 to 10) and the second runs backwards in height (30 to 20).
    for (const Norv::Image::Box& window : {Norv::Image::Box(10, 0, 10, 64), Norv::Image::Box(0, 30, 64, 20)}) {
        CameraHost host;
        auto* in = new ImageInput(64, 64, blobs);
        in->setDataWindow(window);
        host.add(in);
        MV::Sequence sequence;
        RigFeatureDetector detector(&host);
        // Having nothing to detect counts as success. The camera is still added, so code that
        // looks it up by view and frame finds it, with an empty feature list.
        EXPECT_TRUE(detector.detectFeatures(sequence, 1, 0));
        const MV::Camera* camera = sequence.findCamera(0, 0.0);
        ASSERT_NE(camera, nullptr);
        EXPECT_TRUE(camera->features.empty());
        EXPECT_EQ(in->rowsServed, 0);
    }
}

TEST(FeatureDetection, LuminanceWeightsOverTheDataWindow)
{
    CameraHost host;
    host.add(new ImageInput(5, 4, [](int x, int y) {
        return std::array<float, 3>{0.1f * x, 0.2f * y, 0.05f * (x + y)};
    }));
    RigFeatureDetector detector(&host);
    QnTexture<float> texture;
    ASSERT_TRUE(detector.fetchLuminance(texture, 0));
    ASSERT_EQ(texture.width(), 5);
    ASSERT_EQ(texture.height(), 4);
    // The comparison is exact, so the expected value repeats the float products and the order of
    // the sums. At x = 4, y = 3 it is 0.299 * 0.4 + 0.587 * 0.6 + 0.114 * 0.35, about 0.512.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ(texture.at(x, y), 0.299f * (0.1f * x) + 0.587f * (0.2f * y) + 0.114f * (0.05f * (x + y)));
}

TEST(FeatureDetection, AlphaOnlyInputKeepsAnEmptyCameraAndPrintsNothing)
{
    CameraHost host;
    host.add(new ImageInput(64, 64, blobs, Norv::Image::Mask_Alpha));
    host.add(new ImageInput(128, 128, blobs));
    MV::Sequence sequence;
    RigFeatureDetector detector(&host);
    testing::internal::CaptureStderr();
    // The input without colour comes first, so this also shows that it does not stop the detection
    // of the inputs after it. It prints no line at all, not even one with a count of zero.
    EXPECT_TRUE(detector.detectFeatures(sequence, 2, 3));
    const std::string out = testing::internal::GetCapturedStderr();
    ASSERT_NE(sequence.findCamera(0, 3.0), nullptr);
    EXPECT_TRUE(sequence.findCamera(0, 3.0)->features.empty());
    const MV::Camera* textured = sequence.findCamera(1, 3.0);
    ASSERT_NE(textured, nullptr);
    EXPECT_GT(textured->features.size(), 10u);
    EXPECT_EQ(out, "Frame [3] input [1] features = " + std::to_string(textured->features.size()) + "\n");
    for (const MV::Feature* f : textured->features) {
        auto* k = dynamic_cast<const MV::Keypoint*>(f);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(k->descriptor.size(), 136u);
    }
}

TEST(FeatureDetection, SecondDetectionAtOneFrameReplacesTheCamera)
{
    CameraHost host;
    host.add(new ImageInput(96, 96, blobs));
    MV::Sequence sequence;
    RigFeatureDetector detector(&host);
    testing::internal::CaptureStderr();
    detector.detectFeatures(sequence, 1, 1);
    detector.detectFeatures(sequence, 1, 2);
    MV::Camera* first = sequence.findCamera(0, 1.0);
    first->scratchCounter = 42.0; // a mark the new camera does not carry
    // Frame 1 is detected again after frame 2. The three calls leave two cameras, because the new
    // one takes the place of the old one with the same view and frame, and the mark is gone. The
    // pointer first must not be used from here on.
    detector.detectFeatures(sequence, 1, 1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(sequence.getCameras().size(), 2u);
    ASSERT_NE(sequence.findCamera(0, 1.0), nullptr);
    EXPECT_EQ(sequence.findCamera(0, 1.0)->scratchCounter, 0.0);
    EXPECT_FALSE(sequence.findCamera(0, 1.0)->features.empty());
    EXPECT_NE(sequence.findCamera(0, 2.0), nullptr);
}

// Cameras of uneven size, one without colour between them: detected together (side by side on
// the workers, any number of them), each keeps the keypoints it has when detected alone, and
// the lines come in input order.
TEST(FeatureDetection, CamerasDetectedTogetherMatchEachDetectedAlone)
{
    // A size of 0 stands for a 64 x 64 input with alpha only, which is expected to end up without
    // features.
    const std::vector<int> sizes{160, 112, 0, 128, 96};
    CameraHost host;
    for (int size : sizes)
        host.add(size ? new ImageInput(size, size, blobs) : new ImageInput(64, 64, blobs, Norv::Image::Mask_Alpha));
    const int n = static_cast<int>(sizes.size());
    RigFeatureDetector detector(&host);
    std::vector<std::unique_ptr<MV::Sequence>> alone;
    std::string expected;
    for (int i = 0; i < n; ++i) {
        // Each camera gets a sequence of its own but keeps its index i as the view, so its printed
        // line and its lookup are the same as in the joint run.
        alone.push_back(std::make_unique<MV::Sequence>());
        float scale = 1.0f;
        // detectCameraFeatures below needs the camera that this call returns and is given the same
        // scale variable, so the two calls have to stay in this order.
        MV::Camera* single = detector.addInputCamera(*alone.back(), 2, scale, i);
        ASSERT_NE(single, nullptr);
        testing::internal::CaptureStderr();
        detector.detectCameraFeatures(*single, 2, i, scale);
        expected += testing::internal::GetCapturedStderr();
    }
    // The counts lie below and above the number of cameras, so workers have to share cameras in
    // some runs and some find no camera in others.
    for (int workers : {1, 2, 3, 4, 8}) {
        ScopedWorkers pin(workers);
        MV::Sequence together;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(detector.detectFeatures(together, n, 2)) << workers;
        const std::string lines = testing::internal::GetCapturedStderr();
        // The lines of the single runs were joined in input order, so a line printed when a camera
        // happens to finish, out of turn, would fail here.
        EXPECT_EQ(lines, expected) << workers;
        for (int i = 0; i < n; ++i) {
            const MV::Camera* single = alone[static_cast<std::size_t>(i)]->findCamera(i, 2.0);
            const MV::Camera* camera = together.findCamera(i, 2.0);
            ASSERT_NE(camera, nullptr) << i;
            ASSERT_EQ(camera->features.size(), single->features.size()) << workers << " " << i;
            EXPECT_EQ(camera->features.empty(), sizes[static_cast<std::size_t>(i)] == 0) << i;
            // Features are compared index by index and without tolerance, so their order within a
            // camera must not depend on the number of workers either.
            for (std::size_t f = 0; f < camera->features.size(); ++f) {
                const auto* a = dynamic_cast<const MV::Keypoint*>(camera->features[f]);
                const auto* b = dynamic_cast<const MV::Keypoint*>(single->features[f]);
                ASSERT_TRUE(a && b);
                EXPECT_EQ(a->getPosition().x, b->getPosition().x);
                EXPECT_EQ(a->getPosition().y, b->getPosition().y);
                EXPECT_EQ(a->level, b->level);
                EXPECT_EQ(a->scale, b->scale);
                EXPECT_EQ(a->orientation, b->orientation);
                EXPECT_EQ(a->descriptor, b->descriptor);
            }
        }
    }
}

namespace {

// One task per camera, each to run only once its camera is detected; records what it saw.
class CameraTasks : public DetectionFollowUp {
public:
    // ran takes its size from heard, which works because heard is declared first and so is
    // initialised first.
    explicit CameraTasks(int cameras) : heard(static_cast<std::size_t>(cameras), 0), ran(heard.size(), 0) {}
    // Each call is counted, whether or not there was anything to detect, since nextTask uses the
    // total to know when no more cameras will come. Only a detected camera becomes a task. The
    // lists and counters have no lock, so this method, nextTask and taskDone rely on the caller
    // not to overlap them.
    void cameraDetected(int camera, bool detected) override
    {
        heard[static_cast<std::size_t>(camera)] += 1;
        if (detected)
            ready.push_back(camera);
        else
            ++notDetected;
    }
    // Hands out the ready camera that has waited longest, with the camera index as the task
    // number. Without one, the answer tells the workers whether to wait or to stop.
    int nextTask() override
    {
        if (!ready.empty()) {
            const int c = ready.front();
            ready.erase(ready.begin());
            ++running;
            return c;
        }
        int told = 0;
        for (int h : heard)
            told += h;
        // kNoneLeft needs both conditions. With six cameras and five heard of, a task may still
        // appear, so the answer is kNoneReady; it stays so after the sixth until the tasks handed
        // out are done.
        return running == 0 && told == static_cast<int>(heard.size()) ? kNoneLeft : kNoneReady;
    }
    // Touches only the entry of its own task, so different tasks can run at the same time.
    void runTask(int task) override { ran[static_cast<std::size_t>(task)] += 1; }
    // Undoes the count made in nextTask; without it nextTask would never answer kNoneLeft.
    void taskDone(int) override { --running; }

    std::vector<int> heard, ran, ready;
    int running = 0, notDetected = 0;
};

} // namespace

// The follow-up hears of every camera once (also of one without colour channels), and each
// detected camera's task runs once, after its detection, on any number of workers.
TEST(FeatureDetection, FollowUpTasksRunOnceEachAfterTheirCameraIsDetected)
{
    const std::vector<int> sizes{160, 0, 112, 128, 96, 144};
    CameraHost host;
    for (int size : sizes)
        host.add(size ? new ImageInput(size, size, blobs) : new ImageInput(64, 64, blobs, Norv::Image::Mask_Alpha));
    const int n = static_cast<int>(sizes.size());
    RigFeatureDetector detector(&host);
    for (int workers : {1, 2, 3, 4, 8}) {
        ScopedWorkers pin(workers);
        MV::Sequence sequence;
        // Made anew for each worker count, because the counters add up over the life of the
        // object.
        CameraTasks tasks(n);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(detector.detectFeatures(sequence, n, 0, &tasks)) << workers;
        testing::internal::GetCapturedStderr();
        // A camera that was never reported or was reported twice would show up here as 0 or 2.
        EXPECT_EQ(tasks.heard, std::vector<int>(static_cast<std::size_t>(n), 1)) << workers;
        EXPECT_EQ(tasks.notDetected, 1) << workers;
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(tasks.ran[static_cast<std::size_t>(i)], sizes[static_cast<std::size_t>(i)] ? 1 : 0)
                << workers << " " << i;
    }
}

TEST(TrackColours, MeansSumsAndDivisors)
{
    // Input i paints (i + 1, 10 x, y): every sample is known.
    auto paint = [](int i) {
        return [i](int x, int y) { return std::array<float, 3>{float(i + 1), 10.0f * x, float(y)}; };
    };
    // Expected colours are worked out by hand. In the first case pixel (2, 3) of input 0 is (1,
    // 20, 3) and pixel (4, 5) of input 1 is (2, 40, 5), so the mean is (1.5, 30, 4). The column
    // for 2.7 is 2, and -0.5 gives column 0, so the fraction is cut off towards zero.
    struct Case {
        const char* name;
        bool secondMissing;
        FeatureTrack::FeatureList features;
        double r, g, b;
    } cases[] = {
        {"mean of two samples", false, {{0, Feature(2.7, 3.0)}, {1, Feature(4.0, 5.0)}}, 1.5, 30.0, 4.0},
        {"x = -0.5 samples column 0", false, {{0, Feature(-0.5, 1.0)}}, 1.0, 0.0, 1.0},
        {"an entry beyond the rig still divides",
         false,
         {{0, Feature(1.0, 2.0)}, {5, Feature(1.0, 1.0)}},
         0.5,
         5.0,
         1.0},
        {"empty track stays black", false, {}, 0.0, 0.0, 0.0},
        {"missing input leaves sums", true, {{0, Feature(1.0, 2.0)}, {2, Feature(1.0, 1.0)}}, 1.0, 10.0, 2.0},
    };
    // The divisor is the number of entries in the track: with an entry for camera 5 of a rig of
    // three, the sample (1, 10, 2) is halved although camera 5 adds nothing. With input 1 missing,
    // the colour is the bare sample (1, 10, 2) of input 0: input 2 is not added and no division
    // takes place.
    for (const Case& c : cases) {
        CameraHost host;
        host.add(new ImageInput(8, 8, paint(0)));
        if (c.secondMissing)
            host.skip();
        else
            host.add(new ImageInput(8, 8, paint(1)));
        host.add(new ImageInput(8, 8, paint(2)));
        CameraTrack tracks(0);
        FeatureTrack t;
        t.setFeatures(c.features);
        // A colour that none of the cases expects, so the empty track has to be set to black and
        // not merely skipped.
        t.setColour(9.0, 9.0, 9.0);
        tracks.getTracks().push_back(t);
        SetTrackColours(&host, tracks, rigOf(3, {}));
        const vnl_double_3 colour = tracks.getTracks()[0].getColour();
        EXPECT_DOUBLE_EQ(colour[0], c.r) << c.name;
        EXPECT_DOUBLE_EQ(colour[1], c.g) << c.name;
        EXPECT_DOUBLE_EQ(colour[2], c.b) << c.name;
    }
}

namespace {

// Main cameras (two unless asked) with `count` keypoint twins (same pixel, same random
// descriptor), so that every pair agrees with the identity homography and rotation.
void addTwins(MV::Sequence& sequence, int count, int frame, unsigned seed, int cameras = 2)
{
    std::vector<MV::Camera*> all;
    for (int v = 0; v < cameras; ++v)
        all.push_back(sequence.addCamera(v, MV::Box2i{0, 0, 511, 511}, frame, 1.0f, 1.0f));
    // A fixed seed makes the descriptors and positions the same in each run, so the expected
    // counts can be exact.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int i = 0; i < count; ++i) {
        vnl_vector<float> d(16);
        for (unsigned k = 0; k < 16; ++k)
            d[k] = u(rng);
        // Positions fall between 40 and 470, inside the 512 pixel frame and away from the fillers
        // near (10, 10).
        const float x = 40.0f + 430.0f * u(rng), y = 40.0f + 430.0f * u(rng);
        for (MV::Camera* c : all) {
            auto* k = new MV::Keypoint();
            k->setCamera(c);
            k->setPosition(x, y);
            k->descriptor = d;
            c->features.push_back(k);
        }
    }
    // Fillers with their own descriptors keep the five-neighbour search fed.
    for (MV::Camera* c : all)
        for (int i = 0; i < 6; ++i) {
            // Twin descriptors have entries from 0 to 1. Fillers have 5, 8, up to 20 in camera 0
            // and 45 to 60 in camera 1, so a filler is far from the twins, from the other fillers
            // and from those of the other camera.
            vnl_vector<float> d(16, 5.0f + 3.0f * i + 40.0f * static_cast<float>(c->view));
            auto* k = new MV::Keypoint();
            k->setCamera(c);
            k->setPosition(10.0f + i, 10.0f);
            k->descriptor = d;
            c->features.push_back(k);
        }
}

} // namespace

TEST(TrackMatching, SevenAgreeingMatchesChangeNothingEightMergeAndLink)
{
    // Eight is the smallest number of agreeing matches that is accepted. With seven the call
    // returns false and leaves neither tracks nor a link between the cameras.
    for (int count : {7, 8}) {
        MV::Sequence sequence;
        addTwins(sequence, count, 0, 4);
        CameraFeatureMatcher matcher;
        matcher.setMatchType(eMatchPixels);
        matcher.setOverlapOnly(false);
        const bool changed = matcher.matchCameraPair(sequence, rigOf(2, {{0, 1}}), 0, 0, 1);
        EXPECT_EQ(changed, count == 8);
        EXPECT_EQ(sequence.getTracks().size(), count == 8 ? 8u : 0u);
        EXPECT_EQ(sequence.findCamera(0, 0.0)->links.size(), count == 8 ? 1u : 0u);
    }
}

TEST(TrackMatching, LinksOnlyFromTheHigherIndexOrBeyondTheRigAreNeverMatched)
{
    // A pair is matched only through a link from the lower to the higher index. A line lists the
    // links of a camera with the match count in brackets, so an unmatched link still appears with
    // (0). The ring link shows 20 on both lines but gives 20 tracks, not 40, since the pair is
    // matched once.
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> links;
        int extraLinkSets;
        std::size_t tracks;
        const char* lines;
    } cases[] = {
        {"no links", {}, 0, 0, "Camera 0: \nCamera 1: \n"},
        {"only from the higher index", {{1, 0}}, 0, 0, "Camera 0: \nCamera 1: 0 (0) \n"},
        {"beyond the camera count", {{0, 7}}, 0, 0, "Camera 0: 7 (0) \nCamera 1: \n"},
        {"a ring link", {{0, 1}, {1, 0}}, 0, 20, "Camera 0: 1 (20) \nCamera 1: 0 (20) \n"},
    };
    for (const Case& c : cases) {
        MV::Sequence sequence;
        addTwins(sequence, 20, 0, 8);
        CameraFeatureMatcher matcher;
        matcher.setMatchType(eMatchPixels);
        matcher.setOverlapOnly(false);
        testing::internal::CaptureStderr();
        // True means that the run was not interrupted; it says nothing about whether matches were
        // found.
        EXPECT_TRUE(matcher.matchFeatures(sequence, rigOf(2, c.links), 0)) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.lines) << c.name;
        EXPECT_EQ(sequence.getTracks().size(), c.tracks) << c.name;
    }
}

namespace {

// Interrupted from the n-th progress fraction on; counts the polls after that.
class StopAtFraction : public ProgressI {
public:
    explicit StopAtFraction(int n) : stopAt_(n) {}
    void setProgressMessage(const std::string&) override {}
    void setProgressInterval(double, double) override {}
    void setProgressFraction(double) override { ++fractions_; }
    void popupMessageBox(const std::string&, bool) override {}
    // With a limit of 0 this is true from the first poll, and with 1 it turns true once the first
    // fraction has been reported. The counter is atomic, so fractions and polls may come from
    // different threads.
    bool isInterrupted() override { return fractions_.load() >= stopAt_; }

private:
    const int stopAt_;
    std::atomic<int> fractions_{0};
};

} // namespace

TEST(TrackMatching, InterruptIsSeenBeforeTheNextPair)
{
    // Camera 0 is matched with 1, then (after the first fraction) 1 with 2.
    const CameraRigDefinition rig = rigOf(3, {{0, 1}, {1, 2}});
    // With 1 the run stops between the two pairs; 99 is more fractions than this run reports, so
    // it goes through.
    for (int stopAt : {1, 99}) {
        MV::Sequence sequence;
        addTwins(sequence, 20, 0, 8, 3);
        CameraFeatureMatcher matcher;
        matcher.setMatchType(eMatchPixels);
        matcher.setOverlapOnly(false);
        matcher.setProgressReporter(ProgressReporter(boost::shared_ptr<ProgressI>(new StopAtFraction(stopAt))));
        testing::internal::CaptureStderr();
        const bool finished = matcher.matchFeatures(sequence, rig, 0);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(finished, stopAt == 99) << stopAt;
        EXPECT_EQ(sequence.findCamera(0, 0.0)->links.size(), 1u) << stopAt;
        // The pair after the interrupt is never matched.
        EXPECT_EQ(sequence.findCamera(2, 0.0)->links.size(), stopAt == 1 ? 0u : 1u) << stopAt;
        // The twins share one pixel and descriptor in all three cameras. After the second pair,
        // camera 2 joins the tracks of the first pair and each holds three features; after an
        // early stop each holds two.
        for (const MV::Track* t : sequence.getTracks())
            EXPECT_EQ(t->getFeatureCount(), stopAt == 1 ? 2u : 3u) << stopAt;
    }
}

TEST(TrackMatching, InterruptedMatchOfAPairFindsNothing)
{
    MV::Sequence sequence;
    addTwins(sequence, 20, 0, 8);
    CameraFeatureMatcher matcher;
    matcher.setMatchType(eMatchPixels);
    matcher.setOverlapOnly(false);
    // A limit of 0 means interrupted before any progress, so the 20 twins that would otherwise
    // match must leave no track and no link behind.
    matcher.setProgressReporter(ProgressReporter(boost::shared_ptr<ProgressI>(new StopAtFraction(0))));
    EXPECT_FALSE(matcher.matchCameraPair(sequence, rigOf(2, {{0, 1}}), 0, 0, 1));
    EXPECT_TRUE(sequence.getTracks().empty());
    EXPECT_TRUE(sequence.findCamera(0, 0.0)->links.empty());
}

// matchFeatures puts each camera into the match space once for all its pairs: every pair must
// find there the matches and inliers it finds with proxies made for it alone, in every space,
// with and without the overlap test (which keeps part of a camera's proxies for some pairs).
TEST(TrackMatching, PreparedCamerasGiveEachPairWhatItFindsAlone)
{
    CameraHost host;
    for (int i = 0; i < 3; ++i)
        host.add(new ImageInput(160, 160, blobs));
    CameraRigDefinition rig = rigOf(3, {{0, 1}, {0, 2}, {1, 2}});
    // The cameras from rigOf are replaced by ones 20 degrees apart instead of 45, with a format
    // that fits the 160 pixel inputs.
    for (unsigned long v = 0; v < 3; ++v) {
        CameraDefinition c = squareCamera(20.0 * static_cast<double>(v));
        c.setFormatWidth(160.0);
        c.setFormatHeight(160.0);
        rig.setCamera(v, c);
    }
    MV::Sequence sequence;
    RigFeatureDetector detector(&host);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(detector.detectFeatures(sequence, 3, 0));
    testing::internal::GetCapturedStderr();
    // first and second are compared as pointers, so both routes must report the same feature
    // objects. Matches that pointed to each route's own proxies could not be equal.
    auto same = [](const MV::FeatureMatch* a, const MV::FeatureMatch* b) {
        return a->first == b->first && a->second == b->second && a->score == b->score;
    };
    std::size_t withOverlap = 0, withoutOverlap = 0;
    for (MatchTypeEnum type : {eMatchPixels, eMatchRectilinear, eMatchSpherical})
        for (bool overlap : {false, true}) {
            CameraFeatureMatcher matcher;
            matcher.setMatchType(type);
            matcher.setOverlapOnly(overlap);
            std::vector<std::unique_ptr<CameraFeatureMatcher::MatchSpaceCamera>> prepared;
            // Prepared once for each type and overlap setting, then used for two pairs each, so a
            // pair that altered its prepared cameras would upset the next one.
            for (int c = 0; c < 3; ++c) {
                prepared.push_back(std::make_unique<CameraFeatureMatcher::MatchSpaceCamera>());
                matcher.prepareMatchSpace(*prepared.back(), *sequence.findCamera(c, 0.0), 0, c,
                                          rig.getCamera(static_cast<unsigned long>(c)));
            }
            for (const auto& pair : std::vector<std::pair<int, int>>{{0, 1}, {0, 2}, {1, 2}}) {
                // The test has to delete the matches in the two owned lists. The inlier lists are
                // only read and never deleted from.
                std::vector<MV::FeatureMatch*> ownedAlone, inliersAlone, ownedPrepared, inliersPrepared;
                const bool alone =
                    matcher.findPairMatches(sequence, rig, 0, pair.first, pair.second, ownedAlone, inliersAlone);
                const bool fromPrepared =
                    matcher.findPreparedPairMatches(rig, *prepared[static_cast<std::size_t>(pair.first)],
                                                    *prepared[static_cast<std::size_t>(pair.second)], pair.first,
                                                    pair.second, ownedPrepared, inliersPrepared);
                const std::string at = std::to_string(type) + " " + std::to_string(overlap) + " " +
                                       std::to_string(pair.first) + std::to_string(pair.second);
                // The return values must agree as well, so a pair that is rejected on one route is
                // rejected on the other.
                EXPECT_EQ(alone, fromPrepared) << at;
                ASSERT_EQ(ownedAlone.size(), ownedPrepared.size()) << at;
                for (std::size_t i = 0; i < ownedAlone.size(); ++i)
                    EXPECT_TRUE(same(ownedAlone[i], ownedPrepared[i])) << at << " " << i;
                ASSERT_EQ(inliersAlone.size(), inliersPrepared.size()) << at;
                for (std::size_t i = 0; i < inliersAlone.size(); ++i)
                    EXPECT_TRUE(same(inliersAlone[i], inliersPrepared[i])) << at << " " << i;
                (overlap ? withOverlap : withoutOverlap) += ownedAlone.size();
                for (auto* list : {&ownedAlone, &ownedPrepared})
                    for (MV::FeatureMatch* m : *list)
                        delete m;
            }
        }
    // Matches were found, also among part of the proxies, and the overlap test took some away.
    EXPECT_GT(withOverlap, 0u);
    // Fewer matches with the overlap test than without show that it took effect, so the
    // comparisons above also covered cameras of which only some proxies were used.
    EXPECT_LT(withOverlap, withoutOverlap);
}

TEST(TrackMatching, AnInterruptedKeyKeepsNoTracksWhereverTheInterruptCame)
{
    CameraHost host;
    for (int i = 0; i < 3; ++i)
        host.add(new ImageInput(160, 160, blobs));
    CameraRigDefinition rig = rigOf(3, {{0, 1}, {1, 2}});
    for (unsigned long v = 0; v < 3; ++v)
        rig.setCamera(v, squareCamera());
    testing::internal::CaptureStderr();
    CameraTrack whole(0);
    // An uninterrupted run gives the track count to compare with; the minimum of eight makes sure
    // that it is not an empty result.
    TrackFeatures(&host, whole, rig, eMatchPixels, false, 0);
    ASSERT_GE(whole.getTracks().size(), 8u);
    // The host says stop at its n-th poll: the key is matched whole or not at all.
    bool reachedTheEnd = false;
    // The limit doubles (1, 2, 4 and so on up to 65536), which places the interrupt at ever later
    // stages without trying each poll. The loop ends with the first run that delivers tracks.
    for (int polls = 1; polls <= 1 << 16 && !reachedTheEnd; polls *= 2) {
        // Clears the interrupt of the previous round, which would otherwise stop this one from the
        // start.
        host.clearInterrupts();
        host.abortAfter(polls);
        CameraTrack track(0);
        TrackFeatures(&host, track, rig, eMatchPixels, false, 0);
        const std::size_t n = track.getTracks().size();
        // A count between the two would mean that tracks of a half matched key got out.
        EXPECT_TRUE(n == 0 || n == whole.getTracks().size()) << polls << ": " << n;
        if (polls == 1) {
            EXPECT_EQ(n, 0u);
        }
        reachedTheEnd = n != 0;
    }
    testing::internal::GetCapturedStderr();
    host.clearInterrupts();
    // Without this the test could pass on empty results alone, never having seen a run that
    // completes.
    EXPECT_TRUE(reachedTheEnd);
}

// TrackFeatures finds the pairs beside the detection; its tracks and lines are those of
// detecting every camera and then matching, on any number of workers, also when a camera
// without colour leaves the pairs to the matcher after the detection.
TEST(TrackMatching, PairsFoundBesideDetectionGiveTheTracksOfDetectingThenMatching)
{
    // Turns the tracks into plain nested vectors of camera index and position, which compare with
    // ==. The same form is built below from the tracks of the sequence, so the order of tracks and
    // of features within a track counts too.
    auto tracksOf = [](const CameraTrack& t) {
        std::vector<std::vector<std::pair<unsigned long, std::pair<double, double>>>> all;
        for (const FeatureTrack& track : t.getTracks()) {
            all.emplace_back();
            for (const auto& f : track.getFeatures())
                all.back().emplace_back(f.first, std::make_pair(f.second.getPosition()[0], f.second.getPosition()[1]));
        }
        return all;
    };
    // In the second round camera 3 has no colour channels. It takes part in the links {1, 3} and
    // {3, 4}, so these pairs can find nothing while the others still have to match.
    for (const bool colourless : {false, true}) {
        CameraHost host;
        const int n = 5;
        for (int i = 0; i < n; ++i)
            host.add(colourless && i == 3 ? new ImageInput(64, 64, blobs, Norv::Image::Mask_Alpha)
                                          : new ImageInput(144, 144, blobs));
        CameraRigDefinition rig = rigOf(n, {{0, 1}, {0, 2}, {1, 2}, {1, 3}, {2, 4}, {3, 4}, {0, 4}});
        for (unsigned long v = 0; v < static_cast<unsigned long>(n); ++v) {
            CameraDefinition c = squareCamera(10.0 * static_cast<double>(v));
            c.setFormatWidth(144.0);
            c.setFormatHeight(144.0);
            rig.setCamera(v, c);
        }
        // Apart, on one worker.
        std::vector<std::vector<std::pair<unsigned long, std::pair<double, double>>>> apart;
        std::string apartLines;
        {
            // The single worker applies to this block only, so it ends before the loop below pins
            // its own counts.
            ScopedWorkers one(1);
            MV::Sequence sequence;
            RigFeatureDetector detector(&host);
            testing::internal::CaptureStderr();
            ASSERT_TRUE(detector.detectFeatures(sequence, n, 0));
            // The match type and overlap setting must be those given to TrackFeatures below, or
            // the two results would not be comparable.
            CameraFeatureMatcher matcher;
            matcher.setMatchType(eMatchRectilinear);
            matcher.setOverlapOnly(true);
            ASSERT_TRUE(matcher.matchFeatures(sequence, rig, 0));
            apartLines = testing::internal::GetCapturedStderr();
            // Only enabled tracks go into the reference, since those are what TrackFeatures is
            // expected to hand over.
            for (const MV::Track* t : sequence.getTracks())
                if (t->isEnabled()) {
                    apart.emplace_back();
                    for (const MV::Feature* f : t->getFeatures())
                        apart.back().push_back({static_cast<unsigned long>(f->getCamera()->view),
                                                {f->getPosition().x, f->getPosition().y}});
                }
        }
        // Guards against two empty results that would agree without proving anything.
        ASSERT_GE(apart.size(), 8u) << colourless;
        for (int workers : {1, 2, 3, 4, 8}) {
            ScopedWorkers pin(workers);
            CameraTrack together(0);
            testing::internal::CaptureStderr();
            TrackFeatures(&host, together, rig, eMatchRectilinear, true, 0);
            // The capture holds the lines of detection and of matching, so this checks their order
            // too, although pairs may be found while other cameras are still being detected.
            EXPECT_EQ(testing::internal::GetCapturedStderr(), apartLines) << colourless << " " << workers;
            EXPECT_EQ(tracksOf(together), apart) << colourless << " " << workers;
        }
    }
}

TEST(TrackMatching, MatchOntoAnotherTrackMergesAndSameCameraNeighboursAreRemoved)
{
    MV::Sequence sequence;
    MV::Camera* c0 = sequence.addCamera(0, MV::Box2i{0, 0, 99, 99}, 0.0, 1.0f, 1.0f);
    MV::Camera* c1 = sequence.addCamera(1, MV::Box2i{0, 0, 99, 99}, 0.0, 1.0f, 1.0f);
    MV::Camera* c2 = sequence.addCamera(2, MV::Box2i{0, 0, 99, 99}, 0.0, 1.0f, 1.0f);
    auto feature = [](MV::Camera* c, float x) {
        auto* f = new MV::Feature(c);
        f->setPosition(x, x);
        c->features.push_back(f);
        return f;
    };
    MV::Feature* a = feature(c0, 1.0f);
    MV::Feature* b = feature(c1, 2.0f);
    MV::Feature* c = feature(c2, 3.0f);
    MV::Feature* d = feature(c1, 4.0f);
    CameraFeatureMatcher matcher;
    // b and d are both features of camera 1. ab starts a track, cb brings camera 2 into it, and ad
    // would put a second feature of camera 1 beside b, so it is refused and d stays out.
    MV::FeatureMatch ab(a, b), cb(c, b), ad(a, d);
    EXPECT_TRUE(matcher.addMatchesToTracks({&ab}, sequence, *c0, *c1));
    EXPECT_TRUE(matcher.addMatchesToTracks({&cb}, sequence, *c2, *c1)); // c joins a's track through b
    ASSERT_EQ(sequence.getTracks().size(), 1u);
    EXPECT_EQ(sequence.getTracks()[0]->getFeatureCount(), 3u);
    EXPECT_FALSE(matcher.addMatchesToTracks({&ad}, sequence, *c0, *c1)); // a's track already sees camera 1

    // Two features of camera 1 side by side in one track: removed, features kept untracked.
    auto* t = new MV::Track();
    MV::Feature* e = feature(c1, 5.0f);
    MV::Feature* g = feature(c1, 6.0f);
    t->addFeature(e, 1.0f);
    t->addFeature(g, 1.0f);
    sequence.addTrack(t);
    matcher.removeInconsistentTracks(sequence);
    // The track of a, b and c has one feature per camera and stays; only the new track with two
    // features of camera 1 goes.
    ASSERT_EQ(sequence.getTracks().size(), 1u);
    EXPECT_EQ(e->getTrack(), nullptr);
    // The four are b, d, e and g: removing a track does not remove its features from the camera.
    EXPECT_EQ(c1->features.size(), 4u);
}

TEST(TrackMatching, TrackFeaturesAppendsAndReportsBothStages)
{
    CameraHost host;
    for (int i = 0; i < 2; ++i)
        host.add(new ImageInput(160, 160, blobs)); // one picture twice: every keypoint has its twin
    CameraRigDefinition rig = rigOf(2, {{0, 1}});
    // Replaces the 45 degree turn that rigOf gave this camera.
    rig.setCamera(1, squareCamera());
    CameraTrack tracks(0);
    testing::internal::CaptureStderr();
    TrackFeatures(&host, tracks, rig, eMatchPixels, false, 0);
    const std::size_t once = tracks.getTracks().size();
    // The second call on the same CameraTrack must add its tracks to those of the first, hence
    // twice the count below.
    TrackFeatures(&host, tracks, rig, eMatchPixels, false, 0);
    const std::string out = testing::internal::GetCapturedStderr();
    ASSERT_GE(once, 8u);
    EXPECT_EQ(tracks.getTracks().size(), 2 * once);
    for (const FeatureTrack& t : tracks.getTracks()) {
        ASSERT_EQ(t.getFeatures().size(), 2u);
        EXPECT_EQ(t.getFeatures().front().first, 0u);
        EXPECT_EQ(t.getFeatures().back().first, 1u);
        // Both inputs show the same picture, so in pixel space a correct match joins equal
        // positions.
        EXPECT_EQ(t.getFeatures().front().second.getPosition(), t.getFeatures().back().second.getPosition());
        // Tracking only links features; no point in space has been solved for yet, so it must not
        // claim to be valid.
        EXPECT_FALSE(t.getPoint().getIsValid());
    }
    EXPECT_NE(out.find("Camera 0: 1 (" + std::to_string(once) + ") \n"), std::string::npos) << out;

    const Norv::Image::OpLog log = host.log();
    ASSERT_GE(log.progressMessages.size(), 2u);
    // The log covers both calls, and the first two messages and the first four fractions belong to
    // the first call.
    EXPECT_EQ(log.progressMessages[0], "Detecting features");
    EXPECT_EQ(log.progressMessages[1], "Matching features");
    // Detection reports 0.35 and 0.7, matching 0.85 and 1 of the whole range.
    std::vector<double> firstCall(log.progressFractions.begin(), log.progressFractions.begin() + 4);
    ASSERT_GE(log.progressFractions.size(), 4u);
    // Detection fills the range up to 0.7 in steps of 0.7 / 2, one per camera. Matching covers the
    // remaining 0.3 in two steps as well, although there is only one pair: 0.7 + 0.3 / 2 = 0.85.
    EXPECT_NEAR(firstCall[0], 0.35, 1e-9);
    EXPECT_NEAR(firstCall[1], 0.7, 1e-9);
    EXPECT_NEAR(firstCall[2], 0.85, 1e-9);
    EXPECT_NEAR(firstCall[3], 1.0, 1e-9);
}

TEST(TrackMatching, RectilinearSpaceDropsRaysBeyondEightySevenAndAHalfDegrees)
{
    CameraDefinition fisheye = squareCamera();
    fisheye.setProjection(eProjectionFisheye);
    fisheye.setFieldOfView(200.0);
    fisheye.setFocalLength(36.0 / (200.0 * kPi / 180.0)); // equidistant: f theta = half the sensor at 100 degrees
    SphericalTransform t(fisheye);
    t.setConvergenceDepth(10.0f);
    t.setOutputImageSize(4096.0f, 2048.0f);
    MV::Camera source(0, MV::Box2i{0, 0, 511, 511}, 0.0, 1.0f);
    // In rectilinear space the first three stay and 90 and 95 are dropped: the image position
    // grows with the tangent, which is about 11.4 at 85 degrees and has no finite value at 90. All
    // five lie within the 100 degree half field of the fisheye, so projecting them succeeds.
    std::vector<double> offAxis{0.0, 60.0, 85.0, 90.0, 95.0};
    for (double degrees : offAxis) {
        const double a = degrees * kPi / 180.0;
        vnl_double_2 p;
        // The points lie on a circle of radius 10, the convergence depth set above, in the
        // horizontal plane. 0 degrees is (0, 0, -10), straight ahead, and 95 degrees is slightly
        // behind the camera.
        ASSERT_TRUE(t.ProjectFromWorld(p, vnl_double_3(10.0 * std::sin(a), 0.0, -10.0 * std::cos(a)))) << degrees;
        auto* k = new MV::Keypoint();
        k->setCamera(&source);
        k->setPosition(static_cast<float>(p[0]), static_cast<float>(p[1]));
        k->descriptor = vnl_vector<float>(4, 1.0f);
        source.features.push_back(k);
    }
    for (MatchTypeEnum type : {eMatchPixels, eMatchRectilinear, eMatchSpherical}) {
        CameraFeatureMatcher matcher;
        matcher.setMatchType(type);
        matcher.setOverlapOnly(false);
        MV::Camera scratch(0, MV::Box2i{0, 0, 511, 511}, 0.0, 1.0f);
        std::map<MV::Feature*, MV::Feature*> proxies;
        // Fills scratch with the proxies, and the map leads from each proxy back to the feature it
        // was made from.
        matcher.createProxyKeypoints(proxies, scratch, source, fisheye, fisheye);
        EXPECT_EQ(scratch.features.size(), type == eMatchRectilinear ? 3u : 5u) << type;
        ASSERT_EQ(proxies.size(), scratch.features.size());
        for (std::size_t i = 0; i < scratch.features.size(); ++i) {
            // The same index fits both lists because proxies keep the order of their sources and
            // the dropped ones are the last two.
            EXPECT_EQ(proxies[scratch.features[i]], source.features[i]);
            auto* k = dynamic_cast<MV::Keypoint*>(scratch.features[i]);
            ASSERT_NE(k, nullptr);
            EXPECT_EQ(k->descriptor, vnl_vector<float>(4, 1.0f));
            // Pixel space takes positions over unchanged, so they are compared exactly; in the
            // other spaces only the count, the mapping and the descriptor are checked.
            if (type == eMatchPixels) {
                EXPECT_EQ(k->getPosition().x, source.features[i]->getPosition().x);
                EXPECT_EQ(k->getPosition().y, source.features[i]->getPosition().y);
            }
        }
    }
}
