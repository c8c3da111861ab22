// The joint steps of the two-field solver on a full lat-long sphere: the dual
// with the refresh of the opposite flow, the primal with visibility weights
// and forward-backward consistency, neighbours and partners found by turning
// viewing directions. Each phase of a row is a loop that vectorises: the
// moved positions (polynomial turns), their floors and fractions, their
// offsets into the rows, the samples there (the few footprints at an edge
// again by its rule) and the updates, channel by channel.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>
#include <vector>

#include "Motion/qirKeptTables.h"
#include "Motion/qirLatLongGeometry.h"
#include "Motion/qirMotionKernels.h"
#include "PluginBase/qirKernelRegistration.h"
#include "KernelMath.h"
#include "LatLongTurns.h"
#include "Qir/CpuKernel.h"

#pragma GCC diagnostic ignored "-Wpsabi"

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
using NumericalOptimisation::Motion::PrimalDual::fixMovedRow;
using NumericalOptimisation::Motion::PrimalDual::footprintParts;
using NumericalOptimisation::Motion::PrimalDual::LatLongGeometry;
using NumericalOptimisation::Motion::PrimalDual::moveRow;
using NumericalOptimisation::Motion::PrimalDual::SphericalFootprint;

// A row's footprints as lines of their floors and fractions (footprintParts).
struct FootprintLines {
    const int *x0 = nullptr, *y0 = nullptr;
    const float *fx = nullptr, *fy = nullptr;

    SphericalFootprint at(const LatLongGeometry& g, int i) const
    {
        return SphericalFootprint(g, x0[i], y0[i], fx[i], fy[i]);
    }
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

// moveRow in a clone.
QN_MOTION_CLONES
int movePositions(const LatLongGeometry& g, const BandDirections& directions, const float* const m[4], int y, int x0,
                  int n, int left, int top, float* fwx, float* fwy, float* bwx, float* bwy)
{
    return moveRow(g, directions, m, y, x0, n, left, top, fwx, fwy, bwx, bwy);
}

QN_MOTION_CLONES
void takeParts(const float* px, const float* py, int n, int* x0, int* y0, float* fx, float* fy)
{
    footprintParts(px, py, n, x0, y0, fx, fy);
}

// Where view v is read straight from its rows: the offset from v's first
// sample of each footprint f (positions from (ox, oy) on a gw x gh grid)
// whose taps lie inside v as they are, with no wrap and no edge rule; -1
// for the others, which the edge rule reads.
QN_MOTION_CLONES
void tapOffsets(const FootprintLines& f, int n, int gw, int gh, int shiftX, int shiftY, int vw, int vh, int rs,
                int* off)
{
    if (gw < 2 || gh < 2 || vw < 2 || vh < 2) {
        std::fill(off, off + n, -1);
        return;
    }
    // 0 <= v <= top in one unsigned test; sums unsigned, so that a floor far outside wraps instead of overflowing.
    auto within = [](unsigned v, int top) { return static_cast<int>(v <= static_cast<unsigned>(top)); };
#pragma GCC ivdep
    for (int i = 0; i < n; ++i) {
        const unsigned x = static_cast<unsigned>(f.x0[i]), y = static_cast<unsigned>(f.y0[i]);
        const unsigned lx = x + static_cast<unsigned>(shiftX), ly = y + static_cast<unsigned>(shiftY);
        const int plain = within(x, gw - 2) & within(y, gh - 2) & within(lx, vw - 2) & within(ly, vh - 2);
        off[i] = plain ? static_cast<int>(ly) * rs + static_cast<int>(lx) : -1;
    }
}

// A footprint line's offsets into a view, and the lanes the edge rule reads.
struct TapLine {
    const int* off;
    const int* edges;
    int edgeCount;
};

// The tap offsets and edge lanes of a level's unit turns in views over the
// level's box whose rows lie rs apart: the same for every iteration of every
// warp, so worked out once per level size and row stride.
class TurnTaps {
public:
    TurnTaps(const LatLongGeometry& g, const MotionKernels::LatLongTurns& turns, int rs)
        : width_(static_cast<std::size_t>(g.w)), offsets_(2 * width_ * g.h),
          starts_(2 * static_cast<std::size_t>(g.h) + 1)
    {
        for (int y = 0; y < g.h; ++y)
            for (int which = 0; which < 2; ++which) {
                const std::size_t line = 2 * static_cast<std::size_t>(y) + static_cast<std::size_t>(which);
                const MotionKernels::LatLongTurns::Parts p = turns.row(y, which);
                int* off = offsets_.data() + line * width_;
                tapOffsets(FootprintLines{p.x0, p.y0, p.fx, p.fy}, g.w, g.w, g.h, 0, 0, g.w, g.h, rs, off);
                for (int x = 0; x < g.w; ++x)
                    if (off[x] < 0)
                        edges_.push_back(x);
                starts_[line + 1] = edges_.size();
            }
    }
    // Of row y (from the level's top): the X turn (which 0) or the Y turn (which 1).
    TapLine row(int y, int which) const
    {
        const std::size_t line = 2 * static_cast<std::size_t>(y) + static_cast<std::size_t>(which);
        return {offsets_.data() + line * width_, edges_.data() + starts_[line],
                static_cast<int>(starts_[line + 1] - starts_[line])};
    }
    std::size_t bytes() const
    {
        return (offsets_.size() + edges_.size()) * sizeof(int) + starts_.size() * sizeof(std::size_t);
    }

