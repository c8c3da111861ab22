// What goes downstream: the rig metadata, the camera views and the preview.
#include "CameraSolverGraph.h"

#include <Norv/Image/ImagePlane.h>
#include <Norv/Image/Iop.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/MetaData.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

using namespace SolverGraph;
using Quennel::Research::CameraRigDefinition;

// Looks at what the solver hands to the nodes below it, both as metadata and as rendered pixels. A
// graph is built and its rig or knobs are set, then opAt() fetches and validates the op for one
// view and render() draws that op's whole box. Rig edits are made on a copy and take effect only
// through setRig, where camera indices start at 0 while view names and metadata keys start at 1.
// Metadata is read through values(), which accepts double and integer properties alike and gives
// an empty list for a missing key.
std::vector<double> values(const NI::MetaData::Bundle& bundle, const std::string& key)
{
    std::vector<double> out;
    const auto* v = bundle.getData(key);
    if (v && v->type() == NI::MetaData::Property::Type::Double)
        out = v->doubles();
    else if (v)
        out.assign(v->ints().begin(), v->ints().end());
    return out;
}

// The context is frame 1 of the named view. Validating here lets callers read format() and info()
// straight away, and calling it again after a knob change validates the op with the new values.
CameraSolverPlugin* opAt(const Ambrel::Graph& graph, const char* view)
{
    auto* op = dynamic_cast<CameraSolverPlugin*>(
        graph.find("Solver")->op(NI::OutputContext(1, NI::OutputContext::lookup_view(view))));
    op->validate(true);
    return op;
}

// The plane takes its size from info(), so the op must already be validated, as opAt() leaves it.
// A failure does not show in the result's type; callers ask the op through hasError() or
// errorMessage().
NI::ImagePlane render(CameraSolverPlugin* op)
{
    NI::ImagePlane plane(op->info().box(), true, NI::ChannelSet(NI::Mask_RGBA));
    op->renderPlane(plane);
    return plane;
}

TEST(RigMetaData, RotationOnlyTransformTravelsAsRigRotationOrInTheCameras)
{
    for (int latlong : {0, 1}) {
        // The loop value is used both as the projection knob's setting and as the switch between
        // the two sets of expectations.
        auto graph = makeGraph(
            3, {{"rigTransform", "{rotate {10 20 30}}"}, {"cameraViewsProjectionType", std::to_string(latlong)}});
        CameraSolverPlugin* op = solver(*graph);
        op->validate(true);
        const NI::MetaData::Bundle& md = op->fetchMetaData(nullptr);
        EXPECT_EQ(values(md, "vr/rig/numberOfCameras"), std::vector<double>{3});
        const std::vector<double> r = values(md, "vr/rig/rotation");
        // Stops here if the key is missing, since r is indexed below.
        ASSERT_EQ(r.size(), 3u);
        if (latlong) {
            // With lat-long views the rotation sits in the cameras and the rig's own rotation is
            // zero. In the other case it is the reverse, so a reader that combines the two applies
            // the rotation once.
            EXPECT_EQ(r, (std::vector<double>{0, 0, 0}));
            EXPECT_EQ(values(md, "vr/camera1/projection"), std::vector<double>{2});
            // Only the size is checked: the rig's 20 degrees about this axis must have reached the
            // camera.
            EXPECT_GT(std::abs(values(md, "vr/camera2/rotation")[1]), 1);
        } else {
            EXPECT_NEAR(r[0], 10, 1e-3);
            EXPECT_NEAR(r[1], 20, 1e-3);
            EXPECT_NEAR(r[2], 30, 1e-3);
            EXPECT_EQ(values(md, "vr/camera2/rotation"), (std::vector<double>{0, 0, 0}));
        }
        ASSERT_NE(md.getData("vr/camera3/links"), nullptr);
        // Links are written as numbers from 1, like the keys, and leave out the camera itself:
        // camera 3 of three lists 1 and 2.
        EXPECT_EQ(md.getData("vr/camera3/links")->text(), "1,2");
        EXPECT_EQ(md.getData("vr/camera4/links"), nullptr);
    }
}

