// Key-frame lists, links, axis, view-pair and toolbox knobs, and the panel
// state knobs see.
#include <Norv/Image/Description.h>
#include <Norv/Image/HostServices.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/Matrix4.h>
#include <Norv/Image/MetaKeyFrameDelegate.h>
#include <Norv/Image/NoIop.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/ViewerHarness.h>

#include <gtest/gtest.h>

#include <cmath>
#include "Base/qnAngles.h"

using Quennel::Base::kPi;

using namespace Norv::Image;

namespace {

// Exercises knobs that forward to something else or are built from parts, through one operator
// that declares them all. StateFixture creates a node, and StateOp, its operator, binds knobs to
// its members; a new knob value reaches those members when validate() runs, so tests call it
// before they read them. Keys acts as the key list's delegate and StateOp logs its callbacks,
// which lets tests tell what the host called and how often. The views and the UI context are
// shared state, so the fixture sets them before each test.
class Keys : public MetaKeyFrameDelegate {
public:
    void getKeyFrames(void* host, std::set<float>& frames) override
    {
        hostArgument = host;
        frames.clear();
        frames.insert(keys.begin(), keys.end());
    }
    void keyFrameAction(void* host, int action) override
    {
        hostArgument = host;
        actions.push_back({action, hostServices().uiContext().frame()});
        // The new key takes the UI frame, not an argument, so a caller has to move the UI context
        // first.
        if (action == ADD_KEY)
            keys.insert(static_cast<float>(hostServices().uiContext().frame()));
    }
    std::set<float> keys{1.f, 31.f, 61.f};
    std::vector<std::pair<int, double>> actions;
    void* hostArgument = nullptr;
};

// Each entry holds a number, an icon path and a label separated by tabs; nullptr ends the list.
// The knob's value is the zero-based position, not the number in the text: "Cameras" carries 3 but
// reads as 2.
const char* const kModes[] = {"1\tRoto/SelectAllTool.png\tDefault", "2\tTracker/AddTrackOff.png\tMatches",
                              "3\tCamera.png\tCameras", "4\tTxHandle.png\tHorizon", nullptr};

class StateOp : public NoIop {
public:
    explicit StateOp(Node* node) : NoIop(node) {}
    const char* Class() const override { return "T_StateOp"; }
    int minimum_inputs() const override { return 0; }
    void knobs(Knob_Callback f) override
    {
        Bool_knob(f, &flag, "flag", "Flag");
        Button(f, "go", "Go");
        Link_knob(f, "flag", "flagLink", "Flag");
        Link_knob(f, "go", "goLink", "Go");
        // No knob is called "missing", which gives the tests a link without a target.
        Link_knob(f, "missing", "deadLink", "Dead");
        MetaKeyFrame_knob(f, "keys", "Keys");
        Axis_knob(f, &transform, "rigTransform", "Transform");
        Int_knob(f, &after, "after");
        ViewPair_knob(f, pair, "viewPair", "Views to Use");
        Toolbox_knob(f, &mode, true, false, kModes, "interactMode", "");
    }
    int knob_changed(Knob* k) override
    {
        changed.push_back(k);
        return 1;
    }
    int doPreValidate(ViewerContext* ctx, PreValidateContext*) override
    {
        ++preValidations;
        seenViewer = ctx;
        // The answer decides whether the viewer goes on to build_handles(): 0 lets it, 2 stops it.
        return preValidateAnswer;
    }
    void build_handles(ViewerContext*) override { ++handlePasses; }

