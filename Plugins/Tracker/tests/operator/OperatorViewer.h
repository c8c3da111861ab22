// The tracker operator itself in the headless viewer, its panel open, with
// an 800 x 600 window, and what its drawing recorded read back as
// primitives with their colours.
#pragma once
#include <algorithm>

#include "ViewerFixture.h"

#include <Tracker/KeyFrameStore.h>

#include <Norv/Image/Node.h>

#include <array>
#include <string>
#include <vector>

namespace OperatorViewer {

using namespace ViewerFixture;

// One glBegin .. glEnd with the colour set last before it (RGBA, 0 to 1).
struct Primitive {
    int mode = 0;
    std::array<float, 4> colour{1, 1, 1, 1};
    std::vector<std::array<float, 2>> points;
};

inline std::vector<Primitive> primitives(const std::vector<NI::DrawCall>& calls)
{
    std::vector<Primitive> out;
    std::array<float, 4> colour{1, 1, 1, 1};
    bool inside = false;
    for (const NI::DrawCall& c : calls) {
        const std::vector<float>& v = c.values;
        if (c.name == "glColor3ub")
            colour = {v[0] / 255, v[1] / 255, v[2] / 255, 1};
        else if (c.name == "glColor3f")
            colour = {v[0], v[1], v[2], 1};
        else if (c.name == "glColor4f" || c.name == "glColor")
            colour = {v[0], v[1], v[2], v[3]};
        else if (c.name == "glBegin") {
            out.push_back({static_cast<int>(v[0]), colour, {}});
            inside = true;
        } else if (c.name == "glEnd")
            inside = false;
        else if (c.name == "vertex" && inside)
            out.back().points.push_back({v[0], v[1]});
    }
    return out;
}

// The scratch set-up of TrackerViewer, with the plain tracker in place of
// the spy (its `op` hides the spy's).
class OperatorViewerTest : public TrackerViewer {
protected:
    void build(const std::vector<Row>& rows, std::vector<std::pair<std::string, std::string>> knobs = {})
    {
        graph = makeGraph("256 128 1", rows, knobs);
        ASSERT_TRUE(graph);
        node = graph->find("T");
        // The zoom window covers the viewer's corner: shown only where a
        // test asks for it.
        if (std::none_of(knobs.begin(), knobs.end(), [](const auto& k) { return k.first == "zoom_window_behaviour"; }))
            node->knob("zoom_window_behaviour")->set_value(4);
        node->showPanel();
        op = uiTracker(*graph);
        table = tracksOf(*graph);
        handler = dynamic_cast<MouseEventHandler_knob*>(node->knob("initial_placement"));
        ASSERT_TRUE(op && table && handler);
        viewer = std::make_unique<NI::ViewerHarness>(*op, NI::Box(0, 0, 256, 128));
        viewer->context().viewport(NI::Box(0, 0, 800, 600));
        viewer->context().displayArea(NI::Box(0, 0, 800, 600));
    }
    void select(const std::vector<int>& rows)
    {
        table->clearSelection();
        table->selectRows(rows);
        op->updateSelection(100000, false);
    }
    // A key of the master store of the row, its images w x h with a preview
    // of the given depth (all 0: never read).
    void addKey(int row, float time, int w, int h, int depth, bool counts = true)
    {
        KeyFrameStore& store = op->trackRecords[row].keyFrames;
        KeyFrameRecord r;
        r.frame = time;
        r.patternWidth = w;
        r.patternHeight = h;
        r.patternDepth = depth ? 1 : 0;
        r.previewDepth = depth;
        if (depth > 0)
            r.preview.allocate(w, h, depth);
        const int box[4] = {100, 50, 100 + w - 1, 50 + h - 1};
        std::copy(box, box + 4, r.patternBox);
        std::copy(box, box + 4, r.searchBox);
        store.records.push_back(r);
        store.times.push_back(time);
        if (counts)
            store.keySet.insert(static_cast<int>(time));
    }
    int calls(const std::string& name) const
    {
        int n = 0;
        for (const NI::DrawCall& d : viewer->drawCalls())
            n += d.name == name;
        return n;
    }
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (const NI::DrawCall& d : viewer->drawCalls())
            if (d.name == "gl_text")
                out.push_back(d.text);
        return out;
    }
    bool drewText(const std::string& text) const
    {
        for (const std::string& t : texts())
            if (t == text)
                return true;
        return false;
    }
    // Registrations of cb over every pass since the last draw.
    std::vector<NI::ViewerHandle> registered(NI::HandleCallback cb) const
    {
        std::vector<NI::ViewerHandle> out;
        for (const NI::ViewerHandle& h : viewer->registrations())
            if (h.callback == cb)
                out.push_back(h);
        return out;
    }

    NI::Node* node = nullptr;
    Tracker4Iop* op = nullptr;
};

} // namespace OperatorViewer
