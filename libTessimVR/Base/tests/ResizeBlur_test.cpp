/*
 * Compares image resizing and a box-based fast blur with results worked out by hand or by a plain
 * per-pixel formula, then feeds both, and several samplers, input they must refuse. The small
 * helpers build a new processor for each call, so nothing carries over between runs. Destinations
 * filled with -7 show which pixels were written. Many comparisons are exact, because splitting the
 * work among workers or tiles must not change even the rounding.
 */
#include <cmath>
#include <random>

#include "ProcessorTestSupport.h"
#include <libTessimVR/Base/qnBoxblurSampler.h>
#include <libTessimVR/Base/qnFastBlur.h>
#include <libTessimVR/Base/qnImageResizerProc.h>
#include <libTessimVR/Base/qnMoveSampler.h>

namespace {

using Quennel::Processor::FastBlur;

void resize(QnFloatTexture& src, QnFloatTexture& dst, float sx, float sy, int filter)
{
    QnImageResizerProc<float> r;
    r.scaleX = sx;
    r.scaleY = sy;
    r.filter = filter;
    r.processTextures(&src, &dst);
}

TEST(Resizer, PointSamplingPicksTheCoveringSourcePixel)
{
    QnFloatTexture src(16, 12);
    fillTexture(src, noise);
    // At half scale the centre of target pixel i lies at (i + 0.5) / 0.5 = 2i + 1 in the source,
    // so i = 3 reads column 7. Filters 0, 2 and 3 all have to pick that pixel.
    for (int filter : {0, 2, 3}) {
        QnFloatTexture dst(8, 6);
        resize(src, dst, 0.5f, 0.5f, filter);
        for (int j = 0; j < 6; ++j)
            for (int i = 0; i < 8; ++i)
                EXPECT_EQ(dst.at(i, j), src.at(2 * i + 1, 2 * j + 1)) << filter << " " << i << "," << j;
    }
    // At scale 1 the pixel centres coincide, so bilinear weights fall wholly on one texel and the
    // copy is exact.
    for (int filter : {0, 1}) {
        QnFloatTexture same(16, 12);
        resize(src, same, 1.0f, 1.0f, filter);
        EXPECT_EQ(pixelsOf(same), pixelsOf(src)) << filter;
    }
}

TEST(Resizer, BilinearEnlargementAtTheCorner)
{
    QnFloatTexture src(4, 4);
    fillTexture(src, noise);
    // Target pixel 0 lies at 0.5 / 2 - 0.5 = -0.25, between texels -1 and 0. In this edge mode the
    // texels outside give the corner value again, so the blend is the corner itself.
    src.setEdgeModes(1, 1);
    QnFloatTexture dst(8, 8);
    resize(src, dst, 2.0f, 2.0f, 1);
    EXPECT_FLOAT_EQ(dst.at(0, 0), src.at(0, 0));
    src.setEdgeModes(0, 0);
    // Now the outside texels are 10. The corner texel has weight 0.75 along each axis, 0.75 * 0.75
    // = 0.5625 in all, and the border takes the rest.
    src.setBorderValue(10.0f);
    resize(src, dst, 2.0f, 2.0f, 1);
    EXPECT_NEAR(dst.at(0, 0), 10.0f + (src.at(0, 0) - 10.0f) * 0.5625f, 1e-5f);
}

// The direct formulas, per pixel.
float directPoint(const QnFloatTexture& s, int x, int y, float sx, float sy)
{
    return s.texel(static_cast<int>(std::floor((x + 0.5f) / sx)), static_cast<int>(std::floor((y + 0.5f) / sy)));
}
float directBilinear(const QnFloatTexture& s, int x, int y, float sx, float sy)
{
    // u is computed in float but v in double. The caller compares with ASSERT_EQ, so these
    // precisions, and the order of operations in the blend below, must stay matched to the
    // resizer.
    const float u = (x + 0.5f) / sx - 0.5f;
    const double v = (y + 0.5) / sy - 0.5;
    const int e = static_cast<int>(std::floor(u)), b = static_cast<int>(std::floor(v));
    const float t = u - e, w = static_cast<float>(v - b);
    const float p00 = s.texel(e, b), p10 = s.texel(e + 1, b), p01 = s.texel(e, b + 1), p11 = s.texel(e + 1, b + 1);
    return p00 + (p10 - p00) * t + (p01 - p00) * w + (p11 - p01 - p10 + p00) * (t * w);
}

TEST(Resizer, RandomScalesMatchTheDirectFormulaAtAnyWorkerCount)
{
    // The fixed seed makes the scales the same on each run with a given library.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> scale(0.13f, 3.7f);
    QnFloatTexture src(37, 29);
    fillTexture(src, noise);
    // The axes get different modes so that swapping them would show. Scales below 31 / 37 make the
    // target read past the source's right edge, which brings the modes into play.
    src.setEdgeModes(2, 3);
    for (int k = 0; k < 6; ++k) {
        const float sx = scale(rng), sy = scale(rng);
        for (int filter : {0, 1}) {
            const int w = 31, h = 23;
            expectSameAtAnyWorkerCount(w, h, [&](QnFloatTexture& out) { resize(src, out, sx, sy, filter); });
            ScopedWorkers many(8);
            QnFloatTexture out(w, h);
            resize(src, out, sx, sy, filter);
            for (int j = 0; j < h; ++j)
                for (int i = 0; i < w; ++i) {
                    const float expected = filter ? directBilinear(src, i, j, sx, sy) : directPoint(src, i, j, sx, sy);
                    ASSERT_EQ(out.at(i, j), expected)
                        << sx << " x " << sy << " filter " << filter << " at " << i << "," << j;
                }
        }
    }
}

TEST(Resizer, KernelFilterUsesTheSourcesManagerElseBilinear)
{
    QnFloatTexture src(12, 12);
    fillTexture(src, [](int, int) { return 0.4f; });
    src.setEdgeModes(1, 1);
    QnFloatTexture viaKernel(6, 6), viaBilinear(6, 6);
    // The source has no kernel manager yet, so filter 4 has to fall back to bilinear, pixel for
    // pixel.
    resize(src, viaKernel, 0.5f, 0.5f, 4);
    resize(src, viaBilinear, 0.5f, 0.5f, 1);
    EXPECT_EQ(pixelsOf(viaKernel), pixelsOf(viaBilinear));
    QnKernelPackageSinc package(Quennel::Thread::getWorkerCount());
    // The resizer finds the kernel through the source texture. With a constant source the filtered
    // result must be the same constant, which shows that the weights are normalised.
    src.kernelManager = &package;
    resize(src, viaKernel, 0.5f, 0.5f, 4);
    for (float v : pixelsOf(viaKernel))
        EXPECT_NEAR(v, 0.4f, 1e-5f);
    // The package was declared after src and is destroyed before it, so the pointer is cleared
    // while it is still valid.
    src.kernelManager = nullptr;

    QnKernelManager noFunction(1);
    noFunction.setRadius(2, 2);
    // Starts at a value other than 0 to show that a manager with no kernel function writes 0
    // instead of leaving the output alone.
    float out = 5.0f;
    noFunction.filterPixel(out, &src, 0, 3.0f, 3.0f);
    EXPECT_EQ(out, 0.0f);
}

// --- fast blur

std::vector<float> box(const std::vector<float>& in, float s)
{
    std::vector<float> out(in.size());
    // A single pass without normalisation: the weights add up to 2 * s, and the caller has to
    // divide.
    FastBlur<float>::boxPass(in.data(), out.data(), static_cast<int>(in.size()), s, 0);
    return out;
}

TEST(FastBlur, BoxPassWeights)
{
    const std::vector<float> impulse = {0, 0, 0, 1, 0, 0, 0};
    // Here the neighbours get 1.5 - 0.5 = 1, a plain box of three.
    EXPECT_EQ(box(impulse, 1.5f), (std::vector<float>{0, 0, 1, 1, 1, 0, 0}));
    const std::vector<float> b = box(impulse, 1.2f);
    // The neighbours get the fraction 1.2 - 0.5 = 0.7, and 0.7 + 1 + 0.7 = 2.4 = 2 * 1.2.
    const float expected[7] = {0, 0, 0.7f, 1, 0.7f, 0, 0};
    for (int i = 0; i < 7; ++i)
        EXPECT_NEAR(b[i], expected[i], 1e-6f) << i;
    // Each pass multiplies the sum by 3, and three passes along each of two axes give 3^6 = 729.
    EXPECT_FLOAT_EQ(FastBlur<float>(1.5f, 1.5f).getNormalisation(), 1.0f / 729.0f);
}

void blur(QnFloatTexture& src, QnFloatTexture& dst, float sx, float sy, int tileEdge = 0)
{
    FastBlur<float> b(sx, sy);
    b.setTileEdge(tileEdge);
    b.processTextures(&src, &dst);
}

TEST(FastBlur, ConstantStaysAndImpulseKeepsItsMass)
{
    QnFloatTexture flat(23, 17), out(23, 17);
    fillTexture(flat, [](int, int) { return 0.6f; });
    // Without this the border value would leak in and darken the pixels near the edge.
    flat.setEdgeModes(1, 1);
    blur(flat, out, 2.0f, 3.3f);
    for (float v : pixelsOf(out))
        EXPECT_NEAR(v, 0.6f, 1e-5f);

    QnFloatTexture impulse(61, 61), spread(61, 61);
    // At 2.5 a pass reaches two pixels, so three passes reach six. The impulse sits 30 pixels from
    // each edge, and no mass can fall off the image.
    fillTexture(impulse, [](int i, int j) { return i == 30 && j == 30 ? 1.0f : 0.0f; });
    blur(impulse, spread, 2.5f, 2.5f);
    double mass = 0;
    for (float v : pixelsOf(spread))
        mass += v;
    EXPECT_NEAR(mass, 1.0, 1e-4);
    EXPECT_NEAR(spread.at(27, 30), spread.at(33, 30), 1e-7f);
    // Equal distances along y and x must give equal values, since both axes use the same width.
    EXPECT_NEAR(spread.at(30, 26), spread.at(26, 30), 1e-7f);
    EXPECT_GT(spread.at(30, 30), spread.at(31, 30));
}

TEST(FastBlur, WindowWritesOnlyTheWindowAtTheSamePixels)
{
    QnFloatTexture src(40, 30);
    fillTexture(src, noise);
    src.setEdgeModes(2, 2);
    QnFloatTexture full(40, 30), part(40, 30);
    fillTexture(part, [](int, int) { return -7.0f; });
    blur(src, full, 1.7f, 2.2f);
    FastBlur<float> b(1.7f, 2.2f);
    // Both corners belong to the window: columns 10 to 24 and rows 5 to 19.
    b.setWindow(10, 5, 24, 19);
    b.processTextures(&src, &part);
    for (int j = 0; j < 30; ++j)
        for (int i = 0; i < 40; ++i) {
            if (i >= 10 && i <= 24 && j >= 5 && j <= 19)
                EXPECT_NEAR(part.at(i, j), full.at(i, j), 1e-5f) << i << "," << j;
            else
                EXPECT_EQ(part.at(i, j), -7.0f) << i << "," << j;
        }
}

TEST(FastBlur, ResultsDoNotDependOnWorkersOrTileEdge)
{
    QnFloatTexture src(97, 71);
    fillTexture(src, noise);
    src.setEdgeModes(1, 3);
    expectSameAtAnyWorkerCount(97, 71, [&](QnFloatTexture& out) { blur(src, out, 2.0f, 8.0f); });
    QnFloatTexture a(97, 71), b(97, 71), c(97, 71);
    // The three tile edges cut the 97 x 71 image differently, down to tiles much smaller than it,
    // yet the pixels have to be identical.
    blur(src, a, 2.0f, 8.0f, 90);
    blur(src, b, 2.0f, 8.0f, 89);
    blur(src, c, 2.0f, 8.0f, 7);
    EXPECT_EQ(pixelsOf(a), pixelsOf(b));
    EXPECT_EQ(pixelsOf(a), pixelsOf(c));
}

} // namespace

