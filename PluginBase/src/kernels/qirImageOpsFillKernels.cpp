// Kernel bodies of the fills, masks and value repair.

#include <cstdint>
#include <limits>

#include "qirImageOpsKernelSupport.h"

namespace Qir {
namespace ImageOps {
namespace Programs {
namespace {

using namespace kernels;

// Zero bits are 0 in float and unsigned-integer images alike.
struct ZeroFill {
    static constexpr Gran gran = Gran::PerPixel;
    static void run(const NoParams&, const Bound& b, const Band& band)
    {
        // The output is viewed as 32-bit words whatever its declared type, so one body serves both
        // combinations listed in zeroFillCombos. This needs components of four bytes.
        const View<std::uint32_t> out = b.out<std::uint32_t>();
        // A per-pixel kernel handles whole pixels, so the component range is 0 to out.n and does
        // not come from the band.
        fillComponents<std::uint32_t>(out, 0, out.n, band, 0u);
    }
};

struct ConstantFill {
    static constexpr Gran gran = Gran::PerComponent;
    struct P {
        float value[4] = {0.f, 0.f, 0.f, 0.f};
    };
    static constexpr ParamDecl params[] = {QIR_PARAM(P, value, Params::kFillValues)};
    static void run(const P& p, const Bound& b, const Band& band)
    {
        // Here the band also carries a component range. With value {0.1, 0.2, 0.3, 1}, component 2
        // is filled with 0.3; c indexes value directly and so must stay below 4.
        for (int c = band.c0; c < band.c1; ++c)
            fillComponents(b.out(), c, c + 1, band, p.value[c]);
    }
};

// The image (image 0) takes the colour where the mask is set (> 0), or where
// it is exactly 0 when inverted.
struct MaskedFill {
    static constexpr Gran gran = Gran::PerPixel;
    static constexpr int domain = 0;
    static constexpr unsigned writes = 1u;
    struct P {
        float colour[4] = {0.f, 0.f, 0.f, 0.f};
        bool invert = false;
    };
    static constexpr ParamDecl params[] = {QIR_PARAM(P, colour, Params::kMaskedFillColour),
                                           QIR_PARAM(P, invert, Params::kMaskedFillInvert)};
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const bool invert = p.invert;
        const float* colour = p.colour;
        // Image 0 is both the output and the source of o, so an unselected pixel gets its own old
        // value back. The two tests are not exact opposites: a mask of -1 or NaN selects nothing
        // in either mode.
        pixelMap<1>(b, band, 0, {1}, 0, b.components(0), [invert, colour](int c, float o, float m) {
            return (invert ? m == 0.f : m > 0.f) ? colour[c] : o;
        });
    }
};

struct ReplaceNonFinite {
    static constexpr Gran gran = Gran::PerComponent;
    struct P {
        float replacement = 0.f;
    };
    static constexpr ParamDecl params[] = {QIR_PARAM(P, replacement, Params::kReplacement)};
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const float r = p.replacement, big = std::numeric_limits<float>::max();
        // v != v holds for NaN alone, and only the infinities lie beyond +-big, so the largest
        // finite values pass through unchanged. The NaN test needs IEEE comparisons, which
        // finite-math compiler options would remove.
        pointMap<1>(b, band, [r, big](float v) { return v != v || v > big || v < -big ? r : v; });
    }
};

// out = m image, with m = 1 - matte when inverted.
struct TimesMatte {
    using Value = bool;
    static constexpr bool start = false;
    static constexpr std::uint64_t hash = Params::kMatteInvert;
    // The unnamed argument is the old output, which plays no part. For s = 0.8 and m = 0.25 the
    // result is 0.2, or 0.6 when inverted.
    static float apply(bool invert, float, float s, float m) { return (invert ? 1.f - m : m) * s; }
};
using MultiplyByMatte = MaskRule<TimesMatte>;

// The image inside the mask (m > 0) and 0 outside, or the other way round.
struct Gate {
    using Value = bool;
    static constexpr bool start = false;
    static constexpr std::uint64_t hash = Params::kGateKeepOutside;
    // The != acts as an exclusive or: with keepOutside set, m = 0.5 gives 0 and m = 0 gives s. A
    // negative or NaN mask counts as outside.
    static float apply(bool keepOutside, float, float s, float m) { return (m > 0.f) != keepOutside ? s : 0.f; }
};
using MaskGate = MaskRule<Gate>;

Combos zeroFillCombos()
{
    Combos c = Combos::same(1);
    c += Combos::same(1, "ui");
    return c;
}

} // namespace

QN_KERNEL(ZeroFill, kZeroFill, 400, "d62fbf538aa6112e037249ff501db0bb63feb71854277627e14e5a5eb4649194",
          zeroFillCombos());
QN_KERNEL(ConstantFill, kConstantFill, 410, "0954840523f2a8ff1441cd4443b1e4df4bbccf707a92f8644fc974683a492201",
          Combos::same(1));
QN_KERNEL(MaskedFill, kMaskedFill, 420, "fd466767ddfdfc71e74e6d3ea0e24b70ddab014a2011c2028832256738b11e8b",
          Combos::expand({"Nf", "1f"}));
QN_KERNEL(ReplaceNonFinite, kReplaceNonFinite, 430, "4659e402bf0feb745a89b1e55452915246cd6cfecea4b1a4a7f48a963f7b7758",
          Combos::same(1));
// The order of the entries must match the indices in MaskRule::run: image 0, mask 1, output 2.
QN_KERNEL(MultiplyByMatte, kMultiplyByMatte, 440, "5f25502c660bd5b0dba1fe81ad51c4eaa4781a7f6850d045233437122f2e5724",
          Combos::expand({"Nf", "1f", "Nf"}));
QN_KERNEL(MaskGate, kMaskGate, 450, "be20bad74a3e0f3fce1d7eaef8cad30cd1e350443dbc4a6c5c8ea933e8cf3232",
          Combos::expand({"Nf", "1f", "Nf"}));

} // namespace Programs
} // namespace ImageOps
} // namespace Qir
