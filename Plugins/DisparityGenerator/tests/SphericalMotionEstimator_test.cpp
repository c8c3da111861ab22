// The spherical estimator and its kernels on small lat-long images: zero
// vectors, turns about the vertical and horizontal axes, the horizontal wrap
// of the converted displacements, masks, and whole estimates.
#include <gtest/gtest.h>
#include "TestSupport/QirImages.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "DisparityGenerator/DisparityGeneratorPlugin.h"
#include "DisparityGenerator/SphericalMotionEstimator.h"
#include "Motion/qirLatLongGeometry.h"
#include "Motion/qirPrimalDual.h"
#include "PluginBase/qirImageMemory.h"
#include "PluginBase/qirImageOpsFill.h"
#include "PluginBase/qirImagePyramid.h"
#include "Qir/JIT.h"
#include "Qir/QirLibrary.h"
#include "Qir/Testing.h"
#include "Base/qnAngles.h"

using Quennel::Base::kPi;

namespace {

using Qir::ImageMemory::ImagePtr;
using Qir::ImageMemory::MemoryManager;
using Qir::MotionEstimator::SphericalMotionEstimator;
using Box = Quennel::Math::Rect<int>;
using Qir::JIT::ImageHandler;
using Qir::JIT::LaunchKernel;
using Qir::JIT::ParamHandler;
namespace K = Qir::MotionEstimator::SphericalKernels;

using TessimTest::at;

// Smooth and periodic across the seam of a W-wide image.
float periodicTexture(double x, double y, int w)
{
    // Whole wave numbers make the texture repeat after exactly w columns: x and x + w give the
    // same value for each wave, so a shifted copy has no step at the seam.
    static const int m[] = {3, 5, 7, 9, 11, 4};
    static const double ky[] = {0.21, 0.37, 0.13, 0.29, 0.45, 0.09}, ph[] = {0.3, 1.9, 2.7, 4.1, 5.3, 0.8};
    double v = 0;
    for (int i = 0; i < 6; ++i)
        v += std::sin(2 * kPi * m[i] * x / w + ky[i] * y + ph[i]);
    // Six sines sum to at most 6 in size, and 6 / 14 is about 0.43, so the values stay between
    // about 0.07 and 0.93.
    return static_cast<float>(0.5 + v / 14);
}

// Gives each test a bound CPU context, a memory context and helpers that make images. The kernels
// are registered once for the suite, before its first test launches one. Images made in a test
// body are locals, so they are released before TearDown takes the memory context away.
class SphericalEstimator : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Quennel::Research::Disparity::registerPrecompiledKernels(); }
    void SetUp() override
    {
        // The order matters: the device is made known to the memory manager before any image is
        // allocated on it, and the binder and the memory context are both built from it.
        device = QirLibrary::GetCurrentCPUContext();
        MemoryManager::addDevice(device.get());
        binder = std::make_unique<Qir::Compute::AutoContextThreadBinder>(device);
        memory = std::make_unique<Qir::ImageMemory::MemoryContext>(device.get());
    }
    void TearDown() override
    {
        // Undone in the reverse order of SetUp, so the memory context goes while the device
        // context is still bound.
        memory.reset();
        binder.reset();
    }
    // Every pixel is set to `value`, so a test can start an output from a number the kernel would
    // not give, such as -7 or 99, and see afterwards what was written.
    ImagePtr image(int w, int h, int c, float value = 0.f)
    {
        ImagePtr im = MemoryManager::allocateImage(device.get(), Box(0, 0, w, h), c, Qir::Pixel::eFloat32);
        Qir::ImageOps::fill(*im, value);
        return im;
    }
    // A W x H field with the same vector in both pairs.
    ImagePtr field(int w, int h, float a, float b)
    {
        // Channels 0 and 1 hold the pair applied to the reference, 2 and 3 the pair applied to the
        // target. Within a pair, a turns about the horizontal axis and b about the vertical one.
        ImagePtr v = image(w, h, 4);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int k = 0; k < 2; ++k) {
                    at(*v, x, y, 2 * k) = a;
                    at(*v, x, y, 2 * k + 1) = b;
                }
        return v;
    }
    ImagePtr texture(int w, int h, double shift)
    {
        ImagePtr im = image(w, h, 1);
        // Subtracting the shift moves the picture to the right: with shift 3, column 3 shows what
        // column 0 shows without it, and what leaves on the right comes back on the left.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                at(*im, x, y) = periodicTexture(x - shift, y, w);
        return im;
    }

    // Declared first so that it is destroyed last, after the binder and the memory context that
    // were made from it.
    Qir::Compute::DevicePtr device;
    std::unique_ptr<Qir::Compute::AutoContextThreadBinder> binder;
    std::unique_ptr<Qir::ImageMemory::MemoryContext> memory;
};

