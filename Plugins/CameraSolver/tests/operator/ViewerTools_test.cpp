// The camera and match tools through the headless viewer: what they draw,
// the handles they register and what picking, keys and clicks change.
#include "CameraSolverGraph.h"

#include <CameraSolver/ControlPointsKnob.h>
#include <CameraSolver/ToolboxManager.h>

#include <Norv/Image/Undo.h>
#include <Norv/Image/ViewerGL.h>
#include <Norv/Image/ViewerHarness.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace {

using namespace SolverGraph;
using NI::ViewerContext;
namespace QR = Quennel::Research;

// Drives a camera solver through a headless viewer and checks what its camera and match tools
// draw, register as handles and change on input. A test builds a Tools rig from yaw angles, adds
// matches straight into the control points knob, picks an interaction mode and draws. It then
// reads the tools' own geometry or replays the recorded GL calls, and sends pushes, marquees or
// keys to see what the selection, the zoom window and the stored matches become. Drawing has to
// come before picking, because the tools' paths, outlines and handles reflect the state at the
// last draw.
constexpr unsigned kCtrlAlt = ViewerContext::CTRL | ViewerContext::ALT;

// A solver whose cameras look along the given yaws (degrees), its panel
// open, in a viewer showing the 2048 x 1024 preview.
struct Tools {
    // The yaw count sets the camera count. Images are 64 x 64, so (32, 32) is an image centre,
    // which addMatch relies on.
    explicit Tools(const std::vector<double>& yaws)
        : graph(makeGraph(static_cast<int>(yaws.size()), {}, {"main"}, 3, 64, 64)), node(graph->find("Solver")),
          op(solver(*graph)), viewer(*op, NI::Box(0, 0, 2048, 1024))
    {
        node->showPanel();
        // This is a copy of the rig, so the edits below reach the solver only through setRig at
        // the end.
        QR::CameraRigDefinition rig = op->getCameraRigManager().getCameraRig(false);
        for (std::size_t i = 0; i < yaws.size(); ++i) {
            QR::CameraDefinition c = rig.getCamera(i);
            // Pinholes of about 53 degrees across, so that overlaps are plain.
            c.setProjection(QR::eProjectionRectilinear);
            // A focal length equal to the sensor width gives 2 * atan(0.5), about 53.1 degrees. It
            // must be set before the field of view, which is worked out from it.
            c.setFocalLength(c.getSensorSize()[0]);
            c.setFieldOfViewFromFocalLength();
            c.setRotation(0, yaws[i], 0);
            // All cameras share one position, so there is no parallax between them and preview
            // positions depend on direction alone.
            c.setPosition(0, 0, 0);
            rig.setCamera(i, c);
        }
        op->getCameraRigManager().setRig(rig);
    }
    // The tests use 2 for the Cameras mode, 1 for the Matches mode and 0 for neither.
    void mode(int m) { node->knob("interactMode")->set_value(m); }
    void draw()
    {
        // Validation comes first so that the draw works from the knob, rig and match edits made
        // since the last one.
        op->validate(true);
        viewer.draw();
    }
    QR::ToolboxManager& toolbox() { return op->getToolboxManager(); }
    QR::CameraInteractionManager& cameras() { return toolbox().cameraTool(); }
    QR::MatchInteractionManager& matches() { return toolbox().matchTool(); }
    QR::ControlPointsKnob& controlPoints()
    {
        return *dynamic_cast<QR::ControlPointsKnob*>(node->knob("controlPoints"));
    }
    QR::ZoomWindowKnob& zoom() { return *toolbox().zoomKnob(); }
    int frame() const { return static_cast<int>(op->uiContext().frame()); }
    NI::KnobTable& rows() { return *table(*graph); }
    // Camera c's input pixel at the centre of its image, as a lat-long point.
    vnl_double_2 latLongOf(std::size_t c, double x, double y)
    {
        vnl_double_2 p;
        cameras();
        EXPECT_TRUE(matches().transforms().at(c).ProjectToIdeal(p, vnl_double_2(x, y), QR::eProjectionSpherical));
        return p;
    }
    // A match at the viewer's frame seen by the given cameras at their image centres.
    void addMatch(const std::vector<std::size_t>& cams, double rmse, bool user = false, double dx = 0)
    {
        QR::FeatureTrack t;
        QR::FeatureTrack::FeatureList features;
        for (std::size_t c : cams)
            features.push_back({c, QR::Feature(32 + dx, 32)});
        t.setFeatures(features);
        t.setPoint(QR::Point(0, 0, -1, rmse));
        t.setUserTrack(user);
        // Green and blue lie outside 0..1 on purpose: the 3D view test checks that they are
        // clamped when drawn.
        t.setColour(0.5, 2.0, -1.0);
        controlPoints().getCameraTrack(frame()).getTracks().push_back(t);
        // The track list was edited directly, so the knob has to be told that its content changed.
        controlPoints().changed();
    }
    std::size_t matchCount() { return controlPoints().getCameraTrack(frame()).getTracks().size(); }
    // Members are initialised in this order: node and op are looked up in graph, and viewer is
    // built on op. Destruction runs backwards, so the viewer goes before the graph. Keep the order
    // when adding members.
    std::unique_ptr<Ambrel::Graph> graph;
    NI::Node* node;
    CameraSolverPlugin* op;
    NI::ViewerHarness viewer;
};

