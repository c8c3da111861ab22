// The cameras table and the per-camera knobs, against the rig knob.
#include "CameraSolverGraph.h"

#include <CameraSolver/ControlPointsKnob.h>

#include <Norv/Image/HostServices.h>
#include <Norv/Image/Knob.h>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace SolverGraph;
using Quennel::Research::CameraDefinition;
using Quennel::Research::CameraRigDefinition;
using Quennel::Research::CameraRigManager;

// Kept links are sorted, free of duplicates and at least 1. Nothing after the first piece that is
// not a number survives: "4 2 2 x 7" loses the 7 and becomes "2 4", and "2,3" keeps only the 2.
TEST(CamerasTable, LinksTextIsNormalised)
{
    struct Case {
        const char* typed;
        const char* kept;
    };
    for (const Case& c :
         {Case{"4 2 2 x 7", "2 4"}, Case{"0 -1 3", "3"}, Case{"", ""}, Case{"2,3", "2"}, Case{" 3 1 1 ", "1 3"}})
        EXPECT_EQ(CameraRigManager::formatLinks(CameraRigManager::parseLinks(c.typed)), c.kept) << c.typed;
}

TEST(CamerasTable, EditedLinksCellIsWrittenBackInNormalForm)
{
    auto graph = makeGraph(4);
    NI::KnobTable* t = table(*graph);
    ASSERT_EQ(t->rowCount(), 4);
    ASSERT_TRUE(graph->find("Solver")->knob("cameras")->from_script(
        tableTextWith(*t, 0, CameraRigManager::kLinks, "\"4 2 2 x 7\"").c_str()));
    EXPECT_EQ(t->getText(0, CameraRigManager::kLinks), "2 4");
    // The table counts cameras from 1 and the rig from 0, so the cell "2 4" is the link set {1,
    // 3}.
    EXPECT_EQ(rigKnob(*graph)->getRig().getLinks()[0], (CameraRigDefinition::LinkSet{1, 3}));
}

TEST(CamerasTable, UnusableFocalLengthsArePutBack)
{
    // Each value gets a graph of its own, so a value that slipped through could not colour the
    // next round.
    for (const char* typed : {"0", "-2", "nan"}) {
        auto graph = makeGraph(2);
        NI::KnobTable* t = table(*graph);
        const std::string before = rigKnob(*graph)->toScript();
        graph->find("Solver")->knob("cameras")->from_script(
            tableTextWith(*t, 1, CameraRigManager::kFocal, typed).c_str());
        // Comparing the whole script shows that the refused edit left nothing else in the rig
        // changed. The table cell must go back too, to the 17 the camera had before.
        EXPECT_EQ(rigKnob(*graph)->toScript(), before) << typed;
        EXPECT_EQ(t->getValue(1, CameraRigManager::kFocal), 17) << typed;
    }
}

TEST(CamerasTable, ACameraThatCameInWithoutAFocalLengthDoesNotLockTheOthers)
{
    auto graph = makeGraph(2);
    CameraRigDefinition rig = rigKnob(*graph)->getRig();
    CameraDefinition unset = rig.getCamera(1);
    // The zero goes in through the rig manager because the table would refuse it as an edit.
    unset.setFocalLength(0);
    rig.setCamera(1, unset);
    solver(*graph)->getCameraRigManager().setRig(rig);
    NI::KnobTable* t = table(*graph);
    ASSERT_EQ(t->getValue(1, CameraRigManager::kFocal), 0);
    NI::Knob* cameras = graph->find("Solver")->knob("cameras");
    // An edit sends the text of the whole table, so the second row's zero travels along with the
    // new 10 in the first row. Only a cell that the edit itself spoils may be put back; refusing
    // every zero would block this edit as well.
    cameras->from_script(tableTextWith(*t, 0, CameraRigManager::kFocal, "10").c_str());
    EXPECT_EQ(rigKnob(*graph)->getDefaultRig().getCamera(0).getFocalLength(), 10);
    // The camera itself can be mended, and an edit that spoils a good one is still put back.
    cameras->from_script(tableTextWith(*t, 1, CameraRigManager::kFocal, "12").c_str());
    EXPECT_EQ(rigKnob(*graph)->getDefaultRig().getCamera(1).getFocalLength(), 12);
    // Both cameras are usable by now, so this zero is a fresh fault of the edit, and the 10 set
    // earlier has to return in both the rig and the table.
    cameras->from_script(tableTextWith(*t, 0, CameraRigManager::kFocal, "0").c_str());
    EXPECT_EQ(rigKnob(*graph)->getDefaultRig().getCamera(0).getFocalLength(), 10);
    EXPECT_EQ(t->getValue(0, CameraRigManager::kFocal), 10);
}

