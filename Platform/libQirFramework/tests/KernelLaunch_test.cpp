/*
 * Runs kernels on the CPU and checks variant lookup, parameters, regions, memory layouts,
 * reductions and the way a run is cut into bands and spread over threads. Most tests use
 * LaunchKernel, which does everything in one call; the others make a kernel, wrap it in an
 * execution context, bind the images, set parameters and only then iterate. The small kernel
 * bodies defined between the tests are registered by the macros at the end and report back through
 * globals, which a test resets before it launches. Tests that change the thread count set it back
 * to 0.
 */
#include <atomic>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "Qir/Testing.h"
#include "TestKernels.h"

using namespace qirtest;
using Qir::JIT::KernelExecutionContext;
using Qir::JIT::ParamName;

namespace {

const char* kCopy = "96b66627d4fb88f32527e469d6f24c4c2aa512b0d231bf939d5ec6d2bbd585a1";
const char* kMultiply = "6d4cf458f3982f3294db16e85a6ae87d28d026b0823add9bda7446a7e424d577";

// Registers a variant by name alone, with no code attached. The name is the id, the target and one
// code per image joined by underscores, and must equal what Make derives from the bound images:
// "2_2_1" with {"3f", "3f"} gives the id followed by _2_2_1_3f_3f.
void registerVariant(const char* id, const std::string& target, const std::vector<std::string>& codes)
{
    std::string name = std::string(id) + "_" + target;
    for (const auto& c : codes)
        name += "_" + c;
    Qir::JIT::AddPrecompiledKernel(name.c_str(), "12", 2, 2, nullptr, 0, 0, nullptr, 0);
}

// Makes a kernel for the current CPU context. The images are needed already here because their
// component count and type pick the variant: two float images of three components ask for 3f_3f.
// The default flags, 1, lead to target 2_2_1.
std::shared_ptr<Qir::JIT::Kernel> make(const char* id, std::vector<Qir::Image::Image*> images, int flags = 1)
{
    return Qir::JIT::Kernel::Make(QirLibrary::GetCurrentCPUContext()->context(), source(id), images, ParamName("", 0),
                                  flags, nullptr, nullptr);
}

// With automatic registration on, a launch needs only a body for its image types, not a registered
// variant name. It is a process-wide switch, so it is turned off again for tests that expect an
// unregistered variant to fail.
class QirKernelLaunch : public ::testing::Test {
protected:
    void SetUp() override { QirTesting::setAutoRegister(true); }
    void TearDown() override { QirTesting::setAutoRegister(false); }
};

TEST(QirKernelMake, ThrowsForUnregisteredVariantAndFindsRegisteredOne)
{
    QirTesting::setAutoRegister(false);
    auto a = cpuImage(0, 0, 4, 4, 3), b = cpuImage(0, 0, 4, 4, 3);
    // Has to come before the registration below: it shows that the variant name must be known even
    // though a body for this kernel exists.
    EXPECT_THROW(make(kCopy, {&a, &b}), Qir::JIT::KernelNotFound);
    registerVariant(kCopy, "2_2_1", {"3f", "3f"});
    auto k = make(kCopy, {&a, &b});
    EXPECT_EQ(k->variantName(), std::string(kCopy) + "_2_2_1_3f_3f");
    EXPECT_EQ(k, make(kCopy, {&a, &b})) << "kernels are cached per device and variant";
    // Flags 19 choose the other CPU target, which is not registered.
    EXPECT_THROW(make(kCopy, {&a, &b}, 19), Qir::JIT::KernelNotFound);
}

TEST(QirKernelMake, ThrowsForTypeCombinationWithoutBody)
{
    QirTesting::setAutoRegister(true);
    auto a = cpuImage(0, 0, 4, 4, 3), b = cpuImage(0, 0, 4, 4, 1);
    // Automatic registration helps only where a body exists. Copy has none from three components
    // to one, the id "ffff" has none at all, and an empty image has no component count or type to
    // match; each ends in the same exception.
    EXPECT_THROW(make(kCopy, {&a, &b}), Qir::JIT::KernelNotFound);
    EXPECT_THROW(make("ffff", {&a, &a}), Qir::JIT::KernelNotFound);
    Qir::Image::Image empty;
    EXPECT_THROW(make(kCopy, {&empty, &b}), Qir::JIT::KernelNotFound);
    EXPECT_TRUE(QirTesting::hasBody(kMultiply, {"2f", "2f", "2f"}));
    EXPECT_FALSE(QirTesting::hasBody(kMultiply, {"2f", "1f", "2f"}));
    QirTesting::setAutoRegister(false);
}

TEST_F(QirKernelLaunch, ParametersNotPassedKeepDefaultsAndSetUpDerivesValues)
{
    auto in = cpuImage(2, 3, 7, 6, 2), out = cpuImage(2, 3, 7, 6, 2);
    fillPattern(in);
    // Only s is passed. The factor comes out as 6 for s = 3, while the packed tile test below
    // passes nothing and gets 2, so the factor is worked out from s before the pixels run. The
    // added 0.25 comes from defaults in both tests.
    Qir::JIT::LaunchKernel(source(Affine::id), Qir::JIT::ImageHandler(2, &in, &out),
                           Qir::JIT::ParamHandler(1, Qir::JIT::ParamHandler::makeParam(ParamName("s", 0x3333), 3)));
    for (int c = 0; c < 2; ++c)
        for (int y = 3; y < 6; ++y)
            for (int x = 2; x < 7; ++x)
                EXPECT_FLOAT_EQ(at(out, x, y, c), at(in, x, y, c) * 6.f + 0.25f) << x << "," << y;
}

TEST_F(QirKernelLaunch, VectorAndBoolParametersAreWritten)
{
    auto in = cpuImage(0, 0, 3, 2, 3), out = cpuImage(0, 0, 3, 2, 3);
    fillPattern(in);
    KernelExecutionContext ctx(make(Affine::id, {&in, &out}));
    ctx.setImageParamBindings({&in, &out});
    // All four values are passed though the image has three components; component 2 uses the third
    // value, which is the 3 in the expected result. The bool turns the factor 2 into -2.
    const float offset[4] = {1.f, 2.f, 3.f, 4.f};
    ctx.setParam(ParamName(0x2222), offset, 4);
    ctx.setParam(ParamName(0x5555), true);
    ctx.setParam(ParamName("bias"), 0.f);
    EXPECT_TRUE(ctx.paramsChanged());
    ctx.iterate(*QirLibrary::GetCurrentCPUContext());
    EXPECT_FLOAT_EQ(at(out, 1, 1, 2), -2.f * at(in, 1, 1, 2) + 3.f);
    // This parameter is not set in the test; its record still tells type, count and size, two ints
    // making 8 bytes, and that it is not part of the results.
    const auto& rec = ctx.getMarshalledParamThrow(ParamName(0x4444));
    EXPECT_EQ(rec.type, Qir::JIT::ParamRecord::eInt);
    EXPECT_EQ(rec.count, 2);
    EXPECT_EQ(rec.size, 8u);
    EXPECT_FALSE(rec.inResult);
}

// One wrong assignment with its label. The assignment is held as a function because each case
// calls a different setParam overload.
struct BadValue {
    const char* what;
    std::function<void(KernelExecutionContext&)> set;
};

TEST_F(QirKernelLaunch, MistypedValuesFailThroughBadTypeAndLeaveDestinationUnchanged)
{
    // Types must match exactly: even the int 2, which a float could hold without loss, is refused
    // for a float parameter. The int4 case has the right element type but four values for a
    // parameter of two.
    const std::vector<BadValue> cases = {
        {"float on int", [](KernelExecutionContext& c) { c.setParam(ParamName(0x3333), 1.5f); }},
        {"int4 on int2",
         [](KernelExecutionContext& c) {
             const std::int32_t v[4] = {1, 2, 3, 4};
             c.setParam(ParamName(0x4444), v, 4);
         }},
        {"int on float", [](KernelExecutionContext& c) { c.setParam(ParamName(0x1111), std::int32_t(2)); }},
        {"bool on float4", [](KernelExecutionContext& c) { c.setParam(ParamName(0x2222), true); }},
    };
    for (const auto& bad : cases) {
        // New images and a new context for each case, so an error or a value left by one case
        // can't affect the next.
        auto in = cpuImage(0, 0, 4, 4, 1), out = cpuImage(0, 0, 4, 4, 1);
        fillPattern(in);
        fillPattern(out, -1.f);
        const auto before = samples(out);
        // Setting and running share one try block, so the error may come from either step. What
        // counts is that it comes before any pixel is written, which the comparison after the
        // block checks.
        try {
            KernelExecutionContext ctx(make(Affine::id, {&in, &out}));
            ctx.setImageParamBindings({&in, &out});
            bad.set(ctx);
            ctx.iterate(*QirLibrary::GetCurrentCPUContext());
            ADD_FAILURE() << bad.what << ": no exception";
        } catch (const Qir::JIT::ParamError&) {
        }
        EXPECT_EQ(samples(out), before) << bad.what;
    }
}

TEST_F(QirKernelLaunch, LaunchWithMistypedParameterThrowsAndChangesNothing)
{
    auto in = cpuImage(0, 0, 4, 4, 1), out = cpuImage(0, 0, 4, 4, 1);
    fillPattern(in);
    fillPattern(out, 3.f);
    const auto before = samples(out);
    EXPECT_THROW(Qir::JIT::LaunchKernel(
                     source(Affine::id), Qir::JIT::ImageHandler(2, &in, &out),
                     Qir::JIT::ParamHandler(1, Qir::JIT::ParamHandler::makeParam(ParamName("s", 0x3333), 1.5f))),
                 Qir::JIT::ParamError);
    // A name the kernel doesn't have fails with the same exception as a value of the wrong type,
    // rather than being ignored.
    EXPECT_THROW(Qir::JIT::LaunchKernel(
                     source(Affine::id), Qir::JIT::ImageHandler(2, &in, &out),
                     Qir::JIT::ParamHandler(1, Qir::JIT::ParamHandler::makeParam(ParamName("missing"), 1.5f))),
                 Qir::JIT::ParamError);
    EXPECT_EQ(samples(out), before);
}

TEST_F(QirKernelLaunch, EmptyRegionChangesNothing)
{
    auto in = cpuImage(0, 0, 4, 4, 1), out = cpuImage(0, 0, 4, 4, 1);
    fillPattern(in);
    fillPattern(out, 2.f);
    const auto before = samples(out);
    // The first region has no width (columns 2 to 2), the second lies wholly outside the 4 x 4
    // images. Both leave nothing to run, and neither counts as an error.
    Qir::JIT::LaunchKernel(source(kCopy), Qir::JIT::ImageHandler(2, &in, &out), Quennel::Math::Rect<int>(2, 2, 2, 4));
    Qir::JIT::LaunchKernel(source(kCopy), Qir::JIT::ImageHandler(2, &in, &out), Quennel::Math::Rect<int>(9, 9, 12, 12));
    EXPECT_EQ(samples(out), before);
    auto none = cpuImage(5, 5, 5, 9, 1), src = cpuImage(5, 5, 5, 9, 1);
    // A box without width is empty whatever its height, here 4.
    EXPECT_TRUE(none.empty());
}

TEST_F(QirKernelLaunch, RegionAndComponentRangeRestrictTheRun)
{
    auto in = cpuImage(0, 0, 6, 5, 3), out = cpuImage(0, 0, 6, 5, 3);
    fillPattern(in);
    fillPattern(out, -1.f);
    const auto before = samples(out);
    KernelExecutionContext ctx(make(kCopy, {&in, &out}));
    ctx.setImageParamBindings({&in, &out});
    // Columns 1 to 3 and rows 1 to 2, as the end values are exclusive; with the component range
    // [1, 2) only 3 * 2 = 6 samples of component 1 may change.
    Qir::Kernel::IterationController ctl(1, 1, 4, 3);
    ctl.firstComponent = 1;
    ctl.endComponent = 2;
    ctx.iterate(*QirLibrary::GetCurrentCPUContext(), ctl);
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 6; ++x) {
                const bool inside = c == 1 && x >= 1 && x < 4 && y >= 1 && y < 3;
                // The saved samples are in planar order, components outermost: c = 1, y = 2, x = 3
                // is (1 * 5 + 2) * 6 + 3 = 45.
                EXPECT_EQ(at(out, x, y, c), inside ? at(in, x, y, c) : before[(c * 5 + y) * 6 + x]);
            }
}

