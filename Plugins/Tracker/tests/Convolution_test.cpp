/*
 * Checks the convolution and Gaussian filters by setting whole-image results against convolveAt,
 * which works out one output at a time, and against sums known from mathematics. Kernels are
 * either filled by hand or by FillGaussKernel, then run over small generated images through the
 * plain, parallel and separable filters. Exact comparison is used where both sides add the same
 * products in the same order, and a tolerance where the order of the sums differs. Random images
 * come from fixed seeds, so a failure repeats.
 */
#include "TrackerTestImages.h"

#include <Tracker/Convolution.h>

#include <Norv/Image/Thread.h>

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>

using namespace Norv::Image;
using TrackerTest::CpuCount;
using TrackerTest::makeFloat;
using TrackerTest::stderrOf;

TEST(Convolution, RowKernelRepeatsTheEdges)
{
    // One row of three taps, indexed row first. The weights 1, 10 and 100 show which tap met which
    // pixel: at x = 3 the result is 3 + 40 + 400 = 443, so tap 0 falls on the left neighbour, the
    // kernel is not flipped, and the last column stands in for the one beyond it.
    FilterKernel k(1, 3);
    k(0, 0) = 1;
    k(0, 1) = 10;
    k(0, 2) = 100;
    ImageBuffer<float> src = makeFloat(4, 2, 2, [](int x, int y, int c) { return float(x + 1 + 5 * y + 20 * c); });
    ImageBuffer<float> dst; // resized to the source
    convolveImage(src, k, dst);
    ASSERT_TRUE(dst.sameDimensions(src));
    EXPECT_EQ(1 * 1 + 10 * 1 + 100 * 2, dst.at(0, 0, 0));
    EXPECT_EQ(1 * 3 + 10 * 4 + 100 * 4, dst.at(3, 0, 0));
    EXPECT_EQ(1 * 22 + 10 * 23 + 100 * 24, dst.at(2, 0, 1));
    EXPECT_EQ(dst.at(1, 1, 1), convolveAt(src, k, 1, 1, 1));

    // The parallel version must also resize an output that already holds a smaller image, not just
    // an empty one.
    ImageBuffer<float> parallel = makeFloat(1, 1, 1, [](int, int, int) { return 0.f; }); // smaller: resized
    convolveImageParallel(src, k, parallel);
    ASSERT_TRUE(parallel.sameDimensions(src));
    for (long i = 0; i < src.elementCount(); ++i)
        EXPECT_EQ(dst.pixels[i], parallel.pixels[i]);
}

// Rows of interleaved channels longer than the filter's blocks of outputs (and
// not a whole number of them): every output is the single-point sum, the same
// products in the same order.
TEST(Convolution, WideRowsOfSeveralChannelsAreThePointSums)
{
    // The sines give a kernel with no symmetry, so swapped rows and columns or a flipped kernel
    // would change the sums.
    FilterKernel k(7, 7);
    for (int i = 0; i < 7; ++i)
        for (int j = 0; j < 7; ++j)
            k(i, j) = std::sin(0.7f * i + 1.3f * j) * 0.3f;
    for (int depth : {2, 3}) {
        // Six rows are fewer than the kernel's seven, so each output row needs repeated edge rows:
        // y = 2 reaches up to row -1 and y = 3 reaches down to row 6.
        const ImageBuffer<float> src = makeFloat(
            47, 6, depth, [](int x, int y, int c) { return std::cos(0.41f * x - 0.9f * y + c) * 12.0f + 0.01f * x; });
        ImageBuffer<float> dst;
        convolveImage(src, k, dst);
        for (int y = 0; y < src.height; ++y)
            for (int x = 0; x < src.width; ++x)
                for (int c = 0; c < depth; ++c)
                    ASSERT_EQ(dst.at(x, y, c), convolveAt(src, k, x, y, c)) << x << ", " << y << ", " << c;
    }
}

