// The render through the host's graph: identical and shifted pairs, planes
// of some disparity channels, masks and their failures, the disk cache and
// an abort.
#include <unistd.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <filesystem>

#include <Norv/Image/Application.h>
#include <Norv/Image/ImageCache.h>

#include "Base/qnException.h"
#include "DisparityTestGraph.h"
#include "Qir/Testing.h"
#include "TestSupport/ScratchDir.h"

using namespace DisparityTestGraph;
using NI::ChannelSet;

namespace {

const ChannelSet kAll = DisparityGeneratorPlugin::disparityChannels();

bool allZero(const NI::ImagePlane& p)
{
    for (int c = 0; c < p.nComps(); ++c)
        if (maxAbs(p, c) != 0.0)
            return false;
    return true;
}

// Values of the disparity channels that are NaN or infinite.
int notFiniteCount(const NI::ImagePlane& p)
{
    const NI::Box b = p.bounds();
    int notFinite = 0;
    for (int ch = 0; ch < static_cast<int>(kAll.size()); ++ch)
        for (int y = b.y(); y < b.t(); ++y)
            for (int x = b.x(); x < b.r(); ++x)
                notFinite += std::isfinite(p.at(x, y, ch)) ? 0 : 1;
    return notFinite;
}

// With an error: the render failed with it and left the plane zero; without, it
// rendered. Whether it rendered.
bool expectOutcome(DisparityGeneratorPlugin& op, const NI::ImagePlane& p, bool rendered, const char* error)
{
    if (*error) {
        EXPECT_FALSE(rendered);
        EXPECT_EQ(op.errorMessage(), error);
        EXPECT_TRUE(allZero(p));
        return false;
    }
    EXPECT_TRUE(rendered);
    EXPECT_FALSE(op.hasError()) << op.errorMessage();
    return true;
}

} // namespace

TEST(DisparityGeneratorRender, IdenticalViewsGiveZeroVectors)
{
    Graph g({});
    const NI::ImagePlane p = g.render(kAll);
    for (int c = 0; c < 4; ++c)
        EXPECT_LE(maxAbs(p, c), 0.05) << "channel " << c;
}

TEST(DisparityGeneratorRender, RightViewShiftedFivePixelsGivesMinusAndPlusFive)
{
    Graph g({}, {{"shift", "5"}});
    const NI::ImagePlane p = g.render(kAll);
    EXPECT_FALSE(g.op().hasError()) << g.op().errorMessage();
    EXPECT_LE(meanError(p, 0, -5.0), 0.5) << "disparityL.x";
    EXPECT_LE(meanError(p, 2, 5.0), 0.5) << "disparityR.x";
    EXPECT_LE(meanError(p, 1, 0.0), 0.2) << "disparityL.y";
    EXPECT_LE(meanError(p, 3, 0.0), 0.2) << "disparityR.y";
}

// Larger views take more pyramid levels (a couple at 256 x 128, eight at
// 1024 x 512): the shift stays found to a small fraction of a pixel at each,
// in both directions and with the sign of the move.
TEST(DisparityGeneratorRender, ShiftIsFoundAtEveryPyramidDepth)
{
    struct Case {
        int width, height;
        double bound;
    };
    for (const Case& c : {Case{256, 128, 0.1}, Case{512, 256, 0.03}, Case{1024, 512, 0.03}}) {
        Graph g({}, {{"shift", "5"}, {"width", std::to_string(c.width)}, {"height", std::to_string(c.height)}});
        const NI::ImagePlane p = g.render(kAll);
        const std::string at = std::to_string(c.width) + " x " + std::to_string(c.height);
        ASSERT_FALSE(g.op().hasError()) << g.op().errorMessage() << " at " << at;
        EXPECT_LE(meanError(p, 0, -5.0), c.bound) << "disparityL.x at " << at;
        EXPECT_LE(meanError(p, 2, 5.0), c.bound) << "disparityR.x at " << at;
        EXPECT_LE(meanError(p, 1, 0.0), c.bound) << "disparityL.y at " << at;
        EXPECT_LE(meanError(p, 3, 0.0), c.bound) << "disparityR.y at " << at;
    }
}

