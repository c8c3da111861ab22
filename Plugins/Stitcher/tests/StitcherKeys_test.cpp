// Stitch keys: Key All over the input range, the first key on panel opening,
// the neighbouring-key queries and the key list the engine is given.
#include "StitcherGraph.h"

#include <Norv/Image/HostServices.h>
#include <Norv/Image/Knob.h>

#include <gtest/gtest.h>

namespace {

using namespace StitcherGraph;
using Quennel::Research::StitcherPlugin;

// Checks where stitch keys are placed and which frames follow from them, using a real graph with a
// two-camera rig. Most cases lay keys with setKeys, which clears the old curve and then stores
// each frame number as the value at that frame. They then compare the neighbouring keys, the
// engine's key list and the frames of the split inputs with worked values. The last tests follow
// the temporal window into the camera stride and the validation error.
void setKeys(StitcherPlugin& op, const std::vector<int>& keys)
{
    NI::Knob* k = op.knob("stitchKeys");
    k->clear_animated();
    for (int f : keys)
        k->set_value_at(f, f);
}

struct KeyAllCase {
    int last, step;
    // The expected key list as text, each frame followed by an underscore.
    const char* hash;
};

class StitcherKeyAll : public testing::TestWithParam<KeyAllCase> {};

// Keys start at the first frame and advance by the step, stopping short of the last frame. Range 1
// to 100 by 30 gives 1, 31, 61 and 91, while range 1 to 91 leaves out 91 because it is the end
// itself.
TEST_P(StitcherKeyAll, KeysTheRangeBySteps)
{
    const KeyAllCase c = GetParam();
    auto graph = makeGraph(1, c.last);
    StitcherPlugin* op = stitcher(*graph);
    op->knob("keyStep")->set_value(c.step);
    op->mainKnobs().keyAll();
    EXPECT_EQ(op->knob("keyingHash")->get_text(), c.hash);
    EXPECT_EQ(op->mainKnobs().keyingHash(), c.hash);
    // With no keys there is nothing to estimate vectors from, so the warp switch and the vector
    // knobs must be disabled.
    const bool keyed = *c.hash != 0;
    EXPECT_EQ(!op->knob("enableWarps")->flag(NI::Knob::DISABLED), keyed);
    EXPECT_EQ(!op->knob("strength")->flag(NI::Knob::DISABLED), keyed);
    EXPECT_EQ(!op->knob("temporalWindow")->flag(NI::Knob::DISABLED), keyed);
}

// A step below 1 from a script would never end the loop: it keys every frame.
INSTANTIATE_TEST_SUITE_P(Ranges, StitcherKeyAll,
                         testing::Values(KeyAllCase{100, 30, "1_31_61_91_"}, KeyAllCase{91, 30, "1_31_61_"},
                                         KeyAllCase{1, 30, ""}, KeyAllCase{5, 0, "1_2_3_4_"},
                                         KeyAllCase{4, -7, "1_2_3_"}));

TEST(StitcherKeys, DeleteAllEmptiesTheListAndDisablesTheWarps)
{
    auto graph = makeGraph(1, 100);
    StitcherPlugin* op = stitcher(*graph);
    // Keys are laid first so that the deletion has something to remove. The text, the curve and
    // the enabled state are then checked one by one.
    op->mainKnobs().keyAll();
    op->mainKnobs().deleteAll();
    EXPECT_EQ(op->knob("keyingHash")->get_text(), "");
    EXPECT_EQ(op->knob("stitchKeys")->getKeyCount(), 0);
    EXPECT_TRUE(op->knob("enableWarps")->flag(NI::Knob::DISABLED));
}

struct PanelCase {
    int uiFrame, key;
};

class StitcherPanelOpening : public testing::TestWithParam<PanelCase> {};

// The first key goes to the UI frame clamped to the input range of 1 to 100: frame 500 gives key
// 100, frame 0 gives key 1, and frame 40 stays.
TEST_P(StitcherPanelOpening, PlacesOneFirstKeyInsideTheRange)
{
    auto graph = makeGraph(1, 100);
    StitcherPlugin* op = stitcher(*graph);
    NI::HostServices::setUIContext(NI::OutputContext(GetParam().uiFrame, 1));
    graph->find("Stitch")->showPanel();
    EXPECT_EQ(op->knob("keyingHash")->get_text(), std::to_string(GetParam().key) + "_");
    // This knob records that the first key has been placed, so reopening the panel must not add
    // another.
    EXPECT_NE(op->knob("keyingInitialised")->get_value(), 0.0);
    graph->find("Stitch")->hidePanel();
    // Frame 50 differs from the key of each case, so a wrongly added second key would raise the
    // count instead of landing on the first.
    NI::HostServices::setUIContext(NI::OutputContext(50, 1));
    graph->find("Stitch")->showPanel();
    EXPECT_EQ(op->knob("stitchKeys")->getKeyCount(), 1);
    // The UI context is shared by the whole process and is put back for the tests that follow.
    NI::HostServices::setUIContext(NI::OutputContext(1, 1));
}

INSTANTIATE_TEST_SUITE_P(UiFrames, StitcherPanelOpening,
                         testing::Values(PanelCase{500, 100}, PanelCase{0, 1}, PanelCase{40, 40}));

TEST(StitcherKeys, KeyFrameListAddsAndDeletesAtTheUiFrame)
{
    auto graph = makeGraph(1, 100);
    StitcherPlugin* op = stitcher(*graph);
    NI::HostServices::setUIContext(NI::OutputContext(250, 1));
    // Action 0 adds a key at the UI frame and action 1 deletes it. Frame 250 lies outside the
    // range of 1 to 100 and is still kept.
    op->mainKnobs().keyFrameAction(nullptr, 0); // not clamped
    std::set<float> frames;
    op->mainKnobs().getKeyFrames(nullptr, frames);
    EXPECT_EQ(frames, (std::set<float>{250.f}));
    op->mainKnobs().keyFrameAction(nullptr, 1);
    // The set still holds 250 from the call above, so getKeyFrames has to replace its contents,
    // not add to them.
    op->mainKnobs().getKeyFrames(nullptr, frames);
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(op->knob("keyingHash")->get_text(), "");
    NI::HostServices::setUIContext(NI::OutputContext(1, 1));
}

TEST(StitcherKeys, NeighbouringKeysAndTheEnginesKeyList)
{
    auto graph = makeGraph(1, 100);
    StitcherPlugin* op = stitcher(*graph);
    setKeys(*op, {10, 20});
    const auto& main = op->mainKnobs();
    struct Case {
        int t, previous, next;
        std::vector<int> list;
    };
    // Between keys, frame 15 gives 10 and 20. Before the first key, previousKey(5) gives 6, which
    // is later than 5 and so no real key; after the last, nextKey(25) gives 24 in the same way.
    // The engine's list keeps real keys only, and a frame that is itself a key appears once.
    for (const Case& c : {Case{15, 10, 20, {10, 20}}, Case{5, 6, 10, {10}}, Case{25, 20, 24, {20}},
                          Case{10, 10, 10, {10}}, Case{20, 20, 20, {20}}}) {
        EXPECT_EQ(main.previousKey(c.t), c.previous) << c.t;
        EXPECT_EQ(main.nextKey(c.t), c.next) << c.t;
        EXPECT_EQ(op->renderer().keyFramesFor(c.t), c.list) << c.t;
    }
    setKeys(*op, {});
    EXPECT_TRUE(op->renderer().keyFramesFor(15).empty());
}

// Split inputs: per camera the frame, both keys, then the frames beside them.
struct SubInputCase {
    int window;
    std::vector<int> keys;
    int t;
    std::vector<int> frames; // sub-inputs 0, 1, 2, ...
};

class StitcherSubInputs : public testing::TestWithParam<SubInputCase> {};

// Follows the layout of one camera's sub-inputs, which inputContext relies on when it turns a
// split input into a frame.
TEST_P(StitcherSubInputs, ReadTheFramesAroundTheKeys)
{
    const SubInputCase c = GetParam();
    auto graph = makeGraph(1, 100, twoCameraRig(), {{"temporalWindow", std::to_string(c.window)}});
    StitcherPlugin* op = stitcher(*graph);
    setKeys(*op, c.keys);
    for (std::size_t s = 0; s < c.frames.size(); ++s)
        EXPECT_EQ(op->mainKnobs().frameForSubInput(c.t, static_cast<int>(s)), c.frames[s]) << "sub-input " << s;
}

// With window 1 and keys 10 and 20, frame 15 reads 15, then the keys 10 and 20, then the frames
// before them, 9 and 19, then those after, 11 and 21. Wider windows append further pairs outwards.
// Without keys, both key places fall back to the current frame, and so do their neighbours: 7, 7,
// 7, 6, 6, 8, 8 and so on.
INSTANTIATE_TEST_SUITE_P(
    Keys, StitcherSubInputs,
    testing::Values(SubInputCase{0, {10, 20}, 15, {15, 10, 20}},
                    SubInputCase{1, {10, 20}, 15, {15, 10, 20, 9, 19, 11, 21}},
                    // Before the first key sub-input 2 reads that key, which the engine analyses.
                    SubInputCase{0, {10, 20}, 5, {5, 5, 10}}, SubInputCase{1, {10}, 5, {5, 5, 10, 4, 9, 6, 11}},
                    SubInputCase{0, {10, 20}, 25, {25, 20, 24}},
                    SubInputCase{2, {}, 7, {7, 7, 7, 6, 6, 8, 8, 5, 5, 9, 9}}));

// The split inputs read the frames of the operator's frame truncated, the
// frame the renderer analyses: -1.5 is frame -1 for the keys.
TEST(StitcherSubInputs, FractionalFramesAreTruncated)
{
    auto graph = makeGraph(-10, 10);
    struct Case {
        double frame;
        std::vector<int> keys;
        int previous, next; // frames of sub-inputs 1 and 2 (split inputs 2 and 3)
    };
    // Keys -2 and 4 tell truncation from rounding down: -1.5 truncates to -1, between the keys,
    // whereas rounding down would land on the key -2 and give -2 twice.
    for (const Case& c : {Case{-1.5, {}, -1, -1}, Case{2.5, {}, 2, 2}, Case{-1.5, {-2, 4}, -2, 4},
                          Case{-2.5, {-2, 4}, -2, -2}}) {
        auto* op = dynamic_cast<StitcherPlugin*>(graph->find("Stitch")->op(NI::OutputContext(c.frame, 1)));
        ASSERT_NE(op, nullptr);
        setKeys(*op, c.keys);
        NI::OutputContext out;
        // Split input 0 keeps the fraction; only the later ones are truncated.
        EXPECT_EQ(op->inputContext(0, 0, out).frame(), c.frame) << c.frame;
        EXPECT_EQ(op->inputContext(0, 1, out).frame(), static_cast<int>(c.frame)) << c.frame;
        EXPECT_EQ(op->inputContext(0, 2, out).frame(), c.previous) << c.frame;
        EXPECT_EQ(op->inputContext(0, 3, out).frame(), c.next) << c.frame;
    }
}

TEST(StitcherSubInputs, StrideFollowsTheTemporalWindow)
{
    for (int window : {0, 1, 2}) {
        auto graph = makeGraph(1, 10, twoCameraRig(), {{"temporalWindow", std::to_string(window)}});
        StitcherPlugin* op = stitcher(*graph);
        op->doPreValidate();
        op->validate(true);
        // Window 1 gives a stride of 7, and two cameras then need 2 * 7 + 1 = 15 split inputs, the
        // extra one being split input 0.
        EXPECT_EQ(op->inputManager().cameraStride(), 4 * window + 3);
        EXPECT_EQ(op->split_input(0), 2 * (4 * window + 3) + 1);
        EXPECT_EQ(op->split_input(1), -1);
    }
}

// A script's window far beyond the range made 4 * window + 3 overflow: the
// stride stays that of the largest window, and validation names the knob.
TEST(StitcherSubInputs, AWindowBeyondItsRangeFailsNamingTheKnob)
{
    // The values cover one step past the upper limit, far beyond it, a size whose fourfold
    // overflows a 32-bit int, and one below zero.
    for (const char* window : {"3", "100000", "2000000000", "-1"}) {
        auto graph = makeGraph(1, 10, twoCameraRig(), {{"temporalWindow", window}});
        StitcherPlugin* op = stitcher(*graph);
        op->doPreValidate();
        // _validate checks knob ranges only while warps are enabled, so this test also depends on
        // the default of that switch.
        op->validate(true);
        // The largest allowed window is 2, and 4 * 2 + 3 = 11.
        EXPECT_LE(op->inputManager().cameraStride(), 11) << window;
        EXPECT_TRUE(op->hasError()) << window;
        EXPECT_NE(op->errorMessage().find(std::string("temporalWindow ") + window +
                                          " is out of range: it must be from 0 to 2"),
                  std::string::npos)
            << window << ": " << op->errorMessage();
    }
}

} // namespace
