#pragma once

// 256-bit forms of the gathering row loops of the motion kernels, eight
// pixels a step, with the same operations in the same order as the scalar
// loops they stand for (no fused multiply-add), so both give the same bits.
// Sample places are ints; callers check placesFitInt first and run the
// wide forms only where wideRows says the machine has them.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>

#include <immintrin.h>

#include "Motion/qirMotionKernels.h"
#include "Qir/CpuKernel.h"

namespace Qir {
namespace MotionKernels {

// Whether the machine runs the 256-bit forms and tests have not turned them off.
inline bool wideRows() { return wideRowsRun() && wideRowsOn().load(std::memory_order_relaxed); }

// Whether every place y * rs + x of v's box fits an int, measured from
// (0, 0) or from the box's corner (with room for the neighbour of an edge
// sample).
inline bool placesFitInt(const Cpu::View<float>& v)
{
    const std::ptrdiff_t far = (static_cast<std::ptrdiff_t>(std::abs(v.y0)) + std::abs(v.y1)) * std::abs(v.rs) +
                               std::abs(v.x0) + std::abs(v.x1);
    return far < (std::ptrdiff_t(1) << 30);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

__attribute__((target("avx2"))) inline __m256i clampWide(__m256i v, __m256i lo, __m256i hi)
{
    return _mm256_min_epi32(_mm256_max_epi32(v, lo), hi);
}

// The columns x to x + 7.
__attribute__((target("avx2"))) inline __m256i columnsFrom(int x)
{
    return _mm256_add_epi32(_mm256_set1_epi32(x), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// The bilinear sum of the four gathered corners (row a above row b),
// weights ax, bx = 1 - ax, ay, by = 1 - ay.
__attribute__((target("avx2"))) inline __m256 bilinearWide(const float* v, __m256i aa, __m256i ab, __m256i ba,
                                                           __m256i bb, __m256 ax, __m256 bx, __m256 ay, __m256 by)
{
    const __m256 top = _mm256_add_ps(_mm256_mul_ps(bx, _mm256_i32gather_ps(v, aa, 4)),
                                     _mm256_mul_ps(ax, _mm256_i32gather_ps(v, ab, 4)));
    const __m256 bottom = _mm256_add_ps(_mm256_mul_ps(bx, _mm256_i32gather_ps(v, ba, 4)),
                                        _mm256_mul_ps(ax, _mm256_i32gather_ps(v, bb, 4)));
    return _mm256_add_ps(_mm256_mul_ps(by, top), _mm256_mul_ps(ay, bottom));
}

// bilinearWide where the corners of lane i are a[i], a[i + 1] (row a) and
// b[i], b[i + 1] (row b).
__attribute__((target("avx2"))) inline __m256 bilinearRun(const float* a, const float* b, __m256 ax, __m256 bx,
                                                          __m256 ay, __m256 by)
{
    const __m256 top = _mm256_add_ps(_mm256_mul_ps(bx, _mm256_loadu_ps(a)), _mm256_mul_ps(ax, _mm256_loadu_ps(a + 1)));
    const __m256 bottom =
        _mm256_add_ps(_mm256_mul_ps(bx, _mm256_loadu_ps(b)), _mm256_mul_ps(ax, _mm256_loadu_ps(b + 1)));
    return _mm256_add_ps(_mm256_mul_ps(by, top), _mm256_mul_ps(ay, bottom));
}

// All ones where (px, py) lies in the box of v: x >= lo as x > lo - 1, x < hi as hi > x.
__attribute__((target("avx2"))) inline __m256i insideWide(__m256i px, __m256i py, const Cpu::View<float>& v)
{
    const __m256i inX = _mm256_and_si256(_mm256_cmpgt_epi32(px, _mm256_set1_epi32(v.x0 - 1)),
                                         _mm256_cmpgt_epi32(_mm256_set1_epi32(v.x1), px));
    const __m256i inY = _mm256_and_si256(_mm256_cmpgt_epi32(py, _mm256_set1_epi32(v.y0 - 1)),
                                         _mm256_cmpgt_epi32(_mm256_set1_epi32(v.y1), py));
    return _mm256_and_si256(inX, inY);
}

// Whether every lane of v is base or base + 1 for one base, measured from
// lane 0; up marks the lanes at base + 1, none when all lanes are equal.
__attribute__((target("avx2"))) inline bool twoValues(__m256i v, int& base, __m256i& up)
{
    const int v0 = _mm256_cvtsi256_si32(v);
    // Far values (and the integer of a NaN) take the gathers.
    if (v0 < -(1 << 30) || v0 > (1 << 30))
        return false;
    const __m256i d = _mm256_sub_epi32(v, _mm256_set1_epi32(v0));
    const int below = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(d, _mm256_set1_epi32(-1))));
    const int same = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(d, _mm256_setzero_si256())));
    const int above = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(d, _mm256_set1_epi32(1))));
    if ((below | same | above) != 0xff || (below && above))
        return false;
    base = below ? v0 - 1 : v0;
    up = _mm256_cmpeq_epi32(v, _mm256_set1_epi32(base + 1));
    return true;
}

