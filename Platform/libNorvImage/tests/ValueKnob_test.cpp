#include <Norv/Image/Description.h>
#include <Norv/Image/HostServices.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/Op.h>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

using namespace Norv::Image;

namespace {

class IntFieldsOp : public Op {
public:
    explicit IntFieldsOp(Node* n) : Op(n) {}
    const char* Class() const override { return "T_IntFieldsOp"; }
    void knobs(Knob_Callback f) override
    {
        Int_knob(f, &count, "count");
        OneView_knob(f, &view, "view");
        Float_knob(f, &gain, "gain");
    }
    int count = 0, view = 1;
    float gain = 1;
};

Op* buildIntFieldsOp(Node* n) { return new IntFieldsOp(n); }
const Op::Description intFieldsDescription("T_IntFieldsOp", buildIntFieldsOp, "stamp");

} // namespace

// Script text can hold any finite number; an int field gets it rounded
// (integers) or truncated (views), clamped to the int range.
TEST(ValueKnob, IntFieldsGetRoundedTruncatedOrClampedValues)
{
    struct Case {
        const char* knob;
        const char* text;
        int expected;
    };
    const Case cases[] = {
        {"count", "2.5", 3}, {"count", "-2.5", -3}, {"count", "1e300", INT_MAX}, {"count", "-1e300", INT_MIN},
        {"view", "7.9", 7},  {"view", "-7.9", -7},  {"view", "1e300", INT_MAX},  {"view", "-1e300", INT_MIN},
    };
    for (const Case& c : cases) {
        Node n("T_IntFieldsOp", "I");
        ASSERT_TRUE(n.knob(c.knob)->from_script(c.text)) << c.knob << " " << c.text;
        auto* op = dynamic_cast<IntFieldsOp*>(n.op(OutputContext(2, 1)));
        ASSERT_NE(op, nullptr);
        op->validate(true);
        EXPECT_EQ(std::string(c.knob) == "count" ? op->count : op->view, c.expected) << c.knob << " " << c.text;
    }
}

// A value that is not a finite number is refused and the knob keeps its value.
TEST(ValueKnob, NonFiniteValuesAreRefused)
{
    HostServices::setUIContext(OutputContext(1, 1));
    Node n("T_IntFieldsOp", "I");
    Knob* gain = n.knob("gain");
    ASSERT_TRUE(gain->set_value(0.5));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(gain->set_value(nan));
    EXPECT_FALSE(gain->set_value(-inf, 0));
    EXPECT_FALSE(gain->set_value_at(inf, 3.0));
    EXPECT_FALSE(gain->set_value_at(1.0, nan));
    EXPECT_FALSE(gain->lastError().empty());
    EXPECT_FALSE(gain->is_animated());
    EXPECT_DOUBLE_EQ(gain->get_value(), 0.5);
    EXPECT_FALSE(n.knob("count")->set_value(nan));
    EXPECT_DOUBLE_EQ(n.knob("count")->get_value(), 0);
}

// Split values may name views the script does not have yet; those are made
// only when the whole text is accepted.
TEST(ValueKnob, RefusedSplitTextMakesNoViews)
{
    OutputContext::setViews({"main", "left"});
    Node n("T_IntFieldsOp", "I");
    Knob* gain = n.knob("gain");
    EXPECT_FALSE(gain->from_script("{default 1 camA_left 2 camB_left {bad}}"));
    EXPECT_EQ(OutputContext::lookup_view("camA_left"), -1);
    EXPECT_EQ(OutputContext::lookup_view("camB_left"), -1);
    EXPECT_FALSE(gain->isSplit(OutputContext::lookup_view("left")));

    ASSERT_TRUE(gain->from_script("{default 1 left 3 camA_left 2}")) << gain->lastError();
    const int camA = OutputContext::lookup_view("camA_left");
    ASSERT_GT(camA, 0);
    EXPECT_DOUBLE_EQ(gain->get_value_at(1, camA, 0), 2);
    EXPECT_DOUBLE_EQ(gain->get_value_at(1, OutputContext::lookup_view("left"), 0), 3);
    EXPECT_DOUBLE_EQ(gain->get_value_at(1, 1, 0), 1);
    OutputContext::setViews({"main"});
}

// A view knob reads a view of the script by its name, as a view pair does; a
// name the script lacks is refused by name and the knob keeps its value.
TEST(ValueKnob, ViewKnobReadsViewNames)
{
    OutputContext::setViews({"left", "right"});
    Node n("T_IntFieldsOp", "I");
    Knob* view = n.knob("view");
    ASSERT_TRUE(view->from_script("right")) << view->lastError();
    EXPECT_EQ(view->get_value(), OutputContext::lookup_view("right"));
    ASSERT_TRUE(view->from_script("1"));
    EXPECT_EQ(view->get_value(), 1);
    EXPECT_FALSE(view->from_script("centre"));
    EXPECT_EQ(view->lastError(), "no view named 'centre'");
    EXPECT_EQ(view->get_value(), 1);
    OutputContext::setViews({"main"});
}

namespace {

class FloatDefaultsOp : public Op {
public:
    explicit FloatDefaultsOp(Node* n) : Op(n) {}
    const char* Class() const override { return "T_FloatDefaultsOp"; }
    void knobs(Knob_Callback f) override
    {
        Float_knob(f, &detail, "detail");
        Float_knob(f, &tenth, "tenth");
        Float_knob(f, &tiny, "tiny");
        XY_knob(f, pair, "pair");
    }
    float detail = 0.3f, tenth = 0.1f, tiny = 1e-7f;
    float pair[2] = {1.5f, 2.2f};
};

Op* buildFloatDefaultsOp(Node* n) { return new FloatDefaultsOp(n); }
const Op::Description floatDefaultsDescription("T_FloatDefaultsOp", buildFloatDefaultsOp, "stamp");

} // namespace

// A float member's default shows as the decimal written in the code, not as
// the double nearest to the float, and still stores the same float.
TEST(ValueKnob, FloatDefaultsShowTheirShortDecimal)
{
    Node n("T_FloatDefaultsOp", "F");
    EXPECT_EQ(n.knob("detail")->toScript(), "0.3");
    EXPECT_EQ(n.knob("tenth")->toScript(), "0.1");
    EXPECT_EQ(n.knob("tiny")->toScript(), "1e-07");
    EXPECT_EQ(n.knob("pair")->toScript(), "{1.5 2.2}");
    EXPECT_FALSE(n.knob("detail")->not_default());
    auto* op = dynamic_cast<FloatDefaultsOp*>(n.op(OutputContext(1, 1)));
    ASSERT_NE(op, nullptr);
    op->validate(true);
    EXPECT_EQ(op->detail, 0.3f);
    EXPECT_EQ(op->tiny, 1e-7f);
    EXPECT_EQ(op->pair[1], 2.2f);
}
