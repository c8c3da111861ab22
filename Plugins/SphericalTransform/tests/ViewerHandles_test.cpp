// The operator's viewer handles driven through the headless viewer: the
// zoom and rotate knobs get real viewer events, not hand-made records.
#include "SphericalTestGraph.h"

#include <MouseRotate/MouseRotateKnob.h>
#include <SphericalTransform/MouseZoomKnob.h>

#include <Norv/Image/ViewerHarness.h>

#include <gtest/gtest.h>

#include <cmath>

using namespace SphericalTestGraph;
using NI::ViewerContext;
using Quennel::Research::latLongPixelToDirection;

namespace {

// Checks which of the operator's two knobs answers a mouse or key event, and what that event
// leaves in the knobs and the rendered image. The event tests build an OpenViewer and then send
// either a key or a push, drags and a release, in that order: a drag holds its change pending in
// the knob and the release commits it to the output knobs. The value returned by a call tells
// whether the event was taken. Turns are checked by rendering the graph and comparing a pixel with
// the pattern's colour for a known direction.
constexpr unsigned kCtrlAlt = ViewerContext::CTRL | ViewerContext::ALT;

// A transform of one lat-long source, its panel open, drawn once in a viewer
// whose image box is the source's size.
struct OpenViewer {
    // Members are initialised in the order they are declared, so g must stay first: open() shows
    // the panel of g's node before op is bound and the viewer is built on it.
    OpenViewer(int width, int height)
        : g(Graph::latLong(width, height)), op(open(g)), viewer(op, NI::Box(0, 0, width, height))
    {
        viewer.draw();
    }
    static SphericalTransformPlugin& open(Graph& graph)
    {
        graph.node->showPanel();
        return graph.op();
    }
    Graph g;
    SphericalTransformPlugin& op;
    NI::ViewerHarness viewer;
};

} // namespace

TEST(SphericalViewer, PanelOpenAddsTheRotateHandlesAfterTheZoomHandle)
{
    Graph g = Graph::latLong(128, 64);
    NI::ViewerHarness viewer(g.op(), NI::Box(0, 0, 128, 64));
    viewer.draw();
    ASSERT_EQ(viewer.handles().size(), 1u);
    EXPECT_EQ(viewer.handles()[0].context, ViewerContext::HANDLE_VIEWER_POINT);
    EXPECT_EQ(viewer.handles()[0].knob, g.op().mouseZoomKnob());

    g.node->showPanel();
    // The rotate handles turn up only in a draw made after the panel opens, so the viewer draws
    // again before the list is read.
    viewer.draw();
    const auto& h = viewer.handles();
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[1].context, ViewerContext::HANDLE_KEYS);
    EXPECT_EQ(h[2].context, ViewerContext::HANDLE_VIEWER_MOUSE);
    for (int i = 1; i < 3; ++i) {
        EXPECT_EQ(h[i].knob, g.op().mouseRotateKnob());
        EXPECT_EQ(h[i].index, 0);
        EXPECT_EQ(h[i].z, -10.f);
        EXPECT_EQ(h[i].cursor, 0);
    }
    // The zoom handle is drawn in the opaque pass only, not the line pass.
    int zoomRegistrations = 0;
    for (const NI::ViewerHandle& r : viewer.registrations())
        zoomRegistrations += r.knob == g.op().mouseZoomKnob();
    EXPECT_EQ(zoomRegistrations, 1);
}

TEST(SphericalViewer, NoHandlesInTheThreeDimensionalViewerButTheOperatorsOwn)
{
    Graph g = Graph::latLong(64, 32);
    g.node->showPanel();
    NI::ViewerHarness viewer(g.op());
    viewer.context().viewer_mode(1);
    viewer.draw();
    for (const NI::ViewerHandle& h : viewer.handles())
        EXPECT_NE(h.knob, g.op().mouseZoomKnob());
}

