// Kernels of the crop shapes, the overlap analysis (run search, gradient
// magnitude), the push-pull hole fill and the angular coverage, with their
// registrars.

#include <cmath>
#include <cstdint>

#include "PluginBase/qirKernelRegistration.h"
#include "Qir/CpuKernel.h"
#include "StitchPrograms.h"
#include "Base/qnAngles.h"

namespace Qir {
namespace ImageStitcher {
namespace {

using Cpu::Band;
using Cpu::Bound;
using Cpu::Combos;
using Cpu::Gran;

using Quennel::Base::kPiF;

// Image: the mask (1 channel). 1 inside the shape, else 0.
struct CropShape {
    static constexpr Gran gran = Gran::PerPixel;
    struct P {
        std::int32_t shape = 0;
        float size[2] = {1.f, 1.f};
        float region[4] = {0.f, 1.f, 0.f, 1.f}; // x0, x1, y0, y1
        bool feathered = false;
        // derived
        float px0 = 0.f, px1 = 0.f, py0 = 0.f, py1 = 0.f, cx = 0.f, cy = 0.f;
        // Filled only for the ellipse. Kept in double, as run multiplies them with squared pixel
        // distances and compares the products exactly at the border.
        double rx2 = 0.0, ry2 = 0.0;
        bool ellipse = false;
    };
    static constexpr Cpu::ParamDecl params[] = {
        QIR_PARAM_NAMED(P, shape, Params::kShape), QIR_PARAM_NAMED(P, size, Params::kSize),
        QIR_PARAM_NAMED(P, region, Params::kRegion), QIR_PARAM_NAMED(P, feathered, Params::kFeathered)};

    // Turns the fractions of region and size into inclusive pixel bounds once per launch, so that
    // run only compares. The fractions span width - 1 and height - 1, so 0 and 1 land on the first
    // and last pixel. With x0 = 10, width 101 and region 0.25 to 0.75, px0 is 35 and px1 is 85.
    static void setup(P& p, const Bound& b)
    {
        const Image::Box& box = b.box(0);
        const float w1 = static_cast<float>(box.width() - 1), h1 = static_cast<float>(box.height() - 1);
        // A feathered shape draws the region in by one pixel on each side; 35 to 85 becomes 36 to
        // 84. The limits that come from size below are not drawn in.
        const float f = p.feathered ? 1.f : 0.f;
        p.px0 = p.region[0] * w1 + f + static_cast<float>(box.x0);
        p.px1 = p.region[1] * w1 - f + static_cast<float>(box.x0);
        p.py0 = p.region[2] * h1 + f + static_cast<float>(box.y0);
        p.py1 = p.region[3] * h1 - f + static_cast<float>(box.y0);
        p.cx = static_cast<float>(box.x0 + box.x1 - 1) / 2.f;
        p.cy = static_cast<float>(box.y0 + box.y1 - 1) / 2.f;
        p.ellipse = p.shape == 1;
        if (p.ellipse) {
            // Squared radii straight from the squared half diagonal, so that
            // pixels exactly on the ellipse test exactly.
            const double halfDiagonal2 = (double(w1) * w1 + double(h1) * h1) / 4.0;
            // Squaring loses the sign of size, so the last factor sets the radius to 0 for a zero
            // or negative size, and run then finds no pixel inside.
            p.rx2 = double(p.size[0]) * p.size[0] * halfDiagonal2 * (p.size[0] > 0.f ? 1.0 : 0.0);
            p.ry2 = double(p.size[1]) * p.size[1] * halfDiagonal2 * (p.size[1] > 0.f ? 1.0 : 0.0);
        } else {
            // The rectangle is the overlap of the region and a box of the given size about the
            // centre. With x0 = 0, w1 = 100 and size 0.5 the columns run from 25 to 75. If the two
            // do not meet, px0 exceeds px1 and no pixel passes.
            p.px0 = std::max(p.px0, p.cx - p.size[0] * w1 / 2.f);
            p.px1 = std::min(p.px1, p.cx + p.size[0] * w1 / 2.f);
            p.py0 = std::max(p.py0, p.cy - p.size[1] * h1 / 2.f);
            p.py1 = std::min(p.py1, p.cy + p.size[1] * h1 / 2.f);
        }
    }

