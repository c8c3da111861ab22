/*
 * Renders whole images through the operator and compares pixels with known colours, mostly a
 * pattern whose colour encodes the viewing direction, so a wrong turn, flip or face order shows as
 * a colour error. Knobs are set, op() validates, and fetchPlane() fills a plane of the size the op
 * reports. For six-face input the knobs are validated before faces are connected. Other tests
 * follow working memory, channel sets, aborts and the disk cache, where an aborted render must
 * leave neither an error nor an entry. The last one runs a host script from an EXR to the written
 * results.
 */
#include "SphericalTestGraph.h"

#include <MouseRotate/MouseRotateKnob.h>

#include <PluginBase/qirDiskCache.h>

#include "Qir/QirLibrary.h"

#include <Norv/Image/Application.h>
#include <Norv/Image/ImageCache.h>

#include <ambrel/BuiltinNodes.h>
#include <ambrel/Graph.h>
#include <ambrel/ImageFile.h>
#include <ambrel/Render.h>
#include <ambrel/Script.h>

#include <TestSupport/ScratchDir.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

using namespace SphericalTestGraph;
using Quennel::Research::latLongPixelToDirection;

namespace {

// Largest colour difference of the output from the pattern of the
// direction each pixel should show, over the pixels given.
template <class DirectionOf> float worstError(const NI::ImagePlane& p, DirectionOf directionOf)
{
    // Starts at 0, which is also the result for an empty plane, so the tests check the size as
    // well. directionOf gets pixel indices, not positions.
    float worst = 0;
    for (int y = p.box().y(); y < p.box().t(); ++y)
        for (int x = p.box().x(); x < p.box().r(); ++x)
            worst = std::max(worst, maxDifference(rgbAt(p, x, y), patternOf(directionOf(x, y))));
    return worst;
}

// A conversion to a 48-pixel-wide output, from one 64 x 32 panorama or from
// six 16 x 16 faces.
struct ConversionCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> knobs;
    // Chooses six square sources on inputs 0 to 5 instead of one panorama on input 0.
    bool sixFaces;
};
// 48 pixels across six cells make faces of 8 x 8.
const ConversionCase kToSixByOne{
    "lat-long to 6x1", {{"projTypeOutput", "Cubemap"}, {"cubemapPackingOutput", "6x1"}}, false};
const ConversionCase kTurnedLatLong{"lat-long to lat-long", {{"panTiltRollOutput", "{40 0 0}"}}, false};
const ConversionCase kFacesToLatLong{
    "six faces to lat-long", {{"projTypeInput", "Cubemap"}, {"packingTypeInput", "Faces"}}, true};

// The case's graph, its sources of `channels` channels; faces of faceValue
// (the pattern when negative).
Graph conversionGraph(const ConversionCase& c, int channels = 4, float faceValue = -1.f)
{
    // The order matters for six faces: the knobs are set and validated first, so the node is
    // already in face mode when inputs 1 to 5 are connected. The channel count is loaded last,
    // because addSource() sets size and value but leaves channels at the source's default of 4.
    Graph g;
    g.node = std::make_unique<NI::Node>("S_SphericalTransform1_0", "ST");
    for (const auto& k : c.knobs)
        g.set(k.first, k.second);
    // Mode 1 takes the output width from the width knob, not from the input.
    g.set("formatMode", "1");
    g.set("width", "48");
    g.op();
    // faceValue applies to faces alone; a panorama source gets -1, which selects the pattern, so
    // the two lat-long cases ignore the argument.
    for (int face = 0; face < (c.sixFaces ? 6 : 1); ++face)
        g.addSource(face, c.sixFaces ? 16 : 64, c.sixFaces ? 16 : 32, c.sixFaces ? faceValue : -1.f)
            ->loadKnob("channels", std::to_string(channels).c_str());
    return g;
}