TEST(CamerasTable, SelfLinksAndLinksBeyondTheRigStayOutOfTheRigHandedOn)
{
    auto graph = makeGraph(2);
    NI::KnobTable* t = table(*graph);
    graph->find("Solver")->knob("cameras")->from_script(
        tableTextWith(*t, 0, CameraRigManager::kLinks, "\"1 2 9\"").c_str());
    // The cell keeps all three numbers as typed; the filtering happens only when the rig is handed
    // on.
    EXPECT_EQ(t->getText(0, CameraRigManager::kLinks), "1 2 9");
    CameraSolverPlugin* op = solver(*graph);
    op->validate(true);
    // Seen from camera 1 of two, "1" is a link to itself and "9" lies beyond the rig. That leaves
    // "2", which is index 1.
    EXPECT_EQ(op->getCameraRigManager().getCameraRig(true).getLinks()[0], (CameraRigDefinition::LinkSet{1}));
}

TEST(CamerasTable, SelectedRowsThatDifferShowIndeterminate)
{
    auto graph = makeGraph(3);
    CameraSolverPlugin* op = solver(*graph);
    CameraRigDefinition rig = rigKnob(*graph)->getRig();
    for (unsigned long i = 0; i < 3; ++i) {
        auto c = rig.getCamera(i);
        // Only the third camera's projection differs, and the focal lengths stay equal, so one
        // knob must show a mixed selection and the other must not.
        c.setProjection(i == 2 ? Quennel::Research::eProjectionFisheye : Quennel::Research::eProjectionRectilinear);
        rig.setCamera(i, c);
    }
    op->getCameraRigManager().setRig(rig);
    NI::KnobTable* t = table(*graph);
    NI::Node* node = graph->find("Solver");
    // With no rows selected there is no camera for the knobs to stand for, so they are disabled.
    // The update is called by hand after each change of selection.
    op->getCameraRigManager().updateCameraKnobsFromSelection();
    EXPECT_FALSE(node->knob("lensType")->isEnabled());
    t->selectRows({0, 1, 2});
    op->getCameraRigManager().updateCameraKnobsFromSelection();
    EXPECT_TRUE(node->knob("lensType")->isEnabled());
    // A mixed selection still shows a value, here the one the first selected row holds, with the
    // flag marking that not all rows share it.
    EXPECT_EQ(node->knob("lensType")->get_text(), "Rectilinear");
    EXPECT_TRUE(node->knob("lensType")->flag(NI::Knob::INDETERMINATE));
    EXPECT_FALSE(node->knob("focalLength")->flag(NI::Knob::INDETERMINATE));
    // Setting the knob writes every selected row.
    node->knob("focalLength")->set_value(9);
    for (unsigned long i = 0; i < 3; ++i)
        EXPECT_EQ(rigKnob(*graph)->getRig().getCamera(i).getFocalLength(), 9);
}

