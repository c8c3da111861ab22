/*
 * Checks the Gaussian blur, the box mean and the variance against values worked out by hand, and
 * checks the blur's different ways of running against one another. A blur on several workers, a
 * blur row by row on the calling thread, one made in separate row ranges and one made band by band
 * in place must agree to the bit, so those comparisons use ASSERT_EQ without a tolerance. Textures
 * get their size and content from a function of x and y before they are blurred. The worker count
 * is set through ScopedWorkers around the calls it concerns.
 */
#include "../src/qnGaussianBlur.h"

#include <Norv/Image/Thread.h>

#include <libTessimVR/Base/qnHostAdaptor.h>

#include <gtest/gtest.h>

#include "TextureFixtures.h"

#include <cmath>
#include <functional>
#include <vector>

namespace {

using namespace Quennel::MultiView;
using texturefixtures::fill;
using texturefixtures::ScopedWorkers;

float zero(int, int) { return 0.0f; }
// Repeatable values in [0, 1) for coordinates from 0 up, with neighbours far apart: noise(1, 0) is
// 7919 % 1000 / 1000 = 0.919.
float noise(int x, int y) { return static_cast<float>(((x * 7919 + y * 104729) ^ (x * y * 31)) % 1000) / 1000.0f; }

TEST(GaussianKernel, TapsForKnownSigmas)
{
    // The taps are exp(-i^2 / (2 sigma^2)) scaled to sum to 1: for sigma 0.5 an outer tap is
    // exp(-2) = 0.1353 of the centre, so the centre is 1 / 1.2707 = 0.786986.
    struct Case {
        float sigma;
        std::vector<float> taps;
    } cases[] = {{0.5f, {0.106507f, 0.786986f, 0.106507f}},
                 {1.0f, {0.054489f, 0.244201f, 0.402620f, 0.244201f, 0.054489f}}};
    for (const Case& c : cases) {
        std::vector<float> taps;
        MultiViewUtilities::makeGaussianKernel(taps, c.sigma);
        ASSERT_EQ(taps.size(), c.taps.size()) << c.sigma;
        for (std::size_t i = 0; i < taps.size(); ++i)
            EXPECT_NEAR(taps[i], c.taps[i], 1e-6) << c.sigma << " tap " << i;
    }
    std::vector<float> taps;
    for (float sigma : {0.1f, 0.3f, 0.49f}) {
        MultiViewUtilities::makeGaussianKernel(taps, sigma);
        EXPECT_EQ(taps.size(), 3u) << sigma;
    }
    MultiViewUtilities::makeGaussianKernel(taps, 1.77f);
    EXPECT_EQ(taps.size(), 9u);
}

TEST(GaussianBlur, ConstantStaysConstantUpToTheBorders)
{
    // With sigma 6 the kernel reaches past the borders of the 13 x 7 texture. Taking the outside
    // as 0 would pull the texels there below 3.25.
    for (double sigma : {0.5, 1.77, 6.0}) {
        QnTexture<float> t;
        fill(t, 13, 7, [](int, int) { return 3.25f; });
        MultiViewUtilities::gaussianBlur(t, t, sigma);
        for (int y = 0; y < 7; ++y)
            for (int x = 0; x < 13; ++x)
                ASSERT_NEAR(t.at(x, y), 3.25f, 1e-5f) << sigma << " at " << x << "," << y;
    }
}

TEST(GaussianBlur, InPlaceEqualsSeparateDestinationForAnyWorkerCount)
{
    // reference keeps the unblurred noise throughout; out becomes the result made on one worker
    // into a separate destination, which the in-place runs must match.
    QnTexture<float> reference, out;
    fill(reference, 37, 29, noise);
    fill(out, 37, 29, [](int, int) { return 0.0f; });
    {
        ScopedWorkers one(1);
        MultiViewUtilities::gaussianBlur(reference, out, 1.77);
    }
    for (int workers : {1, 3, 4}) {
        ScopedWorkers pin(workers);
        QnTexture<float> t;
        fill(t, 37, 29, noise);
        MultiViewUtilities::gaussianBlur(t, t, 1.77);
        for (int y = 0; y < 29; ++y)
            for (int x = 0; x < 37; ++x)
                ASSERT_EQ(t.at(x, y), out.at(x, y)) << workers << " workers at " << x << "," << y;
    }
    // The blur really smooths: a noisy pixel moves towards its neighbours.
    EXPECT_NE(out.at(18, 14), reference.at(18, 14));
}

// Row by row on the calling thread: every texel as the two-pass blur on several workers gives
// it, in place or not, for boxes smaller than the kernel and for a window that does not start
// at stored index 0 (which falls back to the two passes).
TEST(GaussianBlur, RowByRowEqualsTheTwoPassesToTheBit)
{
    struct Case {
        int w, h;
        double sigma;
    } cases[] = {{37, 29, 1.77}, {64, 48, 0.5}, {5, 40, 2.0}, {40, 3, 2.0}, {1, 1, 1.0}, {2, 9, 6.0}};
    for (const Case& c : cases)
        for (const bool inPlace : {false, true}) {
            QnTexture<float> source, reference, out;
            fill(source, c.w, c.h, noise);
            fill(reference, c.w, c.h, [](int, int) { return 0.0f; });
            {
                ScopedWorkers four(4);
                MultiViewUtilities::gaussianBlur(source, reference, c.sigma);
            }
            fill(out, c.w, c.h, inPlace ? noise : zero);
            MultiViewUtilities::gaussianBlurOnThisThread(inPlace ? out : source, out, c.sigma);
            // Not in place, also in two bands of rows made apart.
            QnTexture<float> bands;
            fill(bands, c.w, c.h, zero);
            if (!inPlace) {
                // The rows from c.h / 2 on are made first, so neither range may depend on the
                // other having run. For the 1 x 1 case c.h / 2 is 0: the first call makes the
                // whole texture and the second gets an empty range, which still counts as success.
                EXPECT_TRUE(MultiViewUtilities::gaussianBlurRowsOnThisThread(source, bands, c.sigma, c.h / 2, c.h));
                EXPECT_TRUE(MultiViewUtilities::gaussianBlurRowsOnThisThread(source, bands, c.sigma, 0, c.h / 2));
            } else {
                // Row ranges refuse a source that is also the destination. out already holds its
                // result, so the comparison below also shows that the refused call wrote nothing.
                EXPECT_FALSE(MultiViewUtilities::gaussianBlurRowsOnThisThread(out, out, c.sigma, 0, c.h));
            }
            for (int y = 0; y < c.h; ++y)
                for (int x = 0; x < c.w; ++x) {
                    ASSERT_EQ(out.at(x, y), reference.at(x, y))
                        << c.w << "x" << c.h << " sigma " << c.sigma << (inPlace ? " in place" : "") << " at " << x
                        << "," << y;
                    if (!inPlace) {
                        ASSERT_EQ(bands.at(x, y), reference.at(x, y))
                            << c.w << "x" << c.h << " sigma " << c.sigma << " in bands at " << x << "," << y;
                    }
                }
        }
    QnTexture<float> a, b;
    fill(a, 20, 16, noise);
    fill(b, 20, 16, noise);
    a.x.start = b.x.start = 3;
    MultiViewUtilities::gaussianBlur(a, a, 1.0);
    MultiViewUtilities::gaussianBlurOnThisThread(b, b, 1.0);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 20; ++x)
            ASSERT_EQ(b.at(x, y), a.at(x, y)) << x << "," << y;
}