TEST(Convolution, DerivativeOfGaussianOnAnXRamp)
{
    // The slope is 1 along x and 0 along y, so the two derivative filters should give about 1 and
    // 0.
    ImageBuffer<float> ramp = makeFloat(12, 9, 1, [](int x, int, int) { return float(x); });
    ImageBuffer<float> gx, gy, g0;
    gaussFilter(ramp, gx, 1, 3, 1.0);
    gaussFilter(ramp, gy, 2, 3, 1.0);
    // The ramp is flat beyond its ends, which weakens the slope there. At x = 0 the three taps on
    // the left all read 0 and only the right half counts, giving 0.99252 / 2 = 0.49626.
    const float edge[3] = {0.49626f, 0.84729f, 0.97588f};
    for (int y = 0; y < 9; ++y) {
        // With radius 3 on 12 columns, only x = 3 to 8 read no repeated pixel. The slope comes out
        // as 0.99252 and not 1 because the kernel is cut off at its radius and not rescaled.
        for (int x = 3; x <= 8; ++x)
            EXPECT_NEAR(0.99252f, gx.at(x, y, 0), 2e-5f);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(edge[i], gx.at(i, y, 0), 2e-5f) << i;
            // The right end mirrors the left because the derivative's weights sum to zero, so the
            // ramp's larger values there add nothing.
            EXPECT_NEAR(edge[i], gx.at(11 - i, y, 0), 2e-5f) << i;
        }
        for (int x = 0; x < 12; ++x)
            EXPECT_NEAR(0.f, gy.at(x, y, 0), 1e-6f);
    }
    ImageBuffer<float> flat = makeFloat(9, 9, 2, [](int, int, int c) { return c ? 2.f : 1.f; });
    gaussFilter(flat, g0, 0, 3, 1.0);
    // 0.99907 is 0.99953 squared, the share of a unit Gaussian within 3.5 of its centre on each
    // axis. The smoothing kernel is not normalised to 1, so a flat image darkens slightly.
    EXPECT_NEAR(0.99907f, g0.at(4, 4, 0), 2e-5f);
    // A corner loses no more than the centre does, since repeated edges keep every tap in use.
    // Channel 1 holds 2, hence twice the value.
    EXPECT_NEAR(2 * 0.99907f, g0.at(0, 8, 1), 4e-5f);
}

TEST(Convolution, GaussFiltersAgreeWithTheirWholeKernelsEdgesIncluded)
{
    // Each type's row and column passes against the square kernel's taps,
    // on images narrower than the kernel too.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-4, 4);
    for (const int size : {4, 9, 23})
        for (const int depth : {1, 3})
            for (int type = 0; type <= 2; ++type) {
                // Size 4 gives a 4 by 6 image, smaller than the 7 by 7 kernel both ways, so some
                // outputs need repeated pixels on both sides at once.
                const ImageBuffer<float> src = makeFloat(size, size + 2, depth, [&](int, int, int) { return u(rng); });
                FilterKernel k(7, 7);
                // The kernel has to be 7 by 7 for radius 3, that is 2 * 3 + 1; another size is
                // refused and the kernel left unfilled.
                FillGaussKernel(k, 3, type, 1.0);
                ImageBuffer<float> dst;
                gaussFilter(src, dst, type, 3, 1.0);
                for (int y = 0; y < src.height; ++y)
                    for (int x = 0; x < src.width; ++x)
                        for (int c = 0; c < depth; ++c)
                            ASSERT_NEAR(convolveAt(src, k, x, y, c), dst.at(x, y, c), 2e-5f)
                                << type << ": " << x << ", " << y << ", " << c;
            }
}

