// The row engine on small renders: background, solid and lit surfaces, holdouts,
// invisible and transparent surfaces, depth, shadow masks, aborts, scaled instances, mirrors
// and the output passes.
#include "RayGraph.h"

#include <TestSupport/ImageFiles.h>
#include <TestSupport/ScratchDir.h>

#include <Norv/Image/Channel.h>
#include <Norv/Image/Row.h>
#include <Ray/qnRayShading.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

using namespace Norv::Image;
using namespace Ambrel::Ray;
using Ambrel::ScriptNode;

namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 32;
// Camera rays start on the near plane (0.1): depth is 1 / (distance - 0.1).
float depthAt(float distance) { return 1.0f / (distance - 0.1f); }

struct Picture {
    std::map<Channel, std::vector<float>> values;
    float at(Channel c, int x, int y) const { return values.at(c)[static_cast<size_t>(y * kWidth + x)]; }
};

ChannelSet withDepth(ChannelSet s)
{
    s += Chan_Z;
    return s;
}

// Row by row, each row's spans [x, r) in the order given.
Picture renderOp(RayRender* op, const ChannelSet& channels,
                 const std::vector<std::pair<int, int>>& spans = {{0, kWidth}})
{
    op->validate(true);
    op->request(0, 0, kWidth, kHeight, channels, 1);
    op->prepareRender();
    Picture p;
    for (Channel c : channels)
        p.values[c].resize(kWidth * kHeight);
    for (int y = 0; y < kHeight; ++y)
        for (const auto& span : spans) {
            Row row(span.first, span.second);
            op->get(y, span.first, span.second, channels, row);
            for (Channel c : channels)
                for (int x = span.first; x < span.second; ++x)
                    p.values[c][static_cast<size_t>(y * kWidth + x)] = row[c][x];
        }
    op->finishRender();
    return p;
}

// A 64 x 32 background of (0.2, 0.3, 0.4, 0.5), the camera at the origin looking down -z,
// the nodes given and the renderer over the node "Geo".
std::unique_ptr<Ambrel::Graph> scene(std::vector<ScriptNode> nodes,
                                     const std::vector<std::pair<std::string, std::string>>& renderKnobs = {},
                                     const char* backgroundChannels = "rgba.red rgba.green rgba.blue rgba.alpha")
{
    nodes.push_back({"Constant",
                     "Bg",
                     {},
                     {{"format", "{64 32 1}"}, {"color", "{0.2 0.3 0.4 0.5}"}, {"channels", backgroundChannels}}});
    nodes.push_back({"Camera", "Cam", {}, {}});
    nodes.push_back({"S_ZirIvozov1_0", "Render", {"Bg", "Geo", "Cam"}, renderKnobs});
    return RayGraph::makeGraph(nodes);
}

Picture render(std::vector<ScriptNode> nodes, const std::vector<std::pair<std::string, std::string>>& knobs = {},
               const ChannelSet& channels = withDepth(Mask_RGBA))
{
    auto g = scene(std::move(nodes), knobs);
    return renderOp(RayGraph::rayOp(*g), channels);
}

ScriptNode constant(const char* name, const char* colour)
{
    return {"Constant", name, {}, {{"color", colour}, {"channels", "rgba.red rgba.green rgba.blue rgba.alpha"}}};
}

// A cube of side 1 centred at z = -5 (front face at z = -4.5), with a material.
ScriptNode cube(const char* name, const char* material, const char* transform = "{translate {0 0 -5}}",
                const char* size = "1")
{
    return {"Cube", name, {material}, {{"transform", transform}, {"size", size}}};
}

void expectPixel(const Picture& p, int x, int y, const std::vector<float>& rgbaz, float tol = 1e-5f)
{
    const Channel channels[5] = {Chan_Red, Chan_Green, Chan_Blue, Chan_Alpha, Chan_Z};
    for (size_t i = 0; i < rgbaz.size(); ++i)
        EXPECT_NEAR(p.at(channels[i], x, y), rgbaz[i], tol) << "channel " << channels[i] << " at " << x << "," << y;
}

TEST(RayRenderEngine, MissesKeepTheBackgroundWithoutDepth)
{
    // The cube is behind the camera.
    Picture p = render({constant("Red", "{1 0 0 1}"), cube("Geo", "Red", "{translate {0 0 5}}")});
    for (int y : {0, 16, 31})
        for (int x : {0, 32, 63})
            expectPixel(p, x, y, {0.2f, 0.3f, 0.4f, 0.5f, 0.0f});
}

