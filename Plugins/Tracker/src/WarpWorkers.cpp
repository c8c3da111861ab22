#include <Tracker/WarpWorkers.h>

#include "WarpModels.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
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

// Three interleaved channels in and out, eight pixels at a time where none of
// them is on the clamped border; the others one by one. The caller keeps the
// source's offsets within an int.
__attribute__((target("avx2"))) void sampleWide3(const RowGeometry& g, const RunTaps& t, int n, float* out)
{
    const float* const pixels = g.pixels;
    const long stride = g.stride;
    const __m256i lastColumn = _mm256_set1_epi32(g.W - 1), lastRow = _mm256_set1_epi32(g.H - 1);
    const __m256i rowStride = _mm256_set1_epi32(static_cast<int>(stride));
    const long end = static_cast<long>(g.H - 1) * stride + static_cast<long>(g.W) * 3;
    int i = 0;
    for (; i + 8 <= n; i += 8, out += 24) {
        const __m256i ix = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.ix + i));
        const __m256i iy = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.iy + i));
        const __m256i border =
            _mm256_or_si256(_mm256_cmpgt_epi32(_mm256_add_epi32(ix, _mm256_set1_epi32(1)), lastColumn),
                            _mm256_cmpgt_epi32(_mm256_add_epi32(iy, _mm256_set1_epi32(1)), lastRow));
        const __m256i off =
            _mm256_add_epi32(_mm256_mullo_epi32(iy, rowStride), _mm256_add_epi32(ix, _mm256_add_epi32(ix, ix)));
        if (!_mm256_testz_si256(border, border) || !readsInside(off, stride, end)) {
            for (int k = i; k < i + 8; ++k) {
                const float* s0 = pixels + static_cast<long>(t.iy[k]) * stride + static_cast<long>(t.ix[k]) * 3;
                samplePixel(s0, stride, 3, 3, t.ix[k] + 1 < g.W, t.iy[k] + 1 < g.H, t.w00[k], t.w10[k], t.w01[k],
                            t.w11[k], out + 3 * (k - i));
            }
            continue;
        }
        const __m256 w00 = _mm256_loadu_ps(t.w00 + i), w10 = _mm256_loadu_ps(t.w10 + i);
        const __m256 w01 = _mm256_loadu_ps(t.w01 + i), w11 = _mm256_loadu_ps(t.w11 + i);
        innerPixels3(pixels, stride, off, w00, w10, w01, w11, out);
    }
    for (; i < n; ++i, out += 3) {
        const float* s0 = pixels + static_cast<long>(t.iy[i]) * stride + static_cast<long>(t.ix[i]) * 3;
        samplePixel(s0, stride, 3, 3, t.ix[i] + 1 < g.W, t.iy[i] + 1 < g.H, t.w00[i], t.w10[i], t.w01[i], t.w11[i],
                    out);
    }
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

Source3 source3Of(const ImageBuffer<float>& src)
{
    return {src.pixels, src.rowStride,
            static_cast<long>(src.height - 1) * src.rowStride + static_cast<long>(src.width) * 3, src.width,
            src.height};
}

