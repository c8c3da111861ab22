/*
 * Checks the blurs against slow references computed in double, and against properties that need no
 * reference. separableReference filters along x into an intermediate and then along y;
 * boxReference and gaussTaps supply its taps, and fromReference turns the finished array into a
 * lookup that samplesAre can compare with. The other tests use constant images, impulses,
 * symmetry, or a second route to the same result. Radii and box sizes are chosen around the points
 * where the box blur changes its method or a window overhangs the image.
 */
#include <cmath>
#include <cstdint>
#include <vector>

#include "../src/kernels/qirImageOpsFilterKernels.h"
#include "ImageOpsNoise.h"
#include "ImageOpsTestSupport.h"
#include "PluginBase/qirImageOpsFilter.h"
#include "PluginBase/qirKernelLaunch.h"

using namespace opstest;
namespace ops = Qir::ImageOps;

using PluginBaseImageOpsFilter = ImageOpsTest;

namespace {

// Sample (x, y, c) of a separable filter of the image, in double: taps(t)
// for t = -r..r, positions clamped into the box.
template <class Taps> std::vector<double> separableReference(const Image& im, int r, Taps&& taps)
{
    const Box& b = im.box();
    const int w = b.width(), h = b.height(), n = im.components();
    // Samples are stored by component, then row, then column, counted from 0 without the box's
    // origin. fromReference has to use the same formula.
    auto idx = [&](int x, int y, int c) { return (static_cast<std::size_t>(c) * h + y) * w + x; };
    std::vector<double> rows(static_cast<std::size_t>(w) * h * n), out(rows.size());
    for (int c = 0; c < n; ++c)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                double s = 0.;
                // Clamping repeats the edge pixel: with r = 2 at the first column, the offsets -2,
                // -1 and 0 all read that column.
                for (int t = -r; t <= r; ++t)
                    s += taps(t) * at(im, b.x0 + std::min(std::max(x + t, 0), w - 1), b.y0 + y, c);
                rows[idx(x, y, c)] = s;
            }
    for (int c = 0; c < n; ++c)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                double s = 0.;
                // The second pass reads the rows already filtered along x, so each pixel ends up
                // weighted by the product of its two taps. Keeping the intermediate in double
                // avoids rounding between the passes.
                for (int t = -r; t <= r; ++t)
                    s += taps(t) * rows[idx(x, std::min(std::max(y + t, 0), h - 1), c)];
                out[idx(x, y, c)] = s;
            }
    return out;
}

Sample fromReference(const Box& b, const std::vector<double>& ref)
{
    // The box is copied but the array is held by reference, so the array must outlive the returned
    // function. Callers keep it in a local variable for that reason.
    return [b, &ref](int x, int y, int c) {
        const std::size_t w = static_cast<std::size_t>(b.width()), h = static_cast<std::size_t>(b.height());
        return static_cast<float>(ref[(static_cast<std::size_t>(c) * h + (y - b.y0)) * w + (x - b.x0)]);
    };
}

std::vector<double> boxReference(const Image& im, int r)
{
    // Every tap is the same: radius 1 gives 1/3 along each axis, so 1/9 for each pixel of the 3 by
    // 3 window.
    return separableReference(im, r, [r](int) { return 1.0 / (2 * r + 1); });
}

// Normalised taps exp(-t^2 / sigma^2), t = -r..r.
std::vector<double> gaussTaps(float sigma, int r)
{
    std::vector<double> k(static_cast<std::size_t>(2 * r + 1));
    double sum = 0.;
    // The exponent divides by sigma squared, not by twice that: for sigma 2 the tap at t = 2 is
    // exp(-1) before normalising. Index t + r moves the range -r to r to 0 to 2r.
    for (int t = -r; t <= r; ++t)
        sum += k[static_cast<std::size_t>(t + r)] = std::exp(-double(t) * t / (double(sigma) * sigma));
    // Dividing by the sum makes the taps add up to 1, which keeps a constant image unchanged.
    for (double& v : k)
        v /= sum;
    return k;
}

} // namespace

TEST_F(PluginBaseImageOpsFilter, BoxBlurOfRadiusZeroReproducesTheSource)
{
    const Image src = coded(Box(2, 1, 9, 7), 3);
    Image dst = blank(src.box(), 3);
    ops::boxBlur(src, dst, 0);
    EXPECT_TRUE(samplesAre(dst, code));
}

TEST_F(PluginBaseImageOpsFilter, BoxBlurIsTheClampedAverageOnBothPaths)
{
    // 15 and below: the direct sum; above: the running sum per line.
    const Image src = make(Box(3, -2, 103, 98), 2, noise);
    // 15 and 16 sit on either side of the switch. The image is 100 pixels each way, longer than
    // the widest window of 2 * 20 + 1 = 41, so line length does not affect the choice.
    for (int r : {1, 3, 15, 16, 20}) {
        Image dst = blank(src.box(), 2);
        ops::boxBlur(src, dst, r);
        const std::vector<double> ref = boxReference(src, r);
        EXPECT_TRUE(samplesAre(dst, fromReference(src.box(), ref), 2e-5f)) << "radius " << r;
    }
}