    static void run(const P& p, const Bound& b, const Band& band)
    {
        const Cpu::View<float> m = b.out();
        for (int y = band.y0; y < band.y1; ++y) {
            float* r = m.row(y, 0);
            const float fy = static_cast<float>(y);
            const double dy = double(fy) - p.cy;
            for (int x = band.x0; x < band.x1; ++x) {
                const float fx = static_cast<float>(x);
                // The region bounds hold for both shapes, so an ellipse is cut off where it leaves
                // the region.
                bool inside = p.px0 <= fx && fx <= p.px1 && p.py0 <= fy && fy <= p.py1;
                if (inside && p.ellipse) {
                    const double dx = double(fx) - p.cx;
                    // The ellipse equation multiplied by rx2 * ry2, so nothing is divided. The
                    // strict comparison leaves out pixels on the curve: for a 101 x 101 box at
                    // size 1 both squared radii are 5000, and a corner with dx = dy = 50 gives
                    // 25,000,000 on both sides, hence 0.
                    inside = p.rx2 > 0.0 && p.ry2 > 0.0 && dx * dx * p.ry2 + dy * dy * p.rx2 < p.rx2 * p.ry2;
                }
                r[x] = inside ? 1.f : 0.f;
            }
        }
    }
};

// Images: mask, band (2 columns), launched over column 0 of the band.
struct RunNearestCentre {
    static constexpr Gran gran = Gran::PerPixel;
    struct P {
        bool rows = true;
    };
    static constexpr Cpu::ParamDecl params[] = {QIR_PARAM_NAMED(P, rows, Params::kRows)};

    // For each band row, scans one line of the mask and writes the first and last index of the
    // non-zero run whose middle lies nearest the centre. Lines are scanned separately, so bands do
    // not depend on each other.
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const Cpu::View<float> s = b.view(0), out = b.out();
        const int n = p.rows ? s.width() : s.height();
        const float centre =
            p.rows ? static_cast<float>(s.x0 + s.x1 - 1) / 2.f : static_cast<float>(s.y0 + s.y1 - 1) / 2.f;
        for (int y = band.y0; y < band.y1; ++y) {
            // With rows off, the band's y selects a mask column and i walks down it, so the band
            // image needs one row per mask column.
            auto at = [&](int i) { return p.rows ? s.clamped(s.x0 + i, y, 0) : s.clamped(y, s.y0 + i, 0); };
            int start = 0, end = n - 1;
            // A line without a usable run keeps these values and reports the centre as both start
            // and end. best = 0 is only the distance to beat at first, not a run that was found.
            float best = 0.f, bestStart = centre, bestEnd = centre;
            bool inRun = false;
            for (int i = 0; i < n; ++i) {
                // At i = 0 prev is the value itself, which is why the opening test below checks i
                // == 0 separately.
                const float v = at(i), prev = at(i > 0 ? i - 1 : 0);
                if (!inRun) {
                    if (v != 0.f && (i == 0 || prev == 0.f)) {
                        start = i;
                        inRun = true;
                    }
                } else if ((v == 0.f && prev != 0.f) || (i == n - 1 && v != 0.f)) {
                    // A run that reaches the last position ends one short of it.
                    end = i > 0 ? i - 1 : 0;
                    inRun = false;
                    const float mid = static_cast<float>(start + end) / 2.f;
                    // Runs of one position are ignored, and the strict comparison keeps the
                    // earlier of two equally near runs. For n = 10 with positions 2 to 5 set, the
                    // run closes at i = 6 with end = 5 and mid = 3.5; its distance of 1 from the
                    // centre 4.5 beats the initial 4.5, so 2 and 5 are stored.
                    if (end - start + 1 > 1 && std::fabs(mid - centre) < std::fabs(best - centre)) {
                        best = mid;
                        bestStart = static_cast<float>(start);
                        bestEnd = static_cast<float>(end);
                    }
                }
            }
            float* r = out.row(y, 0);
            for (int x = band.x0; x < band.x1; ++x) {
                r[x] = bestStart;
                // The launch covers column 0 alone, so the second column is written from here; the
                // test keeps the write inside the image.
                if (x + 1 < out.x1)
                    r[x + 1] = bestEnd;
            }
        }
    }
};

// Images: source (1-4 channels), destination (1 channel): the Sobel
// magnitude summed over the first three channels, clamped reads.
struct GradientMagnitude {
    static constexpr Gran gran = Gran::PerPixel;
    struct P {
        bool sumOfAbsolute = false;
    };
    static constexpr Cpu::ParamDecl params[] = {QIR_PARAM_NAMED(P, sumOfAbsolute, Params::kSumOfAbsolute)};

