/*
 * Defines small kernels that exercise the row, pixel, scatter and point helpers, then launches
 * them on CPU images and compares the output with values computed directly in the tests. The
 * fixture turns auto-registering on, so a kernel needs only its body and not a registered variant
 * name. Further tests cover the expansion of type combinations, the launch log and the fill of new
 * images. Hooks and thread count are process-wide state, so tests have to put them back.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Qir/Testing.h"
#include "TestKernels.h"

using namespace qirtest;
using Qir::JIT::ParamName;

namespace {

// Sum of in over x - r .. x + r (clamped edges).
struct BoxX {
    // Components are independent here, so the band carries a component range c0 to c1 that run
    // must respect.
    static constexpr Gran gran = Gran::PerComponent;
    struct P {
        std::int32_t radius = 1;
    };
    static constexpr ParamDecl params[] = {QIR_PARAM_NAMED(P, radius, "radius")};
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const View<float> in = b.view(0), out = b.out();
        for (int c = band.c0; c < band.c1; ++c)
            for (int y = band.y0; y < band.y1; ++y) {
                // The row is indexed by absolute x and is asked for with a margin of radius on
                // both sides, because the loop below reads from x0 - radius to x1 - 1 + radius.
                const float* r = rowAlongX(in, y, c, band.x0, band.x1, -p.radius, p.radius, Edge::Clamped);
                float* o = out.row(y, c);
                for (int x = band.x0; x < band.x1; ++x) {
                    float s = 0.f;
                    // Adds 2 * radius + 1 samples without dividing, so radius 1 sums three and
                    // radius 3 sums seven.
                    for (int t = -p.radius; t <= p.radius; ++t)
                        s += r[x + t];
                    o[x] = s;
                }
            }
    }
};
QIR_CPU_KERNEL(BoxX, "00000000000000000000000000000000000000000000000000000000000000c1", Combos::same(2));

// Sum of in over y - 1 .. y + 1 (constant edges: the edge colour, 0).
struct BoxY {
    static constexpr Gran gran = Gran::PerComponent;
    static void run(const NoParams&, const Bound& b, const Band& band)
    {
        const View<float> in = b.view(0), out = b.out();
        for (int c = band.c0; c < band.c1; ++c)
            for (int y = band.y0; y < band.y1; ++y) {
                // Only the rows y - 1 and y + 1 can leave the image because of the kernel itself,
                // but the output may be larger than the input, so the middle row needs the edge
                // rule as well.
                const float* up = rowAlongY(in, y - 1, c, band.x0, band.x1, Edge::Constant, 1);
                const float* mid = rowAlongY(in, y, c, band.x0, band.x1, Edge::Constant, 2);
                const float* down = rowAlongY(in, y + 1, c, band.x0, band.x1, Edge::Constant, 3);
                float* o = out.row(y, c);
                for (int x = band.x0; x < band.x1; ++x)
                    o[x] = up[x] + mid[x] + down[x];
            }
    }
};
QIR_CPU_KERNEL(BoxY, "00000000000000000000000000000000000000000000000000000000000000c2", Combos::same(2));

// Adds round(value * 100) of every pixel into the accumulator at (x / 2, y / 2).
struct Splat {
    static constexpr Gran gran = Gran::PerPixel;
    static constexpr int domain = 0;
    static void run(const NoParams&, const Bound& b, const Band& band)
    {
        const View<float> v = b.view(0);
        const View<std::uint32_t> acc = b.out<std::uint32_t>();
        forEachPixel(band, [&](int x, int y) {
            const int tx = x / 2, ty = y / 2;
            // Pixels whose target lies outside the accumulator are dropped; without this test the
            // add would write outside the image.
            if (acc.contains(tx, ty))
                scatterAdd(acc.row(ty, 0) + tx, static_cast<std::uint32_t>(std::lround(v.at(x, y, 0) * 100.f)));
        });
    }
};
QIR_CPU_KERNEL(Splat, "00000000000000000000000000000000000000000000000000000000000000c3", Combos::of({{"1f", "1ui"}}));

// out = sum over c of weights[c] * in_c (per pixel, any input count).
struct ChannelSum {
    static constexpr Gran gran = Gran::PerPixel;
    struct P {
        float weights[4] = {0.25f, 0.5f, 0.125f, 1.f};
    };
    static constexpr ParamDecl params[] = {QIR_PARAM(P, weights, 0xabc)};
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const int n = b.components(0);
        pixelRows(b, band, [&](const Rows<float>& r, int) {
            // Rows are indexed by image, then component: r[1][0] is the output and r[0][c] is
            // component c of the input.
            float* o = r[1][0];
            for (int x = band.x0; x < band.x1; ++x)
                o[x] = 0.f;
            // Going component by component adds onto the output row, so that row has to be zeroed
            // first. With three components the result is 0.25 * in0 + 0.5 * in1 + 0.125 * in2.
            for (int c = 0; c < n; ++c) {
                const float* in = r[0][static_cast<std::size_t>(c)];
                const float w = p.weights[c];
                for (int x = band.x0; x < band.x1; ++x)
                    o[x] += w * in[x];
            }
        });
    }
};
QIR_CPU_KERNEL(ChannelSum, "00000000000000000000000000000000000000000000000000000000000000c4",
               Combos::expand({"Nf", "1f"}));

// Writes 7 into every sample (no inputs; uint images).
struct Sevens {
    static constexpr Gran gran = Gran::PerComponent;
    static void run(const NoParams&, const Bound& b, const Band& band)
    {
        pointMap<0, std::uint32_t>(b, band, [] { return 7u; });
    }
};
// The only image is the output, so same(1, "ui") yields {"1ui"} to {"4ui"}.
QIR_CPU_KERNEL(Sevens, "00000000000000000000000000000000000000000000000000000000000000c5", Combos::same(1, "ui"));

// These ids must equal the ones in the QIR_CPU_KERNEL lines above, since a body is found by its
// exact id.
const char* kBoxX = "00000000000000000000000000000000000000000000000000000000000000c1";
const char* kBoxY = "00000000000000000000000000000000000000000000000000000000000000c2";
const char* kSplat = "00000000000000000000000000000000000000000000000000000000000000c3";
const char* kChannelSum = "00000000000000000000000000000000000000000000000000000000000000c4";

// Gives the tests the same edge lookups that the kernels use. It takes its strides from the first
// tile and reads samples as float, so it suits single-tile float images. The view points into the
// image, which must outlive it.
View<float> viewOf(const Qir::Image::Image& im)
{
    View<float> v;
    v.base = static_cast<float*>(im.data());
    const auto& l = im.tiles().front().layout;
    v.rs = l.rowStride;
    v.ks = l.componentStride;
    v.x0 = im.box().x0;
    v.y0 = im.box().y0;
    v.x1 = im.box().x1;
    v.y1 = im.box().y1;
    v.n = im.components();
    v.edge = im.edgeColour();
    return v;
}

class QirCpuHelpers : public ::testing::Test {
protected:
    void SetUp() override { QirTesting::setAutoRegister(true); }
    // Turning auto-registering off also drops the cached kernels, so the next test starts without
    // them. The thread count goes back to 0 because the scatter test changes it.
    void TearDown() override
    {
        QirTesting::setAutoRegister(false);
        QirTesting::setCpuThreads(0);
    }
};

TEST_F(QirCpuHelpers, RangedReadsFollowTheirEdgeRules)
{
    // The output reaches past the input on every side.
    auto in = cpuImage(2, 1, 9, 7, 2), out = cpuImage(0, 0, 11, 9, 2);
    fillPattern(in, 0.5f);
    const View<float> v = viewOf(in);
    for (int radius : {1, 3}) {
        Qir::JIT::LaunchKernel(source(kBoxX), {&in, &out},
                               Qir::JIT::ParamHandler{Qir::JIT::ParamHandler::makeParam(ParamName("radius"), radius)});
        for (int c = 0; c < 2; ++c)
            for (int y = 0; y < 9; ++y)
                for (int x = 0; x < 11; ++x) {
                    float s = 0.f;
                    for (int t = -radius; t <= radius; ++t)
                        s += v.clamped(x + t, y, c);
                    ASSERT_FLOAT_EQ(at(out, x, y, c), s) << x << "," << y << " r" << radius;
                }
    }
    // Reuses out, whose old box sums are overwritten. Row 0 sees only input row 1, and row 8 lies
    // so far below the input that all three reads give the edge colour.
    Qir::JIT::LaunchKernel(source(kBoxY), {&in, &out});
    for (int c = 0; c < 2; ++c)
        for (int y = 0; y < 9; ++y)
            for (int x = 0; x < 11; ++x)
                ASSERT_FLOAT_EQ(at(out, x, y, c),
                                v.constant(x, y - 1, c) + v.constant(x, y, c) + v.constant(x, y + 1, c))
                    << x << "," << y;
}

TEST_F(QirCpuHelpers, ScatterAddsIntoUintImagesAreExactOnAnyThreadCount)
{
    auto values = cpuImage(0, 0, 400, 300, 1);
    fillPattern(values, 0.37f);
    auto run = [&] {
        auto acc = cpuImage(0, 0, 200, 150, 1, Qir::Pixel::eUInt32);
        // The kernel only adds, so the accumulator has to start at zero.
        std::fill_n(static_cast<std::uint32_t*>(acc.data()), 200 * 150, 0u);
        Qir::JIT::LaunchKernel(source(kSplat), {&values, &acc});
        return std::vector<std::uint32_t>(static_cast<std::uint32_t*>(acc.data()),
                                          static_cast<std::uint32_t*>(acc.data()) + 200 * 150);
    };
    QirTesting::setCpuThreads(1);
    const auto one = run();
    QirTesting::setCpuThreads(0);
    // Integer sums do not depend on the order of the adds, so the two results must match exactly,
    // not just closely.
    EXPECT_EQ(run(), one);
    std::uint32_t expect = 0;
    for (int y = 20; y < 22; ++y)
        for (int x = 30; x < 32; ++x)
            expect += static_cast<std::uint32_t>(std::lround(at(values, x, y, 0) * 100.f));
    // Index 2015 is row 10, column 15 of the 200 wide accumulator, fed by the 2 x 2 block at x 30
    // to 31 and y 20 to 21.
    EXPECT_EQ(one[10 * 200 + 15], expect);
}

TEST_F(QirCpuHelpers, PointKernelsWithoutInputsWriteUintImages)
{
    auto im = cpuImage(0, 0, 5, 3, 4, Qir::Pixel::eUInt32);
    // 5 x 3 pixels with 4 components make 60 samples.
    std::fill_n(static_cast<std::uint32_t*>(im.data()), 60, 0u);
    Qir::JIT::LaunchKernel(source("00000000000000000000000000000000000000000000000000000000000000c5"), {&im},
                           Quennel::Math::Rect<int>(1, 1, 5, 3));
    const auto* p = static_cast<const std::uint32_t*>(im.data());
    EXPECT_EQ(p[0], 0u);
    // Components are stored as planes of 15 samples, so index 51 is component 3 at (1, 1), the
    // first pixel inside the region. Index 0 lies outside it and keeps its zero.
    EXPECT_EQ(p[3 * 15 + 1 * 5 + 1], 7u);
}

TEST(QirCombos, LettersVaryIndependentlyFirstSlowest)
{
    const auto c = Qir::Cpu::Combos::expand({"Nf", "1f", "Mui", "Nf"});
    // N and M take four values each, giving 16 lists. M is the last letter and changes first, and
    // both "Nf" entries move together.
    ASSERT_EQ(c.list.size(), 16u);
    EXPECT_EQ(c.list[0], (std::vector<std::string>{"1f", "1f", "1ui", "1f"}));
    EXPECT_EQ(c.list[1], (std::vector<std::string>{"1f", "1f", "2ui", "1f"}));
    EXPECT_EQ(c.list[15], (std::vector<std::string>{"4f", "1f", "4ui", "4f"}));
    EXPECT_EQ(Qir::Cpu::Combos::same(3).list[2], (std::vector<std::string>{"3f", "3f", "3f"}));
}

TEST_F(QirCpuHelpers, PerPixelKernelsSeeEveryComponent)
{
    for (int n = 1; n <= 4; ++n) {
        // The box starts at negative coordinates, so the kernel must address pixels by absolute
        // position rather than from zero.
        auto in = cpuImage(-2, -2, 6, 3, n), out = cpuImage(-2, -2, 6, 3, 1);
        fillPattern(in);
        Qir::JIT::LaunchKernel(source(kChannelSum), {&in, &out});
        // Repeats the defaults of ChannelSum::P, which apply because the launch passes no
        // parameters.
        const float w[4] = {0.25f, 0.5f, 0.125f, 1.f};
        float expect = 0.f;
        for (int c = 0; c < n; ++c)
            expect += w[c] * at(in, 1, 0, c);
        EXPECT_FLOAT_EQ(at(out, 1, 0, 0), expect) << n;
    }
}

TEST_F(QirCpuHelpers, LaunchLogRecordsVariantRegionAndParameterValues)
{
    auto in = cpuImage(0, 0, 8, 8, 1), out = cpuImage(0, 0, 8, 8, 1);
    // Entries from earlier launches would break the size check, and switching the log on does not
    // remove them.
    QirTesting::clearLaunchLog();
    QirTesting::setLaunchLog(true);
    Qir::JIT::LaunchKernel(source(kBoxX), {&in, &out},
                           Qir::JIT::ParamHandler(1, Qir::JIT::ParamHandler::makeParam(ParamName("radius"), 2)),
                           Quennel::Math::Rect<int>(1, 2, 5, 6));
    QirTesting::setLaunchLog(false);
    // This launch runs with the log off and must leave no entry, hence the expected size of 1.
    Qir::JIT::LaunchKernel(source(kBoxX), {&in, &out});
    const auto log = QirTesting::launchLog();
    ASSERT_EQ(log.size(), 1u);
    // The name is the kernel id, the target "2_2_1" and one type code per image.
    EXPECT_EQ(log[0].variant, std::string(kBoxX) + "_2_2_1_1f_1f");
    EXPECT_EQ(log[0].region, Qir::Image::Box(1, 2, 5, 6));
    // The int parameter comes back as a double, since the log stores all values that way.
    EXPECT_EQ(log[0].param(Qir::JIT::nameHash("radius")), std::vector<double>{2.0});
}

TEST_F(QirCpuHelpers, NewImagesCanBeFilledWithADebugPattern)
{
    QirTesting::fillNewImagesWith(NAN);
    auto im = cpuImage(0, 0, 3, 3, 2);
    // Filling is switched off before the check, so later images are not affected; im keeps what it
    // received when it was created.
    QirTesting::clearFillNewImages();
    // NaN compares unequal even to itself, so isnan is needed. The sample is the last pixel of the
    // last component.
    EXPECT_TRUE(std::isnan(at(im, 2, 2, 1)));
}

} // namespace
