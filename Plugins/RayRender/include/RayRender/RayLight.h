#pragma once

// Host lights as lights of the ray tracer: point, directional and spot lights. Built once
// per scene build, immutable afterwards; illuminate runs on all render threads at once.

#include <Ray/qnRayShape.h>

#include <cstdint>

namespace Norv {
namespace Image {
class LightOp;
}
} // namespace Norv

namespace Ambrel {
namespace Ray {

using Quennel::Ray::ILight;
using Quennel::Ray::Intersection;
using Quennel::Ray::Vec3f;

// Shadow settings of the host light, read by the engine.
class RayLight : public ILight {
public:
    int32_t shadowChannel = 0; // output channel of the shadow mask, 0 none
    float shadowBias = 0.0f;
    int32_t shadowMode = 0;
};

class RayPointLight : public RayLight {
public:
    // Falloff types: 0 none, 1 linear, 2 quadratic, 3 cubic; other values count as none.
    RayPointLight(const Vec3f& color, float intensity, bool castsShadows, int32_t falloffType, const Vec3f& position);
    Vec3f illuminate(const Intersection& hit, Vec3f& direction, Vec3f& directionDx, Vec3f& directionDy,
                     float& distance) const override;
    bool castsShadows() const override { return castsShadowsFlag != 0; }

    Vec3f color;
    float intensity;
    uint8_t castsShadowsFlag;
    int32_t falloffType;
    Vec3f position; // world space
};

class RayDirectionalLight : public RayLight {
public:
    RayDirectionalLight(const Vec3f& color, float intensity, bool castsShadows, const Vec3f& direction);
    // The light is 1e10 away, in the same direction from every point.
    Vec3f illuminate(const Intersection& hit, Vec3f& direction, Vec3f& directionDx, Vec3f& directionDy,
                     float& distance) const override;
    bool castsShadows() const override { return castsShadowsFlag != 0; }

    Vec3f color;
    float intensity;
    uint8_t castsShadowsFlag;
    Vec3f direction; // where the light shines
};

class RaySpotLight : public RayLight {
public:
    // Angles in degrees as the host's knobs give them: the cone (clamped to 0 ... 180), the
    // penumbra (-180 ... 180: negative softens inside the cone, positive beyond it) and the
    // cone falloff exponent (0 ... 128).
    RaySpotLight(const Vec3f& color, float intensity, int32_t falloffType, float coneAngle, float penumbraAngle,
                 float coneFalloff, bool castsShadows, const Vec3f& direction, const Vec3f& position);
    Vec3f illuminate(const Intersection& hit, Vec3f& direction, Vec3f& directionDx, Vec3f& directionDy,
                     float& distance) const override;
    bool castsShadows() const override { return castsShadowsFlag != 0; }

    Vec3f color;
    float intensity;
    int32_t falloffType;
    float coneFalloff;
    float cosOuter;
    float invConeDelta;
    float cosInner;
    uint8_t castsShadowsFlag;
    Vec3f direction; // the spot's axis, away from the light
    Vec3f position;
};

// Null for a null light and for light types other than 0 (point), 1 (directional) and
// 2 (spot). Knob values are read at the light's output context.
Quennel::Ray::ref_ptr<RayLight> createRayLight(const Norv::Image::LightOp* light);

} // namespace Ray
} // namespace Ambrel
