/*
 * Checks the functions that fill a destination block by resampling a source image under a
 * translation, rotation, scale or affine model. The tests build a source with computable values,
 * pack it with origin, centre or level scale and parameters into a job, and compare the block with
 * known pixels, with another model or with another code path. Many comparisons are by memcmp,
 * because results must agree to the last bit across thread counts and vector widths. The switches
 * for the wide paths are shared by the whole process, so the tests that change them turn them on
 * again.
 */
#include <Tracker/ParallelJob.h>
#include <Tracker/WarpWorkers.h>

#include "TrackerTestImages.h"

#include <Base/qnAngles.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

using namespace Norv::Image;
using TrackerTest::makeFloat;

namespace {

MatchVector params(std::initializer_list<double> values)
{
    MatchVector p(values.size());
    std::size_t i = 0;
    for (double v : values)
        p[i++] = v;
    return p;
}

// The value spells out its place: channel 1 at (2, 1) holds 112. It is linear in x and y, so a
// bilinear read between pixels has an exact answer too, such as 12.5 at (2.5, 1).
ImageBuffer<float> ramp(int w, int h, int d)
{
    return makeFloat(w, h, d, [](int x, int y, int c) { return 100.0f * c + 10.0f * y + x; });
}

// Runs one warp over a w x h block with the source's depth and returns the block. slot is untyped
// and must be what fn expects: a centre of two floats or null for the unscaled forms, a LevelScale
// for the level forms, and the address of a LevelScale pointer for the Ref forms. threads 0 leaves
// the count to ParallelJob.
ImageBuffer<float> run(ParallelJobFunction fn, const ImageBuffer<float>& src, int ox, int oy, int w, int h,
                       const void* slot, const MatchVector& p, unsigned threads = 0)
{
    ImageBuffer<float> dst;
    dst.allocate(w, h, src.depth);
    WarpJob job{src, {ox, oy}, dst, slot, p};
    if (threads)
        runParallelJob(fn, threads, &job);
    else
        ParallelJob(fn, &job);
    return dst;
}

} // namespace

TEST(WarpWorkers, UnscaledTranslateAtTheOriginCopiesTheBlock)
{
    const ImageBuffer<float> src = ramp(9, 7, 2);
    const ImageBuffer<float> out = run(warpRowsTranslateUnscaled, src, 3, -2, 4, 3, nullptr, params({5, 0}));
    // Parameters (5, 0) with origin (3, -2): pattern (0, 0) reads source (2, 2).
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            for (int c = 0; c < 2; ++c)
                EXPECT_EQ(out.at(x, y, c), src.at(x + 2, y + 2, c));
    // Parameters equal to the origin cancel it, so (3, -2) with origin (3, -2) must give the same
    // 4 * 3 * 2 = 24 floats as zero parameters with origin (0, 0).
    const ImageBuffer<float> same = run(warpRowsTranslateUnscaled, src, 3, -2, 4, 3, nullptr, params({3, -2}));
    EXPECT_EQ(std::memcmp(same.pixels, run(warpRowsTranslateUnscaled, src, 0, 0, 4, 3, nullptr, params({0, 0})).pixels,
                          sizeof(float) * 24),
              0);
}

TEST(WarpWorkers, OutsideGivesBorderPixelsAndNaNThePixelAtTheOrigin)
{
    const ImageBuffer<float> src = ramp(5, 4, 1);
    struct Case {
        // With origin (0, 0) and a single destination pixel, the shift is itself the source
        // position read, so the expected value comes straight from the 5 x 4 ramp: its far corner
        // is 10 * 3 + 4 = 34.
        double tx, ty;
        float expected; // at destination pixel (0, 0)
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {-10, 1, 10.0f},  // left: column 0
        {2, -10, 2.0f},   // above: row 0
        {10, 1, 14.0f},   // right: last column
        {2, 10, 32.0f},   // below: last row
        {4, 3, 34.0f},    // exactly on the last column and row
        {2.5, 1, 12.5f},  // between two columns
        {nan, nan, 0.0f}, // pixel (0, 0)
    };
    for (const Case& c : cases) {
        const ImageBuffer<float> out = run(warpRowsTranslateUnscaled, src, 0, 0, 1, 1, nullptr, params({c.tx, c.ty}));
        EXPECT_FLOAT_EQ(out.at(0, 0, 0), c.expected) << c.tx << ", " << c.ty;
    }
}

