#include <Tracker/WarpWorkers.h>

#include "WarpModels.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace Norv {
namespace Image {

namespace {

// A row is resampled in runs of pixels: first the positions, clamps, taps and
// weights of the whole run (plain arithmetic over arrays, which the compiler
// vectorises), then the reads. The weights and the taps' products are in
// float; the wide path forms exactly the same products and sums as the plain
// one, so the two agree bit for bit.
constexpr int kRun = 64;

struct RunTaps {
    float u[kRun], v[kRun];
    int ix[kRun], iy[kRun];
    float w00[kRun], w10[kRun], w01[kRun], w11[kRun];
};

// Clamped positions of n pixels, their top-left taps and their four weights.
__attribute__((always_inline)) inline void tapsOf(RunTaps& t, int n, float ox, float oy, float maxU, float maxV)
{
    for (int i = 0; i < n; ++i) {
        const float u = t.u[i] - ox, v = t.v[i] - oy;
        t.u[i] = u > 0 ? std::min(u, maxU) : 0.0f;
        t.v[i] = v > 0 ? std::min(v, maxV) : 0.0f;
    }
    // u and v are now finite and not negative, where truncation is floor.
    for (int i = 0; i < n; ++i) {
        t.ix[i] = static_cast<int>(t.u[i]);
        t.iy[i] = static_cast<int>(t.v[i]);
    }
    // u - floor(u) is exact in float.
    for (int i = 0; i < n; ++i) {
        const float fx = t.u[i] - static_cast<float>(t.ix[i]), fy = t.v[i] - static_cast<float>(t.iy[i]);
        t.w00[i] = (1 - fx) * (1 - fy);
        t.w10[i] = fx * (1 - fy);
        t.w01[i] = (1 - fx) * fy;
        t.w11[i] = fx * fy;
    }
}

// One pixel: channel c = (top-left + bottom-left) + (top-right + bottom-right)
// products. Taps in column W or row H (clamped borders, weight 0) are not read.
inline void samplePixel(const float* s0, long stride, int step, int channels, bool right, bool down, float w00,
                        float w10, float w01, float w11, float* out)
{
    const float* s1 = s0 + stride;
    for (int c = 0; c < channels; ++c) {
        const float left = down ? s0[c] * w00 + s1[c] * w01 : s0[c] * w00 + 0.0f;
        const float r = right ? (down ? s0[step + c] * w10 + s1[step + c] * w11 : s0[step + c] * w10 + 0.0f) : 0.0f;
        out[c] = left + r;
    }
}

struct RowGeometry {
    const float* pixels;
    long stride;
    int W, H, step;
};

void samplePlain(const RowGeometry& g, const RunTaps& t, int n, int channels, int outStep, float* out)
{
    for (int i = 0; i < n; ++i, out += outStep) {
        const int ix = t.ix[i], iy = t.iy[i];
        const float* s0 = g.pixels + static_cast<long>(iy) * g.stride + static_cast<long>(ix) * g.step;
        samplePixel(s0, g.stride, g.step, channels, ix + 1 < g.W, iy + 1 < g.H, t.w00[i], t.w10[i], t.w01[i], t.w11[i],
                    out);
    }
}

// Two inner pixels k, k + 1 (top-left taps at top0, top1), weighted as
// samplePixel weights them, pixel k in the low half. Each tap is read as four
// floats, its three channels and one more that is weighted and dropped: an
// unaligned load per tap costs less than a gather per channel. A weight is
// spread to its pixel's half from the weight registers (a store and reload
// would wait on the store).
__attribute__((target("avx2"))) inline __m256 taps(const float* a, const float* b)
{
    return _mm256_set_m128(_mm_loadu_ps(b), _mm_loadu_ps(a));
}

template <int K>
__attribute__((target("avx2"))) inline __m256 innerPair3(const float* top0, const float* top1, long stride, __m256 w00,
                                                         __m256 w10, __m256 w01, __m256 w11)
{
    const __m256i pick = _mm256_setr_epi32(K, K, K, K, K + 1, K + 1, K + 1, K + 1);
    const __m256 left =
        _mm256_add_ps(_mm256_mul_ps(taps(top0, top1), _mm256_permutevar8x32_ps(w00, pick)),
                      _mm256_mul_ps(taps(top0 + stride, top1 + stride), _mm256_permutevar8x32_ps(w01, pick)));
    const __m256 right =
        _mm256_add_ps(_mm256_mul_ps(taps(top0 + 3, top1 + 3), _mm256_permutevar8x32_ps(w10, pick)),
                      _mm256_mul_ps(taps(top0 + stride + 3, top1 + stride + 3), _mm256_permutevar8x32_ps(w11, pick)));
    return _mm256_add_ps(left, right);
}

// Eight inner pixels (top-left taps at element offsets `off`); the caller
// keeps every off + stride + 7 within the source. A pixel's fourth lane lands
// on the next pixel's first value, which that pixel writes after; the eighth
// pixel stores three values, so that nothing past the block is touched.
__attribute__((target("avx2"))) inline void innerPixels3(const float* pixels, long stride, __m256i off, __m256 w00,
                                                         __m256 w10, __m256 w01, __m256 w11, float* out)
{
    const __m128i lo = _mm256_castsi256_si128(off), hi = _mm256_extracti128_si256(off, 1);
    const float* p0 = pixels + _mm_cvtsi128_si32(lo);
    const float* p1 = pixels + _mm_extract_epi32(lo, 1);
    const float* p2 = pixels + _mm_extract_epi32(lo, 2);
    const float* p3 = pixels + _mm_extract_epi32(lo, 3);
    const float* p4 = pixels + _mm_cvtsi128_si32(hi);
    const float* p5 = pixels + _mm_extract_epi32(hi, 1);
    const float* p6 = pixels + _mm_extract_epi32(hi, 2);
    const float* p7 = pixels + _mm_extract_epi32(hi, 3);
    const __m256 a = innerPair3<0>(p0, p1, stride, w00, w10, w01, w11);
    const __m256 b = innerPair3<2>(p2, p3, stride, w00, w10, w01, w11);
    const __m256 c = innerPair3<4>(p4, p5, stride, w00, w10, w01, w11);
    const __m256 d = innerPair3<6>(p6, p7, stride, w00, w10, w01, w11);
    _mm_storeu_ps(out, _mm256_castps256_ps128(a));
    _mm_storeu_ps(out + 3, _mm256_extractf128_ps(a, 1));
    _mm_storeu_ps(out + 6, _mm256_castps256_ps128(b));
    _mm_storeu_ps(out + 9, _mm256_extractf128_ps(b, 1));
    _mm_storeu_ps(out + 12, _mm256_castps256_ps128(c));
    _mm_storeu_ps(out + 15, _mm256_extractf128_ps(c, 1));
    _mm_storeu_ps(out + 18, _mm256_castps256_ps128(d));
    const __m128 last = _mm256_extractf128_ps(d, 1);
    _mm_storel_pi(reinterpret_cast<__m64*>(out + 21), last);
    _mm_store_ss(out + 23, _mm_movehl_ps(last, last));
}

// Whether eight pixels' top-left taps are side by side in one source row:
// columns first + k, one row.
__attribute__((target("avx2"))) inline bool sideBySide(__m256i ix, __m256i iy, __m256i steps)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i run = _mm256_sub_epi32(ix, steps);
    const __m256i same = _mm256_and_si256(_mm256_cmpeq_epi32(run, _mm256_permutevar8x32_epi32(run, zero)),
                                          _mm256_cmpeq_epi32(iy, _mm256_permutevar8x32_epi32(iy, zero)));
    return _mm256_movemask_epi8(same) == -1;
}

// Eight inner pixels whose top-left taps are side by side from `top`: the
// taps are the source's own interleaved values, read eight at a time, and
// each pixel's weights are spread over its three channels. The same products
// and sums as samplePixel; the reads end at the last pixel's right taps.
__attribute__((target("avx2"))) inline void rowOfPixels3(const float* top, long stride, __m256 w00, __m256 w10,
                                                         __m256 w01, __m256 w11, float* out)
{
    const float* bottom = top + stride;
    const __m256i spread[3] = {_mm256_setr_epi32(0, 0, 0, 1, 1, 1, 2, 2), _mm256_setr_epi32(2, 3, 3, 3, 4, 4, 4, 5),
                               _mm256_setr_epi32(5, 5, 6, 6, 6, 7, 7, 7)};
    for (int q = 0; q < 3; ++q) {
        const __m256i i = spread[q];
        const __m256 left =
            _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(top + 8 * q), _mm256_permutevar8x32_ps(w00, i)),
                          _mm256_mul_ps(_mm256_loadu_ps(bottom + 8 * q), _mm256_permutevar8x32_ps(w01, i)));
        const __m256 right =
            _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(top + 8 * q + 3), _mm256_permutevar8x32_ps(w10, i)),
                          _mm256_mul_ps(_mm256_loadu_ps(bottom + 8 * q + 3), _mm256_permutevar8x32_ps(w11, i)));
        _mm256_storeu_ps(out + 8 * q, _mm256_add_ps(left, right));
    }
}

