// The view-pair knobs: defaults from the script's views, the check before
// validation with its two messages, and the knobs' flags.
#include <gtest/gtest.h>

#include <Norv/Image/Knob.h>

#include "DisparityTestGraph.h"

using namespace DisparityTestGraph;
using Norv::Image::Knob;
using Quennel::Research::StereoKnobDropDown;
using Quennel::Research::StereoKnobSideBySide;

namespace {

const char kInsufficient[] = "There are insufficient views to define a stereo pair. Please set up views for stereo.";
const char kUndefined[] = "The views are undefined for the stereo pair. Please set 'Views to Use'.";

} // namespace

TEST(DisparityGeneratorViews, OneViewIsNotAStereoPair)
{
    // The one-name list replaces the default views that the other tests rely on, so the count
    // check fails before any index is looked at.
    Graph g({}, {}, false, {"left"});
    DisparityGeneratorPlugin& op = g.op();
    EXPECT_EQ(op.doPreValidate(), 2);
    EXPECT_EQ(op.errorMessage(), kInsufficient);
}

TEST(DisparityGeneratorViews, NewNodeStartsWithViewsOneAndTwoAndPasses)
{
    Graph g({});
    DisparityGeneratorPlugin& op = g.op();
    EXPECT_EQ(op.leftView(), 1);
    EXPECT_EQ(op.rightView(), 2);
    EXPECT_EQ(op.doPreValidate(), 0);
    EXPECT_FALSE(op.hasError());
}

TEST(DisparityGeneratorViews, ViewIndicesAreCheckedAgainstTheScriptViews)
{
    struct Case {
        const char* left;
        const char* right;
        int answer;
    };
    // Only the range is checked, not that the two differ: "2" with "2" passes, and so does index 0
    // on either side. Index 3 is refused on either side, as the default script ends at 2.
    const Case cases[] = {{"2", "2", 0}, {"0", "1", 0}, {"1", "0", 0}, {"1", "3", 2}, {"3", "1", 2}};
    for (const Case& c : cases) {
        Graph g(Knobs{{"leftView", c.left}, {"rightView", c.right}});
        DisparityGeneratorPlugin& op = g.op();
        EXPECT_EQ(op.doPreValidate(), c.answer) << c.left << " " << c.right;
        // The answer doubles as the condition: 2 expects the message, 0 expects an empty text.
        EXPECT_EQ(op.errorMessage(), c.answer ? kUndefined : "") << c.left << " " << c.right;
        // A refused index is kept as loaded, not clamped: for "1" and "3" rightView() still gives
        // 3.
        EXPECT_EQ(op.leftView(), std::stoi(c.left));
        EXPECT_EQ(op.rightView(), std::stoi(c.right));
    }
}

TEST(DisparityGeneratorViews, KnobObjectWithoutItsKnobsAnswersMinusOne)
{
    Graph g({});
    DisparityGeneratorPlugin& op = g.op();
    // A knob object of the same owner whose kind declared other knobs.
    StereoKnobSideBySide sideBySide(&op);
    // The stored values have no knob to come from and give -1, while the indices fall back to 1
    // and 2 and the count still comes from the owner's script.
    EXPECT_EQ(sideBySide.leftView(), -1);
    EXPECT_EQ(sideBySide.rightView(), -1);
    EXPECT_EQ(sideBySide.leftViewIndex(), 1);
    EXPECT_EQ(sideBySide.rightViewIndex(), 2);
    EXPECT_EQ(sideBySide.viewCount(), 2);
    // With no owner there are no script views to fall back on, so the index and the count are -1
    // too, and validation gives the same 2 as a failed check.
    StereoKnobDropDown ownerless;
    EXPECT_EQ(ownerless.leftView(), -1);
    EXPECT_EQ(ownerless.leftViewIndex(), -1);
    EXPECT_EQ(ownerless.viewCount(), -1);
    EXPECT_EQ(ownerless.validateViews(), 2);
}

TEST(DisparityGeneratorViews, ViewKnobsLabelsFlagsAndTooltips)
{
    Graph g({});
    // The result is dropped: the call is made for its effect on the graph, before the knobs are
    // looked up on the node.
    g.op();
    const Knob* left = g.node().knob("leftView");
    const Knob* right = g.node().knob("rightView");
    // Stops the test here, since the lines below dereference both pointers.
    ASSERT_TRUE(left && right);
    EXPECT_EQ(left->label(), "Left View");
    EXPECT_EQ(right->label(), "Right View");
    EXPECT_TRUE(left->flags() & Knob::EARLY_STORE);
    // Neither knob may break the line between them: the left must not end it, nor the right start
    // it.
    EXPECT_FALSE(left->flags() & Knob::ENDLINE);
    EXPECT_TRUE(right->flags() & Knob::EARLY_STORE);
    EXPECT_FALSE(right->flags() & Knob::STARTLINE);
    EXPECT_EQ(left->tooltip(), "Set the left view to use.");
    EXPECT_EQ(right->tooltip(), "Set the right view to use.");
}

// The host may ask for the check before it stores a changed knob.
TEST(DisparityGeneratorViews, CheckSeesAViewKnobChangedSinceTheLastStore)
{
    Graph g({});
    DisparityGeneratorPlugin& op = g.op();
    // Passing first shows that the later failure comes from the changed knob alone.
    ASSERT_EQ(op.doPreValidate(), 0);
    ASSERT_TRUE(g.node().loadKnob("rightView", "3"));
    EXPECT_EQ(op.doPreValidate(), 2);
    EXPECT_EQ(op.errorMessage(), kUndefined);
}
