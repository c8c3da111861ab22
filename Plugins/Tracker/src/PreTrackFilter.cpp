/*
 * Fills a float buffer from an image source and applies the chosen filter before tracking. A
 * filter needs neighbours beyond the requested rectangle, so the fill is grown by a margin,
 * filtered, and cut back to size. With luminance compensation the filters work on gradients
 * instead of the pixels, which doubles the channels and costs one more pixel of margin. Clamping
 * comes last and applies only to images without that compensation.
 */
#include <Tracker/PreTrackFilter.h>

#include <Tracker/MedianFilter.h>

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Norv {
namespace Image {

namespace {

// A bell-shaped kernel of 15 taps, divided by their sum so that flat areas keep their value. The
// outermost taps are about 0.0044 of the middle one. The flag only decides whether it lies along a
// row or a column.
FilterKernel makeAdjustContrastKernel(bool row)
{
    float taps[15];
    float sum = 0;
    for (int k = -7; k <= 7; ++k) {
        taps[k + 7] = std::exp(-0.110553145f * static_cast<float>(k * k));
        sum += taps[k + 7];
    }
    FilterKernel kernel(row ? 1 : 15, row ? 15 : 1);
    for (int k = 0; k < 15; ++k)
        kernel(row ? 0 : k, row ? k : 0) = taps[k] / sum;
    return kernel;
}

// The difference of the two neighbours, not halved: a ramp of 0.1 per pixel gives a magnitude of
// 0.2.
FilterKernel makeGradientKernel(bool row)
{
    FilterKernel kernel(row ? 1 : 3, row ? 3 : 1);
    kernel(0, 0) = -1.f;
    kernel(row ? 0 : 1, row ? 1 : 0) = 0.f;
    kernel(row ? 0 : 2, row ? 2 : 0) = 1.f;
    return kernel;
}

// The fill of the rectangle grown by margin on every side.
void fillWithMargin(ImageBuffer<float>& buffer, Iop* source, int x0, int x1, int y0, int y1, int margin,
                    const ChannelSet& channels, bool noValidate)
{
    buffer.FillBuffer(source, x0 - margin, x1 + margin, y0 - margin, y1 + margin, channels, false, noValidate);
}

// The interior of buffer without margin pixels on every side.
void cutMargin(const ImageBuffer<float>& buffer, int margin, ImageBuffer<float>& out)
{
    // The casts to short limit the margin and the remaining size to 32767.
    buffer.extractRegion(static_cast<short>(margin), static_cast<short>(margin),
                         static_cast<short>(buffer.width - 2 * margin), static_cast<short>(buffer.height - 2 * margin),
                         out);
}

// a = the fill grown by margin, or its gradients with luminance compensation.
void fillOrGradients(ImageBuffer<float>& a, Iop* source, int x0, int x1, int y0, int y1, int margin,
                     const ChannelSet& channels, bool luminance, bool noValidate)
{
    if (!luminance) {
        fillWithMargin(a, source, x0, x1, y0, y1, margin, channels, noValidate);
        return;
    }
    ImageBuffer<float> tmp;
    fillWithMargin(tmp, source, x0, x1, y0, y1, margin, channels, noValidate);
    gradientFilter(tmp, a);
}

// Each value as std::min(1, std::max(0, v)) gives it (not a number is 0),
// four at a time: max and min with the value first pick it only when it is
// above 0 and below 1, as those do.
void clampToUnit(float* v, long n)
{
    // Shared by both loops: the second handles the up to three values left over, or all of them
    // without SSE2.
    long i = 0;
#if defined(__SSE2__)
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.f);
    for (; i + 4 <= n; i += 4)
        _mm_storeu_ps(v + i, _mm_min_ps(_mm_max_ps(_mm_loadu_ps(v + i), zero), one));
#endif
    for (; i < n; ++i)
        v[i] = std::min(1.f, std::max(0.f, v[i]));
}

} // namespace

const FilterKernel& adjustContrastRowKernel()
{
    // Built on the first call and kept, so the returned reference stays valid for later callers.
    static const FilterKernel kernel = makeAdjustContrastKernel(true);
    return kernel;
}

const FilterKernel& adjustContrastColumnKernel()
{
    static const FilterKernel kernel = makeAdjustContrastKernel(false);
    return kernel;
}

// Writes the horizontal and vertical gradients side by side: input channel c goes to 2 * c and 2 *
// c + 1, so 3 channels become 6.
void gradientFilter(const ImageBuffer<float>& in, ImageBuffer<float>& out)
{
    static const FilterKernel rowKernel = makeGradientKernel(true);
    static const FilterKernel columnKernel = makeGradientKernel(false);
    ImageBuffer<float> dx, dy;
    convolveImageParallel(in, rowKernel, dx);
    convolveImageParallel(in, columnKernel, dy);
    out.allocate(in.width, in.height, in.depth * 2);
    // The origin and full size are carried over, so the result still knows its place in the frame.
    out.originX = in.originX;
    out.originY = in.originY;
    out.fullWidth = in.fullWidth;
    out.fullHeight = in.fullHeight;
    if (!out.pixels)
        return;
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x)
            for (int c = 0; c < in.depth; ++c) {
                out.at(x, y, 2 * c) = dx.at(x, y, c);
                out.at(x, y, 2 * c + 1) = dy.at(x, y, c);
            }
}

// Without a source, out is left as it was.
void fillFilteredBuffer(ImageBuffer<float>& out, Iop* source, int x0, int x1, int y0, int y1,
                        const ChannelSet& channels, int filter, bool luminance, bool clamp, bool noValidate)
{
    if (!source)
        return;
    ImageBuffer<float> a, b;
    if (filter == PreTrackAdjustContrast) {
        // 15 taps reach 7 pixels to each side, and the gradient needs one more.
        const int m = luminance ? 8 : 7;
        fillOrGradients(a, source, x0, x1, y0, y1, m, channels, luminance, noValidate);
        // The fifth root lifts dark values, 0.00032 to 0.2. Negative values, and so negative
        // gradients, become 0 first, because pow would give not a number for them.
        for (long i = 0; i < a.elementCount(); ++i)
            a.pixels[i] = std::pow(std::max(0.f, a.pixels[i]), 0.2f);
        // Two passes of 15 taps do the work of a 15 by 15 kernel. The second writes back into a,
        // so the result is cut from there.
        convolveImageParallel(a, adjustContrastRowKernel(), b);
        convolveImageParallel(b, adjustContrastColumnKernel(), a);
        cutMargin(a, m, out);
    } else if (filter == PreTrackMedian) {
        // One pixel for the median's neighbourhood and one for the gradient.
        const int m = luminance ? 2 : 1;
        fillOrGradients(a, source, x0, x1, y0, y1, m, channels, luminance, noValidate);
        medianFilter9(a, b, -1);
        cutMargin(b, m, out);
    } else if (luminance) {
        fillOrGradients(a, source, x0, x1, y0, y1, 1, channels, true, noValidate);
        cutMargin(a, 1, out);
        return;
    } else {
        fillWithMargin(out, source, x0, x1, y0, y1, 0, channels, noValidate);
    }
    // Gradients can be negative, and a clamp would erase those.
    if (!luminance && clamp)
        clampToUnit(out.pixels, out.elementCount());
}

} // namespace Image
} // namespace Norv
