#include <Tracker/WarpWorkers.h>

#include "WarpModels.h"

#include <algorithm>
#include <cmath>

namespace Norv {
namespace Image {

namespace {

enum class Form { Level, Ref, Unscaled };

// Rows of the warp with C channels (0: as many as the job has); a known count
// lets the compiler unroll the channel loop, the sums are the same.
template <class M, int C>
void warpRowsWith(const WarpJob& job, const LevelMap<M>& map, int channelCount, unsigned threadIndex,
                  unsigned threadCount)
{
    const ImageBuffer<float>& src = job.source;
    ImageBuffer<float>& dst = job.destination;
    const int channels = C > 0 ? C : channelCount;
    const int W = src.width, H = src.height;
    const float ox = static_cast<float>(job.origin[0]), oy = static_cast<float>(job.origin[1]);
    const float maxU = static_cast<float>(W - 1), maxV = static_cast<float>(H - 1);
    const int step = src.depth;
    for (int y = static_cast<int>(threadIndex); y < dst.height; y += static_cast<int>(threadCount)) {
        float* out = dst.pixels + static_cast<long>(y) * dst.rowStride;
        for (int x = 0; x < dst.width; ++x, out += dst.depth) {
            float u, v;
            map(static_cast<float>(x), static_cast<float>(y), u, v);
            u -= ox;
            v -= oy;
            u = u > 0 ? std::min(u, maxU) : 0.0f;
            v = v > 0 ? std::min(v, maxV) : 0.0f;
            // u and v are now finite and not negative, where truncation is floor.
            const int ix = static_cast<int>(u), iy = static_cast<int>(v);
            const double fx = u - static_cast<double>(ix), fy = v - static_cast<double>(iy);
            const double w00 = (1 - fx) * (1 - fy), w10 = fx * (1 - fy), w01 = (1 - fx) * fy, w11 = fx * fy;
            // Taps in column W or row H (clamped borders, weight 0) are not read.
            const bool right = ix + 1 < W, down = iy + 1 < H;
            const float* s0 = src.pixels + static_cast<long>(iy) * src.rowStride + static_cast<long>(ix) * step;
            const float* s1 = down ? s0 + src.rowStride : s0;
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

template <class M, Form F> void warpRows(unsigned threadIndex, unsigned threadCount, void* data)
{
    const WarpJob& job = *static_cast<const WarpJob*>(data);
    const ImageBuffer<float>& src = job.source;
    const ImageBuffer<float>& dst = job.destination;
    const LevelScale* ls = nullptr;
    const void* centre = nullptr;
    if (F == Form::Level)
        ls = static_cast<const LevelScale*>(job.scaleSlot);
    else if (F == Form::Ref)
        ls = *static_cast<const LevelScale* const*>(job.scaleSlot);
    else
        centre = job.scaleSlot;
    // Never more channels than the destination holds, whatever the source has.
    const int channels = std::min(src.depth, dst.depth);
    if (channels <= 0 || src.width <= 0 || src.height <= 0)
        return;
    const LevelMap<M> map(job.params, centre, ls);
    if (channels == 3)
        warpRowsWith<M, 3>(job, map, channels, threadIndex, threadCount);
    else if (channels == 1)
        warpRowsWith<M, 1>(job, map, channels, threadIndex, threadCount);
    else
        warpRowsWith<M, 0>(job, map, channels, threadIndex, threadCount);
}

Point2f centred(const Point2f& c, const Point2f& q, double k, double angle, const MatchVector& p)
{
    const double dx = static_cast<double>(q.first) - c.first, dy = static_cast<double>(q.second) - c.second;
    const double C = std::cos(angle), S = std::sin(angle);
    return {static_cast<float>(c.first + p[0] + k * (C * dx - S * dy)),
            static_cast<float>(c.second + p[1] + k * (S * dx + C * dy))};
}

} // namespace

#define TESSIM_WARP_ROWS(Name, Model)                                                                                  \
    void warpRows##Name(unsigned t, unsigned n, void* d) { warpRows<Model, Form::Level>(t, n, d); }                    \
    void warpRows##Name##Ref(unsigned t, unsigned n, void* d) { warpRows<Model, Form::Ref>(t, n, d); }                 \
    void warpRows##Name##Unscaled(unsigned t, unsigned n, void* d) { warpRows<Model, Form::Unscaled>(t, n, d); }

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
