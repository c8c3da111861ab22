// Kernel bodies of the separable filters: box (direct and running sum),
// three-tap smoothing, Gaussian tap table, weighted Gaussian, Gaussian of
// in-bounds samples and the normalised Gaussian spot.

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "qirImageOpsFilterKernels.h"
#include "qirImageOpsKernelSupport.h"
#include "qirLinePasses.h"

namespace Qir {
namespace ImageOps {
namespace FilterKernels {

namespace {

using namespace Qir::Cpu;
using Lines::RowWindow;

// Capacity of the table, centre included, so the largest usable radius is 63.
constexpr int kMaxTaps = 64;

// Tap table shared by the Gaussian kernels: normalised to sum 1 over
// -n..n, then the centre halved because the sum counts it twice.
struct GaussTable {
    std::int32_t n = 0;
    float k[kMaxTaps] = {};

    // For sigma 1 and radius 1 the raw taps are 1 and 0.36788 and their two-sided sum is 1.73576.
    // Normalised they are 0.57612 and 0.21194, and the centre is then stored as 0.28806, so that 2
    // * (k[0] + k[1]) is 1 again.
    void build(float sigma, std::int32_t radius)
    {
        // A negative radius becomes 0 and a large one is cut to the table. Users must take the
        // radius from n, not from the parameter, or they would read past the taps.
        n = std::max(0, std::min(radius, kMaxTaps - 1));
        const float s2 = sigma * sigma;
        float sum = 0.f;
        // The centre tap is exp(0) = 1; set so that sigma 0 is a plain copy
        // rather than 0 / 0.
        for (int i = 0; i <= n; ++i) {
            // The exponent is -i*i / sigma^2, without the factor 2 that GaussSpot has in its
            // denominator, so the same sigma gives a narrower curve here.
            k[i] = i == 0 ? 1.f : std::exp(-static_cast<float>(i * i) / s2);
            sum += i == 0 ? k[i] : 2.f * k[i];
        }
        for (int i = 0; i <= n; ++i)
            k[i] /= sum;
        k[0] *= 0.5f;
    }
};

// Plain windowed mean: each output sample adds up its 2r + 1 neighbours afresh, so the cost grows
// with r but no rounding error is carried from one pixel to the next.
struct BoxDirect {
    static constexpr Gran gran = Gran::PerComponent;
    struct P {
        bool alongX = true;
        std::int32_t r = 0;
        float norm = 1.f;
    };
    static constexpr ParamDecl params[] = {QIR_PARAM(P, alongX, kBoxDirectAlongX), QIR_PARAM(P, r, kBoxDirectRadius)};
    // For r = 2 the window has 5 samples and norm is 0.2. The divisor is odd for any r and so
    // cannot be 0.
    static void setup(P& p, const Bound&) { p.norm = 1.f / static_cast<float>(2 * p.r + 1); }
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const View<float> in = b.view(0), out = b.out();
        // Only the padding uses n. With a negative p.r the tap loops below do not run at all and
        // the output is zero.
        const int n = std::max(0, p.r);
        for (int c = band.c0; c < band.c1; ++c) {
            RowWindow window(in, band, c, -n, n);
            for (int y = band.y0; y < band.y1; ++y) {
                float* __restrict o = out.row(y, c);
                // The row is cleared and then accumulated into over several passes, so the output
                // must not share memory with the input; __restrict promises the compiler the same.
                std::fill(o + band.x0, o + band.x1, 0.f);
                if (p.alongX) {
                    const float* r = Lines::paddedRow(in, y, c, band.x0, band.x1, n, 0);
                    // Taps form the outer loop and pixels the inner one, so that the inner loop is
                    // a simple vectorisable addition. The padding of n on both sides makes r[x +
                    // t] valid at the ends of the band.
                    for (int t = -p.r; t <= p.r; ++t)
#pragma GCC ivdep
                        for (int x = band.x0; x < band.x1; ++x)
                            o[x] += r[x + t];
                } else {
                    // The window has to be moved to y before its rows are fetched; window[t] then
                    // stands for row y + t.
                    window.at(y);
                    for (int t = -p.r; t <= p.r; ++t) {
                        const float* r = window[t];
#pragma GCC ivdep
                        for (int x = band.x0; x < band.x1; ++x)
                            o[x] += r[x];
                    }
                }
                for (int x = band.x0; x < band.x1; ++x)
                    o[x] *= p.norm;
            }
        }
    }
};

// One evaluation per line: the line from p0 is walked with a running sum.
// Lines shorter than 2r + 1 (or reaching past an image) get the clamped
// average directly, which is what the running sum stands for.
struct BoxRunning {
    static constexpr Gran gran = Gran::PerComponent;
    struct P {
        bool alongX = true;
        std::int32_t r = 3;
        // Line lengths for the x and the y direction, in that order; setup picks the one that
        // applies into length.
        std::int32_t lengths[2] = {1024, 1024};
        float norm = 1.f;
        std::int32_t length = 0;
    };
    static constexpr ParamDecl params[] = {QIR_PARAM(P, alongX, kBoxRunningAlongX), QIR_PARAM(P, r, kBoxRunningRadius),
                                           QIR_PARAM(P, lengths, kBoxRunningLengths)};
    static void setup(P& p, const Bound&)
    {
        p.norm = 1.f / static_cast<float>(2 * p.r + 1);
        p.length = p.alongX ? p.lengths[0] : p.lengths[1];
    }

