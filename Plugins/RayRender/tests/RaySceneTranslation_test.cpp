// The render set-up: the request's channel plan, the scene build, the mesh and
// channel-map caches, the instances and the material walk.
#include "RayGraph.h"

#include <RayRender/RayCoordinateShaders.h>
#include <RayRender/RayInstance.h>
#include <RayRender/RayMaterialTranslation.h>

#include <Ray/qnRayMesh.h>

#include <Norv/Image/Channel.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace Norv::Image;
using namespace Ambrel::Ray;
namespace QR = Quennel::Ray;

namespace {

// Copies the three slots into a vector so that a failure prints the numbers. A null map gives an
// empty vector, which stays distinct from an existing map of three zeros.
std::vector<int> mapOf(const QR::ChannelMap* m)
{
    return m ? std::vector<int>{m->channels[0], m->channels[1], m->channels[2]} : std::vector<int>{};
}

// Stops after request(), so the channel plan exists but prepareRender() has not run. The caller
// has to keep the graph while it uses the returned pointer.
RayRender* requested(Ambrel::Graph& g, const ChannelSet& channels)
{
    RayRender* op = RayGraph::rayOp(g);
    op->validate(true);
    op->request(0, 0, 8, 4, channels, 1);
    return op;
}

// Moves an existing operator to another frame and prepares it again, so its caches carry over from
// the previous build. The context is set first because validate() has to see the new frame.
RayRender* rebuilt(RayRender* op, double frame)
{
    op->setOutputContext(OutputContext(frame, 1));
    op->validate(true);
    op->request(0, 0, 8, 4, Mask_RGBA, 1);
    op->prepareRender();
    return op;
}

// Takes the operator from the graph and runs the three steps in the order a render needs:
// validate, request, prepare.
RayRender* built(Ambrel::Graph& g, double frame = 1)
{
    RayRender* op = RayGraph::rayOp(g, frame);
    op->validate(true);
    op->request(0, 0, 8, 4, Mask_RGBA, 1);
    op->prepareRender();
    return op;
}

TEST(RaySceneTranslation, RequestPlansColourAndAovGroups)
{
    const Channel px = getChannel("P.x"), py = getChannel("P.y"), pz = getChannel("P.z");
    const Channel extra = getChannel("extra.red");
    // Expected maps are written as channel numbers, three to a map, with 0 in unused slots.
    struct Case {
        const char* vectors;
        ChannelSet request;
        std::vector<std::vector<int>> colourMaps;
        std::vector<std::vector<int>> aovMaps;
    };
    ChannelSet four = Mask_RGBA;
    four += extra;
    ChannelSet withPoint = Mask_RGB;
    withPoint += px;
    withPoint += py;
    withPoint += pz;
    // In the second case alpha takes no slot, so RGBA plus one channel gives {1, 2, 3} and {extra,
    // 0, 0}. In the third, the AOV list holds 5 and the three point channels; four entries at
    // three to a map make {5, P.x, P.y} and {P.z, 0, 0}.
    const Case cases[] = {
        {"false", Mask_RGB, {{1, 2, 3}}, {{5, 0, 0}}},
        {"false", four, {{1, 2, 3}, {static_cast<int>(extra), 0, 0}}, {{5, 0, 0}}},
        {"true",
         withPoint,
         {{1, 2, 3}},
         {{5, static_cast<int>(px), static_cast<int>(py)}, {static_cast<int>(pz), 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.vectors) + " " + std::to_string(c.request.size()));
        auto g = RayGraph::renderGraph({{"output_shader_vectors", c.vectors}, {"AOV_Point", "{P.x P.y P.z}"}});
        RayRender* op = requested(*g, c.request);
        EXPECT_EQ(op->errorMessage(), "");
        const ChannelGroupList& colour = op->colourGroups();
        // A fatal check, since the loop below indexes the expected maps by the actual count.
        ASSERT_EQ(colour.count, c.colourMaps.size());
        for (uint32_t i = 0; i < colour.count; ++i)
            EXPECT_EQ(mapOf(colour.maps[i]), c.colourMaps[i]);
        // Alpha belongs to the colour channel set although no map lists it. P.x must stay out of
        // that set even when it is requested.
        EXPECT_TRUE(colour.channels.contains(Chan_Alpha));
        EXPECT_FALSE(colour.channels.contains(Chan_Z));
        EXPECT_FALSE(colour.channels.contains(px));
        const ChannelGroupList& aov = op->aovGroups();
        ASSERT_EQ(aov.count, c.aovMaps.size());
        for (uint32_t i = 0; i < aov.count; ++i)
            EXPECT_EQ(mapOf(aov.maps[i]), c.aovMaps[i]);
        EXPECT_EQ(mapOf(op->colourMap()), (std::vector<int>{1, 2, 3}));
    }
    // Asking for RGB alone still plans RGBA: alpha is added to the request.
    auto g = RayGraph::renderGraph({});
    EXPECT_EQ(requested(*g, Mask_RGB)->colourGroups().channels, ChannelSet(Mask_RGBA));
}

TEST(RaySceneTranslation, TooManyChannelsFailWithTheCount)
{
    auto g = RayGraph::renderGraph({});
    ChannelSet many = Mask_RGB;
    // The loop runs on the size of the set, so it adds 397 new channels to the three of RGB and
    // stops at exactly 400, the number the message must contain.
    for (int i = 0; int(many.size()) < 400; ++i)
        many += getChannel(("wide" + std::to_string(i) + ".red").c_str());
    RayRender* op = requested(*g, many);
    EXPECT_NE(op->errorMessage().find("400"), std::string::npos) << op->errorMessage();
    EXPECT_NE(op->errorMessage().find("384"), std::string::npos) << op->errorMessage();
    // The list stops at its capacity when the request is too long, so the count never exceeds the
    // room for maps.
    EXPECT_EQ(op->colourGroups().count, ChannelGroupList::kCapacity);
}

TEST(RaySceneTranslation, ChannelMapsAreInternedByTheirNumbers)
{
    auto g = RayGraph::renderGraph({});
    RayRender* op = RayGraph::rayOp(*g);
    // Two arrays with equal numbers at different addresses: getting the same pointer for both
    // shows that the lookup goes by content.
    const int a[3] = {1, 2, 3};
    const int b[3] = {1, 2, 3};
    EXPECT_EQ(op->channelMapFor(a, 3), op->channelMapFor(b, 3));
    EXPECT_NE(op->channelMapFor(a, 2), op->channelMapFor(a, 3));
    // Only the first two entries are read; the 3 in the array is ignored and the third slot is 0.
    EXPECT_EQ(mapOf(op->channelMapFor(a, 2)), (std::vector<int>{1, 2, 0}));
    // A null pointer is allowed with a count of 0 and still yields a map, filled with zeros.
    EXPECT_EQ(mapOf(op->channelMapFor(nullptr, 0)), (std::vector<int>{0, 0, 0}));
}

TEST(RaySceneTranslation, ChangedRequestsEmptyTheChannelMapCacheAtTheNextBuild)
{
    auto g = RayGraph::renderGraph({});
    RayRender* op = RayGraph::rayOp(*g);
    op->validate(true);
    size_t first = 0;
    // Each round requests a channel not used before. If maps from earlier rounds were kept, the
    // cache would grow with every pass instead of staying at its first size.
    for (int i = 0; i < 6; ++i) {
        ChannelSet request = Mask_RGBA;
        request += getChannel(("changing" + std::to_string(i) + ".red").c_str());
        op->request(0, 0, 8, 4, request, 1);
        op->prepareRender();
        if (i == 0)
            first = op->channelMapCacheSize();
        // One request's maps only, whatever came before.
        EXPECT_EQ(op->channelMapCacheSize(), first) << i;
        // The map after RGB holds the round's new channel, which has the highest number in the
        // request. Reading it after the build also checks that the plan points at maps that are
        // still in the cache.
        EXPECT_EQ(mapOf(op->colourGroups().maps[1]), (std::vector<int>{static_cast<int>(request.last()), 0, 0}));
        const int rgb[3] = {1, 2, 3};
        // The pointers must be equal, not just the contents: the colour map has to be the interned
        // one after the cache was emptied.
        EXPECT_EQ(op->colourMap(), op->channelMapFor(rgb, 3));
        op->finishRender();
        op->forget_request();
        // The next render prepares anew.
        op->invalidate();
        // The next round begins with request(), so the operator must already be validated when
        // this one ends.
        op->validate(true);
    }
}

TEST(RaySceneTranslation, SampleCountsAndTimeOffsets)
{
    struct Case {
        const char *samples, *vectors;
        int count;
        size_t offsets;
    };
    // A count of 0 is raised to 1 and 100 is cut to 66. With the AOV switch on and a motion layer
    // set, one more offset is added after the samples, so 3 samples give 4 offsets.
    const Case cases[] = {{"0", "false", 1, 1}, {"100", "false", 66, 66}, {"3", "false", 3, 3}, {"3", "true", 3, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.samples) + " " + c.vectors);
        auto g = RayGraph::renderGraph(
            {{"samples", c.samples}, {"output_shader_vectors", c.vectors}, {"AOV_Motion", "{fw.u fw.v fw.w}"}});
        RayRender* op = built(*g);
        EXPECT_EQ(op->sampleCount(), c.count);
        ASSERT_EQ(op->timeOffsets().size(), c.offsets);
        EXPECT_EQ(op->timeOffsets()[0], 0.0f);
        // The span is the offset of the last sample. In the final case that is index 2, not the
        // extra offset at index 3; with one sample it is index 0, so the span is 0.
        EXPECT_FLOAT_EQ(op->shutterSpan(), op->timeOffsets()[static_cast<size_t>(c.count - 1)]);
    }
}

// The address serves as the mesh's identity in the cache tests; an empty scene gives null.
const QR::IShape* firstShape(RayRender* op)
{
    return op->scene().size() > 0 ? op->scene().object(0)->shape() : nullptr;
}

TEST(RaySceneTranslation, MeshCacheSharesUnchangedGeometry)
{
    auto g = RayGraph::renderGraph({});
    RayRender* op = built(*g, 1);
    const QR::IShape* one = firstShape(op);
    ASSERT_NE(one, nullptr);
    // Only the frame has changed and the geometry has not, so the second build must return the
    // very same mesh.
    EXPECT_EQ(firstShape(rebuilt(op, 2)), one);
    // Changing a shadow setting leaves the shape alone but must still give a new mesh. The old one
    // is then dropped, which leaves one entry in the cache.
    g->find("Box")->firstOp()->knob("cast_shadows")->set_value(0);
    const QR::IShape* other = firstShape(rebuilt(op, 3));
    EXPECT_NE(other, nullptr);
    EXPECT_NE(other, one);
    EXPECT_EQ(op->meshCacheSize(), 1u);
}

TEST(RaySceneTranslation, DeformingMeshKeepsOneCachedMesh)
{
    // The radius runs from 1 at frame 1 to 3 at frame 100, so the geometry differs on every frame
    // and no cached mesh can be reused.
    auto g =
        RayGraph::makeGraph({{"Sphere", "Ball", {}, {{"radius", "{curve 1 1 100 3}"}, {"rows", "4"}, {"columns", "6"}}},
                             {"S_ZirIvozov1_0", "Render", {"", "Ball"}, {}}});
    const QR::IShape* previous = nullptr;
    RayRender* op = built(*g, 1);
    for (int frame = 1; frame <= 100; ++frame) {
        rebuilt(op, frame);
        ASSERT_EQ(op->scene().size(), 1u);
        // On the first pass previous is null, so this only checks that a mesh exists; from then on
        // it checks that the mesh was replaced.
        EXPECT_NE(firstShape(op), previous);
        previous = firstShape(op);
        EXPECT_EQ(op->meshCacheSize(), 1u) << frame;
    }
}

TEST(RaySceneTranslation, SwitchedOffObjectCountsButIsNotRendered)
{
    // The variable is set only while the graph is made, and removed before the build so that it
    // does not reach later tests.
    setenv("QN_RAYRENDER_VERBOSE", "1", 1);
    auto g = RayGraph::makeGraph({{"Cube", "A", {}, {}},
                                  {"Cube", "B", {}, {{"render", "false"}}},
                                  {"Scene", "Both", {"A", "B"}, {}},
                                  {"S_ZirIvozov1_0", "Render", {"", "Both"}, {}}});
    unsetenv("QN_RAYRENDER_VERBOSE");
    RayRender* op = built(*g);
    // The cube with "render" off is left out of the scene, but the statistics still count it: one
    // object rendered, two counted.
    EXPECT_EQ(op->scene().size(), 1u);
    EXPECT_EQ(op->contexts().totals()[StatSceneObjects], 2);
}

TEST(RaySceneTranslation, LightsAreTranslated)
{
    auto g = RayGraph::makeGraph({{"Cube", "A", {}, {}},
                                  {"PointLight", "L", {}, {}},
                                  {"Scene", "Both", {"A", "L"}, {}},
                                  {"S_ZirIvozov1_0", "Render", {"", "Both"}, {}}});
    RayRender* op = built(*g);
    EXPECT_TRUE(op->hasLights());
    EXPECT_EQ(op->lights().size(), 1u);
    // The counterpart: a graph made without a light must report none.
    auto none = RayGraph::renderGraph({});
    EXPECT_FALSE(built(*none)->hasLights());
}

} // namespace

