/*
 * Exercises the spherical transform operator through a small node graph: a test builds a graph,
 * usually with a lat-long source, sets knobs as script text and then checks formats, error
 * messages, input contexts, hashes, knob states or rendered pixels. Tests that change a knob and
 * then look at the operator call g.op() again first, so that the checks see the new settings. The
 * panel tests instead change knob values directly and look at which knobs are enabled or visible.
 * The list of views is state shared by the whole process, so the tests that extend it put it back
 * to "main" as their last step.
 */
#include "SphericalTestGraph.h"

#include <SphericalTransform/MouseZoomKnob.h>

#include <MouseRotate/MouseRotateKnob.h>

#include <gtest/gtest.h>

#include <set>

using namespace SphericalTestGraph;
using Norv::Image::OutputContext;

TEST(SphericalTransformOperator, NamesHelpAndDefaults)
{
    Graph g = Graph::latLong(64, 32);
    SphericalTransformPlugin& op = g.op();
    EXPECT_STREQ(op.Class(), "S_SphericalTransform1_0");
    EXPECT_STREQ(op.displayName(), "S_SphericalTransform");
    // rfind with start position 0 can match only at the beginning, so this is a "starts with"
    // check and the rest of the help text is free to change.
    EXPECT_EQ(std::string(op.node_help()).rfind("<h3>S_SphericalTransform 1.0v2</h3><p>Transform between", 0), 0u);
    EXPECT_STREQ(Quennel::Research::sphericalTransformAlias(), "VR_SphericalTransform1_0");
    EXPECT_STREQ(Quennel::Research::sphericalTransformBuildStamp(), "Sep  7 2016 for 9.0v6");
    // A node created under the alias must give an operator that reports the main class name, not
    // the alias.
    NI::Node byAlias("VR_SphericalTransform1_0", "Alias");
    EXPECT_STREQ(byAlias.firstOp()->Class(), "S_SphericalTransform1_0");
    // Both sides share the same lens defaults. The argument 1 of get_value picks the second sensor
    // component, the height of 24.
    for (const char* side : {"Input", "Output"}) {
        EXPECT_EQ(g.node->knob((std::string("focal") + side).c_str())->get_value(), 16);
        EXPECT_EQ(g.node->knob((std::string("sensor") + side).c_str())->get_value(1), 24);
        EXPECT_EQ(g.node->knob((std::string("undistort") + side).c_str())->get_value(), 1);
    }
    EXPECT_EQ(g.node->knob("resampleType")->get_text(), "Cubic");
    EXPECT_STREQ(g.node->knob("mouseRotate")->Class(), "MouseRotationEventHandlerKnob");
    EXPECT_STREQ(g.node->knob("mouseZoom")->Class(), "MouseZoom");
}

TEST(SphericalTransformOperator, ToWidthAndToScaleFormats)
{
    Graph g = Graph::latLong(3840, 1920);
    g.set("formatMode", "1");
    // The height follows from the source's 2:1 shape: 4096 / 2 = 2048.
    g.set("width", "4096");
    EXPECT_EQ(g.op().format().width(), 4096);
    EXPECT_EQ(g.op().format().height(), 2048);
    OutputContext proxy;
    // At half proxy scale the working format shrinks to 2048 x 1024, while the full-size format
    // must keep the width of 4096 that was asked for.
    proxy.setProxyScale(0.5f, 0.5f);
    SphericalTransformPlugin& half = g.op(proxy);
    EXPECT_EQ(half.format().width(), 2048);
    EXPECT_EQ(half.format().height(), 1024);
    EXPECT_EQ(half.full_size_format().width(), 4096);

    g.set("formatMode", "2");
    // The scale applies to the source width, 3840 * 0.5 = 1920, and the packing then decides the
    // height: 3x2 gives 1920 * 2 / 3 = 1280 and 6x1 gives 1920 / 6 = 320.
    g.set("scale", "0.5");
    g.set("projTypeOutput", "Cubemap");
    g.set("cubemapPackingOutput", "3x2");
    EXPECT_EQ(g.op().format().width(), 1920);
    EXPECT_EQ(g.op().format().height(), 1280);
    g.set("cubemapPackingOutput", "6x1");
    EXPECT_EQ(g.op().format().height(), 320);
}

