#pragma once

// atan2 as a polynomial and selects, without a library call, so that the
// loops of the lat-long steps that take a position per pixel vectorise.
// Its error is under 2e-8 rad before rounding, about what the float result
// can hold; any finite or infinite pair gives a number, zeros and infinities
// with the quadrants and signs that std::atan2 gives them.

#include <cmath>

namespace Qir {
namespace NumericalOptimisation {
namespace Motion {

// atan(q) for q in [0, 1]: a minimax fit of atan(q) / q in q * q.
inline float atanUnit(float q)
{
    const float s = q * q;
    float p = 2.903555985e-03f;
    p = p * s - 1.628302168e-02f;
    p = p * s + 4.303938976e-02f;
    p = p * s - 7.533677877e-02f;
    p = p * s + 1.065467822e-01f;
    p = p * s - 1.420713386e-01f;
    p = p * s + 1.999305413e-01f;
    p = p * s - 3.333309396e-01f;
    p = p * s + 9.999999864e-01f;
    return q * p;
}

inline float fastAtan2(float y, float x)
{
    constexpr float kHalfPi = 1.57079632679489662f, kPi = 3.14159265358979324f;
    const float ax = std::fabs(x), ay = std::fabs(y);
    const float lo = ax < ay ? ax : ay, hi = ax < ay ? ay : ax;
    // Equal sides (two zeros, two infinities) are no quotient to take.
    const float q = lo < hi ? lo / hi : (hi > 0.f ? 1.f : 0.f);
    float r = atanUnit(q);
    r = ay > ax ? kHalfPi - r : r;
    r = std::signbit(x) ? kPi - r : r;
    return std::copysign(r, y);
}

} // namespace Motion
} // namespace NumericalOptimisation
} // namespace Qir
