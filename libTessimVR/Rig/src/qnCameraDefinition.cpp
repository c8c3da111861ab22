/*
 * Holds a camera's pose and lens values and converts between the ways a rotation can be given. The
 * stored form is three angles in degrees, combined as Ry * Rx * Rz to take camera directions to
 * the world. The setters for extrinsics, axis-angle vectors and extra turns build a matrix and
 * read the angles back from it. The direction getters go through the same product, so they follow
 * a change of angles at once.
 */
#include <libTessimVR/Rig/qnCameraDefinition.h>

#include "Base/qnAngles.h"
#include <libTessimVR/Base/qnDiagnostics.h>
#include <Norv/Image/Matrix4.h>

#include <cmath>
#include <iostream>

namespace Quennel {
namespace Research {

namespace {
using Quennel::Base::kDegToRad;
using Quennel::Base::kRadToDeg;
} // namespace

CameraDefinition::CameraDefinition() : name_("camera#") {}

CameraDefinition::~CameraDefinition() = default;

vnl_matrix_fixed<double, 3u, 3u> CameraDefinition::getCameraToWorldRotation() const
{
    const double rx = rotation_[0] * kDegToRad;
    const double ry = rotation_[1] * kDegToRad;
    const double rz = rotation_[2] * kDegToRad;
    const double sx = std::sin(rx), cx = std::cos(rx);
    const double sy = std::sin(ry), cy = std::cos(ry);
    const double sz = std::sin(rz), cz = std::cos(rz);

    // Ry * Rx * Rz written out.
    vnl_matrix_fixed<double, 3u, 3u> r;
    r(0, 0) = cy * cz + sy * sx * sz;
    r(0, 1) = -cy * sz + sy * sx * cz;
    r(0, 2) = sy * cx;
    r(1, 0) = cx * sz;
    r(1, 1) = cx * cz;
    r(1, 2) = -sx;
    r(2, 0) = -sy * cz + cy * sx * sz;
    r(2, 1) = sy * sz + cy * sx * cz;
    r(2, 2) = cy * cx;
    return r;
}

// A rotation's inverse is its transpose, so no matrix inversion is needed.
vnl_matrix_fixed<double, 3u, 3u> CameraDefinition::getWorldToCameraRotation() const
{
    return getCameraToWorldRotation().transpose();
}

vnl_double_3 CameraDefinition::getWorldUpVector() const
{
    return getCameraToWorldRotation() * vnl_double_3(0.0, 1.0, 0.0);
}

// The camera looks down its own -Z axis: with zero angles the result is (0, 0, -1).
vnl_double_3 CameraDefinition::getWorldDirection() const
{
    return getCameraToWorldRotation() * vnl_double_3(0.0, 0.0, -1.0);
}

// Turns the camera about the world origin, not about itself: m is applied on the left of a pose
// that includes the position, so a camera away from the origin also moves. A 90 degree turn about
// Y takes position (0, 0, 1) to (1, 0, 0).
void CameraDefinition::rotate(Norv::Image::Matrix4 m)
{
    m.rotationOnly();
    Norv::Image::Matrix4 pose;
    pose.translate(static_cast<float>(position_[0]), static_cast<float>(position_[1]),
                   static_cast<float>(position_[2]));
    // The calls must keep this Y, X, Z order to match getCameraToWorldRotation; another order
    // would give a different pose for the same angles.
    pose.rotateY(static_cast<float>(rotation_[1] * kDegToRad));
    pose.rotateX(static_cast<float>(rotation_[0] * kDegToRad));
    pose.rotateZ(static_cast<float>(rotation_[2] * kDegToRad));
    const Norv::Image::Matrix4 turned = m * pose;

    double rx = 0.0, ry = 0.0, rz = 0.0;
    turned.rotationsZXY(rx, ry, rz);
    rotation_ = vnl_double_3(rx, ry, rz) * kRadToDeg;
    const Norv::Image::Vector3 t = turned.translation();
    position_ = vnl_double_3(t.x, t.y, t.z);
}

void CameraDefinition::rotate(const vnl_double_3& r)
{
    Norv::Image::Matrix4 m;
    m.rotateY(static_cast<float>(r[1] * kDegToRad));
    m.rotateX(static_cast<float>(r[0] * kDegToRad));
    m.rotateZ(static_cast<float>(r[2] * kDegToRad));
    m.rotationOnly();
    rotate(m);
}

// The vector's direction is the axis and its length the angle in radians. The matrix built is
// world to camera, so the stored pose is its inverse: (0, 0, pi/2) makes w a +90 degree turn about
// Z and leaves the camera turned by -90.
void CameraDefinition::setRotationFromAxisAngle(double ax, double ay, double az)
{
    const double theta = std::sqrt(ax * ax + ay * ay + az * az);
    double kx = ax, ky = ay, kz = az, s, c, t;
    // Dividing by a zero length would give no axis; a zero vector takes the other branch and ends
    // as the identity.
    if (theta > 1e-12) {
        kx /= theta;
        ky /= theta;
        kz /= theta;
        s = std::sin(theta);
        c = std::cos(theta);
        t = 1.0 - c;
    } else {
        // Series form with the axis left unnormalised: s, t stand for
        // sin(theta)/theta and (1 - cos(theta))/theta^2.
        s = 1.0 - 0.16666667 * theta * theta;
        c = 1.0 - 0.5 * theta * theta;
        t = 0.5 - 0.04166667 * theta * theta;
    }
    vnl_matrix_fixed<double, 3u, 3u> w;
    w(0, 0) = kx * kx * t + c;
    w(0, 1) = kx * ky * t - kz * s;
    w(0, 2) = kx * kz * t + ky * s;
    w(1, 0) = kx * ky * t + kz * s;
    w(1, 1) = ky * ky * t + c;
    w(1, 2) = ky * kz * t - kx * s;
    w(2, 0) = kx * kz * t - ky * s;
    w(2, 1) = ky * kz * t + kx * s;
    w(2, 2) = kz * kz * t + c;
    setRotationFromExtrinsics(w);
}

void CameraDefinition::setRotationFromExtrinsics(const vnl_matrix_fixed<double, 3u, 3u>& e)
{
    // e is world to camera; the pose matrix holds its transpose.
    Norv::Image::Matrix4 m;
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            m(row, col) = static_cast<float>(e(col, row));
    double rx = 0.0, ry = 0.0, rz = 0.0;
    m.rotationsZXY(rx, ry, rz);
    rotation_ = vnl_double_3(rx, ry, rz) * kRadToDeg;
}

// Needs a non-zero focal length in the same unit as the sensor width. For width 36 and focal
// length 18, a fisheye gives 2 radians, about 114.6 degrees, and a rectilinear lens 2 * atan(1),
// 90 degrees. Other projections keep the field of view they had.
void CameraDefinition::setFieldOfViewFromFocalLength()
{
    const double halfSensor = sensorSize_[0] / 2.0;
    if (projection_ == eProjectionFisheye)
        fieldOfView_ = 2.0 * halfSensor / focalLength_ * kRadToDeg; // equidistant lens
    else if (projection_ == eProjectionRectilinear)
        fieldOfView_ = 2.0 * std::atan(halfSensor / focalLength_) * kRadToDeg;
}

void CameraDefinition::setDistortionToZero()
{
    centreShift_ = vnl_double_2(0.0, 0.0);
    distortion_ = vnl_double_3(0.0, 0.0, 0.0);
}

void CameraDefinition::print() const
{
    qnDiagnosticStream() << "name: " << name_ << "\n"
                         << "projType: " << static_cast<int>(projection_) << "\n"
                         << "undistort: " << undistort_ << "\n"
                         << "formatWidth: " << formatWidth_ << "\n"
                         << "formatHeight: " << formatHeight_ << "\n"
                         << "formatPixelAspect: " << formatPixelAspect_ << "\n"
                         << "focalLength: " << focalLength_ << "\n"
                         << "fieldOfView: " << fieldOfView_ << "\n"
                         << "sensorSize: " << sensorSize_ << "\n"
                         << "centreShift: " << centreShift_ << "\n"
                         << "position: " << position_ << "\n"
                         << "rotation: " << rotation_ << "\n"
                         << "K: " << distortion_ << std::endl;
}

} // namespace Research
} // namespace Quennel