// Six face inputs (none connected yet) to a lat-long `width` wide.
Graph facesToLatLong(int width)
{
    // Callers that connect faces run op() in between, so that the face mode is validated before
    // addSource(). A lat-long is half as high as it is wide: 64 gives 32 rows.
    Graph g;
    g.node = std::make_unique<NI::Node>("S_SphericalTransform1_0", "ST");
    g.set("projTypeInput", "Cubemap");
    g.set("packingTypeInput", "Faces");
    g.set("formatMode", "1");
    g.set("width", std::to_string(width));
    return g;
}

} // namespace

TEST(Conversions, LatLongToLatLongWithoutRotationReproducesTheInput)
{
    Graph g = Graph::latLong(64, 32);
    const NI::ImagePlane out = g.render();
    EXPECT_EQ(out.width(), 64);
    EXPECT_EQ(out.height(), 32);
    EXPECT_LT(worstError(out,
                         [](int x, int y) {
                             return latLongPixelToDirection({float(x), float(y)}, 64, 32);
                         }),
              1e-4f);
    EXPECT_EQ(out.at(10, 10, 3), 1.f);
}

TEST(Conversions, LatLongToSixByOneCubeMapLaysOutTheFacesInOrder)
{
    Graph g = Graph::latLong(128, 64);
    g.set("projTypeOutput", "Cubemap");
    g.set("cubemapPackingOutput", "6x1");
    g.set("formatMode", "1");
    g.set("width", "96");
    const NI::ImagePlane out = g.render();
    ASSERT_EQ(out.width(), 96);
    ASSERT_EQ(out.height(), 16);
    EXPECT_LT(worstError(out,
                         [](int x, int y) {
                             // 96 / 6 gives 16-pixel faces. x = 20 is column 4 of face 1, -X, at u
                             // = 4.5 / 8 - 1 = -0.4375; the added half moves the sample to the
                             // pixel's centre.
                             const int face = x / 16;
                             return cubeFaceDirection(face, ((x - face * 16) + 0.5f) / 8.f - 1.f,
                                                      (y + 0.5f) / 8.f - 1.f);
                         }),
              0.01f);
    // Centres: +X red high, -X red low, +Y green high, -Y green low, +Z blue high, -Z blue low.
    EXPECT_GT(out.at(8, 8, 0), 0.95f);
    EXPECT_LT(out.at(24, 8, 0), 0.05f);
    EXPECT_GT(out.at(40, 8, 1), 0.95f);
    EXPECT_LT(out.at(56, 8, 1), 0.05f);
    EXPECT_GT(out.at(72, 8, 2), 0.95f);
    EXPECT_LT(out.at(88, 8, 2), 0.05f);
}

TEST(Conversions, MinusZFaceEqualsANinetyDegreeRectilinearView)
{
    Graph face = Graph::latLong(128, 64);
    face.set("projTypeOutput", "Cubemap");
    face.set("packingTypeOutput", "Faces");
    face.set("cubemapFace", "-Z");
    face.set("formatMode", "1");
    face.set("width", "32");
    Graph view = Graph::latLong(128, 64);
    view.set("projTypeOutput", "Rectilinear");
    view.set("focalOutput", "18");
    // A square sensor of 36 mm at focal 18 sees atan(18 / 18) = 45 degrees to each side, the
    // extent of a cube face, both across and up.
    view.set("sensorOutput", "{36 36}");
    view.set("formatMode", "1");
    view.set("width", "32");
    const NI::ImagePlane a = face.render(), b = view.render();
    ASSERT_EQ(a.width(), 32);
    ASSERT_EQ(a.height(), 32);
    ASSERT_EQ(b.height(), 32);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            EXPECT_NEAR(maxDifference(rgbAt(a, x, y), rgbAt(b, x, y)), 0.f, 1e-5f);
}