TEST(RayRenderEngine, OpaqueSurfacesWithoutLights)
{
    struct Case {
        const char* what;
        std::vector<ScriptNode> material;
        std::vector<float> rgba;
    };
    const std::vector<Case> cases = {
        {"solid", {constant("M", "{0.1 0.6 0.3 1}")}, {0.1f, 0.6f, 0.3f, 1.0f}},
        {"emission stays black", {{"Emission", "M", {}, {{"emission", "{1 1 1}"}}}}, {0, 0, 0, 1.0f}},
        {"diffuse stays black", {{"Diffuse", "M", {}, {}}}, {0, 0, 0, 1.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ScriptNode> nodes = c.material;
        nodes.push_back(cube("Geo", "M"));
        Picture p = render(nodes);
        std::vector<float> expected = c.rgba;
        expected.push_back(depthAt(4.5f));
        expectPixel(p, 32, 16, expected, 1e-4f);
        expectPixel(p, 0, 0, {0.2f, 0.3f, 0.4f, 0.5f, 0.0f});
    }
}

TEST(RayRenderEngine, EmissionShowsOnceTheSceneHasALight)
{
    Picture p = render({{"Emission", "M", {}, {{"emission", "{0.5 0.25 1}"}}},
                        cube("Box", "M"),
                        {"PointLight", "Lamp", {}, {{"transform", "{translate {0 0 10}}"}}},
                        {"Scene", "Geo", {"Box", "Lamp"}, {}}});
    expectPixel(p, 32, 16, {0.5f, 0.25f, 1.0f, 1.0f, depthAt(4.5f)}, 1e-4f);
}

TEST(RayRenderEngine, HoldoutCutsAlphaAndTakesNoLight)
{
    struct Case {
        const char* fill;
        bool light;
        std::vector<float> rgba;
    };
    // A fill of alpha 0.4 is also 0.6 transparent: its holdout adds 1 - 0.6 to alpha, and the
    // background (0.2, 0.3, 0.4, 0.5) shows through by 0.6 without what lies behind the fill.
    const Case cases[] = {
        {"{0.3 0.2 0.1 1}", false, {0.3f, 0.2f, 0.1f, 1.0f}},
        {"{0.3 0.2 0.1 1}", true, {0.3f, 0.2f, 0.1f, 1.0f}},
        {"{0.3 0.2 0.1 0.4}", false, {0.3f + 0.6f * 0.2f, 0.2f + 0.6f * 0.3f, 0.1f + 0.6f * 0.4f, 0.4f + 0.6f * 0.5f}},
        {"{0.3 0.2 0.1 0.4}", true, {0.3f + 0.6f * 0.2f, 0.2f + 0.6f * 0.3f, 0.1f + 0.6f * 0.4f, 0.4f + 0.6f * 0.5f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fill) + (c.light ? " lit" : ""));
        std::vector<ScriptNode> nodes = {{"FillMat", "M", {}, {{"color", c.fill}}},
                                         cube("Box", "M"),
                                         constant("Red", "{1 0 0 1}"),
                                         cube("Behind", "Red", "{translate {0 0 -8}}", "3")};
        std::vector<std::string> inputs = {"Box", "Behind"};
        if (c.light) {
            nodes.push_back({"PointLight", "Lamp", {}, {}});
            inputs.push_back("Lamp");
        }
        nodes.push_back({"Scene", "Geo", inputs, {}});
        Picture p = render(nodes);
        expectPixel(p, 32, 16, c.rgba, 1e-4f);
    }
}

TEST(RayRenderEngine, SurfaceWithoutClosureIsInvisible)
{
    // A cropped projection that sees nothing of the surface shades nothing.
    Picture p = render({{"Camera", "Away", {}, {{"transform", "{rotate {0 180 0}}"}}},
                        constant("Img", "{1 1 1 1}"),
                        {"Project3D", "Ghost", {"Img", "Away"}, {{"crop", "true"}}},
                        cube("Front", "Ghost", "{translate {0 0 -3}}", "1"),
                        constant("Red", "{1 0 0 1}"),
                        cube("Back", "Red"),
                        {"Scene", "Geo", {"Front", "Back"}, {}}});
    expectPixel(p, 32, 16, {1.0f, 0.0f, 0.0f, 1.0f, depthAt(4.5f)}, 1e-4f);
}

TEST(RayRenderEngine, SurfaceWithoutClosureIsInvisibleToEveryRayKind)
{
    // The ghost's cropped projection looks up from far above, so it covers nothing of the scene:
    // wherever the ghost stands it shades nothing. Each scene renders alike with and without it,
    // while an opaque stand-in in its place changes the picture (the ghost is in the ray's way).
    struct Case {
        const char* kind;
        std::vector<ScriptNode> nodes;
        const char* where;
        const char* size;
    };
    const ScriptNode red = constant("Red", "{1 0 0 1}");
    const Case cases[] = {
        {"camera", {red, cube("Back", "Red")}, "{translate {0 0 -3}}", "1"},
        {"transparent",
         {red,
          cube("Back", "Red"),
          constant("Glass", "{0 0 1 0.5}"),
          {"Plane", "Front", {"Glass"}, {{"transform", "{translate {0 0 -2} rotate {90 0 0}}"}}}},
         "{translate {0 0 -3}}",
         "1"},
        {"reflection",
         {red,
          cube("Back", "Red", "{translate {0 0 4}}", "3"),
          {"Reflection", "Mirror", {}, {{"reflection_value", "1"}, {"reflection_color", "{1 1 1}"}}},
          {"Plane", "Front", {"Mirror"}, {{"transform", "{translate {0 0 -3} rotate {90 0 0}}"}}}},
         "{translate {0 0 2}}",
         "1"},
        {"transmission",
         {{"Diffuse", "White", {}, {{"white", "{1 1 1}"}}},
          cube("Back", "White", "{translate {0 0 -5}}", "2"),
          {"PointLight",
           "Lamp",
           {},
           {{"cast_shadows", "true"}, {"shadow_mode", "full alpha"}, {"transform", "{translate {0 0 -0.5}}"}}}},
         "{translate {0 0 -1}}",
         "0.2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        auto picture = [&c](const char* standIn) {
            std::vector<ScriptNode> nodes = c.nodes;
            std::vector<std::string> inputs;
            for (const ScriptNode& n : nodes)
                if (n.className == "Cube" || n.className == "Plane" || n.className == "PointLight")
                    inputs.push_back(n.name);
            if (standIn) {
                nodes.push_back({"Camera", "Away", {}, {{"transform", "{translate {0 100 0} rotate {90 0 0}}"}}});
                nodes.push_back(constant("Img", "{1 1 1 1}"));
                nodes.push_back({"Project3D", "Ghost", {"Img", "Away"}, {{"crop", "true"}}});
                nodes.push_back(constant("Opaque", "{0 1 0 1}"));
                nodes.push_back(cube("Extra", standIn, c.where, c.size));
                inputs.push_back("Extra");
            }
            nodes.push_back({"Scene", "Geo", inputs, {}});
            return render(nodes);
        };
        const Picture without = picture(nullptr);
        const Picture ghost = picture("Ghost");
        const Picture opaque = picture("Opaque");
        float changed = 0.0f;
        for (Channel ch : {Chan_Red, Chan_Green, Chan_Blue, Chan_Alpha, Chan_Z})
            for (int y = 0; y < kHeight; ++y)
                for (int x = 0; x < kWidth; ++x) {
                    ASSERT_NEAR(ghost.at(ch, x, y), without.at(ch, x, y), 1e-5f) << ch << " at " << x << "," << y;
                    changed = std::max(changed, std::fabs(opaque.at(ch, x, y) - without.at(ch, x, y)));
                }
        EXPECT_GT(changed, 0.05f);
    }
}

TEST(RayRenderEngine, TransparencyOverOpaqueKeepsTheNearerDepthUnlessFullyClear)
{
    struct Case {
        const char* frontColour;
        std::vector<float> rgbaz;
    };
    const Case cases[] = {
        // The front's solid colour, half of the back, alpha 1, the front's depth.
        {"{0 0 1 0.5}", {0.5f, 0.0f, 1.0f, 1.0f, depthAt(3.0f)}},
        // Fully clear in front: all of the back, at its own depth.
        {"{0 0 1 0}", {1.0f, 0.0f, 1.0f, 1.0f, depthAt(4.5f)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frontColour);
        Picture p = render({constant("Glass", c.frontColour),
                            // One surface facing the camera, 3 away.
                            {"Plane", "Front", {"Glass"}, {{"transform", "{translate {0 0 -3} rotate {90 0 0}}"}}},
                            constant("Red", "{1 0 0 1}"),
                            cube("Back", "Red"),
                            {"Scene", "Geo", {"Front", "Back"}, {}}});
        expectPixel(p, 32, 16, c.rgbaz, 1e-4f);
    }
}

TEST(RayRenderEngine, ScaledInstancesRenderLikeUnscaledGeometryOfTheSameSize)
{
    auto picture = [](const char* transform, const char* size) {
        return render({constant("Glass", "{0.2 0.4 0.6 0.5}"), cube("Geo", "Glass", transform, size)});
    };
    const Picture plain = picture("{translate {0 0 -5}}", "2");
    const Picture twice = picture("{translate {0 0 -5} scaling {2 2 2}}", "1");
    const Picture half = picture("{translate {0 0 -5} scaling {0.5 0.5 0.5}}", "4");
    for (const Picture* p : {&twice, &half})
        for (int y = 0; y < kHeight; y += 3)
            for (int x = 0; x < kWidth; x += 3)
                for (Channel c : {Chan_Red, Chan_Green, Chan_Blue, Chan_Alpha, Chan_Z})
                    ASSERT_NEAR(p->at(c, x, y), plain.at(c, x, y), 1e-4f) << c << " at " << x << "," << y;
    // Both faces of the glass are seen: alpha 0.75 over the background's 0.5.
    EXPECT_NEAR(plain.at(Chan_Alpha, 32, 16), 0.5f * 0.25f + 0.75f, 1e-4f);
}

TEST(RayRenderEngine, ShadowChannelGetsOneLessVisibilityOnReceiversOnly)
{
    const Channel mask = getChannel("mask.red");
    ChannelSet channels = withDepth(Mask_RGBA);
    channels += mask;
    for (const char* receives : {"true", "false"}) {
        SCOPED_TRACE(receives);
        auto g = scene(
            {constant("White", "{1 1 1 1}"),
             // The blocker between the lamp and the back cube's front face.
             cube("Blocker", "White", "{translate {0 0 -1}}", "0.2"),
             {"Cube",
              "Box",
              {"White"},
              {{"transform", "{translate {0 0 -5}}"}, {"size", "2"}, {"receive_shadows", receives}}},
             {"PointLight",
              "Lamp",
              {},
              {{"shadow_channel", "mask.red"}, {"cast_shadows", "true"}, {"transform", "{translate {0 0 -0.5}}"}}},
             {"Scene", "Geo", {"Blocker", "Box", "Lamp"}, {}}},
            {}, "rgba.red rgba.green rgba.blue rgba.alpha mask.red");
        Picture p = renderOp(RayGraph::rayOp(*g), channels);
        // Beside the blocker, the back face in its shadow: masked only when it receives shadows.
        const float expected = std::string(receives) == "true" ? 1.0f : 0.0f;
        EXPECT_NEAR(p.at(mask, 52, 16), expected, 1e-5f);
        // Outside the shadow nothing is masked.
        EXPECT_NEAR(p.at(mask, 62, 16), 0.0f, 1e-5f);
    }
}

TEST(RayRenderEngine, ShadowMaskInAlphaKeepsAlphaAndColoursInRange)
{
    // The lamp writes its shadow mask into alpha, over the opaque box's own coverage of 1.
    struct Case {
        const char* castShadows;
        int x;
        float red; // at most what the box shows lit
    };
    const Case cases[] = {{"true", 52, 0.0f}, {"false", 52, -1.0f}, {"true", 62, -1.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.castShadows) + " " + std::to_string(c.x));
        Picture p = render({{"Diffuse", "White", {}, {{"white", "{1 1 1}"}}},
                            cube("Blocker", "White", "{translate {0 0 -1}}", "0.2"),
                            cube("Box", "White", "{translate {0 0 -5}}", "2"),
                            {"PointLight",
                             "Lamp",
                             {},
                             {{"shadow_channel", "rgba.alpha"},
                              {"cast_shadows", c.castShadows},
                              {"transform", "{translate {0 0 -0.5}}"}}},
                            {"Scene", "Geo", {"Blocker", "Box", "Lamp"}, {}}});
        EXPECT_FLOAT_EQ(p.at(Chan_Alpha, c.x, 16), 1.0f);
        for (Channel ch : {Chan_Red, Chan_Green, Chan_Blue})
            EXPECT_GE(p.at(ch, c.x, 16), 0.0f) << ch;
        if (c.red >= 0.0f) {
            EXPECT_FLOAT_EQ(p.at(Chan_Red, c.x, 16), c.red);
        }
    }
}

TEST(RayRenderEngine, AbortKeepsTheBackground)
{
    auto g = scene({constant("Red", "{1 0 0 1}"), cube("Geo", "Red")});
    RayRender* op = RayGraph::rayOp(*g);
    op->validate(true);
    op->request(0, 0, kWidth, kHeight, Mask_RGBA, 1);
    op->prepareRender();
    op->abortAfter(3);
    Row row(0, kWidth);
    op->get(16, 0, kWidth, Mask_RGBA, row);
    for (int x : {0, 32, 63}) {
        EXPECT_FLOAT_EQ(row[Chan_Red][x], 0.2f);
        EXPECT_FLOAT_EQ(row[Chan_Alpha][x], 0.5f);
    }
}

TEST(RayRenderEngine, StochasticSampleCounts)
{
    // Edges are covered in proportion to the samples that hit.
    struct Case {
        const char* samples;
        int count;
    };
    const Case cases[] = {{"0", 1}, {"4", 4}, {"200", 67}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        Picture p = render({constant("Red", "{1 0 0 1}"), cube("Geo", "Red")}, {{"stochastic_samples", c.samples}});
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                // Alpha over the background's 0.5: 0.5 + 0.5 k / count for k samples hitting.
                const float k = (p.at(Chan_Alpha, x, y) - 0.5f) / 0.5f * static_cast<float>(c.count);
                ASSERT_NEAR(k, std::round(k), 2e-3f * static_cast<float>(c.count)) << x << "," << y;
            }
    }
}

TEST(RayRenderEngine, RayKindNamesAreTheTableEntries)
{
    const char* const names[] = {kCameraRay,     kShadowRay,     kDiffuseRay,     kGlossyRay,
                                 kReflectionRay, kRefractionRay, kTransparentRay, kTransmissionRay};
    for (int kind = 0; kind < 8; ++kind)
        for (int other = 0; other < 8; ++other)
            EXPECT_EQ(Quennel::Ray::isRayTypeName(kind, names[other]), kind == other) << kind << " " << other;
    EXPECT_STREQ(kTransparentRay, "TransparentRay");
}

TEST(RayRenderEngine, FloatStepsAndIgnoreLists)
{
    EXPECT_GT(RayRender::advanceFloat(1.0f, 1e-10f), 1.0f);
    EXPECT_LT(RayRender::advanceFloat(1.0f, -1e-10f), 1.0f);
    EXPECT_EQ(RayRender::advanceFloat(2.0f, 0.5f), 2.5f);
    EXPECT_TRUE(std::isinf(RayRender::advanceFloat(INFINITY, 0.001f)));
    EXPECT_EQ(RayRender::advanceFloat(-INFINITY, 0.001f), -INFINITY);
    EXPECT_EQ(RayRender::advanceFloat(-INFINITY, -0.0001f), -INFINITY);
    EXPECT_EQ(RayRender::advanceFloat(INFINITY, -0.0001f), INFINITY);
    EXPECT_TRUE(std::isnan(RayRender::advanceFloat(NAN, 0.001f)));
    Quennel::Ray::IgnoreList list;
    for (uint32_t h : {5u, 1u, 0xffffffffu, 3u, 3u})
        RayRender::insertIgnored(list, h);
    EXPECT_EQ(list.count, 5u);
    EXPECT_EQ(std::vector<uint32_t>(list.hashes, list.hashes + 5), (std::vector<uint32_t>{1, 3, 3, 5, 0xffffffffu}));
    for (uint32_t h = 0; h < 20; ++h)
        RayRender::insertIgnored(list, h);
    EXPECT_EQ(list.count, 16u);
}

// Half mirror, half clear, its closures in either order.
class HalfMirror : public Quennel::Ray::IMaterial {
public:
    explicit HalfMirror(bool reflectionFirst) : m_reflectionFirst(reflectionFirst) {}
    void shade(Quennel::Ray::IShading& s, Quennel::Ray::Closure& result) const override
    {
        Quennel::Ray::Closure mirror = s.reflection(s.normal(), 1.0f) * 0.5f;
        Quennel::Ray::Closure clear = s.transparent() * 0.5f;
        result += m_reflectionFirst ? mirror : clear;
        result += m_reflectionFirst ? clear : mirror;
    }

private:
    bool m_reflectionFirst;
};

// The shape and placement of another instance with a material of the test's own.
class Retinted : public Quennel::Ray::RenderSettingsProvider {
public:
    Retinted(Quennel::Ray::IInstance* of, Quennel::Ray::IMaterial* material) : m_of(of), m_material(material) {}
    Quennel::Ray::IShape* shape() const override { return m_of->shape(); }
    Quennel::Ray::IMaterial* material() const override { return m_material.get(); }
    Quennel::Ray::Matrix44f transform(float time) const override { return m_of->transform(time); }
    const Quennel::Ray::BBox3f& bounds() const override { return m_of->bounds(); }

private:
    Quennel::Ray::ref_ptr<Quennel::Ray::IInstance> m_of;
    Quennel::Ray::ref_ptr<Quennel::Ray::IMaterial> m_material;
};

// Red, green, blue, alpha and depth of every row of the scene (built from `nodes` over the
// background and camera of `scene`), its first object shading with `material`.
std::vector<float> renderRetintingFirst(std::vector<ScriptNode> nodes, Quennel::Ray::IMaterial* material)
{
    Quennel::Ray::ref_ptr<Quennel::Ray::IMaterial> held(material);
    auto g = scene(std::move(nodes));
    RayRender* op = RayGraph::rayOp(*g);
    op->validate(true);
    op->request(0, 0, kWidth, kHeight, withDepth(Mask_RGBA), 1);
    op->prepareRender();
    Quennel::Ray::Scene& s = op->scene();
    std::vector<Quennel::Ray::ref_ptr<Quennel::Ray::IInstance>> objects;
    for (uint32_t i = 0; i < s.size(); ++i)
        objects.emplace_back(s.object(i));
    s.clear();
    s.addObject(new Retinted(objects[0].get(), held.get()));
    for (size_t i = 1; i < objects.size(); ++i)
        s.addObject(objects[i]);
    s.buildAcceleration();
    std::vector<float> values;
    for (int y = 0; y < kHeight; ++y) {
        Row row(0, kWidth);
        op->get(y, 0, kWidth, withDepth(Mask_RGBA), row);
        for (Channel c : {Chan_Red, Chan_Green, Chan_Blue, Chan_Alpha, Chan_Z})
            values.insert(values.end(), row[c], row[c] + kWidth);
    }
    op->finishRender();
    return values;
}

// Channel k (0 red to 4 depth) at the centre of a picture of renderRetintingFirst.
float centreOf(const std::vector<float>& values, int k)
{
    return values[static_cast<size_t>((16 * 5 + k) * kWidth + 32)];
}

TEST(RayRenderEngine, ReflectionBeforeOrAfterTheContinuationGivesOneImage)
{
    auto picture = [](bool reflectionFirst) {
        // A red cube behind the camera seen in the mirror, a blue one through it (the mirror is
        // the first object).
        return renderRetintingFirst(
            {constant("Red", "{1 0 0 1}"),
             constant("Blue", "{0 0 1 1}"),
             constant("Grey", "{0.5 0.5 0.5 1}"),
             {"Plane", "Mirror", {"Grey"}, {{"transform", "{translate {0 0 -3} rotate {90 0 0}}"}}},
             cube("Behind", "Red", "{translate {0 0 4}}", "3"),
             cube("Ahead", "Blue", "{translate {0 0 -6}}", "3"),
             {"Scene", "Geo", {"Mirror", "Behind", "Ahead"}, {}}},
            new HalfMirror(reflectionFirst));
    };
    const std::vector<float> first = picture(true);
    const std::vector<float> after = picture(false);
    ASSERT_EQ(first.size(), after.size());
    for (size_t i = 0; i < first.size(); ++i)
        ASSERT_FLOAT_EQ(first[i], after[i]) << i;
    // The centre: half the red cube in the mirror, half the blue one through it.
    EXPECT_NEAR(centreOf(first, 0), 0.5f, 1e-4f);
    EXPECT_NEAR(centreOf(first, 1), 0.0f, 1e-4f);
    EXPECT_NEAR(centreOf(first, 2), 0.5f, 1e-4f);
    EXPECT_NEAR(centreOf(first, 3), 1.0f, 1e-4f);
}

// `count` mirror closures of weight `each`.
class ManyMirrors : public Quennel::Ray::IMaterial {
public:
    ManyMirrors(int count, float each) : m_count(count), m_each(each) {}
    void shade(Quennel::Ray::IShading& s, Quennel::Ray::Closure& result) const override
    {
        for (int i = 0; i < m_count; ++i)
            result += s.reflection(s.normal(), 1.0f) * m_each;
    }

private:
    int m_count;
    float m_each;
};

TEST(RayRenderEngine, ReflectionRaysPastTheStackAreDropped)
{
    // Every mirror ray sees the red cube behind the camera, whose hits each take the spare entry
    // above the top for the lamp's shadow ray. Of 100 entries, 99 take reflection rays.
    struct Case {
        int mirrors;
        float red;
    };
    const Case cases[] = {{50, 0.5f}, {99, 0.99f}, {150, 0.99f}, {255, 0.99f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mirrors);
        const std::vector<float> p = renderRetintingFirst(
            {constant("Grey", "{0.5 0.5 0.5 1}"),
             {"Plane", "Mirror", {"Grey"}, {{"transform", "{translate {0 0 -3} rotate {90 0 0}}"}}},
             constant("Red", "{1 0 0 1}"),
             cube("Behind", "Red", "{translate {0 0 4}}", "3"),
             {"PointLight", "Lamp", {}, {{"cast_shadows", "true"}}},
             {"Scene", "Geo", {"Mirror", "Behind", "Lamp"}, {}}},
            new ManyMirrors(c.mirrors, 0.01f));
        EXPECT_NEAR(centreOf(p, 0), c.red, 1e-4f);
        EXPECT_NEAR(centreOf(p, 1), 0.0f, 1e-5f);
        EXPECT_NEAR(centreOf(p, 3), 1.0f, 1e-5f);
    }
}

TEST(RayRenderEngine, ReflectionsDoNotReflect)
{
    // Two half mirrors face each other, the camera between them: the first one's reflection ray
    // sees the second one's own colour and nothing that the second one would reflect.
    auto mirror = [](const char* name, const char* under) {
        return ScriptNode{"Reflection", name, {under}, {{"reflection_value", "0.5"}, {"reflection_color", "{1 1 1}"}}};
    };
    Picture p = render({constant("Red", "{0.2 0 0 1}"),
                        constant("Green", "{0 0.4 0 1}"),
                        mirror("MirrorA", "Red"),
                        mirror("MirrorB", "Green"),
                        {"Plane", "Ahead", {"MirrorA"}, {{"transform", "{translate {0 0 -3} rotate {90 0 0}}"}}},
                        {"Plane", "Behind", {"MirrorB"}, {{"transform", "{translate {0 0 3} rotate {-90 0 0}}"}}},
                        {"Scene", "Geo", {"Ahead", "Behind"}, {}}});
    // Red of the mirror ahead, half the green of the one behind; a second bounce would add red.
    expectPixel(p, 20, 10, {0.2f, 0.2f, 0.0f, 1.0f}, 1e-4f);
}

TEST(RayRenderEngine, LightingPassesTakeTheirShareOutOfTheColour)
{
    // Each case: a surface at the centre lit by a lamp at the camera; its pass receives what red,
    // green and blue show without the passes, and the colour keeps nothing of it.
    struct Case {
        const char* what;
        std::vector<ScriptNode> nodes;
        const char* pass;
    };
    const ScriptNode lamp{"PointLight", "Lamp", {}, {}};
    const std::vector<Case> cases = {
        {"Lambert to direct diffuse",
         {{"Diffuse", "M", {}, {{"white", "{0.8 0.6 0.4}"}}}, cube("Box", "M")},
         "AOV_Direct_Diffuse"},
        {"Phong to direct specular",
         {{"Specular", "M", {}, {{"white", "{0.5 0.5 0.5}"}, {"min_shininess", "10"}, {"max_shininess", "10"}}},
          cube("Box", "M")},
         "AOV_Direct_Specular"},
        {"emission to emissive",
         {{"Emission", "M", {}, {{"emission", "{0.5 0.25 1}"}}}, cube("Box", "M")},
         "AOV_Emissive"},
        {"what a mirror shows to reflection",
         {{"Reflection", "M", {}, {{"reflection_value", "1"}, {"reflection_color", "{1 1 1}"}}},
          {"Plane", "Box", {"M"}, {{"transform", "{translate {0 0 -3} rotate {90 0 0}}"}}},
          constant("Red", "{0.9 0.1 0.3 1}"),
          cube("Seen", "Red", "{translate {0 0 4}}", "3")},
         "AOV_Reflection"},
    };
    const Channel pass[3] = {getChannel("pass.red"), getChannel("pass.green"), getChannel("pass.blue")};
    ChannelSet channels = withDepth(Mask_RGBA);
    for (Channel c : pass)
        channels += c;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ScriptNode> nodes = c.nodes;
        nodes.push_back(lamp);
        std::vector<std::string> inputs;
        for (const ScriptNode& n : nodes)
            if (n.className == "Cube" || n.className == "Plane" || n.className == "PointLight")
                inputs.push_back(n.name);
        nodes.push_back({"Scene", "Geo", inputs, {}});
        auto picture = [&](const char* on) {
            auto g = scene(nodes, {{"output_shader_vectors", on}, {c.pass, "{pass.red pass.green pass.blue}"}});
            return renderOp(RayGraph::rayOp(*g), channels);
        };
        const Picture plain = picture("false");
        const Picture split = picture("true");
        const Channel rgb[3] = {Chan_Red, Chan_Green, Chan_Blue};
        float shown = 0.0f;
        for (int k = 0; k < 3; ++k) {
            shown += plain.at(rgb[k], 32, 16);
            EXPECT_NEAR(split.at(pass[k], 32, 16), plain.at(rgb[k], 32, 16), 1e-5f) << k;
            EXPECT_NEAR(split.at(rgb[k], 32, 16), 0.0f, 1e-5f) << k;
            // Without "output AOV" the pass keeps the background's nothing.
            EXPECT_EQ(plain.at(pass[k], 32, 16), 0.0f) << k;
        }
        EXPECT_GT(shown, 0.1f);
    }
}

