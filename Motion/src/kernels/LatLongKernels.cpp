// The joint steps of the two-field solver on a full lat-long sphere: the dual
// with the refresh of the opposite flow, the primal with visibility weights
// and forward-backward consistency, neighbours and partners found by turning
// viewing directions. A row's moved positions are taken in a loop that
// vectorises (polynomial turns), the samples at them pixel by pixel, and the
// updates again in loops that vectorise, channel by channel.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Motion/qirLatLongGeometry.h"
#include "Motion/qirMotionKernels.h"
#include "PluginBase/qirKernelRegistration.h"
#include "KernelMath.h"
#include "LatLongTurns.h"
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
using NumericalOptimisation::Motion::PrimalDual::BandDirections;
using NumericalOptimisation::Motion::PrimalDual::footprintParts;
using NumericalOptimisation::Motion::PrimalDual::LatLongGeometry;
using NumericalOptimisation::Motion::PrimalDual::SphericalFootprint;

// The unit turns of the pixels of view v, from the level's table when it has
// one, else from the pixel's direction.
class UnitTurns {
public:
    UnitTurns(const LatLongGeometry& g, const View<float>& v, bool forward)
        : g_(g), v_(v), table_(MotionKernels::LatLongTurns::of(g, forward))
    {
        g.stepTurn(forward ? 1.f : -1.f, cs_, sn_);
    }
    void at(int x, int y, const BandDirections& directions, float& ax, float& ay, float& bx, float& by) const
    {
        const int lx = x - v_.x0, ly = y - v_.y0;
        if (table_ && lx >= 0 && ly >= 0 && lx < g_.w && ly < g_.h) {
            table_->at(lx, ly, ax, ay, bx, by);
            return;
        }
        float d[3];
        directions.at(x, y, d);
        g_.turn(d, cs_, sn_, 1.f, 0.f, ax, ay);
        g_.turn(d, 1.f, 0.f, cs_, sn_, bx, by);
    }

private:
    const LatLongGeometry& g_;
    const View<float>& v_;
    std::shared_ptr<const MotionKernels::LatLongTurns> table_;
    float cs_ = 1.f, sn_ = 0.f;
};

// A footprint (positions from (ox, oy)) read through v: straight from the
// rows when its four taps and the channel lie inside v's box, as they do for
// most pixels, else by the edge rule e.
class FootprintReader {
public:
    FootprintReader(const View<float>& v, int ox, int oy, const SphericalFootprint& f)
        : v_(v), f_(f), ox_(ox), oy_(oy), inside_(v.contains(ox + f.x0, oy + f.y0) && v.contains(ox + f.x1, oy + f.y1))
    {}
    float operator()(int k, Edge e) const
    {
        if (inside_ && k < v_.n) {
            const float *r0 = v_.row(oy_ + f_.y0, k) + ox_, *r1 = v_.row(oy_ + f_.y1, k) + ox_;
            // The footprint's own blend, term for term.
            auto lerp = [](float a, float b, float t) { return a * (1.f - t) + b * t; };
            return lerp(lerp(r0[f_.x0], r0[f_.x1], f_.fx), lerp(r1[f_.x0], r1[f_.x1], f_.fx), f_.fy);
        }
        return f_([&](int ix, int iy) { return v_.read(e, ox_ + ix, oy_ + iy, k); });
    }

private:
    const View<float>& v_;
    const SphericalFootprint& f_;
    int ox_, oy_;
    bool inside_;
};

// Row y, channel c of v over [x0, x1) by the edge rule, indexed from x0:
// the row itself when it lies inside v, else a copy in line.
const float* ownRow(const View<float>& v, int y, int c, int x0, int x1, Edge e, float* line)
{
    if (y >= v.y0 && y < v.y1 && c < v.n && x0 >= v.x0 && x1 <= v.x1)
        return v.row(y, c) + x0;
    Cpu::fetchRow(v, y, c, x0, x1, e, line);
    return line;
}

