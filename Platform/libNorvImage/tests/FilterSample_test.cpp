// Filtered samples of an image operator (pixel i covering [i, i + 1)), the
// box, array and filter knobs, plain field values and the matrices of the
// viewer and of a proxy context.
#include "MathsExpect.h"
#include "TestOps.h"

#include <Norv/Image/Filter.h>
#include <Norv/Image/HostServices.h>
#include <Norv/Image/Matrix4.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/OutputContext.h>
#include <Norv/Image/Undo.h>
#include <Norv/Image/ViewerContext.h>

#include <gtest/gtest.h>

using namespace Norv::Image;

namespace {

const Op::Description gradientDescription("T_SampleGradient", testops::buildGradient, "stamp");

// A box, an array kept in the knob and a filter, as a perspective view has.
class FieldsOp : public NoIop {
public:
    explicit FieldsOp(Node* node) : NoIop(node) {}
    const char* Class() const override { return "T_Fields"; }
    int minimum_inputs() const override { return 0; }
    void knobs(Knob_Callback f) override
    {
        BBox_knob(f, box, "box", "Box");
        Array_knob(f, 4, "helper");
        Filter_knob(f, &filter, "filter", "Filter");
    }
    int knob_changed(Knob* k) override
    {
        changed.push_back(k);
        return 1;
    }
    float box[4] = {1, 2, 3, 4};
    Filter filter;
    std::vector<Knob*> changed;
};

const Op::Description fieldsDescription(
    "T_Fields", [](Node* n) -> Op* { return new FieldsOp(n); }, "stamp");

struct SampleFixture : ::testing::Test {
    void SetUp() override
    {
        node = std::make_unique<Node>("T_SampleGradient", "G");
        iop = dynamic_cast<Iop*>(node->firstOp());
        ASSERT_NE(iop, nullptr);
        iop->validate(true);
    }
    float sample(float x, float y, int type, float w = 1, float h = 1)
    {
        Filter filter(type);
        Pixel p;
        p.channels = Mask_Red;
        iop->sample(x, y, w, h, &filter, p);
        return p[Chan_Red];
    }
    // The gradient's red value at pixel (x, y).
    static float red(float x, float y) { return x + 100.f * y + Chan_Red; }
    std::unique_ptr<Node> node;
    Iop* iop = nullptr;
};

TEST_F(SampleFixture, PixelCentresGiveThePixelWithEveryFilter)
{
    for (int type : {Filter::Impulse, Filter::Cubic, Filter::Linear})
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 8; ++x)
                EXPECT_FLOAT_EQ(sample(x + 0.5f, y + 0.5f, type), red(x, y)) << type << " " << x << "," << y;
}

TEST_F(SampleFixture, BetweenCentresEachFilterWeighsItsNeighbours)
{
    struct Case {
        int type;
        float x, y, expected;
    };
    for (const Case& c : {
             Case{Filter::Impulse, 3.99f, 1.01f, red(3, 1)}, // the pixel that covers the point
             Case{Filter::Linear, 4.0f, 1.5f, red(3.5f, 1)}, // halfway between columns 3 and 4
             Case{Filter::Linear, 3.75f, 2.0f, red(3.25f, 1.5f)},
             Case{Filter::Cubic, 4.0f, 1.5f, red(3.5f, 1)}, // a ramp stays a ramp inside the box
             Case{Filter::Linear, -5.0f, 1.5f, red(0, 1)},  // taps clamp into the box
             Case{Filter::Cubic, 20.0f, 9.0f, red(7, 3)},
         })
        EXPECT_NEAR(sample(c.x, c.y, c.type), c.expected, 1e-4f) << c.type << " " << c.x << "," << c.y;
}

TEST_F(SampleFixture, WideFootprintsAverageMoreAndStayNormalised)
{
    // A linear footprint two pixels wide over a ramp still lands on the ramp.
    EXPECT_NEAR(sample(4.0f, 1.5f, Filter::Linear, 2, 1), red(3.5f, 1), 1e-4f);
    // Without a filter the sample is cubic; an empty channel set means the op's.
    Pixel p;
    iop->sample(2.5f, 0.5f, 1, 1, nullptr, p);
    EXPECT_FLOAT_EQ(p[Chan_Green], 2.f + Chan_Green);
    EXPECT_FLOAT_EQ(p[Chan_Alpha], 2.f + Chan_Alpha);
}

TEST(FilterType, ItemsAndOutOfRangeTypes)
{
    const char* const* names = Filter::names();
    EXPECT_STREQ(names[0], "Impulse");
    EXPECT_STREQ(names[1], "Cubic");
    EXPECT_STREQ(names[2], "Linear");
    EXPECT_EQ(names[3], nullptr);
    EXPECT_EQ(Filter().type(), Filter::Cubic);
    for (int bad : {-1, 3, 99})
        EXPECT_EQ(Filter(bad).type(), Filter::Cubic) << bad;
}

