/*
 * Checks the knobs that choose the input views of a camera rig, the manager behind them, and the
 * knobs that show a view layout or another knob's key frames. ViewsOp declares the knobs and
 * passes knob changes to its InputViewsManager, which adjusts the view knobs and calls the rig.
 * FakeRig notes those calls as text, so the tests can check their content and their order. View
 * names live in one static list on OutputContext, which has to be filled before a name is looked
 * up.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <Norv/Image/Iop.h>
#include <Norv/Image/Knobs.h>

#include "Panorama/InputViewKnobs.h"

namespace {

using namespace Quennel::Research;
using Norv::Image::Knob;
using Norv::Image::OutputContext;

// Records what the knobs ask of the rig.
class FakeRig : public InputViewsRig {
public:
    void syncCameraCount() override { calls.push_back("sync"); }
    void setStereoOutputViews(int left, int right) override
    {
        calls.push_back("stereo " + std::to_string(left) + " " + std::to_string(right));
    }
    void clearOutputViews() override { calls.push_back("clear"); }
    // Kept in order of arrival, so a comparison also checks that the sync comes before the eye
    // views are set or cleared.
    std::vector<std::string> calls;
};

// Key frames 1, 11 and 21 in both forms; notes the view it was asked for.
class KeyedKnob : public Knob {
public:
    KeyedKnob() : Knob(static_cast<Norv::Image::Knob_Closure*>(nullptr), "keyed") {}
    void get_key_list(std::set<int>& keys) const override
    {
        ++plainCalls;
        keys.insert({1, 11, 21});
    }
    void get_key_list(std::set<int>& keys, int view) const override
    {
        lastView = view;
        keys.insert({1, 11, 21});
    }
    // Mutable because the get_key_list overrides that record into these fields are const.
    mutable int plainCalls = 0;
    // Stays -1 until the form with a view is called.
    mutable int lastView = -1;
};

class ViewsOp : public Norv::Image::Iop {
public:
    // rig is declared before manager, so it is built before the manager can use its address and
    // destroyed after it.
    ViewsOp() : Iop(nullptr), manager(this, &rig) {}
    const char* Class() const override { return "InputViewsTestOp"; }
    int minimum_inputs() const override { return 0; }
    void knobs(Norv::Image::Knob_Callback f) override
    {
        manager.knobs(f);
        MultiView_knob(f, &layout, "multiView");
        // The pointer is stored only when the call returns a knob, so a pass through knobs that
        // gets null cannot wipe an earlier one.
        if (DelegateKeyFrameDisplayKnob* k = CreateDelegateKeyFrameDisplayKnob(f, "delegateKeyFrames"))
            display = k;
        if (DelegateKeyFrameDisplayKnob* k = DelegateKeyFrameDisplay_knob(f, "otherKeyFrames"))
            other = k;
    }
    int knob_changed(Knob* k) override { return manager.knobChanged(k); }

    FakeRig rig;
    InputViewsManager manager;
    MultiViewLayout layout;
    DelegateKeyFrameDisplayKnob* display = nullptr;
    DelegateKeyFrameDisplayKnob* other = nullptr;
};

// An owner on which a lookup of the view knobs finds nothing.
class NoKnobsOp : public Norv::Image::Iop {
public:
    NoKnobsOp() : Iop(nullptr) {}
    const char* Class() const override { return "NoViewKnobsTestOp"; }
    int minimum_inputs() const override { return 0; }
};

class InputViewKnobs : public ::testing::Test {
protected:
    // The view list is static, so names left behind by one test would change what the next one
    // sees.
    void TearDown() override { OutputContext::setViews({}); }
    static std::string script(ViewsOp& op, const char* knob, bool quote = false)
    {
        return op.knob(knob)->toScript(quote);
    }
    // Turns names into indices through the current view list, so setViews has to come first.
    static std::set<int> views(std::initializer_list<const char*> names)
    {
        std::set<int> s;
        for (const char* n : names)
            s.insert(OutputContext::lookup_view(n));
        return s;
    }
};

TEST_F(InputViewKnobs, LayoutScriptOfStereoAndMonoViews)
{
    OutputContext::setViews({"left", "right", "cam1_left", "cam1_right", "cam2_left", "cam2_right"});
    ViewsOp op;
    op.layout.setNumberOfCameras(2);
    op.layout.setStereo(true);
    // In the cameras and stereo lists a space follows each name, the last one too, while the views
    // line ends without one. The stereo line gives the left and right view of each camera in turn.
    const std::string body = "views left right\nnumCameras 2\ncameras cam1_left cam2_left \n"
                             "stereo cam1_left cam1_right cam2_left cam2_right ";
    EXPECT_EQ(script(op, "multiView"), body);
    // Quoting adds a newline after the opening quote but none before the closing one.
    EXPECT_EQ(script(op, "multiView", true), "\"\n" + body + "\"");

    OutputContext::setViews({"main", "cam1", "cam2"});
    ViewsOp mono;
    // Without stereo the camera names carry no eye suffix, and the stereo line is still written,
    // with nothing after its space.
    EXPECT_EQ(script(mono, "multiView"), "views main\nnumCameras 2\ncameras cam1 cam2 \nstereo ");
    EXPECT_STREQ(mono.knob("multiView")->Class(), "MultiViewKnob");
}

TEST_F(InputViewKnobs, LayoutKnobRefusesScriptText)
{
    ViewsOp op;
    Knob* k = op.knob("multiView");
    ASSERT_NE(k, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(k->from_script("views main"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "from_script\n");
    // Never saved, so saved scripts never meet the refusal on load.
    EXPECT_FALSE(k->not_default());
}

TEST_F(InputViewKnobs, ViewKnobsAreDeclaredWithTheirLabelsAndFlags)
{
    ViewsOp op;
    Knob* left = op.knob("inputLeftViews");
    Knob* right = op.knob("inputRightViews");
    Knob* stereo = op.knob("stereoViewsInputSplitting");
    ASSERT_TRUE(left && right && stereo);
    EXPECT_EQ(left->kind(), Norv::Image::VIEWSET_KNOB);
    EXPECT_EQ(left->label(), "Left Views");
    EXPECT_EQ(right->label(), "Right Views");
    EXPECT_EQ(stereo->label(), "Stereo");
    EXPECT_TRUE(left->flag(0x8080010100ull));
    EXPECT_FALSE(left->flag(Knob::STARTLINE));
    // This mask differs from the one for the left views in a single bit, 0x40000.
    EXPECT_TRUE(right->flag(0x8080050100ull));
    EXPECT_FALSE(right->flag(Knob::STARTLINE));
    EXPECT_TRUE(stereo->flag(0x8080010100ull));
    // The group's title is an unnamed text knob just before them.
    ASSERT_GE(left->index(), 1);
    // A knob without a name cannot be looked up by one, so the title is found by its position. The
    // assertion above keeps the index from going negative.
    EXPECT_EQ(op.knob(left->index() - 1)->label(), "Input Views");
}

TEST_F(InputViewKnobs, StereoSplittingMovesTheEyeViewsAndTellsTheRig)
{
    OutputContext::setViews({"main", "left", "right"});
    ViewsOp op;
    Knob* left = op.knob("inputLeftViews");
    Knob* right = op.knob("inputRightViews");
    Knob* stereo = op.knob("stereoViewsInputSplitting");
    EXPECT_EQ(ViewsKnobAccessor(left).views(), views({"main"}));

    ASSERT_TRUE(stereo->set_value(1));
    EXPECT_EQ(ViewsKnobAccessor(left).views(), views({"left"}));
    EXPECT_EQ(ViewsKnobAccessor(right).views(), views({"right"}));
    // The two numbers are the sizes of the left and right view sets, not view indices; a left set
    // of two views gives "stereo 2 1" further down.
    EXPECT_EQ(op.rig.calls, (std::vector<std::string>{"sync", "stereo 1 1"}));
    EXPECT_FALSE(right->flag(Knob::INVISIBLE_FLAG));
    EXPECT_EQ(left->label(), "Left Views");
    EXPECT_EQ(op.manager.numberOfCameras(), 2);

    op.rig.calls.clear();
    ASSERT_TRUE(stereo->set_value(0));
    EXPECT_EQ(ViewsKnobAccessor(left).views(), views({"main"}));
    EXPECT_EQ(op.rig.calls, (std::vector<std::string>{"sync", "clear"}));
    // With splitting off, the right set is hidden and the left one loses its label, leaving a
    // single set on show.
    EXPECT_TRUE(right->flag(Knob::INVISIBLE_FLAG));
    EXPECT_EQ(left->label(), "");
    EXPECT_EQ(op.manager.numberOfCameras(), 1);

    // A changed view set re-counts the cameras and re-assigns the eyes.
    op.rig.calls.clear();
    ViewsKnobAccessor(left).setViews(views({"left", "right"}));
    // The manager is called by hand here. The list then holds one sync and one stereo entry for
    // the write and this call together.
    EXPECT_EQ(op.manager.knobChanged(left), 1);
    EXPECT_EQ(op.rig.calls, (std::vector<std::string>{"sync", "stereo 2 1"}));
    EXPECT_EQ(op.manager.knobChanged(Knob::showPanel), 1);
    // The return value says whether the manager dealt with the change: 1 for its own knobs and
    // showPanel, 0 for a knob it does not manage.
    EXPECT_EQ(op.manager.knobChanged(op.knob("multiView")), 0);
}

// An owner that declares none of the knobs, and one that does.
TEST_F(InputViewKnobs, RigHearsOnlyWhenTheViewKnobsExist)
{
    OutputContext::setViews({"main", "left", "right"});
    NoKnobsOp bare;
    FakeRig rig;
    InputViewsManager manager(&bare, &rig);
    // Missing knobs and a null owner both count as no cameras. The rig then hears nothing, yet
    // showPanel is still reported as handled.
    EXPECT_EQ(manager.numberOfCameras(), 0);
    manager.pushViewsToRig();
    manager.updateViewKnobs(true);
    EXPECT_EQ(manager.knobChanged(Knob::showPanel), 1);
    EXPECT_TRUE(rig.calls.empty());
    InputViewsManager ownerless(nullptr, &rig);
    EXPECT_EQ(ownerless.numberOfCameras(), 0);
    EXPECT_EQ(ownerless.knobChanged(Knob::showPanel), 1);

    ViewsOp op;
    op.manager.pushViewsToRig();
    // pushViewsToRig sends the set sizes without the sync that goes with a knob change.
    EXPECT_EQ(op.rig.calls, (std::vector<std::string>{"stereo 1 1"}));
}

TEST_F(InputViewKnobs, SplitInputsAndTheirContexts)
{
    OutputContext::setViews({"main", "left", "right"});
    ViewsOp op;
    Knob* left = op.knob("inputLeftViews");
    ViewsKnobAccessor(left).setViews({});
    op.validate(true); // stores the knobs into the manager's fields
    // An empty left set still leaves one input.
    EXPECT_EQ(op.manager.splitInputCount(), 1);

    // Putting main back gives the switch to stereo the same starting point as in the splitting
    // test, where main gives way to left.
    ViewsKnobAccessor(left).setViews({OutputContext::lookup_view("main")});
    ASSERT_TRUE(op.knob("stereoViewsInputSplitting")->set_value(1));
    op.validate(true);
    EXPECT_EQ(op.manager.splitInputCount(), 2);
    const int l = OutputContext::lookup_view("left"), r = OutputContext::lookup_view("right");
    EXPECT_EQ(op.manager.inputContext(0).view(), l);
    EXPECT_EQ(op.manager.inputContext(1).view(), r);
    // Input 2 is past the two split ones, so it falls back to the op's own view.
    EXPECT_EQ(op.manager.inputContext(2).view(), op.outputContext().view());
}

TEST_F(InputViewKnobs, AccessorReadsAndWritesViewNames)
{
    OutputContext::setViews({"main", "left", "right"});
    ViewsOp op;
    Knob* left = op.knob("inputLeftViews");
    ViewsKnobAccessor access(left);
    access.setViews({});
    // An empty set is written as a word of its own and reads back as empty.
    EXPECT_EQ(left->toScript(), "__none__");
    EXPECT_TRUE(access.views().empty());
    access.setViews(views({"right", "main"}));
    // Names are written in view order, main before right, not in the order they were passed.
    EXPECT_EQ(left->toScript(), "main right ");
    EXPECT_EQ(access.views(), views({"main", "right"}));

    const ViewsKnobAccessor none(nullptr);
    EXPECT_TRUE(none.views().empty());
    none.setViews(views({"main"})); // nothing to write to
}

TEST_F(InputViewKnobs, DelegateDisplayShowsItsDelegatesKeys)
{
    ViewsOp op;
    // The result is dropped: the lookup makes the op build its knobs, which fills display and
    // other.
    op.knob("delegateKeyFrames");
    ASSERT_NE(op.display, nullptr);
    ASSERT_NE(op.other, nullptr);
    EXPECT_STREQ(op.display->Class(), "DelegateKeyFrameDisplayKnob");
    EXPECT_TRUE(op.display->keyFrameDisplay());

    std::set<int> keys;
    op.display->get_key_list(keys);
    // With no delegate set, no keys are added.
    EXPECT_TRUE(keys.empty());

    KeyedKnob keyed;
    op.display->setDelegate(&keyed);
    EXPECT_EQ(op.display->delegate(), &keyed);
    op.display->get_key_list(keys);
    EXPECT_EQ(keys, (std::set<int>{1, 11, 21}));
    EXPECT_EQ(keyed.plainCalls, 1);
    // The delegate inserts into the set without emptying it, so leftover keys would hide a call
    // that was not passed on.
    keys.clear();
    op.display->get_key_list(keys, 3);
    EXPECT_EQ(keys, (std::set<int>{1, 11, 21}));
    EXPECT_EQ(keyed.lastView, 3);

    op.display->setKeyFrameDisplay(false);
    EXPECT_FALSE(op.display->keyFrameDisplay());
}

} // namespace
