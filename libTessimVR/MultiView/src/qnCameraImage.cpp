/*
 * Builds a camera's working images: a reduced grey image, its Sobel gradient and, for mip-mapped
 * input, pyramids of both. setImage sizes the image to the analysis scale, resamples the input,
 * blurs it if asked and then takes the gradient, so the gradient reflects the blur. The blur and
 * erosion processors work in two passes through a scratch texture, with setup before the passes
 * and clean-up after them. A mask can later be resized and multiplied into the gradient.
 */
#include "qnCameraImage.h"

#include "Base/qnAngles.h"
#include "libTessimVR/MultiView/qnCamera.h"

#include <libTessimVR/Base/qnImageResizerProc.h>
#include <libTessimVR/Base/qnMoveSampler.h>

#include <algorithm>
#include <cmath>

namespace Quennel {
namespace MultiView {

namespace {

// Copies the axes but allocates nothing. Sharing the index space lets one pair of processing
// coordinates address both textures.
template <class T, class U> void takeIndexSpace(T& to, const U& from)
{
    to.releaseData();
    to.x = from.x;
    to.y = from.y;
}

// Sobel at (x, y) of the input, read by processing coordinates.
inline KvVec2 sobel(const QnTexture<float>& I, int x, int y)
{
    auto v = [&](int a, int b) { return *I.processingPixel(a, b); };
    // The weights are not normalised: a ramp rising by 1 per pixel gives 2 + 4 + 2 = 8. All
    // neighbours around the pixel must exist.
    const float gx =
        v(x + 1, y - 1) - v(x - 1, y - 1) + 2.0f * (v(x + 1, y) - v(x - 1, y)) + v(x + 1, y + 1) - v(x - 1, y + 1);
    const float gy =
        v(x - 1, y + 1) - v(x - 1, y - 1) + 2.0f * (v(x, y + 1) - v(x, y - 1)) + v(x + 1, y + 1) - v(x + 1, y - 1);
    return KvVec2(gx, gy);
}

} // namespace

// Returns an angle from -pi to pi using a rational approximation in place of the exact arctangent.
float fastAtan2(float y, float x)
{
    // halfPi is the float just below pi/2 (not kHalfPiF): the angles this fast arctangent
    // gives are pinned to it.
    const float pi = Quennel::Base::kPiF, halfPi = 1.5707963f;
    if (x == 0.0f)
        return y > 0.0f ? halfPi : (y == 0.0f ? 0.0f : -halfPi);
    const float t = y / x;
    // Shallow slopes use t directly. For y = 1, x = 2 this gives 0.5 / 1.07 = 0.467, where the
    // exact angle is 0.464. A negative x needs half a turn added or taken off.
    if (std::fabs(t) < 1.0f) {
        const float a = t / (1.0f + 0.28f * t * t);
        if (x < 0.0f)
            return y < 0.0f ? a - pi : a + pi;
        return a;
    }
    // Steep slopes use the complement, which lies between 0 and pi, so a negative y takes off pi.
    // For y = -1, x = 1 it is 2.352 - 3.142 = -0.789.
    const float a = halfPi - t / (t * t + 0.28f);
    return y < 0.0f ? a - pi : a;
}

// ---- blur ----

void CameraGaussianBlur::buildKernel()
{
    // The kernel reaches two sigma to each side: sigma 0.6 gives r = 2 and five weights.
    const int r = static_cast<int>(std::ceil(2.0f * sigma));
    kernel.resize(static_cast<std::size_t>(2 * r + 1));
    float sum = 0.0f;
    for (int i = 0; i <= 2 * r; ++i) {
        const double v = i - r;
        kernel[static_cast<std::size_t>(i)] =
            static_cast<float>(std::exp(-v * v / (2.0 * static_cast<double>(sigma) * static_cast<double>(sigma))));
        sum += kernel[static_cast<std::size_t>(i)];
    }
    for (float& k : kernel)
        k /= sum;
}

void CameraGaussianBlur::onSetup()
{
    // Written as a negation so that NaN also ends up here. One pass is still set, and processRows
    // does nothing in it.
    if (!(sigma > 0.0f)) {
        setNumPasses(1);
        return;
    }
    takeIndexSpace(scratch, *input);
    scratch.allocate();
    scratch.borderValue = input->borderValue;
    buildKernel();
    setNumPasses(2);
}

void CameraGaussianBlur::processRows()
{
    if (!(sigma > 0.0f))
        return;
    // The second pass writes back into the input and reads rows beyond the thread's own, so the
    // first pass must be complete for all rows before it starts.
    if (getCurrentPass() == 0)
        blurHorizontal(*input, scratch);
    else
        blurVertical(scratch, *input);
}

void CameraGaussianBlur::blurHorizontal(const QnTexture<float>& source, QnTexture<float>& target)
{
    int x0, y0, x1, y1;
    getThreadBox(x0, y0, x1, y1);
    const int r = static_cast<int>(kernel.size() / 2);
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            float v = 0.0f, w = 0.0f;
            // Taps outside the thread box are dropped, and dividing by the weight actually used
            // keeps the brightness even at the sides. At x0 with r = 2 only d = 0 to 2 remain.
            for (int d = std::max(-r, x0 - x); d <= std::min(r, x1 - 1 - x); ++d) {
                const float t = kernel[static_cast<std::size_t>(d + r)];
                v += *source.processingPixel(x + d, y) * t;
                w += t;
            }
            *target.processingPixel(x, y) = v / w;
        }
}

void CameraGaussianBlur::blurVertical(const QnTexture<float>& source, QnTexture<float>& target)
{
    int x0, y0, x1, y1, wx0, wx1, wy0, wy1;
    getThreadBox(x0, y0, x1, y1);
    // The argument order differs from getThreadBox: here both x bounds come first, then both y
    // bounds.
    getBounds(wx0, wx1, wy0, wy1);
    const int r = static_cast<int>(kernel.size() / 2);
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            float v = 0.0f, w = 0.0f;
            // Clipped to the full bounds rather than the thread box, since the rows just above and
            // below may belong to another thread.
            for (int d = std::max(-r, wy0 - y); d <= std::min(r, wy1 - 1 - y); ++d) {
                const float t = kernel[static_cast<std::size_t>(d + r)];
                v += *source.processingPixel(x, y + d) * t;
                w += t;
            }
            *target.processingPixel(x, y) = v / w;
        }
}