TEST_F(SphericalEstimator, ZeroFieldWarpsImagesOntoThemselvesAndConvertsToZeros)
{
    const int w = 64, h = 32;
    // The two views differ by a shift of 9, so a warp that mixed up its inputs or its output
    // channels would not pass for the identity.
    const ImagePtr ref = texture(w, h, 0), tgt = texture(w, h, 9), v = field(w, h, 0, 0), out = image(w, h, 2);
    LaunchKernel(
        K::kSphericalWarpSource, ImageHandler{ref.get(), tgt.get(), v.get(), out.get()},
        ParamHandler{ParamHandler::makeParam(K::Params::kWidth, w), ParamHandler::makeParam(K::Params::kHeight, h)});
    float worst = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            worst = std::max(worst, std::fabs(at(*out, x, y, 0) - at(*ref, x, y)));
            worst = std::max(worst, std::fabs(at(*out, x, y, 1) - at(*tgt, x, y)));
        }
    EXPECT_LT(worst, 1e-5f);
    // The conversion works in place: v holds turns before this call and pixel displacements after
    // it.
    SphericalMotionEstimator::convertToDisplacements(v);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c)
                ASSERT_NEAR(at(*v, x, y, c), 0.f, 1e-3f) << x << " " << y << " " << c;
}

// A turn about the vertical axis moves every pixel by -b horizontally, also
// across the seam, where the displacement is wrapped the shorter way.
TEST_F(SphericalEstimator, TurnAboutTheVerticalAxisConvertsToMinusBEverywhere)
{
    const int w = 64, h = 32;
    for (float b : {5.f, -5.f, 0.5f}) {
        const ImagePtr v = field(w, h, 0, b);
        SphericalMotionEstimator::convertToDisplacements(v);
        // The first and last rows are left out because they need a wider tolerance and have a test
        // of their own. The columns crowd at both ends, where the wrap matters: with b = 5, column
        // 2 leaves on the left and comes back near the right edge, so the plain difference would
        // be almost a whole width instead of -5.
        for (int y = 1; y < h - 1; ++y)
            for (int x : {0, 1, 2, 3, 4, 5, 31, 58, 59, 60, 61, 62, 63}) {
                ASSERT_NEAR(at(*v, x, y, 0), -b, 2e-3f) << "b " << b << " at " << x << ", " << y;
                ASSERT_NEAR(at(*v, x, y, 1), 0.f, 2e-3f) << "b " << b << " at " << x << ", " << y;
                ASSERT_NEAR(at(*v, x, y, 2), -b, 2e-3f) << "b " << b << " at " << x << ", " << y;
            }
    }
}