TEST(Conversions, ARenderKeepsNoneOfItsWorkingMemoryOnceItIsOver)
{
    // The fetched source, the coordinate maps and the result are freed into the
    // device's pool during the render; only the plane handed out and the op's
    // cached copy of it may stay.
    struct Case {
        const char* projection;
    };
    const Case cases[] = {{"Rectilinear"}, {"Fisheye"}, {"Latlong"}};
    const Qir::Compute::DevicePtr cpu = QirLibrary::GetCurrentCPUContext();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.projection);
        // At 512 x 256 and four floats a pixel the source takes 2,097,152 bytes. The limit below
        // is 1,048,576 for a 256 x 128 lat-long, so a source kept after the render would exceed
        // it.
        Graph g = Graph::latLong(512, 256);
        g.set("projTypeOutput", c.projection);
        g.set("formatMode", "1");
        g.set("width", "256");
        g.op();
        // Taken after op(), so what the first validation allocates is not charged to the render.
        const unsigned long before = cpu->unpooledBytes();
        const NI::ImagePlane out = g.render();
        ASSERT_EQ(out.width(), 256);
        EXPECT_EQ(cpu->memoryPoolBlockCount(), 0u);
        EXPECT_LE(cpu->unpooledBytes(), before + 2 * sizeof(float) * out.width() * out.height() * 4);
        // And the next render still works from an empty pool.
        const NI::ImagePlane again = g.render();
        EXPECT_EQ(again.at(100, 50, 0), out.at(100, 50, 0));
    }
}

TEST(Conversions, CubeFacesToLatLongLeaveAMissingFaceZero)
{
    // The connected faces are a constant 1, so a pixel tells whether its face was found: 1 for a
    // face that is present, 0 for the missing one. The pixels tested lie away from the edges of
    // -X, where filtering could mix the two.
    Graph g = facesToLatLong(64);
    g.op();
    for (int face = 0; face < 6; ++face)
        if (face != 1) // -X unconnected
            g.addSource(face, 16, 16, 1.f);
    const NI::ImagePlane out = g.render();
    ASSERT_EQ(out.width(), 64);
    // -X is a quarter of the width in, +X three quarters.
    EXPECT_EQ(out.at(16, 16, 0), 0.f);
    EXPECT_NEAR(out.at(48, 16, 0), 1.f, 1e-5f);
    EXPECT_NEAR(out.at(32, 16, 0), 1.f, 1e-5f);
    EXPECT_NEAR(out.at(40, 31, 0), 1.f, 1e-5f); // +Y
}