TEST(RigMetaData, OtherKeysPassAndATranslationIsTheRigPosition)
{
    // The script is written by hand instead of by makeGraph, so the solver class is registered
    // here before the graph names it.
    registerSolver();
    Ambrel::Script script;
    script.nodes.push_back({"Read", "Cam1", {}, {{"file", writePicture("md.exr", 16, 8, 3, 1, 1, 1)}}});
    // This node sits between the reader and the solver, so its key arrives downstream only if the
    // solver passes on metadata that it does not write itself.
    script.nodes.push_back({"ModifyMetaData", "Tag", {"Cam1"}, {{"metadata", "shot/name = plate\n"}}});
    script.nodes.push_back({"S_RezavoVezuzo1_0", "Solver", {"Tag"}, {{"rigTransform", "{translate {1 2 3}}"}}});
    auto graph = Ambrel::Graph::fromScript(script);
    CameraSolverPlugin* op = solver(*graph);
    op->validate(true);
    const NI::MetaData::Bundle& md = op->fetchMetaData(nullptr);
    EXPECT_NE(md.getData("shot/name"), nullptr);
    EXPECT_EQ(values(md, "vr/rig/position"), (std::vector<double>{1, 2, 3}));
    // The width is that of the 16 by 8 picture written above.
    EXPECT_EQ(values(md, "vr/camera1/width"), std::vector<double>{16});
}

TEST(CameraViews, EllipticalCropGivesTheInputWithTheEllipseAsAlpha)
{
    auto graph = makeGraph(2, {}, {"main", "cam1", "cam2"}, 3, 32, 16);
    CameraSolverPlugin* op = solver(*graph);
    CameraRigDefinition rig = rigKnob(*graph)->getRig();
    Quennel::Research::CropDefinition crop;
    crop.setShape(Quennel::Research::eCropElliptical);
    crop.setFeather(0);
    // Index 1 is the second camera, which the view cam2 shows.
    rig.setCrop(1, crop);
    op->getCameraRigManager().setRig(rig);
    CameraSolverPlugin* cam2 = opAt(*graph, "cam2");
    // A default camera view keeps the format of its input, here 32 by 16.
    EXPECT_EQ(cam2->format().width(), 32);
    const NI::ImagePlane plane = render(cam2);
    EXPECT_FALSE(cam2->hasError()) << cam2->errorMessage();
    EXPECT_FLOAT_EQ(plane.at(16, 8, plane.chanNo(NI::Chan_Red)), 0.5f);
    EXPECT_FLOAT_EQ(plane.at(16, 8, plane.chanNo(NI::Chan_Blue)), 0.75f);
    EXPECT_GT(plane.at(16, 8, plane.chanNo(NI::Chan_Alpha)), 0.9f);
    // In an ellipse that touches the sides of the frame, the centre of this corner pixel lies at
    // (15.5 / 16)² + (7.5 / 8)², about 1.8, and so outside the limit of 1.
    EXPECT_LT(plane.at(0, 0, plane.chanNo(NI::Chan_Alpha)), 0.1f);
    // The colour is still the full 0.5 where alpha is near 0: the crop goes into alpha only and
    // does not multiply the colour.
    EXPECT_FLOAT_EQ(plane.at(0, 0, plane.chanNo(NI::Chan_Red)), 0.5f);
}

// Camera 1 of a one-camera graph keeps its input's alpha.
CameraSolverPlugin* sourceCropView(const Ambrel::Graph& graph)
{
    CameraRigDefinition rig = rigKnob(graph)->getRig();
    Quennel::Research::CropDefinition crop;
    crop.setShape(Quennel::Research::eCropSource);
    rig.setCrop(0, crop);
    // The crop is set before the view's op is fetched, so the op is validated with it.
    solver(graph)->getCameraRigManager().setRig(rig);
    return opAt(graph, "cam1");
}

TEST(CameraViews, SourceCropWithoutAlphaFailsWithItsMessage)
{
    auto graph = makeGraph(1, {}, {"main", "cam1"});
    CameraSolverPlugin* cam = sourceCropView(*graph);
    const NI::ImagePlane plane = render(cam);
    EXPECT_EQ(cam->errorMessage(), "Requested input is missing alpha");
    // A failed render leaves black here, not the input's colour.
    EXPECT_EQ(plane.at(3, 3, plane.chanNo(NI::Chan_Red)), 0.0f);
}

TEST(CameraViews, SourceCropKeepsTheInputsAlpha)
{
    // The 4 gives the pictures a fourth channel, so this time there is an alpha to keep.
    auto graph = makeGraph(1, {}, {"main", "cam1"}, 4);
    CameraSolverPlugin* cam = sourceCropView(*graph);
    const NI::ImagePlane plane = render(cam);
    EXPECT_FALSE(cam->hasError()) << cam->errorMessage();
    EXPECT_FLOAT_EQ(plane.at(3, 3, plane.chanNo(NI::Chan_Alpha)), 0.5f);
}

TEST(CameraViews, ConvergenceNeverChangesADefaultView)
{
    auto graph = makeGraph(2, {}, {"main", "cam1", "cam2"});
    NI::Node* node = graph->find("Solver");
    const NI::ImagePlane before = render(opAt(*graph, "cam1"));
    node->knob("convergenceDepth")->set_value(0.5);
    // The op is fetched again so that it is validated after the depth has changed. The pixels must
    // then match exactly, with no tolerance.
    const NI::ImagePlane after = render(opAt(*graph, "cam1"));
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ(before.at(5, 5, c), after.at(5, 5, c));
}

