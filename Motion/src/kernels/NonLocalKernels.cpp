// The steps of the non-local solver. Per-neighbour values live in packed
// images: neighbour k of pixel (x, y) at column x + k W of row y, W the
// width of the bound flow.

#include <cmath>
#include <cstdint>

#include "Motion/qirMotionKernels.h"
#include "PluginBase/qirKernelRegistration.h"
#include "Qir/CpuKernel.h"

namespace Qir {
namespace MotionKernels {

namespace {

using Cpu::Band;
using Cpu::Bound;
using Cpu::Combos;
using Cpu::Gran;
using Cpu::View;

// One of each pair of opposite offsets.
constexpr int kOffsets[10][2] = {{1, 0}, {0, 1}, {1, -1}, {1, 1}, {2, -3}, {3, -2}, {3, 0}, {3, 2}, {0, 3}, {2, 3}};
constexpr float kGuard = 6.4e-36f;

inline int neighbourCount(int n) { return n < 0 ? 0 : (n > 10 ? 10 : n); }

// The weight channel of flow channel c: per field for two weight channels
// and a four-channel flow, else channel 0.
inline int weightChannel(const View<float>& w, const View<float>& u, int c) { return w.n == 2 && u.n == 4 ? c / 2 : 0; }

// Images: u (clamped neighbour reads), w (weights), q (read-write).
struct NonLocalDual {
    static constexpr Gran gran = Gran::PerPixel;
    static constexpr int domain = 0;
    struct P {
        float epsilon = 0.1f;
        std::int32_t n = 10;
    };
    static constexpr Cpu::ParamDecl params[] = {QIR_PARAM_NAMED(P, epsilon, Params::kEpsilon),
                                                QIR_PARAM_NAMED(P, n, Params::kNeighbours)};

    static void run(const P& p, const Bound& b, const Band& band)
    {
        const View<float> u = b.view(0), w = b.view(1), q = b.out();
        const int n = neighbourCount(p.n), stride = u.width();
        Cpu::forEachPixel(band, [&](int x, int y) {
            for (int k = 0; k < n; ++k) {
                const int qx = x + k * stride;
                if (!q.contains(qx, y) || !w.contains(qx, y))
                    continue;
                for (int c = 0; c < u.n && c < q.n; ++c) {
                    const float du = u.clamped(x + kOffsets[k][0], y + kOffsets[k][1], c) - u.clamped(x, y, c);
                    const float wk = w.row(y, weightChannel(w, u, c))[qx];
                    const float s = 1.f / (2.f * std::fabs(wk) + kGuard);
                    const float v = (q.row(y, c)[qx] + s * wk * du) / (1.f + s * p.epsilon);
                    q.row(y, c)[qx] = v < -wk ? -wk : (v > wk ? wk : v);
                }
            }
        });
    }
};

// Images: q, w, A, b, o (2 channels, 1 = visible), u (read-write).
struct NonLocalPrimal {
    static constexpr Gran gran = Gran::PerPixel;
    struct P {
        std::int32_t n = 10;
        float lambda = 3.f;
        float theta = 1.f;
    };
    static constexpr Cpu::ParamDecl params[] = {QIR_PARAM_NAMED(P, n, Params::kNeighbours),
                                                QIR_PARAM_NAMED(P, lambda, Params::kLambda),
                                                QIR_PARAM_NAMED(P, theta, Params::kTheta)};

    static void run(const P& p, const Bound& b, const Band& band)
    {
        const View<float> q = b.view(0), w = b.view(1), A = b.view(2), B = b.view(3), o = b.view(4), u = b.out();
        const int n = neighbourCount(p.n), stride = u.width();
        Cpu::forEachPixel(band, [&](int x, int y) {
            float D[4] = {0, 0, 0, 0}, S[4] = {0, 0, 0, 0};
            for (int k = 0; k < n; ++k) {
                // Outgoing edge, stored at this pixel.
                const int ox = x + k * stride;
                // Incoming edge, stored at the neighbour it comes from; a
                // neighbour outside the box has no edge (its packed column
                // would lie in the next neighbour's band).
                const int sx = x - kOffsets[k][0], sy = y - kOffsets[k][1];
                const bool incoming = u.contains(sx, sy);
                const int ix = sx + k * stride;
                for (int c = 0; c < 4; ++c) {
                    const int wc = weightChannel(w, u, c);
                    const float wo = w.constant(ox, y, wc), qo = q.constant(ox, y, c);
                    D[c] += wo * qo;
                    S[c] += std::fabs(wo);
                    if (incoming) {
                        const float wi = w.constant(ix, sy, wc), qi = q.constant(ix, sy, c);
                        D[c] -= wi * qi;
                        S[c] += std::fabs(wi);
                    }
                }
            }
            float u0[4];
            for (int c = 0; c < 4; ++c)
                u0[c] = u.row(y, c)[x];
            const float fx = static_cast<float>(x), fy = static_cast<float>(y);
            auto visible = [&](float px, float py, int own, int other) {
                if (px < static_cast<float>(u.x0) || px >= static_cast<float>(u.x1) || py < static_cast<float>(u.y0) ||
                    py >= static_cast<float>(u.y1))
                    return 0.f;
                return o.constant(x, y, own) * o.constant(static_cast<int>(px), static_cast<int>(py), other);
            };
            const float m0 = visible(fx + u0[0], fy + u0[1], 0, 1), m2 = visible(fx + u0[2], fy + u0[3], 1, 0);
            const float m[4] = {m0, m0, m2, m2};
            for (int c = 0; c < 4; ++c) {
                const float t = 1.f / (S[c] + kGuard);
                const float a = A.row(y, c)[x], bb = B.row(y, c)[x];
                const float u1 = (u0[c] + t * (D[c] + m[c] * p.lambda * bb)) / (1.f + t * p.lambda * m[c] * a);
                u.row(y, c)[x] = u1 + p.theta * (u1 - u0[c]);
            }
        });
    }
};

const Combos kDualCombos = Combos::expand({"Nf", "1f", "Nf"}) += Combos::expand({"Nf", "2f", "Nf"});
const Combos kPrimalCombos = Combos::of({{"4f", "2f", "4f", "4f", "2f", "4f"}});

} // namespace

QN_KERNEL(NonLocalDual, kNonLocalDual, 12070, "9abd8925365900f5af987cbd79eac6eeb01b219780df81a4018759b2fda862a0",
          kDualCombos);
QN_KERNEL(NonLocalPrimal, kNonLocalPrimal, 12080, "ddd9f4c286b765016cc3085773b1623e4393504bf310e9877bf2c7c6aacaa160",
          kPrimalCombos);

} // namespace MotionKernels
} // namespace Qir
