// The viewer tools end to end without a viewer window: a horizon drag over
// the preview and match edits, through the headless viewer, the saved
// script and a reload.
#include "CameraSolverGraph.h"

#include <CameraSolver/ControlPointsKnob.h>
#include <CameraSolver/ToolboxManager.h>
#include <MouseRotate/LatLongRotation.h>

#include <Norv/Image/MetaData.h>
#include <Norv/Image/MetaKeyFrameDelegate.h>
#include <Norv/Image/ViewerHarness.h>

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace {

using namespace SolverGraph;
using NI::ViewerContext;
namespace QR = Quennel::Research;

constexpr unsigned kCtrlAlt = ViewerContext::CTRL | ViewerContext::ALT;

// A missing key and a value that isn't double both give an empty vector, which the callers' check
// for three numbers turns into a failure.
std::vector<double> values(const NI::MetaData::Bundle& bundle, const std::string& key)
{
    const auto* v = bundle.getData(key);
    return v && v->type() == NI::MetaData::Property::Type::Double ? v->doubles() : std::vector<double>{};
}

// A Horizon-mode drag of 100 pixels to the right over the preview, in ten steps.
bool dragHorizon(NI::Node* node, CameraSolverPlugin* op, const QR::PixelPosition& from)
{
    // The mode is set and the node validated before the viewer draws, so the push meets the
    // handles of that mode. The result is false when the push or the release isn't taken. The
    // viewer ends with this function; what remains is the rotation written to the node.
    node->showPanel();
    node->knob("interactMode")->set_value(3);
    op->validate(true);
    NI::ViewerHarness viewer(*op, NI::Box(0, 0, 2048, 1024));
    viewer.draw();
    if (!viewer.push(from.x, from.y, 1, kCtrlAlt))
        return false;
    // Moves by 10 pixels a step, from 710 to 800 for a start at 700, so the last drag is already
    // at the release point.
    for (int i = 1; i <= 10; ++i)
        viewer.drag(from.x + 10.f * i, from.y, kCtrlAlt);
    return viewer.release(from.x + 100.f, from.y, kCtrlAlt);
}

} // namespace

TEST(ViewerRoad, HorizonDragTakesTheGrabbedPointToThePointerAndIsSavedAndHandedOn)
{
    auto graph = makeGraph(3);
    NI::Node* node = graph->find("Solver");
    CameraSolverPlugin* op = solver(*graph);
    const QR::PixelPosition from{700, 600}, to{800, 600};
    ASSERT_TRUE(dragHorizon(node, op, from));
    const float w = static_cast<float>(op->format().width()), h = static_cast<float>(op->format().height());
    // The conversions below use the operator's format while the drag used the viewer's box. The
    // widths must agree for a pointer position to be a pixel of the panorama.
    ASSERT_EQ(w, 2048.f);

    NI::Knob* t = node->knob("rigTransform");
    NI::Matrix4 r = t->axis()->matrix(op->uiContext());
    r.rotationOnly();
    // Turns the pixel under the push into a direction, rotates it with the saved rig rotation and
    // goes back to a pixel, which should be where the pointer ended. The tolerance of one pixel is
    // 360 / 2048, about 0.18 degrees.
    const QR::PixelPosition landed = QR::directionToLatLongPixel(r * QR::latLongPixelToDirection(from, w, h), w, h);
    EXPECT_NEAR(landed.x, to.x, 1.0);
    EXPECT_NEAR(landed.y, to.y, 1.0);

    const NI::Vector3 rotate = t->axis()->rotate(op->uiContext());
    // A rotation near zero would let the comparisons after the reload pass even if nothing had
    // been stored.
    EXPECT_GT(std::fabs(rotate.y), 1.f);
    // Saved and loaded again, the rotate values stay and travel as the rig's rotation.
    auto reloaded = Ambrel::Graph::fromScript(graph->toScript());
    NI::Node* again = reloaded->find("Solver");
    const NI::Vector3 saved = again->knob("rigTransform")->axis()->rotate(again->firstOp()->uiContext());
    EXPECT_NEAR(saved.x, rotate.x, 1e-3);
    EXPECT_NEAR(saved.y, rotate.y, 1e-3);
    EXPECT_NEAR(saved.z, rotate.z, 1e-3);
    CameraSolverPlugin* op2 = solver(*reloaded);
    // The reloaded operator is validated before its metadata is fetched, so the values come from
    // the loaded script and not from the first graph.
    op2->validate(true);
    const std::vector<double> md = values(op2->fetchMetaData(nullptr), "vr/rig/rotation");
    ASSERT_EQ(md.size(), 3u);
    EXPECT_NEAR(md[0], rotate.x, 1e-3);
    EXPECT_NEAR(md[1], rotate.y, 1e-3);
    EXPECT_NEAR(md[2], rotate.z, 1e-3);
}