TEST_F(QirKernelLaunch, InPlacePointKernelEqualsOutOfPlace)
{
    // Large enough for the banded parallel path.
    auto a = cpuImage(0, 0, 300, 200, 3), b = cpuImage(0, 0, 300, 200, 3), out = cpuImage(0, 0, 300, 200, 3);
    fillPattern(a, 0.5f);
    fillPattern(b, 2.f);
    // This run must come first, because the next one overwrites its own input a. Writing in place
    // works here since each result depends only on the samples at its own position.
    Qir::JIT::LaunchKernel(source(kMultiply), Qir::JIT::ImageHandler(3, &a, &b, &out));
    Qir::JIT::LaunchKernel(source(kMultiply), Qir::JIT::ImageHandler(3, &a, &b, &a));
    EXPECT_EQ(samples(a), samples(out));
}

TEST_F(QirKernelLaunch, ImagesAreAddressedByAbsoluteCoordinates)
{
    // The output box lies inside the input box. Pixel (5, 12) is the first of the output but
    // column 8, row 2 of the input, so a kernel that counted from each image's own corner would
    // copy the wrong pixels.
    auto in = cpuImage(-3, 10, 20, 30, 1), out = cpuImage(5, 12, 9, 15, 1);
    fillPattern(in);
    Qir::JIT::LaunchKernel(source(kCopy), {&in, &out});
    for (int y = 12; y < 15; ++y)
        for (int x = 5; x < 9; ++x)
            EXPECT_EQ(at(out, x, y, 0), at(in, x, y, 0));
}

