// The material walk from host material graphs, and the instances built from host objects.
#include "RayGraph.h"

#include <RayRender/RayCoordinateShaders.h>
#include <RayRender/RayInstance.h>
#include <RayRender/RayMaterialTranslation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace Norv::Image;
using namespace Ambrel::Ray;
namespace QR = Quennel::Ray;
using Ambrel::ScriptNode;

namespace {

// A null map becomes an empty list, so comparisons can tell a missing map from one whose three
// channels are all 0.
std::vector<int> mapOf(const QR::ChannelMap* m)
{
    return m ? std::vector<int>{m->channels[0], m->channels[1], m->channels[2]} : std::vector<int>{};
}

// The renderer over `nodes`, whose node "M" is translated.
struct Walk {
    std::unique_ptr<Ambrel::Graph> graph;
    RayRender* op;
    // The box and renderer are appended to the caller's nodes, with input 0 of the renderer left
    // empty and the box on input 1. Node "M" is not connected to the renderer; the tests fetch it
    // by name. The renderer is validated here because the translation reads from it.
    explicit Walk(std::vector<ScriptNode> nodes)
    {
        nodes.push_back({"Cube", "Box", {}, {}});
        nodes.push_back({"S_ZirIvozov1_0", "Render", {"", "Box"}, {}});
        graph = RayGraph::makeGraph(nodes);
        op = RayGraph::rayOp(*graph);
        op->validate(true);
    }
    // The node is asked for its op in the renderer's own output context, so both agree on frame
    // and view.
    Op* node(const char* name) const { return graph->find(name)->op(op->outputContext()); }
    // A null name passes a null op on to the translation, which stands for an unconnected material
    // input.
    QR::ref_ptr<RayMaterial> translate(const char* name = "M", bool lights = false, uint32_t depth = 0)
    {
        return translateMaterial(name ? node(name) : nullptr, lights, depth, *op);
    }
};

// Gives null for another class or an empty reference. The pointer is borrowed, so callers keep the
// reference in a variable of its own while they use it.
template <typename T> T* as(const QR::ref_ptr<RayMaterial>& m) { return dynamic_cast<T*>(m.get()); }
template <typename T> T* as(RayMaterial* m) { return dynamic_cast<T*>(m); }

void expectColour(const Vec3f& c, float r, float g, float b)
{
    EXPECT_FLOAT_EQ(c.x, r);
    EXPECT_FLOAT_EQ(c.y, g);
    EXPECT_FLOAT_EQ(c.z, b);
}

// Both a null op and a "Black" node must end as an opaque solid black with no channel map and
// nothing after it.
TEST(RayMaterialTranslation, MissingNodeAndBlackAreBlack)
{
    Walk w({{"Black", "M", {}, {}}});
    for (const char* name : {static_cast<const char*>(nullptr), "M"}) {
        auto held = w.translate(name);
        auto* s = as<RayShaderSolidColor>(held);
        ASSERT_NE(s, nullptr);
        expectColour(s->color, 0, 0, 0);
        EXPECT_EQ(s->alpha, 1.0f);
        EXPECT_EQ(s->channelMap, nullptr);
        EXPECT_EQ(s->next.get(), nullptr);
    }
}

// Alpha never takes a map entry: in the first case its 0.4 becomes the shader's alpha. A map holds
// three channels, so with four colour channels the first shader carries the fourth, 0.4 on
// extra.red padded with zeros, and leads to a second one with red, green and blue. Without an
// alpha channel the alpha is 1.
TEST(RayMaterialTranslation, ConstantKeepsAlphaApartAndSplitsAFourthChannel)
{
    // The number of this channel is looked up when the test runs, whereas red, green and blue are
    // expected as 1, 2 and 3.
    const int extra = getChannel("extra.red");
    struct Case {
        const char* channels;
        // First shader, then the one it leads to (empty when none).
        std::vector<float> colour;
        std::vector<int> map;
        float alpha;
        std::vector<int> nextMap;
    };
    const Case cases[] = {
        {"rgba.red rgba.green rgba.blue rgba.alpha", {0.1f, 0.2f, 0.3f}, {1, 2, 3}, 0.4f, {}},
        {"rgba.red rgba.green rgba.blue extra.red", {0.4f, 0, 0}, {extra, 0, 0}, 1.0f, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels);
        Walk w({{"Constant", "M", {}, {{"color", "{0.1 0.2 0.3 0.4}"}, {"channels", c.channels}}}});
        auto m = w.translate();
        auto* s = as<RayShaderSolidColor>(m);
        ASSERT_NE(s, nullptr);
        expectColour(s->color, c.colour[0], c.colour[1], c.colour[2]);
        EXPECT_EQ(mapOf(s->channelMap), c.map);
        EXPECT_FLOAT_EQ(s->alpha, c.alpha);
        if (c.nextMap.empty()) {
            EXPECT_EQ(s->next.get(), nullptr);
            continue;
        }
        auto* n = as<RayShaderSolidColor>(s->next.get());
        ASSERT_NE(n, nullptr);
        expectColour(n->color, 0.1f, 0.2f, 0.3f);
        EXPECT_EQ(mapOf(n->channelMap), c.nextMap);
        EXPECT_FLOAT_EQ(n->alpha, 1.0f);
    }
}

// Components are paired with channels before alpha is taken out. For red, alpha and extra.red with
// 0.1, 0.2 and 0.3, alpha takes 0.2 and the kept pairs are red 0.1 and extra.red 0.3. Closing the
// gap first would wrongly give extra.red 0.2. An empty set keeps nothing and leaves alpha at 1.
TEST(RayMaterialTranslation, ReadingColoursDropsEmptyAndAlphaEntriesKeepingPairs)
{
    const int extra = getChannel("extra.red");
    struct Case {
        const char* channels;
        int kept;
        float alpha;
        std::vector<int> channelsKept;
        std::vector<float> valuesKept;
    };
    const Case cases[] = {
        {"rgba.red rgba.green rgba.blue", 3, 1.0f, {1, 2, 3}, {0.1f, 0.2f, 0.3f}},
        // Entry i of the channel set goes with colour component i.
        {"rgba.red rgba.blue", 2, 1.0f, {1, 3}, {0.1f, 0.2f}},
        {"rgba.green rgba.blue", 2, 1.0f, {2, 3}, {0.1f, 0.2f}},
        {"rgba.alpha", 0, 0.1f, {}, {}},
        {"rgba.red rgba.alpha", 1, 0.2f, {1}, {0.1f}},
        {"rgba.red rgba.green rgba.blue extra.red", 4, 1.0f, {1, 2, 3, extra}, {0.1f, 0.2f, 0.3f, 0.4f}},
        {"rgba.red rgba.alpha extra.red", 2, 0.2f, {1, extra}, {0.1f, 0.3f}},
        {"none", 0, 1.0f, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels);
        Walk w({{"Constant", "M", {}, {{"color", "{0.1 0.2 0.3 0.4}"}, {"channels", c.channels}}}});
        Op* node = w.node("M");
        ColorChannels r = readColorChannels(node->knob("channels"), node->knob("color"), 4, w.op->outputContext());
        ASSERT_EQ(r.kept, c.kept);
        EXPECT_FLOAT_EQ(r.alpha, c.alpha);
        for (int i = 0; i < r.kept; ++i) {
            // Whatever order the swaps leave, every kept channel keeps its own value.
            auto at = std::find(c.channelsKept.begin(), c.channelsKept.end(), r.channels[i]);
            ASSERT_NE(at, c.channelsKept.end()) << r.channels[i];
            EXPECT_FLOAT_EQ(r.values[i], c.valuesKept[static_cast<size_t>(at - c.channelsKept.begin())]);
        }
    }
}

// The lights flag reaches the image through "UVTile2" and "Project3D", which only change where it
// is looked up. It stops at "Diffuse", whose input is a plain texture even when lights are asked
// for.
TEST(RayMaterialTranslation, ImagesAreTexturesLitOnlyAsTheObjectsOwnMaterialWithLights)
{
    const std::vector<ScriptNode> image = {
        {"Constant", "Src", {}, {{"format", "{4 4 1}"}}}, {"JoinViews", "Img", {"Src"}, {}}, {"Camera", "Cam", {}, {}}};
    struct Case {
        const char* wrapper; // null: the image itself
        bool lights;
        bool lit;
    };
    const Case cases[] = {{nullptr, true, true},   {nullptr, false, false},   {"Diffuse", true, false},
                          {"UVTile2", true, true}, {"UVTile2", false, false}, {"Project3D", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.wrapper ? c.wrapper : "image") + (c.lights ? " lit" : ""));
        // A plain image op: a "Constant" itself would translate to a solid colour.
        std::vector<ScriptNode> nodes = image;
        if (c.wrapper) {
            // The image is the material input of a "Diffuse", input 0 of the others.
            std::vector<std::string> inputs = {"Img"};
            // The projection takes its camera on input 1 and would turn magenta without one.
            if (std::string(c.wrapper) == "Project3D")
                inputs.push_back("Cam");
            nodes.push_back({c.wrapper, "M", inputs, {}});
        }
        Walk w(nodes);
        auto m = w.translate(c.wrapper ? "M" : "Img", c.lights);
        // Steps past the wrapper's shader, if there is one, to the shader made for the image. The
        // pointer stays valid because m holds the whole chain.
        RayMaterial* leaf = m.get();
        if (auto* d = as<RayShaderDiffuse>(leaf))
            leaf = d->next.get();
        else if (auto* t = as<RayShaderUVTile>(leaf))
            leaf = t->next.get();
        else if (auto* p = as<RayShaderProject3dPerspective>(leaf))
            leaf = p->next.get();
        ASSERT_NE(leaf, nullptr);
        // Both checks are needed to show that exactly one of the two texture shaders was chosen.
        // They rely on the lit class not deriving from the plain one, since the cast would accept
        // a derived class.
        EXPECT_EQ(as<RayShaderTextureLighting>(leaf) != nullptr, c.lit);
        EXPECT_EQ(as<RayShaderTexture>(leaf) != nullptr, !c.lit);
    }
}

