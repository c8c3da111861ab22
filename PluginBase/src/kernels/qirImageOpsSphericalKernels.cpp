// Kernel bodies of the lat-long operations: the spherical filter (weighted
// rings of taps around each pixel's direction on the sphere) and the
// bilinear resize that wraps around horizontally.

#include <algorithm>
#include <cmath>
#include <vector>

#include "qirImageOpsSphericalKernels.h"
#include "qirSampling.h"
#include "qirImageOpsKernelSupport.h"
#include "Base/qnAngles.h"

namespace Qir {
namespace ImageOps {
namespace SphericalKernels {
namespace {

using namespace Qir::Cpu;

using Quennel::Base::kPiF;
using Quennel::Base::kTwoPiF;

// Halves away from zero.
int nint(float x) { return x >= 0.f ? static_cast<int>(x + 0.5f) : -static_cast<int>(-x + 0.5f); }

// Angular radius of ring k of a grid of dphi radians per column.
float ringRadius(int k, float dphi) { return 2.f * std::asin(std::fabs(std::sin(static_cast<float>(k) * dphi / 2.f))); }

// Bilinear with horizontal wrap-around and clamped rows, at pixel position
// (u, t); u already in [0, W).
struct WrapSampler {
    View<float> src;
    int W, H;

    void sample(float u, float t, int c0, int c1, float w, float* acc) const
    {
        // Rows clamp rather than wrap. With H = 4, t = 3.5 gives row 3 for both y0 and y1, so the
        // last row is repeated; a negative t becomes 0.
        t = std::min(std::max(t, 0.f), static_cast<float>(H));
        const float fu = std::floor(u), ft = std::floor(t);
        const int x0 = static_cast<int>(fu), y0 = static_cast<int>(ft);
        // The column after the last is column 0: with W = 8, u = 7.25 blends 0.75 of column 7 with
        // 0.25 of column 0.
        const int x1 = (x0 + 1) % W, y1 = std::min(y0 + 1, H - 1);
        const float fx = u - fu, fy = t - ft;
        // Clamped positions once for all components.
        const int cx0 = src.clampX(x0), cx1 = src.clampX(x1), cy0 = src.clampY(y0), cy1 = src.clampY(y1);
        // Offsets within a plane, with src.x0 taken off so that an absolute column can be added
        // directly.
        const std::ptrdiff_t top = (cy0 - src.y0) * src.rs - src.x0, bottom = (cy1 - src.y0) * src.rs - src.x0;
        for (int c = c0; c < c1; ++c) {
            const float* plane = src.base + c * src.ks;
            const float a = (1.f - fx) * plane[top + cx0] + fx * plane[top + cx1];
            const float b = (1.f - fx) * plane[bottom + cx0] + fx * plane[bottom + cx1];
            acc[c] += w * ((1.f - fy) * a + fy * b);
        }
    }
};

// fmod(v, period) for v in [0, 2 period): one exact subtraction.
inline float wrapOnce(float v, float period) { return v >= period ? v - period : v; }

// setup builds one table of weighted taps around the +y pole; run turns that table onto each
// pixel's direction and looks the taps up in the source. The footprint thus keeps its shape on the
// sphere even where columns crowd together near the poles.
struct SphericalFilter {
    static constexpr Gran gran = Gran::PerPixel;
    struct P {
        // sigma counts source columns and extent counts sigmas, so the defaults reach 3 * 2 = 6
        // rings; density scales the taps per ring.
        float sigma = 3.f, extent = 2.f, density = 1.f;
        bool nearest = true;
        float dphi = 0.f, dtheta = 0.f;
        std::int32_t W = 0, H = 0, N = 0;
        float phi[kMaxSphericalTaps + 1] = {}, theta[kMaxSphericalTaps + 1] = {}, w[kMaxSphericalTaps + 1] = {};
    };
    static constexpr ParamDecl params[] = {QIR_PARAM(P, sigma, kFilterSigma), QIR_PARAM(P, extent, kFilterExtent),
                                           QIR_PARAM(P, density, kFilterDensity),
                                           QIR_PARAM(P, nearest, kFilterNearest)};

