// The primal-dual steps of the TV solvers: the dual step (shared by the TV
// family), the TV primal step and its form with occlusion weights.

#include <cmath>
#include <cstdint>

#include "Motion/qirMotionKernels.h"
#include "PluginBase/qirKernelRegistration.h"
#include "Qir/CpuKernel.h"

namespace Qir {
namespace MotionKernels {

#define QN_MOTION_ID_TV_DUAL "3f78e62abf4b3a258abf35904b521717334a024e93cececc0b5baa710d31daaf"
#define QN_MOTION_ID_TV_PRIMAL "52afd97bdf7c4b1d429711f5db4addc02b983cd91e2a4b968cd94b639dc4849e"
#define QN_MOTION_ID_TV_PRIMAL_OCCLUDED "7b6f1579ac3055ca156004326a031885a5dc83bf571c8fd845c3119a6747eeb1"

const Compute::ProgramSource kTVDual(nullptr, 0, 0, QN_MOTION_ID_TV_DUAL);
const Compute::ProgramSource kTVPrimal(nullptr, 0, 0, QN_MOTION_ID_TV_PRIMAL);
const Compute::ProgramSource kTVPrimalOccluded(nullptr, 0, 0, QN_MOTION_ID_TV_PRIMAL_OCCLUDED);

namespace {

using Cpu::Band;
using Cpu::Bound;
using Cpu::Combos;
using Cpu::Gran;
using Cpu::View;

// Images: u (read, clamped neighbours), px, py (read-write); per channel.
struct TVDual {
    static constexpr Gran gran = Gran::PerComponent;
    static constexpr int domain = 1;
    static constexpr unsigned writes = (1u << 1) | (1u << 2);
    struct P {
        float sigma = 0.25f;
    };
    static constexpr Cpu::ParamDecl params[] = {QIR_PARAM_NAMED(P, sigma, Params::kSigma)};

    static void run(const P& p, const Bound& b, const Band& band)
    {
        const View<float> u = b.view(0), px = b.view(1), py = b.view(2);
        const float sigma = p.sigma;
        for (int c = band.c0; c < band.c1; ++c) {
            if (c >= u.n)
                break;
            for (int y = band.y0; y < band.y1; ++y) {
                const float* ur = u.row(u.clampY(y), c);
                const float* ud = u.row(u.clampY(y + 1), c);
                float *pxr = px.row(y, c), *pyr = py.row(y, c);
                // The fast run has both neighbours inside u; the rest clamps.
                const int xa = std::max(band.x0, u.x0), xb = std::min(band.x1, u.x1 - 1);
                auto step = [&](int x, float here, float right, float down) {
                    const float qx = pxr[x] + sigma * (right - here);
                    const float qy = pyr[x] + sigma * (down - here);
                    const float n = std::fmax(1.f, std::sqrt(qx * qx + qy * qy));
                    pxr[x] = qx / n;
                    pyr[x] = qy / n;
                };
                for (int x = band.x0; x < std::min(xa, band.x1); ++x)
                    step(x, ur[u.clampX(x)], ur[u.clampX(x + 1)], ud[u.clampX(x)]);
#pragma GCC ivdep
                for (int x = xa; x < xb; ++x) {
                    const float here = ur[x];
                    const float qx = pxr[x] + sigma * (ur[x + 1] - here);
                    const float qy = pyr[x] + sigma * (ud[x] - here);
                    const float n = std::fmax(1.f, std::sqrt(qx * qx + qy * qy));
                    pxr[x] = qx / n;
                    pyr[x] = qy / n;
                }
                for (int x = std::max(xb, xa); x < band.x1; ++x)
                    step(x, ur[u.clampX(x)], ur[u.clampX(x + 1)], ud[u.clampX(x)]);
            }
        }
    }
};

// Divergence of (px, py) at (x, y) in channel c; reads outside give 0.
inline float divergence(const View<float>& px, const View<float>& py, int x, int y, int c)
{
    return px.constant(x, y, c) - px.constant(x - 1, y, c) + py.constant(x, y, c) - py.constant(x, y - 1, c);
}

inline bool pointsInside(const View<float>& u, float x, float y)
{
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
    float u0[4], a[4], bb[4];
    for (int c = 0; c < 4; ++c) {
        u0[c] = u.row(y, c)[x];
        a[c] = A.row(y, c)[x];
        bb[c] = B.row(y, c)[x];
    }
    const float fx = static_cast<float>(x), fy = static_cast<float>(y);
    float m0 = pointsInside(u, fx + u0[0], fy + u0[1]) ? 1.f : 0.f;
    float m2 = pointsInside(u, fx + u0[2], fy + u0[3]) ? 1.f : 0.f;
    if (o) {
        if (m0 != 0.f)
            m0 = 1.f - o->clamped(x, y, 0);
        if (m2 != 0.f)
            m2 = 1.f - o->clamped(x, y, 1);
    }
    const float m[4] = {m0, m0, m2, m2};
    for (int c = 0; c < 4; ++c) {
        const float div = divergence(px, py, x, y, c);
        const float u1 = (u0[c] + p.tau * (div + m[c] * p.lambda * bb[c])) / (1.f + p.tau * p.lambda * m[c] * a[c]);
        u.row(y, c)[x] = u1 + p.theta * (u1 - u0[c]);
    }
}

// Images: px, py, A, b, u (read-write), four channels; with occlusion
// weights o (2 channels, 0 = visible) between b and u.
template <bool Occluded>
struct TVPrimalStep {
    static constexpr Gran gran = Gran::PerPixel;
    using P = PrimalParams;
    static constexpr Cpu::ParamDecl params[] = {QIR_PARAM_NAMED(P, lambda, Params::kLambda),
                                                QIR_PARAM_NAMED(P, tau, Params::kTau),
                                                QIR_PARAM_NAMED(P, theta, Params::kTheta)};

    static void run(const P& p, const Bound& b, const Band& band)
    {
        const View<float> px = b.view(0), py = b.view(1), A = b.view(2), B = b.view(3), u = b.out();
        const View<float> o = b.view(Occluded ? 4 : 0);
        const View<float>* weights = Occluded ? &o : nullptr;
        Cpu::forEachPixel(band, [&](int x, int y) { primalPixel(p, px, py, A, B, weights, u, x, y); });
    }
};
using TVPrimal = TVPrimalStep<false>;
using TVPrimalOccluded = TVPrimalStep<true>;

const Combos kPrimalCombos = Combos::of({{"4f", "4f", "4f", "4f", "4f"}});
const Combos kPrimalOccludedCombos = Combos::of({{"4f", "4f", "4f", "4f", "2f", "4f"}});

QIR_CPU_KERNEL(TVDual, QN_MOTION_ID_TV_DUAL, Combos::same(3));
QIR_CPU_KERNEL(TVPrimal, QN_MOTION_ID_TV_PRIMAL, kPrimalCombos);
QIR_CPU_KERNEL(TVPrimalOccluded, QN_MOTION_ID_TV_PRIMAL_OCCLUDED, kPrimalOccludedCombos);

QN_BUNDLE_KERNEL(tvDualRegistrar, 12040, QN_MOTION_ID_TV_DUAL, Combos::same(3));
QN_BUNDLE_KERNEL(tvPrimalRegistrar, 12050, QN_MOTION_ID_TV_PRIMAL, kPrimalCombos);
QN_BUNDLE_KERNEL(tvPrimalOccludedRegistrar, 12060, QN_MOTION_ID_TV_PRIMAL_OCCLUDED, kPrimalOccludedCombos);

} // namespace
} // namespace MotionKernels
} // namespace Qir