// Faces of different channel sets each show in full: one of four channels among
// faces of three, one of red alone among faces of four, one of five (a second
// group of channels) among faces of three. A face without alpha is opaque; any
// other channel a face lacks is 0 where it shows.
TEST(Conversions, CubeFacesOfDifferentChannelSetsAllShow)
{
    struct Case {
        int face, channels, others;
    };
    for (const Case c : {Case{5, 4, 3}, Case{0, 4, 3}, Case{4, 1, 4}, Case{2, 5, 3}}) {
        SCOPED_TRACE("face " + std::to_string(c.face) + " of " + std::to_string(c.channels) + " channels");
        Graph g = facesToLatLong(64);
        g.op();
        for (int face = 0; face < 6; ++face)
            g.addSource(face, 16, 16, 0.5f)
                ->loadKnob("channels", std::to_string(face == c.face ? c.channels : c.others).c_str());
        // At least four, so alpha is always asked for and its default of 1 can be checked even
        // where a face brings three channels or fewer.
        const NI::ChannelSet rendered = firstChannels(std::max({4, c.channels, c.others}));
        const NI::ImagePlane out = g.render(rendered);
        ASSERT_FALSE(g.op().hasError()) << g.op().errorMessage();
        ASSERT_EQ(out.width(), 64);
        // Gives 1 well inside the odd face, -1 well inside another and 0 near an edge, where
        // filtering may mix faces. For d = (0.2, -0.9, 0.3) the axis is 1 and the sign negative,
        // so the face is 2 * 1 + 1 = 3, and 0.3 < 0.72 puts it clear of the edge.
        const auto insideFace = [&](int x, int y) {
            const auto d = latLongPixelToDirection({float(x), float(y)}, 64, 32);
            const float a[3] = {std::fabs(d[0]), std::fabs(d[1]), std::fabs(d[2])};
            const int axis = int(std::max_element(a, a + 3) - a);
            const int face = 2 * axis + (d[axis] < 0 ? 1 : 0);
            const float second = std::max(a[(axis + 1) % 3], a[(axis + 2) % 3]);
            return face == c.face ? (second < 0.8f * a[axis] ? 1 : 0) : (second < 0.8f * a[axis] ? -1 : 0);
        };
        int mismatches = 0, inside = 0;
        for (int y = 0; y < out.height(); ++y)
            for (int x = 0; x < out.width(); ++x) {
                const int where = insideFace(x, y);
                if (where == 0)
                    continue; // near an edge between faces
                inside += where > 0;
                const NI::ChannelSet has = firstChannels(where > 0 ? c.channels : c.others);
                for (NI::Channel ch : rendered) {
                    const float scale = ch >= NI::Chan_Z ? extraScale(ch) : 1.f;
                    // For depth in a five-channel face this is 0.5 * 1.25 = 0.625. Alpha is 1 both
                    // for a face that has it and for one that lacks it.
                    const float expected = ch == NI::Chan_Alpha ? 1.f : (has.contains(ch) ? 0.5f * scale : 0.f);
                    const float v = out.at(x, y, out.chanNo(ch));
                    // Written as a negated less-than so that a NaN counts as a mismatch too. The
                    // counter goes up on mismatches alone, and the first four are reported.
                    if (!(std::fabs(v - expected) < 1e-4f) && mismatches++ < 4)
                        ADD_FAILURE() << "channel " << ch << " at (" << x << ", " << y << ") is " << v << ", not "
                                      << expected;
                }
            }
        EXPECT_EQ(mismatches, 0);
        // Guards against a pass in which hardly a pixel of the odd face was tested.
        EXPECT_GT(inside, 20);
    }
}

// Six faces cut with an output turn and joined again with the same turn on
// the input give back the panorama: the face turn follows the side's turn
// on both sides.
TEST(Conversions, TurnedFacesOutAndBackReproduceThePanorama)
{
    Graph g = Graph::latLong(128, 64);
    std::vector<std::unique_ptr<NI::Node>> faces;
    for (int face = 0; face < 6; ++face) {
        faces.push_back(std::make_unique<NI::Node>("S_SphericalTransform1_0", ("F" + std::to_string(face)).c_str()));
        NI::Node& f = *faces.back();
        f.setInput(0, g.sources[0].get());
        for (const auto& k : std::vector<std::pair<const char*, std::string>>{{"projTypeOutput", "Cubemap"},
                                                                              {"packingTypeOutput", "Faces"},
                                                                              {"cubemapFace", std::to_string(face)},
                                                                              {"formatMode", "1"},
                                                                              {"width", "48"},
                                                                              {"panTiltRollOutput", "{30 20 10}"}})
            f.loadKnob(k.first, k.second.c_str());
    }
    g.set("projTypeInput", "Cubemap");
    g.set("packingTypeInput", "Faces");
    g.set("panTiltRollInput", "{30 20 10}");
    g.set("formatMode", "1");
    g.set("width", "64");
    // Validates the face mode before the faces are connected. Input 0, which has held the panorama
    // since latLong(), is then replaced by face 0.
    g.op();
    for (int face = 0; face < 6; ++face)
        g.node->setInput(face, faces[face].get());
    const NI::ImagePlane out = g.render();
    ASSERT_EQ(out.width(), 64);
    // The picture is filtered twice, into the faces and out of them, hence more tolerance than for
    // a single copy.
    EXPECT_LT(worstError(out,
                         [](int x, int y) {
                             return latLongPixelToDirection({float(x), float(y)}, 64, 32);
                         }),
              0.02f);
}

