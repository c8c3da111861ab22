/*
 * Tests the multi-scale Harris detector stage by stage on synthetic images: building the scale
 * space, making corner and Laplacian maps from it, searching and refining corners, choosing a
 * spaced subset, then orientations and descriptors. Single stages run on maps set by hand, with
 * answers that can be worked out. Whole runs are compared value for value between worker counts
 * and between prepared and unprepared maps. Descriptors need the scale space in which the
 * keypoints were found. Interrupts and failed allocations are tried at one point after another,
 * and a stopped run must leave no result behind.
 */
#include "../src/qnGaussianBlur.h"
#include "libTessimVR/MultiView/qnHarrisDetector.h"
#include "libTessimVR/MultiView/qnHarrisScaleSpace.h"

#include <Norv/Image/Memory.h>
#include <Norv/Image/Thread.h>

#include <libTessimVR/Base/qnHostAdaptor.h>
#include <libTessimVR/Base/qnMoveSampler.h>

#include <gtest/gtest.h>

#include "TextureFixtures.h"

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "Base/qnAngles.h"

using Quennel::Base::kPi;
using Quennel::Base::kTwoPiF;

namespace {

using namespace Quennel::MultiView;
using texturefixtures::fill;
using texturefixtures::ScopedWorkers;

// Smooth value noise of two octaves: corners and blobs at several scales.
float lattice(int i, int j)
{
    // Hashes the grid point in unsigned arithmetic, where overflow wraps by rule. The last 10 bits
    // divided by 1023 give a value from 0 to 1, both ends included.
    unsigned h = static_cast<unsigned>(i) * 374761393u + static_cast<unsigned>(j) * 668265263u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return static_cast<float>((h ^ (h >> 16)) & 1023u) / 1023.0f;
}
float valueNoise(float x, float y, float cell)
{
    // Bilinear blend of the four lattice values around the point. With cell 11, x = 25 gives u =
    // 2.273, so i = 2 and fx = 0.273 between lattice columns 2 and 3.
    const float u = x / cell, v = y / cell;
    const int i = static_cast<int>(std::floor(u)), j = static_cast<int>(std::floor(v));
    const float fx = u - static_cast<float>(i), fy = v - static_cast<float>(j);
    const float top = lattice(i, j) + (lattice(i + 1, j) - lattice(i, j)) * fx;
    const float bottom = lattice(i, j + 1) + (lattice(i + 1, j + 1) - lattice(i, j + 1)) * fx;
    return top + (bottom - top) * fy;
}
float blocks(int x, int y)
{
    // The weights sum to 1, so the image stays within 0 to 1.
    return 0.6f * valueNoise(static_cast<float>(x), static_cast<float>(y), 11.0f) +
           0.4f * valueNoise(static_cast<float>(x), static_cast<float>(y), 4.0f);
}

// A hook that says stop from its n-th poll on (never for n = 0), counting the polls.
struct StopAtPoll {
    QnInterruptHook hook;
    int stopAt;
    int polls = 0;
    explicit StopAtPoll(int n) : stopAt(n)
    {
        // The hook points back at this object, so a StopAtPoll must stay where it was made for as
        // long as the hook is in use; the hook of a copy would still count in the original.
        hook.userData = this;
        hook.poll = [](void* self, int*) {
            auto* s = static_cast<StopAtPoll*>(self);
            ++s->polls;
            // Goes on saying stop after the n-th poll, so a caller that polls again is caught by
            // polls being greater than stopAt.
            return s->stopAt != 0 && s->polls >= s->stopAt ? 1 : 0;
        };
    }
};

// Same size and the same value in every texel.
void expectSameTexels(const QnTexture<float>& a, const QnTexture<float>& b, const std::string& what)
{
    // A failed ASSERT leaves only this helper; the calling test goes on with its next statement.
    ASSERT_EQ(a.width(), b.width()) << what;
    ASSERT_EQ(a.height(), b.height()) << what;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            ASSERT_EQ(a.at(x, y), b.at(x, y)) << what << " " << x << " " << y;
}

std::unique_ptr<QnMipTex<float>> mipOf(int w, int h, const std::function<float(int, int)>& f)
{
    QnTexture<float> t;
    fill(t, w, h, f);
    auto mip = std::make_unique<QnMipTex<float>>();
    mip->assign(t);
    return mip;
}

TEST(HarrisScaleSpace, LevelSigmaAndAccumulatedSigmas)
{
    HarrisScaleSpace ss;
    ss.initialise();
    EXPECT_EQ(ss.levelSigma, 1.7699732780456543);
    EXPECT_EQ(ss.levelCount(), 12);
    // Level 0 is given as 1. Above it the expected values fit a sum of squares without that 1,
    // adding (levelSigma x step^i)^2 for each blur: for level 3, 3.1328 x (1 + 1.5874 + 2.5198) =
    // 16, whose root is 4.
    EXPECT_EQ(ss.accumulatedSigma(0), 1.0);
    EXPECT_NEAR(ss.accumulatedSigma(3), 4.0, 1e-6);
    EXPECT_NEAR(ss.accumulatedSigma(6), 8.944, 1e-3);
    EXPECT_NEAR(ss.accumulatedSigma(11), 29.24, 1e-2);
}

TEST(HarrisScaleSpace, BaseScaleAndLevelZeroSize)
{
    // Level 0 is the input size times the base scale: 1000 x 500 doubles to 2000 x 1000, 4096 x
    // 2048 halves, and even 3 x 3 gets no more than the factor 2.
    struct Case {
        int w, h;
        double baseScale;
        int w0, h0;
    } cases[] = {
        {1000, 500, 2.0, 2000, 1000}, {4096, 2048, 0.5, 2048, 1024}, {2048, 100, 1.0, 2048, 100}, {3, 3, 2.0, 6, 6}};
    for (const Case& c : cases) {
        auto input = mipOf(c.w, c.h, [](int x, int y) { return 0.01f * static_cast<float>((x + y) % 7); });
        // A frame that is not at zero shows both that the origin is recorded in inputOrigin and
        // that the input gets back what it had.
        input->setOrigin(5, -3);
        input->x.start = 2;
        HarrisScaleSpace ss;
        ss.initialise();
        ss.buildBaseLevel(*input);
        EXPECT_EQ(ss.baseScale, c.baseScale) << c.w;
        EXPECT_EQ(ss.levels[0].width(), c.w0) << c.w;
        EXPECT_EQ(ss.levels[0].height(), c.h0) << c.w;
        EXPECT_EQ(ss.inputOrigin[0], 5);
        EXPECT_EQ(ss.inputOrigin[1], -3);
        // The input's frame is put back.
        EXPECT_EQ(input->x.origin, 5);
        EXPECT_EQ(input->y.origin, -3);
        EXPECT_EQ(input->x.start, 2);
    }
}

TEST(HarrisScaleSpace, LevelSizesRoundUp)
{
    auto input = mipOf(1000, 20, [](int x, int) { return 0.001f * static_cast<float>(x % 50); });
    HarrisScaleSpace ss;
    ss.build(*input);
    // Each width is 2000 / 2^(i/3) rounded up from level 0, not from the level before: level 2 is
    // 2000 / 1.5874 = 1259.9, so 1260, while 1588 / 1.2599 = 1260.4 would give 1261.
    const int widths[] = {2000, 1588, 1260, 1000, 794, 630, 500, 397, 315, 250, 199, 158};
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(ss.levels[i].width(), widths[i]) << i;
        EXPECT_EQ(ss.gradients[i].width(), widths[i]) << i;
    }
    // Level 0 is 6 x 6 and the last level is smaller by 2^(11/3) = 12.7, so 6 / 12.7 = 0.47 must
    // still come out as one texel.
    auto tiny = mipOf(3, 3, [](int, int) { return 0.5f; });
    HarrisScaleSpace small;
    small.build(*tiny);
    for (int i = 0; i < 12; ++i) {
        EXPECT_GE(small.levels[i].width(), 1) << i;
        EXPECT_GE(small.levels[i].height(), 1) << i;
    }
}

