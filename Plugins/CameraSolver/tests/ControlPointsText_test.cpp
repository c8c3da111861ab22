// The matches knob: its text, what it refuses, and its edits.
#include <CameraSolver/ControlPointsKnob.h>

#include <Norv/Image/Hash.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using namespace Quennel::Research;

// Knob state is compared through this text in the tests below, so a field that is not written
// would go unnoticed here.
std::string textOf(const ControlPointsKnob& k)
{
    std::ostringstream os;
    k.writeText(os);
    return os.str();
}

bool read(ControlPointsKnob& k, const std::string& text)
{
    std::istringstream is(text);
    return k.readText(is);
}

// One track seen by cameras a and b at fixed positions. A negative rmse stands for "no point": the
// Point is then built without an error, and the tests expect it to be invalid and to be written as
// -1 0 0 0. An rmse of 0 still gives a point with an error.
FeatureTrack track(unsigned long a, unsigned long b, double rmse, bool user = false)
{
    FeatureTrack t;
    t.getFeatures().emplace_back(a, Feature(1.5, 2.5));
    t.getFeatures().emplace_back(b, Feature(3.25, 4));
    t.setColour(0.5, 0.25, 1);
    t.setUserTrack(user);
    t.setPoint(rmse < 0 ? Point(0, 0, 0) : Point(1, 2, 3, rmse));
    return t;
}

TEST(ControlPointsText, EmptyKnobWritesHeaderOnly)
{
    ControlPointsKnob k(nullptr, "controlPoints");
    EXPECT_EQ(textOf(k), "version 2\nframes 0\n");
    EXPECT_TRUE(read(k, textOf(k)));
    EXPECT_EQ(k.numberOfFrames(), 0u);
}

TEST(ControlPointsText, TracksRoundTripWithInvalidPointsAndEmptyFrames)
{
    ControlPointsKnob k(nullptr, "controlPoints");
    k.getCameraTrack(3).getTracks().push_back(track(0, 2, 0.75, true));
    k.getCameraTrack(3).getTracks().push_back(track(1, 2, -1));
    // Asking for a frame is enough to create it, so frame 9 counts in "frames 2" although it holds
    // no tracks.
    k.getCameraTrack(9);
    const std::string text = textOf(k);
    // A track line holds the feature count, then camera, x and y for each feature, the user flag,
    // three colour values, the error and the position. In the first line, 2 features are camera 0
    // at 1.5 2.5 and camera 2 at 3.25 4, then flag 1, colour 0.5 0.25 1, error 0.75 and point 1 2
    // 3.
    EXPECT_EQ(text, "version 2\nframes 2\nFrame 3 tracks 2\n"
                    "  2 0 1.5 2.5 2 3.25 4 1 0.5 0.25 1 0.75 1 2 3 \n"
                    "  2 1 1.5 2.5 2 3.25 4 0 0.5 0.25 1 -1 0 0 0 \n"
                    "Frame 9 tracks 0\n");
    ControlPointsKnob back(nullptr, "controlPoints");
    ASSERT_TRUE(read(back, text));
    EXPECT_EQ(textOf(back), text);
    FeatureTrack t;
    // The track index comes first and the frame second; t is filled on success.
    ASSERT_TRUE(back.getFeatureTrack(1, 3, t));
    EXPECT_FALSE(t.getPoint().getIsValid());
    EXPECT_TRUE(back.getFeatureTrack(0, 3, t) && t.getIsUserTrack());
}

TEST(ControlPointsText, VersionOneTracksCarryNoPointsAndWriteAsVersionTwo)
{
    ControlPointsKnob k(nullptr, "controlPoints");
    // A version 1 track line ends after its features: 2 of them, camera 0 at 1 2 and camera 1 at 3
    // 4, with no flag, colour or point.
    ASSERT_TRUE(read(k, "version 1\nframes 1\nFrame 4 tracks 1\n  2 0 1 2 1 3 4\n"));
    FeatureTrack t;
    ASSERT_TRUE(k.getFeatureTrack(0, 4, t));
    EXPECT_FALSE(t.getIsUserTrack());
    EXPECT_FALSE(t.getPoint().getIsValid());
    // Searching backwards from position 0 can match just at the start, which makes this a prefix
    // test.
    EXPECT_EQ(textOf(k).rfind("version 2\n", 0), 0u);
}

