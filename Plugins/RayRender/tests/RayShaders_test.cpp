/*
 * Runs surface shaders over a fake shading context and checks the closures they build. A Shaded
 * holds the fake world (textures, arena, record of lookups) and a surface; a test fills these in
 * first, then runs a material and looks at the result in one of two ways. Flattening lists the
 * closure's entries by kind and channel map, which shows what a shader added, while evaluating
 * gives the final colour and opacity, which shows how the pieces combine. Both read the same world
 * the closure was built in, so a closure must be examined through the Shaded that made it.
 */
#include "FakeShading.h"

#include <RayRender/RayShaders.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Ambrel::Ray;
using namespace RayRenderTest;
using Quennel::Ray::Vec4f;

namespace {

// Closure kinds as flag values, used to pick entries out of a Flat. Phong is the one with two bits
// set (16 + 8), so it has to be matched as a whole value.
constexpr int32_t kLambertian = 4, kReflection = 1, kPhong = 24, kSolid = 256, kTransparent = 32, kEmission = 64,
                  kHoldout = 128;

// Host images are only keys to the fake's textures here.
Norv::Image::Iop* image(int k) { return reinterpret_cast<Norv::Image::Iop*>(static_cast<uintptr_t>(0x1000 * k)); }

// The tolerance is absolute and applies per component. A NaN on either side fails, because no
// comparison with it holds. Failures are reported at these lines, which is why the loops over
// cases add a SCOPED_TRACE.
void expectVec(const Vec3f& a, const Vec3f& b, float tol = 1e-6f)
{
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

struct Shaded {
    FakeWorld world;
    FakeSurface surface;
    // The default start is a null closure and stands for "begin with nothing". A test that needs
    // something already shaded above the material passes a closure built over the same world.
    Closure run(const RayMaterial& m, Closure start = Closure())
    {
        FakeShading s(world, surface);
        // A null closure is replaced by the context's empty one, so the shader is handed a closure
        // it can add to.
        Closure result = start.isNull() ? s.emptyClosure() : start;
        m.shade(s, result);
        return result;
    }
    Flat flat(const Closure& c) { return flatten(c, world.arena); }
    Vec3f evaluate(const Closure& c, float* opacity)
    {
        FakeShading s(world, surface);
        Quennel::Ray::EvaluateOptions o;
        o.flags = Quennel::Ray::EvaluateOptions::wantsOpacity;
        o.opacityOut = opacity;
        return s.evaluate(c, &o);
    }
};

// Callers often pass .get() of this temporary to a shader that outlives the statement. That works
// only because shaders take their own reference to the next material.
ref_ptr<RayMaterial> solid(const Vec3f& c, float alpha = 1.0f)
{
    return ref_ptr<RayMaterial>(new RayShaderSolidColor(c, nullptr, alpha));
}

} // namespace

TEST(RayShaders, SolidColorAddsTransparencyOnlyBelowFullAlpha)
{
    const ChannelMap map{{5, 6, 7}};
    Shaded t;
    const Flat opaque = t.flat(t.run(RayShaderSolidColor(Vec3f(0.1f, 0.2f, 0.3f), &map, 1.0f)));
    ASSERT_EQ(opaque.entries.size(), 1u);
    // The map is compared by address: the entry must carry the caller's pointer, not an equal
    // copy.
    EXPECT_EQ(opaque.entries[0].map, &map);
    expectVec(opaque.sumOf(kSolid), Vec3f(0.1f, 0.2f, 0.3f));

    const Flat quarter = t.flat(t.run(RayShaderSolidColor(Vec3f(0.1f, 0.2f, 0.3f), &map, 0.25f)));
    EXPECT_EQ(quarter.countOf(kTransparent), 1);
    // The transparency weight is 1 - alpha, here 1 - 0.25 = 0.75, and it carries no channel map
    // even though the colour does.
    expectVec(quarter.sumOf(kTransparent, nullptr), Vec3f(0.75f, 0.75f, 0.75f));
}

TEST(RayShaders, SolidColorWithNextShadesBoth)
{
    Shaded t;
    // The next material contributes a second solid entry rather than being tinted: 0.5 red from
    // the top plus 0.25 green from below.
    RayShaderSolidColor top(Vec3f(0.5f, 0.0f, 0.0f), solid(Vec3f(0.0f, 0.25f, 0.0f)).get(), nullptr);
    EXPECT_EQ(top.alpha, 1.0f);
    expectVec(t.flat(t.run(top)).sumOf(kSolid), Vec3f(0.5f, 0.25f, 0.0f));
}

TEST(RayShaders, SurfaceShadersAddTheirClosures)
{
    const ChannelMap map{{1, 2, 3}};
    Shaded t;
    t.world.textures[image(1)] = {Vec4f(0.5f, 0.25f, 1.0f, -1.0f)};
    const Vec3f c(0.2f, 0.4f, 0.8f);

    const Flat diffuse = t.flat(t.run(RayShaderDiffuse(c, &map, solid(Vec3f(0, 0, 0.5f)).get(), image(1))));
    // The image tints the colour per component: (0.2, 0.4, 0.8) x (0.5, 0.25, 1) = (0.1, 0.1,
    // 0.8). The texel's alpha of -1 marks an image without an alpha channel.
    expectVec(diffuse.sumOf(kLambertian, &map), Vec3f(0.1f, 0.1f, 0.8f));
    expectVec(diffuse.sumOf(kSolid), Vec3f(0, 0, 0.5f));

    const Flat emission = t.flat(t.run(RayShaderEmission(c, nullptr, solid(Vec3f()).get(), nullptr)));
    expectVec(emission.sumOf(kEmission), c);

    const Flat reflection = t.flat(t.run(RayShaderReflection(c, solid(Vec3f()).get())));
    expectVec(reflection.sumOf(kReflection), c);

    const Flat fill = t.flat(t.run(RayShaderFill(c, &map, 0.25f, solid(Vec3f()).get())));
    expectVec(fill.sumOf(kSolid, &map), c);
    // Unlike the solid colour shader, fill sends its transparency through the same map as its
    // colour. The weight is again 1 - 0.25.
    expectVec(fill.sumOf(kTransparent, &map), Vec3f(0.75f, 0.75f, 0.75f));
    EXPECT_EQ(fill.countOf(kHoldout), 1);
}

// The exponent runs linearly from the minimum to the maximum by the chosen channel's value,
// clamped to 0..1: 20 + (100 - 20) x value. Green at 0.25 gives 20 + 80 x 0.25 = 40, and alpha at
// 0.75 gives 80. A missing image counts as 0.5, while NaN and an unknown channel count as 0.
TEST(RayShaders, SpecularExponentFromTheShininessImage)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        bool withImage;
        Vec4f texel; // alpha < 0: no alpha channel
        int32_t channel;
        float exponent;
    } cases[] = {
        {"no image: the middle", false, Vec4f(), 0, 60.0f},
        {"luminance of grey 0.5: halfway", true, Vec4f(0.5f, 0.5f, 0.5f, -1), 4, 60.0f},
        {"red above 1 clamps", true, Vec4f(3.0f, 0, 0, -1), 0, 100.0f},
        {"green", true, Vec4f(0, 0.25f, 0, -1), 1, 40.0f},
        {"blue below 0 clamps", true, Vec4f(0, 0, -2.0f, -1), 2, 20.0f},
        {"alpha of an image without one: 1", true, Vec4f(0, 0, 0, -1), 3, 100.0f},
        {"alpha", true, Vec4f(0, 0, 0, 0.75f), 3, 80.0f},
        {"average", true, Vec4f(0.25f, 0.5f, 0.75f, -1), 5, 60.0f},
        {"other channel: 0", true, Vec4f(1, 1, 1, 1), 9, 20.0f},
        {"not a number: 0", true, Vec4f(nan, 0, 0, -1), 0, 20.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Shaded t;
        // The texel is registered in the case without an image too; there the null pointer given
        // to the shader decides, not what the world holds.
        t.world.textures[image(2)] = {c.texel};
        RayShaderSpecular shader(20.0f, 100.0f, c.channel, nullptr, c.withImage ? image(2) : nullptr, Vec3f(1, 1, 1),
                                 nullptr, solid(Vec3f()).get());
        FakeShading s(t.world, t.surface);
        EXPECT_NEAR(shader.exponent(s), c.exponent, 1e-4f);
    }
}

