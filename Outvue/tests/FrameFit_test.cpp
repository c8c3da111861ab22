#include <Outvue/qnFrameFit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

using namespace Quennel::Outvue;

TEST(FrameFit, TheLargestSizeOfTheFramesShapeThatFits)
{
    // What the driver takes: sides up to 16384 and at most `budget` pixels.
    struct Case {
        FrameSize frame;
        long long budget;
        bool even;
        FrameSize expected;
    };
    const long long gib = 1ll << 26; // pixels of a 1 GiB RGBA float texture
    const Case cases[] = {
        {{4096, 2048}, gib, false, {4096, 2048}},
        {{16384, 4096}, gib, false, {16384, 4096}},
        {{16384, 8192}, gib, false, {11584, 5792}},
        {{20000, 10000}, gib, false, {11584, 5792}},
        {{20000, 10000}, 1ll << 40, false, {16384, 8192}},
        {{40000, 2}, gib, false, {16384, 1}},
        {{2, 40000}, gib, false, {1, 16384}},
        {{1, 1}, gib, false, {1, 1}},
        {{1, 1}, 0, false, {0, 0}},
        {{0, 5}, gib, false, {0, 0}},
        {{16384, 8192}, gib, true, {11584, 5793}},
        {{20001, 10000}, gib, true, {11585, 5792}},
        {{40000, 2}, 2, true, {2, 1}},
        {{40000, 2}, 1, true, {0, 0}}, // one pixel would fit, but not an even width
    };
    for (const Case& c : cases) {
        int asked = 0;
        const FrameSize got = largestFittingSize(c.frame, 16384, c.even, [&](FrameSize s) {
            ++asked;
            EXPECT_LE(s.width, 16384);
            EXPECT_LE(s.height, 16384);
            return (long long)s.width * s.height <= c.budget;
        });
        EXPECT_EQ(got.width, c.expected.width) << c.frame.width << " x " << c.frame.height << " in " << c.budget;
        EXPECT_EQ(got.height, c.expected.height) << c.frame.width << " x " << c.frame.height << " in " << c.budget;
        EXPECT_LE(asked, 40) << "a search, not a scan";
    }
}

TEST(FrameFit, HalfFloats)
{
    struct Case {
        std::uint16_t half;
        float value;
    };
    const Case cases[] = {{0x0000, 0.0f},     {0x3C00, 1.0f},          {0xC000, -2.0f},   {0x3555, 0.33325195f},
                          {0x7BFF, 65504.0f}, {0x0001, 5.9604645e-8f}, {0x7C00, INFINITY}};
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(halfToFloat(c.half), c.value) << std::hex << c.half;
    EXPECT_TRUE(std::isnan(halfToFloat(0x7E00)));
    EXPECT_TRUE(std::signbit(halfToFloat(0x8000)));
}

namespace {

// An RGBA frame whose red is the column, green the row, blue 1 and alpha their product.
std::vector<float> ramps(FrameSize size)
{
    std::vector<float> px(size_t(size.width) * size_t(size.height) * 4);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            float* p = &px[(size_t(y) * size_t(size.width) + size_t(x)) * 4];
            p[0] = float(x);
            p[1] = float(y);
            p[2] = 1.0f;
            p[3] = float(x * y);
        }
    return px;
}

// The mean of the column (or row) index over [a, b): each index holds over [i, i + 1).
double meanIndex(double a, double b)
{
    double sum = 0;
    for (int i = int(std::floor(a)); i < b; ++i)
        sum += i * (std::min(b, i + 1.0) - std::max(a, double(i)));
    return sum / (b - a);
}

} // namespace

TEST(FrameFit, TheDownscaleIsTheMeanOfTheAreaEachPixelCovers)
{
    struct Case {
        FrameSize from, to;
    };
    const Case cases[] = {{{8, 4}, {4, 2}},         {{9, 5}, {4, 2}}, {{7, 3}, {7, 3}},
                          {{40000, 2}, {16384, 1}}, {{5, 1}, {2, 1}}, {{3, 7}, {1, 3}}};
    for (const Case& c : cases) {
        const std::vector<float> frame = ramps(c.from);
        const FrameDownscaler down(frame.data(), FramePixels::Float, c.from, c.to);
        std::vector<float> out(size_t(c.to.width) * size_t(c.to.height) * 4);
        down.rows(0, c.to.height, out.data(), 3);
        const double sx = double(c.from.width) / c.to.width, sy = double(c.from.height) / c.to.height;
        for (int y = 0; y < c.to.height; ++y)
            for (int x = 0; x < c.to.width; x += std::max(1, c.to.width / 50)) {
                // Red and green are the mean indices over the covered area; blue stays 1 and
                // alpha, their product, is the product of the means (the weights are separable).
                const float* p = &out[(size_t(y) * size_t(c.to.width) + size_t(x)) * 4];
                const double mx = meanIndex(x * sx, (x + 1) * sx), my = meanIndex(y * sy, (y + 1) * sy);
                EXPECT_NEAR(p[0], mx, 1e-6 * c.from.width) << c.from.width << " x " << c.from.height << " at " << x;
                EXPECT_NEAR(p[1], my, 1e-6 * c.from.height) << c.from.width << " x " << c.from.height << " at " << y;
                EXPECT_NEAR(p[2], 1.0, 1e-5);
                EXPECT_NEAR(p[3], mx * my, 1e-5 * (1 + mx * my));
            }
        // Band by band gives the same rows as all at once.
        std::vector<float> band(size_t(c.to.width) * 4);
        for (int y = 0; y < c.to.height; ++y) {
            down.rows(y, 1, band.data());
            for (size_t i = 0; i < band.size(); ++i)
                ASSERT_EQ(band[i], out[size_t(y) * band.size() + i]);
        }
    }
}

TEST(FrameFit, EveryPixelTypeDownscalesAlike)
{
    // A 4 x 2 frame of bytes and of halves to 2 x 1: each output pixel is the mean of a 2 x 2 block.
    const unsigned char bytes[4 * 2 * 4] = {0,   0, 0, 255, 255, 0, 0, 255, 0,   0,   0, 255, 0,   0,   0, 255,
                                            255, 0, 0, 255, 255, 0, 0, 255, 255, 255, 0, 255, 255, 255, 0, 255};
    std::uint16_t halves[4 * 2 * 4];
    for (int i = 0; i < 32; ++i)
        halves[i] = bytes[i] ? 0x3C00 : 0;
    for (FramePixels type : {FramePixels::UnsignedByte, FramePixels::HalfFloat}) {
        const void* px = type == FramePixels::UnsignedByte ? static_cast<const void*>(bytes) : halves;
        const FrameDownscaler down(px, type, {4, 2}, {2, 1});
        float out[8];
        down.rows(0, 1, out);
        const float expected[8] = {0.75f, 0, 0, 1, 0.5f, 0.5f, 0, 1};
        for (int i = 0; i < 8; ++i)
            EXPECT_NEAR(out[i], expected[i], 1e-6) << i;
    }
}

TEST(FrameFit, OpenGLErrorsByName)
{
    EXPECT_EQ(glErrorText(0x0505), "GL_OUT_OF_MEMORY (0x0505)");
    EXPECT_EQ(glErrorText(0x0506), "GL_INVALID_FRAMEBUFFER_OPERATION (0x0506)");
    EXPECT_EQ(glErrorText(0x0501), "GL_INVALID_VALUE (0x0501)");
    EXPECT_EQ(glErrorText(0x1234), "OpenGL error (0x1234)");
}
