// The operator: names, pass-through of rig views, the blend of the others,
// the format check, hashes per view, aborts, failures and kernel registration.
#include <gtest/gtest.h>

#include "BlenderTestGraph.h"

#include <Norv/Image/Knob.h>

#include "PluginBase/qirDiskCache.h"
#include "Qir/Testing.h"

using namespace BlenderTestGraph;

namespace {

// main is the blended view. The three cams become the rig views through the default fallback to
// the "cams" preset.
const std::vector<std::string> kViews{"main", "cam1", "cam2", "cam3"};

// The alpha-weighted average of the views at column x.
float expectedBlend(const std::vector<int>& views, int x, NI::Channel c, int width)
{
    // Two views with alphas 0.25 and 0.75 and colours 1 and 0 give 0.25 / 1 = 0.25. At least one
    // view needs an alpha above zero at the column, or the division has no meaning.
    double sum = 0, weight = 0;
    for (int v : views) {
        const double a = ViewSource::value(v, x, NI::Chan_Alpha, width);
        sum += a * ViewSource::value(v, x, c, width);
        weight += a;
    }
    return static_cast<float>(sum / weight);
}

// Looks the plane up under the operator's own hash, so a hit stands for this output view and these
// knob values.
bool cached(Blender& b, const NI::ChannelSet& channels)
{
    return Quennel::AmbrelPlugins::isPlaneInDiskCache(channels, b.diskCacheHash());
}

} // namespace

TEST(BlenderOperator, NamesHelpAndTheAliasBuildTheSameOperator)
{
    // The node is created by its alias, yet Class() must still report the main name.
    Graph g(kViews, {}, {}, "", "VR_Blender1_0");
    Blender& b = g.op();
    EXPECT_STREQ(b.Class(), "S_Blender1_0");
    EXPECT_STREQ(b.displayName(), "S_Blender");
    EXPECT_EQ(std::string(b.node_help()).rfind("<h3>S_Blender 1.0v2</h3><p>Blend input views", 0), 0u);
    char buffer[64];
    EXPECT_STREQ(b.input_label(0, buffer), "Source");
    const char* const knobs[] = {"rigViews",       "knobEnabler",  "viewsPresets",
                                 "manualOverride", "outputFormat", "blendType"};
    for (const char* k : knobs)
        EXPECT_NE(b.knob(k), nullptr) << k;
    EXPECT_TRUE(b.knob("knobEnabler")->flag(NI::Knob::HIDDEN));
    EXPECT_TRUE(b.knob("viewsPresets")->flag(NI::Knob::HIDDEN));
    EXPECT_FALSE(b.knob("rigViews")->flag(NI::Knob::HIDDEN));
}

TEST(BlenderOperator, ARigViewIsItsSourceViewAndIsNotCached)
{
    DiskCache cache("rigview");
    // The blend type is set to show that it has no say in a pass-through. The pixels are compared
    // exactly, since they are fetched and not computed.
    Graph g(kViews, {{"blendType", "Multi-Band"}});
    g.prepared();
    Blender& cam2 = g.prepared("cam2");
    const NI::ImagePlane plane = Graph::render(cam2);
    ASSERT_EQ(plane.width(), 32);
    const int v = Graph::view("cam2");
    for (int x = 0; x < 32; ++x)
        for (int z = 0; z < 4; ++z)
            ASSERT_EQ(plane.at(x, 3, z), ViewSource::value(v, x, NI::Channel(NI::Chan_Red + z), 32)) << x << " " << z;
    // An empty cache directory shows more than the missed lookup: nothing was written under
    // another hash either.
    EXPECT_FALSE(cached(cam2, NI::Mask_RGBA));
    EXPECT_TRUE(cache.empty());
    EXPECT_FALSE(cam2.hasError());
}

TEST(BlenderOperator, ARigViewOfAnotherFormatKeepsItsOwnFormat)
{
    Graph g(kViews, {}, {{"wide", "cam2"}});
    g.prepared();
    Blender& cam2 = g.prepared("cam2");
    EXPECT_EQ(cam2.format().width(), 64);
    const NI::ImagePlane plane = Graph::render(cam2);
    const int v = Graph::view("cam2");
    // Columns 40 and 63 lie beyond the 32 columns of the other views, so a pass-through cropped to
    // the common format would fail here.
    for (int x : {0, 40, 63})
        EXPECT_EQ(plane.at(x, 1, 3), ViewSource::value(v, x, NI::Chan_Alpha, 32)) << x;
}