// The tile index is the number less 1001, split into u by the remainder of 10 and v by the
// quotient: 1012 gives 11, so u = 1 and v = 1. Numbers below 1001 give the first tile. Large ones
// end at u = 8 and v = 99, the tile of 1999, as 998 = 99 * 10 + 8. With the number disabled the
// two tile knobs count instead, and the negative one is raised to 0.
TEST(RayMaterialTranslation, UdimTilesClamp)
{
    struct Case {
        const char *udim, *enable, *tileU, *tileV;
        float u, v;
    };
    const Case cases[] = {{"1001", "true", "0", "0", 0, 0},
                          {"1012", "true", "0", "0", 1, 1},
                          {"900", "true", "0", "0", 0, 0},
                          {"2500", "true", "0", "0", 8, 99},
                          // Past every integer: still clamped, not wrapped.
                          {"1e12", "true", "0", "0", 8, 99},
                          {"-1e12", "true", "0", "0", 0, 0},
                          {"1012", "false", "3", "-2", 3, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.udim) + " " + c.enable);
        Walk w({{"UVTile2",
                 "M",
                 {},
                 {{"udim", c.udim}, {"udim_enable", c.enable}, {"tile_u", c.tileU}, {"tile_v", c.tileV}}}});
        auto held = w.translate();
        auto* t = as<RayShaderUVTile>(held);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->tileOffset.x, c.u);
        EXPECT_EQ(t->tileOffset.y, c.v);
        // The tile node has no input here, so a solid colour takes the place of its image.
        EXPECT_NE(as<RayShaderSolidColor>(t->next.get()), nullptr);
    }
}

