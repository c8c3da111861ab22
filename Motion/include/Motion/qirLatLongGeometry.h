#pragma once

// Positions on a full lat-long sphere of W x H pixels, as the lat-long
// solver steps through them: a position's viewing direction, its rotation
// by angular pixel steps, and bilinear samples that wrap horizontally.
// W - 1 is the longitude period (the step is 2 pi / (W - 1)); W and H are at
// least 2. All arithmetic is in float; the arctangents are the polynomial
// ones, which every step of the solver and the spherical kernels shares.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>
#include "Base/qnAngles.h"
#include "Motion/qirFastTrig.h"
#include "Motion/qirKeptTables.h"

namespace Qir {
namespace NumericalOptimisation {
namespace Motion {
namespace PrimalDual {

// keptTable through a per-thread memo of the last table this thread asked
// for there: every band of a launch asks for the same one, and need not
// queue on the list's lock for it.
template <class Table, class Key, class Make>
std::shared_ptr<const Table> recentTable(const Key& key, std::size_t keptBytes, Make&& make)
{
    thread_local std::shared_ptr<const Table> table;
    thread_local Key last{};
    if (!table || !(last == key)) {
        table = keptTable<Table>(key, keptBytes, std::forward<Make>(make));
        last = key;
    }
    return table;
}

struct LatLongGeometry {
    static constexpr float kPi = Quennel::Base::kPiF;

    LatLongGeometry(int width, int height)
        : w(width), h(height), lonPerPixel(2.f * kPi / static_cast<float>(width - 1)),
          latPerPixel(kPi / static_cast<float>(height - 1)), pixelsPerLon(1.f / lonPerPixel),
          pixelsPerLat(1.f / latPerPixel), step(lonPerPixel)
    {}

    // Viewing direction of the position (qx, qy).
    void direction(float qx, float qy, float d[3]) const
    {
        const float lon = qx * lonPerPixel, polar = qy * latPerPixel;
        const float sp = std::sin(polar);
        d[0] = -std::sin(lon) * sp;
        d[1] = -std::cos(polar);
        d[2] = std::cos(lon) * sp;
    }

    void position(const float d[3], float& qx, float& qy) const
    {
        qx = (fastAtan2(d[0], -d[2]) + kPi) * pixelsPerLon;
        qy = (fastAtan2(d[1], std::sqrt(d[0] * d[0] + d[2] * d[2])) + 0.5f * kPi) * pixelsPerLat;
    }

    // The position reached from (cx, cy) by turning its direction about X
    // by ex steps, then about Y by ey steps.
    void sphereStep(float cx, float cy, float ex, float ey, float& ox, float& oy) const
    {
        if (ex == 0.f && ey == 0.f) {
            ox = cx;
            oy = cy;
            return;
        }
        float d[3];
        direction(cx, cy, d);
        sphereStep(d, cx, cy, ex, ey, ox, oy);
    }

    // sphereStep from (cx, cy) whose direction d is known.
    void sphereStep(const float d[3], float cx, float cy, float ex, float ey, float& ox, float& oy) const
    {
        if (ex == 0.f && ey == 0.f) {
            ox = cx;
            oy = cy;
            return;
        }
        float sa, ca, sb, cb;
        fastSinCos(ex * step, sa, ca);
        fastSinCos(ey * step, sb, cb);
        turn(d, ca, sa, cb, sb, ox, oy);
    }

    // sphereStep without its branches, for loops that vectorise: the same
    // position wherever polyStepHolds(ex, ey).
    void polyStep(const float d[3], float cx, float cy, float ex, float ey, float& ox, float& oy) const
    {
        float sa, ca, sb, cb;
        sinCosPoly(ex * step, sa, ca);
        sinCosPoly(ey * step, sb, cb);
        turn(d, ca, sa, cb, sb, ox, oy);
        const bool still = ex == 0.f && ey == 0.f;
        ox = still ? cx : ox;
        oy = still ? cy : oy;
    }
    bool polyStepHolds(float ex, float ey) const
    {
        return std::fabs(ex * step) <= kFastTurn && std::fabs(ey * step) <= kFastTurn;
    }