// The translate/rotate warp of three channels, eight pixels at a time from
// position to value: the same operations as the plain path (positions in
// double, rounded to float before the level scale; float taps and weights),
// kept in registers. A block with a pixel on the clamped border, and the
// pixels past the last whole block, go pixel by pixel.
__attribute__((target("avx2"))) void warpRowsTranslateRotateWide3(const WarpJob& job,
                                                                  const LevelMap<TranslateRotateWarp>& map, int first,
                                                                  int last, int every)
{
    const ImageBuffer<float>& src = job.source;
    ImageBuffer<float>& dst = job.destination;
    const TranslateRotateWarp::Warp& w = map.warp();
    const LevelScale* ls = map.levelScale();
    const Source3 source = source3Of(src);
    const __m256 sx = _mm256_set1_ps(ls ? ls->scaleX : 1.0f), ix = _mm256_set1_ps(ls ? ls->invScaleX : 1.0f);
    const __m256 iy = _mm256_set1_ps(ls ? ls->invScaleY : 1.0f);
    const __m256 ox = _mm256_set1_ps(static_cast<float>(job.origin[0]));
    const __m256 oy = _mm256_set1_ps(static_cast<float>(job.origin[1]));
    const __m256 maxU = _mm256_set1_ps(static_cast<float>(src.width - 1));
    const __m256 maxV = _mm256_set1_ps(static_cast<float>(src.height - 1));
    const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
    const __m256d cx = _mm256_set1_pd(w.cx), tx = _mm256_set1_pd(w.tx), ty = _mm256_set1_pd(w.ty);
    const __m256d C = _mm256_set1_pd(w.C), S = _mm256_set1_pd(w.S);
    const __m256i steps = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (int y = first; y < last; y += every) {
        float* out = dst.pixels + static_cast<long>(y) * dst.rowStride;
        // Y as the plain path forms it: scaleY * y in float, then the centre off in double.
        const float Y = ls ? ls->scaleY * static_cast<float>(y) : static_cast<float>(y);
        const double dy = static_cast<double>(Y) - w.cy;
        const __m256d Sdy = _mm256_set1_pd(w.S * dy), Cdy = _mm256_set1_pd(w.C * dy);
        const int width = dst.width;
        for (int x0 = 0; x0 < width; x0 += 8, out += 24) {
            __m256 X = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(x0), steps));
            if (ls)
                X = _mm256_mul_ps(sx, X);
            const __m256d dx0 = _mm256_sub_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(X)), cx);
            const __m256d dx1 = _mm256_sub_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(X, 1)), cx);
            const __m128 px0 = _mm256_cvtpd_ps(_mm256_sub_pd(_mm256_add_pd(tx, _mm256_mul_pd(C, dx0)), Sdy));
            const __m128 px1 = _mm256_cvtpd_ps(_mm256_sub_pd(_mm256_add_pd(tx, _mm256_mul_pd(C, dx1)), Sdy));
            const __m128 py0 = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_add_pd(ty, _mm256_mul_pd(S, dx0)), Cdy));
            const __m128 py1 = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_add_pd(ty, _mm256_mul_pd(S, dx1)), Cdy));
            __m256 u = _mm256_set_m128(px1, px0), v = _mm256_set_m128(py1, py0);
            if (ls) {
                u = _mm256_mul_ps(u, ix);
                v = _mm256_mul_ps(v, iy);
            }
            u = _mm256_sub_ps(u, ox);
            v = _mm256_sub_ps(v, oy);
            // u > 0 ? min(u, W - 1) : 0, a NaN to 0.
            u = _mm256_and_ps(_mm256_cmp_ps(u, zero, _CMP_GT_OQ), _mm256_min_ps(u, maxU));
            v = _mm256_and_ps(_mm256_cmp_ps(v, zero, _CMP_GT_OQ), _mm256_min_ps(v, maxV));
            const __m256i ix0 = _mm256_cvttps_epi32(u), iy0 = _mm256_cvttps_epi32(v);
            const __m256 fx = _mm256_sub_ps(u, _mm256_cvtepi32_ps(ix0)), fy = _mm256_sub_ps(v, _mm256_cvtepi32_ps(iy0));
            const __m256 gx = _mm256_sub_ps(one, fx), gy = _mm256_sub_ps(one, fy);
            sampleBlock3(source, ix0, iy0, _mm256_mul_ps(gx, gy), _mm256_mul_ps(fx, gy), _mm256_mul_ps(gx, fy),
                         _mm256_mul_ps(fx, fy), std::min(8, width - x0), out);
        }
    }
}

// Each product and sum rounded apart, as the plain path rounds them: AVX-512
// brings FMA, which the compiler would otherwise fuse in (here and in the
// eight-pixel samplers inlined below). The conversions' own headers leave a
// lane undefined on purpose; the 256-bit values passed are inlined, never
// passed across objects.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
// The halves of sixteen lanes, and two halves as sixteen.
__attribute__((target("avx512f"))) inline __m256 low(__m512 a) { return _mm512_castps512_ps256(a); }
__attribute__((target("avx512f"))) inline __m256 high(__m512 a)
{
    return _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(a), 1));
}
__attribute__((target("avx512f"))) inline __m512 join(__m256 a, __m256 b)
{
    return _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(a)), _mm256_castps_pd(b), 1));
}

