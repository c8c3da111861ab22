#pragma once
// The image processors behind a camera's working image and pyramids.
#include <libTessimVR/Base/qnImgProc.h>
#include <libTessimVR/Base/qnPixel.h>
#include <libTessimVR/Base/qnTexture.h>

#include <vector>

namespace Quennel {
namespace MultiView {

// In-place separable Gaussian, weights renormalised at the window's edges; sigma <= 0: no change.
class CameraGaussianBlur : public QnImgProc1<QnTexture<float>> {
public:
    float sigma = 0.0f;
    std::vector<float> kernel;
    QnTexture<float> scratch;

    void buildKernel();
    void onSetup() override;
    void processRows() override;
    void onFinish() override;
    void blurHorizontal(const QnTexture<float>& source, QnTexture<float>& target);
    void blurVertical(const QnTexture<float>& source, QnTexture<float>& target);
};

// 1 where every pixel on the plus of half-length trunc(radius + 0.5), clipped to the window, is
// positive; 0 elsewhere. radius <= 0: no change.
class CameraErodeProc : public QnImgProc1<QnTexture<float>> {
public:
    float radius = 0.0f;
    QnTexture<float> scratch;

    void onSetup() override;
    void processRows() override;
    void onFinish() override;
    void erodeHorizontal(const QnTexture<float>& source, QnTexture<float>& target);
    void erodeVertical(const QnTexture<float>& source, QnTexture<float>& target);
};

// Sobel (not divided by 8); the window's outer ring is 0.
class CameraGradImageProc : public QnImgProc2<QnTexture<float>, QnTexture<KvVec2>> {
public:
    void processRows() override;
};

// Sobel as (orientation in [0, 2 pi), magnitude); the outer ring is 0.
class CameraMagOrientationImageProc : public QnImgProc2<QnTexture<float>, QnTexture<KvVec2>> {
public:
    void processRows() override;
};

// Arc tangent of y / x to within about 0.005 radians, in (-pi, pi].
float fastAtan2(float y, float x);

} // namespace MultiView
} // namespace Quennel
