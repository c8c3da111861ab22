// The data-term kernels: the pair warp, and the NCC quadratic model of the
// matching cost (plain and masked), with their registrars.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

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
using Cpu::Edge;
using Cpu::Gran;
using Cpu::View;

// Texture scale of the confidence and the floor of the curvature.
constexpr float kTextureSigma = 0.05f;
// The texture exponent's scale of the variance's root, and the exponent
// below which the confidence is exactly 1.
constexpr float kTextureScale = -3.33f;
constexpr float kSaturatedExponent = -18.f;
constexpr float kMinimumCurvature = 0.001f;
constexpr float kCorrelationGuard = 4e-37f;

// Images: I0, I1 (channel 0 sampled anywhere), M (4 channels at the pixel),
// O (channel 0: I0 through field 0, channel 1: I1 through field 1).
struct PairWarp {
    static constexpr Gran gran = Gran::PerPixel;
    // Two warps per pixel.
    static constexpr int cost = 2;
    static void run(const Cpu::NoParams&, const Bound& b, const Band& band)
    {
        const View<float> i0 = b.view(0), i1 = b.view(1), m = b.view(2), o = b.out();
        const bool wide = wideRows() && placesFitInt(i0) && placesFitInt(i1);
        for (int y = band.y0; y < band.y1; ++y) {
            const float *m0 = m.row(y, 0), *m1 = m.row(y, 1), *m2 = m.row(y, 2), *m3 = m.row(y, 3);
            float *o0 = o.row(y, 0), *o1 = o.row(y, 1);
            const float fy = static_cast<float>(y);
            const int from0 = wide ? bilinearRowWide(i0, 0, m0, m1, o0, nullptr, y, band.x0, band.x1) : band.x0;
            const int from1 = wide ? bilinearRowWide(i1, 0, m2, m3, o1, nullptr, y, band.x0, band.x1) : band.x0;
            for (int x = from0; x < band.x1; ++x)
                o0[x] = bilinearClamped(i0, static_cast<float>(x) + m0[x], fy + m1[x], 0);
            for (int x = from1; x < band.x1; ++x)
                o1[x] = bilinearClamped(i1, static_cast<float>(x) + m2[x], fy + m3[x], 0);
        }
    }
};

// Window sums of one offset over a row of pixels, kept in scratch lines.
struct WindowSums {
    float *sa, *sb, *saa, *sbb, *sab, *count;
};

inline float clampUnit(float c) { return c < 0.f ? 0.f : (c > 1.f ? 1.f : c); }

// The confidence 1 - exp(e) of the texture exponent e. Below -18 the
// exponential is under 2^-25 and the difference rounds to exactly 1, so the
// call (most of a textured level's pixels) is left out.
inline float confidenceOf(float e) { return e < kSaturatedExponent ? 1.f : 1.f - std::exp(e); }

// The texture exponent of a target variance.
inline float textureExponent(float vb) { return kTextureScale * std::sqrt(vb) / (kTextureSigma * kTextureSigma); }

// The cost 1 - NCC and the target variance of one pixel's sums.
inline float windowCost(float inv, float sa, float sb, float saa, float sbb, float sab, float& vbOut)
{
    const float ma = inv * sa, mb = inv * sb, cab = inv * sab;
    const float va = maxOf(inv * saa - ma * ma, 0.f);
    const float vb = maxOf(inv * sbb - mb * mb, 0.f);
    vbOut = vb;
    return clampUnit(1.f - (cab - ma * mb) / (std::sqrt(va * vb) + kCorrelationGuard));
}

// Writes the model of field k at x from the five costs in the order
// centre, +x, +y, -x, -y.
inline void writeModel(float* a0, float* a1, float* b0, float* b1, const float* m0, const float* m1, int x,
                       const float c[5], float vb)
{
    const float w = confidenceOf(textureExponent(vb));
    const float gx = 0.5f * (c[1] - c[3]) * w, gy = 0.5f * (c[2] - c[4]) * w;
    const float hx = maxOf((c[1] + c[3] - 2.f * c[0]) * w, kMinimumCurvature);
    const float hy = maxOf((c[2] + c[4] - 2.f * c[0]) * w, kMinimumCurvature);
    a0[x] = hx;
    a1[x] = hy;
    b0[x] = hx * m0[x] - gx;
    b1[x] = hy * m1[x] - gy;
}

// Zeros of field k over [xa, xb) of row y.
inline void zeroModel(const View<float>& A, const View<float>& B, int k, int y, int xa, int xb)
{
    float *a0 = A.row(y, 2 * k), *a1 = A.row(y, 2 * k + 1), *b0 = B.row(y, 2 * k), *b1 = B.row(y, 2 * k + 1);
    for (int x = xa; x < xb; ++x)
        a0[x] = a1[x] = b0[x] = b1[x] = 0.f;
}

// The inside columns [xs, xe) and whether row y is inside: at least r + 1
// pixels from every edge of A's box.
struct Interior {
    int xs, xe;
    // Zeros field k outside the interior of row y; false when no pixel of
    // the row is inside.
    bool beginRow(const View<float>& A, const View<float>& B, int k, int r, int y, const Band& band) const
    {
        if (!(y > A.y0 + r && y < A.y1 - r - 1) || xe <= xs) {
            zeroModel(A, B, k, y, band.x0, band.x1);
            return false;
        }
        zeroModel(A, B, k, y, band.x0, xs);
        zeroModel(A, B, k, y, xe, band.x1);
        return true;
    }
};

