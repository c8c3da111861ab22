// The operator's fixed answers, validation, stereo values and cache keys.
#include "StitcherGraph.h"

#include <Norv/Image/Knob.h>
#include <Norv/Image/OutputContext.h>

#include <Panorama/OutputLayers.h>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace StitcherGraph;
using Quennel::Research::StitcherPlugin;

// Exercises the operator as a host would: built by name from a script, validated in different
// views, and asked for its channels, stereo values and cache key. Graphs come from makeGraph where
// an input is needed, and an operator is fetched per output context where the view matters. The
// view list is shared by the process, so tests that change it set it back to "main" at the end.
TEST(StitcherOperator, EveryNameBuildsTheSameOperator)
{
    registerStitcher();
    for (const char* name : {"S_Stitcher1_0", "VR_MonoStitcher1_0", "S_MonoStitcher1_0"}) {
        Ambrel::Script script;
        script.nodes.push_back({name, "Stitch", {}, {}});
        auto graph = Ambrel::Graph::fromScript(script);
        auto* op = dynamic_cast<StitcherPlugin*>(graph->find("Stitch")->firstOp());
        ASSERT_NE(op, nullptr) << name;
        EXPECT_STREQ(op->Class(), "S_Stitcher1_0");
        EXPECT_STREQ(op->displayName(), "S_Stitcher");
        // rfind with position 0 can match only at the start, so a result of 0 means the help text
        // begins with this heading and sentence.
        EXPECT_EQ(std::string(op->node_help()).rfind("<h3>S_Stitcher 1.0v2</h3><p>Stitch camera images", 0), 0u);
        char buffer[8];
        EXPECT_STREQ(op->input_label(0, buffer), "Source");
    }
}

TEST(StitcherOperator, KnobChangesAreAlwaysHandled)
{
    auto graph = makeGraph(1, 10);
    StitcherPlugin* op = stitcher(*graph);
    // These knobs belong to different groups, yet each is reported as handled, because
    // VectorKnobManager::knobChanged answers true for any knob.
    for (const char* name : {"blendType", "convergenceDepth", "gpuName", "enableWarps", "keyStep"})
        EXPECT_NE(op->knob_changed(op->knob(name)), 0) << name;
}

TEST(StitcherOperator, OutputIsTheChosenFormatWithStitchMapsOnlyInCameraViews)
{
    auto graph = makeGraph(1, 10, twoCameraRig(), {{"outputFormat", "64 32 1"}},
                           {"main", "left", "right", "cam1", "cam2", "cam3"});
    const NI::ChannelSet map = Quennel::Research::getStitchMapChannels();
    struct Case {
        const char* view;
        bool hasMap;
    };
    // Only two cameras in the rig: cam3 is an ordinary view.
    for (const Case& c :
         {Case{"main", false}, Case{"left", false}, Case{"cam1", true}, Case{"cam2", true}, Case{"cam3", false}}) {
        // Each view needs the operator of its own context, since _validate chooses the channels by
        // that context's view.
        auto* op = dynamic_cast<StitcherPlugin*>(
            graph->find("Stitch")->op(NI::OutputContext(1, NI::OutputContext::lookup_view(c.view))));
        // This reads the rig's camera count, without which cam1 and cam2 could not be recognised
        // as camera views.
        op->doPreValidate();
        op->validate(true);
        EXPECT_FALSE(op->hasError()) << op->errorMessage();
        EXPECT_EQ(op->format().width(), 64) << c.view;
        EXPECT_EQ(op->format().height(), 32) << c.view;
        EXPECT_EQ(op->r() - op->x(), 64) << c.view; // the plate is 4 x 2
        EXPECT_EQ(op->t() - op->y(), 32) << c.view;
        EXPECT_TRUE(op->channels().contains(NI::ChannelSet(NI::Mask_RGBA))) << c.view;
        EXPECT_EQ(op->channels().contains(map), c.hasMap) << c.view;
    }
    NI::OutputContext::setViews({"main"});
}

