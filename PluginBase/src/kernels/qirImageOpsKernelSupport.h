#pragma once

// Shared helpers of the per-pixel kernel bodies (each declared in one line with
// QN_KERNEL of PluginBase/qirKernelRegistration.h): row loops over several images and the
// kernel shapes that several groups use.

#include <array>
#include <cstddef>
#include <cstring>
#include <utility>

#include "../qirImageOpsPrograms.h"
#include "PluginBase/qirKernelRegistration.h"
#include "Qir/CpuKernel.h"

namespace Qir {
namespace ImageOps {
namespace kernels {

using namespace ::Qir::Cpu;

namespace detail {
template <std::size_t N, class F, std::size_t... I>
inline void applyRow(float* o, const std::array<const float*, N>& in, int x0, int x1, int c, F& f,
                     std::index_sequence<I...>)
{
    // Exact aliasing (an input that is also the output) is allowed.
#pragma GCC ivdep
    for (int x = x0; x < x1; ++x)
        o[x] = f(c, o[x], in[I][x]...);
}
} // namespace detail

// out(x, y, c) = f(c, out(x, y, c), in0(x, y, c'), ...) for components
// [c0, c1) of the band's rows, with c' = 0 for one-component inputs (masks,
// weights) and c' = c otherwise. Plain reads: the inputs cover the band.
template <std::size_t N, class F>
inline void pixelMap(const Bound& b, const Band& band, int output, const std::array<int, N>& inputs, int c0, int c1,
                     F&& f)
{
    const View<float> out = b.view(output);
    std::array<View<float>, N> in;
    for (std::size_t i = 0; i < N; ++i)
        in[i] = b.view(inputs[i]);
    for (int c = c0; c < c1; ++c)
        for (int y = band.y0; y < band.y1; ++y) {
            std::array<const float*, N> rows;
            for (std::size_t i = 0; i < N; ++i)
                rows[i] = in[i].row(y, in[i].n == 1 ? 0 : c);
            detail::applyRow<N>(out.row(y, c), rows, band.x0, band.x1, c, f, std::make_index_sequence<N>());
        }
}

// Copies component sc of src into component dc of out over the band's rows
// and columns (plain read).
inline void copyComponent(const View<float>& src, int sc, const View<float>& out, int dc, const Band& band)
{
    const std::size_t bytes = sizeof(float) * static_cast<std::size_t>(band.x1 - band.x0);
    for (int y = band.y0; y < band.y1; ++y)
        std::memcpy(out.row(y, dc) + band.x0, src.row(y, sc) + band.x0, bytes);
}

// Sets components [c0, c1) of out to v over the band.
template <class T> inline void fillComponents(const View<T>& out, int c0, int c1, const Band& band, T v)
{
    for (int c = c0; c < c1; ++c)
        for (int y = band.y0; y < band.y1; ++y) {
            T* o = out.row(y, c);
            std::fill(o + band.x0, o + band.x1, v);
        }
}

// A factor that the kernel's set-up always makes 1 (it has no parameter).
struct UnitFactor {
    struct P {
        float factor = 1.f;
    };
    static void setup(P& p, const Bound&) { p.factor = 1.f; }
};

// Per-pixel kernels over (image, one-component mask, output) with one
// parameter: out = Rule::apply(value, out, image, mask) in every component.
template <class Rule> struct MaskRule {
    static constexpr Gran gran = Gran::PerPixel;
    struct P {
        typename Rule::Value value = Rule::start;
    };
    static constexpr ParamDecl params[] = {QIR_PARAM(P, value, Rule::hash)};
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const typename Rule::Value v = p.value;
        pixelMap<2>(b, band, 2, {0, 1}, 0, b.components(2),
                    [v](int, float o, float s, float m) { return Rule::apply(v, o, s, m); });
    }
};

} // namespace kernels
} // namespace ImageOps
} // namespace Qir