TEST(Convolution, GaussianIntegrals)
{
    // Along each axis 0.382925 of a unit Gaussian lies within 0.5 of the centre, and the square of
    // that is 0.146632.
    EXPECT_NEAR(0.146632f, IntegrateGauss2d(0, 1, -0.5, 0.5, -0.5, 0.5), 2e-6f);
    EXPECT_NEAR(0.f, IntegrateGauss2d(1, 1, -0.5, 0.5, -0.5, 0.5), 1e-7f);
    // Type 6 is none of the types the filters here use, and it integrates to exactly zero.
    EXPECT_EQ(0.f, IntegrateGauss2d(6, 1, -0.5, 0.5, -0.5, 0.5));
    EXPECT_EQ(0.f, gammp(0.5f, 0.f));
    // gammp(0.5, x * x) equals erf(x), so 2.25 pairs with erf(1.5) and 0.25 below with erf(0.5).
    EXPECT_NEAR(std::erf(1.5f), gammp(0.5f, 2.25f), 1e-6f); // the continued-fraction half
    EXPECT_NEAR(std::erf(0.5f), gammp(0.5f, 0.25f), 1e-6f); // the series half
    // gammln is the logarithm of the gamma function, and gamma(5) is 4! = 24.
    EXPECT_NEAR(std::log(24.f), gammln(5.f), 1e-5f);
    // The whole plane holds all of the Gaussian's mass; its x derivative's halves cancel.
    EXPECT_NEAR(1.f, IntegrateGauss2d(0, 2, -20, 20, -20, 20), 1e-5f);
    EXPECT_NEAR(-IntegrateGauss2d(1, 2, -3, 0, -1, 1), IntegrateGauss2d(1, 2, 0, 3, -1, 1), 1e-6f);
}

TEST(Convolution, ReversedBoundsThrowInsteadOfEndingTheProcess)
{
    try {
        // Here a = 1 lies above b = 0 while c and d are in order; the last check in this test
        // reverses the other pair.
        IntegrateGauss2d(0, 1, 1, 0, 0, 1);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ("IntegrateGauss2d: ( a ( 1 ) <= b ( 0 ) ) & (c ( 0 ) <= d ( 1 ) ) must be true.", e.what());
    }
    EXPECT_THROW(IntegrateGauss2d(1, 1, 0, 1, 2, 1), std::invalid_argument);
}

TEST(Convolution, KernelChecksLeaveTheKernelAsItWas)
{
    // Four rows break the odd rule, 3 by 3 is too small for radius 2, which needs 5 by 5, and the
    // last kernel has no rows.
    FilterKernel even(4, 3), wrong(3, 3), empty(0, 3);
    even(0, 0) = wrong(0, 0) = 42;
    EXPECT_EQ("FillGaussKernel:: Kernel dimensions must be odd \n", stderrOf([&] { FillGaussKernel(even, 0, 1.0); }));
    EXPECT_EQ("FillGaussKernel:: Kernel is the wrong size \n", stderrOf([&] { FillGaussKernel(wrong, 2, 0, 1.0); }));
    // Zero is even too, so getting this message shows that emptiness is tested before oddness.
    EXPECT_EQ("FillGaussKernel:: Kernel matrix is too small\n", stderrOf([&] { FillGaussKernel(empty, 0, 1.0); }));
    EXPECT_EQ(42.f, even(0, 0));
    EXPECT_EQ(42.f, wrong(0, 0));
    FilterKernel evenRow(2, 4);
    EXPECT_EQ("fillSeperableGaussKernel:: Kernel dimensions must be odd \n",
              stderrOf([&] { fillSeperableGaussKernel(evenRow, 0, 1.0); }));
}

TEST(Convolution, SeparableFilterLengthAndDerivativeSign)
{
    // An impulse spreads over the kernel's length: radius -1 with sigma 1 is 15 wide.
    ImageBuffer<float> impulse = makeFloat(31, 1, 1, [](int x, int, int) { return x == 15 ? 1.f : 0.f; });
    ImageBuffer<float> dst, tmp;
    separableGaussFilter(impulse, dst, tmp, 0, -1, 1.0);
    // If nothing came through the filter, both stay -1 and the checks below fail.
    int first = -1, last = -1;
    for (int x = 0; x < 31; ++x)
        if (dst.at(x, 0, 0) != 0.f) {
            if (first < 0)
                first = x;
            last = x;
        }
    // Fifteen taps reach 7 to each side of the impulse at 15, so from 8 to 22.
    EXPECT_EQ(8, first);
    EXPECT_EQ(22, last);

    ImageBuffer<float> ramp = makeFloat(20, 20, 1, [](int x, int y, int) { return float(x + 2 * y); });
    separableGaussFilter(ramp, dst, tmp, 1, 3, 1.0);
    // A rising ramp gives a positive derivative. The tolerance leaves room for a kernel cut off at
    // radius 3, such as the 0.99252 of the ramp test above.
    EXPECT_NEAR(1.f, dst.at(10, 10, 0), 0.01f);
    separableGaussFilter(ramp, dst, tmp, 2, 3, 1.0);
    EXPECT_NEAR(2.f, dst.at(10, 10, 0), 0.02f);
}

