/*
 * Exercises the path from an input texture to a camera's working image, gradients and pyramids,
 * and then the texture processors on their own. Ramps, constants and single holes serve as input,
 * so the expected values can be worked out by hand. The camera cases call setImage and read the
 * public fields it fills; applyGradientMask comes after it because it scales gradients that
 * already exist. The processor cases call processTextures directly, either in place on one texture
 * or from an input to a separate output.
 */
#include "libTessimVR/MultiView/qnCamera.h"
#include "../src/qnCameraImage.h"

#include <libTessimVR/Base/qnLibraryException.h>

#include <gtest/gtest.h>

#include "TextureFixtures.h"

#include <functional>

namespace {

using namespace Quennel::MultiView;
using texturefixtures::fill;

TEST(CameraImage, BoxScaleAndWorkingSize)
{
    // The box is inclusive: input size over inputScale, less one. The working size is the box size
    // times scale. In the third row 1920 / 2 gives 960 pixels, so x1 = 959, and 960 * 0.75 = 720.
    struct Case {
        int w, h;
        float inputScale;
        int x1, y1;
        double scale;
        int W, H;
    } cases[] = {{1920, 1080, 1.0f, 1919, 1079, 0.375, 720, 405},
                 {640, 480, 1.0f, 639, 479, 1.0, 640, 480},
                 {1920, 1080, 2.0f, 959, 539, 0.75, 720, 405}};
    for (const Case& c : cases) {
        for (bool mipmapped : {false, true}) {
            QnTexture<float> plain;
            fill(plain, c.w, c.h, [](int x, int) { return 0.001f * static_cast<float>(x % 100); });
            QnMipTex<float> mip;
            if (mipmapped)
                mip.assign(plain);
            // Bound by reference, so the origin set below lands on the very object handed to
            // setImage.
            QnTexture<float>& input = mipmapped ? mip : plain;
            input.setOrigin(7, -2);
            Camera camera(0, Box2i{0, 0, 9, 9}, 0.0, 1.0f);
            if (mipmapped)
                camera.setImage(mip, true, c.inputScale);
            else
                camera.setImage(plain, false, c.inputScale);
            EXPECT_EQ(camera.box.x1, c.x1) << c.w << " " << mipmapped;
            EXPECT_EQ(camera.box.y1, c.y1);
            EXPECT_EQ(camera.analysisScale, c.scale);
            EXPECT_EQ(camera.image.width(), c.W);
            EXPECT_EQ(camera.image.height(), c.H);
            EXPECT_EQ(camera.gradient.width(), c.W);
            EXPECT_EQ(input.x.origin, 7);
            EXPECT_EQ(input.y.origin, -2);
            EXPECT_EQ(camera.imagePyramid.pixels != nullptr, mipmapped);
            if (mipmapped) {
                EXPECT_EQ(camera.gradientPyramid.levelCount, camera.imagePyramid.levelCount);
                EXPECT_EQ(mip.x.edgeMode, 1);
            }
        }
    }
}

// A width of zero makes setImage throw. Origin and start hold nonzero values beforehand, so a
// frame left zeroed on the exception path would show up here.
TEST(CameraImage, FailureStillRestoresTheInputFrame)
{
    QnTexture<float> empty;
    empty.x.size = 0;
    empty.y.size = 5;
    empty.setOrigin(3, 4);
    empty.x.start = 1;
    Camera camera(0, Box2i{0, 0, 9, 9}, 0.0, 1.0f);
    EXPECT_ANY_THROW(camera.setImage(empty, false, 1.0f));
    EXPECT_EQ(empty.x.origin, 3);
    EXPECT_EQ(empty.y.origin, 4);
    EXPECT_EQ(empty.x.start, 1);
}

TEST(CameraImage, GradientPyramidHalvesCentralDifferences)
{
    // At x = 20 a unit ramp gives (21 - 19) / 2 = 1. For the second slope the same arithmetic
    // gives 0.0004, yet 0 is expected: gradients that weak are dropped.
    struct Case {
        float slope, expected;
    } cases[] = {{1.0f, 1.0f}, {0.0004f, 0.0f}};
    for (const Case& c : cases) {
        QnTexture<float> plain;
        fill(plain, 64, 32, [&](int x, int) { return c.slope * static_cast<float>(x); });
        QnMipTex<float> mip;
        mip.assign(plain);
        Camera camera(0, Box2i{0, 0, 63, 31}, 0.0, 1.0f);
        camera.setImage(mip, false, 1.0f);
        const KvVec2 g = camera.gradientPyramid.at(20, 10);
        EXPECT_FLOAT_EQ(g.x, c.expected) << c.slope;
        EXPECT_EQ(g.y, 0.0f);
    }
}

TEST(CameraImageProcessors, SobelHasAZeroOuterRing)
{
    // On a unit ramp the Sobel weights 1 + 2 + 1 act on a difference of 2 across the centre, hence
    // 4 * 2 = 8, unnormalised.
    struct Case {
        bool alongX;
        KvVec2 inside;
    } cases[] = {{true, KvVec2(8.0f, 0.0f)}, {false, KvVec2(0.0f, 8.0f)}};
    for (const Case& c : cases) {
        QnTexture<float> in;
        fill(in, 6, 5, [&](int x, int y) { return static_cast<float>(c.alongX ? x : y); });
        QnTexture<KvVec2> out(6, 5);
        CameraGradImageProc proc;
        proc.processTextures(&in, &out);
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 6; ++x) {
                const bool ring = x == 0 || y == 0 || x == 5 || y == 4;
                const KvVec2 e = ring ? KvVec2(0.0f, 0.0f) : c.inside;
                EXPECT_EQ(out.at(x, y).x, e.x) << x << "," << y;
                EXPECT_EQ(out.at(x, y).y, e.y) << x << "," << y;
            }
    }
}

