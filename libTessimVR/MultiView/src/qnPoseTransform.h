#pragma once
// Transforms that tie a reconstruction to surveyed 3-D points: minimal-sample calculators with
// least-median-of-squares loops, the least-squares refinements, and moving a scene by a transform.
#include "libTessimVR/MultiView/qnCameraMatrix.h"
#include "libTessimVR/MultiView/qnFeatures.h"

#include <vnl/vnl_least_squares_function.h>
#include <vnl/vnl_vector_fixed.h>

#include <set>
#include <vector>

namespace Quennel {
namespace MultiView {

using Float3 = vnl_vector_fixed<float, 3>;

// Reprojection residuals of features under [s R | s t'] of their points; 6 unknowns with the
// scale held, 7 with it free.
class PoseCostFunction : public vnl_least_squares_function {
public:
    PoseCostFunction(const std::vector<Feature*>* features, bool fixedScale);
    void f(const vnl_vector<double>& x, vnl_vector<double>& residuals) override;

    const std::vector<Feature*>* features;
    bool fixedScale;
    double weight;
    double scale = 1.0;
};

// 3-D residuals between points and similarity-transformed positions (7 unknowns).
class RigidPoseCostFunction : public vnl_least_squares_function {
public:
    RigidPoseCostFunction(const std::vector<Point3D*>* points, const std::vector<Float3>* positions);
    void f(const vnl_vector<double>& x, vnl_vector<double>& residuals) override;

    const std::vector<Point3D*>* points;
    const std::vector<Float3>* positions;
    double weight;
};

// 3-D residuals under a general 3 x 4 affine transform (12 unknowns, row by row).
class AffinePoseCostFunction : public vnl_least_squares_function {
public:
    AffinePoseCostFunction(const std::vector<Point3D*>* points, const std::vector<Float3>* positions);
    void f(const vnl_vector<double>& x, vnl_vector<double>& residuals) override;

    const std::vector<Point3D*>* points;
    const std::vector<Float3>* positions;
    double weight;
};

// Every feature must have a point and a camera with a valid normalised matrix.
void refinePoseTransform(Matrix34& transform, const std::vector<Feature*>& features, bool fixedScale);
// Filters the features first; fewer than six usable ones: false, the transform unchanged.
bool refineFeaturePoseTransform(Matrix44& transform, const std::vector<Feature*>& features, bool fixedScale);
void refineRigidPoseTransform(Matrix34& transform, const std::vector<Point3D*>& points,
                              const std::vector<Float3>& positions);
void refineAffinePoseTransform(Matrix34& transform, const std::vector<Point3D*>& points,
                               const std::vector<Float3>& positions);

// Rigid transform of scene points from six rays through the world origin.
class SixPointLinearPoseCalculator {
public:
    virtual ~SixPointLinearPoseCalculator() = default;
    void calculate(Matrix34& out, const Float3 points[6], const Float3 directions[6]) const;
    // Needs six or more features with a valid point and a camera with a valid normalised matrix.
    bool calculateRobust(Matrix44& out, const std::vector<Feature*>& features) const;

    int numberOfSamples = 100;
};

// Similarity mapping positions onto points.
class ThreePointLinearPoseCalculator {
public:
    virtual ~ThreePointLinearPoseCalculator() = default;
    bool calculate(Matrix34& out, const Float3 positions[3], const Float3 points[3]) const;
    bool calculateFromTwoPoints(Matrix34& out, const Float3& position0, const Float3& point0, const Float3& position1,
                                const Float3& point1) const;
    bool calculateFromOnePoint(Matrix34& out, const Float3& position, const Float3& point) const;
    bool calculateRobust(Matrix34& out, const std::vector<Point3D*>& points,
                         const std::vector<Float3>& positions) const;

    int numberOfSamples = 100;
};

void findPoseTransformInliers(std::vector<Feature*>& inliers, const std::vector<Feature*>& features,
                              const Matrix34& transform);
bool calculateFeaturePoseTransform(Matrix44& out, std::vector<Feature*>& inliers, const std::vector<Feature*>& features,
                                   bool fixedScale);
bool calculateRobustPoseTransform(Matrix44& out, std::set<Point3D*>& inlierPoints,
                                  const std::vector<Feature*>& features);
bool calculateRigidPoseTransform(Matrix44& out, std::set<Point3D*>& inlierPoints, const std::vector<Point3D*>& points,
                                 const std::vector<Float3>& positions, const std::vector<Feature*>& features);
bool calculatePointPoseTransform(Matrix44& out, const std::vector<Point3D*>& points,
                                 const std::vector<Float3>& positions);
// Cameras become P T (unit Frobenius norm), points T^-1 X in front of their first camera.
bool applyPoseTransform(const Matrix44& transform, const std::vector<Camera*>& cameras,
                        const std::vector<Point3D*>& points);

} // namespace MultiView
} // namespace Quennel