// Whether the four-float tap reads of eight pixels at element offsets `off`
// (none on the clamped border) stay below `end`, the source's last value + 1.
__attribute__((target("avx2"))) inline bool readsInside(__m256i off, long stride, long end)
{
    if (end - stride - 7 >= std::numeric_limits<int>::max())
        return true;
    const __m256i limit = _mm256_set1_epi32(static_cast<int>(end - stride - 7));
    const __m256i over = _mm256_cmpgt_epi32(off, limit);
    return _mm256_testz_si256(over, over);
}

// What a block of the turning warp reads: the source and where it ends.
struct Source3 {
    const float* pixels;
    long stride, end; // end: the source's last value + 1
    int W, H;
};

// Eight pixels (count of them in the row) from their top-left taps and
// weights: side by side in one row, as whole rows; else inner ones a tap at a
// time; else, on the clamped border or past the row, pixel by pixel.
__attribute__((target("avx2"))) inline void sampleBlock3(const Source3& s, __m256i ix0, __m256i iy0, __m256 w00,
                                                         __m256 w10, __m256 w01, __m256 w11, int count, float* out)
{
    const __m256i oneI = _mm256_set1_epi32(1);
    const __m256i border = _mm256_or_si256(_mm256_cmpgt_epi32(_mm256_add_epi32(ix0, oneI), _mm256_set1_epi32(s.W - 1)),
                                           _mm256_cmpgt_epi32(_mm256_add_epi32(iy0, oneI), _mm256_set1_epi32(s.H - 1)));
    if (count == 8 && _mm256_testz_si256(border, border)) {
        if (sideBySide(ix0, iy0, _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7))) {
            const int fx0 = _mm256_cvtsi256_si32(ix0), fy0 = _mm256_cvtsi256_si32(iy0);
            rowOfPixels3(s.pixels + static_cast<long>(fy0) * s.stride + static_cast<long>(fx0) * 3, s.stride, w00, w10,
                         w01, w11, out);
            return;
        }
        const __m256i off = _mm256_add_epi32(_mm256_mullo_epi32(iy0, _mm256_set1_epi32(static_cast<int>(s.stride))),
                                             _mm256_add_epi32(ix0, _mm256_add_epi32(ix0, ix0)));
        if (readsInside(off, s.stride, s.end)) {
            innerPixels3(s.pixels, s.stride, off, w00, w10, w01, w11, out);
            return;
        }
    }
    alignas(32) int tx[8], ty[8];
    alignas(32) float a[8], b[8], d[8], e[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(tx), ix0);
    _mm256_store_si256(reinterpret_cast<__m256i*>(ty), iy0);
    _mm256_store_ps(a, w00);
    _mm256_store_ps(b, w10);
    _mm256_store_ps(d, w01);
    _mm256_store_ps(e, w11);
    for (int k = 0; k < count; ++k) {
        const float* s0 = s.pixels + static_cast<long>(ty[k]) * s.stride + static_cast<long>(tx[k]) * 3;
        samplePixel(s0, s.stride, 3, 3, tx[k] + 1 < s.W, ty[k] + 1 < s.H, a[k], b[k], d[k], e[k], out + 3 * k);
    }
}

