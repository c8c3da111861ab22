// The operator's names, help, knob table, enable rules, validation and hash.
#include "RayGraph.h"

#include <Norv/Image/Hash.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/OutputContext.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace Norv::Image;
using Ambrel::Ray::RayRender;

namespace {

// Neither lookup result is checked, so a graph passed here needs a node called "Render" and the
// name has to be one of its knobs.
Knob* knobOf(const Ambrel::Graph& g, const char* name) { return g.find("Render")->knob(name); }

TEST(RayRenderKnobs, NamesAndHelp)
{
    auto g = RayGraph::renderGraph({});
    RayRender* op = RayGraph::rayOp(*g);
    // The fatal form ends the test here, because the lines below dereference op.
    ASSERT_NE(op, nullptr);
    EXPECT_STREQ(op->Class(), "S_ZirIvozov1_0");
    EXPECT_EQ(RayRender::secondClassName(), "RI_DedOzeroz1_0");
    EXPECT_STREQ(op->displayName(), "S_RayRender 1.0v2");
    const std::string help = op->node_help();
    // With a start position of 0, rfind() can match only at the beginning, so this is a prefix
    // test and the rest of the help is left to the two searches below.
    EXPECT_EQ(help.rfind("<h3>S_RayRender 1.0v2</h3>Ray-trace renderer for spherical projections", 0), 0u);
    EXPECT_NE(help.find("Viewing camera.  If the camera input"), std::string::npos);
    EXPECT_NE(help.find("root.format or root.proxy_format.</p>"), std::string::npos);
    EXPECT_EQ(op->minimum_inputs(), 3);
    EXPECT_EQ(op->maximum_inputs(), 3);
    // Scratch space handed to input_label(). The checks read the returned pointer, so it makes no
    // difference whether a label is written into the buffer or comes from elsewhere.
    char buffer[64];
    EXPECT_STREQ(op->input_label(0, buffer), "bg");
    EXPECT_STREQ(op->input_label(1, buffer), "obj/scn");
    EXPECT_STREQ(op->input_label(2, buffer), "cam");
}

TEST(RayRenderKnobs, TableInOrderWithLabelsKindsRangesAndFlags)
{
    // One expected knob. A row given as 1, 0 leaves the range unchecked; it does not assert that
    // the knob has no range.
    struct Row {
        const char* name;
        const char* label;
        int kind;
        double lo, hi; // lo > hi: no range
        std::uint64_t flags;
    };
    // Shared by the stereo settings below the switch: they start disabled and force their range.
    // The "stereoScan" switch starts disabled too but has no range to force, so it spells out its
    // own flags.
    const std::uint64_t S = Knob::FORCE_RANGE | Knob::DISABLED;
    // Rows are matched to knobs by position, and the unnamed tabs and text knobs count as well. A
    // knob added to the operator needs its row at the same place, or each later row is compared
    // with the wrong knob.
    const Row rows[] = {
        {"filter", "filter", FILTER_KNOB, 1, 0, 0},
        {"projection_mode", "projection mode", ENUMERATION_KNOB, 1, 0, 0},
        {"projection_mode_conversion", "projection_mode_conversion", ARRAY_KNOB, 1, 0,
         Knob::HIDDEN | Knob::INVISIBLE_FLAG | Knob::DO_NOT_WRITE | Knob::NEVER_DRAW_HANDLES |
             Knob::DO_NOT_SAVE_TO_NODE_PRESET},
        {"stochastic_samples", "stochastic samples", INT_KNOB, 0, 50, Knob::EARLY_STORE},
        {"triangle_intersection_epsilon", "intersection epsilon", FLOAT_KNOB, 0, 0.001, Knob::FORCE_RANGE},
        {"", "MotionBlur", TAB_KNOB, 1, 0, 0},
        {"interpolate_animation", "interpolate animation", BOOL_KNOB, 1, 0, Knob::EARLY_STORE},
        {"samples", "samples", INT_KNOB, 1, 50, Knob::EARLY_STORE},
        {"shutter", "shutter", FLOAT_KNOB, 0, 2, Knob::EARLY_STORE},
        {"shutteroffset", "shutter offset", ENUMERATION_KNOB, 1, 0, Knob::EARLY_STORE},
        {"shuttercustomoffset", "", FLOAT_KNOB, -1, 1, Knob::EARLY_STORE},
        {"uniform_distribution", "uniform distribution", BOOL_KNOB, 1, 0, Knob::EARLY_STORE},
        {"", "AOVs", TAB_KNOB, 1, 0, 0},
        {"output_shader_vectors", "output AOV", BOOL_KNOB, 1, 0, Knob::EARLY_STORE},
        {"AOV_Point", "surface point", CHANNEL_SELECTOR_KNOB, 1, 0, 0},
        {"AOV_Normal", "surface normal", CHANNEL_SELECTOR_KNOB, 1, 0, 0},
        {"AOV_Motion", "motion vector", CHANNEL_SELECTOR_KNOB, 1, 0, Knob::EARLY_STORE},
        {"AOV_Direct_Diffuse", "direct diffuse", CHANNEL_SELECTOR_KNOB, 1, 0, 0},
        {"AOV_Direct_Specular", "direct specular", CHANNEL_SELECTOR_KNOB, 1, 0, 0},
        {"AOV_Reflection", "reflection", CHANNEL_SELECTOR_KNOB, 1, 0, 0},
        {"AOV_Emissive", "emissive", CHANNEL_SELECTOR_KNOB, 1, 0, 0},
        {"", "Camera", TAB_KNOB, 1, 0, 0},
        {"stereoScan", "Stereo Scan Enable", BOOL_KNOB, 1, 0, Knob::EARLY_STORE | Knob::DISABLED},
        {"", " ", TEXT_KNOB, 1, 0, 0},
        {"leftView", "Left View", ONEVIEW_KNOB, 1, 0, S},
        {"", " ", TEXT_KNOB, 1, 0, 0},
        {"rightView", "Right View", ONEVIEW_KNOB, 1, 0, S},
        {"", " ", TEXT_KNOB, 1, 0, 0},
        {"eyeSeparation", "Eye Separation", FLOAT_KNOB, 0, 10, S},
        {"", " ", TEXT_KNOB, 1, 0, 0},
        {"convergenceDistance", "Convergence Distance", FLOAT_KNOB, 0, 100, S},
        {"", " ", TEXT_KNOB, 1, 0, 0},
        {"falloffType", "Falloff Type", ENUMERATION_KNOB, 1, 0, S},
        {"", " ", TEXT_KNOB, 1, 0, 0},
        {"separationFalloffStartAngle", "Start Angle", FLOAT_KNOB, 0, 90, S},
        {"", " ", TEXT_KNOB, 1, 0, 0},
        {"separationFalloffExponent", "Falloff Exponent", FLOAT_KNOB, 0, 2, S},
        {"eyeConvergence", "", OBSOLETE_KNOB, 1, 0, 0},
        {"separationFalloff", "", OBSOLETE_KNOB, 1, 0, 0},
        {"convergenceFallOff", "", OBSOLETE_KNOB, 1, 0, 0},
    };
    auto g = RayGraph::renderGraph({});
    const auto& knobs = g->find("Render")->knobs();
    // Fatal on purpose: the loop indexes rows by the knob count, so a longer knob list would read
    // past the end of the table.
    ASSERT_EQ(knobs.size(), sizeof(rows) / sizeof(rows[0]));
    // SLIDER is left out: the host gives it to every ranged number knob.
    const std::uint64_t checked = Knob::FORCE_RANGE | Knob::DISABLED | Knob::EARLY_STORE | Knob::HIDDEN |
                                  Knob::INVISIBLE_FLAG | Knob::DO_NOT_WRITE | Knob::NEVER_DRAW_HANDLES |
                                  Knob::DO_NOT_SAVE_TO_NODE_PRESET;
    for (std::size_t i = 0; i < knobs.size(); ++i) {
        const Knob* k = knobs[i];
        const Row& r = rows[i];
        // The index is part of the trace because several rows share an empty name and the label "
        // ", which would otherwise look alike in a failure.
        SCOPED_TRACE(std::to_string(i) + " " + r.name + r.label);
        EXPECT_EQ(k->name(), r.name);
        EXPECT_EQ(k->label(), r.label);
        EXPECT_EQ(k->kind(), r.kind);
        if (r.lo <= r.hi) {
            EXPECT_TRUE(k->hasRange());
            EXPECT_DOUBLE_EQ(k->min(), r.lo);
            EXPECT_DOUBLE_EQ(k->max(), r.hi);
        }
        // Flags outside the mask are dropped before comparing. A row that uses a further flag must
        // also have it added to the mask, or the comparison can never succeed.
        EXPECT_EQ(k->flags() & checked, r.flags);
    }
}

TEST(RayRenderKnobs, DefaultsAndTooltips)
{
    auto g = RayGraph::renderGraph({});
    struct Case {
        const char* name;
        const char* text;
    };
    // Expected values are in script form, where text containing spaces stands in braces, as in
    // "{render camera}", while a single word such as "Cosine" stands bare.
    const Case defaults[] = {{"projection_mode", "{render camera}"},
                             {"projection_mode_conversion", "{0 1 3 4}"},
                             {"stochastic_samples", "0"},
                             {"samples", "1"},
                             {"shutter", "0.5"},
                             {"eyeSeparation", "0.065"},
                             {"convergenceDistance", "100"},
                             {"falloffType", "Cosine"},
                             {"separationFalloffExponent", "1"},
                             {"separationFalloffStartAngle", "0"},
                             {"stereoScan", "false"},
                             {"AOV_Point", "none"}};
    for (const Case& c : defaults)
        EXPECT_EQ(knobOf(*g, c.name)->toScript(), c.text) << c.name;
    // The knob's value is narrowed to float before the comparison, and memcpy reads its bits
    // without breaking the aliasing rules. Comparing bits pins the exact float, where a tolerance
    // would let a slightly different default pass.
    float eps = static_cast<float>(knobOf(*g, "triangle_intersection_epsilon")->get_value());
    std::uint32_t bits;
    std::memcpy(&bits, &eps, sizeof bits);
    EXPECT_EQ(bits, 0x38114a6bu);
    // The operator's own copy has to agree with the knob, so the default cannot be changed in one
    // place only.
    EXPECT_FLOAT_EQ(RayGraph::rayOp(*g)->triangleEpsilon(), eps);

    // These tooltips are compared in full, down to the spacing, so an edit to the operator's text
    // has to be repeated here. The projection mode tooltip is checked only by its opening words.
    EXPECT_EQ(knobOf(*g, "falloffType")->tooltip(),
              "Set the type of eye separation falloff model. Use 'None' to keep  the same eye separation along all "
              "latitude values. Use 'Linear' to set a linear decay starting at the given start falloff angle value. "
              "Use 'Cosine' to set a cosine decay according to the given exponent. ");
    EXPECT_EQ(knobOf(*g, "interpolate_animation")->tooltip(),
              "Interpolate between keyframes of animation during the shutter apperture.It can cause deviation from "
              "the motion, but it can help to decrease the number keyframes and stochastic samples needed.");
    EXPECT_EQ(knobOf(*g, "projection_mode")->tooltip().rfind("The projection modes are:\nPerspective:", 0), 0u);
    EXPECT_EQ(knobOf(*g, "leftView")->tooltip(), "Set the output left view.");
    EXPECT_EQ(knobOf(*g, "samples")->tooltip(),
              "Number of keyframes used to reconstruct motion blur during the shutter aperture.");
}

// A snapshot of five knobs. The views flag is read from "leftView" alone and the separation flag
// from "eyeSeparation" alone; the other stereo knobs are not looked at.
struct EnableState {
    bool stereoScan, views, separation, startAngle, exponent;
};

// The initialiser fills the struct by position and all members are bool, so this order must follow
// the declaration; a swap would still compile and mix up the results.
EnableState enabledIn(const Ambrel::Graph& g)
{
    return {knobOf(g, "stereoScan")->isEnabled(), knobOf(g, "leftView")->isEnabled(),
            knobOf(g, "eyeSeparation")->isEnabled(), knobOf(g, "separationFalloffStartAngle")->isEnabled(),
            knobOf(g, "separationFalloffExponent")->isEnabled()};
}

TEST(RayRenderKnobs, EnableRules)
{
    // The sets are an ordered list in which a name may occur twice. "stereo off" needs this, since
    // it writes 1 and then 0 to the same knob.
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, double>> sets;
        EnableState want;
    };
    // The expected flags follow three inputs. Stereo can be switched on only in the spherical
    // mode, index 2; the views and separation also need the switch on; the falloff type then picks
    // the angle for Linear, the exponent for Cosine and neither for None. "stereo on" sets no
    // falloff type, so it gets the default Cosine and its exponent. In "back to perspective" the
    // switch is still 1, yet everything is disabled.
    const Case cases[] = {
        {"new node", {}, {false, false, false, false, false}},
        {"spherical", {{"projection_mode", 2}}, {true, false, false, false, false}},
        {"stereo on", {{"projection_mode", 2}, {"stereoScan", 1}}, {true, true, true, false, true}},
        {"linear", {{"projection_mode", 2}, {"stereoScan", 1}, {"falloffType", 1}}, {true, true, true, true, false}},
        {"none", {{"projection_mode", 2}, {"stereoScan", 1}, {"falloffType", 0}}, {true, true, true, false, false}},
        {"back to perspective",
         {{"projection_mode", 2}, {"stereoScan", 1}, {"projection_mode", 0}},
         {false, false, false, false, false}},
        {"stereo off",
         {{"projection_mode", 2}, {"stereoScan", 1}, {"stereoScan", 0}},
         {true, false, false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own graph, so knob values from one case cannot affect the next.
        auto g = RayGraph::renderGraph({});
        RayRender* op = RayGraph::rayOp(*g);
        // Stands in for the panel being opened. The "new node" case sets nothing, so this call is
        // the only event it sees.
        op->knob_changed(Knob::showPanel);
        // The test does not call knob_changed() after these writes, so the enable state has to
        // follow from set_value() itself.
        for (auto& [name, value] : c.sets)
            knobOf(*g, name)->set_value(value);
        EnableState s = enabledIn(*g);
        EXPECT_EQ(s.stereoScan, c.want.stereoScan);
        EXPECT_EQ(s.views, c.want.views);
        EXPECT_EQ(s.separation, c.want.separation);
        EXPECT_EQ(s.startAngle, c.want.startAngle);
        EXPECT_EQ(s.exponent, c.want.exponent);
        // The call must return 1 even for "samples", a knob that no enable rule in this table
        // depends on.
        EXPECT_EQ(op->knob_changed(knobOf(*g, "samples")), 1);
    }
}

TEST(RayRenderKnobs, StereoCreatesTheLeftAndRightViews)
{
    // The view list is static and outlives a graph. It is cut down to "main" here so that "left"
    // is unknown at the start, and again at the end so that the new views do not reach later
    // tests.
    OutputContext::setViews({"main"});
    auto g = RayGraph::renderGraph({{"projection_mode", "spherical"}});
    ASSERT_EQ(OutputContext::lookup_view("left"), -1);
    knobOf(*g, "stereoScan")->set_value(1);
    int left = OutputContext::lookup_view("left"), right = OutputContext::lookup_view("right");
    // A failed lookup gives -1, so these checks show that both views now exist before their
    // numbers are compared with the knobs.
    ASSERT_GT(left, 0);
    ASSERT_GT(right, 0);
    EXPECT_EQ(knobOf(*g, "leftView")->get_value(), left);
    EXPECT_EQ(knobOf(*g, "rightView")->get_value(), right);
    // Views already chosen apart are kept.
    knobOf(*g, "leftView")->set_value(1);
    // Switching off and on repeats the event that filled in the views the first time; the left
    // view chosen by hand must survive it.
    knobOf(*g, "stereoScan")->set_value(0);
    knobOf(*g, "stereoScan")->set_value(1);
    EXPECT_EQ(knobOf(*g, "leftView")->get_value(), 1);
    OutputContext::setViews({"main"});
}

TEST(RayRenderKnobs, ObsoleteNamesSetTheExponentOrNothing)
{
    struct Case {
        const char* knob;
        double exponent;
    };
    // Each old name is given 0.25. The first two pass it on to the exponent, while
    // "convergenceFallOff" is accepted without effect and leaves the exponent at its default of 1.
    for (const Case& c :
         {Case{"eyeConvergence", 0.25}, Case{"separationFalloff", 0.25}, Case{"convergenceFallOff", 1}}) {
        auto g = RayGraph::renderGraph({{c.knob, "0.25"}});
        EXPECT_DOUBLE_EQ(knobOf(*g, "separationFalloffExponent")->get_value(), c.exponent) << c.knob;
    }
}

TEST(RayRenderKnobs, MotionVectorTypeAndOutputChannels)
{
    struct Case {
        const char* vectors;
        const char* motion;
        int type;
    };
    // All four combinations of the switch and the motion layer. The type becomes 3 only when the
    // switch is on and a layer is chosen; either one alone gives 0.
    const Case cases[] = {{"false", "none", 0},
                          {"false", "{forward.u forward.v forward.w}", 0},
                          {"true", "none", 0},
                          {"true", "{forward.u forward.v forward.w}", 3}};
    for (const Case& c : cases) {
        auto g = RayGraph::renderGraph(
            {{"output_shader_vectors", c.vectors}, {"AOV_Motion", c.motion}, {"AOV_Point", "{P.x P.y P.z}"}});
        RayRender* op = RayGraph::rayOp(*g);
        // The type and the channel set are read after validate(), once the knob values have been
        // taken in.
        op->validate(true);
        EXPECT_EQ(op->motionVectorType(), c.type) << c.vectors << " " << c.motion;
        // The AOV channels are output channels whatever "output_shader_vectors" says.
        EXPECT_TRUE(op->channels().contains(getChannel("P.x")));
        EXPECT_TRUE(op->channels().contains(getChannel("P.z")));
        // The motion layer is an output channel whenever one is chosen, so the second case expects
        // forward.u although its type is 0. The std::string makes this a comparison of text and
        // not of pointers.
        EXPECT_EQ(op->channels().contains(getChannel("forward.u")), std::string(c.motion) != "none");
    }
}

TEST(RayRenderKnobs, ValidateStoresTheProjectionCode)
{
    // Menu index to stored code: indices 0 and 1 map to themselves, 2 gives 3 and 3 gives 4, so
    // code 2 is never produced. The same four numbers are the default of
    // "projection_mode_conversion".
    const int want[] = {0, 1, 3, 4};
    for (int index = 0; index < 4; ++index) {
        auto g = RayGraph::renderGraph({{"projection_mode", std::to_string(index)}});
        RayRender* op = RayGraph::rayOp(*g);
        op->validate(true);
        EXPECT_EQ(op->renderProjectionMode(), want[index]);
        // The static conversion must give the same code that validate() stored in the operator.
        EXPECT_EQ(RayRender::projectionCode(index), want[index]);
    }
}

TEST(RayRenderKnobs, ViewsHashApart)
{
    auto g = RayGraph::renderGraph({}, {}, {"left", "right"});
    // Both operators come from one graph with the same knobs and the same frame; only the view
    // number differs. Equal hashes would let a result stored by hash for one view be taken for the
    // other's.
    RayRender* left = RayGraph::rayOp(*g, 1, 1);
    RayRender* right = RayGraph::rayOp(*g, 1, 2);
    left->validate(true);
    right->validate(true);
    EXPECT_NE(left->hash(), right->hash());
    OutputContext::setViews({"main"});
}

} // namespace