TEST(BlenderOperator, OtherViewsAreTheAlphaBlendInTheOutputFormat)
{
    DiskCache cache("blend");
    Graph g(kViews, {{"outputFormat", "32 8 1"}});
    Blender& main = g.prepared();
    EXPECT_EQ(main.format().width(), 32);
    const NI::ImagePlane plane = Graph::render(main);
    ASSERT_FALSE(main.hasError()) << main.errorMessage();
    const std::vector<int> rig{Graph::view("cam1"), Graph::view("cam2"), Graph::view("cam3")};
    // Only the three colours are compared, with a tolerance, because the expected value is summed
    // in another precision and order than the engine's.
    for (int x = 0; x < 32; ++x)
        for (int z = 0; z < 3; ++z)
            EXPECT_NEAR(plane.at(x, 2, z), expectedBlend(rig, x, NI::Channel(NI::Chan_Red + z), 32), 1e-5)
                << x << " " << z;
    // The counterpart of the rig view test: a blended plane does go to the disk cache.
    EXPECT_TRUE(cached(main, NI::Mask_RGBA));
}

TEST(BlenderOperator, ARigViewWithoutBlueIsLeftOutOfTheBlend)
{
    Graph g(kViews, {}, {{"noBlue", "cam2"}});
    Blender& main = g.prepared();
    const NI::ImagePlane plane = Graph::render(main);
    ASSERT_FALSE(main.hasError()) << main.errorMessage();
    // The view drops out as a whole. It still has red, but its red must not count, so the expected
    // average runs over cam1 and cam3 alone.
    const std::vector<int> rest{Graph::view("cam1"), Graph::view("cam3")};
    for (int x = 0; x < 32; ++x)
        EXPECT_NEAR(plane.at(x, 0, 0), expectedBlend(rest, x, NI::Chan_Red, 32), 1e-5) << x;
}

TEST(BlenderOperator, TheBlendDoesNotDependOnTheRigsCameras)
{
    Graph plain(kViews, {});
    // The camera count matches the three cams, so both graphs end up with the same rig views: one
    // through the metadata, the other through the preset. Only the camera settings differ, and the
    // planes must agree exactly.
    Graph turned(kViews, {}, {},
                 "vr/rig/numberOfCameras = 3\\nvr/camera1/rotation = 0 90 0\\nvr/camera2/rotation = 30 0 0\\n"
                 "vr/camera2/projection = 1\\nvr/camera3/focalLength = 3");
    const NI::ImagePlane a = Graph::render(plain.prepared());
    const NI::ImagePlane b = Graph::render(turned.prepared());
    for (int x = 0; x < 32; ++x)
        for (int z = 0; z < 4; ++z)
            ASSERT_EQ(a.at(x, 1, z), b.at(x, 1, z)) << x << " " << z;
}

