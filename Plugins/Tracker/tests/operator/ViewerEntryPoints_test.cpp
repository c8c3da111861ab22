// What the tracker asks the viewer to draw by node state, the centring on
// the selected tracks, and the pan, tilt and roll markers.
#include "OperatorViewer.h"

#include <Norv/Image/Knob.h>

#include <cmath>

namespace {

using namespace OperatorViewer;

// requests() runs build_handles on a context of its own, while strips, drewSegment and drewTextAt
// search the calls recorded by the viewer and so need a viewer->draw() first.
class ViewerEntryPoints : public OperatorViewerTest {
protected:
    // Who asked to draw in one line pass of build_handles: "op" for the
    // operator, "placement" for its mouse handler knob.
    std::vector<std::string> requests(int viewerMode = 0)
    {
        // A new context for each call, so requests from an earlier case cannot mix in.
        VC ctx;
        ctx.viewer_mode(viewerMode);
        ctx.beginPass(VC::DRAW_LINES);
        op->build_handles(&ctx);
        std::vector<std::string> out;
        // Keeps the order of the requests, which the tests compare too. Requests from other
        // operators or knobs are dropped, so an empty result only says that neither of these two
        // asked.
        for (const VC::DrawRequest& r : ctx.drawRequests()) {
            if (r.op == op)
                out.push_back("op");
            else if (r.knob == handler)
                out.push_back("placement");
        }
        return out;
    }
    // Writes the knob and the operator's own field together, so the two agree without a validate
    // in between.
    void setTransform(int mode)
    {
        node->knob("transform")->set_value(mode);
        op->transform = mode;
    }
    // Picks line strips by their exact vertex count; the tests use 41 to find the roll arc. Strips
    // from all passes are returned in drawing order.
    std::vector<Primitive> strips(size_t vertices) const
    {
        std::vector<Primitive> out;
        for (const Primitive& p : primitives(viewer->drawCalls()))
            if (p.mode == 3 /* GL_LINE_STRIP */ && p.points.size() == vertices)
                out.push_back(p);
        return out;
    }
    bool drewSegment(float x0, float y0, float x1, float y1) const
    {
        // GL_LINES takes vertices in pairs, hence the step of two. Coordinates must match exactly
        // and in the given direction: a segment drawn from its other end is not found.
        for (const Primitive& p : primitives(viewer->drawCalls()))
            for (size_t i = 0; p.mode == 1 /* GL_LINES */ && i + 1 < p.points.size(); i += 2)
                if (p.points[i] == std::array<float, 2>{x0, y0} && p.points[i + 1] == std::array<float, 2>{x1, y1})
                    return true;
        return false;
    }
    bool drewTextAt(const std::string& text, float x, float y) const
    {
        // The size check comes before the values are read; the first two are the position.
        for (const NI::DrawCall& d : viewer->drawCalls())
            if (d.name == "gl_text" && d.text == text && d.values.size() == 3 && std::fabs(d.values[0] - x) < 1e-4f &&
                std::fabs(d.values[1] - y) < 1e-4f)
                return true;
        return false;
    }
    // Markers from the two position knobs' script text, no tracks.
    void markers(const std::string& panTilt, const std::string& roll)
    {
        build({}, {{"transform_pan_tilt", panTilt}, {"transform_roll", roll}});
        viewer->draw();
    }
};

TEST_F(ViewerEntryPoints, HandleSourcesFollowTransformTrackingAndNodeState)
{
    struct Case {
        const char* what;
        int transform;
        bool tracking, disabled, panel;
        int viewerMode;
        std::vector<std::string> expected;
    };
    // The order inside each expected list matters: the first and second cases differ only in who
    // asks first.
    const std::vector<Case> cases = {
        {"none: the operator's own", 0, false, false, true, 0, {"op", "placement"}},
        {"stabilise: the base's after the placement knob", 1, false, false, true, 0, {"placement", "op"}},
        {"stabilise while tracking: the operator's own", 1, true, false, true, 0, {"op", "placement"}},
        {"stabilise, node disabled: the operator's own", 1, false, true, true, 0, {"op", "placement"}},
        {"panel closed: no drawing of its own", 0, false, false, false, 0, {"placement"}},
        {"3-D viewer: inputs only", 0, false, false, true, 1, {}},
    };
    build(namedRows(1));
    // All cases share one build, so each sets transform, tracking, disabled and panel afresh and
    // inherits nothing from the case before.
    for (const Case& c : cases) {
        setTransform(c.transform);
        op->trackRecords[0].busy = c.tracking;
        node->setDisabled(c.disabled);
        c.panel ? node->showPanel() : node->hidePanel();
        EXPECT_EQ(requests(c.viewerMode), c.expected) << c.what;
    }
    op->trackRecords[0].busy = false;
}

TEST_F(ViewerEntryPoints, CentreIsTheMeanOfSelectedEnabledTracks)
{
    std::vector<Row> rows = namedRows(3);
    rows[0].x = 100, rows[0].y = 200;
    rows[1].x = 300, rows[1].y = 400;
    rows[2].x = 1000, rows[2].y = 1000;
    build(rows, {{"center_viewer", "true"}});
    // The table is written directly, so knobChanged is called by hand for the tracks knob
    // afterwards.
    table->setValue(2, kColEnable, 0);
    node->knobChanged(node->knob("tracks"));
    struct Case {
        const char* what;
        std::vector<int> selected;
        bool centreViewer;
        int transform;
        bool requested;
        float x, y;
    };
    // The first case averages (100, 200) and (300, 400) to (200, 300). If the disabled track
    // counted, x would be about 466.7. Where no request is expected, x and y are unused.
    const Case cases[] = {
        {"two enabled, one disabled", {0, 1, 2}, true, 0, true, 200, 300},
        {"one", {1}, true, 0, true, 300, 400},
        {"only a disabled one", {2}, true, 0, false, 0, 0},
        {"none selected", {}, true, 0, false, 0, 0},
        {"switched off", {0, 1}, false, 0, false, 0, 0},
        {"a transform without tracking", {0, 1}, true, 1, false, 0, 0},
    };
    for (const Case& c : cases) {
        select(c.selected);
        setTransform(c.transform);
        node->knob("center_viewer")->set_value(c.centreViewer);
        op->center_viewer = c.centreViewer;
        // A new context each time, so a centre requested by an earlier case cannot pass for one
        // from this case.
        VC ctx;
        op->centreViewerOnTracks(&ctx);
        EXPECT_EQ(ctx.centreRequested(), c.requested) << c.what;
        if (c.requested) {
            EXPECT_FLOAT_EQ(ctx.requestedCentreX(), c.x) << c.what;
            EXPECT_FLOAT_EQ(ctx.requestedCentreY(), c.y) << c.what;
        }
    }
}

TEST_F(ViewerEntryPoints, TracksDrawOnlyInTheHandlePassesAndTheStripStartsAtTheArea)
{
    build(namedRows(1));
    viewer->context().displayArea(NI::Box(10, 20, 790, 590));
    select({}); // a selected track's strip would move the anchor to its left
    viewer->draw();
    int opaque = 0, lines = 0;
    // Anything outside the opaque pass counts as a line. The single track gives one centre handle
    // in each of the two passes.
    for (const NI::ViewerHandle& h : viewer->registrations())
        if (h.callback == centreHandleCallback)
            (h.pass == VC::DRAW_OPAQUE ? opaque : lines) += 1;
    EXPECT_EQ(opaque, 0);
    EXPECT_EQ(lines, 2); // shadow and line passes
    // The anchor is the top left corner of the display area set above: its left edge 10 and its
    // top edge 590, as y grows upwards.
    EXPECT_EQ(op->top_left_draw_position[0], 10);
    EXPECT_EQ(op->top_left_draw_position[1], 590);
}

TEST_F(ViewerEntryPoints, PanAloneIsAFullHeightLine)
{
    // Only x is animated, so only pan gets a marker; the constant 50 draws no tilt. The line spans
    // the image height of 128.
    markers("{{curve 1 100} 50}", "{0 0}");
    // icon size 5: arms of c = 1, labels hl = 1 to the right.
    EXPECT_TRUE(drewSegment(100, 0, 100, 128));
    EXPECT_TRUE(drewTextAt("pan", 101, 1));
    EXPECT_FALSE(drewText("tilt"));
}

TEST_F(ViewerEntryPoints, TiltAloneIsAFullWidthLine)
{
    markers("{50 {curve 1 40}}", "{0 0}");
    EXPECT_TRUE(drewSegment(0, 40, 256, 40));
    // One pixel in from the left edge and two below the line at 40.
    EXPECT_TRUE(drewTextAt("tilt", 1, 38));
    EXPECT_FALSE(drewText("pan"));
}

TEST_F(ViewerEntryPoints, PanAndTiltMarkTheirPointButNotARollWithoutBoth)
{
    // The roll point has an animated x but a constant y, and both are needed before a roll label
    // or arc appears.
    markers("{{curve 1 60} {curve 1 70}}", "{{curve 1 120} 70}");
    EXPECT_TRUE(drewTextAt("pan, tilt", 61, 68));
    EXPECT_TRUE(drewSegment(60, 70, 60, 71));
    EXPECT_TRUE(drewSegment(60, 70, 61, 70));
    // Searches within each text because a roll label also carries its angle.
    for (const std::string& t : texts())
        EXPECT_EQ(t.find("roll"), std::string::npos) << t;
    EXPECT_TRUE(strips(41).empty());
}

TEST_F(ViewerEntryPoints, RollArcIsColouredByTheAngleFromARightAngle)
{
    // 256 x 128: the equator is row 63.5 and 64 pixels are 90 degrees.
    struct Case {
        float rollX;
        float red, green;
        const char* label;
    };
    // Red is the distance from 90 degrees in radians, at most 1, and green is the rest. A third of
    // the width is 120 degrees: 30 degrees off, so 0.5236 red and 0.4764 green. At 0 degrees the
    // distance of 1.5708 is capped at 1. The label drops the fraction, so 120.6 reads 120.
    const Case cases[] = {
        {63.5f + 64, 0, 1, nullptr},
        {63.5f + 256.f / 3, 0.5236f, 0.4764f, nullptr},
        {63.5f + 256 * 120.6f / 360, 0.5340f, 0.4660f, "roll, 120 deg."},
        {63.5f + 256.f / 9, 0.8727f, 0.1273f, nullptr},
        // Equal points: the cosine is clamped, so no NaN reaches the arc.
        {63.5f, 1, 0, "roll, 0 deg."},
    };
    for (const Case& c : cases) {
        const std::string roll = "{{curve 1 " + std::to_string(c.rollX) + "} {curve 1 63.5}}";
        markers("{{curve 1 63.5} {curve 1 63.5}}", roll);
        const std::vector<Primitive> arcs = strips(41);
        ASSERT_EQ(arcs.size(), 2u) << c.rollX; // shadow and line pass
        // The shadow pass records first, so the second strip is the one coloured by angle.
        const Primitive& inLines = arcs[1];
        EXPECT_NEAR(inLines.colour[0], c.red, 1e-3) << c.rollX;
        EXPECT_NEAR(inLines.colour[1], c.green, 1e-3) << c.rollX;
        EXPECT_EQ(inLines.colour[2], 0);
        // From the pan-tilt point to the roll point, on the equator.
        EXPECT_NEAR(inLines.points.front()[0], 63.5f, 1e-3);
        EXPECT_NEAR(inLines.points.back()[0], c.rollX, 1e-2) << c.rollX;
        for (const auto& p : inLines.points) {
            EXPECT_TRUE(std::isfinite(p[0]) && std::isfinite(p[1])) << c.rollX;
            // Both ends lie on the equator, so every point between them must stay on row 63.5.
            EXPECT_NEAR(p[1], 63.5f, 1e-2);
        }
        // The shadow pass draws in the node colour.
        EXPECT_NEAR(arcs[0].colour[0], 0xC0 / 255.f, 1e-6);
        if (c.label) {
            EXPECT_TRUE(drewText(c.label)) << c.rollX;
        }
    }
}

TEST_F(ViewerEntryPoints, WithoutAnInputTheMarkersDrawNoArc)
{
    // The points are 64 pixels apart on the equator, the same 90 degrees that give an arc in the
    // test above when an input is connected.
    build({}, {{"transform_pan_tilt", "{{curve 1 63.5} {curve 1 63.5}}"},
               {"transform_roll", "{{curve 1 127.5} {curve 1 63.5}}"}});
    // Disconnected after the build and before the only draw, so no call recorded with an input can
    // confuse the checks.
    node->setInput(0, nullptr);
    viewer->draw();
    EXPECT_TRUE(strips(41).empty());
    EXPECT_TRUE(drewText("pan, tilt"));
    // The label is still drawn without an input, and no marker may take a NaN or infinite
    // coordinate from the missing image size.
    for (const Primitive& p : primitives(viewer->drawCalls()))
        for (const auto& v : p.points)
            EXPECT_TRUE(std::isfinite(v[0]) && std::isfinite(v[1]));
}

} // namespace
