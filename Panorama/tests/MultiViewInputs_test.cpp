/*
 * Sets lists of view names in the static OutputContext and checks how MultiViewLayout reads
 * cameras and eyes out of them and how MultiViewInputManager maps plugin inputs to cameras and
 * views. Each test puts its list in place before building a layout or manager, then asks about
 * views by the number lookup_view gives for a name. The layout answers which camera or eye a view
 * stands for and which views are missing. The manager places inputs by an offset for the eyes and
 * a stride per camera, both of which depend on or override what the views suggest.
 */
#include <Panorama/MultiViewInputManager.h>

#include <Norv/Image/OutputContext.h>

#include <gtest/gtest.h>

using namespace Quennel::Research;
using Norv::Image::OutputContext;

namespace {
// The host's views are per script and shared: each test sets its own.
class MultiViewInputs : public testing::Test {
protected:
    // The list is static and would outlive the test, so it is emptied to keep names from leaking
    // into the next one.
    void TearDown() override { OutputContext::setViews({}); }
    static void views(const std::vector<std::string>& names) { OutputContext::setViews(names); }
    static int view(const char* name) { return OutputContext::lookup_view(name); }
};
} // namespace

TEST_F(MultiViewInputs, AutomaticCountComesFromTheCameraViews)
{
    // "camera" begins with "cam" but has no number after it, so it is an ordinary view and the
    // count stays at 3.
    views({"main", "cam1", "cam2", "cam3", "camera"});
    MultiViewLayout layout;
    EXPECT_EQ(layout.numberOfCameras(), 3);
    EXPECT_EQ(layout.cameraOfView(view("cam2")), 2);
    EXPECT_TRUE(layout.isCameraView(view("cam3")));
    EXPECT_FALSE(layout.isCameraView(view("camera")));
    EXPECT_FALSE(layout.isCameraView(view("main")));
    EXPECT_TRUE(layout.allViewsExist());
    EXPECT_TRUE(layout.missingViews().empty());
}

TEST_F(MultiViewInputs, StereoCameraViewsCountOncePerCamera)
{
    // Two cameras given as pairs plus the two eyes: six views, yet a count of 2, because both
    // halves of a pair carry the same number.
    views({"left", "right", "cam1_left", "cam1_right", "cam2_left", "cam2_right"});
    MultiViewLayout layout;
    EXPECT_EQ(layout.numberOfCameras(), 2);
    // With no plain "cam1", the left half of the pair answers for the camera.
    EXPECT_EQ(layout.cameraView(1), view("cam1_left"));
    EXPECT_EQ(layout.cameraEyeView(1, 2), view("cam1_right"));
    EXPECT_EQ(layout.cameraEyeView(1, 1), view("cam1_left"));
    EXPECT_TRUE(layout.isStereoCamera(1));
    // Camera 3 lies past the count of 2, and asking about it gives false.
    EXPECT_FALSE(layout.isStereoCamera(3));
    EXPECT_EQ(layout.mainView(), -1);
    EXPECT_EQ(layout.eyeView(1), view("left"));
    EXPECT_EQ(layout.eyeView(2), view("right"));

    MultiViewInputManager manager;
    // "left" and "right" each take an input, so the cameras start after 2. The manager counts
    // cameras from 0 here, while the layout counts from 1: camera 0 is "cam1".
    EXPECT_EQ(manager.firstCameraOffset(), 2);
    EXPECT_EQ(manager.cameraViewName(0), "cam1_left");
}

TEST_F(MultiViewInputs, CameraNumbersOfViewNames)
{
    struct Case {
        const char* name;
        int camera;
    };
    // A number counts only when the name starts with "cam" and digits follow. Text after the
    // digits is ignored ("cam5x" is 5) and a blank before them is skipped ("cam 4" is 4), but a
    // sign is refused. 0 means no camera, so "cam0" is none either.
    const Case cases[] = {{"cam12_right", 12}, {"cam3_left", 3}, {"cam7", 7},  {"cam_left", 0}, {"cam", 0},
                          {"camera", 0},       {"cam0", 0},      {"cam-2", 0}, {"xcam1", 0},    {"cam5x", 5},
                          {"cam 4", 4},        {"cam+3", 0},     {"main", 0}};
    std::vector<std::string> names;
    for (const auto& tc : cases)
        names.push_back(tc.name);
    views(names);
    MultiViewLayout automatic;
    MultiViewLayout four;
    // A fixed count also limits the numbers: "cam12_right" is camera 12 for the automatic layout
    // but 0 here, while "cam 4" just fits.
    four.setNumberOfCameras(4);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(automatic.cameraOfView(view(tc.name)), tc.camera);
        EXPECT_EQ(automatic.isCameraView(view(tc.name)), tc.camera > 0);
        EXPECT_EQ(four.cameraOfView(view(tc.name)), tc.camera <= 4 ? tc.camera : 0);
    }
}

