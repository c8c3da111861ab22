/*
 * Tests the sampler base class, which fits a window to the destination and shares its rows among
 * workers, and then the move, gradient, copy and box blur samplers built on it. Sources are small
 * ramps, constants or noise, so that expected pixels follow from a short formula, and a fill of -7
 * marks pixels nobody wrote. A sampler may attach a kernel package to its source texture, so the
 * lifetimes of texture, package and sampler are tested together. Where the number or order of
 * calls matters, the test runs with one worker.
 */
#include <libTessimVR/Base/qnSampler.h>

#include <Norv/Image/Memory.h>

#include <cmath>

#include "ProcessorTestSupport.h"
#include <libTessimVR/Base/qnBoxblurSampler.h>
#include <libTessimVR/Base/qnMoveSampler.h>
#include "Base/qnAngles.h"

using Quennel::Base::kPi;

namespace {

// Stands in for a real sampler: it touches no pixels and notes only which range each worker was
// handed.
class Recorder : public Sampler<QnFloatTexture, QnFloatTexture> {
public:
    // One slot per worker index, so workers write without a lock. Indices must stay below 16, and
    // -1 marks a slot whose worker did not run.
    std::vector<std::pair<int, int>> rows = std::vector<std::pair<int, int>>(16, {-1, -1});
    int c0 = -1, c1 = -1, hooks = 0;
    void onSetup(QnFloatTexture*, QnFloatTexture*) override { ++hooks; }
    void processRows(QnFloatTexture*, QnFloatTexture*) override
    {
        int r0, r1;
        getThreadRowRange(r0, r1);
        rows[static_cast<std::size_t>(getThreadIndex())] = {r0, r1};
        if (getThreadIndex() == 0) // every worker sees the same columns
            getColumnRange(c0, c1);
    }
};

TEST(Imager, WindowFitting)
{
    QnFloatTexture src(4, 4);
    {
        QnFloatTexture d(8, 6);
        Recorder r;
        r.process(&src, &d);
        EXPECT_FALSE(r.getWindowFlag());
        // Column ranges are half-open: 0 to 8 covers pixels 0 to 7.
        EXPECT_EQ(r.c0, 0);
        EXPECT_EQ(r.c1, 8);
    }
    {
        QnFloatTexture d(8, 6);
        // A shifted start alone turns the window flag on, and the range moves with it: 4 to 4 + 8
        // = 12.
        d.x.start = 4;
        Recorder r;
        r.process(&src, &d);
        EXPECT_TRUE(r.getWindowFlag());
        EXPECT_EQ(r.c0, 4);
        EXPECT_EQ(r.c1, 12);
    }
    {
        QnFloatTexture d(50, 50);
        Recorder r;
        // Window corners are inclusive, so the far corner is cut back to the last pixel, 49, while
        // the near corner stays.
        r.setWindow(10, 10, 100, 100);
        r.process(&src, &d);
        int x0, y0, x1, y1;
        r.getWindow(x0, y0, x1, y1);
        EXPECT_EQ(x0, 10);
        EXPECT_EQ(y0, 10);
        EXPECT_EQ(x1, 49);
        EXPECT_EQ(y1, 49);
    }
    QnFloatTexture empty(0, 4);
    Recorder r;
    r.process(&src, &empty);
    // With no pixels to produce, even the setup hook is skipped.
    EXPECT_EQ(r.hooks, 0);
}

TEST(Imager, RowParityAndShares)
{
    Recorder r;
    struct Case {
        // Parity 1 keeps even rows, 2 keeps odd rows and 0 keeps all. A row of the wrong kind
        // moves up to the next one. The negative rows matter because -3 % 2 is -1 in C++, so a
        // comparison of the remainder with 1 would fail there.
        int parity, row, aligned;
    } cases[] = {{1, 3, 4}, {1, 4, 4}, {2, 4, 5}, {2, 5, 5}, {0, 3, 3}, {1, -3, -2}, {2, -2, -1}};
    for (const Case& c : cases) {
        r.setRowParity(c.parity);
        EXPECT_EQ(r.alignRow(c.row), c.aligned) << c.parity << " " << c.row;
        EXPECT_EQ(r.getRowStep(), c.parity ? 2 : 1);
    }
    if (Quennel::Thread::getHardwareWorkerCount() < 3)
        GTEST_SKIP() << "needs three CPUs";
    ScopedWorkers three(3);
    QnFloatTexture src(2, 2), d(5, 7);
    Recorder shares;
    shares.process(&src, &d);
    // Seven rows among three workers give shares of 7 / 3 rounded up, 3 rows each, and the last
    // worker takes the single row left. Each pair is first row and end row.
    EXPECT_EQ(shares.rows[0], std::make_pair(0, 3));
    EXPECT_EQ(shares.rows[1], std::make_pair(3, 6));
    EXPECT_EQ(shares.rows[2], std::make_pair(6, 7));
}

// --- move sampler

TEST(MoveSampler, IdentityNearestAndBilinearReturnTexels)
{
    QnFloatTexture src(5, 4);
    fillTexture(src, noise);
    src.setBorderValue(-3.0f);
    for (int filter : {Nearest, Bilinear}) {
        // With an identity transform the projective path has to agree exactly with the plain one.
        for (bool projective : {false, true}) {
            // Two columns wider than the source, so columns 5 and 6 fall outside it and show the
            // border value.
            QnFloatTexture dst(7, 4);
            QnMoveSampler<float> s;
            s.filterType = filter;
            s.projective = projective;
            s.process(&src, &dst);
            for (int j = 0; j < 4; ++j)
                for (int i = 0; i < 7; ++i) {
                    if (i < 5) {
                        EXPECT_EQ(dst.at(i, j), src.at(i, j)) << filter << " " << i << "," << j;
                    } else if (filter == Nearest) {
                        EXPECT_EQ(dst.at(i, j), -3.0f);
                    }
                }
        }
    }
}

TEST(MoveSampler, ScaledBilinearReadsTheMappedCentre)
{
    QnFloatTexture src(6, 6);
    fillTexture(src, noise);
    src.setEdgeModes(1, 1);
    const float k = 3.0f;
    QnFloatTexture dst(18, 18);
    QnMoveSampler<float> s;
    s.filterType = Bilinear;
    // The transform leads from destination to source, so a factor of 1/3 enlarges three times:
    // column 4 has its centre at 4.5 and reads the source at 1.5.
    s.transform.scale(1.0f / k, 1.0f / k);
    s.process(&src, &dst);
    for (int j = 0; j < 18; j += 5)
        for (int i = 0; i < 18; i += 3)
            EXPECT_NEAR(dst.at(i, j), src.sampleAt((i + 0.5f) / k, (j + 0.5f) / k, 0, 0), 1e-5f) << i << "," << j;
}

TEST(MoveSampler, MipMappedHalvingReadsLevelOne)
{
    QnFloatTexture src(64, 64);
    fillTexture(src, noise);
    QnFloatMipTex mip;
    mip.assign(src);
    // 64, 32, 16, 8, 4, 2 and 1 make seven levels.
    ASSERT_EQ(mip.levelCount, 7);
    QnFloatTexture dst(32, 32);
    QnMoveSampler<float> s;
    s.filterType = MipMapped;
    s.sourceMip = &mip;
    // One target step covers two source pixels, which selects level 1. Its pixels then line up one
    // to one with the target's.
    s.transform.scale(2, 2);
    s.process(&src, &dst);
    const QnFloatTexture& l1 = *mip.getLevel(1);
    for (int j = 0; j < 32; j += 7)
        for (int i = 0; i < 32; i += 5)
            EXPECT_NEAR(dst.at(i, j), l1.at(i, j), 1e-6f) << i << "," << j;
}

TEST(MoveSampler, AccumulationAddsWeightedSamples)
{
    QnFloatTexture src(4, 3);
    fillTexture(src, noise);
    QnFloatTexture dst(4, 3);
    fillTexture(dst, [](int, int) { return 0.0f; });
    // Two passes of weight 0.5 onto a zeroed destination add up to the source once.
    for (int k = 0; k < 2; ++k) {
        QnMoveSampler<float> s;
        s.filterType = Bilinear;
        s.accumulate = true;
        s.weight = 0.5f;
        s.process(&src, &dst);
    }
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(dst.at(i, j), src.at(i, j), 1e-6f);
    // Sinc does not take part in accumulation: the destination must come out unchanged, not
    // overwritten.
    const std::vector<float> before = pixelsOf(dst);
    QnMoveSampler<float> sinc;
    sinc.filterType = Sinc;
    sinc.accumulate = true;
    sinc.process(&src, &dst);
    EXPECT_EQ(pixelsOf(dst), before);
}

TEST(MoveSampler, ResultsDoNotDependOnTheWorkerCount)
{
    QnFloatTexture src(40, 30);
    fillTexture(src, noise);
    for (int filter : {Nearest, Bilinear, MipMapped, Sinc}) {
        expectSameAtAnyWorkerCount(33, 29, [&](QnFloatTexture& out) {
            QnMoveSampler<float> s;
            s.filterType = filter;
            // With a rotation the source position depends on both target coordinates, so a worker
            // that starts at a middle row has to arrive at exactly the position one worker would
            // have reached.
            s.transform.rotate(0.2f).scale(1.1f, 0.9f).translate(2.0f, -1.0f);
            s.process(&src, &out);
        });
    }
}

// The sinc package used to stay attached to the source after the sampler deleted it; a
// later filter-4 read of that texture was a use after free.
TEST(MoveSampler, SincPackageIsDetachedWhenTheSamplerGoes)
{
    QnFloatTexture src(12, 12);
    // A constant makes the expected value independent of the kernel's shape.
    fillTexture(src, [](int, int) { return 0.25f; });
    src.setEdgeModes(1, 1);
    QnFloatTexture dst(12, 12);
    {
        QnMoveSampler<float> s;
        s.filterType = Sinc;
        s.process(&src, &dst);
        // The source holds only a plain pointer to the package; the sampler owns it through
        // kernelPackage.
        EXPECT_EQ(src.kernelManager, s.kernelPackage.get());
        EXPECT_NEAR(dst.at(5, 5), 0.25f, 1e-5f);
        // A second run on the same source must again leave the sampler's current package attached.
        s.process(&src, &dst);
        EXPECT_NE(s.kernelPackage.get(), nullptr);
        EXPECT_EQ(src.kernelManager, s.kernelPackage.get());
    }
    EXPECT_EQ(src.kernelManager, nullptr);

    fillTexture(src, noise);
    QnFloatTexture viaKernel(9, 9), viaBilinear(9, 9);
    QnMoveSampler<float> k4, bl;
    // With the package gone from the source, this filter has no kernel to use and must match
    // bilinear exactly.
    k4.filterType = TextureKernel;
    bl.filterType = Bilinear;
    k4.transform.scale(1.3f, 1.3f);
    bl.transform = k4.transform;
    k4.process(&src, &viaKernel);
    bl.process(&src, &viaBilinear);
    EXPECT_EQ(pixelsOf(viaKernel), pixelsOf(viaBilinear));
}

TEST(MoveSampler, TextureKernelNeedsASlotPerWorker)
{
    if (Quennel::Thread::getHardwareWorkerCount() < 2)
        GTEST_SKIP() << "needs two CPUs";
    ScopedWorkers workers(4);
    QnFloatTexture src(10, 10);
    fillTexture(src, noise);
    // One slot cannot serve several workers, so the sampler falls back to bilinear without an
    // error.
    QnKernelPackageSinc tooFew(1);
    src.kernelManager = &tooFew;
    QnFloatTexture viaKernel(10, 10), viaBilinear(10, 10);
    QnMoveSampler<float> k4, bl;
    k4.filterType = TextureKernel;
    bl.filterType = Bilinear;
    k4.process(&src, &viaKernel);
    bl.process(&src, &viaBilinear);
    EXPECT_EQ(pixelsOf(viaKernel), pixelsOf(viaBilinear));

    // Four slots are enough for the four workers asked for, and different pixels prove that the
    // kernel was really used.
    QnKernelPackageSinc enough(4);
    src.kernelManager = &enough;
    k4.process(&src, &viaKernel);
    EXPECT_NE(pixelsOf(viaKernel), pixelsOf(viaBilinear));
    // The packages die before src, so the pointer must not outlive them.
    src.kernelManager = nullptr;
}

TEST(Samplers, InterruptionStopsMoveAndGradientBeforeAndCopyAfterARow)
{
    // A single worker takes the rows in order, so the number of rows finished before the stop is
    // fixed.
    ScopedWorkers one(1);
    QnFloatTexture src(3, 6);
    fillTexture(src, [](int, int) { return 1.0f; });
    // Counts finished rows by looking at column 0 only.
    auto written = [](const QnFloatTexture& t) {
        int n = 0;
        for (int j = 0; j < t.y.size; ++j)
            n += t.at(0, j) != -7.0f;
        return n;
    };
    {
        QnFloatTexture dst(3, 6);
        fillTexture(dst, [](int, int) { return -7.0f; });
        // The hook gets the same count in all three blocks, so the results differ only by when a
        // sampler asks. The third check made among the rows stops the run: asked before each row,
        // that leaves two rows written.
        CountingHook hook(2 + 3);
        QnMoveSampler<float> s;
        s.setInterruptHook(&hook.hook);
        EXPECT_NO_THROW(s.process(&src, &dst));
        EXPECT_EQ(written(dst), 2);
    }
    {
        QnFloatTexture dst(3, 6);
        fillTexture(dst, [](int, int) { return -7.0f; });
        CountingHook hook(2 + 3);
        SimpleCopySampler<float> s;
        s.setInterruptHook(&hook.hook);
        EXPECT_NO_THROW(s.process(&src, &dst));
        // Asked after each row, the third check comes when row 2 is already written, hence three.
        EXPECT_EQ(written(dst), 3);
    }
    {
        QnTexture<KvVec2> dst(3, 6);
        for (int j = 0; j < 6; ++j)
            dst.at(0, j) = KvVec2(-7, -7);
        CountingHook hook(2 + 3);
        TrivialGradientSampler<float> s;
        s.setInterruptHook(&hook.hook);
        EXPECT_NO_THROW(s.process(&src, &dst));
        int n = 0;
        for (int j = 0; j < 6; ++j)
            n += dst.at(0, j).x != -7.0f;
        EXPECT_EQ(n, 2);
    }
}

// --- gradient and copy samplers

TEST(GradientSampler, CentralDifferencesWithBorderZero)
{
    const int w = 6, h = 4;
    QnFloatTexture ramp(w, h);
    fillTexture(ramp, [](int i, int) { return static_cast<float>(i); });
    QnTexture<KvVec2> g(w, h);
    TrivialGradientSampler<float> s;
    s.process(&ramp, &g);
    for (int j = 0; j < h; ++j) {
        // The gradient is right minus left, not halved, so the ramp gives 2 inside. At the left
        // edge the outside pixel counts as 0, giving 1 - 0 = 1; at the right edge 0 - 4 = -4.
        EXPECT_EQ(g.at(0, j).x, ramp.at(1, j));
        EXPECT_EQ(g.at(w - 1, j).x, -ramp.at(w - 2, j));
        for (int i = 1; i < w - 1; ++i)
            EXPECT_EQ(g.at(i, j).x, 2.0f);
    }
    EXPECT_EQ(g.at(2, 1).y, 0.0f);
    EXPECT_EQ(g.at(2, 0).y, ramp.at(2, 1)); // the row above is the border value 0

    // A negative constant tests the sign at the edges and, below, that the maxima hold absolute
    // values.
    const float c = -1.5f;
    QnFloatTexture flat(w, h);
    fillTexture(flat, [&](int, int) { return c; });
    s.process(&flat, &g);
    EXPECT_EQ(g.at(0, 1).x, c);
    EXPECT_EQ(g.at(w - 1, 1).x, -c);
    EXPECT_EQ(g.at(2, 0).y, c);
    EXPECT_EQ(g.at(2, h - 1).y, -c);
    EXPECT_EQ(g.at(2, 2), KvVec2(0, 0));
    // The same sampler has just processed the ramp, where the largest x gradient was 4. Reading
    // 1.5 here shows that the maxima start afresh on each run.
    EXPECT_EQ(s.maxAbsX, std::fabs(c));
    EXPECT_EQ(s.maxAbsY, std::fabs(c));
}

TEST(GradientSampler, OptionsAngleAndScale)
{
    // A 3 x 3 source whose centre gradient is (right - left, below - above).
    auto centre = [](float l, float r, float a, float b, unsigned char options, float angle, float scale) {
        QnFloatTexture t(3, 3);
        fillTexture(t, [](int, int) { return 0.0f; });
        t.at(0, 1) = l, t.at(2, 1) = r, t.at(1, 0) = a, t.at(1, 2) = b;
        QnTexture<KvVec2> g(3, 3);
        TrivialGradientSampler<float> s;
        s.options = options;
        s.angle = angle;
        s.scale = scale;
        // The window is the centre pixel alone, so the maxima describe that one gradient and not
        // the edges around it.
        s.setWindow(1, 1, 1, 1);
        s.process(&t, &g);
        return std::make_pair(g.at(1, 1), std::make_pair(s.maxAbsX, s.maxAbsY));
    };
    // Option 1 scales the gradient to length 1: (3, 4) has length 5 and becomes (0.6, 0.8).
    auto r = centre(0, 3, 0, 4, 1, 0, 1);
    EXPECT_FLOAT_EQ(r.first.x, 0.6f);
    EXPECT_FLOAT_EQ(r.first.y, 0.8f);
    // A zero gradient has no direction and must stay zero, not turn into NaN through a division by
    // its length.
    r = centre(0, 0, 0, 0, 1, 0, 1);
    EXPECT_EQ(r.first, KvVec2(0, 0));
    // Option 2 sets small components to 0, each on its own: 0.0009 goes and 0.0011 stays. The
    // maximum is taken before that, so it still reports 0.0009.
    r = centre(0, 0.0009f, 0, 0.0011f, 2, 0, 1);
    EXPECT_EQ(r.first.x, 0.0f);
    EXPECT_EQ(r.first.y, 0.0011f);
    EXPECT_EQ(r.second.first, 0.0009f);
    // A quarter turn takes (1, 2) to (2, -1), which fixes the direction of rotation.
    r = centre(0, 1, 0, 2, 0, static_cast<float>(kPi / 2), 1);
    EXPECT_NEAR(r.first.x, 2.0f, 1e-6f);
    EXPECT_NEAR(r.first.y, -1.0f, 1e-6f);
    r = centre(0, 1, 0, 2, 0, 0, 3);
    EXPECT_EQ(r.first, KvVec2(3, 6));
}

TEST(CopySampler, RowParityAndEdgeModes)
{
    QnFloatTexture src(4, 6);
    fillTexture(src, noise);
    for (int parity : {1, 2}) {
        QnFloatTexture dst(4, 6);
        fillTexture(dst, [](int, int) { return -7.0f; });
        SimpleCopySampler<float> s;
        s.setRowParity(parity);
        s.process(&src, &dst);
        for (int j = 0; j < 6; ++j) {
            // Parity 1 copies the even rows and parity 2 the odd ones; the other rows keep their
            // fill.
            const bool copied = (parity == 1) == (j % 2 == 0);
            EXPECT_EQ(dst.at(1, j), copied ? src.at(1, j) : -7.0f) << parity << " row " << j;
        }
    }
    src.setEdgeModes(2, 3);
    QnFloatTexture wide(7, 8);
    // The target spans columns -2 to 4 and rows -1 to 6 around a 4 x 6 source, so it reads past
    // all four sides, with a different edge mode on each axis.
    wide.setOrigin(-2, -1);
    wide.x.start = -2;
    wide.y.start = -1;
    SimpleCopySampler<float> s;
    s.process(&src, &wide);
    for (int j = -1; j < 7; ++j)
        for (int i = -2; i < 5; ++i)
            EXPECT_EQ(*wide.processingPixel(i, j), src.texel(i, j)) << i << "," << j;
}

// --- box blur

void boxBlur(QnFloatTexture& src, QnFloatTexture& dst, float rx, float ry, int applications)
{
    BoxblurSampler<float> b(rx, ry, applications);
    b.process(&src, &dst);
}

TEST(BoxBlur, RadiiGiveTheirBoxes)
{
    QnFloatTexture src(9, 7);
    fillTexture(src, noise);
    src.setEdgeModes(1, 1);
    auto at = [&](int i, int j) { return src.texel(i, j); };
    struct Case {
        // A radius r gives weight 1 to whole pixels and the fraction to the next one out. Along
        // one axis they add up to 1 + 2r, so 1.25 gives 3.5 and a norm of 1 / 3.5^2 = 1 / 12.25.
        float radius;
        float w[3]; // weights at distance 0, 1, 2
        float norm;
    } cases[] = {{0.0f, {1, 0, 0}, 1.0f},
                 {1.0f, {1, 1, 0}, 1.0f / 9},
                 {0.5f, {1, 0.5f, 0}, 0.25f},
                 {1.25f, {1, 1, 0.25f}, 1.0f / 12.25f}};
    for (const Case& c : cases) {
        QnFloatTexture dst(9, 7);
        boxBlur(src, dst, c.radius, c.radius, 1);
        for (int j = 0; j < 7; ++j)
            for (int i = 0; i < 9; ++i) {
                double sum = 0;
                // Two pixels each way are enough, since the largest radius, 1.25, reaches no
                // further.
                for (int dy = -2; dy <= 2; ++dy)
                    for (int dx = -2; dx <= 2; ++dx)
                        sum += c.w[std::abs(dx)] * c.w[std::abs(dy)] * at(i + dx, j + dy);
                EXPECT_NEAR(dst.at(i, j), sum * c.norm, 1e-5) << c.radius << " at " << i << "," << j;
            }
    }
}

TEST(BoxBlur, TwoApplicationsBlurTwiceAndConstantsStay)
{
    QnFloatTexture src(8, 8);
    fillTexture(src, noise);
    src.setEdgeModes(1, 1);
    QnFloatTexture once(8, 8), twice(8, 8), again(8, 8);
    // Unequal radii would reveal an exchange of the axes.
    boxBlur(src, once, 1.5f, 0.5f, 1);
    boxBlur(once, again, 1.5f, 0.5f, 1);
    boxBlur(src, twice, 1.5f, 0.5f, 2);
    for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i)
            EXPECT_NEAR(twice.at(i, j), again.at(i, j), 1e-6f);