inline Interior interiorOf(const View<float>& A, const Band& band, int r)
{
    return Interior{std::max(band.x0, A.x0 + r + 1), std::min(band.x1, A.x1 - r - 1)};
}

// The rows one output row of the masked term reads, each readable over the
// window's reach along x: the warped image and its mask at y - r - 1 ..
// y + r + 1 (for the offsets along y), the target and its mask at y - r ..
// y + r. Rows inside the image are read in place, the others padded by the
// clamped edge rule into the band's own lines.
struct MaskedRows {
    std::vector<const float*> w, wm, t, tm;
    std::vector<float> lines;
    void load(const View<float>& W, const View<float>& WM, const View<float>& T, const View<float>& TM, int k, int r,
              int y, int xs, int xe)
    {
        const int rows = 2 * r + 3, wide = xe - xs + 2 * r + 2;
        lines.resize(static_cast<std::size_t>(4 * rows * wide));
        w.resize(static_cast<std::size_t>(rows));
        wm.resize(static_cast<std::size_t>(rows));
        t.resize(static_cast<std::size_t>(rows));
        tm.resize(static_cast<std::size_t>(rows));
        float* line = lines.data();
        auto padded = [&](const View<float>& v, int yy, int c, int xa, int xb) -> const float* {
            if (xa >= v.x0 && xb <= v.x1 && yy >= v.y0 && yy < v.y1 && c < v.n)
                return v.row(yy, c);
            Cpu::fetchRow(v, yy, c, xa, xb, Edge::Clamped, line);
            const float* p = line - xa;
            line += wide;
            return p;
        };
        for (int j = 0; j < rows; ++j) {
            const int yy = y + j - r - 1;
            w[static_cast<std::size_t>(j)] = padded(W, yy, k, xs - r - 1, xe + r + 1);
            wm[static_cast<std::size_t>(j)] = padded(WM, yy, k, xs - r - 1, xe + r + 1);
            if (j > 0 && j < rows - 1) {
                t[static_cast<std::size_t>(j)] = padded(T, yy, 0, xs - r, xe + r);
                tm[static_cast<std::size_t>(j)] = padded(TM, yy, 0, xs - r, xe + r);
            }
        }
    }
};

// Helpers of internal linkage, always inlined: no vector crosses a call.
#pragma GCC diagnostic ignored "-Wpsabi"

typedef float Lanes __attribute__((vector_size(32)));
typedef int LaneMask __attribute__((vector_size(32)));
constexpr int kLanes = 8;

