// Moving an operator to another context with gotoContext.
#include <Norv/Image/Description.h>
#include <Norv/Image/HostServices.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/NoIop.h>

#include <gtest/gtest.h>

#include <vector>

using namespace Norv::Image;

namespace {

// Has one knob that can be animated and records the frame of each context it is given, so a test
// can see both the move and the knob value stored for it.
class ContextOp : public NoIop {
public:
    using NoIop::NoIop;
    const char* Class() const override { return "T_ContextOp"; }
    int minimum_inputs() const override { return 0; }
    void knobs(Knob_Callback f) override { Float_knob(f, &gain, "gain"); }
    void setOutputContext(const OutputContext& ctx) override
    {
        // The base class must receive the context too; the test reads it back through
        // outputContext().
        NoIop::setOutputContext(ctx);
        seenFrames.push_back(ctx.frame());
    }
    float gain = 0;
    std::vector<double> seenFrames;
};
Op* buildContextOp(Node* n) { return new ContextOp(n); }
const Op::Description contextDescription("T_ContextOp", buildContextOp, "stamp");

TEST(GotoContext, MovesTheUiFrameAndTheObject)
{
    HostServices::setUIContext(OutputContext(5, 1));
    Node n("T_ContextOp", "R");
    // The curve has keys of 10 at frame 1 and 90 at frame 9. The test moves to exactly these
    // frames, so the expected gains need no interpolation.
    ASSERT_TRUE(n.knob("gain")->from_script("{curve 1 10 9 90}"));
    auto* op = dynamic_cast<ContextOp*>(n.firstOp());
    ASSERT_NE(op, nullptr);
    op->gotoContext(OutputContext(9, 1), false);
    EXPECT_DOUBLE_EQ(hostServices().uiContext().frame(), 9);
    EXPECT_DOUBLE_EQ(op->outputContext().frame(), 9);
    ASSERT_FALSE(op->seenFrames.empty());
    EXPECT_DOUBLE_EQ(op->seenFrames.back(), 9);
    // The knobs were stored at the new frame.
    EXPECT_FLOAT_EQ(op->gain, 90);
    // Moving back must store the knob again, replacing the 90 left from frame 9.
    op->gotoContext(OutputContext(1, 1), true);
    EXPECT_FLOAT_EQ(op->gain, 10);
    EXPECT_DOUBLE_EQ(hostServices().uiContext().frame(), 1);
}

} // namespace
