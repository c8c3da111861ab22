// The tracker in the headless viewer: a node of a spy tracker that writes
// down the knob changes it is told of and draws every track's reticle, fed
// by a Constant plate, with the alerts it raises kept.
#pragma once

#include "TrackerGraph.h"

#include <Tracker/MouseEventHandler.h>
#include <Tracker/TrackState.h>

#include <Norv/Image/HostServices.h>
#include <Norv/Image/Undo.h>
#include <Norv/Image/ViewerContext.h>
#include <Norv/Image/ViewerHarness.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ViewerFixture {

using namespace TrackerGraph;
using namespace Quennel::Research;
using VC = NI::ViewerContext;

constexpr unsigned kCtrlAlt = VC::CTRL | VC::ALT;

class SpyTracker : public Tracker4Iop {
public:
    explicit SpyTracker(NI::Node* node) : Tracker4Iop(node) {}
    int knob_changed(NI::Knob* k) override
    {
        fired.push_back(k->name());
        return Tracker4Iop::knob_changed(k);
    }
    // The reticles alone, without the markers, paths and strips of the
    // operator's own drawing, so that a test sees only what it looks at.
    void build_handles(NI::ViewerContext* ctx) override
    {
        Tracker4Iop::build_handles(ctx);
        add_draw_handle(ctx);
    }
    void draw_handle(NI::ViewerContext* ctx) override
    {
        for (int r = 0; r < trackCount(); ++r)
            trackRecords[r].drawReticle(ctx, this);
    }
    std::vector<std::string> fired;
};
inline NI::Op* buildSpy(NI::Node* n) { return new SpyTracker(n); }
inline void registerSpy()
{
    static const NI::Description spy("T_SpyTracker", buildSpy, "test");
    registerTracker();
}

class Alerts : public NI::HostServices {
public:
    int message(const NI::Op&, char type, const std::string& text) override
    {
        if (type == '!')
            texts.push_back(text);
        return 1;
    }
    std::vector<std::string> texts;
};

class TrackerViewer : public testing::Test {
protected:
    void SetUp() override
    {
        NI::Undo::clear();
        NI::HostServices::setUIContext(NI::OutputContext(1, 1));
        NI::setHostServices(&alerts);
    }
    void TearDown() override
    {
        viewer.reset();
        graph.reset();
        NI::setHostServices(nullptr);
        NI::Undo::clear();
    }
    // cls: the spy or a class derived from it, registered by the caller;
    // plate: the input's class, a Constant of 256 x 128 unless given.
    void build(const std::vector<Row>& rows, bool withInput = true, const std::string& cls = "T_SpyTracker",
               const std::string& plate = "Constant")
    {
        registerSpy();
        Ambrel::Script script;
        script.path = "viewer.json";
        if (plate == "Constant")
            script.nodes.push_back({"Constant", "Plate", {}, {{"format", "256 128 1"}}});
        else
            script.nodes.push_back({plate, "Plate", {}, {}});
        std::vector<std::pair<std::string, std::string>> knobs;
        if (!rows.empty())
            knobs.push_back({"tracks", tableText(rows)});
        script.nodes.push_back(
            {cls, "T", withInput ? std::vector<std::string>{"Plate"} : std::vector<std::string>{}, knobs});
        graph = Ambrel::Graph::fromScript(script);
        ASSERT_TRUE(graph);
        op = dynamic_cast<SpyTracker*>(graph->find("T")->firstOp());
        table = tracksOf(*graph);
        ASSERT_TRUE(op && table);
        handler = dynamic_cast<MouseEventHandler_knob*>(graph->find("T")->knob("initial_placement"));
        ASSERT_TRUE(handler);
        // The zoom window covers the viewer's corner: shown only where a
        // test asks for it.
        if (!showZoomWindow)
            graph->find("T")->knob("zoom_window_behaviour")->set_value(4);
        viewer = std::make_unique<NI::ViewerHarness>(*op, NI::Box(0, 0, 256, 128));
        viewer->draw();
        op->fired.clear();
    }
    bool fired(const std::string& name) const
    {
        for (const std::string& f : op->fired)
            if (f == name)
                return true;
        return false;
    }

    Alerts alerts;
    std::unique_ptr<Ambrel::Graph> graph;
    std::unique_ptr<NI::ViewerHarness> viewer;
    SpyTracker* op = nullptr;
    NI::KnobTable* table = nullptr;
    MouseEventHandler_knob* handler = nullptr;
    bool showZoomWindow = false;
};

} // namespace ViewerFixture