// bilinearWide where lane i's top-left corner is top[i], one column right
// where right is set and one row (rs samples) down where down is set,
// every corner inside the plane's box; stepsDown tells whether any lane is
// down. Plain loads and blends, no branch on the lanes, fetch the same
// samples.
__attribute__((target("avx2"))) inline __m256 bilinearNear(const float* top, std::ptrdiff_t rs, __m256 right,
                                                           __m256 down, bool stepsDown, __m256 ax, __m256 bx, __m256 ay,
                                                           __m256 by)
{
    const float* const mid = top + rs;
    __m256 t0 = _mm256_loadu_ps(top), t1 = _mm256_loadu_ps(top + 1), t2 = _mm256_loadu_ps(top + 2);
    __m256 b0 = _mm256_loadu_ps(mid), b1 = _mm256_loadu_ps(mid + 1), b2 = _mm256_loadu_ps(mid + 2);
    if (stepsDown) {
        const float* const low = mid + rs;
        t0 = _mm256_blendv_ps(t0, b0, down);
        t1 = _mm256_blendv_ps(t1, b1, down);
        t2 = _mm256_blendv_ps(t2, b2, down);
        b0 = _mm256_blendv_ps(b0, _mm256_loadu_ps(low), down);
        b1 = _mm256_blendv_ps(b1, _mm256_loadu_ps(low + 1), down);
        b2 = _mm256_blendv_ps(b2, _mm256_loadu_ps(low + 2), down);
    }
    const __m256 tl = _mm256_blendv_ps(t0, t1, right), tr = _mm256_blendv_ps(t1, t2, right);
    const __m256 bl = _mm256_blendv_ps(b0, b1, right), br = _mm256_blendv_ps(b1, b2, right);
    const __m256 upper = _mm256_add_ps(_mm256_mul_ps(bx, tl), _mm256_mul_ps(ax, tr));
    const __m256 lower = _mm256_add_ps(_mm256_mul_ps(bx, bl), _mm256_mul_ps(ax, br));
    return _mm256_add_ps(_mm256_mul_ps(by, upper), _mm256_mul_ps(ay, lower));
}

// bilinearClamped samples of the plane at p into first[x..x + 7], and of
// the one at q into second unless it is null, at (sx, sy) for the columns
// x to x + 7 of src's box (p and q as bilinearRowWide has them).
__attribute__((target("avx2"), always_inline)) inline void bilinearStep(const Cpu::View<float>& src, const float* p,
                                                                        const float* q, int x, __m256 sx, __m256 sy,
                                                                        float* first, float* second)
{
    const __m256i rs = _mm256_set1_epi32(static_cast<int>(src.rs)), one = _mm256_set1_epi32(1);
    const __m256 unit = _mm256_set1_ps(1.f);
    const __m256 fx = _mm256_floor_ps(sx), fyy = _mm256_floor_ps(sy);
    const __m256i ix = _mm256_cvttps_epi32(fx), iy = _mm256_cvttps_epi32(fyy);
    const __m256 ax = _mm256_sub_ps(sx, fx), ay = _mm256_sub_ps(sy, fyy);
    const __m256 bx = _mm256_sub_ps(unit, ax), by = _mm256_sub_ps(unit, ay);
    // Corners side by side along rows, give or take one column and one
    // row (a smooth field, near a whole displacement or not), away from
    // the edges: no clamp is needed and plain loads fetch the samples.
    int o = 0, r = 0;
    __m256i right, down;
    if (twoValues(_mm256_sub_epi32(ix, columnsFrom(x)), o, right) && twoValues(iy, r, down)) {
        const __m256 rightLanes = _mm256_castsi256_ps(right), downLanes = _mm256_castsi256_ps(down);
        const bool stepsDown = _mm256_movemask_ps(downLanes) != 0;
        // Three columns from x + o, two rows from r or three where a lane steps down.
        if (x + o >= src.x0 && x + o + 10 <= src.x1 && r >= src.y0 && r + (stepsDown ? 3 : 2) <= src.y1) {
            const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(r) * src.rs + x + o;
            _mm256_storeu_ps(first + x, bilinearNear(p + at, src.rs, rightLanes, downLanes, stepsDown, ax, bx, ay, by));
            if (second)
                _mm256_storeu_ps(second + x,
                                 bilinearNear(q + at, src.rs, rightLanes, downLanes, stepsDown, ax, bx, ay, by));
            return;
        }
    }
    const __m256i lox = _mm256_set1_epi32(src.x0), hix = _mm256_set1_epi32(src.x1 - 1);
    const __m256i loy = _mm256_set1_epi32(src.y0), hiy = _mm256_set1_epi32(src.y1 - 1);
    const __m256i ra = _mm256_mullo_epi32(clampWide(iy, loy, hiy), rs);
    const __m256i rb = _mm256_mullo_epi32(clampWide(_mm256_add_epi32(iy, one), loy, hiy), rs);
    const __m256i xa = clampWide(ix, lox, hix), xb = clampWide(_mm256_add_epi32(ix, one), lox, hix);
    const __m256i aa = _mm256_add_epi32(ra, xa), ab = _mm256_add_epi32(ra, xb);
    const __m256i ba = _mm256_add_epi32(rb, xa), bb = _mm256_add_epi32(rb, xb);
    // Near the edges, corners still side by side after the clamps come
    // in plain loads too.
    const int a0 = _mm256_cvtsi256_si32(aa), b0 = _mm256_cvtsi256_si32(ba);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i runA = _mm256_add_epi32(_mm256_set1_epi32(a0), lanes);
    const __m256i runB = _mm256_add_epi32(_mm256_set1_epi32(b0), lanes);
    const __m256i same = _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi32(aa, runA), _mm256_cmpeq_epi32(ba, runB)),
                                          _mm256_and_si256(_mm256_cmpeq_epi32(ab, _mm256_add_epi32(runA, one)),
                                                           _mm256_cmpeq_epi32(bb, _mm256_add_epi32(runB, one))));
    if (_mm256_movemask_epi8(same) == -1) {
        _mm256_storeu_ps(first + x, bilinearRun(p + a0, p + b0, ax, bx, ay, by));
        if (second)
            _mm256_storeu_ps(second + x, bilinearRun(q + a0, q + b0, ax, bx, ay, by));
        return;
    }
    _mm256_storeu_ps(first + x, bilinearWide(p, aa, ab, ba, bb, ax, bx, ay, by));
    if (second)
        _mm256_storeu_ps(second + x, bilinearWide(q, aa, ab, ba, bb, ax, bx, ay, by));
}

