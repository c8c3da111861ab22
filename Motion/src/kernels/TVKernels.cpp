// The primal-dual steps of the TV solvers: the dual step (shared by the TV
// family), the TV primal step and its form with occlusion weights.

#include <cmath>
#include <cstdint>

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

// The TV dual step over a band, channel by channel.
QN_MOTION_CLONES
void tvDualRows(float sigma, const View<float>& u, const View<float>& px, const View<float>& py, const Band& band)
{
    // The choice is read once and holds for the whole band; either way the results have the same
    // bits.
    const bool wide = wideRows();
    for (int c = band.c0; c < band.c1; ++c) {
        // Channels of the band that u does not have are left untouched in px and py.
        if (c >= u.n)
            break;
        for (int y = band.y0; y < band.y1; ++y) {
            // On the last row of u, y + 1 clamps back to y, so ud equals ur and the downward
            // difference is 0. The rows of px and py are taken without a clamp, so the band has to
            // lie inside both.
            const float* ur = u.row(u.clampY(y), c);
            const float* ud = u.row(u.clampY(y + 1), c);
            float *pxr = px.row(y, c), *pyr = py.row(y, c);
            // The fast run has both neighbours inside u; the rest clamps.
            const int xa = std::max(band.x0, u.x0), xb = std::min(band.x1, u.x1 - 1);
            // Adds sigma times the forward differences, then scales the pair back to length 1 at
            // most: (3, 4) has length 5 and becomes (0.6, 0.8), while (0.3, 0.4) is divided by 1
            // and stays.
            auto step = [&](int x, float here, float right, float down) {
                const float qx = pxr[x] + sigma * (right - here);
                const float qy = pyr[x] + sigma * (down - here);
                const float n = maxOf(std::sqrt(qx * qx + qy * qy), 1.f);
                pxr[x] = qx / n;
                pyr[x] = qy / n;
            };
            // Columns left of u's box. The bound by band.x1 matters when the band ends before u
            // begins, since xa then lies past the band.
            for (int x = band.x0; x < std::min(xa, band.x1); ++x)
                step(x, ur[u.clampX(x)], ur[u.clampX(x + 1)], ud[u.clampX(x)]);
            // Passing ur + 1 makes right[x] the sample ur[x + 1]. With u and the band both
            // spanning columns 0 to 99, xa is 0 and xb is 99: the wide form does 0 to 95, the
            // scalar loop 96 to 98, and the last loop column 99, whose right neighbour clamps to
            // itself.
            const int from = wide ? dualRowWide(pxr, pyr, ur, ur + 1, ud, sigma, xa, xb) : xa;
#pragma GCC ivdep
            for (int x = from; x < xb; ++x) {
                const float here = ur[x];
                const float qx = pxr[x] + sigma * (ur[x + 1] - here);
                const float qy = pyr[x] + sigma * (ud[x] - here);
                const float n = maxOf(std::sqrt(qx * qx + qy * qy), 1.f);
                pxr[x] = qx / n;
                pyr[x] = qy / n;
            }
            // Starting at the larger bound keeps a column from being stepped twice, which would
            // add its difference again because px and py are updated in place. For a band wholly
            // right of u, xb is below xa and this loop takes every column.
            for (int x = std::max(xb, xa); x < band.x1; ++x)
                step(x, ur[u.clampX(x)], ur[u.clampX(x + 1)], ud[u.clampX(x)]);
        }
    }
}

// Images: u (read, clamped neighbours), px, py (read-write); per channel.
struct TVDual {
    static constexpr Gran gran = Gran::PerComponent;
    // A square root and two divisions per sample.
    static constexpr int cost = 8;
    static constexpr int domain = 1;
    // Bits 1 and 2 match the view numbers of px and py in run; u, view 0, is only read.
    static constexpr unsigned writes = (1u << 1) | (1u << 2);
    struct P {
        float sigma = 0.25f;
    };
    static constexpr Cpu::ParamDecl params[] = {QIR_PARAM_NAMED(P, sigma, Params::kSigma)};

    static void run(const P& p, const Bound& b, const Band& band)
    {
        tvDualRows(p.sigma, b.view(0), b.view(1), b.view(2), band);
    }
};