TEST(ControlPointsText, UserFlagCountsOnlyWhenOneAndRepeatedFramesCollect)
{
    ControlPointsKnob k(nullptr, "controlPoints");
    // Line breaks are not needed between the fields. The first track has one feature, 0 1 1, and
    // then the flag 2, which must read as not a user track; the second has the flag 1. Both
    // sections name frame 5, so their tracks end up in one frame as indices 0 and 1.
    ASSERT_TRUE(read(k, "version 2 frames 2 Frame 5 tracks 1 1 0 1 1 2 0 0 0 -1 0 0 0 "
                        "Frame 5 tracks 1 1 1 1 1 1 0 0 0 -1 0 0 0"));
    EXPECT_EQ(k.numberOfFrames(), 1u);
    FeatureTrack t;
    ASSERT_TRUE(k.getFeatureTrack(0, 5, t));
    EXPECT_FALSE(t.getIsUserTrack());
    EXPECT_TRUE(k.getFeatureTrack(1, 5, t) && t.getIsUserTrack());
}

TEST(ControlPointsText, BadTextsLeaveTheKnobAsItWas)
{
    const char* const bad[] = {
        "version 0\nframes 0\n",
        "version 3\nframes 0\n",
        "versions 2\nframes 0\n",
        "version 2\nframe 0\n",
        "version 2\nframes 1\nFrame x tracks 0\n",
        "version 2\nframes 2\nFrame 1 tracks 0\n", // the second frame is missing
        "version 2\nframes 2000000000\n",          // a count the text cannot hold
        "version 2\nframes 1\nFrame 1 tracks 2000000000\n",
        "version 2\nframes 1\nFrame 1 tracks 1\n  2000000000 0 1 2\n",
        "version 2\nframes 1\nFrame 1 tracks 1\n  1 0 1 2 0 0 0", // cut inside the track line
        "version 2\nframes 1\nFrame 1 tracks 1\n  1 -4 1 2 0 0 0 0 -1 0 0 0\n",
    };
    for (const char* text : bad) {
        ControlPointsKnob k(nullptr, "controlPoints");
        // The knob starts with a track, since an empty one could not show that a failed read had
        // cleared it or left half of the new text behind.
        k.getCameraTrack(7).getTracks().push_back(track(0, 1, 2));
        const std::string before = textOf(k);
        EXPECT_FALSE(read(k, text)) << text;
        EXPECT_EQ(textOf(k), before) << text;
    }
}

// A script's match text that does not load used to fail with no reason.
TEST(ControlPointsText, BadTextsNameTheLineThatStopsThem)
{
    // Lines count from 1, and the quoted line comes without its leading blanks or its carriage
    // return. When the text runs out there is no line to quote, so the last case expects a general
    // reason.
    const std::pair<const char*, const char*> cases[] = {
        {"version 3\nframes 0\n", "line 1 does not read: \"version 3\""},
        {"version 2\r\nframes x\r\n", "line 2 does not read: \"frames x\""},
        {"version 2\nframes 1\nFrame x tracks 0\n", "line 3 does not read: \"Frame x tracks 0\""},
        {"version 2\nframes 1\nFrame 1 tracks 2\n  1 -4 1 2 0 0 0 0 -1 0 0 0\n",
         "line 4 does not read: \"1 -4 1 2 0 0 0 0 -1 0 0 0\""},
        {"version 2\nframes 2\nFrame 1 tracks 0\n",
         "the text ends early: a count is larger than what follows, or a line is cut short"},
    };
    for (const auto& [text, reason] : cases) {
        ControlPointsKnob k(nullptr, "controlPoints");
        EXPECT_FALSE(k.from_script(text)) << text;
        EXPECT_EQ(k.lastError(), reason) << text;
    }
}

TEST(ControlPointsEdits, DeleteTakesEachListedIndexOnceHighestFirst)
{
    ControlPointsKnob k(nullptr, "controlPoints");
    for (int i = 0; i < 4; ++i)
        k.getCameraTrack(1).getTracks().push_back(track(0, 1, i));
    // The errors 0 to 3 tell the tracks apart. Index 2 is listed twice but goes once, and 7 is
    // past the end and is passed over, which leaves errors 1 and 3. Removing 0 first would shift
    // the rest, and index 2 would then hit the track with error 3.
    ASSERT_TRUE(k.deleteFeatureTracks({2, 0, 2, 7}, 1));
    const auto& tracks = k.getCameraTrack(1).getTracks();
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].getPoint().getRMSE(), 1);
    EXPECT_EQ(tracks[1].getPoint().getRMSE(), 3);
    // Frame 2 has no tracks, and the next call lists no index: a call that deletes nothing reports
    // false.
    EXPECT_FALSE(k.deleteFeatureTracks({0}, 2));
    EXPECT_FALSE(k.deleteFeatureTracks({}, 1));
}