TEST(HarrisScaleSpace, InterruptIsSeenAtTheNextLevelAndLeavesNothingBuilt)
{
    std::unique_ptr<QnMipTex<float>> input = mipOf(120, 90, blocks);
    HarrisScaleSpace plain;
    plain.build(*input);
    ASSERT_TRUE(plain.isBuilt());
    for (const bool prepare : {false, true})
        for (const int workers : {1, 4}) {
            ScopedWorkers scoped(workers);
            // Polled but never stopped: the same levels, each level polled on the way.
            StopAtPoll never(0);
            HarrisScaleSpace hooked;
            hooked.prepareResponseMaps = prepare;
            hooked.interruptHook = &never.hook;
            hooked.build(*input);
            ASSERT_TRUE(hooked.isBuilt());
            EXPECT_EQ(static_cast<bool>(hooked.preparedLogMaps), prepare);
            // The count of this full run bounds the loop below, which stops a fresh build at each
            // of these polls in turn.
            EXPECT_GE(never.polls, hooked.levelCount());
            for (int i = 0; i < plain.levelCount(); ++i)
                expectSameTexels(plain.levels[i], hooked.levels[i], "level " + std::to_string(i));
            // Stopped at any poll: nothing more is polled or built.
            for (int stopAt = 1; stopAt <= never.polls; ++stopAt) {
                StopAtPoll stop(stopAt);
                HarrisScaleSpace ss;
                ss.prepareResponseMaps = prepare;
                ss.interruptHook = &stop.hook;
                ss.build(*input);
                // Even a stop at the very last poll leaves the scale space unbuilt.
                EXPECT_FALSE(ss.isBuilt()) << stopAt;
                EXPECT_FALSE(ss.preparedCornerMaps || ss.preparedLogMaps) << stopAt;
                // Equality shows that no task polled again after being told to stop, on four
                // workers too.
                EXPECT_EQ(stop.polls, stopAt) << prepare << " " << workers;
            }
        }
}

// The maps a build prepares beside its levels are, texel for texel, the ones the response
// maps make from the finished scale space, and leave the levels clamped the same way.
TEST(HarrisScaleSpace, PreparedResponseMapsAreTheDetectorsOwn)
{
    std::unique_ptr<QnMipTex<float>> input = mipOf(150, 110, blocks);
    HarrisScaleSpace plain;
    plain.build(*input);
    HarrisResponseMaps made;
    made.scaleSpace = &plain;
    made.computeResponseMaps();
    auto same = [](const QnTexture<float>& a, const QnTexture<float>& b, const std::string& what) {
        // The last level has no corner map, so both sides must agree on having texels before the
        // texels are compared.
        ASSERT_EQ(static_cast<bool>(a.pixels), static_cast<bool>(b.pixels)) << what;
        EXPECT_EQ(a.x.origin, b.x.origin) << what;
        EXPECT_EQ(a.x.edgeMode, b.x.edgeMode) << what;
        EXPECT_EQ(a.y.edgeMode, b.y.edgeMode) << what;
        EXPECT_EQ(a.borderValue, b.borderValue) << what;
        expectSameTexels(a, b, what);
    };
    for (const int workers : {1, 3, 8}) {
        ScopedWorkers scoped(workers);
        HarrisScaleSpace ss;
        ss.prepareResponseMaps = true;
        ss.build(*input);
        ASSERT_TRUE(ss.preparedCornerMaps && ss.preparedLogMaps);
        HarrisResponseMaps taken;
        taken.scaleSpace = &ss;
        taken.computeResponseMaps();
        // computeResponseMaps takes the prepared maps out of the scale space instead of making its
        // own, so afterwards ss no longer holds them.
        EXPECT_FALSE(ss.preparedCornerMaps || ss.preparedLogMaps);
        for (int i = 0; i < ss.levelCount(); ++i) {
            const std::string at = std::to_string(workers) + " workers, level " + std::to_string(i);
            same(taken.cornerMaps[i], made.cornerMaps[i], "corner map, " + at);
            same(taken.logMaps[i], made.logMaps[i], "Laplacian, " + at);
            EXPECT_EQ(ss.levels[i].x.edgeMode, 1) << at;
            EXPECT_EQ(ss.levels[i].y.edgeMode, 1) << at;
        }
        // Taken once: a second call makes its own from the levels (whose edges are clamped by now).
        HarrisResponseMaps again;
        again.scaleSpace = &ss;
        again.computeResponseMaps();
        for (int i = 0; i < ss.levelCount(); ++i)
            expectSameTexels(again.logMaps[i], made.logMaps[i], "remade Laplacian, level " + std::to_string(i));
    }
}

// Each level is the finer one blurred by the level sigma and resampled by the move sampler at
// the level step, whatever the number of workers that made it.
TEST(HarrisScaleSpace, EachLevelIsTheFinerOneBlurredAndResampled)
{
    auto input = mipOf(130, 90, blocks);
    for (const int workers : {1, 4}) {
        ScopedWorkers scoped(workers);
        HarrisScaleSpace ss;
        ss.build(*input);
        ASSERT_TRUE(ss.isBuilt());
        for (int i = 0; i + 1 < ss.levelCount(); ++i) {
            QnTexture<float> blurred, next;
            blurred.x = ss.levels[i].x;
            blurred.y = ss.levels[i].y;
            blurred.allocate();
            MultiViewUtilities::gaussianBlur(ss.levels[i], blurred, ss.levelSigma);
            next.x.size = ss.levels[i + 1].width();
            next.y.size = ss.levels[i + 1].height();
            next.allocate();
            QnMoveSampler<float> move;
            const float k = static_cast<float>(ss.levelStep());
            move.transform.scale(k, k);
            move.filterType = Bilinear;
            move.process(&blurred, &next);
            expectSameTexels(ss.levels[i + 1], next,
                             std::to_string(workers) + " workers, level " + std::to_string(i + 1));
        }
    }
}

// Every level's gradient is what the central-difference sampler gives with small components
// zeroed, edges included.
TEST(HarrisScaleSpace, GradientsAreTheSamplersCentralDifferences)
{
    auto input = mipOf(70, 50, blocks);
    HarrisScaleSpace ss;
    ss.build(*input);
    ASSERT_TRUE(ss.isBuilt());
    for (int i = 0; i < ss.levelCount(); ++i) {
        QnTexture<KvVec2, KvVec2> g;
        g.x = ss.levels[i].x;
        g.y = ss.levels[i].y;
        g.allocate();
        TrivialGradientSampler<float> sampler;
        sampler.options = 2;
        sampler.process(&ss.levels[i], reinterpret_cast<QnTexture<KvVec2>*>(&g));
        const QnTexture<KvVec2, KvVec2>& made = ss.gradients[i];
        ASSERT_EQ(made.width(), g.width()) << i;
        ASSERT_EQ(made.height(), g.height()) << i;
        for (int y = 0; y < g.height(); ++y)
            for (int x = 0; x < g.width(); ++x) {
                ASSERT_EQ(made.at(x, y).x, g.at(x, y).x) << i << " " << x << "," << y;
                ASSERT_EQ(made.at(x, y).y, g.at(x, y).y) << i << " " << x << "," << y;
            }
    }
}