Source3 source3Of(const float* pixels, long stride, int W, int H)
{
    return {pixels, stride, static_cast<long>(H - 1) * stride + static_cast<long>(W) * 3, W, H};
}

// Three interleaved channels in and out, eight pixels a block (sampleBlock3),
// the pixels past the last whole block one by one.
__attribute__((target("avx2"))) void sampleWide3(const RowGeometry& g, const RunTaps& t, int n, float* out)
{
    const Source3 s = source3Of(g.pixels, g.stride, g.W, g.H);
    int i = 0;
    for (; i + 8 <= n; i += 8, out += 24)
        sampleBlock3(s, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.ix + i)),
                     _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.iy + i)), _mm256_loadu_ps(t.w00 + i),
                     _mm256_loadu_ps(t.w10 + i), _mm256_loadu_ps(t.w01 + i), _mm256_loadu_ps(t.w11 + i), 8, out);
    for (; i < n; ++i, out += 3) {
        const float* s0 = g.pixels + static_cast<long>(t.iy[i]) * g.stride + static_cast<long>(t.ix[i]) * 3;
        samplePixel(s0, g.stride, 3, 3, t.ix[i] + 1 < g.W, t.iy[i] + 1 < g.H, t.w00[i], t.w10[i], t.w01[i], t.w11[i],
                    out);
    }
}