TEST(Conversions, CubeFacesWithNoInputAtAllGiveBlack)
{
    Graph g = facesToLatLong(32);
    const NI::ImagePlane out = g.render();
    for (int y = 0; y < out.height(); y += 3)
        for (int x = 0; x < out.width(); x += 3)
            EXPECT_EQ(out.at(x, y, 0), 0.f);
}

// Out and back again: lat-long -> packing -> lat-long for every packing.
TEST(Conversions, CubeMapPackingsRoundTripToLatLong)
{
    for (const char* packing : {"LL-Cross", "6x1", "3x2"}) {
        SCOPED_TRACE(packing);
        Graph there = Graph::latLong(128, 64);
        there.set("projTypeOutput", "Cubemap");
        there.set("cubemapPackingOutput", packing);
        there.set("formatMode", "1");
        // Faces become 96 pixels wide in the cross, 64 in 6x1 and 128 in 3x2, which is finer than
        // the 64-pixel panorama made from them.
        there.set("width", "384");
        there.op();
        NI::Node back("S_SphericalTransform1_0", "Back");
        back.setInput(0, there.node.get());
        std::string error;
        back.loadKnob("projTypeInput", "Cubemap", &error);
        back.loadKnob("cubemapPackingInput", packing, &error);
        back.loadKnob("formatMode", "1", &error);
        back.loadKnob("width", "64", &error);
        auto* op = dynamic_cast<SphericalTransformPlugin*>(back.op(NI::OutputContext()));
        // Must come before info(), because the box it reports sizes the plane.
        op->validate(true);
        NI::ImagePlane out(op->info().box(), false, NI::ChannelSet{NI::Chan_Red, NI::Chan_Green, NI::Chan_Blue});
        op->fetchPlane(out);
        ASSERT_EQ(out.height(), 32);
        EXPECT_LT(worstError(out,
                             [](int x, int y) {
                                 return latLongPixelToDirection({float(x), float(y)}, 64, 32);
                             }),
                  0.02f);
    }
}

TEST(Conversions, ProxyRenderShowsTheSameViewWithFewerPixels)
{
    Graph g = Graph::latLong(256, 128);
    g.set("projTypeOutput", "Rectilinear");
    g.set("panTiltRollOutput", "{20 10 0}");
    g.set("formatMode", "1");
    g.set("width", "64");
    const NI::ImagePlane full = g.render();
    NI::OutputContext proxy;
    // Half scale turns the 64-pixel width into 32, while the angle of view must stay the same.
    proxy.setProxyScale(0.5f, 0.5f);
    const NI::ImagePlane half = g.render(proxy);
    ASSERT_EQ(half.width(), 32);
    for (int y = 0; y < half.height(); y += 5)
        for (int x = 0; x < 32; x += 5) {
            // A proxy pixel covers a 2 x 2 block of the full render: (5, 5) covers (10, 10) to
            // (11, 11), and its centre is the middle of that block.
            std::array<float, 3> mean;
            for (int c = 0; c < 3; ++c)
                mean[c] = 0.25f * (full.at(2 * x, 2 * y, c) + full.at(2 * x + 1, 2 * y, c) +
                                   full.at(2 * x, 2 * y + 1, c) + full.at(2 * x + 1, 2 * y + 1, c));
            EXPECT_LT(maxDifference(rgbAt(half, x, y), mean), 0.01f) << x << "," << y;
        }
}

TEST(Conversions, OutputPanTurnsTheViewTowardsPlusX)
{
    Graph g = Graph::latLong(128, 64);
    g.set("projTypeOutput", "Rectilinear");
    g.set("panTiltRollOutput", "{90 0 0}");
    g.set("formatMode", "1");
    // An odd width puts the centre of pixel 16 exactly in the middle, at 16.5 of 33.
    g.set("width", "33");
    const NI::ImagePlane out = g.render();
    // The centre looks along +X: red high.
    EXPECT_GT(out.at(16, out.height() / 2, 0), 0.98f);
}

