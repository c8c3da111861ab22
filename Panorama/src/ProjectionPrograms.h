#pragma once

// The programs of the projection kernels and the names of their parameters.
// The kernel files define the programs next to their bodies; the launching
// files set parameters by these names.

#include "Qir/Context.h"

namespace Qir {
namespace ImageProjection {
namespace Programs {

// Map warps by filter type (0 bilinear, 1 bicubic, 2 windowed sinc).
extern const Compute::ProgramSource kWarpBilinear, kWarpBicubic, kWarpSinc;
extern const Compute::ProgramSource kDisplacementToMap, kMapToDisplacement;
extern const Compute::ProgramSource kLatLongRotation;
extern const Compute::ProgramSource kLensProjector;

} // namespace Programs

namespace Params {

// Map warps: the size of the source the map refers to (ints).
constexpr const char* kSourceWidth = "sourceWidth";
constexpr const char* kSourceHeight = "sourceHeight";

// Lat-long rotation.
constexpr const char* kQuaternion = "quaternion";
constexpr const char* kFilterType = "filterType";
constexpr const char* kInputSize = "inputSize";
constexpr const char* kOutputSize = "outputSize";

// Lens projector, per side: side 1 the source, side 2 the target grid.
struct LensSideNames {
    const char *focal, *sensor, *shift, *distortion, *position, *rotation, *type, *fisheyeModel, *cubeLayout,
        *undistort, *size;
};
constexpr LensSideNames kSource{"focal1", "sensor1",       "shift1",      "distortion1", "position1", "rotation1",
                                "type1",  "fisheyeModel1", "cubeLayout1", "undistort1",  "size1"};
constexpr LensSideNames kTarget{"focal2", "sensor2",       "shift2",      "distortion2", "position2", "rotation2",
                                "type2",  "fisheyeModel2", "cubeLayout2", "undistort2",  "size2"};
constexpr const char* kSphereRotation = "sphereRotation";
constexpr const char* kDepths = "depths";
constexpr const char* kZoneEdges = "zoneEdges";
constexpr const char* kZoneFalloffs = "zoneFalloffs";
constexpr const char* kInvert = "invert";
constexpr const char* kDirection = "direction";

} // namespace Params
} // namespace ImageProjection
} // namespace Qir
