// Renders through the operator: lat-long cameras, camera views with their
// stitch maps, failures that leave zeros and no cache entry, and the
// cameras each eye takes.
#include "StitcherGraph.h"

#include <Norv/Image/Application.h>
#include <Norv/Image/ImageCache.h>
#include <Norv/Image/ImagePlane.h>
#include <Norv/Image/OutputContext.h>

#include <Panorama/OutputLayers.h>
#include <PluginBase/qirDiskCache.h>
#include <Stitcher/StitcherPanoramaRenderer.h>

#include "Base/qnException.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <filesystem>

namespace {

using namespace StitcherGraph;
using Quennel::Research::StitcherPlugin;

// The first camera is unrotated and the second is turned by 180. The text ends in a line break
// because a failure case appends a further key to it, and it has no vr/rig/diameter key because
// the stereo case without a diameter needs that key to be absent.
const std::string kLatLongRig = "vr/rig/numberOfCameras = 2\nvr/rig/rotation = 0 0 0\n"
                                "vr/camera1/rotation = 0 0 0\nvr/camera2/rotation = 0 180 0\n";
const std::vector<std::string> kViews{"main", "left", "right", "cam1", "cam2"};

// Runs doPreValidate before validate(true), so callers get an op that is ready to render and whose
// diskCacheHash can be read. The pointer comes from the graph, so a test has to keep the graph
// alive while it uses the op.
StitcherPlugin* opAt(const Ambrel::Graph& graph, const char* view)
{
    auto* op = dynamic_cast<StitcherPlugin*>(
        graph.find("Stitch")->op(NI::OutputContext(1, NI::OutputContext::lookup_view(view))));
    op->doPreValidate();
    op->validate(true);
    return op;
}

// The box of 16 x 8 matches the outputFormat "16 8 1" that the rendering tests set; changing one
// means changing the other and the loops over x and y.
std::unique_ptr<NI::ImagePlane> render(StitcherPlugin& op, const NI::ChannelSet& channels)
{
    auto plane = std::make_unique<NI::ImagePlane>(NI::Box(0, 0, 16, 8), false, channels);
    op.renderPlane(*plane);
    return plane;
}

// Takes the magnitude, so a negative value counts too and a result of 0 means that no pixel
// strayed to either side of zero.
float maxAbs(const NI::ImagePlane& plane, NI::Channel c)
{
    float m = 0.f;
    // A channel's index in the plane depends on the set the plane was built with, so it is looked
    // up and not taken from the channel itself.
    const int z = plane.chanNo(c);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x)
            m = std::max(m, std::abs(plane.at(x, y, z)));
    return m;
}

// The disk cache answers only while the interface is up; each test gets an empty one.
class StitcherRender : public testing::Test {
protected:
    void SetUp() override
    {
        // Under $TMPDIR, where the test run looks for what was left.
        std::string pattern = (std::filesystem::temp_directory_path() / "stitcher-cache-XXXXXX").string();
        // mkdtemp writes the unique name over the X's in place, so the pattern must be a writable
        // string and holds the real path afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // The cache belongs to the whole process, so its earlier directory is noted before it is
        // replaced and given back in TearDown.
        previous_ = NI::Image_Cache::mainCache().directory();
        NI::Image_Cache::mainCache().setDirectory(dir_);
    }
    void TearDown() override
    {
        // The cache is pointed away from the temporary directory before that directory is deleted,
        // so it is not left with a path that is gone.
        NI::Image_Cache::mainCache().setDirectory(previous_);
        std::filesystem::remove_all(dir_);
    }
    // As a member it is built before SetUp and destroyed after TearDown, so the interface counts
    // as up for the whole test body.
    NI::Application::ScopedGUIActive gui{true};
    std::string dir_, previous_;
};

TEST_F(StitcherRender, LatLongCamerasWithoutAlphaCoverThePanoramaAndAreCached)
{
    // The two cameras have no links key in their rig text, and the lat-long projection is chosen
    // by knob, not by metadata.
    auto graph = makeGraph(1, 1, kLatLongRig, {{"inputProjectionType", "Latlong"}, {"outputFormat", "16 8 1"}}, kViews);
    StitcherPlugin* op = opAt(*graph, "main");
    const NI::ChannelSet rgba(NI::Mask_RGBA);
    const auto plane = render(*op, rgba);
    ASSERT_FALSE(op->hasError()) << op->errorMessage();
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) {
            // The plate's grey is 128 of 255, about 0.502. Two cameras of the same grey must blend
            // to that same value, not to a sum near 1.
            EXPECT_NEAR(plane->at(x, y, 0), 128.f / 255.f, 0.01f) << x << " " << y;
            // Both cameras cover every pixel: the alpha is coverage, 1, not their count.
            EXPECT_NEAR(plane->at(x, y, 3), 1.f, 1e-4f) << x << " " << y;
        }
    // Asks with the same channel set and the op's own hash, the pair under which the finished
    // render should have been stored.
    EXPECT_TRUE(Quennel::AmbrelPlugins::isPlaneInDiskCache(rgba, op->diskCacheHash()));
}

