#pragma once

// atan2, sine and cosine as polynomials and selects, without a library
// call, so that the loops of the lat-long steps that take a position per
// pixel vectorise. The atan2's error is under 2e-8 rad before rounding,
// about what the float result can hold; any finite or infinite pair gives a
// number, zeros and infinities with the quadrants and signs that std::atan2
// gives them, and a NaN on either side gives NaN. The sine and cosine are within a float step or two of the
// library's up to kFastTurn rad, and are the library's beyond.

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
    // The sign of x by copysign, which vectorises where signbit does not.
    r = std::copysign(1.f, x) < 0.f ? kPi - r : r;
    // A NaN side stays NaN, as in std::atan2: its sign bit would otherwise pick a quadrant.
    return x != x || y != y ? x + y : std::copysign(r, y);
}

// Turns up to this many radians take the polynomial sine and cosine.
constexpr float kFastTurn = 8192.f;

// The sine and cosine of a, |a| <= kFastTurn; finite beyond it (a loop that
// vectorises takes the lanes beyond again by fastSinCos).
inline void sinCosPoly(float a, float& sine, float& cosine)
{
    // The nearest quarter turn by the float rounding of 1.5 2^23, its
    // quotient bounded so that the rounding and the int conversion hold.
    constexpr float kRound = 12582912.f, kBound = 4194304.f;
    float t = a * 0.636619772f;
    t = t < -kBound ? -kBound : (t > kBound ? kBound : t);
    const float kf = (t + kRound) - kRound;
    const int k = static_cast<int>(kf);
    // a - k pi / 2 in three parts, each product exact for |k| < 2^13.
    const float r = ((a - kf * 1.5703125f) - kf * 4.837512969970703125e-4f) - kf * 7.54978995489188216e-8f;
    const float z = r * r;
    const float sr = r + r * z * (-1.6666654611e-1f + z * (8.3321608736e-3f + z * -1.9515295891e-4f));
    // 1 less one sum of the small terms: a single rounding next to 1.
    const float cr =
        1.f - (0.5f * z - z * z * (4.166664568298827e-2f + z * (-1.388731625493765e-3f + z * 2.443315711809948e-5f)));
    const bool swap = (k & 1) != 0;
    const float s0 = swap ? cr : sr, c0 = swap ? sr : cr;
    sine = (k & 2) != 0 ? -s0 : s0;
    cosine = ((k + 1) & 2) != 0 ? -c0 : c0;
}

inline void fastSinCos(float a, float& sine, float& cosine)
{
    if (!(std::fabs(a) <= kFastTurn)) {
        sine = std::sin(a);
        cosine = std::cos(a);
        return;
    }
    sinCosPoly(a, sine, cosine);
}

} // namespace Motion
} // namespace NumericalOptimisation
} // namespace Qir
