/*
 * Checks the renderer's point, directional and spot lights in two ways. The first tests build
 * lights directly from numbers, call illuminate() on a made-up hit and compare the returned light,
 * the direction towards the light, its two shifted directions and the distance with values worked
 * out by hand. The later ones build host light nodes from knob text, validate their ops and pass
 * them to createRayLight(), then look at the fields of the light that comes back. Null and unknown
 * host lights must give an empty reference.
 */
#include <RayRender/RayLight.h>

#include <Norv/Image/AxisOp.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/OutputContext.h>
#include <ambrel/BuiltinNodes.h>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace Ambrel::Ray;
using Quennel::Ray::ref_ptr;

namespace {

constexpr double kDeg = 3.14159265358979323846 / 180.0;

// The hit carries small steps of 0.01 along x and y as its differentials, so that the shifted
// directions differ measurably from the main one. The other fields keep their defaults.
Intersection hitAt(const Vec3f& p)
{
    Intersection hit;
    hit.position = p;
    hit.positionDx = Vec3f(0.01f, 0.0f, 0.0f);
    hit.positionDy = Vec3f(0.0f, 0.01f, 0.0f);
    return hit;
}

bool finite(const Vec3f& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

} // namespace

// The light stands two units above the hit, so types 1 to 3 divide by 2, 4 and 8. Types outside
// that range, such as 7 and -1, act like 0 and leave the light undimmed. For type 2 the red result
// is 0.5 * 4 * 0.25 = 0.5.
TEST(RayLight, PointLightFalloff)
{
    struct Case {
        int32_t falloffType;
        float factor; // at distance 2
    } cases[] = {{0, 1.0f}, {1, 0.5f}, {2, 0.25f}, {3, 0.125f}, {7, 1.0f}, {-1, 1.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.falloffType);
        RayPointLight light(Vec3f(0.5f, 1.0f, 2.0f), 4.0f, true, c.falloffType, Vec3f(0.0f, 2.0f, 0.0f));
        Vec3f d, dx, dy;
        float distance = 0.0f;
        const Vec3f got = light.illuminate(hitAt(Vec3f()), d, dx, dy, distance);
        EXPECT_FLOAT_EQ(got.x, 2.0f * c.factor);
        EXPECT_FLOAT_EQ(got.z, 8.0f * c.factor);
        EXPECT_FLOAT_EQ(distance, 2.0f);
        EXPECT_EQ(d, Vec3f(0.0f, 1.0f, 0.0f));
        // The hit shifted by 0.01 in x sees the light along (-0.01, 2, 0), which has an x of about
        // -0.005 once normalised.
        EXPECT_NEAR(dx.x, -0.005f, 1e-4f); // towards the light from the shifted point
        EXPECT_NEAR(std::sqrt(dot(dy, dy)), 1.0f, 1e-5f);
        EXPECT_TRUE(light.castsShadows());
    }
}

// At distance zero there is no direction to normalise, and a plain division would yield NaN. Both
// light kinds must return black with finite vectors instead.
TEST(RayLight, HitOnTheLightGetsNoLight)
{
    RayPointLight point(Vec3f(1, 1, 1), 1.0f, false, 2, Vec3f(1, 2, 3));
    RaySpotLight spot(Vec3f(1, 1, 1), 1.0f, 2, 40.0f, 0.0f, 1.0f, false, Vec3f(0, 0, -1), Vec3f(1, 2, 3));
    // The casts give both list entries one type, which the braced list needs for its element type
    // to be deduced.
    for (const ILight* light : {static_cast<const ILight*>(&point), static_cast<const ILight*>(&spot)}) {
        Vec3f d, dx, dy;
        // Starting at -1 shows that the distance is written even when no light arrives.
        float distance = -1.0f;
        const Vec3f got = light->illuminate(hitAt(Vec3f(1, 2, 3)), d, dx, dy, distance);
        EXPECT_EQ(got, Vec3f());
        EXPECT_TRUE(finite(d) && finite(dx) && finite(dy));
        EXPECT_EQ(distance, 0.0f);
    }
}

// The direction returned is the light's own direction reversed. It does not depend on the hit, so
// both shifted directions equal it exactly, and the distance is a fixed 1e10. The colour is simply
// colour times intensity.
TEST(RayLight, DirectionalLightIsFarAndTheSameEverywhere)
{
    RayDirectionalLight light(Vec3f(1.0f, 0.5f, 0.25f), 2.0f, false, Vec3f(0.0f, -1.0f, 0.0f));
    for (const Vec3f& p : {Vec3f(), Vec3f(100, -3, 7)}) {
        Vec3f d, dx, dy;
        float distance = 0.0f;
        const Vec3f got = light.illuminate(hitAt(p), d, dx, dy, distance);
        EXPECT_EQ(got, Vec3f(2.0f, 1.0f, 0.5f));
        EXPECT_EQ(distance, 1e10f);
        EXPECT_EQ(d, Vec3f(0.0f, 1.0f, 0.0f));
        EXPECT_EQ(dx, d);
        EXPECT_EQ(dy, d);
    }
    EXPECT_FALSE(light.castsShadows());
}

// The outer half angle is half the cone plus half a positive penumbra: 40 and 10 give 20 + 5 = 25,
// with the inner at 20. A negative penumbra cuts inwards instead, so 40 and -10 give 20 and 15.
// Half angles stay within 0 to 90 degrees, which turns 85 + 15 into 90, and the falloff exponent
// stays within 0 to 128.
TEST(RayLight, SpotCone)
{
    struct Case {
        float cone, penumbra, falloff;
        double outerDeg, innerDeg;
        float coneFalloff;
    } cases[] = {
        {40, 10, 2, 25, 20, 2}, {40, -10, 2, 20, 15, 2},     {40, 0, 2, 20, 20, 2},   {400, 0, 2, 90, 90, 2},
        {-5, 0, -3, 0, 0, 0},   {170, 30, 200, 90, 85, 128}, {20, -400, 1, 10, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cone << " " << c.penumbra);
        RaySpotLight light(Vec3f(1, 1, 1), 1.0f, 0, c.cone, c.penumbra, c.falloff, true, Vec3f(0, 0, -1), Vec3f());
        EXPECT_FLOAT_EQ(light.cosOuter, static_cast<float>(std::cos(c.outerDeg * kDeg)));
        EXPECT_FLOAT_EQ(light.cosInner, static_cast<float>(std::cos(c.innerDeg * kDeg)));
        EXPECT_EQ(light.coneFalloff, c.coneFalloff);
        // With no ramp between the two cosines the reciprocal would divide by zero, so the light
        // stores 1 there.
        if (light.cosInner == light.cosOuter)
            EXPECT_EQ(light.invConeDelta, 1.0f);
        else
            EXPECT_FLOAT_EQ(light.invConeDelta, 1.0f / (light.cosInner - light.cosOuter));
    }
}

TEST(RayLight, SpotIllumination)
{
    // Cone 40 (half angle 20), penumbra 0: full light inside, none outside.
    RaySpotLight hard(Vec3f(1.0f, 0.5f, 0.25f), 2.0f, 2, 40.0f, 0.0f, 0.0f, true, Vec3f(0, 0, -1), Vec3f(0, 0, 2));
    struct Case {
        double angleDeg;
        float expectRed;
    } cases[] = {{0, 0.5f}, {15, 0.5f}, {25, 0.0f}, {90, 0.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.angleDeg);
        const float r = 2.0f;
        // The point lies on a circle of radius 2 around the light at (0, 0, 2), turned away from
        // the spot's axis by the case's angle. Angle 0 gives the origin. Inside the cone, red is 1
        // * 2 / 4 = 0.5.
        const Vec3f p(static_cast<float>(r * std::sin(c.angleDeg * kDeg)), 0.0f,
                      static_cast<float>(2.0 - r * std::cos(c.angleDeg * kDeg)));
        Vec3f d, dx, dy;
        float distance = 0.0f;
        const Vec3f got = hard.illuminate(hitAt(p), d, dx, dy, distance);
        EXPECT_NEAR(got.x, c.expectRed, 2e-3f); // quadratic falloff at distance 2
        EXPECT_NEAR(distance, 2.0f, 1e-5f);
    }

    // Penumbra 20: inner half angle 20, outer 30; halfway in cosine the ramp squared is 1/4.
    // The point lies on a coordinate axis from the light, where the fast length is exact;
    // the spot's axis is tilted instead.
    const double cosMid = 0.5 * (std::cos(20 * kDeg) + std::cos(30 * kDeg));
    // The cosines are about 0.9397 and 0.8660, so the middle is 0.9029 and the tilt about 25.5
    // degrees. With no distance falloff and a cone exponent of 0, the squared ramp is the whole
    // result.
    const double tilt = std::acos(cosMid);
    RaySpotLight soft(Vec3f(1, 1, 1), 1.0f, 0, 40.0f, 20.0f, 0.0f, false,
                      Vec3f(static_cast<float>(std::sin(tilt)), 0.0f, static_cast<float>(-std::cos(tilt))), Vec3f());
    Vec3f d, dx, dy;
    float distance = 0.0f;
    const Vec3f got = soft.illuminate(hitAt(Vec3f(0.0f, 0.0f, -3.0f)), d, dx, dy, distance);
    EXPECT_NEAR(got.x, 0.25f, 1e-3f);
}

TEST(RayLight, NoHostLightNoLight) { EXPECT_FALSE(createRayLight(nullptr)); }

namespace {

// Builds a host light from knob text. The node is kept beside the op because the op is obtained
// from it.
struct HostLight {
    std::unique_ptr<Norv::Image::Node> node;
    const Norv::Image::LightOp* op = nullptr;
    HostLight(const char* className, const std::vector<std::pair<const char*, const char*>>& knobs)
    {
        Ambrel::registerBuiltinNodes();
        node = std::make_unique<Norv::Image::Node>(className, "Light1");
        for (const auto& k : knobs) {
            std::string error;
            // A knob that fails to load is reported with its error text, but construction goes on
            // with the remaining knobs.
            EXPECT_TRUE(node->loadKnob(k.first, k.second, &error)) << k.first << ": " << error;
        }
        // For a class that is not a light the cast gives null and op stays null, which the tests
        // assert on before using it. Validation comes before the op is handed out, so its values
        // are ready to be read.
        auto* light = dynamic_cast<Norv::Image::LightOp*>(node->op(Norv::Image::OutputContext(1, 0)));
        if (light)
            light->validate(true);
        op = light;
    }
};

} // namespace

TEST(RayLight, FromHostLights)
{
    const std::vector<std::pair<const char*, const char*>> common = {
        {"color", "{0.5 0.25 1}"},
        {"intensity", "2"},
        {"falloff_type", "Quadratic"},
        {"cast_shadows", "true"},
        {"shadow_bias", "0.5"},
        {"shadow_mode", "{full alpha}"},
        {"transform", "{translate {1 2 3}}"},
    };
    {
        HostLight host("PointLight", common);
        ASSERT_NE(host.op, nullptr);
        ref_ptr<RayLight> light = createRayLight(host.op);
        auto* point = dynamic_cast<RayPointLight*>(light.get());
        ASSERT_NE(point, nullptr);
        // The returned reference is the only holder; a count of 2 would mean the light is never
        // freed.
        EXPECT_EQ(light->refCount(), 1);
        EXPECT_EQ(point->color, Vec3f(0.5f, 0.25f, 1.0f));
        EXPECT_EQ(point->intensity, 2.0f);
        EXPECT_EQ(point->falloffType, 2);
        EXPECT_TRUE(point->castsShadows());
        EXPECT_EQ(point->position, Vec3f(1, 2, 3));
        EXPECT_EQ(light->shadowBias, 0.5f);
        EXPECT_EQ(light->shadowMode, 2);
        EXPECT_EQ(light->shadowChannel, static_cast<int32_t>(host.op->shadow_channel()));
    }
    {
        // Turned half a turn about y: it shines along +z.
        HostLight host("DirectionalLight", {{"transform", "{rotate {0 180 0}}"}, {"cast_shadows", "false"}});
        ref_ptr<RayLight> light = createRayLight(host.op);
        auto* directional = dynamic_cast<RayDirectionalLight*>(light.get());
        ASSERT_NE(directional, nullptr);
        // An unturned light shines along -z, so half a turn about y points it to +z. The
        // comparison has a tolerance because the sine of a rounded pi is not exactly zero.
        EXPECT_NEAR(directional->direction.z, 1.0f, 1e-6f);
        EXPECT_NEAR(directional->direction.x, 0.0f, 1e-6f);
        EXPECT_FALSE(directional->castsShadows());
    }
    {
        // The same limits hold for knob values: a cone of 400 ends at a half angle of 90, the
        // penumbra of -10 takes the inner one to 85, and the falloff of -3 becomes 0.
        HostLight host("SpotLight", {{"cone_angle", "400"}, {"cone_penumbra_angle", "-10"}, {"cone_falloff", "-3"}});
        ref_ptr<RayLight> light = createRayLight(host.op);
        auto* spot = dynamic_cast<RaySpotLight*>(light.get());
        ASSERT_NE(spot, nullptr);
        EXPECT_FLOAT_EQ(spot->cosOuter, static_cast<float>(std::cos(90 * kDeg)));
        EXPECT_FLOAT_EQ(spot->cosInner, static_cast<float>(std::cos(85 * kDeg)));
        EXPECT_EQ(spot->coneFalloff, 0.0f);
        EXPECT_EQ(spot->direction, Vec3f(0, 0, -1));
    }
}

namespace {

// A light of a type the renderer does not know.
class AreaLight : public Norv::Image::LightOp {
public:
    AreaLight() : LightOp(nullptr) {}
    const char* Class() const override { return "AreaLight"; }
    int lightType() const override { return 3; }
};

} // namespace

// An unrecognised type number must give an empty reference rather than fall back to one of the
// known kinds.
TEST(RayLight, UnknownLightTypesGiveNoLight)
{
    AreaLight area;
    EXPECT_FALSE(createRayLight(&area));
}
