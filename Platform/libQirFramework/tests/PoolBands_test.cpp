// How runs are cut into bands: by the region alone, or, for a run its place
// sends to the pool and whose results cannot depend on the cut, into
// enough even bands for the pool's threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "Qir/Testing.h"
#include "TestKernels.h"

using namespace qirtest;
using Qir::Cpu::RunPlace;
using Qir::Cpu::ScopedRunPlace;

namespace {

// Every band a kernel below was given.
struct BandLog {
    std::mutex mutex;
    std::vector<Band> bands;
    void add(const Band& b)
    {
        std::lock_guard<std::mutex> lock(mutex);
        bands.push_back(b);
    }
    std::vector<Band> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Band> all;
        all.swap(bands);
        std::sort(all.begin(), all.end(), [](const Band& a, const Band& b) {
            return a.c0 != b.c0 ? a.c0 < b.c0 : (a.y0 != b.y0 ? a.y0 < b.y0 : a.x0 < b.x0);
        });
        return all;
    }
};
BandLog bandLog;

// Adds one to every sample of its band and notes the band; as costly per
// sample as the motion solvers' steps.
struct NotedIncrement {
    static constexpr const char* id = "00000000000000000000000000000000000000000000000000000000000000d1";
    static constexpr Gran gran = Gran::PerPixel;
    static constexpr int cost = 16;
    static void run(const NoParams&, const Bound& b, const Band& band)
    {
        bandLog.add(band);
        const View<float> out = b.out();
        for (int c = band.c0; c < band.c1; ++c)
            forEachPixel(band, [&](int x, int y) { out.row(y, c)[x] += 1.f; });
    }
};

// As NotedIncrement, one component a band.
struct NotedComponentIncrement {
    static constexpr const char* id = "00000000000000000000000000000000000000000000000000000000000000d2";
    static constexpr Gran gran = Gran::PerComponent;
    static constexpr int cost = 16;
    static void run(const NoParams& p, const Bound& b, const Band& band) { NotedIncrement::run(p, b, band); }
};

// Counts the samples of its bands and notes them: a reduction.
struct NotedCount {
    static constexpr const char* id = "00000000000000000000000000000000000000000000000000000000000000d3";
    static constexpr Gran gran = Gran::PerPixel;
    static constexpr int cost = 16;
    struct R {
        std::int32_t samples = 0;
    };
    static constexpr ParamDecl results[] = {QIR_PARAM(R, samples, 0xd301)};
    static void run(const NoParams&, R& r, const Bound&, const Band& band)
    {
        bandLog.add(band);
        r.samples += (band.x1 - band.x0) * (band.y1 - band.y0) * (band.c1 - band.c0);
    }
    static void combine(R& into, const R& from) { into.samples += from.samples; }
};

class QirPoolBands : public ::testing::Test {
protected:
    void SetUp() override { QirTesting::setAutoRegister(true); }
    void TearDown() override
    {
        QirTesting::setCpuThreads(0);
        QirTesting::setAutoRegister(false);
    }
};

// The bands of one launch of id over a fresh image of box with n
// components, at a thread count and place; every sample must have been
// incremented once.
std::vector<Band> bandsOf(const char* id, const Qir::Image::Box& box, int n, int threads, RunPlace place)
{
    QirTesting::setCpuThreads(threads);
    auto out = cpuImage(box.x0, box.y0, box.x1, box.y1, n);
    for (int c = 0; c < n; ++c)
        for (int y = box.y0; y < box.y1; ++y)
            for (int x = box.x0; x < box.x1; ++x)
                at(out, x, y, c) = static_cast<float>(x - 3 * y + 5 * c);
    bandLog.take();
    {
        const ScopedRunPlace scope(place);
        Qir::JIT::LaunchKernel(source(id), {&out});
    }
    for (int c = 0; c < n; ++c)
        for (int y = box.y0; y < box.y1; ++y)
            for (int x = box.x0; x < box.x1; ++x)
                EXPECT_EQ(at(out, x, y, c), static_cast<float>(x - 3 * y + 5 * c) + 1.f)
                    << threads << " threads, at " << x << ", " << y << ", " << c;
    return bandLog.take();
}