    static void run(const P& p, const Bound& b, const Band& band)
    {
        const Cpu::View<float> s = b.view(0), d = b.out();
        // A fourth channel adds nothing to the magnitude.
        const int n = s.n < 3 ? s.n : 3;
        for (int y = band.y0; y < band.y1; ++y) {
            float* r = d.row(y, 0);
            for (int x = band.x0; x < band.x1; ++x) {
                float sum = 0.f;
                for (int c = 0; c < n; ++c) {
                    auto S = [&](int dx, int dy) { return s.clamped(x + dx, y + dy, c); };
                    const float gx = (S(1, 1) + 2.f * S(1, 0) + S(1, -1)) - (S(-1, 1) + 2.f * S(-1, 0) + S(-1, -1));
                    const float gy = (S(-1, 1) + 2.f * S(0, 1) + S(1, 1)) - (S(-1, -1) + 2.f * S(0, -1) + S(1, -1));
                    // The magnitude is taken per channel and then added, without scaling. A
                    // vertical step from 0 to 1 gives gx = 1 + 2 + 1 = 4 and gy = 0, so 4 per
                    // channel in either mode; the modes differ only where both gradients are
                    // non-zero.
                    sum += p.sumOfAbsolute ? std::fabs(gx) + std::fabs(gy) : std::sqrt(gx * gx + gy * gy);
                }
                r[x] = sum;
            }
        }
    }
};

// Taps of the reduction (0.3333 and 0.1111 as the filler has always used).
constexpr float kReduceTaps[4][4] = {{0.1111f, 0.3333f, 0.3333f, 0.1111f},
                                     {0.3333f, 1.f, 1.f, 0.3333f},
                                     {0.3333f, 1.f, 1.f, 0.3333f},
                                     {0.1111f, 0.3333f, 0.3333f, 0.1111f}};
// Weights along one axis; HoleExpand multiplies a column weight by a row weight. Each pair that
// taps picks adds up to 1, so the total of a fine pixel does not exceed 1 apart from rounding.
constexpr float kExpandTaps[4] = {0.25f, 0.75f, 0.75f, 0.25f};

// Images: fine colour, fine mask, coarse colour, coarse mask (the last two
// written, over the coarse box). Boxes start at (0, 0).
// Columns of lat-long levels wrap; others clamp.
inline int column(const Cpu::View<float>& v, int x, bool wrap)
{
    if (!wrap)
        return v.clampX(x);
    // The remainder of a negative number is negative in C++, hence the added width and the second
    // remainder: x = -1 at width 8 gives (-1 + 8) % 8 = 7.
    const int w = v.width();
    return v.x0 + ((x - v.x0) % w + w) % w;
}

// Builds one coarse level as the average of the fine colours in a 4 x 4 neighbourhood, weighted by
// taps and mask, so that empty pixels do not bleed into the colour.
struct HoleReduce {
    static constexpr Gran gran = Gran::PerPixel;
    // Launched over image 2, the coarse colour, so band coordinates are coarse ones. Bit i of
    // writes stands for image i: 4u | 8u marks images 2 and 3.
    static constexpr int domain = 2;
    static constexpr unsigned writes = 4u | 8u;
    struct P {
        bool wrap = false;
    };
    static constexpr Cpu::ParamDecl params[] = {QIR_PARAM_NAMED(P, wrap, Params::kWrap)};
    static void run(const P& p, const Bound& b, const Band& band)
    {
        // Rows and columns are worked out from one fine image and used for both, so the fine
        // colour and its mask must share the same box.
        const Cpu::View<float> C = b.view(0), K = b.view(1), outC = b.view(2), outK = b.view(3);
        const int n = C.n < outC.n ? C.n : outC.n;
        // The four fine columns of every coarse column, once per band.
        const int count = band.x1 - band.x0;
        // The float scratch is used as ints, four per coarse column. Coarse column 3 reads fine
        // columns 5, 6, 7 and 8.
        int* cols = reinterpret_cast<int*>(Cpu::scratch(static_cast<std::size_t>(4 * count), 2));
        for (int i = 0; i < count; ++i)
            for (int dx = -1; dx <= 2; ++dx)
                cols[4 * i + dx + 1] = column(C, 2 * (band.x0 + i) + dx, p.wrap);
        for (int y = band.y0; y < band.y1; ++y) {
            const float* kRows[4];
            const float* cRows[4][4];
            for (int dy = -1; dy <= 2; ++dy) {
                // Rows clamp even when columns wrap, as only the horizontal axis closes on itself.
                const int sy = K.clampY(2 * y + dy);
                kRows[dy + 1] = K.row(sy, 0);
                for (int c = 0; c < n; ++c)
                    cRows[dy + 1][c] = C.row(sy, c);
            }
            for (int i = 0; i < count; ++i) {
                const int x = band.x0 + i;
                const int* cx = cols + 4 * i;
                float sum[4] = {0.f, 0.f, 0.f, 0.f};
                float total = 0.f;
                for (int r = 0; r < 4; ++r)
                    for (int t = 0; t < 4; ++t) {
                        const float k = kRows[r][cx[t]];
                        // The mask is capped at 1 because outK stores the plain weight sum, which
                        // reaches about 7.11 for a full neighbourhood. Without the cap, densely
                        // covered pixels would outweigh others at the next level.
                        const float w = kReduceTaps[r][t] * (k < 1.f ? k : 1.f);
                        for (int c = 0; c < n; ++c)
                            sum[c] += w * cRows[r][c][cx[t]];
                        total += w;
                    }
                // Dividing by the total gives back a plain colour, not one multiplied by the mask.
                // An empty neighbourhood yields colour 0 and mask 0 instead of 0 / 0, so later
                // steps give it no weight.
                for (int c = 0; c < n; ++c)
                    outC.row(y, c)[x] = total > 0.f ? sum[c] / total : 0.f;
                // Not normalised: one full pixel under a tap of 1 already gives a full coarse
                // mask, while one under a corner tap alone gives 0.1111.
                outK.row(y, 0)[x] = total > 0.f ? total : 0.f;
            }
        }
    }
};

// Images: coarse colour, coarse mask, fine colour, fine mask (the last two
// updated in place, over the fine box).
struct HoleExpand {
    static constexpr Gran gran = Gran::PerPixel;
    static constexpr int domain = 2;
    static constexpr unsigned writes = 4u | 8u;
    struct P {
        bool wrap = false;
    };
    static constexpr Cpu::ParamDecl params[] = {QIR_PARAM_NAMED(P, wrap, Params::kWrap)};
    // The two coarse positions of a fine one and their taps: for 2m the
    // coarse m - 1 (0.25) and m (0.75), for 2m + 1 m (0.75) and m + 1 (0.25).
    // (The four offsets -2..1 with truncating division and repeats skipped
    // come to this.)
    static void taps(int v, int& c0, float& w0, int& c1, float& w1)
    {
        // Division rounded down, also for negative v: -1 and -2 both give m = -1. Position 4 then
        // takes coarse 1 (0.25) and 2 (0.75), position 5 takes coarse 2 (0.75) and 3 (0.25).
        const int m = v >= 0 ? v / 2 : -((1 - v) / 2);
        if (v - 2 * m == 0) {
            c0 = m - 1, w0 = kExpandTaps[3], c1 = m, w1 = kExpandTaps[1];
        } else {
            c0 = m, w0 = kExpandTaps[2], c1 = m + 1, w1 = kExpandTaps[0];
        }
    }

