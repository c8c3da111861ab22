// Kernels of the band splats (fixed-point accumulation with atomic adds),
// their resolve and the vector-validity mask, with their registrars.

#include <cmath>
#include <cstdint>

#include "PluginBase/qirKernelRegistration.h"
#include "Qir/CpuKernel.h"
#include "SplatFixedPoint.h"
#include "StitchPrograms.h"

namespace Qir {
namespace ImageStitcher {
namespace {

using Cpu::Band;
using Cpu::Bound;
using Cpu::Combos;
using Cpu::Gran;

// Adds the Gaussian footprint around T (radii rx, ry about round(T)) of the
// contributions into the accumulator and the weights; footprint pixels
// outside the region are skipped.
template <int N>
void splatAt(const Image::Box& region, float tx, float ty, int rx, int ry, const float (&contribution)[N], int channels,
             const Cpu::View<std::uint32_t>& acc, const Cpu::View<std::uint32_t>& weights)
{
    // A target farther out than the radius reaches no pixel of the region;
    // a NaN or huge one must not reach the conversion to int (undefined).
    if (!(tx > static_cast<float>(region.x0 - rx - 1) && tx < static_cast<float>(region.x1 + rx + 1) &&
          ty > static_cast<float>(region.y0 - ry - 1) && ty < static_cast<float>(region.y1 + ry + 1)))
        return;
    const int kx = static_cast<int>(std::round(tx)), ky = static_cast<int>(std::round(ty));
    for (int dy = -ry; dy <= ry; ++dy) {
        const int ny = ky + dy;
        if (ny < region.y0 || ny >= region.y1)
            continue;
        for (int dx = -rx; dx <= rx; ++dx) {
            const int nx = kx + dx;
            if (nx < region.x0 || nx >= region.x1)
                continue;
            const float ex = static_cast<float>(nx) - tx, ey = static_cast<float>(ny) - ty;
            const float g = std::exp(-0.5f * (ex * ex + ey * ey));
            for (int c = 0; c < channels; ++c)
                Cpu::scatterAdd(acc.row(ny, c) + nx, Fixed::encode(contribution[c] * g));
            Cpu::scatterAdd(weights.row(ny, 0) + nx, Fixed::encode(g));
        }
    }
}

// t of the side rule: the pixel at c moving by t v meets the band end that
// moves towards it (side 1: b1 - t (b1 - b0); side 0: b0 + t (b1 - b0)).
inline float sideT(bool side, float c, float v, float b0, float b1)
{
    return side ? (b1 - c) / (v + (b1 - b0)) : (b0 - c) / (v - (b1 - b0));
}

// Images: vectors (2), band, accumulator (2, uint), weights (1, uint).
struct SplatVectors {
    static constexpr Gran gran = Gran::PerPixel;
    static constexpr int domain = 0;
    static constexpr unsigned writes = 4u | 8u;
    struct P {
        bool side = false;
        bool rows = true;
    };
    static constexpr Cpu::ParamDecl params[] = {QIR_PARAM_NAMED(P, side, Params::kSide),
                                                QIR_PARAM_NAMED(P, rows, Params::kRows)};
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const Cpu::View<float> v = b.view(0), lim = b.view(1);
        const Cpu::View<std::uint32_t> acc = b.view<std::uint32_t>(2), wts = b.view<std::uint32_t>(3);
        const int rx = p.rows ? 1 : 2, ry = p.rows ? 2 : 1;
        for (int y = band.y0; y < band.y1; ++y)
            for (int x = band.x0; x < band.x1; ++x) {
                const int line = p.rows ? y : x;
                const float b0 = lim.clamped(lim.x0, line, 0), b1 = lim.clamped(lim.x0 + 1, line, 0);
                if (!(b1 - b0 > 0.f))
                    continue;
                const float vx = v.row(y, 0)[x], vy = v.row(y, 1)[x];
                const float c = static_cast<float>(p.rows ? x : y);
                const float t = sideT(p.side, c, p.rows ? vx : vy, b0, b1);
                if (!(t >= 0.f && t <= 1.f)) // NaN fails too
                    continue;
                const float contribution[2] = {-t * vx, -t * vy};
                splatAt(v.box(), static_cast<float>(x) + t * vx, static_cast<float>(y) + t * vy, rx, ry, contribution,
                        2, acc, wts);
            }
    }
};

// Images: vectors (2), mask, band, accumulator (2, uint), weights (1, uint).
// One band line per row of a lat-long field; longitudes wrap.
struct SplatVectorsWrapped {
    static constexpr Gran gran = Gran::PerPixel;
    static constexpr int domain = 0;
    static constexpr unsigned writes = 8u | 16u;
    struct P {
        bool side = false;
        float offset = 0.f;
        std::int32_t width = 2048;
    };
    static constexpr Cpu::ParamDecl params[] = {QIR_PARAM_NAMED(P, side, Params::kSide),
                                                QIR_PARAM_NAMED(P, offset, Params::kOffset),
                                                QIR_PARAM_NAMED(P, width, Params::kWidth)};
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const Cpu::View<float> v = b.view(0), mask = b.view(1), lim = b.view(2);
        const Cpu::View<std::uint32_t> acc = b.view<std::uint32_t>(3), wts = b.view<std::uint32_t>(4);
        const float W = static_cast<float>(p.width), half = W / 2.f;
        for (int y = band.y0; y < band.y1; ++y)
            for (int x = band.x0; x < band.x1; ++x) {
                if (mask.clamped(x, y, 0) == 0.f)
                    continue;
                const float b0 = lim.clamped(lim.x0, y, 0), b1 = lim.clamped(lim.x0 + 1, y, 0);
                float c = static_cast<float>(x) + 0.5f - p.offset;
                if (c < -half)
                    c += W;
                else if (c > half)
                    c -= W;
                const float vx = v.row(y, 0)[x], vy = v.row(y, 1)[x];
                float t = sideT(p.side, c, vx, b0, b1);
                // A band that is a single line and a pixel on it that does
                // not move give 0 / 0: that pixel stays where it is.
                if (std::isnan(t))
                    t = 0.f;
                t = t < 0.f ? 0.f : (t > 1.f ? 1.f : t);
                float tx = static_cast<float>(x) + t * vx;
                if (tx < 0.f)
                    tx += W;
                else if (tx >= W)
                    tx -= W;
                const float contribution[2] = {-t * vx, -t * vy};
                splatAt(v.box(), tx, static_cast<float>(y) + t * vy, 1, 2, contribution, 2, acc, wts);
            }
    }
};

// Images: vectors (2), values (N), mask, accumulator (N, uint), weights (1,
// uint). The band is the accumulator's width itself.
struct SplatValues {
    static constexpr Gran gran = Gran::PerPixel;
    static constexpr int domain = 0;
    static constexpr unsigned writes = 8u | 16u;
    struct P {
        bool side = false;
    };
    static constexpr Cpu::ParamDecl params[] = {QIR_PARAM_NAMED(P, side, Params::kSide)};
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const Cpu::View<float> v = b.view(0), values = b.view(1), mask = b.view(2);
        const Cpu::View<std::uint32_t> acc = b.view<std::uint32_t>(3), wts = b.view<std::uint32_t>(4);
        const float w1 = static_cast<float>(acc.width() - 1);
        const int n = values.n < acc.n ? values.n : acc.n;
        for (int y = band.y0; y < band.y1; ++y)
            for (int x = band.x0; x < band.x1; ++x) {
                if (mask.clamped(x, y, 0) == 0.f)
                    continue;
                const float vx = v.row(y, 0)[x], vy = v.row(y, 1)[x];
                const float fx = static_cast<float>(x);
                const float t = p.side ? (w1 - fx) / (vx + w1) : -fx / (vx - w1);
                if (!(t >= 0.f && t <= 1.f))
                    continue;
                float contribution[4] = {0.f, 0.f, 0.f, 0.f};
                for (int c = 0; c < n; ++c)
                    contribution[c] = -t * values.clamped(x, y, c);
                splatAt(v.box(), fx + t * vx, static_cast<float>(y) + t * vy, 1, 2, contribution, n, acc, wts);
            }
    }
};

