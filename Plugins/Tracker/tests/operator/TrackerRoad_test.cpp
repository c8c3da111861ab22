// The pan road end to end in the viewer: the tracking demo turns the
// courtyard, tracks two spots and saves its script through `ambrel`; the
// script is loaded here into the headless viewer with the tracker's panel
// open, where the operator's own drawing shows the paths, a centre drag keys
// the track, and a Ctrl+Alt click adds a track. The edited script goes
// through `ambrel save` again.
#include "OverlayFixture.h"

#include <TestSupport/AmbrelRun.h>
#include <TestSupport/ScratchDir.h>

#include <ambrel/Script.h>

#include <Norv/Image/Iop.h>

#include <dlfcn.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace OverlayFixture;
namespace fs = std::filesystem;

constexpr int kFrames = 12;

class TrackerRoad : public OverlayViewer {
protected:
    // The demo's saved script with the tracker drawing whole tracks and
    // keying moved tracks; false when there is no footage or no script.
    bool loadRoad()
    {
        const std::string footage = std::string(TESSIM_SOURCE_DIR) + "/.cache/footage/courtyard.exr";
        if (!fs::exists(footage))
            return false;
        const TessimTest::AmbrelSetup setup(PLUGIN_DIR, scratch.path());
        const TessimTest::RunResult demo =
            TessimTest::runAmbrel({"python", std::string(TESSIM_SOURCE_DIR) + "/demo/track-pan.py", "--footage",
                                   footage, "--out", scratch.path()},
                                  setup);
        EXPECT_EQ(demo.exitCode, 0) << TessimTest::lastLines(demo.out + demo.err, 20);
        const std::string saved = scratch.file("track-pan/track-pan.json");
        if (!fs::exists(saved)) {
            ADD_FAILURE() << "the demo saved no script: " << TessimTest::lastLines(demo.out + demo.err, 20);
            return false;
        }
        registerTracker();
        // The script's turn node; the tracker's classes are this binary's own.
        if (!dlopen(PLUGIN_DIR "/sphericaltransform.so", RTLD_NOW | RTLD_LOCAL)) {
            ADD_FAILURE() << dlerror();
            return false;
        }
        Ambrel::Script script = Ambrel::loadScript(saved);
        for (Ambrel::ScriptNode& n : script.nodes)
            if (n.name == "Tracker") {
                n.knobs.push_back({"create_key_on_move", "true"});
                n.knobs.push_back({"create_key_on_move_link", "true"});
            }
        graph = Ambrel::Graph::fromScript(script);
        node = graph->find("Tracker");
        if (!node)
            return false;
        node->showPanel();
        tracker = dynamic_cast<Tracker4Iop*>(node->firstOp());
        table = node->knob("tracks")->table();
        handler = dynamic_cast<MouseEventHandler_knob*>(node->knob("initial_placement"));
        if (!tracker || !table || !handler)
            return false;
        NI::Iop* input = dynamic_cast<NI::Iop*>(tracker->input(0));
        input->validate(true);
        width = input->format().width();
        height = input->format().height();
        viewer = std::make_unique<NI::ViewerHarness>(*tracker, NI::Box(0, 0, width, height));
        return true;
    }
    void goTo(int frame)
    {
        tracker->gotoContext(NI::OutputContext(frame, 1), false);
        viewer->draw();
    }
    // The edited graph through `ambrel save`, read back.
    std::unique_ptr<Ambrel::Graph> savedAgain()
    {
        const Ambrel::Script script = graph->toScript();
        const std::string written = scratch.file("edited.json"), resaved = scratch.file("resaved.json");
        Ambrel::saveScript(written, script);
        const TessimTest::RunResult run =
            TessimTest::runAmbrel({"save", written, "-o", resaved}, TessimTest::AmbrelSetup(PLUGIN_DIR));
        EXPECT_EQ(run.exitCode, 0) << run.err;
        registerTracker();
        return Ambrel::Graph::fromScript(Ambrel::loadScript(resaved));
    }

    TessimTest::ScratchDir scratch{"tracker-road"};
    NI::Node* node = nullptr;
    Tracker4Iop* tracker = nullptr;
    int width = 0, height = 0;
};