// On the sphere the source is a lat-long image without a seam; the move is a
// turn about the vertical axis, found in every column of the rows within 30
// degrees of the equator, the seam columns included. (Towards the poles the
// turn about X nearly coincides with the turn about Y in the columns a
// quarter turn from the centre, which leaves those vectors loosely tied.)
TEST(DisparityGeneratorRender, LatlongFindsTheTurnAcrossTheSeam)
{
    Graph same(Knobs{{"inputProjectionType", "Latlong"}});
    const NI::ImagePlane zero = same.render(kAll);
    Graph g({{"inputProjectionType", "Latlong"}}, {{"shift", "5"}});
    const NI::ImagePlane p = g.render(kAll);
    EXPECT_FALSE(g.op().hasError()) << g.op().errorMessage();
    const NI::Box b = p.bounds();
    const int band = b.h() / 6;
    double l = 0, r = 0, ly = 0, seam = 0, still = 0;
    long n = 0, ns = 0;
    for (int y = b.h() / 2 - band; y < b.h() / 2 + band; ++y)
        for (int x = b.x(); x < b.r(); ++x, ++n) {
            l += std::fabs(p.at(x, y, 0) + 5.f);
            r += std::fabs(p.at(x, y, 2) - 5.f);
            ly += std::fabs(p.at(x, y, 1));
            still = std::max(still, static_cast<double>(std::fabs(zero.at(x, y, 0))));
            if (x < b.x() + 3 || x >= b.r() - 3) {
                seam += std::fabs(p.at(x, y, 0) + 5.f);
                ++ns;
            }
        }
    EXPECT_LE(l / n, 0.5);
    EXPECT_LE(r / n, 0.5);
    EXPECT_LE(ly / n, 0.2);
    EXPECT_LE(seam / ns, 0.5) << "columns next to the seam";
    EXPECT_LE(still, 0.05) << "identical views";
}

TEST(DisparityGeneratorRender, PartialChannelSetsTakeTheirVectorChannels)
{
    Graph g({}, {{"shift", "5"}});
    const NI::ImagePlane all = g.render(kAll);
    struct Case {
        ChannelSet channels;
        std::vector<int> from; // vector channel per plane component
    };
    const Case cases[] = {
        {ChannelSet{NI::Chan_DisparityLX}, {0}},
        {ChannelSet{NI::Chan_DisparityRY}, {3}},
        {ChannelSet{NI::Chan_DisparityLX, NI::Chan_DisparityLY}, {0, 1}},
        {ChannelSet{NI::Chan_DisparityRX, NI::Chan_DisparityRY}, {2, 3}},
    };
    for (const Case& c : cases) {
        Graph fresh({}, {{"shift", "5"}});
        const NI::ImagePlane p = fresh.render(c.channels);
        const NI::Box b = p.bounds();
        for (std::size_t k = 0; k < c.from.size(); ++k)
            for (int y = b.y(); y < b.t(); y += 7)
                for (int x = b.x(); x < b.r(); x += 5)
                    ASSERT_FLOAT_EQ(p.at(x, y, static_cast<int>(k)), all.at(x, y, c.from[k]))
                        << c.from[k] << " at " << x << ", " << y;
    }
}

// The render given a packed plane that also holds the Source's channels
// (the host's own planes are planar and hold only what the node makes, but a
// caller may hand it any plane): every pixel of the four disparity channels
// gets the bits of the planar render, in its own component, and red, green,
// blue and alpha stay zero.
TEST(DisparityGeneratorRender, PackedPlaneWithOtherChannelsGetsEveryPixelOfThePlanarRender)
{
    const NI::ImagePlane planar = Graph({}, {{"shift", "5"}}).render(kAll);
    ChannelSet channels(NI::Mask_RGBA);
    channels += kAll;
    Graph g({}, {{"shift", "5"}});
    NI::ImagePlane packed(g.op().info().box(), true, channels);
    g.op().renderPlane(packed);
    ASSERT_FALSE(g.op().hasError()) << g.op().errorMessage();
    ASSERT_EQ(packed.nComps(), 8);
    const NI::Box b = packed.bounds();
    const NI::Channel disparity[] = {NI::Chan_DisparityLX, NI::Chan_DisparityLY, NI::Chan_DisparityRX,
                                     NI::Chan_DisparityRY};
    for (int k = 0; k < 4; ++k) {
        const int z = packed.chanNo(disparity[k]), zp = planar.chanNo(disparity[k]);
        ASSERT_GE(z, 0);
        for (int y = b.y(); y < b.t(); ++y)
            for (int x = b.x(); x < b.r(); ++x)
                ASSERT_EQ(packed.at(x, y, z), planar.at(x, y, zp)) << k << " at " << x << ", " << y;
    }
    for (const NI::Channel c : {NI::Chan_Red, NI::Chan_Green, NI::Chan_Blue, NI::Chan_Alpha})
        EXPECT_EQ(maxAbs(packed, packed.chanNo(c)), 0.0) << c;
    EXPECT_GT(maxAbs(packed, packed.chanNo(NI::Chan_DisparityRX)), 4.0);
}

