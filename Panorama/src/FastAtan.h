#pragma once

// Arc tangent for the per-pixel kernels: a range-reduced odd polynomial
// (the classic single-precision minimax form) that agrees with the C
// library's atan2f to within a few units in the last place, inline and
// without calls, at a fraction of the cost.

#include <cmath>

namespace Qir {
namespace ImageProjection {
namespace Fast {

// atan2(y, x) with the C library's quadrants and signed zeros; NaN stays
// NaN. Written with selects only, so that row loops around it vectorise.
inline float atan2(float y, float x)
{
    const float ax = std::fabs(x), ay = std::fabs(y);
    const bool swap = ay > ax;
    const float num = swap ? ax : ay, den = swap ? ay : ax;
    // Both quotients are computed and selected from: conditional divisions
    // would keep the loops scalar.
    const float q = num / den;
    const float t = den == 0.f ? 0.f : q; // in [0, 1]
    // Beyond tan(pi / 8) the argument is reduced about pi / 4.
    const bool upper = t > 0.4142135623730950f;
    const float reduced = (t - 1.f) / (t + 1.f);
    const float u = upper ? reduced : t;
    const float z = u * u;
    float a =
        (upper ? 0.7853981633974483f : 0.f) +
        ((((8.05374449538e-2f * z - 1.38776856032e-1f) * z + 1.99777106478e-1f) * z - 3.33329491539e-1f) * z * u + u);
    // The approximation's own float constants (pi / 2 and pi), kept beside its coefficients:
    // the kernels built on it are pinned to these roundings.
    a = swap ? 1.5707963267948966f - a : a;
    a = std::signbit(x) ? 3.14159265358979f - a : a;
    return std::copysign(a, y);
}

} // namespace Fast
} // namespace ImageProjection
} // namespace Qir
