#pragma once

// Arc tangents for the per-pixel kernels: a range-reduced odd polynomial
// (the classic single-precision minimax form) that agrees with the C
// library's atan2f to within a few units in the last place, inline and
// without calls, at a fraction of the cost.

#include <cmath>

namespace Qir {
namespace ImageProjection {
namespace Fast {

// atan(x) for x >= 0 (NaN stays NaN).
inline float atanNonNegative(float x)
{
    float base = 0.f, t = x;
    if (x > 2.414213562373095f) { // tan(3 pi / 8)
        base = 1.5707963267948966f;
        t = -1.f / x;
    } else if (x > 0.4142135623730950f) { // tan(pi / 8)
        base = 0.7853981633974483f;
        t = (x - 1.f) / (x + 1.f);
    }
    const float z = t * t;
    return base + ((((8.05374449538e-2f * z - 1.38776856032e-1f) * z + 1.99777106478e-1f) * z - 3.33329491539e-1f) *
                       z * t +
                   t);
}

// atan2(y, x) with the C library's quadrants, signed zeros included.
inline float atan2(float y, float x)
{
    const float ax = std::fabs(x), ay = std::fabs(y);
    float a;
    if (ax == 0.f && ay == 0.f)
        a = 0.f;
    else if (ay <= ax)
        a = atanNonNegative(ay / ax);
    else
        a = 1.5707963267948966f - atanNonNegative(ax / ay);
    if (std::signbit(x))
        a = 3.14159265358979f - a;
    return std::copysign(a, y);
}

} // namespace Fast
} // namespace ImageProjection
} // namespace Qir