    bool flag = false;
    Matrix4 transform;
    int after = 4;
    int pair[2] = {1, 1};
    int mode = 0;
    std::vector<Knob*> changed;
    int preValidations = 0, preValidateAnswer = 0, handlePasses = 0;
    ViewerContext* seenViewer = nullptr;
};

const Op::Description stateDescription(
    "T_StateOp", [](Node* n) -> Op* { return new StateOp(n); }, "stamp");

struct StateFixture : ::testing::Test {
    void SetUp() override
    {
        OutputContext::setViews({"main", "left", "right"});
        HostServices::setUIContext(OutputContext(1, 1));
        node = std::make_unique<Node>("T_StateOp", "State1");
        // op is the node's operator and is not owned here, so it must not be used once node is
        // gone. The cast holds because "T_StateOp" builds a StateOp.
        op = static_cast<StateOp*>(node->firstOp());
    }
    void TearDown() override { OutputContext::setViews({"main"}); }
    std::unique_ptr<Node> node;
    StateOp* op = nullptr;
};

TEST_F(StateFixture, KeyFrameListAsksItsDelegate)
{
    Knob* k = node->knob("keys");
    ASSERT_NE(k->keyFrames(), nullptr);
    std::set<int> keys;
    k->get_key_list(keys);
    EXPECT_TRUE(keys.empty()); // no delegate: no keys
    EXPECT_FALSE(k->keyFrames()->keyFrameAction(0));
    Keys d;
    k->keyFrames()->setDelegate(&d);
    k->get_key_list(keys);
    EXPECT_EQ(keys, (std::set<int>{1, 31, 61}));
    // Moving the UI to frame 91 first makes ADD_KEY insert 91, which the later list {1, 31, 61,
    // 91} depends on.
    HostServices::setUIContext(OutputContext(91, 1));
    EXPECT_TRUE(k->keyFrames()->keyFrameAction(MetaKeyFrameDelegate::ADD_KEY));
    ASSERT_EQ(d.actions.size(), 1u);
    EXPECT_EQ(d.actions[0], std::make_pair(0, 91.0));
    // The host hands over the list's operator; delegates may use it.
    EXPECT_EQ(d.hostArgument, static_cast<void*>(op));
    // Cleared so that the next check proves get_key_list() passes the operator too, and does not
    // just see the value left by the action.
    d.hostArgument = nullptr;
    keys.clear();
    k->get_key_list(keys);
    EXPECT_EQ(d.hostArgument, static_cast<void*>(op));
    // Nothing of its own in scripts; text for it sets nothing.
    EXPECT_EQ(k->toScript(), "");
    EXPECT_TRUE(node->loadKnob("keys", "{1 2 3}"));
    keys.clear();
    k->get_key_list(keys);
    EXPECT_EQ(keys, (std::set<int>{1, 31, 61, 91}));
    for (const Node::KnobText& t : node->saveKnobs())
        EXPECT_NE(t.name, "keys");
    // The delegate is a local and dies before the fixture's node, so the knob must let go of it
    // here.
    k->keyFrames()->setDelegate(nullptr);
}

TEST_F(StateFixture, LinkMirrorsItsTarget)
{
    Knob* link = node->knob("flagLink");
    Knob* flag = node->knob("flag");
    ASSERT_TRUE(link->set_value(1));
    EXPECT_EQ(flag->get_value(), 1.0);
    flag->set_value(0);
    EXPECT_EQ(link->get_value(), 0.0);
    EXPECT_EQ(link->get_text(), "false");
    link->enable(false);
    EXPECT_FALSE(flag->isEnabled());
    EXPECT_FALSE(link->isEnabled());
    link->hide();
    EXPECT_FALSE(flag->isVisible());
    // Drops whatever the earlier set_value() calls logged, so that exactly one entry is left to
    // expect from execute(). It names the target "go", not the link.
    op->changed.clear();
    EXPECT_TRUE(node->knob("goLink")->execute());
    ASSERT_EQ(op->changed.size(), 1u);
    EXPECT_EQ(op->changed[0], node->knob("go"));
    for (const Node::KnobText& t : node->saveKnobs()) {
        EXPECT_NE(t.name, "flagLink");
        EXPECT_NE(t.name, "goLink");
    }
    // Text a script gives a link is no failure and leaves the target alone.
    EXPECT_TRUE(node->loadKnob("flagLink", "true"));
    EXPECT_EQ(flag->get_value(), 0.0);
}

TEST_F(StateFixture, LinkWithoutTargetIsInert)
{
    Knob* dead = node->knob("deadLink");
    // A link that finds no target refuses writes and execution, and reads as 0 with no components.
    EXPECT_FALSE(dead->set_value(1));
    EXPECT_EQ(dead->get_value(), 0.0);
    EXPECT_FALSE(dead->execute());
    EXPECT_EQ(dead->num_components(), 0);
}

TEST_F(StateFixture, AxisStartsAtIdentityAndStoresRotation)
{
    Knob* axis = node->knob("rigTransform");
    ASSERT_NE(axis->axis(), nullptr);
    op->validate(false);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_FLOAT_EQ(op->transform(r, c), r == c ? 1.f : 0.f);
    ASSERT_TRUE(axis->axis()->setRotate(0, 90, 0));
    op->validate(false);
    Matrix4 expected;
    // setRotate() takes degrees and rotateY() radians, so 90 becomes pi / 2.
    expected.rotateY(static_cast<float>(kPi / 2));
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(op->transform(r, c), expected(r, c), 1e-6);
    double rx, ry, rz;
    op->transform.rotationsZXY(rx, ry, rz);
    EXPECT_NEAR(ry * 180 / kPi, 90.0, 1e-4);
    EXPECT_NEAR(rx, 0.0, 1e-5);
    EXPECT_NEAR(rz, 0.0, 1e-5);
    // The knob after the axis still binds.
    node->knob("after")->set_value(9);
    op->validate(false);
    EXPECT_EQ(op->after, 9);
}

TEST_F(StateFixture, AxisMatrixDecomposesBackToItsAngles)
{
    KnobAxis* axis = node->knob("rigTransform")->axis();
    axis->setRotate(20, -35, 50);
    node->knob("translate")->set_value(2, 0);
    node->knob("scaling")->set_value(3, 1);
    Matrix4 m = axis->matrix(OutputContext(1, 1));
    EXPECT_NEAR(m.translation().x, 2.f, 1e-6);
    double rx, ry, rz;
    // The matrix also holds a translation and a y scale of 3, and the angles must come out
    // unaffected by them. They are returned in radians.
    m.rotationsZXY(rx, ry, rz);
    EXPECT_NEAR(rx * 180 / kPi, 20, 1e-3);
    EXPECT_NEAR(ry * 180 / kPi, -35, 1e-3);
    EXPECT_NEAR(rz * 180 / kPi, 50, 1e-3);
    EXPECT_NEAR(m.scale().y, 3.f, 1e-5);
}

TEST_F(StateFixture, AxisSubKnobsAreFoundByNameAndHideable)
{
    for (const char* name : {"file_menu", "snap_menu", "translate", "rotate", "scaling", "skew", "pivot"}) {
        Knob* k = node->knob(name);
        ASSERT_NE(k, nullptr) << name;
        EXPECT_EQ(node->knob("rigTransform")->axis()->subKnob(name), k);
        k->hide();
        EXPECT_FALSE(k->isVisible()) << name;
    }
    // Hiding touches visibility only; scaling still has its default of 1.
    EXPECT_EQ(node->knob("scaling")->get_value(1), 1.0);
}

TEST_F(StateFixture, AxisScriptRoundTrips)
{
    Knob* axis = node->knob("rigTransform");
    // Sub-knobs at their defaults are left out, so an untouched axis writes just the braces.
    EXPECT_EQ(axis->toScript(), "{}");
    axis->axis()->setRotate(0, 90, 0);
    // The arguments are value 5, frame 10, component 2, whereas the curve text puts the frame
    // before the value: {curve 10 5}.
    node->knob("translate")->set_value_at(5, 10, 2);
    const std::string text = axis->toScript();
    EXPECT_EQ(text, "{translate {0 0 {curve 10 5}} rotate {0 90 0}}");
    Node other("T_StateOp", "State2");
    ASSERT_TRUE(other.loadKnob("rigTransform", text.c_str()));
    EXPECT_EQ(other.knob("rigTransform")->toScript(), text);
    EXPECT_EQ(other.knob("rotate")->get_value(1), 90.0);
    // Only the axis writes them.
    bool axisSaved = false;
    for (const Node::KnobText& t : node->saveKnobs()) {
        EXPECT_NE(t.name, "rotate");
        axisSaved = axisSaved || t.name == "rigTransform";
    }
    EXPECT_TRUE(axisSaved);
    // In order: a name without values, an unknown name, a value that is no number, and a missing
    // closing brace. Each must fail without changing anything, even {1 x 3}, whose first number is
    // readable.
    for (const char* bad : {"{rotate}", "{spin {1 2 3}}", "{rotate {1 x 3}}", "{rotate {1 2 3}"}) {
        EXPECT_FALSE(axis->from_script(bad)) << bad;
        EXPECT_EQ(axis->toScript(), text) << bad;
    }
}

TEST_F(StateFixture, ViewPairByName)
{
    Knob* k = node->knob("viewPair");
    ASSERT_TRUE(k->from_script("left right"));
    EXPECT_EQ(k->get_value(0), OutputContext::lookup_view("left"));
    EXPECT_EQ(k->get_value(1), OutputContext::lookup_view("right"));
    EXPECT_EQ(k->toScript(), "left right");
    op->validate(false);
    EXPECT_EQ(op->pair[1], OutputContext::lookup_view("right"));
    // The first name is good and the second is not; neither may be stored, as the unchanged script
    // below shows.
    EXPECT_FALSE(k->from_script("left nowhere"));
    EXPECT_NE(k->lastError().find("nowhere"), std::string::npos);
    EXPECT_FALSE(k->from_script("left"));
    EXPECT_EQ(k->toScript(), "left right");
    // The views are stored as int, whose largest value is 2147483647 where int has 32 bits.
    // Converting a double beyond that range is undefined in C++, so 3e9 has to be refused before
    // any conversion.
    for (double bad : {1e300, -1e12, 3e9})
        EXPECT_FALSE(k->set_value(bad, 0)) << bad;
    EXPECT_EQ(k->toScript(), "left right");
    for (const char* bad : {"left -3", "left 1.5", "left 1e10"})
        EXPECT_FALSE(k->from_script(bad)) << bad;
    // An index without a view is written as the number, and reads back.
    ASSERT_TRUE(k->set_value(9, 1));
    const std::string text = k->toScript();
    EXPECT_EQ(text, "left 9");
    // Overwritten with 1 so that the 9 read back can only come from the text.
    k->set_value(1, 1);
    ASSERT_TRUE(k->from_script(text.c_str())) << k->lastError();
    EXPECT_EQ(k->get_value(1), 9.0);
}

TEST_F(StateFixture, ToolboxByItemLabel)
{
    Knob* k = node->knob("interactMode");
    EXPECT_EQ(k->kind(), TOOLBOX_KNOB);
    EXPECT_EQ(k->menu().size(), 4u);
    ASSERT_TRUE(k->from_script("Cameras"));
    EXPECT_EQ(k->get_value(), 2.0);
    EXPECT_EQ(k->toScript(), "Cameras");
    op->validate(false);
    EXPECT_EQ(op->mode, 2);
    EXPECT_FALSE(k->from_script("Nothing"));
    // The definition passed at declaration is gone after it: nothing points to it.
    EXPECT_EQ(k->extra(), nullptr);
}

TEST_F(StateFixture, PanelStateAndPreValidationInTheHarness)
{
    EXPECT_FALSE(node->knob("flag")->panel_visible());
    node->showPanel();
    EXPECT_TRUE(node->knob("flag")->panel_visible());
    node->hidePanel();
    EXPECT_FALSE(node->knob("flag")->panel_visible());

    ViewerHarness viewer(*op);
    viewer.draw();
    EXPECT_EQ(op->preValidations, 1);
    EXPECT_EQ(op->seenViewer, &viewer.context());
    // One draw() asks for pre-validation once and then runs build_handles() three times.
    EXPECT_EQ(op->handlePasses, 3);
    op->preValidateAnswer = 2; // not ready: no handle passes
    viewer.draw();
    EXPECT_EQ(op->preValidations, 2);
    // The host's own pre-validation, which overrides run first, is not the
    // override.
    EXPECT_EQ(op->preValidate(&viewer.context(), nullptr), 0);
    // Still 2: preValidate() does not call doPreValidate(), so an override can call it without
    // looping back into itself.
    EXPECT_EQ(op->preValidations, 2);
    EXPECT_EQ(op->handlePasses, 3);
    EXPECT_TRUE(viewer.handles().empty());
}

} // namespace