TEST(WarpWorkers, LevelFormsScaleAndAllModelsAgreeAtTheIdentity)
{
    const ImageBuffer<float> src = ramp(12, 10, 1);
    const LevelScale ls{nullptr, 2.0f, 2.0f, 0.5f, 0.5f};
    // The Ref form follows one more pointer than the plain level form, so it gets the address of
    // this variable and not the scale itself.
    const LevelScale* held = &ls;
    // Level pixel (x, y) reads ((2 + 2x) / 2 - 1, (4 + 2y) / 2 - 1) = (x, y + 1).
    const ImageBuffer<float> level = run(warpRowsTranslate, src, 1, 1, 3, 2, &ls, params({2, 4}));
    const ImageBuffer<float> ref = run(warpRowsTranslateRef, src, 1, 1, 3, 2, &held, params({2, 4}));
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            EXPECT_EQ(level.at(x, y, 0), src.at(x, y + 1, 0));
            EXPECT_EQ(ref.at(x, y, 0), level.at(x, y, 0));
        }
    const float centre[2] = {1.5f, 0.5f};
    const LevelScale lc{centre, 2.0f, 2.0f, 0.5f, 0.5f};
    const ImageBuffer<float> base = run(warpRowsTranslateUnscaled, src, 0, 0, 4, 3, nullptr, params({1, 2}));
    // Zero turn, zero scale parameter and zero affine terms all mean the identity, so each model
    // has to shrink to the plain shift (1, 2), bit for bit, even though a centre is given.
    const struct {
        ParallelJobFunction fn;
        MatchVector p;
    } models[] = {{warpRowsTranslateRotateUnscaled, params({1, 2, 0})},
                  {warpRowsTranslateScaleUnscaled, params({1, 2, 0})},
                  {warpRowsTranslateRotateScaleUnscaled, params({1, 2, 0, 0})},
                  {warpRowsAffineUnscaled, params({1, 2, 0, 0, 0, 0})}};
    for (const auto& m : models) {
        const ImageBuffer<float> out = run(m.fn, src, 0, 0, 4, 3, centre, m.p);
        EXPECT_EQ(std::memcmp(out.pixels, base.pixels, sizeof(float) * 12), 0);
    }
    const ImageBuffer<float> scaled = run(warpRowsTranslateScale, src, 1, 1, 3, 2, &lc, params({2, 4, 0}));
    EXPECT_EQ(std::memcmp(scaled.pixels, level.pixels, sizeof(float) * 6), 0);
}

TEST(WarpWorkers, RotationAndScaleAboutTheCentre)
{
    const ImageBuffer<float> src = makeFloat(9, 9, 1, [](int x, int y, int) { return float(x + 20 * y); });
    const float centre[2] = {4.0f, 4.0f};
    // A quarter turn: pattern pixel (5, 4) reads (4, 5).
    const ImageBuffer<float> turned =
        run(warpRowsTranslateRotateUnscaled, src, 0, 0, 9, 9, centre, params({0, 0, Quennel::Base::kPi / 2}));
    EXPECT_NEAR(turned.at(5, 4, 0), src.at(4, 5, 0), 1e-4);
    // The scale parameter is an exponent of two: 1 doubles distances from the centre, so pattern
    // pixel (5, 4), one right of it, reads (6, 4).
    const ImageBuffer<float> doubled = run(warpRowsTranslateScaleUnscaled, src, 0, 0, 9, 9, centre, params({0, 0, 1}));
    EXPECT_FLOAT_EQ(doubled.at(5, 4, 0), src.at(6, 4, 0));
    // Affine layout: x' = (1 + p2) x + p4 y + p0, y' = p3 x + (1 + p5) y + p1.
    const ImageBuffer<float> sheared =
        run(warpRowsAffineUnscaled, src, 0, 0, 9, 9, nullptr, params({0, 0, 0, 0, 1, 0}));
    // Only p4 is 1, so x' = x + y: pixel (1, 2) reads (3, 2). In the next run only p3 is 1, so y'
    // = x + y and pixel (2, 1) reads (2, 3).
    EXPECT_FLOAT_EQ(sheared.at(1, 2, 0), src.at(3, 2, 0));
    const ImageBuffer<float> skewed = run(warpRowsAffineUnscaled, src, 0, 0, 9, 9, nullptr, params({0, 0, 0, 1, 0, 0}));
    EXPECT_FLOAT_EQ(skewed.at(2, 1, 0), src.at(2, 3, 0));

    EXPECT_EQ(warpPointTranslateRotateScale({4, 4}, {7, 2}, params({0, 0, 0, 0})), Point2f(7, 2));
    const Point2f quarter = warpPointTranslateRotateScale({4, 4}, {5, 4}, params({0, 0, 0, Quennel::Base::kPi / 2}));
    EXPECT_NEAR(quarter.first, 4.0f, 1e-6);
    EXPECT_NEAR(quarter.second, 5.0f, 1e-6);
    // The centre itself is moved by neither scale nor turn, so only the translation shows: (4 +
    // 1.5, 4 - 2) = (5.5, 2).
    EXPECT_EQ(warpPointTranslateRotateScale({4, 4}, {4, 4}, params({1.5, -2, 0.3, 1})), Point2f(5.5f, 2.0f));
    const Point2f r = warpPointTranslateRotate({4, 4}, {5, 4}, params({0, 0, Quennel::Base::kPi / 2}));
    EXPECT_NEAR(r.first, 4.0f, 1e-6);
    EXPECT_NEAR(r.second, 5.0f, 1e-6);
}