// Keeps the order in which the handles were registered. The pointers lead into the viewer's own
// list, so use them before anything rebuilds it.
std::vector<const NI::ViewerHandle*> handlesOf(const NI::ViewerHarness& v, const NI::Knob* k, std::int64_t context)
{
    std::vector<const NI::ViewerHandle*> out;
    for (const NI::ViewerHandle& h : v.handles())
        if (h.knob == k && h.context == context)
            out.push_back(&h);
    return out;
}

// The colour of every marker drawn at (x, y): a group of four GL_LINES
// vertices starting at (x + dx, y + dy), (x - 3, y - 3) for an X and
// (x - 12, y) for a plus.
std::vector<std::array<float, 3>> markerColours(const NI::ViewerHarness& v, float x, float y, float dx = -3,
                                                float dy = -3)
{
    std::vector<std::array<float, 3>> out;
    // GL colour is state that outlives a glBegin/glEnd pair, so the last colour set is carried
    // along and credited to each marker that follows.
    std::array<float, 3> colour{0, 0, 0};
    bool lines = false;
    int n = 0;
    for (const NI::DrawCall& c : v.drawCalls()) {
        if (c.name == "glColor3f" || c.name == "glColor4f")
            colour = {c.values[0], c.values[1], c.values[2]};
        else if (c.name == "glBegin") {
            lines = c.values[0] == GL_LINES;
            n = 0;
        } else if (c.name == "glEnd") {
            // Without this reset, vertices reported outside a pair would be counted as line
            // vertices.
            lines = false;
        } else if (c.name == "vertex" && lines && n++ % 4 == 0) {
            // n advances only for vertices inside GL_LINES, because the && stops earlier for
            // others. One pair may hold many markers, so vertices 0, 4, 8 and so on are taken as
            // marker starts. The tolerance absorbs float rounding.
            if (std::fabs(c.values[0] - (x + dx)) < 1e-3 && std::fabs(c.values[1] - (y + dy)) < 1e-3)
                out.push_back(colour);
        }
    }
    return out;
}

} // namespace

TEST(CameraTool, DisabledCameraHasNoOutlineMarkerHandleOrHit)
{
    Tools t({0, 90});
    t.rows().setValue(1, 0, 0.f);
    // The edit above is made in the table, and this call carries it into the rig that the tools
    // read.
    t.op->getCameraRigManager().commitTableToRig();
    t.mode(2);
    t.draw();
    // A disabled camera keeps its slot with an empty outline, so list positions still equal camera
    // indices.
    ASSERT_EQ(t.cameras().outlines().size(), 2u);
    EXPECT_FALSE(t.cameras().outlines()[0].empty());
    EXPECT_TRUE(t.cameras().outlines()[1].empty());
    const vnl_double_2 c1 = t.cameras().centres()[1];
    EXPECT_TRUE(t.cameras().camerasAt(c1).empty());
    EXPECT_EQ(t.cameras().camerasAt(t.cameras().centres()[0]), std::vector<int>{0});
    // Handles are read after a push, here and in the match tests. With SHIFT held, the push leaves
    // the table selection alone.
    t.viewer.push(5, 5, 1, ViewerContext::SHIFT);
    const auto centres = handlesOf(t.viewer, t.cameras().knob(), ViewerContext::HANDLE_POINT);
    ASSERT_EQ(centres.size(), 1u);
    EXPECT_EQ(centres[0]->index, 0);
    // No marker text for camera 2.
    for (const NI::DrawCall& c : t.viewer.drawCalls())
        EXPECT_NE(c.text, "2");
}