    // The taps of the level's table of turns (null for none) in views of row stride rs.
    static std::shared_ptr<const TurnTaps> of(const LatLongGeometry& g, bool forward, int rs,
                                              const std::shared_ptr<const MotionKernels::LatLongTurns>& turns)
    {
        if (!turns)
            return nullptr;
        return NumericalOptimisation::Motion::PrimalDual::recentTable<TurnTaps>(
            std::make_tuple(g.w, g.h, forward, rs), std::size_t(64) << 20,
            [&] { return std::make_shared<const TurnTaps>(g, *turns, rs); });
    }

private:
    std::size_t width_;
    std::vector<int> offsets_, edges_;
    std::vector<std::size_t> starts_;
};

// Eight floats; unaligned loads and stores go through the may_alias type.
typedef float Lanes __attribute__((vector_size(32)));
typedef float LanesU __attribute__((vector_size(32), aligned(4), may_alias));
inline Lanes loadLanes(const float* p) { return *reinterpret_cast<const LanesU*>(p); }
inline void storeLanes(float* p, Lanes v) { *reinterpret_cast<LanesU*>(p) = v; }

// The bilinear samples of N channels' rows (the first c, the next ks
// further on, their rows rs apart) at the offsets off, blended as
// SphericalFootprint blends them, into out[0..N); lanes of offset -1 read
// the first taps, for sampleLines to replace. Eight lanes whose footprints
// are side by side (as most of a row's turns about Y are) load their taps
// as vectors; the others lane by lane, the lanes' loads shared by the
// channels. (The machines' gather instructions are slower here.)
template <int N>
__attribute__((always_inline)) inline void gatherLanes(const float* c, std::ptrdiff_t ks, int rs, const int* off,
                                                       const float* fx, const float* fy, int n, float* const* out)
{
    const float* ck[N];
    for (int k = 0; k < N; ++k)
        ck[k] = c + k * ks;
    const Lanes one = {1.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f, 1.f};
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const int* o = off + i;
        const int a = o[0];
        const bool run = a >= 0 && o[1] == a + 1 && o[2] == a + 2 && o[3] == a + 3 && o[4] == a + 4 && o[5] == a + 5 &&
                         o[6] == a + 6 && o[7] == a + 7;
        const Lanes t = loadLanes(fx + i), u = loadLanes(fy + i), st = one - t, su = one - u;
        if (run) {
            for (int k = 0; k < N; ++k) {
                const float* r = ck[k] + a;
                const Lanes top = loadLanes(r) * st + loadLanes(r + 1) * t;
                const Lanes bottom = loadLanes(r + rs) * st + loadLanes(r + rs + 1) * t;
                storeLanes(out[k] + i, top * su + bottom * u);
            }
            continue;
        }
        int q[8];
        for (int j = 0; j < 8; ++j)
            q[j] = o[j] < 0 ? 0 : o[j];
        for (int k = 0; k < N; ++k) {
            const float* r = ck[k];
            const float* s = r + rs;
            const Lanes t00 = {r[q[0]], r[q[1]], r[q[2]], r[q[3]], r[q[4]], r[q[5]], r[q[6]], r[q[7]]};
            const Lanes t01 = {r[q[0] + 1], r[q[1] + 1], r[q[2] + 1], r[q[3] + 1],
                               r[q[4] + 1], r[q[5] + 1], r[q[6] + 1], r[q[7] + 1]};
            const Lanes t10 = {s[q[0]], s[q[1]], s[q[2]], s[q[3]], s[q[4]], s[q[5]], s[q[6]], s[q[7]]};
            const Lanes t11 = {s[q[0] + 1], s[q[1] + 1], s[q[2] + 1], s[q[3] + 1],
                               s[q[4] + 1], s[q[5] + 1], s[q[6] + 1], s[q[7] + 1]};
            storeLanes(out[k] + i, (t00 * st + t01 * t) * su + (t10 * st + t11 * t) * u);
        }
    }
    for (; i < n; ++i) {
        const int a = off[i] < 0 ? 0 : off[i];
        const float t = fx[i], u = fy[i];
        for (int k = 0; k < N; ++k) {
            const float* r = ck[k];
            const float top = r[a] * (1.f - t) + r[a + 1] * t, bottom = r[a + rs] * (1.f - t) + r[a + rs + 1] * t;
            out[k][i] = top * (1.f - u) + bottom * u;
        }
    }
}

