/*
 * Ties the C++ operations to their kernels in two ways. A program object selects what a KernelRun
 * launches, and a 64-bit constant, wrapped by support::param, selects which parameter a value is
 * written to or which result is read back. Just the number reaches the launch, so a constant can
 * be renamed freely, but its value has to change together with the parameter name in the kernel.
 * The type of the value passed with a constant is not recorded here; it is decided where the
 * constant is used.
 */
#pragma once

// The programs the per-pixel operations launch and the name hashes of their
// kernels' parameters. Kernel files define the programs next to the bodies
// they name; operation files set the parameters by these hashes.

#include <cstdint>

#include "Qir/Context.h"

namespace Qir {
namespace ImageOps {
namespace Programs {

// Copies and channel operations.
extern const Compute::ProgramSource kCopy, kClampedCopy, kClampedCopyScaled, kConstantEdgeCopy, kGatherChannels,
    kCopyChannel, kCopyChannelRange, kMaskedCopy, kSplice;
// Blends and selects.
extern const Compute::ProgramSource kBlend, kBlendByWeight, kSelectByWeight, kWeightedAverage, kSelectByMaskThreshold,
    kSelectChannels;
// Fills, masks and value repair.
extern const Compute::ProgramSource kZeroFill, kConstantFill, kMaskedFill, kReplaceNonFinite, kMultiplyByMatte,
    kMaskGate;
// Per-pixel arithmetic.
extern const Compute::ProgramSource kAccumulate, kAdd, kSubtract, kMultiply, kDivide, kAbsoluteDifference, kMaximum,
    kMinimum, kComplexMultiply, kChannelGain, kChannelPower, kChannelOffset, kOneMinus, kAffineInPlace;
// Thresholds, clamps and channel mixing.
extern const Compute::ProgramSource kThreshold, kClamp, kSoftClamp, kWeightedChannelSum;
// Reductions.
extern const Compute::ProgramSource kMaskBoundingBox, kSum, kSumOfImage, kSumSquaredDeviation, kSumAbsoluteDeviation,
    kMaskedSum, kMaskedSumSquaredDeviation, kMin, kMax;

} // namespace Programs

namespace Params {

constexpr std::uint64_t kGatherMap = 0xef6befdc45942d75ull;
// Written with fifteen hex digits because the leading digit of the 64-bit value is zero; the
// constant is complete.
constexpr std::uint64_t kSourceChannel = 0xdab50414d64a667ull;
constexpr std::uint64_t kDestinationChannel = 0x8bf42614f1c409fbull;
constexpr std::uint64_t kFirstChannel = 0x74305135cb63e538ull;
constexpr std::uint64_t kLastChannel = 0xe40d2c34a0ac6702ull;
// Never set by an operation; the kernel keeps its default of 0.
constexpr std::uint64_t kMaskedCopyThreshold = 0x78f37280d9f335d2ull;
constexpr std::uint64_t kSpliceByRows = 0x356c56f19e4b29aeull;

constexpr std::uint64_t kBlendWeight = 0x2d56c1bee49f0554ull;
constexpr std::uint64_t kBlendClampWeight = 0x2c20a27134e9de98ull;
constexpr std::uint64_t kSelectThreshold = 0x3dcd5c3c03871709ull;
constexpr std::uint64_t kMaskSelectKeepAbove = 0x41a446a707ce8067ull;
constexpr std::uint64_t kMaskSelectThreshold = 0xfdb3104ffd2ac1dfull;
constexpr std::uint64_t kMaskSelectFill = 0x3e1f394e806e59d8ull;
constexpr std::uint64_t kChannelSelector = 0x14ed351030c45a52ull;
constexpr std::uint64_t kChannelChoice = 0x95e67a6125a33b0ull;

// Set from four floats; the scalar fill repeats one value in all four.
constexpr std::uint64_t kFillValues = 0x53b2d207323fed63ull;
// Also four floats, set together with the invert flag below before the masked fill runs.
constexpr std::uint64_t kMaskedFillColour = 0xda0b53f4d959caf8ull;
constexpr std::uint64_t kMaskedFillInvert = 0x6c6677692d1bfd57ull;
// A single float, unlike the fill values, so one replacement serves the whole image.
constexpr std::uint64_t kReplacement = 0x191b2b814d4fe2d7ull;
// A bool for multiplyByMask. It is separate from the masked fill's invert flag because each kernel
// has its own parameter name.
constexpr std::uint64_t kMatteInvert = 0x27beefb050bd81aaull;
// A bool passed straight through from maskGate's last argument.
constexpr std::uint64_t kGateKeepOutside = 0x180d30f98986cc1cull;

constexpr std::uint64_t kGains = 0xec3a35a3dfcb7271ull;
constexpr std::uint64_t kExponents = 0xd0e52e9f768a88deull;
constexpr std::uint64_t kOffsets = 0x5a8ac37552ffcdebull;
constexpr std::uint64_t kAffineGain = 0xea3886e867d7e733ull;
constexpr std::uint64_t kAffineOffset = 0x41793d108463d944ull;

constexpr std::uint64_t kThresholdValue = 0x3d33c4e4c4992e1eull;
constexpr std::uint64_t kThresholdBinarise = 0xe26ec3b52f3dd1f6ull;
constexpr std::uint64_t kClampLow = 0x9d44a77c7a510794ull;
constexpr std::uint64_t kClampHigh = 0x50ad0602c6766c4aull;
constexpr std::uint64_t kSoftLimit = 0xc1ef9331295754bull;
constexpr std::uint64_t kSoftKnee = 0xcb522d9eb25d6517ull;
constexpr std::uint64_t kChannelWeights = 0x62d1a44b1e712fe0ull;
constexpr std::uint64_t kChannelNormalise = 0x77a28059e231b5d8ull;

// Reduction results (in the result block) and reference values.
constexpr std::uint64_t kBoundingBox = 0x3887824fe97e5834ull;
// Read with the untyped accessor, as are the minimum and maximum results below.
constexpr std::uint64_t kSumResult = 0x4e993f618ef81726ull;
// Read with the float4 accessor, unlike the plain sum above, so the two are not interchangeable at
// the call.
constexpr std::uint64_t kSumOfImageResult = 0x776b80639f0af7b0ull;
// References are inputs: four floats set before the run. The matching result constant is read
// after it, from the same run.
constexpr std::uint64_t kSquaredDeviationReference = 0x3867cd7b867955d3ull;
constexpr std::uint64_t kSquaredDeviationResult = 0x2d93c7a5aca1891ull;
constexpr std::uint64_t kAbsoluteDeviationReference = 0xc7886f032ade7749ull;
constexpr std::uint64_t kAbsoluteDeviationResult = 0x7434cca9e3fa8a47ull;
constexpr std::uint64_t kMaskedSumResult = 0x93ab5153f94334bbull;
// The masked variant has its own reference and result names, so the unmasked pair cannot stand in
// for them.
constexpr std::uint64_t kMaskedDeviationReference = 0xe1f84b2c6f759d90ull;
constexpr std::uint64_t kMaskedDeviationResult = 0x4623facd0fa847f7ull;
constexpr std::uint64_t kMinResult = 0x408b6b06fe60d635ull;
constexpr std::uint64_t kMaxResult = 0x6a39983c9a9b0a4eull;

} // namespace Params
} // namespace ImageOps
} // namespace Qir