    QnFloatTexture flat(6, 5), out(6, 5);
    fillTexture(flat, [](int, int) { return 0.7f; });
    flat.setEdgeModes(1, 1);
    boxBlur(flat, out, 1.0f, 2.0f, 1);
    for (float v : pixelsOf(out))
        EXPECT_NEAR(v, 0.7f, 1e-6f);
}

TEST(BoxBlur, ResultsDoNotDependOnTheWorkerCount)
{
    QnFloatTexture src(41, 23);
    fillTexture(src, noise);
    expectSameAtAnyWorkerCount(41, 23, [&](QnFloatTexture& out) { boxBlur(src, out, 2.3f, 1.7f, 2); });
}

// The temporary texture used to be built once and then written past for a larger
// destination.
TEST(BoxBlur, LargerSecondDestinationMatchesAFreshSampler)
{
    QnFloatTexture src(30, 20);
    fillTexture(src, noise);
    BoxblurSampler<float> reused(1.5f, 1.5f, 1);
    QnFloatTexture small(6, 4), large(30, 20), fresh(30, 20);
    // The small target comes first so that the temporary texture is built small and has to grow
    // for the second run.
    reused.process(&src, &small);
    reused.process(&src, &large);
    EXPECT_EQ(reused.getTemporary()->x.size, 30);
    boxBlur(src, fresh, 1.5f, 1.5f, 1);
    EXPECT_EQ(pixelsOf(large), pixelsOf(fresh));

    // A window smaller than the destination sees zeros in the temporary rows outside it.
    BoxblurSampler<float> windowed(1.0f, 1.0f, 1);
    QnFloatTexture dst(30, 20), dst2(30, 20);
    // A run over the whole image first fills the temporary with real values; if they were left
    // there, the windowed run would differ from the fresh sampler's.
    windowed.process(&src, &dst);
    windowed.setWindow(5, 5, 9, 9);
    windowed.process(&src, &dst);
    BoxblurSampler<float> freshWindowed(1.0f, 1.0f, 1);
    freshWindowed.setWindow(5, 5, 9, 9);
    freshWindowed.process(&src, &dst2);
    for (int j = 5; j <= 9; ++j)
        for (int i = 5; i <= 9; ++i)
            EXPECT_EQ(dst.at(i, j), dst2.at(i, j)) << i << "," << j;
}