TEST_F(PluginBaseImageOpsFilter, DirectAndRunningSumAgreeAtTheSameRadius)
{
    const Image src = make(Box(0, 0, 100, 100), 1, noise);
    Image tmp = blank(src.box(), 1), direct = blank(src.box(), 1), running = blank(src.box(), 1);
    ops::boxBlur(src, tmp, running, 16);
    {
        namespace fk = ops::FilterKernels;
        // Launches the direct kernel by hand, because boxBlur would use the running sum at radius
        // 16. The cast is there because the list takes non-const image pointers; src serves as the
        // input.
        ops::KernelRun run(fk::kBoxDirect, {const_cast<Image*>(&src), &tmp}, 19);
        run.set(Qir::JIT::ParamName(fk::kBoxDirectRadius), 16).set(Qir::JIT::ParamName(fk::kBoxDirectAlongX), true);
        run.run();
        // The second pass reads what the first one wrote to tmp, so it can only follow the first
        // run. Both parameters are set again after the rebind, this time for the pass along y.
        run.rebind({&tmp, &direct});
        run.set(Qir::JIT::ParamName(fk::kBoxDirectRadius), 16).set(Qir::JIT::ParamName(fk::kBoxDirectAlongX), false);
        run.run();
    }
    EXPECT_TRUE(samplesAre(
        running, [&](int x, int y, int) { return at(direct, x, y); }, 1e-5f));
}

TEST_F(PluginBaseImageOpsFilter, BoxBlurOnLinesShorterThanTheWindowStaysInsideTheImage)
{
    // Width 20 and height 12 are below 2r + 1 = 33: the direct form serves.
    for (const Box& box : {Box(0, 0, 20, 60), Box(0, 0, 60, 12), Box(5, 5, 6, 40)}) {
        const Image src = make(box, 1, noise);
        Image dst = blank(box, 1);
        ops::boxBlur(src, dst, 16);
        const std::vector<double> ref = boxReference(src, 16);
        EXPECT_TRUE(samplesAre(dst, fromReference(box, ref), 2e-5f)) << box;
    }
}

TEST_F(PluginBaseImageOpsFilter, BoxBlurIntoAPackedImageKeepsEveryLine)
{
    // Interleaved pixels (as host planes may be) are staged by the framework
    // and written back over the run's region only; the running sum, which
    // writes whole lines from one position each, must not be used there.
    const Box box(0, 0, 60, 50);
    const Image src = make(box, 3, noise);
    // The memory starts at -7, so a line that is never written back keeps that value and fails the
    // comparison.
    const Image planar = constant(box, 3, -7.f);
    Image packed(Qir::Image::Tile(Qir::Image::TileLayout::packed(box, 3, Qir::Pixel::eFloat32),
                                  planar.tiles().front().memory, planar.data()));
    // Radius 20 is above 15, and the window of 41 fits into both 60 and 50, so size alone would
    // allow the running sum. The interleaved layout is what has to rule it out.
    ops::boxBlur(src, packed, 20);
    const std::vector<double> ref = boxReference(src, 20);
    EXPECT_TRUE(samplesAre(packed, fromReference(box, ref), 2e-5f));
}

TEST_F(PluginBaseImageOpsFilter, ConstantImagesStayConstantAtTheBorders)
{
    const Box box(0, 0, 9, 6);
    // 0.625 is exact in binary, so a deviation can only come from the taps and the sums.
    const Image src = constant(box, 4, 0.625f);
    Image dst = blank(box, 4);
    ops::smooth3Tap(src, dst);
    EXPECT_TRUE(samplesAre(
        dst, [](int, int, int) { return 0.625f; }, 1e-6f))
        << "three-tap";
    ops::gaussianBlur(src, dst, 2.f);
    EXPECT_TRUE(samplesAre(
        dst, [](int, int, int) { return 0.625f; }, 1e-6f))
        << "gaussian";
    // Widths below 2r (overlapping border bands) included.
    for (const Box& b : {box, Box(0, 0, 40, 30), Box(0, 0, 3, 2), Box(-4, 7, 1, 8)}) {
        const Image c = constant(b, 2, 3.f);
        Image out = blank(b, 2);
        // The window overhangs the border here. If the missing samples counted as 0 without their
        // weight being taken out, pixels near the edge would fall below 3.
        ops::gaussianBlurInBounds(c, out, 4, 1.5f);
        EXPECT_TRUE(samplesAre(
            out, [](int, int, int) { return 3.f; }, 2e-6f))
            << "in bounds " << b;
    }
}