// The positions that the pixels [x0, x0 + n) of row y reach by the two
// fields m[0..1] and m[2..3] (indexed from x0), by the polynomial turns;
// positions relative to (left, top). Pixels whose fields are beyond the
// polynomials' range are taken again by fixMoved.
void movePositions(const LatLongGeometry& g, const BandDirections& directions, const float* const m[4], int y, int x0,
                   int n, int left, int top, float* fwx, float* fwy, float* bwx, float* bwy)
{
    const float sp = directions.sinPolar(y), cp = directions.cosPolar(y);
    const float *sl = directions.sinLon(), *cl = directions.cosLon();
    const float *m0 = m[0], *m1 = m[1], *m2 = m[2], *m3 = m[3];
    const float cy = static_cast<float>(y - top) + 0.5f;
    const int first = x0 - left;
    // The positions are scratch lines of their own, apart from the fields.
#pragma GCC ivdep
    for (int i = 0; i < n; ++i) {
        const float d[3] = {-sl[i] * sp, -cp, cl[i] * sp};
        const float cx = static_cast<float>(first + i) + 0.5f;
        g.polyStep(d, cx, cy, m0[i], m1[i], fwx[i], fwy[i]);
        g.polyStep(d, cx, cy, m2[i], m3[i], bwx[i], bwy[i]);
    }
}

// Pixel i's positions of movePositions by sphereStep where the polynomial
// turns do not reach.
inline void fixMoved(const LatLongGeometry& g, const BandDirections& directions, const float* const m[4], int x, int y,
                     int i, int left, int top, float* fwx, float* fwy, float* bwx, float* bwy)
{
    const bool forward = g.polyStepHolds(m[0][i], m[1][i]), backward = g.polyStepHolds(m[2][i], m[3][i]);
    if (forward && backward)
        return;
    float d[3];
    directions.at(x, y, d);
    const float cx = static_cast<float>(x - left) + 0.5f, cy = static_cast<float>(y - top) + 0.5f;
    if (!forward)
        g.sphereStep(d, cx, cy, m[0][i], m[1][i], fwx[i], fwy[i]);
    if (!backward)
        g.sphereStep(d, cx, cy, m[2][i], m[3][i], bwx[i], bwy[i]);
}

// Per-thread int lines, beside the float ones of Cpu::scratch.
int* intScratch(std::size_t n)
{
    thread_local std::vector<int> lines;
    if (lines.size() < n)
        lines.resize(n);
    return lines.data();
}

// A row's footprints as lines of their floors and fractions, taken in a
// loop that vectorises: SphericalFootprint's own values.
struct FootprintLines {
    int *x0, *y0;
    float *fx, *fy;

    void take(const float* px, const float* py, int n) const { footprintParts(px, py, n, x0, y0, fx, fy); }
    SphericalFootprint at(const LatLongGeometry& g, int i) const
    {
        return SphericalFootprint(g, x0[i], y0[i], fx[i], fy[i]);
    }
};

// What both steps set up per band: the geometry, the pixels' directions
// (once per band) and unit turns (once per level size), and per-thread
// scratch: `own` lines of the step's own, then those of the row's
// positions and footprints (by the X and Y unit turns, ux and uy, and by
// the two fields, fw and bw).
struct BandWork {
    BandWork(const Band& band, const View<float>& u, int width, int height, bool forward, int own)
        : g(width, height), directions(g, band.x0, band.x1, band.y0, band.y1, u.x0, u.y0), turns(g, u, forward),
          n(band.x1 - band.x0), ns(static_cast<std::size_t>(n < 0 ? 0 : n)),
          lines(Cpu::scratch((static_cast<std::size_t>(own) + kLines) * ns)), ints(intScratch(8 * ns)),
          positions(lines + own * ns), x0(band.x0), left(u.x0), top(u.y0)
    {
        FootprintLines* all[4] = {&ux, &uy, &fw, &bw};
        float* fractions = positions + 8 * ns;
        for (std::size_t k = 0; k < 4; ++k)
            *all[k] = {ints + 2 * k * ns, ints + (2 * k + 1) * ns, fractions + 2 * k * ns,
                       fractions + (2 * k + 1) * ns};
    }
    // Line i of the step's own.
    float* line(int i) const { return lines + static_cast<std::size_t>(i) * ns; }
    float* position(int i) const { return positions + static_cast<std::size_t>(i) * ns; }

    // The footprints of row y's unit turns.
    void unitTurns(int y) const
    {
        float *ax = position(0), *ay = position(1), *bx = position(2), *by = position(3);
        for (int i = 0; i < n; ++i)
            turns.at(x0 + i, y, directions, ax[i], ay[i], bx[i], by[i]);
        ux.take(ax, ay, n);
        uy.take(bx, by, n);
    }
    // The footprints of row y moved by the two fields m[0..1] and m[2..3] (indexed from x0).
    void move(const float* const m[4], int y) const
    {
        float *fwx = position(4), *fwy = position(5), *bwx = position(6), *bwy = position(7);
        movePositions(g, directions, m, y, x0, n, left, top, fwx, fwy, bwx, bwy);
        for (int i = 0; i < n; ++i)
            fixMoved(g, directions, m, x0 + i, y, i, left, top, fwx, fwy, bwx, bwy);
        fw.take(fwx, fwy, n);
        bw.take(bwx, bwy, n);
    }