// Only a mirror bounce reads the normals' differentials: a scene with a Reflection material
// keeps them on every mesh, one without turns them off on every mesh, and a rebuild after
// the mirror's object is switched off turns them off on the cached mesh too.
TEST(RaySceneTranslation, MeshesKeepNormalDifferentialsOnlyForAMirror)
{
    // Returns one flag per scene object, in scene order. A shape that is not a triangle mesh is
    // reported and skipped, which also makes the vector shorter than expected.
    auto meshFlags = [](RayRender* op) {
        std::vector<bool> flags;
        for (uint32_t i = 0; i < op->scene().size(); ++i) {
            auto* mesh = dynamic_cast<QR::MeshTriangle*>(op->scene().object(i)->shape());
            EXPECT_NE(mesh, nullptr);
            if (mesh)
                flags.push_back(mesh->normalDifferentials());
        }
        return flags;
    };
    auto g =
        RayGraph::makeGraph({{"Cube", "A", {}, {}},
                             {"Reflection", "Mirror", {}, {{"reflection_value", "1"}, {"reflection_color", "{1 1 1}"}}},
                             {"Sphere", "B", {"Mirror"}, {{"transform", "{translate {0 0 -3}}"}}},
                             {"Scene", "Both", {"A", "B"}, {}},
                             {"S_ZirIvozov1_0", "Render", {"", "Both"}, {}}});
    RayRender* op = built(*g);
    // The mirror is connected to B only, yet A's mesh must keep its differentials too, since a
    // bounce off B can hit A.
    EXPECT_EQ(meshFlags(op), std::vector<bool>({true, true}));
    g->find("B")->firstOp()->knob("render")->set_value(0);
    // B has left the scene, so one flag remains: A's, which has to change from true to false.
    EXPECT_EQ(meshFlags(rebuilt(op, 2)), std::vector<bool>({false}));
    g->find("B")->firstOp()->knob("render")->set_value(1);
    // Switching B back on must restore the flag on A as well, so the setting is renewed at each
    // build and not just when a mesh is first made.
    EXPECT_EQ(meshFlags(rebuilt(op, 3)), std::vector<bool>({true, true}));

    auto plain = RayGraph::makeGraph({{"Cube", "A", {}, {}},
                                      {"Sphere", "B", {}, {{"transform", "{translate {0 0 -3}}"}}},
                                      {"Scene", "Both", {"A", "B"}, {}},
                                      {"S_ZirIvozov1_0", "Render", {"", "Both"}, {}}});
    EXPECT_EQ(meshFlags(built(*plain)), std::vector<bool>({false, false}));
}
