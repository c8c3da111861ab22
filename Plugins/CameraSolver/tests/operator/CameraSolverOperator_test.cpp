// The operator's fixed answers: names, inputs, scripts and the rig transform.
#include "CameraSolverGraph.h"

#include <Norv/Image/Knob.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace SolverGraph;

// The solver is built without inputs here. Whichever name the script uses, Class() answers with
// the first one, so a graph loaded under the second name reports the same class.
TEST(CameraSolverOperator, BothNamesBuildTheSameOperator)
{
    registerSolver();
    for (const char* name : {"S_RezavoVezuzo1_0", "ZU_DozaroZidova1_0"}) {
        Ambrel::Script script;
        script.nodes.push_back({name, "Solver", {}, {}});
        auto graph = Ambrel::Graph::fromScript(script);
        CameraSolverPlugin* op = solver(*graph);
        ASSERT_NE(op, nullptr) << name;
        EXPECT_STREQ(op->Class(), "S_RezavoVezuzo1_0");
        EXPECT_STREQ(op->displayName(), "S_CameraSolver");
        // Searching backwards from position 0 can only match at the very start, so a result of 0
        // means the help begins with this text; whatever follows is left open.
        EXPECT_EQ(std::string(op->node_help()).rfind("<h3>S_CameraSolver 1.0v2</h3><p>Connect and analyse", 0), 0u);
    }
}

TEST(CameraSolverOperator, InputLabelsAndCount)
{
    auto graph = makeGraph(2);
    CameraSolverPlugin* op = solver(*graph);
    char buffer[8];
    // Labels count from 1 while inputs count from 0, so the last input, 1079, is labelled "1080"
    // and the index after it gets the text for no further input.
    EXPECT_STREQ(op->input_label(0, buffer), "1");
    EXPECT_STREQ(op->input_label(1079, buffer), "1080");
    EXPECT_STREQ(op->input_label(1080, buffer), "NoMoreInputs");
    EXPECT_EQ(op->maximum_inputs(), 1080);
    // Choosing this preset ties the number of inputs to the rig's cameras, so the limit drops from
    // 1080 to the two cameras of this graph.
    graph->find("Solver")->knob("rigPreset")->set_value(1);
    EXPECT_EQ(op->maximum_inputs(), 2);
    // Even a rig without cameras keeps one input.
    op->getCameraRigManager().setNumberCameras(0);
    EXPECT_EQ(op->maximum_inputs(), 1);
}

TEST(CameraSolverOperator, RigTransformThatCannotTransformIsTheIdentity)
{
    auto graph = makeGraph(1);
    CameraSolverPlugin* op = solver(*graph);
    NI::Knob* t = graph->find("Solver")->knob("rigTransform");
    ASSERT_TRUE(t->from_script("{rotate {0 30 0}}"));
    op->validate(true);
    // A turn of 30 degrees about y makes this element about 0.866. Seeing it differ from 1 first
    // proves that the knob reaches the matrix, without which the identity checks below would pass
    // for nothing.
    EXPECT_NE(op->rigTransformMatrix()(0, 0), 1.0f);
    // A scale of zero flattens everything to a point and leaves a matrix with no inverse.
    ASSERT_TRUE(t->from_script("{scaling {0 0 0}}"));
    op->validate(true);
    const NI::Matrix4 zero = op->rigTransformMatrix();
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(zero.array()[i], NI::Matrix4().array()[i]) << i;
    // A scale beyond float turns the rotated matrix's elements into NaN.
    ASSERT_TRUE(t->from_script("{rotate {0 90 0} scaling {1e39 1 1}}"));
    // The largest float is about 3.4e38, so 1e39 becomes infinity, and infinity times a zero
    // element is NaN.
    op->validate(true);
    const NI::Matrix4 notANumber = op->rigTransformMatrix();
    // NaN compares unequal to everything, itself included, so one such element left in the matrix
    // would fail here.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(notANumber.array()[i], NI::Matrix4().array()[i]) << i;
}

TEST(CameraSolverOperator, OpeningThePanelHidesTheTransformPartsThatDoNotApply)
{
    auto graph = makeGraph(1);
    NI::Node* node = graph->find("Solver");
    node->showPanel();
    for (const char* part : {"file_menu", "snap_menu", "scaling", "skew", "pivot"}) {
        // A missing knob ends the test here, before the next line would follow a null pointer.
        ASSERT_NE(node->knob(part), nullptr) << part;
        EXPECT_FALSE(node->knob(part)->isVisible()) << part;
    }
    for (const char* part : {"translate", "rotate"})
        EXPECT_TRUE(node->knob(part)->isVisible()) << part;
}

TEST(CameraSolverOperator, ButtonScriptsAsTheHostRunsThem)
{
    auto graph = makeGraph(1);
    NI::Node* node = graph->find("Solver");
    // The texts are compared exactly, down to the space before each line break, so any change of
    // spacing in the scripts shows up here.
    EXPECT_EQ(node->knob("setupRig")->extraText(), "rig = ambrel.thisNode() \nsetPresetRigDefinition( rig ) \n");
    EXPECT_EQ(node->knob("exportButton")->extraText(),
              "script = ambrel.thisNode()['exportMenu'].value() \neval(script)");
    EXPECT_EQ(std::string(Quennel::Research::resetScript()),
              "ambrel.Undo.end() \nambrel.Undo.begin( 'Reset cameras' ) \nrig = ambrel.thisNode() \n"
              "rig['doResetCameras'].execute() \nambrel.Undo.end() \n");
    for (const char* script : {Quennel::Research::matchScript(), Quennel::Research::solveScript(),
                               Quennel::Research::refineScript(), Quennel::Research::rejectScript()}) {
        const std::string text = script;
        // The longer scripts are held to their shape only: the last line ends in a space and a
        // line break, and no line is empty.
        EXPECT_EQ(text.substr(text.size() - 2), " \n");
        EXPECT_EQ(text.find("\n\n"), std::string::npos);
    }
    EXPECT_NE(std::string(Quennel::Research::matchScript())
                  .find("  ambrel.execute( rig, rig.firstFrame(), "
                        "rig.lastFrame() ) \n"),
              std::string::npos);
}

TEST(CameraSolverOperator, CameraViewOfAnUnconnectedInputHasNoColour)
{
    registerSolver();
    Ambrel::Script script;
    script.views = {"main", "cam1", "cam2"};
    script.nodes.push_back({"Read", "Cam1", {}, {{"file", writePicture("one.exr", 16, 8, 3, 1, 1, 1)}}});
    // The empty name leaves input 0 unconnected and puts the picture on input 1, so the view
    // "cam1" belongs to the camera without a picture and "cam2" to the one with it.
    script.nodes.push_back({"S_RezavoVezuzo1_0", "Solver", {"", "Cam1"}, {}});
    auto graph = Ambrel::Graph::fromScript(script);
    auto* op = dynamic_cast<CameraSolverPlugin*>(
        graph->find("Solver")->op(NI::OutputContext(1, NI::OutputContext::lookup_view("cam1"))));
    op->validate(true);
    EXPECT_FALSE(op->channels().contains(NI::ChannelSet(NI::Mask_Red)));
    // View 1 is "main", the first of the script's views. It still offers RGBA at its own width of
    // 2048, although one input is missing and the connected picture is only 16 wide.
    auto* main = dynamic_cast<CameraSolverPlugin*>(graph->find("Solver")->op(NI::OutputContext(1, 1)));
    main->validate(true);
    EXPECT_EQ(main->format().width(), 2048);
    EXPECT_TRUE(main->channels().contains(NI::ChannelSet(NI::Mask_RGBA)));
}

} // namespace
