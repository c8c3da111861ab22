// The joint steps of the two-field solvers on the image plane: dual with
// the refresh of the opposite flow, primal with visibility weights and
// forward-backward consistency (the lat-long sphere's are LatLongKernels.cpp).

#include <cmath>
#include <cstdint>

#include "Motion/qirMotionKernels.h"
#include "PluginBase/qirKernelRegistration.h"
#include "KernelMath.h"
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

// Images: motion (clamped reads), oppositeFlow (written), px, py.
struct JointDual {
    static constexpr Gran gran = Gran::PerPixel;
    // Four channels and two warps per pixel: bands of a few rows keep every worker busy.
    static constexpr int cost = 4;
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
            for (int y = band.y0; y < band.y1; ++y)
                rows(p.sigma, u, opp, px, py, y, band.x0, band.x1);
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

    // Row y over [x0, x1) inside every box: the same sums as the pixel path,
    // the dual update as straight loops and each warp's weights found once
    // for the two channels it carries.
    static void rows(float sigma, const View<float>& u, const View<float>& opp, const View<float>& px,
                     const View<float>& py, int y, int x0, int x1)
    {
        const int below = y + 1 < u.y1 ? y + 1 : y;
        // The last column's right neighbour is itself (clamped), so its gx is 0.
        const int inner = x1 < u.x1 ? x1 : x1 - 1;
        for (int k = 0; k < 4; ++k) {
            const float *m = u.row(y, k), *d = u.row(below, k);
            float *P = px.row(y, k), *R = py.row(y, k);
#pragma GCC ivdep
            for (int x = x0; x < inner; ++x) {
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
        refreshRow(u, opp, y, x0, x1, 0, 2);
        refreshRow(u, opp, y, x0, x1, 2, 0);
    }

    // Channels c and c + 1 of oppositeFlow over [x0, x1) of row y: channels s
    // and s + 1 of u where the field of channels c and c + 1 points, as
    // bilinearClamped samples each. One field at a time, so that the loop
    // keeps its few pointers and bounds in registers.
    static void refreshRow(const View<float>& u, const View<float>& opp, int y, int x0, int x1, int c, int s)
    {
        const float fy = static_cast<float>(y);
        const float *dx = u.row(y, c), *dy = u.row(y, c + 1);
        float *first = opp.row(y, c), *second = opp.row(y, c + 1);
        // Sample (x, y) of channel s at first[y * rs + x], of s + 1 at second[...].
        const float* const p = u.base - u.x0 - u.y0 * u.rs + s * u.ks;
        const float* const q = p + u.ks;
        const std::ptrdiff_t rs = u.rs;
        const int ux0 = u.x0, ux1 = u.x1 - 1, uy0 = u.y0, uy1 = u.y1 - 1;
        auto clampTo = [](int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); };
        for (int x = x0; x < x1; ++x) {
            const float sx = static_cast<float>(x) + dx[x], sy = fy + dy[x];
            const float fx = floorOf(sx), fyy = floorOf(sy);
            const int ix = static_cast<int>(fx), iy = static_cast<int>(fyy);
            const float ax = sx - fx, ay = sy - fyy;
            const std::ptrdiff_t ra = clampTo(iy, uy0, uy1) * rs, rb = clampTo(iy + 1, uy0, uy1) * rs;
            const int xa = clampTo(ix, ux0, ux1), xb = clampTo(ix + 1, ux0, ux1);
            first[x] = (1.f - ay) * ((1.f - ax) * p[ra + xa] + ax * p[ra + xb]) +
                       ay * ((1.f - ax) * p[rb + xa] + ax * p[rb + xb]);
            second[x] = (1.f - ay) * ((1.f - ax) * q[ra + xa] + ax * q[ra + xb]) +
                        ay * ((1.f - ax) * q[rb + xa] + ax * q[rb + xb]);
        }
    }
};

// Images: px, py, A, b, occlusions (2 channels, 1 = visible), oppositeFlow,
// motion (read-write).
struct JointPrimal {
    static constexpr Gran gran = Gran::PerPixel;
    // Four channels per pixel.
    static constexpr int cost = 4;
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
        float* const lines = Cpu::scratch(static_cast<std::size_t>(3 * n), 2);
        float *w0 = lines, *w2 = lines + n, *div = lines + 2 * n;
        // Locals: the stores into the rows could otherwise alias them.
        const float tau = p.tau, lambda = p.lambda, alpha = p.alpha, theta = p.theta;
        for (int y = band.y0; y < band.y1; ++y) {
            const float *u0 = u.row(y, 0), *u1 = u.row(y, 1), *u2 = u.row(y, 2), *u3 = u.row(y, 3);
            const float *o0 = o.row(y, 0), *o1 = o.row(y, 1);
            const float fy = static_cast<float>(y);
            for (int i = 0; i < n; ++i) {
                const int x = band.x0 + i;
                const float fx = static_cast<float>(x);
                // Partners by truncation toward zero: -0.5 becomes 0, -1 stays -1.
                const int fwx = static_cast<int>(fx + u0[x]), fwy = static_cast<int>(fy + u1[x]);
                const int bwx = static_cast<int>(fx + u2[x]), bwy = static_cast<int>(fy + u3[x]);
                w0[i] = u.contains(fwx, fwy) ? o0[x] * (o.contains(fwx, fwy) ? o.row(fwy, 1)[fwx] : 0.f) : 0.f;
                w2[i] = u.contains(bwx, bwy) ? o1[x] * (o.contains(bwx, bwy) ? o.row(bwy, 0)[bwx] : 0.f) : 0.f;
            }
            for (int k = 0; k < 4; ++k) {
                divergenceRow(px, py, y, k, band.x0, band.x1, div);
                const float* w = k < 2 ? w0 : w2;
                const float *a = A.row(y, k) + band.x0, *bb = B.row(y, k) + band.x0, *q = Q.row(y, k) + band.x0;
                float* uk = u.row(y, k) + band.x0;
#pragma GCC ivdep
                for (int i = 0; i < n; ++i) {
                    const float old = uk[i];
                    const float up = (old + tau * (div[i] + w[i] * (lambda * bb[i] - alpha * q[i]))) /
                                     (1.f + tau * w[i] * (lambda * a[i] + alpha));
                    uk[i] = up + theta * (up - old);
                }
            }
        }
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

QN_KERNEL(JointDual, kJointDual, 12090, "a70322c27277994ca753bd25f517684769e0d34a9cefa3a423e95ee9cbc2c32d",
          kDualCombos);
QN_KERNEL(JointPrimal, kJointPrimal, 12100, "c62826f3755794966378159874499b9c45098c16b9ba1ea55270c1080d271e3a",
          kPrimalCombos);

} // namespace MotionKernels
} // namespace Qir
