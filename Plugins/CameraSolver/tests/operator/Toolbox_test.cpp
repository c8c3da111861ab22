// The viewer toolbox through the headless viewer: modes, rotate handles,
// the rotation of the rig or of the selected cameras, the horizon grid.
#include "CameraSolverGraph.h"

#include <CameraSolver/ToolboxManager.h>
#include <MouseRotate/MouseRotateKnob.h>

#include <Norv/Image/MetaKeyFrameDelegate.h>
#include <Norv/Image/Quaternion.h>
#include <Norv/Image/ViewerGL.h>
#include <Norv/Image/ViewerHarness.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using namespace SolverGraph;
using NI::ViewerContext;
using Quennel::Research::ToolboxManager;

constexpr unsigned kCtrlAlt = ViewerContext::CTRL | ViewerContext::ALT;
// Degrees in one radian: 30 / 57.2958 = 0.5236 radians, and multiplying goes back to degrees.
constexpr double kDegrees = 57.29577951308232;

// A solver of `cameras` inputs, its panel open, in a viewer showing the
// preview's 2048 x 1024 format.
struct OpenSolver {
    // The box defaults to the preview's size, so viewer coordinates and preview pixels coincide
    // unless a test asks for another format.
    explicit OpenSolver(int cameras, const NI::Box& box = NI::Box(0, 0, 2048, 1024))
        : graph(makeGraph(cameras)), node(graph->find("Solver")), op(open(*graph)), viewer(*op, box)
    {}
    // Static because it runs in the initialiser list, before the object is complete. The panel is
    // shown before the operator is fetched.
    static CameraSolverPlugin* open(Ambrel::Graph& g)
    {
        g.find("Solver")->showPanel();
        return solver(g);
    }
    void mode(int m) { node->knob("interactMode")->set_value(m); }
    // As the viewer does: the node is validated before its handles are drawn.
    void draw()
    {
        op->validate(true);
        viewer.draw();
    }
    ToolboxManager& toolbox() { return op->getToolboxManager(); }
    Quennel::Research::MouseRotateKnob& rotate() { return *toolbox().rotateKnob(); }
    // Push, then drag in steps; leaves the drag running.
    void beginDrag(float x0, float y0, float x1, float y1)
    {
        // Drawn first so that the push has current handles to land on.
        viewer.draw();
        ASSERT_TRUE(viewer.push(x0, y0, 1, kCtrlAlt));
        // Four equal steps, the last one on the end point: from 1024 to 1124 the pointer passes
        // 1049, 1074, 1099 and 1124. Tests then release at that same point.
        for (int i = 1; i <= 4; ++i)
            viewer.drag(x0 + (x1 - x0) * i / 4.f, y0 + (y1 - y0) * i / 4.f, kCtrlAlt);
        // A failed ASSERT returns from this helper alone, which must return void for the macro to
        // compile.
        ASSERT_TRUE(rotate().isDragging());
    }
    // The order of these members matters: node and op come out of graph, and viewer is built on
    // op. Destruction runs the other way, so the viewer goes before the graph.
    std::unique_ptr<Ambrel::Graph> graph;
    NI::Node* node;
    CameraSolverPlugin* op;
    NI::ViewerHarness viewer;
};

// Each comparison adds 0 or 1, so this counts the handles of the last draw that belong to the
// given knob.
int rotateHandles(const NI::ViewerHarness& v, const NI::Knob* rotate)
{
    int n = 0;
    for (const NI::ViewerHandle& h : v.handles())
        n += h.knob == rotate;
    return n;
}

// A camera's rotation as a matrix, from angles in degrees. Rotations don't commute, so the y, x, z
// order of the calls is part of the result and has to stay as it is.
NI::Matrix4 cameraMatrix(const Quennel::Research::CameraDefinition& c)
{
    const vnl_double_3 r = c.getRotation();
    NI::Matrix4 m;
    m.rotateY(static_cast<float>(r[1] / kDegrees));
    m.rotateX(static_cast<float>(r[0] / kDegrees));
    m.rotateZ(static_cast<float>(r[2] / kDegrees));
    return m;
}

// Compares matrix entries and not angles, since different angles can describe one rotation: (0,
// 180, 0) and (180, 0, 180) are the same turn.
void expectSameRotation(const NI::Matrix4& a, const NI::Matrix4& b, const char* what)
{
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(a(r, c), b(r, c), 2e-4) << what << " (" << r << ", " << c << ")";
}

