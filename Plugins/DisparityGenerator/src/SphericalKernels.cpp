// The four spherical kernels: warp by rotation vectors, the NCC data term on
// spherical windows (plain and masked), and rotations to pixel displacements.
// Positions, rotations and samples come from the lat-long geometry that the
// lat-long solver uses, so both agree on what a vector means.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <tuple>
#include <vector>

#include "DisparityGenerator/SphericalMotionEstimator.h"
#include "Motion/qirKeptTables.h"
#include "Motion/qirLatLongGeometry.h"
#include "Qir/CpuKernel.h"
#include "SphericalKernels.h"

// The warp's and the NCC's row loops compiled once for 256-bit vectors and once for the
// baseline, the loader picking the one the machine runs; no fused
// multiply-add in the wide clone, so both give the same bits. The thread
// sanitiser instruments the clone resolver, which the loader runs before the
// sanitiser's runtime is up: such builds keep the baseline only.
#if defined(__SANITIZE_THREAD__)
#define QN_NCC_CLONES
#else
#define QN_NCC_CLONES __attribute__((target_clones("avx2", "default")))
#endif

namespace Qir {
namespace MotionEstimator {
namespace SphericalKernels {

namespace {

using Cpu::Band;
using Cpu::Bound;
using Cpu::Combos;
using Cpu::Gran;
using Cpu::View;
using NumericalOptimisation::Motion::PrimalDual::BandDirections;
using NumericalOptimisation::Motion::PrimalDual::fixMovedRow;
using NumericalOptimisation::Motion::PrimalDual::LatLongGeometry;
using NumericalOptimisation::Motion::PrimalDual::SphericalFootprint;

constexpr float kTextureSigma = 0.05f;
constexpr float kMinimumCurvature = 0.001f;
constexpr float kCorrelationGuard = 4e-37f;
// Largest half-window the kernels take (the estimator uses 2).
constexpr int kMaxHalfWindow = 8;
constexpr int kMaxSpan = 2 * kMaxHalfWindow + 3;

// Bilinear sample of component c at a centre-based position; reads outside
// the image take the nearest edge pixel.
inline float sampleAt(const View<float>& v, int c, const SphericalFootprint& f)
{
    const int w = v.width(), h = v.height();
    // Most footprints lie inside: their taps straight from the rows, blended as the footprint blends them.
    if (f.x0 >= 0 && f.x1 >= 0 && f.y0 >= 0 && f.y1 >= 0 && f.x0 < w && f.x1 < w && f.y0 < h && f.y1 < h) {
        const float *r0 = v.row(v.y0 + f.y0, c) + v.x0, *r1 = v.row(v.y0 + f.y1, c) + v.x0;
        auto lerp = [](float a, float b, float t) { return a * (1.f - t) + b * t; };
        return lerp(lerp(r0[f.x0], r0[f.x1], f.fx), lerp(r1[f.x0], r1[f.x1], f.fx), f.fy);
    }
    return f([&](int ix, int iy) { return v.clamped(v.x0 + ix, v.y0 + iy, c); });
}

inline float sampleAt(const LatLongGeometry& g, const View<float>& v, int c, float px, float py)
{
    return sampleAt(v, c, SphericalFootprint(g, px, py));
}

inline int channelOf(const View<float>& v, int c) { return std::max(0, std::min(c, v.n - 1)); }

// The positions a row's pixels reach by both fields, in a clone.
QN_NCC_CLONES
int warpPositions(const LatLongGeometry& g, const BandDirections& directions, const float* const m[4], int y, int x0,
                  int n, int left, int top, float* fwx, float* fwy, float* bwx, float* bwy)
{
    return NumericalOptimisation::Motion::PrimalDual::moveRow(g, directions, m, y, x0, n, left, top, fwx, fwy, bwx,
                                                              bwy);
}

// Images: reference, target, V (4), W (2 or 4). W0 = reference at p moved by
// V(0, 1), W1 = target at p moved by V(2, 3).
struct SphericalWarp {
    static constexpr Gran gran = Gran::PerPixel;
    static constexpr int cost = 16;
    struct P {
        std::int32_t width = 2048;
        std::int32_t height = 1024;
        std::int32_t channel = 0;
    };
    static constexpr Cpu::ParamDecl params[] = {QIR_PARAM_NAMED(P, width, Params::kWidth),
                                                QIR_PARAM_NAMED(P, height, Params::kHeight),
                                                QIR_PARAM_NAMED(P, channel, Params::kChannel)};
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const View<float> r = b.view(0), t = b.view(1), V = b.view(2), W = b.out();
        const LatLongGeometry g(std::max(2, p.width), std::max(2, p.height));
        const int cr = channelOf(r, p.channel), ct = channelOf(t, p.channel), n = band.x1 - band.x0;
        if (n <= 0)
            return;
        const BandDirections directions(g, band.x0, band.x1, band.y0, band.y1, W.x0, W.y0);
        const std::size_t ns = static_cast<std::size_t>(n);
        float* lines = Cpu::scratch(8 * ns);
        float *fwx = lines + 4 * ns, *fwy = fwx + ns, *bwx = fwy + ns, *bwy = bwx + ns;
        for (int y = band.y0; y < band.y1; ++y) {
            // The fields as V.clamped reads them, from the band's first column.
            const float* m[4];
            for (int k = 0; k < 4; ++k) {
                const bool inside = y >= V.y0 && y < V.y1 && k < V.n && band.x0 >= V.x0 && band.x1 <= V.x1;
                if (inside) {
                    m[k] = V.row(y, k) + band.x0;
                    continue;
                }
                float* line = lines + k * ns;
                for (int i = 0; i < n; ++i)
                    line[i] = V.clamped(band.x0 + i, y, k);
                m[k] = line;
            }
            if (warpPositions(g, directions, m, y, band.x0, n, W.x0, W.y0, fwx, fwy, bwx, bwy) > 0)
                fixMovedRow(g, directions, m, y, band.x0, n, W.x0, W.y0, fwx, fwy, bwx, bwy);
            float *w0 = W.row(y, 0) + band.x0, *w1 = W.row(y, 1) + band.x0;
            for (int i = 0; i < n; ++i) {
                w0[i] = sampleAt(g, r, cr, fwx[i], fwy[i]);
                w1[i] = sampleAt(g, t, ct, bwx[i], bwy[i]);
            }
        }
    }
};

// Sums of one probe's window.
struct Sums {
    float a = 0, c = 0, aa = 0, cc = 0, ac = 0, count = 0;
    void add(float av, float cv)
    {
        addProbed(av, cv);
        addOther(cv);
    }
    // The two halves of add: each sum gathers in the same order either way.
    void addProbed(float av, float cv)
    {
        a += av;
        aa += av * av;
        ac += av * cv;
    }
    void addOther(float cv)
    {
        c += cv;
        cc += cv * cv;
        count += 1.f;
    }
    // 1 - NCC, and the variance of the other image.
    float cost(float& vc) const
    {
        const float inv = 1.f / std::max(1.f, count);
        const float ma = inv * a, mc = inv * c, mac = inv * ac;
        const float va = std::max(inv * aa - ma * ma, 0.f);
        vc = std::max(inv * cc - mc * mc, 0.f);
        const float v = 1.f - (mac - ma * mc) / (std::sqrt(va * vc) + kCorrelationGuard);
        return std::min(std::max(v, 0.f), 1.f);
    }
};

// The window of pixel p on the sphere: the positions of p moved by every
// offset within h + 1 steps, so that each probe's moved window is among them.
// A move is R_Y(b) R_X(a); the turn about Y only takes the longitude round,
// by one pixel per step, so each a needs one position and its column of b
// steps are whole-pixel shifts of it (taken round the seam as atan2 would).
struct SphericalWindow {
    int h = -1, span = 0;
    float cosStep[kMaxSpan], sinStep[kMaxSpan];
    float px[kMaxSpan * kMaxSpan], py[kMaxSpan * kMaxSpan];
    void steps(const LatLongGeometry& g, int halfWindow)
    {
        if (halfWindow != h) {
            h = halfWindow;
            span = 2 * h + 3;
            for (int i = 0; i < span; ++i)
                g.stepTurn(static_cast<float>(i - h - 1), cosStep[i], sinStep[i]);
        }
    }
    // The positions of direction d turned about X by each step, (qx, qy) pairs.
    void turns(const LatLongGeometry& g, const float d[3], float* q) const
    {
        for (int i = 0; i < span; ++i)
            g.turn(d, cosStep[i], sinStep[i], 1.f, 0.f, q[2 * i], q[2 * i + 1]);
    }
    // The window from its pixel's turns, taken from the level's table when given.
    void build(const LatLongGeometry& g, const float d[3], float cx, float cy, int halfWindow, const float* q = nullptr)
    {
        steps(g, halfWindow);
        float own[2 * kMaxSpan];
        if (!q) {
            turns(g, d, own);
            q = own;
        }
        const float period = static_cast<float>(g.w - 1);
        for (int i = 0; i < span; ++i) {
            const float qx = q[2 * i], qy = q[2 * i + 1];
            for (int j = 0; j < span; ++j) {
                float sx = qx - static_cast<float>(j - h - 1);
                if (sx <= 0.f)
                    sx += period;
                else if (sx > period)
                    sx -= period;
                px[j * span + i] = sx;
                py[j * span + i] = qy;
            }
        }
        px[index(0, 0)] = cx;
        py[index(0, 0)] = cy;
    }
    int index(int dx, int dy) const { return (dy + h + 1) * span + (dx + h + 1); }
};

// The X turns of every pixel's window on a level of g's size: they depend on
// the pixel alone, and each warp's two NCC launches ask for all of them.
// Row by row, turn by turn, a line of positions' x then one of their y.
class WindowTurns {
public:
    WindowTurns(const LatLongGeometry& g, int halfWindow) : width_(static_cast<std::size_t>(g.w))
    {
        SphericalWindow win;
        win.steps(g, halfWindow);
        span_ = win.span;
        turns_.resize(2 * static_cast<std::size_t>(span_) * width_ * g.h);
        const BandDirections directions(g, 0, g.w, 0, g.h, 0, 0);
        for (int y = 0; y < g.h; ++y)
            for (int x = 0; x < g.w; ++x) {
                float d[3], q[2 * kMaxSpan];
                directions.at(x, y, d);
                win.turns(g, d, q);
                for (int t = 0; t < span_; ++t) {
                    turns_[line(y, t) + x] = q[2 * t];
                    turns_[line(y, t) + width_ + x] = q[2 * t + 1];
                }
            }
    }
    // Turn t's positions of row y from column 0: x, and y from width apart.
    const float* row(int y, int t) const { return turns_.data() + line(y, t); }
    std::size_t width() const { return width_; }
    std::size_t bytes() const { return turns_.size() * sizeof(float); }