TEST(CameraTool, PairAcrossTheSeamLeavesAtTheEdgesWithTheLabelOnTheLongerPart)
{
    struct Case {
        double yawA, yawB;
        bool labelNearA;
    };
    // Either camera's part the longer; parts of one length put it on the first camera's.
    for (const Case& c : {Case{170, -160, false}, Case{160, -170, true}, Case{165, -165, true}}) {
        // The preview has 2048 / 360, about 5.69, pixels per degree. Yaws 170 and -160 are 10 and
        // 20 degrees from the seam, so the parts are about 57 and 114 pixels long and the label
        // goes to the second camera's part.
        Tools t({c.yawA, c.yawB});
        t.addMatch({0, 1}, 1.0);
        t.mode(2);
        t.draw();
        ASSERT_EQ(t.cameras().links().size(), 1u);
        const QR::CameraLink& link = t.cameras().links()[0];
        const vnl_double_2 a = t.cameras().centres()[0], b = t.cameras().centres()[1];
        // Centres half the width or more apart are nearer to each other round the back, which is
        // what makes the link cross the seam.
        ASSERT_GE(std::fabs(b[0] - a[0]), 1024.0);
        // The four points are two separate segments, 0 to 1 and 2 to 3, each running from a camera
        // centre to an edge. Joining 1 to 2 would draw a line across the whole preview.
        ASSERT_EQ(link.polyline.size(), 4u);
        EXPECT_EQ(link.polyline[0], a);
        EXPECT_EQ(link.polyline[2], b);
        const double edgeA = link.polyline[1][0], edgeB = link.polyline[3][0];
        EXPECT_TRUE(edgeA == 0.0 || edgeA == 2048.0) << edgeA;
        EXPECT_TRUE(edgeB == 0.0 || edgeB == 2048.0) << edgeB;
        EXPECT_NE(edgeA, edgeB);
        const double partA = (link.polyline[1] - a).magnitude(), partB = (link.polyline[3] - b).magnitude();
        // The small allowance lets equal parts, as with 165 and -165, count for the first camera
        // despite rounding.
        EXPECT_EQ(partA >= partB - 1e-9, c.labelNearA) << partA << " " << partB;
        const vnl_double_2 expected = c.labelNearA ? (a + link.polyline[1]) * 0.5 : (b + link.polyline[3]) * 0.5;
        EXPECT_NEAR(link.labelPosition[0], expected[0], 1e-9) << c.yawA;
        EXPECT_NEAR(link.labelPosition[1], expected[1], 1e-9);
    }
}

TEST(CameraTool, LinkBoxIsGreenUpToTheThresholdAndRedAbove)
{
    // Neighbouring cameras share one match each, so each link's error is that match's own rmse. 10
    // equals the threshold and still counts as good, while 10.5 is over it.
    Tools t({-30, 0, 30});
    t.addMatch({0, 1}, 10.0);
    t.addMatch({1, 2}, 10.5);
    t.mode(2);
    t.draw();
    ASSERT_EQ(t.cameras().links().size(), 2u);
    EXPECT_EQ(t.cameras().links()[0].errorText, "10");
    EXPECT_EQ(t.cameras().links()[1].errorText, "10.5");
    EXPECT_EQ(t.cameras().links()[0].countText, "1");
    std::vector<std::array<float, 3>> boxes;
    std::array<float, 3> colour{0, 0, 0};
    for (const NI::DrawCall& c : t.viewer.drawCalls()) {
        // A box takes the colour set last before its quad, and the boxes come out in the order of
        // the links.
        if (c.name == "glColor3f")
            colour = {c.values[0], c.values[1], c.values[2]};
        else if (c.name == "gl_quadi")
            boxes.push_back(colour);
    }
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0], (std::array<float, 3>{0, 1, 0}));
    EXPECT_EQ(boxes[1], (std::array<float, 3>{1, 0, 0}));
}

