// Kernel bodies of the blends and selects.

#include <algorithm>

#include "qirImageOpsKernelSupport.h"

namespace Qir {
namespace ImageOps {
namespace Programs {
namespace {

using namespace kernels;

// out = w' a + (1 - w') b, both read with the constant-edge rule.
struct Blend {
    // The band names a component range here, and run keeps to c0..c1 in both paths; the other
    // kernels in this file go over all output components themselves.
    static constexpr Gran gran = Gran::PerComponent;
    struct P {
        float weight = 0.5f;
        bool clampWeight = true;
        // Not a declared parameter: it is derived in setup, which has to run before run reads it.
        float effective = 0.5f; // set-up: the weight, clamped to [0, 1] when asked
    };
    static constexpr ParamDecl params[] = {QIR_PARAM(P, weight, Params::kBlendWeight),
                                           QIR_PARAM(P, clampWeight, Params::kBlendClampWeight)};
    static void setup(P& p, const Bound&)
    {
        // With clamping, 1.4 becomes 1 and the result is a alone. Without it the blend
        // extrapolates: 1.4 on a = 10, b = 20 gives 14 - 8 = 6. The argument order matters for
        // NaN: std::max(0.f, NaN) returns its first argument, so a clamped NaN weight becomes 0.
        p.effective = p.clampWeight ? std::min(1.f, std::max(0.f, p.weight)) : p.weight;
    }
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const float w = p.effective, v = 1.f - w;
        const auto mix = [w, v](int, float, float a, float c) { return w * a + v * c; };
        const View<float> a = b.view(0), c = b.view(1), out = b.out();
        const Image::Box need(band.x0, band.y0, band.x1, band.y1);
        // One input that falls short of the band is enough to need the edge rule, so the direct
        // path requires both boxes to cover it.
        if (a.box().contains(need) && c.box().contains(need)) {
            pixelMap<2>(b, band, 2, {0, 1}, band.c0, band.c1, mix);
            return;
        }
        // Some positions lie outside an input: stage both rows by the edge rule.
        const std::size_t len = static_cast<std::size_t>(band.x1 - band.x0);
        // Two separate buffers, because both staged rows are read together in the sum below.
        float* ra = scratch(len, 0);
        float* rc = scratch(len, 1);
        for (int k = band.c0; k < band.c1; ++k)
            for (int y = band.y0; y < band.y1; ++y) {
                fetchRow(a, y, k, band.x0, band.x1, Edge::Constant, ra);
                fetchRow(c, y, k, band.x0, band.x1, Edge::Constant, rc);
                // Row pointers are indexed by absolute x, the staged rows from 0; the shift by x0
                // lines o[0] up with ra[0] and rc[0].
                float* o = out.row(y, k) + band.x0;
                for (std::size_t i = 0; i < len; ++i)
                    o[i] = w * ra[i] + v * rc[i];
            }
    }
};

// Components the inputs share blend by the weight image; the rest become 0.
struct BlendByWeight {
    static constexpr Gran gran = Gran::PerPixel;
    static void run(const NoParams&, const Bound& b, const Band& band)
    {
        // With two-component inputs and a four-component output this is 2: components 0 and 1 are
        // blended, 2 and 3 are zeroed below. Input components beyond the output's count are
        // dropped.
        const int shared = std::min(b.components(0), b.components(3));
        // Weight 1 gives the first image and 0 the second. The weight is not clamped, so 1.5 on 10
        // and 20 gives -10 + 15 = 5.
        pixelMap<3>(b, band, 3, {0, 1, 2}, 0, shared,
                    [](int, float, float a, float c, float w) { return (1.f - w) * c + w * a; });
        fillComponents(b.out(), shared, b.components(3), band, 0.f);
    }
};

// a where weight >= t, else b.
struct SelectByWeight {
    static constexpr Gran gran = Gran::PerPixel;
    struct P {
        float threshold = 0.f;
    };
    static constexpr ParamDecl params[] = {QIR_PARAM(P, threshold, Params::kSelectThreshold)};
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const float t = p.threshold;
        // The comparison is inclusive: at the default threshold 0 a weight of 0 still picks the
        // first image. A NaN weight compares false and picks the second.
        pixelMap<3>(b, band, 3, {0, 1, 2}, 0, b.components(3),
                    [t](int, float, float a, float c, float w) { return w >= t ? a : c; });
    }
};

// (a wa + b wb) / (wa + wb), undivided where the weights do not sum above 0.
struct WeightedAverage {
    static constexpr Gran gran = Gran::PerPixel;
    static void run(const NoParams&, const Bound& b, const Band& band)
    {
        pixelMap<4>(b, band, 4, {0, 1, 2, 3}, 0, b.components(4), [](int, float, float a, float c, float wa, float wc) {
            // Values 10 and 20 with weights 1 and 3 give 70 / 4 = 17.5. Two zero weights give 0
            // without a division.
            const float s = a * wa + c * wc, ws = wa + wc;
            return ws > 0.f ? s / ws : s;
        });
    }
};

// The source where (mask >= threshold) matches the flag, else the fill value.
struct SelectByMaskThreshold {
    static constexpr Gran gran = Gran::PerPixel;
    struct P {
        bool keepAtOrAbove = true;
        float threshold = 0.5f;
        float fill = 0.f;
        // The formula reads this copy, so a threshold changed after setup has no effect on run.
        float limit = 0.5f; // set-up: the threshold the formula compares with
    };
    static constexpr ParamDecl params[] = {QIR_PARAM(P, keepAtOrAbove, Params::kMaskSelectKeepAbove),
                                           QIR_PARAM(P, threshold, Params::kMaskSelectThreshold),
                                           QIR_PARAM(P, fill, Params::kMaskSelectFill)};
    static void setup(P& p, const Bound&) { p.limit = p.threshold; }
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const bool keep = p.keepAtOrAbove;
        const float t = p.limit, fill = p.fill;
        // With keep set, a mask equal to the threshold keeps the source; with it cleared, the same
        // pixel gets the fill. A NaN mask counts as below the threshold.
        pixelMap<2>(b, band, 2, {0, 1}, 0, b.components(2),
                    [keep, t, fill](int, float, float s, float m) { return (m >= t) == keep ? s : fill; });
    }
};

// Output component k from component channel[k] of a (selector 0) or b.
struct SelectChannels {
    static constexpr Gran gran = Gran::PerPixel;
    struct P {
        std::int32_t selector[4] = {0, 0, 0, 0};
        std::int32_t channel[4] = {0, 0, 0, 0};
    };
    static constexpr ParamDecl params[] = {QIR_PARAM(P, selector, Params::kChannelSelector),
                                           QIR_PARAM(P, channel, Params::kChannelChoice)};
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const View<float> out = b.out();
        // The parameter arrays hold four entries, so the output may have at most four components.
        // They are written one after another, so swapping channels needs an output that is not
        // also an input.
        for (int k = 0; k < out.n; ++k) {
            const View<float> from = b.view(p.selector[k] == 0 ? 0 : 1);
            // The clamp uses the chosen image's own count, since the two inputs may differ:
            // channel 3 of a two-component image reads component 1.
            copyComponent(from, std::clamp(p.channel[k], 0, from.n - 1), out, k, band);
        }
    }
};

} // namespace

