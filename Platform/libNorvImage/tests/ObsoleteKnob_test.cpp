#include <Norv/Image/Description.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/Op.h>

#include <gtest/gtest.h>

#include <string>

using namespace Norv::Image;

namespace {

// Old names of a plug-in's earlier versions, two of them declared by mistake
// as each other's redirect, one as a script setting itself.
class OldNamesOp : public Op {
public:
    explicit OldNamesOp(Node* n) : Op(n) {}
    const char* Class() const override { return "T_OldNamesOp"; }
    void knobs(Knob_Callback f) override
    {
        Float_knob(f, &gain, "gain");
        Obsolete_knob(f, "oldGain", "gain");
        Obsolete_knob(f, "olderGain", "oldGain");
        Obsolete_knob(f, "ping", "pong");
        Obsolete_knob(f, "pong", "ping");
        Obsolete_knob(f, "echo", "knob echo $value");
    }
    float gain = 1;
};

Op* buildOldNamesOp(Node* n) { return new OldNamesOp(n); }
const Op::Description oldNamesDescription("T_OldNamesOp", buildOldNamesOp, "stamp");

} // namespace

TEST(ObsoleteKnob, RedirectLoopsFailCleanlyAndChainsStillWork)
{
    Node n("T_OldNamesOp", "O");
    ASSERT_TRUE(n.knob("olderGain")->from_script("3")) << n.knob("olderGain")->lastError();
    EXPECT_DOUBLE_EQ(n.knob("gain")->get_value(), 3);

    for (const char* name : {"ping", "pong", "echo"}) {
        Knob* k = n.knob(name);
        ASSERT_NE(k, nullptr) << name;
        EXPECT_FALSE(k->from_script("2")) << name;
        EXPECT_NE(k->lastError().find("loop"), std::string::npos) << name << ": " << k->lastError();
    }
    EXPECT_DOUBLE_EQ(n.knob("gain")->get_value(), 3);
    // A loop leaves nothing behind: the next load works.
    EXPECT_TRUE(n.knob("oldGain")->from_script("4"));
    EXPECT_DOUBLE_EQ(n.knob("gain")->get_value(), 4);
}
