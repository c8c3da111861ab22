// The operator: names, help, inputs, knobs, the input requests of a plane
// and the disk-cache key.
#include <gtest/gtest.h>

#include <Norv/Image/Knob.h>
#include <Norv/Image/OutputContext.h>

#include "DisparityTestGraph.h"

using namespace DisparityTestGraph;
using Norv::Image::Knob;

TEST(DisparityGeneratorOperator, NamesAndHelpText)
{
    Graph g({});
    DisparityGeneratorPlugin& op = g.op();
    EXPECT_STREQ(op.Class(), "S_DisparityGenerator1_0");
    EXPECT_STREQ(op.displayName(), "S_DisparityGenerator");
    EXPECT_STREQ(Quennel::Research::disparityGeneratorAlias(), "VR_DisparityGenerator1_0");
    const std::string help = op.node_help();
    // rfind with position 0 can only match at the start, so a result of 0 means the help begins
    // with this text.
    EXPECT_EQ(help.rfind("<h3>S_DisparityGenerator 1.0v2</h3><p>Calculate the disparity vectors between a left, "
                         "right image pair.</p><p><b>Input:</b> Set the left and right views",
                         0),
              0u)
        << help;
    EXPECT_NE(help.find("disparityR matches the right image at each pixel in the left.</p>"), std::string::npos);
}

TEST(DisparityGeneratorOperator, InputsLabelsAndSplits)
{
    Graph g({});
    DisparityGeneratorPlugin& op = g.op();
    char buffer[64] = {0};
    EXPECT_STREQ(op.input_label(0, buffer), "Source");
    EXPECT_STREQ(op.input_label(1, buffer), "Mask");
    EXPECT_STREQ(op.input_label(2, buffer), "Invalid");
    EXPECT_EQ(op.minimum_inputs(), 1);
    EXPECT_EQ(op.maximum_inputs(), 2);
    // Each input is split in three, one per view offset, which gives flat numbers: Source has 0 to
    // 2 and Mask 3 to 5. RequestsFollowTheMaskSource relies on this when it expects 1 and 2 for
    // Source and 4 and 5 for Mask.
    EXPECT_EQ(op.split_input(0), 3);
    Norv::Image::OutputContext ctx;
    EXPECT_EQ(op.inputContext(0, 1, ctx).view(), 1);
    EXPECT_EQ(op.inputContext(0, 2, ctx).view(), 2);
    // Offset 0 keeps the operator's own view, while offsets 1 and 2 select the left and right
    // views.
    EXPECT_EQ(op.inputContext(0, 0, ctx).view(), op.outputContext().view());
}

TEST(DisparityGeneratorOperator, KnobDefaultsRangesAndFlags)
{
    Graph g({});
    DisparityGeneratorPlugin& op = g.op();
    EXPECT_EQ(op.inputProjection(), 0);
    EXPECT_EQ(op.maskWith(), 0);
    EXPECT_FLOAT_EQ(op.vectorDetail(), 0.3f);
    EXPECT_FLOAT_EQ(op.strength(), 1.5f);
    EXPECT_FLOAT_EQ(op.consistency(), 1.f);
    EXPECT_EQ(op.maxIterations(), 32);
    EXPECT_EQ(op.warps(), 4);
    struct Case {
        const char* name;
        const char* label;
        double lo, hi;
    };
    const Case ranged[] = {{"vectorDetail", "Vector Detail", 0.1, 1},
                           {"strength", "Strength", 0, 10},
                           {"consistency", "Consistency", 0, 10},
                           {"maxIterations", "Iterations", 1, 200},
                           {"warps", "Warps", 1, 20}};
    for (const Case& c : ranged) {
        const Knob* k = g.node().knob(c.name);
        // This must be an ASSERT, since the lines after it dereference the knob.
        ASSERT_TRUE(k) << c.name;
        EXPECT_EQ(k->label(), c.label);
        EXPECT_TRUE(k->flags() & Knob::FORCE_RANGE) << c.name;
        EXPECT_DOUBLE_EQ(k->min(), c.lo) << c.name;
        EXPECT_DOUBLE_EQ(k->max(), c.hi) << c.name;
    }
    const Knob* mask = g.node().knob("maskWith");
    ASSERT_TRUE(mask);
    EXPECT_TRUE(mask->flags() & Knob::EARLY_STORE);
    EXPECT_EQ(mask->label(), "Mask");
    const Knob* projection = g.node().knob("inputProjectionType");
    ASSERT_TRUE(projection);
    EXPECT_EQ(projection->tooltip(),
              "Select the input projection.\nChoose 'Latlong'' to impose spherical continuity in the vector "
              "calculation.");
}

TEST(DisparityGeneratorOperator, OldScriptKnobNamesLoad)
{
    // Five knob names that older scripts may hold. All must load without a warning, but only two
    // values are followed further: lambda arrives as strength and resolution as vectorDetail.
    const Knobs old = {
        {"lambda", "2.5"}, {"resolution", "0.5"}, {"minSize", "20"}, {"blur", "1"}, {"nccHalfWindowSize", "3"}};
    Graph g(old);
    EXPECT_TRUE(g.graph->warnings().empty());
    DisparityGeneratorPlugin& op = g.op();
    EXPECT_FLOAT_EQ(op.strength(), 2.5f);
    EXPECT_FLOAT_EQ(op.vectorDetail(), 0.5f);
}

