// Kernel bodies of morphology on 0/1 masks: dilation and erosion over a
// window that reaches to the enabled sides, and the inner and outer
// boundaries. Per component; results are exactly 0 or 1; reads clamped.

#include <algorithm>
#include <vector>

#include "qirImageOpsMorphologyKernels.h"
#include "qirImageOpsKernelSupport.h"

namespace Qir {
namespace ImageOps {
namespace MorphologyKernels {
namespace {

using namespace Qir::Cpu;

// Dilation (sum over the window above 0) or erosion (no sample exactly 0).
template <bool Dilate> struct Window {
    static constexpr Gran gran = Gran::PerComponent;
    struct P {
        std::int32_t r = 1;
        bool sides[4] = {true, true, true, true};
        std::int32_t xlo = 0, xhi = 0, ylo = 0, yhi = 0;
    };
    static constexpr const SideNames& names = Dilate ? kDilateSides : kErodeSides;
    static constexpr ParamDecl params[] = {
        paramDecl<std::int32_t>(Dilate ? kDilateRadius : kErodeRadius, offsetof(P, r)),
        paramDecl<bool>(names[0], offsetof(P, sides) + 0), paramDecl<bool>(names[1], offsetof(P, sides) + 1),
        paramDecl<bool>(names[2], offsetof(P, sides) + 2), paramDecl<bool>(names[3], offsetof(P, sides) + 3)};
    static void setup(P& p, const Bound&)
    {
        p.xlo = p.sides[1] ? -p.r : 0;
        p.xhi = p.sides[0] ? p.r : 0;
        p.ylo = p.sides[3] ? -p.r : 0;
        p.yhi = p.sides[2] ? p.r : 0;
    }
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const View<float> in = b.view(0), out = b.out();
        const bool empty = p.xlo > p.xhi || p.ylo > p.yhi;
        // Dilation accumulates the window sum; erosion counts exact zeros.
        std::vector<float> acc(static_cast<std::size_t>(band.x1 - band.x0));
        float* a = acc.data() - band.x0;
        for (int c = band.c0; c < band.c1; ++c)
            for (int y = band.y0; y < band.y1; ++y) {
                std::fill(acc.begin(), acc.end(), 0.f);
                for (int dy = p.ylo; !empty && dy <= p.yhi; ++dy) {
                    const float* r = rowAlongX(in, in.clampY(y + dy), c, band.x0, band.x1, p.xlo, p.xhi, Edge::Clamped);
                    for (int dx = p.xlo; dx <= p.xhi; ++dx)
                        for (int x = band.x0; x < band.x1; ++x)
                            a[x] += Dilate ? r[x + dx] : (r[x + dx] == 0.f ? 1.f : 0.f);
                }
                float* o = out.row(y, c);
                for (int x = band.x0; x < band.x1; ++x)
                    o[x] = Dilate ? (a[x] > 0.f ? 1.f : 0.f) : (a[x] > 0.f ? 0.f : 1.f);
            }
    }
};
using Dilate = Window<true>;
using Erode = Window<false>;

// Inner: a set pixel with a flagged neighbour exactly 0. Outer: a pixel
// exactly 0 with a flagged neighbour exactly 1. The neighbours of the four
// flags are mirrored between the two.
template <bool Inner> struct Boundary {
    static constexpr Gran gran = Gran::PerComponent;
    struct P {
        bool sides[4] = {true, true, true, true};
    };
    static constexpr const SideNames& names = Inner ? kInnerSides : kOuterSides;
    static constexpr ParamDecl params[] = {
        paramDecl<bool>(names[0], offsetof(P, sides) + 0), paramDecl<bool>(names[1], offsetof(P, sides) + 1),
        paramDecl<bool>(names[2], offsetof(P, sides) + 2), paramDecl<bool>(names[3], offsetof(P, sides) + 3)};
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const View<float> in = b.view(0), out = b.out();
        const int s = Inner ? -1 : 1; // offset of the first flag's neighbour
        const int dx[4] = {s, -s, 0, 0}, dy[4] = {0, 0, s, -s};
        for (int c = band.c0; c < band.c1; ++c)
            for (int y = band.y0; y < band.y1; ++y) {
                float* o = out.row(y, c);
                for (int x = band.x0; x < band.x1; ++x) {
                    const float v = in.clamped(x, y, c);
                    bool hit = false;
                    if (Inner ? v != 0.f : v == 0.f)
                        for (int k = 0; k < 4 && !hit; ++k)
                            hit = p.sides[k] && in.clamped(x + dx[k], y + dy[k], c) == (Inner ? 0.f : 1.f);
                    o[x] = hit ? 1.f : 0.f;
                }
            }
    }
};
using InnerBoundary = Boundary<true>;
using OuterBoundary = Boundary<false>;

} // namespace

QN_KERNEL(Dilate, kDilate, 1000, idDilate, Combos::same(2));
QN_KERNEL(Erode, kErode, 1010, idErode, Combos::same(2));
QN_KERNEL(InnerBoundary, kInnerBoundary, 1020, idInnerBoundary, Combos::same(2));
QN_KERNEL(OuterBoundary, kOuterBoundary, 1030, idOuterBoundary, Combos::same(2));

} // namespace MorphologyKernels
} // namespace ImageOps
} // namespace Qir