    // Eight lines of positions, eight of fractions.
    static constexpr std::size_t kLines = 16;
    const LatLongGeometry g;
    const BandDirections directions;
    const UnitTurns turns;
    const int n;
    const std::size_t ns;
    float* const lines;
    int* const ints;
    float* const positions;
    const int x0, left, top;
    FootprintLines ux{}, uy{}, fw{}, bw{};
};

// Images: motion (clamped reads), oppositeFlow, px, py. The geometry is
// that of the passed W and H; positions are relative to the box's origin.
struct LatLongDual {
    static constexpr Gran gran = Gran::PerPixel;
    // Four turns on the sphere per pixel.
    static constexpr int cost = 32;
    static constexpr int domain = 2;
    static constexpr unsigned writes = (1u << 1) | (1u << 2) | (1u << 3);
    struct P {
        float sigma = 0.25f;
        std::int32_t width = 2048;
        std::int32_t height = 1024;
        bool refresh = true;
    };
    static constexpr Cpu::ParamDecl params[] = {
        QIR_PARAM_NAMED(P, sigma, Params::kSigma), QIR_PARAM_NAMED(P, width, Params::kWidth),
        QIR_PARAM_NAMED(P, height, Params::kHeight), QIR_PARAM_NAMED(P, refresh, Params::kRefresh)};

    static void run(const P& p, const Bound& b, const Band& band)
    {
        const View<float> u = b.view(0), opp = b.view(1), px = b.view(2), py = b.view(3);
        if (band.x1 <= band.x0)
            return;
        const BandWork work(band, u, p.width, p.height, true, 12);
        const LatLongGeometry& g = work.g;
        const int n = work.n;
        const std::size_t ns = work.ns;
        float *own = work.line(0), *gx = work.line(4), *gy = work.line(8);
        const float sigma = p.sigma;
        for (int y = band.y0; y < band.y1; ++y) {
            const float* m[4];
            for (int k = 0; k < 4; ++k)
                m[k] = ownRow(u, y, k, band.x0, band.x1, Edge::Clamped, own + k * ns);
            work.unitTurns(y);
            if (p.refresh)
                work.move(m, y);
            for (int i = 0; i < n; ++i) {
                const int x = band.x0 + i;
                const SphericalFootprint fax = work.ux.at(g, i), fay = work.uy.at(g, i);
                const FootprintReader ax(u, u.x0, u.y0, fax), ay(u, u.x0, u.y0, fay);
                for (int k = 0; k < 4; ++k) {
                    gx[k * ns + i] = ax(k, Edge::Clamped) - m[k][i];
                    gy[k * ns + i] = ay(k, Edge::Clamped) - m[k][i];
                }
                if (!p.refresh)
                    continue;
                const SphericalFootprint ffw = work.fw.at(g, i), fbw = work.bw.at(g, i);
                const FootprintReader fw(u, u.x0, u.y0, ffw), bw(u, u.x0, u.y0, fbw);
                opp.row(y, 0)[x] = fw(2, Edge::Clamped);
                opp.row(y, 1)[x] = fw(3, Edge::Clamped);
                opp.row(y, 2)[x] = bw(0, Edge::Clamped);
                opp.row(y, 3)[x] = bw(1, Edge::Clamped);
            }
            // The projected update, its norm measuring angles the short way round.
            for (int k = 0; k < 4; ++k) {
                float *P = px.row(y, k) + band.x0, *R = py.row(y, k) + band.x0;
                const float *dx = gx + k * ns, *dy = gy + k * ns;
#pragma GCC ivdep
                for (int i = 0; i < n; ++i) {
                    const float Pn = P[i] + sigma * dx[i];
                    const float Rn = R[i] + sigma * dy[i];
                    const float gp = g.wrappedSteps(Pn), gr = g.wrappedSteps(Rn);
                    const float norm = maxOf(std::sqrt(gp * gp + gr * gr), 1.f);
                    P[i] = Pn / norm;
                    R[i] = Rn / norm;
                }
            }
        }
    }
};

