// Kernel bodies of resampling and smoothing: bilinear resize, 2 x 2
// reduction, nearest, area and cubic resampling, the corner-mapped affine
// resample and the smoothstep filter. Source reads are clamped into its box.

#include <algorithm>
#include <cmath>
#include <vector>

#include "qirImageOpsResampleKernels.h"
#include "qirImageOpsKernelSupport.h"
#include "qirLinePasses.h"
#include "qirSampling.h"

namespace Qir {
namespace ImageOps {
namespace ResampleKernels {
namespace {

using namespace Qir::Cpu;

// Bilinear over each output row: source column u = x * scale + offset and
// row v = y * scale + offset, all components of the band.
void bilinear(const Bound& b, const Band& band, float sx, float ox, float sy, float oy)
{
    // Column positions depend only on x, so they are worked out once per band and reused for every
    // row and component.
    const View<float> src = b.view(0), out = b.out();
    const int w = band.x1 - band.x0;
    Sampling::Columns cols(w);
    for (int i = 0; i < w; ++i)
        cols.setClamped(i, static_cast<float>(band.x0 + i) * sx + ox, src.x0, src.x1 - 1);
    for (int y = band.y0; y < band.y1; ++y) {
        // Floor, unlike truncation, keeps the fraction v - fl in [0, 1) for negative v: -0.25
        // gives row -1 and fraction 0.75, and in a box starting at row 0 both rows clamp to row 0,
        // repeating the edge.
        const float v = static_cast<float>(y) * sy + oy;
        const float fl = std::floor(v);
        const int j = static_cast<int>(fl);
        const int j0 = src.clampY(j), j1 = src.clampY(j + 1);
        // Components the source lacks stay unwritten. Columns count from the band's start, so the
        // output pointer is advanced by band.x0.
        for (int c = band.c0; c < std::min(band.c1, src.n); ++c)
            Sampling::bilinearRow(src.row(j0, c), src.row(j1, c), v - fl, cols, out.row(y, c) + band.x0, w);
    }
}

// Output coordinate along the pass's axis and the source row it reads.
template <class F> void alongAxis(bool alongX, const Bound& b, const Band& band, F&& value)
{
    // value(pos, S) computes one output sample from its coordinate along the axis and an accessor
    // S(t) for the source sample at t. S clamps t, so filters may ask for taps beyond the edge and
    // get the edge sample.
    const View<float> src = b.view(0), out = b.out();
    for (int c = band.c0; c < std::min(band.c1, src.n); ++c)
        for (int y = band.y0; y < band.y1; ++y) {
            float* o = out.row(y, c);
            if (alongX) {
                const float* r = src.row(src.clampY(y), c);
                for (int x = band.x0; x < band.x1; ++x)
                    o[x] = value(x, [&](int t) { return r[src.clampX(t)]; });
            } else {
                for (int xx = band.x0; xx < band.x1; ++xx) {
                    const int cx = src.clampX(xx);
                    o[xx] = value(y, [&](int t) { return src.row(src.clampY(t), c)[cx]; });
                }
            }
        }
}

struct Resize {
    static constexpr Gran gran = Gran::PerPixel;
    struct P {
        float sx = 1.f, sy = 1.f, ox = 0.f, oy = 0.f;
    };
    static void setup(P& p, const Bound& b) { Sampling::centreMap(b.box(0), b.box(1), p.sx, p.sy, p.ox, p.oy); }
    static void run(const P& p, const Bound& b, const Band& band) { bilinear(b, band, p.sx, p.ox, p.sy, p.oy); }
};

// Exact 2 x 2 mean; the operation's callers guarantee that the blocks lie
// inside the source, clamping only keeps a misuse inside the image.
struct Downsample2x {
    static constexpr Gran gran = Gran::PerPixel;
    static void run(const NoParams&, const Bound& b, const Band& band)
    {
        const View<float> src = b.view(0), out = b.out();
        for (int c = band.c0; c < std::min(band.c1, src.n); ++c)
            for (int y = band.y0; y < band.y1; ++y) {
                const float* r0 = src.row(src.clampY(2 * y), c);
                const float* r1 = src.row(src.clampY(2 * y + 1), c);
                float* o = out.row(y, c);
                // The band reads columns 2 * x0 to 2 * x1 - 1, so one test covers every x and
                // spares the clamping: a band from 0 to 4 reads columns 0 to 7 and needs src.x1 >=
                // 8.
                const bool inside = 2 * band.x0 >= src.x0 && 2 * band.x1 <= src.x1;
                if (inside) {
                    for (int x = band.x0; x < band.x1; ++x)
                        o[x] = (r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1]) / 4.f;
                    continue;
                }
                for (int x = band.x0; x < band.x1; ++x) {
                    const int a = src.clampX(2 * x), e = src.clampX(2 * x + 1);
                    o[x] = (r0[a] + r0[e] + r1[a] + r1[e]) / 4.f;
                }
            }
    }
};

// Halves away from zero.
inline int roundHalfAway(float u)
{
    // Negative values are mirrored, since floor(u + 0.5) alone would send -2.5 to -2; here 2.5
    // gives 3 and -2.5 gives -3.
    return u >= 0.f ? static_cast<int>(std::floor(u + 0.5f)) : -static_cast<int>(std::floor(-u + 0.5f));
}

// Divides the output coordinate by the scale and rounds, with no half-pixel shift. With scale 2,
// outputs 0 to 4 read source positions 0, 1, 1, 2, 2.
struct Nearest {
    static constexpr Gran gran = Gran::PerPixel;
    struct P {
        float scaleX = 1.f, scaleY = 1.f;
        float invX = 1.f, invY = 1.f;
    };
    static constexpr ParamDecl params[] = {QIR_PARAM(P, scaleX, kNearestScaleX), QIR_PARAM(P, scaleY, kNearestScaleY)};
    static void setup(P& p, const Bound&)
    {
        p.invX = 1.f / p.scaleX;
        p.invY = 1.f / p.scaleY;
    }
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const View<float> src = b.view(0), out = b.out();
        std::vector<int> cols(static_cast<std::size_t>(band.x1 - band.x0));
        for (int x = band.x0; x < band.x1; ++x)
            cols[static_cast<std::size_t>(x - band.x0)] = src.clampX(roundHalfAway(static_cast<float>(x) * p.invX));
        for (int c = band.c0; c < std::min(band.c1, src.n); ++c)
            for (int y = band.y0; y < band.y1; ++y) {
                const float* r = src.row(src.clampY(roundHalfAway(static_cast<float>(y) * p.invY)), c);
                float* o = out.row(y, c);
                for (int x = band.x0; x < band.x1; ++x)
                    o[x] = r[cols[static_cast<std::size_t>(x - band.x0)]];
            }
    }
};

// Mean over the footprint [c - h, c + h] with partial end samples.
struct Area {
    static constexpr Gran gran = Gran::PerPixel;
    struct P {
        float s = 1.f;
        bool alongX = true;
        // Derived in setup from a non-zero s: the source step per output sample and the
        // footprint's half-width, which is negative when s is above 1.
        float inv = 1.f, h = 0.f;
    };
    static constexpr ParamDecl params[] = {QIR_PARAM(P, s, kAreaScale), QIR_PARAM(P, alongX, kAreaAlongX)};
    static void setup(P& p, const Bound&)
    {
        p.inv = 1.f / p.s;
        p.h = p.inv - 1.f;
    }
    static void run(const P& p, const Bound& b, const Band& band)
    {
        alongAxis(p.alongX, b, band, [&p](int pos, auto&& S) {
            const float c = static_cast<float>(pos) * p.inv;
            const int i = static_cast<int>(c);
            const float f = c - static_cast<float>(i);
            // Samples lo to hi count fully, and the neighbours outside them share one further unit
            // as 1 - f and f, so the weights add up to the whole samples plus one. For s = 0.4,
            // inv is 2.5 and h is 1.5: position 1 has c = 2.5, sums samples 1 to 4, adds half of
            // samples 0 and 5 and divides by 5. For s = 2, position 1 has c = 0.5, holds no whole
            // sample and averages samples 0 and 1.
            const int lo = static_cast<int>(std::ceil(c - p.h)), hi = static_cast<int>(std::floor(c + p.h));
            float sum = 0.f;
            for (int t = lo; t <= hi; ++t)
                sum += S(t);
            // Magnifying, the footprint can hold no whole sample (hi < lo - 1):
            // count none rather than a negative number, which would divide by 0.
            return (sum + (1.f - f) * S(lo - 1) + f * S(hi + 1)) / static_cast<float>(std::max(hi - lo + 1, 0) + 1);
        });
    }
};

// Mitchell-Netravali, B = C = 1/3, over five taps.
inline float mitchell(float d)
{
    // d is a distance and must not be negative. The curve starts at 8/9, both pieces give 1/18 at
    // d = 1, and the outer one dips below 0 before ending at d = 2, so results can overshoot the
    // source range.
    constexpr float B = 1.f / 3.f, C = 1.f / 3.f;
    if (d < 1.f)
        return ((12.f - 9.f * B - 6.f * C) * d * d * d + (-18.f + 12.f * B + 6.f * C) * d * d + (6.f - 2.f * B)) / 6.f;
    if (d < 2.f)
        return ((-B - 6.f * C) * d * d * d + (6.f * B + 30.f * C) * d * d + (-12.f * B - 48.f * C) * d +
                (8.f * B + 24.f * C)) /
               6.f;
    return 0.f;
}

struct Cubic {
    static constexpr Gran gran = Gran::PerPixel;
    struct P {
        float s = 1.f;
        float o = 0.f;
        bool alongX = true;
        float inv = 1.f;
    };
    static constexpr ParamDecl params[] = {QIR_PARAM(P, s, kCubicScale), QIR_PARAM_NAMED(P, o, "offset"),
                                           QIR_PARAM(P, alongX, kCubicAlongX)};
    static void setup(P& p, const Bound&) { p.inv = 1.f / p.s; }
    static void run(const P& p, const Bound& b, const Band& band)
    {
        alongAxis(p.alongX, b, band, [&p](int pos, auto&& S) {
            const float c = static_cast<float>(pos) * p.inv + p.o;
            // Only taps closer than 2 have weight. Truncation rounds c - 2 down, or up when it is
            // negative, and five taps cover the range either way: c = 5.3 uses 3 to 7, where 3
            // counts 0, and c = 0.5 uses -1 to 3, where 3 counts 0. Distances are in source
            // samples whatever the scale, so the kernel does not widen when shrinking.
            const int first = static_cast<int>(c - 2.f);
            float sum = 0.f, ws = 0.f;
            for (int t = first; t <= first + 4; ++t) {
                const float w = mitchell(std::fabs(static_cast<float>(t) - c));
                sum += w * S(t);
                ws += w;
            }
            // Dividing by the summed weights keeps a constant image constant despite rounding.
            return sum / ws;
        });
    }
};

struct Affine {
    static constexpr Gran gran = Gran::PerPixel;
    struct P {
        float scale[2] = {1.f, 1.f};
        float offset[2] = {0.f, 0.f};
        float inv[2] = {1.f, 1.f};
    };
    static constexpr ParamDecl params[] = {QIR_PARAM(P, scale, kAffineScale), QIR_PARAM(P, offset, kAffineOffset)};
    static void setup(P& p, const Bound&)
    {
        p.inv[0] = 1.f / p.scale[0];
        p.inv[1] = 1.f / p.scale[1];
    }
    static void run(const P& p, const Bound& b, const Band& band)
    {
        // The offset is in source pixels, as it is added after the division: scale 2 and offset
        // 0.25 take x = 3 to 1.75.
        bilinear(b, band, p.inv[0], p.offset[0], p.inv[1], p.offset[1]);
    }
};

// Smoothstep taps w_i = 1 - t^2 (3 - 2t), t = i / r, for 0 < i < r.
struct Smoothstep {
    static constexpr Gran gran = Gran::PerComponent;
    struct P {
        float r = 1.f;
        bool alongX = true;
        std::int32_t n = 0;
        float inv = 1.f, norm = 1.f;
    };
    static constexpr ParamDecl params[] = {QIR_PARAM(P, r, kSmoothstepRadius), QIR_PARAM(P, alongX, kSmoothstepAlongX)};
    static float weight(const P& p, int i)
    {
        const float t = std::min(std::max(static_cast<float>(i) * p.inv, 0.f), 1.f);
        return 1.f - t * t * (3.f - 2.f * t);
    }
    static void setup(P& p, const Bound&)
    {
        // A radius below 1 gives n = 0: no weight is then evaluated, norm stays 1 and the filter
        // copies its input. The infinite reciprocal of a zero radius is therefore never used.
        p.n = std::max(0, static_cast<std::int32_t>(p.r));
        p.inv = 1.f / p.r;
        p.norm = 1.f;
        // For r = 4 the weights at 1, 2 and 3 are 0.84375, 0.5 and 0.15625, the one at 4 is 0, and
        // norm becomes 1 + 2 * 1.5 = 4.
        for (int i = 1; i <= p.n; ++i)
            if (weight(p, i) > 0.f)
                p.norm += 2.f * weight(p, i);
    }
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const View<float> src = b.view(0), out = b.out();
        std::vector<float> w;
        // Weights fall as i grows, so stopping at the first zero keeps just the taps that setup
        // added to norm. If the two loops disagreed, the filter would change the image's
        // brightness.
        for (int i = 1; i <= p.n && weight(p, i) > 0.f; ++i)
            w.push_back(weight(p, i));
        const int n = static_cast<int>(w.size());
        for (int c = band.c0; c < band.c1; ++c) {
            Lines::RowWindow window(src, band, c, p.alongX ? 0 : -n, p.alongX ? 0 : n);
            for (int y = band.y0; y < band.y1; ++y) {
                float* __restrict o = out.row(y, c);
                const float* r = nullptr;
                if (p.alongX)
                    r = Lines::paddedRow(src, y, c, band.x0, band.x1, n, 0);
                else
                    window.at(y);
                // One form for both directions: line(t)[x] is the sample t steps from x along the
                // axis.
                auto line = [&](int t) { return p.alongX ? r + t : window[t]; };
                const float* mid = line(0);
#pragma GCC ivdep
                for (int x = band.x0; x < band.x1; ++x)
                    o[x] = mid[x];
                // The centre, of weight 1, was copied first; each step adds the two samples at
                // distance i, which share a weight. The output must not overlap the lines being
                // read, as __restrict and ivdep promise.
                for (int i = 1; i <= n; ++i) {
                    const float *lo = line(-i), *hi = line(i);
                    const float wi = w[static_cast<std::size_t>(i - 1)];
#pragma GCC ivdep
                    for (int x = band.x0; x < band.x1; ++x)
                        o[x] += wi * (lo[x] + hi[x]);
                }
                for (int x = band.x0; x < band.x1; ++x)
                    o[x] /= p.norm;
            }
        }
    }
};

} // namespace

QN_KERNEL(Resize, kResize, 900, idResize, Combos::same(2));
QN_KERNEL(Downsample2x, kDownsample2x, 910, idDownsample2x, Combos::same(2));
QN_KERNEL(Nearest, kNearest, 920, idNearest, Combos::same(2));
QN_KERNEL(Area, kArea, 930, idArea, Combos::same(2));
QN_KERNEL(Cubic, kCubic, 940, idCubic, Combos::same(2));
QN_KERNEL(Affine, kAffine, 950, idAffine, Combos::same(2));
QN_KERNEL(Smoothstep, kSmoothstep, 960, idSmoothstep, Combos::same(2));

} // namespace ResampleKernels
} // namespace ImageOps
} // namespace Qir