TEST(SphericalTransformOperator, CameraOutputTakesItsAspectFromTheSensor)
{
    Graph g = Graph::latLong(640, 320);
    g.set("projTypeOutput", "Rectilinear");
    EXPECT_EQ(g.op().format().width(), 640);
    // The width stays that of the source and the height comes from the sensor: 640 * 24 / 36 =
    // 426.67, rounded to 427. The source's own 2:1 shape would have given 320.
    EXPECT_EQ(g.op().format().height(), 427); // 36 x 24
}

TEST(SphericalTransformOperator, FormatErrors)
{
    struct Case {
        const char* width;
        const char* error;
    };
    // The last width, 20000, has an empty error: it shows that a very large format is still
    // accepted, so the limit must lie above it and at or below 24000.
    const Case cases[] = {
        {"0", "Zero or negative output format size"}, {"24000", "Specified output format is invalid"}, {"20000", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        // A new graph for each width keeps an error or a knob value of one case out of the next.
        Graph g = Graph::latLong(64, 32);
        g.set("formatMode", "1");
        g.set("width", c.width);
        EXPECT_EQ(g.op().errorMessage(), c.error);
    }
}

TEST(SphericalTransformOperator, AdjustBBoxGrowsTheBoxNotTheFormat)
{
    Graph g = Graph::latLong(64, 32);
    g.set("adjustBBox", "10");
    SphericalTransformPlugin& op = g.op();
    // The box grows by 10 pixels on all four sides, so the left and bottom edges go to -10 and the
    // right and top ones to 64 + 10 = 74 and 32 + 10 = 42.
    EXPECT_EQ(op.info().x(), -10);
    EXPECT_EQ(op.info().y(), -10);
    EXPECT_EQ(op.info().r(), 74);
    EXPECT_EQ(op.info().t(), 42);
    EXPECT_EQ(op.format().width(), 64);
}

TEST(SphericalTransformOperator, FacesInputShowsSixLabelledInputs)
{
    Graph g = Graph::latLong(64, 32);
    g.set("projTypeInput", "Cubemap");
    g.set("packingTypeInput", "Faces");
    SphericalTransformPlugin& op = g.op();
    // Minimum and maximum are both 6, so the number of inputs is fixed in this mode. Going back to
    // a single image must bring back one input with its own label.
    EXPECT_EQ(op.minimum_inputs(), 6);
    EXPECT_EQ(op.maximum_inputs(), 6);
    const char* labels[] = {"+X", "-X", "+Y", "-Y", "+Z", "-Z"};
    for (int i = 0; i < 6; ++i)
        EXPECT_STREQ(op.input_label(i, nullptr), labels[i]);
    g.set("packingTypeInput", "Image");
    EXPECT_EQ(g.op().maximum_inputs(), 1);
    EXPECT_STREQ(g.op().input_label(0, nullptr), "Source");
}

TEST(SphericalTransformOperator, ViewsNeedTheFaceViewsUntilThePanelCreatesThem)
{
    Graph g = Graph::latLong(64, 32);
    g.set("projTypeOutput", "Cubemap");
    g.set("packingTypeOutput", "Views");
    EXPECT_EQ(g.op().errorMessage(), "The necessary views could not be setup. Open the node panel to allow creation.");
    // Opening the panel is what creates the views. Until then the operator only reports the error,
    // and afterwards the same knob settings must validate without one.
    g.node->showPanel();
    EXPECT_GE(OutputContext::lookup_view("cubemap_negz"), 1);
    EXPECT_EQ(g.op().errorMessage(), "");
    // Without this reset the created face views would still exist in tests that run later in the
    // same process.
    OutputContext::setViews({"main"});
}

TEST(SphericalTransformOperator, ViewsInputSplitsSevenWaysIntoTheFaceViews)
{
    // The list is set both before and after the node is built, so the same seven views are in
    // place during construction and during the checks.
    OutputContext::setViews(
        {"main", "cubemap_posx", "cubemap_negx", "cubemap_posy", "cubemap_negy", "cubemap_posz", "cubemap_negz"});
    Graph g;
    g.node = std::make_unique<NI::Node>("S_SphericalTransform1_0", "ST");
    OutputContext::setViews(
        {"main", "cubemap_posx", "cubemap_negx", "cubemap_posy", "cubemap_negy", "cubemap_posz", "cubemap_negz"});
    g.set("projTypeInput", "Cubemap");
    g.set("packingTypeInput", "Views");
    g.addSource(0, 16, 16, 1.f);
    SphericalTransformPlugin& op = g.op();
    // Seven is "main" plus the six face views.
    EXPECT_EQ(op.split_input(0), 7);
    OutputContext ctx;
    // Split 0 reads view 1, which is "main", as views count from 1. Splits 1 to 6 read the faces,
    // hence the k - 1 below: split 1 belongs to face 0 and split 6 to face 5.
    EXPECT_EQ(op.inputContext(0, 0, ctx).view(), 1);
    for (int k = 1; k <= 6; ++k)
        EXPECT_EQ(OutputContext::viewname(op.inputContext(0, k, ctx).view()),
                  Quennel::Research::cubeFaceViewName(k - 1));
    OutputContext::setViews({"main"});
}

TEST(SphericalTransformOperator, CubeViewsOutputReadsEveryInputInMain)
{
    OutputContext::setViews(
        {"main", "cubemap_posx", "cubemap_negx", "cubemap_posy", "cubemap_negy", "cubemap_posz", "cubemap_negz"});
    Graph g;
    g.node = std::make_unique<NI::Node>("S_SphericalTransform1_0", "ST");
    OutputContext::setViews(
        {"main", "cubemap_posx", "cubemap_negx", "cubemap_posy", "cubemap_negy", "cubemap_posz", "cubemap_negz"});
    g.addSource(0, 64, 32);
    g.set("projTypeOutput", "Cubemap");
    g.set("packingTypeOutput", "Views");
    g.set("formatMode", "1");
    g.set("width", "16");
    OutputContext negz(1, OutputContext::lookup_view("cubemap_negz"));
    OutputContext ctx;
    // The operator is asked in the context of a face view, yet its input must be fetched in
    // "main", because the source picture exists once and the view only chooses the face to draw.
    EXPECT_EQ(g.op(negz).inputContext(0, 0, ctx).view(), 1);
    // The rendered view picks the face: -Z looks straight ahead (blue 0).
    const NI::ImagePlane plane = g.render(negz);
    // The face is 16 pixels wide, so (8, 8) lies next to its centre. The expected blue is 0.5 -
    // 0.4981 = 0.0019, and the tolerance of 0.02 allows for the pixel not being exactly on the
    // axis.
    EXPECT_NEAR(plane.at(8, 8, 2), 0.5f - 0.5f * 0.9962f, 0.02f);
    OutputContext::setViews({"main"});
}

TEST(SphericalTransformOperator, HashFollowsTheViewerKnobs)
{
    Graph g = Graph::latLong(64, 32);
    // Each call fetches the operator again and starts from an empty hash, so two results differ
    // only if the operator's state does.
    const auto hashOf = [&] {
        NI::Hash h;
        g.op().append(h);
        return h.value();
    };
    const auto first = hashOf();
    // The rotation stays in place while the zoom changes below, so the last comparison shows the
    // effect of the zoom alone.
    g.op().mouseRotateKnob()->setRotation(Quennel::Research::axisRotation(0.2, 0, 1, 0));
    const auto rotated = hashOf();
    g.op().mouseZoomKnob()->setZoom(0.3f);
    EXPECT_NE(first, rotated);
    EXPECT_NE(rotated, hashOf());
}

TEST(SphericalTransformOperator, CommittedZoomMovesIntoTheOutputFocalLength)
{
    Graph g = Graph::latLong(64, 32);
    g.set("projTypeOutput", "Rectilinear");
    SphericalTransformPlugin& op = g.op();
    Quennel::Research::ViewerEvent e;
    // The drag is played as push, move and release with the same key and modifiers, and the
    // operator must accept all three. The release is what commits the zoom.
    e.state = Quennel::Research::ViewerEvent::kCtrl | Quennel::Research::ViewerEvent::kAlt;
    e.key = 3;
    e.what = Quennel::Research::ViewerEvent::ePush;
    EXPECT_TRUE(op.mouseZoomEvent(e));
    e.what = Quennel::Research::ViewerEvent::eDrag;
    e.x = 1000;
    EXPECT_TRUE(op.mouseZoomEvent(e));
    e.what = Quennel::Research::ViewerEvent::eRelease;
    EXPECT_TRUE(op.mouseZoomEvent(e));
    // Zoom 1 halves the angle 2 atan(36 / 16).
    const double expected = 36.0 / std::tan(std::atan2(36.0, 16.0) / 2);
    EXPECT_NEAR(g.node->knob("focalOutput")->get_value(), expected, 1e-3);
    // The viewer zoom must drop back to 0 once it has moved into the focal length, or it would
    // count twice.
    EXPECT_EQ(op.mouseZoomKnob()->zoom(), 0.f);
}

TEST(SphericalTransformOperator, PanelEnablesTheLensOfCameraSides)
{
    Graph g = Graph::latLong(64, 32);
    g.op();
    g.node->showPanel();
    // Both sides start as lat-long, which has no lens, so the lens knobs are disabled and the
    // convergence is hidden.
    EXPECT_FALSE(g.node->knob("focalInput")->isEnabled());
    EXPECT_FALSE(g.node->knob("KOutput")->isEnabled());
    EXPECT_FALSE(g.node->knob("convergence")->isVisible());
    g.node->knob("projTypeInput")->set_value(3); // Fisheye
    for (const char* name : {"KInput", "shiftInput", "undistortInput", "focalInput", "sensorInput", "positionInput",
                             "filmBackPresetInput"})
        EXPECT_TRUE(g.node->knob(name)->isEnabled()) << name;
    EXPECT_FALSE(g.node->knob("focalOutput")->isEnabled());
    EXPECT_TRUE(g.node->knob("fisheyeTypeInput")->isVisible());
    // A copy button depends on the side it writes to: the input is now a fisheye and can receive
    // lens values, while the output is still lat-long and cannot.
    EXPECT_TRUE(g.node->knob("copyOutputToInput")->isEnabled());
    EXPECT_FALSE(g.node->knob("copyInputToOutput")->isEnabled());
    g.node->knob("projTypeOutput")->set_value(2); // Rectilinear
    EXPECT_TRUE(g.node->knob("focalOutput")->isEnabled());
    EXPECT_TRUE(g.node->knob("copyInputToOutput")->isEnabled());
    // Going back to lat-long must disable the lens again, so the state has to follow changes in
    // both directions.
    g.node->knob("projTypeOutput")->set_value(0);
    EXPECT_FALSE(g.node->knob("focalOutput")->isEnabled());
}

TEST(SphericalTransformOperator, FormatModeShowsExactlyOneOfItsKnobs)
{
    Graph g = Graph::latLong(64, 32);
    g.op();
    // The order must match the values of formatMode, as the index m serves both as the value set
    // and as the position of the one knob expected to be visible.
    const char* modes[] = {"format", "width", "scale"};
    for (int m = 0; m < 3; ++m) {
        g.node->knob("formatMode")->set_value(m);
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(g.node->knob(modes[k])->isVisible(), k == m) << m << " " << modes[k];
    }
}

TEST(SphericalTransformOperator, OldScriptProjectionNamesStillLoad)
{
    Graph g = Graph::latLong(64, 32);
    // Old scripts use other knob names and store the projection as an index. Loading must pass the
    // value on to the present knob: 2 becomes Rectilinear and 1 becomes Cubemap.
    EXPECT_TRUE(g.node->loadKnob("inProjType", "2"));
    EXPECT_TRUE(g.node->loadKnob("outProjType", "1"));
    EXPECT_EQ(g.node->knob("projTypeInput")->get_text(), "Rectilinear");
    EXPECT_EQ(g.node->knob("projTypeOutput")->get_text(), "Cubemap");
}

TEST(SphericalTransformOperator, ButtonScriptsAreTheHostPythonTexts)
{
    Graph g = Graph::latLong(64, 32);
    g.op();
    EXPECT_EQ(g.node->knob("swap")->extraText(), Quennel::Research::swapScript());
    EXPECT_NE(Quennel::Research::swapScript().find("(n[-5:] == \"Input\"  and not isinstance"), std::string::npos);
    EXPECT_EQ(g.node->knob("exportButton")->extraText(),
              "script = ambrel.thisNode()['exportMenu'].value() \neval(script)");
    const std::string copyOut = Quennel::Research::copyOutputToInputScript();
    const std::string copyIn = Quennel::Research::copyInputToOutputScript();
    // The two copy scripts must be identical up to their last line, which alone sets the
    // direction. As the split is at the last newline, neither script may end with one.
    EXPECT_EQ(copyOut.substr(0, copyOut.rfind('\n')), copyIn.substr(0, copyIn.rfind('\n')));
    EXPECT_EQ(copyIn.substr(copyIn.rfind('\n') + 1),
              "[st[kP+'Output'].fromScript(st[kP+'Input'].toScript()) for kP in knobPrefixes]");
}

// What the swap script does, done twice, restores every knob; every knob it
// pairs has its twin.
TEST(SphericalTransformOperator, SwappingTwiceRestoresEveryKnob)
{
    Graph g = Graph::latLong(64, 32);
    g.set("projTypeInput", "Fisheye");
    g.set("panTiltRollOutput", "{10 20 30}");
    // An animated value is included because the swap has to carry the whole script text of a knob
    // and not just its current value.
    g.set("focalInput", "{curve 1 12 10 20}");
    g.set("KOutput", "{0.1 0 0.02}");
    g.op();
    std::vector<std::string> prefixes;
    for (NI::Knob* k : g.node->knobs()) {
        const std::string& n = k->name();
        // Script buttons are left out because a name such as copyOutputToInput also ends in
        // "Input" but has no twin: its prefix would lead to a knob called copyOutputToOutput.
        if (n.size() > 5 && n.compare(n.size() - 5, 5, "Input") == 0 && k->kind() != NI::PYSCRIPT_KNOB)
            prefixes.push_back(n.substr(0, n.size() - 5));
    }
    EXPECT_GE(prefixes.size(), 20u);
    const auto before = g.node->saveKnobs();
    const auto swap = [&] {
        for (const std::string& p : prefixes) {
            NI::Knob* in = g.node->knob((p + "Input").c_str());
            NI::Knob* out = g.node->knob((p + "Output").c_str());
            // A failed ASSERT leaves only this lambda, not the test, and it needs the lambda to
            // return void.
            ASSERT_NE(out, nullptr) << p;
            // The input's text must be saved before the next line overwrites it, otherwise both
            // sides would end up with the output's value.
            const std::string outScript = in->toScript();
            in->fromScript(out->toScript());
            out->fromScript(outScript);
        }
    };
    swap();
    // Checked between the two swaps, since a swap that did nothing would also pass the comparison
    // at the end.
    EXPECT_EQ(g.node->knob("projTypeOutput")->get_text(), "Fisheye");
    swap();
    const auto after = g.node->saveKnobs();
    // The sizes must agree before the loop, which indexes both lists with the same i.
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(after[i].name, before[i].name);
        EXPECT_EQ(after[i].text, before[i].text) << before[i].name;
    }
}

