// Kernel bodies of the copies and channel operations.

#include <algorithm>

#include "qirImageOpsKernelSupport.h"

namespace Qir {
namespace ImageOps {
namespace Programs {
namespace {

using namespace kernels;

// Copy with an edge rule for positions outside the source; components the
// source lacks become 0. The scaled form multiplies by a factor that its
// set-up always makes 1.
template <Edge E, bool Scaled> struct EdgeCopy : UnitFactor {
    static constexpr Gran gran = Gran::PerComponent;
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const View<float> in = b.view(0), out = b.out();
        for (int c = band.c0; c < band.c1; ++c)
            for (int y = band.y0; y < band.y1; ++y) {
                float* o = out.row(y, c) + band.x0;
                if (c >= in.n) {
                    std::fill(o, o + (band.x1 - band.x0), 0.f);
                    continue;
                }
                fetchRow(in, y, c, band.x0, band.x1, E, o);
                if (Scaled)
                    for (int i = 0; i < band.x1 - band.x0; ++i)
                        o[i] *= p.factor;
            }
    }
};
using ClampedCopy = EdgeCopy<Edge::Clamped, false>;
using ClampedCopyScaled = EdgeCopy<Edge::Clamped, true>;
using ConstantEdgeCopy = EdgeCopy<Edge::Constant, false>;

// out(k) = source(map[k]) for every output component.
struct GatherChannels {
    static constexpr Gran gran = Gran::PerPixel;
    struct P {
        std::int32_t map[4] = {0, 0, 0, 0};
    };
    static constexpr ParamDecl params[] = {QIR_PARAM(P, map, Params::kGatherMap)};
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const View<float> in = b.view(0), out = b.out();
        for (int k = 0; k < out.n; ++k)
            copyComponent(in, std::clamp(p.map[k], 0, in.n - 1), out, k, band);
    }
};

// One source component into one destination component.
struct CopyChannel {
    static constexpr Gran gran = Gran::PerPixel;
    struct P {
        std::int32_t source = 0;
        std::int32_t destination = 1;
    };
    static constexpr ParamDecl params[] = {QIR_PARAM(P, source, Params::kSourceChannel),
                                           QIR_PARAM(P, destination, Params::kDestinationChannel)};
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const View<float> in = b.view(0), out = b.out();
        if (p.source >= 0 && p.source < in.n && p.destination >= 0 && p.destination < out.n)
            copyComponent(in, p.source, out, p.destination, band);
    }
};

// Components first..last (inclusive) into the same components.
struct CopyChannelRange {
    static constexpr Gran gran = Gran::PerPixel;
    struct P {
        std::int32_t first = 0;
        std::int32_t last = 3;
    };
    static constexpr ParamDecl params[] = {QIR_PARAM(P, first, Params::kFirstChannel),
                                           QIR_PARAM(P, last, Params::kLastChannel)};
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const View<float> in = b.view(0), out = b.out();
        const int last = std::min({p.last, in.n - 1, out.n - 1});
        for (int c = std::max(0, p.first); c <= last; ++c)
            copyComponent(in, c, out, c, band);
    }
};

// Where mask > threshold the whole source pixel, elsewhere the output's own.
struct AboveThreshold {
    using Value = float;
    static constexpr float start = 0.f;
    static constexpr std::uint64_t hash = Params::kMaskedCopyThreshold;
    static float apply(float t, float o, float s, float m) { return m > t ? s : o; }
};
using MaskedCopy = MaskRule<AboveThreshold>;

// Rows (or columns) of the first image, else of the second, else unchanged.
struct Splice {
    static constexpr Gran gran = Gran::PerComponent;
    struct P {
        bool byRows = true;
    };
    static constexpr ParamDecl params[] = {QIR_PARAM(P, byRows, Params::kSpliceByRows)};

    // Copies [xa, xb) of row y, clipped to the source's box.
    static void span(const View<float>& src, const View<float>& out, int c, int y, int xa, int xb)
    {
        xa = std::max(xa, src.x0);
        xb = std::min(xb, src.x1);
        if (xa < xb && y >= src.y0 && y < src.y1)
            std::memcpy(out.row(y, c) + xa, src.row(y, c) + xa, sizeof(float) * static_cast<std::size_t>(xb - xa));
    }
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const View<float> first = b.view(0), second = b.view(1), out = b.out();
        for (int c = band.c0; c < band.c1; ++c)
            for (int y = band.y0; y < band.y1; ++y) {
                if (p.byRows) {
                    if (y >= first.y0 && y < first.y1)
                        span(first, out, c, y, band.x0, band.x1);
                    else if (y >= second.y0 && y < second.y1)
                        span(second, out, c, y, band.x0, band.x1);
                    continue;
                }
                // Columns: the first image's own, then the second's on either side.
                const int fa = std::clamp(first.x0, band.x0, band.x1), fb = std::clamp(first.x1, fa, band.x1);
                span(first, out, c, y, fa, fb);
                span(second, out, c, y, band.x0, fa);
                span(second, out, c, y, fb, band.x1);
            }
    }
};

} // namespace

QN_KERNEL(ClampedCopy, kClampedCopy, 110, "edc38ac17445182ef58919d404213114ff8102958bf5b094595866d70d3842b5",
          Combos::same(2));
QN_KERNEL(ClampedCopyScaled, kClampedCopyScaled, 120,
          "a0ae668e3cf4a10084f6a3e868b32081a04dc58c58b3efe0295857fc8dbd5053", Combos::same(2));
QN_KERNEL(ConstantEdgeCopy, kConstantEdgeCopy, 130, "ec715ffa16b70df4335b88dafeb863abc8a4572441d0442fd17d654b4e8fcf3b",
          Combos::expand({"Nf", "Mf"}));
QN_KERNEL(GatherChannels, kGatherChannels, 140, "3c9714bca1bbea07a4cac5756d180fb3446a1db1f4a4bbbfaf19c74fa0198789",
          Combos::expand({"Nf", "Mf"}));
QN_KERNEL(CopyChannel, kCopyChannel, 150, "efdf21cdc11d995e33245eca2ef5f6752503b1c58330754e73ae066c5a6c054e",
          Combos::expand({"Nf", "Mf"}));
QN_KERNEL(CopyChannelRange, kCopyChannelRange, 160, "be3c590901b7d23d85ce3c7939dcc2a169c6452c58fa14e141b9f5c0650886eb",
          Combos::expand({"Nf", "Mf"}));
QN_KERNEL_BODY(MaskedCopy, kMaskedCopy, "78f37280d9f335d245027aad93bedc17bcd0ea6bf0f857d71cc67b396a7573ea",
               Combos::expand({"Nf", "1f", "Nf"}));
QN_KERNEL(Splice, kSplice, 180, "a502942debd7550bc15c27ef4be09c7aadcb484fc7d14a3c693a2f53391a5f51", Combos::same(3));

// The plain copy's body is the framework's own; its registrar is in the
// bundle's kernel table.
const Compute::ProgramSource kCopy(nullptr, 0, 0, "96b66627d4fb88f32527e469d6f24c4c2aa512b0d231bf939d5ec6d2bbd585a1");

} // namespace Programs
} // namespace ImageOps
} // namespace Qir