TEST(WarpWorkers, SameResultOnOneAndEightThreads)
{
    const ImageBuffer<float> src =
        makeFloat(40, 30, 3, [](int x, int y, int c) { return std::sin(0.3f * x + c) + std::cos(0.2f * y); });
    const float centre[2] = {8.0f, 6.0f};
    const MatchVector p = params({10.3, 7.7, 0.05, 0.2});
    const ImageBuffer<float> one = run(warpRowsTranslateRotateScaleUnscaled, src, 0, 0, 17, 13, centre, p, 1);
    // Neither 17 nor 13 divides by eight, so the threads cannot get equal shares, and the bits
    // must still match those of one thread.
    const ImageBuffer<float> eight = run(warpRowsTranslateRotateScaleUnscaled, src, 0, 0, 17, 13, centre, p, 8);
    EXPECT_EQ(std::memcmp(one.pixels, eight.pixels, sizeof(float) * one.elementCount()), 0);
}

TEST(WarpWorkers, EmptyDestinationAndFewerDestinationChannels)
{
    const ImageBuffer<float> src = ramp(8, 8, 6);
    ImageBuffer<float> empty;
    WarpJob none{src, {0, 0}, empty, nullptr, params({1, 1})};
    ParallelJob(warpRowsTranslateUnscaled, &none); // nothing to write, no crash

    // A 3-channel destination inside a guarded allocation: one guard row above
    // and one below must survive a 6-channel source.
    const int w = 4, h = 3, d = 3;
    std::vector<float> storage((h + 2) * w * d, -7.0f);
    ImageBuffer<float> dst;
    // The fields are set by hand because the pixels must lie inside the guarded vector. rowStride
    // counts floats, here 4 * 3 = 12, which is also the length of a guard row.
    dst.width = w, dst.height = h, dst.depth = d, dst.rowStride = w * d;
    float* saved = dst.pixels;
    dst.pixels = storage.data() + w * d;
    const MatchVector p = params({1, 1});
    WarpJob job{src, {0, 0}, dst, nullptr, p};
    ParallelJob(warpRowsTranslateUnscaled, &job);
    // dst gets its own pointer back before it is destroyed, so its destructor never meets memory
    // that belongs to the vector.
    dst.pixels = saved;
    for (int i = 0; i < w * d; ++i) {
        EXPECT_EQ(storage[i], -7.0f);
        EXPECT_EQ(storage[storage.size() - 1 - i], -7.0f);
    }
    // Index 13 is channel 1 of the first pixel after the guard row. It must be 111, the source's
    // channel 1 at (1, 1), which shows the source was stepped by its own six channels.
    EXPECT_EQ(storage[w * d + 1], src.at(1, 1, 1));
}