QN_MOTION_CLONES
void gatherFour(const float* c, std::ptrdiff_t ks, int rs, const int* off, const float* fx, const float* fy, int n,
                float* const* out)
{
    gatherLanes<4>(c, ks, rs, off, fx, fy, n, out);
}

QN_MOTION_CLONES
void gatherTwo(const float* c, std::ptrdiff_t ks, int rs, const int* off, const float* fx, const float* fy, int n,
               float* const* out)
{
    gatherLanes<2>(c, ks, rs, off, fx, fy, n, out);
}

QN_MOTION_CLONES
void gatherOne(const float* c, int rs, const int* off, const float* fx, const float* fy, int n, float* out)
{
    gatherLanes<1>(c, 0, rs, off, fx, fy, n, &out);
}

// Channels [k0, k0 + count) of v (count 1, 2 or 4) at the row's footprints f
// (positions from (ox, oy)) into out, taps being their offsets into v:
// FootprintReader's values.
void sampleLines(const LatLongGeometry& g, const View<float>& v, int ox, int oy, int k0, int count, Edge e,
                 const FootprintLines& f, const TapLine& taps, int n, float* const* out)
{
    if (k0 + count > v.n || v.width() < 2 || v.height() < 2) {
        for (int k = 0; k < count; ++k)
            for (int i = 0; i < n; ++i) {
                const SphericalFootprint fi = f.at(g, i);
                out[k][i] = FootprintReader(v, ox, oy, fi)(k0 + k, e);
            }
        return;
    }
    const float* c = v.base + k0 * v.ks;
    const int rs = static_cast<int>(v.rs);
    if (count == 4)
        gatherFour(c, v.ks, rs, taps.off, f.fx, f.fy, n, out);
    else if (count == 2)
        gatherTwo(c, v.ks, rs, taps.off, f.fx, f.fy, n, out);
    else
        gatherOne(c, rs, taps.off, f.fx, f.fy, n, out[0]);
    for (int j = 0; j < taps.edgeCount; ++j) {
        const int i = taps.edges[j];
        const SphericalFootprint fi = f.at(g, i);
        const FootprintReader read(v, ox, oy, fi);
        for (int k = 0; k < count; ++k)
            out[k][i] = read(k0 + k, e);
    }
}