__attribute__((always_inline)) inline Lanes loadLanes(const float* p)
{
    Lanes v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

__attribute__((always_inline)) inline void storeLanes(float* p, Lanes v) { __builtin_memcpy(p, &v, sizeof v); }

// The masked window sums of offset (dx, dy) for the pixels [xs, xe) of the
// loaded row: only samples that both masks mark valid (> 0.9) count. Eight
// pixels at a time keep their six sums in registers over the whole window;
// every pixel adds its samples in the same order (rows, then columns), so
// the sums do not depend on the blocking.
QN_MOTION_CLONES
void accumulate(const MaskedRows& rows, int r, int dx, int dy, int xs, int xe, const WindowSums& s)
{
    const Lanes threshold = {0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f};
    const Lanes one = {1.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f};
    const Lanes zero = {};
    const int n = xe - xs;
    int i0 = 0;
    for (; i0 + kLanes <= n; i0 += kLanes) {
        Lanes sa = zero, sb = zero, saa = zero, sbb = zero, sab = zero, count = zero;
        const int x = xs + i0;
        for (int j = -r; j <= r; ++j) {
            const std::size_t wj = static_cast<std::size_t>(j + dy + r + 1), tj = static_cast<std::size_t>(j + r + 1);
            const float *wr = rows.w[wj] + x + dx, *wmr = rows.wm[wj] + x + dx;
            const float *tr = rows.t[tj] + x, *tmr = rows.tm[tj] + x;
            for (int i = -r; i <= r; ++i) {
                const LaneMask valid = (loadLanes(wmr + i) > threshold) & (loadLanes(tmr + i) > threshold);
                const Lanes a = (Lanes)((LaneMask)loadLanes(wr + i) & valid);
                const Lanes bv = (Lanes)((LaneMask)loadLanes(tr + i) & valid);
                sa += a;
                sb += bv;
                saa += a * a;
                sbb += bv * bv;
                sab += a * bv;
                count += (Lanes)((LaneMask)one & valid);
            }
        }
        storeLanes(s.sa + i0, sa);
        storeLanes(s.sb + i0, sb);
        storeLanes(s.saa + i0, saa);
        storeLanes(s.sbb + i0, sbb);
        storeLanes(s.sab + i0, sab);
        storeLanes(s.count + i0, count);
    }
    for (; i0 < n; ++i0) {
        float sa = 0.f, sb = 0.f, saa = 0.f, sbb = 0.f, sab = 0.f, count = 0.f;
        const int x = xs + i0;
        for (int j = -r; j <= r; ++j) {
            const std::size_t wj = static_cast<std::size_t>(j + dy + r + 1), tj = static_cast<std::size_t>(j + r + 1);
            for (int i = -r; i <= r; ++i) {
                const bool valid = rows.wm[wj][x + i + dx] > 0.9f && rows.tm[tj][x + i] > 0.9f;
                const float a = valid ? rows.w[wj][x + i + dx] : 0.f, bv = valid ? rows.t[tj][x + i] : 0.f;
                sa += a;
                sb += bv;
                saa += a * a;
                sbb += bv * bv;
                sab += a * bv;
                count += valid ? 1.f : 0.f;
            }
        }
        s.sa[i0] = sa;
        s.sb[i0] = sb;
        s.saa[i0] = saa;
        s.sbb[i0] = sbb;
        s.sab[i0] = sab;
        s.count[i0] = count;
    }
}

WindowSums sumsIn(float* base, int n)
{
    return WindowSums{base, base + n, base + 2 * n, base + 3 * n, base + 4 * n, base + 5 * n};
}

// Window sums of W and W^2 (channel k) centred on row yy over [xa, xb),
// in the order accumulate adds them.
template <int R>
__attribute__((always_inline)) inline bool warpedSumsInside(const View<float>& W, int k, int yy, int xa, int xb,
                                                            float* sa, float* saa);

QN_MOTION_CLONES
void warpedSums(const View<float>& W, int k, int r, int yy, int xa, int xb, float* sa, float* saa)
{
    if (r == 2 && warpedSumsInside<2>(W, k, yy, xa, xb, sa, saa))
        return;
    const int n = xb - xa;
    for (int x = 0; x < n; ++x)
        sa[x] = saa[x] = 0.f;
    for (int j = -r; j <= r; ++j) {
        const float* wr = Cpu::rowAlongX(W, yy + j, k, xa, xb, -r, r, Edge::Clamped, 0) + xa;
        for (int i = -r; i <= r; ++i) {
            const float* wi = wr + i;
#pragma GCC ivdep
            for (int x = 0; x < n; ++x) {
                const float a = wi[x];
                sa[x] += a;
                saa[x] += a * a;
            }
        }
    }
}

// warpedSums of the radius R when every row it reads lies inside W: each
// pixel's two sums stay in registers over the window, added in the same
// order, and four blocks of eight pixels a step keep eight chains of
// additions going. False, with nothing written, when a row needs its edges.
template <int R>
__attribute__((always_inline)) inline bool warpedSumsInside(const View<float>& W, int k, int yy, int xa, int xb,
                                                            float* sa, float* saa)
{
    constexpr int D = 2 * R + 1;
    const int n = xb - xa;
    if (n <= 0)
        return true;
    const float* wr[D];
    for (int j = 0; j < D; ++j) {
        if (k >= W.n || !W.contains(xa - R, yy + j - R) || !W.contains(xb - 1 + R, yy + j - R))
            return false;
        wr[j] = W.row(yy + j - R, k) + xa;
    }
    int x = 0;
    for (; x + 4 * kLanes <= n; x += 4 * kLanes) {
        Lanes s0 = {}, s1 = {}, s2 = {}, s3 = {}, q0 = {}, q1 = {}, q2 = {}, q3 = {};
        for (int j = 0; j < D; ++j)
            for (int i = -R; i <= R; ++i) {
                const float* w = wr[j] + x + i;
                const Lanes a0 = loadLanes(w), a1 = loadLanes(w + kLanes), a2 = loadLanes(w + 2 * kLanes),
                            a3 = loadLanes(w + 3 * kLanes);
                s0 += a0;
                q0 += a0 * a0;
                s1 += a1;
                q1 += a1 * a1;
                s2 += a2;
                q2 += a2 * a2;
                s3 += a3;
                q3 += a3 * a3;
            }
        storeLanes(sa + x, s0);
        storeLanes(sa + x + kLanes, s1);
        storeLanes(sa + x + 2 * kLanes, s2);
        storeLanes(sa + x + 3 * kLanes, s3);
        storeLanes(saa + x, q0);
        storeLanes(saa + x + kLanes, q1);
        storeLanes(saa + x + 2 * kLanes, q2);
        storeLanes(saa + x + 3 * kLanes, q3);
    }
    for (; x + kLanes <= n; x += kLanes) {
        Lanes s0 = {}, q0 = {};
        for (int j = 0; j < D; ++j)
            for (int i = -R; i <= R; ++i) {
                const Lanes a = loadLanes(wr[j] + x + i);
                s0 += a;
                q0 += a * a;
            }
        storeLanes(sa + x, s0);
        storeLanes(saa + x, q0);
    }
    for (; x < n; ++x) {
        float s0 = 0.f, q0 = 0.f;
        for (int j = 0; j < D; ++j)
            for (int i = -R; i <= R; ++i) {
                const float a = wr[j][x + i];
                s0 += a;
                q0 += a * a;
            }
        sa[x] = s0;
        saa[x] = q0;
    }
    return true;
}

// The cross sums of the five offsets centre, +x, +y, -x, -y into the five
// lines of n from cross, and the target's sums, for [xs, xe) of row y, when
// every row they read lies inside W and T: one pass over the window, each
// target sample loaded once for the five products, every sum added in the
// order crossSums adds it. False, with nothing written, otherwise.
template <int R>
__attribute__((always_inline)) inline bool fiveCrossSumsInside(const View<float>& W, const View<float>& T, int k, int y,
                                                               int xs, int xe, float* cross, float* sb, float* sbb)
{
    constexpr int D = 2 * R + 1;
    const int n = xe - xs;
    if (n <= 0)
        return true;
    // W's rows y - R - 1 .. y + R + 1 over [xs - R - 1, xe + R + 1), T's
    // rows y - R .. y + R over [xs - R, xe + R).
    const float* wr[D + 2];
    const float* tr[D];
    for (int j = 0; j < D + 2; ++j) {
        const int yw = y + j - R - 1;
        if (k >= W.n || !W.contains(xs - R - 1, yw) || !W.contains(xe + R, yw))
            return false;
        wr[j] = W.row(yw, k) + xs;
    }
    for (int j = 0; j < D; ++j) {
        const int yt = y + j - R;
        if (!T.contains(xs - R, yt) || !T.contains(xe - 1 + R, yt))
            return false;
        tr[j] = T.row(yt, 0) + xs;
    }
    float *c0 = cross, *c1 = cross + n, *c2 = cross + 2 * n, *c3 = cross + 3 * n, *c4 = cross + 4 * n;
    int x = 0;
    for (; x + kLanes <= n; x += kLanes) {
        Lanes a0 = {}, a1 = {}, a2 = {}, a3 = {}, a4 = {}, b = {}, bb = {};
        for (int j = 0; j < D; ++j) {
            const float *up = wr[j] + x, *at = wr[j + 1] + x, *down = wr[j + 2] + x, *t = tr[j] + x;
            for (int i = -R; i <= R; ++i) {
                const Lanes bv = loadLanes(t + i);
                b += bv;
                bb += bv * bv;
                a0 += loadLanes(at + i) * bv;
                a1 += loadLanes(at + i + 1) * bv;
                a2 += loadLanes(down + i) * bv;
                a3 += loadLanes(at + i - 1) * bv;
                a4 += loadLanes(up + i) * bv;
            }
        }
        storeLanes(c0 + x, a0);
        storeLanes(c1 + x, a1);
        storeLanes(c2 + x, a2);
        storeLanes(c3 + x, a3);
        storeLanes(c4 + x, a4);
        storeLanes(sb + x, b);
        storeLanes(sbb + x, bb);
    }
    for (; x < n; ++x) {
        float a0 = 0.f, a1 = 0.f, a2 = 0.f, a3 = 0.f, a4 = 0.f, b = 0.f, bb = 0.f;
        for (int j = 0; j < D; ++j) {
            const float *up = wr[j] + x, *at = wr[j + 1] + x, *down = wr[j + 2] + x, *t = tr[j] + x;
            for (int i = -R; i <= R; ++i) {
                const float bv = t[i];
                b += bv;
                bb += bv * bv;
                a0 += at[i] * bv;
                a1 += at[i + 1] * bv;
                a2 += down[i] * bv;
                a3 += at[i - 1] * bv;
                a4 += up[i] * bv;
            }
        }
        c0[x] = a0;
        c1[x] = a1;
        c2[x] = a2;
        c3[x] = a3;
        c4[x] = a4;
        sb[x] = b;
        sbb[x] = bb;
    }
    return true;
}

// The cross sums W T of offset (dx, dy) for [xs, xe) of row y; with sb,
// also the target's sums of T and T^2.
template <int R>
inline bool crossSumsInside(const View<float>& W, const View<float>& T, int k, int dx, int dy, int y, int xs, int xe,
                            float* sab, float* sb, float* sbb);

QN_MOTION_CLONES
void crossSums(const View<float>& W, const View<float>& T, int k, int r, int dx, int dy, int y, int xs, int xe,
               float* sab, float* sb, float* sbb)
{
    if (r == 2 && crossSumsInside<2>(W, T, k, dx, dy, y, xs, xe, sab, sb, sbb))
        return;
    const int n = xe - xs;
    for (int x = 0; x < n; ++x)
        sab[x] = 0.f;
    if (sb)
        for (int x = 0; x < n; ++x)
            sb[x] = sbb[x] = 0.f;
    for (int j = -r; j <= r; ++j) {
        const float* wr = Cpu::rowAlongX(W, y + j + dy, k, xs, xe, dx - r, dx + r, Edge::Clamped, 0) + xs;
        const float* tr = Cpu::rowAlongX(T, y + j, 0, xs, xe, -r, r, Edge::Clamped, 1) + xs;
        for (int i = -r; i <= r; ++i) {
            const float* wi = wr + i + dx;
            const float* ti = tr + i;
            if (sb) {
#pragma GCC ivdep
                for (int x = 0; x < n; ++x) {
                    const float bv = ti[x];
                    sb[x] += bv;
                    sbb[x] += bv * bv;
                    sab[x] += wi[x] * bv;
                }
            } else {
#pragma GCC ivdep
                for (int x = 0; x < n; ++x)
                    sab[x] += wi[x] * ti[x];
            }
        }
    }
}

// crossSums of the radius R when every row it reads lies inside W and T:
// each pixel's sums stay in registers over the window, added in the same
// order. False, with nothing written, when a row would need its edges.
template <int R>
inline bool crossSumsInside(const View<float>& W, const View<float>& T, int k, int dx, int dy, int y, int xs, int xe,
                            float* sab, float* sb, float* sbb)
{
    constexpr int D = 2 * R + 1;
    const int n = xe - xs;
    if (n <= 0)
        return true;
    const float* wr[D];
    const float* tr[D];
    for (int j = 0; j < D; ++j) {
        const int yw = y + j - R + dy, yt = y + j - R;
        if (k >= W.n || !W.contains(xs + dx - R, yw) || !W.contains(xe - 1 + dx + R, yw) || !T.contains(xs - R, yt) ||
            !T.contains(xe - 1 + R, yt))
            return false;
        wr[j] = W.row(yw, k) + xs + dx;
        tr[j] = T.row(yt, 0) + xs;
    }
    // Eight pixels a step, then one.
    int x = 0;
    if (sb) {
        for (; x + 8 <= n; x += 8) {
            Lanes a = {}, b = {}, bb = {};
            for (int j = 0; j < D; ++j)
                for (int i = -R; i <= R; ++i) {
                    const Lanes bv = loadLanes(tr[j] + x + i);
                    b += bv;
                    bb += bv * bv;
                    a += loadLanes(wr[j] + x + i) * bv;
                }
            storeLanes(sab + x, a);
            storeLanes(sb + x, b);
            storeLanes(sbb + x, bb);
        }
        for (; x < n; ++x) {
            float a = 0.f, b = 0.f, bb = 0.f;
            for (int j = 0; j < D; ++j)
                for (int i = -R; i <= R; ++i) {
                    const float bv = tr[j][x + i];
                    b += bv;
                    bb += bv * bv;
                    a += wr[j][x + i] * bv;
                }
            sab[x] = a;
            sb[x] = b;
            sbb[x] = bb;
        }
    } else {
        for (; x + 8 <= n; x += 8) {
            Lanes a = {};
            for (int j = 0; j < D; ++j)
                for (int i = -R; i <= R; ++i)
                    a += loadLanes(wr[j] + x + i) * loadLanes(tr[j] + x + i);
            storeLanes(sab + x, a);
        }
        for (; x < n; ++x) {
            float a = 0.f;
            for (int j = 0; j < D; ++j)
                for (int i = -R; i <= R; ++i)
                    a += wr[j][x + i] * tr[j][x + i];
            sab[x] = a;
        }
    }
    return true;
}

// fiveCrossSumsInside of the radius 2 (the users' radius); false for any other.
QN_MOTION_CLONES
bool fiveCrossSums(const View<float>& W, const View<float>& T, int k, int r, int y, int xs, int xe, float* cross,
                   float* sb, float* sbb)
{
    return r == 2 && fiveCrossSumsInside<2>(W, T, k, y, xs, xe, cross, sb, sbb);
}

// The least variance whose texture exponent is below -18, found on the
// exponent itself: it falls as the variance grows (a square root, a negative
// scale, a division, each monotone under rounding), so every variance from
// this one on has confidence 1 exactly.
float saturatedVariance()
{
    static const float least = [] {
        auto floatOf = [](std::uint32_t bits) {
            float v;
            std::memcpy(&v, &bits, sizeof v);
            return v;
        };
        // Over the non-negative floats, whose order is their bits'; the
        // exponent of 0 is -0, of infinity -infinity.
        std::uint32_t lo = 0, hi = 0x7f800000u;
        while (lo < hi) {
            const std::uint32_t mid = lo + (hi - lo) / 2;
            if (textureExponent(floatOf(mid)) < kSaturatedExponent)
                hi = mid;
            else
                lo = mid + 1;
        }
        return floatOf(lo);
    }();
    return least;
}

// confidenceOf(textureExponent(vb)) over the whole steps of vb[0, n) into
// w; returns where it stopped. Steps of variances from saturatedVariance
// on take 1 without the exponent; a step with an exponent outside [-18, 0]
// (there are none but NaN and above 0, which the sums do not give) takes
// confidenceOf.
__attribute__((target("avx2"))) int confidenceRowWide(const float* vb, float* w, int n)
{
    const __m256 floor = _mm256_set1_ps(kSaturatedExponent), unit = _mm256_set1_ps(1.f), top = _mm256_setzero_ps();
    const __m256 saturating = _mm256_set1_ps(saturatedVariance());
    const __m256 scale = _mm256_set1_ps(kTextureScale), divisor = _mm256_set1_ps(kTextureSigma * kTextureSigma);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 variance = _mm256_loadu_ps(vb + i);
        if (_mm256_movemask_ps(_mm256_cmp_ps(variance, saturating, _CMP_GE_OQ)) == 0xff) {
            _mm256_storeu_ps(w + i, unit);
            continue;
        }
        const __m256 v = _mm256_div_ps(_mm256_mul_ps(scale, _mm256_sqrt_ps(variance)), divisor);
        const __m256 saturated = _mm256_cmp_ps(v, floor, _CMP_LT_OQ);
        const __m256 inside = _mm256_and_ps(_mm256_cmp_ps(v, floor, _CMP_GE_OQ), _mm256_cmp_ps(v, top, _CMP_LE_OQ));
        if (_mm256_movemask_ps(_mm256_or_ps(saturated, inside)) != 0xff) {
            for (int j = i; j < i + 8; ++j)
                w[j] = confidenceOf(textureExponent(vb[j]));
            continue;
        }
        _mm256_storeu_ps(w + i, _mm256_blendv_ps(_mm256_sub_ps(unit, expWide(v)), unit, saturated));
    }
    return i;
}