#ifdef PLUGIN_DIR
// The same drag, its script saved to disk and handed to the command line:
// `ambrel save` keeps the rotate values and `ambrel metadata` reports them.
TEST(ViewerRoad, HorizonDragReachesTheCommandLine)
{
    auto graph = makeGraph(3);
    NI::Node* node = graph->find("Solver");
    CameraSolverPlugin* op = solver(*graph);
    ASSERT_TRUE(dragHorizon(node, op, {700, 600}));
    const NI::Vector3 rotate = node->knob("rigTransform")->axis()->rotate(op->uiContext());
    ASSERT_GT(std::fabs(rotate.y), 1.f);

    TessimTest::ScratchDir dir("viewerroad");
    const std::string dragged = dir.file("dragged.json"), saved = dir.file("saved.json");
    Ambrel::saveScript(dragged, graph->toScript());
    const TessimTest::AmbrelSetup setup(PLUGIN_DIR, dir.path());
    // Reads one file and writes another, so the rotation compared next has passed through the
    // command's own load and save.
    const TessimTest::RunResult save = TessimTest::runAmbrel({"save", dragged, "-o", saved}, setup);
    ASSERT_EQ(save.exitCode, 0) << save.err;
    auto reloaded = Ambrel::Graph::fromScript(Ambrel::loadScript(saved));
    NI::Node* again = reloaded->find("Solver");
    const NI::Vector3 kept = again->knob("rigTransform")->axis()->rotate(again->firstOp()->uiContext());
    EXPECT_NEAR(kept.x, rotate.x, 1e-3);
    EXPECT_NEAR(kept.y, rotate.y, 1e-3);
    EXPECT_NEAR(kept.z, rotate.z, 1e-3);

    const TessimTest::RunResult md = TessimTest::runAmbrel({"metadata", saved, "-n", "Solver", "-q"}, setup);
    ASSERT_EQ(md.exitCode, 0) << md.err;
    std::istringstream lines(md.out);
    std::string line;
    std::vector<double> rotation;
    while (std::getline(lines, line)) {
        // The type is part of the prefix, so a value reported with another type isn't picked up
        // and the count check fails.
        const std::string key = "vr/rig/rotation = double ";
        // rfind from position 0 tests for a prefix: it gives 0 for a line that starts with the
        // key.
        if (line.rfind(key, 0) != 0)
            continue;
        std::istringstream numbers(line.substr(key.size()));
        // Reads until something is not a number, so a line ending in "1 2 3" gives three values.
        for (double v; numbers >> v;)
            rotation.push_back(v);
    }
    ASSERT_EQ(rotation.size(), 3u) << md.out;
    EXPECT_NEAR(rotation[0], rotate.x, 1e-3);
    EXPECT_NEAR(rotation[1], rotate.y, 1e-3);
    EXPECT_NEAR(rotation[2], rotate.z, 1e-3);
}
#endif

