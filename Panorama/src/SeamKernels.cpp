// Kernels of the blend normalisation, the lat-long resampling, the stereo
// band limits and the seam weights, with their registrars.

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

// Images: weight (1 channel), value (1-4 channels, in place).
struct DivideByWeight {
    // The components don't depend on each other: each is divided by the same single weight
    // channel.
    static constexpr Gran gran = Gran::PerComponent;
    static void run(const Cpu::NoParams&, const Bound& b, const Band& band)
    {
        const Cpu::View<float> w = b.view(0), v = b.out();
        // The band's component range is also held to the channels the image has.
        for (int c = band.c0; c < band.c1 && c < v.n; ++c)
            for (int y = band.y0; y < band.y1; ++y) {
                const float* wr = w.row(y, 0);
                float* vr = v.row(y, c);
                // A weight of 0.5 turns 0.3 into 0.6. Pixels that gathered next to no weight
                // become 0 instead of a huge or infinite value. The division is in place, so a
                // second run would divide again.
                for (int x = band.x0; x < band.x1; ++x)
                    vr[x] = wr[x] > 1e-6f ? vr[x] / wr[x] : 0.f;
            }
    }
};

// Images: source, destination. The centres of the two boxes coincide.
struct ResampleLatLong {
    static constexpr Gran gran = Gran::PerPixel;
    struct P {
        float sourceBox[4] = {0.f, 2048.f, 0.f, 1024.f}; // x0, x1, y0, y1
        float destinationBox[4] = {0.f, 2048.f, 0.f, 1024.f};
        bool edgeAware = false;
        // Filled in by setup() from the two boxes, and therefore not in the parameter list below.
        float scale[2] = {1.f, 1.f}, offset[2] = {0.f, 0.f}; // derived
    };
    static constexpr Cpu::ParamDecl params[] = {QIR_PARAM_NAMED(P, sourceBox, Params::kSourceBox),
                                                QIR_PARAM_NAMED(P, destinationBox, Params::kDestinationBox),
                                                QIR_PARAM_NAMED(P, edgeAware, Params::kEdgeAware)};
    // Maps a destination pixel to a source position by size ratio, then shifts it so the centres
    // meet. From 2048 source columns to 1024, scale is 2 and offset 0.5: pixel 0 reads at 0.5 and
    // pixel 1023 at 2046.5. The destination box must not have zero width or height.
    static void setup(P& p, const Bound&)
    {
        const float* s = p.sourceBox;
        const float* d = p.destinationBox;
        p.scale[0] = (s[1] - s[0]) / (d[1] - d[0]);
        p.scale[1] = (s[3] - s[2]) / (d[3] - d[2]);
        p.offset[0] = (s[0] + s[1] - 1.f) / 2.f - (d[0] + d[1] - 1.f) / 2.f * p.scale[0];
        p.offset[1] = (s[2] + s[3] - 1.f) / 2.f - (d[2] + d[3] - 1.f) / 2.f * p.scale[1];
    }

    // No blending across a jump: a longitude seam in a map stays sharp.
    static float step(float a, float b, float f)
    {
        // Values more than half apart are taken as lying on two sides of a wrap, so the nearer one
        // is picked. Between 0.98 and 0.02 at f = 0.3 the result is 0.98, where a blend would give
        // 0.692, far from both. At f = 0.5 the tie goes to b.
        if (std::fabs(b - a) > 0.5f)
            return 1.f - f > f ? a : b;
        return a * (1.f - f) + b * f;
    }