TEST(DisparityGeneratorOperator, ValidationGivesExactlyTheDisparityChannels)
{
    Graph g({});
    DisparityGeneratorPlugin& op = g.op();
    // out_channels() must equal the disparity set exactly, while channels() need only contain it
    // and may hold more.
    EXPECT_EQ(op.out_channels(), DisparityGeneratorPlugin::disparityChannels());
    EXPECT_TRUE(op.channels().contains(DisparityGeneratorPlugin::disparityChannels()));
    EXPECT_EQ(op.info().box().r(), 256);
}

TEST(DisparityGeneratorOperator, RequestsFollowTheMaskSource)
{
    using NI::ChannelSet;
    // One mask setting with the requests it should cause, in order. The matte field tells whether
    // the Mask input is connected, and planeChannels is what the caller asks to have rendered.
    struct Case {
        const char* what;
        const char* mask;
        bool matte;
        ChannelSet planeChannels;
        std::vector<std::pair<int, ChannelSet>> expected; // flat input, channels
    };
    const ChannelSet disparity = DisparityGeneratorPlugin::disparityChannels();
    const ChannelSet rgb(NI::Mask_RGB), rgba(NI::Mask_RGBA), alpha(NI::Mask_Alpha);
    // Source has alpha in all the cases, so the plain rgb requests show that alpha is fetched only
    // when a Source Alpha item needs it. A matte item with no Mask connected still requests just
    // the two Source views here; the missing input is reported later, at render time.
    const Case cases[] = {
        {"no disparity channel", "None", true, rgb, {}},
        {"no mask", "None", true, disparity, {{1, rgb}, {2, rgb}}},
        {"source alpha", "Source Alpha", false, disparity, {{1, rgba}, {2, rgba}}},
        {"source inverted alpha", "Source Inverted Alpha", false, disparity, {{1, rgba}, {2, rgba}}},
        {"matte luminance", "Matte Luminance", true, disparity, {{1, rgb}, {2, rgb}, {4, rgb}, {5, rgb}}},
        {"matte alpha", "Matte Inverted Alpha", true, disparity, {{1, rgb}, {2, rgb}, {4, alpha}, {5, alpha}}},
        {"matte without input", "Matte Alpha", false, disparity, {{1, rgb}, {2, rgb}}},
    };
    for (const Case& c : cases) {
        Graph g({{"maskWith", c.mask}}, {{"alpha", "true"}}, c.matte);
        DisparityGeneratorPlugin& op = g.op();
        NI::RequestList requests;
        op.planInputRequests(op.info().box(), c.planeChannels, 1, requests);
        // The sizes must agree before the loop, which uses the same index for both lists.
        ASSERT_EQ(requests.size(), c.expected.size()) << c.what;
        for (std::size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(static_cast<NI::Op*>(requests[i].input), op.input(c.expected[i].first)) << c.what << " " << i;
            EXPECT_EQ(requests[i].channels, c.expected[i].second) << c.what << " " << i;
            EXPECT_EQ(requests[i].box.r(), op.info().box().r()) << c.what;
        }
    }
}

TEST(DisparityGeneratorOperator, CacheKeyChangesWithEveryKnobInputAndViewCount)
{
    // Each entry moves one knob away from its default, for example vectorDetail from 0.3 to 0.5.
    // The view entries make both views equal, 2 and 2 or 1 and 1, which validation accepts.
    const Knobs changes[] = {{{"inputProjectionType", "Latlong"}},
                             {{"maskWith", "Source Alpha"}},
                             {{"vectorDetail", "0.5"}},
                             {{"strength", "2"}},
                             {{"consistency", "2"}},
                             {{"maxIterations", "10"}},
                             {{"warps", "2"}},
                             {{"leftView", "2"}},
                             {{"rightView", "1"}}};
    Graph base({});
    const NI::Hash key = base.op().diskCacheHash();
    // A fresh graph with the same settings must repeat the key. Without this, a key that differed
    // on every build would pass all the inequality checks below.
    EXPECT_EQ(Graph({}).op().diskCacheHash(), key) << "the same script gives the same key";
    for (const Knobs& k : changes)
        EXPECT_NE(Graph(k).op().diskCacheHash(), key) << k.front().first;
    // These three leave the operator's own knobs alone: a change upstream in Source, a connected
    // Mask, and a third view. The third view leaves the default pair at 1 and 2, so the key can
    // differ through the view count that StereoKnobI::appendHash adds.
    EXPECT_NE(Graph({}, {{"shift", "3"}}).op().diskCacheHash(), key) << "input";
    EXPECT_NE(Graph({}, {}, true).op().diskCacheHash(), key) << "mask input";
    EXPECT_NE(Graph({}, {}, false, {"left", "right", "centre"}).op().diskCacheHash(), key) << "view count";
}