    static void setup(P& p, const Bound& b)
    {
        const Image::Box& s = b.box(0);
        p.W = s.width();
        p.H = s.height();
        p.dphi = kTwoPiF / static_cast<float>(p.W);
        p.dtheta = kPiF / static_cast<float>(p.H);
        // A reach beyond any image (or not a number, for sigma 0 with an
        // infinite extent) is cut; the tap budget ends the rings anyway.
        const float wanted = p.extent * p.sigma;
        const int R = std::isfinite(wanted) ? nint(std::min(std::max(wanted, -1e6f), 1e6f)) : 0;
        // The loop below runs while a ring's radius is under that of ring R + 1, so R = 6 allows
        // at most rings 1 to 6. R = 0 leaves the centre tap alone, which also keeps a zero s2 from
        // being used as a divisor.
        const float reach = ringRadius(R + 1, p.dphi);
        const float s2 = (p.sigma * p.dphi) * (p.sigma * p.dphi);
        // Tap 0: the pole itself.
        p.phi[0] = kPiF;
        p.theta[0] = kPiF / 2.f;
        p.w[0] = 1.f;
        float total = 1.f;
        int N = 1;
        // Area of the spherical cap with a radius of half a column: the centre tap's share and the
        // unit for ring areas.
        const float a0 = kTwoPiF * (1.f - std::cos(p.dphi / 2.f));
        float rho = ringRadius(1, p.dphi), aprev = a0;
        for (int k = 1; reach > rho && N < kMaxSphericalTaps + 1; ++k) {
            const float A = kTwoPiF * (1.f - std::cos(static_cast<float>(k) * p.dphi + p.dphi / 2.f));
            // Ring k lies between the caps of radius k - 0.5 and k + 0.5 columns. For small angles
            // its area is near 8 * k units, so density 1 gives about 8 taps on ring 1 and 16 on
            // ring 2.
            const float a = (A - aprev) / a0;
            const int n = static_cast<int>(std::ceil(p.density * a));
            // Checked before anything is written: a ring is taken whole or not at all, so the taps
            // stay evenly spread around the centre and within the table.
            if (N + n > kMaxSphericalTaps)
                break;
            const float g = std::exp(-rho * rho / s2);
            for (int i = 0; i < n; ++i) {
                p.phi[N + i] = std::fmod(static_cast<float>(i) * kTwoPiF / static_cast<float>(n), kTwoPiF);
                p.theta[N + i] = kPiF / 2.f - static_cast<float>(k) * p.dphi;
                // The ring's weight, area times Gaussian, is split among its n taps, so density
                // changes how finely a ring is sampled and not how much it counts.
                p.w[N + i] = a * g / static_cast<float>(n);
                total += p.w[N + i];
            }
            N += std::max(n, 0);
            aprev = A;
            rho = ringRadius(k + 1, p.dphi);
        }
        p.N = N;
        // The weights then add up to 1, and a constant image keeps its value.
        for (int i = 0; i < N; ++i)
            p.w[i] /= total;
    }