    static void run(const P& p, const Bound& b, const Band& band)
    {
        const Cpu::View<float> src = b.view(0), dst = b.out();
        // Channels the destination has beyond the source's are left unwritten.
        const int n = src.n < dst.n ? src.n : dst.n;
        const int count = band.x1 - band.x0;
        // Columns depend on x only: their indices and fractions once per band.
        float* fxs = Cpu::scratch(static_cast<std::size_t>(3 * count), 2);
        // The scratch block is cut into three runs of count entries: fractions, left columns,
        // right columns. The columns are ints laid over float storage, which needs the two types
        // to have the same size.
        int* xa = reinterpret_cast<int*>(fxs + count);
        int* xb = xa + count;
        const float W = p.sourceBox[1] - p.sourceBox[0], H = p.sourceBox[3] - p.sourceBox[2];
        const int iw = static_cast<int>(W), ih = static_cast<int>(H);
        for (int i = 0; i < count; ++i) {
            const float px = static_cast<float>(band.x0 + i) * p.scale[0] + p.offset[0];
            if (p.edgeAware) {
                // Columns wrap round the panorama. With W = 2048, px = -0.25 becomes 2047.75,
                // which lies between column 2047 and, through the modulo below, column 0. Adding W
                // first keeps fmod from returning a negative value for such positions.
                const float wx = std::fmod(W + px, W);
                const float fl = std::floor(wx);
                int x0 = static_cast<int>(fl);
                x0 = x0 < 0 ? 0 : (x0 >= iw ? iw - 1 : x0);
                xa[i] = src.x0 + x0;
                xb[i] = src.x0 + (x0 + 1) % iw;
                fxs[i] = wx - fl;
            } else {
                // Without wrapping, both neighbours are clamped to the source's edge. floor is
                // needed because a plain cast would round -0.25 up to 0 and leave a negative
                // fraction.
                const float fl = std::floor(px);
                const int x0 = static_cast<int>(fl);
                xa[i] = src.clampX(x0);
                xb[i] = src.clampX(x0 + 1);
                fxs[i] = px - fl;
            }
        }
        for (int y = band.y0; y < band.y1; ++y) {
            const float py = static_cast<float>(y) * p.scale[1] + p.offset[1];
            int ya, yb;
            float fy;
            if (p.edgeAware) {
                // Rows don't wrap: past the first or last row the edge row is held. With H = 1024,
                // py = 1023.5 becomes 1023, both rows are 1023 and fy is 0.
                const float cy = py < 0.f ? 0.f : (py > H - 1.f ? H - 1.f : py);
                const float fl = std::floor(cy);
                const int y0 = static_cast<int>(fl);
                ya = src.y0 + y0;
                yb = src.y0 + (y0 + 1 < ih - 1 ? y0 + 1 : ih - 1);
                fy = cy - fl;
            } else {
                const float fl = std::floor(py);
                const int y0 = static_cast<int>(fl);
                ya = src.clampY(y0);
                yb = src.clampY(y0 + 1);
                fy = py - fl;
            }
            for (int c = 0; c < n; ++c) {
                float* o = dst.row(y, c);
                const float* r0 = src.row(ya, c);
                const float* r1 = src.row(yb, c);
                // The choice is made outside the pixel loops, so it isn't tested again at each
                // pixel.
                if (p.edgeAware) {
                    for (int i = 0; i < count; ++i) {
                        // Each row is joined across x first and the two results then across y, so
                        // a jump in either direction stays sharp.
                        const float top = step(r0[xa[i]], r0[xb[i]], fxs[i]);
                        const float bottom = step(r1[xa[i]], r1[xb[i]], fxs[i]);
                        o[band.x0 + i] = step(top, bottom, fy);
                    }
                } else {
                    for (int i = 0; i < count; ++i) {
                        const float f = fxs[i];
                        const float top = r0[xa[i]] * (1.f - f) + r0[xb[i]] * f;
                        const float bottom = r1[xa[i]] * (1.f - f) + r1[xb[i]] * f;
                        o[band.x0 + i] = top * (1.f - fy) + bottom * fy;
                    }
                }
            }
        }
    }
};

