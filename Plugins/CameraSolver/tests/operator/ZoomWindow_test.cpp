// The zoom window through the operator and the headless viewer: settings,
// fetched buffers, views, drags and what a failed fetch leaves.
#include "CameraSolverGraph.h"

#include <CameraSolver/ControlPointsKnob.h>
#include <CameraSolver/ToolboxManager.h>

#include <Norv/Image/Iop.h>
#include <Norv/Image/LUT.h>
#include <Norv/Image/Undo.h>
#include <Norv/Image/ViewerGL.h>
#include <Norv/Image/ViewerHarness.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace SolverGraph;
using NI::ViewerContext;
namespace QR = Quennel::Research;

struct Zoom {
    explicit Zoom(int cameras = 3)
        : graph(makeGraph(cameras, {}, {"main"}, 3, 64, 64)), node(graph->find("Solver")), op(solver(*graph)),
          viewer(*op, NI::Box(0, 0, 2048, 1024))
    {
        node->showPanel();
    }
    QR::ZoomWindowKnob& knob() { return *op->getToolboxManager().zoomKnob(); }
    int frame() const { return static_cast<int>(op->uiContext().frame()); }
    // Adds a match seen by the given cameras at (x, y) each and shows it, as
    // a click on it does after the tools rebuilt for the new match.
    QR::FeatureTrack show(const std::vector<std::size_t>& cameras, double x, double y)
    {
        QR::FeatureTrack t;
        QR::FeatureTrack::FeatureList f;
        for (std::size_t c : cameras)
            f.push_back({c, QR::Feature(x, y)});
        t.setFeatures(f);
        auto* cp = dynamic_cast<QR::ControlPointsKnob*>(node->knob("controlPoints"));
        cp->getCameraTrack(frame()).getTracks().push_back(t);
        cp->changed();
        op->validate(true);
        viewer.draw();
        knob().setTrack(static_cast<int>(cp->getCameraTrack(frame()).getTracks().size()) - 1, t);
        return t;
    }
    int preValidate() { return op->getToolboxManager().preValidate(&viewer.context()); }
    std::unique_ptr<Ambrel::Graph> graph;
    NI::Node* node;
    CameraSolverPlugin* op;
    NI::ViewerHarness viewer;
};

// The left edges of the textured quads drawn, one per view.
std::vector<float> quadLeftEdges(const std::vector<NI::DrawCall>& calls)
{
    std::vector<float> out;
    bool quads = false;
    int n = 0;
    for (const NI::DrawCall& c : calls) {
        if (c.name == "glBegin") {
            quads = c.values[0] == GL_QUADS;
            n = 0;
        } else if (c.name == "vertex" && quads && n++ == 0)
            out.push_back(c.values[0]);
    }
    return out;
}

// An operator that only asks the zoom window to draw, so that it draws
// whatever buffers it holds without an update first.
class ZoomOnly : public NI::Op {
public:
    explicit ZoomOnly(NI::Knob* k) : Op(nullptr), knob_(k) {}
    const char* Class() const override { return "ZoomOnly"; }
    void build_handles(ViewerContext* ctx) override { ctx->requestDraw(knob_); }

private:
    NI::Knob* knob_;
};

} // namespace

TEST(ZoomWindow, SettingsAndMagnification)
{
    Zoom z;
    EXPECT_EQ(z.knob().windowSize(), 200);
    EXPECT_EQ(z.knob().scale(), 2.f);
    NI::Knob* m = z.node->knob("zoomMagnification");
    ASSERT_TRUE(m->set_text("x8"));
    EXPECT_EQ(z.knob().scale(), 8.f);
    EXPECT_EQ(z.node->knob("zoomScale")->get_value(), 8.0);
    m->set_value(-2);
    EXPECT_EQ(z.knob().scale(), 1.f);
    z.node->knob("zoomWindowSizePreset")->set_value(0);
    EXPECT_EQ(z.knob().windowSize(), 50);
}