// Per-thread int lines, beside the float ones of Cpu::scratch.
int* intScratch(std::size_t n)
{
    thread_local std::vector<int> lines;
    if (lines.size() < n)
        lines.resize(n);
    return lines.data();
}

// What both steps set up per band: the geometry, the pixels' directions
// (once per band) and unit turns (once per level size), and per-thread
// scratch: `own` lines of the step's own, then those of the row's
// positions and footprints (by the X and Y unit turns, ux and uy, and by
// the two fields, fw and bw) and the footprints' offsets into the views
// they read.
struct BandWork {
    BandWork(const Band& band, const View<float>& u, int width, int height, bool forward, int own)
        : g(width, height), directions(g, band.x0, band.x1, band.y0, band.y1, u.x0, u.y0),
          table(MotionKernels::LatLongTurns::of(g, forward)), n(band.x1 - band.x0),
          ns(static_cast<std::size_t>(n < 0 ? 0 : n)),
          lines(Cpu::scratch((static_cast<std::size_t>(own) + kLines) * ns)), ints(intScratch(kInts * ns)),
          positions(lines + own * ns), x0(band.x0), left(u.x0), top(u.y0), forward_(forward)
    {
        g.stepTurn(forward ? 1.f : -1.f, cs_, sn_);
    }
    // Line i of the step's own.
    float* line(int i) const { return lines + static_cast<std::size_t>(i) * ns; }
    float* position(int i) const { return positions + static_cast<std::size_t>(i) * ns; }
    int* intLine(int i) const { return ints + static_cast<std::size_t>(i) * ns; }
    float* fractionLine(int i) const { return positions + (8 + static_cast<std::size_t>(i)) * ns; }
    // The offsets of footprint line i (ux, uy, fw, bw) into a view.
    int* offsets(int i) const { return intLine(8 + i); }

    // The footprints of row y's unit turns: the level's table, else from the pixels' directions.
    void unitTurns(int y)
    {
        const int lx = x0 - left, ly = y - top;
        tabledRow_ = -1;
        if (table && lx >= 0 && lx + n <= g.w && ly >= 0 && ly < g.h) {
            tabledRow_ = ly;
            FootprintLines* turned[2] = {&ux, &uy};
            for (int which = 0; which < 2; ++which) {
                const MotionKernels::LatLongTurns::Parts p = table->row(ly, which);
                *turned[which] = {p.x0 + lx, p.y0 + lx, p.fx + lx, p.fy + lx};
            }
            return;
        }
        float *ax = position(0), *ay = position(1), *bx = position(2), *by = position(3);
        for (int i = 0; i < n; ++i) {
            float d[3];
            directions.at(x0 + i, y, d);
            g.turn(d, cs_, sn_, 1.f, 0.f, ax[i], ay[i]);
            g.turn(d, 1.f, 0.f, cs_, sn_, bx[i], by[i]);
        }
        ux = take(0, ax, ay);
        uy = take(1, bx, by);
    }
    // The footprints of row y moved by the two fields m[0..1] and m[2..3] (indexed from x0).
    void move(const float* const m[4], int y)
    {
        float *fwx = position(4), *fwy = position(5), *bwx = position(6), *bwy = position(7);
        if (movePositions(g, directions, m, y, x0, n, left, top, fwx, fwy, bwx, bwy) > 0)
            fixMovedRow(g, directions, m, y, x0, n, left, top, fwx, fwy, bwx, bwy);
        fw = take(2, fwx, fwy);
        bw = take(3, bwx, bwy);
    }
    // Footprint line i's offsets into v (positions from the band's origin).
    TapLine offsetsInto(int i, const View<float>& v)
    {
        // A whole row of a tabled level in a view over the level's box: the level's own taps.
        if (i < 2 && tabledRow_ >= 0 && x0 == left && n == g.w && v.x0 == left && v.y0 == top && v.width() == g.w &&
            v.height() == g.h) {
            if (!taps_ || tapsStride_ != v.rs) {
                taps_ = TurnTaps::of(g, forward_, static_cast<int>(v.rs), table);
                tapsStride_ = v.rs;
            }
            return taps_->row(tabledRow_, i);
        }
        const FootprintLines* all[4] = {&ux, &uy, &fw, &bw};
        int *off = offsets(i), *edges = intLine(12 + i);
        tapOffsets(*all[i], n, g.w, g.h, left - v.x0, top - v.y0, v.width(), v.height(), static_cast<int>(v.rs), off);
        int count = 0;
        for (int j = 0; j < n; ++j)
            if (off[j] < 0)
                edges[count++] = j;
        return {off, edges, count};
    }
    // Channels [k0, k0 + count) of v at footprint line f, taps into v.
    void sample(const View<float>& v, int k0, int count, Edge e, const FootprintLines& f, const TapLine& taps,
                float* const* out) const
    {
        sampleLines(g, v, left, top, k0, count, e, f, taps, n, out);
    }