// Whole rows of the region, each row of each component of [c0, c1) in one
// band, in bands whose heights differ by at most one row per component.
void expectEvenRowBands(const std::vector<Band>& bands, const Qir::Image::Box& box, int c0, int c1,
                        const std::string& what)
{
    std::vector<int> rows(static_cast<std::size_t>(box.height() * (c1 - c0)), 0);
    int lowest = box.height(), highest = 0;
    for (const Band& b : bands) {
        EXPECT_EQ(b.x0, box.x0) << what;
        EXPECT_EQ(b.x1, box.x1) << what;
        ASSERT_TRUE(b.y0 >= box.y0 && b.y0 < b.y1 && b.y1 <= box.y1) << what;
        ASSERT_TRUE(b.c0 >= c0 && b.c0 < b.c1 && b.c1 <= c1) << what;
        lowest = std::min(lowest, b.y1 - b.y0);
        highest = std::max(highest, b.y1 - b.y0);
        for (int c = b.c0; c < b.c1; ++c)
            for (int y = b.y0; y < b.y1; ++y)
                ++rows[static_cast<std::size_t>((c - c0) * box.height() + y - box.y0)];
    }
    for (std::size_t i = 0; i < rows.size(); ++i)
        ASSERT_EQ(rows[i], 1) << what << ", row " << i % box.height() << " of component "
                              << c0 + static_cast<int>(i / box.height());
    EXPECT_LE(highest - lowest, 1) << what;
}

TEST_F(QirPoolBands, PooledRunsGetEnoughEvenBandsForThePoolCoveringEveryRowOnce)
{
    struct Case {
        Qir::Image::Box box;
        // Enough samples for two bands a thread slot of 15 (as many as its rows allow).
        bool roomy;
    };
    // Odd heights, widths and origins; rows of about 1,000 samples and fewer.
    for (const Case& c : {Case{{-5, 7, 132, 76}, true}, Case{{0, 0, 31, 301}, true}, Case{{3, 2, 70, 39}, false},
                          Case{{1, 1, 61, 9}, false}}) {
        const Qir::Image::Box& box = c.box;
        const std::string size = std::to_string(box.width()) + " x " + std::to_string(box.height());
        // One thread keeps the region's own bands; every pooled run has as many at least.
        const std::size_t own = bandsOf(NotedIncrement::id, box, 2, 1, RunPlace::ePool).size();
        std::size_t before = own;
        for (const int threads : {2, 3, 7, 15, 40}) {
            const std::string what = size + ", " + std::to_string(threads) + " threads";
            const std::vector<Band> bands = bandsOf(NotedIncrement::id, box, 2, threads, RunPlace::ePool);
            expectEvenRowBands(bands, box, 0, 2, what);
            EXPECT_GE(bands.size(), before) << what;
            before = bands.size();
            const std::vector<Band> parts = bandsOf(NotedComponentIncrement::id, box, 3, threads, RunPlace::ePool);
            for (const Band& b : parts)
                EXPECT_EQ(b.c1, b.c0 + 1) << what;
            expectEvenRowBands(parts, box, 0, 3, what + ", per component");
            if (c.roomy && threads <= 15) {
                const std::size_t rows = static_cast<std::size_t>(box.height());
                EXPECT_GE(bands.size(), std::min<std::size_t>(2 * threads, rows)) << what;
                EXPECT_GE(parts.size(), std::min<std::size_t>(2 * threads, 3 * rows)) << what;
            }
        }
        EXPECT_GT(before, own) << size;
    }
}