// Drops translation and scale, so the result can be multiplied with and compared to pure
// rotations.
NI::Matrix4 rotationOf(NI::Knob* axis, const NI::OutputContext& ctx)
{
    NI::Matrix4 m = axis->axis()->matrix(ctx);
    m.rotationOnly();
    return m;
}

} // namespace

TEST(Toolbox, RotateHandlesFollowTheModeAndTheCameraSelection)
{
    // One row of the table: the mode, whether camera row 1 is selected, and how many rotate
    // handles should be drawn.
    struct Case {
        int mode;
        bool select;
        int handles;
    };
    // Mode 0 has its two handles either way and mode 1 has none. Mode 2 needs a selected camera,
    // while mode 3 needs that there is none.
    const Case cases[] = {
        {0, false, 2}, {0, true, 2}, {1, false, 0}, {1, true, 0},
        {2, false, 0}, {2, true, 2}, {3, false, 2}, {3, true, 0},
    };
    for (const Case& c : cases) {
        // A new solver for each case, so that no selection or mode carries over.
        OpenSolver s(2);
        s.mode(c.mode);
        table(*s.graph)->clearSelection();
        if (c.select)
            table(*s.graph)->selectRows({1});
        s.viewer.draw();
        EXPECT_EQ(rotateHandles(s.viewer, &s.rotate()), c.handles) << "mode " << c.mode << " select " << c.select;
        // Where handles are expected they come as a pair, recorded next to each other: the one for
        // keys first, then the one for the mouse.
        if (c.handles) {
            const auto& h = s.viewer.handles();
            auto first =
                std::find_if(h.begin(), h.end(), [&](const NI::ViewerHandle& x) { return x.knob == &s.rotate(); });
            EXPECT_EQ(first->context, ViewerContext::HANDLE_KEYS);
            EXPECT_EQ((first + 1)->context, ViewerContext::HANDLE_VIEWER_MOUSE);
            EXPECT_EQ(first->z, -10.f);
        }
    }
}

TEST(Toolbox, DisabledCameraInTheSelectionCountsAsNoSelection)
{
    OpenSolver s(2);
    NI::KnobTable* t = table(*s.graph);
    t->selectRows({1});
    // Row 1 stays selected while its column 0 goes to 0, which turns the camera off. The tool then
    // has no camera to rotate, and the rotation falls back to the rig.
    t->setValue(1, 0, 0.f);
    EXPECT_TRUE(s.toolbox().cameraTool().selectedCameras().empty());
    EXPECT_TRUE(s.toolbox().rotatesRig());
    EXPECT_FALSE(s.toolbox().rotatesCameras());
}

