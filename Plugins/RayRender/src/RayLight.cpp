/*
 * Turns host lights into ray-tracing lights and computes the light they send to a hit point.
 * createRayLight reads a host light's matrix, colour and knobs once and builds a point,
 * directional or spot light; illuminate then works from those stored values. It returns the colour
 * before any shadowing and fills in the direction to the light, the directions from two
 * neighbouring points, and the distance. Point and spot lights share the helpers for direction and
 * falloff, and both give black for a hit at their own position.
 */
#include <RayRender/RayLight.h>

#include <Base/qnAngles.h>
#include <Norv/Image/AxisOp.h>
#include <Norv/Image/Knob.h>

#include <algorithm>
#include <cmath>

namespace Ambrel {
namespace Ray {

using Quennel::Ray::normalize;
using Quennel::Ray::ref_ptr;

namespace {

// 1 / d^k for falloff types 1 to 3, else 1.
float falloff(int32_t type, float d)
{
    switch (type) {
    case 1:
        return 1.0f / d;
    case 2:
        return 1.0f / (d * d);
    case 3:
        return 1.0f / (d * d * d);
    default:
        return 1.0f;
    }
}

// Towards a light at `position`; false when the hit lies on the light, where no direction
// exists (the outputs are zero then, so nothing downstream turns into NaN).
bool towards(const Vec3f& position, const Intersection& hit, Vec3f& L, float& d, Vec3f& direction, Vec3f& directionDx,
             Vec3f& directionDy, float& distance)
{
    L = position - hit.position;
    d = std::sqrt(dot(L, L));
    // Written as a negation so that a NaN length takes this exit too.
    if (!(d > 0.0f)) {
        direction = directionDx = directionDy = Vec3f();
        distance = 0.0f;
        return false;
    }
    direction = L * (1.0f / d);
    distance = d;
    // These are unit directions from the shifted hit points, not differences from `direction`.
    directionDx = normalize(position - (hit.position + hit.positionDx));
    directionDy = normalize(position - (hit.position + hit.positionDy));
    return true;
}

// Cosine of half an angle in degrees: the half angle in float, the cosine in double.
float cosHalf(float degrees)
{
    // The clamp keeps the half angle within 90 degrees, so the cosine does not drop below about 0
    // and the spot light's pow gets no negative base.
    const float half = std::min(std::max(degrees, 0.0f), 180.0f) * 0.5f;
    return static_cast<float>(std::cos(static_cast<double>(half) * Quennel::Base::kDegToRad));
}

// A NaN fails v > lo and comes out as lo.
float clampTo(float v, float lo, float hi) { return v > lo ? std::min(v, hi) : lo; }

double knobValue(const Norv::Image::Op& op, const char* name)
{
    const Norv::Image::Knob* k = op.knob(name);
    return k ? k->get_value_at(op.outputContext()) : 0.0;
}

} // namespace

RayPointLight::RayPointLight(const Vec3f& color, float intensity, bool castsShadows, int32_t falloffType,
                             const Vec3f& position)
    : color(color), intensity(intensity), castsShadowsFlag(castsShadows ? 1 : 0), falloffType(falloffType),
      position(position)
{}

Vec3f RayPointLight::illuminate(const Intersection& hit, Vec3f& direction, Vec3f& directionDx, Vec3f& directionDy,
                                float& distance) const
{
    Vec3f L;
    float d;
    if (!towards(position, hit, L, d, direction, directionDx, directionDy, distance))
        return Vec3f();
    return color * (intensity * falloff(falloffType, d));
}

RayDirectionalLight::RayDirectionalLight(const Vec3f& color, float intensity, bool castsShadows, const Vec3f& direction)
    : color(color), intensity(intensity), castsShadowsFlag(castsShadows ? 1 : 0), direction(direction)
{}

Vec3f RayDirectionalLight::illuminate(const Intersection&, Vec3f& toLight, Vec3f& toLightDx, Vec3f& toLightDy,
                                      float& distance) const
{
    // The direction is the same from every point, so the neighbouring directions equal it, and a
    // fixed huge distance stands for a light without a position.
    toLight = toLightDx = toLightDy = -direction;
    distance = 10000000000.0f;
    return color * intensity;
}

RaySpotLight::RaySpotLight(const Vec3f& color, float intensity, int32_t falloffType, float coneAngle,
                           float penumbraAngle, float coneFalloff, bool castsShadows, const Vec3f& direction,
                           const Vec3f& position)
    : color(color), intensity(intensity), falloffType(falloffType), coneFalloff(clampTo(coneFalloff, 0.0f, 128.0f)),
      castsShadowsFlag(castsShadows ? 1 : 0), direction(direction), position(position)
{
    const float cone = clampTo(coneAngle, 0.0f, 180.0f);
    const float penumbra = clampTo(penumbraAngle, -180.0f, 180.0f);
    // A positive penumbra lies outside the cone, a negative one inside: cone 40 with penumbra 10
    // gives outer 50 and inner 40, with -10 it gives outer 40 and inner 30.
    const float outer = penumbra > 0.0f ? cone + penumbra : cone;
    const float inner = penumbra > 0.0f ? cone : cone + penumbra;
    cosOuter = cosHalf(outer);
    cosInner = cosHalf(inner);
    const float delta = cosInner - cosOuter;
    // Without a penumbra both cosines are equal; the 1 avoids a division by zero, and illuminate
    // then never takes the ramp.
    invConeDelta = delta != 0.0f ? 1.0f / delta : 1.0f;
}

Vec3f RaySpotLight::illuminate(const Intersection& hit, Vec3f& toLight, Vec3f& toLightDx, Vec3f& toLightDy,
                               float& distance) const
{
    Vec3f L;
    float d;
    if (!towards(position, hit, L, d, toLight, toLightDx, toLightDy, distance))
        return Vec3f();
    // Fast length approximation for the angle off the axis.
    const float m = std::max(std::fabs(L.x), std::max(std::fabs(L.y), std::fabs(L.z)));
    // q runs from 1 (L along one axis) to 3 (all components equal), and the polynomial below
    // approximates its square root there: 1 at q = 1, about 1.418 at q = 2 against the exact
    // 1.414.
    const float q = dot(L, L) / (m * m);
    const float k = 1.0f / (m * ((-0.0555f * q + 0.5849f) * q + 0.4706f));
    // L points to the light and `direction` away from it, hence the minus; c is a cosine only if
    // `direction` has unit length.
    const float c = -dot(L * k, direction);
    if (cosOuter > c)
        return Vec3f();
    // s rises from 0 at the outer edge to 1 at the inner one, linearly in the cosine; it is
    // squared below, so halfway gives 0.25.
    const float s = c < cosInner ? (c - cosOuter) * invConeDelta : 1.0f;
    const float e = std::pow(c, coneFalloff) * intensity * falloff(falloffType, d);
    return color * (e * s * s);
}

ref_ptr<RayLight> createRayLight(const Norv::Image::LightOp* light)
{
    if (!light)
        return ref_ptr<RayLight>();
    const Norv::Image::Matrix4& m = light->matrix();
    const float* a = m.array();
    const Vec3f position(a[12], a[13], a[14]);
    // The light shines along its -z axis, taken as stored.
    const Vec3f direction(-a[8], -a[9], -a[10]);
    const float* c = light->color();
    const Vec3f color(c[0], c[1], c[2]);
    ref_ptr<RayLight> out;
    switch (light->lightType()) {
    case Norv::Image::LightOp::Point:
        out = new RayPointLight(color, light->intensity(), light->cast_shadows(), light->falloffType(), position);
        break;
    case Norv::Image::LightOp::Directional:
        out = new RayDirectionalLight(color, light->intensity(), light->cast_shadows(), direction);
        break;
    case Norv::Image::LightOp::Spot:
        out = new RaySpotLight(
            color, light->intensity(), light->falloffType(), static_cast<float>(knobValue(*light, "cone_angle")),
            static_cast<float>(knobValue(*light, "cone_penumbra_angle")),
            static_cast<float>(knobValue(*light, "cone_falloff")), light->cast_shadows(), direction, position);
        break;
    default:
        return ref_ptr<RayLight>();
    }
    // The shadow settings are not constructor arguments, so they are set here for whichever type
    // was made.
    out->shadowChannel = static_cast<int32_t>(light->shadow_channel());
    out->shadowBias = light->shadow_bias();
    out->shadowMode = light->shadow_mode();
    return out;
}

} // namespace Ray
} // namespace Ambrel
