// The hot loops of the Gaussian tap-table kernel, compiled once for
// 256-bit vectors with fused multiply-add and once for the baseline, the
// loader picking the one the machine runs.

#include "qirLinePasses.h"

#include <algorithm>

namespace Qir {
namespace Cpu {
namespace Lines {

// The thread sanitiser instruments the clone resolver, which the loader runs
// before the sanitiser's runtime is up: such builds keep the baseline only.
#if defined(__SANITIZE_THREAD__)
#define QN_VECTOR_CLONES
#else
#define QN_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#endif

// Helpers of internal linkage, always inlined: no vector crosses a call.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

// Eight floats; unaligned loads and stores go through the may_alias type.
typedef float Vec __attribute__((vector_size(32)));
typedef float VecU __attribute__((vector_size(32), aligned(4), may_alias));
constexpr int kLanes = 8;

inline Vec load(const float* p) { return *reinterpret_cast<const VecU*>(p); }
inline void store(float* p, Vec v) { *reinterpret_cast<VecU*>(p) = v; }
inline Vec splat(float v) { return Vec{v, v, v, v, v, v, v, v}; }

} // namespace

QN_VECTOR_CLONES
void tapsAlongX(const float* r, float* o, int x0, int x1, const float* k, int n)
{
    // Four vectors of outputs accumulate over all taps in registers.
    constexpr int kBlock = 4 * kLanes;
    const Vec k0 = splat(k[0]);
    int x = x0;
    for (; x + kBlock <= x1; x += kBlock) {
        const float* c = r + x;
        Vec a0 = (load(c) + load(c)) * k0, a1 = (load(c + 8) + load(c + 8)) * k0;
        Vec a2 = (load(c + 16) + load(c + 16)) * k0, a3 = (load(c + 24) + load(c + 24)) * k0;
        for (int i = 1; i <= n; ++i) {
            const float *lo = c - i, *hi = c + i;
            const Vec ki = splat(k[i]);
            a0 += (load(lo) + load(hi)) * ki;
            a1 += (load(lo + 8) + load(hi + 8)) * ki;
            a2 += (load(lo + 16) + load(hi + 16)) * ki;
            a3 += (load(lo + 24) + load(hi + 24)) * ki;
        }
        store(o + x, a0);
        store(o + x + 8, a1);
        store(o + x + 16, a2);
        store(o + x + 24, a3);
    }
    for (; x < x1; ++x) {
        float acc = (r[x] + r[x]) * k[0];
        for (int i = 1; i <= n; ++i)
            acc += (r[x - i] + r[x + i]) * k[i];
        o[x] = acc;
    }
}

QN_VECTOR_CLONES
void tapsAlongY(const float* const* in, float* const* out, int rows, int x0, int x1, const float* k, int n)
{
    // Four output rows share each input row they read; w[s][r] is the tap of
    // input row s for output row r (0 beyond the radius).
    constexpr int kRows = 4, kSpan = 2 * 63 + kRows;
    float w[kSpan][kRows];
    const int span = 2 * n + kRows;
    for (int r = 0; r < kRows; ++r)
        for (int s = 0; s < span; ++s) {
            const int t = s - n - r < 0 ? r + n - s : s - n - r;
            w[s][r] = t > n ? 0.f : (t == 0 ? k[0] + k[0] : k[t]);
        }
    for (int r0 = 0; r0 < rows; r0 += kRows) {
        const int nr = std::min(kRows, rows - r0), reads = 2 * n + nr;
        const float* const* src = in + r0;
        int x = x0;
        for (; x + 2 * kLanes <= x1; x += 2 * kLanes) {
            Vec a[kRows][2] = {};
            for (int s = 0; s < reads; ++s) {
                const Vec p0 = load(src[s] + x), p1 = load(src[s] + x + kLanes);
                for (int r = 0; r < kRows; ++r) {
                    const Vec wr = splat(w[s][r]);
                    a[r][0] += wr * p0;
                    a[r][1] += wr * p1;
                }
            }
            for (int r = 0; r < nr; ++r) {
                store(out[r0 + r] + x, a[r][0]);
                store(out[r0 + r] + x + kLanes, a[r][1]);
            }
        }
        for (; x < x1; ++x)
            for (int r = 0; r < nr; ++r) {
                float acc = 0.f;
                for (int s = 0; s < reads; ++s)
                    acc += w[s][r] * src[s][x];
                out[r0 + r][x] = acc;
            }
    }
}

} // namespace Lines
} // namespace Cpu
} // namespace Qir
