#pragma once

// The splats' fixed point: a value times 100000, truncated to 32 bits and
// summed with wrap-around, read back signed (a signed sum of any order).

#include <cmath>
#include <cstdint>
#include <limits>

namespace Qir {
namespace ImageStitcher {
namespace Fixed {

constexpr float kScale = 100000.f;

// Out-of-range and NaN conversions to int are undefined: saturate first.
inline std::int32_t saturate(float v)
{
    if (std::isnan(v))
        return 0;
    if (v >= 2147483647.f)
        return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.f)
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

inline std::uint32_t encode(float value) { return static_cast<std::uint32_t>(saturate(value * kScale)); }

inline float decode(std::uint32_t sum) { return static_cast<float>(static_cast<std::int32_t>(sum)) / kScale; }

} // namespace Fixed
} // namespace ImageStitcher
} // namespace Qir