// The turning warp's numbers for one job, which its wide forms spread over
// their lanes: the level scale (1 at level 0), the origin, the clamp limits
// and the warp's coefficients.
struct Turn {
    TranslateRotateWarp::Warp w; // a copy, so that the stores cannot alias it
    bool scaled;
    float sx, sy, ix, iy, ox, oy, maxU, maxV;
    Turn(const WarpJob& job, const LevelMap<TranslateRotateWarp>& map)
        : w(map.warp()), scaled(map.levelScale() != nullptr), sx(scaled ? map.levelScale()->scaleX : 1.0f),
          sy(scaled ? map.levelScale()->scaleY : 1.0f), ix(scaled ? map.levelScale()->invScaleX : 1.0f),
          iy(scaled ? map.levelScale()->invScaleY : 1.0f), ox(static_cast<float>(job.origin[0])),
          oy(static_cast<float>(job.origin[1])), maxU(static_cast<float>(job.source.width - 1)),
          maxV(static_cast<float>(job.source.height - 1))
    {}
    // Row y less the centre, as the plain path forms it: scaleY * y in float,
    // then the centre off in double.
    double dy(int y) const
    {
        return static_cast<double>(scaled ? sy * static_cast<float>(y) : static_cast<float>(y)) - w.cy;
    }
};

// N lanes of float, double and int, as the compiler's own vectors: the code
// below is written once for both widths and built for each form's target.
template <int N> struct Lanes;
template <> struct Lanes<8> {
    typedef float F __attribute__((vector_size(32)));
    typedef double D __attribute__((vector_size(64)));
    typedef int I __attribute__((vector_size(32)));
};
template <> struct Lanes<16> {
    typedef float F __attribute__((vector_size(64)));
    typedef double D __attribute__((vector_size(128)));
    typedef int I __attribute__((vector_size(64)));
};
template <int N> using FloatLanes = typename Lanes<N>::F;
template <int N> using DoubleLanes = typename Lanes<N>::D;
template <int N> using IntLanes = typename Lanes<N>::I;