    // Blends the coarse level into the fine one in proportion to what the fine mask lacks. The
    // coarse level has to be filled first, since its remaining holes carry weight 0 here. Each
    // fine pixel reads and writes only its own place in F and G, so working in place does not
    // disturb its neighbours.
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const Cpu::View<float> C = b.view(0), K = b.view(1), F = b.view(2), G = b.view(3);
        const int n = C.n < F.n ? C.n : F.n;
        const int count = band.x1 - band.x0;
        // One block holds both tables: 2 * count weights, followed by 2 * count column indices
        // stored as ints.
        float* wx = Cpu::scratch(static_cast<std::size_t>(4 * count), 2);
        int* cx = reinterpret_cast<int*>(wx + 2 * count);
        for (int i = 0; i < count; ++i) {
            int c0, c1;
            taps(band.x0 + i, c0, wx[2 * i], c1, wx[2 * i + 1]);
            cx[2 * i] = column(K, c0, p.wrap);
            cx[2 * i + 1] = column(K, c1, p.wrap);
        }
        for (int y = band.y0; y < band.y1; ++y) {
            int r0, r1;
            float wy[2];
            taps(y, r0, wy[0], r1, wy[1]);
            const int rows[2] = {K.clampY(r0), K.clampY(r1)};
            const float* kRows[2] = {K.row(rows[0], 0), K.row(rows[1], 0)};
            const float* cRows[2][4];
            for (int r = 0; r < 2; ++r)
                for (int c = 0; c < n; ++c)
                    cRows[r][c] = C.row(rows[r], c);
            float* g = G.row(y, 0);
            for (int i = 0; i < count; ++i) {
                const int x = band.x0 + i;
                float sum[4] = {0.f, 0.f, 0.f, 0.f};
                float total = 0.f;
                for (int r = 0; r < 2; ++r)
                    for (int t = 0; t < 2; ++t) {
                        const int sx = cx[2 * i + t];
                        const float k = kRows[r][sx];
                        const float w = wx[2 * i + t] * wy[r] * (k < 1.f ? k : 1.f);
                        for (int c = 0; c < n; ++c)
                            sum[c] += w * cRows[r][c][sx];
                        total += w;
                    }
                // Taken before g[x] is overwritten, as both the colour and the new mask need the
                // old coverage.
                const float m = g[x] < 1.f ? g[x] : 1.f;
                for (int c = 0; c < n; ++c) {
                    // With no coarse weight the sum is 0 as well, so it is used undivided.
                    const float avg = total > 0.f ? sum[c] / total : sum[c];
                    float& f = F.row(y, c)[x];
                    // Full fine pixels stay as they are and empty ones take the coarse average.
                    // With m = 0.25 the result is three quarters average and one quarter old
                    // colour.
                    f = avg * (1.f - m) + f * m;
                }
                // The coverage grows by the same blend: m = 0.25 and total = 1 give 1, while total
                // = 0 leaves the fine mask at m.
                const float ng = total * (1.f - m) + m;
                g[x] = ng > 0.f ? ng : 0.f;
            }
        }
    }
};

// Image: the coverage mask (1 channel).
struct AngularCoverage {
    static constexpr Gran gran = Gran::PerPixel;
    struct P {
        float low = 800.f, high = 1200.f, feather = 100.f, exponent = 1.f, width = 2048.f, height = 1024.f;
        float middle = 0.f, half = 0.f, s = 0.f; // derived
    };
    static constexpr Cpu::ParamDecl params[] = {
        QIR_PARAM_NAMED(P, low, Params::kLow),         QIR_PARAM_NAMED(P, high, Params::kHigh),
        QIR_PARAM_NAMED(P, feather, Params::kFeather), QIR_PARAM_NAMED(P, exponent, Params::kExponent),
        QIR_PARAM_NAMED(P, width, Params::kWidth),     QIR_PARAM_NAMED(P, height, Params::kHeight)};