TEST(CameraImageProcessors, FastAtan2AndOrientationRange)
{
    // The diagonal values show the approximation: 0.78955 instead of pi / 4 = 0.78540, and 2.35205
    // is pi less that same value. The zero vector has to give 0.
    struct Case {
        float y, x, expected;
    } cases[] = {{1, 0, 1.5707963f}, {0, 0, 0},           {-1, 0, -1.5707963f},
                 {1, -1, 2.35205f},  {-1, -1, -2.35205f}, {1, 1, 0.78955f}};
    for (const Case& c : cases)
        EXPECT_NEAR(fastAtan2(c.y, c.x), c.expected, 1e-5f) << c.y << "," << c.x;
    // A gradient of (-1, -1) per pixel: orientation -2.35205 + 2 pi.
    QnTexture<float> in;
    fill(in, 5, 5, [](int x, int y) { return -static_cast<float>(x + y); });
    QnTexture<KvVec2> out(5, 5);
    CameraMagOrientationImageProc proc;
    proc.processTextures(&in, &out);
    // The x channel holds the orientation, shifted by a full turn when negative; y holds the
    // magnitude. Both Sobel sums are -8 here, so the magnitude is sqrt(64 + 64).
    EXPECT_NEAR(out.at(2, 2).x, 3.93114f, 1e-5f);
    EXPECT_NEAR(out.at(2, 2).y, std::sqrt(128.0f), 1e-5f);
    EXPECT_EQ(out.at(0, 2).x, 0.0f);
}

TEST(CameraImageProcessors, BlurAndErosion)
{
    CameraGaussianBlur blur;
    blur.sigma = 0.6f;
    blur.buildKernel();
    // Each tap is exp(-i * i / (2 * 0.36)) divided by the sum over i = -2 to 2, so the taps add up
    // to one.
    const float taps[] = {0.0025663f, 0.1655246f, 0.6638183f, 0.1655246f, 0.0025663f};
    ASSERT_EQ(blur.kernel.size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_NEAR(blur.kernel[static_cast<std::size_t>(i)], taps[i], 1e-7f);
    // A constant must stay constant right up to the border, which fails if taps falling outside
    // the texture lose their weight. Sigma 0 must leave the texture as it was.
    for (float sigma : {0.6f, 0.0f}) {
        QnTexture<float> t;
        fill(t, 7, 6, [](int, int) { return 2.0f; });
        CameraGaussianBlur b;
        b.sigma = sigma;
        b.processTextures(&t);
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 7; ++x)
                ASSERT_NEAR(t.at(x, y), 2.0f, 1e-6f);
    }
    // Radius 1 spreads the hole to its four axis neighbours, making 5 zeros; the diagonal at
    // distance 1.41 stays 1. Radius 0.4 reaches no neighbour.
    struct Case {
        float radius;
        int zeros;
    } cases[] = {{1.0f, 5}, {0.4f, 1}};
    for (const Case& c : cases) {
        QnTexture<float> m;
        fill(m, 7, 7, [](int x, int y) { return x == 3 && y == 3 ? 0.0f : 1.0f; });
        CameraErodeProc erode;
        erode.radius = c.radius;
        erode.processTextures(&m);
        int zeros = 0;
        for (int y = 0; y < 7; ++y)
            for (int x = 0; x < 7; ++x)
                zeros += m.at(x, y) == 0.0f;
        EXPECT_EQ(zeros, c.zeros) << c.radius;
        EXPECT_EQ(m.at(2, 2), 1.0f);
    }
}

TEST(CameraImage, GradientMask)
{
    // The mask is half the image size, hence the factor 0.5. Being constant, it makes the result
    // independent of how mask texels are sampled.
    for (float value : {0.0f, 1.0f}) {
        QnTexture<float> plain, mask;
        fill(plain, 40, 30, [](int x, int y) { return 0.01f * static_cast<float>(x * x + y); });
        fill(mask, 20, 15, [&](int, int) { return value; });
        Camera camera(0, Box2i{0, 0, 39, 29}, 0.0, 1.0f);
        camera.setImage(plain, false, 1.0f);
        const KvVec2 before = camera.gradient.at(10, 10);
        camera.applyGradientMask(mask, 0.5f);
        EXPECT_EQ(camera.gradient.at(10, 10).x, before.x * value);
        EXPECT_EQ(camera.gradient.at(10, 10).y, before.y * value);
    }
    // With no image set there is no gradient to scale, and the call must neither fail nor allocate
    // one.
    Camera bare(0, Box2i{0, 0, 9, 9}, 0.0, 1.0f);
    QnTexture<float> mask;
    fill(mask, 4, 4, [](int, int) { return 0.0f; });
    bare.applyGradientMask(mask, 1.0f);
    EXPECT_FALSE(bare.gradient.pixels);
}

} // namespace