TEST_F(MultiViewInputs, EyeOfViewLooksForLeftOrRightAnywhereInTheName)
{
    // "leftover" and "bright" contain the words "left" and "right" by chance and are still taken
    // as eyes.
    views({"left", "cam1_right", "leftover", "bright", "cam2", "main"});
    MultiViewLayout layout;
    EXPECT_EQ(layout.eyeOfView(view("left")), 1);
    EXPECT_EQ(layout.eyeOfView(view("cam1_right")), 2);
    EXPECT_EQ(layout.eyeOfView(view("leftover")), 1);
    EXPECT_EQ(layout.eyeOfView(view("bright")), 2);
    EXPECT_EQ(layout.eyeOfView(view("cam2")), 0);
    EXPECT_EQ(layout.eyeOfView(-1), 0);
    // Without "right" the right eye falls back to "main".
    EXPECT_EQ(layout.eyeView(2), view("main"));
    // Looking up an eye's view needs the exact name: "bright" and "cam1_right" do not serve as
    // "right" above. Eye 0 asks for the mono view.
    EXPECT_EQ(layout.eyeView(0), view("main"));
}

TEST_F(MultiViewInputs, StereoLayoutListsAndCreatesTheMissingViewsInOrder)
{
    views({"main"});
    MultiViewLayout layout;
    layout.setStereo(true);
    layout.setNumberOfCameras(2);
    // The eyes come first, then each camera with left before right. Creation appends in this same
    // order behind the views already there.
    const std::vector<std::string> expected{"left", "right", "cam1_left", "cam1_right", "cam2_left", "cam2_right"};
    EXPECT_EQ(layout.missingViews(), expected);
    EXPECT_FALSE(layout.allViewsExist());
    layout.createMissingViews();
    EXPECT_TRUE(layout.allViewsExist());
    std::vector<std::string> all{"main"};
    all.insert(all.end(), expected.begin(), expected.end());
    EXPECT_EQ(OutputContext::views(), all);
}

TEST_F(MultiViewInputs, MonoLayoutAcceptsACameraGivenAsAStereoPair)
{
    views({"left", "right", "cam1_left", "cam1_right", "cam2_left"});
    MultiViewLayout layout;
    layout.setNumberOfCameras(3);
    // cam1 has both eyes; cam2 only one; cam3 nothing. "main" is not needed
    // while both eye views exist.
    EXPECT_EQ(layout.missingViews(), (std::vector<std::string>{"cam2", "cam3"}));

    // "cam1" satisfies the only camera, but "left" alone is no pair, so "main" is needed again.
    views({"left", "cam1"});
    layout.setNumberOfCameras(1);
    EXPECT_EQ(layout.missingViews(), (std::vector<std::string>{"main"}));
}

TEST_F(MultiViewInputs, AutomaticLayoutNeverMissesViews)
{
    views({"left"});
    MultiViewLayout layout;
    // Stereo with only "left" present would lack "right" under a fixed count; while the count is
    // automatic, nothing is reported.
    layout.setStereo(true);
    EXPECT_TRUE(layout.missingViews().empty());
    EXPECT_TRUE(layout.allViewsExist());
}

TEST_F(MultiViewInputs, InputsAreLaidOutInCameraBlocksAfterTheEyeInputs)
{
    views({"main", "cam1", "cam2"});
    MultiViewInputManager manager;
    // Input = 1 + offset + camera * stride + sub-input. Camera 0 has inputs 1 to 3 and camera 1
    // has 4 to 6, which with input 0 makes 7.
    manager.setFirstCameraOffset(0);
    manager.setCameraStride(3);
    manager.setNumberOfCameras(2);
    EXPECT_EQ(manager.numberOfInputs(), 7);
    EXPECT_EQ(manager.inputForCamera(0, 0), 1);
    EXPECT_EQ(manager.inputForCamera(0, 2), 3);
    EXPECT_EQ(manager.inputForCamera(1, 0), 4);
    EXPECT_EQ(manager.inputForCamera(1, 5), 6); // sub-input clamped
    EXPECT_EQ(manager.inputForCamera(7, 0), 4); // camera clamped
    EXPECT_EQ(manager.inputForCamera(-1, -1), 1);
    // The eye is the place within the camera's block: (5 - 1) % 3 = 1, (4 - 1) % 3 = 0. Input 0
    // belongs to no block and gives 0.
    EXPECT_EQ(manager.eyeOfInput(5), 1);
    EXPECT_EQ(manager.eyeOfInput(4), 0);
    EXPECT_EQ(manager.eyeOfInput(1), 0);
    EXPECT_EQ(manager.eyeOfInput(0), 0);
    EXPECT_EQ(manager.numberOfCameras(), 2);
    MultiViewInterface& camerasOnly = manager;
    EXPECT_EQ(camerasOnly.inputForCamera(1, 1), 5);
    EXPECT_EQ(camerasOnly.numberOfCameras(), 2);
}

