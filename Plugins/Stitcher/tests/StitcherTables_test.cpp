// The camera and link tables: rebuilding from the rig, presets, remembered
// check states, and what the renderer and the cache keys take from them.
#include "StitcherGraph.h"

#include <Norv/Image/Knob.h>
#include <Norv/Image/KnobTable.h>

#include <gtest/gtest.h>

namespace {

using namespace StitcherGraph;
using Quennel::Research::StitcherPlugin;
using Link = std::pair<int, int>;

// Three cameras; 1 and 2 link each other both ways, 2 links 3, 3 links itself.
const std::string kRig = "vr/rig/numberOfCameras = 3\nvr/rig/diameter = 0.3\n"
                         "vr/camera1/name = \"A\"\nvr/camera2/name = \"B\"\nvr/camera3/name = \"C\"\n"
                         "vr/camera1/links = \"2\"\nvr/camera2/links = \"1,3\"\nvr/camera3/links = \"3\"\n";

class StitcherTables : public testing::Test {
protected:
    // The tables are filled after validation, from the rig as the validated op sees it. A second
    // call replaces the graph, so op is fetched anew and pointers from before the call must not be
    // used.
    void build(const std::string& rig = kRig, const std::vector<std::pair<std::string, std::string>>& knobs = {})
    {
        graph = makeGraph(1, 1, rig, knobs);
        op = stitcher(*graph);
        op->doPreValidate();
        op->validate(true);
        op->cameraSelection().updateTables();
    }
    // Column 0 is the check, column 1 the camera number counted from one, column 2 its name.
    NI::KnobTable& cameras() { return *op->knob("camKnob")->table(); }
    // Column 0 is the check; columns 1 and 2 are the two camera numbers, again counted from one,
    // whereas enabledCameras and enabledLinks count from zero.
    NI::KnobTable& links() { return *op->knob("linkKnob")->table(); }
    std::vector<Link> linkRows()
    {
        std::vector<Link> rows;
        for (int r = 0; r < links().rowCount(); ++r)
            rows.push_back({static_cast<int>(links().getValue(r, 1)), static_cast<int>(links().getValue(r, 2))});
        return rows;
    }
    std::vector<bool> linkChecks()
    {
        std::vector<bool> on;
        for (int r = 0; r < links().rowCount(); ++r)
            on.push_back(links().getBool(r, 0));
        return on;
    }
    // Setting the text alone is not enough here: knobChanged is called by hand so that the preset
    // acts on the checks.
    void choose(const char* preset, const char* item)
    {
        op->knob(preset)->set_text(item);
        op->cameraSelection().knobChanged(op->knob(preset));
    }
    // The stored values follow the cells in the next store pass, which a knob change brings.
    StitcherPlugin* stored()
    {
        // Moves an unrelated knob up by one and back, which gives the knob change without altering
        // its value in the end. The op is then asked for again, so use the returned pointer and
        // not one held from before.
        NI::Knob* k = op->knob("convergenceDepth");
        const double v = k->get_value();
        k->set_value(v + 1);
        k->set_value(v);
        return dynamic_cast<StitcherPlugin*>(graph->find("Stitch")->op(NI::OutputContext(1, 1)));
    }

