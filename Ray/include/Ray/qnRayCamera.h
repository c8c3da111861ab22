#pragma once

// Cameras: raster samples to primary rays, and world points back to raster positions for
// motion vectors. Pixel centres lie where the camera-to-raster matrix puts them.

#include <Ray/qnRayGeometry.h>
#include <Ray/qnRayMatrix.h>
#include <Ray/qnRayRefCount.h>

namespace Quennel {
namespace Ray {

struct CameraSample {
    float x = 0.0f, y = 0.0f;   // raster position
    float dx = 0.0f, dy = 0.0f; // offsets of the differential rays
    float weight = 1.0f;
    float time = 0.0f;
};
static_assert(sizeof(CameraSample) == 24, "six floats");

struct RayDifferential {
    RaySegment ray;
    RaySegment rayDx; // through (x + dx, y)
    RaySegment rayDy; // through (x, y + dy)
    Vec3f weight;
    IgnoreList ignoreList;
};

class ICamera : public virtual ref_base {
public:
    ~ICamera() override = default;
    virtual void generateRay(const CameraSample& sample, RayDifferential& out) const = 0;
    // Raster offset of the hit's point between where it was found and where it is at `time`.
    virtual Vec2f motionVector(const Intersection& hit, float time) const = 0;
    virtual Vec2f project(const Vec3f& worldPoint, float time) const = 0;
};

// Perspective or orthographic camera: two matrices and a clip range. Looks down its -z
// axis; clip-space z -1 is the near plane, +1 the far plane.
class ProjectiveCamera : public ICamera {
public:
    ProjectiveCamera(const Matrix44f& cameraToWorld, const Matrix44f& cameraToRaster, float near, float far);

    void generateRay(const CameraSample& sample, RayDifferential& out) const override;
    Vec2f motionVector(const Intersection& hit, float time) const override;
    Vec2f project(const Vec3f& worldPoint, float time) const override;

    // The ray through one raster position.
    void rayThrough(float x, float y, float time, RaySegment& out) const;

    Matrix44f cameraToWorld;
    Matrix44f worldToCamera;
    Matrix44f cameraToRaster;
    Matrix44f rasterToCamera;
    Matrix44f worldToRaster;
    Matrix44f rasterToWorld;
    float near;
    float far;
};

} // namespace Ray
} // namespace Quennel
