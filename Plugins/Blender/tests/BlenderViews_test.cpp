// Which views are the rig views: camera view names, the presets, the
// knob changes and the pre-validation that follows the rig metadata.
#include <gtest/gtest.h>

#include "BlenderTestGraph.h"

#include <Norv/Image/Knob.h>

using namespace BlenderTestGraph;
using Quennel::Research::BlenderMultiViewManager;

// The parser reads "cam" and then a number as stream extraction does, so a space or a plus sign
// before the digits is accepted and whatever follows the digits becomes the suffix. Zero and
// negative numbers are refused.
TEST(BlenderViews, CameraViewNamesAreReadAsAStreamReadsANumber)
{
    struct Case {
        const char* name;
        bool camera;
        int number;
        const char* suffix;
    };
    const Case cases[] = {
        {"cam1", true, 1, ""},     {"cam12_left", true, 12, "_left"},
        {"cam 3", true, 3, ""},    {"cam2_right", true, 2, "_right"},
        {"cam+4", true, 4, ""},    {"cam0", false, 0, ""},
        {"camera1", false, 0, ""}, {"cam", false, 0, ""},
        {"cam-2", false, 0, ""},   {"main", false, 0, ""},
        {"xcam1", false, 0, ""},
    };
    for (const Case& c : cases) {
        int number = 0;
        std::string suffix;
        EXPECT_EQ(Quennel::Research::parseCameraViewName(c.name, number, suffix), c.camera) << c.name;
        // For a refused name the number and suffix are not compared, so the test sets no rule for
        // what the parser leaves in them.
        if (c.camera) {
            EXPECT_EQ(number, c.number) << c.name;
            EXPECT_EQ(suffix, c.suffix) << c.name;
        }
    }
}

TEST(BlenderViews, PresetsSelectTheirViews)
{
    using V = std::vector<std::string>;
    struct Case {
        V views;
        int preset;
        V selected;
    };
    // "camera" and "cam0" are near misses that the Cams preset must pass over. cam10 stands after
    // cam2 here and in the result because names() walks a set of view indices, which follow the
    // script's order; sorting by text would put cam10 before cam2.
    const V mono{"main", "cam1", "cam2", "cam10", "camera", "cam0"};
    const V stereo{"cam1_left", "cam1_right", "cam2_left", "cam2_right"};
    // Suffixed views do not count as plain cameras, so Cams finds nothing in the stereo list. A
    // preset picks only from views that exist: with "main" and "left", Stereo gives "left" alone.
    // The bare number 9 must select nothing.
    const Case cases[] = {
        {mono, BlenderMultiViewManager::eCams, {"cam1", "cam2", "cam10"}},
        {mono, BlenderMultiViewManager::eMain, {"main"}},
        {mono, BlenderMultiViewManager::eCustom, {}},
        {mono, 9, {}},
        {stereo, BlenderMultiViewManager::eLeftCams, {"cam1_left", "cam2_left"}},
        {stereo, BlenderMultiViewManager::eRightCams, {"cam1_right", "cam2_right"}},
        {stereo, BlenderMultiViewManager::eStereoCams, {"cam1_left", "cam1_right", "cam2_left", "cam2_right"}},
        {stereo, BlenderMultiViewManager::eCams, {}},
        {stereo, BlenderMultiViewManager::eMain, {}},
        {{"main", "left"}, BlenderMultiViewManager::eStereo, {"left"}},
    };
    for (const Case& c : cases) {
        // The view list is global to the host, and both viewsForPreset() and names() depend on it,
        // so it has to be replaced before either runs.
        NI::OutputContext::setViews(c.views);
        EXPECT_EQ(names(BlenderMultiViewManager::viewsForPreset(c.preset)), c.selected)
            << "preset " << c.preset << " of " << c.views.front();
    }
}

TEST(BlenderViews, ChoosingCustomKeepsTheListAndEditingTheListChoosesCustom)
{
    Graph g({"main", "cam1", "cam2", "cam3"}, {{"manualOverride", "true"}, {"rigViews", "cam1 cam3"}});
    Blender& b = g.op();
    NI::Knob* presets = b.knob("viewsPresets");
    NI::Knob* rig = b.knob("rigViews");
    presets->set_value(BlenderMultiViewManager::eCustom);
    // As a preset, Custom selects no views at all, so copying its selection into the list would
    // wipe out cam1 and cam3. The change must be handled, hence the 1, yet leave the list alone.
    EXPECT_EQ(b.knob_changed(presets), 1);
    EXPECT_EQ(names(b.viewManager().rigViews()), (std::vector<std::string>{"cam1", "cam3"}));

    presets->set_value(BlenderMultiViewManager::eCams);
    b.knob_changed(presets);
    EXPECT_EQ(names(b.viewManager().rigViews()), (std::vector<std::string>{"cam1", "cam2", "cam3"}));

    // Editing the list moves the preset from Cams to Custom, and that move must not refill the
    // list: cam2 alone has to remain.
    rig->set_text("cam2");
    b.knob_changed(rig);
    EXPECT_EQ(presets->get_value(), BlenderMultiViewManager::eCustom);
    EXPECT_EQ(names(b.viewManager().rigViews()), (std::vector<std::string>{"cam2"}));
}