// Images: accumulator (N, uint), weights (1, uint), output weight (1),
// output (N). Pixels no splat reached take the fill value.
struct SplatResolve {
    static constexpr Gran gran = Gran::PerPixel;
    static constexpr unsigned writes = 4u | 8u;
    struct P {
        float fillValue = 10000.f;
    };
    static constexpr Cpu::ParamDecl params[] = {QIR_PARAM_NAMED(P, fillValue, Params::kFillValue)};
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const Cpu::View<std::uint32_t> acc = b.view<std::uint32_t>(0), wts = b.view<std::uint32_t>(1);
        const Cpu::View<float> ow = b.view(2), out = b.view(3);
        const int n = acc.n < out.n ? acc.n : out.n;
        for (int y = band.y0; y < band.y1; ++y)
            for (int x = band.x0; x < band.x1; ++x) {
                const float w = Fixed::decode(wts.row(y, 0)[x]);
                ow.row(y, 0)[x] = w;
                for (int c = 0; c < n; ++c)
                    out.row(y, c)[x] = w > 0.f ? Fixed::decode(acc.row(y, c)[x]) / w : p.fillValue;
            }
    }
};

// Images: vectors (2), mask (1): 1 where both components are below the
// limit in magnitude (NaN is not).
struct VectorValidity {
    static constexpr Gran gran = Gran::PerPixel;
    struct P {
        float limit = 10000.f;
    };
    static constexpr Cpu::ParamDecl params[] = {QIR_PARAM_NAMED(P, limit, Params::kLimit)};
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const Cpu::View<float> v = b.view(0), m = b.out();
        for (int y = band.y0; y < band.y1; ++y) {
            const float* vx = v.row(y, 0);
            const float* vy = v.row(y, 1);
            float* r = m.row(y, 0);
            for (int x = band.x0; x < band.x1; ++x)
                r[x] = std::fabs(vx[x]) < p.limit && std::fabs(vy[x]) < p.limit ? 1.f : 0.f;
        }
    }
};