void CameraGaussianBlur::onFinish()
{
    scratch.releaseData();
    // The sizes are cleared too, so the scratch texture does not describe pixels it no longer has.
    scratch.x.size = scratch.y.size = 0;
}

// ---- erosion ----

void CameraErodeProc::onSetup()
{
    if (!(radius > 0.0f)) {
        setNumPasses(1);
        return;
    }
    takeIndexSpace(scratch, *input);
    scratch.allocate();
    scratch.borderValue = input->borderValue;
    setNumPasses(2);
}

// Both passes read the input and write to scratch, the second only clearing pixels the first left
// set. A pixel survives if its row segment and its column segment hold no zero, so the shape is a
// plus sign and diagonal zeros do not erode.
void CameraErodeProc::processRows()
{
    if (!(radius > 0.0f))
        return;
    if (getCurrentPass() == 0)
        erodeHorizontal(*input, scratch);
    else
        erodeVertical(*input, scratch);
}

void CameraErodeProc::erodeHorizontal(const QnTexture<float>& source, QnTexture<float>& target)
{
    int x0, y0, x1, y1;
    getThreadBox(x0, y0, x1, y1);
    // The radius is rounded: 1.5 reaches 2 pixels, while 0.3 reaches none and tests only the pixel
    // itself.
    const int r = static_cast<int>(radius + 0.5f);
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            // The result is strictly 1 or 0, so soft mask values become 1 where they survive.
            float v = 1.0f;
            for (int m = std::max(-r, x0 - x); m <= std::min(r, x1 - 1 - x); ++m)
                if (*source.processingPixel(x + m, y) <= 0.0f) {
                    v = 0.0f;
                    break;
                }
            *target.processingPixel(x, y) = v;
        }
}