// Pixels x0 .. x0 + N - 1 of a row (dy: the row less the centre) to their
// top-left taps and four weights: the plain path's operations lane by lane
// (positions in double, rounded to float before the level scale; float taps
// and weights). Inlined into each form, which keeps contraction off.
template <int N>
__attribute__((always_inline)) inline void turnTaps(const Turn k, IntLanes<N> at, double dy, IntLanes<N>& ix,
                                                    IntLanes<N>& iy, FloatLanes<N> (&w)[4])
{
    FloatLanes<N> X = __builtin_convertvector(at, FloatLanes<N>);
    if (k.scaled)
        X = k.sx * X;
    const DoubleLanes<N> dx = __builtin_convertvector(X, DoubleLanes<N>) - k.w.cx;
    const double Sdy = k.w.S * dy, Cdy = k.w.C * dy;
    FloatLanes<N> u = __builtin_convertvector(k.w.tx + k.w.C * dx - Sdy, FloatLanes<N>);
    FloatLanes<N> v = __builtin_convertvector(k.w.ty + k.w.S * dx + Cdy, FloatLanes<N>);
    if (k.scaled) {
        u = u * k.ix;
        v = v * k.iy;
    }
    u = u - k.ox;
    v = v - k.oy;
    // u > 0 ? min(u, W - 1) : 0, a NaN to 0.
    const FloatLanes<N> zero = {};
    u = u > 0 ? (u < k.maxU ? u : k.maxU) : zero;
    v = v > 0 ? (v < k.maxV ? v : k.maxV) : zero;
    // u and v are finite and not negative, where truncation is floor; u - floor(u) is exact.
    ix = __builtin_convertvector(u, IntLanes<N>);
    iy = __builtin_convertvector(v, IntLanes<N>);
    const FloatLanes<N> fx = u - __builtin_convertvector(ix, FloatLanes<N>);
    const FloatLanes<N> fy = v - __builtin_convertvector(iy, FloatLanes<N>);
    const FloatLanes<N> gx = 1.0f - fx, gy = 1.0f - fy;
    w[0] = gx * gy;
    w[1] = fx * gy;
    w[2] = gx * fy;
    w[3] = fx * fy;
}

// Lanes 8h .. 8h + 7 of a vector, as the intrinsics' type (out, by
// reference: these lanes never cross a call by value).
template <class V, class L> __attribute__((always_inline)) inline void eightOf(const L& lanes, int h, V& out)
{
    if constexpr (sizeof(L) == 32)
        out = (V)lanes;
    else
        out = h ? (V)__builtin_shufflevector(lanes, lanes, 8, 9, 10, 11, 12, 13, 14, 15)
                : (V)__builtin_shufflevector(lanes, lanes, 0, 1, 2, 3, 4, 5, 6, 7);
}

// The translate/rotate warp of three channels, N pixels at a time to taps
// and weights (turnTaps), each eight of them then sampled by sampleBlock3.
template <int N>
__attribute__((always_inline)) inline void turnRows(const WarpJob& job, const LevelMap<TranslateRotateWarp>& map,
                                                    int first, int last, int every)
{
    const Turn k(job, map);
    const Source3 source = source3Of(job.source.pixels, job.source.rowStride, job.source.width, job.source.height);
    IntLanes<N> steps;
    for (int i = 0; i < N; ++i)
        steps[i] = i;
    ImageBuffer<float>& dst = job.destination;
    for (int y = first; y < last; y += every) {
        float* out = dst.pixels + static_cast<long>(y) * dst.rowStride;
        const double dy = k.dy(y);
        for (int x0 = 0; x0 < dst.width; x0 += N, out += 3 * N) {
            IntLanes<N> ix, iy;
            FloatLanes<N> w[4];
            turnTaps<N>(k, x0 + steps, dy, ix, iy, w);
            for (int h = 0; h < N / 8 && x0 + 8 * h < dst.width; ++h) {
                __m256i i8[2];
                __m256 w8[4];
                eightOf(ix, h, i8[0]);
                eightOf(iy, h, i8[1]);
                for (int j = 0; j < 4; ++j)
                    eightOf(w[j], h, w8[j]);
                sampleBlock3(source, i8[0], i8[1], w8[0], w8[1], w8[2], w8[3], std::min(8, dst.width - x0 - 8 * h),
                             out + 24 * h);
            }
        }
    }
}

// Eight pixels a step under AVX2 (no FMA, so nothing is fused); sixteen under
// AVX-512, contraction off, since AVX-512 brings FMA.
__attribute__((target("avx2"))) void warpRowsTranslateRotateWide3(const WarpJob& job,
                                                                  const LevelMap<TranslateRotateWarp>& map, int first,
                                                                  int last, int every)
{
    turnRows<8>(job, map, first, last, every);
}

