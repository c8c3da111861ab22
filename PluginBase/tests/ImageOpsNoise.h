#pragma once

// Deterministic pseudo-random sample values for the filter and pyramid tests.

#include <cstdint>

namespace opstest {

// A value in [0, 1) for each position and component.
inline float noise(int x, int y, int c)
{
    std::uint32_t h = static_cast<std::uint32_t>(x) * 73856093u ^ static_cast<std::uint32_t>(y) * 19349663u ^
                      static_cast<std::uint32_t>(c + 1) * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return static_cast<float>(h & 0xffffu) / 65536.f;
}

} // namespace opstest