TEST(Conversions, LatLongDragTurnsTheGrabbedPointOntoTheMouse)
{
    Graph g = Graph::latLong(128, 64);
    SphericalTransformPlugin& op = g.op();
    // One event object is reused, so modifiers, key, image size and y carry over from the push to
    // the drag and the release.
    Quennel::Research::ViewerEvent e;
    e.state = Quennel::Research::ViewerEvent::kCtrl | Quennel::Research::ViewerEvent::kAlt;
    e.key = 1;
    e.imageWidth = 128;
    e.imageHeight = 64;
    e.what = Quennel::Research::ViewerEvent::ePush;
    e.x = 40;
    e.y = 32;
    ASSERT_TRUE(op.mouseRotateEvent(e));
    e.what = Quennel::Research::ViewerEvent::eDrag;
    // 30 pixels of 128 are a turn of about 84.4 degrees.
    e.x = 70;
    ASSERT_TRUE(op.mouseRotateEvent(e));
    e.what = Quennel::Research::ViewerEvent::eRelease;
    ASSERT_TRUE(op.mouseRotateEvent(e)); // folds the turn into the output knobs
    const NI::ImagePlane out = g.render();
    const auto grabbed = patternOf(latLongPixelToDirection({40, 32}, 128, 64));
    EXPECT_LT(maxDifference(rgbAt(out, 70, 32), grabbed), 0.01f);
}

TEST(Conversions, AbortEndsQuietlyAndRendersAgainLater)
{
    Graph g = Graph::latLong(64, 32);
    SphericalTransformPlugin& op = g.op();
    op.abort();
    NI::ImagePlane plane(op.info().box(), false, NI::ChannelSet{NI::Chan_Red});
    op.fetchPlane(plane);
    EXPECT_FALSE(op.hasError());
    // Taken after the aborted fetch. The later count must exceed it, which shows that the second
    // fetch renders again and does not hand back the aborted result.
    const int rendered = op.renderCount();
    op.clearInterrupts();
    NI::ImagePlane again(op.info().box(), false, NI::ChannelSet{NI::Chan_Red});
    op.fetchPlane(again);
    EXPECT_GT(op.renderCount(), rendered);
    EXPECT_FALSE(op.hasError());
    EXPECT_NEAR(again.at(32, 16, 0), patternOf(latLongPixelToDirection({32, 16}, 64, 32))[0], 1e-4f);
}

TEST(Conversions, OnlyAFinishedRenderGoesToTheDiskCache)
{
    const TessimTest::ScratchDir dir("st-disk-cache");
    NI::Image_Cache::mainCache().setDirectory(dir.path());
    // A named object, so the state it sets lasts until the test returns.
    const NI::Application::ScopedGUIActive gui;
    Graph g = Graph::latLong(32, 16);
    g.set("panTiltRollOutput", "{12 3 0}"); // a hash of its own
    SphericalTransformPlugin& op = g.op();
    const NI::ChannelSet red{NI::Chan_Red};
    op.abort();
    NI::ImagePlane aborted(op.info().box(), false, red);
    op.fetchPlane(aborted);
    EXPECT_FALSE(op.hasError());
    EXPECT_FALSE(Quennel::AmbrelPlugins::isPlaneInDiskCache(red, op.diskCacheHash()));
    op.clearInterrupts();
    NI::ImagePlane done(op.info().box(), false, red);
    op.fetchPlane(done);
    EXPECT_TRUE(Quennel::AmbrelPlugins::isPlaneInDiskCache(red, op.diskCacheHash()));
}