// Magenta marks a projection that cannot be made: no camera connected, or one set to orthographic
// or uv. Perspective and spherical cameras must translate to something other than a solid colour.
TEST(RayMaterialTranslation, ProjectionsWithoutAUsableCameraAreMagenta)
{
    struct Case {
        const char* projection; // null: no camera
        bool magenta;
    };
    const Case cases[] = {
        {nullptr, true}, {"perspective", false}, {"orthographic", true}, {"uv", true}, {"spherical", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.projection ? c.projection : "none");
        std::vector<ScriptNode> nodes = {{"Camera", "Cam", {}, {}}};
        if (c.projection)
            nodes[0].knobs = {{"projection", c.projection}};
        // Without a camera the second input name is empty; the camera node still exists in the
        // graph but is not connected.
        nodes.push_back({"Project3D", "M", {"", c.projection ? "Cam" : ""}, {}});
        Walk w(nodes);
        auto m = w.translate();
        auto* s = as<RayShaderSolidColor>(m);
        EXPECT_EQ(s != nullptr, c.magenta);
        if (s) {
            expectColour(s->color, 1, 0, 1);
            EXPECT_EQ(s->channelMap, nullptr);
        }
    }
}

// Compares the shader's plane and axes with the pinhole formula, focal length * x / (aperture *
// depth), measured from the image centre at 0.5. For the first point u is 0.5 + 35 * 0.3 / (20 *
// 2) = 0.7625 and v is 0.5 + 2 * 35 * 0.1 / 40 = 0.675.
TEST(RayMaterialTranslation, PerspectiveProjectionLandsWhereTheCameraSeesIt)
{
    Walk w({{"Constant", "Src", {}, {{"format", "{200 100 1}"}}},
            {"JoinViews", "Img", {"Src"}, {}},
            {"Camera", "Cam", {}, {{"focal_length", "35"}, {"horizontal_aperture", "20"}}},
            {"Project3D", "M", {"Img", "Cam"}, {}}});
    auto held = w.translate();
    auto* p = as<RayShaderProject3dPerspective>(held);
    ASSERT_NE(p, nullptr);
    // The width over height of the 200 by 100 image. The aperture is horizontal, so only v is
    // scaled by it.
    const float a = 2.0f;
    for (const Vec3f c : {Vec3f(0.3f, 0.1f, -2.0f), Vec3f(-1.0f, 0.4f, -5.0f), Vec3f(0, 0, -1)}) {
        // Scales the point along its ray from the camera at the origin until it meets the
        // projection plane; q is then its offset from the plane's origin.
        const float t = p->planeOrigin.z / c.z;
        const Vec3f q = c * t - p->planeOrigin;
        EXPECT_NEAR(0.5f + QR::dot(p->axisU, q), 0.5f + 35.0f * c.x / (20.0f * -c.z), 1e-5f);
        EXPECT_NEAR(0.5f + QR::dot(p->axisV, q), 0.5f + a * 35.0f * c.y / (20.0f * -c.z), 1e-5f);
    }
}

