#include <Tracker/WarpWorkers.h>

#include "WarpModels.h"

#include <algorithm>
#include <cmath>

namespace Norv {
namespace Image {

namespace {

// A row is resampled in runs of pixels: first the positions, clamps, taps and
// weights of the whole run (plain arithmetic over arrays, which the compiler
// vectorises), then the reads. Each value is computed as it would be pixel by
// pixel, so the result is the same bit for bit.
constexpr int kRun = 64;

struct RunTaps {
    float u[kRun], v[kRun];
    int ix[kRun], iy[kRun];
    double w00[kRun], w10[kRun], w01[kRun], w11[kRun];
};

// Clamped positions of n pixels, their top-left taps and their four weights.
inline void tapsOf(RunTaps& t, int n, float ox, float oy, float maxU, float maxV)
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
    for (int i = 0; i < n; ++i) {
        const double fx = t.u[i] - static_cast<double>(t.ix[i]), fy = t.v[i] - static_cast<double>(t.iy[i]);
        t.w00[i] = (1 - fx) * (1 - fy);
        t.w10[i] = fx * (1 - fy);
        t.w01[i] = (1 - fx) * fy;
        t.w11[i] = fx * fy;
    }
}

// Rows of the warp with C channels (0: as many as the job has); a known count
// lets the compiler unroll the channel loop, the sums are the same.
template <class M, int C>
void warpRowsWith(const WarpJob& job, const LevelMap<M>& map, int channelCount, int first, int last, int every)
{
    const ImageBuffer<float>& src = job.source;
    ImageBuffer<float>& dst = job.destination;
    const int channels = C > 0 ? C : channelCount;
    const int W = src.width, H = src.height;
    const float ox = static_cast<float>(job.origin[0]), oy = static_cast<float>(job.origin[1]);
    const float maxU = static_cast<float>(W - 1), maxV = static_cast<float>(H - 1);
    const int step = src.depth;
    const long stride = src.rowStride;
    RunTaps t;
    for (int y = first; y < last; y += every) {
        float* out = dst.pixels + static_cast<long>(y) * dst.rowStride;
        for (int x0 = 0; x0 < dst.width; x0 += kRun) {
            const int n = std::min(kRun, dst.width - x0);
            map.row(x0, n, static_cast<float>(y), t.u, t.v);
            tapsOf(t, n, ox, oy, maxU, maxV);
            for (int i = 0; i < n; ++i, out += dst.depth) {
                const int ix = t.ix[i], iy = t.iy[i];
                const double w00 = t.w00[i], w10 = t.w10[i], w01 = t.w01[i], w11 = t.w11[i];
                // Taps in column W or row H (clamped borders, weight 0) are not read.
                const bool right = ix + 1 < W, down = iy + 1 < H;
                const float* s0 = src.pixels + static_cast<long>(iy) * stride + static_cast<long>(ix) * step;
                const float* s1 = down ? s0 + stride : s0;
                // Each channel starts at 0 and takes the taps in order, each rounded to float.
                if (right && down) {
                    for (int c = 0; c < channels; ++c) {
                        float sum = 0.0f;
                        sum += static_cast<float>(s0[c] * w00);
                        sum += static_cast<float>(s0[step + c] * w10);
                        sum += static_cast<float>(s1[c] * w01);
                        sum += static_cast<float>(s1[step + c] * w11);
                        out[c] = sum;
                    }
                } else {
                    for (int c = 0; c < channels; ++c) {
                        float sum = 0.0f;
                        sum += static_cast<float>(s0[c] * w00);
                        if (right)
                            sum += static_cast<float>(s0[step + c] * w10);
                        if (down)
                            sum += static_cast<float>(s1[c] * w01);
                        if (right && down)
                            sum += static_cast<float>(s1[step + c] * w11);
                        out[c] = sum;
                    }
                }
            }
        }
    }
}

// Rows first, first + every, ... below last of the job's destination.
template <class M, WarpForm F> void warpRowsOf(const WarpJob& job, int first, int last, int every)
{
    const ImageBuffer<float>& src = job.source;
    const ImageBuffer<float>& dst = job.destination;
    const LevelScale* ls = nullptr;
    const void* centre = nullptr;
    if (F == WarpForm::Level)
        ls = static_cast<const LevelScale*>(job.scaleSlot);
    else if (F == WarpForm::Ref)
        ls = *static_cast<const LevelScale* const*>(job.scaleSlot);
    else
        centre = job.scaleSlot;
    // Never more channels than the destination holds, whatever the source has.
    const int channels = std::min(src.depth, dst.depth);
    if (channels <= 0 || src.width <= 0 || src.height <= 0)
        return;
    last = std::min(last, dst.height);
    const LevelMap<M> map(job.params, centre, ls);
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

template <class M, WarpForm F> void warpRowBand(const WarpJob& job, int first, int last)
{
    warpRowsOf<M, F>(job, std::max(first, 0), last, 1);
}

#define TESSIM_WARP_ROWS(Name, Model)                                                                                  \
    void warpRows##Name(unsigned t, unsigned n, void* d) { warpRows<Model, WarpForm::Level>(t, n, d); }                \
    void warpRows##Name##Ref(unsigned t, unsigned n, void* d) { warpRows<Model, WarpForm::Ref>(t, n, d); }             \
    void warpRows##Name##Unscaled(unsigned t, unsigned n, void* d) { warpRows<Model, WarpForm::Unscaled>(t, n, d); }   \
    template void warpRowBand<Model, WarpForm::Level>(const WarpJob&, int, int);                                       \
    template void warpRowBand<Model, WarpForm::Ref>(const WarpJob&, int, int);                                         \
    template void warpRowBand<Model, WarpForm::Unscaled>(const WarpJob&, int, int);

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