// Rows wider than the workers' runs of pixels, every channel count they
// specialise, on the wide path and the plain one, against the resampling
// written out pixel by pixel: float weights, left taps plus right taps.
TEST(WarpWorkers, WideRowsMatchThePixelByPixelResamplingBitForBit)
{
    struct Case {
        int width, height, depth;
        double tx, ty;
    };
    const Case cases[] = {{70, 3, 3, 2.37, 1.61}, {129, 2, 1, -0.43, 0.77}, {65, 4, 2, 5.5, 3.25},
                          {1, 1, 3, 0.3, 0.9},    {67, 5, 3, 12.25, 8.5},   {9, 3, 3, -3.0, 0.0}};
    for (const bool wide : {true, false}) {
        matchWideKernelsOn().store(wide);
        for (const Case& c : cases) {
            const ImageBuffer<float> src = makeFloat(c.width + 12, c.height + 9, c.depth, [](int x, int y, int k) {
                return std::sin(0.37f * x + 1.3f * k) * 50.0f + std::cos(0.21f * y) * 7.0f + 0.001f * x * y;
            });
            const ImageBuffer<float> out =
                run(warpRowsTranslateUnscaled, src, 0, 0, c.width, c.height, nullptr, params({c.tx, c.ty}), 1);
            // The parameters become float before x is added, as in the warp; adding in double and
            // rounding afterwards could give other last bits.
            const float p0 = static_cast<float>(c.tx), p1 = static_cast<float>(c.ty);
            for (int y = 0; y < c.height; ++y)
                for (int x = 0; x < c.width; ++x) {
                    float u = static_cast<float>(x) + p0, v = static_cast<float>(y) + p1;
                    // Written so that a NaN, for which every comparison is false, ends at 0 like a
                    // negative position. Larger values stop at the last pixel.
                    u = u > 0 ? std::min(u, static_cast<float>(src.width - 1)) : 0.0f;
                    v = v > 0 ? std::min(v, static_cast<float>(src.height - 1)) : 0.0f;
                    const int ix = static_cast<int>(u), iy = static_cast<int>(v);
                    // On the last column or row the clamped position has a fraction of 0, so a
                    // neighbour outside the source would have no weight; it is left out so that it
                    // is not read.
                    const bool right = ix + 1 < src.width, down = iy + 1 < src.height;
                    const float fx = u - static_cast<float>(ix), fy = v - static_cast<float>(iy);
                    for (int k = 0; k < c.depth; ++k) {
                        const float bottomLeft = down ? src.at(ix, iy + 1, k) * ((1 - fx) * fy) : 0.0f;
                        const float bottomRight = right && down ? src.at(ix + 1, iy + 1, k) * (fx * fy) : 0.0f;
                        const float topRight = right ? src.at(ix + 1, iy, k) * (fx * (1 - fy)) : 0.0f;
                        // Float addition depends on its order: the two left taps are summed first,
                        // then the two right ones, then both sums. Another grouping could differ
                        // in the last bit and fail the exact comparison below.
                        const float left = src.at(ix, iy, k) * ((1 - fx) * (1 - fy)) + bottomLeft;
                        const float sum = left + (topRight + bottomRight);
                        ASSERT_EQ(out.at(x, y, k), sum)
                            << c.width << " x " << c.height << " at " << x << ", " << y << (wide ? " wide" : " plain");
                    }
                }
        }
    }
    matchWideKernelsOn().store(true);
}

