#pragma once
// Metric refinement of single cameras with soft constraints, one focal length shared by a set
// of cameras, and the fit of the sequence's lens model.
#include "qnCameraParameterization.h"
#include "libTessimVR/MultiView/qnFeatures.h"
#include "libTessimVR/MultiView/qnStructureAndMotionOptions.h"

#include <vnl/vnl_least_squares_function.h>

#include <vector>

namespace Quennel {
namespace MultiView {

// A constraint whose residuals follow the trial camera matrix.
class MetricCameraConstraint : public MetricOptimizerConstraint {
public:
    virtual void evaluate(const Matrix34& P, const CameraParameterization& parameterization) = 0;
};

// Zero skew, centred principal point, the expected aspect and optionally the focal length.
class SoftMetricCameraConstraint : public MetricCameraConstraint {
public:
    SoftMetricCameraConstraint(double weight, bool constrainFocal);
    void evaluate(const Matrix34& P, const CameraParameterization& parameterization) override;
    double getResidual(unsigned index) const override { return residuals[index]; }
    double getSquaredError() const override;

    std::vector<double> residuals;
    bool constrainFocal;
};

// Pulls the normalised focal length towards a target.
class SoftFocalLengthConstraint : public MetricCameraConstraint {
public:
    SoftFocalLengthConstraint(double weight, double targetFocal);
    void evaluate(const Matrix34& P, const CameraParameterization& parameterization) override;
    double getResidual(unsigned) const override { return residual; }
    double getSquaredError() const override { return residual * residual; }

    double residual = 0.0;
    double targetFocal;
};

class MetricCameraObjective : public vnl_least_squares_function {
public:
    MetricCameraObjective(const std::vector<Feature*>* features, CameraParameterization* parameterization);
    void f(const vnl_vector<double>& x, vnl_vector<double>& residuals) override;

    const std::vector<Feature*>* features;
    CameraParameterization* parameterization;
};

// One residual per camera: the weighted sum of its reprojection distances at a trial focal.
class FocalLengthObjective : public vnl_least_squares_function {
public:
    explicit FocalLengthObjective(const std::vector<Camera*>* cameras);
    void f(const vnl_vector<double>& x, vnl_vector<double>& residuals) override;

    const std::vector<Camera*>* cameras;
};

// Every feature must have a valid point. Left unchanged with fewer residuals than parameters.
void optimizeMetricCamera(Matrix34& P, const std::vector<Feature*>& features, CameraParameterization& parameterization);
// The camera changes only when the minimiser ends on finite parameters.
void refineMetricCamera(Camera& camera, CameraParameterization& parameterization);
// Normalised focal length shared by the cameras; 0 for none.
double estimateCommonFocalLength(const std::vector<Camera*>& cameras);
void refineMetricCameras(const StructureAndMotionOptions& options, const std::vector<Camera*>& cameras,
                         bool refineLens);

} // namespace MultiView
} // namespace Quennel