TEST(RayShaders, SpecularTintsItsColourAndRoutesIt)
{
    const ChannelMap map{{8, 9, 10}};
    Shaded t;
    t.world.textures[image(1)] = {Vec4f(0.5f, 0.5f, 0.25f, -1)};
    const Flat f = t.flat(t.run(
        RayShaderSpecular(2.0f, 4.0f, 0, image(1), nullptr, Vec3f(1.0f, 0.5f, 1.0f), &map, solid(Vec3f()).get())));
    // Tint times texel: (1, 0.5, 1) x (0.5, 0.5, 0.25) = (0.5, 0.25, 0.25).
    expectVec(f.sumOf(kPhong, &map), Vec3f(0.5f, 0.25f, 0.25f));
}

TEST(RayShaders, TextureAddsTransparencyOnlyForImageAlpha)
{
    Shaded t;
    t.surface.uv = Vec4f(1.0f, 0.5f, 0.0f, 2.0f);
    t.world.textures[image(1)] = {Vec4f(0.1f, 0.2f, 0.3f, -1)};
    t.world.textures[image(2)] = {Vec4f(0.1f, 0.2f, 0.3f, 0.4f)};

    const Flat noAlpha = t.flat(t.run(RayShaderTexture(image(1))));
    EXPECT_EQ(noAlpha.countOf(kTransparent), 0);
    expectVec(noAlpha.sumOf(kSolid), Vec3f(0.1f, 0.2f, 0.3f));
    // Stops the test here if nothing was looked up, since back() on an empty container is
    // undefined.
    ASSERT_FALSE(t.world.textureLookups.empty());
    EXPECT_FLOAT_EQ(t.world.textureLookups.back().first, 0.5f); // u / w
    EXPECT_FLOAT_EQ(t.world.textureLookups.back().second, 0.25f);

    const Flat withAlpha = t.flat(t.run(RayShaderTexture(image(2))));
    // 1 - 0.4 = 0.6 in each component, taken from the texel's alpha.
    expectVec(withAlpha.sumOf(kTransparent), Vec3f(0.6f, 0.6f, 0.6f));
}