__attribute__((target("avx512f,avx2"), optimize("fp-contract=off"))) void
warpRowsTranslateRotateWide3x16(const WarpJob& job, const LevelMap<TranslateRotateWarp>& map, int first, int last,
                                int every)
{
    turnRows<16>(job, map, first, last, every);
}

// Rows of the warp with C channels (0: as many as the job has); a known count
// lets the compiler unroll the channel loop, the sums are the same.
// Inlined into each form, so that the wide one's position and tap loops are
// built for AVX2 too.
template <class M, int C, bool Wide>
__attribute__((always_inline)) inline void warpRowsBody(const WarpJob& job, const LevelMap<M>& map, int channelCount,
                                                        int first, int last, int every)
{
    const ImageBuffer<float>& src = job.source;
    ImageBuffer<float>& dst = job.destination;
    const int channels = C > 0 ? C : channelCount;
    const RowGeometry g{src.pixels, src.rowStride, src.width, src.height, src.depth};
    const float ox = static_cast<float>(job.origin[0]), oy = static_cast<float>(job.origin[1]);
    const float maxU = static_cast<float>(g.W - 1), maxV = static_cast<float>(g.H - 1);
    const bool wide3 = Wide && C == 3 && src.depth == 3 && dst.depth == 3 &&
                       src.elementCount() + src.rowStride < std::numeric_limits<int>::max();
    RunTaps t;
    for (int y = first; y < last; y += every) {
        float* out = dst.pixels + static_cast<long>(y) * dst.rowStride;
        for (int x0 = 0; x0 < dst.width; x0 += kRun) {
            const int n = std::min(kRun, dst.width - x0);
            map.row(x0, n, static_cast<float>(y), t.u, t.v);
            tapsOf(t, n, ox, oy, maxU, maxV);
            if (wide3)
                sampleWide3(g, t, n, out);
            else
                samplePlain(g, t, n, channels, dst.depth, out);
            out += static_cast<long>(n) * dst.depth;
        }
    }
}

template <class M, int C>
void warpRowsPlain(const WarpJob& job, const LevelMap<M>& map, int channelCount, int first, int last, int every)
{
    warpRowsBody<M, C, false>(job, map, channelCount, first, last, every);
}

// The same rows built for AVX2 (no FMA: the products stay rounded as in the
// plain path).
template <class M, int C>
__attribute__((target("avx2"))) void warpRowsWide(const WarpJob& job, const LevelMap<M>& map, int channelCount,
                                                  int first, int last, int every)
{
    warpRowsBody<M, C, true>(job, map, channelCount, first, last, every);
}

template <class M, int C>
void warpRowsWith(const WarpJob& job, const LevelMap<M>& map, int channelCount, int first, int last, int every)
{
    if constexpr (std::is_same<M, TranslateRotateWarp>::value && C == 3)
        if (matchWideKernels() && job.source.depth == 3 && job.destination.depth == 3 &&
            job.source.elementCount() + job.source.rowStride < std::numeric_limits<int>::max()) {
            (matchWide16Kernels() ? warpRowsTranslateRotateWide3x16 : warpRowsTranslateRotateWide3)(job, map, first,
                                                                                                    last, every);
            return;
        }
    if (matchWideKernels())
        warpRowsWide<M, C>(job, map, channelCount, first, last, every);
    else
        warpRowsPlain<M, C>(job, map, channelCount, first, last, every);
}

// Rows first, first + every, ... below last of the job's destination.
template <class M> void warpRowsMapped(const WarpJob& job, const LevelMap<M>& map, int first, int last, int every);

template <class M, WarpForm F> void warpRowsOf(const WarpJob& job, int first, int last, int every)
{
    const LevelScale* ls = nullptr;
    const void* centre = nullptr;
    if (F == WarpForm::Level)
        ls = static_cast<const LevelScale*>(job.scaleSlot);
    else if (F == WarpForm::Ref)
        ls = *static_cast<const LevelScale* const*>(job.scaleSlot);
    else
        centre = job.scaleSlot;
    warpRowsMapped<M>(job, LevelMap<M>(job.params, centre, ls), first, last, every);
}