TEST(ZoomWindow, ResizingLeftOfTheFirstViewGivesACustomSizeOfZero)
{
    Zoom z;
    // One view, so that the corner is not also inside the next view.
    z.show({0}, 32, 32);
    z.viewer.draw();
    // The resize corner of view 0 sits at (201, 824) in a 2048 x 1024 viewer.
    ASSERT_TRUE(z.viewer.push(201, 824, 1));
    EXPECT_TRUE(z.viewer.drag(150, 824));
    EXPECT_EQ(z.node->knob("zoomWindowSize")->get_value(), 149.0);
    EXPECT_TRUE(z.viewer.drag(-40, 824));
    EXPECT_EQ(z.node->knob("zoomWindowSize")->get_value(), 0.0);
    EXPECT_EQ(z.node->knob("zoomWindowSizePreset")->get_text(), "custom");
    EXPECT_EQ(z.knob().windowSize(), 0);
}

TEST(ZoomWindow, FeatureWithoutABufferLeavesAGap)
{
    Zoom z;
    z.show({0, 1, 2}, 32, 32);
    ASSERT_EQ(z.preValidate(), 0);
    EXPECT_EQ(z.knob().bufferCount(), 3u);
    z.viewer.draw();
    EXPECT_EQ(quadLeftEdges(z.viewer.drawCalls()), (std::vector<float>{1, 201, 401}));
    // Camera 1's buffer gone: views 0 and 2 only.
    z.knob().setBuffer(1, boost::shared_ptr<QR::ImageDisplayBuffer>(), "");
    ZoomOnly shell(&z.knob());
    NI::ViewerHarness direct(shell, NI::Box(0, 0, 2048, 1024));
    direct.draw();
    EXPECT_EQ(quadLeftEdges(direct.drawCalls()), (std::vector<float>{1, 401}));
}

TEST(ZoomWindow, DragMovesTheFeatureAgainstTheMouseAndTheReleaseWritesItBack)
{
    Zoom z;
    const QR::FeatureTrack t = z.show({0, 1}, 32, 32);
    z.viewer.draw();
    NI::Undo::clear();
    // Inside view 1 (x 201..401, y 824..1024).
    ASSERT_TRUE(z.viewer.push(300, 900, 1));
    EXPECT_TRUE(z.viewer.drag(310, 900));
    EXPECT_EQ(z.knob().trackFeaturePosition(1), vnl_double_2(27, 32));
    EXPECT_TRUE(z.viewer.drag(310, 890));
    EXPECT_EQ(z.knob().trackFeaturePosition(1), vnl_double_2(27, 37));
    EXPECT_EQ(z.knob().trackFeaturePosition(0), vnl_double_2(32, 32));
    z.viewer.release(310, 890);
    auto* cp = dynamic_cast<QR::ControlPointsKnob*>(z.node->knob("controlPoints"));
    QR::FeatureTrack stored;
    ASSERT_TRUE(cp->getFeatureTrack(z.knob().trackIndex(), z.frame(), stored));
    EXPECT_EQ(std::next(stored.getFeatures().begin())->second.getPosition(), vnl_double_2(27, 37));
    // One undo puts the feature back.
    ASSERT_TRUE(NI::Undo::undo());
    ASSERT_TRUE(cp->getFeatureTrack(z.knob().trackIndex(), z.frame(), stored));
    EXPECT_EQ(std::next(stored.getFeatures().begin())->second.getPosition(), vnl_double_2(32, 32));
}

TEST(ZoomWindow, SolvedEditIsTriangulatedAgainBeforeItIsStored)
{
    Zoom z;
    z.show({0, 1}, 32, 32);
    z.node->knob("isSolved")->set_value(1);
    int calls = 0;
    z.op->getToolboxManager().matchTool().setTriangulation(
        {nullptr, [&](const std::vector<QR::SphericalTransform>&, QR::FeatureTrack& track) {
             ++calls;
             track.setPoint(QR::Point(1, 2, 3, 0.25));
             return true;
         }});
    z.viewer.draw();
    ASSERT_TRUE(z.viewer.push(300, 900, 1));
    z.viewer.drag(302, 900);
    z.viewer.release(302, 900);
    EXPECT_EQ(calls, 1);
    auto* cp = dynamic_cast<QR::ControlPointsKnob*>(z.node->knob("controlPoints"));
    QR::FeatureTrack stored;
    ASSERT_TRUE(cp->getFeatureTrack(z.knob().trackIndex(), z.frame(), stored));
    EXPECT_EQ(stored.getPoint().getRMSE(), 0.25);
}