TEST(HarrisScaleSpace, GradientsOfAConstantImageVanishInside)
{
    auto input = mipOf(64, 48, [](int, int) { return 0.5f; });
    HarrisScaleSpace ss;
    ss.build(*input);
    const QnTexture<KvVec2, KvVec2>& g = ss.gradients[2];
    const int w = g.width(), h = g.height();
    EXPECT_EQ(g.at(w / 2, h / 2).x, 0.0f);
    EXPECT_EQ(g.at(w / 2, h / 2).y, 0.0f);
    // The missing neighbour outside reads the border value 0.
    EXPECT_GT(g.at(0, h / 2).x, 0.4f);
    // At the right edge the outside 0 minus an inside value of about 0.5 gives about -0.5. The
    // bound of 0.4 also shows that the difference is not halved, as that would give 0.25.
    EXPECT_LT(g.at(w - 1, h / 2).x, -0.4f);
}

TEST(LaplacianOfGaussianProc, StencilSumsToZeroAndKeepsATwoPixelMargin)
{
    // A constant gives 0 because the stencil weights cancel: -36 - 4 x 8 + 4 x 3 + 12 x 4 + 4 x 2
    // = 0. With a side of 4 texels, a margin of 2 at each end leaves no texel inside, so the
    // uneven input gives 0 as well.
    struct Case {
        int w, h;
        bool constant;
    } cases[] = {{30, 20, true}, {4, 4, false}, {30, 4, false}};
    for (const Case& c : cases) {
        QnTexture<float> in, out;
        fill(in, c.w, c.h,
             [&](int x, int y) { return c.constant ? 0.75f : 0.01f * static_cast<float>((x * 13 + y * 7) % 11); });
        fill(out, c.w, c.h, [](int, int) { return 9.0f; });
        LaplacianOfGaussianProc log;
        log.sigma = 4.0;
        log.scale = 2.0;
        log.processTextures(&in, &out);
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x)
                ASSERT_EQ(out.at(x, y), 0.0f) << c.w << "x" << c.h << " at " << x << "," << y;
    }
    // An impulse: (-36)^2 x sigma^2 / scale^2 before the blur, spread by it.
    QnTexture<float> in, out;
    // The impulse sits in the middle of 21 x 21, leaving room for the stencil and the blur, so
    // nothing of the sum is lost at the margin.
    fill(in, 21, 21, [](int x, int y) { return x == 10 && y == 10 ? 1.0f : 0.0f; });
    fill(out, 21, 21, [](int, int) { return 0.0f; });
    // sigma and scale keep their defaults; the expected sum holds only while sigma^2 / scale^2 is
    // 1 for them.
    LaplacianOfGaussianProc log;
    log.processTextures(&in, &out);
    double total = 0.0;
    for (int y = 0; y < 21; ++y)
        for (int x = 0; x < 21; ++x)
            total += out.at(x, y);
    // Squared weights: centre, the four -8, the four 3, the twelve 4 and the four corner 2.
    const double squares = 36.0 * 36 + 4 * 64 + 4 * 9 + 12 * 16 + 4 * 4;
    // The response is squared before the blur, and the blur keeps the sum: 1296 + 256 + 36 + 192 +
    // 16 = 1796.
    EXPECT_NEAR(total, squares, 1e-2);
}

TEST(HarrisResponseMaps, LastCornerMapStaysEmptyAndLevelsClamp)
{
    auto input = mipOf(80, 60, [](int x, int y) { return 0.1f * static_cast<float>((x / 9 + y / 7) % 3); });
    HarrisScaleSpace ss;
    ss.build(*input);
    HarrisResponseMaps maps;
    maps.scaleSpace = &ss;
    maps.computeResponseMaps();
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(ss.levels[i].x.edgeMode, 1) << i;
        EXPECT_EQ(ss.levels[i].y.edgeMode, 1) << i;
        EXPECT_TRUE(maps.logMaps[i].pixels) << i;
    }
    // The last level serves only as the coarser neighbour in the scale test, so it has a Laplacian
    // and no corner map.
    EXPECT_FALSE(maps.cornerMaps[11].pixels);
    EXPECT_TRUE(maps.cornerMaps[10].pixels);
    maps.releaseResponseMaps();
    EXPECT_FALSE(maps.logMaps);
}

// One worker makes the corner and Laplacian maps row by row in one sweep, several workers in
// passes over the whole level: the same maps to the bit.
TEST(HarrisResponseMaps, OneSweepEqualsThePassesOnSeveralWorkers)
{
    auto input = mipOf(97, 71, blocks);
    HarrisScaleSpace ss;
    ss.build(*input);
    for (const int level : {0, 3, 9}) {
        QnTexture<float> corner[2], log[2];
        for (const int workers : {1, 4}) {
            ScopedWorkers scoped(workers);
            const int r = workers == 1 ? 0 : 1;
            for (QnTexture<float>* m : {&corner[r], &log[r]}) {
                m->x = ss.levels[level].x;
                m->y = ss.levels[level].y;
                m->allocate();
            }
            HarrisCornerMapProc c;
            // Worked out here by hand, as no HarrisResponseMaps sets them: the scale is
            // 2^(level/3), so 1, 2 and 8 for the three levels.
            c.sigma = ss.accumulatedSigma(level);
            c.scale = std::pow(ss.levelStep(), level);
            c.computeCornerMap(ss.gradients[level], corner[r]);
            LaplacianOfGaussianProc l;
            l.sigma = c.sigma;
            l.scale = c.scale;
            l.processTextures(&ss.levels[level], &log[r]);
        }
        expectSameTexels(corner[0], corner[1], "corner map, level " + std::to_string(level));
        expectSameTexels(log[0], log[1], "Laplacian, level " + std::to_string(level));
    }
}

TEST(HarrisResponseMaps, CornerResponseIsPositiveOnlyAtCorners)
{
    // The bright quadrant has one corner at (16, 16) inside the image, straight edges leading away
    // from it and a flat inside.
    auto input = mipOf(64, 64, [](int x, int y) { return (x >= 16 && y >= 16) ? 1.0f : 0.0f; });
    HarrisScaleSpace ss;
    ss.build(*input);
    HarrisResponseMaps maps;
    maps.scaleSpace = &ss;
    maps.computeResponseMaps();
    const QnTexture<float>& c = maps.cornerMaps[1];
    const float k = static_cast<float>(ss.levelStep());
    // From input to level 1 pixels: the base scale is 2 and the step 1.26, so x0 = 16 lands at 32
    // / 1.26 = 25.4, texel 25.
    auto at = [&](float x0, float y0) { return c.at(static_cast<int>(x0 * 2 / k), static_cast<int>(y0 * 2 / k)); };
    const float corner = at(16, 16), edge = at(40, 16), flat = at(40, 40);
    // The strict bound also makes the corner value positive, as the right side cannot be below 0.
    // An edge may come out negative, hence fabs.
    EXPECT_GT(corner, 10.0f * std::fabs(edge));
    EXPECT_NEAR(flat, 0.0f, 1e-6f);
}

// A corner map and three Laplacian maps set by hand for the block search of one level.
struct CornerSearch {
    QnTexture<float> map, log, finer, coarser;
    explicit CornerSearch(float finerValue)
    {
        // The peak of 5 has a neighbour of 2 on its left only, so that the fitted maximum shifts
        // off the texel centre in x and stays on it in y.
        fill(map, 20, 20, [](int x, int y) { return (x == 10 && y == 9) ? 5.0f : ((x == 9 && y == 9) ? 2.0f : 0.0f); });
        fill(log, 20, 20, [](int, int) { return 1.0f; });
        // Neighbouring levels differ by the step of 1.26: 20 x 1.26 = 25.2 rounds up to 26, and 20
        // / 1.26 = 15.9 to 16.
        fill(finer, 26, 26, [finerValue](int, int) { return finerValue; });
        fill(coarser, 16, 16, [](int, int) { return 0.5f; });
    }
    std::vector<HarrisCorner> run()
    {
        ScopedWorkers one(1);
        MultiScaleHarrisCornerDetector d;
        d.levelStep = 1.2599211f;
        d.border = 2;
        d.logMap = &log;
        d.finerLogMap = &finer;
        d.coarserLogMap = &coarser;
        d.processTextures(&map);
        return d.corners;
    }
};