TEST(Toolbox, DragWithoutSelectionWritesTheRigRotationAndKeepsTranslationAndScale)
{
    OpenSolver s(2);
    NI::Knob* t = s.node->knob("rigTransform");
    // Translation and scale differ from their defaults so that losing them would show. The 30
    // degrees make q * r and r * q differ, so a wrong order would show too.
    ASSERT_TRUE(t->from_script("{translate {1 2 3} rotate {0 30 0} scaling {2 2 2}}"));
    const NI::Matrix4 r = rotationOf(t, s.op->uiContext());
    s.beginDrag(1024, 512, 1124, 560);
    // The pending turn has to be read while the drag runs, because the release sets it back to
    // identity.
    const NI::Matrix4 q = s.rotate().rotation().matrix();
    // With an identity turn the comparisons below would hold without anything having been rotated.
    ASSERT_FALSE(q.isIdentity());
    // The preview and the tools see the pending turn before the release.
    NI::Matrix4 preview = t->axis()->matrix(s.op->uiContext());
    Quennel::Research::CameraRigDefinition rig = s.op->getCameraRigManager().getCameraRig(false);
    const Quennel::Research::CameraRigDefinition before = rig;
    // Nothing is selected, so the turn goes into the matrix and the rig's cameras keep their
    // rotations. The expected q * r puts the new turn on the left: it acts in the world, after the
    // rotation the rig already had.
    s.toolbox().applyPendingRotation(rig, preview);
    NI::Matrix4 previewRotation = preview;
    previewRotation.rotationOnly();
    expectSameRotation(previewRotation, q * r, "pending");
    EXPECT_EQ(rig.getCamera(0).getRotation(), before.getCamera(0).getRotation());
    // Drawing is what brings the toolbox's cached transform up to date with the drag.
    s.viewer.draw();
    NI::Matrix4 cached = s.toolbox().cachedRigTransform();
    cached.rotationOnly();
    expectSameRotation(cached, q * r, "cached");

    ASSERT_TRUE(s.viewer.release(1124, 560, kCtrlAlt));
    EXPECT_FALSE(s.rotate().isDragging());
    // Once the turn is in the knob the pending one must be identity, or the preview would apply it
    // twice.
    EXPECT_TRUE(s.rotate().rotation().matrix().isIdentity());
    double rx = 0, ry = 0, rz = 0;
    (q * r).rotationsZXY(rx, ry, rz);
    const NI::Vector3 rot = t->axis()->rotate(s.op->uiContext());
    EXPECT_NEAR(rot.x, rx * kDegrees, 1e-3);
    EXPECT_NEAR(rot.y, ry * kDegrees, 1e-3);
    EXPECT_NEAR(rot.z, rz * kDegrees, 1e-3);
    const NI::Vector3 tr = t->axis()->translate(s.op->uiContext());
    EXPECT_EQ(tr.x, 1.f);
    EXPECT_EQ(tr.y, 2.f);
    EXPECT_EQ(tr.z, 3.f);
    EXPECT_EQ(t->axis()->scaling(s.op->uiContext()).x, 2.f);
    // The cameras stay where they were.
    const Quennel::Research::CameraRigDefinition after = s.op->getCameraRigManager().getCameraRig(false);
    for (unsigned long k = 0; k < 2; ++k)
        EXPECT_EQ(after.getCamera(k).getRotation(), before.getCamera(k).getRotation()) << k;
}

TEST(Toolbox, DragWithSelectionTurnsOnlyTheSelectedCamerasInTheWorld)
{
    OpenSolver s(3);
    NI::Knob* t = s.node->knob("rigTransform");
    // The rig is turned beforehand so that world space and rig space differ. With an unrotated rig
    // a turn applied in the wrong space would give the same cameras.
    ASSERT_TRUE(t->from_script("{rotate {0 30 0}}"));
    const NI::Matrix4 r = rotationOf(t, s.op->uiContext());
    const Quennel::Research::CameraRigDefinition before = s.op->getCameraRigManager().getCameraRig(false);
    table(*s.graph)->selectRows({0, 2});
    s.beginDrag(900, 500, 1000, 450);
    const NI::Matrix4 q = s.rotate().rotation().matrix();
    ASSERT_TRUE(s.viewer.release(1000, 450, kCtrlAlt));
    const Quennel::Research::CameraRigDefinition after = s.op->getCameraRigManager().getCameraRig(false);
    // The drag belongs to the selected cameras, so the rig's own 30 degrees must stay.
    EXPECT_EQ(t->axis()->rotate(s.op->uiContext()).y, 30.f);
    // A camera's orientation in the world is r * camera. The turn is right when r * after = q * r
    // * before, which means that the stored camera becomes inverse(r) * q * r * before.
    for (unsigned long k : {0ul, 2ul})
        expectSameRotation(r * cameraMatrix(after.getCamera(k)), q * r * cameraMatrix(before.getCamera(k)), "turned");
    EXPECT_EQ(after.getCamera(1).getRotation(), before.getCamera(1).getRotation());
    EXPECT_TRUE(s.rotate().rotation().matrix().isIdentity());
}