TEST_F(PluginBaseImageOpsFilter, GaussianRadiusComesFromTheAbsoluteSigma)
{
    // The values fit three times the absolute sigma, rounded to the nearest integer: 4.5 gives 5,
    // 15 stays 15 and 0.3 gives 0.
    EXPECT_EQ(ops::gaussianRadius(1.5f), 5);
    EXPECT_EQ(ops::gaussianRadius(-1.5f), 5);
    EXPECT_EQ(ops::gaussianRadius(5.f), 15);
    EXPECT_EQ(ops::gaussianRadius(0.1f), 0);
    const Image src = make(Box(0, 0, 30, 20), 1, noise);
    Image a = blank(src.box(), 1), b = blank(src.box(), 1), c = blank(src.box(), 1);
    ops::gaussianBlur(src, a, 1.5f);
    ops::gaussianBlur(src, b, -1.5f);
    // Passing radius 5 by hand must match the call that derives it from sigma 1.5.
    ops::gaussianBlur(src, c, 5, 1.5f);
    EXPECT_TRUE(samplesAre(b, [&](int x, int y, int) { return at(a, x, y); }));
    EXPECT_TRUE(samplesAre(c, [&](int x, int y, int) { return at(a, x, y); }));
}

TEST_F(PluginBaseImageOpsFilter, GaussianOfAnImpulseIsTheNormalisedTapTable)
{
    const int r = 5;
    const float sigma = 2.f;
    // The impulse is 10 pixels from every border and the radius is 5, so clamping plays no part in
    // the result.
    const Image src = make(Box(0, 0, 21, 21), 1, [](int x, int y, int) { return x == 10 && y == 10 ? 1.f : 0.f; });
    Image dst = blank(src.box(), 1);
    ops::gaussianBlur(src, dst, r, sigma);
    const std::vector<double> k = gaussTaps(sigma, r);
    EXPECT_TRUE(samplesAre(
        dst,
        [&](int x, int y, int) {
            const int dx = x - 10, dy = y - 10;
            // Pixels beyond the radius must be exactly 0; returning early also keeps the table
            // index within 0 to 2r.
            if (std::abs(dx) > r || std::abs(dy) > r)
                return 0.f;
            // Each pixel is the product of one tap per axis: (12, 10) expects k[7] * k[5].
            return static_cast<float>(k[static_cast<std::size_t>(dx + r)] * k[static_cast<std::size_t>(dy + r)]);
        },
        1e-7f));
}

TEST_F(PluginBaseImageOpsFilter, GaussianMatchesTheTapTableOnWideImages)
{
    // Widths with whole vector blocks and a remainder, and an offset box.
    for (const Box& box : {Box(0, 0, 77, 40), Box(-9, 5, 120, 14), Box(3, 0, 35, 70)}) {
        const Image src = make(box, 2, noise);
        Image dst = blank(box, 2);
        ops::gaussianBlur(src, dst, 7, 2.5f);
        const std::vector<double> k = gaussTaps(2.5f, 7);
        const std::vector<double> ref =
            separableReference(src, 7, [&k](int t) { return k[static_cast<std::size_t>(t + 7)]; });
        EXPECT_TRUE(samplesAre(dst, fromReference(box, ref), 2e-6f)) << box;
    }
}

TEST_F(PluginBaseImageOpsFilter, GaussianTapsStopAt63EachSide)
{
    // The requested radius of 100 would reach columns 50 to 250, well inside the image, so a
    // cut-off cannot come from the border.
    const Image src = make(Box(0, 0, 301, 1), 1, [](int x, int, int) { return x == 150 ? 1.f : 0.f; });
    Image dst = blank(src.box(), 1);
    ops::gaussianBlur(src, dst, 100, 40.f);
    EXPECT_GT(at(dst, 150 + 63, 0), 0.f);
    EXPECT_GT(at(dst, 150 - 63, 0), 0.f);
    // With sigma 40 the tap at 64 would still be about 0.08 of the centre tap, so a zero here
    // means the tap is absent and not merely tiny.
    EXPECT_EQ(at(dst, 150 + 64, 0), 0.f);
    EXPECT_EQ(at(dst, 150 - 64, 0), 0.f);
}

TEST_F(PluginBaseImageOpsFilter, GaussianTreatsEveryComponentAlike)
{
    const Box box(1, 2, 17, 13);
    const Image src = make(box, 4, noise);
    Image dst = blank(box, 4);
    ops::gaussianBlur(src, dst, 1.2f);
    for (int c = 0; c < 4; ++c) {
        // Holds the same noise as component c of src, so blurring it alone must reproduce that
        // component of the joint run.
        const Image one = make(box, 1, [c](int x, int y, int) { return noise(x, y, c); });
        Image out = blank(box, 1);
        ops::gaussianBlur(one, out, 1.2f);
        EXPECT_TRUE(samplesAre(out, [&](int x, int y, int) { return at(dst, x, y, c); })) << "component " << c;
    }
}