TEST(MultiScaleHarrisCornerDetector, StrictSpatialAndScaleMaxima)
{
    {
        CornerSearch s(0.5f);
        const std::vector<HarrisCorner> found = s.run();
        // The offset in x is 2 / (-8 x 2) = -0.125, so x is 10.375; the texel centre lies at +
        // 0.5.
        ASSERT_EQ(found.size(), 1u);
        // Parabola through (2, 5, 0) on the row, (0, 5, 0) on the column.
        EXPECT_NEAR(found[0].x, 10.5f + (2.0f - 0.0f) / ((2.0f - 10.0f + 0.0f) * 2.0f), 1e-6f);
        EXPECT_NEAR(found[0].y, 9.5f, 1e-6f);
        // The finer and coarser Laplacians are both 0.5 around a 1, so the peak in scale lies on
        // the level itself.
        EXPECT_NEAR(found[0].scaleOffset, 0.0f, 1e-6f);
    }
    {
        // The Laplacian of the finer level ties: not a scale maximum.
        CornerSearch s(1.0f);
        EXPECT_TRUE(s.run().empty());
    }
    {
        // A neighbour equal to the block maximum: not a spatial maximum.
        CornerSearch s(0.5f);
        s.map.at(11, 10) = 5.0f;
        EXPECT_TRUE(s.run().empty());
    }
}

TEST(HarrisResponseMaps, RefinementSkipsLevelsFinerThanTheInput)
{
    // B = 2: levels 0, 1 and 2 (scales 1, 1.26, 1.59) are finer than the input and keep the
    // position; level 4 (scale 2.52) moves it onto its quadratic peak.
    HarrisScaleSpace ss;
    ss.baseScale = 2.0;
    ss.inputScale = 1.0;
    HarrisResponseMaps maps;
    maps.scaleSpace = &ss;
    // Nothing is built here: the array has a place for each level, but only maps 0 to 4 get
    // texels, so refinement must stay at level 4 or below.
    maps.cornerMaps.reset(new QnTexture<float>[static_cast<std::size_t>(ss.levelCount())]);
    const float px = 20.2f, py = 17.7f; // peak in level pixels
    for (int n = 0; n <= 4; ++n)
        fill(maps.cornerMaps[n], 40, 40, [&](int x, int y) {
            // The falling paraboloid is an exact quadratic, so a quadratic fit can find its peak
            // from a start 1.3 and 1.2 pixels away.
            const float u = static_cast<float>(x) + 0.5f - px, v = static_cast<float>(y) + 0.5f - py;
            return 100.0f - u * u - v * v;
        });
    const float k = static_cast<float>(ss.levelStep());
    for (int n = 0; n <= 4; ++n) {
        const float s = std::pow(k, static_cast<float>(n));
        Keypoint kp;
        // These keypoints are held in level 0 pixels, a level position times step^n. For n = 4 the
        // factor is 2.52, so px = 20.2 becomes 50.9.
        kp.setPosition((px + 1.3f) * s, (py - 1.2f) * s);
        const FeaturePosition start = kp.getPosition();
        std::vector<Keypoint*> list{&kp};
        maps.refineCornerPositions(list, n, true);
        const FeaturePosition end = kp.getPosition();
        // Level 3 has scale 2 to within rounding, just on the limit, and nothing is expected of it
        // here.
        if (n <= 2) {
            EXPECT_EQ(end.x, start.x) << n;
            EXPECT_EQ(end.y, start.y) << n;
        } else if (n == 4) {
            EXPECT_NEAR(end.x, px * s, 2e-3f);
            EXPECT_NEAR(end.y, py * s, 2e-3f);
        }
    }
    // Downward from level 4: levels 4 and 3 act, levels 2, 1 and 0 add nothing.
    const float s4 = std::pow(k, 4.0f);
    Keypoint down, manual;
    down.setPosition((px + 1.3f) * s4, (py - 1.2f) * s4);
    manual.setPosition((px + 1.3f) * s4, (py - 1.2f) * s4);
    std::vector<Keypoint*> downList{&down}, manualList{&manual};
    maps.refineCornersDownward(downList, 4);
    // The same path walked by hand without levels 2 to 0; equal results show that those levels
    // added nothing.
    maps.refineCornerPositions(manualList, 4, false);
    maps.refineCornerPositions(manualList, 3, true);
    EXPECT_EQ(down.getPosition().x, manual.getPosition().x);
    EXPECT_EQ(down.getPosition().y, manual.getPosition().y);
    // Without this the two equalities would also hold if no refinement took place.
    EXPECT_NE(down.getPosition().x, (px + 1.3f) * s4);
}

TEST(MultiScaleHarrisStrengthCalculator, ZeroLocalMeanGivesZeroStrength)
{
    ScopedWorkers one(1);
    QnTexture<float> map;
    fill(map, 40, 40, [](int, int) { return 0.0f; });
    std::vector<Keypoint*> list;
    Keypoint inside, edge;
    // (1, 20) lies within the border of 3, where the score is expected to be 0 even once the map
    // has a peak.
    inside.setPosition(20.0f, 20.0f);
    edge.setPosition(1.0f, 20.0f);
    // Starts at -1, so that a score of 0 can only have been written by the calculator.
    inside.setScore(-1.0f);
    list = {&inside, &edge};
    MultiScaleHarrisStrengthCalculator s;
    s.border = 3.0f;
    s.scale = 1.0f;
    s.weight = 1.0f;
    s.keypoints = &list;
    s.processTextures(&map);
    EXPECT_EQ(inside.getScore(), 0.0f); // 0 / 0 would be NaN
    // The local mean is taken over 13 x 13 = 169 texels, so a lone 4 has mean 4 / 169 and strength
    // 4 / (4 / 169) = 169.
    map.at(20, 20) = 4.0f;
    s.processTextures(&map);
    EXPECT_TRUE(std::isfinite(inside.getScore()));
    EXPECT_NEAR(inside.getScore(), 4.0f / (4.0f / 169.0f), 1e-2f);
    EXPECT_EQ(edge.getScore(), 0.0f);
    EXPECT_FALSE(s.localMean.pixels);
}

// ---- selection ----

struct Selection {
    QnTexture<unsigned char> map;
    // Holds the keypoints; candidates, selected and existing are plain pointers to them. Each
    // keypoint has its own allocation, so its address stays good as this vector grows.
    std::vector<std::unique_ptr<Keypoint>> owned;
    std::vector<Keypoint*> candidates, selected;
    std::vector<Feature*> existing;
    Selection()
    {
        fill(map, 100, 100, [](int, int) { return static_cast<unsigned char>(0); });
    }
    Keypoint* add(float x, float y)
    {
        owned.push_back(std::make_unique<Keypoint>());
        owned.back()->setPosition(x, y);
        return owned.back().get();
    }
    void candidate(float x, float y) { candidates.push_back(add(x, y)); }
    FeatureSelectionSettings settings(int radius, int minRadius, int maxCount)
    {
        // The settings point into this Selection and may not be used after it is gone.
        // existingFactor and existingShift keep their defaults.
        FeatureSelectionSettings s;
        s.radius = radius;
        s.minRadius = minRadius;
        s.maxCount = maxCount;
        s.border = 1;
        s.candidates = &candidates;
        s.selected = &selected;
        s.existing = &existing;
        return s;
    }
    // Half-width of the blocked square left around (x, y) by the last pass.
    int blockedRadius(int x, int y)
    {
        int r = 0;
        // Looks to the right only, at bit 0 of each cell, and ends at the last column.
        while (x + r + 1 < 100 && (map.at(x + r + 1, y) & 1))
            ++r;
        return r;
    }
};

