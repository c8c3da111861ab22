#pragma once

// Identifiers and parameter names of the lat-long kernels, shared by the
// kernel bodies and the operations that launch them.

#include <cstdint>

#include "Qir/Context.h"

namespace Qir {
namespace ImageOps {
namespace SphericalKernels {

inline constexpr char idSphericalFilter[] = "ccb7d92899d374f6ee2959ca2df63a7605a0f04f992e50fdd08df961dc0ed7c0";
inline constexpr char idLatLongResize[] = "0e29949ef8aa30bb6a9dea2665f58e6b5da4fb635c14b2c819eab6b6d9c96ee9";

inline constexpr std::uint64_t kFilterSigma = 0x7d4641065bfa9c61ull;
inline constexpr std::uint64_t kFilterExtent = 0x92b373c887ea6669ull;
inline constexpr std::uint64_t kFilterDensity = 0x972f52396d51feeull;
inline constexpr std::uint64_t kFilterNearest = 0xbc380164295bc8a3ull;

// Most taps a filter table holds (the block has room for one more).
inline constexpr int kMaxSphericalTaps = 2047;

// The programs, defined beside the bodies (so that using one links them).
extern const Compute::ProgramSource kSphericalFilter, kLatLongResize;

} // namespace SphericalKernels
} // namespace ImageOps
} // namespace Qir