const Combos kSplatCombos = Combos::of({{"2f", "1f", "2ui", "1ui"}});
const Combos kWrappedCombos = Combos::of({{"2f", "1f", "1f", "2ui", "1ui"}});
const Combos kValuesCombos = Combos::expand({"2f", "Nf", "1f", "Nui", "1ui"});
const Combos kResolveCombos = Combos::expand({"Nui", "1ui", "1f", "Nf"});
const Combos kValidityCombos = Combos::of({{"2f", "1f"}});

} // namespace

QN_KERNEL(SplatVectors, Programs::kSplatVectors, 9310,
          "6cfe50b1c995a5ecb7571aa8a14cd93ae20b746df02717ec7f59203dbb560551", kSplatCombos);
QN_KERNEL(SplatVectorsWrapped, Programs::kSplatVectorsWrapped, 9320,
          "f7126520c2c1e96faeb974ea71909281088a6e33d12be4d2f130f23d54e5de38", kWrappedCombos);
QN_KERNEL(SplatValues, Programs::kSplatValues, 9330, "bf803e32849b5af6e1792ec9b9c5ee99ce19bae0e8472c20a8e0eabdc946af5a",
          kValuesCombos);
QN_KERNEL(SplatResolve, Programs::kSplatResolve, 9340,
          "e536eb95190b917f3a170fc8aa17d4a74e37f4b64d7c88c6468a6482c9be292a", kResolveCombos);
QN_KERNEL(VectorValidity, Programs::kVectorValidity, 9350,
          "1b1968e932b327e0191b4d06bca588b9d3edb17973f8b4998166a419f5eebbd9", kValidityCombos);

} // namespace ImageStitcher
} // namespace Qir