TEST(ControlPointsEdits, RejectKeepsUserTracksAndErrorsAtTheThreshold)
{
    ControlPointsKnob k(nullptr, "controlPoints");
    auto& tracks = k.getCameraTrack(1).getTracks();
    tracks.push_back(track(0, 1, 2.0));
    tracks.push_back(track(0, 1, 2.5));
    tracks.push_back(track(0, 1, -1, true));
    tracks.push_back(track(0, 1, -1));
    // An error equal to the limit stays, so 2.0 is kept and 2.5 goes. Of the two tracks without a
    // valid point, the user's stays and the other goes.
    k.rejectFeatureTracks(2.0);
    ASSERT_EQ(k.getCameraTrack(1).getTracks().size(), 2u);
    EXPECT_EQ(k.getCameraTrack(1).getTracks()[0].getPoint().getRMSE(), 2.0);
    EXPECT_TRUE(k.getCameraTrack(1).getTracks()[1].getIsUserTrack());
}

TEST(ControlPointsEdits, TrackCamerasSkipStaleIndices)
{
    ControlPointsKnob k(nullptr, "controlPoints");
    k.getCameraTrack(1).getTracks().push_back(track(3, 1, 1));
    k.getCameraTrack(1).getTracks().push_back(track(1, 2, 1));
    // The cameras of both tracks, 3 1 and 1 2, come back sorted and without the repeated 1. The
    // indices 5 and -2 match no track and are skipped.
    EXPECT_EQ(k.getTrackCameras({0, 1, 5, -2}, 1), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(k.getTrackCameras({0}, 4).empty());
}

TEST(ControlPointsEdits, HashFollowsTrackCountsOnly)
{
    ControlPointsKnob k(nullptr, "controlPoints");
    k.getCameraTrack(1).getTracks().push_back(track(0, 1, 1));
    Norv::Image::Hash a, b, c;
    k.appendHash(a);
    // Moving a feature in place leaves the hash as it was, so the hash cannot be used to notice
    // such an edit.
    k.getCameraTrack(1).getTracks()[0].getFeatures().front().second.setPosition(9, 9);
    k.appendHash(b);
    EXPECT_EQ(a.value(), b.value());
    int index = -1;
    ASSERT_TRUE(k.addFeatureTrack(1, track(0, 1, 1), index));
    EXPECT_EQ(index, 1);
    k.appendHash(c);
    EXPECT_NE(a.value(), c.value());
}

TEST(ControlPointsEdits, PairErrorsCountEachPairOfATrack)
{
    ControlPointsKnob k(nullptr, "controlPoints");
    FeatureTrack t = track(0, 1, 2);
    t.getFeatures().emplace_back(2, Feature(0, 0));
    k.getCameraTrack(1).getTracks().push_back(t);
    std::vector<CameraPairError> pairs;
    // Three features in one track make three pairs, in the order 0-1, 0-2, 1-2, and the track's
    // error of 2 counts for a pair it joins.
    ASSERT_TRUE(k.getCameraPairErrors(pairs, 3, 1));
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[0].cameraA, 0u);
    EXPECT_EQ(pairs[0].cameraB, 1u);
    EXPECT_EQ(pairs[2].cameraA, 1u);
    EXPECT_EQ(pairs[2].cameraB, 2u);
    EXPECT_DOUBLE_EQ(pairs[1].rmse, 2.0);
}

TEST(ControlPointsEdits, ScalePointsMovesEveryPoint)
{
    ControlPointsKnob k(nullptr, "controlPoints");
    k.getCameraTrack(1).getTracks().push_back(track(0, 1, 0.5));
    // The position 1 2 3 doubles, so z becomes 6, while the error is left unscaled.
    k.scalePoints(2);
    const Point& p = k.getCameraTrack(1).getTracks()[0].getPoint();
    EXPECT_EQ(p.getPosition()[2], 6);
    EXPECT_EQ(p.getRMSE(), 0.5);
}

} // namespace