TEST_F(QirKernelLaunch, ClampedRowReadsTakeTheEdgePixel)
{
    auto in = cpuImage(0, 0, 5, 1, 1), out = cpuImage(0, 0, 5, 1, 1);
    for (int x = 0; x < 5; ++x)
        at(in, x, 0, 0) = static_cast<float>(x * x);
    Qir::JIT::LaunchKernel(source(Gradient::id), {&in, &out});
    // Each result is the right neighbour minus the left. At x = 0 the left read falls back to
    // pixel 0, giving 1 - 0, and at x = 4 the right read falls back to pixel 4, giving 16 - 9.
    const std::vector<float> expect = {1.f - 0.f, 4.f - 0.f, 9.f - 1.f, 16.f - 4.f, 16.f - 9.f};
    EXPECT_EQ(samples(out), expect);
}

TEST_F(QirKernelLaunch, ReductionIsTheSameForAnyThreadCountAndReadsBack)
{
    auto im = cpuImage(0, 0, 513, 301, 2);
    fillPattern(im, 0.37f);
    // Makes a new context each time, so the run with one thread and the run with many share no
    // results. The sums are compared exactly further down: float addition depends on order, so
    // partial sums have to be formed and joined in the same way for any thread count.
    auto run = [&]() {
        KernelExecutionContext ctx(make(Sum::id, {&im}));
        ctx.setImageParamBindings({&im});
        ctx.iterate(*QirLibrary::GetCurrentCPUContext());
        float typed[4], untyped[4];
        ctx.readResultTyped(ParamName(0x6666), Qir::JIT::ParamRecord::eFloat, typed);
        ctx.readResultUntyped(ParamName(0x6666), untyped);
        EXPECT_EQ(std::memcmp(typed, untyped, 16), 0);
        // A 4-byte record reads zero-padded, not past its end.
        std::int32_t rows[4] = {-1, -1, -1, -1};
        ctx.readResultUntyped(ParamName(0x7777), rows);
        // Rows are counted once for each of the two components: 301 * 2 = 602.
        EXPECT_EQ(rows[0], 301 * 2);
        EXPECT_EQ(rows[1], 0);
        EXPECT_EQ(rows[3], 0);
        // Typed reads are stricter than the untyped one: they refuse the 4-byte record that was
        // just read untyped, and they refuse the float record when it is asked for as int.
        EXPECT_THROW(ctx.readResultTyped(ParamName(0x7777), Qir::JIT::ParamRecord::eInt, rows), Qir::JIT::ParamError);
        EXPECT_THROW(ctx.readResultTyped(ParamName(0x6666), Qir::JIT::ParamRecord::eInt, rows), Qir::JIT::ParamError);
        return std::vector<float>(typed, typed + 4);
    };
    QirTesting::setCpuThreads(1);
    const auto one = run();
    QirTesting::setCpuThreads(0);
    const auto many = run();
    EXPECT_EQ(one, many);
    double expect = 0;
    for (float v : samples(im))
        expect += v;
    // The reference is summed in double, so a relative tolerance of one percent absorbs the
    // rounding of the float sums. The image has two components; the third slot stays at its start
    // value, 0.
    EXPECT_NEAR(one[0] + one[1], expect, 1e-2 * expect);
    EXPECT_EQ(one[2], 0.f);
}