// A run over some of an image's components, per pixel and per component:
// the pool cuts it for the components asked for, each row of each once, and
// leaves the others alone. A run too small for two bands of the pool's
// least size keeps its one band at any thread count.
TEST_F(QirPoolBands, ComponentRangesAreCutForThePoolAndTinyRunsKeepOneBand)
{
    const Qir::Image::Box box(2, -3, 45, 30);
    auto pattern = [](int x, int y, int c) { return static_cast<float>(2 * x - y + 7 * c); };
    for (const char* id : {NotedIncrement::id, NotedComponentIncrement::id})
        for (const int threads : {2, 7, 40}) {
            const std::string what = std::string(id == NotedIncrement::id ? "per pixel" : "per component") + ", " +
                                     std::to_string(threads) + " threads";
            QirTesting::setCpuThreads(threads);
            auto out = cpuImage(box.x0, box.y0, box.x1, box.y1, 3);
            for (int c = 0; c < 3; ++c)
                for (int y = box.y0; y < box.y1; ++y)
                    for (int x = box.x0; x < box.x1; ++x)
                        at(out, x, y, c) = pattern(x, y, c);
            bandLog.take();
            {
                const ScopedRunPlace scope(RunPlace::ePool);
                Qir::JIT::KernelExecutionContext ctx(
                    Qir::JIT::Kernel::Make(QirLibrary::GetCurrentCPUContext()->context(), source(id), {&out},
                                           Qir::JIT::ParamName("", 0), 1, nullptr, nullptr));
                ctx.setImageParamBindings({&out});
                Qir::Kernel::IterationController ctl(box.x0, box.y0, box.x1, box.y1);
                ctl.firstComponent = 1;
                ctl.endComponent = 3;
                ctx.iterate(*QirLibrary::GetCurrentCPUContext(), ctl);
            }
            const std::vector<Band> bands = bandLog.take();
            expectEvenRowBands(bands, box, 1, 3, what);
            // Each component's band of a per-component run counts as one.
            const std::size_t parts = id == NotedIncrement::id ? 1 : 2;
            EXPECT_GE(bands.size(), std::min<std::size_t>(2 * threads, parts * box.height())) << what;
            for (int c = 0; c < 3; ++c)
                for (int y = box.y0; y < box.y1; ++y)
                    for (int x = box.x0; x < box.x1; ++x)
                        ASSERT_EQ(at(out, x, y, c), pattern(x, y, c) + (c > 0 ? 1.f : 0.f))
                            << what << ", at " << x << ", " << y << ", " << c;
        }
    // 8 x 2 samples of cost 16: fewer than two bands' worth.
    const Qir::Image::Box tiny(-1, 4, 7, 6);
    for (const int threads : {2, 40}) {
        const std::vector<Band> bands = bandsOf(NotedIncrement::id, tiny, 1, threads, RunPlace::ePool);
        ASSERT_EQ(bands.size(), 1u) << threads << " threads";
        EXPECT_TRUE(bands[0].x0 == tiny.x0 && bands[0].x1 == tiny.x1 && bands[0].y0 == tiny.y0 &&
                    bands[0].y1 == tiny.y1)
            << threads << " threads";
    }
}

TEST_F(QirPoolBands, OneRowRegionsReductionsAndRunsBySizeKeepTheRegionsBands)
{
    struct Case {
        const char* id;
        Qir::Image::Box box;
        RunPlace place;
    };
    // A reduction combines its bands' partial states in band order; a one-row
    // region is cut in columns; by size, a run large enough for the pool.
    for (const Case& c : {Case{NotedCount::id, {3, 2, 70, 39}, RunPlace::ePool},
                          Case{NotedIncrement::id, {-5, 4, 2995, 5}, RunPlace::ePool},
                          Case{NotedIncrement::id, {0, 0, 257, 129}, RunPlace::eBySize}}) {
        QirTesting::setCpuThreads(1);
        auto out = cpuImage(c.box.x0, c.box.y0, c.box.x1, c.box.y1, 1);
        auto launch = [&] {
            bandLog.take();
            const ScopedRunPlace scope(c.place);
            Qir::JIT::LaunchKernel(source(c.id), {&out});
            return bandLog.take();
        };
        const std::vector<Band> own = launch();
        ASSERT_GT(own.size(), 1u);
        for (const int threads : {2, 7, 40}) {
            QirTesting::setCpuThreads(threads);
            const std::vector<Band> bands = launch();
            ASSERT_EQ(bands.size(), own.size()) << threads << " threads";
            for (std::size_t i = 0; i < bands.size(); ++i)
                EXPECT_TRUE(bands[i].x0 == own[i].x0 && bands[i].x1 == own[i].x1 && bands[i].y0 == own[i].y0 &&
                            bands[i].y1 == own[i].y1)
                    << threads << " threads, band " << i;
        }
    }
}

} // namespace

QIR_CPU_KERNEL(NotedIncrement, NotedIncrement::id, Qir::Cpu::Combos::of({{"1f"}, {"2f"}, {"3f"}}));
QIR_CPU_KERNEL(NotedComponentIncrement, NotedComponentIncrement::id, Qir::Cpu::Combos::of({{"3f"}}));
QIR_CPU_KERNEL(NotedCount, NotedCount::id, Qir::Cpu::Combos::of({{"1f"}}));
