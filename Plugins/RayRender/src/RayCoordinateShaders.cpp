/*
 * Changes where, or how strongly, the rest of a material chain shows at a hit. The tile and
 * projection shaders compute new texture coordinates and shade their next material through a
 * derived context, so other branches still see the hit's own coordinates. Where a tile or
 * projection does not cover the hit they return early and leave the closure as it came. The
 * occlusion shader keeps the coordinates, lets its chain shade first, then darkens the closure by
 * the share of blocked rays.
 */
#include <RayRender/RayCoordinateShaders.h>

#include <Base/qnAngles.h>

#include <algorithm>
#include <cmath>

namespace Ambrel {
namespace Ray {

using Quennel::Ray::kShadingNames;
using Quennel::Ray::SamplePattern;
using Quennel::Ray::TextureCoordinates;
using Quennel::Ray::TraceOptions;
using Quennel::Ray::Vec4f;

namespace {

float wrap(float u, int32_t mode)
{
    switch (mode) {
    case 0:
        return u > 0.0f ? std::min(u, 1.0f) : 0.0f;
    case 1:
        return u - std::floor(u);
    case 2: {
        const float h = u * 0.5f;
        const float f = h - std::floor(h);
        return 2.0f * (f >= 0.5f ? 1.0f - f : f);
    }
    default:
        return u;
    }
}

// Without a next material nothing is added and no context is made.
void shadeWith(IShading& s, const TextureCoordinates& tc, const RayMaterial* next, Closure& result)
{
    if (next)
        next->shade(*s.withTextureCoordinates(tc), result);
}

} // namespace

RayShaderUVTile::RayShaderUVTile(int32_t wrapU, int32_t wrapV, const Vec2f& translate, const Vec2f& scale,
                                 const Vec2f& tileOffset, RayMaterial* next)
    : wrapU(wrapU), wrapV(wrapV), translate(translate), scale(scale), tileOffset(tileOffset), next(next)
{}

void RayShaderUVTile::shade(IShading& s, Closure& result) const
{
    const Vec4f& tc = s.textureCoordinates();
    const float w = tc.w;
    // Divides out w, then moves the chosen tile to 0..1: with an offset of 1, a u of 1.5 is tested
    // as 0.5.
    float u = tc.x / w - tileOffset.x;
    // Outside a clamped tile the chain shows nothing.
    if (wrapU == 0 && (u < 0.0f || u > 1.0f))
        return;
    float v = tc.y / w - tileOffset.y;
    if (wrapV == 0 && (v < 0.0f || v > 1.0f))
        return;
    // Runs after the tile test, so a shift or scale here moves the image inside the tile, not the
    // tile's edge. With translate and scale both 0.5, 0.75 becomes 0.5. The scale must not be
    // zero.
    u = wrap((u - translate.x) / scale.x, wrapU);
    v = wrap((v - translate.y) / scale.y, wrapV);
    shadeWith(s,
              TextureCoordinates{Vec4f(u * w, v * w, 0.0f, 1.0f), s.textureCoordinatesDx(), s.textureCoordinatesDy()},
              next.get(), result);
}

RayShaderProject3dPerspective::RayShaderProject3dPerspective(const Matrix44f& worldToCamera, const Vec3f& axisU,
                                                             const Vec3f& axisV, const Vec3f& axisW,
                                                             const Vec3f& planeOrigin, const Vec3f& projectorPosition,
                                                             int32_t crop, float near, float far, int32_t projectOn,
                                                             RayMaterial* next)
    : worldToCamera(worldToCamera), axisU(axisU), axisV(axisV), axisW(axisW), planeOrigin(planeOrigin),
      projectorPosition(projectorPosition), crop(crop), near(near), far(far), projectOn(projectOn), next(next)
{}

// Follows the line from the projector through the camera-space point c to the image plane and
// measures the meeting point along the two axes. With the plane origin at (0, 0, -1), a unit x
// axis and c = (1, 0, -4), t is 0.25 and su is 0.25. False means that c lies on the other side of
// the projector from the plane. The caller must rule out a c.z near zero.
bool RayShaderProject3dPerspective::planeCoordinates(const Vec3f& c, float& su, float& sv) const
{
    const float t = planeOrigin.z / c.z;
    if (t < 0.0f)
        return false;
    const Vec3f q = c * t - planeOrigin;
    su = dot(axisU, q);
    sv = dot(axisV, q);
    return true;
}

void RayShaderProject3dPerspective::shade(IShading& s, Closure& result) const
{
    const Vec3f& p = s.position();
    const Vec3f c = worldToCamera.transformPoint(p);
    const float az = std::fabs(c.z);
    // The depth limits belong to cropping; without it, points at any distance take the projection.
    if (crop && (near > az || az > far))
        return;
    // Keeps the division by depth in planeCoordinates away from zero.
    if (az < 1e-4f)
        return;
    float su, sv;
    if (!planeCoordinates(c, su, sv))
        return;
    // Any value but 0 needs the viewer and the projector on the same side of the surface. Value 1
    // keeps only the side the normal points to, value 2 only the other. With N = (0, 0, 1), d =
    // (0, 0, -5) and I = (0, 0, -1), 1 keeps the hit and 2 drops it.
    if (projectOn != 0) {
        const Vec3f d = p - projectorPosition;
        const Vec3f& N = s.normal();
        const Vec3f& I = s.incidentDirection();
        if (dot(N, d) < 0.0f) {
            if (projectOn == 2 || dot(I, N) > 0.0f)
                return;
        } else if (projectOn == 1 || dot(I, N) <= 0.0f) {
            return;
        }
    }
    // The plane coordinates are centred on zero, so the image ends at 0.5 each way; the 0.5 added
    // below moves them to 0..1.
    if (crop && (std::fabs(su) > 0.5f || std::fabs(sv) > 0.5f))
        return;
    // The differentials skip the tests: a neighbour behind the projector still gives its
    // plane position.
    auto neighbour = [&](const Vec3f& offset) {
        // Projects the neighbouring position the same way and returns its distance from su and sv,
        // as a differential is an offset and not a coordinate.
        const Vec3f cn = worldToCamera.transformPoint(p + offset);
        const float tn = planeOrigin.z / cn.z;
        const Vec3f qn = cn * tn - planeOrigin;
        return Vec4f(dot(axisU, qn) - su, dot(axisV, qn) - sv, 0.0f, 0.0f);
    };
    shadeWith(s,
              TextureCoordinates{Vec4f(0.5f + su, 0.5f + sv, 0.0f, 1.0f), neighbour(s.positionDx()),
                                 neighbour(s.positionDy())},
              next.get(), result);
}

RayShaderProject3dSpherical::RayShaderProject3dSpherical(const Matrix44f& worldToCamera, RayMaterial* next)
    : worldToCamera(worldToCamera), next(next)
{}

// Maps a direction to 0..1 both ways, with v = 0 straight down. Along negative z the result is
// (0.5, 0.5), along positive x it is (0.25, 0.5).
Vec2f RayShaderProject3dSpherical::latLong(const Vec3f& q)
{
    const float inv = Quennel::Ray::rsqrtRefined(dot(q, q));
    // The refined reciprocal may land a hair past 1 straight up or down.
    const float cy = std::max(-1.0f, std::min(1.0f, -q.y * inv));
    const float theta = std::acos(cy);
    float a = q.x * inv / std::sin(theta);
    // On the vertical axis the formula divides zero by zero.
    if (std::isnan(a))
        a = 0.0f;
    a = std::max(-1.0f, std::min(1.0f, a));
    float phi = std::asin(a);
    // The arcsine covers only the half with positive z, so the other half is mirrored through pi.
    // Negative angles then gain a full turn: negative x ends at 0.75.
    if (q.z * inv < 0.0f)
        phi = Quennel::Base::kPiF - phi;
    if (phi < 0.0f)
        phi = phi + Quennel::Base::kTwoPiF;
    return Vec2f(phi / Quennel::Base::kTwoPiF, theta / Quennel::Base::kPiF);
}

void RayShaderProject3dSpherical::shade(IShading& s, Closure& result) const
{
    const Vec2f uv = latLong(worldToCamera.transformPoint(s.position()));
    shadeWith(s, TextureCoordinates{Vec4f(uv.x, uv.y, 0.0f, 1.0f), s.textureCoordinatesDx(), s.textureCoordinatesDy()},
              next.get(), result);
}

RayShaderAmbientOcclusion::RayShaderAmbientOcclusion(int32_t samples, RayMaterial* next, float spread, float falloff,
                                                     float near, float far)
    : samples(std::max(1, std::min(samples, kMaxSamples))), spread(spread), falloff(falloff), near(near), far(far),
      next(next)
{
    // Finds the smallest square grid that holds the clamped count, hence this->samples and not the
    // parameter. Ten samples give a side of 4 and, by whole-number division, a stride of 1. The
    // shade buffer has kMaxSamples entries, so that constant must be a perfect square.
    int32_t n = 1;
    while (n * n < this->samples)
        ++n;
    gridSide = n;
    sampleStride = static_cast<float>(n * n / this->samples);
}

void RayShaderAmbientOcclusion::shade(IShading& s, Closure& result) const
{
    const Vec3f N = s.normal();
    // Tangent frame after Frisvad.
    Vec3f T, B;
    // Near -1 the divisor 1 + N.z below vanishes, so a fixed frame stands in.
    if (N.z < -0.9999999f) {
        T = Vec3f(0.0f, -1.0f, 0.0f);
        B = Vec3f(-1.0f, 0.0f, 0.0f);
    } else {
        const float k = 1.0f / (1.0f + N.z);
        T = Vec3f(1.0f - N.x * N.x * k, -N.x * N.y * k, -N.x);
        B = Vec3f(-N.x * N.y * k, 1.0f - N.y * N.y * k, -N.y);
    }
    const Vec3f position = s.position();
    Vec2f buffer[kMaxSamples];
    SamplePattern pattern;
    pattern.samples = buffer;
    // The pattern is asked for by grid side, while the loop reads up to its square.
    pattern.sampleCount = gridSide;
    s.sampleDistribution(pattern, kShadingNames[Quennel::Ray::kMultiJitteredDistributionName], position);

    float hitDistance = far;
    TraceOptions options;
    options.tMin = near;
    options.tMax = far;
    // Falloff 0: any-hit queries; otherwise the nearest hit's distance weighs it.
    options.hitDistance = falloff != 0.0f ? &hitDistance : nullptr;

    const int32_t last = gridSide * gridSide - 1;
    const float exponent = 1.0f / (spread + 1.0f);
    float occ = 0.0f;
    float acc = 0.0f;
    for (int32_t i = 0; i < samples; ++i) {
        // The last ray takes the grid's last entry whatever the stride: ten samples read 0 to 8,
        // then 15.
        const int32_t index = i == samples - 1 ? last : static_cast<int32_t>(acc);
        const Vec2f& sample = buffer[index];
        // A larger spread value draws rays towards the normal: a sample of 0.25 gives a cosine of
        // 0.25 at spread 0 and 0.5 at spread 1.
        const float c = std::pow(sample.y, exponent);
        const float r = std::sqrt(1.0f - c * c);
        const float phi = Quennel::Base::kTwoPiF * sample.x;
        const Vec3f direction = T * (r * std::cos(phi)) + B * (r * std::sin(phi)) + N * c;
        // Reset for each ray, so no earlier hit's distance is carried over.
        hitDistance = far;
        float h = s.trace(position, direction, &options) ? 1.0f : 0.0f;
        // Near hits block more: with near 0, far 10, falloff 2 and a hit at 5, the ray counts
        // 0.25.
        if (falloff > 0.0f && h > 0.0f)
            h = h * static_cast<float>(std::pow(static_cast<double>((far - hitDistance) / (far - near)),
                                                static_cast<double>(falloff)));
        occ = occ + h;
        acc = acc + sampleStride;
    }
    if (next)
        next->shade(s, result);
    // Must follow the chain, whose closure it scales: 2 blocked out of 8 leaves 0.75. The factor
    // also covers what the closure held before this call.
    result *= 1.0f - occ / static_cast<float>(samples);
}

} // namespace Ray
} // namespace Ambrel