TEST_F(QirKernelLaunch, EveryRunOfAReductionStartsFromItsStartValues)
{
    auto im = cpuImage(0, 0, 40, 30, 1);
    fillPattern(im);
    KernelExecutionContext ctx(make(Sum::id, {&im}));
    ctx.setImageParamBindings({&im});
    std::vector<std::vector<float>> sums;
    for (int run = 0; run < 3; ++run) {
        // The context is kept across the three runs on purpose. If results carried over, the sums
        // would grow and the row count below would read 90 instead of 30.
        ctx.iterate(*QirLibrary::GetCurrentCPUContext());
        float sum[4];
        ctx.readResultTyped(ParamName(0x6666), Qir::JIT::ParamRecord::eFloat, sum);
        sums.emplace_back(sum, sum + 4);
    }
    EXPECT_EQ(sums[1], sums[0]);
    EXPECT_EQ(sums[2], sums[0]);
    std::int32_t rows[4];
    ctx.readResultUntyped(ParamName(0x7777), rows);
    EXPECT_EQ(rows[0], 30);
}

TEST_F(QirKernelLaunch, PackedTilesRunLikePlanarImages)
{
    const Qir::Image::Box box(1, 1, 40, 30);
    std::vector<float> src(39 * 29 * 3), dst(39 * 29 * 3, -5.f);
    // Every sample gets a different value, so a mix-up of rows, columns or components would show.
    std::iota(src.begin(), src.end(), 0.f);
    auto layout = Qir::Image::TileLayout::packed(box, 3, Qir::Pixel::eFloat32);
    Qir::Image::Image in(Qir::Image::Tile(layout, nullptr, src.data()));
    Qir::Image::Image out(Qir::Image::Tile(layout, nullptr, dst.data()));
    // A tile over plain memory belongs to no device, and the launch below still has to accept it.
    EXPECT_EQ(in.device(), nullptr);
    // The region stops at column 20 while the images go on to 39; the columns after it must keep
    // the -5 they were filled with.
    Qir::JIT::LaunchKernel(source(Affine::id), {&in, &out}, Quennel::Math::Rect<int>(1, 1, 20, 30));
    for (int y = 1; y < 30; ++y)
        for (int x = 1; x < 40; ++x)
            for (int c = 0; c < 3; ++c)
                EXPECT_FLOAT_EQ(at(out, x, y, c), x < 20 ? at(in, x, y, c) * 2.f + 0.25f : -5.f);
}

// Writes its first image where the mask (last, one component) is set: the
// written image is not the last one bound.
struct SetWhereMasked {
    static constexpr const char* id = "00000000000000000000000000000000000000000000000000000000000000a4";
    static constexpr Gran gran = Gran::PerPixel;
    static constexpr int domain = 0;
    // Declares image 0 as the written one, in place of the last image.
    static constexpr unsigned writes = 1u;
    static void run(const NoParams&, const Bound& b, const Band& band)
    {
        // The last image is reached through out() although this kernel only reads it, as the mask.
        const View<float> image = b.view(0), mask = b.out();
        forEachPixel(band, [&](int x, int y) {
            if (mask.at(x, y, 0) > 0.f)
                for (int c = 0; c < image.n; ++c)
                    image.row(y, c)[x] = 10.f * static_cast<float>(c + 1);
        });
    }
};

