#pragma once

// Helpers of the one-dimensional (separable) kernels: a band is walked
// line by line, and each output row is computed from input rows fetched
// with clamped edges, so that the inner loops run over contiguous x and
// vectorise.

#include <algorithm>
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
    // All pointers after at(), the first for offset lo.
    const float* const* data() const { return rows_.data(); }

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

// The tap-table convolution o[x] = sum over i = 0..n of (a(-i)[x] +
// a(+i)[x]) k[i] (k[0] halved, n <= 63), built for the machine's vector
// width. Along x over a padded row (n <= 63). Along y for `rows`
// output rows at once: in[s] is input row (first output row - n + s) for
// s = 0 .. rows + 2n - 1; sums run over the input rows in order.
void tapsAlongX(const float* r, float* o, int x0, int x1, const float* k, int n);
void tapsAlongY(const float* const* in, float* const* out, int rows, int x0, int x1, const float* k, int n);

} // namespace Lines
} // namespace Cpu
} // namespace Qir