// A turn by a fraction of a pixel to the left takes column 0 across the seam:
// the warp then blends it with column W - 2, the one a period of W - 1 puts
// next to it, not with itself.
TEST_F(SphericalEstimator, WarpAcrossTheSeamBlendsWithTheSecondLastColumn)
{
    const int w = 32, h = 16;
    const ImagePtr picture = image(w, h, 1), out = image(w, h, 2);
    // The picture repeats after w - 1 = 31 columns, so column 31 holds the same values as column
    // 0. A warp that blended column 0 with the last column would return column 0 unchanged and
    // miss the expected blend.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            at(*picture, x, y) = static_cast<float>(0.5 + 0.4 * std::sin(2 * kPi * 3 * (x + 0.5) / (w - 1) + 0.3 * y));
    for (float b : {0.25f, 0.4f}) {
        const ImagePtr v = field(w, h, 0, b);
        LaunchKernel(K::kSphericalWarpSource, ImageHandler{picture.get(), picture.get(), v.get(), out.get()},
                     ParamHandler{ParamHandler::makeParam(K::Params::kWidth, w),
                                  ParamHandler::makeParam(K::Params::kHeight, h)});
        // The sample lies b to the left of column 0's centre, between column 0 and its left
        // neighbour. With b = 0.25, column 0 gets the weight 0.75 and column 30 gets 0.25.
        const float fx = 1.f - b;
        for (int y = 1; y < h - 1; ++y) {
            const float want = (1.f - fx) * at(*picture, w - 2, y) + fx * at(*picture, 0, y);
            // Both outputs have the same expected value, since the same picture is passed as
            // reference and target and both pairs hold the same vector.
            ASSERT_NEAR(at(*out, 0, y, 0), want, 1e-4f) << "b " << b << " row " << y;
            ASSERT_NEAR(at(*out, 0, y, 1), want, 1e-4f) << "b " << b << " row " << y;
        }
    }
}

// The last row's centre lies half a row past the pole; its displacements are
// still those of its own column, not of the far side of the sphere.
TEST_F(SphericalEstimator, FirstAndLastRowsConvertLikeTheirNeighbours)
{
    const int w = 64, h = 32;
    for (float b : {5.f, -5.f}) {
        const ImagePtr v = field(w, h, 0, b);
        SphericalMotionEstimator::convertToDisplacements(v);
        // Only the two pole rows are looked at, with a tolerance of 2e-2, ten times that of the
        // rows between them.
        for (int y : {0, h - 1})
            for (int x = 0; x < w; ++x)
                for (int k = 0; k < 2; ++k) {
                    ASSERT_NEAR(at(*v, x, y, 2 * k), -b, 2e-2f) << "b " << b << " at " << x << ", " << y;
                    ASSERT_NEAR(at(*v, x, y, 2 * k + 1), 0.f, 2e-2f) << "b " << b << " at " << x << ", " << y;
                }
    }
    // A turn about the horizontal axis has no single expected value along a row, so the last row
    // is compared with the row above it.
    const float a = 0.3f;
    const ImagePtr v = field(w, h, a, 0);
    SphericalMotionEstimator::convertToDisplacements(v);
    for (int x : {0, w / 2, w - 1}) {
        const float above = at(*v, x, h - 2, 1);
        EXPECT_NEAR(at(*v, x, h - 1, 1), above, 0.05f) << x;
        // The sign depends on the column, down in the middle and up at the edges, so only the size
        // is compared with a.
        EXPECT_NEAR(std::fabs(above), a, 0.05f) << x;
    }
}

TEST_F(SphericalEstimator, TurnAboutTheHorizontalAxisMovesTheMiddleDownAndTheEdgesUp)
{
    const int w = 64, h = 32;
    const float a = 2.f;
    const ImagePtr v = field(w, h, a, 0);
    SphericalMotionEstimator::convertToDisplacements(v);
    // Rows 12 to 19 lie around the equator of the 32 rows. There the middle column moves by nearly
    // the full a, while the columns at both edges are half a turn away and move by as much the
    // other way.
    for (int y = 12; y < 20; ++y) {
        EXPECT_NEAR(at(*v, w / 2, y, 1), a, 0.1f * a) << y;
        EXPECT_NEAR(at(*v, 0, y, 1), -a, 0.1f * a) << y;
        EXPECT_NEAR(at(*v, w - 1, y, 1), -a, 0.1f * a) << y;
        EXPECT_NEAR(at(*v, w / 2, y, 0), 0.f, 0.25f) << y;
    }
}