// Image: the band (2 columns), launched over column 0; each row writes both.
template <bool Linear> struct BandLimits {
    // Each row holds the two limits of the band, offsetA and offsetB, moved by the same stereo
    // shift. The template argument picks how that shift fades towards the poles.
    static constexpr Gran gran = Gran::PerPixel;
    struct P {
        float offsetA = 0.f, offsetB = 0.f, eyeSeparation = 0.f;
        // The meaning depends on the variant: an angle in radians where the linear fade starts, or
        // the exponent of the power fade.
        float falloff = Linear ? 0.f : 1.f;
        float convergence = 0.f;
        float width = 2048.f, height = 1024.f;
    };
    static constexpr Cpu::ParamDecl params[] = {QIR_PARAM_NAMED(P, offsetA, Params::kOffsetA),
                                                QIR_PARAM_NAMED(P, offsetB, Params::kOffsetB),
                                                QIR_PARAM_NAMED(P, eyeSeparation, Params::kEyeSeparation),
                                                QIR_PARAM_NAMED(P, falloff, Params::kFalloff),
                                                QIR_PARAM_NAMED(P, convergence, Params::kConvergence),
                                                QIR_PARAM_NAMED(P, width, Params::kWidth),
                                                QIR_PARAM_NAMED(P, height, Params::kHeight)};

    static void run(const P& p, const Bound& b, const Band& band)
    {
        const Cpu::View<float> out = b.out();
        const float H = p.height;
        for (int y = band.y0; y < band.y1; ++y) {
            const float line = static_cast<float>(y - out.y0);
            float f;
            if (Linear) {
                // Latitude of the row's centre, the same as (line + 0.5) * pi / H - pi / 2.
                const float l = line * kPiF / H - (H - 1.f) * (kPiF / 2.f) / H;
                f = 1.f;
                // The factor is 1 up to the falloff latitude and drops in a straight line to 0 at
                // the pole. With falloff pi/4, latitude 3pi/8 gives 0.5. A falloff of pi/2 means
                // no fade, and is left out because the divisor would be zero.
                if (std::fabs(l) >= p.falloff && p.falloff != kPiF / 2.f)
                    f = (std::fabs(l) - kPiF / 2.f) / (p.falloff - kPiF / 2.f);
            } else {
                const float t = (line + 0.5f) * kPiF / H;
                // t runs from one pole to the other, so the sine is 1 at the equator and small
                // near the poles. Where the sine is 0.5, an exponent of 2 gives 0.25, and an
                // exponent of 0 gives no fade at all.
                f = std::pow(std::sin(t), p.falloff);
            }
            float s = p.eyeSeparation * f * std::cos(p.convergence);
            // asin is defined just on -1 to 1, so a large separation is held at a quarter turn.
            s = s < -1.f ? -1.f : (s > 1.f ? 1.f : s);
            // Turns the angle into pixels, a full turn being the image's width. At s = 1 and width
            // 2048 the shift is 512 pixels.
            const float v = std::asin(s) * p.width / (2.f * kPiF);
            float* r = out.row(y, 0);
            for (int x = band.x0; x < band.x1; ++x) {
                r[x] = p.offsetA + v;
                // The second column is written from the first one's step, if the image has it. A
                // launch over both columns would put offsetA over the second limit.
                if (x + 1 < out.x1)
                    r[x + 1] = p.offsetB + v;
            }
        }
    }
};

// Images: band, weight A, weight B (both written, over weight A's box).
struct SeamWeights {
    static constexpr Gran gran = Gran::PerPixel;
    // The launch runs over image 1, weight A; the band in image 0 has another shape and can't set
    // the region.
    static constexpr int domain = 1;
    // One bit per image: bits 1 and 2 mark the two weights as written, and the band stays
    // read-only.
    static constexpr unsigned writes = 2u | 4u;
    struct P {
        float centre = 0.f;
        bool relative = false;
        bool rows = true;
        float width = 2048.f;
    };
    static constexpr Cpu::ParamDecl params[] = {
        QIR_PARAM_NAMED(P, centre, Params::kCentre), QIR_PARAM_NAMED(P, relative, Params::kRelative),
        QIR_PARAM_NAMED(P, rows, Params::kRows), QIR_PARAM_NAMED(P, width, Params::kWidth)};