    // Eight lines of positions, eight of fractions; eight int lines of floors, four of offsets, four of
    // the lanes at an edge.
    static constexpr std::size_t kLines = 16, kInts = 16;
    const LatLongGeometry g;
    const BandDirections directions;
    const std::shared_ptr<const MotionKernels::LatLongTurns> table;
    const int n;
    const std::size_t ns;
    float* const lines;
    int* const ints;
    float* const positions;
    const int x0, left, top;
    FootprintLines ux{}, uy{}, fw{}, bw{};

private:
    // Footprint line i's parts of the positions (px, py), in its own lines.
    FootprintLines take(int i, const float* px, const float* py) const
    {
        int *fx0 = intLine(2 * i), *fy0 = intLine(2 * i + 1);
        float *ffx = fractionLine(2 * i), *ffy = fractionLine(2 * i + 1);
        takeParts(px, py, n, fx0, fy0, ffx, ffy);
        return {fx0, fy0, ffx, ffy};
    }

    float cs_ = 1.f, sn_ = 0.f;
    const bool forward_;
    // The level's row of the unit turns taken last (-1 for none), and the level's taps in views of one stride.
    int tabledRow_ = -1;
    std::shared_ptr<const TurnTaps> taps_;
    std::ptrdiff_t tapsStride_ = 0;
};

// The projected dual update of one channel's row, its norm measuring
// angles the short way round; sx and sy are the samples at the unit turns.
QN_MOTION_CLONES
void dualUpdate(const LatLongGeometry& g, float sigma, const float* sx, const float* sy, const float* m, float* P,
                float* R, int n)
{
#pragma GCC ivdep
    for (int i = 0; i < n; ++i) {
        const float Pn = P[i] + sigma * (sx[i] - m[i]);
        const float Rn = R[i] + sigma * (sy[i] - m[i]);
        const float gp = g.wrappedSteps(Pn), gr = g.wrappedSteps(Rn);
        const float norm = maxOf(std::sqrt(gp * gp + gr * gr), 1.f);
        P[i] = Pn / norm;
        R[i] = Rn / norm;
    }
}

struct PrimalTerms {
    float tau, lambda, alpha, theta;
};

// The primal update of one channel's row: the divergence from the duals at
// the pixel (pc, qc) and at the unit turns back (sx, sy), the weights w.
QN_MOTION_CLONES
void primalUpdate(const PrimalTerms& t, const float* pc, const float* sx, const float* qc, const float* sy,
                  const float* w, const float* a, const float* bb, const float* q, float* uk, int n)
{
    // Locals: the stores into the rows could otherwise alias them.
    const float tau = t.tau, lambda = t.lambda, alpha = t.alpha, theta = t.theta;
#pragma GCC ivdep
    for (int i = 0; i < n; ++i) {
        const float dv = (pc[i] - sx[i]) + (qc[i] - sy[i]);
        const float old = uk[i];
        const float up =
            (old + tau * (dv + w[i] * (lambda * bb[i] - alpha * q[i]))) / (1.f + tau * w[i] * (lambda * a[i] + alpha));
        uk[i] = up + theta * (up - old);
    }
}

