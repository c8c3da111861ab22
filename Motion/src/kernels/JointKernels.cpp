// The joint steps of the two-field solvers on the image plane: dual with
// the refresh of the opposite flow, primal with visibility weights and
// forward-backward consistency (the lat-long sphere's are LatLongKernels.cpp).

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <immintrin.h>

#include "Motion/qirMotionKernels.h"
#include "PluginBase/qirKernelRegistration.h"
#include "KernelMath.h"
#include "WideRows.h"
#include "Qir/CpuKernel.h"

namespace Qir {
namespace MotionKernels {

namespace {

using Cpu::Band;
using Cpu::Bound;
using Cpu::Combos;
using Cpu::Gran;
using Cpu::View;

// The projected dual update of channel k with differences (gx, gy) and the
// norm of (P, R) measured by norm.
template <class Norm>
inline void dualUpdate(const View<float>& px, const View<float>& py, int x, int y, const float gx[4], const float gy[4],
                       float sigma, Norm&& norm)
{
    for (int k = 0; k < 4; ++k) {
        const float P = px.row(y, k)[x] + sigma * gx[k];
        const float R = py.row(y, k)[x] + sigma * gy[k];
        const float n = maxOf(norm(P, R), 1.f);
        px.row(y, k)[x] = P / n;
        py.row(y, k)[x] = R / n;
    }
}

// The joint primal update of one pixel from the divergence and the weights.
struct JointParams {
    float lambda = 50.f;
    float alpha = 1.f;
    float tau = 1.f;
    float theta = 1.f;
};

inline void jointUpdate(const JointParams& p, const View<float>& A, const View<float>& B, const View<float>& Q,
                        const View<float>& u, int x, int y, const float div[4], const float w[4])
{
    for (int k = 0; k < 4; ++k) {
        const float uk = u.row(y, k)[x];
        const float up = (uk + p.tau * (div[k] + w[k] * (p.lambda * B.row(y, k)[x] - p.alpha * Q.row(y, k)[x]))) /
                         (1.f + p.tau * w[k] * (p.lambda * A.row(y, k)[x] + p.alpha));
        u.row(y, k)[x] = up + p.theta * (up - uk);
    }
}

// Channels c and c + 1 of oppositeFlow over [x0, x1) of row y: channels s
// and s + 1 of u where the field of channels c and c + 1 points, as
// bilinearClamped samples each. One field at a time, so that the loop
// keeps its few pointers and bounds in registers; Index holds a sample's
// place in one channel of u.
template <class Index>
inline void refreshRow(const View<float>& u, const View<float>& opp, int y, int x0, int x1, int c, int s)
{
    const float fy = static_cast<float>(y);
    const float *dx = u.row(y, c), *dy = u.row(y, c + 1);
    float *first = opp.row(y, c), *second = opp.row(y, c + 1);
    // Sample (x, y) of channel s at p[y * rs + x], of s + 1 at q[...].
    const float* const p = u.base - u.x0 - u.y0 * u.rs + s * u.ks;
    const float* const q = p + u.ks;
    const Index rs = static_cast<Index>(u.rs);
    const int ux0 = u.x0, ux1 = u.x1 - 1, uy0 = u.y0, uy1 = u.y1 - 1;
    auto clampTo = [](int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); };
    for (int x = x0; x < x1; ++x) {
        const float sx = static_cast<float>(x) + dx[x], sy = fy + dy[x];
        const float fx = floorOf(sx), fyy = floorOf(sy);
        const int ix = static_cast<int>(fx), iy = static_cast<int>(fyy);
        const float ax = sx - fx, ay = sy - fyy;
        const Index ra = clampTo(iy, uy0, uy1) * rs, rb = clampTo(iy + 1, uy0, uy1) * rs;
        const int xa = clampTo(ix, ux0, ux1), xb = clampTo(ix + 1, ux0, ux1);
        first[x] =
            (1.f - ay) * ((1.f - ax) * p[ra + xa] + ax * p[ra + xb]) + ay * ((1.f - ax) * p[rb + xa] + ax * p[rb + xb]);
        second[x] =
            (1.f - ay) * ((1.f - ax) * q[ra + xa] + ax * q[ra + xb]) + ay * ((1.f - ax) * q[rb + xa] + ax * q[rb + xb]);
    }
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
// The dual update of channels c and c + 1 of row y and the refresh of
// field c (channels c and c + 1 of opp: channels s and s + 1 of u where
// the field points) in one pass over the whole steps of [x0, inner), the
// samples of the field loaded once for both; returns where it stopped.
__attribute__((target("avx2"))) int jointDualFieldWide(float sigma, const View<float>& u, const View<float>& opp,
                                                       const View<float>& px, const View<float>& py, int y, int below,
                                                       int x0, int inner, int c, int s)
{
    const float *m0 = u.row(y, c), *d0 = u.row(below, c), *m1 = u.row(y, c + 1), *d1 = u.row(below, c + 1);
    float *P0 = px.row(y, c), *R0 = py.row(y, c), *P1 = px.row(y, c + 1), *R1 = py.row(y, c + 1);
    float *first = opp.row(y, c), *second = opp.row(y, c + 1);
    const float* const p = u.base - u.x0 - u.y0 * u.rs + s * u.ks;
    const __m256 step = _mm256_set1_ps(sigma), fy = _mm256_set1_ps(static_cast<float>(y));
    int x = x0;
    for (; x + 8 <= inner; x += 8) {
        const __m256 dx = dualStep(P0, R0, m0, m0 + 1, d0, step, x);
        const __m256 dy = dualStep(P1, R1, m1, m1 + 1, d1, step, x);
        const __m256 sx = _mm256_add_ps(_mm256_cvtepi32_ps(columnsFrom(x)), dx);
        bilinearStep(u, p, p + u.ks, x, sx, _mm256_add_ps(fy, dy), first, second);
    }
    return x;
}
#pragma GCC diagnostic pop

// Rows [y0, y1) over [x0, x1), the band inside every box: the same sums as
// the pixel path, the dual update as straight loops and each warp's weights
// found once for the two channels it carries. The dual update reads u and
// writes px and py, the refresh reads u and writes opp: any order of the
// two gives the same bits, so each field's go in one pass.
QN_MOTION_CLONES
void jointDualRows(float sigma, const View<float>& u, const View<float>& opp, const View<float>& px,
                   const View<float>& py, int y0, int y1, int x0, int x1)
{
    // Places in one channel of u indexed by int when they fit: the wide
    // form then gathers with 32-bit indices.
    const bool small = placesFitInt(u), wide = wideRows();
    // Fused on every row stride: on rows 4 KiB apart too a whole estimate
    // runs faster so than channel by channel.
    const bool fused = small && wide;
    for (int y = y0; y < y1; ++y) {
        const int below = y + 1 < u.y1 ? y + 1 : y;
        // The last column's right neighbour is itself (clamped), so its gx is 0.
        const int inner = x1 < u.x1 ? x1 : x1 - 1;
        for (int c = 0; c < 4; c += 2) {
            const int s = 2 - c;
            const int done = fused ? jointDualFieldWide(sigma, u, opp, px, py, y, below, x0, inner, c, s) : x0;
            for (int k = c; k < c + 2; ++k) {
                const float *m = u.row(y, k), *d = u.row(below, k);
                float *P = px.row(y, k), *R = py.row(y, k);
                const int from = wide ? dualRowWide(P, R, m, m + 1, d, sigma, done, inner) : done;
#pragma GCC ivdep
                for (int x = from; x < inner; ++x) {
                    const float Pn = P[x] + sigma * (m[x + 1] - m[x]);
                    const float Rn = R[x] + sigma * (d[x] - m[x]);
                    const float n = maxOf(std::sqrt(Pn * Pn + Rn * Rn), 1.f);
                    P[x] = Pn / n;
                    R[x] = Rn / n;
                }
                for (int x = inner; x < x1; ++x) {
                    const float Pn = P[x] + sigma * (m[x] - m[x]);
                    const float Rn = R[x] + sigma * (d[x] - m[x]);
                    const float n = maxOf(std::sqrt(Pn * Pn + Rn * Rn), 1.f);
                    P[x] = Pn / n;
                    R[x] = Rn / n;
                }
            }
            if (small) {
                const int from = wide ? bilinearRowWide(u, s, u.row(y, c), u.row(y, c + 1), opp.row(y, c),
                                                        opp.row(y, c + 1), y, done, x1)
                                      : done;
                refreshRow<int>(u, opp, y, from, x1, c, s);
            } else {
                refreshRow<std::ptrdiff_t>(u, opp, y, x0, x1, c, s);
            }
        }
    }
}

// Images: motion (clamped reads), oppositeFlow (written), px, py.
struct JointDual {
    static constexpr Gran gran = Gran::PerPixel;
    // Four channels, two warps and sixteen gathers per pixel: bands of about
    // a thousand pixels, so that the coarse levels too give every worker some.
    static constexpr int cost = 16;
    static constexpr int domain = 2;
    static constexpr unsigned writes = (1u << 1) | (1u << 2) | (1u << 3);
    struct P {
        float sigma = 0.25f;
    };
    static constexpr Cpu::ParamDecl params[] = {QIR_PARAM_NAMED(P, sigma, Params::kSigma)};

