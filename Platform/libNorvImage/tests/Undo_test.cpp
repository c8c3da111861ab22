/*
 * Exercises undo and redo of knob edits on real nodes. Edits made between begin and end are
 * gathered into one named step, which undo takes back as a whole and redo applies again. The
 * history is static and shared by the tests, so the fixture empties it around each one. Values are
 * compared as script text.
 */
#include <Norv/Image/Knob.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/Undo.h>

#include "TestOps.h"

#include <gtest/gtest.h>

using namespace Norv::Image;

namespace {

const Op::Description undoGradient("T_UndoGradient", testops::buildGradient, "stamp");

struct UndoTest : ::testing::Test {
    void SetUp() override { Undo::clear(); }
    // The nodes are locals of the test body and are gone by now, so the history is emptied instead
    // of carrying their steps into the next test.
    void TearDown() override { Undo::clear(); }
};

// The node must have the named knob, since the pointer is used unchecked.
std::string text(Node& n, const char* knob) { return n.knob(knob)->toScript(); }

} // namespace

TEST_F(UndoTest, GroupIsOneStepOverEveryChangedKnobOfEveryNode)
{
    Node a("T_UndoGradient", "A"), b("T_UndoGradient", "B");
    Undo::begin("edit");
    a.knob("gain")->set_value(3);
    a.knob("offset")->set_value(7, 1);
    Undo::begin("inner"); // nested groups belong to the outer step
    b.knob("label")->set_text("changed");
    Undo::end();
    Undo::end();
    ASSERT_EQ(Undo::steps(), std::vector<std::string>{"edit"});
    ASSERT_TRUE(Undo::undo());
    EXPECT_EQ(text(a, "gain"), "1");
    EXPECT_EQ(text(a, "offset"), "{0 0}");
    EXPECT_NE(text(b, "label"), "changed");
    EXPECT_EQ(Undo::redoCount(), 1);
    ASSERT_TRUE(Undo::redo());
    EXPECT_EQ(text(a, "gain"), "3");
    EXPECT_EQ(text(b, "label"), "changed");
    EXPECT_FALSE(Undo::redo());
}

TEST_F(UndoTest, NothingChangedMeansNoStepAndStrayEndsAreHarmless)
{
    Node a("T_UndoGradient", "A");
    // An end without a begin must not push the depth below zero, or the group that follows would
    // not balance.
    Undo::end();
    Undo::begin("look");
    Undo::end();
    EXPECT_TRUE(Undo::steps().empty());
    EXPECT_FALSE(Undo::undo());
    EXPECT_EQ(Undo::depth(), 0);
}

TEST_F(UndoTest, KnobCallsAndNamedSteps)
{
    Node a("T_UndoGradient", "A");
    Knob* gain = a.knob("gain");
    gain->add_to_undo();
    gain->set_value(2);
    // Closes the step opened by add_to_undo() and opens another under the given name. The count
    // edit lands in that second step although gain opened it, so one undo reverts count and leaves
    // gain at 2.
    gain->new_undo("reset tracker");
    a.knob("count")->set_value(9);
    gain->stop_add_to_undo();
    EXPECT_EQ(Undo::steps(), (std::vector<std::string>{"Gain", "reset tracker"}));
    ASSERT_TRUE(Undo::undo());
    EXPECT_EQ(text(a, "gain"), "2");
    EXPECT_NE(text(a, "count"), "9");
}

TEST_F(UndoTest, RollbackTakesBackOpenGroupsAndStepsSinceTheMark)
{
    Node a("T_UndoGradient", "A");
    Undo::begin("before");
    a.knob("gain")->set_value(2);
    Undo::end();
    const Undo::Mark m = Undo::mark();
    Undo::begin("done");
    a.knob("gain")->set_value(3);
    Undo::end();
    Undo::begin("half");
    a.knob("count")->set_value(9);
    // Gain goes from 3 back to 2, its value at the mark, and the still open group is closed, which
    // brings the depth to 0.
    Undo::rollback(m);
    EXPECT_EQ(text(a, "gain"), "2");
    EXPECT_NE(text(a, "count"), "9");
    EXPECT_EQ(Undo::steps(), std::vector<std::string>{"before"});
    EXPECT_EQ(Undo::depth(), 0);
}

TEST_F(UndoTest, StepsOfADeletedNodeAreSkipped)
{
    auto a = std::make_unique<Node>("T_UndoGradient", "A");
    Node b("T_UndoGradient", "B");
    // Kept apart from the node because it is looked up again after the node is deleted.
    const std::uint64_t serial = a->serial();
    EXPECT_EQ(Node::live(serial), a.get());
    Undo::begin("both");
    a->knob("gain")->set_value(5);
    b.knob("gain")->set_value(6);
    Undo::end();
    a.reset();
    EXPECT_EQ(Node::live(serial), nullptr);
    ASSERT_TRUE(Undo::undo());
    EXPECT_EQ(text(b, "gain"), "1");
}
