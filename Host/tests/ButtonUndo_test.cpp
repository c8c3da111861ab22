// Buttons pressed in the host process: one undo step per press, and a failed
// script leaves the graph as it was.
#include "TestSupport.h"

#include "ambrel/Commands.h"
#include "ambrel/ConsoleServices.h"
#include "ambrel/Graph.h"
#include "ambrel/Scripting.h"

#include <Norv/Image/Knob.h>
#include <Norv/Image/Undo.h>

#include <gtest/gtest.h>

using namespace Ambrel;
using namespace AmbrelTest;
using Norv::Image::Undo;

namespace {

// Presses buttons on a scripted node inside the test process and checks what is left in the graph
// and on the undo stack. Every test starts with node ST fed by a Constant C, runs a button through
// pressButton() or a script through runButtonScript(), then compares knob texts, nodes, links and
// undo steps with those from before. The undo stack and the host services are global, so they are
// set up and cleared around each test.
class ButtonPress : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The console is registered before the graph is built, and the session comes last because
        // it is given references to both.
        startHost(stderr);
        Undo::clear();
        log_ = std::fopen(dir_.file("log").c_str(), "w");
        console_ = std::make_unique<ConsoleServices>(nullptr, log_);
        Norv::Image::setHostServices(console_.get());
        graph_ = Graph::fromScript(parseScript(R"({"nodes": [
        {"class": "Constant", "name": "C", "knobs": {"format": "4 2 1"}},
        {"class": "AmbrelTestScripted", "name": "ST", "inputs": ["C"],
         "knobs": {"rotationAnglesInput": "{1 2 3}", "projTypeOutput": "cubemap"}}]})",
                                               "mem.json"));
        session_ = std::make_unique<ScriptSession>(*graph_, *console_);
    }
    void TearDown() override
    {
        // The session goes before the graph it refers to, and the services are unregistered while
        // the console still exists. Clearing the undo stack keeps this graph's steps out of the
        // next test.
        session_.reset();
        Norv::Image::setHostServices(nullptr);
        graph_.reset();
        Undo::clear();
        std::fclose(log_);
    }
    std::string text(const char* knob) { return graph_->find("ST")->knob(knob)->toScript(); }
    Norv::Image::Knob& knob(const char* name) { return *graph_->find("ST")->knob(name); }
    // The order matters: index 1 is focalOutput, which the last test replaces in its expected
    // values.
    std::vector<std::string> values()
    {
        return {text("focalInput"), text("focalOutput"), text("rotationAnglesInput"), text("projTypeOutput")};
    }

    ScratchDir dir_;
    std::FILE* log_ = nullptr;
    std::unique_ptr<ConsoleServices> console_;
    std::unique_ptr<Graph> graph_;
    std::unique_ptr<ScriptSession> session_;
};

} // namespace

TEST_F(ButtonPress, UndoAfterAButtonThatChangedThreeKnobsRestoresAllThreeInOneStep)
{
    for (const char* button : {"setThree", "bump"}) { // a Python button, a knob_changed button
        SCOPED_TRACE(button);
        Undo::clear();
        const std::vector<std::string> before = values();
        std::string why;
        ASSERT_TRUE(pressButton(*graph_, knob(button), &why)) << why;
        const std::vector<std::string> after = values();
        int changed = 0;
        for (size_t i = 0; i < before.size(); ++i)
            changed += before[i] != after[i];
        // Four knobs are watched and three must differ, so the press has to leave one of them
        // alone.
        EXPECT_EQ(changed, 3);
        ASSERT_EQ(Undo::steps().size(), 1u);
        ASSERT_TRUE(Undo::undo());
        EXPECT_EQ(values(), before);
        // With the stack empty after one undo, no part of the press can have been recorded as a
        // second step.
        EXPECT_FALSE(Undo::undo());
        ASSERT_TRUE(Undo::redo());
        EXPECT_EQ(values(), after);
        // Puts the knobs back so that the second button starts from the same values as the first.
        ASSERT_TRUE(Undo::undo());
    }
}

TEST_F(ButtonPress, FailedScriptPutsKnobsNodesAndLinksBack)
{
    const std::vector<std::string> before = values();
    std::string why;
    EXPECT_FALSE(pressButton(*graph_, knob("broken"), &why));
    EXPECT_NE(why.find("ST.broken: the button failed"), std::string::npos) << why;
    EXPECT_EQ(values(), before);
    EXPECT_EQ(graph_->nodes().size(), 2u); // the script's Constant is gone
    EXPECT_EQ(graph_->find("ST")->input(0), graph_->find("C"));
    EXPECT_TRUE(Undo::steps().empty());
    // The log is written through a buffered stream in this same process; without the flush,
    // reading the file by its path could miss the message.
    std::fflush(log_);
    const std::string log = readText(dir_.file("log"));
    EXPECT_NE(log.find("ambrel: ST.broken: the Python script failed:\nTraceback"), std::string::npos) << log;
}

TEST_F(ButtonPress, ScriptsOwnUndoGroupsStayTheirOwnSteps)
{
    // A button whose script ends the host's group and opens its own, as the
    // camera buttons do, still leaves exactly its own step.
    Norv::Image::Knob& k = knob("setThree");
    // The first end() closes the group opened around the script, still empty at that point, so it
    // must not show up as a step.
    const std::string script = "ambrel.Undo.end() \nambrel.Undo.begin( 'Solve cameras' ) \n"
                               "ambrel.thisNode()['focalInput'].setValue(4) \nambrel.Undo.end() \n";
    ASSERT_TRUE(runButtonScript(k, script, *console_));
    EXPECT_EQ(Undo::steps(), std::vector<std::string>{"Solve cameras"});
    // Zero shows that begins and ends balance, although the script closed a group it had not
    // opened.
    EXPECT_EQ(Undo::depth(), 0);
}

TEST_F(ButtonPress, FailedButtonPressedFromAScriptTakesBackOnlyItsOwnChanges)
{
    // The caller catches the failure and goes on inside its own undo group.
    const std::string script = "n = ambrel.thisNode()\nambrel.Undo.begin('outer')\nn['focalOutput'].setValue(21)\n"
                               "try:\n    n['broken'].execute()\nexcept ValueError:\n    pass\nambrel.Undo.end()\n";
    const std::vector<std::string> before = values();
    // The run counts as a success because the script catches the ValueError that the failed press
    // raises. The setThree knob only supplies the node here; its own script is not run.
    ASSERT_TRUE(runButtonScript(knob("setThree"), script, *console_));
    std::vector<std::string> expected = before;
    // The value set before the failing press has to survive it; the other three knobs stay as they
    // were.
    expected[1] = "21";
    EXPECT_EQ(values(), expected);
    EXPECT_EQ(graph_->nodes().size(), 2u);
    EXPECT_EQ(graph_->find("ST")->input(0), graph_->find("C"));
    EXPECT_EQ(Undo::steps(), std::vector<std::string>{"outer"});
    // Undoing "outer" takes back the 21 as well, so the failed inner press did not drop the outer
    // group's record.
    ASSERT_TRUE(Undo::undo());
    EXPECT_EQ(values(), before);
}
