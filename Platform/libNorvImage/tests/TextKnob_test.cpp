#include <Norv/Image/Description.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/Op.h>

#include <gtest/gtest.h>

#include <string>

using namespace Norv::Image;

namespace {

// An operator whose text knob binds a const char* field.
class TextOp : public Op {
public:
    explicit TextOp(Node* n) : Op(n) {}
    const char* Class() const override { return "T_TextKnobOp"; }
    void knobs(Knob_Callback f) override { String_knob(f, &text, "note", "Note"); }
    const char* text = "first";
};

Op* buildTextOp(Node* n) { return new TextOp(n); }
const Op::Description textDescription("T_TextKnobOp", buildTextOp, "stamp");

} // namespace

// Several operator objects of one node read their text field on render
// threads, so a later store pass must not move or overwrite the text an
// earlier one handed out.
TEST(TextKnob, StoredTextPointerOutlivesLaterStorePasses)
{
    Node n("T_TextKnobOp", "T");
    auto* atOne = dynamic_cast<TextOp*>(n.op(OutputContext(1, 1)));
    ASSERT_NE(atOne, nullptr);
    atOne->validate(true);
    const char* held = atOne->text;
    ASSERT_NE(held, nullptr);
    EXPECT_STREQ(held, "first");

    const char* texts[] = {"second", "a text long enough to leave any small-string buffer", "x"};
    double frame = 2;
    for (const char* t : texts) {
        ASSERT_TRUE(n.knob("note")->from_script(t));
        auto* op = dynamic_cast<TextOp*>(n.op(OutputContext(frame++, 1)));
        ASSERT_NE(op, nullptr);
        op->validate(true);
        EXPECT_STREQ(op->text, t);
        EXPECT_STREQ(held, "first") << "after storing " << t;
    }
}
