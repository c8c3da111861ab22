/*
 * Converts between image pixels, camera rays and world points for rectilinear, fisheye and
 * spherical images. Going out, a pixel is normalised, freed of lens distortion, turned into a ray
 * and extended to a sphere of radius convergence_ around the world origin; coming back, the steps
 * run in reverse. Spherical images skip the lens and the camera pose and use the output image size
 * instead of the input size. The convergence depth and output size have their own setters, and
 * projections that use them need them set beforehand. Cameras look along negative z.
 */
#include <libTessimVR/Rig/qnSphericalTransform.h>

#include "Base/qnAngles.h"
#include <libTessimVR/Base/qnDiagnostics.h>
#include <algorithm>
#include <cmath>
#include <iostream>

namespace Quennel {
namespace Research {

namespace {
using Quennel::Base::kHalfPi;
using Quennel::Base::kPi;
using Quennel::Base::kTwoPi;
// A pinhole view cannot show more than this half angle usefully; wider
// lenses get the focal of this one.
constexpr double kMaxPinholeHalfAngle = 1.5271630954950384; // 87.5 degrees
// Serves as the near-zero limit for ray lengths, depths along the axis and normalised image radii.
constexpr double kZero = 1e-6;
constexpr int kUndistortIterations = 5;
} // namespace

// centre_ is computed from inputWidth_ and inputHeight_, so the class has to declare those two
// before it: members are initialised in declaration order, not in the order of this list.
SphericalTransform::SphericalTransform(const CameraDefinition& camera)
    : centreShift_(camera.getCentreShift()), k1_(camera.getDistortion()[0]), k2_(camera.getDistortion()[1]),
      k3_(camera.getDistortion()[2]), projection_(camera.getProjection()), focalLength_(camera.getFocalLength()),
      sensorWidth_(camera.getSensorSize()[0]), inputWidth_(camera.getFormatWidth()),
      inputHeight_(camera.getFormatHeight()), centre_(inputWidth_ / 2.0, inputHeight_ / 2.0),
      position_(camera.getPosition()), rotation_(camera.getCameraToWorldRotation())
{
    const double f = focalLength_;
    const double w = sensorWidth_;
    // Both focals are in units of half the image width, and each is chosen so that the sensor edge
    // lands at radius 1. A rectilinear lens with w = 36 and f = 18 has its edge at 45 degrees,
    // giving a rectilinear focal of 1 and a fisheye focal of 1 / 0.785 = 1.273.
    if (projection_ == eProjectionRectilinear) {
        fisheyeFocal_ = 1.0 / std::atan(w / (2.0 * f));
        rectilinearFocal_ = 2.0 * f / w;
    } else {
        fisheyeFocal_ = 2.0 * f / w;
        // The tangent turns negative just past 90 degrees, and the larger of the two values also
        // replaces that with the limit. With w = 36 and f = 18 the edge is at 1 radian and the
        // focal is 0.642.
        rectilinearFocal_ = std::max(1.0 / std::tan(w / (2.0 * f)), 1.0 / std::tan(kMaxPinholeHalfAngle));
    }
}

void SphericalTransform::setConvergenceDepth(float depth) { convergence_ = depth; }

void SphericalTransform::setOutputImageSize(float width, float height)
{
    outputWidth_ = width;
    outputHeight_ = height;
}

// The focals and the pose stay as they are; distort and undistort then return their input, apart
// from rounding.
void SphericalTransform::setDistortionToZero()
{
    centreShift_ = vnl_double_2(0.0, 0.0);
    k1_ = k2_ = k3_ = 0.0;
}

// Back from half-width units to pixels: a focal of 1 on a 4000 pixel wide image is 2000 pixels.
double SphericalTransform::getIdealPinholeFocal() const { return inputWidth_ * rectilinearFocal_ * 0.5; }

double SphericalTransform::getIdealPinholeSensorWidth() const
{
    // For a fisheye lens below the pinhole limit this gives back sensorWidth_, as the arctangent
    // undoes the tangent taken in the constructor.
    return 2.0 * std::atan(1.0 / rectilinearFocal_) * focalLength_;
}

// Both axes are divided by half the width, so pixels stay square: on a 4000 by 3000 image the
// corner (4000, 3000) becomes (1, 0.75). The lens polynomial expects radii in these units.
vnl_double_2 SphericalTransform::normalise(const vnl_double_2& pixel) const
{
    return (pixel - centre_) / (inputWidth_ / 2.0);
}

vnl_double_2 SphericalTransform::toPixel(const vnl_double_2& n) const { return n * (inputWidth_ / 2.0) + centre_; }

void SphericalTransform::pixelToNormalised(vnl_double_2& out, const vnl_double_2& pixel) const
{
    out = normalise(pixel);
}

void SphericalTransform::ConvertToNormalised(vnl_double_2& out, const vnl_double_2& pixel) const
{
    out = normalise(pixel);
}

void SphericalTransform::normalisedToPixel(vnl_double_2& out, const vnl_double_2& n) const { out = toPixel(n); }

void SphericalTransform::pixelToUV(vnl_double_2& out, const vnl_double_2& outputPixel) const
{
    out = vnl_double_2(outputPixel[0] / outputWidth_, outputPixel[1] / outputHeight_);
}

void SphericalTransform::uvToPixel(vnl_double_2& out, const vnl_double_2& uv) const
{
    out = vnl_double_2(uv[0] * outputWidth_, uv[1] * outputHeight_);
}

// Powers of r, not of r^2: the rig model's own lens polynomial.
double SphericalTransform::distortionFactor(double r) const { return 1.0 + k1_ * r + k2_ * r * r + k3_ * r * r * r; }

void SphericalTransform::idealToDistorted(vnl_double_2& out, const vnl_double_2& ideal) const
{
    // The shift is added after the scaling, so the polynomial is centred on the unshifted origin;
    // distortedToIdeal must therefore remove the shift first.
    out = ideal * distortionFactor(ideal.magnitude()) + centreShift_;
}

void SphericalTransform::distortedToIdeal(vnl_double_2& out, const vnl_double_2& distorted) const
{
    const vnl_double_2 q = distorted - centreShift_;
    const double rd = q.magnitude();
    if (rd <= 0.0) {
        out = vnl_double_2(0.0, 0.0);
        return;
    }
    // Fixed-point iteration of r * d(r) = rd.
    double r = rd;
    // The count is fixed and nothing tests for convergence, so the result is approximate and
    // relies on mild distortion. With k1 = 0.1, the others 0 and rd = 0.5, r goes 0.4762, 0.4773,
    // 0.4772, and the exact root is 0.4772.
    for (int i = 0; i < kUndistortIterations; ++i)
        r = rd / distortionFactor(r);
    out = q / rd * r;
}

void SphericalTransform::distort(vnl_double_2& out, const vnl_double_2& idealPixel) const
{
    vnl_double_2 d;
    idealToDistorted(d, normalise(idealPixel));
    out = toPixel(d);
}

void SphericalTransform::undistort(vnl_double_2& out, const vnl_double_2& distortedPixel) const
{
    vnl_double_2 ideal;
    distortedToIdeal(ideal, normalise(distortedPixel));
    out = toPixel(ideal);
}

// Sum of the absolute x and y differences. Both points must already be normalised, since no pixel
// conversion is done here.
double SphericalTransform::distortionError(const vnl_double_2& ideal, const vnl_double_2& distorted) const
{
    const double d = distortionFactor(ideal.magnitude());
    return std::abs(ideal[0] * d + centreShift_[0] - distorted[0]) +
           std::abs(ideal[1] * d + centreShift_[1] - distorted[1]);
}

void SphericalTransform::worldToCamera(vnl_double_3& out, const vnl_double_3& world) const
{
    // rotation_ maps camera to world, and the transpose of a rotation is its inverse.
    out = rotation_.transpose() * (world - position_);
}

void SphericalTransform::cameraToWorld(vnl_double_3& out, vnl_double_3 ray) const
{
    const double length = ray.magnitude();
    // A ray without length has no direction, so the camera position stands in for the point.
    if (length < kZero) {
        out = position_;
        return;
    }
    const vnl_double_3 w = rotation_ * (ray / length);
    // Larger root of |position + t w| = convergence.
    const double a = dot_product(w, w);
    const double b = 2.0 * dot_product(position_, w);
    const double c = dot_product(position_, position_) - convergence_ * convergence_;
    // With the camera inside the sphere c is negative, so the root is real and t points ahead.
    // From (0,0,10) along -z with convergence 100, b is -20, c is -9900, t is 110 and the point is
    // (0,0,-100). From outside, a ray that misses the sphere gives NaN.
    const double t = (std::sqrt(b * b - 4.0 * a * c) - b) / (2.0 * a);
    out = position_ + t * w;
}

void SphericalTransform::cameraToRectilinear(vnl_double_2& out, const vnl_double_3& ray) const
{
    // A ray square to the axis never meets the image plane, and the division would blow up. Rays
    // from behind the camera do pass and come out mirrored, so callers need the flag from
    // projectWorldToRectilinear.
    if (std::abs(ray[2]) <= kZero) {
        out = vnl_double_2(0.0, 0.0);
        return;
    }
    out = vnl_double_2(-rectilinearFocal_ * ray[0] / ray[2], -rectilinearFocal_ * ray[1] / ray[2]);
}

vnl_double_3 SphericalTransform::rectilinearRay(const vnl_double_2& n) const
{
    return vnl_double_3(n[0] / rectilinearFocal_, n[1] / rectilinearFocal_, -1.0).normalize();
}

void SphericalTransform::rectilinearToCamera(vnl_double_3& out, const vnl_double_2& n) const
{
    out = rectilinearRay(n);
}

void SphericalTransform::cameraToFisheye(vnl_double_2& out, vnl_double_3 ray) const
{
    const double length = ray.magnitude();
    if (length > 0.0)
        ray /= length;
    const double rho = std::sqrt(ray[0] * ray[0] + ray[1] * ray[1]);
    // On the axis the offset has no direction, and dividing by rho would fail.
    if (rho <= kZero) {
        out = vnl_double_2(0.0, 0.0);
        return;
    }
    // atan2 covers 0 to 180 degrees, so rays behind the camera keep their own radius: with a focal
    // of 1, a ray at 90 degrees lands at radius 1.571.
    const double theta = std::atan2(rho, -ray[2]);
    out = vnl_double_2(ray[0], ray[1]) * (fisheyeFocal_ * theta / rho);
}

// Equidistant lens: the angle from the axis grows linearly with the radius;
// beyond 90 degrees the ray points backwards.
vnl_double_3 SphericalTransform::fisheyeRay(const vnl_double_2& n) const
{
    const double rho = n.magnitude();
    if (rho <= kZero)
        return vnl_double_3(0.0, 0.0, -1.0);
    const double theta = rho / fisheyeFocal_;
    double a = theta;
    double sign = 1.0;
    // The tangent is taken of the angle to the nearer end of the axis, and the sign then sets
    // which way z points. At 120 degrees a is 60, z is 0.577 before scaling, and the unit ray has
    // 0.866 across the axis and 0.5 backwards.
    if (theta > kHalfPi) {
        a = kPi - theta;
        sign = -1.0;
    }
    const double t = std::tan(a);
    if (t == 0.0) // exactly 180 degrees off the axis: straight back
        return vnl_double_3(0.0, 0.0, 1.0);
    return vnl_double_3(n[0] / rho, n[1] / rho, -sign / t).normalize();
}

void SphericalTransform::fisheyeToCamera(vnl_double_3& out, const vnl_double_2& n) const { out = fisheyeRay(n); }

// The middle of the image, (0.5, 0.5), gives longitude pi and latitude pi / 2 and so looks along
// -z; v = 0 is the pole at negative y.
void SphericalTransform::sphericalToWorld(vnl_double_3& out, const vnl_double_2& uv) const
{
    const double lon = kTwoPi * uv[0];
    const double lat = kPi * uv[1];
    out = convergence_ * vnl_double_3(-std::sin(lon) * std::sin(lat), -std::cos(lat), std::cos(lon) * std::sin(lat));
}

// Inverse of sphericalToWorld. Only ratios of the coordinates count, so p may have any length:
// (0,0,-5) gives (0.5, 0.5) and (5,0,0) gives (0.75, 0.5).
void SphericalTransform::worldToSpherical(vnl_double_2& out, const vnl_double_3& p) const
{
    const double u = (std::atan2(p[0], -p[2]) + kPi) / kTwoPi;
    const double v = (std::atan2(p[1], std::sqrt(p[0] * p[0] + p[2] * p[2])) + kHalfPi) / kPi;
    out = vnl_double_2(u, v);
}

void SphericalTransform::projectRectilinearToWorld(vnl_double_3& out, const vnl_double_2& idealPixel) const
{
    cameraToWorld(out, rectilinearRay(normalise(idealPixel)));
}

void SphericalTransform::projectFisheyeToWorld(vnl_double_3& out, const vnl_double_2& idealPixel) const
{
    cameraToWorld(out, fisheyeRay(normalise(idealPixel)));
}

// The panorama is centred on the world origin, so position_ and rotation_ play no part, and the
// pixel is measured against the output size.
void SphericalTransform::projectSphericalToWorld(vnl_double_3& out, const vnl_double_2& idealPixel) const
{
    vnl_double_2 uv;
    pixelToUV(uv, idealPixel);
    sphericalToWorld(out, uv);
}

bool SphericalTransform::projectWorldToRectilinear(vnl_double_2& out, const vnl_double_3& world) const
{
    vnl_double_3 c;
    worldToCamera(c, world);
    vnl_double_2 n;
    cameraToRectilinear(n, c);
    out = toPixel(n);
    // The pixel is written either way; false says that the point is not in front of the camera and
    // the pixel should not be used.
    return c[2] < -kZero;
}

bool SphericalTransform::projectWorldToFisheye(vnl_double_2& out, const vnl_double_3& world) const
{
    vnl_double_3 c;
    worldToCamera(c, world);
    vnl_double_2 n;
    cameraToFisheye(n, c); // a point at the camera centre maps to the image centre
    out = toPixel(n);
    return true;
}

bool SphericalTransform::projectWorldToSpherical(vnl_double_2& out, const vnl_double_3& world) const
{
    vnl_double_2 uv;
    worldToSpherical(uv, world);
    uvToPixel(out, uv);
    return true;
}

void SphericalTransform::projectToWorld(vnl_double_3& out, const vnl_double_2& idealPixel,
                                        const ProjectionTypeEnum& type) const
{
    switch (type) {
    case eProjectionRectilinear:
        projectRectilinearToWorld(out, idealPixel);
        return;
    case eProjectionFisheye:
        projectFisheyeToWorld(out, idealPixel);
        return;
    case eProjectionSpherical:
        projectSphericalToWorld(out, idealPixel);
        return;
    }
    // Reached only by a type outside the three cases, which yields the world origin.
    out = vnl_double_3(0.0, 0.0, 0.0);
}

bool SphericalTransform::projectFromWorld(vnl_double_2& out, const vnl_double_3& world,
                                          const ProjectionTypeEnum& type) const
{
    switch (type) {
    case eProjectionRectilinear:
        return projectWorldToRectilinear(out, world);
    case eProjectionFisheye:
        return projectWorldToFisheye(out, world);
    case eProjectionSpherical:
        return projectWorldToSpherical(out, world);
    }
    out = vnl_double_2(0.0, 0.0);
    return false;
}

bool SphericalTransform::ProjectToWorld(vnl_double_3& out, const vnl_double_2& pixel) const
{
    vnl_double_2 ideal = pixel;
    // Distortion belongs to the physical lens, so it is removed before the ray is formed; a
    // spherical image has none.
    if (projection_ != eProjectionSpherical)
        undistort(ideal, pixel);
    projectToWorld(out, ideal, projection_);
    return true;
}

bool SphericalTransform::ProjectFromWorld(vnl_double_2& out, const vnl_double_3& world) const
{
    vnl_double_2 ideal;
    const bool result = projectFromWorld(ideal, world, projection_);
    // The lens is applied last, the mirror of ProjectToWorld.
    if (projection_ == eProjectionSpherical)
        out = ideal;
    else
        distort(out, ideal);
    return result;
}

bool SphericalTransform::ProjectToIdeal(vnl_double_2& out, const vnl_double_2& pixel,
                                        const ProjectionTypeEnum& type) const
{
    vnl_double_2 ideal = pixel;
    if (projection_ != eProjectionSpherical)
        undistort(ideal, pixel);
    // The same projection needs no trip through the world, which also avoids its rounding.
    // Otherwise the point passes through the convergence sphere, so for a camera away from the
    // origin a spherical target depends on convergence_.
    if (type == projection_) {
        out = ideal;
        return true;
    }
    vnl_double_3 world;
    projectToWorld(world, ideal, projection_);
    return projectFromWorld(out, world, type);
}

bool SphericalTransform::ProjectFromIdeal(vnl_double_2& out, const vnl_double_2& idealPixel,
                                          const ProjectionTypeEnum& type) const
{
    vnl_double_2 q = idealPixel;
    // Stays true when no change of projection is needed. Otherwise it can turn false for a
    // rectilinear camera when the point lies behind it, and out is still written.
    bool result = true;
    if (type != projection_) {
        vnl_double_3 world;
        projectToWorld(world, idealPixel, type);
        result = projectFromWorld(q, world, projection_);
    }
    if (projection_ == eProjectionSpherical)
        out = q;
    else
        distort(out, q);
    return result;
}

void SphericalTransform::print() const
{
    qnDiagnosticStream() << "Spherical Transform -------\n"
                         << "Projection type = " << static_cast<int>(projection_) << "\n"
                         << "Convergence = " << convergence_ << "\n"
                         << "Fisheye Focal = " << fisheyeFocal_ << "\n"
                         << "Rectilinear Focal = " << rectilinearFocal_ << "\n"
                         << "Lens: centre (" << centreShift_[0] << "," << centreShift_[1] << ") K (" << k1_ << ","
                         << k2_ << "," << k3_ << ")\n"
                         << "Transform: offset (" << position_[0] << "," << position_[1] << "," << position_[2] << ")\n"
                         << rotation_ << "Input: width " << inputWidth_ << " height " << inputHeight_ << "\n"
                         << "Output: width " << outputWidth_ << " height " << outputHeight_ << std::endl;
}

} // namespace Research
} // namespace Quennel