TEST(DisparityGeneratorRender, SourceAlphaWithoutMaskInputMatches)
{
    Graph g({{"maskWith", "Source Alpha"}}, {{"shift", "5"}, {"alpha", "true"}});
    const NI::ImagePlane p = g.render(kAll);
    EXPECT_FALSE(g.op().hasError()) << g.op().errorMessage();
    EXPECT_LE(meanError(p, 0, -5.0), 0.5);
    EXPECT_LE(meanError(p, 2, 5.0), 0.5);
}

TEST(DisparityGeneratorRender, FetchFailuresNameTheInputAndGiveZeros)
{
    struct Case {
        const char* what;
        Knobs dg, source;
        bool matte;
        std::string message;
    };
    const Case cases[] = {
        {"matte item without a Mask input",
         {{"maskWith", "Matte Alpha"}},
         {{"alpha", "true"}},
         false,
         "Mask is missing"},
        {"source alpha without alpha", {{"maskWith", "Source Alpha"}}, {}, false, "Input Source missing "},
        {"matte alpha on a Mask without alpha", {{"maskWith", "Matte Alpha"}}, {}, true, "Input Mask missing "},
        {"a Mask of another size",
         {{"maskWith", "Matte Alpha"}},
         {},
         true,
         "Mask is 128 x 128 at 0, 0 but Source is 256 x 128 at 0, 0: they must be the same size"},
    };
    for (const Case& c : cases) {
        const Knobs matte = c.message.rfind("Mask is ", 0) == 0 ? Knobs{{"alpha", "true"}, {"width", "128"}} : Knobs{};
        Graph g(c.dg, c.source, c.matte, {"left", "right"}, matte);
        DisparityGeneratorPlugin& op = g.op();
        NI::ImagePlane p(op.info().box(), false, kAll);
        EXPECT_FALSE(op.doRenderPlane(p)) << c.what << ": not cached";
        EXPECT_EQ(op.errorMessage().rfind(c.message, 0), 0u) << c.what << ": " << op.errorMessage();
        EXPECT_TRUE(allZero(p)) << c.what;
    }
    Graph g(Knobs{{"maskWith", "Source Alpha"}});
    DisparityGeneratorPlugin& op = g.op();
    NI::ImagePlane p(op.info().box(), false, kAll);
    op.doRenderPlane(p);
    EXPECT_NE(op.errorMessage().find("alpha"), std::string::npos) << op.errorMessage();
}

