/*
 * Runs the shaders that change texture coordinates or trace occlusion one at a time, each with a
 * plain white shader next. After a shade, the coordinates recorded in the world show what was
 * handed on, a non-empty closure shows that the next shader ran, and the traced directions show
 * which samples were used. Tables that shade give each row a fresh ShadeRun, because the checks
 * count records from the start.
 */
#include "FakeShading.h"

#include <RayRender/RayCoordinateShaders.h>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace Ambrel::Ray;
using namespace RayRenderTest;
using Quennel::Ray::Vec4f;

namespace {

constexpr int32_t kSolid = 256;

// Callers pass get() of a temporary, which is gone after the statement that builds the shader, so
// these tests need the shader to hold its own reference.
ref_ptr<RayMaterial> white() { return ref_ptr<RayMaterial>(new RayShaderSolidColor(Vec3f(1, 1, 1), nullptr, 1.0f)); }

// The world comes first so that it is destroyed last, after the closure whose nodes lie in its
// arena.
struct ShadeRun {
    FakeWorld world;
    FakeSurface surface;
    Closure result;
    // Drops any earlier result first. The shading is gone on return, but the closure's nodes stay
    // in the world's arena.
    void shade(const RayMaterial& m)
    {
        FakeShading s(world, surface);
        result = s.emptyClosure();
        m.shade(s, result);
    }
    bool shadedNext() const { return !result.empty(); }
};

} // namespace