// The chain runs diffuse, emission, specular and then a solid colour for the unconnected input.
// With alpha as the sole channel the map is still there, holding three zeros, rather than null.
TEST(RayMaterialTranslation, BasicMaterialChainsItsShadersOverOneMap)
{
    struct Case {
        const char* channels;
        std::vector<int> map;
    };
    const Case cases[] = {{"rgba.alpha", {0, 0, 0}}, {"rgba.red rgba.green rgba.blue", {1, 2, 3}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels);
        Walk w({{"BasicMaterial",
                 "M",
                 {},
                 {{"channels", c.channels}, {"diffuse", "{0.5 0.6 0.7}"}, {"emission", "{0.1 0.2 0.3}"}}}});
        auto m = w.translate();
        auto* d = as<RayShaderDiffuse>(m);
        ASSERT_NE(d, nullptr);
        auto* e = as<RayShaderEmission>(d->next.get());
        ASSERT_NE(e, nullptr);
        auto* s = as<RayShaderSpecular>(e->next.get());
        ASSERT_NE(s, nullptr);
        EXPECT_NE(as<RayShaderSolidColor>(s->next.get()), nullptr);
        EXPECT_EQ(mapOf(d->channelMap), c.map);
        // These compare addresses, not contents: the three shaders must share one map object.
        EXPECT_EQ(d->channelMap, e->channelMap);
        EXPECT_EQ(d->channelMap, s->channelMap);
        expectColour(e->color, 0.1f, 0.2f, 0.3f);
    }
}

// Input 0 is the diffuse "B" and input 1 the emission "A", so the merge holds them in the opposite
// order to the node's inputs.
TEST(RayMaterialTranslation, MergeTakesInputOneAsItsFirst)
{
    Walk w({{"Emission", "A", {}, {}}, {"Diffuse", "B", {}, {}}, {"MergeMat", "M", {"B", "A"}, {}}});
    auto held = w.translate();
    auto* merge = as<RayShaderMerge>(held);
    ASSERT_NE(merge, nullptr);
    EXPECT_NE(as<RayShaderEmission>(merge->first.get()), nullptr);
    EXPECT_NE(as<RayShaderDiffuse>(merge->second.get()), nullptr);
}

// The cube of a built render as the first sample of an object.
struct Samples {
    std::unique_ptr<Ambrel::Graph> graph;
    RayRender* op;
    Norv::Image::GeoInfo cube;
    // The scene is read only after validation and prepareRender(). The object is copied into cube,
    // so a test can change its matrix and flags for itself. The argument is the knob's text, hence
    // a string rather than a bool.
    explicit Samples(const char* interpolate = "false")
    {
        graph =
            RayGraph::makeGraph({{"Cube", "Box", {}, {}},
                                 {"S_ZirIvozov1_0", "Render", {"", "Box"}, {{"interpolate_animation", interpolate}}}});
        op = RayGraph::rayOp(*graph);
        op->validate(true);
        op->prepareRender();
        cube = op->sceneAt(0)->object(0);
    }
};