void CameraErodeProc::erodeVertical(const QnTexture<float>& source, QnTexture<float>& target)
{
    int x0, y0, x1, y1, wx0, wx1, wy0, wy1;
    getThreadBox(x0, y0, x1, y1);
    getBounds(wx0, wx1, wy0, wy1);
    const int r = static_cast<int>(radius + 0.5f);
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            float& t = *target.processingPixel(x, y);
            // Already cleared by the row pass, so the column need not be searched.
            if (!(t > 0.0f))
                continue;
            for (int m = std::max(-r, wy0 - y); m <= std::min(r, wy1 - 1 - y); ++m)
                if (*source.processingPixel(x, y + m) <= 0.0f) {
                    t = 0.0f;
                    break;
                }
        }
}

void CameraErodeProc::onFinish()
{
    // The result is copied back only now because the column pass still needs the untouched input.
    // Without scratch pixels, as when the radius is not positive, the input stays as it is.
    if (scratch.pixels) {
        SimpleCopySampler<float> copy;
        copy.process(&scratch, input);
    }
    scratch.releaseData();
    scratch.x.size = scratch.y.size = 0;
}

// ---- Sobel ----

void CameraGradImageProc::processRows()
{
    int x0, y0, x1, y1, wx0, wx1, wy0, wy1;
    getThreadBox(x0, y0, x1, y1);
    getBounds(wx0, wx1, wy0, wy1);
    // Pixels on the outer border lack a neighbour for the Sobel and get a zero gradient.
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            *output->processingPixel(x, y) =
                (wx0 < x && x + 1 < wx1 && wy0 < y && y + 1 < wy1) ? sobel(*input, x, y) : KvVec2(0.0f, 0.0f);
}

// Stores the gradient's angle in x and its length in y, with zeros on the border.
void CameraMagOrientationImageProc::processRows()
{
    int x0, y0, x1, y1, wx0, wx1, wy0, wy1;
    getThreadBox(x0, y0, x1, y1);
    getBounds(wx0, wx1, wy0, wy1);
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            if (!(wx0 < x && x + 1 < wx1 && wy0 < y && y + 1 < wy1)) {
                *output->processingPixel(x, y) = KvVec2(0.0f, 0.0f);
                continue;
            }
            const KvVec2 g = sobel(*input, x, y);
            float a = fastAtan2(g.y, g.x);
            // Moves the angle from -pi..pi to 0..2 pi: -1.571 becomes 4.712.
            if (a < 0.0f)
                a += 6.2831855f;
            *output->processingPixel(x, y) = KvVec2(a, std::sqrt(g.x * g.x + g.y * g.y));
        }
}

// ---- camera ----

namespace {

// Puts the input's origins and starts back however setImage ends.
struct FrameRestore {
    QnTexture<float>& t;
    int ox, oy, sx, sy;
    explicit FrameRestore(QnTexture<float>& texture)
        : t(texture), ox(texture.x.origin), oy(texture.y.origin), sx(texture.x.start), sy(texture.y.start)
    {}
    ~FrameRestore()
    {
        // The starts are written after setOrigin, so the saved values are the ones that stand.
        t.setOrigin(static_cast<float>(ox), static_cast<float>(oy));
        t.x.start = sx;
        t.y.start = sy;
    }
    // A copy would put the frame back a second time when it is destroyed.
    FrameRestore(const FrameRestore&) = delete;
    FrameRestore& operator=(const FrameRestore&) = delete;
};

// Rounds up so that a partly covered last pixel is kept: 404.2 becomes 405. Zero and negative
// values are only cut.
int workingSize(float v) { return v > 0.0f ? static_cast<int>(std::ceil(v)) : static_cast<int>(v); }

} // namespace

