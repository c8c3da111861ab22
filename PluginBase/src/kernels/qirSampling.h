#pragma once

// Bilinear sampling of whole output rows: the column positions of a row are
// worked out once, then every component is interpolated from two source
// rows.

#include <cmath>
#include <vector>

#include "Qir/CpuKernel.h"

namespace Qir {
namespace Cpu {
namespace Sampling {

// The scale and offset that map the centre of d's pixel range onto the
// centre of s's: source = destination * scale + offset, per axis.
inline void centreMap(const Image::Box& s, const Image::Box& d, float& sx, float& sy, float& ox, float& oy)
{
    sx = static_cast<float>(s.width()) / static_cast<float>(d.width());
    sy = static_cast<float>(s.height()) / static_cast<float>(d.height());
    ox = static_cast<float>(s.x0 + s.x1 - 1) / 2.f - sx * static_cast<float>(d.x0 + d.x1 - 1) / 2.f;
    oy = static_cast<float>(s.y0 + s.y1 - 1) / 2.f - sy * static_cast<float>(d.y0 + d.y1 - 1) / 2.f;
}

// Source columns and weights of the output columns x0..x1 - 1.
struct Columns {
    std::vector<int> left, right;
    std::vector<float> frac;

    explicit Columns(int count)
        : left(static_cast<std::size_t>(count)), right(static_cast<std::size_t>(count)),
          frac(static_cast<std::size_t>(count))
    {}
    // u: source coordinate; columns clamped into [lo, hi].
    void setClamped(int i, float u, int lo, int hi)
    {
        const float f = std::floor(u);
        const int c = static_cast<int>(f);
        left[static_cast<std::size_t>(i)] = std::min(std::max(c, lo), hi);
        right[static_cast<std::size_t>(i)] = std::min(std::max(c + 1, lo), hi);
        frac[static_cast<std::size_t>(i)] = u - f;
    }
};

// o[i] = (1 - fv)((1 - fu) a[l] + fu a[r]) + fv((1 - fu) b[l] + fu b[r]).
inline void bilinearRow(const float* a, const float* b, float fv, const Columns& cols, float* o, int count)
{
    for (int i = 0; i < count; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        const int l = cols.left[k], r = cols.right[k];
        const float fu = cols.frac[k];
        o[i] = (1.f - fv) * ((1.f - fu) * a[l] + fu * a[r]) + fv * ((1.f - fu) * b[l] + fu * b[r]);
    }
}

} // namespace Sampling
} // namespace Cpu
} // namespace Qir