TEST(RayShaders, TextureLightingCancelsTheImageColourAndLightsIt)
{
    const ChannelMap elsewhere{{5, 6, 7}};
    Shaded t;
    t.world.textures[image(1)] = {Vec4f(0.5f, 0.25f, 1.0f, -1)};
    t.world.textureExtraMap = &elsewhere;
    t.world.textureExtra = Vec3f(0.7f, 0.8f, 0.9f);
    const Closure c = t.run(RayShaderTextureLighting(image(1)));
    float opacity = -1.0f;
    // The image colour is added and cancelled again, so the evaluated colour is black although the
    // surface stays fully opaque.
    expectVec(t.evaluate(c, &opacity), Vec3f(0, 0, 0));
    EXPECT_FLOAT_EQ(opacity, 1.0f);
    const Flat f = t.flat(c);
    // The lit part is 0.18 times the image colour: 0.5 x 0.18 = 0.09, 0.25 x 0.18 = 0.045, 1 x
    // 0.18 = 0.18.
    expectVec(f.sumOf(kLambertian), Vec3f(0.09f, 0.045f, 0.18f));
    // Only the image's own colour is cancelled. What the texture lookup routes to another map
    // survives, and does not show in the evaluated colour above.
    expectVec(f.sumOf(kSolid, &elsewhere), Vec3f(0.7f, 0.8f, 0.9f));
    EXPECT_EQ(f.countOf(kTransparent), 0);
}

TEST(RayShaders, BlendOperations)
{
    const Vec3f below(0.5f, 0.5f, 0.5f);
    // Pure blue marks the incoming closure: operations 0 to 5 replace it, so it shows up only for
    // the unknown operation, which leaves it alone.
    const Vec3f above(0.0f, 0.0f, 1.0f);
    struct Case {
        // With vertex colour (0.2, 0.4, 0.6, 0.5) over an opaque 0.5 grey, operation 2 multiplies
        // to (0.1, 0.2, 0.3) and 0.5 x 1 = 0.5. Operation 3 adds up to (0.7, 0.9, 1.1) and 0.5 + 1
        // = 1.5: neither colour nor opacity is clamped.
        int32_t operation;
        Vec3f color;
        float opacity;
    } cases[] = {
        {0, Vec3f(0.5f, 0.5f, 0.5f), 1.0f},  // the material below alone
        {1, Vec3f(0.2f, 0.4f, 0.6f), 0.5f},  // the vertex colour
        {2, Vec3f(0.1f, 0.2f, 0.3f), 0.5f},  // B x A, alpha Ba Aa
        {3, Vec3f(0.7f, 0.9f, 1.1f), 1.5f},  // 1 - (1 - Ba - Aa)
        {4, Vec3f(0.5f, 0.5f, 0.5f), 1.0f},  // B + A (1 - Ba)
        {5, Vec3f(0.3f, 0.1f, -0.1f), 0.5f}, // 1 - (1 - Ba + Aa)
        {7, Vec3f(0.0f, 0.0f, 1.0f), 1.0f},  // unknown: unchanged
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        Shaded t;
        t.surface.vertexColor = Vec4f(0.2f, 0.4f, 0.6f, 0.5f);
        FakeShading s(t.world, t.surface);
        Closure start = s.solidColor(above);
        RayShaderBlend blend(c.operation, solid(below).get());
        const Closure result = t.run(blend, start);
        float opacity = -1.0f;
        expectVec(t.evaluate(result, &opacity), c.color);
        EXPECT_NEAR(opacity, c.opacity, 1e-6f);
    }
}