// The same rows sixteen pixels at a time to the taps and weights (the same
// operations, twice as wide), each half then sampled as above.
__attribute__((target("avx512f,avx2"))) void warpRowsTranslateRotateWide3x16(const WarpJob& job,
                                                                             const LevelMap<TranslateRotateWarp>& map,
                                                                             int first, int last, int every)
{
    const ImageBuffer<float>& src = job.source;
    ImageBuffer<float>& dst = job.destination;
    const TranslateRotateWarp::Warp& w = map.warp();
    const LevelScale* ls = map.levelScale();
    const Source3 source = source3Of(src);
    const __m512 sx = _mm512_set1_ps(ls ? ls->scaleX : 1.0f), ix = _mm512_set1_ps(ls ? ls->invScaleX : 1.0f);
    const __m512 iy = _mm512_set1_ps(ls ? ls->invScaleY : 1.0f);
    const __m512 ox = _mm512_set1_ps(static_cast<float>(job.origin[0]));
    const __m512 oy = _mm512_set1_ps(static_cast<float>(job.origin[1]));
    const __m512 maxU = _mm512_set1_ps(static_cast<float>(src.width - 1));
    const __m512 maxV = _mm512_set1_ps(static_cast<float>(src.height - 1));
    const __m512 zero = _mm512_setzero_ps(), one = _mm512_set1_ps(1.0f);
    const __m512d cx = _mm512_set1_pd(w.cx), tx = _mm512_set1_pd(w.tx), ty = _mm512_set1_pd(w.ty);
    const __m512d C = _mm512_set1_pd(w.C), S = _mm512_set1_pd(w.S);
    const __m512i steps = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    for (int y = first; y < last; y += every) {
        float* out = dst.pixels + static_cast<long>(y) * dst.rowStride;
        const float Y = ls ? ls->scaleY * static_cast<float>(y) : static_cast<float>(y);
        const double dy = static_cast<double>(Y) - w.cy;
        const __m512d Sdy = _mm512_set1_pd(w.S * dy), Cdy = _mm512_set1_pd(w.C * dy);
        const int width = dst.width;
        for (int x0 = 0; x0 < width; x0 += 16, out += 48) {
            __m512 X = _mm512_cvtepi32_ps(_mm512_add_epi32(_mm512_set1_epi32(x0), steps));
            if (ls)
                X = _mm512_mul_ps(sx, X);
            const __m512d dx0 = _mm512_sub_pd(_mm512_cvtps_pd(low(X)), cx);
            const __m512d dx1 = _mm512_sub_pd(_mm512_cvtps_pd(high(X)), cx);
            __m512 u = join(_mm512_cvtpd_ps(_mm512_sub_pd(_mm512_add_pd(tx, _mm512_mul_pd(C, dx0)), Sdy)),
                            _mm512_cvtpd_ps(_mm512_sub_pd(_mm512_add_pd(tx, _mm512_mul_pd(C, dx1)), Sdy)));
            __m512 v = join(_mm512_cvtpd_ps(_mm512_add_pd(_mm512_add_pd(ty, _mm512_mul_pd(S, dx0)), Cdy)),
                            _mm512_cvtpd_ps(_mm512_add_pd(_mm512_add_pd(ty, _mm512_mul_pd(S, dx1)), Cdy)));
            if (ls) {
                u = _mm512_mul_ps(u, ix);
                v = _mm512_mul_ps(v, iy);
            }
            u = _mm512_sub_ps(u, ox);
            v = _mm512_sub_ps(v, oy);
            // u > 0 ? min(u, W - 1) : 0, a NaN to 0.
            u = _mm512_maskz_min_ps(_mm512_cmp_ps_mask(u, zero, _CMP_GT_OQ), u, maxU);
            v = _mm512_maskz_min_ps(_mm512_cmp_ps_mask(v, zero, _CMP_GT_OQ), v, maxV);
            const __m512i ix0 = _mm512_cvttps_epi32(u), iy0 = _mm512_cvttps_epi32(v);
            const __m512 fx = _mm512_sub_ps(u, _mm512_cvtepi32_ps(ix0)), fy = _mm512_sub_ps(v, _mm512_cvtepi32_ps(iy0));
            const __m512 gx = _mm512_sub_ps(one, fx), gy = _mm512_sub_ps(one, fy);
            const __m512 w00 = _mm512_mul_ps(gx, gy), w10 = _mm512_mul_ps(fx, gy);
            const __m512 w01 = _mm512_mul_ps(gx, fy), w11 = _mm512_mul_ps(fx, fy);
            sampleBlock3(source, _mm512_castsi512_si256(ix0), _mm512_castsi512_si256(iy0), low(w00), low(w10), low(w01),
                         low(w11), std::min(8, width - x0), out);
            if (x0 + 8 < width)
                sampleBlock3(source, _mm512_extracti64x4_epi64(ix0, 1), _mm512_extracti64x4_epi64(iy0, 1), high(w00),
                             high(w10), high(w01), high(w11), std::min(8, width - x0 - 8), out + 24);
        }
    }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif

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