// Inputs of three to seven channels: every channel comes through, red to
// alpha as they do from an RGBA input, and the channels past alpha (scaled
// copies of red, green or blue in the source) as the same scaled copies.
TEST(Conversions, EveryChannelOfAWideInputIsConverted)
{
    const ConversionCase toFisheye{"lat-long to fisheye", {{"projTypeOutput", "Fisheye"}}, false};
    // Errors are checked in here, where the op still exists; the graph is gone once the plane has
    // been returned.
    const auto render = [](const ConversionCase& m, int channels) {
        Graph g = conversionGraph(m, channels);
        NI::ImagePlane plane = g.render(firstChannels(channels));
        EXPECT_FALSE(g.op().hasError()) << g.op().errorMessage();
        return plane;
    };
    for (const ConversionCase* m : {&kToSixByOne, &kTurnedLatLong, &toFisheye, &kFacesToLatLong}) {
        // The four-channel render is the reference for red to alpha at the other channel counts;
        // at 4 it checks that a second graph gives the same pixels.
        const NI::ImagePlane rgba = render(*m, 4);
        for (int n : {3, 4, 5, 7}) {
            SCOPED_TRACE(std::string(m->name) + ", " + std::to_string(n) + " channels");
            const NI::ImagePlane out = render(*m, n);
            ASSERT_EQ(out.box(), rgba.box());
            float extraSum = 0.f;
            int mismatches = 0;
            for (NI::Channel c : firstChannels(n))
                for (int y = out.box().y(); y < out.box().t(); ++y)
                    for (int x = out.box().x(); x < out.box().r(); ++x) {
                        const float v = out.at(x, y, out.chanNo(c));
                        float expected;
                        if (c <= NI::Chan_Alpha) {
                            expected = rgba.at(x, y, rgba.chanNo(c));
                        } else {
                            // Compared within one plane, where red, green and blue have the
                            // indices 0 to 2: depth must be 1.25 times red, and the left
                            // disparities 1.5 times green and 1.75 times blue. The factor survives
                            // only if these channels are filtered with the same weights as the
                            // colours.
                            expected = extraScale(c) * out.at(x, y, extraSource(c));
                            extraSum += v;
                        }
                        if (std::fabs(v - expected) > 1e-5f && mismatches++ < 3)
                            ADD_FAILURE()
                                << "channel " << c << " at (" << x << ", " << y << ") is " << v << ", not " << expected;
                    }
            EXPECT_EQ(mismatches, 0);
            // Keeps a reference that is black throughout from passing.
            EXPECT_GT(rgba.at(24, rgba.box().t() / 2, 1), 0.1f);
            if (n > 4) {
                EXPECT_GT(extraSum, 0.f);
            }
        }
    }
}

// An abort at any point of a render, from the first check to the last one
// before the copy into the plane, ends it without an error and without a
// disk-cache entry; once the aborts stop coming the plane renders and is
// cached. The six-face case also aborts between faces.
TEST(Conversions, AbortAtEveryCheckEndsQuietlyWithoutACacheEntry)
{
    const NI::Application::ScopedGUIActive gui;
    const NI::ChannelSet rgb{NI::Chan_Red, NI::Chan_Green, NI::Chan_Blue};
    for (const ConversionCase* c : {&kToSixByOne, &kTurnedLatLong, &kFacesToLatLong}) {
        SCOPED_TRACE(c->name);
        const TessimTest::ScratchDir dir("st-abort-cache"); // an empty cache for each case
        NI::Image_Cache::mainCache().setDirectory(dir.path());
        Graph g = conversionGraph(*c, 4, 0.5f);
        SphericalTransformPlugin& op = g.op();
        int aborts = 0;
        bool finished = false;
        // Each pass lets the render run to a later check before the abort, until a pass gets
        // through. The bound of 400 ends the loop if that does not happen, and the check of
        // finished then fails.
        for (int polls = 1; polls < 400 && !finished; ++polls) {
            // Clears the abort of the previous pass before the next is armed; the other order
            // could drop the new one.
            op.clearInterrupts();
            op.abortAfter(polls);
            NI::ImagePlane plane(op.info().box(), false, rgb);
            op.fetchPlane(plane);
            EXPECT_FALSE(op.hasError()) << polls << ": " << op.errorMessage();
            // The disk-cache entry is the sign of a finished render, so an aborted render that was
            // cached would end the loop early and could leave too few aborts for the check below.
            finished = Quennel::AmbrelPlugins::isPlaneInDiskCache(rgb, op.diskCacheHash());
            aborts += finished ? 0 : 1;
        }
        op.clearInterrupts();
        EXPECT_TRUE(finished);
        EXPECT_GT(aborts, 3); // the render has several checks of its own
        const NI::ImagePlane out = g.render();
        EXPECT_GT(out.at(24, out.height() / 2, 1), 0.1f);
    }
}