TEST(RayRenderEngine, SurfacePassesAndMotionVectors)
{
    // A cube of side 2 (front face at z = -4) moving along x, one unit a frame, or standing;
    // the shutter of half a frame around frame 1 gives the keys at 0.75 and 1.25, and the motion
    // pass holds the hit point's raster move between them: half a unit at 32 * (100 / 24.576)
    // pixels a unit over the distance 4.
    struct Case {
        const char* transform;
        float motionX;
    };
    const float pixelsPerUnit = 32.0f * (100.0f / 24.576f) / 4.0f;
    const Case cases[] = {{"{translate {{curve 0 0 2 2} 0 -5}}", 0.5f * pixelsPerUnit},
                          {"{translate {0.75 0 -5}}", 0.0f}};
    ChannelSet channels = withDepth(Mask_RGBA);
    const char* names[9] = {"P.x", "P.y", "P.z", "N.x", "N.y", "N.z", "mv.x", "mv.y", "mv.z"};
    for (const char* n : names)
        channels += getChannel(n);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.transform);
        auto g = scene({constant("Red", "{1 0 0 1}"), cube("Geo", "Red", c.transform, "2")},
                       {{"output_shader_vectors", "true"},
                        {"AOV_Point", "{P.x P.y P.z}"},
                        {"AOV_Normal", "{N.x N.y N.z}"},
                        {"AOV_Motion", "{mv.x mv.y mv.z}"}});
        Picture p = renderOp(RayGraph::rayOp(*g), channels);
        // Pixel (40, 16) sees the front face of the cube at its first key.
        const float expected[9] = {8.5f / pixelsPerUnit, 0.5f / pixelsPerUnit, -4.0f, 0, 0, 1, c.motionX, 0, 0};
        for (int k = 0; k < 9; ++k)
            EXPECT_NEAR(p.at(getChannel(names[k]), 40, 16), expected[k], 1e-3f) << names[k];
        // Where nothing is hit the passes keep the background's nothing.
        for (const char* n : names)
            EXPECT_EQ(p.at(getChannel(n), 0, 0), 0.0f) << n;
    }
}