TEST(CameraTool, PlainPushClearsTheTableSelectionAndAModifiedOneDoesNot)
{
    for (unsigned state : {0u, unsigned(ViewerContext::SHIFT)}) {
        Tools t({0, 90});
        t.draw();
        t.rows().selectRows({1});
        t.viewer.push(3, 3, 1, state);
        // Compares two truths: with no modifier the selection must be empty, and with SHIFT row 1
        // must still be selected.
        EXPECT_EQ(t.rows().selectedRows().empty(), state == 0) << state;
    }
}

TEST(CameraTool, ClickInTheOverlapOfTwoCamerasSelectsBoth)
{
    // With half a view of about 26.6 degrees, the front cameras cover -46.6 to 6.6 and -6.6 to
    // 46.6. They overlap for about 13 degrees around yaw 0, which is x = 1024.
    Tools t({-20, 20, 180});
    t.mode(2);
    t.draw();
    // Straight ahead both front cameras see the point; the back one does not.
    const vnl_double_2 front(1024, 512);
    EXPECT_EQ(t.cameras().camerasAt(front), (std::vector<int>{0, 1}));
    t.viewer.push(1024, 512, 1);
    t.viewer.release(1024, 512);
    // A marquee with no extent stands for a click.
    EXPECT_TRUE(t.viewer.marquee(1024, 512, 1024, 512));
    EXPECT_EQ(t.rows().selectedRows(), (std::vector<int>{0, 1}));
    // Outside the Cameras mode the same click selects nothing.
    t.mode(0);
    t.draw();
    // The plain push drops the rows left from the first click, so an empty selection afterwards
    // shows that this click added none.
    t.viewer.push(1024, 512, 1);
    t.viewer.marquee(1024, 512, 1024, 512);
    EXPECT_TRUE(t.rows().selectedRows().empty());
}