TEST(FieldKnobs, BoxArrayAndFilterKnobs)
{
    HostServices::setUIContext(OutputContext(1, 1));
    Node node("T_Fields", "F");
    auto* op = static_cast<FieldsOp*>(node.firstOp());
    EXPECT_EQ(node.knob("box")->kind(), BOX_KNOB);
    EXPECT_EQ(node.knob("helper")->kind(), ARRAY_KNOB);
    EXPECT_EQ(node.knob("filter")->kind(), FILTER_KNOB);
    EXPECT_EQ(node.knob("box")->num_components(), 4);
    EXPECT_EQ(node.knob("helper")->num_components(), 4);
    EXPECT_EQ(node.knob("box")->get_value(3), 4.0);
    // The array keeps its numbers itself.
    ASSERT_TRUE(node.knob("helper")->set_value(7, 2));
    EXPECT_EQ(node.knob("helper")->get_value(2), 7.0);
    // The filter knob is a menu of the filters; the store pass sets the type.
    ASSERT_TRUE(node.loadKnob("filter", "Linear"));
    ASSERT_TRUE(node.loadKnob("box", "{0 0 16 8}"));
    auto* stored = static_cast<FieldsOp*>(node.op(OutputContext(2, 1)));
    stored->validate(false);
    EXPECT_EQ(stored->filter.type(), Filter::Linear);
    EXPECT_EQ(stored->box[2], 16.f);
    EXPECT_FALSE(node.loadKnob("filter", "Sinc"));
    (void)op;
}

TEST(FieldKnobs, SetFieldWritesPlainValuesWithoutUndoOrKnobChanged)
{
    HostServices::setUIContext(OutputContext(1, 1));
    Undo::clear();
    Node node("T_Fields", "F");
    auto* op = static_cast<FieldsOp*>(node.firstOp());
    op->changed.clear();
    ASSERT_TRUE(node.knob("box")->set_value_at(9, 5, 0)); // a key, which the field value replaces
    Undo::clear();
    op->changed.clear();
    EXPECT_TRUE(op->set_field("box", 10, 20, 30, 40));
    EXPECT_TRUE(op->changed.empty());
    EXPECT_TRUE(Undo::steps().empty());
    EXPECT_FALSE(node.knob("box")->is_animated(0));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(node.knob("box")->get_value(i), 10.0 * (i + 1));
    auto* stored = static_cast<FieldsOp*>(node.op(OutputContext(3, 1)));
    stored->validate(false);
    EXPECT_EQ(stored->box[3], 40.f);
    // Fewer values set the first components only; too many or a missing knob fail.
    EXPECT_TRUE(op->set_field("box", 1.5));
    EXPECT_EQ(node.knob("box")->get_value(0), 1.5);
    EXPECT_EQ(node.knob("box")->get_value(1), 20.0);
    EXPECT_FALSE(op->set_field("box", 1, 2, 3, 4, 5));
    EXPECT_FALSE(op->set_field("nothing", 1));
}

TEST(ContextMatrices, ProxyMappingFollowsTheMatrix)
{
    OutputContext proxy(1, 1);
    proxy.setProxyScale(0.5f, 0.25f);
    proxy.setProxyTranslate(10.f, 20.f);
    Matrix4 m; // identity: the result maps full-size points to proxy ones
    proxy.to_proxy(m);
    const Vector3 p = m.transform(Vector3(100.f, 40.f, 0.f));
    EXPECT_FLOAT_EQ(p.x, 60.f);
    EXPECT_FLOAT_EQ(p.y, 30.f);
    // A matrix before it applies after the proxy mapping.
    Matrix4 shift;
    shift.translate(1.f, 2.f, 0.f);
    proxy.to_proxy(shift);
    const Vector3 q = shift.transform(Vector3(100.f, 40.f, 0.f));
    EXPECT_FLOAT_EQ(q.x, 61.f);
    EXPECT_FLOAT_EQ(q.y, 32.f);

    ViewerContext viewer;
    EXPECT_TRUE(viewer.projectionMatrix().isIdentity());
    EXPECT_TRUE(viewer.modelViewMatrix().isIdentity());
    Matrix4 scaled;
    scaled.scale(2.f, 2.f, 1.f);
    viewer.projectionMatrix(scaled);
    viewer.modelViewMatrix(shift);
    EXPECT_EQ(viewer.projectionMatrix()(0, 0), 2.f);
    EXPECT_EQ(viewer.modelViewMatrix()(0, 3), shift(0, 3));
}

} // namespace