    // Turns the column interval into a middle column and a half width in radians. Negative bounds
    // count from the right edge, so one width is added to them.
    static void setup(P& p, const Bound&)
    {
        const float W = p.width;
        float lo = p.low < 0.f ? p.low + W : p.low;
        const float hi = p.high < 0.f ? p.high + W : p.high;
        if (hi >= lo) {
            p.middle = (lo + hi) / 2.f;
        } else {
            // A low bound above the high one means that the interval crosses the seam. For W =
            // 2048, low = 1900 and high = 100, lo becomes -148, the middle -24 and then 2024, and
            // half covers 124 columns, about 0.381 radians.
            lo -= W;
            p.middle = (lo + hi) / 2.f;
            if (p.middle < 0.f)
                p.middle += W;
        }
        p.half = std::fabs(hi - lo) / 2.f * 2.f * kPiF / (W - 1.f);
        // Sine of half the angle between neighbouring columns; run turns it into the feather width
        // of each row.
        p.s = std::sin(kPiF / (W - 1.f));
    }

    static void run(const P& p, const Bound& b, const Band& band)
    {
        const Cpu::View<float> m = b.out();
        const float W = p.width;
        const float mid = p.middle < 0.f ? 0.f : (p.middle > W ? W : p.middle);
        for (int y = band.y0; y < band.y1; ++y) {
            // Angle from the top of the lat-long image, 0 at the first row and a quarter turn at
            // the middle.
            const float t = static_cast<float>(y - m.y0) * kPiF / (p.height - 1.f);
            // Half the feather ramp in radians. Where sin(t) is 1 this is feather * pi / (W - 1),
            // so the whole ramp of 2 * g0 is feather columns wide. With a positive exponent it
            // widens as sin(t) falls, because a column there spans less of the sphere.
            const float g0 = p.feather * std::asin(std::min(1.f, p.s / std::pow(std::sin(t), p.exponent)));
            float* r = m.row(y, 0);
            for (int x = band.x0; x < band.x1; ++x) {
                // Adding W keeps the argument of fmod from going negative, which relies on mid
                // being held within 0 to W above. The next line then takes the shorter way round,
                // so the coverage continues across the seam.
                float d = std::fmod(static_cast<float>(x - m.x0) + W - mid, W) * 2.f * kPiF / (W - 1.f);
                d = std::min(d, 2.f * kPiF - d);
                float v;
                if (d <= p.half)
                    v = 1.f;
                else if (g0 == 0.f)
                    v = p.feather == 0.f ? 0.f : 1.f;
                else {
                    // Falls in a straight line from 1 at the edge of the interval to 0 at 2 * g0
                    // beyond it; halfway, at a distance of g0, it is 0.5.
                    v = 1.f - (d - p.half) / (2.f * g0);
                    v = v < 0.f ? 0.f : (v > 1.f ? 1.f : v);
                }
                r[x] = v;
            }
        }
    }
};

const Combos kOneImage = Combos::of({{"1f"}});
const Combos kRunCombos = Combos::of({{"1f", "1f"}});
const Combos kGradientCombos = Combos::expand({"Nf", "1f"});
// The entries follow the view indices in run. Both hole kernels share this list because each takes
// colour, mask, colour, mask, with only the fine and coarse pairs swapped.
const Combos kHoleCombos = Combos::expand({"Nf", "1f", "Nf", "1f"});

} // namespace