    // The cosine and sine of e steps, as sphereStep takes them.
    void stepTurn(float e, float& cosine, float& sine) const { fastSinCos(e * step, sine, cosine); }

    // The position of direction d turned about X by the angle of cosine ca and
    // sine sa, then about Y by that of cb and sb.
    void turn(const float d[3], float ca, float sa, float cb, float sb, float& ox, float& oy) const
    {
        const float x1 = d[0], y1 = ca * d[1] - sa * d[2], z1 = sa * d[1] + ca * d[2];
        const float r[3] = {cb * x1 + sb * z1, y1, -sb * x1 + cb * z1};
        position(r, ox, oy);
    }

    // The angle of v steps measured the shorter way around, in steps.
    float wrappedSteps(float v) const
    {
        // fmin's value, NaN included, by a select that vectorises.
        const float a = std::fabs(v) * step, b = 2.f * kPi - a;
        return (a < b ? a : b) / step;
    }

    int w, h;
    float lonPerPixel, latPerPixel, pixelsPerLon, pixelsPerLat, step;
};

// The sines and cosines of the longitudes of a W x H grid's columns and of
// the polar angles of its rows, at pixel centres.
class GridAngles {
public:
    explicit GridAngles(const LatLongGeometry& g)
        : sinLon(static_cast<std::size_t>(g.w)), cosLon(sinLon.size()), sinPolar(static_cast<std::size_t>(g.h)),
          cosPolar(sinPolar.size())
    {
        fill(g, 0, g.w, 0, g.h, 0, 0, sinLon.data(), cosLon.data(), sinPolar.data(), cosPolar.data());
    }

    // Columns [x0, x1) and rows [y0, y1) at centres x - left + 0.5 and y - top + 0.5, from index 0.
    static void fill(const LatLongGeometry& g, int x0, int x1, int y0, int y1, int left, int top, float* sl, float* cl,
                     float* sp, float* cp)
    {
        for (int x = x0; x < x1; ++x) {
            const float lon = (static_cast<float>(x - left) + 0.5f) * g.lonPerPixel;
            sl[x - x0] = std::sin(lon);
            cl[x - x0] = std::cos(lon);
        }
        for (int y = y0; y < y1; ++y) {
            const float polar = (static_cast<float>(y - top) + 0.5f) * g.latPerPixel;
            sp[y - y0] = std::sin(polar);
            cp[y - y0] = std::cos(polar);
        }
    }

    // The grid's angles, kept per size: each band of every launch over a level asks for them.
    static std::shared_ptr<const GridAngles> of(const LatLongGeometry& g)
    {
        return recentTable<GridAngles>(std::make_pair(g.w, g.h), std::size_t(1) << 20,
                                       [&] { return std::make_shared<const GridAngles>(g); });
    }
    std::size_t bytes() const { return 2 * (sinLon.size() + sinPolar.size()) * sizeof(float); }

    std::vector<float> sinLon, cosLon, sinPolar, cosPolar;
};

// The directions of a band's pixel centres from the sines and cosines of its
// columns' longitudes and its rows' polar angles: the values direction()
// gives, without its four sines and cosines per pixel. A band inside the
// grid reads the grid's kept angles, another takes its own.
class BandDirections {
public:
    // Columns x0..x1 and rows y0..y1 of the band, at centres x - left + 0.5, y - top + 0.5.
    BandDirections(const LatLongGeometry& g, int x0, int x1, int y0, int y1, int left, int top) : x0_(x0), y0_(y0)
    {
        if (x0 >= left && x1 <= left + g.w && y0 >= top && y1 <= top + g.h) {
            grid_ = GridAngles::of(g);
            sl_ = grid_->sinLon.data() + (x0 - left);
            cl_ = grid_->cosLon.data() + (x0 - left);
            sp_ = grid_->sinPolar.data() + (y0 - top);
            cp_ = grid_->cosPolar.data() + (y0 - top);
            return;
        }
        const std::size_t w = static_cast<std::size_t>(std::max(0, x1 - x0)),
                          h = static_cast<std::size_t>(std::max(0, y1 - y0));
        own_.resize(2 * (w + h));
        sl_ = own_.data();
        cl_ = sl_ + w;
        sp_ = cl_ + w;
        cp_ = sp_ + h;
        GridAngles::fill(g, x0, x1, y0, y1, left, top, own_.data(), own_.data() + w, own_.data() + 2 * w,
                         own_.data() + 2 * w + h);
    }