// Without an interrupt hook a missing temporary texture used to write nothing silently.
TEST(BoxBlur, MissingTemporaryRaisesOutOfMemoryWithoutAHook)
{
    QnFloatTexture src(8, 8), dst(8, 8);
    fillTexture(src, noise);
    fillTexture(dst, [](int, int) { return -7.0f; });
    {
        BoxblurSampler<float> b(1, 1, 1);
        // Makes the next image allocation fail. The textures above are already allocated, so the
        // failure hits the temporary.
        Norv::Image::Memory::failAllocation(1);
        EXPECT_THROW(b.process(&src, &dst), Quennel::Exceptions::OutOfMemory);
        // The setting is global, so it is switched off again before other tests allocate.
        Norv::Image::Memory::failAllocation(0);
    }
    {
        BoxblurSampler<float> b(1, 1, 1);
        QnInterruptHook hook;
        b.setInterruptHook(&hook);
        Norv::Image::Memory::failAllocation(1);
        // With a hook attached the same failure is not thrown but recorded in the hook, where the
        // caller has to look for it.
        EXPECT_NO_THROW(b.process(&src, &dst));
        Norv::Image::Memory::failAllocation(0);
        EXPECT_EQ(hook.interrupted, 1);
        EXPECT_EQ(hook.extra, 1000);
    }
    EXPECT_EQ(pixelsOf(dst), std::vector<float>(64, -7.0f));
}

} // namespace

namespace {

struct RecordingSink : QnProgressSink {
    std::vector<float> values;
    void progress(float v) override { values.push_back(v); }
};

TEST(MoveSampler, SincReportsProgressPerRow)
{
    // The sink appends without a lock and the order of its values is checked, so only one worker
    // may report.
    ScopedWorkers one(1);
    QnFloatTexture src(6, 6), dst(5, 4);
    fillTexture(src, noise);
    RecordingSink sink;
    QnMoveSampler<float> s;
    s.filterType = Sinc;
    s.setProgressRange(&sink, 0.0f, 2.0f);
    s.process(&src, &dst);
    // The first 0 comes from setting the range. Then each of the four rows reports row / 4 * 2,
    // that is 0, 0.5, 1 and 1.5; the end value 2 is not reported.
    EXPECT_EQ(sink.values, (std::vector<float>{0.0f, 0.0f, 0.5f, 1.0f, 1.5f}));
}

} // namespace
