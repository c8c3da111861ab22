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

} // namespace MultiViewUtilities

namespace MultiViewUtilitiesImpl {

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
