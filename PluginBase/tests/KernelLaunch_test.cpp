/*
 * Runs kernels through KernelRun and checks parameters, results, regions, errors and the choice of
 * device. Two small CPU kernels are defined here, one with parameters and one with reduction
 * results; a copy and a multiply kernel come from the precompiled set. A run is built from a
 * program id and an image list, gets its parameters by numeric id, is run, and may then be asked
 * for results or rebound to other images. The fixture registers the variants first, because a run
 * looks its kernel up when it is built.
 */
#include <gtest/gtest.h>
#include "TestSupport/QirImages.h"

#include "PluginBase/qirKernelLaunch.h"
#include "PluginBase/qirKernelRegistration.h"
#include "Qir/CpuKernel.h"
#include "Qir/QirLibrary.h"
#include "Qir/Testing.h"

using Qir::ImageOps::KernelRun;
using Qir::JIT::ParamName;

namespace {

using namespace Qir::Cpu;

// Each id ties together three things that must agree: the CPU kernel, its registrar and the
// ProgramSource that a run is built from.
const char* kScaleId = "00000000000000000000000000000000000000000000000000000000000000b1";
const char* kStatsId = "00000000000000000000000000000000000000000000000000000000000000b2";

// out = in * factor + lift; also an int2 it never reads.
struct Scale {
    static constexpr Gran gran = Gran::PerComponent;
    struct P {
        // These initial values are what a run uses for parameters that were not set.
        float factor = 3.f;
        float lift = 0.5f;
        // Multiplies the factor, so the default of 1 has no effect. It also gives the type checks
        // an integer parameter to try a float on.
        std::int32_t taps = 1;
        std::int32_t lengths[2] = {1024, 1024};
    };
    // The last number of each entry is the id by which the tests address the parameter; they pass
    // an empty name.
    static constexpr ParamDecl params[] = {QIR_PARAM(P, factor, 0xf1), QIR_PARAM(P, lift, 0xf2),
                                           QIR_PARAM(P, taps, 0xf3), QIR_PARAM(P, lengths, 0xf4)};
    static void run(const P& p, const Bound& b, const Band& band)
    {
        const float f = p.factor * static_cast<float>(p.taps), l = p.lift;
        pointMap<1>(b, band, [f, l](float v) { return v * f + l; });
    }
};
QIR_CPU_KERNEL(Scale, kScaleId, Combos::same(2));

// Bounding box of samples above 0.5 (int4, start 100000, 100000, 0, 0) and a
// count. The count comes first, so that reading it past its four bytes would
// show the box.
struct Stats {
    static constexpr Gran gran = Gran::PerComponent;
    struct R {
        float count = 0.f;
        // Neutral start values for the minimum and maximum steps. An image without a sample above
        // 0.5 leaves them unchanged.
        std::int32_t box[4] = {100000, 100000, 0, 0};
    };
    static constexpr ParamDecl results[] = {QIR_PARAM(R, box, 0xe1), QIR_PARAM(R, count, 0xe2)};
    // Collects into r for one band only; combine() merges such partial results.
    static void run(const NoParams&, R& r, const Bound& b, const Band& band)
    {
        const View<float> v = b.view(0);
        for (int y = band.y0; y < band.y1; ++y)
            for (int x = band.x0; x < band.x1; ++x)
                if (v.at(x, y, band.c0) > 0.5f) {
                    r.box[0] = std::min(r.box[0], x);
                    r.box[1] = std::min(r.box[1], y);
                    // One is added so that the upper corner is exclusive, like an image box: a
                    // single hit at x = 40 gives 41.
                    r.box[2] = std::max(r.box[2], x + 1);
                    r.box[3] = std::max(r.box[3], y + 1);
                    r.count += 1.f;
                }
    }
    // Minimum, maximum and sum do not depend on the order in which bands are merged, and a band
    // without hits changes nothing.
    static void combine(R& into, const R& from)
    {
        into.box[0] = std::min(into.box[0], from.box[0]);
        into.box[1] = std::min(into.box[1], from.box[1]);
        into.box[2] = std::max(into.box[2], from.box[2]);
        into.box[3] = std::max(into.box[3], from.box[3]);
        into.count += from.count;
    }
};
QIR_CPU_KERNEL(Stats, kStatsId, Combos::same(1));

// No program text is passed, just the id, so these sources work only once variants with that id
// are registered.
const Qir::Compute::ProgramSource kScale(nullptr, 0, 0, kScaleId);
const Qir::Compute::ProgramSource kStats(nullptr, 0, 0, kStatsId);
const Qir::Compute::ProgramSource kCopy(nullptr, 0, 0,
                                        "96b66627d4fb88f32527e469d6f24c4c2aa512b0d231bf939d5ec6d2bbd585a1");
const Qir::Compute::ProgramSource kMultiply(nullptr, 0, 0,
                                            "6d4cf458f3982f3294db16e85a6ae87d28d026b0823add9bda7446a7e424d577");

// The combinations repeat those given to QIR_CPU_KERNEL above, so that the registered variants
// match the ones implemented.
Quennel::Research::KernelRegistrar scaleRegistrar(0, kScaleId, Combos::same(2));
Quennel::Research::KernelRegistrar statsRegistrar(0, kStatsId, Combos::same(1));

using TessimTest::at;

std::vector<float> samples(const Qir::Image::Image& im)
{
    const float* p = static_cast<const float*>(im.data());
    // The division by 4 turns bytes into floats, so this suits float images only.
    return std::vector<float>(p, p + im.info().byteSize() / 4);
}

class PluginBaseKernelLaunch : public ::testing::Test {
protected:
    // Runs before each test; repeated calls add nothing, since a registrar registers once.
    void SetUp() override
    {
        Quennel::Research::registerPrecompiledKernels();
        scaleRegistrar.registerPrecompiledKernel();
        statsRegistrar.registerPrecompiledKernel();
    }
    Qir::Image::Image image(const Qir::Image::Box& box, int comps, float seed)
    {
        Qir::Image::Image im(Qir::Image::Info(box, comps, Qir::Pixel::eFloat32), *cpu);
        float* p = static_cast<float*>(im.data());
        // Values run from seed to seed + 16 and repeat, so adjacent samples differ and a shifted
        // read shows.
        for (std::size_t i = 0; i < im.info().byteSize() / 4; ++i)
            p[i] = seed + static_cast<float>(i % 17);
        return im;
    }
    Qir::Compute::DevicePtr cpu = QirLibrary::GetCurrentCPUContext();
};

TEST_F(PluginBaseKernelLaunch, ParametersNotPassedKeepTheirDefaults)
{
    auto in = image({0, 0, 5, 4}, 2, 1.f), out = image({0, 0, 5, 4}, 2, 0.f);
    KernelRun run(kScale, {&in, &out});
    run.set(ParamName("", 0xf1), 2.f);
    run.run();
    // The 0.5 is the default lift and the default taps of 1 keeps the factor at 2; neither was
    // set.
    EXPECT_FLOAT_EQ(at(out, 3, 2, 1), at(in, 3, 2, 1) * 2.f + 0.5f);
}

TEST_F(PluginBaseKernelLaunch, MistypedValueFailsThroughBadTypeAndLeavesDestinationUnchanged)
{
    auto in = image({0, 0, 5, 4}, 1, 1.f), out = image({0, 0, 5, 4}, 1, -3.f);
    const auto before = samples(out);
    // Returns true if a ParamError comes from either set() or run(), so a test case does not fix
    // which of the two throws. Each attempt has a fresh run.
    auto attempt = [&](auto set) {
        try {
            KernelRun run(kScale, {&in, &out});
            set(run);
            run.run();
            return false;
        } catch (const Qir::JIT::ParamError&) {
            return true;
        }
    };
    EXPECT_TRUE(attempt([](KernelRun& r) { r.set(ParamName("", 0xf3), 2.5f); })) << "float on int";
    EXPECT_TRUE(attempt([](KernelRun& r) {
        r.set(ParamName("", 0xf4), std::array<std::int32_t, 4>{1, 2, 3, 4});
    })) << "int4 on int2";
    EXPECT_TRUE(attempt([](KernelRun& r) { r.set(ParamName("", 0xf1), true); })) << "bool on float";
    EXPECT_TRUE(attempt([](KernelRun& r) { r.set(ParamName("", 0x999), 1.f); })) << "no such parameter";
    // Must come before the next line, whose valid int2 value lets the kernel run and overwrite the
    // destination.
    EXPECT_EQ(samples(out), before);
    EXPECT_FALSE(attempt([](KernelRun& r) { r.set(ParamName("", 0xf4), std::array<std::int32_t, 2>{4, 4}); }));
}

TEST_F(PluginBaseKernelLaunch, EmptyOutputBoxChangesNothing)
{
    auto in = image({0, 0, 5, 4}, 1, 1.f), out = image({0, 0, 5, 4}, 1, -3.f);
    // From x = 2 to x = 2: zero width but two rows high. The region passed to run() below is empty
    // in the same way.
    Qir::Image::Image none(Qir::Image::Info(2, 2, 2, 4, 1, Qir::Pixel::eFloat32), *cpu);
    const auto before = samples(out);
    KernelRun run(kCopy, {&in, &out});
    run.run(Qir::Kernel::IterationController(1, 1, 1, 3));
    EXPECT_EQ(samples(out), before);
    KernelRun intoNothing(kCopy, {&in, &none});
    EXPECT_NO_THROW(intoNothing.run());
}

TEST_F(PluginBaseKernelLaunch, InPlacePointOperationEqualsOutOfPlace)
{
    auto a = image({3, 3, 203, 103}, 4, 0.25f), b = image({3, 3, 203, 103}, 4, 2.f),
         out = image({3, 3, 203, 103}, 4, 0.f);
    // The separate destination has to be filled first, because the second run overwrites its own
    // input a.
    KernelRun(kMultiply, {&a, &b, &out}).run();
    KernelRun(kMultiply, {&a, &b, &a}).run();
    EXPECT_EQ(samples(a), samples(out));
}

TEST_F(PluginBaseKernelLaunch, TypeCombinationNotRegisteredThrowsFromMake)
{
    auto a = image({0, 0, 4, 4}, 3, 0.f), b = image({0, 0, 4, 4}, 1, 0.f);
    // Three components into one is not a like-typed pair. The exception comes from building the
    // run, before any call to run().
    EXPECT_THROW(KernelRun(kCopy, {&a, &b}), Qir::JIT::KernelNotFound);
    Qir::Image::Image empty;
    EXPECT_THROW(KernelRun(kCopy, {&empty, &b}), std::invalid_argument);
}

TEST_F(PluginBaseKernelLaunch, SecondPassSeesTheFirstPassWritten)
{
    auto in = image({0, 0, 64, 64}, 1, 1.f), mid = image({0, 0, 64, 64}, 1, 0.f), out = image({0, 0, 64, 64}, 1, 0.f);
    KernelRun run(kScale, {&in, &mid});
    run.set(ParamName("", 0xf2), 0.f).run();
    run.rebind({&mid, &out});
    // Lift is set for both passes, so the test does not rely on rebind() keeping values. With the
    // default factor of 3 the two passes give 3 * 3 = 9.
    run.set(ParamName("", 0xf2), 0.f).run();
    EXPECT_FLOAT_EQ(at(out, 10, 20), at(in, 10, 20) * 9.f);
}

TEST_F(PluginBaseKernelLaunch, ReductionResultsReadTypedAndUntyped)
{
    Qir::Image::Image mask(Qir::Image::Info(-4, 2, 60, 50, 1, Qir::Pixel::eFloat32), *cpu);
    std::fill_n(static_cast<float*>(mask.data()), mask.info().byteSize() / 4, 0.f);
    at(mask, 3, 7) = 1.f;
    at(mask, 40, 30) = 1.f;
    KernelRun run(kStats, {&mask});
    run.run();
    // Hits at (3, 7) and (40, 30) give the corners (3, 7) and, exclusive, (41, 31).
    EXPECT_EQ(run.resultInt4(ParamName("", 0xe1)), (std::array<std::int32_t, 4>{3, 7, 41, 31}));
    // Typed reads check the stored type: an int4 is refused as float4, and so is the single float
    // below.
    EXPECT_THROW(run.resultFloat4(ParamName("", 0xe1)), Qir::JIT::ParamError);
    EXPECT_THROW(run.resultFloat4(ParamName("", 0xe2)), Qir::JIT::ParamError);
    // The untyped read fills up with zeros after the one float. Reading on in memory would show
    // the box that follows the count.
    EXPECT_EQ(run.resultUntyped(ParamName("", 0xe2)), (std::array<float, 4>{2.f, 0.f, 0.f, 0.f}));
}

TEST_F(PluginBaseKernelLaunch, RunsOnTheFirstImagesDevice)
{
    auto gpu = QirTesting::addFakeGPU(8, "Fake GPU", 16, 1ul << 30);
    Qir::Image::Image a(Qir::Image::Info(0, 0, 8, 8, 2, Qir::Pixel::eFloat32), *gpu), b = a.makeLike(*gpu);
    // 8 * 8 * 2 = 128 samples, written directly, since the fake device's memory can be reached
    // from the host.
    std::fill_n(static_cast<float*>(a.data()), 128, 4.f);
    KernelRun run(kCopy, {&a, &b});
    EXPECT_EQ(&run.device(), gpu.get());
    run.run();
    EXPECT_EQ(at(b, 7, 7, 1), 4.f);
    QirTesting::clearFakeGPUs();
}

} // namespace