TEST_F(QirKernelLaunch, WrittenImageBeforeTheLastKeepsEveryComponentInAnyLayout)
{
    const Qir::Image::Box box(2, 3, 9, 8);
    for (const bool packed : {false, true})
        for (int n = 1; n <= 4; ++n) {
            std::vector<float> pixels(static_cast<std::size_t>(box.width() * box.height() * n), -1.f);
            const auto layout = packed ? Qir::Image::TileLayout::packed(box, n, Qir::Pixel::eFloat32)
                                       : Qir::Image::TileLayout::planar(box, n, Qir::Pixel::eFloat32);
            Qir::Image::Image image(Qir::Image::Tile(layout, nullptr, pixels.data()));
            auto mask = cpuImage(box.x0, box.y0, box.x1, box.y1, 1);
            // A checkerboard mask: (2, 3) has an odd sum and is written, (3, 3) is not. Written
            // pixels get 10, 20, 30 and 40 by component and the others keep -1, so both a lost
            // component and a stray write are caught.
            for (int y = box.y0; y < box.y1; ++y)
                for (int x = box.x0; x < box.x1; ++x)
                    at(mask, x, y, 0) = (x + y) % 2 ? 1.f : 0.f;
            Qir::JIT::LaunchKernel(source(SetWhereMasked::id), {&image, &mask});
            for (int y = box.y0; y < box.y1; ++y)
                for (int x = box.x0; x < box.x1; ++x)
                    for (int c = 0; c < n; ++c)
                        ASSERT_EQ(at(image, x, y, c), (x + y) % 2 ? 10.f * static_cast<float>(c + 1) : -1.f)
                            << (packed ? "packed " : "planar ") << n << " components at " << x << ", " << y << ", "
                            << c;
        }
}

// Scatters: each source pixel (the domain) writes the output three columns
// to its right, outside the run's region.
struct SpreadRight {
    static constexpr const char* id = "00000000000000000000000000000000000000000000000000000000000000a5";
    static constexpr Gran gran = Gran::PerPixel;
    static constexpr int domain = 0;
    static void run(const NoParams&, const Bound& b, const Band& band)
    {
        const View<float> src = b.view(0), out = b.out();
        // The band covers the source's box, not the output's, and the shifted column isn't checked
        // here. The output must therefore reach at least three columns beyond the source: source
        // columns 1 and 2 land in 4 and 5 of an output 8 wide.
        forEachPixel(band, [&](int x, int y) {
            for (int c = 0; c < out.n; ++c)
                out.row(y, c)[x + 3] = src.at(x, y, 0) + static_cast<float>(c);
        });
    }
};

TEST_F(QirKernelLaunch, OutputWrittenOutsideTheDomainKeepsItsWritesInAnyLayout)
{
    const Qir::Image::Box outBox(0, 0, 8, 4);
    for (const bool packed : {false, true}) {
        std::vector<float> pixels(8 * 4 * 3, -1.f);
        const auto layout = packed ? Qir::Image::TileLayout::packed(outBox, 3, Qir::Pixel::eFloat32)
                                   : Qir::Image::TileLayout::planar(outBox, 3, Qir::Pixel::eFloat32);
        Qir::Image::Image out(Qir::Image::Tile(layout, nullptr, pixels.data()));
        auto src = cpuImage(1, 0, 3, 4, 1);
        fillPattern(src);
        // The run covers columns 1 and 2 while its writes land in 4 and 5. If a packed output were
        // converted for the run and only the run's own columns were carried back, these writes
        // would be lost.
        Qir::JIT::LaunchKernel(source(SpreadRight::id), {&src, &out});
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 8; ++x)
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(at(out, x, y, c), x == 4 || x == 5 ? at(src, x - 3, y, 0) + static_cast<float>(c) : -1.f)
                        << (packed ? "packed" : "planar") << " at " << x << ", " << y << ", " << c;
    }
}

// Adds one to every pixel it is given and counts its bands; a costly body
// (a window of trigonometry per pixel, say) is cut finer than its sample
// count alone would have it.
std::atomic<int> costlyBands{0};
struct CostlyIncrement {
    static constexpr const char* id = "00000000000000000000000000000000000000000000000000000000000000a6";
    static constexpr Gran gran = Gran::PerPixel;
    static constexpr int cost = 1024;
    static void run(const NoParams&, const Bound& b, const Band& band)
    {
        // The counter is atomic because bands may run on several threads at once.
        ++costlyBands;
        const View<float> out = b.out();
        forEachPixel(band, [&](int x, int y) {
            for (int c = 0; c < out.n; ++c)
                out.row(y, c)[x] += 1.f;
        });
    }
};