    static void run(const P& p, const Bound& b, const Band& band)
    {
        const View<float> src = b.view(0), out = b.out();
        const int c1 = std::min(band.c1, std::min(src.n, 4));
        // The taps as unit directions v(phi, theta).
        std::vector<float> v(static_cast<std::size_t>(3 * p.N));
        for (int k = 0; k < p.N; ++k) {
            v[3 * k] = std::cos(p.theta[k]) * std::cos(p.phi[k]);
            v[3 * k + 1] = std::sin(p.theta[k]);
            v[3 * k + 2] = std::cos(p.theta[k]) * std::sin(p.phi[k]);
        }
        const WrapSampler sampler{src, p.W, p.H};
        for (int y = band.y0; y < band.y1; ++y) {
            // Latitude of the row's centre; cang is the angle between that direction and the +y
            // pole. With H = 4, row 0 has beta = -3 pi / 8 and cang = 7 pi / 8.
            const float beta = -kPiF / 2.f + (static_cast<float>(y) + 0.5f) * p.dtheta;
            const float cang = std::atan2(std::fabs(std::cos(beta)), std::sin(beta));
            const float ch = std::cos(cang / 2.f), sh = std::sin(cang / 2.f);
            for (int x = band.x0; x < band.x1; ++x) {
                const float lambda = (static_cast<float>(x) + 0.5f) * p.dphi;
                // Rotation of the pole onto the pixel's direction.
                const float qw = ch, qx = std::sin(lambda) * sh, qy = 0.f, qz = -std::cos(lambda) * sh;
                // Matrix of the quaternion (qw, qx, qy, qz), a turn by cang about the axis (sin
                // lambda, 0, -cos lambda). It takes the pole (0, 1, 0) to (cos beta cos lambda,
                // sin beta, cos beta sin lambda), the same axis convention as the taps in v.
                const float m00 = qw * qw + qx * qx - qy * qy - qz * qz, m01 = 2.f * (qx * qy - qw * qz),
                            m02 = 2.f * (qx * qz + qw * qy), m10 = 2.f * (qx * qy + qw * qz),
                            m11 = qw * qw - qx * qx + qy * qy - qz * qz, m12 = 2.f * (qy * qz - qw * qx),
                            m20 = 2.f * (qx * qz - qw * qy), m21 = 2.f * (qy * qz + qw * qx),
                            m22 = qw * qw - qx * qx - qy * qy + qz * qz;
                float acc[4] = {0.f, 0.f, 0.f, 0.f};
                for (int k = 0; k < p.N; ++k) {
                    const float vx = v[3 * k], vy = v[3 * k + 1], vz = v[3 * k + 2];
                    const float rx = m00 * vx + m01 * vy + m02 * vz;
                    const float ry = m10 * vx + m11 * vy + m12 * vz;
                    const float rz = m20 * vx + m21 * vy + m22 * vz;
                    // atan2 lies in [-pi, pi]; adding a full turn first keeps the argument inside
                    // the range wrapOnce accepts.
                    const float phi = wrapOnce(kTwoPiF + std::atan2(rz, rx), kTwoPiF);
                    // Rounding can push ry just past 1, where asin would give NaN.
                    const float theta = std::asin(std::min(std::max(ry, -1.f), 1.f)) + kPiF / 2.f;
                    const float u = phi / p.dphi - 0.5f, t = theta / p.dtheta - 0.5f;
                    if (p.nearest) {
                        const int col = std::min(std::max(nint(u), 0), p.W), row = std::min(std::max(nint(t), 0), p.H);
                        for (int c = band.c0; c < c1; ++c)
                            acc[c] += p.w[k] * src.clamped(col, row, c);
                    } else {
                        // u can be as low as -0.5, so W is added before wrapping: with W = 8 it
                        // becomes 7.5, halfway between columns 7 and 0.
                        sampler.sample(wrapOnce(static_cast<float>(p.W) + u, static_cast<float>(p.W)), t, band.c0, c1,
                                       p.w[k], acc);
                    }
                }
                for (int c = band.c0; c < c1; ++c)
                    out.row(y, c)[x] = acc[c];
            }
        }
    }
};

// The destination's centre maps onto the source's; columns wrap.
struct LatLongResize {
    static constexpr Gran gran = Gran::PerPixel;
    struct P {
        float sx = 1.f, sy = 1.f, ox = 0.f, oy = 0.f;
        std::int32_t W = 0, H = 0;
    };
    static void setup(P& p, const Bound& b)
    {
        Sampling::centreMap(b.box(0), b.box(1), p.sx, p.sy, p.ox, p.oy);
        p.W = b.box(0).width();
        p.H = b.box(0).height();
    }
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const View<float> src = b.view(0), out = b.out();
        const int c1 = std::min(band.c1, std::min(src.n, 4));
        const WrapSampler sampler{src, p.W, p.H};
        const float W = static_cast<float>(p.W);
        for (int y = band.y0; y < band.y1; ++y)
            for (int x = band.x0; x < band.x1; ++x) {
                float acc[4] = {0.f, 0.f, 0.f, 0.f};
                // fmod keeps the sign of its argument, so W is added first to make positions down
                // to -W non-negative. With W = 8, sx = 0.5 and ox = -0.25, column 0 reads at 7.75,
                // across the seam.
                const float u = std::fmod(W + static_cast<float>(x) * p.sx + p.ox, W);
                sampler.sample(u, static_cast<float>(y) * p.sy + p.oy, band.c0, c1, 1.f, acc);
                for (int c = band.c0; c < c1; ++c)
                    out.row(y, c)[x] = acc[c];
            }
    }
};

} // namespace

QN_KERNEL(SphericalFilter, kSphericalFilter, 370, idSphericalFilter, Combos::same(2));
QN_KERNEL(LatLongResize, kLatLongResize, 380, idLatLongResize, Combos::same(2));

} // namespace SphericalKernels
} // namespace ImageOps
} // namespace Qir