TEST(SelectFeatures, SpacingFollowsTheRadius)
{
    struct Case {
        // The candidates are 3 cells apart: radius 5 blocks the second, radius 2 leaves it free.
        // With minRadius equal to radius, no later pass with a smaller radius can let it in.
        int radius, minRadius;
        std::size_t kept;
    } cases[] = {{5, 5, 1}, {2, 2, 2}};
    for (const Case& c : cases) {
        Selection s;
        s.candidate(50.5f, 50.5f);
        s.candidate(53.5f, 50.5f);
        selectFeatures(s.settings(c.radius, c.minRadius, 2), s.map);
        ASSERT_EQ(s.selected.size(), c.kept) << c.radius;
        EXPECT_EQ(s.selected[0], s.candidates[0]);
    }
}

TEST(SelectFeatures, ShrinkingPassesEndAtMinRadiusOrRadiusOne)
{
    struct Case {
        int minRadius, lastRadius;
    } cases[] = {{2, 1}, {7, 7}, {10, 10}};
    for (const Case& c : cases) {
        Selection s;
        // One candidate cannot fill the 5 places, so the passes run down to the end. The square
        // left has the last radius and not the first 10, so each pass must mark its blocked cells
        // anew. With minRadius 2 the end is radius 1; with 7 or 10 it is that radius itself.
        s.candidate(50.5f, 50.5f);
        selectFeatures(s.settings(10, c.minRadius, 5), s.map);
        EXPECT_EQ(s.selected.size(), 1u);
        EXPECT_EQ(s.blockedRadius(50, 50), c.lastRadius) << c.minRadius;
        // The chosen cell carries bit 1 as well as the blocking bit 0.
        EXPECT_EQ(s.map.at(50, 50), 3);
    }
}