template <class M> void warpRowsMapped(const WarpJob& job, const LevelMap<M>& map, int first, int last, int every)
{
    const ImageBuffer<float>& src = job.source;
    const ImageBuffer<float>& dst = job.destination;
    // Never more channels than the destination holds, whatever the source has.
    const int channels = std::min(src.depth, dst.depth);
    if (channels <= 0 || src.width <= 0 || src.height <= 0)
        return;
    last = std::min(last, dst.height);
    if (channels == 3)
        warpRowsWith<M, 3>(job, map, channels, first, last, every);
    else if (channels == 1)
        warpRowsWith<M, 1>(job, map, channels, first, last, every);
    else
        warpRowsWith<M, 0>(job, map, channels, first, last, every);
}

template <class M, WarpForm F> void warpRows(unsigned threadIndex, unsigned threadCount, void* data)
{
    const WarpJob& job = *static_cast<const WarpJob*>(data);
    warpRowsOf<M, F>(job, static_cast<int>(threadIndex), job.destination.height, static_cast<int>(threadCount));
}

Point2f centred(const Point2f& c, const Point2f& q, double k, double angle, const MatchVector& p)
{
    const double dx = static_cast<double>(q.first) - c.first, dy = static_cast<double>(q.second) - c.second;
    const double C = std::cos(angle), S = std::sin(angle);
    return {static_cast<float>(c.first + p[0] + k * (C * dx - S * dy)),
            static_cast<float>(c.second + p[1] + k * (S * dx + C * dy))};
}

} // namespace

std::atomic<bool>& matchWideKernelsOn()
{
    static std::atomic<bool> on{true};
    return on;
}

std::atomic<bool>& matchWide16KernelsOn()
{
    static std::atomic<bool> on{true};
    return on;
}

bool matchWide16Kernels()
{
#if defined(__SANITIZE_THREAD__)
    return false;
#else
    static const bool wide = __builtin_cpu_supports("avx512f");
    return wide && matchWide16KernelsOn().load(std::memory_order_relaxed);
#endif
}

bool matchWideKernels()
{
#if defined(__SANITIZE_THREAD__)
    return false;
#else
    static const bool wide = __builtin_cpu_supports("avx2");
    return wide && matchWideKernelsOn().load(std::memory_order_relaxed);
#endif
}

template <class M> void warpRowBand(const WarpJob& job, const LevelMap<M>& map, int first, int last)
{
    warpRowsMapped<M>(job, map, std::max(first, 0), last, 1);
}

#define TESSIM_WARP_ROWS(Name, Model)                                                                                  \
    void warpRows##Name(unsigned t, unsigned n, void* d) { warpRows<Model, WarpForm::Level>(t, n, d); }                \
    void warpRows##Name##Ref(unsigned t, unsigned n, void* d) { warpRows<Model, WarpForm::Ref>(t, n, d); }             \
    void warpRows##Name##Unscaled(unsigned t, unsigned n, void* d) { warpRows<Model, WarpForm::Unscaled>(t, n, d); }   \
    template void warpRowBand<Model>(const WarpJob&, const LevelMap<Model>&, int, int);

TESSIM_FOR_EACH_WARP_MODEL(TESSIM_WARP_ROWS)
#undef TESSIM_WARP_ROWS

Point2f warpPointTranslate(const Point2f& point, const MatchVector& params)
{
    float x, y;
    TranslateWarp::Warp(params, nullptr)(point.first, point.second, x, y);
    return {x, y};
}

Point2f warpPointTranslateRotate(const Point2f& centre, const Point2f& point, const MatchVector& params)
{
    return centred(centre, point, 1.0, params[2], params);
}

Point2f warpPointTranslateScale(const Point2f& centre, const Point2f& point, const MatchVector& params)
{
    return centred(centre, point, 1.0 + params[2], 0.0, params);
}

Point2f warpPointTranslateRotateScale(const Point2f& centre, const Point2f& point, const MatchVector& params)
{
    return centred(centre, point, 1.0 + params[2], params[3], params);
}

Point2f warpPointAffine(const Point2f& point, const MatchVector& params)
{
    float x, y;
    AffineWarp::Warp(params, nullptr)(point.first, point.second, x, y);
    return {x, y};
}

} // namespace Image
} // namespace Norv