    // The table of g's size, or null for a level too large to keep one.
    static std::shared_ptr<const WindowTurns> of(const LatLongGeometry& g, int halfWindow)
    {
        constexpr std::size_t kKeptBytes = std::size_t(64) << 20;
        const std::size_t bytes = 2 * sizeof(float) * static_cast<std::size_t>(2 * halfWindow + 3) * g.w * g.h;
        if (bytes > kKeptBytes / 2)
            return nullptr;
        return NumericalOptimisation::Motion::PrimalDual::recentTable<WindowTurns>(
            std::make_tuple(g.w, g.h, halfWindow), kKeptBytes,
            [&] { return std::make_shared<const WindowTurns>(g, halfWindow); });
    }

private:
    std::size_t line(int y, int t) const
    {
        return 2 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(span_) + static_cast<std::size_t>(t)) *
               width_;
    }

    std::size_t width_;
    int span_ = 0;
    std::vector<float> turns_;
};

// The table's turns of pixel (x, y) of view v as (x, y) pairs into q, or null where it has none.
inline const float* tabledTurns(const WindowTurns* table, const LatLongGeometry& g, const View<float>& v, int x, int y,
                                int span, float* q)
{
    const int lx = x - v.x0, ly = y - v.y0;
    if (!table || lx < 0 || ly < 0 || lx >= g.w || ly >= g.h)
        return nullptr;
    for (int t = 0; t < span; ++t) {
        const float* r = table->row(ly, t);
        q[2 * t] = r[lx];
        q[2 * t + 1] = r[table->width() + lx];
    }
    return q;
}

// Writes the quadratic model of direction k from the costs in the order
// centre, +x, +y, -x, -y and the texture variance.
inline void writeModel(const View<float>& V, const View<float>& A, const View<float>& B, int k, int x, int y,
                       const float c[5], float vc)
{
    const float w = 1.f - std::exp(-3.33f * std::sqrt(vc) / (kTextureSigma * kTextureSigma));
    const float gx = 0.5f * (c[1] - c[3]) * w, gy = 0.5f * (c[2] - c[4]) * w;
    const float hx = std::max((c[1] + c[3] - 2.f * c[0]) * w, kMinimumCurvature);
    const float hy = std::max((c[2] + c[4] - 2.f * c[0]) * w, kMinimumCurvature);
    A.row(y, 2 * k)[x] = hx;
    A.row(y, 2 * k + 1)[x] = hy;
    B.row(y, 2 * k)[x] = hx * V.clamped(x, y, 2 * k) - gx;
    B.row(y, 2 * k + 1)[x] = hy * V.clamped(x, y, 2 * k + 1) - gy;
}

// A block of up to kBlock pixels of one row at a time, lane by lane: their
// window turns, the window's samples of both images and the five probes'
// costs, in loops across the block that vectorise. Each lane takes its
// pixel's values by the same operations in the same order as a pixel alone.
constexpr int kBlock = 32;

// A view's channel as the block samples it: first sample, row stride, size.
struct ChannelRows {
    ChannelRows(const View<float>& v, int c)
        : first(v.base + c * v.ks), rs(static_cast<int>(v.rs)), w(v.width()), h(v.height())
    {}
    const float* first;
    int rs, w, h;
};

inline int clampTo(int v, int last) { return v < 0 ? 0 : (v > last ? last : v); }

// The bilinear footprint at (px, py) in channels whose size is the grid's,
// as sampleAt takes it: its taps' columns and rows, at the edges the nearest
// pixel, and its weights. Positions lie within a turn of the grid, where
// (x0 + 1) % w is one subtraction.
struct GridFootprint {
    GridFootprint(const LatLongGeometry& g, const ChannelRows& v, float px, float py)
    {
        const float qx = px - 0.5f, qy = py - 0.5f;
        int x0 = NumericalOptimisation::Motion::PrimalDual::floorToInt(qx);
        const int y0 = NumericalOptimisation::Motion::PrimalDual::floorToInt(qy);
        fx = qx - static_cast<float>(x0);
        fy = qy - static_cast<float>(y0);
        int x1 = x0 + 1;
        x1 = x1 >= g.w ? x1 - g.w : x1;
        const int y1 = std::min(y0 + 1, g.h - 1);
        x0 = x0 < 0 && x0 >= 1 - g.w ? x0 + g.w - 1 : x0;
        xa = clampTo(x0, v.w - 1);
        xb = clampTo(x1, v.w - 1);
        ya = clampTo(y0, v.h - 1);
        yb = clampTo(y1, v.h - 1);
    }
    // The sample of a channel of the same size.
    float operator()(const ChannelRows& v) const
    {
        const int r0 = ya * v.rs, r1 = yb * v.rs;
        auto lerp = [](float a, float b, float t) { return a * (1.f - t) + b * t; };
        const float* c = v.first;
        return lerp(lerp(c[r0 + xa], c[r0 + xb], fx), lerp(c[r1 + xa], c[r1 + xb], fx), fy);
    }
    int xa, xb, ya, yb;
    float fx, fy;
};

// The window samples of nb lanes: W at every position (j, t) of the window
// (t the X turn, j the whole-pixel Y step, as SphericalWindow lays them out),
// T (of W's size) at the inner ones the sums read; lane i's turns are qx,
// qy[t * kBlock + i].
QN_NCC_CLONES
void windowSamples(const LatLongGeometry& g, int h, int nb, const float* qx, const float* qy, const float* cx, float cy,
                   const ChannelRows& W, const ChannelRows& T, float* ws, float* ts)
{
    const int span = 2 * h + 3;
    const float period = static_cast<float>(g.w - 1);
    for (int j = 0; j < span; ++j)
        for (int t = 0; t < span; ++t) {
            const int at = (j * span + t) * kBlock;
            float *wo = ws + at, *to = ts + at;
            if (j == h + 1 && t == h + 1) {
                // The window's centre is the pixel's own.
#pragma GCC ivdep
                for (int i = 0; i < nb; ++i) {
                    const GridFootprint f(g, W, cx[i], cy);
                    wo[i] = f(W);
                    to[i] = f(T);
                }
                continue;
            }
            const float shift = static_cast<float>(j - h - 1);
            const float *tx = qx + t * kBlock, *ty = qy + t * kBlock;
            auto position = [&](int i) {
                const float sx = tx[i] - shift;
                return sx <= 0.f ? sx + period : (sx > period ? sx - period : sx);
            };
            if (j >= 1 && j <= 2 * h + 1 && t >= 1 && t <= 2 * h + 1) {
#pragma GCC ivdep
                for (int i = 0; i < nb; ++i) {
                    const GridFootprint f(g, W, position(i), ty[i]);
                    wo[i] = f(W);
                    to[i] = f(T);
                }
                continue;
            }
#pragma GCC ivdep
            for (int i = 0; i < nb; ++i)
                wo[i] = GridFootprint(g, W, position(i), ty[i])(W);
        }
}

// The five probes' costs c[o * kBlock + i] of nb lanes in the order centre,
// +x, +y, -x, -y, and the other image's variance at the centre probe.
QN_NCC_CLONES
void probeCosts(int h, int nb, const float* ws, const float* ts, float* c, float* vc)
{
    static const int kProbes[5][2] = {{0, 0}, {1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    const int span = 2 * h + 3;
    auto index = [&](int dx, int dy) { return ((dy + h + 1) * span + (dx + h + 1)) * kBlock; };
    float oc[kBlock] = {}, occ[kBlock] = {}, count = 0.f;
    // The other image's window sums are the same for every probe: taken once.
    for (int dy = -h; dy <= h; ++dy)
        for (int dx = -h; dx <= h; ++dx) {
            const float* tv = ts + index(dx, dy);
            for (int i = 0; i < nb; ++i) {
                oc[i] += tv[i];
                occ[i] += tv[i] * tv[i];
            }
            count += 1.f;
        }
    for (int o = 0; o < 5; ++o) {
        float a[kBlock] = {}, aa[kBlock] = {}, ac[kBlock] = {};
        for (int dy = -h; dy <= h; ++dy)
            for (int dx = -h; dx <= h; ++dx) {
                const float *wv = ws + index(dx + kProbes[o][0], dy + kProbes[o][1]), *tv = ts + index(dx, dy);
                for (int i = 0; i < nb; ++i) {
                    a[i] += wv[i];
                    aa[i] += wv[i] * wv[i];
                    ac[i] += wv[i] * tv[i];
                }
            }
        for (int i = 0; i < nb; ++i) {
            Sums s;
            s.a = a[i];
            s.c = oc[i];
            s.aa = aa[i];
            s.cc = occ[i];
            s.ac = ac[i];
            s.count = count;
            float v = 0.f;
            c[o * kBlock + i] = s.cost(v);
            if (o == 0)
                vc[i] = v;
        }
    }
}

// Per-thread lines of the blocks: turns, centres, samples, costs.
struct NccBlock {
    explicit NccBlock(int span)
    {
        thread_local std::vector<float> lines;
        const std::size_t turns = static_cast<std::size_t>(span) * kBlock,
                          samples = static_cast<std::size_t>(span) * span * kBlock;
        if (lines.size() < 2 * turns + 2 * samples + 7 * kBlock)
            lines.resize(2 * turns + 2 * samples + 7 * kBlock);
        qx = lines.data();
        qy = qx + turns;
        ws = qy + turns;
        ts = ws + samples;
        cx = ts + samples;
        c = cx + kBlock;
        vc = c + 5 * kBlock;
    }
    float *qx, *qy, *ws, *ts, *cx, *c, *vc;
};

struct NccParams {
    std::int32_t halfWindow = 3;
    std::int32_t width = 2048;
    std::int32_t height = 1024;
    std::int32_t direction = 0;
    std::int32_t channel = 0;
};

// Images: W, the other image, V, A, B. Fills A, B of direction k.
struct SphericalNcc {
    static constexpr Gran gran = Gran::PerPixel;
    // A window of turns and samples per pixel.
    static constexpr int cost = 256;
    static constexpr int domain = 3;
    static constexpr unsigned writes = (1u << 3) | (1u << 4);
    using P = NccParams;
    static constexpr Cpu::ParamDecl params[] = {
        QIR_PARAM_NAMED(P, halfWindow, Params::kHalfWindow), QIR_PARAM_NAMED(P, width, Params::kWidth),
        QIR_PARAM_NAMED(P, height, Params::kHeight), QIR_PARAM_NAMED(P, direction, Params::kDirection),
        QIR_PARAM_NAMED(P, channel, Params::kChannel)};
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const View<float> W = b.view(0), T = b.view(1), V = b.view(2), A = b.view(3), B = b.view(4);
        const LatLongGeometry g(std::max(2, p.width), std::max(2, p.height));
        const int h = std::max(0, std::min(p.halfWindow, kMaxHalfWindow)), k = p.direction == 1 ? 1 : 0;
        const int ct = channelOf(T, p.channel), cw = channelOf(W, k);
        const std::shared_ptr<const WindowTurns> table = WindowTurns::of(g, h);
        const BandDirections directions(g, band.x0, band.x1, band.y0, band.y1, A.x0, A.y0);
        auto gridSized = [&](const View<float>& v) { return v.width() == g.w && v.height() == g.h; };
        if (!gridSized(W) || !gridSized(T) || !gridSized(A))
            return runPixelByPixel(g, h, k, W, cw, T, ct, V, A, B, table.get(), directions, band);
        const ChannelRows wr(W, cw), tr(T, ct);
        SphericalWindow win;
        win.steps(g, h);
        const NccBlock block(win.span);
        for (int y = band.y0; y < band.y1; ++y)
            for (int xb = band.x0; xb < band.x1; xb += kBlock) {
                const int nb = std::min(kBlock, band.x1 - xb), lx = xb - A.x0, ly = y - A.y0;
                const bool tabled = table && lx >= 0 && lx + nb <= g.w && ly >= 0 && ly < g.h;
                for (int t = 0; t < win.span && tabled; ++t) {
                    const float* r = table->row(ly, t) + lx;
                    std::copy(r, r + nb, block.qx + t * kBlock);
                    std::copy(r + table->width(), r + table->width() + nb, block.qy + t * kBlock);
                }
                for (int i = 0; i < nb; ++i) {
                    block.cx[i] = static_cast<float>(lx + i) + 0.5f;
                    if (tabled)
                        continue;
                    float d[3], q[2 * kMaxSpan];
                    directions.at(xb + i, y, d);
                    win.turns(g, d, q);
                    for (int t = 0; t < win.span; ++t) {
                        block.qx[t * kBlock + i] = q[2 * t];
                        block.qy[t * kBlock + i] = q[2 * t + 1];
                    }
                }
                windowSamples(g, h, nb, block.qx, block.qy, block.cx, static_cast<float>(ly) + 0.5f, wr, tr, block.ws,
                              block.ts);
                probeCosts(h, nb, block.ws, block.ts, block.c, block.vc);
                for (int i = 0; i < nb; ++i) {
                    const float c[5] = {block.c[i], block.c[kBlock + i], block.c[2 * kBlock + i],
                                        block.c[3 * kBlock + i], block.c[4 * kBlock + i]};
                    writeModel(V, A, B, k, xb + i, y, c, block.vc[i]);
                }
            }
    }

    // Views whose size is not the grid's: each pixel's window on its own.
    static void runPixelByPixel(const LatLongGeometry& g, int h, int k, const View<float>& W, int cw,
                                const View<float>& T, int ct, const View<float>& V, const View<float>& A,
                                const View<float>& B, const WindowTurns* table, const BandDirections& directions,
                                const Band& band)
    {
        static const int kProbes[5][2] = {{0, 0}, {1, 0}, {0, 1}, {-1, 0}, {0, -1}};
        SphericalWindow win;
        float ws[kMaxSpan * kMaxSpan], ts[kMaxSpan * kMaxSpan];
        Cpu::forEachPixel(band, [&](int x, int y) {
            float d[3], q[2 * kMaxSpan];
            directions.at(x, y, d);
            win.build(g, d, static_cast<float>(x - A.x0) + 0.5f, static_cast<float>(y - A.y0) + 0.5f, h,
                      tabledTurns(table, g, A, x, y, 2 * h + 3, q));
            for (int i = 0; i < win.span * win.span; ++i) {
                const SphericalFootprint f(g, win.px[i], win.py[i]);
                ws[i] = sampleAt(W, cw, f);
                ts[i] = sampleAt(T, ct, f);
            }
            // The other image's window sums are the same for every probe: taken once.
            Sums other;
            for (int dy = -h; dy <= h; ++dy)
                for (int dx = -h; dx <= h; ++dx)
                    other.addOther(ts[win.index(dx, dy)]);
            float c[5], vc = 0.f;
            for (int o = 0; o < 5; ++o) {
                Sums s = other;
                for (int dy = -h; dy <= h; ++dy)
                    for (int dx = -h; dx <= h; ++dx)
                        s.addProbed(ws[win.index(dx + kProbes[o][0], dy + kProbes[o][1])], ts[win.index(dx, dy)]);
                float v = 0.f;
                c[o] = s.cost(v);
                if (o == 0)
                    vc = v;
            }
            writeModel(V, A, B, k, x, y, c, vc);
        });
    }
};

struct MaskedNccParams {
    std::int32_t halfWindow = 3;
    float minimumFraction = SphericalMotionEstimator::kMinimumMaskedFraction;
    std::int32_t width = 2048;
    std::int32_t height = 1024;
    std::int32_t direction = 0;
    std::int32_t channel = 0;
};

// Images: W, WM (warped masks), the other image, its mask, V, A, B. A window
// sample counts where WM channel k at the probed position and the other mask
// at the window position both exceed 0.9; a probe with too few samples makes
// the pixel invalid for direction k (A, B zero).
struct SphericalMaskedNcc {
    static constexpr Gran gran = Gran::PerPixel;
    static constexpr int cost = 256;
    static constexpr int domain = 5;
    static constexpr unsigned writes = (1u << 5) | (1u << 6);
    using P = MaskedNccParams;
    static constexpr Cpu::ParamDecl params[] = {QIR_PARAM_NAMED(P, halfWindow, Params::kHalfWindow),
                                                QIR_PARAM_NAMED(P, minimumFraction, Params::kMinimumFraction),
                                                QIR_PARAM_NAMED(P, width, Params::kWidth),
                                                QIR_PARAM_NAMED(P, height, Params::kHeight),
                                                QIR_PARAM_NAMED(P, direction, Params::kDirection),
                                                QIR_PARAM_NAMED(P, channel, Params::kChannel)};
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const View<float> W = b.view(0), WM = b.view(1), T = b.view(2), TM = b.view(3), V = b.view(4), A = b.view(5),
                          B = b.view(6);
        const LatLongGeometry g(std::max(2, p.width), std::max(2, p.height));
        const int h = std::max(0, std::min(p.halfWindow, kMaxHalfWindow)), k = p.direction == 1 ? 1 : 0;
        const int ct = channelOf(T, p.channel), cw = channelOf(W, k), cm = channelOf(WM, k);
        const int n = (2 * h + 1) * (2 * h + 1);
        const float minimum = static_cast<float>(static_cast<int>(static_cast<float>(n) * p.minimumFraction));
        // Visited from the first: the texture weight comes from (0, -1).
        static const int kProbes[5][2] = {{0, -1}, {-1, 0}, {0, 0}, {1, 0}, {0, 1}};
        SphericalWindow win;
        const std::shared_ptr<const WindowTurns> table = WindowTurns::of(g, h);
        float ws[kMaxSpan * kMaxSpan], ts[kMaxSpan * kMaxSpan], wm[kMaxSpan * kMaxSpan], tm[kMaxSpan * kMaxSpan];
        const BandDirections directions(g, band.x0, band.x1, band.y0, band.y1, A.x0, A.y0);
        Cpu::forEachPixel(band, [&](int x, int y) {
            float d[3];
            directions.at(x, y, d);
            float q[2 * kMaxSpan];
            win.build(g, d, static_cast<float>(x - A.x0) + 0.5f, static_cast<float>(y - A.y0) + 0.5f, h,
                      tabledTurns(table.get(), g, A, x, y, 2 * h + 3, q));
            for (int i = 0; i < win.span * win.span; ++i) {
                const SphericalFootprint f(g, win.px[i], win.py[i]);
                ws[i] = sampleAt(W, cw, f);
                ts[i] = sampleAt(T, ct, f);
                wm[i] = sampleAt(WM, cm, f);
                tm[i] = sampleAt(TM, 0, f);
            }
            float cost[5], vFirst = 0.f;
            bool valid = true;
            for (int o = 0; o < 5 && valid; ++o) {
                Sums s;
                for (int dy = -h; dy <= h; ++dy)
                    for (int dx = -h; dx <= h; ++dx) {
                        const int probed = win.index(dx + kProbes[o][0], dy + kProbes[o][1]), at = win.index(dx, dy);
                        if (wm[probed] > 0.9f && tm[at] > 0.9f)
                            s.add(ws[probed], ts[at]);
                    }
                if (s.count < minimum) {
                    valid = false;
                    break;
                }
                float v = 0.f;
                cost[o] = s.cost(v);
                if (o == 0)
                    vFirst = v;
            }
            if (!valid) {
                A.row(y, 2 * k)[x] = A.row(y, 2 * k + 1)[x] = 0.f;
                B.row(y, 2 * k)[x] = B.row(y, 2 * k + 1)[x] = 0.f;
                return;
            }
            const float c[5] = {cost[2], cost[3], cost[4], cost[1], cost[0]};
            writeModel(V, A, B, k, x, y, c, vFirst);
        });
    }
};

// Images: V read and written in place. Each pair becomes the displacement in
// pixels from p to the matched position, horizontally the shorter way round.
// It is taken from p's own position on the sphere: the last row's centre lies
// half a row past the pole, where its direction points at the far side, so
// measured from the row itself its moves would come out half a turn off and
// upside down.
struct SphericalDisplacement {
    static constexpr Gran gran = Gran::PerPixel;
    static constexpr int cost = 16;
    struct P {
        std::int32_t width = 2048;
        std::int32_t height = 1024;
    };
    static constexpr Cpu::ParamDecl params[] = {QIR_PARAM_NAMED(P, width, Params::kWidth),
                                                QIR_PARAM_NAMED(P, height, Params::kHeight)};
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const View<float> V = b.out();
        const LatLongGeometry g(std::max(2, p.width), std::max(2, p.height));
        const float period = static_cast<float>(g.w - 1);
        // The pixels' own directions, as direction() gives them, from the grid's angles.
        const BandDirections directions(g, band.x0, band.x1, band.y0, band.y1, V.x0, V.y0);
        Cpu::forEachPixel(band, [&](int x, int y) {
            const float cy = static_cast<float>(y - V.y0) + 0.5f;
            float d[3], ox, oy;
            directions.at(x, y, d);
            g.position(d, ox, oy);
            const bool pastPole = cy * g.latPerPixel > LatLongGeometry::kPi;
            for (int k = 0; k < 2; ++k) {
                float* vx = V.row(y, 2 * k) + x;
                float* vy = V.row(y, 2 * k + 1) + x;
                if (*vx == 0.f && *vy == 0.f)
                    continue;
                float qx, qy;
                g.sphereStep(ox, oy, *vx, *vy, qx, qy);
                const float dx = qx - ox, dy = qy - oy;
                *vx = dx - period * std::ceil(dx / period - 0.5f);
                *vy = pastPole ? -dy : dy;
            }
        });
    }
};

const Combos kWarpCombos = Combos::of(
    {{"1f", "1f", "4f", "2f"}, {"1f", "1f", "4f", "4f"}, {"4f", "4f", "4f", "2f"}, {"4f", "4f", "4f", "4f"}});
const Combos kNccCombos = Combos::of({{"2f", "1f", "4f", "4f", "4f"},
                                      {"2f", "4f", "4f", "4f", "4f"},
                                      {"4f", "1f", "4f", "4f", "4f"},
                                      {"4f", "4f", "4f", "4f", "4f"}});
const Combos kMaskedNccCombos = Combos::of({{"2f", "2f", "1f", "1f", "4f", "4f", "4f"},
                                            {"2f", "2f", "4f", "1f", "4f", "4f", "4f"},
                                            {"4f", "2f", "1f", "1f", "4f", "4f", "4f"},
                                            {"4f", "2f", "4f", "1f", "4f", "4f", "4f"}});
const Combos kDisplacementCombos = Combos::of({{"4f", "4f"}});

} // namespace

// Not bundle registrars: only the plug-in's dispatcher runs them, in its order.
QN_PLUGIN_KERNEL(SphericalWarp, kSphericalWarpSource, warpRegistrar,
                 "9bf918b172574a62764e3e9b53016c06667faf056ca8982eef82737f3de57438", kWarpCombos);
QN_PLUGIN_KERNEL(SphericalNcc, kSphericalNccSource, nccRegistrar,
                 "3444288aa1c7a7d5133ee9647e79c0946d7043ef8588bf25df702537adc95823", kNccCombos);
QN_PLUGIN_KERNEL(SphericalMaskedNcc, kSphericalMaskedNccSource, maskedNccRegistrar,
                 "01423e4b8ae2d7fe03768307dfc38a7133f544a54cd041c90a8289bf7ed490c4", kMaskedNccCombos);
QN_PLUGIN_KERNEL(SphericalDisplacement, kSphericalDisplacementSource, displacementRegistrar,
                 "73d721510156d421aa5b4679563fca9faa67f6d5a9ab2e4249c415da4737663e", kDisplacementCombos);

} // namespace SphericalKernels
} // namespace MotionEstimator
} // namespace Qir