TEST(SelectFeatures, MaxCountBorderAndFullList)
{
    Selection s;
    // The candidates are 8 cells apart, well clear of radius 2, so only maxCount holds the number
    // down, and the first three win.
    for (int i = 0; i < 10; ++i)
        s.candidate(10.5f + 8.0f * i, 40.5f);
    selectFeatures(s.settings(2, 2, 3), s.map);
    ASSERT_EQ(s.selected.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(s.selected[static_cast<std::size_t>(i)], s.candidates[static_cast<std::size_t>(i)]);
    // Already full: nothing is added.
    selectFeatures(s.settings(2, 2, 3), s.map);
    EXPECT_EQ(s.selected.size(), 3u);

    Selection b;
    // With border 1, cells 0 and 99 are refused and cell 1 is the first accepted; -20 lies off the
    // map altogether.
    b.candidate(0.5f, 50.5f);
    b.candidate(99.5f, 50.5f);
    b.candidate(-20.0f, 50.5f);
    b.candidate(1.5f, 50.5f);
    selectFeatures(b.settings(2, 2, 5), b.map);
    ASSERT_EQ(b.selected.size(), 1u);
    EXPECT_EQ(b.selected[0], b.candidates[3]);
}

TEST(SelectFeatures, ExistingFeaturesAreMappedIntoTheLevelZeroMapAndClipped)
{
    // The camera's feature sits at input position (150, 150); with B = 0.5 and no origin that is
    // level-0 cell (75, 75), beside the first candidate. A feature far outside the map must not
    // write out of it.
    Selection s;
    // 150.5 x 0.5 = 75.25 gives cell 75; the candidate in cell 76 is within radius 3, the one in
    // cell 30 is not.
    s.existing.push_back(s.add(150.5f, 150.5f));
    s.existing.push_back(s.add(4000.0f, -3000.0f));
    s.candidate(76.5f, 76.5f);
    s.candidate(30.5f, 30.5f);
    FeatureSelectionSettings settings = s.settings(3, 3, 5);
    settings.existingFactor = 0.5f;
    selectFeatures(settings, s.map);
    ASSERT_EQ(s.selected.size(), 1u);
    EXPECT_EQ(s.selected[0], s.candidates[1]);
    EXPECT_EQ(s.map.at(75, 75), 3);

    // With an origin shift (p - shift) x factor.
    Selection o;
    // (40.5 - 10) x 1 = 30.5, the candidate's own cell. Without the shift the feature would sit 10
    // cells off and block nothing there.
    o.existing.push_back(o.add(40.5f, 40.5f));
    o.candidate(30.5f, 30.5f);
    FeatureSelectionSettings shifted = o.settings(3, 3, 5);
    shifted.existingShift[0] = 10.0f;
    shifted.existingShift[1] = 10.0f;
    selectFeatures(shifted, o.map);
    EXPECT_TRUE(o.selected.empty());
}

// ---- orientation ----

// A scale space whose level 1 gradient is set directly: around (cx, cy) the gradient direction
// follows the position's sector, one direction per sector.
struct OrientationField {
    HarrisScaleSpace ss;
    explicit OrientationField(const std::vector<float>& directions)
    {
        ss.initialise();
        fill(ss.gradients[1], 60, 60, [&](int x, int y) {
            const double a = std::atan2(y - 30, x - 30) + kPi; // [0, 2 pi]
            std::size_t s = static_cast<std::size_t>(a / (2 * kPi) * directions.size());
            // a reaches 2 pi on the row left of the centre, where the index equals the number of
            // directions and would run one past the end: with three directions, 3 becomes 2.
            s = std::min(s, directions.size() - 1);
            return KvVec2(std::cos(directions[s]), std::sin(directions[s]));
        });
    }
};

TEST(KeypointOrientation, ExtraPeaksGiveAtMostThreeCopies)
{
    struct Case {
        // One direction gives one peak and no copy; three give the keypoint and 2 copies. Five
        // would give 4 more peaks, but the number of copies is cut at 3.
        std::vector<float> directions;
        std::size_t copies;
    } cases[] = {{{1.0f}, 0}, {{0.3f, 2.4f, 4.5f}, 2}, {{0.2f, 1.5f, 2.8f, 4.1f, 5.4f}, 3}};
    for (const Case& c : cases) {
        OrientationField f(c.directions);
        Keypoint kp;
        kp.level = 1;
        // The gradient field is in level 1 pixels; the factor of 1.26 puts the keypoint on the
        // field's centre.
        const float s = std::pow(static_cast<float>(f.ss.levelStep()), 1.0f);
        kp.setPosition(30.5f * s, 30.5f * s);
        kp.scale = 7.0f;
        std::vector<Keypoint*> extras;
        assignKeypointOrientation(kp, f.ss, extras);
        EXPECT_EQ(extras.size(), c.copies) << c.directions.size();
        std::vector<float> found{kp.orientation};
        for (Keypoint* e : extras) {
            EXPECT_EQ(e->level, 1);
            EXPECT_EQ(e->scale, 7.0f);
            EXPECT_EQ(e->getPosition().x, kp.getPosition().x);
            found.push_back(e->orientation);
            // The copies are allocated by assignKeypointOrientation and belong to the caller.
            delete e;
        }
        // Every found orientation is one of the field's directions.
        for (float o : found) {
            // remainder takes the difference around the circle: 6.2 against 0.1 differs by 6.1 - 2
            // pi = -0.18, not by 6.1.
            float best = 10.0f;
            for (float d : c.directions)
                best = std::min(best, std::fabs(std::remainder(o - d, kTwoPiF)));
            EXPECT_LT(best, 0.1f) << o;
        }
    }
}

// ---- descriptors ----

struct DescriptorField {
    HarrisScaleSpace ss;
    Keypoint kp;
    DescriptorField()
    {
        ss.initialise();
        fill(ss.gradients[0], 40, 40, [](int, int) { return KvVec2(0.0f, 0.0f); });
        kp.level = 0;
        // (20.5, 20.5) is the centre of texel 20 on level 0, so offsets from the keypoint to texel
        // centres are whole numbers.
        kp.setPosition(20.5f, 20.5f);
        kp.scale = 6.0f;
    }
    KvVec2& at(int x, int y) { return ss.gradients[0].at(x, y); }
    std::vector<int> nonZero()
    {
        computeKeypointDescriptor(kp, ss);
        std::vector<int> idx;
        // 136 values: 8 for the disc and 64 for each of the two rings.
        for (int i = 0; i < 136; ++i)
            if (kp.descriptor[static_cast<unsigned>(i)] != 0.0f)
                idx.push_back(i);
        return idx;
    }
};

TEST(KeypointDescriptors, ZeroGradientsGiveZeros)
{
    DescriptorField f;
    EXPECT_TRUE(f.nonZero().empty());
    EXPECT_EQ(f.kp.descriptor.size(), 136u);
}

TEST(KeypointDescriptors, CentreSamplesReachOnlyTheDiscAndBinsWrap)
{
    DescriptorField f;
    // The centre texel (rho 0.35 x 3 / 6 < 0.5) with a gradient just below 2 pi.
    f.at(20, 20) = KvVec2(std::cos(-0.01f), std::sin(-0.01f));
    // An angle of -0.01 falls between the last and the first of the 8 direction bins, so bin 7
    // shares with bin 0. No index from 8 up means that neither ring got anything.
    const std::vector<int> idx = f.nonZero();
    EXPECT_EQ(idx, (std::vector<int>{0, 7}));
}

TEST(KeypointDescriptors, UnitLengthAfterClipping)
{
    DescriptorField f;
    for (int y = 10; y < 31; ++y)
        for (int x = 10; x < 31; ++x)
            f.at(x, y) =
                KvVec2(x == 22 ? 5.0f : 0.1f * static_cast<float>((x * y) % 5), 0.05f * static_cast<float>(y % 3));
    computeKeypointDescriptor(f.kp, f.ss);
    double sum = 0.0;
    float largest = 0.0f;
    for (unsigned i = 0; i < 136; ++i) {
        sum += static_cast<double>(f.kp.descriptor[i]) * f.kp.descriptor[i];
        largest = std::max(largest, f.kp.descriptor[i]);
    }
    // Clipping shortens the vector, so a length of 1 here means it is scaled again after the clip,
    // which can lift values back above 0.2.
    EXPECT_NEAR(sum, 1.0, 1e-5);
    EXPECT_GT(largest, 0.2f);
    // Every ring holds something: the window covers disc and both rings.
    double disc = 0, inner = 0, outer = 0;
    for (unsigned i = 0; i < 136; ++i)
        (i < 8 ? disc : (i < 72 ? inner : outer)) += f.kp.descriptor[i];
    EXPECT_GT(disc, 0);
    EXPECT_GT(inner, 0);
    EXPECT_GT(outer, 0);
}

TEST(KeypointDescriptors, SmallRadiusUsesTheThreeByThreeSquareInsideTheCircle)
{
    DescriptorField f;
    f.kp.scale = 0.7f;
    // Diagonal neighbours lie 1.41 from the centre: outside r.
    f.at(21, 21) = KvVec2(1.0f, 0.0f);
    f.at(19, 19) = KvVec2(1.0f, 0.0f);
    EXPECT_TRUE(f.nonZero().empty());
    f.at(20, 20) = KvVec2(0.0f, 1.0f);
    EXPECT_FALSE(f.nonZero().empty());
}

std::vector<int> nonZeroOf(const Keypoint& kp)
{
    std::vector<int> idx;
    for (unsigned i = 0; i < kp.descriptor.size(); ++i)
        if (kp.descriptor[i] != 0.0f)
            idx.push_back(static_cast<int>(i));
    return idx;
}

TEST(SquareGridDescriptors, CellsBinsAndClampedColumns)
{
    struct Case {
        int x, y;
        KvVec2 g;
        // 57 is 32 x 1 + 8 x 3 + 1: row 1, column 3, bin 1. Bins are 45 degrees wide, and a
        // direction on the boundary between two, such as 0 or 90 degrees, goes to both.
        std::vector<int> values; // 32 x row + 8 x column + bin
    } cases[] = {
        // The centre texel lies on the corner of the four middle cells; direction 0 splits bins 7 and 0.
        {20, 20, KvVec2(1.0f, 0.0f), {40, 47, 48, 55, 72, 79, 80, 87}},
        // Near the right edge both columns clamp to 3; a 90-degree gradient shares bins 1 and 2.
        {25, 20, KvVec2(0.0f, 1.0f), {57, 58, 89, 90}},
        // Exactly r away on one axis: outside the square.
        {26, 20, KvVec2(1.0f, 0.0f), {}},
    };
    for (const Case& c : cases) {
        DescriptorField f;
        f.at(c.x, c.y) = c.g;
        std::vector<Keypoint*> list{&f.kp};
        computeSquareGridDescriptors(f.ss, list);
        ASSERT_EQ(f.kp.descriptor.size(), 128u);
        EXPECT_EQ(nonZeroOf(f.kp), c.values) << c.x << " " << c.y;
    }
}

TEST(SquareGridDescriptors, TurnWithTheOrientationAndIgnoreTheInputOrigin)
{
    // A field turned by 90 degrees about the keypoint, with the orientation turned alike, gives
    // the same descriptor.
    DescriptorField f, turned;
    for (int y = 8; y <= 32; ++y)
        for (int x = 8; x <= 32; ++x) {
            // lattice gives 0 to 1, so 0.5 is taken off to get components of both signs.
            const KvVec2 g(lattice(x, y) - 0.5f, lattice(y + 50, x) - 0.5f);
            f.at(x, y) = g;
            // The offset (dx, dy) goes to (-dy, dx), and the gradient turns the same way: texel
            // (22, 20) is copied to (20, 22). Turning only one of them would change the
            // descriptor.
            turned.at(20 - (y - 20), 20 + (x - 20)) = KvVec2(-g.y, g.x);
        }
    f.kp.orientation = 0.3f;
    turned.kp.orientation = 0.3f + 1.5707964f;
    computeSquareGridDescriptors(f.ss, {&f.kp});
    computeSquareGridDescriptors(turned.ss, {&turned.kp});
    ASSERT_EQ(f.kp.descriptor.size(), 128u);
    float sum = 0.0f;
    for (unsigned i = 0; i < 128; ++i) {
        EXPECT_NEAR(f.kp.descriptor[i], turned.kp.descriptor[i], 1e-4f) << i;
        sum += f.kp.descriptor[i] * f.kp.descriptor[i];
    }
    EXPECT_NEAR(sum, 1.0f, 1e-5f);
    // The input origin moves the log-polar window but not this one.
    const std::vector<float> before(f.kp.descriptor.begin(), f.kp.descriptor.end());
    // Overwrites the 128 square-grid values with 136 log-polar ones, so the former had to be
    // copied before.
    computeKeypointDescriptor(f.kp, f.ss);
    const std::vector<float> logPolar(f.kp.descriptor.begin(), f.kp.descriptor.end());
    f.ss.inputOrigin[0] = 3;
    f.ss.inputOrigin[1] = -2;
    computeSquareGridDescriptors(f.ss, {&f.kp});
    EXPECT_EQ(std::vector<float>(f.kp.descriptor.begin(), f.kp.descriptor.end()), before);
    computeKeypointDescriptor(f.kp, f.ss);
    EXPECT_NE(std::vector<float>(f.kp.descriptor.begin(), f.kp.descriptor.end()), logPolar);
}

// ---- feature search ----

TEST(MultiScaleHarrisDetector, DetectWithoutAnImageGivesNothing)
{
    Camera camera(0, Box2i{0, 0, 99, 99}, 0.0, 1.0f);
    MultiScaleHarrisDetector d;
    EXPECT_TRUE(d.detect(camera, 100, false).empty());
    EXPECT_TRUE(camera.features.empty());
}

// Runs `step` with its n-th allocation failing, n = 1, 2, ... until it passes; `check` follows
// every failed run. Returns the number of failed runs.
int failEachAllocation(const std::function<void()>& step, const std::function<void(unsigned)>& check)
{
    int failures = 0;
    for (unsigned n = 1; n < 5000; ++n) {
        Norv::Image::Memory::failAllocation(n);
        bool threw = false;
        try {
            step();
        } catch (...) {
            threw = true;
        }
        // Switched off before check runs, so that the allocations of check and of the test cannot
        // fail.
        Norv::Image::Memory::failAllocation(0);
        // A run that passes made fewer than n allocations, which ends the sweep; the bound of 5000
        // only stops a step that keeps failing.
        if (!threw)
            break;
        ++failures;
        check(n);
    }
    return failures;
}

// A camera on the blocks image; each detect run that an allocation failure stops must leave no
// block and no feature behind.
struct FailingDetect {
    std::unique_ptr<QnMipTex<float>> input = mipOf(60, 50, blocks);
    Camera camera{0, Box2i{0, 0, 59, 49}, 0.0, 1.0f};
    std::size_t live = 0;
    FailingDetect()
    {
        camera.setImage(*input, false, 1.0f);
        // Counted after setImage, so the blocks of the camera's pyramid belong to the level each
        // failed run must return to.
        live = Norv::Image::Memory::liveBlocks();
    }
    int detectFailures()
    {
        MultiScaleHarrisDetector d;
        // The last run passes and its features stay in the camera, which the tests check
        // afterwards.
        return failEachAllocation([&] { d.detect(camera, 5000, false); },
                                  [&](unsigned n) {
                                      EXPECT_EQ(Norv::Image::Memory::liveBlocks(), live) << "allocation " << n;
                                      EXPECT_TRUE(camera.features.empty()) << "allocation " << n;
                                  });
    }
};

TEST(MultiScaleHarrisDetector, DetectFreesEverythingWhenAnAllocationFails)
{
    // One worker keeps the order of allocations the same from run to run, so n moves through them
    // one by one.
    ScopedWorkers one(1);
    FailingDetect f;
    const int buildFailures = failEachAllocation(
        [&] {
            HarrisScaleSpace ss;
            ss.build(f.camera.imagePyramid);
        },
        [&](unsigned n) { EXPECT_EQ(Norv::Image::Memory::liveBlocks(), f.live) << "allocation " << n; });
    // The allocations of detect after those of its build fail inside the feature search.
    const int failures = f.detectFailures();
    EXPECT_GT(buildFailures, 20);
    // detect builds a scale space from the same pyramid first; 20 more failures show that the
    // sweep went well into the search that follows.
    EXPECT_GT(failures, buildFailures + 20);
    EXPECT_FALSE(f.camera.features.empty());
}

// On several workers, where the search runs in bands and shares its angle maps, a failed
// allocation at any point of the detection leaves no block and no feature behind either.
TEST(MultiScaleHarrisDetector, DetectOnSeveralWorkersFreesEverythingWhenAnAllocationFails)
{
    ScopedWorkers four(4);
    FailingDetect f;
    EXPECT_GT(f.detectFailures(), 20);
    EXPECT_FALSE(f.camera.features.empty());
}

// On several workers a failed allocation in any task, the levels' halves included, stops the
// build, and nothing stays allocated.
TEST(HarrisScaleSpace, BuildOnSeveralWorkersFreesEverythingWhenAnAllocationFails)
{
    ScopedWorkers four(4);
    auto input = mipOf(60, 50, blocks);
    const std::size_t live = Norv::Image::Memory::liveBlocks();
    for (const bool prepare : {false, true}) {
        const int failures = failEachAllocation(
            [&] {
                HarrisScaleSpace ss;
                ss.prepareResponseMaps = prepare;
                ss.build(*input);
            },
            [&](unsigned n) { EXPECT_EQ(Norv::Image::Memory::liveBlocks(), live) << prepare << " allocation " << n; });
        EXPECT_GT(failures, 20) << prepare;
        // The passing run at the end must free its blocks as well; check sees only the failed
        // ones.
        EXPECT_EQ(Norv::Image::Memory::liveBlocks(), live) << prepare;
    }
}

// Owns the image, the camera and the scale space, so that the returned features and ss can still
// be used after run. Each run appends to the same camera, whose features block new ones near them,
// so independent runs need a fresh Search each.
struct Search {
    std::unique_ptr<QnMipTex<float>> input = mipOf(180, 150, blocks);
    Camera camera{0, Box2i{0, 0, 179, 149}, 0.0, 1.0f};
    HarrisScaleSpace ss;
    std::vector<Feature*> run(int originX, int originY, int maxCount = 5000, int workers = 1,
                              QnInterruptHook* hook = nullptr, bool prepare = false)
    {
        ScopedWorkers scoped(workers);
        input->setOrigin(originX, originY);
        ss.prepareResponseMaps = prepare;
        ss.build(*input);
        MultiScaleHarrisDetector d;
        d.edgeMargin = 0;
        d.suppressionRadius = 2;
        d.strengthWeight = 1.0f;
        d.minSuppressionRadius = 2;
        // Only the detector gets the hook, not the scale space, so the polls counted are those of
        // the search and its response maps.
        d.interruptHook = hook;
        return d.findFeatures(camera, ss, maxCount, false);
    }
};

TEST(MultiScaleHarrisDetector, FindsCornersOnDetectionLevelsWithRigSpacing)
{
    Search s;
    const std::vector<Feature*> found = s.run(0, 0);
    ASSERT_GE(found.size(), 50u);
    EXPECT_EQ(s.camera.features.size(), found.size());
    EXPECT_EQ(s.ss.baseScale, 2.0);
    for (const Feature* f : found) {
        const auto* kp = dynamic_cast<const Keypoint*>(f);
        ASSERT_NE(kp, nullptr);
        // A scale maximum needs a finer and a coarser level, so levels 0 and 11 of the 12 cannot
        // hold keypoints.
        EXPECT_GE(kp->level, 1);
        EXPECT_LE(kp->level, 10);
        EXPECT_EQ(kp->getCamera(), &s.camera);
        EXPECT_GE(kp->orientation, 0.0f);
        EXPECT_LE(kp->orientation, kTwoPiF);
        const FeaturePosition p = kp->getPosition();
        EXPECT_GT(p.x, 0.0f);
        EXPECT_LT(p.x, 180.0f);
    }
    // With B = 2 the radius is trunc(2 x 2 + 0.5) = 4 in level-0 pixels, 2 in input pixels:
    // distinct positions never share a 4-cell square.
    for (std::size_t i = 0; i < found.size(); ++i)
        for (std::size_t j = i + 1; j < found.size(); ++j) {
            const FeaturePosition a = found[i]->getPosition(), b = found[j]->getPosition();
            // Keypoints with several gradient peaks come as copies at one position and are exempt
            // from the spacing.
            if (a.x == b.x && a.y == b.y)
                continue;
            // Compared as level 0 cells, input position x 2 truncated, the grid in which the
            // spacing is kept.
            const int dx = std::abs(static_cast<int>(a.x * 2) - static_cast<int>(b.x * 2));
            const int dy = std::abs(static_cast<int>(a.y * 2) - static_cast<int>(b.y * 2));
            EXPECT_TRUE(dx > 4 || dy > 4) << i << " " << j;
        }
}

TEST(MultiScaleHarrisDetector, PositionsFollowTheInputOrigin)
{
    Search plain, moved;
    const std::vector<Feature*> a = plain.run(0, 0);
    const std::vector<Feature*> b = moved.run(10, -6);
    EXPECT_EQ(moved.input->x.origin, 10);
    EXPECT_EQ(moved.input->y.origin, -6);
    ASSERT_EQ(a.size(), b.size());
    ASSERT_FALSE(a.empty());
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Not compared to the bit, because adding the origin to a float rounds.
        EXPECT_NEAR(b[i]->getPosition().x, a[i]->getPosition().x + 10.0f, 2e-3f);
        EXPECT_NEAR(b[i]->getPosition().y, a[i]->getPosition().y - 6.0f, 2e-3f);
    }
}

