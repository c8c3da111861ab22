#pragma once

// The registrars of the four spherical kernels, for the plug-in's dispatcher.

#include "PluginBase/qirKernelRegistration.h"

namespace Qir {
namespace MotionEstimator {
namespace SphericalKernels {

extern Quennel::Research::KernelRegistrar warpRegistrar;
extern Quennel::Research::KernelRegistrar nccRegistrar;
extern Quennel::Research::KernelRegistrar maskedNccRegistrar;
extern Quennel::Research::KernelRegistrar displacementRegistrar;

} // namespace SphericalKernels
} // namespace MotionEstimator
} // namespace Qir