    // Not copied: the pointers may be into its own lines.
    BandDirections(const BandDirections&) = delete;
    BandDirections& operator=(const BandDirections&) = delete;

    void at(int x, int y, float d[3]) const
    {
        const float sl = sl_[x - x0_], cl = cl_[x - x0_];
        const float sp = sp_[y - y0_], cp = cp_[y - y0_];
        d[0] = -sl * sp;
        d[1] = -cp;
        d[2] = cl * sp;
    }

    // The sines and cosines of the columns' longitudes from x0, for row loops
    // that form at()'s directions themselves.
    const float* sinLon() const { return sl_; }
    const float* cosLon() const { return cl_; }
    float sinPolar(int y) const { return sp_[y - y0_]; }
    float cosPolar(int y) const { return cp_[y - y0_]; }

private:
    int x0_, y0_;
    std::shared_ptr<const GridAngles> grid_;
    std::vector<float> own_;
    const float *sl_ = nullptr, *cl_ = nullptr, *sp_ = nullptr, *cp_ = nullptr;
};

// The positions that the pixels [x0, x0 + n) of row y reach by the two
// fields (m[0], m[1]) and (m[2], m[3]) (rows indexed from x0), by polyStep,
// in a loop that vectorises; positions relative to (left, top), into lines
// of their own. Returns 0 when no pixel has a field near or beyond the
// polynomials' range: fixMovedRow takes those again.
__attribute__((always_inline)) inline int moveRow(const LatLongGeometry& g, const BandDirections& directions,
                                                  const float* const m[4], int y, int x0, int n, int left, int top,
                                                  float* fwx, float* fwy, float* bwx, float* bwy)
{
    const float sp = directions.sinPolar(y), cp = directions.cosPolar(y);
    const float *sl = directions.sinLon(), *cl = directions.cosLon();
    const float *m0 = m[0], *m1 = m[1], *m2 = m[2], *m3 = m[3];
    const float cy = static_cast<float>(y - top) + 0.5f;
    const int first = x0 - left;
#pragma GCC ivdep
    for (int i = 0; i < n; ++i) {
        const float d[3] = {-sl[i] * sp, -cp, cl[i] * sp};
        const float cx = static_cast<float>(first + i) + 0.5f;
        g.polyStep(d, cx, cy, m0[i], m1[i], fwx[i], fwy[i]);
        g.polyStep(d, cx, cy, m2[i], m3[i], bwx[i], bwy[i]);
    }
    // Half the range, so that rounding at its end cannot hide a pixel; NaN fields count too.
    const float limit = 0.5f * kFastTurn / g.step;
    int beyond = 0;
    for (int i = 0; i < n; ++i)
        beyond += static_cast<int>(!(std::fabs(m0[i]) <= limit)) | static_cast<int>(!(std::fabs(m1[i]) <= limit)) |
                  static_cast<int>(!(std::fabs(m2[i]) <= limit)) | static_cast<int>(!(std::fabs(m3[i]) <= limit));
    return beyond;
}

// moveRow's positions by sphereStep where the polynomial turns do not reach.
inline void fixMovedRow(const LatLongGeometry& g, const BandDirections& directions, const float* const m[4], int y,
                        int x0, int n, int left, int top, float* fwx, float* fwy, float* bwx, float* bwy)
{
    const float cy = static_cast<float>(y - top) + 0.5f;
    for (int i = 0; i < n; ++i) {
        const bool forward = g.polyStepHolds(m[0][i], m[1][i]), backward = g.polyStepHolds(m[2][i], m[3][i]);
        if (forward && backward)
            continue;
        float d[3];
        directions.at(x0 + i, y, d);
        const float cx = static_cast<float>(x0 + i - left) + 0.5f;
        if (!forward)
            g.sphereStep(d, cx, cy, m[0][i], m[1][i], fwx[i], fwy[i]);
        if (!backward)
            g.sphereStep(d, cx, cy, m[2][i], m[3][i], bwx[i], bwy[i]);
    }
}

// A bilinear sample's four pixels and weights at position (px, py) (pixel
// centres at + 0.5) of a W x H grid: columns wrap at the right edge and,
// by the period W - 1, just left of the first; rows stop at the last one. Taken once for every channel sampled at one
// position.
struct SphericalFootprint {
    SphericalFootprint(const LatLongGeometry& g, float px, float py)
    {
        const float qx = px - 0.5f, qy = py - 0.5f;
        const float fx0 = std::floor(qx), fy0 = std::floor(qy);
        x0 = static_cast<int>(fx0);
        y0 = static_cast<int>(fy0);
        fx = qx - fx0;
        fy = qy - fy0;
        farTaps(g);
    }

