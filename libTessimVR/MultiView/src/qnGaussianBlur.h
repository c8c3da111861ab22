#pragma once
// Separable blurs of single-channel float textures and the local statistics built on box means.
// At a window's edge the taps that fall outside are dropped and the rest renormalised, so a
// constant image stays constant up to its borders.
#include <libTessimVR/Base/qnImgProc.h>
#include <libTessimVR/Base/qnTexture.h>

#include <vector>

namespace Quennel {
namespace MultiView {
namespace MultiViewUtilities {

// 2d + 1 taps summing to 1, d = max(1, ceil(2 sigma)).
void makeGaussianKernel(std::vector<float>& taps, float sigma);
// 2d + 1 taps of the derivative of the unnormalised Gaussian, d = max(1, ceil(3 sigma)).
void makeGaussianDerivativeKernel(std::vector<float>& taps, float sigma);
// Over the destination's stored area; source and destination may be the same texture.
void gaussianBlur(QnTexture<float>& source, QnTexture<float>& destination, double sigma);

// gaussianBlur's result made on the calling thread alone, row by row, without a window-sized
// intermediate; for a source and destination of one size and start (else gaussianBlur).
void gaussianBlurOnThisThread(QnTexture<float>& source, QnTexture<float>& destination, double sigma);
// Destination rows [firstRow, endRow) of the same, for a source and destination of one size and
// start that are not the same texture (nothing is done otherwise); false when nothing was done.
bool gaussianBlurRowsOnThisThread(const QnTexture<float>& source, QnTexture<float>& destination, double sigma,
                                  int firstRow, int endRow);

// gaussianBlurOnThisThread(t, t, sigma) in bands of rows that may be blurred at once, in any
// order: the rows a band reads from its neighbours are kept before any band writes. For a
// texture with pixels (bandCount() is 0 otherwise).
class BandedBlur {
public:
    BandedBlur(QnTexture<float>& texture, double sigma, int bandRows);
    int bandCount() const { return bands_; }
    void blurBand(int band);

private:
    QnTexture<float>& t_;
    std::vector<float> taps_;
    int half_ = 0, rows_ = 1, bands_ = 0;
    // Per band boundary b (between bands b - 1 and b): rows [b rows - half, b rows + half).
    std::vector<float> kept_;
    const float* keptRow(int boundary, int i) const;
};

} // namespace MultiViewUtilities

namespace MultiViewUtilitiesImpl {

// ApplyKernel's two passes over a w x h box, a row at a time: each source row's horizontal
// pass is made when the vertical pass first needs it and kept while it does, so a destination
// row may overwrite its source row. The same sums in the same order as ApplyKernel.
class RowBlur {
public:
    // Destination rows from firstRow on.
    RowBlur(const std::vector<float>& taps, int width, int height, int firstRow = 0);
    // Source row nextSourceRow() is wanted: feed it with pushRow.
    bool wantsRow() const { return pushed_ < height_ && pushed_ <= next_ + half_; }
    int nextSourceRow() const { return pushed_; }
    void pushRow(const float* source);
    // The next destination row, in order from firstRow, once wantsRow() is false.
    void popRow(float* destination);

private:
    std::vector<float> taps_;
    int n_, half_, width_, height_, span_;
    int pushed_ = 0, next_ = 0;
    std::vector<float> rows_;
};

// A horizontal pass into a window-sized buffer, then a vertical one into the destination.
class ApplyKernel : public QnImgProc2<QnTexture<float>, QnTexture<float>> {
public:
    const std::vector<float>* kernel = nullptr; // odd length; null or empty: no passes
    QnTexture<float> intermediate;
    bool keepIntermediate = false; // reuse the buffer while the source's box stays the same

    void onSetup() override;
    void processRows() override;
    void onFinish() override;
};

class GaussianBlur : public ApplyKernel {
public:
    std::vector<float> kernelTaps;
    GaussianBlur() { kernel = &kernelTaps; }
    GaussianBlur(const GaussianBlur&) = delete;
    GaussianBlur& operator=(const GaussianBlur&) = delete;
};

} // namespace MultiViewUtilitiesImpl

// Box mean over (2 radius + 1)^2 pixels; outside the window the edge pixel repeats.
class MeanValueCalculator : public QnImgProc2<QnTexture<float>, QnTexture<float>> {
public:
    int radius = 0;
    QnTexture<float> rowSums;

    void onSetup() override;
    void processRows() override;
    void onFinish() override;
};

// third := box mean of first^2 minus second^2: the local variance when second is the box
// mean of first over the same window.
class VarianceCalculator : public QnImgProc3<QnTexture<float>, QnTexture<float>, QnTexture<float>> {
public:
    int radius = 0;
    void onSetup() override;
};

// The index space (sizes, origins, starts, edge modes) and border value of another texture.
template <class A, class B> void copyGeometry(A& to, const B& from)
{
    to.x = from.x;
    to.y = from.y;
}

} // namespace MultiView
} // namespace Quennel