QN_KERNEL(CropShape, Programs::kCropShape, 9210, "3da2834490568e526420040df25eb2ec22a04492ad5bfe501c269c4988fed663",
          kOneImage);
QN_KERNEL(RunNearestCentre, Programs::kRunNearestCentre, 9220,
          "3430c59af9c5d5007aaf8784b69ce0844e2f6d8531d3466dfef0be10e52fac82", kRunCombos);
QN_KERNEL(GradientMagnitude, Programs::kGradientMagnitude, 9230,
          "07e7c02bc0bbfd758ff209c66b22a46b177142a0762527131ffaa9e04dca25a1", kGradientCombos);
QN_KERNEL(HoleReduce, Programs::kHoleReduce, 9240, "3629f6e30b8506f5372a19472e2340e8d3e9a0806b7a9c2eb2c3ebb4a3ca9cfe",
          kHoleCombos);
QN_KERNEL(HoleExpand, Programs::kHoleExpand, 9250, "4c9cecf56b6475b434b11705f754be1dad53e119ee6d27dcea1bab9e935a2099",
          kHoleCombos);
QN_KERNEL(AngularCoverage, Programs::kAngularCoverage, 9260,
          "e6be363562c487fc16c9a0aa6c50fd91eb520aa7ad85369072be49a1e7f653b3", kOneImage);

} // namespace ImageStitcher
} // namespace Qir