TEST(CameraViews, LatlongViewHoldsOnlyItsCamera)
{
    auto graph =
        makeGraph(2, {{"cameraViewsProjectionType", "1"}, {"outputFormat", "64 32 1"}}, {"main", "cam1", "cam2"});
    CameraRigDefinition rig = rigKnob(*graph)->getRig();
    for (unsigned long i = 0; i < 2; ++i) {
        auto c = rig.getCamera(i);
        // The cameras face opposite ways, so each would fill a part of the lat-long image that the
        // other leaves empty.
        c.setRotation(0, i ? 180 : 0, 0);
        rig.setCamera(i, c);
    }
    solver(*graph)->getCameraRigManager().setRig(rig);
    CameraSolverPlugin* cam1 = opAt(*graph, "cam1");
    EXPECT_EQ(cam1->format().width(), 64);
    const NI::ImagePlane plane = render(cam1);
    EXPECT_FALSE(cam1->hasError()) << cam1->errorMessage();
    // Camera 1 (red 0.25) looks at the middle; camera 2 (red 0.5) would fill the edges.
    const int red = plane.chanNo(NI::Chan_Red), alpha = plane.chanNo(NI::Chan_Alpha);
    EXPECT_GT(plane.at(32, 16, alpha), 0.5f);
    // Dividing by alpha recovers the camera's own colour where coverage is partial: a stored 0.2
    // at alpha 0.8 is 0.25.
    EXPECT_NEAR(plane.at(32, 16, red) / plane.at(32, 16, alpha), 0.25f, 1e-3);
    // Column 1 of 64 is about 172 degrees left of the middle, where camera 2 looks. Any red here
    // would come from the wrong camera.
    EXPECT_EQ(plane.at(1, 16, red), 0.0f);
}

TEST(Preview, MainViewStitchesTheEnabledCameras)
{
    auto graph = makeGraph(2, {{"outputFormat", "64 32 1"}}, {"main"});
    CameraSolverPlugin* main = opAt(*graph, "main");
    // The main view takes the output format, not that of the inputs.
    EXPECT_EQ(main->format().width(), 64);
    const NI::ImagePlane plane = render(main);
    EXPECT_FALSE(main->hasError()) << main->errorMessage();
    EXPECT_GT(plane.at(32, 16, plane.chanNo(NI::Chan_Alpha)), 0.0f);
}

// A nodal rig's preview does not depend on the convergence depth: at 0 it was black, below 0
// mirrored. A negative depth fails the preview, not a camera view passed through.
TEST(Preview, NodalRigLooksTheSameAtEveryDepthAndANegativeOneFails)
{
    auto graph = makeGraph(2, {{"outputFormat", "64 32 1"}}, {"main", "cam1", "cam2"});
    NI::Node* node = graph->find("Solver");
    const NI::ImagePlane at10 = render(opAt(*graph, "main"));
    const int alpha = at10.chanNo(NI::Chan_Alpha);
    // Without this check two black images would agree and the comparison below would prove
    // nothing.
    ASSERT_GT(at10.at(32, 16, alpha), 0.0f);
    for (double depth : {1.0, 0.0}) {
        node->knob("convergenceDepth")->set_value(depth);
        CameraSolverPlugin* main = opAt(*graph, "main");
        const NI::ImagePlane plane = render(main);
        EXPECT_FALSE(main->hasError()) << main->errorMessage();
        // Keeps the largest difference over every pixel and channel, so one changed spot anywhere
        // fails the depth.
        double largest = 0.0;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 64; ++x)
                for (int c = 0; c < 4; ++c)
                    largest = std::max(largest, std::fabs(double(plane.at(x, y, c)) - at10.at(x, y, c)));
        EXPECT_LT(largest, 1e-3) << "depth " << depth;
    }
    node->knob("convergenceDepth")->set_value(-1.0);
    CameraSolverPlugin* main = opAt(*graph, "main");
    // The channel number found earlier still applies, because render() asks for the same channels
    // each time.
    const NI::ImagePlane refused = render(main);
    EXPECT_EQ(main->errorMessage(), "convergenceDepth is -1: the convergence depth is a distance of 0 or more");
    EXPECT_EQ(refused.at(32, 16, alpha), 0.0f);
    // The depth is still -1 here. The camera view does not use it and must render without an
    // error.
    CameraSolverPlugin* cam1 = opAt(*graph, "cam1");
    render(cam1);
    EXPECT_FALSE(cam1->hasError()) << cam1->errorMessage();
}

} // namespace