TEST(StitcherStereo, SignedEyeSeparationAndConvergence)
{
    // The views must exist before the graph is made, because the knob values below are looked up
    // from their names.
    NI::OutputContext::setViews({"main", "left", "right"});
    auto graph = makeGraph(1, 10, twoCameraRig(),
                           {{"enableStereo", "true"},
                            {"leftView", std::to_string(NI::OutputContext::lookup_view("left"))},
                            {"rightView", std::to_string(NI::OutputContext::lookup_view("right"))}},
                           {"main", "left", "right"});
    struct Case {
        const char* view;
        float separation;
    };
    // The separation is relative to the rig diameter: 0.065 / 0.3 is about 0.217. The right eye
    // takes the negative value, and a view that is neither eye gets the same sign as the left.
    for (const Case& c : {Case{"left", 0.065f / 0.3f}, Case{"right", -0.065f / 0.3f}, Case{"main", 0.065f / 0.3f}}) {
        auto* op = dynamic_cast<StitcherPlugin*>(
            graph->find("Stitch")->op(NI::OutputContext(1, NI::OutputContext::lookup_view(c.view))));
        op->doPreValidate();
        op->validate(true);
        EXPECT_NEAR(op->stereoKnobs().relativeEyeSeparation(), c.separation, 1e-5) << c.view;
        EXPECT_NEAR(op->stereoKnobs().convergenceAngle(), std::atan(0.00325f), 1e-7);
    }
    NI::OutputContext::setViews({"main"});
}

TEST(StitcherStereo, SwitchingOnCreatesTheEyeViewsAndSeparatesEqualViewKnobs)
{
    // Starting from "main" alone leaves the eye views missing, so the switch has to create them.
    NI::OutputContext::setViews({"main"});
    auto graph = makeGraph(1, 10);
    StitcherPlugin* op = stitcher(*graph);
    EXPECT_EQ(op->knob("leftView")->get_value(), op->knob("rightView")->get_value());
    op->knob("enableStereo")->set_value(1);
    // The change is passed on by hand here, as the views are created in response to it; the
    // lookups below would find nothing earlier.
    op->knob_changed(op->knob("enableStereo"));
    const int left = NI::OutputContext::lookup_view("left"), right = NI::OutputContext::lookup_view("right");
    EXPECT_GT(left, 0);
    EXPECT_GT(right, 0);
    EXPECT_EQ(op->knob("leftView")->get_value(), left);
    EXPECT_EQ(op->knob("rightView")->get_value(), right);
    EXPECT_FALSE(op->knob("eyeSeparation")->flag(NI::Knob::DISABLED));
    // Cosine falloff: the exponent is live, the start angle is not.
    EXPECT_FALSE(op->knob("separationFalloff")->flag(NI::Knob::DISABLED));
    EXPECT_TRUE(op->knob("separationFalloffStartAngle")->flag(NI::Knob::DISABLED));
    NI::OutputContext::setViews({"main"});
}

TEST(StitcherOperator, OldKnobNamesSetTheKnobsTheyName)
{
    // Two of the old names, lambda and resolution, are redirected in VectorKnobManager::knobs. The
    // last one is only given to show that a script containing it still loads.
    auto graph = makeGraph(1, 10, twoCameraRig(),
                           {{"slitSeparation", "0.1"}, {"lambda", "3"}, {"resolution", "0.7"}, {"alphaFeather", "2"}});
    StitcherPlugin* op = stitcher(*graph);
    // The comparison allows a small difference because values such as 0.1 and 0.7 have no exact
    // binary form.
    EXPECT_NEAR(op->knob("eyeSeparation")->get_value(), 0.1, 1e-6);
    EXPECT_NEAR(op->knob("strength")->get_value(), 3.0, 1e-6);
    EXPECT_NEAR(op->knob("vectorDetail")->get_value(), 0.7, 1e-6);
}

TEST(StitcherOperator, EveryStitchSettingChangesTheCacheKey)
{
    auto graph = makeGraph(1, 10);
    StitcherPlugin* op = stitcher(*graph);
    op->validate(true);
    const std::uint64_t before = op->diskCacheHash().value();
    for (const char* name :
         {"convergenceDepth", "blendType", "eyeSeparation", "strength", "warps", "inputProjectionType"}) {
        NI::Knob* k = op->knob(name);
        const double v = k->get_value();
        k->set_value(v + 1);
        // The operator is fetched again after the change, so the hash is taken from one that has
        // the new knob value.
        auto* now = dynamic_cast<StitcherPlugin*>(graph->find("Stitch")->op(NI::OutputContext(1, 1)));
        now->validate(true);
        EXPECT_NE(now->diskCacheHash().value(), before) << name;
        // Restoring the value keeps the changes from adding up, so each knob alone must account
        // for the difference from the first key.
        k->set_value(v);
    }
}

} // namespace
