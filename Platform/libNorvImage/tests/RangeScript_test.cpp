// The range dialogs' host scripts (set, [frame], the script's range, panel)
// and moving an operator to another context with gotoContext.
#include <Norv/Image/Description.h>
#include <Norv/Image/HostServices.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/NoIop.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Norv::Image;

namespace {

// Checks that button scripts can ask for a tracking range through the host and store it, and that
// an operator follows the UI frame. A button's execute() runs its script, which fills its
// variables from the fixture's UI frame and frame range and then puts a panel question to the
// registered Asker. An accepted panel writes "range" and sets "valid"; a cancelled one leaves
// "valid" at 0. The fixture sets this host state before each test and resets it afterwards.
const char* const kForwardScript = "set trFrom [frame]; set trTo [value root.last_frame]; set trStep 1; knob valid 0; "
                                   "panel \"Enter forward tracking range\" {from: trFrom} {to: trTo} {step: trStep}; "
                                   "knob range.0 $trFrom; knob range.1 $trTo; knob range.2 $trStep; knob valid 1";
// Clearing "valid" before the panel opens is what makes a cancel visible: the script stops at the
// panel, so only an accepted range reaches the final knob valid 1.
const char* const kBackwardScript =
    "set trFrom [frame]; set trTo [value root.first_frame]; set trStep -1; knob valid 0; "
    "panel \"Enter backward tracking range\" {from: trFrom} {to: trTo} {step: trStep}; "
    "knob range.0 $trFrom; knob range.1 $trTo; knob range.2 $trStep; knob valid 1";

// The same dialog in the form with catch.
const char* const kCatchScript =
    "set trFrom [frame]; set trTo [value root.first_frame]; set trStep -1; knob valid 0; "
    "if {[catch {panel \"Enter backward tracking range\" {{from: trFrom} {to: trTo} {step: trStep}}}] == 0} "
    "{knob range.0 $trFrom; knob range.1 $trTo; knob range.2 $trStep; knob valid 1}";

class RangeOp : public NoIop {
public:
    using NoIop::NoIop;
    const char* Class() const override { return "T_RangeOp"; }
    int minimum_inputs() const override { return 0; }
    void knobs(Knob_Callback f) override
    {
        XYZ_knob(f, range, "range");
        Float_knob(f, &valid, "valid");
        Float_knob(f, &gain, "gain");
        Button(f, "forward", "forward", kForwardScript);
        Button(f, "backward", "backward", kBackwardScript);
        // The bare set has to stop the script, otherwise the second command would raise "valid" to
        // 1.
        Button(f, "broken", "broken", "set; knob valid 1");
        Button(f, "caught", "caught", kCatchScript);
    }
    void setOutputContext(const OutputContext& ctx) override
    {
        NoIop::setOutputContext(ctx);
        seenFrames.push_back(ctx.frame());
    }
    float range[3] = {0, 0, 0};
    float valid = 0, gain = 0;
    std::vector<double> seenFrames;
};
Op* buildRangeOp(Node* n) { return new RangeOp(n); }
// Nodes are made by name, so this string must stay the same as Class() and the name the tests pass
// to Node.
const Op::Description rangeDescription("T_RangeOp", buildRangeOp, "stamp");

// Counts the questions and answers them as told.
class Asker : public HostServices {
public:
    explicit Asker(int answer) : answer_(answer) {}
    int message(const Op&, char type, const std::string& text) override
    {
        // Only '?' messages count as panel questions; other types get the same answer unrecorded.
        if (type == '?')
            questions.push_back(text);
        return answer_;
    }
    std::vector<std::string> questions;

private:
    int answer_;
};

class RangeScript : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Frame 5 is what [frame] yields; the range 2 to 12 supplies root.first_frame and
        // root.last_frame. The three numbers differ, so a mix-up shows.
        HostServices::setUIContext(OutputContext(5, 1));
        HostServices::setFrameRange(2, 12);
    }
    void TearDown() override
    {
        // The Asker is a local of the test body and is gone by now, so the host must not keep
        // pointing to it.
        setHostServices(nullptr);
        HostServices::setFrameRange(1, 1);
        HostServices::setUIContext(OutputContext(1, 1));
    }
};