TEST_F(QirKernelLaunch, CostlyKernelsRunInSmallerBandsThatCoverEachPixelOnce)
{
    // 1,600 samples: one band for a plain kernel, about one row a band at this cost.
    auto out = cpuImage(3, 2, 43, 42, 1);
    for (int y = 2; y < 42; ++y)
        for (int x = 3; x < 43; ++x)
            at(out, x, y, 0) = static_cast<float>(x * y);
    // The counter is global and other tests launch this kernel too, so it is cleared just before
    // the run.
    costlyBands = 0;
    Qir::JIT::LaunchKernel(source(CostlyIncrement::id), {&out});
    // One row a band would make 40; asking for only 20 leaves the splitter some freedom while
    // still ruling out a single band.
    EXPECT_GE(costlyBands.load(), 20);
    for (int y = 2; y < 42; ++y)
        for (int x = 3; x < 43; ++x)
            ASSERT_EQ(at(out, x, y, 0), static_cast<float>(x * y) + 1.f) << x << ", " << y;
}

// Adds one plus its component to every sample of its band, one component a
// band, costly enough that a picture of a few hundred rows runs on the pool.
struct PooledIncrement {
    static constexpr const char* id = "00000000000000000000000000000000000000000000000000000000000000a7";
    static constexpr Gran gran = Gran::PerComponent;
    static constexpr int cost = 8;
    static void run(const NoParams&, const Bound& b, const Band& band)
    {
        // The body adds to what is there, so a sample run twice or skipped ends up wrong.
        const View<float> out = b.out();
        // With per-component bands the body must keep to the components it is given; looping over
        // all of them, as the per-pixel kernels do, would add to each sample more than once.
        for (int c = band.c0; c < band.c1; ++c)
            forEachPixel(band, [&](int x, int y) { out.row(y, c)[x] += 1.f + static_cast<float>(c); });
    }
};

// Pooled runs give each thread its own rows first and let it help with the
// others' after: every sample is still run once, whether the bands divide
// among the threads or not, fewer bands than threads included.
TEST_F(QirKernelLaunch, PooledRunsCoverEachSampleOnceForAnyThreadCount)
{
    // The images have 97 rows, a prime, so no thread count here divides them evenly. The values
    // stay far below the range where floats stop holding whole numbers exactly, so exact
    // comparison is right.
    for (const int threads : {2, 3, 5, 16, 40}) {
        QirTesting::setCpuThreads(threads);
        for (const int width : {301, 1500}) {
            auto out = cpuImage(5, 3, 5 + width, 3 + 97, 3);
            for (int y = 3; y < 100; ++y)
                for (int x = 5; x < 5 + width; ++x)
                    for (int c = 0; c < 3; ++c)
                        at(out, x, y, c) = static_cast<float>(x + 7 * y);
            Qir::JIT::LaunchKernel(source(PooledIncrement::id), {&out});
            for (int y = 3; y < 100; ++y)
                for (int x = 5; x < 5 + width; ++x)
                    for (int c = 0; c < 3; ++c)
                        ASSERT_EQ(at(out, x, y, c), static_cast<float>(x + 7 * y + 1 + c))
                            << threads << " threads, " << width << " wide, at " << x << ", " << y << ", " << c;
        }
    }
    QirTesting::setCpuThreads(0);
}

TEST_F(QirKernelLaunch, PooledRunsGiveEveryBandToOneThreadForAnyCountOfThreadsAndBands)
{
    // Rows of bands (more bands than threads, and fewer), and a one-row
    // image cut in columns; each run after the first finds the chunks of the
    // run before it.
    const std::vector<Qir::Image::Box> boxes = {{3, 2, 43, 42}, {0, 0, 7, 3}, {-5, 4, 195, 5}};
    for (int threads : {2, 3, 5, 8, 15}) {
        QirTesting::setCpuThreads(threads);
        for (const Qir::Image::Box& box : boxes) {
            auto out = cpuImage(box.x0, box.y0, box.x1, box.y1, 1);
            for (int y = box.y0; y < box.y1; ++y)
                for (int x = box.x0; x < box.x1; ++x)
                    at(out, x, y, 0) = static_cast<float>(x - 2 * y);
            // Three runs over one image must add exactly 3 to each sample. A band skipped or
            // repeated because of what the previous run left behind changes that sum.
            for (int run = 0; run < 3; ++run)
                Qir::JIT::LaunchKernel(source(CostlyIncrement::id), {&out});
            for (int y = box.y0; y < box.y1; ++y)
                for (int x = box.x0; x < box.x1; ++x)
                    ASSERT_EQ(at(out, x, y, 0), static_cast<float>(x - 2 * y) + 3.f)
                        << threads << " threads, box width " << box.width() << ", at " << x << ", " << y;
        }
    }
    QirTesting::setCpuThreads(0);
}