    static void run(const P& p, const Bound& b, const Band& band)
    {
        const Cpu::View<float> lim = b.view(0), wa = b.view(1), wb = b.view(2);
        const float half = p.width / 2.f;
        for (int y = band.y0; y < band.y1; ++y) {
            float* ra = wa.row(y, 0);
            float* rb = wb.row(y, 0);
            for (int x = band.x0; x < band.x1; ++x) {
                // With rows set, the band has one entry per row and the seam is crossed along x.
                // Otherwise the entries go by column and the seam is crossed along y.
                const int i = p.rows ? y : x;
                const float L = lim.clamped(lim.x0, i, 0), R = lim.clamped(lim.x0 + 1, i, 0);
                const float d = R - L;
                float w = 0.5f;
                // A band of half a pixel or less gets an even share, which also keeps d from being
                // zero in the division.
                if (std::fabs(d) > 0.5f) {
                    float t = static_cast<float>(p.rows ? x : y);
                    if (p.relative) {
                        // The position becomes the distance of the pixel's centre from the seam's
                        // centre. Along a row it takes the shorter way round: with width 2048 and
                        // centre 2000, column 10 gives -1989.5 and then 58.5. Columns don't wrap,
                        // so y is left alone.
                        t = t + 0.5f - p.centre;
                        if (p.rows) {
                            if (t < -half)
                                t += p.width;
                            else if (t > half)
                                t -= p.width;
                        }
                    }
                    // s is 0 at the first limit and 1 at the second, and the signed d makes this
                    // hold when the limits are in reverse order. For limits 100 and 200, position
                    // 125 gives s = 0.25 and a weight A of about 0.854.
                    const float s = (t - L) / d;
                    w = s <= 0.f ? 1.f : (s >= 1.f ? 0.f : (std::cos(kPiF * s) + 1.f) / 2.f);
                }
                ra[x] = w;
                // The two weights always add up to one.
                rb[x] = 1.f - w;
            }
        }
    }
};

// Great-circle angle in radians between two directions, each given as longitude and then latitude.
// From (0, 0) to (pi/2, 0) it gives pi/2. This form keeps its precision for directions close
// together.
float haversine(float lon0, float lat0, float lon1, float lat1)
{
    const float a = std::sin((lat1 - lat0) / 2.f), b = std::sin((lon1 - lon0) / 2.f);
    return 2.f * std::asin(std::sqrt(a * a + std::cos(lat0) * std::cos(lat1) * b * b));
}

// Images: weight A, weight B (both written, over weight A's box).
struct DistanceWeights {
    static constexpr Gran gran = Gran::PerPixel;
    static constexpr int domain = 0;
    // Both images are outputs, so there is no input image: the weights follow from the parameters
    // and the pixel's position alone.
    static constexpr unsigned writes = 1u | 2u;
    struct P {
        float anglesA[2] = {0.f, 0.f}; // longitude, latitude
        float anglesB[2] = {0.f, 0.f};
        float width = 2048.f, height = 1024.f;
        float distanceSquared = 0.f; // derived
    };
    static constexpr Cpu::ParamDecl params[] = {
        QIR_PARAM_NAMED(P, anglesA, Params::kAnglesA), QIR_PARAM_NAMED(P, anglesB, Params::kAnglesB),
        QIR_PARAM_NAMED(P, width, Params::kWidth), QIR_PARAM_NAMED(P, height, Params::kHeight)};

    // The distance between the cameras is the same for every pixel, so it is worked out once,
    // before the bands run.
    static void setup(P& p, const Bound&)
    {
        const float d = haversine(p.anglesA[0], p.anglesA[1], p.anglesB[0], p.anglesB[1]);
        p.distanceSquared = d * d;
    }

