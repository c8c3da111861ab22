#include <Tracker/ImageGradients.h>

#include <algorithm>
#include <initializer_list>

namespace Norv {
namespace Image {

namespace {

struct Smoothing {
    const ImageBuffer<float>& I;
    float a, b, inv;
    int c = 0;
    float at(int x, int y) const { return I.at(std::clamp(x, 0, I.width - 1), std::clamp(y, 0, I.height - 1), c); }
    // Column x smoothed across rows (for the x difference), row y across columns.
    float sx(int x, int y) const { return ((at(x, y - 1) + at(x, y + 1)) * b + at(x, y) * a) * inv; }
    float sy(int x, int y) const { return ((at(x - 1, y) + at(x + 1, y)) * b + at(x, y) * a) * inv; }
};

void sizeLike(const ImageBuffer<float>& src, ImageBuffer<float>& out)
{
    if (!out.sameDimensions(src))
        out.allocate(src.width, src.height, src.depth);
}

} // namespace

// Sizes the outputs like src and calls fn(S, x, y) for every channel and pixel.
template <class Fn>
void forEachSmoothed(const ImageBuffer<float>& src, std::initializer_list<ImageBuffer<float>*> outputs, float a,
                     float b, Fn fn)
{
    for (ImageBuffer<float>* out : outputs)
        sizeLike(src, *out);
    Smoothing S{src, a, b, 1.f / (a + 2 * b)};
    for (S.c = 0; S.c < src.depth; ++S.c)
        for (int y = 0; y < src.height; ++y)
            for (int x = 0; x < src.width; ++x)
                fn(S, x, y);
}

void computeImageGradients(const ImageBuffer<float>& src, ImageBuffer<float>& gx, ImageBuffer<float>& gy, float a,
                           float b)
{
    const int W = src.width, H = src.height;
    forEachSmoothed(src, {&gx, &gy}, a, b, [&](const Smoothing& S, int x, int y) {
        // A one-pixel-wide (or high) image has no difference across it: 0
        // there, never what the buffer held before (a one-pixel pattern).
        float dx = 0, dy = 0;
        if (W >= 2)
            dx = x == 0       ? S.sx(1, y) - S.at(0, y)
                 : x == W - 1 ? S.at(W - 1, y) - S.sx(W - 2, y)
                              : 0.5f * (S.sx(x + 1, y) - S.sx(x - 1, y));
        if (H >= 2)
            dy = y < H - 1 ? 0.5f * (S.sy(x, y + 1) - S.sy(x, std::max(y - 1, 0))) : S.at(x, H - 1) - S.sy(x, H - 2);
        gx.at(x, y, S.c) = dx;
        gy.at(x, y, S.c) = dy;
    });
}

void computeOneSidedDifferences(const ImageBuffer<float>& src, ImageBuffer<float>& dxForward,
                                ImageBuffer<float>& dxBackward, ImageBuffer<float>& dyForward,
                                ImageBuffer<float>& dyBackward, float a, float b)
{
    const int W = src.width, H = src.height;
    forEachSmoothed(src, {&dxForward, &dxBackward, &dyForward, &dyBackward}, a, b,
                    [&](const Smoothing& S, int x, int y) {
                        const float I = S.at(x, y);
                        const bool across = W >= 2, down = H >= 2; // else no difference: 0
                        dxForward.at(x, y, S.c) = !across ? 0 : x < W - 1 ? S.sx(x + 1, y) - I : I - S.sx(x - 1, y);
                        dxBackward.at(x, y, S.c) = !across ? 0 : x > 0 ? I - S.sx(x - 1, y) : S.sx(1, y) - I;
                        dyForward.at(x, y, S.c) = !down ? 0 : y < H - 1 ? S.sy(x, y + 1) - I : I - S.sy(x, y - 1);
                        dyBackward.at(x, y, S.c) = !down ? 0 : I - S.sy(x, y - 1); // row -1 repeats row 0
                    });
}

} // namespace Image
} // namespace Norv