    std::unique_ptr<Ambrel::Graph> graph;
    StitcherPlugin* op = nullptr;
};

TEST_F(StitcherTables, RowsComeFromTheRigWithOneRowPerLinkedPair)
{
    build();
    ASSERT_EQ(cameras().rowCount(), 3);
    for (int r = 0; r < 3; ++r) {
        EXPECT_TRUE(cameras().getBool(r, 0));
        // Row r holds camera r + 1 and the letters A, B and C follow the rig's order.
        EXPECT_EQ(cameras().getValue(r, 1), r + 1);
        EXPECT_EQ(cameras().getText(r, 2), std::string(1, static_cast<char>('A' + r)));
    }
    // The two-way link gives one row; the self-link a row of equal numbers.
    EXPECT_EQ(linkRows(), (std::vector<Link>{{1, 2}, {2, 3}, {3, 3}}));
}

TEST_F(StitcherTables, LatLongInputLinksEveryPairOfEnabledCameras)
{
    // The rig has no links keys, so these three pairs of three cameras can only come from the
    // lat-long setting.
    build("vr/rig/numberOfCameras = 3\n", {{"inputProjectionType", "Latlong"}});
    EXPECT_EQ(linkRows(), (std::vector<Link>{{1, 2}, {1, 3}, {2, 3}}));
    EXPECT_FALSE(op->cameraSelection().tablesOutOfDate());
    // Unchecking a camera without calling knobChanged leaves the link rows as they were, which is
    // the state tablesOutOfDate must notice.
    cameras().setBool(0, 0, false);
    EXPECT_TRUE(op->cameraSelection().tablesOutOfDate());
}

TEST_F(StitcherTables, PresetsFollowAndDriveTheChecks)
{
    build();
    op->cameraSelection().updateCameraPreset();
    EXPECT_EQ(op->knob("camPreset")->get_text(), "All");
    cameras().setBool(1, 0, false);
    op->cameraSelection().knobChanged(op->knob("camKnob"));
    EXPECT_EQ(op->knob("camPreset")->get_text(), "Custom");
    // Without camera 2 only the self-link of camera 3 is a pair of enabled cameras.
    EXPECT_EQ(linkRows(), (std::vector<Link>{{3, 3}}));
    // Choosing "Custom" must leave the checks alone: camera 2 stays off and camera 1 stays on.
    choose("camPreset", "Custom");
    EXPECT_FALSE(cameras().getBool(1, 0));
    EXPECT_TRUE(cameras().getBool(0, 0));
    choose("camPreset", "None");
    for (int r = 0; r < 3; ++r)
        EXPECT_FALSE(cameras().getBool(r, 0));
    // With no camera enabled there is no pair left, not even the self-link of camera 3.
    EXPECT_EQ(links().rowCount(), 0);
    EXPECT_EQ(op->knob("linkPreset")->get_text(), "All"); // no rows
    // Brings back all three rows after the table was empty, so the rows are made from the rig
    // again and not from what was shown last.
    choose("camPreset", "All");
    EXPECT_EQ(linkRows(), (std::vector<Link>{{1, 2}, {2, 3}, {3, 3}}));
}

TEST_F(StitcherTables, RebuildsRememberChecksByRowAndNewLinksFollowTheRest)
{
    build();
    // Row 0 is camera 1. Its check must survive a rebuild of the same table.
    cameras().setBool(0, 0, false);
    op->cameraSelection().updateCameraTable();
    EXPECT_FALSE(cameras().getBool(0, 0)); // kept by row
    EXPECT_TRUE(cameras().getBool(1, 0));

    // A link that appears is on unless every remembered link was off.
    const std::string chain = "vr/rig/numberOfCameras = 3\nvr/camera1/links = \"2\"\nvr/camera2/links = \"3\"\n"
                              "vr/camera3/links = \"\"\n";
    // With camera 1 off the one row is 2-3, set to keptOn. Switching camera 1 back on adds 1-2,
    // which must copy that state: off, off in the first round and on, on in the second.
    for (bool keptOn : {false, true}) {
        build(chain);
        cameras().setBool(0, 0, false);
        op->cameraSelection().updateLinkTable();
        ASSERT_EQ(linkRows(), (std::vector<Link>{{2, 3}}));
        links().setBool(0, 0, keptOn);
        cameras().setBool(0, 0, true);
        op->cameraSelection().updateLinkTable();
        EXPECT_EQ(linkRows(), (std::vector<Link>{{1, 2}, {2, 3}}));
        EXPECT_EQ(linkChecks(), (std::vector<bool>{keptOn, keptOn}));
    }
}

TEST_F(StitcherTables, OverrideTakesTheCheckedCamerasAndLinksButNoSelfLinks)
{
    build(kRig, {{"overrideCameras", "true"}});
    // Row 2 is camera 3 and row 1 is the link 2-3. The link 1-2 remains, which is 0-1 counted from
    // zero; the self-link 3-3 is still checked but must not be returned.
    cameras().setBool(2, 0, false);
    links().setBool(1, 0, false);
    StitcherPlugin* now = stored();
    EXPECT_EQ(now->cameraSelection().enabledCameras(), (std::set<int>{0, 1}));
    EXPECT_EQ(now->cameraSelection().enabledLinks(), (std::set<Link>{{0, 1}}));
}

TEST_F(StitcherTables, TableEditsChangeTheCacheKeysOnlyWithTheOverrideOn)
{
    for (bool override : {false, true}) {
        build(kRig, {{"overrideCameras", override ? "true" : "false"}});
        StitcherPlugin* before = stored();
        // Validated before its hash is read, as the later op is, so that both keys are taken in
        // the same state.
        before->validate(true);
        const std::uint64_t key = before->diskCacheHash().value();
        NI::Hash renderer;
        before->cameraSelection().appendRendererHash(renderer);
        // Unchecks the link 1-2, the one difference between the two keys.
        links().setBool(0, 0, false);
        StitcherPlugin* after = stored();
        after->validate(true);
        NI::Hash rendererAfter;
        after->cameraSelection().appendRendererHash(rendererAfter);
        // The comparison with override works both ways: the keys must differ when it is on and
        // must be equal when it is off, so an unused table does not discard cached renders.
        EXPECT_EQ(after->diskCacheHash().value() != key, override);
        EXPECT_EQ(rendererAfter.value() != renderer.value(), override);
    }
}

} // namespace