// Between keys there is no stored rig for an edit to go to, so the table and the camera knobs are
// disabled there and enabled on a key.
TEST(CamerasTable, KeyedRigsAreEditableOnlyAtTheirKeys)
{
    auto graph = makeGraph(2);
    CameraSolverPlugin* op = solver(*graph);
    NI::Node* node = graph->find("Solver");
    const CameraRigDefinition rig = rigKnob(*graph)->getRig();
    // Both keys start from the same rig, so any later difference between them comes from the edit
    // alone.
    op->getCameraRigManager().setKeyedSolvedRigs({10, 50}, {rig, rig});
    table(*graph)->selectRows({0, 1});
    op->updateUI(NI::OutputContext(30, 1));
    EXPECT_FALSE(node->knob("cameras")->isEnabled());
    EXPECT_FALSE(node->knob("focalLength")->isEnabled());
    // The host's UI context and the operator are both moved to frame 50 before the edit, so that
    // the knob and the table agree on which key is being edited.
    NI::HostServices::setUIContext(NI::OutputContext(50, 1));
    op->updateUI(NI::OutputContext(50, 1));
    EXPECT_TRUE(node->knob("cameras")->isEnabled());
    ASSERT_TRUE(node->knob("focalLength")->isEnabled());
    node->knob("focalLength")->set_value(12);
    std::vector<int> frames;
    std::vector<CameraRigDefinition> keyed;
    ASSERT_TRUE(rigKnob(*graph)->getKeyedSolvedRigs(frames, keyed));
    // Index 1 is the key at frame 50 and takes the 12, while index 0, the key at frame 10, keeps
    // 17. The table's own animation must say the same at both frames.
    for (unsigned long i = 0; i < 2; ++i) {
        EXPECT_EQ(keyed[1].getCamera(i).getFocalLength(), 12);
        EXPECT_EQ(keyed[0].getCamera(i).getFocalLength(), 17);
        EXPECT_EQ(table(*graph)->getValueAt(static_cast<int>(i), CameraRigManager::kFocal, 50), 12);
        EXPECT_EQ(table(*graph)->getValueAt(static_cast<int>(i), CameraRigManager::kFocal, 10), 17);
    }
    // The UI context is set on the host and not on this graph, so it is put back to frame 1 for
    // the tests that follow.
    NI::HostServices::setUIContext(NI::OutputContext(1, 1));
}

TEST(CamerasTable, RigSizeScalesPositionsAndPointsUnlessTheRigIsNodal)
{
    auto graph = makeGraph(2);
    CameraSolverPlugin* op = solver(*graph);
    NI::Node* node = graph->find("Solver");
    auto* points = dynamic_cast<Quennel::Research::ControlPointsKnob*>(node->knob("controlPoints"));
    Quennel::Research::FeatureTrack track;
    track.setPoint(Quennel::Research::Point(1, 1, 1, 0.5));
    points->getCameraTrack(1).getTracks().push_back(track);
    CameraRigDefinition rig = rigKnob(*graph)->getRig();
    rig.setRigDiameter(0.3f);
    for (unsigned long i = 0; i < 2; ++i) {
        auto c = rig.getCamera(i);
        c.setPosition(i ? -0.15 : 0.15, 0, 0);
        rig.setCamera(i, c);
    }
    op->getCameraRigManager().setRig(rig);
    // Going from 0.3 to 0.6 doubles everything: the cameras move from 0.15 and -0.15 to 0.3 and
    // -0.3, and the point's x goes from 1 to 2.
    node->knob("rigSize")->set_value(0.6);
    EXPECT_NEAR(rigKnob(*graph)->getDefaultRig().getCamera(0).getPosition()[0], 0.3, 1e-6);
    EXPECT_NEAR(rigKnob(*graph)->getRig().getCamera(1).getPosition()[0], -0.3, 1e-6);
    EXPECT_NEAR(points->getCameraTrack(1).getTracks()[0].getPoint().getPosition()[0], 2, 1e-6);
    EXPECT_NEAR(table(*graph)->getValue(0, CameraRigManager::kX), 0.3, 1e-6);
    // A size of zero is refused and the diameter stays as it was, since positions scaled by zero
    // could not be scaled back.
    EXPECT_FALSE(op->getCameraRigManager().setRigSize(0));
    EXPECT_FLOAT_EQ(rigKnob(*graph)->getRig().getRigDiameter(), 0.6f);

    rig = rigKnob(*graph)->getRig();
    for (unsigned long i = 0; i < 2; ++i) {
        auto c = rig.getCamera(i);
        // With every camera at the origin the rig is nodal and there is no spread to scale.
        c.setPosition(0, 0, 0);
        rig.setCamera(i, c);
    }
    op->getCameraRigManager().setRig(rig);
    // The new diameter is accepted and stored, but the point stays at 2 where a plain doubling
    // would have moved it to 4.
    EXPECT_TRUE(op->getCameraRigManager().setRigSize(1.2));
    EXPECT_FLOAT_EQ(rigKnob(*graph)->getRig().getRigDiameter(), 1.2f);
    EXPECT_NEAR(points->getCameraTrack(1).getTracks()[0].getPoint().getPosition()[0], 2, 1e-6);
}