// The warp moves a row in one loop of polynomial turns and takes again the
// pixels whose turns are beyond their range; every pixel still lands where
// the geometry's own step puts it, also for huge, infinite and NaN fields.
TEST_F(SphericalEstimator, WarpOfEveryFieldGivesTheGeometrysOwnSample)
{
    const int w = 64, h = 32;
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // Plain turns, turns near and beyond the polynomials' range (about 82,000 steps
    // here, moves counted from half of it), and values no field should hold.
    const float values[] = {0.f, 0.3f, -2.5f, 7.f, 3e4f, -6e4f, 1e5f, -3e6f, 1e30f, inf, -inf, nan};
    const int count = static_cast<int>(sizeof(values) / sizeof(values[0]));
    const ImagePtr ref = texture(w, h, 0), tgt = texture(w, h, 4), v = image(w, h, 4), out = image(w, h, 2);
    // The indices are mixed so that a pixel can hold an extreme value beside a plain one. At (5,
    // 0), channel 0 takes values[35 % 12], the NaN, and channel 1 takes values[6 % 4], which is
    // -2.5.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c)
                // Most pixels plain, every so often one of the others, in every channel.
                at(*v, x, y, c) =
                    (x + 3 * y + c) % 5 ? values[(x + y + c) % 4] : values[(x * 7 + y * 5 + c * 3) % count];
    LaunchKernel(
        K::kSphericalWarpSource, ImageHandler{ref.get(), tgt.get(), v.get(), out.get()},
        ParamHandler{ParamHandler::makeParam(K::Params::kWidth, w), ParamHandler::makeParam(K::Params::kHeight, h)});
    namespace PD = Qir::NumericalOptimisation::Motion::PrimalDual;
    // Built from the same width and height as the launch parameters; with another size the steps
    // would differ and nothing below could match.
    const PD::LatLongGeometry g(w, h);
    // The expected value of one pixel: step from its centre by the turn (a, b), then sample the
    // image where the step ends. The lookup clamps its indices, so a position outside the image
    // still reads an edge pixel instead of memory beyond it.
    const auto sample = [&](const ImagePtr& im, float a, float b, int x, int y) {
        float px = 0.f, py = 0.f;
        g.sphereStep(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f, a, b, px, py);
        return PD::sphericalSample(g, px, py, [&](int ix, int iy) {
            return at(*im, std::max(0, std::min(ix, w - 1)), std::max(0, std::min(iy, h - 1)));
        });
    };
    // Equal means the same bits, which tells +0 from -0 and allows no rounding difference. Two
    // NaNs count as equal whatever their bits are.
    const auto same = [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0 || (a != a && b != b); };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The first pair samples the reference and the second the target, the same pairing
            // that the kernel uses for output channels 0 and 1.
            const float forward = sample(ref, at(*v, x, y, 0), at(*v, x, y, 1), x, y);
            const float backward = sample(tgt, at(*v, x, y, 2), at(*v, x, y, 3), x, y);
            ASSERT_TRUE(same(at(*out, x, y, 0), forward))
                << x << ", " << y << ": " << at(*out, x, y, 0) << " against " << forward << " for " << at(*v, x, y, 0)
                << ", " << at(*v, x, y, 1);
            ASSERT_TRUE(same(at(*out, x, y, 1), backward))
                << x << ", " << y << ": " << at(*out, x, y, 1) << " against " << backward << " for " << at(*v, x, y, 2)
                << ", " << at(*v, x, y, 3);
        }
}