static void setImageImpl(Camera& c, QnTexture<float>& input, QnMipTex<float>* mip, bool blur, float inputScale)
{
    const float w = static_cast<float>(input.x.size), h = static_cast<float>(input.y.size);
    // The box is in full-size pixels, not input pixels: an input 960 x 540 at scale 0.5 gives 0 to
    // 1919 and 0 to 1079.
    c.box = Box2i{0, 0, static_cast<int>(w / inputScale) - 1, static_cast<int>(h / inputScale) - 1};
    c.analysisScale = std::min(1.0f, std::min(720.0f / w, 576.0f / h) * inputScale);
    if (mip)
        mip->setEdgeModes(1, 1);
    // Takes input pixels to working pixels. In the same example the analysis scale is 0.75 * 0.5 =
    // 0.375, so f is 0.75 and the working image is 720 x 405.
    const float f = static_cast<float>(c.analysisScale / inputScale);
    const int W = workingSize(w * f), H = workingSize(h * f);
    FrameRestore restore(input);
    // The pyramids and the resampling below work on an input that starts at 0; restore puts the
    // caller's frame back on return.
    input.setOrigin(0, 0);
    input.x.start = input.y.start = 0;
    if (mip) {
        c.imagePyramid.assign(input);
        // A zeroed texture of the input's size gives the gradient pyramid its shape. The loop
        // below then fills it level by level from the image pyramid.
        QnTexture<KvVec2, KvVec2> temp;
        temp.x = input.x;
        temp.y = input.y;
        temp.borderValue = KvVec2(0.0f, 0.0f);
        temp.allocate();
        for (int y = 0; y < temp.height(); ++y)
            std::fill(temp.row(y), temp.row(y) + temp.width(), KvVec2(0.0f, 0.0f));
        c.gradientPyramid.assign(temp);
        temp.releaseData();
        const int levels = std::max(c.imagePyramid.levelCount, 1);
        for (int i = 0; i < levels; ++i) {
            QnTexture<float>& level = *c.imagePyramid.getLevel(i);
            QnTexture<KvVec2, KvVec2>& g = *c.gradientPyramid.getLevel(i);
            TrivialGradientSampler<float> sampler;
            sampler.options = 2;
            sampler.process(&level, &g);
            Processor::Functor1<KvVec2, PixelFunctor::MultiplyByConstant> half;
            half.functor.factor = 0.5f;
            half.processTextures(&g);
        }
    }
    c.image.releaseData();
    c.image.x = QnTexAxis();
    c.image.y = QnTexAxis();
    c.image.x.size = W;
    c.image.y.size = H;
    c.image.allocate();
    // Resampling is skipped if the allocation left no pixels.
    if (c.image.pixels) {
        QnMoveSampler<float> move;
        // The scale is the inverse of f: at 0.75, one working pixel spans 1.333 input pixels.
        move.transform.scale(1.0f / f, 1.0f / f);
        if (mip) {
            move.filterType = MipMapped;
            move.sourceMip = &c.imagePyramid;
            move.process(&c.imagePyramid, &c.image);
        } else {
            move.filterType = Bilinear;
            move.process(&input, &c.image);
        }
    }
    if (blur) {
        CameraGaussianBlur b;
        b.sigma = 0.6f;
        b.processTextures(&c.image);
    }
    c.gradient.releaseData();
    c.gradient.x = QnTexAxis();
    c.gradient.y = QnTexAxis();
    c.gradient.x.size = W;
    c.gradient.y.size = H;
    c.gradient.allocate();
    CameraGradImageProc sobelProc;
    sobelProc.processTextures(&c.image, &c.gradient);
}

// The input serves both as the base texture and as the mip source, and its edge modes are changed
// by the call.
void Camera::setImage(QnMipTex<float>& input, bool blur, float inputScale)
{
    setImageImpl(*this, input, &input, blur, inputScale);
}

// With no mip source the resampling is bilinear, and both pyramids keep whatever they held before.
void Camera::setImage(QnTexture<float>& input, bool blur, float inputScale)
{
    setImageImpl(*this, input, nullptr, blur, inputScale);
}

// Only the gradient is masked; the working image is unchanged. Nothing happens until setImage has
// made a gradient.
void Camera::applyGradientMask(const QnTexture<float>& mask, float maskScale)
{
    if (!gradient.pixels)
        return;
    QnTexture<float> scratch;
    scratch.x = gradient.x;
    scratch.y = gradient.y;
    scratch.allocate();
    QnImageResizerProc<float> resize;
    resize.filter = 0;
    // Takes mask pixels to working pixels: an analysis scale of 0.375 and a mask scale of 0.5 give
    // 0.75. The scratch texture has the gradient's axes, so the two multiply pixel by pixel.
    resize.scaleX = resize.scaleY = static_cast<float>(analysisScale / maskScale);
    resize.processTextures(const_cast<QnTexture<float>*>(&mask), &scratch);
    Processor::Functor2<float, KvVec2, PixelFunctor::MultiplyByMask> multiply;
    multiply.processTextures(&scratch, &gradient);
}

} // namespace MultiView
} // namespace Quennel