TEST_F(MultiViewInputs, NoCamerasStillGiveTheFirstCameraInput)
{
    views({"main"});
    MultiViewInputManager manager;
    manager.setNumberOfCameras(0);
    // Camera 3 is clamped to the first one even when the count is 0, so the result is still a
    // usable input number.
    EXPECT_EQ(manager.inputForCamera(3, 0), manager.firstCameraOffset() + 1);
}

TEST_F(MultiViewInputs, StrideBelowOneIsTakenAsOne)
{
    views({"main"});
    MultiViewInputManager manager;
    manager.setCameraStride(0);
    EXPECT_EQ(manager.cameraStride(), 1);
    manager.setNumberOfCameras(2);
    // With one input per camera there is no second place in a block, so the eye is 0.
    EXPECT_EQ(manager.eyeOfInput(5), 0);
}

TEST_F(MultiViewInputs, FirstCameraOffsetFollowsTheOutputViews)
{
    struct Case {
        std::vector<std::string> views;
        int offset;
    };
    // The offset is the number of the highest eye that finds a view: "left" alone gives 1, neither
    // eye nor "main" gives 0.
    const Case cases[] = {
        {{"left", "right", "cam1"}, 2},
        {{"main", "cam1"}, 2}, // "main" stands in for the right eye
        {{"left", "cam1"}, 1},
        {{"cam1", "cam2"}, 0},
    };
    for (const auto& tc : cases) {
        views(tc.views);
        SCOPED_TRACE(tc.views.front());
        // setViews keeps "main" only when listed.
        ASSERT_EQ(OutputContext::views(), tc.views);
        MultiViewInputManager manager;
        EXPECT_EQ(manager.firstCameraOffset(), tc.offset);
        manager.setCameraStride(4);
        manager.setFirstCameraOffset(9);
        // Recomputing discards both manual settings: the offset 9 is replaced and the stride 4
        // falls back to 1.
        manager.updateFirstCameraOffset();
        EXPECT_EQ(manager.firstCameraOffset(), tc.offset);
        EXPECT_EQ(manager.cameraStride(), 1);
    }
}

TEST_F(MultiViewInputs, ViewForInputWalksEyesThenCameras)
{
    views({"main", "left", "right", "cam1", "cam2_left", "cam2_right"});
    MultiViewInputManager manager;
    ASSERT_EQ(manager.firstCameraOffset(), 2);
    manager.setNumberOfCameras(2);
    // The fallback returned for inputs that belong to no eye or camera: input 0, and input 5 past
    // the two cameras.
    const int d = 42;
    EXPECT_EQ(manager.viewForInput(0, d), d);
    EXPECT_EQ(manager.viewForInput(1, d), view("left"));
    EXPECT_EQ(manager.viewForInput(2, d), view("right"));
    EXPECT_EQ(manager.viewForInput(3, d), view("cam1"));
    // Camera 2 exists only as a pair, so its left view stands for it.
    EXPECT_EQ(manager.viewForInput(4, d), view("cam2_left"));
    EXPECT_EQ(manager.viewForInput(5, d), d);

    // A single eye input means mono, so it shows "main" although "left" exists, and the cameras
    // move down by one.
    manager.setFirstCameraOffset(1);
    EXPECT_EQ(manager.viewForInput(1, d), view("main"));
    EXPECT_EQ(manager.viewForInput(2, d), view("cam1"));

    views({"main", "cam1"});
    // With two eye inputs but neither eye view left in the list, both fall back to "main".
    manager.setFirstCameraOffset(2);
    EXPECT_EQ(manager.viewForInput(1, d), view("main"));
    EXPECT_EQ(manager.viewForInput(2, d), view("main"));
}