TEST(CameraTool, SelectedMatchesSelectTheirCamerasAndOneFillsTheZoomWindow)
{
    Tools t({-30, 0, 30});
    t.addMatch({0, 1}, 1.0);
    // The offset of 4 input pixels is atan(4 / 64), about 3.6 degrees or 20 preview pixels, so in
    // camera 1 this match does not sit on the first one.
    t.addMatch({1, 2}, 1.0, false, 4);
    t.draw();
    t.viewer.push(3, 3, 1);
    const auto points = handlesOf(t.viewer, t.matches().knob(), ViewerContext::HANDLE_POINT);
    ASSERT_FALSE(points.empty());
    const NI::ViewerHandle* first = points[0];
    ASSERT_EQ(first->index, 0);
    // A box one pixel wide around the handle takes in match 0 alone, whose cameras are 0 and 1.
    t.viewer.marquee(first->x - 0.5f, first->y - 0.5f, first->x + 0.5f, first->y + 0.5f);
    EXPECT_EQ(t.rows().selectedRows(), (std::vector<int>{0, 1}));
    EXPECT_EQ(t.zoom().trackIndex(), 0);
    // Emptied first, so that the check after the next marquee cannot be met by the track from the
    // single pick.
    t.zoom().resetTrack();
    // Covers the whole viewer and picks both matches. The rows become the union of their cameras,
    // and with two matches picked the zoom window gets none.
    t.viewer.marquee(0, 0, 2048, 1024);
    EXPECT_EQ(t.rows().selectedRows(), (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(t.zoom().hasTrack());
}

TEST(MatchTool, MarkerColours)
{
    struct Case {
        bool solved;
        double rmse;
        bool user;
        bool selected;
        std::array<float, 3> colour;
        double threshold = 10; // the "Error Threshold" knob
    };
    const std::array<float, 3> orange{1.0f, 0.621f, 0.125f}, yellow{1, 1, 0}, green{0, 1, 0}, red{1, 0, 0};
    // A selected match is yellow whatever its state, and an unselected one on an unsolved rig is
    // orange. Once solved, an rmse up to the threshold is green and above it red: with a threshold
    // of 5, 5 is green and 6 is red. User matches ignore the threshold, so 50 is green, but an
    // invalid point at -1 is red.
    const Case cases[] = {
        {false, 3, false, false, orange},   {false, 3, false, true, yellow}, {true, 10, false, false, green},
        {true, 10.5, false, false, red},    {true, -1, true, false, red},    {true, 50, true, false, green},
        {true, 50, false, true, yellow},    {true, 6, false, false, red, 5}, {true, 5, false, false, green, 5},
        {true, 10, false, false, red, 9.5},
    };
    for (const Case& c : cases) {
        Tools t({-20, 20});
        t.node->knob("isSolved")->set_value(c.solved ? 1 : 0);
        t.node->knob("maxRMSEThreshold")->set_value(c.threshold);
        t.addMatch({0, 1}, c.rmse, c.user);
        t.draw();
        if (c.selected) {
            t.viewer.push(3, 3, 1);
            t.viewer.marquee(0, 0, 2048, 1024);
            // The recorded calls predate the marquee, so another draw is needed to see the
            // selected colour.
            t.viewer.draw();
        }
        ASSERT_EQ(t.matches().paths().size(), 1u);
        const vnl_double_2 p = t.matches().paths()[0].points.at(0);
        const float x = static_cast<float>(p[0]), y = static_cast<float>(p[1]);
        // User matches are drawn as a plus and the others as an X, so the first vertex is looked
        // for at a different offset.
        const std::vector<std::array<float, 3>> colours =
            c.user ? markerColours(t.viewer, x, y, -12, 0) : markerColours(t.viewer, x, y);
        ASSERT_EQ(colours.size(), 1u) << c.rmse << " selected " << c.selected;
        for (int i = 0; i < 3; ++i)
            EXPECT_FLOAT_EQ(colours[0][static_cast<std::size_t>(i)], c.colour[static_cast<std::size_t>(i)])
                << "solved " << c.solved << " rmse " << c.rmse << " user " << c.user << " selected " << c.selected
                << " threshold " << c.threshold;
    }
}

TEST(MatchTool, ChainAcrossTheSeamKeepsItsMarkersWithoutTheLine)
{
    // These yaws lie 10 degrees either side of the seam, so a line between the two markers would
    // run across nearly the whole preview.
    Tools t({170, -170});
    t.addMatch({0, 1}, 1.0);
    t.draw();
    ASSERT_EQ(t.matches().paths().size(), 1u);
    EXPECT_TRUE(t.matches().paths()[0].crossesSeam);
    int strips = 0;
    for (const NI::DrawCall& c : t.viewer.drawCalls())
        strips += c.name == "glBegin" && c.values[0] == GL_LINE_STRIP;
    // The strips drawn are the two camera outlines' polylines, none for the match.
    int outlineStrips = 0;
    for (const auto& o : t.cameras().outlines())
        outlineStrips += static_cast<int>(o.size());
    // Each outline polyline accounts for two strips. A line drawn for the match would push the
    // count above this.
    EXPECT_EQ(strips, 2 * outlineStrips);
    for (const vnl_double_2& p : t.matches().paths()[0].points)
        EXPECT_EQ(markerColours(t.viewer, static_cast<float>(p[0]), static_cast<float>(p[1])).size(), 1u);
}

TEST(MatchTool, ThreeDimensionalViewShowsValidPointsAndCrossesOnlyOnUserMatches)
{
    Tools t({-20, 20});
    t.addMatch({0, 1}, 1.0, true);
    t.addMatch({0, 1}, 1.0, false, 3);
    // The negative rmse makes this point invalid, so it must give neither a point nor a cross
    // although it is a user match.
    t.addMatch({0, 1}, -1.0, true, 6);
    // The two context settings together switch the drawing from the flat preview to the 3D view.
    t.viewer.context().viewer_mode(1);
    t.viewer.context().transform_mode(1);
    t.draw();
    int points = 0, lineVertices = 0, mode = -1;
    for (const NI::DrawCall& c : t.viewer.drawCalls()) {
        if (c.name == "glBegin")
            mode = static_cast<int>(c.values[0]);
        else if (c.name == "glEnd")
            mode = -1;
        else if (c.name == "vertex" && mode == GL_POINTS)
            ++points;
        else if (c.name == "vertex" && mode == GL_LINES)
            ++lineVertices;
    }
    EXPECT_EQ(points, 2);
    // One cross is three segments of two vertices, drawn for the valid user match alone. A second
    // cross would make 12.
    EXPECT_EQ(lineVertices, 6);
    // The point colour clamps to 0..1 through the display table: (0.5, 2, -1).
    for (const NI::DrawCall& c : t.viewer.drawCalls())
        if (c.name == "glColor3ub") {
            // Red started at 0.5 and comes out as the display table maps it, so it is not
            // compared. Green clamps from 2 to 255 and blue from -1 to 0.
            EXPECT_EQ(c.values[1], 255.f);
            EXPECT_EQ(c.values[2], 0.f);
        }
}

TEST(MatchTool, CtrlAltClickAddsAUserMatchOnlyInMatchesModeOnAnAnalysedFrame)
{
    // Builds a match from each camera whose image contains the clicked direction. The bounds
    // include 0 and exclude the width and height, and fewer than two cameras give no match.
    auto addAll = [](const vnl_double_2& p, const std::vector<QR::SphericalTransform>& cams, QR::FeatureTrack& track) {
        QR::FeatureTrack::FeatureList features;
        for (std::size_t i = 0; i < cams.size(); ++i) {
            vnl_double_2 q;
            if (cams[i].ProjectFromIdeal(q, p, QR::eProjectionSpherical) && q[0] >= 0 &&
                q[0] < cams[i].getInputWidth() && q[1] >= 0 && q[1] < cams[i].getInputHeight())
                features.push_back({i, QR::Feature(q[0], q[1])});
        }
        if (features.size() < 2)
            return false;
        track.setFeatures(features);
        track.setColour(1, 1, 1);
        track.setUserTrack(true);
        return true;
    };
    struct Case {
        int mode;
        bool analysed;
        bool triangulates;
        bool added;
    };
    // The first case meets all three conditions. Each of the others breaks one of them and must
    // add nothing.
    for (const Case& c : {Case{1, true, true, true}, Case{0, true, true, false}, Case{1, false, true, false},
                          Case{1, true, false, false}}) {
        Tools t({-20, 20});
        if (c.analysed)
            t.addMatch({0, 1}, 1.0);
        // Without a triangulation no camera can be found for the click.
        t.matches().setTriangulation(c.triangulates ? QR::MatchTriangulation{addAll, nullptr}
                                                    : QR::MatchTriangulation{});
        t.mode(c.mode);
        t.draw();
        // On a frame without analysis the test counts frames instead of matches, and that count
        // must stay 0. matchCount would ask the knob for this frame's track.
        const std::size_t before = c.analysed ? t.matchCount() : 0;
        t.viewer.push(1024, 512, 1, kCtrlAlt);
        const std::size_t after = c.analysed ? t.matchCount() : t.controlPoints().numberOfFrames();
        EXPECT_EQ(after, before + (c.added ? 1 : 0)) << c.mode << c.analysed << c.triangulates;
        if (c.added) {
            const QR::FeatureTrack& added = t.controlPoints().getCameraTrack(t.frame()).getTracks().back();
            EXPECT_TRUE(added.getIsUserTrack());
            EXPECT_EQ(added.getColour(), vnl_double_3(1, 1, 1));
            // The new match goes to the end of the list and is shown in the zoom window at once,
            // so its index is the new count minus one.
            EXPECT_EQ(t.zoom().trackIndex(), static_cast<int>(after - 1));
            // Kept through the rebuild that follows.
            t.draw();
            EXPECT_EQ(t.zoom().trackIndex(), static_cast<int>(after - 1));
        }
    }
}

TEST(MatchTool, UserMatchOnASolvedRigIsTriangulatedAndAZoomMoveSolvesItAgain)
{
    Tools t({-20, 20});
    t.addMatch({0, 1}, 1.0);
    t.node->knob("isSolved")->set_value(1);
    t.mode(1);
    t.draw();
    const std::size_t before = t.matchCount();
    // A little off the straight-ahead axis, inside both cameras' overlap.
    ASSERT_TRUE(t.viewer.push(1040, 500, 1, kCtrlAlt));
    ASSERT_EQ(t.matchCount(), before + 1);
    // A copy, because the stored match is changed further down and the original is still needed
    // for comparison.
    const QR::FeatureTrack added = t.controlPoints().getCameraTrack(t.frame()).getTracks().back();
    const std::vector<QR::SphericalTransform> ts = t.matches().transforms();
    // Both cameras see the centre; the point lies on the first camera's ray
    // and, the rig being solved, carries its error.
    ASSERT_EQ(added.getFeatures().size(), 2u);
    const auto& first = added.getFeatures().front();
    vnl_double_3 ray;
    ASSERT_TRUE(ts.at(first.first).ProjectToWorld(ray, first.second.getPosition()));
    const vnl_double_3 X = added.getPoint().getPosition();
    // With both cameras at the origin, depth cannot be measured. The point is therefore expected
    // exactly at the end of the first camera's ray vector, not merely somewhere along it.
    EXPECT_LT((X - ray).magnitude(), 1e-9);
    EXPECT_GT(X.magnitude(), 0.0);
    ASSERT_TRUE(added.getPoint().getIsValid());
    EXPECT_NEAR(added.getPoint().getRMSE(), QR::MatchTriangulator::trackRMSE(ts, added, X), 1e-9);
    // Both features come from one clicked direction, so they agree almost perfectly and the error
    // stays well below a pixel.
    EXPECT_LT(added.getPoint().getRMSE(), 1.0);

    // Moving the second feature in the zoom window, once the tools show the
    // new match, solves the point again.
    t.draw();
    const int index = t.zoom().trackIndex();
    ASSERT_EQ(index, static_cast<int>(before));
    QR::FeatureTrack edited = added;
    QR::FeatureTrack::FeatureList features = edited.getFeatures();
    // Six pixels sideways in the second camera alone makes the two features disagree, which forces
    // a different best point.
    const vnl_double_2 moved = std::next(features.begin())->second.getPosition() + vnl_double_2(6, 0);
    std::next(features.begin())->second = QR::Feature(moved[0], moved[1]);
    edited.setFeatures(features);
    // This is the entry the zoom window uses to hand back an edited match. It takes the match
    // index and the complete replacement track.
    t.matches().setTrackFromZoomWindow(index, edited);
    QR::FeatureTrack stored;
    ASSERT_TRUE(t.controlPoints().getFeatureTrack(index, t.frame(), stored));
    EXPECT_EQ(std::next(stored.getFeatures().begin())->second.getPosition(), moved);
    const vnl_double_3 Y = stored.getPoint().getPosition();
    EXPECT_GT((Y - X).magnitude(), 1e-6) << "the point was kept";
    EXPECT_NEAR(stored.getPoint().getRMSE(), QR::MatchTriangulator::trackRMSE(ts, stored, Y), 1e-9);
    // The solved point fits the moved features better than the old one.
    EXPECT_LT(stored.getPoint().getRMSE(), QR::MatchTriangulator::trackRMSE(ts, stored, X));

    // Unsolved, an edit keeps the point it had.
    t.node->knob("isSolved")->set_value(0);
    edited = stored;
    std::next(features.begin())->second = QR::Feature(moved[0] + 3, moved[1]);
    edited.setFeatures(features);
    t.matches().setTrackFromZoomWindow(index, edited);
    ASSERT_TRUE(t.controlPoints().getFeatureTrack(index, t.frame(), stored));
    // Exact equality is right here, since an edit on an unsolved rig stores the features without
    // computing a new point.
    EXPECT_EQ(stored.getPoint().getPosition(), Y);
}

TEST(MatchTool, DeleteRemovesTheSelectionAndOneUndoBringsItBack)
{
    Tools t({-20, 20});
    t.addMatch({0, 1}, 1.0);
    t.addMatch({0, 1}, 1.0, false, 8);
    t.draw();
    // Starts with an empty undo history, so the single undo at the end can only concern what
    // follows.
    NI::Undo::clear();
    // Nothing selected: nothing changes.
    EXPECT_TRUE(t.viewer.key(ViewerContext::KEY_DELETE));
    EXPECT_EQ(t.matchCount(), 2u);
    t.viewer.push(3, 3, 1);
    const auto points = handlesOf(t.viewer, t.matches().knob(), ViewerContext::HANDLE_POINT);
    // Two matches seen by two cameras each give four handles.
    ASSERT_EQ(points.size(), 4u);
    t.viewer.marquee(points[0]->x - 0.5f, points[0]->y - 0.5f, points[0]->x + 0.5f, points[0]->y + 0.5f);
    EXPECT_TRUE(t.viewer.key(ViewerContext::KEY_BACKSPACE));
    ASSERT_EQ(t.matchCount(), 1u);
    // The features were at x = 32 and 32 + 8 = 40, so 40 shows that the first match went and the
    // second stayed.
    EXPECT_EQ(t.controlPoints().getCameraTrack(t.frame()).getTracks()[0].getFeatures().front().second.getPosition()[0],
              40.0);
    EXPECT_FALSE(t.zoom().hasTrack());
    ASSERT_TRUE(NI::Undo::undo());
    EXPECT_EQ(t.matchCount(), 2u);
}

TEST(MatchTool, StaleSelectionIndicesChangeNothing)
{
    Tools t({-20, 20});
    t.addMatch({0, 1}, 1.0);
    t.addMatch({0, 1}, 1.0, false, 8);
    t.draw();
    t.viewer.push(3, 3, 1);
    t.viewer.marquee(0, 0, 2048, 1024);
    // A match pass replaced the frame's matches with fewer.
    t.controlPoints().getCameraTrack(t.frame()).getTracks().resize(1);
    // No draw has happened since the list shrank, so the handles still include those of match 1
    // and the marquee picks an index that no longer exists.
    t.viewer.marquee(0, 0, 2048, 1024, ViewerContext::SHIFT);
    EXPECT_EQ(t.rows().selectedRows(), (std::vector<int>{0, 1}));
    EXPECT_TRUE(t.viewer.key(ViewerContext::KEY_DELETE));
    EXPECT_EQ(t.matchCount(), 0u) << "index 0 exists and goes; index 1 is stale and ignored";
}

TEST(MatchTool, ZoomEditOfAMatchNamingACameraTheRigLacksRefreshesOnlyKnownCameras)
{
    Tools t({-20, 20});
    t.addMatch({0, 1}, 1.0);
    t.draw();
    QR::FeatureTrack edited = t.controlPoints().getCameraTrack(t.frame()).getTracks()[0];
    edited.getFeatures().front().second.setPosition(30, 30);
    // The rig has cameras 0 and 1 only, so index 7 has no transform to project with.
    edited.getFeatures().push_back({7, QR::Feature(1, 1)});
    NI::Undo::clear();
    t.matches().setTrackFromZoomWindow(0, edited);
    // The feature of the unknown camera is stored with the match, while the path below leaves it
    // out and keeps two points.
    EXPECT_EQ(t.controlPoints().getCameraTrack(t.frame()).getTracks()[0].getFeatures().size(), 3u);
    ASSERT_EQ(t.matches().paths()[0].points.size(), 2u);
    // Copies the paths as the edit left them. The full rebuild in the next draw must arrive at the
    // same points, or the markers would jump.
    const std::vector<QR::ControlPointPath> refreshed = t.matches().paths();
    t.draw();
    ASSERT_EQ(t.matches().paths()[0].points.size(), 2u);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(refreshed[0].points[static_cast<std::size_t>(i)],
                  t.matches().paths()[0].points[static_cast<std::size_t>(i)]);
    // One undo step puts the old match back.
    ASSERT_TRUE(NI::Undo::undo());
    EXPECT_EQ(t.controlPoints().getCameraTrack(t.frame()).getTracks()[0].getFeatures().size(), 2u);
    // Outside the frame's matches: ignored.
    t.matches().setTrackFromZoomWindow(5, edited);
    t.matches().setTrackFromZoomWindow(-1, edited);
    EXPECT_EQ(t.matchCount(), 1u);
}