TEST_F(StitcherRender, CameraViewsCarryTheirStitchMapAndThePanoramaViewZeros)
{
    auto graph = makeGraph(1, 1, kLatLongRig, {{"inputProjectionType", "Latlong"}, {"outputFormat", "16 8 1"}}, kViews);
    NI::ChannelSet withMap(NI::Mask_RGBA);
    withMap += Quennel::Research::getStitchMapChannels();
    const auto mapChannels = Quennel::Research::getStitchMapChannels();
    // The first channel of the stitch map is the probe: nonzero for the camera view, zero for the
    // panorama.
    const NI::Channel u = *mapChannels.begin();

    StitcherPlugin* camera = opAt(*graph, "cam1");
    const auto own = render(*camera, withMap);
    ASSERT_FALSE(camera->hasError()) << camera->errorMessage();
    // A lower bound is enough here; the test shows that a map and an alpha were written, not that
    // their values are exact.
    EXPECT_GT(maxAbs(*own, u), 0.f);
    EXPECT_GT(maxAbs(*own, NI::Chan_Alpha), 0.5f);

    // The panorama asked for a stitch map has none to give; its zeros are not
    // cached, where a plain request of the same key would find them.
    StitcherPlugin* main = opAt(*graph, "main");
    const auto none = render(*main, withMap);
    ASSERT_FALSE(main->hasError()) << main->errorMessage();
    EXPECT_EQ(maxAbs(*none, u), 0.f);
    EXPECT_EQ(maxAbs(*none, NI::Chan_Red), 0.f);
    EXPECT_FALSE(Quennel::AmbrelPlugins::isPlaneInDiskCache(NI::ChannelSet(NI::Mask_RGBA), main->diskCacheHash()));
    // Renders the same op again without the map. Had the zeros above been stored under this key,
    // red would come back as 0 here and not as about 0.502, which clears the limit of 0.4.
    const auto plain = render(*main, NI::ChannelSet(NI::Mask_RGBA));
    EXPECT_GT(maxAbs(*plain, NI::Chan_Red), 0.4f);
}

// One input that must fail: the rig text, the knobs and the error expected from them. The name
// becomes part of the test's name.
struct FailureCase {
    const char* name;
    std::string rig;
    std::vector<std::pair<std::string, std::string>> knobs;
    // Chooses alphaPlate() in place of plate() for the cameras' pictures.
    bool grey;
    // Compared with the whole error message, so wording added before or after it fails the test.
    const char* message;
};

// Inherits the cache fixture, so each case starts with an empty cache directory and a missing
// entry cannot be confused with one from another case.
class StitcherRenderFailure : public StitcherRender, public testing::WithParamInterface<FailureCase> {};

TEST_P(StitcherRenderFailure, LeavesZerosAndNoCacheEntry)
{
    const FailureCase& c = GetParam();
    auto graph = makeGraph(1, 1, c.rig, c.knobs, kViews, c.grey ? alphaPlate() : plate());
    StitcherPlugin* op = opAt(*graph, "main");
    const NI::ChannelSet rgba(NI::Mask_RGBA);
    // Built here and not by render(), because the plane has to be soiled before the operator sees
    // it.
    NI::ImagePlane plane(NI::Box(0, 0, 16, 8), false, rgba);
    plane.writableData()[0] = 7.f; // zeros must be written, not assumed
    op->renderPlane(plane);
    EXPECT_TRUE(op->hasError());
    EXPECT_EQ(op->errorMessage(), c.message);
    // Goes through all four channels, so an alpha of 1 left over a black picture would fail as
    // well.
    for (NI::Channel ch : rgba)
        EXPECT_EQ(maxAbs(plane, ch), 0.f);
    EXPECT_FALSE(Quennel::AmbrelPlugins::isPlaneInDiskCache(rgba, op->diskCacheHash()));
}

