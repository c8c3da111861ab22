#pragma once
// The per-camera parameter vectors that the camera optimisations work on: which of matrix,
// calibration, focal length, rotation and centre are free, which are held at stored values.
#include "libTessimVR/MultiView/qnCameraMatrix.h"
#include "libTessimVR/MultiView/qnStructureAndMotionOptions.h"

#include <libTessimVR/Base/qnLibraryRefCounter.h>

#include <vector>

namespace Quennel {
namespace MultiView {

class Camera;

// Extra residuals of the metric camera optimisation, already multiplied by `weight`.
class MetricOptimizerConstraint : public virtual QnRefCounter {
public:
    ~MetricOptimizerConstraint() override = default;
    virtual double getResidual(unsigned index) const = 0;
    virtual double getSquaredError() const = 0;

    int residualCount = 0;
    double weight = 1.0;
};

// Types: 0 full matrix (12), 1 left block with the centre at the origin (9), 2 and 3 five
// calibration entries with rotation and centre (11) or rotation only (8), 4 to 8 focal with
// rotation and/or centre, 9 to 13 the same with the focal length held.
class CameraParameterization {
public:
    int type = 0;
    double imageAspect = 1.0;
    double pixelAspect = 1.0;
    double focal = 1.0;
    Vector3 centre{0.0, 0.0, 0.0};
    Vector3 rotation{0.0, 0.0, 0.0};
    std::vector<QnRefPtr<MetricOptimizerConstraint>> constraints;

    CameraParameterization(const Camera& camera, const StructureAndMotionOptions& options);
    CameraParameterization(const Camera& camera, int explicitType);

    int getNumberOfParameters() const;
    std::vector<double> getParameters(const Matrix34& P) const;
    Matrix34 getProjection(const std::vector<double>& p) const;
    Matrix44 getPose(const std::vector<double>& p) const;

    static std::vector<double> projectionToVector(const Matrix34& P);
    static Matrix34 vectorToProjection(const std::vector<double>& p);

private:
    void takeStoredValues(const Camera& camera);
    void rotationAndCentre(const std::vector<double>& p, Matrix33& R, Vector3& C) const;
};

} // namespace MultiView
} // namespace Quennel
