#pragma once

// Filters of the map warps and the lat-long rotation: all channels of one
// position at once, texel reads clamped to the source's edges. Pixel
// centres lie at integer positions.

#include <cmath>

#include "Qir/CpuKernel.h"
#include "Base/qnAngles.h"

namespace Qir {
namespace ImageProjection {
namespace Sampling {

using View = Cpu::View<float>;

// The weighted sum over the sum of weights; 0 when the weights cancel.
inline float resolveWeighted(float sum, float weights) { return weights == 0.f ? 0.f : sum / weights; }

// The open interval (below, above) of the positions whose truncation
// toward zero lies in [lo, hi); NaN lies in none.
struct TruncationWindow {
    float below, above;
    TruncationWindow(int lo, int hi)
        : below(lo <= 0 ? static_cast<float>(lo) - 1.f : std::nextafter(static_cast<float>(lo), -HUGE_VALF)),
          above(hi > 0 ? static_cast<float>(hi) : std::nextafter(static_cast<float>(hi) - 1.f, HUGE_VALF))
    {}
    bool contains(float s) const { return s > below && s < above; }
};

inline void bilinear(const View& v, float sx, float sy, int n, float* out)
{
    const float fx = std::floor(sx), fy = std::floor(sy);
    const float tx = sx - fx, ty = sy - fy;
    const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
    const int xa = v.clampX(ix), xb = v.clampX(ix + 1), ya = v.clampY(iy), yb = v.clampY(iy + 1);
    for (int c = 0; c < n; ++c) {
        const float* r0 = v.row(ya, c);
        const float* r1 = v.row(yb, c);
        const float lo = r0[xa] + (r0[xb] - r0[xa]) * tx;
        const float hi = r1[xa] + (r1[xb] - r1[xa]) * tx;
        out[c] = lo + (hi - lo) * ty;
    }
}

// Catmull-Rom weights of the taps -1, 0, 1, 2 at fraction t.
inline void catmullRom(float t, float w[4])
{
    const float t2 = t * t, t3 = t2 * t;
    w[0] = 0.5f * (-t + 2.f * t2 - t3);
    w[1] = 0.5f * (2.f - 5.f * t2 + 3.f * t3);
    w[2] = 0.5f * (t + 4.f * t2 - 3.f * t3);
    w[3] = 0.5f * (-t2 + t3);
}

inline void bicubic(const View& v, float sx, float sy, int n, float* out)
{
    const float fx = std::floor(sx), fy = std::floor(sy);
    const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
    float wx[4], wy[4];
    catmullRom(sx - fx, wx);
    catmullRom(sy - fy, wy);
    if (ix - 1 >= v.x0 && ix + 2 < v.x1 && iy - 1 >= v.y0 && iy + 2 < v.y1) {
        // Inside: the taps of a row are contiguous.
        for (int c = 0; c < n; ++c) {
            float acc = 0.f;
            for (int j = 0; j < 4; ++j) {
                const float* r = v.row(iy - 1 + j, c) + (ix - 1);
                acc += wy[j] * (wx[0] * r[0] + wx[1] * r[1] + wx[2] * r[2] + wx[3] * r[3]);
            }
            out[c] = acc;
        }
        return;
    }
    int xs[4], ys[4];
    for (int i = 0; i < 4; ++i) {
        xs[i] = v.clampX(ix - 1 + i);
        ys[i] = v.clampY(iy - 1 + i);
    }
    for (int c = 0; c < n; ++c) {
        float acc = 0.f;
        for (int j = 0; j < 4; ++j) {
            const float* r = v.row(ys[j], c);
            acc += wy[j] * (wx[0] * r[xs[0]] + wx[1] * r[xs[1]] + wx[2] * r[xs[2]] + wx[3] * r[xs[3]]);
        }
        out[c] = acc;
    }
}

inline float sinc(float u)
{
    if (std::fabs(u) <= 1e-6f)
        return 1.f;
    const float a = Quennel::Base::kPiF * u;
    return std::sin(a) / a;
}

// Lanczos weight of offset d (radius 3), 0 beyond the radius.
inline float lanczos3(float d) { return std::fabs(d) <= 3.f ? sinc(d) * sinc(d / 3.f) : 0.f; }

inline void windowedSinc(const View& v, float sx, float sy, int n, float* out)
{
    const float fx = std::floor(sx), fy = std::floor(sy);
    const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
    float wx[7], wy[7];
    int xs[7], ys[7];
    float sumX = 0.f, sumY = 0.f;
    for (int i = 0; i < 7; ++i) {
        wx[i] = lanczos3(sx - static_cast<float>(ix - 3 + i));
        wy[i] = lanczos3(sy - static_cast<float>(iy - 3 + i));
        sumX += wx[i];
        sumY += wy[i];
        xs[i] = v.clampX(ix - 3 + i);
        ys[i] = v.clampY(iy - 3 + i);
    }
    for (int c = 0; c < n; ++c) {
        float acc = 0.f;
        for (int j = 0; j < 7; ++j) {
            const float* r = v.row(ys[j], c);
            float row = 0.f;
            for (int i = 0; i < 7; ++i)
                row += wx[i] * r[xs[i]];
            acc += wy[j] * row;
        }
        out[c] = resolveWeighted(acc, sumX * sumY);
    }
}

// Filter type 0, 1 or 2; anything else gives 0.
inline void sample(int filter, const View& v, float sx, float sy, int n, float* out)
{
    switch (filter) {
    case 0:
        bilinear(v, sx, sy, n, out);
        break;
    case 1:
        bicubic(v, sx, sy, n, out);
        break;
    case 2:
        windowedSinc(v, sx, sy, n, out);
        break;
    default:
        for (int c = 0; c < n; ++c)
            out[c] = 0.f;
    }
}

// The extent that normalises a size: W - 1, and 1 for a size of one pixel
// (which would otherwise divide by zero).
inline float extent(float size) { return size > 1.f ? size - 1.f : 1.f; }

} // namespace Sampling
} // namespace ImageProjection
} // namespace Qir
