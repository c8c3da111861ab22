// The tracker in the headless viewer drawing whole tracks (reticle, path and
// the tracking overlay), with the recorded calls read back as GL blocks.
#pragma once

#include "ViewerFixture.h"

#include <GL/gl.h>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace OverlayFixture {

using namespace ViewerFixture;

// Counts the calls that the tracks draw, apart from the knobs' own.
class OverlaySpy : public SpyTracker {
public:
    explicit OverlaySpy(NI::Node* node) : SpyTracker(node) {}
    void draw_handle(NI::ViewerContext* ctx) override
    {
        const std::size_t before = ctx->drawCalls().size();
        for (int r = 0; r < trackCount(); ++r)
            trackRecords[r].drawHandles(ctx, this);
        trackCalls += ctx->drawCalls().size() - before;
    }
    std::size_t trackCalls = 0;
};
inline NI::Op* buildOverlaySpy(NI::Node* n) { return new OverlaySpy(n); }
inline void registerOverlaySpy() { static const NI::Description spy("T_OverlaySpy", buildOverlaySpy, "test"); }

// One glBegin .. glEnd: its mode, vertices and the colour each was given.
struct Block {
    int mode = -1;
    std::vector<std::array<float, 2>> vertices;
    std::vector<std::array<float, 4>> colours;
};

inline std::vector<Block> blocks(const std::vector<NI::DrawCall>& calls)
{
    std::vector<Block> out;
    std::array<float, 4> colour = {1, 1, 1, 1};
    bool open = false;
    for (const NI::DrawCall& c : calls) {
        if (c.name == "glColor4f" || c.name == "glColor") {
            colour = {c.values[0], c.values[1], c.values[2], c.values[3]};
        } else if (c.name == "glColor3f") {
            colour = {c.values[0], c.values[1], c.values[2], 1};
        } else if (c.name == "glBegin") {
            out.push_back(Block());
            out.back().mode = static_cast<int>(c.values[0]);
            open = true;
        } else if (c.name == "glEnd") {
            open = false;
        } else if (c.name == "vertex" && open) {
            out.back().vertices.push_back({c.values[0], c.values[1]});
            out.back().colours.push_back(colour);
        }
    }
    return out;
}

inline std::vector<Block> blocksOfMode(const std::vector<NI::DrawCall>& calls, int mode)
{
    std::vector<Block> out;
    for (const Block& b : blocks(calls))
        if (b.mode == mode)
            out.push_back(b);
    return out;
}

class OverlayViewer : public TrackerViewer {
protected:
    void buildOverlay(const std::vector<Row>& rows, bool withInput = true)
    {
        registerOverlaySpy();
        build(rows, withInput, "T_OverlaySpy");
        spy = dynamic_cast<OverlaySpy*>(op);
        ASSERT_TRUE(spy);
    }
    // A key of a cell, then the store pass that every object reads.
    void key(int row, int column, double frame, double value)
    {
        table->setValueAt(row, column, value, frame);
        NI::Node* node = graph->find("T");
        node->knobChanged(node->knob("tracks"));
    }
    void frame(double f) { NI::HostServices::setUIContext(NI::OutputContext(f, 1)); }
    // The calls of one pass.
    const std::vector<NI::DrawCall>& pass(int what)
    {
        viewer->pass(what);
        return viewer->drawCalls();
    }
    bool texted(const std::vector<NI::DrawCall>& calls, const std::string& text) const
    {
        for (const NI::DrawCall& d : calls)
            if (d.name == "gl_text" && d.text == text)
                return true;
        return false;
    }
    int count(const std::vector<NI::DrawCall>& calls, const std::string& name) const
    {
        int n = 0;
        for (const NI::DrawCall& d : calls)
            n += d.name == name;
        return n;
    }
    OverlaySpy* spy = nullptr;
};

} // namespace OverlayFixture