TEST(Toolbox, SelectedRowsBeyondTheRigAreSkippedWhileRotating)
{
    OpenSolver s(2);
    // The table holds a row the two-input rig has no camera for.
    s.op->getCameraRigManager().setNumberCameras(3);
    ASSERT_EQ(table(*s.graph)->rowCount(), 3);
    table(*s.graph)->selectRows({1, 2});
    s.beginDrag(900, 500, 1000, 450);
    const NI::Matrix4 q = s.rotate().rotation().matrix();
    Quennel::Research::CameraRigDefinition rig = s.op->getCameraRigManager().getCameraRig(false);
    // Row 2 is selected but the rig's last index is 1, so using the row as a camera index
    // unchecked would run past the end.
    ASSERT_EQ(rig.getNumberCameras(), 2u);
    const Quennel::Research::CameraRigDefinition before = rig;
    // Starts as identity and must stay so, because with cameras selected the turn goes to them and
    // not to the rig's transform.
    NI::Matrix4 transform;
    s.toolbox().applyPendingRotation(rig, transform);
    EXPECT_TRUE(transform.isIdentity());
    EXPECT_EQ(rig.getCamera(0).getRotation(), before.getCamera(0).getRotation());
    // The rig has no rotation in this test, so the pending turn multiplies the camera directly,
    // without the r of the test above.
    expectSameRotation(cameraMatrix(rig.getCamera(1)), q * cameraMatrix(before.getCamera(1)), "camera 1");
    EXPECT_TRUE(s.viewer.release(1000, 450, kCtrlAlt));
}

TEST(Toolbox, SwitchingModesClearsSelectionsAndHidesTheZoomWindowUnlessKept)
{
    OpenSolver s(2);
    Quennel::Research::ZoomWindowKnob* zoom = s.toolbox().zoomKnob();
    ASSERT_NE(zoom, nullptr);
    auto* matchKnob = s.toolbox().matchTool().knob();
    ASSERT_NE(matchKnob, nullptr);
    NI::KnobTable* t = table(*s.graph);

    // Matches: the table's selection goes; the match selection only without a shown match.
    t->selectRows({0});
    // An index of 0 or more shows a match in the zoom window, and -1 below takes it away.
    zoom->setTrack(4, Quennel::Research::FeatureTrack());
    s.mode(1);
    EXPECT_TRUE(t->selectedRows().empty());
    EXPECT_FALSE(matchKnob->clearSelectionRequested());
    s.mode(0);
    zoom->setTrack(-1, Quennel::Research::FeatureTrack());
    s.mode(1);
    EXPECT_TRUE(matchKnob->clearSelectionRequested());

    // The mode to switch to and the keep flag, then what should be left: the shown match and the
    // table's selection.
    struct Case {
        int mode;
        bool keep;
        bool shownAfter;
        bool tableSelectionAfter;
    };
    // The keep flag decides about the zoom window alone. The table's selection depends on the
    // mode: it survives the switch to 2 and is cleared by 3, whatever the flag says.
    for (const Case& c : {Case{2, false, false, true}, Case{2, true, true, true}, Case{3, false, false, false},
                          Case{3, true, true, false}}) {
        // Back to mode 0 before the set-up, because a mode change clears selections. The
        // selection, the match and the flag are then in place for the one switch under test.
        s.mode(0);
        t->clearSelection();
        t->selectRows({1});
        zoom->setTrack(3, Quennel::Research::FeatureTrack());
        zoom->setKeepTrack(c.keep);
        s.mode(c.mode);
        EXPECT_EQ(zoom->hasTrack(), c.shownAfter) << c.mode << " " << c.keep;
        // The flag holds for a single switch, so it reads false afterwards even in the cases that
        // set it.
        EXPECT_FALSE(zoom->keepTrack()) << "the flag is consumed";
        EXPECT_EQ(!t->selectedRows().empty(), c.tableSelectionAfter) << c.mode;
    }
}

TEST(Toolbox, NoRefreshWhileAnAnalysisRuns)
{
    OpenSolver s(2);
    NI::Knob* t = s.node->knob("rigTransform");
    s.draw();
    EXPECT_TRUE(s.toolbox().cachedRigTransform().isIdentity());
    s.node->knob("isAnalysing")->set_value(1);
    // The knob changes during the analysis, yet the draw must leave the cached transform at
    // identity. The first draw after the flag is cleared picks the change up.
    ASSERT_TRUE(t->from_script("{rotate {0 30 0}}"));
    s.draw();
    EXPECT_TRUE(s.toolbox().cachedRigTransform().isIdentity());
    s.node->knob("isAnalysing")->set_value(0);
    s.draw();
    expectSameRotation(s.toolbox().cachedRigTransform(), rotationOf(t, s.op->uiContext()), "after the analysis");
}