// The models of the n pixels from xs of one row: writeModel of the five
// window costs, in straight passes so that all but the exponentials
// vectorise. Sums: the rolling rows of the warped image above, at and below
// the row (m wide, from xs - 1), the cross sums (five lines of n) and the
// target's sums; the passes leave the costs, the target variance and the
// texture weight in the cross and target lines.
QN_MOTION_CLONES
void modelRow(float inv, const float* above, const float* at, const float* below, int m, int n, float* cross, float* sb,
              float* sbb, int xs, float* a0, float* a1, float* b0, float* b1, const float* m0, const float* m1)
{
    // Centre, +x, +y, -x, -y: their cross sums and warped sums.
    float *c0 = cross, *c1 = cross + n, *c2 = cross + 2 * n, *c3 = cross + 3 * n, *c4 = cross + 4 * n;
    const float *s0 = at + 1, *s1 = at + 2, *s2 = below + 1, *s3 = at, *s4 = above + 1;
#pragma GCC ivdep
    for (int i = 0; i < n; ++i) {
        float vb = 0.f, unused = 0.f;
        const float b = sb[i], bb = sbb[i];
        c0[i] = windowCost(inv, s0[i], b, s0[m + i], bb, c0[i], vb);
        c1[i] = windowCost(inv, s1[i], b, s1[m + i], bb, c1[i], unused);
        c2[i] = windowCost(inv, s2[i], b, s2[m + i], bb, c2[i], unused);
        c3[i] = windowCost(inv, s3[i], b, s3[m + i], bb, c3[i], unused);
        c4[i] = windowCost(inv, s4[i], b, s4[m + i], bb, c4[i], unused);
        sb[i] = vb;
    }
    const int from = wideRows() ? confidenceRowWide(sb, sbb, n) : 0;
    for (int i = from; i < n; ++i)
        sbb[i] = textureExponent(sb[i]);
    for (int i = from; i < n; ++i)
        sbb[i] = confidenceOf(sbb[i]);
#pragma GCC ivdep
    for (int i = 0; i < n; ++i) {
        const int x = xs + i;
        const float w = sbb[i];
        const float gx = 0.5f * (c1[i] - c3[i]) * w, gy = 0.5f * (c2[i] - c4[i]) * w;
        const float hx = maxOf((c1[i] + c3[i] - 2.f * c0[i]) * w, kMinimumCurvature);
        const float hy = maxOf((c2[i] + c4[i] - 2.f * c0[i]) * w, kMinimumCurvature);
        a0[x] = hx;
        a1[x] = hy;
        b0[x] = hx * m0[x] - gx;
        b1[x] = hy * m1[x] - gy;
    }
}