// bilinearClamped samples of channel c of src into first, and of c + 1 into
// second unless it is null, at (x + dx[x], y + dy[x]) for the whole steps
// of [x0, x1) (all four indexed by absolute x); returns where it stopped.
__attribute__((target("avx2"))) inline int bilinearRowWide(const Cpu::View<float>& src, int c, const float* dx,
                                                           const float* dy, float* first, float* second, int y, int x0,
                                                           int x1)
{
    const float* const p = src.base - src.x0 - src.y0 * src.rs + c * src.ks;
    const float* const q = second ? p + src.ks : p;
    const __m256 fy = _mm256_set1_ps(static_cast<float>(y));
    int x = x0;
    for (; x + 8 <= x1; x += 8) {
        const __m256 sx = _mm256_add_ps(_mm256_cvtepi32_ps(columnsFrom(x)), _mm256_loadu_ps(dx + x));
        const __m256 sy = _mm256_add_ps(fy, _mm256_loadu_ps(dy + x));
        bilinearStep(src, p, q, x, sx, sy, first, second);
    }
    return x;
}

// The projected dual update of columns x to x + 7 of one channel's row:
// P[x] += sigma * (right[x] - m[x]), R[x] += sigma * (below[x] - m[x]),
// both divided by maxOf(sqrt(P^2 + R^2), 1). Where all eight norms are at
// most 1 the divisor is 1, and the square root and the division (exact by
// 1) are left out. Returns the samples of m.
__attribute__((target("avx2"), always_inline)) inline __m256
dualStep(float* P, float* R, const float* m, const float* right, const float* below, __m256 s, int x)
{
    const __m256 unit = _mm256_set1_ps(1.f);
    const __m256 here = _mm256_loadu_ps(m + x);
    const __m256 p =
        _mm256_add_ps(_mm256_loadu_ps(P + x), _mm256_mul_ps(s, _mm256_sub_ps(_mm256_loadu_ps(right + x), here)));
    const __m256 r =
        _mm256_add_ps(_mm256_loadu_ps(R + x), _mm256_mul_ps(s, _mm256_sub_ps(_mm256_loadu_ps(below + x), here)));
    const __m256 sq = _mm256_add_ps(_mm256_mul_ps(p, p), _mm256_mul_ps(r, r));
    if (_mm256_movemask_ps(_mm256_cmp_ps(sq, unit, _CMP_LE_OQ)) == 0xff) {
        _mm256_storeu_ps(P + x, p);
        _mm256_storeu_ps(R + x, r);
        return here;
    }
    // maxOf(v, 1): v where v > 1, else 1 (NaN included).
    const __m256 root = _mm256_sqrt_ps(sq);
    const __m256 n = _mm256_blendv_ps(unit, root, _mm256_cmp_ps(root, unit, _CMP_GT_OQ));
    _mm256_storeu_ps(P + x, _mm256_div_ps(p, n));
    _mm256_storeu_ps(R + x, _mm256_div_ps(r, n));
    return here;
}