namespace {

// A segment from (x0, y0) to (x1, y1) and the colour current when it was drawn.
struct Line {
    float r, g, b;
    float x0, y0, x1, y1;
};

// The grid's segments with their colours, from the line pass's recorded calls.
std::vector<Line> gridLines(const NI::ViewerHarness& v)
{
    // Replays the calls as GL would: a colour holds until the next glColor3f, and vertices count
    // between glBegin(GL_LINES) and its glEnd.
    std::vector<Line> out;
    float colour[3] = {0, 0, 0};
    bool inLines = false;
    std::vector<float> pending;
    for (const NI::DrawCall& c : v.drawCalls()) {
        if (c.name == "glBegin")
            inLines = c.values.at(0) == GL_LINES;
        else if (c.name == "glEnd")
            inLines = false;
        else if (c.name == "glColor3f")
            std::copy(c.values.begin(), c.values.begin() + 3, colour);
        else if (inLines && c.name == "vertex") {
            // Keeps x and y of each vertex. Four numbers are two vertices, which make one segment,
            // and then the next one starts.
            pending.insert(pending.end(), c.values.begin(), c.values.begin() + 2);
            if (pending.size() == 4) {
                out.push_back({colour[0], colour[1], colour[2], pending[0], pending[1], pending[2], pending[3]});
                pending.clear();
            }
        }
    }
    return out;
}

} // namespace

TEST(Toolbox, HorizonGridSpacingAndCentreLines)
{
    // Viewer size, then the spacing s, the offset of the first vertical and horizontal line, and
    // n, the index of the last horizontal line.
    struct Case {
        int w, h;
        float s, x0, y0;
        int n;
    };
    // The spacing is a sixteenth of the width. 2048 / 16 = 128 fits 8 times into 1024, so the
    // offset is 0. 1920 / 16 = 120 leaves 1080 - 8 * 120 = 120 over, and half of that puts the
    // lines at 60 to 1020, with the fifth on the centre at 540.
    for (const Case& c : {Case{2048, 1024, 128, 0, 0, 8}, Case{1920, 1080, 120, 0, 60, 8}}) {
        OpenSolver s(2, NI::Box(0, 0, c.w, c.h));
        s.viewer.draw();
        EXPECT_TRUE(gridLines(s.viewer).empty()) << "not in Default mode";
        s.mode(3);
        s.viewer.draw();
        const std::vector<Line> lines = gridLines(s.viewer);
        // 17 verticals, n + 1 horizontals and 2 centre lines, 28 in both cases. The indices below
        // rely on this drawing order.
        ASSERT_EQ(lines.size(), 17u + static_cast<unsigned>(c.n) + 1u + 2u) << c.w;
        for (int i = 0; i <= 16; ++i) {
            const Line& l = lines[static_cast<std::size_t>(i)];
            EXPECT_FLOAT_EQ(l.x0, i * c.s + c.x0);
            EXPECT_FLOAT_EQ(l.x1, l.x0);
            EXPECT_EQ(l.y0, 0.f);
            EXPECT_EQ(l.y1, static_cast<float>(c.h));
            EXPECT_FLOAT_EQ(l.r, 0.2f);
        }
        for (int j = 0; j <= c.n; ++j) {
            // Horizontal lines follow the 17 verticals, so line j is at index 17 + j.
            const Line& l = lines[static_cast<std::size_t>(17 + j)];
            EXPECT_FLOAT_EQ(l.y0, j * c.s + c.y0);
            EXPECT_EQ(l.x0, 0.f);
            EXPECT_EQ(l.x1, static_cast<float>(c.w));
        }
        // The centre lines come last and so lie over the grid: the vertical with full red, then
        // the horizontal with full green.
        const Line& v = lines[lines.size() - 2];
        const Line& h = lines.back();
        EXPECT_EQ(v.r, 1.f);
        EXPECT_EQ(v.x0, c.w * 0.5f);
        EXPECT_EQ(v.x1, c.w * 0.5f);
        EXPECT_EQ(h.g, 1.f);
        EXPECT_EQ(h.y0, c.h * 0.5f);
        EXPECT_EQ(h.y1, c.h * 0.5f);
        // Only the line pass draws it (the camera outlines save the line attributes alone).
        int passes = 0;
        // The mask is compared as a whole, so a glPushAttrib that saves the line attributes alone
        // isn't counted.
        for (const NI::DrawCall& call : s.viewer.drawCalls())
            passes += call.name == "glPushAttrib" && call.values.at(0) == float(GL_LINE_BIT | GL_CURRENT_BIT);
        EXPECT_EQ(passes, 1);
    }
}
