#pragma once
// Linear triangulation of one homogeneous point from several views, and its refinement by
// a few Gauss-Newton steps on the reprojection residuals.
#include "libTessimVR/MultiView/qnCameraMatrix.h"
#include "libTessimVR/MultiView/qnFeatures.h"

#include <vector>

namespace Quennel {
namespace MultiView {

// Smallest right singular vector of the rows x P2 - P0 and y P2 - P1 of every view. With
// withError the mean squared reprojection error is returned, else 0.
float triangulateLinear(float position[4], const std::vector<Matrix34>& cameras,
                        const std::vector<FeaturePosition>& points, bool withError);

// Refines the three coordinates other than the largest (at most three steps, stopping when
// the error grows or the normal matrix is near singular), writes the position back at unit
// length and returns the mean squared residual of the position kept.
float computeReprojectionErrors(float position[4], const std::vector<Matrix34>& cameras,
                                const std::vector<FeaturePosition>& points);

// The point of a track and how well it reprojects; errors are squared normalised distances.
struct TriangulationResult {
    float errorThreshold = 0.0f; // set by the caller, never changed here
    vnl_vector_fixed<float, 4> point{0.0f, 0.0f, 0.0f, 0.0f};
    float meanSquaredError = 0.0f;
    float maxSquaredError = 0.0f;
    bool valid = false;
};

// P and the feature's own normalised position first, then every other feature of its track in
// a camera with a valid normalised matrix (key frames only when asked). True with two or more.
bool gatherTrackObservations(std::vector<Matrix34>& cameras, std::vector<FeaturePosition>& points,
                             const Feature& feature, const Matrix34& P, bool keyFramesOnly);

// Levenberg-Marquardt on the four homogeneous coordinates with the minimiser's defaults; the
// point comes back at unit length.
float refinePoint(float position[4], const std::vector<Matrix34>& cameras, const std::vector<FeaturePosition>& points,
                  bool withError);
void refinePointScaled(const std::vector<FeaturePosition>& points, const std::vector<Matrix34>& cameras, double scale,
                       float position[4]);
// At most three Gauss-Newton steps on the three coordinates other than the largest.
float refinePointGaussNewton(float position[4], const std::vector<Matrix34>& cameras,
                             const std::vector<FeaturePosition>& points);

void fillTriangulationResult(TriangulationResult& result, const float position[4], const std::vector<Matrix34>& cameras,
                             const std::vector<FeaturePosition>& points, bool userTrack, float factor);

bool triangulateTrack(TriangulationResult& result, const Feature& feature, const Matrix34& P, bool keyFramesOnly);
bool triangulateTrackGaussNewton(TriangulationResult& result, const Feature& feature, const Matrix34& P,
                                 bool keyFramesOnly);
bool triangulateTrackLinear(TriangulationResult& result, const Feature& feature, const Matrix34& P, bool keyFramesOnly);
bool refineTrackPoint(TriangulationResult& result, const Feature& feature, const Matrix34& P, bool keyFramesOnly);
bool refineTrackPointGaussNewton(TriangulationResult& result, const Feature& feature, const Matrix34& P,
                                 bool keyFramesOnly);
bool refinePointForTrack(TriangulationResult& result, const float position[4], const Feature& feature,
                         const Matrix34& P, bool keyFramesOnly);
void evaluatePointForTrack(TriangulationResult& result, const float position[4], const Feature& feature,
                           const Matrix34& P, bool keyFramesOnly);

// Ratio of the smallest to the largest singular value of the point's Jacobian: 1 when well
// conditioned, towards 0 as the rays become parallel; 0 for W = 0 or a point at infinity.
float triangulationConditioning(const TriangulationResult& result, const Feature& feature, const Matrix34& P,
                                bool keyFramesOnly);

Vector3 midpointOfBackProjections(const vnl_matrix_fixed<double, 4, 3>& inverse1,
                                  const vnl_matrix_fixed<double, 4, 3>& inverse2, const Vector3& C1, const Vector3& C2,
                                  const Vector3& x1, const Vector3& x2);

} // namespace MultiView
} // namespace Quennel