// Divergence of (px, py) at (x, y) in channel c; reads outside give 0.
inline float divergence(const View<float>& px, const View<float>& py, int x, int y, int c)
{
    // Backward differences, the counterpart of the dual step's forward ones. At the first column
    // or row the missing neighbour counts as 0, so the sample itself remains.
    return px.constant(x, y, c) - px.constant(x - 1, y, c) + py.constant(x, y, c) - py.constant(x, y - 1, c);
}

inline bool pointsInside(const View<float>& u, float x, float y)
{
    // The box is half open: with x1 = 100, 99.9 is inside and 100 is not. A NaN fails all four
    // comparisons and so counts as inside, as it does in the row loop of TVPrimalStep.
    return !(x < static_cast<float>(u.x0) || x >= static_cast<float>(u.x1) || y < static_cast<float>(u.y0) ||
             y >= static_cast<float>(u.y1));
}

struct PrimalParams {
    float lambda = 50.f;
    float tau = 1.f;
    float theta = 1.f;
};

// The TV primal update of one pixel with data weights m (one per field).
// Occlusion weights o: null for the plain TV step.
inline void primalPixel(const PrimalParams& p, const View<float>& px, const View<float>& py, const View<float>& A,
                        const View<float>& B, const View<float>* o, const View<float>& u, int x, int y)
{
    // All four channels are copied before any is stored, since u is updated in place and the data
    // weights depend on channel pairs (0, 1) and (2, 3).
    float u0[4], a[4], bb[4];
    for (int c = 0; c < 4; ++c) {
        u0[c] = u.row(y, c)[x];
        a[c] = A.row(y, c)[x];
        bb[c] = B.row(y, c)[x];
    }
    const float fx = static_cast<float>(x), fy = static_cast<float>(y);
    float m0 = pointsInside(u, fx + u0[0], fy + u0[1]) ? 1.f : 0.f;
    float m2 = pointsInside(u, fx + u0[2], fy + u0[3]) ? 1.f : 0.f;
    // Occlusion only lowers the weight of a point that lands inside; one that lands outside keeps
    // weight 0 whatever o holds.
    if (o) {
        if (m0 != 0.f)
            m0 = 1.f - o->clamped(x, y, 0);
        if (m2 != 0.f)
            m2 = 1.f - o->clamped(x, y, 1);
    }
    const float m[4] = {m0, m0, m2, m2};
    for (int c = 0; c < 4; ++c) {
        const float div = divergence(px, py, x, y, c);
        // The data term is taken implicitly, at the new value. With u0 = 1, tau = 1, div = 0, m =
        // 1, lambda = 50, a = 1 and b = 2 this gives 101 / 51, about 1.98; with m = 0 it is just
        // u0 + tau * div.
        const float u1 = (u0[c] + p.tau * (div + m[c] * p.lambda * bb[c])) / (1.f + p.tau * p.lambda * m[c] * a[c]);
        // Over-relaxation: theta = 0 stores u1 itself, theta = 1 stores 2 * u1 - u0.
        u.row(y, c)[x] = u1 + p.theta * (u1 - u0[c]);
    }
}

