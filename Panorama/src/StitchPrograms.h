#pragma once

// The programs of the stitching kernels (seams, blends, masks, hole filling,
// splats) and the names of their parameters. The kernel files define the
// programs next to their bodies; the operations set parameters by name.

#include "Qir/Context.h"

namespace Qir {
namespace ImageStitcher {
namespace Programs {

extern const Compute::ProgramSource kDivideByWeight, kResampleLatLong;
extern const Compute::ProgramSource kBandLimitsPower, kBandLimitsLinear, kSeamWeights, kDistanceWeights;
extern const Compute::ProgramSource kCropShape, kRunNearestCentre, kGradientMagnitude, kAngularCoverage;
extern const Compute::ProgramSource kHoleReduce, kHoleExpand;
extern const Compute::ProgramSource kSplatVectors, kSplatVectorsWrapped, kSplatValues, kSplatResolve, kVectorValidity;

} // namespace Programs

namespace Params {

// resampleLatLong: (x0, x1, y0, y1) of each box, and the edge-aware switch.
constexpr const char* kSourceBox = "sourceBox";
constexpr const char* kDestinationBox = "destinationBox";
constexpr const char* kEdgeAware = "edgeAware";

// Band limits.
constexpr const char* kOffsetA = "offsetA";
constexpr const char* kOffsetB = "offsetB";
constexpr const char* kEyeSeparation = "eyeSeparation";
constexpr const char* kFalloff = "falloff";
constexpr const char* kConvergence = "convergence";
constexpr const char* kWidth = "width";
constexpr const char* kHeight = "height";

// Seam weights.
constexpr const char* kCentre = "centre";
constexpr const char* kRelative = "relative";
constexpr const char* kRows = "rows";

// Distance weights: (longitude, latitude) of each camera, radians.
constexpr const char* kAnglesA = "anglesA";
constexpr const char* kAnglesB = "anglesB";

// Crop shape.
constexpr const char* kShape = "shape";
constexpr const char* kSize = "size";
constexpr const char* kRegion = "region";
constexpr const char* kFeathered = "feathered";

// Hole filler: columns wrap (lat-long levels).
constexpr const char* kWrap = "wrap";

// Gradient magnitude.
constexpr const char* kSumOfAbsolute = "sumOfAbsolute";

// Angular coverage.
constexpr const char* kLow = "low";
constexpr const char* kHigh = "high";
constexpr const char* kFeather = "feather";
constexpr const char* kExponent = "exponent";

// Splats.
constexpr const char* kSide = "side";
constexpr const char* kOffset = "offset";
constexpr const char* kFillValue = "fillValue";
constexpr const char* kLimit = "limit";

} // namespace Params
} // namespace ImageStitcher
} // namespace Qir
