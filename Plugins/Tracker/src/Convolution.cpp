#include <Tracker/Convolution.h>

#include <Tracker/ParallelJob.h>

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace Norv {
namespace Image {

namespace {

void sizeLike(const ImageBuffer<float>& src, ImageBuffer<float>& dst)
{
    if (!dst.sameDimensions(src))
        dst.allocate(src.width, src.height, src.depth);
}

constexpr long kMultiplyAddsPerThread = 1L << 18;

inline int clampIndex(int v, int n) { return v < 0 ? 0 : (v >= n ? n - 1 : v); }

// The rows a convolution reads; for several channels the kernel's window of
// source rows, each with its border pixels repeated kernel-half columns out on
// both sides so that no tap needs a clamp (row r in slot r mod the kernel
// height: the window's rows are consecutive, so never two in one slot).
struct RowScratch {
    std::vector<const float*> rows;
    std::vector<std::vector<float>> padded;
    std::vector<int> paddedRow;
};

const float* paddedRow(const ImageBuffer<float>& src, int r, int kr, int hw, RowScratch& scratch)
{
    if (scratch.padded.size() != static_cast<std::size_t>(kr)) {
        scratch.padded.assign(static_cast<std::size_t>(kr), {});
        scratch.paddedRow.assign(static_cast<std::size_t>(kr), -1);
    }
    const std::size_t slot = static_cast<std::size_t>(r % kr);
    std::vector<float>& row = scratch.padded[slot];
    const int w = src.width, d = src.depth;
    if (scratch.paddedRow[slot] != r) {
        row.resize(static_cast<std::size_t>(w + 2 * hw) * d);
        const float* in = src.pixels + static_cast<long>(r) * src.rowStride;
        // Only the border columns clamp; a pixel's few values are no call's worth.
        float* to = row.data();
        for (int x = -hw; x < 0 && w > 0; ++x)
            for (int c = 0; c < d; ++c)
                *to++ = in[c];
        std::copy(in, in + static_cast<long>(w) * d, to);
        to += static_cast<long>(w) * d;
        const float* last = in + static_cast<long>(w - 1) * d;
        for (int x = 0; x < hw && w > 0; ++x)
            for (int c = 0; c < d; ++c)
                *to++ = last[c];
        scratch.paddedRow[slot] = r;
    }
    return row.data();
}

// sums[b] for b < n: the taps k(i, j) times rows[i][first + j step + b lane],
// added in the order of i, then j, from 0; with lane 1 the loop over b
// vectorises.
void blockSumsPlain(const float* const* rows, long first, long step, long lane, const float* kernel, int kr, int kc,
                    long n, float* sums)
{
    for (long b = 0; b < n; ++b)
        sums[b] = 0;
    for (int i = 0; i < kr; ++i) {
        const float* k = kernel + static_cast<long>(i) * kc;
        for (int j = 0; j < kc; ++j) {
            const float* column = rows[i] + first + j * step;
            const float kij = k[j];
            if (lane == 1)
                for (long b = 0; b < n; ++b)
                    sums[b] += kij * column[b];
            else
                for (long b = 0; b < n; ++b)
                    sums[b] += kij * column[b * lane];
        }
    }
}

// With AVX2, eight outputs at a time held in a register over all the taps:
// each output's products and additions as the plain path has them (no fused
// multiply-adds).
__attribute__((target("avx2"))) void blockSumsWide(const float* const* rows, long first, long step, long lane,
                                                   const float* kernel, int kr, int kc, long n, float* sums)
{
    long b0 = 0;
    if (lane == 1)
        for (; b0 + 8 <= n; b0 += 8) {
            __m256 acc = _mm256_setzero_ps();
            for (int i = 0; i < kr; ++i) {
                const float* k = kernel + static_cast<long>(i) * kc;
                const float* row = rows[i] + first + b0;
                for (int j = 0; j < kc; ++j)
                    acc =
                        _mm256_add_ps(acc, _mm256_mul_ps(_mm256_broadcast_ss(k + j), _mm256_loadu_ps(row + j * step)));
            }
            _mm256_storeu_ps(sums + b0, acc);
        }
    if (b0 < n)
        blockSumsPlain(rows, first + b0 * lane, step, lane, kernel, kr, kc, n - b0, sums + b0);
}

void blockSums(const float* const* rows, long first, long step, long lane, const float* kernel, int kr, int kc, long n,
               float* sums)
{
#if defined(__SANITIZE_THREAD__)
    const bool wide = false; // as the matcher's kernels
#else
    static const bool wide = __builtin_cpu_supports("avx2");
#endif
    (wide ? blockSumsWide : blockSumsPlain)(rows, first, step, lane, kernel, kr, kc, n, sums);
}

// Several channels: the row as one run of interleaved values out of the
// padded rows, each tap d values on, where the loop vectorises. Every output
// sums the same products in the same order as convolveRow does for its
// channel, the clamped columns included.
void convolveInterleavedRow(const float* const* rows, const float* kernel, int kr, int kc, float* out, int w, int d)
{
    constexpr long kBlock = 128;
    float sums[kBlock];
    const long end = static_cast<long>(w) * d;
    for (long f0 = 0; f0 < end; f0 += kBlock) {
        const long n = std::min(kBlock, end - f0);
        blockSums(rows, f0, d, 1, kernel, kr, kc, n, sums);
        for (long b = 0; b < n; ++b)
            out[f0 + b] = sums[b];
    }
}

// Output row y of every channel.
void convolveOneRow(const ImageBuffer<float>& src, const FilterKernel& kernel, ImageBuffer<float>& dst, int y,
                    RowScratch& scratch)
{
    const int kr = static_cast<int>(kernel.size1()), kc = static_cast<int>(kernel.size2());
    std::vector<const float*>& rows = scratch.rows;
    rows.resize(kr);
    const int w = src.width, d = src.depth;
    for (int i = 0; i < kr; ++i) {
        const int r = clampIndex(y + i - kr / 2, src.height);
        // A one-column kernel reads no column out of the row: no padding.
        rows[i] = d == 1 || kc == 1 ? src.pixels + static_cast<long>(r) * src.rowStride
                                    : paddedRow(src, r, kr, kc / 2, scratch);
    }
    float* out = dst.pixels + static_cast<long>(y) * dst.rowStride;
    if (d == 1)
        convolveRow(rows.data(), &kernel.data()[0], kr, kc, out, w, 1, 0);
    else
        convolveInterleavedRow(rows.data(), &kernel.data()[0], kr, kc, out, w, d);
}

// The kernel as column times row when it is one to float precision; the
// largest tap's row and column carry the factors.
bool splitKernel(const FilterKernel& kernel, FilterKernel& column, FilterKernel& row)
{
    const int kr = static_cast<int>(kernel.size1()), kc = static_cast<int>(kernel.size2());
    int pi = 0, pj = 0;
    float largest = 0;
    for (int i = 0; i < kr; ++i)
        for (int j = 0; j < kc; ++j)
            if (std::fabs(kernel(i, j)) > largest)
                largest = std::fabs(kernel(i, j)), pi = i, pj = j;
    if (!(largest > 0) || !std::isfinite(largest))
        return false;
    column = FilterKernel(kr, 1);
    row = FilterKernel(1, kc);
    for (int j = 0; j < kc; ++j)
        row(0, j) = kernel(pi, j);
    for (int i = 0; i < kr; ++i)
        column(i, 0) = static_cast<float>(static_cast<double>(kernel(i, pj)) / kernel(pi, pj));
    for (int i = 0; i < kr; ++i)
        for (int j = 0; j < kc; ++j)
            if (std::fabs(static_cast<double>(column(i, 0)) * row(0, j) - kernel(i, j)) > 1e-6 * largest)
                return false;
    return true;
}

} // namespace

void convolveRow(const float* const* srcRows, const float* kernel, int kernelRows, int kernelCols, float* outRow,
                 int width, int depth, int channel)
{
    const int hw = kernelCols / 2;
    const int midEnd = width - hw;
    // Borders clamp the column; the middle reads straight.
    auto clamped = [&](int x) {
        float sum = 0;
        for (int i = 0; i < kernelRows; ++i) {
            const float* row = srcRows[i];
            const float* k = kernel + static_cast<long>(i) * kernelCols;
            for (int j = 0; j < kernelCols; ++j)
                sum += k[j] * row[clampIndex(x + j - hw, width) * depth + channel];
        }
        outRow[x * depth + channel] = sum;
    };
    const int leftEnd = std::min(hw, width);
    for (int x = 0; x < leftEnd; ++x)
        clamped(x);
    // The middle in blocks of columns, kernel taps outside: every output still
    // sums its products in the same order, and the column loop vectorises.
    constexpr int kBlock = 64;
    float sums[kBlock];
    for (int x0 = hw; x0 < midEnd; x0 += kBlock) {
        const int n = std::min(kBlock, midEnd - x0);
        blockSums(srcRows, static_cast<long>(x0 - hw) * depth + channel, depth, depth, kernel, kernelRows, kernelCols,
                  n, sums);
        for (int b = 0; b < n; ++b)
            outRow[static_cast<long>(x0 + b) * depth + channel] = sums[b];
    }
    for (int x = std::max(leftEnd, midEnd); x < width; ++x)
        clamped(x);
}

void convolveImage(const ImageBuffer<float>& src, const FilterKernel& kernel, ImageBuffer<float>& dst)
{
    sizeLike(src, dst);
    if (!src.pixels || kernel.size1() == 0 || kernel.size2() == 0)
        return;
    RowScratch scratch;
    for (int y = 0; y < src.height; ++y)
        convolveOneRow(src, kernel, dst, y, scratch);
}

void convolveRowsJob(unsigned threadIndex, unsigned threadCount, void* data)
{
    const ConvolveJob& job = *static_cast<ConvolveJob*>(data);
    RowScratch scratch;
    for (int y = static_cast<int>(threadIndex); y < job.src->height; y += static_cast<int>(threadCount))
        convolveOneRow(*job.src, *job.kernel, *job.dst, y, scratch);
}

void convolveImageParallel(const ImageBuffer<float>& src, const FilterKernel& kernel, ImageBuffer<float>& dst)
{
    sizeLike(src, dst);
    if (!src.pixels || kernel.size1() == 0 || kernel.size2() == 0)
        return;
    ConvolveJob job{&src, &dst, &kernel};
    // Small images (a pattern level) cost less than waking the threads; rows
    // are independent, so the result does not depend on the count.
    const long work = src.elementCount() * static_cast<long>(kernel.size1() * kernel.size2());
    runParallelJob(&convolveRowsJob, parallelJobThreadsFor(work, kMultiplyAddsPerThread), &job);
}

float convolveAt(const ImageBuffer<float>& src, const FilterKernel& kernel, int x, int y, int channel)
{
    const int kr = static_cast<int>(kernel.size1()), kc = static_cast<int>(kernel.size2());
    float sum = 0;
    for (int i = 0; i < kr; ++i)
        for (int j = 0; j < kc; ++j)
            sum += kernel(i, j) *
                   src.at(clampIndex(x + j - kc / 2, src.width), clampIndex(y + i - kr / 2, src.height), channel);
    return sum;
}

void embossFilter(const ImageBuffer<float>& src, ImageBuffer<float>& dst)
{
    FilterKernel k(3, 3);
    const float v[9] = {-2, -1, 0, -1, 1, 1, 0, 1, 2};
    std::copy(v, v + 9, &k.data()[0]);
    convolveImageParallel(src, k, dst);
}

void gaussFilter(const ImageBuffer<float>& src, ImageBuffer<float>& dst, int type, int radius, double sigma)
{
    // The matchers ask for the same few kernels again and again: each thread
    // keeps the last one of each type rather than integrating it anew.
    struct Made {
        int radius = -1;
        double sigma = 0;
        FilterKernel kernel, column, row;
        bool separable = false;
    };
    thread_local Made made[3];
    if (type < 0 || type > 2 || radius < 0) {
        FilterKernel kernel(2 * radius + 1, 2 * radius + 1);
        FillGaussKernel(kernel, radius, type, sigma);
        convolveImageParallel(src, kernel, dst);
        return;
    }
    Made& m = made[type];
    if (m.radius != radius || !(m.sigma == sigma)) {
        m.kernel = FilterKernel(2 * radius + 1, 2 * radius + 1);
        FillGaussKernel(m.kernel, radius, type, sigma);
        m.separable = splitKernel(m.kernel, m.column, m.row);
        m.radius = radius;
        m.sigma = sigma;
    }
    if (!m.separable) {
        convolveImageParallel(src, m.kernel, dst);
        return;
    }
    // A Gaussian's kernels are products of a column and a row: two passes of
    // 2n + 2 taps rather than one of (2n + 1)^2; the border clamps per axis
    // either way.
    thread_local ImageBuffer<float> across;
    convolveImageParallel(src, m.row, across);
    convolveImageParallel(across, m.column, dst);
}

void FillGaussKernel(FilterKernel& kernel, int type, double sigma)
{
    const int rows = static_cast<int>(kernel.size1()), cols = static_cast<int>(kernel.size2());
    if (rows == 0 || cols == 0) {
        std::cerr << "FillGaussKernel:: Kernel matrix is too small" << std::endl;
        return;
    }
    if (rows % 2 == 0 || cols % 2 == 0) {
        std::cerr << "FillGaussKernel:: Kernel dimensions must be odd " << std::endl;
        return;
    }
    const int ci = rows / 2, cj = cols / 2;
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            // The offset is mirrored so that the correlation acts as a convolution.
            const double u = cj - j, v = ci - i;
            kernel(i, j) = IntegrateGauss2d(type, sigma, u - 0.5, u + 0.5, v - 0.5, v + 0.5);
        }
}

void FillGaussKernel(FilterKernel& kernel, int radius, int type, double sigma)
{
    const long side = 2L * radius + 1;
    if (static_cast<long>(kernel.size1()) != side || static_cast<long>(kernel.size2()) != side) {
        std::cerr << "FillGaussKernel:: Kernel is the wrong size " << std::endl;
        return;
    }
    FillGaussKernel(kernel, type, sigma);
}

float gammln(float xx)
{
    static const double cof[6] = {76.18009172947146,  -86.50532032941678,   24.01409824083091,
                                  -1.231739572450155, 0.001208650973866179, -5.395239384953e-06};
    const double x = xx;
    double y = x;
    const double t = x + 5.5;
    double ser = 1.000000000190015;
    for (int j = 0; j < 6; ++j)
        ser += cof[j] / ++y;
    return static_cast<float>(-(t - (x + 0.5) * std::log(t)) + std::log(2.5066282746310007 * ser / x));
}

float gammaSeries(float a, float x)
{
    if (x <= 0.f) {
        if (x < 0.f)
            std::printf("x less than 0 in routine gser");
        return 0.f;
    }
    float ap = a, del = 1.f / a, sum = del;
    for (int n = 1; n <= 100; ++n) {
        ap += 1.f;
        del *= x / ap;
        sum += del;
        if (std::fabs(del) < std::fabs(sum) * 3e-7f)
            return sum * std::exp(-x + a * std::log(x) - gammln(a));
    }
    std::printf("a too large, ITMAX too small in routine gser");
    return 0.f;
}

float gammaContinuedFraction(float a, float x)
{
    const float fpmin = 1e-30f;
    float b = x + 1.f - a, c = 1.f / fpmin, d = 1.f / b, h = d;
    bool converged = false;
    for (int i = 1; i <= 100000; ++i) {
        const float an = -i * (i - a);
        b += 2.f;
        d = an * d + b;
        if (std::fabs(d) < fpmin)
            d = fpmin;
        c = b + an / c;
        if (std::fabs(c) < fpmin)
            c = fpmin;
        d = 1.f / d;
        const float del = d * c;
        h *= del;
        if (std::fabs(del - 1.f) < 3e-7f) {
            converged = true;
            break;
        }
    }
    if (!converged)
        std::printf("a too large, ITMAX too small in gcf");
    return std::exp(-x + a * std::log(x) - gammln(a)) * h;
}

float gammp(float a, float x)
{
    if (x < 0.f || a <= 0.f)
        std::printf("Invalid arguments in routine gammp");
    if (x < a + 1.f)
        return gammaSeries(a, x);
    return 1.f - gammaContinuedFraction(a, x);
}

float IntegrateGauss2d(int type, double sigma, double a, double b, double c, double d)
{
    if (a > b || c > d) {
        std::ostringstream text;
        text << "IntegrateGauss2d: ( a ( " << a << " ) <= b ( " << b << " ) ) & (c ( " << c << " ) <= d ( " << d
             << " ) ) must be true.";
        throw std::invalid_argument(text.str());
    }
    const double k = 0.7071067811865476 / sigma;
    const auto E = [k](double t) {
        const float tk = static_cast<float>(t * k);
        const float p = gammp(0.5f, tk * tk);
        return tk < 0.f ? -p : p;
    };
    const auto g = [sigma](double t) { return std::exp(-t * t / (2 * sigma * sigma)); };
    const double sqrt2pi = 2.5066282746310002, fourPi = 12.566370614359172, twoPi = 6.283185307179586;
    switch (type) {
    case 0: {
        const float Ea = E(a), Eb = E(b), Ec = E(c), Ed = E(d);
        return 0.25f * (Eb * Ed - Ea * Ed - Eb * Ec + Ea * Ec);
    }
    case 1:
        return static_cast<float>(sqrt2pi / (fourPi * sigma) * (g(b) - g(a)) * (E(d) - E(c)));
    case 2:
        return static_cast<float>(sqrt2pi / (fourPi * sigma) * (g(d) - g(c)) * (E(b) - E(a)));
    case 3:
        return static_cast<float>(-sqrt2pi / (fourPi * sigma * sigma * sigma) * (b * g(b) - a * g(a)) * (E(d) - E(c)));
    case 4:
        return static_cast<float>(-sqrt2pi / (fourPi * sigma * sigma * sigma) * (d * g(d) - c * g(c)) * (E(b) - E(a)));
    case 5:
        return static_cast<float>((g(b) - g(a)) * (g(d) - g(c)) / (twoPi * sigma * sigma));
    default:
        return 0.f;
    }
}

void fillSeperableGaussKernel(FilterKernel& kernel, int type, double sigma)
{
    const int rows = static_cast<int>(kernel.size1()), cols = static_cast<int>(kernel.size2());
    if (rows == 0 || cols == 0) {
        std::cerr << "fillSeperableGaussKernel:: "
                  << "Kernel matrix is too small" << std::endl;
        return;
    }
    if (rows % 2 == 0 && cols % 2 == 0) {
        std::cerr << "fillSeperableGaussKernel:: "
                  << "Kernel dimensions must be odd " << std::endl;
        return;
    }
    const int n = std::max(rows, cols);
    for (int i = 0; i < n; ++i) {
        const double t = n / 2 - i;
        double value = std::exp(-t * t / (2 * sigma * sigma)) / (sigma * 2.5066282746310002);
        if (type == 1 || type == 2)
            value *= -2 * t / (2 * sigma * sigma);
        if (rows < cols)
            kernel(0, i) = static_cast<float>(value);
        else
            kernel(i, 0) = static_cast<float>(value);
    }
}

void separableGaussFilter(const ImageBuffer<float>& src, ImageBuffer<float>& dst, ImageBuffer<float>& tmp, int type,
                          int radius, double sigma)
{
    if (type < 0 || type > 2)
        return;
    if (radius < 0)
        radius = 2 * static_cast<int>(std::floor(3 * sigma)) + 1;
    const int length = 2 * radius + 1;
    FilterKernel column(length, 1), row(1, length);
    fillSeperableGaussKernel(column, type == 2 ? 2 : 0, sigma);
    fillSeperableGaussKernel(row, type == 1 ? 1 : 0, sigma);
    sizeLike(src, tmp);
    if (type == 2) {
        convolveImage(src, row, tmp);
        convolveImage(tmp, column, dst);
    } else {
        convolveImage(src, column, tmp);
        convolveImage(tmp, row, dst);
    }
}

} // namespace Image
} // namespace Norv