TEST(CamerasTable, StereoOutputViewsAlternateByRow)
{
    auto graph = makeGraph(6);
    CameraSolverPlugin* op = solver(*graph);
    op->getCameraRigManager().setStereoOutputViews(2, 2);
    // Cameras 0 and 1 form the first row and get view 1, the next two get view 2, and the third
    // row starts again at view 1.
    const int expected[] = {1, 1, 2, 2, 1, 1};
    const CameraRigDefinition rig = rigKnob(*graph)->getRig();
    for (unsigned long i = 0; i < 6; ++i)
        EXPECT_EQ(static_cast<int>(rig.getCamera(i).getOutputView()), expected[i]) << i;
    // Zero sizes describe no rows and leave the views as they are, so camera 2 still has view 2.
    // Only clearOutputViews sets them back to 0.
    op->getCameraRigManager().setStereoOutputViews(0, 0);
    EXPECT_EQ(static_cast<int>(rigKnob(*graph)->getRig().getCamera(2).getOutputView()), 2);
    op->getCameraRigManager().clearOutputViews();
    EXPECT_EQ(static_cast<int>(rigKnob(*graph)->getRig().getCamera(2).getOutputView()), 0);
}

TEST(CamerasTable, RowCountKeepsTheSelectionBelowIt)
{
    auto graph = makeGraph(5);
    CameraSolverPlugin* op = solver(*graph);
    NI::KnobTable* t = table(*graph);
    // One selected row lies below the new count of 3 and one above it. Row 4 disappears with its
    // camera and must leave the selection, while row 0 stays selected.
    t->selectRows({0, 4});
    op->getCameraRigManager().setTableRowCount(3);
    EXPECT_EQ(t->rowCount(), 3);
    EXPECT_EQ(t->selectedRows(), (std::vector<int>{0}));
}

} // namespace