// Images: px, py, A, b, u (read-write), four channels; with occlusion
// weights o (2 channels, 0 = visible) between b and u.
template <bool Occluded> struct TVPrimalStep {
    // Whole pixels, because each weight needs two channels of u as they were before this step.
    static constexpr Gran gran = Gran::PerPixel;
    // Four channels per pixel.
    static constexpr int cost = 4;
    using P = PrimalParams;
    static constexpr Cpu::ParamDecl params[] = {QIR_PARAM_NAMED(P, lambda, Params::kLambda),
                                                QIR_PARAM_NAMED(P, tau, Params::kTau),
                                                QIR_PARAM_NAMED(P, theta, Params::kTheta)};

    static void run(const P& p, const Bound& b, const Band& band)
    {
        const View<float> px = b.view(0), py = b.view(1), A = b.view(2), B = b.view(3), u = b.out();
        // The plain step has no o; view 0 merely fills the variable, and weights stays null.
        const View<float> o = b.view(Occluded ? 4 : 0);
        const View<float>* weights = Occluded ? &o : nullptr;
        // The row path indexes o without the clamped reads of primalPixel, so bands that are not
        // covered go pixel by pixel.
        if (!covers(px, band) || !covers(py, band) || (Occluded && !covers(o, band))) {
            Cpu::forEachPixel(band, [&](int x, int y) { primalPixel(p, px, py, A, B, weights, u, x, y); });
            return;
        }
        const int n = band.x1 - band.x0;
        float* const lines = Cpu::scratch(static_cast<std::size_t>(3 * n), 2);
        float *m0 = lines, *m2 = lines + n, *div = lines + 2 * n;
        // Locals: the stores into the rows could otherwise alias them.
        const float tau = p.tau, lambda = p.lambda, theta = p.theta;
        const float X1 = static_cast<float>(u.x0), X2 = static_cast<float>(u.x1);
        const float Y1 = static_cast<float>(u.y0), Y2 = static_cast<float>(u.y1);
        for (int y = band.y0; y < band.y1; ++y) {
            const float *u0 = u.row(y, 0) + band.x0, *u1 = u.row(y, 1) + band.x0;
            const float *u2 = u.row(y, 2) + band.x0, *u3 = u.row(y, 3) + band.x0;
            const float fy = static_cast<float>(y);
#pragma GCC ivdep
            // Both weights are worked out for the full row first, because the channel loop below
            // overwrites the displacements they are read from.
            for (int i = 0; i < n; ++i) {
                const float fx = static_cast<float>(band.x0 + i);
                const float ax = fx + u0[i], ay = fy + u1[i], bx = fx + u2[i], by = fy + u3[i];
                m0[i] = (ax < X1 || ax >= X2 || ay < Y1 || ay >= Y2) ? 0.f : 1.f;
                m2[i] = (bx < X1 || bx >= X2 || by < Y1 || by >= Y2) ? 0.f : 1.f;
            }
            if (Occluded) {
                const float *o0 = o.row(y, 0) + band.x0, *o1 = o.row(y, 1) + band.x0;
                for (int i = 0; i < n; ++i) {
                    m0[i] = m0[i] != 0.f ? 1.f - o0[i] : 0.f;
                    m2[i] = m2[i] != 0.f ? 1.f - o1[i] : 0.f;
                }
            }
            for (int c = 0; c < 4; ++c) {
                // The div line is refilled for each channel, while m0 and m2 serve the whole row.
                divergenceRow(px, py, y, c, band.x0, band.x1, div);
                const float* m = c < 2 ? m0 : m2;
                const float *a = A.row(y, c) + band.x0, *bb = B.row(y, c) + band.x0;
                float* uc = u.row(y, c) + band.x0;
#pragma GCC ivdep
                for (int i = 0; i < n; ++i) {
                    const float old = uc[i];
                    // The same expression as in primalPixel, in the same order; a change to one
                    // belongs in the other.
                    const float u1n =
                        (old + tau * (div[i] + m[i] * lambda * bb[i])) / (1.f + tau * lambda * m[i] * a[i]);
                    uc[i] = u1n + theta * (u1n - old);
                }
            }
        }
    }
};
using TVPrimal = TVPrimalStep<false>;
using TVPrimalOccluded = TVPrimalStep<true>;

const Combos kPrimalCombos = Combos::of({{"4f", "4f", "4f", "4f", "4f"}});
// The two-channel o sits fifth, matching view 4 in run, and u stays last.
const Combos kPrimalOccludedCombos = Combos::of({{"4f", "4f", "4f", "4f", "2f", "4f"}});

} // namespace

QN_KERNEL(TVDual, kTVDual, 12040, "3f78e62abf4b3a258abf35904b521717334a024e93cececc0b5baa710d31daaf", Combos::same(3));
QN_KERNEL(TVPrimal, kTVPrimal, 12050, "52afd97bdf7c4b1d429711f5db4addc02b983cd91e2a4b968cd94b639dc4849e",
          kPrimalCombos);
QN_KERNEL(TVPrimalOccluded, kTVPrimalOccluded, 12060,
          "7b6f1579ac3055ca156004326a031885a5dc83bf571c8fd845c3119a6747eeb1", kPrimalOccludedCombos);

} // namespace MotionKernels
} // namespace Qir