TEST(MultiScaleHarrisDetector, SameKeypointsForAnyWorkerCount)
{
    Search one;
    const std::vector<Feature*> reference = one.run(0, 0);
    ASSERT_FALSE(reference.empty());
    {
        // run only finds keypoints; the descriptors are a separate step on the same camera and
        // scale space.
        ScopedWorkers scoped(1);
        computeKeypointDescriptors(one.camera, one.ss);
    }
    // Odd counts split the rows into shares that start on odd rows; the prepared maps come
    // from tasks that wait for the levels being made.
    for (const bool prepare : {false, true})
        for (int workers : {1, 2, 3, 4, 7, 8, 15}) {
            Search s;
            const std::vector<Feature*> found = s.run(0, 0, 5000, workers, nullptr, prepare);
            {
                ScopedWorkers scoped(workers);
                computeKeypointDescriptors(s.camera, s.ss);
            }
            ASSERT_EQ(found.size(), reference.size()) << workers << " " << prepare;
            for (std::size_t i = 0; i < found.size(); ++i) {
                const auto* a = dynamic_cast<const Keypoint*>(reference[i]);
                const auto* b = dynamic_cast<const Keypoint*>(found[i]);
                EXPECT_EQ(b->getPosition().x, a->getPosition().x) << workers << " " << prepare << " " << i;
                EXPECT_EQ(b->getPosition().y, a->getPosition().y) << workers << " " << prepare << " " << i;
                EXPECT_EQ(b->level, a->level) << workers << " " << prepare << " " << i;
                EXPECT_EQ(b->scale, a->scale) << workers << " " << prepare << " " << i;
                EXPECT_EQ(b->getScore(), a->getScore()) << workers << " " << prepare << " " << i;
                EXPECT_EQ(b->orientation, a->orientation) << workers << " " << prepare << " " << i;
                EXPECT_EQ(std::vector<float>(b->descriptor.begin(), b->descriptor.end()),
                          std::vector<float>(a->descriptor.begin(), a->descriptor.end()))
                    << workers << " " << prepare << " " << i;
            }
        }
}

