#pragma once

// Shaders that change the texture coordinates their next material sees (a UV tile and two
// projections from a host camera), and ambient occlusion, which traces rays around the hit
// and darkens what the chain has accumulated.

#include <RayRender/RayShaders.h>

#include <Ray/qnRayMatrix.h>

namespace Ambrel {
namespace Ray {

using Quennel::Ray::Matrix44f;
using Quennel::Ray::Vec2f;

class RayShaderUVTile : public RayMaterial {
public:
    // Wrap modes: 0 clamp, 1 repeat, 2 mirror, others leave the coordinate as it is.
    RayShaderUVTile(int32_t wrapU, int32_t wrapV, const Vec2f& translate, const Vec2f& scale, const Vec2f& tileOffset,
                    RayMaterial* next);
    void shade(IShading& s, Closure& result) const override;

    int32_t wrapU;
    int32_t wrapV;
    Vec2f translate;
    Vec2f scale;
    Vec2f tileOffset;
    ref_ptr<RayMaterial> next;
};

// The image of a perspective camera projected onto the surface.
class RayShaderProject3dPerspective : public RayMaterial {
public:
    RayShaderProject3dPerspective(const Matrix44f& worldToCamera, const Vec3f& axisU, const Vec3f& axisV,
                                  const Vec3f& axisW, const Vec3f& planeOrigin, const Vec3f& projectorPosition,
                                  int32_t crop, float near, float far, int32_t projectOn, RayMaterial* next);
    void shade(IShading& s, Closure& result) const override;

    Matrix44f worldToCamera; // row-major
    Vec3f axisU;
    Vec3f axisV;
    Vec3f axisW; // kept; not used in shading
    Vec3f planeOrigin;
    Vec3f projectorPosition;
    int32_t crop; // non-zero: on
    float near;
    float far;
    // 0 every face, 1 faces turned to the projector, 2 faces turned away.
    int32_t projectOn;
    ref_ptr<RayMaterial> next;

private:
    // Steps that place a world point on the image plane; false behind the projector.
    bool planeCoordinates(const Vec3f& c, float& su, float& sv) const;
};

// A lat-long image around the projecting camera.
class RayShaderProject3dSpherical : public RayMaterial {
public:
    RayShaderProject3dSpherical(const Matrix44f& worldToCamera, RayMaterial* next);
    void shade(IShading& s, Closure& result) const override;
    // (u, v) of a camera-space point: u 0 towards +Z, 0.25 +X, 0.5 -Z, 0.75 -X; v 0 straight
    // down, 1 straight up. On the vertical axis u is 0.
    static Vec2f latLong(const Vec3f& q);

    Matrix44f worldToCamera; // row-major: the camera's inverse world matrix
    ref_ptr<RayMaterial> next;
};

class RayShaderAmbientOcclusion : public RayMaterial {
public:
    static constexpr int32_t kMaxSamples = 1024;

    // samples is clamped to 1 ... 1024.
    RayShaderAmbientOcclusion(int32_t samples, RayMaterial* next, float spread, float falloff, float near, float far);
    void shade(IShading& s, Closure& result) const override;

    int32_t samples;
    float spread;
    float falloff;
    float near;
    float far;
    int32_t gridSide; // smallest n with n * n >= samples
    float sampleStride;
    ref_ptr<RayMaterial> next;
};

} // namespace Ray
} // namespace Ambrel
