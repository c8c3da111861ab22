// The projective camera.
#include <Ray/qnRayCamera.h>
#include <Ray/qnRayScene.h>
#include <Ray/qnRayShape.h>

namespace Quennel {
namespace Ray {

// Members are initialised in the order the class declares them, so the two products need their
// factors declared before them.
ProjectiveCamera::ProjectiveCamera(const Matrix44f& c2w, const Matrix44f& c2r, float nearPlane, float farPlane)
    : cameraToWorld(c2w), worldToCamera(c2w.inverse()), cameraToRaster(c2r), rasterToCamera(c2r.inverse()),
      worldToRaster(cameraToRaster * worldToCamera), rasterToWorld(cameraToWorld * rasterToCamera), near(nearPlane),
      far(farPlane)
{}

void ProjectiveCamera::rayThrough(float x, float y, float time, RaySegment& out) const
{
    const auto& M = rasterToWorld.m;
    float a = M[3][0] * x + M[3][1] * y;
    float wn = a - M[3][2] + M[3][3];
    float wf = a + M[3][2] + M[3][3];
    // A zero divisor is replaced by one to keep infinities out of the points.
    if (wn == 0.0f)
        wn = 1.0f;
    if (wf == 0.0f)
        wf = 1.0f;
    Vec3f n, f;
    // The images of (x, y, -1, 1) and (x, y, +1, 1), summed in that order.
    for (int r = 0; r < 3; ++r) {
        float xy = M[r][0] * x + M[r][1] * y;
        (&n.x)[r] = (xy - M[r][2] + M[r][3]) / wn;
        (&f.x)[r] = (xy + M[r][2] + M[r][3]) / wf;
    }
    out.origin = n;
    out.direction = normalize(f - n);
    const auto& C = cameraToWorld.m;
    // Cosine between the ray and the camera's z axis in world space, negative for a view along -z.
    // With near 1 and far 101, c = -1 gives tMax = 100 and c = -0.5 gives 200, so both rays end on
    // the same far plane.
    float c = out.direction.x * C[0][2] + out.direction.y * C[1][2] + out.direction.z * C[2][2];
    out.tMin = 0.0f;
    out.tMax = (near - far) / c;
    out.time = time;
    out.depth = 0;
    out.kind = 0;
}

void ProjectiveCamera::generateRay(const CameraSample& sample, RayDifferential& out) const
{
    rayThrough(sample.x, sample.y, sample.time, out.ray);
    // The neighbours differ by one raster offset each and share the time, so their difference from
    // the main ray measures the sample's footprint.
    rayThrough(sample.x + sample.dx, sample.y, sample.time, out.rayDx);
    rayThrough(sample.x, sample.y + sample.dy, sample.time, out.rayDy);
    out.weight = Vec3f(sample.weight, sample.weight, sample.weight);
    out.ignoreList.count = 0;
}

// Moves the hit point to where its object has it at the given time and returns the raster offset
// from the original position. project ignores its time argument, so camera motion adds nothing
// here.
Vec2f ProjectiveCamera::motionVector(const Intersection& hit, float time) const
{
    Matrix44f M = hit.instance->transform(time);
    Vec3f P = hit.instance->shape()->objectPosition(hit, time);
    Vec3f W;
    for (int r = 0; r < 3; ++r)
        (&W.x)[r] = M.m[r][0] * P.x + M.m[r][1] * P.y + M.m[r][2] * P.z + M.m[r][3];
    Vec2f p = project(W, time);
    return Vec2f(p.x - hit.rasterPosition.x, p.y - hit.rasterPosition.y);
}

Vec2f ProjectiveCamera::project(const Vec3f& P, float) const
{
    const auto& M = worldToRaster.m;
    float w = M[3][0] * P.x + M[3][1] * P.y + M[3][2] * P.z + M[3][3];
    float s = w == 0.0f ? 1.0f : 1.0f / w;
    return Vec2f((M[0][0] * P.x + M[0][1] * P.y + M[0][2] * P.z + M[0][3]) * s,
                 (M[1][0] * P.x + M[1][1] * P.y + M[1][2] * P.z + M[1][3]) * s);
}

} // namespace Ray
} // namespace Quennel