// Settings that could only render black, and cube-map inputs whose shape
// does not fit their packing, are errors naming the knob or the shape.
TEST(SphericalTransformOperator, LensAndPackingThatCannotWorkAreNamed)
{
    struct Case {
        int width, height;
        std::vector<std::pair<const char*, const char*>> knobs;
        const char* error; // "" for none
    };
    // Failing settings stand beside similar ones that must pass, to pin where a check ends. A
    // convergence of 0 is an error only when a camera is in use and a position is set, and -2 is
    // accepted. For packings the width gives the height: a 64 wide LL-Cross needs 64 * 3 / 4 = 48,
    // so 32 fails. At 2000 wide, 6x1 needs 333.33, so 333 passes as rounding but 335 does not.
    const Case cases[] = {
        {64,
         32,
         {{"projTypeOutput", "Rectilinear"}, {"focalOutput", "0"}},
         "focalOutput: the focal length must be a number above 0 and at most 1e6"},
        {64,
         32,
         {{"projTypeOutput", "Rectilinear"}, {"focalOutput", "-3"}},
         "focalOutput: the focal length must be a number above 0 and at most 1e6"},
        {64,
         32,
         {{"projTypeOutput", "Fisheye"}, {"focalOutput", "0"}},
         "focalOutput: the focal length must be a number above 0 and at most 1e6"},
        {64,
         32,
         {{"projTypeOutput", "Rectilinear"}, {"sensorOutput", "{0 0}"}},
         "sensorOutput: the sensor's width and height must be numbers above 0 and at most 1e6"},
        // Too large a lens is named with the limit, not as one below 0.
        {64,
         32,
         {{"projTypeOutput", "Fisheye"}, {"focalOutput", "1e30"}},
         "focalOutput: the focal length must be a number above 0 and at most 1e6"},
        {64,
         32,
         {{"projTypeInput", "Rectilinear"}, {"sensorInput", "{36 1e7}"}},
         "sensorInput: the sensor's width and height must be numbers above 0 and at most 1e6"},
        {64,
         32,
         {{"projTypeOutput", "Fisheye"}, {"shiftOutput", "{1e30 0}"}},
         "shiftOutput: the lens shift must be numbers from -1e6 to 1e6"},
        // A camera off the centre on a sphere of radius 0 sees nothing.
        {64,
         32,
         {{"projTypeOutput", "Rectilinear"}, {"positionOutput", "{0.5 0 0}"}, {"convergence", "0"}},
         "convergence: with a camera position (positionOutput) the convergence depth must not be 0"},
        {64,
         32,
         {{"projTypeOutput", "Rectilinear"}, {"positionInput", "{0 0 -1}"}, {"convergence", "0"}},
         "convergence: with a camera position (positionInput) the convergence depth must not be 0"},
        {64, 32, {{"projTypeOutput", "Rectilinear"}, {"positionOutput", "{0.5 0 0}"}, {"convergence", "-2"}}, ""},
        {64, 32, {{"projTypeOutput", "Rectilinear"}, {"convergence", "0"}}, ""},
        {64, 32, {{"panTiltRollOutput", "{10 0 0}"}, {"positionOutput", "{0.5 0 0}"}, {"convergence", "0"}}, ""},
        {64,
         32,
         {{"projTypeOutput", "Rectilinear"}, {"KOutput", "{1e30 0 0}"}},
         "KOutput: the distortion coefficients must be numbers from -1e6 to 1e6"},
        {64,
         32,
         {{"projTypeInput", "Rectilinear"}, {"focalInput", "0"}},
         "focalInput: the focal length must be a number above 0 and at most 1e6"},
        // A lat-long output does not look through the camera's lens.
        {64, 32, {{"focalOutput", "0"}}, ""},
        // A picture one pixel wide or high counts as no input: it rendered black without a word.
        {1,
         1,
         {{"projTypeOutput", "Cubemap"}},
         "Source: a picture of 1 x 1 pixels is too small to transform: it needs at least 2 x 2"},
        {64,
         1,
         {{"projTypeOutput", "Rectilinear"}},
         "Source: a picture of 64 x 1 pixels is too small to transform: it needs at least 2 x 2"},
        {2, 2, {{"projTypeOutput", "Fisheye"}}, ""},
        {64,
         32,
         {{"adjustBBox", "2000000000"}},
         "adjustBBox: the bounding box may grow or shrink by at most 1000000 pixels"},
        {64,
         32,
         {{"projTypeInput", "Cubemap"}, {"cubemapPackingInput", "LL-Cross"}},
         "cubemapPackingInput: an input of 64 x 32 is not a LL-Cross cube map, which is 4 faces wide and 3 high (width "
         "to height 4:3)"},
        {64,
         32,
         {{"projTypeInput", "Cubemap"}, {"cubemapPackingInput", "6x1"}},
         "cubemapPackingInput: an input of 64 x 32 is not a 6x1 cube map, which is 6 faces wide and 1 high (width to "
         "height 6:1)"},
        {64,
         32,
         {{"projTypeInput", "Cubemap"}, {"cubemapPackingInput", "3x2"}},
         "cubemapPackingInput: an input of 64 x 32 is not a 3x2 cube map, which is 3 faces wide and 2 high (width to "
         "height 3:2)"},
        {7,
         3,
         {{"projTypeInput", "Cubemap"}, {"cubemapPackingInput", "3x2"}},
         "cubemapPackingInput: an input of 7 x 3 is not a 3x2 cube map, which is 3 faces wide and 2 high (width to "
         "height 3:2)"},
        {64, 48, {{"projTypeInput", "Cubemap"}, {"cubemapPackingInput", "LL-Cross"}}, ""},
        {96, 16, {{"projTypeInput", "Cubemap"}, {"cubemapPackingInput", "6x1"}}, ""},
        {48, 32, {{"projTypeInput", "Cubemap"}, {"cubemapPackingInput", "3x2"}}, ""},
        // Heights a computed cube-map format rounds (2000 / 6 and 2000 * 2 / 3) still fit.
        {2000, 333, {{"projTypeInput", "Cubemap"}, {"cubemapPackingInput", "6x1"}}, ""},
        {2000, 1333, {{"projTypeInput", "Cubemap"}, {"cubemapPackingInput", "3x2"}}, ""},
        {2000,
         335,
         {{"projTypeInput", "Cubemap"}, {"cubemapPackingInput", "6x1"}},
         "cubemapPackingInput: an input of 2000 x 335 is not a 6x1 cube map, which is 6 faces wide and 1 high (width "
         "to height 6:1)"},
    };
    for (const Case& c : cases) {
        // The trace names the last knob of the case, so every case needs at least one knob: back()
        // on an empty list is undefined.
        SCOPED_TRACE(std::string(c.knobs.back().first) + " " + c.knobs.back().second + " on " +
                     std::to_string(c.width));
        Graph g = Graph::latLong(c.width, c.height);
        for (const auto& [name, value] : c.knobs)
            g.set(name, value);
        // The whole message is compared, so changing the wording of an error means changing the
        // table too. An empty text means that the operator must report nothing.
        EXPECT_EQ(g.op().errorMessage(), c.error);
    }
}
