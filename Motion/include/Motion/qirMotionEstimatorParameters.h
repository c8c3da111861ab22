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

} // namespace MotionEstimator
} // namespace Qir
