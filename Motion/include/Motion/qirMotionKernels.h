#pragma once

// The precompiled kernels of the motion estimation and the names of their
// parameters. The kernel files define the programs beside their bodies and
// registrars; the estimator and the solvers launch them by these programs.

#include <atomic>

#include "Qir/Context.h"

namespace Qir {
namespace MotionKernels {

// Data term: both images (or masks) warped by the two fields, and the NCC
// quadratic model per field, plain and masked.
extern const Compute::ProgramSource kPairWarp;
extern const Compute::ProgramSource kDataTerm;
extern const Compute::ProgramSource kMaskedDataTerm;

// Primal-dual steps.
extern const Compute::ProgramSource kTVDual;
extern const Compute::ProgramSource kTVPrimal;
extern const Compute::ProgramSource kTVPrimalOccluded;
extern const Compute::ProgramSource kNonLocalDual;
extern const Compute::ProgramSource kNonLocalPrimal;
extern const Compute::ProgramSource kJointDual;
extern const Compute::ProgramSource kJointPrimal;
extern const Compute::ProgramSource kLatLongDual;
extern const Compute::ProgramSource kLatLongPrimal;

// The row loops' 256-bit forms: whether the machine runs them, and the
// switch (on by default) through which tests compare them with the baseline
// loops, which give the same bits.
bool wideRowsRun();
std::atomic<bool>& wideRowsOn();

namespace Params {
constexpr const char* kRadius = "radius";                   // int, default 3
constexpr const char* kField = "field";                     // int, default 0
constexpr const char* kMinimumFraction = "minimumFraction"; // float, default 0.7
constexpr const char* kSigma = "sigma";                     // float, default 0.25
constexpr const char* kLambda = "lambda";                   // float
constexpr const char* kTau = "tau";                         // float
constexpr const char* kTheta = "theta";                     // float, default 1
constexpr const char* kAlpha = "alpha";                     // float, default 1
constexpr const char* kEpsilon = "epsilon";                 // float, default 0.1
constexpr const char* kNeighbours = "neighbours";           // int, default 10
constexpr const char* kWidth = "width";                     // int, default 2048
constexpr const char* kHeight = "height";                   // int, default 1024
constexpr const char* kRefresh = "refresh";                 // bool, default true
} // namespace Params

} // namespace MotionKernels
} // namespace Qir
