#pragma once
// Points, errors and reprojection residuals of a rig's feature tracks. Each track's rays are
// cast through the cameras' spherical transforms and intersected; residuals are in pixels of
// a 2048-pixel-wide image, user tracks weigh 100 times more, and a track whose error exceeds
// 500 gives zero residuals until it is triangulated again. Work is split over the workers.
//
// Observations naming a camera that the rig does not have are ignored: they are neither
// rays nor residuals (the camera count fixes the residual layout at construction).
#include "libTessimVR/Rig/qnCameraDefinition.h"
#include "libTessimVR/Rig/qnFeatureTrack.h"
#include "libTessimVR/Rig/qnSphericalTransform.h"
#include "libTessimVR/Rig/qnTessimVRExport.h"

#include <libTessimVR/Base/qnMultiThreader.h>

#include <vnl/vnl_double_3.h>
#include <vnl/vnl_vector.h>

#include <cstddef>
#include <limits>
#include <vector>

namespace Quennel {
namespace Research {

class QN_TESSIMVR_EXPORT RigTrackTriangulator : public Quennel::Thread::Forker<RigTrackTriangulator> {
public:
    static constexpr std::size_t kMaxRays = 512;
    static constexpr double kMaxTrackError = 500.0;

    // Observations of cameras at or beyond numberCameras are left out.
    RigTrackTriangulator(const std::vector<FeatureTrack*>* tracks, bool nodal,
                         std::size_t numberCameras = std::numeric_limits<std::size_t>::max());

    void setRigRadius(double radius) { radius_ = radius; }
    double getRigRadius() const { return radius_; }
    unsigned getNumberResiduals() const { return static_cast<unsigned>(2 * observations_); }
    const std::vector<vnl_double_3>& getPoints() const { return points_; }
    const std::vector<double>& getErrors() const { return errors_; }

    void setRig(const std::vector<CameraDefinition>& cameras);
    void triangulate(const std::vector<CameraDefinition>& cameras);
    void computeResiduals(vnl_vector<double>& fx, const std::vector<CameraDefinition>& cameras);
    double computeRMSError(const std::vector<CameraDefinition>& cameras);
    double getRMSPointError() const;

    // Worker bodies and their helpers.
    void triangulateTracks();
    void computeTrackResiduals(vnl_vector<double>& fx);
    double computePointError(const vnl_double_3& point, const FeatureTrack& track) const;
    vnl_double_3 intersectRays(const vnl_double_3* origins, const vnl_double_3* directions, std::size_t count,
                               double distance) const;
    void searchPointDistance(vnl_double_3& point, const vnl_double_3* origins, const vnl_double_3* directions,
                             const FeatureTrack& track, std::size_t count, double distance) const;

private:
    bool counts(unsigned long camera) const { return camera < numberCameras_; }
    bool hasTransform(unsigned long camera) const { return camera < transforms_.size(); }
    void chunk(std::size_t& begin, std::size_t& end) const;

    bool nodal_;
    std::size_t numberCameras_;
    std::size_t observations_ = 0;
    double radius_ = 0.1;
    const std::vector<FeatureTrack*>* tracks_;
    std::vector<std::size_t> firstObservation_;
    std::vector<vnl_double_3> points_;
    std::vector<double> errors_;
    std::vector<SphericalTransform> transforms_;
};

} // namespace Research
} // namespace Quennel