TEST(RayCoordinateShaders, UVTileWrapModes)
{
    struct Case {
        const char* what;
        int32_t wrap;
        float u;
        bool shaded;
        float newU;
    } cases[] = {
        {"clamp keeps u = 1", 0, 1.0f, true, 1.0f},
        {"clamp: a little above 1 shows nothing", 0, 1.0001f, false, 0.0f},
        {"clamp: below 0 shows nothing", 0, -0.01f, false, 0.0f},
        {"repeat", 1, 1.25f, true, 0.25f},
        {"mirror above 1", 2, 1.25f, true, 0.75f},
        {"mirror inside", 2, 0.25f, true, 0.25f},
        {"other modes keep u", 5, 1.25f, true, 1.25f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ShadeRun r;
        // w = 2: the tile works on u / w and hands u * w on.
        r.surface.uv = Vec4f(2.0f * c.u, 1.0f, 7.0f, 2.0f);
        r.surface.uvDx = Vec4f(0.1f, 0.2f, 0.3f, 0.4f);
        RayShaderUVTile tile(c.wrap, 1, Vec2f(0, 0), Vec2f(1, 1), Vec2f(0, 0), white().get());
        r.shade(tile);
        EXPECT_EQ(r.shadedNext(), c.shaded);
        if (!c.shaded) {
            // A hidden tile has to stop before it asks for new coordinates, not merely leave the
            // closure empty.
            EXPECT_TRUE(r.world.coordinatesAsked.empty());
            continue;
        }
        ASSERT_EQ(r.world.coordinatesAsked.size(), 1u);
        const auto& tc = r.world.coordinatesAsked[0];
        EXPECT_NEAR(tc.uv.x, 2.0f * c.newU, 1e-6f);
        EXPECT_NEAR(tc.uv.y, 1.0f, 1e-6f); // v = 0.5 repeats to itself, times w
        EXPECT_EQ(tc.uv.z, 0.0f);
        EXPECT_EQ(tc.uv.w, 1.0f);
        EXPECT_EQ(tc.uvDx, r.surface.uvDx);
    }
}

// Both axes clamp here, and u = 1.5 would show nothing in that mode, so the tile offset has to
// come off before the wrap. Without it u would come out as (1.5 - 0.1) / 0.5 = 2.8.
TEST(RayCoordinateShaders, UVTileTranslateScaleAndOffset)
{
    ShadeRun r;
    r.surface.uv = Vec4f(1.5f, 0.75f, 0.0f, 1.0f);
    // u: 1.5 - tile 1 = 0.5, (0.5 - 0.1) / 0.5 = 0.8; v: 0.75, (0.75 - 0.25) / 2 = 0.25.
    RayShaderUVTile tile(0, 0, Vec2f(0.1f, 0.25f), Vec2f(0.5f, 2.0f), Vec2f(1.0f, 0.0f), white().get());
    r.shade(tile);
    ASSERT_EQ(r.world.coordinatesAsked.size(), 1u);
    EXPECT_NEAR(r.world.coordinatesAsked[0].uv.x, 0.8f, 1e-6f);
    EXPECT_NEAR(r.world.coordinatesAsked[0].uv.y, 0.25f, 1e-6f);
}

// u is the turn from +z towards +x, and v rises from 0 at -y to 1 at +y. (0, -2, 2) points 45
// degrees below the horizon, a quarter of the way from pole to pole, so v = 0.5 - 0.25. The length
// of q does not matter.
TEST(RayCoordinateShaders, SphericalDirections)
{
    struct Case {
        Vec3f q;
        float u, v;
    } cases[] = {
        {Vec3f(0, 0, 1), 0.0f, 0.5f},   {Vec3f(1, 0, 0), 0.25f, 0.5f}, {Vec3f(0, 0, -1), 0.5f, 0.5f},
        {Vec3f(-1, 0, 0), 0.75f, 0.5f}, {Vec3f(0, -1, 0), 0.0f, 0.0f}, {Vec3f(0, 3, 0), 0.0f, 1.0f},
        {Vec3f(0, -2, 2), 0.0f, 0.25f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.q.x << " " << c.q.y << " " << c.q.z);
        const Vec2f uv = RayShaderProject3dSpherical::latLong(c.q);
        EXPECT_NEAR(uv.x, c.u, 1e-3f);
        EXPECT_NEAR(uv.y, c.v, 1e-3f);
    }
}

TEST(RayCoordinateShaders, SphericalShadesNextWithCameraSpaceCoordinates)
{
    ShadeRun r;
    r.surface.position = Vec3f(5.0f, 0.0f, 0.0f);
    // The camera sits at x = 4: the point lies along its +X.
    RayShaderProject3dSpherical sph(Matrix44f::translation(Vec3f(-4.0f, 0.0f, 0.0f)), white().get());
    r.shade(sph);
    ASSERT_EQ(r.world.coordinatesAsked.size(), 1u);
    EXPECT_NEAR(r.world.coordinatesAsked[0].uv.x, 0.25f, 1e-3f);
    EXPECT_NEAR(r.world.coordinatesAsked[0].uv.y, 0.5f, 1e-3f);
}

namespace {

// A projector at the origin looking down -z, aspect 1 and tan(half angle) 0.5: a point
// (x, y, -1) lands on (0.5 + x, 0.5 + y).
RayShaderProject3dPerspective projector(int32_t crop, int32_t projectOn, RayMaterial* next)
{
    return RayShaderProject3dPerspective(Matrix44f::identity(), Vec3f(1, 0, 0), Vec3f(0, 1, 0), Vec3f(0, 0, 1),
                                         Vec3f(0, 0, -1), Vec3f(0, 0, 0), crop, 0.5f, 10.0f, projectOn, next);
}

} // namespace

// Expected values are 0.5 plus x or y over the depth: x = 0.5 at depth 2 gives 0.75, the same as
// 0.25 at depth 1. Points behind the projector or almost at its depth show nothing even with crop
// off.
TEST(RayCoordinateShaders, PerspectiveProjection)
{
    struct Case {
        const char* what;
        Vec3f position;
        Vec3f normal;
        int32_t crop;
        // 1 keeps faces turned to the projector and 2 those turned away, so the last four rows
        // change just the normal and this mode.
        int32_t projectOn;
        bool shaded;
        float u, v;
    } cases[] = {
        {"inside", Vec3f(0.25f, -0.1f, -1), Vec3f(0, 0, 1), 0, 0, true, 0.75f, 0.4f},
        {"further away", Vec3f(0.5f, 0, -2), Vec3f(0, 0, 1), 0, 0, true, 0.75f, 0.5f},
        {"crop off: outside 0 to 1 unchanged", Vec3f(2.0f, -3.0f, -1), Vec3f(0, 0, 1), 0, 0, true, 2.5f, -2.5f},
        {"crop on: outside the frame", Vec3f(2.0f, 0, -1), Vec3f(0, 0, 1), 1, 0, false, 0, 0},
        {"crop on: nearer than near", Vec3f(0, 0, -0.25f), Vec3f(0, 0, 1), 1, 0, false, 0, 0},
        {"crop on: beyond far", Vec3f(0, 0, -20), Vec3f(0, 0, 1), 1, 0, false, 0, 0},
        {"at the projector's depth", Vec3f(0.1f, 0, -5e-5f), Vec3f(0, 0, 1), 0, 0, false, 0, 0},
        {"behind the projector", Vec3f(0.1f, 0, 1), Vec3f(0, 0, 1), 0, 0, false, 0, 0},
        {"project on 1, face turned to the projector", Vec3f(0, 0, -1), Vec3f(0, 0, 1), 0, 1, true, 0.5f, 0.5f},
        {"project on 1, face turned away", Vec3f(0, 0, -1), Vec3f(0, 0, -1), 0, 1, false, 0, 0},
        {"project on 2, face turned away", Vec3f(0, 0, -1), Vec3f(0, 0, -1), 0, 2, true, 0.5f, 0.5f},
        {"project on 2, face turned to the projector", Vec3f(0, 0, -1), Vec3f(0, 0, 1), 0, 2, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ShadeRun r;
        r.surface.position = c.position;
        r.surface.normal = c.normal;
        r.surface.incidentDirection = Vec3f(0, 0, -1);
        auto p = projector(c.crop, c.projectOn, white().get());
        r.shade(p);
        EXPECT_EQ(r.shadedNext(), c.shaded);
        if (!c.shaded)
            continue;
        ASSERT_EQ(r.world.coordinatesAsked.size(), 1u);
        EXPECT_NEAR(r.world.coordinatesAsked[0].uv.x, c.u, 1e-5f);
        EXPECT_NEAR(r.world.coordinatesAsked[0].uv.y, c.v, 1e-5f);
        EXPECT_EQ(r.world.coordinatesAsked[0].uv.w, 1.0f);
    }
}

// At depth 1 a step of 0.1 in x moves u from 0.5 to 0.6, so the derivative equals the step. w is 1
// at both points and changes by 0.
TEST(RayCoordinateShaders, PerspectiveDifferentialsFollowThePositionChanges)
{
    ShadeRun r;
    r.surface.position = Vec3f(0, 0, -1);
    r.surface.positionDx = Vec3f(0.1f, 0, 0);
    r.surface.positionDy = Vec3f(0, 0.2f, 0);
    auto p = projector(0, 0, white().get());
    r.shade(p);
    ASSERT_EQ(r.world.coordinatesAsked.size(), 1u);
    const auto& tc = r.world.coordinatesAsked[0];
    EXPECT_NEAR(tc.uvDx.x, 0.1f, 1e-6f);
    EXPECT_NEAR(tc.uvDx.y, 0.0f, 1e-6f);
    EXPECT_NEAR(tc.uvDy.x, 0.0f, 1e-6f);
    EXPECT_NEAR(tc.uvDy.y, 0.2f, 1e-6f);
    EXPECT_EQ(tc.uvDx.w, 0.0f);
}

namespace {

// The pattern index behind a traced direction (see FakeShading's patterns: sample k on the
// horizon at k / 1024 of a turn; normal +z, so T = +x and B = +y).
std::vector<int> indicesOf(const std::vector<Vec3f>& directions)
{
    std::vector<int> out;
    for (const Vec3f& d : directions) {
        double phi = std::atan2(d.y, d.x);
        // atan2 gives -pi to pi, so the second half turn comes out negative: sample 768 reads as
        // -pi / 2 and becomes 3 pi / 2 here.
        if (phi < 0)
            phi += 2 * 3.14159265358979323846;
        out.push_back(static_cast<int>(std::lround(phi / (2 * 3.14159265358979323846) * 1024.0)));
    }
    return out;
}

} // namespace

// The requested count is held within 1 to 1024, and the grid is the smallest square with room for
// it: 5 needs a side of 3. With no traceAnswer set the rays miss, but their directions are still
// recorded.
TEST(RayCoordinateShaders, AmbientOcclusionPatternAndIndices)
{
    struct Case {
        int32_t samples;
        int32_t kept;
        int32_t gridSide;
        // A whole number of grid entries: 4 / 2 gives 2, and 16 / 10 gives 1 rather than 1.6.
        float stride;
        std::vector<int> firstIndices;
        // The final sample takes the grid's last entry, whatever the stride: with 10 samples the
        // indices run from 0 to 8 and then jump to 15.
        int lastIndex;
    } cases[] = {
        {10, 10, 4, 1.0f, {0, 1, 2, 3, 4, 5, 6, 7, 8}, 15},
        {2, 2, 2, 2.0f, {0}, 3},
        {1, 1, 1, 1.0f, {}, 0},
        {0, 1, 1, 1.0f, {}, 0},
        {5, 5, 3, 1.0f, {0, 1, 2, 3}, 8},
        {2000, 1024, 32, 1.0f, {0, 1, 2}, 1023},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        RayShaderAmbientOcclusion ao(c.samples, white().get(), 0.0f, 0.0f, 0.0f, 10.0f);
        EXPECT_EQ(ao.samples, c.kept);
        EXPECT_EQ(ao.gridSide, c.gridSide);
        EXPECT_EQ(ao.sampleStride, c.stride);
        ShadeRun r;
        r.shade(ao);
        ASSERT_EQ(r.world.patternsAsked.size(), 1u);
        EXPECT_EQ(r.world.patternsAsked[0].first, "MultiJitteredDistribution");
        EXPECT_EQ(r.world.patternsAsked[0].second, c.gridSide);
        const std::vector<int> indices = indicesOf(r.world.traceDirections);
        ASSERT_EQ(indices.size(), static_cast<size_t>(c.kept));
        for (size_t i = 0; i < c.firstIndices.size(); ++i)
            EXPECT_EQ(indices[i], c.firstIndices[i]) << i;
        EXPECT_EQ(indices.back(), c.lastIndex);
    }
}

TEST(RayCoordinateShaders, AmbientOcclusionDarkensTheWholeClosure)
{
    struct Case {
        const char* what;
        float falloff;
        bool hit;
        // The hit at 7 lies halfway from 2 to 12; with falloff 2, 0.5 squared is 0.25, and 1 -
        // 0.25 leaves 0.75. With falloff 0 a hit counts in full.
        float factor;
    } cases[] = {
        {"every ray hits, falloff 0", 0.0f, true, 0.0f},
        {"no ray hits", 0.0f, false, 1.0f},
        {"hits halfway, falloff 2", 2.0f, true, 0.75f},
        {"no hits, falloff 2", 2.0f, false, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ShadeRun r;
        // These checks run for each ray traced. With falloff 0 no distance is asked for, so the
        // pointer is null and the write below is skipped.
        r.world.traceAnswer = [&](const Vec3f&, const Vec3f&, const Quennel::Ray::TraceOptions* o) {
            EXPECT_EQ(o->tMin, 2.0f);
            EXPECT_EQ(o->tMax, 12.0f);
            EXPECT_EQ(o->hitDistance != nullptr, c.falloff != 0.0f);
            if (c.hit && o->hitDistance)
                *o->hitDistance = 7.0f;
            return c.hit;
        };
        RayShaderAmbientOcclusion ao(4, white().get(), 1.0f, c.falloff, 2.0f, 12.0f);
        // The shader is called directly because ShadeRun::shade would first empty the closure and
        // lose the grey.
        FakeShading s(r.world, r.surface);
        // What the chain above added is darkened too.
        r.result = s.solidColor(Vec3f(0.5f, 0.5f, 0.5f));
        ao.shade(s, r.result);
        const Flat f = flatten(r.result, r.world.arena);
        // The grey 0.5 and the white 1 add up to 1.5 and share the factor: at 0.75 the sum is
        // 1.125, where darkening the white alone would give 1.25.
        EXPECT_NEAR(f.sumOf(kSolid).x, 1.5f * c.factor, 1e-5f);
    }
}