TEST_F(RangeScript, AnAnsweredPanelWritesTheFilledInRange)
{
    struct Case {
        const char* button;
        float from, to, step;
    };
    for (const Case& c : {Case{"forward", 5, 12, 1}, Case{"backward", 5, 2, -1}, Case{"caught", 5, 2, -1}}) {
        Node n("T_RangeOp", "R");
        Asker yes(1);
        setHostServices(&yes);
        ASSERT_TRUE(n.knob(c.button)->execute()) << c.button << ": " << n.knob(c.button)->lastError();
        EXPECT_DOUBLE_EQ(n.knob("range")->get_value(0), c.from) << c.button;
        EXPECT_DOUBLE_EQ(n.knob("range")->get_value(1), c.to) << c.button;
        EXPECT_DOUBLE_EQ(n.knob("range")->get_value(2), c.step) << c.button;
        EXPECT_DOUBLE_EQ(n.knob("valid")->get_value(), 1) << c.button;
        ASSERT_EQ(yes.questions.size(), 1u);
        EXPECT_NE(yes.questions[0].find("tracking range"), std::string::npos);
    }
}

TEST_F(RangeScript, ACancelledPanelEndsTheScriptWithTheFlagCleared)
{
    for (const char* button : {"forward", "caught"}) {
        Node n("T_RangeOp", "R");
        // Starts from 1 so that the 0 checked below can only come from the script's own clearing.
        ASSERT_TRUE(n.knob("valid")->from_script("1"));
        Asker no(0);
        setHostServices(&no);
        // A cancel is not a script error: execute() still returns true, in the plain form and in
        // the one with catch.
        ASSERT_TRUE(n.knob(button)->execute()) << n.knob(button)->lastError();
        EXPECT_DOUBLE_EQ(n.knob("valid")->get_value(), 0) << button;
        EXPECT_DOUBLE_EQ(n.knob("range")->get_value(0), 0) << button;
        EXPECT_EQ(no.questions.size(), 1u) << button;
    }
}

TEST_F(RangeScript, SetWithoutANameFailsTheButton)
{
    Node n("T_RangeOp", "R");
    EXPECT_FALSE(n.knob("broken")->execute());
    EXPECT_NE(n.knob("broken")->lastError().find("set needs a name"), std::string::npos);
    EXPECT_DOUBLE_EQ(n.knob("valid")->get_value(), 0);
}

TEST_F(RangeScript, GotoContextMovesTheUiFrameAndTheObject)
{
    Node n("T_RangeOp", "R");
    // The curve's keys are frame 1 with value 10 and frame 9 with value 90, so the stored gain
    // tells at which frame the knobs were evaluated.
    ASSERT_TRUE(n.knob("gain")->from_script("{curve 1 10 9 90}"));
    auto* op = dynamic_cast<RangeOp*>(n.firstOp());
    ASSERT_NE(op, nullptr);
    op->gotoContext(OutputContext(9, 1), false);
    EXPECT_DOUBLE_EQ(hostServices().uiContext().frame(), 9);
    EXPECT_DOUBLE_EQ(op->outputContext().frame(), 9);
    ASSERT_FALSE(op->seenFrames.empty());
    EXPECT_DOUBLE_EQ(op->seenFrames.back(), 9);
    // The knobs were stored at the new frame.
    EXPECT_FLOAT_EQ(op->gain, 90);
    op->gotoContext(OutputContext(1, 1), true);
    EXPECT_FLOAT_EQ(op->gain, 10);
    EXPECT_DOUBLE_EQ(hostServices().uiContext().frame(), 1);
}

} // namespace