// Notes the thread of each band and takes a while. When asked to meet, each band of a run of
// two waits for the other to start (for ten seconds at most): both meet only
// when they run side by side on the pool.
struct BandThreads {
    // Guards the lists and counts below while bands run. The test itself reads and resets them
    // without it, which is fine only because a launch has returned by then and no band is left
    // running.
    std::mutex mutex;
    std::condition_variable started;
    std::vector<std::thread::id> bands;
    bool meet = false;
    // Counted after the wait, so it equals the number of bands only if each of them got past it.
    int met = 0;
};
BandThreads bandThreads;
struct PlaceProbe {
    static constexpr const char* id = "00000000000000000000000000000000000000000000000000000000000000a8";
    static constexpr Gran gran = Gran::PerPixel;
    static void run(const NoParams&, const Bound&, const Band&)
    {
        std::unique_lock<std::mutex> lock(bandThreads.mutex);
        bandThreads.bands.push_back(std::this_thread::get_id());
        if (!bandThreads.meet) {
            // Long enough for the pool's threads to take bands of a run given to them.
            lock.unlock();
            // The mutex is released before the sleep so that other bands can enter their thread
            // ids meanwhile; holding it would make the bands run one after another.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            return;
        }
        // Both bands of a pooled run wait here for each other, however long a
        // loaded machine takes to wake a worker: a run kept on one thread
        // hangs and the test's timeout reports it.
        bandThreads.started.notify_all();
        // Waiting gives up the mutex, which lets the second band add itself. The condition is on
        // the list and not on the signal, so a wake-up without cause does no harm, and a third or
        // later band passes straight through.
        bandThreads.started.wait(lock, [] { return bandThreads.bands.size() >= 2; });
        ++bandThreads.met;
    }
};

// A run place overrides the size rule for the calling thread only, while it
// lives: the pool for a run of two bands (which the pool cuts finer), the
// calling thread for a run large enough for the pool; one band (a one-row
// region's) stays on the caller anyway.
TEST_F(QirKernelLaunch, RunPlaceDecidesWhereTheCallersRunsGo)
{
    QirTesting::setCpuThreads(4);
    using Qir::Cpu::RunPlace;
    using Qir::Cpu::ScopedRunPlace;
    struct Case {
        RunPlace place;
        int w, h;
        // The expected outcome, not the request: the last case asks for the pool but has just one
        // row and so one band, which stays with the caller.
        bool pooled;
    };
    // 256 x 128 is two bands, below the size of a pooled run; 1024 x 512 runs pooled by its size.
    for (const Case c : {Case{RunPlace::eBySize, 256, 128, false}, Case{RunPlace::ePool, 256, 128, true},
                         Case{RunPlace::eCaller, 1024, 512, false}, Case{RunPlace::ePool, 64, 1, false}}) {
        auto out = cpuImage(0, 0, c.w, c.h, 1);
        bandThreads.bands.clear();
        // Bands may wait for each other only where the pool is expected. On a single thread the
        // first band would wait for a second that can't start until it returns.
        bandThreads.meet = c.pooled;
        bandThreads.met = 0;
        {
            const ScopedRunPlace place(c.place);
            EXPECT_EQ(Qir::Cpu::runPlace(), c.place);
            Qir::JIT::LaunchKernel(source(PlaceProbe::id), {&out});
        }
        // The scope has closed, so the thread must be back at its default place.
        EXPECT_EQ(Qir::Cpu::runPlace(), RunPlace::eBySize);
        ASSERT_FALSE(bandThreads.bands.empty());
        const std::string label =
            std::to_string(static_cast<int>(c.place)) + ", " + std::to_string(c.w) + " x " + std::to_string(c.h);
        if (c.pooled) {
            EXPECT_GE(bandThreads.bands.size(), 2u) << label;
            EXPECT_EQ(static_cast<std::size_t>(bandThreads.met), bandThreads.bands.size()) << label;
        } else {
            // Several bands are allowed here as long as each ran on the thread that launched.
            for (const std::thread::id& band : bandThreads.bands)
                EXPECT_EQ(band, std::this_thread::get_id()) << label;
        }
    }
    // Switched off again so that a later launch of the probe doesn't wait for a second band.
    bandThreads.meet = false;
    {
        const ScopedRunPlace outer(RunPlace::ePool);
        {
            const ScopedRunPlace inner(RunPlace::eCaller);
            EXPECT_EQ(Qir::Cpu::runPlace(), RunPlace::eCaller);
        }
        EXPECT_EQ(Qir::Cpu::runPlace(), RunPlace::ePool);
        // Starts as ePool, so the check below holds only if the new thread really wrote its own
        // default.
        RunPlace other = RunPlace::ePool;
        // The new thread starts while this one is set to ePool and must still see eBySize, as the
        // setting belongs to a thread and isn't inherited. The join comes before other is read.
        std::thread([&other] { other = Qir::Cpu::runPlace(); }).join();
        EXPECT_EQ(other, RunPlace::eBySize);
    }
    QirTesting::setCpuThreads(0);
}