TEST(BlenderViews, PreValidationFollowsTheRigMetadataOrTheCamsPreset)
{
    // cam4_left carries the number 4 but also a suffix, so it must not stand in for the absent
    // cam4 when the metadata counts four cameras.
    const std::vector<std::string> views{"main", "cam1", "cam2", "cam3", "cam4_left"};
    struct Case {
        const char* metadata;
        std::vector<std::string> rig;
    };
    const Case cases[] = {
        // Four cameras, but no view cam4: the three that exist.
        {"vr/rig/numberOfCameras = 4", {"cam1", "cam2", "cam3"}},
        {"vr/rig/numberOfCameras = 2", {"cam1", "cam2"}},
        // A count far beyond the views finds only those.
        {"vr/rig/numberOfCameras = 2000000000", {"cam1", "cam2", "cam3"}},
        {"", {"cam1", "cam2", "cam3"}},
    };
    for (const Case& c : cases) {
        // With empty metadata the graph has no metadata node at all, so the last case covers a
        // source that carries no camera count.
        Graph g(views, {}, {}, c.metadata);
        Blender& b = g.prepared();
        EXPECT_EQ(names(b.viewManager().rigViews()), c.rig) << c.metadata;
        // The blender asks its input once per rig view: a count of 2 gives two splits, a count of
        // 4 gives three here.
        EXPECT_EQ(b.split_input(0), static_cast<int>(c.rig.size())) << c.metadata;
    }
}

TEST(BlenderViews, OverrideOnKeepsTheListAndAnUnchangedResultTouchesNoKnob)
{
    // The metadata would choose cam1 and cam2. With the override on, the list keeps "main", even
    // though that is no camera name.
    Graph overridden({"main", "cam1", "cam2"}, {{"manualOverride", "true"}, {"rigViews", "main"}}, {},
                     "vr/rig/numberOfCameras = 2");
    EXPECT_EQ(names(overridden.prepared().viewManager().rigViews()), (std::vector<std::string>{"main"}));

    Graph g({"main", "cam1", "cam2"}, {});
    Blender& b = g.op();
    b.doPreValidate(nullptr, nullptr);
    // The first pass has already filled the list, so the second reaches the same two cameras. The
    // enabler's value, taken between the passes, shows whether the second one wrote to it.
    const double enabler = b.knob("knobEnabler")->get_value();
    EXPECT_EQ(names(b.viewManager().rigViews()), (std::vector<std::string>{"cam1", "cam2"}));
    b.doPreValidate(nullptr, nullptr);
    EXPECT_EQ(b.knob("knobEnabler")->get_value(), enabler);
}

TEST(BlenderViews, AnEmptyListSplitsOnceAndSplitNShowsTheNthRigView)
{
    // No rig views still means one split, never zero.
    Graph empty({"main", "cam1"}, {{"manualOverride", "true"}, {"rigViews", ""}});
    EXPECT_EQ(empty.op().split_input(0), 1);

    Graph g({"main", "cam1", "cam2", "cam3"}, {});
    Blender& b = g.prepared();
    ASSERT_EQ(b.split_input(0), 3);
    NI::OutputContext out;
    // Split numbers start at 0 and camera names at 1, so split 0 reads cam1 and split 2 reads
    // cam3.
    for (int n = 0; n < 3; ++n)
        EXPECT_EQ(NI::OutputContext::viewname(b.inputContext(0, n, out).view()), "cam" + std::to_string(n + 1));
    // Past the last rig view: the operator's own view.
    EXPECT_EQ(b.inputContext(0, 3, out).view(), Graph::view("main"));
    // inputForView() is the reverse of the split lookup: cam2 is second in the list and gives 1,
    // while a view outside the list gives -1.
    EXPECT_EQ(b.viewManager().inputForView(Graph::view("cam2")), 1);
    EXPECT_EQ(b.viewManager().inputForView(Graph::view("main")), -1);
}

TEST(BlenderViews, OverrideEnablesTheListAndShowsThePresets)
{
    for (bool on : {true, false}) {
        Graph g({"main", "cam1"}, {{"manualOverride", on ? "true" : "false"}});
        Blender& b = g.op();
        // Toggling the override and opening the panel must lead to the same knob state. The panel
        // case runs second on the same operator, so it also checks that the state holds when
        // applied again.
        for (NI::Knob* sentinel : {b.knob("manualOverride"), NI::Knob::showPanel}) {
            EXPECT_EQ(b.knob_changed(sentinel), 1);
            EXPECT_EQ(b.knob("rigViews")->flag(NI::Knob::DISABLED), !on) << on;
            EXPECT_EQ(b.knob("viewsPresets")->flag(NI::Knob::INVISIBLE_FLAG), !on) << on;
            // Declared hidden, the presets are shown by the override alone;
            // the enabler is never shown.
            EXPECT_EQ(b.knob("viewsPresets")->isVisible(), on) << on;
            EXPECT_FALSE(b.knob("knobEnabler")->isVisible()) << on;
        }
    }
}