// From a user's side: a lat-long EXR read, converted and written by the host.
TEST(Conversions, HostRenderOfAScriptWritesCubeMapFisheyeAndRectilinearFiles)
{
    // The other tests get this from the Graph constructor, but here Ambrel builds the graph. The
    // built-in nodes supply Read and Write.
    registerClasses();
    Ambrel::registerBuiltinNodes();
    const TessimTest::ScratchDir scratch("st-host-render");
    const std::filesystem::path dir = scratch.path();
    Ambrel::ImageFile file;
    Ambrel::ImageView view;
    view.width = 128;
    view.height = 64;
    // No alpha is written; the pixels below are interleaved in this order, row by row from y = 0.
    view.channels = {"R", "G", "B"};
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 128; ++x) {
            const auto c = patternOf(latLongPixelToDirection({float(x), float(y)}, 128, 64));
            view.pixels.insert(view.pixels.end(), c.begin(), c.end());
        }
    file.views.push_back(view);
    const std::string input = (dir / "pano.exr").string();
    Ambrel::writeImageFile(input, file, Ambrel::SampleType::Float);

    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> knobs;
        // Expected size of the written file. The cube case sets no width and keeps the input's
        // 128, so six faces across make it 128 / 6 = 21.3, or 21 rows.
        int width, height;
        // Direction the output's centre pixel must show.
        NI::Vector3 centre;
    };
    const Case cases[] = {
        {"cube", {{"projTypeOutput", "Cubemap"}, {"cubemapPackingOutput", "6x1"}}, 128, 21, {1, 0, 0}},
        {"fisheye",
         {{"projTypeOutput", "Fisheye"}, {"sensorOutput", "{36 36}"}, {"formatMode", "1"}, {"width", "65"}},
         65,
         65,
         {0, 0, -1}},
        {"rect",
         {{"projTypeOutput", "Rectilinear"}, {"panTiltRollOutput", "{0 90 0}"}, {"formatMode", "1"}, {"width", "65"}},
         65,
         43,
         {0, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ambrel::Script script;
        script.path = (dir / (std::string(c.name) + ".json")).string();
        const std::string output = (dir / (std::string(c.name) + ".exr")).string();
        // A file left from an earlier run would otherwise be read back as if this render had
        // written it.
        std::filesystem::remove(output);
        script.nodes.push_back({"Read", "Pano", {}, {{"file", input}}});
        script.nodes.push_back({"S_SphericalTransform1_0", "ST", {"Pano"}, c.knobs});
        script.nodes.push_back({"Write", "Out", {"ST"}, {{"file", output}}});
        auto graph = Ambrel::Graph::fromScript(script);
        Ambrel::render(*graph, Ambrel::RenderRequest());
        const Ambrel::ImageFile written = Ambrel::readImageFile(output);
        ASSERT_EQ(written.views.size(), 1u);
        const Ambrel::ImageView& v = written.views[0];
        EXPECT_EQ(v.width, c.width);
        EXPECT_EQ(v.height, c.height);
        // The middle of the strip, column 64 of 128, lies between two faces. The cube case
        // therefore looks at column 10, the middle of the first face, which is 21.3 pixels wide
        // and shows +X.
        const int cx = c.name == std::string("cube") ? 10 : v.width / 2;
        const float* px = v.row(v.height / 2) + std::size_t(cx) * v.channels.size();
        const auto expected = patternOf(c.centre);
        // The channels are looked up by name, since an EXR file keeps them in alphabetical order,
        // with blue first.
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(px[v.channelIndex(std::string(1, "RGB"[k]))], expected[k], 0.03f) << k;
    }
}