// One NaN pixel, or one whose square overflows a float, once made every vector of
// the frame NaN while the render succeeded. Such a pixel in a view or in the mask
// used fails the node naming where it is; one within 1e18 is matched.
TEST(DisparityGeneratorRender, PixelsTheMatchingCannotTakeFailNamingTheFirst)
{
    struct Case {
        const char* what;
        Knobs dg, source;
        const char* error; // empty: matched
    };
    const Case cases[] = {
        {"NaN in the right view",
         {},
         {{"spotNaN", "true"}, {"spotView", "2"}},
         "The right view of Source has 1 pixel (the first at 10, 20) that is NaN, infinite or beyond 1e18: disparity "
         "needs finite values"},
        {"1e30 in the left view",
         {{"inputProjectionType", "Latlong"}},
         {{"spotValue", "1e30"}, {"spotView", "1"}},
         "The left view of Source has 1 pixel (the first at 10, 20) that is NaN, infinite or beyond 1e18: disparity "
         "needs finite values"},
        {"NaN in the alpha used as the mask",
         {{"maskWith", "Source Inverted Alpha"}},
         {{"alpha", "true"}, {"spotNaN", "true"}, {"spotView", "1"}, {"spotInAlpha", "true"}},
         "The left view of Source's alpha has 1 pixel (the first at 10, 20) that is NaN, infinite or beyond 1e18: "
         "disparity needs finite values"},
        {"NaN in an alpha that is not used",
         {},
         {{"alpha", "true"}, {"spotNaN", "true"}, {"spotView", "1"}, {"spotInAlpha", "true"}},
         ""},
        {"-5e17 in the right view", {}, {{"spotValue", "-5e17"}, {"spotView", "2"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Graph g(c.dg, c.source);
        DisparityGeneratorPlugin& op = g.op();
        NI::ImagePlane p(op.info().box(), false, kAll);
        const bool rendered = op.doRenderPlane(p);
        if (!expectOutcome(op, p, rendered, c.error))
            continue;
        EXPECT_EQ(notFiniteCount(p), 0);
    }
}

// Below the smallest pyramid level the plane was once left as it was allocated
// (1e29 to 1e36 and NaN, different each run) with no error, and later zero.
// Such views are matched at their own size: identical ones give vectors near
// zero. Views too thin for the matching window fail naming their size, the
// plane cleared.
TEST(DisparityGeneratorRender, SmallViewsAreMatchedAtTheirSizeAndTooThinOnesFail)
{
    struct Case {
        const char *width, *height, *error; // error empty: matched
    };
    const Case cases[] = {
        {"40", "20", ""},
        {"59", "29", ""},
        {"7", "7", ""},
        {"8", "4", "The views of Source are 8 x 4 pixels: disparity needs views of at least 7 x 7 pixels"},
        {"1", "1", "The views of Source are 1 x 1 pixels: disparity needs views of at least 7 x 7 pixels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.width) + " x " + c.height);
        Graph g({}, {{"shift", "0"}, {"width", c.width}, {"height", c.height}});
        DisparityGeneratorPlugin& op = g.op();
        NI::ImagePlane p(op.info().box(), false, kAll);
        p.writableData();
        const NI::Box b = p.bounds();
        for (int ch = 0; ch < static_cast<int>(kAll.size()); ++ch)
            for (int y = b.y(); y < b.t(); ++y)
                for (int x = b.x(); x < b.r(); ++x)
                    p.writableAt(x, y, ch) = std::numeric_limits<float>::quiet_NaN();
        const bool rendered = op.doRenderPlane(p);
        EXPECT_EQ(notFiniteCount(p), 0);
        if (!expectOutcome(op, p, rendered, c.error))
            continue;
        for (int ch = 0; ch < 4; ++ch)
            EXPECT_LE(maxAbs(p, ch), 0.05) << "channel " << ch;
    }
}

TEST(DisparityGeneratorRender, PlaneWithoutDisparityChannelsIsZeroAndNotCached)
{
    Graph g({}, {{"shift", "5"}});
    DisparityGeneratorPlugin& op = g.op();
    NI::ImagePlane p(op.info().box(), false, ChannelSet(NI::Mask_RGB));
    p.writableData();
    for (int c = 0; c < 3; ++c)
        p.writableAt(0, 0, c) = 1.f;
    EXPECT_FALSE(op.doRenderPlane(p));
    EXPECT_TRUE(allZero(p));
    EXPECT_FALSE(op.hasError());
}

TEST(DisparityGeneratorRender, SecondRenderComesFromTheDiskCacheWithTheInterfaceOn)
{
    const TessimTest::ScratchDir dir("dg-disk-cache-test");
    NI::Image_Cache::mainCache().setDirectory(dir.path());
    NI::Application::setGUIActive(true);
    struct Reset {
        ~Reset()
        {
            NI::Image_Cache::mainCache().setDirectory("");
            NI::Application::setGUIActive(false);
        }
    } reset;
    const NI::ImagePlane first = Graph({}, {{"shift", "5"}}).render(kAll);
    EXPECT_FALSE(std::filesystem::is_empty(dir.path()));
    QirTesting::clearLaunchLog();
    QirTesting::setLaunchLog(true);
    const NI::ImagePlane second = Graph({}, {{"shift", "5"}}).render(kAll);
    QirTesting::setLaunchLog(false);
    EXPECT_TRUE(QirTesting::launchLog().empty()) << "no estimate ran";
    const NI::Box b = first.bounds();
    for (int c = 0; c < 4; ++c)
        for (int y = b.y(); y < b.t(); y += 3)
            for (int x = b.x(); x < b.r(); x += 3)
                ASSERT_EQ(second.at(x, y, c), first.at(x, y, c)) << c << " at " << x << ", " << y;
    EXPECT_LE(meanError(second, 0, -5.0), 0.5);
}

TEST(DisparityGeneratorRender, AbortThrowsBeforeAnyWork)
{
    Graph g({}, {{"shift", "5"}});
    DisparityGeneratorPlugin& op = g.op();
    NI::ImagePlane p(op.info().box(), false, kAll);
    QirTesting::clearLaunchLog();
    QirTesting::setLaunchLog(true);
    op.abort();
    EXPECT_THROW(op.doRenderPlane(p), Quennel::Base::InterruptedException);
    QirTesting::setLaunchLog(false);
    EXPECT_TRUE(QirTesting::launchLog().empty());
    op.clearInterrupts();
}