    // `lanes` lines side by side: in(i) and out(i) point at their samples at
    // step i along the lines, a holds one running sum per lane.
    template <class In, class Out> static void lines(int L, int r, float norm, int lanes, In&& in, Out&& out, float* a)
    {
        // The running sum needs the whole window to fit into the line at least once: with r = 3, L
        // = 7 takes the fast path and L = 5 comes here. A negative r adds nothing and gives zeros;
        // an L of 0 or less writes nothing.
        if (L < 2 * r + 1 || r < 0) {
            for (int i = 0; i < L; ++i) {
                std::fill(a, a + lanes, 0.f);
                for (int t = -r; t <= r; ++t) {
                    // Clamping repeats the end samples: for L = 5, r = 3 and i = 0 the indices
                    // read are 0, 0, 0, 0, 1, 2, 3.
                    const float* s = in(std::min(std::max(i + t, 0), L - 1));
                    for (int j = 0; j < lanes; ++j)
                        a[j] += s[j];
                }
                float* o = out(i);
                for (int j = 0; j < lanes; ++j)
                    o[j] = a[j] * norm;
            }
            return;
        }
        // Each step: a = a - leaving + entering, in that order.
        auto step = [&](int i, const float* leave, const float* enter) {
            float* o = out(i);
            for (int j = 0; j < lanes; ++j) {
                // The sum is updated in place, so the cost per sample does not depend on r. Float
                // addition is not associative, so regrouping these terms can change the last bits,
                // and a rounding error stays in the sum for the rest of the line.
                a[j] = a[j] - leave[j] + enter[j];
                o[j] = a[j] * norm;
            }
        };
        const float* first = in(0);
        // At i = 0 the positions -r to 0 all clamp to the first sample, which therefore counts r +
        // 1 times. For r = 3 the sum starts as 4 * s0 + s1 + s2 + s3 once the next loop is done.
        for (int j = 0; j < lanes; ++j)
            a[j] = static_cast<float>(r + 1) * first[j];
        for (int i = 1; i <= r; ++i) {
            const float* s = in(i);
            for (int j = 0; j < lanes; ++j)
                a[j] += s[j];
        }
        float* o0 = out(0);
        for (int j = 0; j < lanes; ++j)
            o0[j] = a[j] * norm;
        // Near the start the leaving position i - r - 1 is negative and clamps to the first
        // sample. With r = 3, step 1 drops s0 and adds s4.
        for (int i = 1; i <= r; ++i)
            step(i, first, in(i + r));
        // Here both positions lie inside the line. For L = 10 and r = 3 this covers i = 4 to 6,
        // and the last step adds s9; for L = 2r + 1 the loop is empty.
        for (int i = r + 1; i <= L - r - 1; ++i)
            step(i, in(i - r - 1), in(i + r));
        const float* last = in(L - 1);
        // Past this point i + r would leave the line, so the last sample enters instead. For L =
        // 10 and r = 3, steps 7 to 9 drop s3, s4 and s5. Leaving samples are read after earlier
        // outputs were written, so the lines cannot be filtered in place.
        for (int i = L - r; i <= L - 1; ++i)
            step(i, in(i - r - 1), last);
    }

