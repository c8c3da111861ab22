#pragma once

// Identifiers and parameter names of the morphology kernels, shared by the
// kernel bodies and the operations that launch them.

#include <array>
#include <cstdint>

#include "Qir/Context.h"

namespace Qir {
namespace ImageOps {
namespace MorphologyKernels {

inline constexpr char idDilate[] = "9488359a80367e3da82d94b22a7979df57d1b48aa20d2ca649752289c8061e21";
inline constexpr char idErode[] = "cba9f07db227ab3e12bcd5a0630202fbfb859c47e12ed060a140c8d19288fbe1";
inline constexpr char idInnerBoundary[] = "40dafd7cd5385b3352d39114fbad8bd9f106da3ba1b2da57cc324a3ea1d3dee6";
inline constexpr char idOuterBoundary[] = "93df0f1ccad02bf85cae179518adf86bbb78d1eb18c99ca76979e3dee5dc14dd";

using SideNames = std::array<std::uint64_t, 4>;

inline constexpr std::uint64_t kDilateRadius = 0x7d57358686088deull;
inline constexpr SideNames kDilateSides{0x12c8cd63234c1778ull, 0x1f56ed33bba2075cull, 0x67b1c02275fc03d9ull,
                                        0xbe9a0fca23e04615ull};
inline constexpr std::uint64_t kErodeRadius = 0xf865c9947aa67661ull;
inline constexpr SideNames kErodeSides{0x640032afa8c7bf61ull, 0xfc090288643e1f07ull, 0x5ca038ba93b13060ull,
                                       0x489de903b09e5071ull};
inline constexpr SideNames kInnerSides{0x5e8436879c1ce351ull, 0xde33a3f9076be131ull, 0xb74a94f36eb8d7b6ull,
                                       0xcdf0491edc96a976ull};
inline constexpr SideNames kOuterSides{0x94d32d94d7e6b14dull, 0xee3986b3ccfb6363ull, 0xb43c056c80c3be24ull,
                                       0x7fe00ab2f080df57ull};

// The programs, defined beside the bodies (so that using one links them).
extern const Compute::ProgramSource kDilate, kErode, kInnerBoundary, kOuterBoundary;

} // namespace MorphologyKernels
} // namespace ImageOps
} // namespace Qir
