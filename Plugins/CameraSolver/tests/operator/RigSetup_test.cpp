// The rig follows the inputs, global parameters reach every camera of every
// rig, and template imports replace the rig or leave it untouched.
#include "CameraSolverGraph.h"

#include <ambrel/ConsoleServices.h>
#include <ambrel/Scripting.h>
#include <Norv/Image/HostServices.h>
#include <ambrel/UiHooks.h>
#include <CameraSolver/GoogleJumpImporter.h>

#include <Norv/Image/Knob.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

namespace {

using namespace SolverGraph;
using Quennel::Research::CameraRigDefinition;
using Quennel::Research::CameraRigKnob;

// Works a solver node the way a user does, through its inputs, knobs and buttons, and then reads
// the rig back from the rig knob. Solved or larger rigs are put in place through the rig manager,
// after which an input, a global value or an import acts on them. Where a change must be refused,
// the rig is written out as text before and after and compared whole, so a difference in any saved
// field is noticed. The setCameras knob decides whether the global lens values apply, and several
// tests start with it on to see it switched off.
std::string rigText(const Ambrel::Graph& graph)
{
    std::ostringstream text;
    rigKnob(graph)->writeText(text);
    return text.str();
}

TEST(RigSetup, NewNodeShowsFisheyeDefaultsWithGlobalParametersOff)
{
    auto graph = makeGraph(2);
    NI::Node* node = graph->find("Solver");
    node->showPanel();
    EXPECT_EQ(node->knob("rigLensType")->get_text(), "Fisheye");
    EXPECT_EQ(node->knob("rigFocalLength")->get_value(), 17);
    EXPECT_EQ(node->knob("rigSensorSize")->get_value(0), 36);
    EXPECT_EQ(node->knob("rigSensorSize")->get_value(1), 24);
    EXPECT_EQ(node->knob("setCameras")->get_value(), 0);
    // These knobs can be edited only while setCameras is on, and it is off on a new node.
    for (const char* name : {"rigLensType", "rigFocalLength", "rigSensorSize", "rigFilmBackPreset"})
        EXPECT_FALSE(node->knob(name)->isEnabled()) << name;
    EXPECT_EQ(rigKnob(*graph)->getRig().getNumberCameras(), 2u);
}

TEST(RigSetup, AnotherInputAddsALinkedCameraAndKeepsTheOthers)
{
    auto graph = makeGraph(3);
    NI::Node* node = graph->find("Solver");
    CameraSolverPlugin* op = solver(*graph);
    CameraRigDefinition rig = rigKnob(*graph)->getRig();
    ASSERT_EQ(rig.getNumberCameras(), 3u);
    Quennel::Research::CameraDefinition c = rig.getCamera(2);
    // An unusual focal length marks this camera, so a rig rebuilt from defaults could not pass the
    // check at the end.
    c.setFocalLength(5);
    rig.setCamera(2, c);
    // Stored as the solved rig, so growing has to keep solved values too.
    op->getCameraRigManager().setSolvedRig(rig);
    // Inputs count from 0, so this connects a fourth one. It may share its source with the first
    // and still gets a camera of its own.
    node->setInput(3, graph->find("Cam1"));
    const CameraRigDefinition grown = rigKnob(*graph)->getRig();
    ASSERT_EQ(grown.getNumberCameras(), 4u);
    for (unsigned long i = 0; i < 4; ++i) {
        EXPECT_EQ(grown.getCamera(i).getName(), "camera" + std::to_string(i + 1));
        // With four cameras each links to the three others, and the next line rules out a link to
        // itself.
        EXPECT_EQ(grown.getLinks()[i].size(), 3u);
        EXPECT_EQ(grown.getLinks()[i].count(i), 0u);
    }
    EXPECT_EQ(grown.getCamera(2).getFocalLength(), 5);
    EXPECT_EQ(node->knob("numCameras")->get_value(), 4);
}

TEST(RigSetup, APresetKeepsTheCameraCount)
{
    auto graph = makeGraph(2);
    NI::Node* node = graph->find("Solver");
    node->knob("rigPreset")->set_value(1);
    // Counted after the preset is chosen, since the preset may itself set a different number. Only
    // the new input must have no effect.
    const unsigned long before = rigKnob(*graph)->getRig().getNumberCameras();
    node->setInput(2, graph->find("Cam1"));
    EXPECT_EQ(rigKnob(*graph)->getRig().getNumberCameras(), before);
}

TEST(RigSetup, GlobalFocalLengthReachesEveryCameraOfEveryRig)
{
    auto graph = makeGraph(2);
    NI::Node* node = graph->find("Solver");
    CameraSolverPlugin* op = solver(*graph);
    const CameraRigDefinition rig = rigKnob(*graph)->getRig();
    // Two keyed rigs, at frames 1 and 5, let the test see whether a global value stops at the
    // first one.
    op->getCameraRigManager().setKeyedSolvedRigs({1, 5}, {rig, rig});
    node->knob("setCameras")->set_value(1);
    node->knob("rigFocalLength")->set_value(8);
    std::vector<int> frames;
    std::vector<CameraRigDefinition> keyed;
    ASSERT_TRUE(rigKnob(*graph)->getKeyedSolvedRigs(frames, keyed));
    // The default rig is kept apart from the keyed ones, so it is added here to go through the
    // same checks.
    keyed.push_back(rigKnob(*graph)->getDefaultRig());
    for (const CameraRigDefinition& r : keyed)
        for (const auto& camera : r.getCameras()) {
            EXPECT_EQ(camera.getFocalLength(), 8);
            // For a fisheye lens the angle grows in proportion to the sensor: half of 36 over a
            // focal length of 8, doubled, is 4.5 radians or about 258 degrees. The rectilinear
            // formula would give about 132.
            EXPECT_NEAR(camera.getFieldOfView(), 2 * 18.0 / 8 * 180 / M_PI, 1e-6);
        }
    EXPECT_TRUE(node->knob("rigFocalLength")->isEnabled());
}

TEST(RigSetup, GlobalValuesWithoutAFieldOfViewArePutBack)
{
    struct Case {
        const char* knob;
        int component;
        double value;
    };
    // A focal length of 0 would divide by zero in the field of view. NaN needs its own case
    // because every ordered comparison with it is false, so a plain test for values of 0 or less
    // would let it through.
    for (const Case& c :
         {Case{"rigFocalLength", 0, 0.0}, Case{"rigFocalLength", 0, -2.0}, Case{"rigFocalLength", 0, std::nan("")},
          Case{"rigSensorSize", 0, 0.0}, Case{"rigSensorSize", 1, -24.0}}) {
        // Each case has its own graph, so a value left behind by one cannot affect the next.
        auto graph = makeGraph(2);
        NI::Node* node = graph->find("Solver");
        node->knob("setCameras")->set_value(1);
        // 8 differs from the default of 17, which shows that the last good value comes back and
        // not the default.
        node->knob("rigFocalLength")->set_value(8);
        const std::string before = rigText(*graph);
        node->knob(c.knob)->set_value(c.value, c.component);
        EXPECT_EQ(rigText(*graph), before) << c.knob << " " << c.value;
        EXPECT_EQ(node->knob("rigFocalLength")->get_value(), 8) << c.knob << " " << c.value;
        EXPECT_EQ(node->knob("rigSensorSize")->get_value(0), 36) << c.knob << " " << c.value;
        EXPECT_EQ(node->knob("rigSensorSize")->get_value(1), 24) << c.knob << " " << c.value;
        // What is saved loads again.
        CameraRigKnob reread(nullptr, "cameraRig");
        // The knob stands alone without an op, so the text must hold all that is needed to read
        // the rig.
        EXPECT_TRUE(reread.from_script(before.c_str()));
    }
}

TEST(RigSetup, SetupRigCallsThePresetFunctionAndTurnsGlobalParametersOff)
{
    auto graph = makeGraph(2, {{"setCameras", "true"}});
    NI::Node* node = graph->find("Solver");
    Ambrel::ConsoleServices console(nullptr, stderr);
    NI::setHostServices(&console);
    Ambrel::ScriptSession session(*graph, console);
    std::string why;
    const bool pressed = Ambrel::pressButton(*graph, *node->knob("setupRig"), &why);
    // console is a local object, so the global pointer to it is cleared before the assertion,
    // which can leave the function early and would otherwise leave it dangling.
    NI::setHostServices(nullptr);
    ASSERT_TRUE(pressed) << why;
    EXPECT_EQ(node->knob("setCameras")->get_value(), 0);
    EXPECT_FALSE(node->knob("rigFocalLength")->isEnabled());
}

TEST(RigSetup, FailedImportFailsThePressAndKeepsTheRig)
{
    const std::string bad = scratch("bad.pts");
    // The temporary stream is destroyed at the end of the statement, so the file is complete and
    // closed before the import opens it.
    std::ofstream(bad) << "not a project\n";
    // Three ways to fail: no file name, a file that is not a project, and a path where no file
    // exists.
    for (const std::string& file : {std::string(), bad, scratch("missing.pts")}) {
        auto graph = makeGraph(2);
        NI::Node* node = graph->find("Solver");
        node->knob("importFilename")->set_text(file.c_str());
        const std::string before = rigKnob(*graph)->toScript();
        std::string why;
        EXPECT_FALSE(Ambrel::pressButton(*graph, *node->knob("importPTGuiTemplate"), &why)) << file;
        EXPECT_NE(why.find("Import failed. Please select a valid template."), std::string::npos) << why;
        EXPECT_EQ(rigKnob(*graph)->toScript(), before);
        const NI::OpLog log = solver(*graph)->log();
        // back() on an empty list is undefined, so the test stops here if nothing was logged.
        ASSERT_FALSE(log.messages.empty());
        EXPECT_EQ(log.messages.back().type, '!');
    }
}

TEST(RigSetup, ImportReplacesTheRigAndTurnsGlobalParametersOff)
{
    const std::string project = scratch("rig.pts");
    // The project has three images turned to 0, 90 and 180 degrees, while the graph has two
    // inputs. A count of three can therefore come only from the file.
    std::ofstream(project) << "#-imgfile 512 512 \"a.png\"\no f0 y0 p0 r0 v110\n#-imgfile 512 512 \"b.png\"\n"
                              "o f0 y90 p0 r0 v110\n#-imgfile 512 512 \"c.png\"\no f0 y180 p0 r0 v110\n";
    auto graph = makeGraph(2, {{"setCameras", "true"}});
    NI::Node* node = graph->find("Solver");
    node->knob("importFilename")->set_text(project.c_str());
    std::string why;
    ASSERT_TRUE(Ambrel::pressButton(*graph, *node->knob("importPTGuiTemplate"), &why)) << why;
    EXPECT_EQ(rigKnob(*graph)->getRig().getNumberCameras(), 3u);
    EXPECT_EQ(node->knob("setCameras")->get_value(), 0);
    // A new node shows Fisheye, so the lens knob must have followed the imported cameras.
    EXPECT_EQ(node->knob("rigLensType")->get_text(), "Rectilinear");
}

TEST(RigSetup, GoogleJumpImportWithoutAFileKeepsTheRig)
{
    auto graph = makeGraph(2);
    NI::Node* node = graph->find("Solver");
    const std::string before = rigKnob(*graph)->toScript();
    // No knob has that name: the handler answers the name alone.
    NI::Knob* named = node->knob("importFilename");
    EXPECT_TRUE(solver(*graph)->getRigSetupManager().knobChanged(named) == false);
    Quennel::Research::GoogleJumpImporter importer("");
    // A template that cannot be applied is reported by the return value, and the rig must stay as
    // it was.
    EXPECT_FALSE(solver(*graph)->getRigSetupManager().applyTemplate(importer));
    EXPECT_EQ(rigKnob(*graph)->toScript(), before);
}

TEST(RigSetup, LoadingKeepsASavedRigLargerThanTheInputs)
{
    auto graph = makeGraph(2);
    CameraSolverPlugin* op = solver(*graph);
    CameraRigDefinition rig = rigKnob(*graph)->getRig();
    rig.setNumberCameras(4);
    // Links are set after the count, so that the two added cameras are linked as well.
    rig.setAllLinked();
    op->getCameraRigManager().setRig(rig);
    Ambrel::Script saved = graph->toScript();
    auto loaded = Ambrel::Graph::fromScript(saved);
    // Loading connects two inputs. Those connections must not cut the saved rig of four down to
    // two.
    EXPECT_EQ(rigKnob(*loaded)->getRig().getNumberCameras(), 4u);
    EXPECT_EQ(rigKnob(*loaded)->getRig().getLinks()[3].size(), 3u);
    // A user's own connection afterwards follows the inputs again.
    loaded->find("Solver")->setInput(2, loaded->find("Cam1"));
    // Inputs 0, 1 and 2 are now connected, so the rig shrinks from four cameras to three.
    EXPECT_EQ(rigKnob(*loaded)->getRig().getNumberCameras(), 3u);
}

} // namespace