TEST(Convolution, EmbossAndBitwiseEqualResultsOnOneAndEightCpus)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0, 1);
    const ImageBuffer<float> src = makeFloat(33, 17, 3, [&](int, int, int) { return u(rng); });
    ImageBuffer<float> one, eight, emboss1, emboss8;
    {
        // The braces end one CpuCount before the next is made, so the two settings never overlap.
        CpuCount cpus(1);
        gaussFilter(src, one, 1, 3, 1.0);
        embossFilter(src, emboss1);
    }
    {
        CpuCount cpus(8);
        gaussFilter(src, eight, 1, 3, 1.0);
        embossFilter(src, emboss8);
    }
    // Comparing bytes is stricter than comparing floats: even 0 and -0 would differ. It holds only
    // if no sum depends on how the rows are shared out.
    EXPECT_EQ(0, std::memcmp(one.pixels, eight.pixels, sizeof(float) * src.elementCount()));
    EXPECT_EQ(0, std::memcmp(emboss1.pixels, emboss8.pixels, sizeof(float) * src.elementCount()));
    FilterKernel k(3, 3);
    // The emboss weights by rows. They add up to 1, so a flat area keeps its value.
    const float v[9] = {-2, -1, 0, -1, 1, 1, 0, 1, 2};
    for (int i = 0; i < 9; ++i)
        k(i / 3, i % 3) = v[i];
    EXPECT_FLOAT_EQ(convolveAt(src, k, 5, 6, 2), emboss8.at(5, 6, 2));
}

TEST(Convolution, ChannelsOfAWideImageMatchTheTapSumsExactly)
{
    // Widths around the column blocks and the kernel, two to four channels:
    // every output equals the tap-by-tap sum and the same channel convolved
    // alone.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-3.f, 3.f);
    FilterKernel k(7, 7);
    FillGaussKernel(k, 3, 1, 1.0);
    for (int depth : {2, 3, 4})
        for (int width : {1, 3, 7, 37, 48, 50, 66, 140}) {
            ImageBuffer<float> src = makeFloat(width, 5, depth, [&](int, int, int) { return value(random); });
            ImageBuffer<float> dst;
            convolveImage(src, k, dst);
            for (int c = 0; c < depth; ++c) {
                // Filtering one channel by itself catches any mixing between interleaved
                // neighbours.
                ImageBuffer<float> alone = makeFloat(width, 5, 1, [&](int x, int y, int) { return src.at(x, y, c); });
                ImageBuffer<float> aloneOut;
                convolveImage(alone, k, aloneOut);
                for (int y = 0; y < 5; ++y)
                    for (int x = 0; x < width; ++x) {
                        ASSERT_EQ(dst.at(x, y, c), convolveAt(src, k, x, y, c)) << width << " " << x << " " << y;
                        ASSERT_EQ(dst.at(x, y, c), aloneOut.at(x, y, 0)) << width << " " << x << " " << y;
                    }
            }
        }
}

TEST(Convolution, AnImageBigEnoughForThreadsGivesTheTapSumsOnEveryCount)
{
    // Rows interleaved over the threads each read their own window of padded
    // source rows: every count gives every tap sum, the borders included.
    std::mt19937 random(11);
    std::uniform_real_distribution<float> value(-1.f, 1.f);
    const ImageBuffer<float> src = makeFloat(150, 90, 3, [&](int, int, int) { return value(random); });
    FilterKernel k(7, 7);
    FillGaussKernel(k, 3, 2, 1.0);
    for (int cpus : {1, 3, 8}) {
        CpuCount count(cpus);
        ImageBuffer<float> dst;
        convolveImageParallel(src, k, dst);
        // With radius 3, rows 0, 1, 88 and 89 and columns 0, 2, 147 and 149 use repeated pixels,
        // while row 44 and column 75 do not.
        for (int y : {0, 1, 44, 88, 89})
            for (int x : {0, 2, 75, 147, 149})
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(dst.at(x, y, c), convolveAt(src, k, x, y, c)) << cpus << " cpus at " << x << ", " << y;
    }
}