    static void run(const P& p, const Bound& b, const Band& band)
    {
        const View<float> u = b.view(0), opp = b.view(1), px = b.view(2), py = b.view(3);
        if (covers(u, band) && covers(opp, band) && covers(px, band) && covers(py, band) && band.x1 > band.x0) {
            jointDualRows(p.sigma, u, opp, px, py, band.y0, band.y1, band.x0, band.x1);
            return;
        }
        Cpu::forEachPixel(band, [&](int x, int y) {
            float m[4], gx[4], gy[4];
            for (int k = 0; k < 4; ++k) {
                m[k] = u.clamped(x, y, k);
                gx[k] = u.clamped(x + 1, y, k) - m[k];
                gy[k] = u.clamped(x, y + 1, k) - m[k];
            }
            const float fx = static_cast<float>(x), fy = static_cast<float>(y);
            opp.row(y, 0)[x] = bilinearClamped(u, fx + m[0], fy + m[1], 2);
            opp.row(y, 1)[x] = bilinearClamped(u, fx + m[0], fy + m[1], 3);
            opp.row(y, 2)[x] = bilinearClamped(u, fx + m[2], fy + m[3], 0);
            opp.row(y, 3)[x] = bilinearClamped(u, fx + m[2], fy + m[3], 1);
            dualUpdate(px, py, x, y, gx, gy, p.sigma, [](float P, float R) { return std::sqrt(P * P + R * R); });
        });
    }
};

// The partner's visibility in channel c of o for the pixels [x0, x1) of row
// y, whose fields (channels f and f + 1 of u) reach the partners: own
// visibility times the partner's where the partner is inside u, else 0.
// Every read is unconditional (a partner outside o reads o's first sample
// and is discarded), so that the wide clone gathers.
inline void partnerWeights(const View<float>& o, const View<float>& u, int y, int x0, int x1, int f, int c, float* w)
{
    const float *dx = u.row(y, f), *dy = u.row(y, f + 1), *own = o.row(y, 1 - c);
    const float* const partner = o.base + c * o.ks;
    const int rs = static_cast<int>(o.rs);
    const int ux0 = u.x0, ux1 = u.x1, uy0 = u.y0, uy1 = u.y1, ox0 = o.x0, ox1 = o.x1, oy0 = o.y0, oy1 = o.y1;
    const float fy = static_cast<float>(y);
    for (int x = x0; x < x1; ++x) {
        const float fx = static_cast<float>(x);
        // Partners by truncation toward zero: -0.5 becomes 0, -1 stays -1.
        const int px = static_cast<int>(fx + dx[x]), py = static_cast<int>(fy + dy[x]);
        const bool inU = px >= ux0 && px < ux1 && py >= uy0 && py < uy1;
        const bool inO = px >= ox0 && px < ox1 && py >= oy0 && py < oy1;
        const float v = partner[inO ? (py - oy0) * rs + (px - ox0) : 0];
        w[x - x0] = inU ? own[x] * (inO ? v : 0.f) : 0.f;
    }
}

// One channel of one row of the joint primal step, every pointer at the
// band's first column; above is py's row above, null on the first row.
struct JointRow {
    const float *px, *py, *above, *w, *a, *b, *q;
    float* u;
};

// The joint primal update of pixel i of the row with divergence div.
inline void jointUpdateAt(const JointParams& p, const JointRow& r, int i, float div)
{
    const float old = r.u[i];
    const float up = (old + p.tau * (div + r.w[i] * (p.lambda * r.b[i] - p.alpha * r.q[i]))) /
                     (1.f + p.tau * r.w[i] * (p.lambda * r.a[i] + p.alpha));
    r.u[i] = up + p.theta * (up - old);
}

// Pixels [from, n) of the row, from at least 1, the divergence as
// divergenceRow's (a missing row above gives 0).
template <bool Above> inline void jointUpdateRow(const JointParams& p, const JointRow& r, int from, int n)
{
    // Locals: the stores into the row could otherwise alias them.
    const float tau = p.tau, lambda = p.lambda, alpha = p.alpha, theta = p.theta;
    const float *px = r.px, *py = r.py, *above = r.above, *w = r.w, *a = r.a, *bb = r.b, *q = r.q;
    float* const u = r.u;
#pragma GCC ivdep
    for (int i = from; i < n; ++i) {
        const float div = px[i] - px[i - 1] + py[i] - (Above ? above[i] : 0.f);
        const float old = u[i];
        const float up =
            (old + tau * (div + w[i] * (lambda * bb[i] - alpha * q[i]))) / (1.f + tau * w[i] * (lambda * a[i] + alpha));
        u[i] = up + theta * (up - old);
    }
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
// The places and loads partnerWeights' wide forms share.
struct PartnerRow {
    const float *dx, *dy, *own, *partner;
    int rs, origin;
};

// Field f's partner weights (channel c of o) for row y from column x0.
inline PartnerRow partnerRow(const View<float>& o, const View<float>& u, int y, int x0, int f, int c)
{
    // (py - o.y0) * rs + px - o.x0 as py * rs + px less the origin's place,
    // the same in two's complement.
    const unsigned origin = static_cast<unsigned>(o.y0) * static_cast<unsigned>(o.rs) + static_cast<unsigned>(o.x0);
    return {u.row(y, f) + x0,  u.row(y, f + 1) + x0,   o.row(y, 1 - c) + x0,
            o.base + c * o.ks, static_cast<int>(o.rs), static_cast<int>(origin)};
}

// partnerWeights of the eight pixels from i of the row at columns (x0 + i
// and on, as floats) and row fy, the same operations in the same order.
// SameBox: o and u have one box, so one test tells both insides.
template <bool SameBox>
__attribute__((target("avx2"), always_inline)) inline __m256
partnerStep(const View<float>& o, const View<float>& u, const PartnerRow& r, int i, __m256 columns, __m256 fy)
{
    const __m256i qx = _mm256_cvttps_epi32(_mm256_add_ps(columns, _mm256_loadu_ps(r.dx + i)));
    const __m256i qy = _mm256_cvttps_epi32(_mm256_add_ps(fy, _mm256_loadu_ps(r.dy + i)));
    const __m256i inU = insideWide(qx, qy, u);
    const __m256i inO = SameBox ? inU : insideWide(qx, qy, o);
    const __m256i place = _mm256_sub_epi32(_mm256_add_epi32(_mm256_mullo_epi32(qy, _mm256_set1_epi32(r.rs)), qx),
                                           _mm256_set1_epi32(r.origin));
    const __m256i safe = _mm256_and_si256(place, inO);
    // Partners side by side along a row (a smooth field's usual case) come in a plain load.
    const int first = _mm256_cvtsi256_si32(safe);
    const __m256i run = _mm256_add_epi32(_mm256_set1_epi32(first), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const bool side = _mm256_movemask_epi8(_mm256_and_si256(inO, _mm256_cmpeq_epi32(safe, run))) == -1;
    const __m256 v = side ? _mm256_loadu_ps(r.partner + first) : _mm256_i32gather_ps(r.partner, safe, 4);
    const __m256 seen = _mm256_mul_ps(_mm256_loadu_ps(r.own + i), _mm256_and_ps(v, _mm256_castsi256_ps(inO)));
    return _mm256_and_ps(seen, _mm256_castsi256_ps(inU));
}

// jointUpdateRow of channel f over the whole steps of [1, n) with the
// partner weights of field f found in the same pass (partnerWeights of
// channels f and f + 1 of u, which the pass reads before it writes them,
// and channel c of o) and kept in w for channel f + 1; the same operations
// in the same order as both. Returns where it stopped.
template <bool Above, bool SameBox>
__attribute__((target("avx2"))) int jointPartnerRowWide(const JointParams& p, const View<float>& o,
                                                        const View<float>& u, int y, int x0, int f, int c,
                                                        const JointRow& r, float* w, int n)
{
    const PartnerRow pr = partnerRow(o, u, y, x0, f, c);
    const __m256 fy = _mm256_set1_ps(static_cast<float>(y)), step = _mm256_set1_ps(8.f);
    const __m256 tau = _mm256_set1_ps(p.tau), lambda = _mm256_set1_ps(p.lambda), alpha = _mm256_set1_ps(p.alpha),
                 theta = _mm256_set1_ps(p.theta), unit = _mm256_set1_ps(1.f);
    __m256 columns = _mm256_cvtepi32_ps(columnsFrom(x0 + 1));
    int i = 1;
    for (; i + 8 <= n; i += 8, columns = _mm256_add_ps(columns, step)) {
        const __m256 old = _mm256_loadu_ps(r.u + i);
        const __m256 wi = partnerStep<SameBox>(o, u, pr, i, columns, fy);
        _mm256_storeu_ps(w + i, wi);
        __m256 div = _mm256_add_ps(_mm256_sub_ps(_mm256_loadu_ps(r.px + i), _mm256_loadu_ps(r.px + i - 1)),
                                   _mm256_loadu_ps(r.py + i));
        div = _mm256_sub_ps(div, Above ? _mm256_loadu_ps(r.above + i) : _mm256_setzero_ps());
        const __m256 fit = _mm256_sub_ps(_mm256_mul_ps(lambda, _mm256_loadu_ps(r.b + i)),
                                         _mm256_mul_ps(alpha, _mm256_loadu_ps(r.q + i)));
        const __m256 top = _mm256_add_ps(old, _mm256_mul_ps(tau, _mm256_add_ps(div, _mm256_mul_ps(wi, fit))));
        const __m256 curve = _mm256_add_ps(_mm256_mul_ps(lambda, _mm256_loadu_ps(r.a + i)), alpha);
        const __m256 up = _mm256_div_ps(top, _mm256_add_ps(unit, _mm256_mul_ps(_mm256_mul_ps(tau, wi), curve)));
        _mm256_storeu_ps(r.u + i, _mm256_add_ps(up, _mm256_mul_ps(theta, _mm256_sub_ps(up, old))));
    }
    return i;
}

// Whether o and u have one box.
inline bool sameBox(const View<float>& o, const View<float>& u)
{
    return o.x0 == u.x0 && o.x1 == u.x1 && o.y0 == u.y0 && o.y1 == u.y1;
}

template <bool Above>
__attribute__((target("avx2"))) inline int jointPartnerRowWide(const JointParams& p, const View<float>& o,
                                                               const View<float>& u, int y, int x0, int f, int c,
                                                               const JointRow& r, float* w, int n)
{
    return sameBox(o, u) ? jointPartnerRowWide<Above, true>(p, o, u, y, x0, f, c, r, w, n)
                         : jointPartnerRowWide<Above, false>(p, o, u, y, x0, f, c, r, w, n);
}

#pragma GCC diagnostic pop

// Rows of a band inside px, py and o; lines holds two rows of scratch.
QN_MOTION_CLONES
void jointPrimalRows(const JointParams& p, const View<float>& px, const View<float>& py, const View<float>& A,
                     const View<float>& B, const View<float>& o, const View<float>& Q, const View<float>& u,
                     const Band& band, float* lines)
{
    const int n = band.x1 - band.x0;
    float *w0 = lines, *w2 = lines + n;
    // o's places by int when they fit, as partnerWeights reads them.
    const bool small = placesFitInt(o);
    const bool wide = small && wideRows();
    for (int y = band.y0; y < band.y1; ++y) {
        if (small && !wide) {
            partnerWeights(o, u, y, band.x0, band.x1, 0, 1, w0);
            partnerWeights(o, u, y, band.x0, band.x1, 2, 0, w2);
        } else if (!small) {
            const float *u0 = u.row(y, 0), *u1 = u.row(y, 1), *u2 = u.row(y, 2), *u3 = u.row(y, 3);
            const float *o0 = o.row(y, 0), *o1 = o.row(y, 1);
            const float fy = static_cast<float>(y);
            for (int i = 0; i < n; ++i) {
                const int x = band.x0 + i;
                const float fx = static_cast<float>(x);
                const int fwx = static_cast<int>(fx + u0[x]), fwy = static_cast<int>(fy + u1[x]);
                const int bwx = static_cast<int>(fx + u2[x]), bwy = static_cast<int>(fy + u3[x]);
                w0[i] = u.contains(fwx, fwy) ? o0[x] * (o.contains(fwx, fwy) ? o.row(fwy, 1)[fwx] : 0.f) : 0.f;
                w2[i] = u.contains(bwx, bwy) ? o1[x] * (o.contains(bwx, bwy) ? o.row(bwy, 0)[bwx] : 0.f) : 0.f;
            }
        }
        for (int k = 0; k < 4; ++k) {
            float* const w = k < 2 ? w0 : w2;
            const JointRow r{px.row(y, k) + band.x0,
                             py.row(y, k) + band.x0,
                             y > py.y0 ? py.row(y - 1, k) + band.x0 : nullptr,
                             w,
                             A.row(y, k) + band.x0,
                             B.row(y, k) + band.x0,
                             Q.row(y, k) + band.x0,
                             u.row(y, k) + band.x0};
            // Channels 0 and 2 find their field's partner weights as they go,
            // each before the pixel's motion changes: the first pixel, the
            // whole steps, then the rest.
            const bool finds = wide && (k == 0 || k == 2);
            const int c = k == 0 ? 1 : 0;
            if (finds)
                partnerWeights(o, u, y, band.x0, band.x0 + 1, k, c, w);
            // The first pixel as divergenceRow has it; the rest with the divergence in the loop.
            const float left = band.x0 > px.x0 ? r.px[-1] : 0.f;
            jointUpdateAt(p, r, 0, r.px[0] - left + r.py[0] - (r.above ? r.above[0] : 0.f));
            int from = 1;
            if (finds) {
                from = r.above ? jointPartnerRowWide<true>(p, o, u, y, band.x0, k, c, r, w, n)
                               : jointPartnerRowWide<false>(p, o, u, y, band.x0, k, c, r, w, n);
                partnerWeights(o, u, y, band.x0 + from, band.x1, k, c, w + from);
            }
            if (r.above)
                jointUpdateRow<true>(p, r, from, n);
            else
                jointUpdateRow<false>(p, r, from, n);
        }
    }
}

// Images: px, py, A, b, occlusions (2 channels, 1 = visible), oppositeFlow,
// motion (read-write).
struct JointPrimal {
    static constexpr Gran gran = Gran::PerPixel;
    // Four channels and two gathers per pixel; bands as the joint dual step's.
    static constexpr int cost = 16;
    using P = JointParams;
    static constexpr Cpu::ParamDecl params[] = {
        QIR_PARAM_NAMED(P, lambda, Params::kLambda), QIR_PARAM_NAMED(P, alpha, Params::kAlpha),
        QIR_PARAM_NAMED(P, tau, Params::kTau), QIR_PARAM_NAMED(P, theta, Params::kTheta)};

    static void run(const P& p, const Bound& b, const Band& band)
    {
        const View<float> px = b.view(0), py = b.view(1), A = b.view(2), B = b.view(3), o = b.view(4), Q = b.view(5),
                          u = b.out();
        if (!covers(px, band) || !covers(py, band) || !covers(o, band)) {
            Cpu::forEachPixel(band, [&](int x, int y) { pixel(p, px, py, A, B, o, Q, u, x, y); });
            return;
        }
        const int n = band.x1 - band.x0;
        jointPrimalRows(p, px, py, A, B, o, Q, u, band, Cpu::scratch(static_cast<std::size_t>(2 * n), 2));
    }

    static void pixel(const P& p, const View<float>& px, const View<float>& py, const View<float>& A,
                      const View<float>& B, const View<float>& o, const View<float>& Q, const View<float>& u, int x,
                      int y)
    {
        float div[4], w[4] = {0.f, 0.f, 0.f, 0.f};
        for (int k = 0; k < 4; ++k)
            div[k] = px.constant(x, y, k) - px.constant(x - 1, y, k) + py.constant(x, y, k) - py.constant(x, y - 1, k);
        const float fx = static_cast<float>(x), fy = static_cast<float>(y);
        const int fwx = static_cast<int>(fx + u.row(y, 0)[x]), fwy = static_cast<int>(fy + u.row(y, 1)[x]);
        const int bwx = static_cast<int>(fx + u.row(y, 2)[x]), bwy = static_cast<int>(fy + u.row(y, 3)[x]);
        if (u.contains(fwx, fwy))
            w[0] = w[1] = o.constant(x, y, 0) * o.constant(fwx, fwy, 1);
        if (u.contains(bwx, bwy))
            w[2] = w[3] = o.constant(x, y, 1) * o.constant(bwx, bwy, 0);
        jointUpdate(p, A, B, Q, u, x, y, div, w);
    }
};

const Combos kDualCombos = Combos::of({{"4f", "4f", "4f", "4f"}});
const Combos kPrimalCombos = Combos::of({{"4f", "4f", "4f", "4f", "2f", "4f", "4f"}});

} // namespace

bool wideRowsRun()
{
#if defined(__SANITIZE_THREAD__)
    return false;
#else
    static const bool wide = __builtin_cpu_supports("avx2");
    return wide;
#endif
}

std::atomic<bool>& wideRowsOn()
{
    static std::atomic<bool> on{true};
    return on;
}

QN_KERNEL(JointDual, kJointDual, 12090, "a70322c27277994ca753bd25f517684769e0d34a9cefa3a423e95ee9cbc2c32d",
          kDualCombos);
QN_KERNEL(JointPrimal, kJointPrimal, 12100, "c62826f3755794966378159874499b9c45098c16b9ba1ea55270c1080d271e3a",
          kPrimalCombos);

} // namespace MotionKernels
} // namespace Qir