// Views of the level's own size take the data term in blocks of a row;
// wider views (a wider output or wider images around the level) take it
// pixel by pixel. Both give the same bits at every window size, in both
// directions, across the seam and at the poles.
TEST_F(SphericalEstimator, DataTermInBlocksGivesTheBitsOfThePixelByPixelTerm)
{
    // 70 is not a multiple of 4, 8 or 16, so blocks of such widths would leave a remainder at the
    // end of each row.
    const int w = 70, h = 36, pad = 5;
    // The images over a box pad wider and taller than the level, the level's
    // part the same as the plain one and the rest of other values.
    const auto wider = [&](const ImagePtr& im) {
        const ImagePtr out = image(w + pad, h + pad, im->components(), 0.25f);
        // The border gets values from 0 to 0.4 in a pattern unlike the texture. If the kernel took
        // its limits from the image instead of the level's width and height, it would read them
        // and the results would differ.
        for (int y = 0; y < h + pad; ++y)
            for (int x = 0; x < w + pad; ++x)
                for (int c = 0; c < im->components(); ++c)
                    at(*out, x, y, c) = x < w && y < h ? at(*im, x, y, c) : static_cast<float>(0.1 * ((x * 7 + y) % 5));
        return out;
    };
    const ImagePtr ref = texture(w, h, 0), tgt = texture(w, h, 2.5), v = image(w, h, 4), warped = image(w, h, 2);
    // A smooth field of at most 1 in size that differs between the channels, so the two directions
    // do not work on the same vectors.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c)
                at(*v, x, y, c) = static_cast<float>(0.6 * std::sin(0.11 * x + 0.7 * c) + 0.4 * std::cos(0.23 * y + c));
    LaunchKernel(
        K::kSphericalWarpSource, ImageHandler{ref.get(), tgt.get(), v.get(), warped.get()},
        ParamHandler{ParamHandler::makeParam(K::Params::kWidth, w), ParamHandler::makeParam(K::Params::kHeight, h)});
    const ImagePtr wideWarped = wider(warped), wideRef = wider(ref), wideTgt = wider(tgt);
    // Launches one direction k of the data term. The vectors and the level size are the same in
    // every launch; only the images and the outputs passed in change.
    const auto dataTerm = [&](const ImagePtr& W, const ImagePtr& other, const ImagePtr& A, const ImagePtr& B,
                              int halfWindow, int k) {
        LaunchKernel(K::kSphericalNccSource, ImageHandler{W.get(), other.get(), v.get(), A.get(), B.get()},
                     ParamHandler{ParamHandler::makeParam(K::Params::kHalfWindow, halfWindow),
                                  ParamHandler::makeParam(K::Params::kWidth, w),
                                  ParamHandler::makeParam(K::Params::kHeight, h),
                                  ParamHandler::makeParam(K::Params::kDirection, k)});
    };
    for (int halfWindow : {0, 1, 2, 3})
        for (int k = 0; k < 2; ++k) {
            // Direction 0 compares the warped reference with the target, direction 1 the warped
            // target with the reference.
            const ImagePtr& other = k ? ref : tgt;
            const ImagePtr& wideOther = k ? wideRef : wideTgt;
            // All outputs start at -7, so channels that a launch leaves alone still compare equal
            // between the cases. The last check of the loop relies on it too: with k = 1, channels
            // 0 and 1 must still be -7 and channels 2 and 3 must not.
            const ImagePtr A = image(w, h, 4, -7.f), B = image(w, h, 4, -7.f);
            dataTerm(warped, other, A, B, halfWindow, k);
            struct Case {
                const char* what;
                ImagePtr W, other, A, B;
            };
            // Each case widens one side only, the outputs or the images, so either one must be
            // enough to give the same result as the plain launch.
            const Case cases[] = {
                {"wider output", warped, other, image(w + pad, h + pad, 4, -7.f), image(w + pad, h + pad, 4, -7.f)},
                {"wider images", wideWarped, wideOther, image(w, h, 4, -7.f), image(w, h, 4, -7.f)}};
            for (const Case& c : cases) {
                dataTerm(c.W, c.other, c.A, c.B, halfWindow, k);
                // Only the level's own part is compared; the extra columns and rows of a wider
                // output are not looked at.
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x)
                        for (int ch = 0; ch < 4; ++ch) {
                            ASSERT_EQ(at(*A, x, y, ch), at(*c.A, x, y, ch))
                                << c.what << ", half-window " << halfWindow << ", direction " << k << " at " << x
                                << ", " << y << " channel " << ch;
                            ASSERT_EQ(at(*B, x, y, ch), at(*c.B, x, y, ch))
                                << c.what << ", half-window " << halfWindow << ", direction " << k << " at " << x
                                << ", " << y << " channel " << ch;
                        }
            }
            // Only the direction's own pair is written.
            for (int ch = 0; ch < 4; ++ch)
                EXPECT_EQ(at(*A, w / 2, h / 2, ch) == -7.f, ch / 2 != k) << ch;
        }
}