    static void run(const P& p, const Bound& b, const Band& band)
    {
        const View<float> in = b.view(0), out = b.out();
        // Columns are walked in strips, row by row, so that reads stay
        // contiguous; rows one at a time.
        constexpr int kStrip = 256;
        // One running sum per lane: lines must not be given more than kStrip lanes with this
        // buffer.
        float a[kStrip];
        // Starting points are limited to pixels that lie in the band and in both images, so that
        // every line begins on valid memory.
        const int xa = std::max({band.x0, in.x0, out.x0}), xb = std::min({band.x1, in.x1, out.x1});
        for (int c = band.c0; c < band.c1; ++c)
            for (int y = std::max({band.y0, in.y0, out.y0}); y < std::min({band.y1, in.y1, out.y1}); ++y) {
                if (p.alongX) {
                    // Each pixel of the band starts a line of its own, which is written beyond the
                    // band up to p.length samples or the nearer image edge. The launch should
                    // therefore cover one starting pixel per line; neighbouring starts along the
                    // axis would write over each other.
                    for (int x = xa; x < xb; ++x) {
                        const float* src = in.row(y, c) + x;
                        float* dst = out.row(y, c) + x;
                        lines(
                            std::min({p.length, in.x1 - x, out.x1 - x}), p.r, p.norm, 1,
                            [src](int i) { return src + i; }, [dst](int i) { return dst + i; }, a);
                    }
                    continue;
                }
                // The length is cut to the rows left in both images, so y + i never leaves them,
                // and lines then clamps at the shortened end.
                const int L = std::min({p.length, in.y1 - y, out.y1 - y});
                // A width of 600 is walked as strips of 256, 256 and 88 columns, each with its
                // sums started afresh.
                for (int x = xa; x < xb; x += kStrip)
                    lines(
                        L, p.r, p.norm, std::min(kStrip, xb - x),
                        [&in, y, c, x](int i) { return in.row(y + i, c) + x; },
                        [&out, y, c, x](int i) { return out.row(y + i, c) + x; }, a);
            }
    }
};

struct Smooth3 {
    static constexpr Gran gran = Gran::PerComponent;
    struct P {
        bool alongX = true;
    };
    static constexpr ParamDecl params[] = {QIR_PARAM(P, alongX, kSmooth3AlongX)};
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const View<float> in = b.view(0), out = b.out();
        for (int c = band.c0; c < band.c1; ++c) {
            RowWindow window(in, band, c, -1, 1);
            for (int y = band.y0; y < band.y1; ++y) {
                const float *lo, *mid, *hi;
                if (p.alongX) {
                    // One sample of padding on each side lets lo and hi be the same row shifted by
                    // one, even at the ends of the band.
                    mid = Lines::paddedRow(in, y, c, band.x0, band.x1, 1, 0);
                    lo = mid - 1;
                    hi = mid + 1;
                } else {
                    window.at(y);
                    lo = window[-1];
                    mid = window[0];
                    hi = window[1];
                }
                float* __restrict o = out.row(y, c);
#pragma GCC ivdep
                // The weights add up to 1 (0.7466948 + 2 * 0.1266526), so flat areas keep their
                // value. A single 1 among zeros spreads to 0.1266526, 0.7466948, 0.1266526.
                for (int x = band.x0; x < band.x1; ++x)
                    o[x] = 0.7466948f * mid[x] + 0.1266526f * (lo[x] + hi[x]);
            }
        }
    }
};

// Axis, sigma and radius of the two tap-table kernels and their set-up.
template <std::uint64_t AlongX, std::uint64_t Sigma, std::uint64_t Radius> struct TapTableKernel {
    // Both kernels derived from this hide it with their own PerComponent value.
    static constexpr Gran gran = Gran::PerPixel;
    struct P {
        bool alongX = true;
        float sigma = 1.f;
        std::int32_t radius = 3;
        // Not a declared parameter: setup derives it from sigma and radius, and the run methods
        // only read it.
        GaussTable taps;
    };
    static constexpr ParamDecl params[] = {QIR_PARAM(P, alongX, AlongX), QIR_PARAM(P, sigma, Sigma),
                                           QIR_PARAM(P, radius, Radius)};
    static void setup(P& p, const Bound&) { p.taps.build(p.sigma, p.radius); }
};

// Run per component although it computes whole pixels: one component's
// rows of a band and its neighbours stay in the core's cache from one band
// to the next, which all four together would not.
struct GaussTaps : TapTableKernel<kGaussTapsAlongX, kGaussTapsSigma, kGaussTapsRadius> {
    static constexpr Gran gran = Gran::PerComponent;
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const View<float> in = b.view(0), out = b.out();
        const int n = p.taps.n, rows = band.y1 - band.y0;
        std::vector<float*> outRows(static_cast<std::size_t>(rows));
        // Components that the input does not have are left unwritten rather than read out of
        // range.
        for (int c = band.c0; c < std::min(band.c1, in.n); ++c) {
            if (p.alongX) {
                // The interior reads the row in place; only the two ends are
                // copied with their clamped padding.
                const int mid0 = std::min(std::max(band.x0, in.x0 + n), band.x1);
                // For an input and band of 0 to 100 with n = 3 the spans are [0, 3), [3, 97) and
                // [97, 100). If the image is too narrow for an interior, mid1 is raised to mid0: a
                // width of 4 gives [0, 3), an empty span and [3, 4), so each pixel is still done
                // exactly once.
                const int mid1 = std::max(std::min(band.x1, in.x1 - n), mid0);
                const std::pair<int, int> spans[3] = {{band.x0, mid0}, {mid0, mid1}, {mid1, band.x1}};
                for (int y = band.y0; y < band.y1; ++y)
                    for (const auto& [xa, xb] : spans)
                        if (xb > xa)
                            Lines::tapsAlongX(Lines::paddedRow(in, y, c, xa, xb, n, 0), out.row(y, c), xa, xb, p.taps.k,
                                              n);
                continue;
            }
            // The window spans the whole band plus n rows on either side, so it is positioned once
            // for all output rows. A band of 4 rows with n = 2 needs 8 input rows.
            RowWindow window(in, band, c, -n, rows - 1 + n);
            window.at(band.y0);
            for (int y = band.y0; y < band.y1; ++y)
                outRows[static_cast<std::size_t>(y - band.y0)] = out.row(y, c);
            Lines::tapsAlongY(window.data(), outRows.data(), rows, band.x0, band.x1, p.taps.k, n);
        }
    }
};

// num and den of the weighted blur share the taps; W is component 0 of the
// weight image, read at the data's positions.
struct GaussWeighted : TapTableKernel<kWeightedAlongX, kWeightedSigma, kWeightedRadius> {
    static constexpr Gran gran = Gran::PerComponent;
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const View<float> in = b.view(0), wv = b.view(1), out = b.out();
        const int n = p.taps.n, w = band.x1 - band.x0, rows = band.y1 - band.y0;
        // Along x one product line is enough, since it is refilled for each row. Along y all
        // product rows that the band reaches must exist at the same time.
        const int lines = p.alongX ? 1 : rows + 2 * n;
        // Products in * W (padded along x, or one per row read along y) and
        // the denominators, each a line of the band's width indexed by x.
        std::vector<float> prod(static_cast<std::size_t>(lines) * (w + 2 * n)), den(static_cast<std::size_t>(rows) * w);
        std::vector<const float*> prodRows(static_cast<std::size_t>(lines));
        std::vector<float*> outRows(static_cast<std::size_t>(rows)), denRows(static_cast<std::size_t>(rows));
        // The pointers are shifted back by band.x0, so they may only be indexed with x inside the
        // band.
        for (int r = 0; r < rows; ++r)
            denRows[static_cast<std::size_t>(r)] = den.data() + static_cast<std::size_t>(r) * w - band.x0;
        for (int c = band.c0; c < band.c1; ++c) {
            if (p.alongX) {
                // Shifted so that pr[band.x0 - n] is the first element of prod; the line includes
                // the padding on both sides.
                float* pr = prod.data() - (band.x0 - n);
                for (int y = band.y0; y < band.y1; ++y) {
                    const float* r = Lines::paddedRow(in, y, c, band.x0, band.x1, n, 0);
                    const float* m = Lines::paddedRow(wv, y, 0, band.x0, band.x1, n, 1);
                    for (int x = band.x0 - n; x < band.x1 + n; ++x)
                        pr[x] = r[x] * m[x];
                    float* dn = denRows[static_cast<std::size_t>(y - band.y0)];
                    // Numerator and denominator go through the same taps and the same padding, so
                    // the scale of the taps cancels in the division below. The output row holds
                    // the bare numerator until then.
                    Lines::tapsAlongX(pr, out.row(y, c), band.x0, band.x1, p.taps.k, n);
                    Lines::tapsAlongX(m, dn, band.x0, band.x1, p.taps.k, n);
                }
            } else {
                RowWindow rin(in, band, c, -n, rows - 1 + n), rw(wv, band, 0, -n, rows - 1 + n);
                rin.at(band.y0);
                rw.at(band.y0);
                for (int s = 0; s < lines; ++s) {
                    // Product row s belongs to image row band.y0 - n + s, the same order in which
                    // the two windows list their rows.
                    float* row = prod.data() + static_cast<std::size_t>(s) * w - band.x0;
                    const float *a = rin.data()[s], *m = rw.data()[s];
                    for (int x = band.x0; x < band.x1; ++x)
                        row[x] = a[x] * m[x];
                    prodRows[static_cast<std::size_t>(s)] = row;
                }
                for (int y = band.y0; y < band.y1; ++y)
                    outRows[static_cast<std::size_t>(y - band.y0)] = out.row(y, c);
                Lines::tapsAlongY(prodRows.data(), outRows.data(), rows, band.x0, band.x1, p.taps.k, n);
                Lines::tapsAlongY(rw.data(), denRows.data(), rows, band.x0, band.x1, p.taps.k, n);
            }
            for (int y = band.y0; y < band.y1; ++y) {
                float* o = out.row(y, c);
                const float* dn = denRows[static_cast<std::size_t>(y - band.y0)];
                // Samples 10, 20, 30 with weights 1, 1, 0 and effective taps 0.2, 0.6, 0.2 give 14
                // / 0.8 = 17.5. Where the denominator is not above 0 the numerator stays as it is,
                // which avoids a division by 0.
                for (int x = band.x0; x < band.x1; ++x)
                    o[x] = dn[x] > 0.f ? o[x] / dn[x] : o[x];
            }
        }
    }
};