// In place, band by band in reverse order, so that every band but the last reads neighbours
// already blurred: the rows kept before any band runs must give the whole blur to the bit.
TEST(GaussianBlur, BandsInAnyOrderEqualTheWholeBlurInPlace)
{
    // Bands of 1 row are shorter than the kernel's reach, and a band of 100 rows is taller than
    // the 7-row texture, which must still give at least one band.
    struct Case {
        int w, h;
        double sigma;
        int bandRows;
    } cases[] = {{37, 29, 1.77, 5}, {64, 48, 0.5, 16}, {40, 30, 2.0, 1}, {12, 7, 1.0, 100}, {9, 21, 1.0, 4}};
    for (const Case& c : cases) {
        QnTexture<float> reference, banded;
        fill(reference, c.w, c.h, noise);
        fill(banded, c.w, c.h, noise);
        MultiViewUtilities::gaussianBlurOnThisThread(reference, reference, c.sigma);
        // Has to be made while banded is still unblurred, because the rows needed across band
        // edges are kept here.
        MultiViewUtilities::BandedBlur blur(banded, c.sigma, c.bandRows);
        ASSERT_GE(blur.bandCount(), 1);
        for (int b = blur.bandCount() - 1; b >= 0; --b)
            blur.blurBand(b);
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x)
                ASSERT_EQ(banded.at(x, y), reference.at(x, y)) << c.w << "x" << c.h << " sigma " << c.sigma
                                                               << " bands of " << c.bandRows << " at " << x << "," << y;
    }
    QnTexture<float> empty;
    EXPECT_EQ(MultiViewUtilities::BandedBlur(empty, 1.0, 8).bandCount(), 0);
}

