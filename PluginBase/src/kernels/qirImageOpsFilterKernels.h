/*
 * Holds the constants by which the separable filter kernels and the code launching them refer to
 * the same programs and values. A kernel body puts the parameter constants into its params table
 * and its id into QN_KERNEL, while launching code uses the extern program objects. Both sides must
 * see the same constants, so a value is changed here and not copied elsewhere.
 */
#pragma once

// Identifiers and parameter names of the separable filter kernels, shared
// by the kernel bodies and the operations that launch them.

#include <cstdint>

#include "Qir/Context.h"

namespace Qir {
namespace ImageOps {
namespace FilterKernels {

// These texts go into QN_KERNEL unchanged, each beside the body of the same name.
inline constexpr char idBoxDirect[] = "5a688313ff9a2a9c219f63c4cca780ad3200047ad042eaed5147a6e6e83d8b4b";
inline constexpr char idBoxRunning[] = "af4e3d1ebbd7aad60f3104f8104f2b112ff9f9018ffb5753711d446fbe42f0f5";
inline constexpr char idSmooth3[] = "b3b1bfb2177a147f7189ae80c20eaa28842e2010b65dad0101abce27a0950cc0";
inline constexpr char idGaussTaps[] = "4c1cd76178a230b51b50ad73ccda6cf979ebe8a3f41eb57890cd1d672294ede9";
inline constexpr char idGaussWeighted[] = "83322c7b2ee0008bc2d208c435c7178283e72236da9e3db5a01e87c6666aa9b8";
inline constexpr char idGaussInBounds[] = "d00e7d7b5d9bbe464ac687e5fbc1a08c6754c9852af7da2c7716e12553dac9a0";
inline constexpr char idGaussSpot[] = "655ed18f10926b2da8e9a6b70262ffc9abf79686f4e57d223fe7743609005956";

inline constexpr std::uint64_t kBoxDirectAlongX = 0xdf8e18dd941ce7abull;
inline constexpr std::uint64_t kBoxDirectRadius = 0x47bf9a5d8a723a11ull;
inline constexpr std::uint64_t kBoxRunningAlongX = 0xd663127c0e2b710bull;
inline constexpr std::uint64_t kBoxRunningRadius = 0x2faca407cfbda71dull;
// Names an array of two integers, the x length first.
inline constexpr std::uint64_t kBoxRunningLengths = 0xbb4eef4c3006a58cull;
inline constexpr std::uint64_t kSmooth3AlongX = 0x90a4f6f833868e80ull;
// The GaussTaps and Weighted constants are template arguments of TapTableKernel, so they must
// remain compile-time constants.
inline constexpr std::uint64_t kGaussTapsAlongX = 0x9dad59967bb5d573ull;
inline constexpr std::uint64_t kGaussTapsSigma = 0x6d9e98310c95fbd9ull;
inline constexpr std::uint64_t kGaussTapsRadius = 0x2fe73a1f6a5953daull;
inline constexpr std::uint64_t kWeightedAlongX = 0x9545d03990ed7133ull;
inline constexpr std::uint64_t kWeightedSigma = 0x75704d30252b59daull;
inline constexpr std::uint64_t kWeightedRadius = 0x427d7b2439ad1a9eull;
inline constexpr std::uint64_t kInBoundsAlongX = 0x22fc38b8552f966cull;
inline constexpr std::uint64_t kInBoundsSigma = 0xe12e1c5b920545cull;
inline constexpr std::uint64_t kSpotSigma = 0x6f50f700a31a79d4ull;
// The only name here of a result: the kernel writes it, and it stands for an array of four floats.
inline constexpr std::uint64_t kSpotSum = 0xbf77d5a1b2d072cull;

// The programs, defined beside the bodies (so that using one links them).
extern const Compute::ProgramSource kBoxDirect, kBoxRunning, kSmooth3, kGaussTaps, kGaussWeighted, kGaussInBounds,
    kGaussSpot;

} // namespace FilterKernels
} // namespace ImageOps
} // namespace Qir