// Near the borders: only samples inside the input count, renormalised.
struct GaussInBounds {
    static constexpr Gran gran = Gran::PerComponent;
    struct P {
        bool alongX = true;
        float sigma = 1.f;
        // R and s2 are derived in setup; the radius follows from sigma and is not a parameter
        // here.
        std::int32_t R = 0;
        float s2 = 1.f;
    };
    static constexpr ParamDecl params[] = {QIR_PARAM(P, alongX, kInBoundsAlongX), QIR_PARAM(P, sigma, kInBoundsSigma)};
    static void setup(P& p, const Bound&)
    {
        const float t = 3.f * p.sigma;
        // Rounds three sigma to the nearest integer, halves away from 0: sigma 1.5 gives 4.5 and R
        // = 5. A negative sigma gives a negative R, which run turns into 0 and thus into a plain
        // copy of pixels inside the input.
        p.R = t >= 0.f ? static_cast<std::int32_t>(t + 0.5f) : -static_cast<std::int32_t>(-t + 0.5f);
        p.s2 = p.sigma * p.sigma;
    }
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const View<float> in = b.view(0), out = b.out();
        const int R = std::max(0, p.R);
        std::vector<float> w(static_cast<std::size_t>(2 * R + 1));
        // The weight of offset t is stored at t + R. The centre is set to 1 directly, because
        // sigma 0 would otherwise make it 0 / 0.
        for (int t = -R; t <= R; ++t)
            w[static_cast<std::size_t>(t + R)] = t == 0 ? 1.f : std::exp(-static_cast<float>(t * t) / p.s2);
        for (int c = band.c0; c < band.c1; ++c)
            for (int y = band.y0; y < band.y1; ++y)
                for (int x = band.x0; x < band.x1; ++x) {
                    float acc = 0.f, ws = 0.f;
                    for (int t = -R; t <= R; ++t) {
                        const int sx = p.alongX ? x + t : x, sy = p.alongX ? y : y + t;
                        // Skipped samples add neither value nor weight. With sigma 1 (R = 3), the
                        // first pixel of a long row uses offsets 0 to 3 only and divides by about
                        // 1.386, so a flat image stays flat up to its edge.
                        if (!in.contains(sx, sy))
                            continue;
                        const float wt = w[static_cast<std::size_t>(t + R)];
                        acc += in.at(sx, sy, c) * wt;
                        ws += wt;
                    }
                    // ws stays 0 when no sample of the window lies inside the input, as for an
                    // output pixel far outside it; such pixels become 0.
                    out.row(y, c)[x] = ws != 0.f ? acc / ws : 0.f;
                }
    }
};