    static void run(const P& p, const Bound& b, const Band& band)
    {
        const Cpu::View<float> wa = b.view(0), wb = b.view(1);
        for (int y = band.y0; y < band.y1; ++y) {
            // Latitude of the row's centre, counted from weight A's first row, rising from near
            // -pi/2 to near pi/2.
            const float lat = (static_cast<float>(y - wa.y0) + 0.5f) * kPiF / p.height - kPiF / 2.f;
            float* ra = wa.row(y, 0);
            float* rb = wb.row(y, 0);
            for (int x = band.x0; x < band.x1; ++x) {
                // Two cameras looking the same way have no seam between them:
                // share evenly instead of dividing by a zero distance.
                if (!(p.distanceSquared > 0.f)) {
                    ra[x] = 0.5f;
                    rb[x] = 0.5f;
                    continue;
                }
                const float lon = (static_cast<float>(x - wa.x0) + 0.5f) * 2.f * kPiF / p.width - kPiF;
                const float da = haversine(lon, lat, p.anglesA[0], p.anglesA[1]);
                const float db = haversine(lon, lat, p.anglesB[0], p.anglesB[1]);
                // Law of cosines on the three distances: how far along the way from A to B the
                // pixel falls. At A it is 0, at B it is 1, and at equal distances it is 0.5.
                float t = (da * da + p.distanceSquared - db * db) / (2.f * p.distanceSquared);
                // Pixels behind either camera would fall outside 0 to 1, where the cosine would
                // start to rise again, so they are held at full weight for the nearer one.
                t = t < 0.f ? 0.f : (t > 1.f ? 1.f : t);
                // The cosine ramp is flat at both ends, so the blend begins and ends without a
                // crease.
                const float w = (std::cos(kPiF * t) + 1.f) / 2.f;
                ra[x] = w;
                rb[x] = 1.f - w;
            }
        }
    }
};

// The entries follow each kernel's image order, here the weight and then the value; a changed
// order of images must be changed here too.
const Combos kDivideCombos = Combos::expand({"1f", "Nf"});
const Combos kResampleCombos = Combos::expand({"Nf", "Mf"});
const Combos kOneImage = Combos::of({{"1f"}});
const Combos kSeamCombos = Combos::of({{"1f", "1f", "1f"}});
const Combos kPairCombos = Combos::of({{"1f", "1f"}});

} // namespace

// After the projection kernels, in the order the stitching engine uses them.
QN_KERNEL(DivideByWeight, Programs::kDivideByWeight, 9110,
          "3ffaf6cf320ac4e2b4af348a7c5c1c94564c5b6348cd8c4333e20e9508c0ceb2", kDivideCombos);
QN_KERNEL(ResampleLatLong, Programs::kResampleLatLong, 9120,
          "73312940477ade7452a0ddd4ef4e54ccd9fc8ec46a09da57f8b0b3ae43e2cb00", kResampleCombos);
// The two falloff shapes are registered as separate programs, so a launch chooses the shape by
// program and not by a parameter.
QN_KERNEL(BandLimits<false>, Programs::kBandLimitsPower, 9130,
          "40f2975618f5f491b4ba9d5d419de93c3ac1ba991b289e970f7112f9d3ba6c87", kOneImage);
QN_KERNEL(BandLimits<true>, Programs::kBandLimitsLinear, 9140,
          "9e539812d61d8ed06b96c6647ff1657ccb86432e9c6bb26deaf2ee4d4f809ed1", kOneImage);
QN_KERNEL(SeamWeights, Programs::kSeamWeights, 9150, "ee4229ab6f9429f5d6b1a5388b1acbdd08e16efbf096c39735829dd9e9070680",
          kSeamCombos);
QN_KERNEL(DistanceWeights, Programs::kDistanceWeights, 9160,
          "a3840b89f54d2eb9e1534152187669bfa69b41b0cd3470406fdbd095710ae13b", kPairCombos);

} // namespace ImageStitcher
} // namespace Qir
