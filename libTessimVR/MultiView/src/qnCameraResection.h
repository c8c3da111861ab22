#pragma once
// A camera's matrix from its features whose tracks have valid 3-D points: a robust six-point
// estimate, inlier selection and optimisation in the camera's parameterisation.
#include "qnCameraParameterization.h"
#include "libTessimVR/MultiView/qnFeatures.h"
#include "libTessimVR/MultiView/qnStructureAndMotionOptions.h"

#include <vnl/vnl_least_squares_function.h>

#include <memory>
#include <vector>

namespace Quennel {
namespace MultiView {

class CameraResectioner;

bool isNodalParameterization(int type);
bool isMetricResectionType(int type);

class SixPointRobustProjectionCalculator {
public:
    explicit SixPointRobustProjectionCalculator(const CameraParameterization& p);
    virtual Matrix34 calculate(Point3D* const points[6], Feature* const features[6]) const = 0;
    virtual float error(const Feature& feature, const Point3D& point, const Matrix34& P) const = 0;
    virtual ~SixPointRobustProjectionCalculator() = default;

    bool calculateRobust(CameraResectioner& resectioner, const std::vector<Feature*>& correspondences) const;
    void collectInliers(std::vector<Feature*>& out, const std::vector<Feature*>& correspondences,
                        const CameraResectioner& resectioner) const;

    CameraParameterization parameterization;
    int sampleCount;
    float threshold = 0.0f;
};

// Twelve unknowns; a design matrix with a non-finite entry gives the zero matrix.
class SixPointProjectionCalculator : public SixPointRobustProjectionCalculator {
public:
    using SixPointRobustProjectionCalculator::SixPointRobustProjectionCalculator;
    Matrix34 calculate(Point3D* const points[6], Feature* const features[6]) const override;
    float error(const Feature& feature, const Point3D& point, const Matrix34& P) const override;
};

// Nine unknowns, the centre at the origin: the fourth column is zero.
class SixPointNodalProjectionCalculator : public SixPointRobustProjectionCalculator {
public:
    using SixPointRobustProjectionCalculator::SixPointRobustProjectionCalculator;
    Matrix34 calculate(Point3D* const points[6], Feature* const features[6]) const override;
    float error(const Feature& feature, const Point3D& point, const Matrix34& P) const override;
};

class ProjectionOptimizer {
public:
    explicit ProjectionOptimizer(const CameraParameterization& p) : parameterization(p) {}
    virtual ~ProjectionOptimizer() = default;
    virtual void optimize(Matrix34& P, const std::vector<Feature*>& correspondences) const = 0;

    CameraParameterization parameterization;
};

class ProjectiveProjectionOptimizer : public ProjectionOptimizer {
public:
    using ProjectionOptimizer::ProjectionOptimizer;
    void optimize(Matrix34& P, const std::vector<Feature*>& correspondences) const override;
};

// A constrained metric pass towards an ideal calibration, then one in the own parameterisation.
class MetricProjectionOptimizer : public ProjectionOptimizer {
public:
    using ProjectionOptimizer::ProjectionOptimizer;
    void optimize(Matrix34& P, const std::vector<Feature*>& correspondences) const override;
};

class ProjectionFeatureCostFunction : public vnl_least_squares_function {
public:
    ProjectionFeatureCostFunction(const std::vector<Feature*>* correspondences,
                                  const CameraParameterization* parameterization);
    void f(const vnl_vector<double>& x, vnl_vector<double>& residuals) override;

    const std::vector<Feature*>* correspondences;
    const CameraParameterization* parameterization;
    double scale;
};

class CameraResectioner {
public:
    CameraResectioner(const CameraParameterization& p, float thresholdScale);
    bool calculate(const std::vector<Feature*>& correspondences);
    bool optimize(const std::vector<Feature*>& correspondences);

    Matrix34 P{0.0};
    std::unique_ptr<SixPointRobustProjectionCalculator> calculator;
    std::unique_ptr<ProjectionOptimizer> optimizer;
};

// Distance of K from the ideal calibration of the parameterisation (0 for types 0 and 1).
float calibrationPenalty(const CameraParameterization& p, const Matrix33& K);

bool calculateCameraFromPoints(Camera& camera, const std::vector<Feature*>& correspondences,
                               const StructureAndMotionOptions& options);
// Re-sets the camera's projection from its own normalised matrix also when it fails.
bool optimizeCameraFromPoints(Camera& camera, const std::vector<Feature*>& correspondences,
                              const StructureAndMotionOptions& options);

} // namespace MultiView
} // namespace Quennel