struct GaussSpot {
    static constexpr Gran gran = Gran::PerComponent;
    struct P {
        float sigma = 1.f;
        // Centre of the spot in pixel coordinates, filled in by setup.
        float cx = 0.f, cy = 0.f;
    };
    // Result handed back to the launcher. It has to start at 0, as run and combine only ever add
    // to it; run uses entry 0 alone.
    struct R {
        float sum[4] = {0.f, 0.f, 0.f, 0.f};
    };
    static constexpr ParamDecl params[] = {QIR_PARAM(P, sigma, kSpotSigma)};
    static constexpr ParamDecl results[] = {QIR_PARAM(R, sum, kSpotSum)};
    static void setup(P& p, const Bound& b)
    {
        const Image::Box& box = b.box(0);
        // The box excludes x1, so the last pixel is x1 - 1: a box from 0 to 5 has its centre at 2,
        // one from 0 to 4 at 1.5, between two pixels.
        p.cx = static_cast<float>(box.x0 + box.x1 - 1) / 2.f;
        p.cy = static_cast<float>(box.y0 + box.y1 - 1) / 2.f;
    }
    static void run(const P& p, R& r, const Bound& b, const Band& band)
    {
        const View<float> out = b.out();
        // Sigma must not be 0, since the factor would be infinite and a pixel exactly on the
        // centre would become NaN.
        const float inv = 1.f / (2.f * p.sigma * p.sigma);
        for (int y = band.y0; y < band.y1; ++y) {
            float* o = out.row(y, band.c0);
            const float dy = static_cast<float>(y) - p.cy;
            for (int x = band.x0; x < band.x1; ++x) {
                const float dx = static_cast<float>(x) - p.cx;
                const float v = std::exp(-(dx * dx + dy * dy) * inv);
                // The stored values are not yet normalised: a pixel on the centre is 1. Their
                // total goes into the result, by which a caller can divide.
                o[x] = v;
                r.sum[0] += v;
            }
        }
    }
    // Adds up partial results. Because float sums depend on their order, the last bits of the
    // total can vary with how the image was divided.
    static void combine(R& into, const R& from)
    {
        for (int i = 0; i < 4; ++i)
            into.sum[i] += from.sum[i];
    }
};

} // namespace

QN_KERNEL(BoxDirect, kBoxDirect, 300, idBoxDirect, Combos::same(2));
QN_KERNEL(BoxRunning, kBoxRunning, 310, idBoxRunning, Combos::same(2));
QN_KERNEL(Smooth3, kSmooth3, 320, idSmooth3, Combos::same(2));
QN_KERNEL(GaussTaps, kGaussTaps, 330, idGaussTaps, Combos::same(2));
// The order is data, one-component weight, output, as run reads views 0 and 1.
QN_KERNEL(GaussWeighted, kGaussWeighted, 340, idGaussWeighted, Combos::expand({"Nf", "1f", "Nf"}));
QN_KERNEL(GaussInBounds, kGaussInBounds, 350, idGaussInBounds, Combos::same(2));
// The spot reads no image, so the output is the only entry, and its single component is why run
// writes just row band.c0.
QN_KERNEL(GaussSpot, kGaussSpot, 360, idGaussSpot, Combos::of({{"1f"}}));

} // namespace FilterKernels
} // namespace ImageOps
} // namespace Qir