TEST(ZoomWindow, FeatureOfACameraWithoutAnInputFailsTheUpdateAndKeepsEarlierBuffers)
{
    Zoom z(2);
    z.show({0, 1}, 32, 32);
    ASSERT_EQ(z.preValidate(), 0);
    QR::ImageDisplayBuffer* before = z.knob().findBuffer(0);
    ASSERT_NE(before, nullptr);
    const QR::ImageDisplayBuffer* camera1 = z.knob().findBuffer(1);
    // Moved so that camera 0 needs a new fetch; camera 5 has no input.
    z.show({0, 5}, 400, 32);
    EXPECT_EQ(z.preValidate(), 2);
    EXPECT_NE(z.knob().findBuffer(0), before) << "fetched before camera 5 was reached";
    EXPECT_EQ(z.knob().findBuffer(1), camera1);
    EXPECT_EQ(z.knob().bufferCount(), 2u);
    // The matches are untouched.
    auto* cp = dynamic_cast<QR::ControlPointsKnob*>(z.node->knob("controlPoints"));
    EXPECT_EQ(cp->getCameraTrack(z.frame()).getTracks().size(), 2u);
    // The viewer draws nothing while the node is not ready.
    z.viewer.draw();
    EXPECT_TRUE(z.viewer.handles().empty());
}

TEST(ZoomWindow, FetchBoxRoundsTiesToEven)
{
    Zoom z(1);
    z.show({0}, 10.5, 20.5);
    ASSERT_EQ(z.preValidate(), 0);
    const QR::ImageDisplayBuffer* b = z.knob().findBuffer(0);
    ASSERT_NE(b, nullptr);
    // Half-side 200 * 0.5 / 2 + 50 = 100 around the centre (10, 20).
    EXPECT_EQ(b->box().x(), -90);
    EXPECT_EQ(b->box().y(), -80);
    EXPECT_EQ(b->box().r(), 111);
    EXPECT_EQ(b->box().t(), 121);
    // Small moves inside the fetched box fetch nothing.
    z.show({0}, 12, 22);
    ASSERT_EQ(z.preValidate(), 0);
    EXPECT_EQ(z.knob().findBuffer(0), b);
}

TEST(ZoomWindow, NegativeAndNotANumberChannelsGiveByteZero)
{
    registerSolver();
    const std::string path = writePicture("odd.exr", 4, 4, 3, -0.5f, 0.5f, std::numeric_limits<float>::quiet_NaN());
    Ambrel::Script script;
    script.nodes.push_back({"Read", "Odd", {}, {{"file", path}}});
    auto graph = Ambrel::Graph::fromScript(script);
    auto* input = dynamic_cast<NI::Iop*>(graph->find("Odd")->firstOp());
    ASSERT_NE(input, nullptr);
    const NI::LUT* lut = NI::LUT::getLut(0);
    QR::ImageDisplayBuffer buffer;
    ASSERT_TRUE(QR::ZoomWindowManager::fetchTile(*input, lut, NI::Box(-2, -2, 6, 6), buffer, 1.f, 2.2f));
    const unsigned char* inside = buffer.pixelAt(1, 1);
    EXPECT_EQ(inside[0], 0);
    EXPECT_EQ(inside[1], lut->to_byte(static_cast<float>(std::pow(0.5, 1 / 2.2))));
    EXPECT_EQ(inside[2], 0);
    // Outside the picture the buffer stays black.
    EXPECT_EQ(buffer.pixelAt(-2, -2)[1], 0);
}

TEST(ZoomWindow, ReleasedTextureWaitsForTheNextDrawPass)
{
    Zoom z(1);
    z.show({0}, 32, 32);
    z.viewer.draw();
    unsigned name = 0;
    for (const NI::DrawCall& c : z.viewer.drawCalls())
        if (c.name == "glBindTexture" && c.values[1] != 0)
            name = static_cast<unsigned>(c.values[1]);
    ASSERT_NE(name, 0u);
    EXPECT_TRUE(glIsTexture(name));
    // Hidden: the next update (outside any draw pass) lets the buffer go.
    z.knob().resetTrack();
    ASSERT_EQ(z.preValidate(), 0);
    EXPECT_EQ(z.knob().bufferCount(), 0u);
    EXPECT_TRUE(glIsTexture(name)) << "no GL context outside the draw pass";
    z.viewer.draw();
    EXPECT_FALSE(glIsTexture(name));
}