// Copies element by element, row i and column j to the same place, without transposing.
QR::Matrix44f rowMajor(const Norv::Image::Matrix4& m)
{
    QR::Matrix44f r;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            r.m[i][j] = m(i, j);
    return r;
}

// Takes an instance through its full build. The keys must all be added before the transform is
// prepared, and the bounds come last because they are the shape's box moved by that finished
// transform.
QR::ref_ptr<RayInstance> completed(const std::vector<ObjectSample>& samples, RayRender& op)
{
    QR::ref_ptr<RayInstance> instance(new RayInstance(samples, op));
    for (const ObjectSample& s : samples)
        instance->addKeyframe(s);
    instance->prepareTransform();
    instance->computeBounds();
    return instance;
}

void expectBox(const QR::BBox3f& a, const QR::BBox3f& b)
{
    EXPECT_FLOAT_EQ(a.min.x, b.min.x);
    EXPECT_FLOAT_EQ(a.min.y, b.min.y);
    EXPECT_FLOAT_EQ(a.min.z, b.min.z);
    EXPECT_FLOAT_EQ(a.max.x, b.max.x);
    EXPECT_FLOAT_EQ(a.max.y, b.max.y);
    EXPECT_FLOAT_EQ(a.max.z, b.max.z);
}

// A default host object has no triangles, so neither shape nor material is made. The cube shows
// that the same constructor makes both when there is geometry.
TEST(RayInstance, NoTrianglesNoShapeNoMaterial)
{
    Samples s;
    Norv::Image::GeoInfo empty;
    RayInstance instance({{&empty, 0.0f}}, *s.op);
    EXPECT_EQ(instance.shape(), nullptr);
    EXPECT_EQ(instance.material(), nullptr);
    RayInstance cube({{&s.cube, 0.0f}}, *s.op);
    EXPECT_NE(cube.shape(), nullptr);
    EXPECT_NE(cube.material(), nullptr);
}

// The matrix both moves and turns the cube, so the box has to be that of the turned corners, not
// just a shifted copy.
TEST(RayInstance, OneSampleGivesTheTransformedBox)
{
    Samples s;
    s.cube.matrix.translate(1, 2, 3);
    s.cube.matrix.rotateY(0.5f);
    auto instance = completed({{&s.cube, 0.0f}}, *s.op);
    expectBox(instance->bounds(), QR::transformBounds(instance->shape()->bounds(), rowMajor(s.cube.matrix)));
}

// The bounds must equal the union of the boxes at the five times 0, 0.25, 0.5, 0.75 and 1. With
// interpolation off each time uses a key's own matrix, otherwise the blend of the two keys.
TEST(RayInstance, TwoKeysMergeFiveBoxesAndTheFlagChoosesSteppedOrBlended)
{
    for (const char* interpolate : {"false", "true"}) {
        SCOPED_TRACE(interpolate);
        Samples s(interpolate);
        Norv::Image::GeoInfo turned = s.cube;
        turned.matrix.rotateZ(1.5f);
        turned.matrix.translate(4, 0, 0);
        // Just the second sample turns shadows off, so the check on the render settings can tell
        // which sample they were taken from.
        turned.cast_shadows = false;
        auto instance = completed({{&s.cube, 0.0f}, {&turned, 1.0f}}, *s.op);
        const QR::AnimatedTransform& at = instance->animatedTransform();
        const bool blended = std::string(interpolate) == "true";
        QR::BBox3f expected;
        for (float t : {0.0f, 0.25f, 0.5f, 0.75f, 1.0f})
            expected.extend(
                QR::transformBounds(instance->shape()->bounds(), blended ? at.evaluate(t) : at.keyframeAt(t)));
        expectBox(instance->bounds(), expected);
        // Halfway between the keys the stepped transform still holds the first matrix, while the
        // blended one lies between the two. In neither mode has it reached the second key.
        EXPECT_EQ(instance->transform(0.5f), blended ? at.evaluate(0.5f) : rowMajor(s.cube.matrix));
        EXPECT_NE(instance->transform(0.5f), rowMajor(turned.matrix));
        // The first sample's flags.
        EXPECT_EQ(instance->renderSettings()->castsShadows, 1);
        EXPECT_EQ(instance->renderSettings()->receivesShadows, 1);
    }
}

} // namespace
