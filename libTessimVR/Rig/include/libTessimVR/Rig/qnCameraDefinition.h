#pragma once
// One camera of a rig: lens, sensor, input format, pose and radial distortion.
//
// Camera frame: the camera looks along -Z, +Y is up in the image, +X right.
// Rotation angles are degrees about X, Y and Z; the camera-to-world rotation
// is R = Ry(ry) * Rx(rx) * Rz(rz), and a camera-space point p lies at
// position + R * p in the world.
#include <libTessimVR/Rig/qnRigEnums.h>
#include <libTessimVR/Rig/qnTessimVRExport.h>

#include <vnl/vnl_double_2.h>
#include <vnl/vnl_double_3.h>
#include <vnl/vnl_matrix_fixed.h>

#include <string>

namespace Norv {
namespace Image {
class Matrix4;
}
} // namespace Norv

namespace Quennel {
namespace Research {

class QN_TESSIMVR_EXPORT CameraDefinition {
public:
    CameraDefinition();
    ~CameraDefinition();

    std::string getName() const { return name_; }
    void setName(const std::string& name) { name_ = name; }
    bool getEnabled() const { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }
    OutputViewEnum getOutputView() const { return outputView_; }
    void setOutputView(OutputViewEnum view) { outputView_ = view; }
    ProjectionTypeEnum getProjection() const { return projection_; }
    void setProjection(const ProjectionTypeEnum& projection) { projection_ = projection; }
    bool getUndistort() const { return undistort_; }
    void setUndistort(bool undistort) { undistort_ = undistort; }
    // The last solve could not place the camera (no usable match with another one): its pose
    // is the one the solve started from.
    bool getUnsolved() const { return unsolved_; }
    void setUnsolved(bool unsolved) { unsolved_ = unsolved; }

    double getFormatWidth() const { return formatWidth_; }
    double getFormatHeight() const { return formatHeight_; }
    double getFormatPixelAspect() const { return formatPixelAspect_; }
    void setFormatWidth(double w) { formatWidth_ = w; }
    void setFormatHeight(double h) { formatHeight_ = h; }
    void setFormatPixelAspect(double a) { formatPixelAspect_ = a; }

    // Millimetres; only the ratio to the sensor width enters the projections.
    double getFocalLength() const { return focalLength_; }
    void setFocalLength(double f) { focalLength_ = f; }
    // Horizontal, degrees.
    double getFieldOfView() const { return fieldOfView_; }
    void setFieldOfView(double fov) { fieldOfView_ = fov; }
    vnl_double_2 getSensorSize() const { return sensorSize_; }
    void setSensorSize(double width, double height) { sensorSize_ = vnl_double_2(width, height); }
    // Normalised image units: half the image width is 1.
    vnl_double_2 getCentreShift() const { return centreShift_; }
    void setCentreShift(double x, double y) { centreShift_ = vnl_double_2(x, y); }
    vnl_double_3 getPosition() const { return position_; }
    void setPosition(double x, double y, double z) { position_ = vnl_double_3(x, y, z); }
    // Degrees about X, Y and Z.
    vnl_double_3 getRotation() const { return rotation_; }
    void setRotation(double rx, double ry, double rz) { rotation_ = vnl_double_3(rx, ry, rz); }
    // Radial coefficients K1, K2, K3 of d(r) = 1 + K1 r + K2 r^2 + K3 r^3.
    vnl_double_3 getDistortion() const { return distortion_; }
    void setDistortion(double k1, double k2, double k3) { distortion_ = vnl_double_3(k1, k2, k3); }

    vnl_matrix_fixed<double, 3u, 3u> getCameraToWorldRotation() const;
    vnl_matrix_fixed<double, 3u, 3u> getWorldToCameraRotation() const;
    vnl_double_3 getWorldUpVector() const;
    vnl_double_3 getWorldDirection() const;

    // Turns the camera (position and orientation) about the world origin by
    // the rotation part of m. Goes through the host's single-precision
    // matrices, so the pose comes back rounded to float precision.
    void rotate(Norv::Image::Matrix4 m);
    // The same for Euler angles in degrees (same convention as the rotation).
    void rotate(const vnl_double_3& r);
    // From a rotation vector that gives the world-to-camera rotation.
    void setRotationFromAxisAngle(double ax, double ay, double az);
    // So that getWorldToCameraRotation() equals e (to float precision).
    void setRotationFromExtrinsics(const vnl_matrix_fixed<double, 3u, 3u>& e);

    void setFieldOfViewFromFocalLength();
    void setDistortionToZero();
    void print() const;

private:
    std::string name_;
    bool enabled_ = true;
    OutputViewEnum outputView_ = eOutputViewAll;
    ProjectionTypeEnum projection_ = eProjectionFisheye;
    bool undistort_ = true;
    bool unsolved_ = false;
    double formatWidth_ = 1.0;
    double formatHeight_ = 1.0;
    double formatPixelAspect_ = 1.0;
    double focalLength_ = 17.0;
    double fieldOfView_ = 120.0;
    vnl_double_2 sensorSize_{36.0, 24.0};
    vnl_double_2 centreShift_{0.0, 0.0};
    vnl_double_3 position_{0.0, 0.0, 0.0};
    vnl_double_3 rotation_{0.0, 0.0, 0.0};
    vnl_double_3 distortion_{0.0, 0.0, 0.0};
};

} // namespace Research
} // namespace Quennel
