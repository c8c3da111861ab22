#pragma once

// Helpers of the one-dimensional (separable) kernels: a band is walked
// line by line, and each output row is computed from input rows fetched
// with clamped edges, so that the inner loops run over contiguous x and
// vectorise.

#include <cstddef>
#include <vector>

#include "Qir/CpuKernel.h"

namespace Qir {
namespace Cpu {
namespace Lines {

// Rows y + t (t = lo..hi) of component c over the band's columns, clamped
// into the image; rows[t - lo] is indexed by absolute x.
class RowWindow {
public:
    RowWindow(const View<float>& v, const Band& band, int c, int lo, int hi)
        : v_(v), c_(c), lo_(lo), x0_(band.x0), x1_(band.x1), rows_(static_cast<std::size_t>(hi - lo + 1))
    {
        inside_ = band.x0 >= v.x0 && band.x1 <= v.x1;
        if (!inside_)
            buffer_.resize(rows_.size() * static_cast<std::size_t>(band.x1 - band.x0));
    }
    // Pointers for output row y.
    const float* const* at(int y)
    {
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            const int yy = v_.clampY(y + lo_ + static_cast<int>(i));
            if (inside_) {
                rows_[i] = v_.row(yy, c_);
                continue;
            }
            float* line = buffer_.data() + i * static_cast<std::size_t>(x1_ - x0_);
            fetchRow(v_, yy, c_, x0_, x1_, Edge::Clamped, line);
            rows_[i] = line - x0_;
        }
        return rows_.data();
    }
    // The pointer of offset t after at().
    const float* operator[](int t) const { return rows_[static_cast<std::size_t>(t - lo_)]; }

private:
    View<float> v_;
    int c_, lo_, x0_, x1_;
    bool inside_ = true;
    std::vector<const float*> rows_;
    std::vector<float> buffer_;
};

// Row y of component c padded by clamped samples so that r[x + t] is
// defined for x in [x0, x1) and t in [-n, n].
inline const float* paddedRow(const View<float>& v, int y, int c, int x0, int x1, int n, int slot)
{
    return rowAlongX(v, v.clampY(y), c, x0, x1, -n, n, Edge::Clamped, slot);
}

// o[x] = sum over i = 0..n of (a(-i)[x] + a(+i)[x]) k[i], where a(t) is the
// line at offset t: the tap-table convolution in its stated order.
template <class Line>
inline void symmetricTaps(Line&& a, float* __restrict o, int x0, int x1, const float* k, int n)
{
    const float* c = a(0);
    const float k0 = k[0];
#pragma GCC ivdep
    for (int x = x0; x < x1; ++x)
        o[x] = (c[x] + c[x]) * k0;
    for (int i = 1; i <= n; ++i) {
        const float* lo = a(-i);
        const float* hi = a(i);
        const float ki = k[i];
#pragma GCC ivdep
        for (int x = x0; x < x1; ++x)
            o[x] += (lo[x] + hi[x]) * ki;
    }
}

// The same over a padded row (offsets are shifts of one pointer).
inline void symmetricTapsX(const float* r, float* __restrict o, int x0, int x1, const float* k, int n)
{
    symmetricTaps([r](int t) { return r + t; }, o, x0, x1, k, n);
}

} // namespace Lines
} // namespace Cpu
} // namespace Qir