namespace {

TEST(RigKnobInTheOperator, SolvedKeysWriteOneRigPerKeyWithIndicesFromOne)
{
    auto graph = makeGraph(2);
    NI::Node* node = graph->find("Solver");
    const CameraRigDefinition rig = rigKnob(*graph)->getRig();
    solver(*graph)->getCameraRigManager().setKeyedSolvedRigs({10, 20, 30}, {rig, rig, rig});
    node->knob("isSolved")->set_value(1);
    const std::string text = rigKnob(*graph)->toScript();
    EXPECT_NE(text.find("keyframes 3 10 20 30\n"), std::string::npos);
    std::size_t blocks = 0, firsts = 0;
    // Each search resumes one character after the last match, so every camera heading is counted
    // once. The ten characters compared include the line break after the 1, which keeps a heading
    // such as "Camera 10" from counting as a first camera.
    for (std::size_t at = text.find("\nCamera "); at != std::string::npos; at = text.find("\nCamera ", at + 1)) {
        ++blocks;
        firsts += text.compare(at, 10, "\nCamera 1\n") == 0;
    }
    // Three keys with two cameras each give six blocks. Three of them are numbered 1, which shows
    // that the numbering starts afresh in every key.
    EXPECT_EQ(blocks, 6u);
    EXPECT_EQ(firsts, 3u);
    // And back: the same solve, animated.
    auto copy = makeGraph(2);
    // The copy is marked solved before the text is loaded, as the original was when the text was
    // written, so that the two scripts can be compared whole.
    copy->find("Solver")->knob("isSolved")->set_value(1);
    ASSERT_TRUE(rigKnob(*copy)->from_script(text.c_str()));
    EXPECT_TRUE(rigKnob(*copy)->isAnimated());
    EXPECT_EQ(rigKnob(*copy)->toScript(), text);
}

TEST(RigKnobInTheOperator, AnUnsolvedCameraIsTickedInTheTableAndNotMadeDefault)
{
    auto graph = makeGraph(3);
    NI::Node* node = graph->find("Solver");
    CameraSolverPlugin* op = solver(*graph);
    CameraRigDefinition rig = rigKnob(*graph)->getRig();
    CameraDefinition c = rig.getCamera(2);
    c.setUnsolved(true);
    rig.setCamera(2, c);
    node->knob("isSolved")->set_value(1);
    // The flag reaches the table through the solved rig, since its column cannot be edited there.
    op->getCameraRigManager().setSolvedRig(rig);
    NI::KnobTable* t = table(*graph);
    ASSERT_EQ(t->rowCount(), 3);
    EXPECT_EQ(t->columnName(CameraRigManager::kUnsolved), "unsolved");
    EXPECT_FALSE(t->columnEditable(CameraRigManager::kUnsolved));
    EXPECT_FALSE(t->getBool(0, CameraRigManager::kUnsolved));
    EXPECT_FALSE(t->getBool(1, CameraRigManager::kUnsolved));
    EXPECT_TRUE(t->getBool(2, CameraRigManager::kUnsolved));
    // An edit in the table keeps the flag; the saved script carries it and loads it back.
    node->knob("cameras")->from_script(tableTextWith(*t, 2, CameraRigManager::kFocal, "9").c_str());
    EXPECT_TRUE(rigKnob(*graph)->getRig().getCamera(2).getUnsolved());
    const std::string text = rigKnob(*graph)->toScript();
    auto copy = makeGraph(3);
    copy->find("Solver")->knob("isSolved")->set_value(1);
    ASSERT_TRUE(rigKnob(*copy)->from_script(text.c_str()));
    EXPECT_EQ(rigKnob(*copy)->toScript(), text);
    EXPECT_TRUE(table(*copy)->getBool(2, CameraRigManager::kUnsolved));
    // The rig as set up has no such camera, and Reset clears the tick.
    op->validate(true);
    // Making the rig the default copies its cameras without the unsolved flag. Reset then takes
    // the cameras from that default, which is why the tick goes away.
    ASSERT_TRUE(node->knob("setRigDefault")->execute());
    EXPECT_FALSE(rigKnob(*graph)->getDefaultRig().getCamera(2).getUnsolved());
    ASSERT_TRUE(node->knob("resetCamerasLink")->execute());
    EXPECT_FALSE(t->getBool(2, CameraRigManager::kUnsolved));
}

TEST(RigKnobInTheOperator, SetAsDefaultThenResetGivesTheTableAsItStood)
{
    auto graph = makeGraph(2);
    NI::Node* node = graph->find("Solver");
    CameraSolverPlugin* op = solver(*graph);
    // The rig is not solved yet, so this edit is to the rig as set up.
    node->knob("cameras")->from_script(tableTextWith(*table(*graph), 1, CameraRigManager::kFocal, "8").c_str());
    op->validate(true); // the store pass fills the table's arrays
    ASSERT_TRUE(node->knob("setRigDefault")->execute());
    EXPECT_EQ(rigKnob(*graph)->getDefaultRig().getCamera(1).getFocalLength(), 8);
    // The field of view must follow the new focal length: 2 * 18 / 8 is 4.5 radians, about 257.8
    // degrees.
    EXPECT_NEAR(rigKnob(*graph)->getDefaultRig().getCamera(1).getFieldOfView(), 2 * 18.0 / 8 * 180 / M_PI, 1e-6);
    // Once the rig is solved, table edits go to the solved rig and no longer to the default. The
    // next edit therefore gives 5 in the current rig while the default keeps its 8.
    node->knob("isSolved")->set_value(1);
    node->knob("cameras")->from_script(tableTextWith(*table(*graph), 1, CameraRigManager::kFocal, "5").c_str());
    EXPECT_EQ(rigKnob(*graph)->getRig().getCamera(1).getFocalLength(), 5);
    EXPECT_EQ(rigKnob(*graph)->getDefaultRig().getCamera(1).getFocalLength(), 8);
    // Reset brings the default's 8 back and also clears the solved state, so later edits apply to
    // the rig as set up again.
    ASSERT_TRUE(node->knob("resetCamerasLink")->execute());
    EXPECT_EQ(rigKnob(*graph)->getRig().getCamera(1).getFocalLength(), 8);
    EXPECT_EQ(node->knob("isSolved")->get_value(), 0);
}

} // namespace
