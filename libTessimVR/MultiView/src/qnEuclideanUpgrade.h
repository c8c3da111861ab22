#pragma once
// Euclidean upgrade of a projective sequence: linear self-calibration, a nonlinear fit of
// the cameras' intrinsics, then H applied to every valid point (H^-1 X, unit length) and
// every valid camera (P H).
#include "qnAutoCalibration.h"
#include "libTessimVR/MultiView/qnFeatures.h"
#include "libTessimVR/MultiView/qnStructureAndMotionOptions.h"

#include <vnl/vnl_least_squares_function.h>

#include <vector>

namespace Quennel {
namespace MultiView {

// Residuals per camera: skew, principal point x and y, aspect, focal against its prior;
// one more counting points newly split from the majority by the plane at infinity.
class CalibrationLeastSquaresFunction : public vnl_least_squares_function {
public:
    CalibrationLeastSquaresFunction(const CameraList* cameras, bool nodal);
    ~CalibrationLeastSquaresFunction() override = default;

    void f(const vnl_vector<double>& x, vnl_vector<double>& fx) override;
    void setPoints(const std::vector<Point3D*>* points, const vnl_matrix<double>& H);
    vnl_matrix<double> quadricFromParameters(const vnl_vector<double>& x) const;

    const CameraList* cameras;
    const std::vector<Point3D*>* points = nullptr;
    std::vector<double> focalPriors;
    int pointBaseline = 0;
    bool nodal;

private:
    int splitPoints(const vnl_matrix<double>& H) const;
};

bool upgradeToMetric(const StructureAndMotionOptions& options);
// H is the identity when this fails.
bool computeMetricUpgrade(const StructureAndMotionOptions& options, vnl_matrix<double>& H);
void collectNormalisedCameras(const StructureAndMotionOptions& options, CameraList& cameras);
void refineUpgrade(vnl_matrix<double>& H, const StructureAndMotionOptions& options, const CameraList& cameras,
                   vnl_matrix<double>& Q);
void orientSequence(const StructureAndMotionOptions& options);
// Negates H's third column unless (r0 x r1) . r2 of its upper 3 x 3 block is positive.
void fixUpgradeHandedness(vnl_matrix<double>& H);
void applyUpgrade(const StructureAndMotionOptions& options, const vnl_matrix<double>& H);

} // namespace MultiView
} // namespace Quennel
