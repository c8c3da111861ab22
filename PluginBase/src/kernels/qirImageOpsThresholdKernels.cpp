// Kernel bodies of the thresholds, clamps and channel mixing.

#include "qirImageOpsKernelSupport.h"

namespace Qir {
namespace ImageOps {
namespace Programs {
namespace {

using namespace kernels;

// 0 unless v > t; above t, 1 when binarising, else v.
struct Threshold {
    static constexpr Gran gran = Gran::PerComponent;
    struct P {
        float threshold = 0.f;
        bool binarise = false;
    };
    static constexpr ParamDecl params[] = {QIR_PARAM(P, threshold, Params::kThresholdValue),
                                           QIR_PARAM(P, binarise, Params::kThresholdBinarise)};
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const float t = p.threshold;
        if (p.binarise)
            pointMap<1>(b, band, [t](float v) { return v > t ? 1.f : 0.f; });
        else
            pointMap<1>(b, band, [t](float v) { return v > t ? v : 0.f; });
    }
};

// Low first, then high: NaN stays NaN, and low > high gives high.
struct Clamp {
    static constexpr Gran gran = Gran::PerComponent;
    struct P {
        float low = 0.f;
        float high = 1.f;
    };
    static constexpr ParamDecl params[] = {QIR_PARAM(P, low, Params::kClampLow),
                                           QIR_PARAM(P, high, Params::kClampHigh)};
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const float lo = p.low, hi = p.high;
        pointMap<1>(b, band, [lo, hi](float v) {
            const float m = lo > v ? lo : v;
            return hi < m ? hi : m;
        });
    }
};

// Linear inside [-L + k, L - k], quadratic knees of width 2k that meet the
// constants -L and L with slope 0; k = 0 is a hard clamp.
struct SoftClamp {
    static constexpr Gran gran = Gran::PerPixel;
    struct P {
        float limit = 1.f;
        float knee = 0.1f;
    };
    static constexpr ParamDecl params[] = {QIR_PARAM(P, limit, Params::kSoftLimit),
                                           QIR_PARAM(P, knee, Params::kSoftKnee)};
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const float L = p.limit, k = p.knee;
        // Only used inside the knees, which are empty when k is 0.
        const float qa = k > 0.f ? -1.f / (4.f * k) : 0.f;
        const float qb = k > 0.f ? (k + L) / (2.f * k) : 0.f;
        const float qc = k > 0.f ? -(k - L) * (k - L) / (4.f * k) : 0.f;
        pixelMap<1>(b, band, 1, {0}, 0, b.components(1), [=](int, float, float v) {
            if (v > -L - k && v < -L + k)
                return -(qa * v * v - qb * v + qc);
            if (v >= -L + k && v <= L - k)
                return v;
            if (v > L - k && v < L + k)
                return qa * v * v + qb * v + qc;
            return v <= -L - k ? -L : L;
        });
    }
};

// The one output component: sum over the source's components of v w'[c].
struct WeightedChannelSum {
    static constexpr Gran gran = Gran::PerPixel;
    struct P {
        float weights[4] = {1.f / 3.f, 1.f / 3.f, 1.f / 3.f, 0.f};
        bool normalise = true;
        float effective[4] = {0.f, 0.f, 0.f, 0.f}; // set-up
    };
    static constexpr ParamDecl params[] = {QIR_PARAM(P, weights, Params::kChannelWeights),
                                           QIR_PARAM(P, normalise, Params::kChannelNormalise)};
    static void setup(P& p, const Bound&)
    {
        // All four weights, summed in order, whatever the source's count.
        const float sum = p.weights[0] + p.weights[1] + p.weights[2] + p.weights[3];
        for (int c = 0; c < 4; ++c)
            p.effective[c] = p.normalise ? p.weights[c] / sum : p.weights[c];
    }
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const View<float> in = b.view(0), out = b.out();
        for (int y = band.y0; y < band.y1; ++y) {
            float* o = out.row(y, 0);
            const float w0 = p.effective[0];
            const float* r0 = in.row(y, 0);
            for (int x = band.x0; x < band.x1; ++x)
                o[x] = r0[x] * w0;
            for (int c = 1; c < in.n; ++c) {
                const float w = p.effective[c];
                const float* r = in.row(y, c);
                for (int x = band.x0; x < band.x1; ++x)
                    o[x] += r[x] * w;
            }
        }
    }
};

} // namespace

QN_KERNEL(Threshold, kThreshold, 700, "31d5a432a901559edd134c25ca9b766d2dd2e32b9a77644296b0b08ec01d29b6",
          Combos::same(2));
QN_KERNEL(Clamp, kClamp, 710, "6767c504fc8c047787b590b3a6f9c90a91e5d4c101ab3707cbf426bb21b836eb", Combos::same(2));
QN_KERNEL(SoftClamp, kSoftClamp, 720, "57300cc6c84fd58bad55610854ceb8676ed2e949c695cf25a71a18ec3f1c34f7",
          Combos::same(2));
QN_KERNEL(WeightedChannelSum, kWeightedChannelSum, 730,
          "7a15676daaf1232e222a8d5b1c1301af5cf2edfca66226609dc21dfcf7ae33ec", Combos::expand({"Nf", "1f"}));

} // namespace Programs
} // namespace ImageOps
} // namespace Qir