// The two diameter cases differ in the wording they expect: an absent key is "Missing", a key of 0
// is "Invalid". The closing lambda turns the name field into the test name, so names must be
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, StitcherRenderFailure,
    testing::Values(
        FailureCase{"NoRig",
                    "vr/rig/diameter = 0.3",
                    {{"outputFormat", "16 8 1"}},
                    false,
                    "Missing metadata at key vr/rig/numberOfCameras"},
        FailureCase{"StereoNoDiameter",
                    kLatLongRig,
                    {{"inputProjectionType", "Latlong"}, {"outputFormat", "16 8 1"}, {"enableStereo", "true"}},
                    false,
                    "Missing metadata at key vr/rig/diameter"},
        FailureCase{"StereoZeroDiameter",
                    kLatLongRig + "vr/rig/diameter = 0\n",
                    {{"inputProjectionType", "Latlong"}, {"outputFormat", "16 8 1"}, {"enableStereo", "true"}},
                    false,
                    "Invalid metadata at key vr/rig/diameter"},
        FailureCase{"NoColour",
                    kLatLongRig,
                    {{"inputProjectionType", "Latlong"}, {"outputFormat", "16 8 1"}},
                    true,
                    "Camera 0 is invalid"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(StitcherRender, AnAbortAtAnyCheckEndsSilentlyWithoutACacheEntry)
{
    const NI::ChannelSet rgba(NI::Mask_RGBA);
    // A fresh graph per count keeps an earlier abort from influencing the next, and the rising
    // count moves the abort to a later check of the render.
    for (int polls = 1; polls <= 8; ++polls) {
        auto graph =
            makeGraph(1, 1, kLatLongRig, {{"inputProjectionType", "Latlong"}, {"outputFormat", "16 8 1"}}, kViews);
        StitcherPlugin* op = opAt(*graph, "main");
        op->abortAfter(polls);
        // The returned plane is dropped on purpose: after an abort the error state and the cache
        // are what count, not the pixels.
        render(*op, rgba);
        // An abort is no error, so a message here would mean that the interruption was reported as
        // a failure.
        EXPECT_FALSE(op->hasError()) << polls << ": " << op->errorMessage();
        EXPECT_FALSE(Quennel::AmbrelPlugins::isPlaneInDiskCache(rgba, op->diskCacheHash())) << polls;
    }
}

// A renderer whose sphere (asked for every camera once the render is under
// way) records the device's pool and then raises what the case says.
class RaisingRenderer : public Quennel::Research::StitcherPanoramaRenderer {
public:
    // The device pointer is shared, so the device outlives the renderer's last look at its pool
    // settings.
    RaisingRenderer(StitcherPlugin* op, std::function<void()> raise, Qir::Compute::DevicePtr device)
        : StitcherPanoramaRenderer(op), raise_(std::move(raise)), device_(std::move(device))
    {}
    Qir::ImageProjection::SphereParameters sphereParameters() override
    {
        // The settings are read before anything is raised, so they are recorded in the throwing
        // cases too.
        poolOn = device_->memoryPoolEnabled();
        poolBytes = device_->memoryPoolMaxBytes();
        poolBlock = device_->memoryPoolMaxBlockSize();
        // The case that raises nothing passes a null function; calling an empty std::function
        // would itself throw std::bad_function_call.
        if (raise_)
            raise_();
        return StitcherPanoramaRenderer::sphereParameters();
    }
    // These start at values the test does not accept, so it fails if the render never asks for the
    // sphere.
    bool poolOn = false;
    unsigned long poolBytes = 0, poolBlock = 0;

private:
    std::function<void()> raise_;
    Qir::Compute::DevicePtr device_;
};

TEST_F(StitcherRender, ExceptionsAreReportedAndThePoolIsRestored)
{
    struct Case {
        const char* name;
        std::function<void()> raise;
        // What renderStitch must return. The abort case returns false with no message, so a caller
        // cannot take false alone as an error.
        bool result;
        std::string message; // empty: no error
    } cases[] = {
        {"none", nullptr, true, ""},
        {"core",
         [] {
             // The text between the percent signs is filled from the info of that name: "Which"
             // holds "cam2", so the report reads "Camera cam2 lost its lens".
             Quennel::Base::Exception e;
             e.addInfo("UserMessage", "Camera %%(Which)%% lost its lens");
             e.addInfo("Which", "cam2");
             throw e;
         },
         false, "Camera cam2 lost its lens"},
        {"standard", [] { throw std::runtime_error("device lost"); }, false, "device lost"},
        {"other", [] { throw 7; }, false, "Exception while running kernel on device"},
        {"abort", [] { throw Quennel::Base::InterruptedException(); }, false, ""},
    };
    for (const Case& c : cases) {
        auto graph =
            makeGraph(1, 1, kLatLongRig, {{"inputProjectionType", "Latlong"}, {"outputFormat", "16 8 1"}}, kViews);
        StitcherPlugin* op = opAt(*graph, "main");
        const Qir::Compute::DevicePtr& cpu = op->cpuDevice();
        ASSERT_TRUE(cpu);
        // Pool off and 12345 bytes differ from what the render sets, 1500000000 bytes with the
        // pool on, so a setting that is not put back shows up.
        cpu->setMemoryPoolEnabled(false);
        cpu->setMemoryPoolMaxBytes(12345);
        RaisingRenderer renderer(op, c.raise, cpu);
        // This renderer is built by hand, so it is given the operator's inputs and its devices
        // before renderStitch is called.
        renderer.setMultiViewInterface(&op->inputManager());
        renderer.setDevices(cpu, cpu);
        NI::ImagePlane plane(NI::Box(0, 0, 16, 8), false, NI::ChannelSet(NI::Mask_RGBA));
        EXPECT_EQ(renderer.renderStitch(plane, -1), c.result) << c.name;
        // Without an error the left side is an empty string, which lets one comparison cover both
        // the silent and the reported cases.
        EXPECT_EQ(op->hasError() ? op->errorMessage() : std::string(), c.message) << c.name;
        // The render's pool while it ran, the earlier settings after it.
        EXPECT_TRUE(renderer.poolOn) << c.name;
        EXPECT_EQ(renderer.poolBytes, 1500000000ul) << c.name;
        EXPECT_EQ(renderer.poolBlock, 200000000ul) << c.name;
        EXPECT_FALSE(cpu->memoryPoolEnabled()) << c.name;
        EXPECT_EQ(cpu->memoryPoolMaxBytes(), 12345ul) << c.name;
    }
}

TEST(StitcherCameraSelection, EachEyeTakesItsOwnCamerasAndSharedOnes)
{
    // Camera 1 belongs to output view 1, camera 2 to view 2, and camera 3 with 0 is shared by both
    // eyes.
    const std::string rig = "vr/rig/numberOfCameras = 3\nvr/rig/diameter = 0.3\n"
                            "vr/camera1/outputView = 1\nvr/camera2/outputView = 2\nvr/camera3/outputView = 0\n"
                            "vr/camera1/links = \"2,3\"\nvr/camera2/links = \"3\"\nvr/camera3/links = \"\"\n";
    // The names must be registered before lookup_view can turn them into the numbers that the
    // leftView and rightView knobs take as text.
    NI::OutputContext::setViews(kViews);
    const std::string left = std::to_string(NI::OutputContext::lookup_view("left"));
    const std::string right = std::to_string(NI::OutputContext::lookup_view("right"));
    struct Case {
        bool stereo;
        const char* view;
        // Counted from zero, whereas the rig's keys count from one: vr/camera3 is 2 here.
        std::set<int> cameras;
        std::set<std::pair<int, int>> links;
    };
    // With stereo on, the left eye takes cameras 0 and 2 and the right eye 1 and 2. In these cases
    // a pair follows its first camera: 0-1 stays with the left eye although camera 1 does not, and
    // 1-2 goes to the right eye alone. With stereo off the view makes no difference and all three
    // cameras and pairs are taken.
    for (const Case& c : {Case{true, "left", {0, 2}, {{0, 1}, {0, 2}}}, Case{true, "right", {1, 2}, {{1, 2}}},
                          Case{false, "left", {0, 1, 2}, {{0, 1}, {0, 2}, {1, 2}}}}) {
        auto graph = makeGraph(
            1, 1, rig, {{"enableStereo", c.stereo ? "true" : "false"}, {"leftView", left}, {"rightView", right}},
            kViews);
        StitcherPlugin* op = opAt(*graph, c.view);
        std::set<int> cameras, vectorCameras;
        std::set<std::pair<int, int>> links;
        op->renderer().setMultiViewInterface(&op->inputManager());
        // Fills the three sets passed in; vectorCameras is needed for the call but not compared.
        op->renderer().selectCameras(cameras, vectorCameras, links, -1);
        EXPECT_EQ(cameras, c.cameras) << c.view;
        EXPECT_EQ(links, c.links) << c.view;
    }
}

} // namespace