QN_MOTION_CLONES
void multiplyRow(const float* a, const float* b, int n, float* out)
{
#pragma GCC ivdep
    for (int i = 0; i < n; ++i)
        out[i] = a[i] * b[i];
}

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
        BandWork work(band, u, p.width, p.height, true, 12);
        const int n = work.n;
        const std::size_t ns = work.ns;
        float *own = work.line(0), *sx = work.line(4), *sy = work.line(8);
        for (int y = band.y0; y < band.y1; ++y) {
            const float* m[4];
            for (int k = 0; k < 4; ++k)
                m[k] = ownRow(u, y, k, band.x0, band.x1, Edge::Clamped, own + k * ns);
            work.unitTurns(y);
            const TapLine ox = work.offsetsInto(0, u), oy = work.offsetsInto(1, u);
            float* const xs[4] = {sx, sx + ns, sx + 2 * ns, sx + 3 * ns};
            float* const ys[4] = {sy, sy + ns, sy + 2 * ns, sy + 3 * ns};
            work.sample(u, 0, 4, Edge::Clamped, work.ux, ox, xs);
            work.sample(u, 0, 4, Edge::Clamped, work.uy, oy, ys);
            if (p.refresh) {
                work.move(m, y);
                const TapLine of = work.offsetsInto(2, u), ob = work.offsetsInto(3, u);
                float* const forward[2] = {opp.row(y, 0) + band.x0, opp.row(y, 1) + band.x0};
                float* const backward[2] = {opp.row(y, 2) + band.x0, opp.row(y, 3) + band.x0};
                work.sample(u, 2, 2, Edge::Clamped, work.fw, of, forward);
                work.sample(u, 0, 2, Edge::Clamped, work.bw, ob, backward);
            }
            for (int k = 0; k < 4; ++k)
                dualUpdate(work.g, p.sigma, sx + k * ns, sy + k * ns, m[k], px.row(y, k) + band.x0,
                           py.row(y, k) + band.x0, n);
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
        BandWork work(band, u, p.width, p.height, false, 21);
        const int n = work.n;
        const std::size_t ns = work.ns;
        float *own = work.line(0), *sx = work.line(10), *sy = work.line(14), *taken = work.line(18),
              *w0 = work.line(19), *w2 = work.line(20);
        const PrimalTerms terms{p.tau, p.lambda, p.alpha, p.theta};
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
            const TapLine of = work.offsetsInto(2, o), ob = work.offsetsInto(3, o);
            work.sample(o, 1, 1, Edge::Constant, work.fw, of, &taken);
            multiplyRow(oc[0], taken, n, w0);
            work.sample(o, 0, 1, Edge::Constant, work.bw, ob, &taken);
            multiplyRow(oc[1], taken, n, w2);
            const TapLine ox = work.offsetsInto(0, px), oy = work.offsetsInto(1, py);
            float* const xs[4] = {sx, sx + ns, sx + 2 * ns, sx + 3 * ns};
            float* const ys[4] = {sy, sy + ns, sy + 2 * ns, sy + 3 * ns};
            work.sample(px, 0, 4, Edge::Constant, work.ux, ox, xs);
            work.sample(py, 0, 4, Edge::Constant, work.uy, oy, ys);
            // The motion's row is written channel by channel from here on: its moves are taken.
            for (int k = 0; k < 4; ++k)
                primalUpdate(terms, pc[k], xs[k], qc[k], ys[k], k < 2 ? w0 : w2, A.row(y, k) + band.x0,
                             B.row(y, k) + band.x0, Q.row(y, k) + band.x0, u.row(y, k) + band.x0, n);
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
