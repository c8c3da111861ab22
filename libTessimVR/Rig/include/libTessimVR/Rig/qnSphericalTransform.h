#pragma once
// Projection model of one camera: converts between input pixels, normalised
// and ideal (undistorted) image coordinates, camera rays, world points on the
// convergence sphere and pixels of a latitude-longitude output panorama.
//
// An "ideal pixel" of type 0 or 1 is an undistorted rectilinear or fisheye
// image point of this camera in input pixels; of type 2 it is a pixel of the
// lat-long output. Set the output size before any spherical use.
#include <libTessimVR/Rig/qnCameraDefinition.h>
#include <libTessimVR/Rig/qnTessimVRExport.h>

#include <vnl/vnl_double_2.h>
#include <vnl/vnl_double_3.h>
#include <vnl/vnl_matrix_fixed.h>

namespace Quennel {
namespace Research {

class QN_TESSIMVR_EXPORT SphericalTransform {
public:
    explicit SphericalTransform(const CameraDefinition& camera);

    void setConvergenceDepth(float depth);
    void setOutputImageSize(float width, float height);
    void setDistortionToZero();

    double getInputWidth() const { return inputWidth_; }
    double getInputHeight() const { return inputHeight_; }
    double getOutputWidth() const { return outputWidth_; }
    double getOutputHeight() const { return outputHeight_; }
    vnl_double_3 getPositionInWorld() const { return position_; }
    // Despite its name this returns the stored camera-to-world rotation, not
    // its transpose (unlike CameraDefinition's): callers depend on it.
    vnl_matrix_fixed<double, 3u, 3u> getWorldToCameraRotation() const { return rotation_; }
    bool isPanoType() const { return projection_ == eProjectionSpherical; }
    // Focal length of the pinhole view, in input pixels.
    double getIdealPinholeFocal() const;
    double getIdealPinholeSensorWidth() const;

    // Pixels, normalised coordinates (half the input width is 1) and uv.
    void pixelToNormalised(vnl_double_2& out, const vnl_double_2& pixel) const;
    void ConvertToNormalised(vnl_double_2& out, const vnl_double_2& pixel) const;
    void normalisedToPixel(vnl_double_2& out, const vnl_double_2& n) const;
    void pixelToUV(vnl_double_2& out, const vnl_double_2& outputPixel) const;
    void uvToPixel(vnl_double_2& out, const vnl_double_2& uv) const;

    // Lens distortion on normalised coordinates, and on pixels.
    void idealToDistorted(vnl_double_2& out, const vnl_double_2& ideal) const;
    void distortedToIdeal(vnl_double_2& out, const vnl_double_2& distorted) const;
    void distort(vnl_double_2& out, const vnl_double_2& idealPixel) const;
    void undistort(vnl_double_2& out, const vnl_double_2& distortedPixel) const;
    double distortionError(const vnl_double_2& ideal, const vnl_double_2& distorted) const;

    // Camera rays and world points.
    void worldToCamera(vnl_double_3& out, const vnl_double_3& world) const;
    void cameraToWorld(vnl_double_3& out, vnl_double_3 ray) const;
    void cameraToRectilinear(vnl_double_2& out, const vnl_double_3& ray) const;
    void rectilinearToCamera(vnl_double_3& out, const vnl_double_2& n) const;
    void cameraToFisheye(vnl_double_2& out, vnl_double_3 ray) const;
    void fisheyeToCamera(vnl_double_3& out, const vnl_double_2& n) const;
    void sphericalToWorld(vnl_double_3& out, const vnl_double_2& uv) const;
    void worldToSpherical(vnl_double_2& out, const vnl_double_3& world) const;

    // Ideal pixels of a given projection to and from world points.
    void projectRectilinearToWorld(vnl_double_3& out, const vnl_double_2& idealPixel) const;
    void projectFisheyeToWorld(vnl_double_3& out, const vnl_double_2& idealPixel) const;
    void projectSphericalToWorld(vnl_double_3& out, const vnl_double_2& idealPixel) const;
    bool projectWorldToRectilinear(vnl_double_2& out, const vnl_double_3& world) const;
    bool projectWorldToFisheye(vnl_double_2& out, const vnl_double_3& world) const;
    bool projectWorldToSpherical(vnl_double_2& out, const vnl_double_3& world) const;
    void projectToWorld(vnl_double_3& out, const vnl_double_2& idealPixel, const ProjectionTypeEnum& type) const;
    // False when the point has no image in that projection (behind a pinhole).
    bool projectFromWorld(vnl_double_2& out, const vnl_double_3& world, const ProjectionTypeEnum& type) const;

    // Distorted input pixels of this camera to and from world points and
    // ideal pixels of any projection.
    bool ProjectToWorld(vnl_double_3& out, const vnl_double_2& pixel) const;
    bool ProjectFromWorld(vnl_double_2& out, const vnl_double_3& world) const;
    bool ProjectToIdeal(vnl_double_2& out, const vnl_double_2& pixel, const ProjectionTypeEnum& type) const;
    bool ProjectFromIdeal(vnl_double_2& out, const vnl_double_2& idealPixel, const ProjectionTypeEnum& type) const;

    void print() const;

private:
    double distortionFactor(double r) const;
    vnl_double_2 normalise(const vnl_double_2& pixel) const;
    vnl_double_2 toPixel(const vnl_double_2& n) const;
    vnl_double_3 rectilinearRay(const vnl_double_2& n) const;
    vnl_double_3 fisheyeRay(const vnl_double_2& n) const;

    double convergence_ = 1.0;
    double outputWidth_ = 1.0;
    double outputHeight_ = 1.0;
    vnl_double_2 centreShift_;
    double k1_, k2_, k3_;
    ProjectionTypeEnum projection_;
    double focalLength_;
    double sensorWidth_;
    double inputWidth_, inputHeight_;
    vnl_double_2 centre_;
    double fisheyeFocal_;
    double rectilinearFocal_;
    vnl_double_3 position_;
    vnl_matrix_fixed<double, 3u, 3u> rotation_; // camera to world
};

} // namespace Research
} // namespace Quennel