TEST(GaussianBlur, OnePixelWideWindowBlursOnlyVertically)
{
    QnTexture<float> t, expected;
    // An impulse in row 4 comes out as the kernel itself: five taps for sigma 1, so row 2 holds
    // tap 0 (0.054489) and row 4 holds tap 2 (0.402620). The horizontal pass must leave the single
    // column as it was.
    fill(t, 1, 9, [](int, int y) { return y == 4 ? 1.0f : 0.0f; });
    MultiViewUtilities::gaussianBlur(t, t, 1.0);
    std::vector<float> taps;
    MultiViewUtilities::makeGaussianKernel(taps, 1.0f);
    for (int y = 2; y <= 6; ++y)
        EXPECT_NEAR(t.at(0, y), taps[static_cast<std::size_t>(y - 2)], 1e-6f);
}

TEST(GaussianBlur, EmptyKernelLeavesTheDestinationAlone)
{
    QnTexture<float> t;
    fill(t, 5, 5, noise);
    const float before = t.at(2, 2);
    MultiViewUtilitiesImpl::ApplyKernel apply;
    std::vector<float> none;
    // The kernel is present but has no taps, so the pass must return without writing.
    apply.kernel = &none;
    apply.processTextures(&t, &t);
    EXPECT_EQ(t.at(2, 2), before);
}

TEST(LocalStatistics, MeanAndVariance)
{
    QnTexture<float> step, mean;
    // A step at the left edge keeps its full height: the edge column repeats outside.
    fill(step, 8, 6, [](int x, int) { return x == 0 ? 4.0f : 0.0f; });
    fill(mean, 8, 6, [](int, int) { return 0.0f; });
    MeanValueCalculator box;
    box.radius = 1;
    box.processTextures(&step, &mean);
    // The 3 x 3 window at x = 0 covers columns -1, 0 and 1, and column -1 repeats column 0, so 6
    // of 9 texels are 4: 24 / 9 = 2.667. At x = 1 only column 0 counts, 3 of 9.
    EXPECT_NEAR(mean.at(0, 3), 4.0f * 6.0f / 9.0f, 1e-6f);
    EXPECT_NEAR(mean.at(1, 3), 4.0f * 3.0f / 9.0f, 1e-6f);
    EXPECT_NEAR(mean.at(2, 3), 0.0f, 1e-6f);
    EXPECT_FALSE(box.rowSums.pixels);

    // Radius 0 copies (up to the rounding of the running sum).
    QnTexture<float> n, copy;
    fill(n, 9, 4, noise);
    fill(copy, 9, 4, [](int, int) { return -1.0f; });
    MeanValueCalculator identity;
    identity.processTextures(&n, &copy);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 9; ++x)
            ASSERT_NEAR(copy.at(x, y), n.at(x, y), 1e-6f);

    // The variance of a constant image is 0; of a checkerboard of +-1 about 1 inside.
    for (bool constant : {true, false}) {
        QnTexture<float> X, M, V;
        auto f = [constant](int x, int y) { return constant ? 2.5f : (((x + y) & 1) ? 1.0f : -1.0f); };
        fill(X, 16, 12, f);
        fill(M, 16, 12, [](int, int) { return 0.0f; });
        fill(V, 16, 12, [](int, int) { return -7.0f; });
        MeanValueCalculator mv;
        mv.radius = 2;
        mv.processTextures(&X, &M);
        VarianceCalculator var;
        var.radius = 2;
        // Needs the mean made just before with the same radius, since M is its second input.
        var.processTextures(&X, &M, &V);
        // The 5 x 5 window holds 13 texels of one sign and 12 of the other: the mean is +-1/25 and
        // the mean square 1, so the variance is 1 - 1/625 = 0.9984.
        const float expected = constant ? 0.0f : 1.0f - (1.0f / 25.0f) * (1.0f / 25.0f);
        // (8, 6) is more than 2 texels from every border; nearer the edge, repeated texels could
        // change the split of 13 to 12.
        EXPECT_NEAR(V.at(8, 6), expected, 1e-5f) << constant;
        if (constant) {
            for (int y = 0; y < 12; ++y)
                for (int x = 0; x < 16; ++x)
                    ASSERT_NEAR(V.at(x, y), 0.0f, 1e-5f);
        }
    }
}

} // namespace