TEST_F(TrackerRoad, PathsDrawACentreDragKeysItsFrameAndACtrlAltClickAddsATrack)
{
    if (!loadRoad()) {
        if (HasFailure())
            return;
        GTEST_SKIP() << "no footage in .cache/footage (scripts/fetch-footage.sh puts it there)";
    }
    ASSERT_EQ(table->rowCount(), 2);
    goTo(6);

    // Both paths, one vertex per frame at least, from the first key to the
    // last; they come after the roll arc, which the markers draw first when
    // tracks drive pan, tilt and roll.
    const std::vector<Block> lines = blocksOfMode(pass(VC::DRAW_LINES), GL_LINE_STRIP);
    const bool arc = node->knob("transform_pan_tilt")->is_animated(0) &&
                     node->knob("transform_pan_tilt")->is_animated(1) && node->knob("transform_roll")->is_animated(0) &&
                     node->knob("transform_roll")->is_animated(1);
    ASSERT_EQ(lines.size(), arc ? 3u : 2u);
    if (arc) {
        EXPECT_EQ(lines.front().vertices.size(), 41u);
    }
    for (int r = 0; r < 2; ++r) {
        ASSERT_EQ(table->keyCount(r, kColTrackX), kFrames) << r;
        const Block& b = lines[lines.size() - 2 + r];
        EXPECT_GE(b.vertices.size(), static_cast<size_t>(kFrames)) << r;
        EXPECT_FLOAT_EQ(b.vertices.front()[0], table->getValueAt(r, kColTrackX, 1)) << r;
        EXPECT_FLOAT_EQ(b.vertices.back()[1], table->getValueAt(r, kColTrackY, kFrames)) << r;
        for (const auto& c : b.colours)
            EXPECT_EQ(c[3], 1) << r; // no seam and no disabled frame on the road
    }

    // Track 1's centre dragged 10 viewer pixels to the right at frame 6.
    const float x = table->getFloatAt(0, kColTrackX, 6), y = table->getFloatAt(0, kColTrackY, 6);
    VC& ctx = viewer->context();
    ctx.mouse_x_ = 400;
    ctx.mouse_y_ = 300;
    ASSERT_TRUE(viewer->push(x, y, VC::LEFT_BUTTON));
    ctx.mouse_x_ = 410;
    viewer->drag(x + 10, y);
    viewer->release(x + 10, y);
    EXPECT_EQ(node->knob("mouseReleaseCallBack")->get_value(), 0); // the release reported row 0
    EXPECT_TRUE(alerts.texts.empty()) << alerts.texts.front();
    EXPECT_EQ(tracker->trackRecords[0].keyFrames.keyFrameSet().count(6), 1u);
    EXPECT_FLOAT_EQ(table->getFloatAt(0, kColTrackX, 6), x + 10);

    // A Ctrl+Alt click adds "track 3" where it clicked.
    const float cx = width * 0.6f, cy = height * 0.55f;
    viewer->push(cx, cy, VC::LEFT_BUTTON, kCtrlAlt);
    viewer->release(cx, cy, kCtrlAlt);
    ASSERT_EQ(table->rowCount(), 3);
    EXPECT_EQ(table->getText(2, kColName), "track 3");
    EXPECT_FLOAT_EQ(table->getValue(2, kColTrackX), cx);
    EXPECT_FLOAT_EQ(table->getValue(2, kColTrackY), cy);

    // What `ambrel save` holds of it.
    std::unique_ptr<Ambrel::Graph> again = savedAgain();
    ASSERT_TRUE(again);
    NI::KnobTable* saved = again->find("Tracker")->knob("tracks")->table();
    ASSERT_EQ(saved->rowCount(), 3);
    EXPECT_FLOAT_EQ(static_cast<float>(saved->getValueAt(0, kColTrackX, 6)), x + 10);
    EXPECT_FLOAT_EQ(static_cast<float>(saved->getValueAt(0, kColTrackY, 6)), y);
    const int at = saved->keyIndex(0, kColKeySearchX, 6);
    ASSERT_GE(at, 0);
    EXPECT_EQ(saved->keyTime(0, kColKeySearchX, at), 6); // the key frame's boxes
    EXPECT_EQ(saved->getText(2, kColName), "track 3");
    EXPECT_FLOAT_EQ(static_cast<float>(saved->getValue(2, kColTrackX)), cx);
}

} // namespace