    // The same from the floors (ix, iy) of the position less half a pixel
    // and the fractions (ax, ay) above them.
    SphericalFootprint(const LatLongGeometry& g, int ix, int iy, float ax, float ay) : x0(ix), y0(iy), fx(ax), fy(ay)
    {
        farTaps(g);
    }

    // The sample of read(ix, iy), which decides what positions outside the grid give.
    template <class Read> float operator()(Read&& read) const
    {
        auto lerp = [](float a, float b, float t) { return a * (1.f - t) + b * t; };
        return lerp(lerp(read(x0, y0), read(x1, y0), fx), lerp(read(x0, y1), read(x1, y1), fx), fy);
    }

    int x0, x1, y0, y1;
    float fx, fy;

private:
    void farTaps(const LatLongGeometry& g)
    {
        // (x0 + 1) % w, the division only where it changes anything.
        x1 = x0 + 1;
        if (x1 >= g.w || x1 <= -g.w)
            x1 %= g.w;
        y1 = std::min(y0 + 1, g.h - 1);
        // Positions within half a pixel left of column 0 fall to x0 = -1: with the
        // period W - 1 that is column W - 2, not column 0 again by the edge rule.
        if (x0 < 0 && x0 >= -g.w + 1)
            x0 += g.w - 1;
    }
};

// std::floor as an int, for values within the int range, in a form that vectorises.
inline int floorToInt(float q)
{
    const int t = static_cast<int>(q);
    return t - (q < static_cast<float>(t) ? 1 : 0);
}

// The floors and fractions of n positions, as SphericalFootprint takes them
// (from the position less half a pixel), in a loop that vectorises.
inline void footprintParts(const float* px, const float* py, int n, int* x0, int* y0, float* fx, float* fy)
{
#pragma GCC ivdep
    for (int i = 0; i < n; ++i) {
        const float qx = px[i] - 0.5f, qy = py[i] - 0.5f;
        const int ix = floorToInt(qx), iy = floorToInt(qy);
        x0[i] = ix;
        y0[i] = iy;
        fx[i] = qx - static_cast<float>(ix);
        fy[i] = qy - static_cast<float>(iy);
    }
}

// Bilinear sample at position p of a W x H grid read through read(ix, iy).
template <class Read> inline float sphericalSample(const LatLongGeometry& g, float px, float py, Read&& read)
{
    return SphericalFootprint(g, px, py)(read);
}

} // namespace PrimalDual
} // namespace Motion
} // namespace NumericalOptimisation
} // namespace Qir
