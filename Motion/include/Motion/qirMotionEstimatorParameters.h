#pragma once

// The settings record of the motion estimator. The user fills it and keeps
// it alive while an estimator refers to it.

#include <cstdint>

#include "Motion/qirTunable.h"

namespace Qir {
namespace MotionEstimator {

class MotionEstimatorParameters : public ParameterHandling::Tunable {
public:
    // Sets the current iterations, warps and window radius for t; the plain
    // fields never change.
    void tune(float t) override;

    float initialScale = 1.f;                              // level 0 relative to the input, at most 1
    float levelRatio = 0.5f;                               // size ratio between consecutive levels
    std::int32_t minimumLevelSize = 8;                     // smallest side of a level
    ParameterHandling::TunableParameter<int> iterations;   // solver iterations per warp
    ParameterHandling::TunableParameter<int> warps;        // warps per level
    ParameterHandling::TunableParameter<int> windowRadius; // matching window radius
};

// The blur before each reduction of a matching pyramid with this level ratio:
// what the reduction needs against aliasing, 0.6 sqrt(1 / ratio^2 - 1), 0.45
// for 0.8. The blurs pile up: s before every reduction by q leaves each coarse
// level blurred by s q / sqrt(1 - q^2) of its own pixels, so 1.5 at 0.8 gives
// 2 px and the small matching windows of every coarse level see an almost
// flat picture, where the regulariser then decides the vectors.
float matchingPyramidSigma(float levelRatio);

} // namespace MotionEstimator
} // namespace Qir