// A mesh without texture coordinates samples its texture at the box's corner over the hit's
// texture footprint. That footprint must be the hit's own, not the one a render thread's last
// mapped hit left behind: the same pixels whichever rows and surfaces the thread met first, and
// with or without a mapped ball beside the mesh.
TEST(RayRenderEngine, UnmappedTextureLookupsDoNotDependOnTheLastHit)
{
    TessimTest::ScratchDir dir("rayrender-unmapped");
    const std::string texture = dir.path() + "/pattern.exr", mesh = dir.path() + "/quad.obj";
    TessimTest::writeFixture(texture, TessimTest::patternPixels(256, 256, {"R", "G", "B"}, true), {}, true);
    {
        std::ofstream out(mesh);
        out << "v 0.05 -1 -5\nv 1.5 -1 -5\nv 1.5 1 -5\nv 0.05 1 -5\nf 1 2 3\nf 1 3 4\n";
    }
    auto graph = [&](bool ball) {
        std::vector<ScriptNode> nodes = {{"Read", "Tex", {}, {{"file", texture}}},
                                         {"Diffuse", "Map", {"", "Tex"}, {}},
                                         {"ReadMesh", "Quad", {"Map"}, {{"file", mesh}}},
                                         {"PointLight", "Lamp", {}, {}}};
        std::vector<std::string> inputs = {"Quad", "Lamp"};
        if (ball) {
            nodes.push_back({"Sphere", "Ball", {"Map"}, {{"transform", "{translate {-0.6 0 -5}}"}, {"radius", "0.5"}}});
            inputs.push_back("Ball");
        }
        nodes.push_back({"Scene", "Geo", inputs, {}});
        return scene(nodes);
    };
    const ChannelSet channels = withDepth(Mask_RGBA);
    auto forward = graph(true);
    const Picture rows = renderOp(RayGraph::rayOp(*forward), channels);

    // Each row's right half before its left half: the mesh's first pixels follow the ball of
    // the row above (or nothing).
    auto swapped = graph(true);
    const Picture halves = renderOp(RayGraph::rayOp(*swapped), channels, {{kWidth / 2, kWidth}, {0, kWidth / 2}});

    auto alone = graph(false);
    const Picture quad = renderOp(RayGraph::rayOp(*alone), channels);

    int meshPixels = 0;
    for (int y = 0; y < kHeight; ++y)
        for (int x = kWidth / 2; x < kWidth; ++x) {
            if (rows.at(Chan_Alpha, x, y) != 1.0f)
                continue;
            ++meshPixels;
            for (Channel c : channels) {
                const float a = rows.at(c, x, y), b = halves.at(c, x, y), q = quad.at(c, x, y);
                EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "channel " << c << " at " << x << "," << y;
                EXPECT_EQ(std::memcmp(&a, &q, sizeof a), 0) << "channel " << c << " at " << x << "," << y;
            }
        }
    EXPECT_GT(meshPixels, 100);
}

} // namespace