QN_KERNEL(Blend, kBlend, 200, "01d314dd2cee9a7e1725184ef7aef4b4ce0c158c56e46991fd6f557bdb543d2d", Combos::same(3));
// The output's own letter M lets its component count differ from the inputs', which is why the
// body computes a shared count.
QN_KERNEL(BlendByWeight, kBlendByWeight, 210, "dc424a38bee381eac002f10c2d0677ee96189eb27b74aafd83bc94d9c803a9eb",
          Combos::expand({"Nf", "Nf", "1f", "Mf"}));
QN_KERNEL(SelectByWeight, kSelectByWeight, 220, "e35255c476f577efc103c52b6e7b8d9c5fac62ac319d96c13b47c5495cc71d90",
          Combos::expand({"Nf", "Nf", "1f", "Nf"}));
QN_KERNEL(WeightedAverage, kWeightedAverage, 230, "ed41148e70660bfcccbfa6c7b26a59968780fcd3a7593cb127656a1d7e5bb648",
          Combos::expand({"Nf", "Nf", "1f", "1f", "Nf"}));
QN_KERNEL(SelectByMaskThreshold, kSelectByMaskThreshold, 240,
          "8134116d673bde80af56e171189b583a1e7df34ef04c7dda3c543223d7aed6c5", Combos::expand({"Nf", "1f", "Nf"}));
QN_KERNEL(SelectChannels, kSelectChannels, 250, "cf3f304a7fdfd02a8c881af05cce01b5d9290bd631d1d3ed5178689c4e57b29a",
          Combos::expand({"Af", "Bf", "Cf"}));

} // namespace Programs
} // namespace ImageOps
} // namespace Qir