// dualStep over the whole steps of [x0, x1); returns where it stopped.
__attribute__((target("avx2"))) inline int dualRowWide(float* P, float* R, const float* m, const float* right,
                                                       const float* below, float sigma, int x0, int x1)
{
    const __m256 s = _mm256_set1_ps(sigma);
    int x = x0;
    for (; x + 8 <= x1; x += 8)
        dualStep(P, R, m, right, below, s, x);
    return x;
}

// The bits of 2^(i / 32), each the double nearest it.
alignas(32) constexpr long long kExpPowers[32] = {
    0x3ff0000000000000ll, 0x3ff059b0d3158574ll, 0x3ff0b5586cf9890fll, 0x3ff11301d0125b51ll, 0x3ff172b83c7d517bll,
    0x3ff1d4873168b9aall, 0x3ff2387a6e756238ll, 0x3ff29e9df51fdee1ll, 0x3ff306fe0a31b715ll, 0x3ff371a7373aa9cbll,
    0x3ff3dea64c123422ll, 0x3ff44e086061892dll, 0x3ff4bfdad5362a27ll, 0x3ff5342b569d4f82ll, 0x3ff5ab07dd485429ll,
    0x3ff6247eb03a5585ll, 0x3ff6a09e667f3bcdll, 0x3ff71f75e8ec5f74ll, 0x3ff7a11473eb0187ll, 0x3ff82589994cce13ll,
    0x3ff8ace5422aa0dbll, 0x3ff93737b0cdc5e5ll, 0x3ff9c49182a3f090ll, 0x3ffa5503b23e255dll, 0x3ffae89f995ad3adll,
    0x3ffb7f76f2fb5e47ll, 0x3ffc199bdd85529cll, 0x3ffcb720dcef9069ll, 0x3ffd5818dcfba487ll, 0x3ffdfc97337b9b5fll,
    0x3ffea4afa2a490dall, 0x3fff50765b6e4540ll,
};

// std::exp of eight floats in [-18, 0] as the C library computes it: x
// 32 / ln 2 split by a rounding shift into a whole k and a rest r, 2^(k / 32)
// from the table and the exponent bits, times a cubic in r, all in double,
// rounded once to float. Whether the library fuses its multiply-adds or
// not, both give the same floats over that range (WideRows_test checks the
// range against std::exp); outside it the caller takes std::exp.
__attribute__((target("avx2"))) inline __m256 expWide(__m256 x)
{
    const __m256d scale = _mm256_set1_pd(0x1.71547652b82fep+5), shift = _mm256_set1_pd(0x1.8p+52);
    const __m256d c0 = _mm256_set1_pd(0x1.c6af84b912394p-20), c1 = _mm256_set1_pd(0x1.ebfce50fac4f3p-13);
    const __m256d c2 = _mm256_set1_pd(0x1.62e42ff0c52d6p-6), unit = _mm256_set1_pd(1.0);
    const __m256i low = _mm256_set1_epi64x(31);
    __m128 halves[2];
    for (int h = 0; h < 2; ++h) {
        const __m256d xd = _mm256_cvtps_pd(h == 0 ? _mm256_castps256_ps128(x) : _mm256_extractf128_ps(x, 1));
        const __m256d z = _mm256_mul_pd(scale, xd);
        const __m256d shifted = _mm256_add_pd(z, shift);
        const __m256i ki = _mm256_castpd_si256(shifted);
        const __m256d r = _mm256_sub_pd(z, _mm256_sub_pd(shifted, shift));
        // 2^(k / 32): the power of k mod 32, the whole part added to its exponent.
        const __m256i index = _mm256_and_si256(ki, low);
        const __m256i power = _mm256_i64gather_epi64(kExpPowers, index, 8);
        const __m256d s =
            _mm256_castsi256_pd(_mm256_add_epi64(power, _mm256_slli_epi64(_mm256_sub_epi64(ki, index), 47)));
        const __m256d p = _mm256_add_pd(_mm256_mul_pd(c0, r), c1);
        const __m256d q = _mm256_add_pd(_mm256_mul_pd(c2, r), unit);
        const __m256d y = _mm256_add_pd(_mm256_mul_pd(p, _mm256_mul_pd(r, r)), q);
        halves[h] = _mm256_cvtpd_ps(_mm256_mul_pd(y, s));
    }
    return _mm256_set_m128(halves[1], halves[0]);
}

#pragma GCC diagnostic pop

} // namespace MotionKernels
} // namespace Qir