// Adds one to every sample of its band, costly enough for ten bands over
// 200 x 100; the band holding row 55 throws when asked to.
std::atomic<bool> failRow55{false};
struct FailingIncrement {
    static constexpr const char* id = "00000000000000000000000000000000000000000000000000000000000000a9";
    static constexpr Gran gran = Gran::PerPixel;
    static constexpr int cost = 8;
    static void run(const NoParams&, const Bound& b, const Band& band)
    {
        // Band ends are exclusive, so exactly one band holds row 55, for example one covering rows
        // 50 to 60. It throws before it writes, while the other bands may already have added their
        // ones.
        if (failRow55 && band.y0 <= 55 && 55 < band.y1)
            throw std::runtime_error("band failed");
        const View<float> out = b.out();
        forEachPixel(band, [&](int x, int y) { out.row(y, 0)[x] += 1.f; });
    }
};

// A band that throws reaches the launching thread in every place, the scope
// gives the thread its place back on the way out, and the next run over the
// same image (its bands in the same chunks) still covers each sample once.
TEST_F(QirKernelLaunch, AThrowingBandReachesTheCallerAndLeavesTheRunPlaceAsItWas)
{
    using Qir::Cpu::RunPlace;
    // One thread leaves no worker to throw from, while four let the exception start on a pool
    // thread and have to be carried over to the caller.
    for (const int threads : {1, 4}) {
        QirTesting::setCpuThreads(threads);
        for (const RunPlace place : {RunPlace::eBySize, RunPlace::ePool, RunPlace::eCaller}) {
            auto out = cpuImage(0, 0, 200, 100, 1);
            for (int y = 0; y < 100; ++y)
                for (int x = 0; x < 200; ++x)
                    at(out, x, y, 0) = static_cast<float>(x + 3 * y);
            const std::string label =
                std::to_string(threads) + " threads, place " + std::to_string(static_cast<int>(place));
            failRow55 = true;
            try {
                // Declared inside the try block so that unwinding destroys it before the handler
                // runs; the check after the handler relies on the place having been given back by
                // then.
                const Qir::Cpu::ScopedRunPlace scope(place);
                Qir::JIT::LaunchKernel(source(FailingIncrement::id), {&out});
                ADD_FAILURE() << "no exception, " << label;
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "band failed") << label;
            }
            EXPECT_EQ(Qir::Cpu::runPlace(), RunPlace::eBySize) << label;
            failRow55 = false;
            // The failed run may have changed any number of the other bands, so the picture is
            // written afresh before the run that is counted.
            for (int y = 0; y < 100; ++y)
                for (int x = 0; x < 200; ++x)
                    at(out, x, y, 0) = static_cast<float>(x + 3 * y);
            {
                const Qir::Cpu::ScopedRunPlace scope(place);
                Qir::JIT::LaunchKernel(source(FailingIncrement::id), {&out});
            }
            for (int y = 0; y < 100; ++y)
                for (int x = 0; x < 200; ++x)
                    ASSERT_EQ(at(out, x, y, 0), static_cast<float>(x + 3 * y) + 1.f)
                        << label << ", at " << x << ", " << y;
        }
    }
    QirTesting::setCpuThreads(0);
}

TEST_F(QirKernelLaunch, ConcurrentLaunchesFromManyThreads)
{
    std::vector<std::thread> threads;
    // Ints rather than bools: a vector of bool packs its elements into shared words, and threads
    // writing neighbouring ones would race.
    std::vector<int> ok(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &ok] {
            // Each thread has its own images, with a height that differs by thread, so what the
            // threads have in common is the launch machinery, such as the kernel cache and the
            // pool.
            auto a = cpuImage(0, 0, 200, 100 + t, 2), out = cpuImage(0, 0, 200, 100 + t, 2);
            fillPattern(a, static_cast<float>(t));
            for (int i = 0; i < 10; ++i)
                Qir::JIT::LaunchKernel(source(kMultiply), {&a, &a, &out});
            // The result is only noted here and checked after all threads are joined. Both inputs
            // are the same image, so each output sample must be its square.
            ok[static_cast<std::size_t>(t)] = at(out, 7, 9, 1) == at(a, 7, 9, 1) * at(a, 7, 9, 1);
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(std::accumulate(ok.begin(), ok.end(), 0), 8);
}

} // namespace

// The combinations decide which image types have a body; a launch with others ends in
// KernelNotFound. The mask kernel needs the expanded form, as its test runs it with one to four
// components beside a one-component mask.
QIR_CPU_KERNEL(SetWhereMasked, SetWhereMasked::id, Qir::Cpu::Combos::expand({"Nf", "1f"}));
// Here and below a single combination is enough, in the order the images are bound: a
// one-component source, then a three-component output. A test that binds another component count
// needs its combination added.
QIR_CPU_KERNEL(SpreadRight, SpreadRight::id, Qir::Cpu::Combos::of({{"1f", "3f"}}));
QIR_CPU_KERNEL(CostlyIncrement, CostlyIncrement::id, Qir::Cpu::Combos::of({{"1f"}}));
QIR_CPU_KERNEL(PooledIncrement, PooledIncrement::id, Qir::Cpu::Combos::of({{"3f"}}));
QIR_CPU_KERNEL(PlaceProbe, PlaceProbe::id, Qir::Cpu::Combos::of({{"1f"}}));
QIR_CPU_KERNEL(FailingIncrement, FailingIncrement::id, Qir::Cpu::Combos::of({{"1f"}}));
