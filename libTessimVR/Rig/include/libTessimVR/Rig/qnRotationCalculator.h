#pragma once
// Relative rotation between two cameras of a rig from feature matches: rays in each camera's
// own frame, two-match hypotheses, a capped squared-distance cost; R maps first-camera rays
// to second-camera rays.
#include "libTessimVR/Rig/qnCameraDefinition.h"
#include "libTessimVR/Rig/qnMultiThreadedCalculator.h"
#include "libTessimVR/Rig/qnTessimVRExport.h"

#include "libTessimVR/MultiView/qnFeatures.h"

#include <vnl/vnl_double_3.h>
#include <vnl/vnl_matrix_fixed.h>

#include <vector>

namespace Quennel {
namespace Research {

using Rotation33 = vnl_matrix_fixed<double, 3, 3>;

class QN_TESSIMVR_EXPORT MultiThreadedRotationCalculator : public MultiThreadedCalculator<Rotation33> {
public:
    static constexpr double kInlierThreshold = 0.0087; // squared unit-vector distance, about 5.3 degrees

    const std::vector<vnl_double_3>* firstDirections;
    const std::vector<vnl_double_3>* secondDirections;

    MultiThreadedRotationCalculator(const std::vector<vnl_double_3>* first, const std::vector<vnl_double_3>* second)
        : MultiThreadedCalculator<Rotation33>(100, 2), firstDirections(first), secondDirections(second)
    {}

    bool computeHypothesis(Rotation33& R, const std::vector<int>& sample) const override;
    double computeCost(const Rotation33& R, double bound) const override;
    bool calculateRotation(Rotation33& R);
    void getInliers(std::vector<int>& indices, const Rotation33& R) const;
};

struct CameraMatchSet {
    std::vector<MultiView::FeatureMatch*>* matches = nullptr;
    std::vector<MultiView::FeatureMatch*>* inliers = nullptr;

    void clear() { matches = nullptr, inliers = nullptr; }
    void setMatches(std::vector<MultiView::FeatureMatch*>* m) { matches = m; }
    void setInliers(std::vector<MultiView::FeatureMatch*>* i) { inliers = i; }
};

// Changes both definitions: each is put at the origin with zero angles.
QN_TESSIMVR_EXPORT void computeMatchDirections(const CameraMatchSet& set, CameraDefinition& first,
                                               CameraDefinition& second, std::vector<vnl_double_3>& firstDirections,
                                               std::vector<vnl_double_3>& secondDirections);
QN_TESSIMVR_EXPORT void computeRelativeRotation(Rotation33& R, const CameraMatchSet& set, const CameraDefinition& first,
                                                const CameraDefinition& second);
// False without matches, without an inlier list or with fewer than 3 matches.
QN_TESSIMVR_EXPORT bool findRotationInliers(const CameraMatchSet& set, const CameraDefinition& first,
                                            const CameraDefinition& second);

} // namespace Research
} // namespace Quennel