// The cross sums of the offsets centre, +x, +y, -x, -y (five lines of n =
// xe - xs from cross) and the target's sums, for [xs, xe) of row y.
void rowCrossSums(const View<float>& W, const View<float>& T, int k, int r, int y, int xs, int xe, float* cross,
                  float* sb, float* sbb)
{
    if (fiveCrossSums(W, T, k, r, y, xs, xe, cross, sb, sbb))
        return;
    static const int kOffsets[5][2] = {{0, 0}, {1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    const int n = xe - xs;
    for (int d = 0; d < 5; ++d)
        crossSums(W, T, k, r, kOffsets[d][0], kOffsets[d][1], y, xs, xe, cross + n * d, d == 0 ? sb : nullptr, sbb);
}

// The plain term's models of [xs, xe) of row y, each from its own sums
// (lines: scratch of at least 13 (xe - xs) + 12 samples).
void plainModels(const View<float>& W, const View<float>& T, const View<float>& M, const View<float>& A,
                 const View<float>& B, int k, int r, int y, int xs, int xe, float* lines)
{
    const int n = xe - xs, m = n + 2;
    float *above = lines, *at = lines + 2 * m, *below = lines + 4 * m, *cross = lines + 6 * m;
    warpedSums(W, k, r, y - 1, xs - 1, xe + 1, above, above + m);
    warpedSums(W, k, r, y, xs - 1, xe + 1, at, at + m);
    warpedSums(W, k, r, y + 1, xs - 1, xe + 1, below, below + m);
    float *sb = cross + 5 * n, *sbb = cross + 6 * n;
    rowCrossSums(W, T, k, r, y, xs, xe, cross, sb, sbb);
    modelRow(1.f / static_cast<float>((2 * r + 1) * (2 * r + 1)), above, at, below, m, n, cross, sb, sbb, xs,
             A.row(y, 2 * k), A.row(y, 2 * k + 1), B.row(y, 2 * k), B.row(y, 2 * k + 1), M.row(y, 2 * k),
             M.row(y, 2 * k + 1));
}

// Images: W (field k's warped image in channel k), T (channel 0), M, A, B.
struct DataTerm {
    static constexpr Gran gran = Gran::PerPixel;
    // Five window sums of (2r + 1)^2 products per pixel, the heaviest step of
    // a level: coarse levels too go to the pool. A band re-sums two rows of the
    // warped image, so bands of two rows and more.
    static constexpr int cost = 8;
    static constexpr int domain = 3;
    static constexpr unsigned writes = (1u << 3) | (1u << 4);
    struct P {
        std::int32_t radius = 3;
        std::int32_t field = 0;
    };
    static constexpr Cpu::ParamDecl params[] = {QIR_PARAM_NAMED(P, radius, Params::kRadius),
                                                QIR_PARAM_NAMED(P, field, Params::kField)};

    static void run(const P& p, const Bound& b, const Band& band)
    {
        const View<float> W = b.view(0), T = b.view(1), M = b.view(2), A = b.view(3), B = b.view(4);
        const int r = std::max(0, p.radius), k = p.field == 1 ? 1 : 0;
        const Interior in = interiorOf(A, band, r);
        const int n = std::max(0, in.xe - in.xs), m = n + 2;
        const float inv = 1.f / static_cast<float>((2 * r + 1) * (2 * r + 1));
        // The sums of the warped image alone at an offset are the centre's
        // sums of a neighbour: three rows of them, one pixel wider on each
        // side, roll down the band. Only the cross sums depend on the offset.
        float* lines = Cpu::scratch(static_cast<std::size_t>(6 * m + 7 * n + 1), 2);
        float* const cross = lines + 6 * m;
        float *sb = cross + 5 * n, *sbb = cross + 6 * n;
        auto ring = [&](int yy) { return lines + 2 * m * (((yy % 3) + 3) % 3); };
        int last = band.y0 - 3;
        for (int y = band.y0; y < band.y1; ++y) {
            if (!in.beginRow(A, B, k, r, y, band))
                continue;
            for (int yy = std::max(y - 1, last + 1); yy <= y + 1; ++yy)
                warpedSums(W, k, r, yy, in.xs - 1, in.xe + 1, ring(yy), ring(yy) + m);
            last = y + 1;
            rowCrossSums(W, T, k, r, y, in.xs, in.xe, cross, sb, sbb);
            float *a0 = A.row(y, 2 * k), *a1 = A.row(y, 2 * k + 1), *b0 = B.row(y, 2 * k), *b1 = B.row(y, 2 * k + 1);
            const float *m0 = M.row(y, 2 * k), *m1 = M.row(y, 2 * k + 1);
            modelRow(inv, ring(y - 1), ring(y), ring(y + 1), m, n, cross, sb, sbb, in.xs, a0, a1, b0, b1, m0, m1);
        }
    }
};

// Images: W, WM (warped masks, channel k), T, TM (channel 0), M, A, B.
struct MaskedDataTerm {
    static constexpr Gran gran = Gran::PerPixel;
    // As the plain data term.
    static constexpr int cost = 8;
    static constexpr int domain = 5;
    static constexpr unsigned writes = (1u << 5) | (1u << 6);
    struct P {
        std::int32_t radius = 3;
        std::int32_t field = 0;
        float minimumFraction = 0.7f;
    };
    static constexpr Cpu::ParamDecl params[] = {QIR_PARAM_NAMED(P, radius, Params::kRadius),
                                                QIR_PARAM_NAMED(P, field, Params::kField),
                                                QIR_PARAM_NAMED(P, minimumFraction, Params::kMinimumFraction)};

    static void run(const P& p, const Bound& b, const Band& band)
    {
        const View<float> W = b.view(0), WM = b.view(1), T = b.view(2), TM = b.view(3), M = b.view(4), A = b.view(5),
                          B = b.view(6);
        const int r = std::max(0, p.radius), k = p.field == 1 ? 1 : 0;
        const int windowSize = (2 * r + 1) * (2 * r + 1);
        const float minimumCount =
            static_cast<float>(static_cast<int>(static_cast<float>(windowSize) * p.minimumFraction));
        const Interior in = interiorOf(A, band, r);
        const int n = std::max(0, in.xe - in.xs);
        float* lines = Cpu::scratch(static_cast<std::size_t>(6 * n * 5 + 13 * n + 13), 2);
        float* const plainLines = lines + 30 * n;
        thread_local MaskedRows rows;
        thread_local std::vector<int> invalid;
        for (int y = band.y0; y < band.y1; ++y) {
            if (!in.beginRow(A, B, k, r, y, band))
                continue;
            rows.load(W, WM, T, TM, k, r, y, in.xs, in.xe);
            // Where every sample of a pixel's windows is valid in both masks,
            // each masked sum is the plain sum (same samples, same order; a
            // count of N and the same target variance at every offset), so
            // the plain term's passes give its model. invalid[c]: the columns
            // before in.xs - r - 1 + c with an invalid sample.
            const int first = in.xs - r - 1, columns = n + 2 * r + 2;
            invalid.assign(static_cast<std::size_t>(columns + 1), 0);
            for (int c = 0; c < columns; ++c) {
                const int x = first + c;
                bool valid = true;
                for (int j = 0; j < 2 * r + 3 && valid; ++j)
                    valid = rows.wm[static_cast<std::size_t>(j)][x] > 0.9f;
                if (x >= in.xs - r && x < in.xe + r)
                    for (int j = 1; j < 2 * r + 2 && valid; ++j)
                        valid = rows.tm[static_cast<std::size_t>(j)][x] > 0.9f;
                invalid[static_cast<std::size_t>(c + 1)] = invalid[static_cast<std::size_t>(c)] + (valid ? 0 : 1);
            }
            // Pixel i's windows reach the columns c = i .. i + 2r + 2.
            auto clean = [&](int i) {
                return invalid[static_cast<std::size_t>(i + 2 * r + 3)] == invalid[static_cast<std::size_t>(i)];
            };
            for (int i = 0; i < n;) {
                const bool plain = clean(i);
                int e = i + 1;
                while (e < n && clean(e) == plain)
                    ++e;
                if (plain)
                    plainModels(W, T, M, A, B, k, r, y, in.xs + i, in.xs + e, plainLines);
                else
                    maskedModels(rows, M, A, B, k, r, y, in.xs, n, i, e, minimumCount, lines);
                i = e;
            }
        }
    }

    // The masked models of the pixels [i, e) from in.xs of row y; lines holds
    // the sums of the five offsets, six lines of n each.
    static void maskedModels(const MaskedRows& rows, const View<float>& M, const View<float>& A, const View<float>& B,
                             int k, int r, int y, int xs, int n, int i0, int i1, float minimumCount, float* lines)
    {
        static const int kOffsets[5][2] = {{0, -1}, {-1, 0}, {0, 0}, {1, 0}, {0, 1}};
        for (int d = 0; d < 5; ++d) {
            const WindowSums s = sumsIn(lines + 6 * n * d, n);
            accumulate(rows, r, kOffsets[d][0], kOffsets[d][1], xs + i0, xs + i1,
                       WindowSums{s.sa + i0, s.sb + i0, s.saa + i0, s.sbb + i0, s.sab + i0, s.count + i0});
        }
        float *a0 = A.row(y, 2 * k), *a1 = A.row(y, 2 * k + 1), *b0 = B.row(y, 2 * k), *b1 = B.row(y, 2 * k + 1);
        const float *m0 = M.row(y, 2 * k), *m1 = M.row(y, 2 * k + 1);
        for (int i = i0; i < i1; ++i) {
            float cost[5], vbFirst = 0.f;
            bool valid = true;
            for (int d = 0; d < 5 && valid; ++d) {
                const WindowSums s = sumsIn(lines + 6 * n * d, n);
                if (s.count[i] < minimumCount) {
                    valid = false;
                    break;
                }
                const float inv = 1.f / maxOf(s.count[i], 1.f);
                float vb = 0.f;
                cost[d] = windowCost(inv, s.sa[i], s.sb[i], s.saa[i], s.sbb[i], s.sab[i], vb);
                if (d == 0)
                    vbFirst = vb;
            }
            const int x = xs + i;
            if (!valid) {
                a0[x] = a1[x] = b0[x] = b1[x] = 0.f;
                continue;
            }
            // Reorder into centre, +x, +y, -x, -y.
            const float c[5] = {cost[2], cost[3], cost[4], cost[1], cost[0]};
            writeModel(a0, a1, b0, b1, m0, m1, x, c, vbFirst);
        }
    }
};

const Combos kPairWarpCombos = Combos::of(
    {{"1f", "1f", "4f", "2f"}, {"1f", "1f", "4f", "4f"}, {"4f", "4f", "4f", "2f"}, {"4f", "4f", "4f", "4f"}});
const Combos kDataTermCombos = Combos::of({{"2f", "1f", "4f", "4f", "4f"},
                                           {"2f", "4f", "4f", "4f", "4f"},
                                           {"4f", "1f", "4f", "4f", "4f"},
                                           {"4f", "4f", "4f", "4f", "4f"}});
const Combos kMaskedDataTermCombos = Combos::of({{"2f", "2f", "1f", "1f", "4f", "4f", "4f"},
                                                 {"2f", "2f", "4f", "1f", "4f", "4f", "4f"},
                                                 {"4f", "2f", "1f", "1f", "4f", "4f", "4f"},
                                                 {"4f", "2f", "4f", "1f", "4f", "4f", "4f"}});

} // namespace

QN_KERNEL(PairWarp, kPairWarp, 12010, "a129f60c1ff1d178f633dc7779821c7b30fe555f99e278a44d6deb3e11d198db",
          kPairWarpCombos);
QN_KERNEL(DataTerm, kDataTerm, 12020, "608517e73dc45b613003b04a9dbb454a90095bbeb2e77cb447b123df0ca54e7e",
          kDataTermCombos);
QN_KERNEL(MaskedDataTerm, kMaskedDataTerm, 12030, "b4e137d64c39436a164fff5ddfac5d95a2ccb860208dde0cb4d2c9b29d50930e",
          kMaskedDataTermCombos);

} // namespace MotionKernels
} // namespace Qir
