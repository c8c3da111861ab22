#pragma once
// The one conversion from a camera of the rig model (double precision, what the
// solvers work on) to the projection records the kernels read (single precision).
#include "Panorama/ProjectionParameters.h"

namespace Quennel {
namespace Research {

class CameraDefinition;

// Lens, sensor, pose and projection type of the camera as it stands (turn it first
// when the rig is turned).
Qir::ImageProjection::CameraParameters cameraParametersOf(const CameraDefinition& camera);
// Its centre shift, radial coefficients and direction of the polynomial.
Qir::ImageProjection::DistortionParameters distortionParametersOf(const CameraDefinition& camera);

} // namespace Research
} // namespace Quennel