TEST(MultiScaleHarrisDetector, InterruptAtAnyPollAppendsNothingAndNoPollFollows)
{
    Search plain;
    const std::vector<Feature*> reference = plain.run(0, 0);
    ASSERT_FALSE(reference.empty());
    StopAtPoll never(0);
    Search polled;
    const std::vector<Feature*> same = polled.run(0, 0, 5000, 1, &never.hook);
    ASSERT_EQ(same.size(), reference.size());
    for (std::size_t i = 0; i < same.size(); ++i) {
        EXPECT_EQ(same[i]->getPosition().x, reference[i]->getPosition().x) << i;
        EXPECT_EQ(same[i]->getPosition().y, reference[i]->getPosition().y) << i;
    }
    // Every level of the response maps and of the corner search is polled.
    EXPECT_GE(never.polls, 2 * polled.ss.levelCount() - 2);
    // With 12 levels the bound above is 22 polls: 12 for the maps and 10 for levels 1 to 10 of the
    // search. The loop stops a new search at each poll in turn.
    for (int stopAt = 1; stopAt <= never.polls; ++stopAt) {
        StopAtPoll stop(stopAt);
        Search s;
        EXPECT_TRUE(s.run(0, 0, 5000, 1, &stop.hook).empty()) << stopAt;
        EXPECT_TRUE(s.camera.features.empty()) << stopAt;
        EXPECT_EQ(stop.polls, stopAt);
    }
    // With the maps prepared by the build, on several workers: the search's own polls.
    for (const int workers : {1, 4}) {
        StopAtPoll prepared(0);
        Search p;
        EXPECT_EQ(p.run(0, 0, 5000, workers, &prepared.hook, true).size(), reference.size()) << workers;
        // The maps are already made, so no polls for them are counted on and the bound drops to
        // the 10 searched levels.
        EXPECT_GE(prepared.polls, polled.ss.levelCount() - 2);
        for (int stopAt = 1; stopAt <= prepared.polls; ++stopAt) {
            StopAtPoll stop(stopAt);
            Search s;
            EXPECT_TRUE(s.run(0, 0, 5000, workers, &stop.hook, true).empty()) << workers << " " << stopAt;
            EXPECT_TRUE(s.camera.features.empty()) << workers << " " << stopAt;
            EXPECT_EQ(stop.polls, stopAt) << workers;
        }
    }
}

TEST(MultiScaleHarrisDetector, ExistingFeaturesBlockTheirSurroundings)
{
    Search first;
    const std::vector<Feature*> all = first.run(0, 0);
    ASSERT_FALSE(all.empty());
    // A second search on the same camera: every strong corner is already there.
    MultiScaleHarrisDetector d;
    const std::size_t before = first.camera.features.size();
    ScopedWorkers one(1);
    const std::vector<Feature*> again = d.findFeatures(first.camera, first.ss, 5000, false);
    EXPECT_LT(again.size(), all.size() / 4 + 1);
    // Only the new features are returned, while the camera keeps old and new.
    EXPECT_EQ(first.camera.features.size(), before + again.size());
}

TEST(MultiScaleHarrisDetector, DescriptorsForEveryKeypointOfTheCamera)
{
    Search s;
    const std::vector<Feature*> found = s.run(0, 0);
    // A plain Feature in the list, not a Keypoint: the descriptor step has to pass over it.
    s.camera.features.push_back(new Feature(&s.camera));
    computeKeypointDescriptors(s.camera, s.ss);
    std::vector<std::vector<float>> reference;
    for (const Feature* f : found) {
        const auto* kp = dynamic_cast<const Keypoint*>(f);
        ASSERT_EQ(kp->descriptor.size(), 136u);
        reference.emplace_back(kp->descriptor.begin(), kp->descriptor.end());
    }
    // The per-level angle maps give what the per-texel path gives.
    for (std::size_t i = 0; i < found.size(); i += 7) {
        // Works on a copy, so the descriptor held by the camera is not overwritten.
        Keypoint copy(*dynamic_cast<const Keypoint*>(found[i]));
        computeKeypointDescriptor(copy, s.ss);
        EXPECT_EQ(std::vector<float>(copy.descriptor.begin(), copy.descriptor.end()), reference[i]) << i;
    }
    // The same for any worker count.
    ScopedWorkers four(4);
    computeKeypointDescriptors(s.camera, s.ss);
    for (std::size_t i = 0; i < found.size(); ++i) {
        const auto* kp = dynamic_cast<const Keypoint*>(found[i]);
        EXPECT_EQ(std::vector<float>(kp->descriptor.begin(), kp->descriptor.end()), reference[i]) << i;
    }
}

} // namespace