TEST(BlenderOperator, ViewsOfAnotherFormatAreReportedOnceEachWhenTheyHaveRgba)
{
    struct Case {
        Knobs source;
        std::vector<std::string> errors;
    };
    // cam1 is the first complete view and so the reference; cam2 is wider and cam3 matches it,
    // which leaves one message.
    const Case cases[] = {
        {{{"wide", "cam2"}}, {"View 'cam2' differs in format from the others"}},
        // Without alpha the view is not compared.
        {{{"wide", "cam3"}, {"noAlpha", "cam3"}}, {}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        Graph g(kViews, {}, c.source);
        Blender& b = g.prepared();
        // The check belongs to validation, so no render is needed. Comparing the whole list also
        // catches a message given twice.
        EXPECT_EQ(b.log().errors, c.errors);
    }
}

TEST(BlenderOperator, EachOutputViewHasItsOwnHash)
{
    DiskCache cache("views");
    // left is not a camera name, so it is blended just like main, from the same cams.
    Graph g({"main", "left", "cam1", "cam2"}, {});
    Blender& main = g.prepared("main");
    Blender& left = g.prepared("left");
    EXPECT_NE(main.hash().value(), left.hash().value());
    Graph::render(main);
    EXPECT_TRUE(cached(main, NI::Mask_RGBA));
    // main is already cached at this point; if the two views shared a hash, left would be found as
    // well.
    EXPECT_FALSE(cached(left, NI::Mask_RGBA));
    Graph::render(left);
    EXPECT_TRUE(cached(left, NI::Mask_RGBA));
}

TEST(BlenderOperator, AnAbortLeavesNoErrorAndNoCacheEntry)
{
    DiskCache cache("abort");
    Graph g(kViews, {{"outputFormat", "32 8 1"}, {"blendType", "Multi-Band"}});
    Blender& main = g.prepared();
    main.abortAfter(2);
    // The returned plane is not looked at: an interrupted render promises no pixels, only that it
    // sets no error and stores nothing.
    Graph::render(main);
    EXPECT_FALSE(main.hasError()) << main.errorMessage();
    main.clearInterrupts();
    EXPECT_FALSE(cached(main, NI::Mask_RGBA));
    EXPECT_TRUE(cache.empty());
}

TEST(BlenderOperator, NoUsableRigViewIsTheNodesErrorWithAZeroPlane)
{
    struct Case {
        std::vector<std::string> views;
        Knobs source;
        const char* error;
    };
    // In turn: an empty rig set, a set whose only view lacks a colour, and a colour view without
    // alpha. The third fails although cam1 alone could be blended.
    const Case cases[] = {
        {{"main", "left", "right"}, {}, "No rig views to blend"},
        {{"main", "cam1"}, {{"noBlue", "cam1"}}, "No rig view to blend has red, green and blue"},
        // It failed as "The blend of the rig views failed", naming nothing.
        {{"main", "cam1", "cam2"},
         {{"noAlpha", "cam2"}},
         "Rig view 'cam2' has no alpha: the blend weighs each view by its alpha"},
    };
    DiskCache cache("failure");
    for (const Case& c : cases) {
        Graph g(c.views, {}, c.source);
        Blender& main = g.prepared();
        NI::ImagePlane plane(NI::Box(0, 0, 32, 8), false, NI::Mask_RGBA);
        plane.writableData();
        // The plane starts at 7 in all 32 * 8 * 4 = 1024 floats, so the zeros found below must
        // come from the render.
        std::fill(plane.writableData(), plane.writableData() + 32 * 8 * 4, 7.f);
        main.renderPlane(plane);
        // rfind from position 0 is a prefix test; the first message goes on after the expected
        // words.
        EXPECT_EQ(main.errorMessage().rfind(c.error, 0), 0u) << main.errorMessage();
        EXPECT_EQ(plane.at(5, 5, 0), 0.f);
        EXPECT_EQ(plane.at(5, 5, 3), 0.f);
        EXPECT_FALSE(cached(main, NI::Mask_RGBA));
    }
    // No Source at all.
    registerClasses();
    Ambrel::Script script;
    script.views = {"main", "cam1", "cam2"};
    script.nodes.push_back({"S_Blender1_0", "Blend", {""}, {}});
    const std::unique_ptr<Ambrel::Graph> unconnected = Ambrel::Graph::fromScript(script);
    auto* b = dynamic_cast<Blender*>(unconnected->find("Blend")->op(NI::OutputContext(1, Graph::view("main"))));
    ASSERT_NE(b, nullptr);
    b->doPreValidate(nullptr, nullptr);
    // Pre-validation has written cam1 and cam2 to the rigViews knob. The operator is asked for
    // again so that the calls below use one that carries this set.
    b = dynamic_cast<Blender*>(unconnected->find("Blend")->op(NI::OutputContext(1, Graph::view("main"))));
    NI::ImagePlane plane(NI::Box(0, 0, 4, 4), false, NI::Mask_RGBA);
    b->validate(true);
    b->renderPlane(plane);
    // cam1 has the lower view index, so it is checked first and named, although cam2 has no input
    // either.
    EXPECT_EQ(b->errorMessage(), "Rig view 'cam1' has no input");
    EXPECT_EQ(plane.at(1, 1, 0), 0.f);
    // The cache directory is shared by the cases above, so this covers those failures too.
    EXPECT_TRUE(cache.empty());
}

TEST(BlenderOperator, ASecondNodeRegistersNoKernel)
{
    Graph first(kViews, {});
    // Creating the operator is what registers the kernels, so this must come before the total is
    // read.
    first.op();
    EXPECT_EQ(Quennel::Research::BlenderKernels::registrarCount(), 75);
    EXPECT_EQ(Quennel::Research::BlenderKernels::variantCount(), 1784);
    const int before = QirTesting::totalRegistrations();
    // The total counts for the whole process and may include registrations from elsewhere, hence
    // no exact number.
    EXPECT_GE(before, 1784);
    Graph second(kViews, {});
    second.op();
    // Two repeats are covered, the second node's constructor and this direct call, and neither may
    // raise the total.
    Quennel::Research::BlenderKernels::registerPrecompiledKernels();
    EXPECT_EQ(QirTesting::totalRegistrations(), before);
}