TEST_F(PluginBaseImageOpsFilter, MaskedGaussianWeighsTheSamples)
{
    const Box box(0, 0, 45, 11);
    const Image src = make(box, 3, noise);
    Image tmp = blank(box, 3), out = blank(box, 3), plain = blank(box, 3);
    ops::maskedGaussianBlur(src, tmp, out, constant(box, 1, 1.f), 4, 1.7f);
    ops::gaussianBlur(src, plain, 4, 1.7f);
    EXPECT_TRUE(samplesAre(
        out, [&](int x, int y, int c) { return at(plain, x, y, c); }, 1e-6f))
        << "weight 1";

    // With no weight anywhere the result must be 0 and not the NaN that 0 / 0 would give.
    ops::maskedGaussianBlur(src, tmp, out, constant(box, 1, 0.f), 1.7f);
    EXPECT_TRUE(samplesAre(out, [](int, int, int) { return 0.f; })) << "weight 0";

    // Samples of weight 0 do not count: a left half of 2 and a weightless
    // right half of 9 give 2 on the left; on the right the vertical pass
    // finds no weight in its column and keeps its numerator, 0.
    const Image halves = make(box, 1, [](int x, int, int) { return x < 7 ? 2.f : 9.f; });
    // Pixel x = 6 has columns 3 to 9 in its window, but 7 to 9 have weight 0. Dividing by the
    // weight of columns 3 to 6 alone gives 2 back instead of a value pulled towards 9.
    const Image weight = make(box, 1, [](int x, int, int) { return x < 7 ? 1.f : 0.f; });
    Image tmp1 = blank(box, 1), out1 = blank(box, 1);
    ops::maskedGaussianBlur(halves, tmp1, out1, weight, 3, 1.f);
    EXPECT_TRUE(samplesAre(
        out1, [](int x, int, int) { return x < 7 ? 2.f : 0.f; }, 1e-5f));
}

TEST_F(PluginBaseImageOpsFilter, GaussianSpotIsCentredAndSumsToOne)
{
    struct Case {
        int size;
        float centre;
    };
    // The centre is (size - 1) / 2, which for an even size falls between pixels.
    for (const Case k : {Case{5, 2.f}, Case{4, 1.5f}}) {
        Image spot = blank(Box(0, 0, k.size, k.size), 1);
        ops::gaussianSpot(spot, 1.f);
        double sum = 0.;
        float peak = 0.f;
        for (int y = 0; y < k.size; ++y)
            for (int x = 0; x < k.size; ++x) {
                sum += at(spot, x, y);
                peak = std::max(peak, at(spot, x, y));
                // Mirror images about the centre agree.
                const int mx = static_cast<int>(2 * k.centre) - x, my = static_cast<int>(2 * k.centre) - y;
                // Twice the centre is size - 1, so for size 4 column 0 pairs with column 3, and
                // for size 5 column 2 pairs with itself.
                EXPECT_NEAR(at(spot, x, y), at(spot, mx, my), 1e-7f);
                EXPECT_NEAR(at(spot, x, y), at(spot, y, x), 1e-7f);
            }
        EXPECT_NEAR(sum, 1.0, 1e-6) << k.size;
        // Only the odd size has a single centre pixel to hold the peak; at size 4 the four middle
        // pixels share it by symmetry.
        if (k.size == 5) {
            EXPECT_EQ(peak, at(spot, 2, 2));
        }
    }
}

TEST_F(PluginBaseImageOpsFilter, GaussianOfSigmaZeroIsACopy)
{
    const Image src = make(Box(0, 0, 12, 9), 2, noise);
    Image dst = blank(src.box(), 2);
    // Put into the tap formula, sigma 0 would give 0 / 0 at t = 0 and spread NaN. The source must
    // come back unchanged instead, whether the radius is derived from sigma or given as 3.
    ops::gaussianBlur(src, dst, 0.f);
    EXPECT_TRUE(samplesAre(dst, [&](int x, int y, int c) { return at(src, x, y, c); })) << "taps";
    ops::gaussianBlur(src, dst, 3, 0.f);
    EXPECT_TRUE(samplesAre(dst, [&](int x, int y, int c) { return at(src, x, y, c); })) << "taps, radius 3";
    ops::gaussianBlurInBounds(src, dst, 2, 0.f);
    EXPECT_TRUE(samplesAre(dst, [&](int x, int y, int c) { return at(src, x, y, c); })) << "in bounds";
}