TEST_F(SphericalEstimator, MaskOfZerosInOneViewGivesNoDataTerm)
{
    const int w = 48, h = 24;
    // With a zero field the warp leaves pictures and masks in place, so each warped mask is 1 or 0
    // all over and the outcome does not depend on the position.
    const ImagePtr ref = texture(w, h, 0), tgt = texture(w, h, 1), v = field(w, h, 0, 0);
    const ImagePtr ones = image(w, h, 1, 1.f), zeros = image(w, h, 1, 0.f);
    struct Case {
        const char* what;
        ImagePtr refMask, tgtMask;
        bool valid;
    };
    // A pixel counts only where both views are valid, so a zero mask on either side has to clear
    // both directions, not just the one that reads that mask directly.
    const Case cases[] = {{"both valid", ones, ones, true},
                          {"target masked out", ones, zeros, false},
                          {"reference masked out", zeros, ones, false}};
    for (const Case& c : cases) {
        // A and B start at -7, so the zeros expected below must have been written by the kernel.
        const ImagePtr warped = image(w, h, 2), warpedMasks = image(w, h, 2), A = image(w, h, 4, -7.f),
                       B = image(w, h, 4, -7.f);
        const auto warp = [&](const ImagePtr& r, const ImagePtr& t, const ImagePtr& o) {
            LaunchKernel(K::kSphericalWarpSource, ImageHandler{r.get(), t.get(), v.get(), o.get()},
                         ParamHandler{ParamHandler::makeParam(K::Params::kWidth, w),
                                      ParamHandler::makeParam(K::Params::kHeight, h)});
        };
        warp(ref, tgt, warped);
        // The masks go through the same warp with the same vectors as the pictures, so each warped
        // mask channel belongs to the warped picture channel of the same number.
        warp(c.refMask, c.tgtMask, warpedMasks);
        // Both directions are launched before the check because the loop below looks at all four
        // channels, two for each direction.
        for (int k = 0; k < 2; ++k)
            LaunchKernel(K::kSphericalMaskedNccSource,
                         ImageHandler{warped.get(), warpedMasks.get(), (k ? ref : tgt).get(),
                                      (k ? c.refMask : c.tgtMask).get(), v.get(), A.get(), B.get()},
                         ParamHandler{ParamHandler::makeParam(K::Params::kHalfWindow, 2),
                                      ParamHandler::makeParam(K::Params::kMinimumFraction, 0.7f),
                                      ParamHandler::makeParam(K::Params::kWidth, w),
                                      ParamHandler::makeParam(K::Params::kHeight, h),
                                      ParamHandler::makeParam(K::Params::kDirection, k)});
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int ch = 0; ch < 4; ++ch) {
                    if (c.valid) {
                        // A valid term keeps A at 0.001 or more in every channel, which sets it
                        // clearly apart from the exact 0 of a masked one.
                        ASSERT_GE(at(*A, x, y, ch), 0.001f) << c.what;
                    } else {
                        ASSERT_EQ(at(*A, x, y, ch), 0.f) << c.what;
                        ASSERT_EQ(at(*B, x, y, ch), 0.f) << c.what;
                    }
                }
    }
}

