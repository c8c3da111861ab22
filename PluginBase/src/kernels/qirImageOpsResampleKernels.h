#pragma once

// Identifiers and parameter names of the resampling and smoothing kernels,
// shared by the kernel bodies and the operations that launch them.

#include <cstdint>

#include "Qir/Context.h"

namespace Qir {
namespace ImageOps {
namespace ResampleKernels {

inline constexpr char idResize[] = "a855fdcebdbf983a636f4513a6a596ac25f4d139309985336e3a229adafa7119";
inline constexpr char idDownsample2x[] = "0bb6a84e39f367f5c543606dbc2175e5d0e88ae078cdad6a63d4e23dd533659b";
inline constexpr char idNearest[] = "abe0576940ffe69eaad93bf687f0422f43738c8b5d3822bcae3ef8b344c7c293";
inline constexpr char idArea[] = "23f090b3313a5a9330bd1e85e30e3fc21c69293de3e557973a411e7f3ba25e1a";
inline constexpr char idCubic[] = "8da5c0f4a121c4c3f835640b6a1ebb389be0c5111047b7a3ca460db8f7714b82";
inline constexpr char idAffine[] = "4433ecdedc578a8e7fa5c5147ee28a49cd18d957c332ca69af2689ecd3015fbc";
inline constexpr char idSmoothstep[] = "db920c42d8b5fc00efbd876d9ad1ffe82158f76e4827772c669c3b13ca17477c";

inline constexpr std::uint64_t kNearestScaleX = 0xd782522e7f526296ull;
inline constexpr std::uint64_t kNearestScaleY = 0xf795955b48a7e29cull;
inline constexpr std::uint64_t kAreaScale = 0xce4ecaeb17147f97ull;
inline constexpr std::uint64_t kAreaAlongX = 0xac0970cc715d2cc9ull;
inline constexpr std::uint64_t kCubicScale = 0x5ffb7c93e2686c0full;
inline constexpr std::uint64_t kCubicAlongX = 0xcfa0dc3b03d2c64cull;
inline constexpr std::uint64_t kAffineScale = 0xf28d76bd3d790570ull;
inline constexpr std::uint64_t kAffineOffset = 0x40be4e38902df1e2ull;
inline constexpr std::uint64_t kSmoothstepRadius = 0x828ee07449095e59ull;
inline constexpr std::uint64_t kSmoothstepAlongX = 0xe444ccdc64cd085bull;

// The programs, defined beside the bodies (so that using one links them).
extern const Compute::ProgramSource kResize, kDownsample2x, kNearest, kArea, kCubic, kAffine, kSmoothstep;

} // namespace ResampleKernels
} // namespace ImageOps
} // namespace Qir