// Operation 1 needs only the vertex colour, so the material below must not be shaded at all. A
// texture below would leave a record of its lookup.
TEST(RayShaders, BlendOneDoesNotShadeBelow)
{
    Shaded t;
    RayShaderBlend blend(1, new RayShaderTexture(image(1)));
    t.world.textures[image(1)] = {Vec4f(1, 1, 1, -1)};
    t.run(blend);
    EXPECT_TRUE(t.world.textureLookups.empty());
}

TEST(RayShaders, MergeOperations)
{
    // First (input 1): colour (0.4, 0.2, 0.1) at alpha 0.5; second: (0.2, 0.6, 1.0) at 0.25.
    const Vec3f c1(0.4f, 0.2f, 0.1f), c0(0.2f, 0.6f, 1.0f);
    const float a1 = 0.5f, a0 = 0.25f;
    // Colours are not multiplied by their own alpha first. Operation 2 gives (0.4, 0.2, 0.1) +
    // (0.2, 0.6, 1.0) x 0.5 = (0.5, 0.5, 0.6) at 0.5 + 0.5 x 0.25 = 0.625. Operations 6 and 7 take
    // the larger and the smaller value per component, alpha included.
    struct Case {
        int32_t operation;
        Vec3f color;
        float alpha;
    } cases[] = {
        {0, c0, a0},
        {1, c1, a1},
        {2, c1 + c0 * (1 - a1), a1 + (1 - a1) * a0},
        {3, c0 * (1 - a1), (1 - a1) * a0},
        {4, c0 * a1, a1 * a0},
        {5, c1 + c0, a1 + a0},
        {6, Vec3f(0.4f, 0.6f, 1.0f), 0.5f},
        {7, Vec3f(0.2f, 0.2f, 0.1f), 0.25f},
        {8, Vec3f(), 0.0f}, // unknown: nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        Shaded t;
        RayShaderMerge merge(solid(c1, a1).get(), solid(c0, a0).get(), c.operation);
        const Closure result = t.run(merge);
        float opacity = -1.0f;
        expectVec(t.evaluate(result, &opacity), c.color);
        EXPECT_NEAR(opacity, c.alpha, 1e-6f);
    }
}

// At alpha 1 the second input's weight is 1 - 1 = 0, so neither its colour nor its transparency
// may leak through.
TEST(RayShaders, MergeOverWithOpaqueFirstShowsOnlyIt)
{
    Shaded t;
    RayShaderMerge merge(solid(Vec3f(0.3f, 0.2f, 0.1f)).get(), solid(Vec3f(1, 1, 1), 0.5f).get(), 2);
    float opacity = -1.0f;
    expectVec(t.evaluate(t.run(merge), &opacity), Vec3f(0.3f, 0.2f, 0.1f));
    EXPECT_FLOAT_EQ(opacity, 1.0f);
}

TEST(RayShaders, PassThroughShadersChangeNothing)
{
    const Vec3f c(0.3f, 0.6f, 0.9f);
    Shaded t;
    // Half alpha makes the material leave both a solid and a transparent entry, so a shader that
    // drops or scales either one is noticed.
    auto below = solid(c, 0.5f);
    const Flat alone = t.flat(t.run(*below));
    const Flat wire = t.flat(t.run(RayShaderWireframe(1, Vec3f(1, 0, 0), 3.0f, below.get())));
    const Flat noop = t.flat(t.run(RayShaderNoOP(below.get())));
    const Flat refraction = t.flat(t.run(RayShaderRefraction(1.5f, 1.0f, below.get())));
    for (const Flat* f : {&wire, &noop, &refraction}) {
        ASSERT_EQ(f->entries.size(), alone.entries.size());
        expectVec(f->sumOf(kSolid), alone.sumOf(kSolid));
        expectVec(f->sumOf(kTransparent), alone.sumOf(kTransparent));
    }
}

TEST(RayShaders, ShadersHoldTheirNextMaterial)
{
    auto below = solid(Vec3f());
    const int64_t before = below->refCount();
    {
        RayShaderNoOP a(below.get());
        // The same material in both inputs is counted twice, which with the shader above makes
        // three references. Leaving the block must give all of them back.
        RayShaderMerge m(below.get(), below.get(), 2);
        EXPECT_EQ(below->refCount(), before + 3);
    }
    EXPECT_EQ(below->refCount(), before);
}
