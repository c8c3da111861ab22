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

// o[x] = sum over i = 0..n of (a(-i)[x] + a(+i)[x]) k[i], where a(t) is the
// line at offset t: the tap-table convolution in its stated order. Blocks
// of outputs are accumulated in registers over all taps, so each tap costs
// two loads per sample and the output is written once.
template <class Line>
inline void symmetricTaps(Line&& a, float* __restrict o, int x0, int x1, const float* k, int n)
{
    constexpr int kBlock = 16, kMaxLines = 64;
    const float* lines[2 * kMaxLines + 1];
    const int m = std::min(n, kMaxLines);
    for (int t = -m; t <= m; ++t)
        lines[t + kMaxLines] = a(t);
    const float* const* at = lines + kMaxLines;
    const float* c = at[0];
    const float k0 = k[0];
    int x = x0;
    for (; x + kBlock <= x1; x += kBlock) {
        float acc[kBlock];
        for (int j = 0; j < kBlock; ++j)
            acc[j] = (c[x + j] + c[x + j]) * k0;
        for (int i = 1; i <= m; ++i) {
            const float* lo = at[-i] + x;
            const float* hi = at[i] + x;
            const float ki = k[i];
            for (int j = 0; j < kBlock; ++j)
                acc[j] += (lo[j] + hi[j]) * ki;
        }
        for (int j = 0; j < kBlock; ++j)
            o[x + j] = acc[j];
    }
    for (; x < x1; ++x) {
        float acc = (c[x] + c[x]) * k0;
        for (int i = 1; i <= m; ++i)
            acc += (at[-i][x] + at[i][x]) * k[i];
        o[x] = acc;
    }
}

// The same over a padded row (offsets are shifts of one pointer).
inline void symmetricTapsX(const float* r, float* __restrict o, int x0, int x1, const float* k, int n)
{
    symmetricTaps([r](int t) { return r + t; }, o, x0, x1, k, n);
}

// The hot forms of the tap-table convolution, built for the machine's
// vector width. Along x over a padded row (n <= 63). Along y for `rows`
// output rows at once: in[s] is input row (first output row - n + s) for
// s = 0 .. rows + 2n - 1; sums run over the input rows in order.
void tapsAlongX(const float* r, float* o, int x0, int x1, const float* k, int n);
void tapsAlongY(const float* const* in, float* const* out, int rows, int x0, int x1, const float* k, int n);

} // namespace Lines
} // namespace Cpu
} // namespace Qir
