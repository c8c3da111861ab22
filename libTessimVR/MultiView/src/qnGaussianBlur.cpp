/*
 * Blurs float textures with separable kernels and builds box means and local variances from
 * sliding sums. ApplyKernel runs a horizontal pass over the window into an intermediate texture,
 * then a vertical one into the output, while RowBlur gets the same sums on one thread from a ring
 * of horizontally blurred rows. Both share sumTaps and convolveEdge, so tap order and edge
 * handling agree. Callers of RowBlur push while wantsRow() holds and then pop, in rising row
 * order, as blurRows and BandedBlur do. VarianceCalculator runs MeanValueCalculator between a
 * squaring and a subtraction.
 */
#include "qnGaussianBlur.h"
#include "qnWideClones.h"

#include <libTessimVR/Base/qnMoveSampler.h>
#include <libTessimVR/Base/qnPixelFunctors.h>

#include <algorithm>
#include <cmath>

namespace Quennel {
namespace MultiView {

namespace MultiViewUtilities {

// The Gaussian is sampled at whole offsets -d to d, then normalised. Sigma 1 gives d = 2 and raw
// values 0.135, 0.607, 1, 0.607, 0.135 with sum 2.484, so the stored taps are about 0.054, 0.244,
// 0.403, 0.244, 0.054. Sigma must not be 0: the centre tap would be 0/0.
void makeGaussianKernel(std::vector<float>& taps, float sigma)
{
    const float c = std::ceil(2.0f * sigma);
    const int d = std::max(1, static_cast<int>(c));
    taps.resize(static_cast<std::size_t>(2 * d + 1));
    const double s = static_cast<double>(sigma);
    float sum = 0.0f;
    for (int j = 0; j <= 2 * d; ++j) {
        const int i = j - d;
        taps[static_cast<std::size_t>(j)] = static_cast<float>(std::exp(-static_cast<double>(i * i) / (2.0 * s * s)));
        sum += taps[static_cast<std::size_t>(j)];
    }
    for (float& t : taps)
        t /= sum;
}

// Each Gaussian value is multiplied by -i / sigma^2, so taps left of the centre are positive, the
// centre is zero and the right side mirrors the left with the opposite sign. The taps cancel to
// zero and stay unnormalised. Summed in index order, as ApplyKernel does, a rising ramp gives a
// negative response.
void makeGaussianDerivativeKernel(std::vector<float>& taps, float sigma)
{
    const float c = std::ceil(3.0f * sigma);
    const int d = std::max(1, static_cast<int>(c));
    taps.resize(static_cast<std::size_t>(2 * d + 1));
    const double s = static_cast<double>(sigma);
    for (int j = 0; j <= 2 * d; ++j) {
        const int i = j - d;
        const float g = static_cast<float>(std::exp(-static_cast<double>(i * i) / (2.0 * s * s)));
        taps[static_cast<std::size_t>(j)] = g * (static_cast<float>(-i) / (sigma * sigma));
    }
}

// The taps are filled in before processTextures because onSetup reads the kernel to choose the
// number of passes. The destination is written in the second pass, from the intermediate, which is
// what allows it to be the source texture.
void gaussianBlur(QnTexture<float>& source, QnTexture<float>& destination, double sigma)
{
    MultiViewUtilitiesImpl::GaussianBlur blur;
    makeGaussianKernel(blur.kernelTaps, static_cast<float>(sigma));
    blur.processTextures(&source, &destination);
}

namespace {

// Rows count from 0 in storage. The destination may be the source when one call covers the rows:
// by the time row y is written, source rows up to y + half are already blurred into the ring.
void blurRows(const QnTexture<float>& source, QnTexture<float>& destination, double sigma, int firstRow, int endRow)
{
    std::vector<float> taps;
    makeGaussianKernel(taps, static_cast<float>(sigma));
    MultiViewUtilitiesImpl::RowBlur blur(taps, destination.x.size, destination.y.size, firstRow);
    for (int y = firstRow; y < endRow; ++y) {
        while (blur.wantsRow())
            blur.pushRow(source.row(blur.nextSourceRow()));
        blur.popRow(destination.row(y));
    }
}

} // namespace

void gaussianBlurOnThisThread(QnTexture<float>& source, QnTexture<float>& destination, double sigma)
{
    const int w = destination.x.size, h = destination.y.size;
    // The row loop pairs source and destination rows by storage index, which is right only when
    // sizes and starts agree; other pairs take the window-based gaussianBlur.
    if (!source.pixels || !destination.pixels || source.x.size != w || source.y.size != h ||
        source.x.start != destination.x.start || source.y.start != destination.y.start || w <= 0 || h <= 0) {
        gaussianBlur(source, destination, sigma);
        return;
    }
    blurRows(source, destination, sigma, 0, h);
}

// Copies the rows on both sides of each band boundary while the texture is still unblurred. With
// sigma 1 (half 2), 20 rows and bandRows 8 there are 3 bands; boundary 1 keeps rows 6 to 9 and
// boundary 2 rows 14 to 17. The slot of boundary 0 stays unused, since no band lies above it.
BandedBlur::BandedBlur(QnTexture<float>& texture, double sigma, int bandRows) : t_(texture)
{
    const int w = t_.x.size, h = t_.y.size;
    if (!t_.pixels || w <= 0 || h <= 0)
        return;
    makeGaussianKernel(taps_, static_cast<float>(sigma));
    half_ = (static_cast<int>(taps_.size()) - 1) / 2;
    // A band at least half_ rows high reads no further than its direct neighbours, so one kept
    // strip per boundary is enough.
    rows_ = std::max({bandRows, half_, 1});
    bands_ = (h + rows_ - 1) / rows_;
    kept_.resize(static_cast<std::size_t>(bands_) * static_cast<std::size_t>(2 * half_) * static_cast<std::size_t>(w));
    for (int b = 1; b < bands_; ++b)
        for (int i = 0; i < 2 * half_; ++i) {
            const int row = b * rows_ - half_ + i;
            // A short last band can end before the strip does. Those slots are not read, as
            // wantsRow() stops at the texture's height.
            if (row >= 0 && row < h)
                std::copy_n(t_.row(row), w, &kept_[(static_cast<std::size_t>(b) * 2 * half_ + i) * w]);
        }
}

// i counts from the strip's first row, boundary * rows_ - half_; i = half_ is thus the first row
// below the boundary.
const float* BandedBlur::keptRow(int boundary, int i) const
{
    return &kept_[(static_cast<std::size_t>(boundary) * 2 * half_ + static_cast<std::size_t>(i)) * t_.x.size];
}

// Reads and writes the texture within its own rows alone and takes the neighbours' rows from
// kept_, so bands can run at once. Run each band once: a second call would blur rows that are
// already blurred.
void BandedBlur::blurBand(int band)
{
    const int first = band * rows_, end = std::min(first + rows_, t_.y.size);
    MultiViewUtilitiesImpl::RowBlur blur(taps_, t_.x.size, t_.y.size, first);
    for (int y = first; y < end; ++y) {
        while (blur.wantsRow()) {
            const int row = blur.nextSourceRow();
            // Rows of the neighbours may be written already: theirs as they were.
            if (row < first)
                blur.pushRow(keptRow(band, row - first + half_));
            else if (row >= end)
                blur.pushRow(keptRow(band + 1, row - end + half_));
            else
                blur.pushRow(t_.row(row));
        }
        blur.popRow(t_.row(y));
    }
}

// The same texture is refused because separate calls would read rows that another call has already
// overwritten. The range is clamped to the texture; one that is empty after clamping writes
// nothing yet still returns true.
bool gaussianBlurRowsOnThisThread(const QnTexture<float>& source, QnTexture<float>& destination, double sigma,
                                  int firstRow, int endRow)
{
    const int w = destination.x.size, h = destination.y.size;
    if (&source == &destination || !source.pixels || !destination.pixels || source.x.size != w || source.y.size != h ||
        source.x.start != destination.x.start || source.y.start != destination.y.start || w <= 0 || h <= 0)
        return false;
    blurRows(source, destination, sigma, std::max(firstRow, 0), std::min(endRow, h));
    return true;
}

} // namespace MultiViewUtilities

namespace MultiViewUtilitiesImpl {

void ApplyKernel::onSetup()
{
    if (!kernel || kernel->empty()) {
        setNumPasses(0);
        return;
    }
    setNumPasses(2);
    int x0, x1, y0, y1;
    getBounds(x0, x1, y0, y1);
    // A kept buffer is reused only when its start and size equal the current window; otherwise it
    // is released and allocated anew.
    if (keepIntermediate && intermediate.pixels && intermediate.x.start == x0 && intermediate.y.start == y0 &&
        intermediate.width() == x1 - x0 && intermediate.height() == y1 - y0)
        return;
    intermediate.releaseData();
    intermediate.x = QnTexAxis();
    intermediate.y = QnTexAxis();
    intermediate.x.size = x1 - x0;
    intermediate.y.size = y1 - y0;
    intermediate.allocate();
    // With origin and start at the window's corner, processRows can address the buffer with the
    // same x and y as the input and output.
    intermediate.x.origin = intermediate.x.start = x0;
    intermediate.y.origin = intermediate.y.start = y0;
}

namespace {

// Near a window's edge [lo, hi): only the taps inside count, renormalised, over the samples
// at(pos - h + i), summed in tap order.
template <class At> inline float convolveEdge(const float* k, int n, int h, int pos, int lo, int hi, At at)
{
    // Taps first to last are those whose sample falls in [lo, hi). With 5 taps, h = 2, pos = 0 and
    // the window [0, 10), first is 2 and last is 4; for sigma 1 those taps sum to 0.701, so the
    // centre tap counts as 0.403 / 0.701 = 0.574.
    const int first = std::max(0, lo - (pos - h));
    const int last = std::min(n - 1, hi + h - pos - 1);
    float sum = 0.0f;
    for (int i = first; i <= last; ++i)
        sum += k[i];
    float v = 0.0f;
    for (int i = first; i <= last; ++i)
        v += (k[i] / sum) * at(pos - h + i);
    return v;
}

// One output sample from n samples spaced `step` floats apart, centred on `centre`; near the
// window's edge [lo, hi) only the taps inside count, renormalised.
inline float convolve(const float* k, int n, int h, const float* centre, std::ptrdiff_t step, int pos, int lo, int hi)
{
    if (pos - h >= lo && pos + h < hi) {
        float v = 0.0f;
        const float* p = centre - h * step;
        for (int i = 0; i < n; ++i)
            v += k[i] * p[i * step];
        return v;
    }
    return convolveEdge(k, n, h, pos, lo, hi, [&](int t) { return centre[(t - pos) * step]; });
}

// out[j] = sum of k[i] * row(i)[j] over the taps in index order, j < m. Running the tap loop
// outside the pixel loop keeps that order per pixel and lets the pixel loop vectorise.
template <class Row> inline void sumTaps(const float* k, int n, int m, float* out, Row row)
{
    // The first tap assigns rather than adds, so out needs no clearing. There must be at least one
    // tap, and out must not overlap the rows, which are still read after out is first written.
    const float* r0 = row(0);
    for (int j = 0; j < m; ++j)
        out[j] = k[0] * r0[j];
    for (int i = 1; i < n; ++i) {
        const float ki = k[i];
        const float* ri = row(i);
        for (int j = 0; j < m; ++j)
            out[j] += ki * ri[j];
    }
}

} // namespace

// The horizontal pass treats x0 and x1 as the window's edges, so it relies on shares that span
// whole rows. The vertical pass reads intermediate rows outside its share, so the first pass must
// be complete before it starts.
void ApplyKernel::processRows()
{
    int x0, y0, x1, y1;
    getThreadBox(x0, y0, x1, y1);
    int wy0, wy1;
    {
        int a, b;
        // The vertical edges are those of the whole window, not of this share; using the share's
        // would renormalise the taps at each seam between workers.
        getBounds(a, b, wy0, wy1);
    }
    const float* k = kernel->data();
    const int n = static_cast<int>(kernel->size());
    const int h = (n - 1) / 2;
    // Interior samples sum the taps in index order, like the edge ones.
    if (getCurrentPass() == 0) {
        // Columns [ia, ib) have all taps inside. A window of 10 with h = 2 gives [2, 8); a window
        // of 3 gives ia = ib = 2, so both edge loops together cover it and the interior is empty.
        const int ia = std::min(x1, x0 + h), ib = std::max(ia, x1 - h);
        for (int y = y0; y < y1; ++y) {
            const float* src = input->processingPixel(x0, y);
            float* out = intermediate.processingPixel(x0, y);
            for (int x = x0; x < ia; ++x)
                out[x - x0] = convolve(k, n, h, src + (x - x0), 1, x, x0, x1);
            for (int x = ib; x < x1; ++x)
                out[x - x0] = convolve(k, n, h, src + (x - x0), 1, x, x0, x1);
            if (ib > ia) {
                const float* s0 = src + (ia - x0) - h;
                sumTaps(k, n, ib - ia, out + (ia - x0), [s0](int i) { return s0 + i; });
            }
        }
    } else {
        // rowStride counts bytes. The cast keeps the division signed.
        const std::ptrdiff_t stride = intermediate.rowStride / static_cast<int>(sizeof(float));
        const int m = x1 - x0;
        for (int y = y0; y < y1; ++y) {
            float* out = output->processingPixel(x0, y);
            const float* mid = intermediate.processingPixel(x0, y);
            if (y - h >= wy0 && y + h < wy1) {
                const float* r0 = mid - h * stride;
                sumTaps(k, n, m, out, [r0, stride](int i) { return r0 + i * stride; });
            } else {
                for (int x = x0; x < x1; ++x)
                    out[x - x0] = convolve(k, n, h, mid + (x - x0), stride, y, wy0, wy1);
            }
        }
    }
}

void ApplyKernel::onFinish()
{
    if (!keepIntermediate)
        intermediate.releaseData();
}

// Starts half_ rows above firstRow, or at row 0. For firstRow 8 and half_ 2 the first pop needs
// rows 6 to 10, exactly the span_ of 5 the ring holds. The taps must be odd in number, and the
// initialisers depend on the members' declared order.
RowBlur::RowBlur(const std::vector<float>& taps, int width, int height, int firstRow)
    : taps_(taps), n_(static_cast<int>(taps.size())), half_((n_ - 1) / 2), width_(width), height_(height),
      span_(2 * half_ + 1), pushed_(std::max(0, firstRow - half_)), next_(firstRow),
      rows_(static_cast<std::size_t>(span_) * static_cast<std::size_t>(width))
{}

namespace {

// The clones are file-local functions of the row blur's data: clang neither
// clones a function called before its definition nor exports a cloned member
// to the library's other files.
QN_WIDE_CLONES
void blurSourceRow(const float* k, int n, int h, int w, const float* src, float* out)
{
    auto at = [src](int x) { return src[x]; };
    const int ia = std::min(w, h), ib = std::max(ia, w - h);
    for (int x = 0; x < ia; ++x)
        out[x] = convolveEdge(k, n, h, x, 0, w, at);
    for (int x = ib; x < w; ++x)
        out[x] = convolveEdge(k, n, h, x, 0, w, at);
    if (ib > ia) {
        const float* s0 = src + ia - h;
        sumTaps(k, n, ib - ia, out + ia, [s0](int i) { return s0 + i; });
    }
}

// Row y of the vertical pass from the span rows held (row r at rows + (r % span) w).
QN_WIDE_CLONES
void blurHeldRows(const float* k, int n, int h, int w, int height, int y, const float* rows, int span, float* out)
{
    // Rows r to r + span - 1 fall into different slots, so the 2h + 1 rows of one output never
    // collide.
    auto held = [rows, span, w](int r) { return rows + static_cast<std::size_t>(r % span) * w; };
    if (y - h >= 0 && y + h < height) {
        sumTaps(k, n, w, out, [held, y, h](int i) { return held(y - h + i); });
        return;
    }
    // convolveEdge asks only for rows inside [0, height), so held() gets no negative index here.
    for (int x = 0; x < w; ++x)
        out[x] = convolveEdge(k, n, h, y, 0, height, [&](int r) { return held(r)[x]; });
}

} // namespace

// Overwrites the slot of the row span_ earlier, which lies above what the next output reads as
// long as wantsRow() was true. The source row is fully used on return and may then be overwritten.
void RowBlur::pushRow(const float* src)
{
    float* out = &rows_[static_cast<std::size_t>(pushed_ % span_) * width_];
    ++pushed_;
    blurSourceRow(taps_.data(), n_, half_, width_, src, out);
}

void RowBlur::popRow(float* out)
{
    blurHeldRows(taps_.data(), n_, half_, width_, height_, next_++, rows_.data(), span_, out);
}

} // namespace MultiViewUtilitiesImpl

void MeanValueCalculator::onSetup()
{
    // When the caller passes rowSums itself as the input, it must not be released or resized here.
    if (input != &rowSums) {
        if (rowSums.width() != input->width() || rowSums.height() != input->height() || !rowSums.pixels) {
            rowSums.releaseData();
            rowSums.x.size = input->width();
            rowSums.y.size = input->height();
            rowSums.allocate();
        }
        copyGeometry(rowSums, *input);
    }
    setNumPasses(2);
}

// Both passes slide a sum of 2r + 1 samples: add the entering one, drop the leaving one. The seed
// is the window centred one step before the start, so the first step lands on the first pixel.
// With r = 1 at the left edge the seed is three times pixel 0, and the first output is twice pixel
// 0 plus pixel 1.
void MeanValueCalculator::processRows()
{
    int x0, y0, x1, y1;
    getThreadBox(x0, y0, x1, y1);
    int wx0, wx1, wy0, wy1;
    getBounds(wx0, wx1, wy0, wy1);
    const int r = radius;
    auto clampI = [](int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); };
    if (getCurrentPass() == 0) {
        for (int y = y0; y < y1; ++y) {
            const float* src = input->processingPixel(wx0, y);
            float* out = rowSums.processingPixel(wx0, y);
            auto at = [&](int m) { return src[clampI(m, wx0, wx1 - 1) - wx0]; };
            float s = 0.0f;
            for (int m = wx0 - r - 1; m <= wx0 + r - 1; ++m)
                s += at(m);
            for (int x = wx0; x < wx1; ++x) {
                s += at(x + r) - at(x - r - 1);
                out[x - wx0] = s;
            }
        }
    } else {
        for (int x = x0; x < x1; ++x) {
            // Clamps to the window's rows, not the share's, so a share reads row sums made by
            // other workers in the first pass.
            auto at = [&](int m) { return *rowSums.processingPixel(x, clampI(m, wy0, wy1 - 1)); };
            float s = 0.0f;
            for (int m = y0 - r - 1; m <= y0 + r - 1; ++m)
                s += at(m);
            for (int y = y0; y < y1; ++y) {
                s += at(y + r) - at(y - r - 1);
                *output->processingPixel(x, y) = s;
            }
        }
    }
}

// Until here the output holds sums. Scaling once by the box area turns them into means; radius 2
// divides by 25.
void MeanValueCalculator::onFinish()
{
    const int side = 2 * radius + 1;
    Processor::Functor1<float, PixelFunctor::Scale> scale;
    scale.functor.factor = 1.0f / static_cast<float>(side * side);
    scale.processTextures(output);
    rowSums.releaseData();
}

// The work is done during setup: mean of first^2 into t1, second^2 into t2, then t1 - t2 into
// third. If the squares of first average 10 and second is 3, third gets 1. Both inputs are copied
// before third is written.
void VarianceCalculator::onSetup()
{
    auto squaredCopy = [](QnTexture<float>& t, QnTexture<float>& from) {
        copyGeometry(t, from);
        t.borderValue = from.borderValue;
        t.allocate();
        if (t.pixels) {
            SimpleCopySampler<float> copy;
            copy.process(&from, &t);
            Processor::Functor1<float, PixelFunctor::SquareTexture> square;
            square.processTextures(&t);
        }
    };
    QnTexture<float> t1, t2;
    squaredCopy(t1, *first);
    if (t1.pixels) {
        MeanValueCalculator mean;
        mean.radius = radius;
        // Input and output may be the same texture because the output is first written in the
        // vertical pass, which reads rowSums.
        mean.processTextures(&t1, &t1);
    }
    squaredCopy(t2, *second);
    Processor::Functor3<float, float, float, PixelFunctor::Subtract> subtract;
    subtract.processTextures(&t1, &t2, third);
}

} // namespace MultiView
} // namespace Quennel