TEST(SphericalViewer, FiveHundredPixelDragWithButtonThreeZoomsByHalf)
{
    OpenViewer v(64, 32);
    // The zoom is committed to focalOutput, so the output needs a projection with a focal length.
    v.g.set("projTypeOutput", "Rectilinear");
    NI::ViewerHarness& viewer = v.viewer;
    SphericalTransformPlugin& op = v.op;
    EXPECT_TRUE(viewer.push(100, 100, ViewerContext::RIGHT_BUTTON, kCtrlAlt));
    EXPECT_TRUE(viewer.drag(350, 120, kCtrlAlt));
    EXPECT_TRUE(viewer.drag(600, 90, kCtrlAlt));
    // From x = 100 to x = 600 is 500 pixels, a thousandth of zoom for each. The vertical wander to
    // 120 and 90 adds nothing.
    EXPECT_FLOAT_EQ(op.mouseZoomKnob()->zoom(), 0.5f);
    EXPECT_FALSE(op.mouseRotateKnob()->isDragging());
    // The release commits: the zoom moves into the focal length.
    EXPECT_TRUE(viewer.release(600, 90, kCtrlAlt));
    EXPECT_EQ(op.mouseZoomKnob()->zoom(), 0.f);
    // The zoom divides an angle by 2^zoom. atan2(36, 16) is about 1.1526 radians, the angle of
    // focal length 16; divided by 2^0.5 it is 0.8150, which gives a focal length of about 33.93.
    const double expected = 36.0 / std::tan(std::atan2(36.0, 16.0) / std::exp2(0.5));
    EXPECT_NEAR(v.g.node->knob("focalOutput")->get_value(), expected, 1e-3);
}

TEST(SphericalViewer, PushesWithoutBothModifiersAreNotTaken)
{
    OpenViewer v(64, 32);
    NI::ViewerHarness& viewer = v.viewer;
    SphericalTransformPlugin& op = v.op;
    const unsigned states[] = {0u, ViewerContext::CTRL, ViewerContext::ALT};
    for (unsigned state : states)
        for (int button : {1, 3}) {
            EXPECT_FALSE(viewer.push(10, 10, button, state)) << state << " " << button;
            viewer.drag(300, 10, state);
            EXPECT_FALSE(op.mouseRotateKnob()->isDragging());
            // Without both modifiers a right-button drag commits at once: no zoom stays pending.
            viewer.release(300, 10, state);
            EXPECT_EQ(op.mouseZoomKnob()->zoom(), 0.f);
        }
    // Compared exactly and after all six combinations, so a turn left behind by any of them would
    // show here.
    EXPECT_TRUE(op.mouseRotateKnob()->rotation().w == 1.0);
}

TEST(SphericalViewer, LatLongDragTurnsTheGrabbedPointOntoTheMouse)
{
    OpenViewer v(128, 64);
    NI::ViewerHarness& viewer = v.viewer;
    SphericalTransformPlugin& op = v.op;
    ASSERT_TRUE(viewer.push(40.6f, 32.2f, ViewerContext::LEFT_BUTTON, kCtrlAlt));
    EXPECT_TRUE(op.mouseRotateKnob()->isDragging());
    ASSERT_TRUE(viewer.drag(55, 32, kCtrlAlt));
    ASSERT_TRUE(viewer.drag(70, 32, kCtrlAlt));
    EXPECT_EQ(op.mouseZoomKnob()->zoom(), 0.f);
    ASSERT_TRUE(viewer.release(70, 32, kCtrlAlt)); // folds the turn into the output knobs
    EXPECT_FALSE(op.mouseRotateKnob()->isDragging());
    const NI::ImagePlane out = v.g.render();
    // The push at (40.6, 32.2) lies inside pixel (40, 32), whose colour must now appear at column
    // 70. Those 30 columns of 128 are a turn of 84.375 degrees.
    const auto grabbed = patternOf(latLongPixelToDirection({40, 32}, 128, 64));
    EXPECT_LT(maxDifference(rgbAt(out, 70, 32), grabbed), 0.01f);
}

TEST(SphericalViewer, ArrowKeysNudgeTheRotationAndOtherKeysPassOn)
{
    OpenViewer v(128, 64);
    NI::ViewerHarness& viewer = v.viewer;
    SphericalTransformPlugin& op = v.op;
    EXPECT_FALSE(viewer.key('A'));
    EXPECT_FALSE(viewer.keyUp(ViewerContext::KEY_RIGHT));
    ASSERT_TRUE(viewer.key(ViewerContext::KEY_RIGHT));
    // A nudge is complete within its one key press: no drag is left open, and the render below
    // needs no release first.
    EXPECT_FALSE(op.mouseRotateKnob()->isDragging());
    // The nudge turned the centre one pixel to the right.
    const NI::ImagePlane out = v.g.render();
    const auto centre = patternOf(latLongPixelToDirection({64, 32}, 128, 64));
    EXPECT_LT(maxDifference(rgbAt(out, 65, 32), centre), 0.01f);
    // The centre's old pixel must have changed too. Without this check, a pattern too smooth to
    // tell neighbouring columns apart would pass with no turn at all.
    EXPECT_GT(maxDifference(rgbAt(out, 64, 32), centre), 0.01f);
}