// Images: px, py, A, b, occlusions, oppositeFlow, motion; reads of px, py
// and occlusions outside the image give 0.
struct LatLongPrimal {
    static constexpr Gran gran = Gran::PerPixel;
    static constexpr int cost = 32;
    struct P {
        float lambda = 50.f;
        float alpha = 1.f;
        float tau = 1.f;
        float theta = 1.f;
        std::int32_t width = 2048;
        std::int32_t height = 1024;
    };
    static constexpr Cpu::ParamDecl params[] = {
        QIR_PARAM_NAMED(P, lambda, Params::kLambda), QIR_PARAM_NAMED(P, alpha, Params::kAlpha),
        QIR_PARAM_NAMED(P, tau, Params::kTau),       QIR_PARAM_NAMED(P, theta, Params::kTheta),
        QIR_PARAM_NAMED(P, width, Params::kWidth),   QIR_PARAM_NAMED(P, height, Params::kHeight)};

    static void run(const P& p, const Bound& b, const Band& band)
    {
        const View<float> px = b.view(0), py = b.view(1), A = b.view(2), B = b.view(3), o = b.view(4), Q = b.view(5),
                          u = b.out();
        if (band.x1 <= band.x0)
            return;
        const BandWork work(band, u, p.width, p.height, false, 16);
        const LatLongGeometry& g = work.g;
        const int n = work.n;
        const std::size_t ns = work.ns;
        float *own = work.line(0), *div = work.line(10), *w0 = work.line(14), *w2 = work.line(15);
        // Locals: the stores into the rows could otherwise alias them.
        const float tau = p.tau, lambda = p.lambda, alpha = p.alpha, theta = p.theta;
        for (int y = band.y0; y < band.y1; ++y) {
            const float *m[4], *pc[4], *qc[4], *oc[2];
            for (int k = 0; k < 4; ++k) {
                m[k] = u.row(y, k) + band.x0;
                pc[k] = ownRow(px, y, k, band.x0, band.x1, Edge::Constant, own + k * ns);
                qc[k] = ownRow(py, y, k, band.x0, band.x1, Edge::Constant, own + (4 + k) * ns);
            }
            for (int k = 0; k < 2; ++k)
                oc[k] = ownRow(o, y, k, band.x0, band.x1, Edge::Constant, own + (8 + k) * ns);
            work.unitTurns(y);
            work.move(m, y);
            for (int i = 0; i < n; ++i) {
                const SphericalFootprint bx = work.ux.at(g, i), by = work.uy.at(g, i);
                const FootprintReader pxb(px, u.x0, u.y0, bx), pyb(py, u.x0, u.y0, by);
                for (int k = 0; k < 4; ++k)
                    div[k * ns + i] = (pc[k][i] - pxb(k, Edge::Constant)) + (qc[k][i] - pyb(k, Edge::Constant));
                const SphericalFootprint ffw = work.fw.at(g, i), fbw = work.bw.at(g, i);
                w0[i] = oc[0][i] * FootprintReader(o, u.x0, u.y0, ffw)(1, Edge::Constant);
                w2[i] = oc[1][i] * FootprintReader(o, u.x0, u.y0, fbw)(0, Edge::Constant);
            }
            for (int k = 0; k < 4; ++k) {
                const float* w = k < 2 ? w0 : w2;
                const float *dv = div + k * ns, *a = A.row(y, k) + band.x0, *bb = B.row(y, k) + band.x0,
                            *q = Q.row(y, k) + band.x0;
                float* uk = u.row(y, k) + band.x0;
#pragma GCC ivdep
                for (int i = 0; i < n; ++i) {
                    const float old = uk[i];
                    const float up = (old + tau * (dv[i] + w[i] * (lambda * bb[i] - alpha * q[i]))) /
                                     (1.f + tau * w[i] * (lambda * a[i] + alpha));
                    uk[i] = up + theta * (up - old);
                }
            }
        }
    }
};

const Combos kDualCombos = Combos::of({{"4f", "4f", "4f", "4f"}});
const Combos kPrimalCombos = Combos::of({{"4f", "4f", "4f", "4f", "2f", "4f", "4f"}});

} // namespace

QN_KERNEL(LatLongDual, kLatLongDual, 12110, "4e6dca595a6feb90a8ce08f8956ebad28f6002324b5351d258c5086f2e03c57f",
          kDualCombos);
QN_KERNEL(LatLongPrimal, kLatLongPrimal, 12120, "f4dc0af406aad6f5ab8277955be8fbfe7c5da7df464bc3a50110fb36498c4450",
          kPrimalCombos);

} // namespace MotionKernels
} // namespace Qir