// The turning warp's own eight-wide rows against the plain path, in every form,
// with rows shorter and longer than a block and patterns that reach past the
// source's border.
TEST(WarpWorkers, TurningRowsAreTheSameOnTheWideAndPlainPaths)
{
    const ImageBuffer<float> src = makeFloat(53, 37, 3, [](int x, int y, int k) {
        return std::sin(0.29f * x + 0.7f * k) * 40.0f + std::cos(0.17f * y - k) * 9.0f;
    });
    const float centre[2] = {9.5f, 7.25f};
    const LevelScale scale{centre, 2.0f, 2.0f, 0.5f, 0.5f};
    const LevelScale* held = &scale;
    struct Form {
        ParallelJobFunction fn;
        const void* slot;
    };
    const Form forms[] = {{warpRowsTranslateRotateUnscaled, centre},
                          {warpRowsTranslateRotate, &scale},
                          {warpRowsTranslateRotateRef, &held}};
    // Chosen around blocks of 8 and 16: 5 is shorter than either, 8, 16 and 24 end on a block of
    // eight, and 21 and 70 leave a remainder for both.
    const int widths[] = {5, 8, 16, 21, 24, 70};
    // The last two: unturned, the last block's last tap is the source's last
    // inner pixel, whose four-float reads would pass the source's end; turned
    // so little that some blocks' taps lie side by side in one row and some
    // step to the next row or column.
    const double shifts[][3] = {
        {3.3, 2.7, 0.31}, {-6.0, 30.5, -0.8}, {40.25, -3.5, 1.9}, {46.5, 24.5, 0.0}, {5.37, 4.81, 0.004}};
    for (const Form& f : forms)
        for (int w : widths)
            for (const auto& p : shifts) {
                // Sixteen-wide where the CPU has it, eight-wide, plain.
                ImageBuffer<float> out[3];
                // Path 0 has both switches on, path 1 only the eight-wide one, and path 2 neither;
                // path 2 is the reference that the other two are compared with.
                for (int path = 0; path < 3; ++path) {
                    matchWideKernelsOn().store(path < 2);
                    matchWide16KernelsOn().store(path == 0);
                    out[path] = run(f.fn, src, 2, -1, w, 11, f.slot, params({p[0], p[1], p[2]}), 1);
                }
                matchWideKernelsOn().store(true);
                matchWide16KernelsOn().store(true);
                for (int path = 0; path < 2; ++path)
                    EXPECT_EQ(std::memcmp(out[path].pixels, out[2].pixels, sizeof(float) * out[2].elementCount()), 0)
                        << w << (path == 0 ? " sixteen" : " eight") << "-wide, shift " << p[0] << ", " << p[1] << ", "
                        << p[2];
            }
}

// Sources no wider or taller than a block or two, from one pixel up, and turns
// that are not numbers or not finite: the wide paths read no value outside the
// source (the sanitizer build checks every read) and give the plain path's
// values, a NaN position as the pixel at the origin.
TEST(WarpWorkers, TurningRowsOnTinySourcesAndNonFiniteTurnsAgreeOnEveryPath)
{
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const int sizes[][2] = {{1, 1}, {2, 1}, {1, 2}, {2, 2}, {9, 2}, {10, 2}, {17, 3}, {3, 17}};
    const double turns[][3] = {{0.0, 0.0, 0.0}, {0.5, 0.25, 0.0}, {-0.75, 0.5, 0.3}, {nan, 0.0, 0.0},
                               {0.0, 0.0, nan}, {inf, -inf, 0.0}, {0.0, 0.0, inf},   {1e30, -1e30, 2.0}};
    for (const auto& size : sizes) {
        // Every source value is at least 1, so a tap that was dropped or read as zero cannot pass
        // for a real pixel.
        const ImageBuffer<float> src =
            makeFloat(size[0], size[1], 3, [](int x, int y, int k) { return 1.0f + 0.5f * x + 0.25f * y + 8.0f * k; });
        const float centre[2] = {0.5f * size[0], 0.5f * size[1]};
        for (const auto& p : turns)
            for (int w : {1, 7, 8, 9, 16, 17, 25}) {
                ImageBuffer<float> out[3];
                for (int path = 0; path < 3; ++path) {
                    matchWideKernelsOn().store(path < 2);
                    matchWide16KernelsOn().store(path == 0);
                    out[path] =
                        run(warpRowsTranslateRotateUnscaled, src, 0, 0, w, 3, centre, params({p[0], p[1], p[2]}), 1);
                }
                matchWideKernelsOn().store(true);
                matchWide16KernelsOn().store(true);
                for (int path = 0; path < 2; ++path)
                    EXPECT_EQ(std::memcmp(out[path].pixels, out[2].pixels, sizeof(float) * out[2].elementCount()), 0)
                        << size[0] << " x " << size[1] << " source, " << w << " wide, "
                        << (path == 0 ? "sixteen" : "eight") << " lanes, turn " << p[0] << ", " << p[1] << ", " << p[2];
            }
    }
}