namespace {

TEST(BadInput, ProcessorsRefuseParametersOutsideTheirModel)
{
    QnFloatTexture src(8, 8), dst(8, 8), empty;
    fillTexture(src, noise);
    fillTexture(dst, [](int, int) { return -7.0f; });
    // NAN fails every ordered comparison, so a test written as scale <= 0 would let it through.
    // 1e-45f is positive, but its reciprocal overflows float to infinity.
    for (float scale : {0.0f, -1.0f, NAN, 1e-45f})
        EXPECT_THROW(resize(src, dst, scale, 1.0f, 1), Quennel::Exceptions::BadValue) << scale;
    EXPECT_THROW(resize(empty, dst, 1.0f, 1.0f, 0), Quennel::Exceptions::BadValue);
    for (float sigma : {0.0f, -2.0f, NAN})
        EXPECT_THROW(blur(src, dst, sigma, 1.0f), Quennel::Exceptions::BadValue) << sigma;
    // The constructor accepts the negative radius; the refusal comes from process.
    BoxblurSampler<float> box(-1.0f, 1.0f, 1);
    EXPECT_THROW(box.process(&src, &dst), Quennel::Exceptions::BadValue);
    EXPECT_EQ(pixelsOf(dst), std::vector<float>(64, -7.0f));
    QnFloatTexture negative;
    // Two negative sizes multiply to a positive 16, so checking the pixel count alone would miss
    // them.
    negative.x.size = -4;
    negative.y.size = -4;
    EXPECT_THROW(negative.allocate(), Quennel::Exceptions::OutOfMemory);
    EXPECT_EQ(negative.pixels, nullptr);
    FastBlur<float> b(1.0f, 1.0f);
    EXPECT_THROW(b.processTextures(&src, &negative), Quennel::Exceptions::BadValue);
}

// A processor or sampler that reads a missing or empty texture refuses it on the calling
// thread; the destination stays as it was.
TEST(BadInput, MissingOrEmptyInputsAreRefused)
{
    QnFloatTexture src(8, 8), dst(8, 8), empty;
    fillTexture(src, noise);
    fillTexture(dst, [](int, int) { return -7.0f; });
    QnTexture<KvVec2> gradients(8, 8);
    // The cast gives both list elements one type, which the braced list needs for deduction.
    for (QnFloatTexture* in : {static_cast<QnFloatTexture*>(nullptr), &empty}) {
        const std::function<void()> runs[] = {
            [&] { FastBlur<float>(1.0f, 1.0f).processTextures(in, &dst); },
            [&] {
                Quennel::Processor::Functor2<float, float, Quennel::PixelFunctor::MultiplyByMask> f;
                f.processTextures(in, &dst);
            },
            [&] {
                Quennel::Processor::Functor3<float, float, float, Quennel::PixelFunctor::Subtract> f;
                f.processTextures(in, &src, &dst);
            },
            [&] {
                Quennel::Processor::Functor3<float, float, float, Quennel::PixelFunctor::Subtract> f;
                // The missing texture is now the second input, so both inputs must be checked and
                // not just the first.
                f.processTextures(&src, in, &dst);
            },
            [&] { SimpleCopySampler<float, float>().process(in, &dst); },
            [&] { QnMoveSampler<float>().process(in, &dst); },
            [&] { BoxblurSampler<float>(1.0f, 1.0f, 1).process(in, &dst); },
            [&] { TrivialGradientSampler<float>().process(in, &gradients); },
        };
        int k = 0;
        for (const auto& run : runs) {
            if (in)
                EXPECT_THROW(run(), Quennel::Exceptions::BadValue) << "empty input, run " << k;
            else
                EXPECT_THROW(run(), Quennel::Exceptions::BadValue) << "null input, run " << k;
            ++k;
        }
    }
    EXPECT_EQ(pixelsOf(dst), std::vector<float>(64, -7.0f));
    // An empty destination still produces nothing and reports nothing, whatever the source.
    QnFloatTexture noDestination;
    SimpleCopySampler<float, float> copy;
    EXPECT_NO_THROW(copy.process(nullptr, &noDestination));
}

// Margins of six sigmas that no block holds (or no int counts) are refused like an
// oversized texture, before anything is allocated or written.
TEST(BadInput, FastBlurMarginsBeyondABlockRaiseOutOfMemory)
{
    QnFloatTexture src(8, 8), dst(8, 8);
    fillTexture(src, noise);
    fillTexture(dst, [](int, int) { return -7.0f; });
    // Six sigmas of 4e8 are 2.4e9, more than the 2147483647 an int can hold, and infinity has no
    // int value at all. Each axis is tried alone so that one sound axis does not hide the other.
    struct Case {
        float sx, sy;
    } cases[] = {{4e8f, 1.0f}, {1.0f, 4e8f}, {1e9f, 1e9f}, {INFINITY, 1.0f}};
    for (const Case& c : cases) {
        try {
            blur(src, dst, c.sx, c.sy);
            ADD_FAILURE() << "no exception for " << c.sx << " " << c.sy;
        } catch (Quennel::Exceptions::OutOfMemory& e) {
            // The argument text tells a failed image allocation from other causes of the same
            // exception type.
            EXPECT_STREQ(e.getErrorRecord().getArguments().at(1).getText(), "Image allocation");
        }
    }
    EXPECT_EQ(pixelsOf(dst), std::vector<float>(64, -7.0f));
}

} // namespace