// A yaw turn of the pair (the target moved right by 3 px, across the seam
// too) is found as -3 / +3 px, at the full size and at half the size.
TEST_F(SphericalEstimator, EstimateGivesPixelDisplacementsAtEveryVectorDetail)
{
    const int w = 128, h = 64;
    const ImagePtr ref = texture(w, h, 0), tgt = texture(w, h, 3);
    // The expected result is the same for both details. At half size the 3 px shift is only 1.5 px
    // wide, so the vectors have to come back in pixels of the full image.
    for (float detail : {1.f, 0.5f}) {
        namespace PD = Qir::NumericalOptimisation::Motion::PrimalDual;
        SphericalMotionEstimator estimator;
        auto parameters = std::make_shared<Qir::MotionEstimator::MotionEstimatorParameters>();
        parameters->initialScale = detail;
        parameters->levelRatio = 0.8f;
        parameters->minimumLevelSize = 30;
        parameters->iterations.addValue(32);
        parameters->warps.addValue(4);
        parameters->windowRadius.addValue(2);
        // The solver, the pyramid factory and the parameters are all handed over before the
        // estimate is asked for.
        estimator.setSolver(std::make_shared<PD::LLJTV>(1.5f, 1.f));
        estimator.setPyramidFactory(std::make_shared<Qir::ImagePyramid::GaussianImagePyramidFactory>(1.5f));
        estimator.setParameters(parameters);
        // 99 is far from the expected -3 and 3, so vectors left unwritten raise the mean error: 21
        // of the 4096 pixels measured would already take it above 0.5.
        const ImagePtr v = image(w, h, 4, 99.f);
        estimator.estimateVectors(ref, tgt, v);
        double e0 = 0, e2 = 0, seam = 0;
        long n = 0, ns = 0;
        // Only the middle half of the rows is measured, 16 to 47, as near the poles a column
        // covers very little of the sphere.
        for (int y = h / 4; y < 3 * h / 4; ++y)
            for (int x = 0; x < w; ++x, ++n) {
                e0 += std::fabs(at(*v, x, y, 0) + 3.f);
                e2 += std::fabs(at(*v, x, y, 2) - 3.f);
                // Three columns on each side of the seam get a mean of their own. They are 192 of
                // the 4096 pixels, so even an error of 10 px there would add only about 0.47 to
                // the overall mean and could go unnoticed.
                if (x < 3 || x >= w - 3) {
                    seam += std::fabs(at(*v, x, y, 0) + 3.f);
                    ++ns;
                }
            }
        EXPECT_LT(e0 / n, 0.5) << "detail " << detail;
        EXPECT_LT(e2 / n, 0.5) << "detail " << detail;
        EXPECT_LT(seam / ns, 0.75) << "detail " << detail << ": columns next to the seam";
    }
}

// The masked spherical data term gets its minimum fraction from the
// estimator (the planar masked data term's 0.7), not from a missing default.
TEST_F(SphericalEstimator, MaskedEstimatePassesTheMinimumFraction)
{
    const int w = 64, h = 32;
    const ImagePtr ref = texture(w, h, 0), tgt = texture(w, h, 1), ones = image(w, h, 1, 1.f), v = image(w, h, 4);
    SphericalMotionEstimator estimator;
    auto parameters = std::make_shared<Qir::MotionEstimator::MotionEstimatorParameters>();
    parameters->minimumLevelSize = 30;
    // Very little work is asked for, because this test reads the launch parameters and not the
    // vectors.
    parameters->iterations.addValue(2);
    parameters->warps.addValue(1);
    parameters->windowRadius.addValue(2);
    estimator.setSolver(std::make_shared<Qir::NumericalOptimisation::Motion::PrimalDual::LLJTV>(1.5f, 1.f));
    estimator.setPyramidFactory(std::make_shared<Qir::ImagePyramid::GaussianImagePyramidFactory>(1.5f));
    estimator.setParameters(parameters);
    // Emptied first so that launches from earlier tests are not counted, and switched off straight
    // after the estimate so that only its own launches are read.
    QirTesting::clearLaunchLog();
    QirTesting::setLaunchLog(true);
    estimator.estimateVectorsWithMasks(ref, tgt, ones, ones, v);
    QirTesting::setLaunchLog(false);
    int masked = 0;
    // A variant's name starts with its kernel's id, so the prefix finds the masked data term
    // whatever the target and the type codes after it.
    for (const QirTesting::Launch& l : QirTesting::launchLog())
        if (l.variant.rfind("01423e4b8ae2", 0) == 0) {
            ++masked;
            const std::vector<double> f = l.param(Qir::JIT::nameHash(K::Params::kMinimumFraction));
            // Exactly one value must be there before f[0] is read; a launch without the parameter
            // stops the test here.
            ASSERT_EQ(f.size(), 1u);
            EXPECT_NEAR(f[0], 0.7, 1e-6);
        }
    // Without this the test would pass if no masked data term had been launched at all, since the
    // checks in the loop would never run.
    EXPECT_GT(masked, 0);
    EXPECT_EQ(masked % 2, 0) << "both directions on every level";
    // Leaves an empty log for the tests that run later in the same process.
    QirTesting::clearLaunchLog();
}

} // namespace