TEST(ViewerRoad, AddedAndDeletedMatchesSurviveSaveAndReload)
{
    auto graph = makeGraph(2, {}, {"main"}, 3, 64, 64);
    NI::Node* node = graph->find("Solver");
    CameraSolverPlugin* op = solver(*graph);
    node->showPanel();
    // Two pinholes 40 degrees apart that overlap straight ahead.
    QR::CameraRigDefinition rig = op->getCameraRigManager().getCameraRig(false);
    for (unsigned long i = 0; i < 2; ++i) {
        QR::CameraDefinition c = rig.getCamera(i);
        c.setProjection(QR::eProjectionRectilinear);
        // A focal length equal to the sensor width gives 2 * atan(0.5), about 53 degrees. Turned
        // to -20 and 20, the cameras share roughly the middle 13 degrees, where the click will
        // land.
        c.setFocalLength(c.getSensorSize()[0]);
        c.setFieldOfViewFromFocalLength();
        c.setRotation(0, i ? 20 : -20, 0);
        c.setPosition(0, 0, 0);
        // The camera is a copy, so it has to be put back into the rig, and the rig into the
        // manager below.
        rig.setCamera(i, c);
    }
    op->getCameraRigManager().setRig(rig);
    auto* cp = dynamic_cast<QR::ControlPointsKnob*>(node->knob("controlPoints"));
    const int frame = static_cast<int>(op->uiContext().frame());
    // Two matches that differ in x, so the one left after the deletion can be told by its
    // position.
    for (double x : {20.0, 40.0}) {
        QR::FeatureTrack t;
        t.setFeatures({{0, QR::Feature(x, 30)}, {1, QR::Feature(x, 34)}});
        t.setPoint(QR::Point(0, 0, -1, 1.0));
        cp->getCameraTrack(frame).getTracks().push_back(t);
    }
    // The tracks were edited in place, behind the knob's back, so it has to be told.
    cp->changed();
    // No solve has run here; the flag is set by hand to put the tools in the solved state.
    node->knob("isSolved")->set_value(1);
    // Stands in for the real triangulation, which would need pictures to match. It ignores the
    // clicked position and returns one fixed match marked as the user's, so the test knows what to
    // look for after the reload.
    op->getToolboxManager().matchTool().setTriangulation(
        {[](const vnl_double_2&, const std::vector<QR::SphericalTransform>&, QR::FeatureTrack& track) {
             track.setFeatures({{0, QR::Feature(50, 50)}, {1, QR::Feature(10, 50)}});
             track.setColour(1, 1, 1);
             track.setUserTrack(true);
             track.setPoint(QR::Point(0, 0, -1));
             return true;
         },
         nullptr});
    node->knob("interactMode")->set_value(1);
    op->validate(true);
    NI::ViewerHarness viewer(*op, NI::Box(0, 0, 2048, 1024));
    viewer.draw();
    // The centre of the preview, straight ahead, where both cameras see. The new match makes
    // three.
    ASSERT_TRUE(viewer.push(1024, 512, 1, kCtrlAlt));
    ASSERT_EQ(cp->getCameraTrack(frame).getTracks().size(), 3u);
    // Select the first match by one of its markers and delete it.
    op->validate(true);
    // Drawn again after the edit, so that the marker paths read below include the current matches.
    viewer.draw();
    viewer.push(3, 3, 1);
    const QR::ControlPointPath& first = op->getToolboxManager().matchTool().paths().at(0);
    // Copied out of the path, so the position stays valid while the viewer's events change the
    // tool.
    const vnl_double_2 p = first.points.at(0);
    // A square of one pixel around the marker, small enough to leave the markers elsewhere alone.
    viewer.marquee(static_cast<float>(p[0]) - 0.5f, static_cast<float>(p[1]) - 0.5f, static_cast<float>(p[0]) + 0.5f,
                   static_cast<float>(p[1]) + 0.5f);
    ASSERT_TRUE(viewer.key(ViewerContext::KEY_DELETE));
    ASSERT_EQ(cp->getCameraTrack(frame).getTracks().size(), 2u);

    auto reloaded = Ambrel::Graph::fromScript(graph->toScript());
    auto* cp2 = dynamic_cast<QR::ControlPointsKnob*>(reloaded->find("Solver")->knob("controlPoints"));
    const std::vector<QR::FeatureTrack>& tracks = cp2->getCameraTrack(frame).getTracks();
    ASSERT_EQ(tracks.size(), 2u);
    // The match at x = 20 was deleted, so the one at 40 moves to the front and the added one
    // follows it. The user flag has to come through the script for each of them.
    EXPECT_EQ(tracks[0].getFeatures().front().second.getPosition(), vnl_double_2(40, 30));
    EXPECT_FALSE(tracks[0].getIsUserTrack());
    EXPECT_TRUE(tracks[1].getIsUserTrack());
    EXPECT_EQ(tracks[1].getFeatures().front().second.getPosition(), vnl_double_2(50, 50));
}

namespace {

// Validates first, so that a pending rotation reaches the picture, then takes the first channel at
// every 16th pixel both ways. A 2048 x 1024 preview gives 128 * 64 = 8192 samples.
std::vector<float> preview(CameraSolverPlugin* op)
{
    op->validate(true);
    NI::ImagePlane plane(op->info().box(), true, NI::ChannelSet(NI::Mask_RGBA));
    op->renderPlane(plane);
    std::vector<float> out;
    for (int y = plane.bounds().y(); y < plane.bounds().t(); y += 16)
        for (int x = plane.bounds().x(); x < plane.bounds().r(); x += 16)
            out.push_back(plane.at(x, y, 0));
    return out;
}

// Mean absolute difference. Both vectors must have been sampled from the same box, and a must not
// be empty because its size is the divisor.
double meanDifference(const std::vector<float>& a, const std::vector<float>& b)
{
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        sum += std::fabs(a[i] - b[i]);
    return sum / static_cast<double>(a.size());
}

} // namespace

TEST(ViewerRoad, PreviewShowsTheRotationWhileItIsDragged)
{
    auto graph = makeGraph(3);
    NI::Node* node = graph->find("Solver");
    CameraSolverPlugin* op = solver(*graph);
    node->showPanel();
    op->validate(true);
    const std::vector<float> before = preview(op);
    NI::ViewerHarness viewer(*op, NI::Box(0, 0, 2048, 1024));
    viewer.draw();
    ASSERT_TRUE(viewer.push(700, 500, 1, kCtrlAlt));
    // Six steps of 50 pixels end at 1000, the release point. That is 300 of 2048 pixels, about 53
    // degrees, enough to change the picture clearly.
    for (int i = 1; i <= 6; ++i)
        viewer.drag(700.f + 50.f * i, 500, kCtrlAlt);
    // Rendered before the release, so any change from the first picture comes from the pending
    // turn.
    const std::vector<float> dragging = preview(op);
    ASSERT_TRUE(viewer.release(1000, 500, kCtrlAlt));
    const std::vector<float> committed = preview(op);
    // The change caused by the drag is the yardstick: it must be visible at all, and the release
    // may alter the picture by less than a tenth of it. With 0.2 moved, the committed picture may
    // differ by less than 0.02.
    const double moved = meanDifference(before, dragging);
    EXPECT_GT(moved, 0.01);
    EXPECT_LT(meanDifference(dragging, committed), moved * 0.1);
}
