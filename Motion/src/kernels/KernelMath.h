#pragma once

// Small pieces shared by the motion kernels: a max without a library call,
// the clamped bilinear sample of the warps, and row pieces of the primal
// steps written so that their inner loops vectorise.

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "Qir/CpuKernel.h"

// Row loops compiled twice, for 256-bit vectors and for the baseline, the
// loader picking the one the machine runs. No fused multiply-add in the wide
// clone, so both give the same bits. The thread sanitiser instruments the
// clone resolver, which runs before its runtime is up: such builds keep the
// baseline only.
#if defined(__SANITIZE_THREAD__)
#define QN_MOTION_CLONES
#else
#define QN_MOTION_CLONES __attribute__((target_clones("avx2", "default")))
#endif

namespace Qir {
namespace MotionKernels {

// max without the library call; a NaN value gives the bound, as fmax does.
inline float maxOf(float value, float bound) { return value > bound ? value : bound; }

// std::floor without the library call (the baseline target has no rounding
// instruction, so the call would spill every register of the loop around
// it); the same value for every float, NaN and -0 included.
inline float floorOf(float v)
{
    // Beyond 2^23 every float is whole.
    if (!(std::fabs(v) < 8388608.f))
        return v;
    const float t = static_cast<float>(static_cast<int>(v));
    return t > v ? t - 1.f : (t < v ? t : v);
}

// Bilinear sample at (px, py), pixel x at x, every read clamped.
inline float bilinearClamped(const Cpu::View<float>& v, float px, float py, int c)
{
    const float fx = floorOf(px), fy = floorOf(py);
    const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
    const float ax = px - fx, ay = py - fy;
    const float* r0 = v.row(v.clampY(iy), c);
    const float* r1 = v.row(v.clampY(iy + 1), c);
    const int xa = v.clampX(ix), xb = v.clampX(ix + 1);
    return (1.f - ay) * ((1.f - ax) * r0[xa] + ax * r0[xb]) + ay * ((1.f - ax) * r1[xa] + ax * r1[xb]);
}

// Whether the band lies inside the box of v (rows and columns).
inline bool covers(const Cpu::View<float>& v, const Cpu::Band& band)
{
    return band.x0 >= v.x0 && band.x1 <= v.x1 && band.y0 >= v.y0 && band.y1 <= v.y1;
}

// div[x - x0] = px(x) - px(x - 1) + py(x) - py(x, y - 1) in channel c over
// [x0, x1) of row y, reads outside px and py giving 0; the band must lie
// inside both boxes.
inline void divergenceRow(const Cpu::View<float>& px, const Cpu::View<float>& py, int y, int c, int x0, int x1,
                          float* div)
{
    const float* pr = px.row(y, c);
    const float* qr = py.row(y, c);
    const float* qu = y > py.y0 ? py.row(y - 1, c) : nullptr;
    const int n = x1 - x0;
    if (n <= 0)
        return;
    const float left = x0 > px.x0 ? pr[x0 - 1] : 0.f;
    div[0] = pr[x0] - left + qr[x0] - (qu ? qu[x0] : 0.f);
    if (qu) {
#pragma GCC ivdep
        for (int i = 1; i < n; ++i)
            div[i] = pr[x0 + i] - pr[x0 + i - 1] + qr[x0 + i] - qu[x0 + i];
    } else {
#pragma GCC ivdep
        for (int i = 1; i < n; ++i)
            div[i] = pr[x0 + i] - pr[x0 + i - 1] + qr[x0 + i] - 0.f;
    }
}

} // namespace MotionKernels
} // namespace Qir
