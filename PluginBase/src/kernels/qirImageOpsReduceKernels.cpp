// Kernel bodies of the reductions. Each band folds its rows into a partial
// state; the engine combines the partial states in a fixed order.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "qirImageOpsKernelSupport.h"

namespace Qir {
namespace ImageOps {
namespace Programs {
namespace {

using namespace kernels;

// Folds: the start value, one sample (with its reference value) and the
// merge of two states. Minimum and maximum start from the extreme floats so
// that any finite sample replaces them, and pass over NaN.
struct AddSamples {
    static constexpr float start = 0.f;
    static float step(float acc, float v, float) { return acc + v; }
    static float merge(float a, float b) { return a + b; }
};
struct AddSquaredDeviations {
    static constexpr float start = 0.f;
    static float step(float acc, float v, float ref) { return acc + (v - ref) * (v - ref); }
    static float merge(float a, float b) { return a + b; }
};
struct AddAbsoluteDeviations {
    static constexpr float start = 0.f;
    static float step(float acc, float v, float ref) { return acc + std::fabs(v - ref); }
    static float merge(float a, float b) { return a + b; }
};
struct KeepSmallest {
    static constexpr float start = std::numeric_limits<float>::max();
    static float step(float acc, float v, float) { return v < acc ? v : acc; }
    static float merge(float a, float b) { return b < a ? b : a; }
};
struct KeepLargest {
    static constexpr float start = -std::numeric_limits<float>::max();
    static float step(float acc, float v, float) { return v > acc ? v : acc; }
    static float merge(float a, float b) { return b > a ? b : a; }
};

struct NoReference {
    static float reference(const NoParams&, int) { return 0.f; }
};
template <std::uint64_t Hash> struct Reference {
    struct P {
        float value[4] = {0.f, 0.f, 0.f, 0.f};
    };
    static constexpr ParamDecl params[] = {QIR_PARAM(P, value, Hash)};
    static float reference(const P& p, int c) { return p.value[c]; }
};

// Per component c of the data image (the last one): r[c] folds every sample,
// or, when masked, the samples where component c of the mask (image 0) is > 0.
template <class Fold, std::uint64_t ResultHash, class Ref = NoReference, bool Masked = false> struct Reduction : Ref {
    static constexpr Gran gran = Gran::PerComponent;
    struct R {
        float value[4] = {Fold::start, Fold::start, Fold::start, Fold::start};
    };
    static constexpr ParamDecl results[] = {QIR_PARAM(R, value, ResultHash)};
    static void combine(R& into, const R& from)
    {
        for (int c = 0; c < 4; ++c)
            into.value[c] = Fold::merge(into.value[c], from.value[c]);
    }
    template <class Block> static void run(const Block& p, R& r, const Bound& b, const Band& band)
    {
        const View<float> data = b.out(), mask = b.view(0);
        for (int c = band.c0; c < band.c1; ++c) {
            const float ref = Ref::reference(p, c);
            for (int y = band.y0; y < band.y1; ++y) {
                const float* v = data.row(y, c);
                const float* m = Masked ? mask.row(y, c) : nullptr;
                float acc = Fold::start;
                for (int x = band.x0; x < band.x1; ++x)
                    if (!Masked || m[x] > 0.f)
                        acc = Fold::step(acc, v[x], ref);
                r.value[c] = Fold::merge(r.value[c], acc);
            }
        }
    }
};

// (min x, min y, max x, max y) of the mask's pixels above 0. Starts from the
// extreme integers, so that boxes anywhere (also at negative positions) are
// found; a state whose start lies beyond its end means no pixel was set.
struct MaskBounds {
    static constexpr Gran gran = Gran::PerComponent;
    struct R {
        std::int32_t box[4] = {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max(),
                               std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::min()};
    };
    static constexpr ParamDecl results[] = {QIR_PARAM(R, box, Params::kBoundingBox)};
    static void combine(R& into, const R& from)
    {
        into.box[0] = std::min(into.box[0], from.box[0]);
        into.box[1] = std::min(into.box[1], from.box[1]);
        into.box[2] = std::max(into.box[2], from.box[2]);
        into.box[3] = std::max(into.box[3], from.box[3]);
    }
    static void run(const NoParams&, R& r, const Bound& b, const Band& band)
    {
        const View<float> mask = b.out();
        for (int y = band.y0; y < band.y1; ++y) {
            const float* m = mask.row(y, 0);
            int first = band.x0;
            while (first < band.x1 && !(m[first] > 0.f))
                ++first;
            if (first == band.x1)
                continue;
            int last = band.x1 - 1;
            while (!(m[last] > 0.f))
                --last;
            const R row{{first, y, last, y}};
            combine(r, row);
        }
    }
};

using Sum = Reduction<AddSamples, Params::kSumResult>;
using SumOfImage = Reduction<AddSamples, Params::kSumOfImageResult>;
using SquaredDeviation =
    Reduction<AddSquaredDeviations, Params::kSquaredDeviationResult, Reference<Params::kSquaredDeviationReference>>;
using AbsoluteDeviation =
    Reduction<AddAbsoluteDeviations, Params::kAbsoluteDeviationResult, Reference<Params::kAbsoluteDeviationReference>>;
using MaskedSum = Reduction<AddSamples, Params::kMaskedSumResult, NoReference, true>;
using MaskedSquaredDeviation =
    Reduction<AddSquaredDeviations, Params::kMaskedDeviationResult, Reference<Params::kMaskedDeviationReference>, true>;
using Smallest = Reduction<KeepSmallest, Params::kMinResult>;
using Largest = Reduction<KeepLargest, Params::kMaxResult>;

} // namespace

QN_KERNEL(MaskBounds, kMaskBoundingBox, 800, "6622b8b1c9f107f10300a390b3c5ddc4478b5451b6688af084e27906e6b81f04",
          Combos::of({{"1f"}}));
QN_KERNEL(Sum, kSum, 810, "3745e4644ee3246f8e5e544f24d7fde622425c912b4b267e15269fe5e1eecb5d", Combos::same(1));
QN_KERNEL(SumOfImage, kSumOfImage, 820, "a4f8a6aa31c0a6c344c4b37f50ef7255565d7451990bd6dbd2226e02d993a0ee",
          Combos::same(1));
QN_KERNEL(SquaredDeviation, kSumSquaredDeviation, 830,
          "6d2584a4a79cf22f93f429848dd1e7acdcb638aef022e672f80c14cba470efb5", Combos::same(1));
QN_KERNEL(AbsoluteDeviation, kSumAbsoluteDeviation, 840,
          "a7a401d4ad9653471b5348ee619ef471af829eb90e0df42897aedfaa8e50fd18", Combos::same(1));
QN_KERNEL(MaskedSum, kMaskedSum, 850, "971da17ec4982615bd36f6613ffa83aac051242dce3356f9499120893d968595",
          Combos::same(2));
QN_KERNEL(MaskedSquaredDeviation, kMaskedSumSquaredDeviation, 860,
          "3797161147cafeae65796f12b718f0fe57d52b7e540672eff8263c1d427e211d", Combos::same(2));
QN_KERNEL(Smallest, kMin, 870, "16c1e00eb4c83f2402b7ab5abf073cc71823811636ae096ee584c46b8f578e45", Combos::same(1));
QN_KERNEL(Largest, kMax, 880, "3632ff877c193c7f7f397c7a6af8df651635e2fafb0f3d933e5423b1f18e25b3", Combos::same(1));

} // namespace Programs
} // namespace ImageOps
} // namespace Qir
