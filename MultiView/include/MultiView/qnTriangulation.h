#pragma once
// Linear triangulation of one homogeneous point from several views, and its refinement by
// a few Gauss-Newton steps on the reprojection residuals.
#include "MultiView/qnCameraMatrix.h"
#include "MultiView/qnFeatures.h"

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

}  // namespace MultiView
}  // namespace Quennel
