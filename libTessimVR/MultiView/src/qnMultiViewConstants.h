#pragma once
// Constants shared by the robust estimators and optimisers of the multi-view code.

namespace Quennel {
namespace MultiView {

// sqrt(720 x 576) in single precision: from normalised residuals to the reporting scale.
constexpr float kResidualScale = 643.98755f;
// 3 units on the reporting scale, squared (9 / 414720).
constexpr float kRobustThresholdSquared = 2.1701389e-5f;
// The same value as the base squared reprojection error of the solvers' thresholds.
constexpr float kBaseSquaredError = kRobustThresholdSquared;
constexpr int kRobustSampleCount = 100;
// Its square root is the smallest inlier threshold (30 units on the reporting scale).
constexpr float kMinInlierThresholdSquared = 0.002170139f;
constexpr float kInlierThresholdFactor = 2.5f;
// Standard deviation of normal noise from the median absolute error.
constexpr float kMedianToSigma = 1.4826f;
// Survey points weigh this much on residuals.
constexpr double kSurveyWeight = 10.0;

// Minimiser settings of the pose, resection and metric optimisations.
constexpr double kPoseXTolerance = 1e-6;
constexpr double kPoseEpsilon = 1e-9;

} // namespace MultiView
} // namespace Quennel
