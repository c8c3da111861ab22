#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "Qir/Testing.h"
#include "TestKernels.h"

using namespace qirtest;
using Qir::Cpu::RunPlace;
using Qir::Cpu::ScopedRunPlace;
using Qir::JIT::ImageHandler;
using Qir::JIT::LaunchSequence;
using Qir::JIT::ParamHandler;
using Qir::JIT::ParamName;

namespace {

// out = gain (in(y - 1) + in(y + 1)) / 2 + in(y) / 4, rows clamped: every
// band reads the rows of its neighbours, so a launch that starts before the
// one it reads has finished shows. Costly enough for bands of a few rows;
// the band holding failRow throws.
struct VerticalMix {
    static constexpr const char* id = "00000000000000000000000000000000000000000000000000000000000000b1";
    static constexpr Gran gran = Gran::PerComponent;
    static constexpr int cost = 64;
    static constexpr std::int32_t kNoRow = -1000000;
    struct P {
        float gain = 1.f;
        std::int32_t failRow = kNoRow;
        std::int32_t slowRow = kNoRow; // its band first sleeps for 20 ms
    };
    static constexpr ParamDecl params[] = {QIR_PARAM(P, gain, 0xb101), QIR_PARAM(P, failRow, 0xb102),
                                           QIR_PARAM(P, slowRow, 0xb103)};
    static void run(const P& p, const Bound& b, const Band& band)
    {
        if (band.y0 <= p.slowRow && p.slowRow < band.y1)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (band.y0 <= p.failRow && p.failRow < band.y1)
            throw std::runtime_error("band failed");
        const View<float> in = b.view(0), out = b.out();
        for (int c = band.c0; c < band.c1; ++c)
            for (int y = band.y0; y < band.y1; ++y) {
                const float *up = in.row(in.clampY(y - 1), c), *mid = in.row(y, c), *down = in.row(in.clampY(y + 1), c);
                float* o = out.row(y, c);
                for (int x = band.x0; x < band.x1; ++x)
                    o[x] = p.gain * (up[x] + down[x]) * 0.5f + mid[x] * 0.25f;
            }
    }
};

ParamHandler mixParams(float gain, int failRow = VerticalMix::kNoRow, int slowRow = VerticalMix::kNoRow)
{
    return ParamHandler{ParamHandler::makeParam(ParamName(0xb101), gain),
                        ParamHandler::makeParam(ParamName(0xb102), failRow),
                        ParamHandler::makeParam(ParamName(0xb103), slowRow)};
}

class QirLaunchSequence : public ::testing::Test {
protected:
    void SetUp() override { QirTesting::setAutoRegister(true); }
    void TearDown() override
    {
        QirTesting::setAutoRegister(false);
        QirTesting::setLaunchLog(false);
        QirTesting::clearLaunchLog();
        QirTesting::setCpuThreads(0);
    }
};

// 64 x 150 x 2: about 75 bands a launch, large enough to go to the pool by
// its size.
const Qir::Image::Box kBox(3, -2, 67, 148);

// Twelve steps back and forth between two images, the fourth over a part:
// launched one by one or added to one sequence. Both images after the last.
std::vector<float> pingPong(bool together)
{
    auto a = cpuImage(kBox.x0, kBox.y0, kBox.x1, kBox.y1, 2), b = a.makeLike(*QirLibrary::GetCurrentCPUContext());
    fillPattern(a, 0.125f);
    fillPattern(b, -1.f);
    LaunchSequence steps;
    for (int i = 0; i < 12; ++i) {
        Qir::Image::Image &from = i % 2 ? b : a, &to = i % 2 ? a : b;
        const ParamHandler params = mixParams(0.5f + 0.0625f * static_cast<float>(i));
        const Quennel::Math::Rect<int> region =
            i == 3 ? Quennel::Math::Rect<int>(10, 20, 50, 90) : Quennel::Math::Rect<int>(kBox);
        if (together)
            steps.add(source(VerticalMix::id), {&from, &to}, params, region);
        else
            Qir::JIT::LaunchKernel(source(VerticalMix::id), {&from, &to}, params, region);
    }
    if (together) {
        EXPECT_EQ(steps.size(), 12u);
        steps.run();
        EXPECT_EQ(steps.size(), 0u);
    }
    std::vector<float> v = samples(a), w = samples(b);
    v.insert(v.end(), w.begin(), w.end());
    return v;
}

// Each launch of a sequence sees every write of the ones before it, on any
// count of threads (more than the machine has included) and in every place.
TEST_F(QirLaunchSequence, GivesTheResultsOfLaunchesOneByOne)
{
    QirTesting::setCpuThreads(1);
    const std::vector<float> expected = pingPong(false);
    for (const int threads : {1, 2, 3, 5, 16, 40}) {
        QirTesting::setCpuThreads(threads);
        for (const RunPlace place : {RunPlace::eBySize, RunPlace::ePool, RunPlace::eCaller}) {
            const ScopedRunPlace scope(place);
            const std::vector<float> got = pingPong(true);
            ASSERT_EQ(got.size(), expected.size());
            std::size_t differing = 0;
            for (std::size_t i = 0; i < got.size(); ++i)
                differing += got[i] != expected[i];
            EXPECT_EQ(differing, 0u) << threads << " threads, place " << static_cast<int>(place);
        }
    }
}

// The log holds each launch of a sequence in order with its parameters, as
// launches one by one give it; an empty region adds nothing.
TEST_F(QirLaunchSequence, LogRecordsEveryLaunchInOrder)
{
    for (const RunPlace place : {RunPlace::ePool, RunPlace::eCaller}) {
        QirTesting::setCpuThreads(4);
        auto a = cpuImage(kBox.x0, kBox.y0, kBox.x1, kBox.y1, 2), b = a.makeLike(*QirLibrary::GetCurrentCPUContext());
        QirTesting::clearLaunchLog();
        QirTesting::setLaunchLog(true);
        {
            const ScopedRunPlace scope(place);
            LaunchSequence steps;
            for (int i = 0; i < 5; ++i)
                steps.add(source(VerticalMix::id), {i % 2 ? &b : &a, i % 2 ? &a : &b}, mixParams(1.f + i));
            steps.add(source(VerticalMix::id), {&a, &b}, mixParams(9.f), Quennel::Math::Rect<int>(5, 5, 5, 40));
            EXPECT_EQ(steps.size(), 5u);
            EXPECT_TRUE(QirTesting::launchLog().empty());
            steps.run();
        }
        const auto log = QirTesting::launchLog();
        ASSERT_EQ(log.size(), 5u) << static_cast<int>(place);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(log[i].param(0xb101), std::vector<double>{1.0 + i}) << i;
            EXPECT_EQ(log[i].region, kBox);
        }
    }
}

// A failing band reaches the caller of run; the launches before it have
// run, the ones after it neither ran nor were logged, and the sequence is
// empty and usable again. So does a launch that cannot bind (an image
// without pixels), where it would have run alone.
TEST_F(QirLaunchSequence, AFailingBandStopsTheSequenceAndReachesTheCaller)
{
    for (const bool unbound : {false, true})
        for (const int threads : {1, 4, 16, 40}) {
            for (const RunPlace place : {RunPlace::eBySize, RunPlace::ePool, RunPlace::eCaller}) {
                QirTesting::setCpuThreads(threads);
                const std::string label = std::string(unbound ? "unbound, " : "") + std::to_string(threads) +
                                          " threads, place " + std::to_string(static_cast<int>(place));
                auto cpu = QirLibrary::GetCurrentCPUContext();
                auto a = cpuImage(kBox.x0, kBox.y0, kBox.x1, kBox.y1, 2), b = a.makeLike(*cpu), c = a.makeLike(*cpu),
                     d = a.makeLike(*cpu), e = a.makeLike(*cpu);
                fillPattern(a, 0.5f);
                for (auto* im : {&b, &c, &d, &e})
                    fillPattern(*im, -1.f);
                auto expectedB = a.makeLike(*cpu), expectedC = a.makeLike(*cpu);
                Qir::JIT::LaunchKernel(source(VerticalMix::id), {&a, &expectedB}, mixParams(0.75f));
                Qir::JIT::LaunchKernel(source(VerticalMix::id), {&expectedB, &expectedC}, mixParams(1.25f));
                const std::vector<float> untouched = samples(e);

                const ScopedRunPlace scope(place);
                QirTesting::clearLaunchLog();
                QirTesting::setLaunchLog(true);
                LaunchSequence steps;
                steps.add(source(VerticalMix::id), {&a, &b}, mixParams(0.75f));
                steps.add(source(VerticalMix::id), {&b, &c}, mixParams(1.25f));
                Qir::Image::Image hollow(
                    Qir::Image::Tile(Qir::Image::TileLayout::planar(kBox, 2, Qir::Pixel::eFloat32), nullptr, nullptr));
                if (unbound)
                    steps.add(source(VerticalMix::id), {&hollow, &d}, mixParams(1.5f, 70));
                else
                    steps.add(source(VerticalMix::id), {&c, &d}, mixParams(1.5f, 70));
                steps.add(source(VerticalMix::id), {&c, &e}, mixParams(2.f));
                try {
                    steps.run();
                    ADD_FAILURE() << "no exception, " << label;
                } catch (const Qir::JIT::Error&) {
                    EXPECT_TRUE(unbound) << label;
                } catch (const std::runtime_error& error) {
                    EXPECT_FALSE(unbound) << label;
                    EXPECT_STREQ(error.what(), "band failed") << label;
                }
                QirTesting::setLaunchLog(false);
                EXPECT_EQ(steps.size(), 0u) << label;
                EXPECT_EQ(samples(b), samples(expectedB)) << label;
                EXPECT_EQ(samples(c), samples(expectedC)) << label;
                EXPECT_EQ(samples(e), untouched) << label;
                const auto log = QirTesting::launchLog();
                ASSERT_EQ(log.size(), 3u) << label;
                EXPECT_EQ(log[2].param(0xb102), std::vector<double>{70.0}) << label;

                steps.add(source(VerticalMix::id), {&c, &e}, mixParams(2.f));
                steps.run();
                auto expectedE = a.makeLike(*cpu);
                Qir::JIT::LaunchKernel(source(VerticalMix::id), {&c, &expectedE}, mixParams(2.f));
                EXPECT_EQ(samples(e), samples(expectedE)) << label;
            }
        }
}

// A band that takes long (its thread lost its core, say) keeps the threads
// done with the launch waiting long enough to sleep: they wake for the next
// launch, and for a failure, whether the slow band is the failing one or
// another of the same launch.
TEST_F(QirLaunchSequence, ThreadsWaitingForASlowBandWakeForTheNextLaunchAndForAFailure)
{
    QirTesting::setCpuThreads(8);
    const ScopedRunPlace scope(RunPlace::ePool);
    auto cpu = QirLibrary::GetCurrentCPUContext();
    auto a = cpuImage(kBox.x0, kBox.y0, kBox.x1, kBox.y1, 2), b = a.makeLike(*cpu), c = a.makeLike(*cpu),
         expectedB = a.makeLike(*cpu), expectedC = a.makeLike(*cpu);
    fillPattern(a, 0.5f);
    Qir::JIT::LaunchKernel(source(VerticalMix::id), {&a, &expectedB}, mixParams(0.75f));
    Qir::JIT::LaunchKernel(source(VerticalMix::id), {&expectedB, &expectedC}, mixParams(1.25f));
    LaunchSequence steps;
    steps.add(source(VerticalMix::id), {&a, &b}, mixParams(0.75f, VerticalMix::kNoRow, 40));
    steps.add(source(VerticalMix::id), {&b, &c}, mixParams(1.25f));
    steps.run();
    EXPECT_EQ(samples(b), samples(expectedB));
    EXPECT_EQ(samples(c), samples(expectedC));
    for (const int slowRow : {70, 10}) {
        fillPattern(c, -1.f);
        const std::vector<float> before = samples(c);
        steps.add(source(VerticalMix::id), {&a, &b}, mixParams(0.75f, 70, slowRow));
        steps.add(source(VerticalMix::id), {&b, &c}, mixParams(1.25f));
        EXPECT_THROW(steps.run(), std::runtime_error) << slowRow;
        EXPECT_EQ(samples(c), before) << slowRow;
    }
}

// Images in a packed layout are staged by each launch; in a sequence each
// launch still sees the writes of the one before.
TEST_F(QirLaunchSequence, PackedImagesSeeTheWritesOfTheLaunchBefore)
{
    QirTesting::setCpuThreads(4);
    const ScopedRunPlace scope(RunPlace::ePool);
    std::vector<float> pixels(static_cast<std::size_t>(kBox.width() * kBox.height() * 2));
    Qir::Image::Image packed(
        Qir::Image::Tile(Qir::Image::TileLayout::packed(kBox, 2, Qir::Pixel::eFloat32), nullptr, pixels.data()));
    auto a = cpuImage(kBox.x0, kBox.y0, kBox.x1, kBox.y1, 2), b = a.makeLike(*QirLibrary::GetCurrentCPUContext()),
         expected = a.makeLike(*QirLibrary::GetCurrentCPUContext());
    fillPattern(a, 0.25f);
    auto run = [&](Qir::Image::Image& mid, Qir::Image::Image& out, bool together) {
        LaunchSequence steps;
        for (int i = 0; i < 3; ++i) {
            if (together) {
                steps.add(source(VerticalMix::id), {&a, &mid}, mixParams(0.5f + i));
                steps.add(source(VerticalMix::id), {&mid, &out}, mixParams(1.5f + i));
            } else {
                Qir::JIT::LaunchKernel(source(VerticalMix::id), {&a, &mid}, mixParams(0.5f + i));
                Qir::JIT::LaunchKernel(source(VerticalMix::id), {&mid, &out}, mixParams(1.5f + i));
            }
            if (together)
                steps.add(source(VerticalMix::id), {&out, &a}, mixParams(0.25f));
            else
                Qir::JIT::LaunchKernel(source(VerticalMix::id), {&out, &a}, mixParams(0.25f));
        }
        steps.run();
    };
    auto planarMid = a.makeLike(*QirLibrary::GetCurrentCPUContext());
    run(planarMid, expected, false);
    const std::vector<float> expectedA = samples(a);
    fillPattern(a, 0.25f);
    run(packed, b, true);
    EXPECT_EQ(samples(b), samples(expected));
    EXPECT_EQ(samples(a), expectedA);
    EXPECT_EQ(samples(packed), samples(planarMid));
}

// A launch added again runs again, however often and between whichever
// others; an image pointer that names another image by the next add binds
// that one.
TEST_F(QirLaunchSequence, RepeatedLaunchesEachRunAndFollowTheirImages)
{
    QirTesting::setCpuThreads(4);
    const ScopedRunPlace scope(RunPlace::ePool);
    auto cpu = QirLibrary::GetCurrentCPUContext();
    auto a = cpuImage(kBox.x0, kBox.y0, kBox.x1, kBox.y1, 2), expected = a.makeLike(*cpu);
    fillPattern(a, 0.5f);
    expected.copyFrom(a);
    const ParamHandler half{ParamHandler::makeParam(ParamName(0x1111), 0.5f)};
    auto other = a.makeLike(*cpu), expectedOther = a.makeLike(*cpu);
    QirTesting::clearLaunchLog();
    QirTesting::setLaunchLog(true);
    LaunchSequence steps;
    for (int i = 0; i < 6; ++i) {
        steps.add(source(Affine::id), {&a, &a}, half);
        Qir::JIT::LaunchKernel(source(Affine::id), {&expected, &expected}, half);
        if (i % 2) {
            steps.add(source(VerticalMix::id), {&a, &other}, mixParams(1.f));
            Qir::JIT::LaunchKernel(source(VerticalMix::id), {&expected, &expectedOther}, mixParams(1.f));
        }
    }
    Qir::Image::Image named = a, target = a.makeLike(*cpu), expectedTarget = a.makeLike(*cpu);
    steps.add(source(Affine::id), {&named, &target}, half);
    named = other;
    steps.add(source(Affine::id), {&named, &target}, half);
    EXPECT_EQ(QirTesting::launchLog().size(), 9u); // the launches one by one
    steps.run();
    QirTesting::setLaunchLog(false);
    EXPECT_EQ(QirTesting::launchLog().size(), 9u + 11u);
    Qir::JIT::LaunchKernel(source(Affine::id), {&expectedOther, &expectedTarget}, half);
    EXPECT_EQ(samples(a), samples(expected));
    EXPECT_EQ(samples(other), samples(expectedOther));
    EXPECT_EQ(samples(target), samples(expectedTarget));
}

// Host threads that run sequences at once share the pool's threads; none
// waits for threads that another one holds.
TEST_F(QirLaunchSequence, SequencesFromManyHostThreadsAtOnce)
{
    QirTesting::setCpuThreads(1);
    const std::vector<float> expected = pingPong(false);
    QirTesting::setCpuThreads(16);
    std::vector<std::thread> hosts;
    std::atomic<int> matching{0};
    for (int t = 0; t < 6; ++t)
        hosts.emplace_back([&] {
            const ScopedRunPlace scope(RunPlace::ePool);
            for (int round = 0; round < 3; ++round)
                matching += pingPong(true) == expected;
        });
    for (std::thread& h : hosts)
        h.join();
    EXPECT_EQ(matching.load(), 18);
}

// Jobs of another scheduler's pool (a host that runs its own work on
// oneTBB) run sequences at once: their threads block between launches
// inside their own tasks, and none of them waits for another's.
TEST_F(QirLaunchSequence, SequencesFromTheJobsOfAnotherPool)
{
    QirTesting::setCpuThreads(1);
    const std::vector<float> expected = pingPong(false);
    QirTesting::setCpuThreads(6);
    std::atomic<int> matching{0};
    tbb::task_arena jobs(4);
    jobs.execute([&] {
        tbb::parallel_for(0, 12, [&](int) {
            const ScopedRunPlace scope(RunPlace::ePool);
            matching += pingPong(true) == expected;
        });
    });
    EXPECT_EQ(matching.load(), 12);
}

// Two launches a -> b -> c, gains set by round; c after them.
std::vector<float> shortPass(Qir::Image::Image& a, Qir::Image::Image& b, Qir::Image::Image& c, int round, bool together)
{
    const ParamHandler first = mixParams(0.5f + 0.125f * static_cast<float>(round % 4));
    const ParamHandler second = mixParams(1.5f - 0.25f * static_cast<float>(round % 3));
    if (together) {
        LaunchSequence steps;
        steps.add(source(VerticalMix::id), {&a, &b}, first);
        steps.add(source(VerticalMix::id), {&b, &c}, second);
        steps.run();
    } else {
        Qir::JIT::LaunchKernel(source(VerticalMix::id), {&a, &b}, first);
        Qir::JIT::LaunchKernel(source(VerticalMix::id), {&b, &c}, second);
    }
    return samples(c);
}

// Passes that follow each other closely, from one host thread and from
// several at once (more hosts than threads included): each gives what the
// launches give one by one.
TEST_F(QirLaunchSequence, ShortPassesInARowFromOneAndFromSeveralHostThreads)
{
    auto cpu = QirLibrary::GetCurrentCPUContext();
    auto a = cpuImage(kBox.x0, kBox.y0, kBox.x1, kBox.y1, 2);
    fillPattern(a, 0.25f);
    std::vector<std::vector<float>> expected;
    {
        const ScopedRunPlace scope(RunPlace::eCaller);
        auto b = a.makeLike(*cpu), c = a.makeLike(*cpu);
        for (int round = 0; round < 12; ++round)
            expected.push_back(shortPass(a, b, c, round, false));
    }
    for (const int threads : {3, 16})
        for (const int hosts : {1, 4}) {
            QirTesting::setCpuThreads(threads);
            std::atomic<int> matching{0};
            std::vector<std::thread> running;
            for (int h = 0; h < hosts; ++h)
                running.emplace_back([&] {
                    const ScopedRunPlace scope(RunPlace::ePool);
                    auto b = a.makeLike(*cpu), c = a.makeLike(*cpu);
                    for (int round = 0; round < 120; ++round) {
                        // A pass of one launch between them.
                        if (round % 5 == 0)
                            Qir::JIT::LaunchKernel(source(VerticalMix::id), {&a, &b}, mixParams(3.f));
                        matching += shortPass(a, b, c, round, true) == expected[round % 12];
                    }
                });
            for (std::thread& h : running)
                h.join();
            EXPECT_EQ(matching.load(), hosts * 120) << threads << " threads, " << hosts << " hosts";
        }
}

// Failing passes right after others, in the first band or a later one: each
// failure reaches its caller with the launches after it neither run nor
// logged, and the pass after it runs whole.
TEST_F(QirLaunchSequence, AFailingPassRightAfterOthersStopsAndTheNextRunsWhole)
{
    QirTesting::setCpuThreads(12);
    const ScopedRunPlace scope(RunPlace::ePool);
    auto cpu = QirLibrary::GetCurrentCPUContext();
    auto a = cpuImage(kBox.x0, kBox.y0, kBox.x1, kBox.y1, 2), b = a.makeLike(*cpu), c = a.makeLike(*cpu),
         d = a.makeLike(*cpu);
    fillPattern(a, 0.5f);
    auto expectedB = a.makeLike(*cpu), expectedC = a.makeLike(*cpu);
    Qir::JIT::LaunchKernel(source(VerticalMix::id), {&a, &expectedB}, mixParams(0.75f));
    Qir::JIT::LaunchKernel(source(VerticalMix::id), {&expectedB, &expectedC}, mixParams(1.25f));
    for (int round = 0; round < 40; ++round) {
        const std::string label = "round " + std::to_string(round);
        for (int i = 0; i < 3; ++i) {
            LaunchSequence steps;
            steps.add(source(VerticalMix::id), {&a, &b}, mixParams(0.75f));
            steps.add(source(VerticalMix::id), {&b, &c}, mixParams(1.25f));
            steps.run();
        }
        fillPattern(d, -1.f);
        const std::vector<float> untouched = samples(d);
        QirTesting::clearLaunchLog();
        QirTesting::setLaunchLog(true);
        LaunchSequence steps;
        steps.add(source(VerticalMix::id), {&a, &b}, mixParams(0.75f));
        // A row of the first band or of a later one fails.
        steps.add(source(VerticalMix::id), {&b, &c}, mixParams(1.25f, round % 2 ? 100 : -2));
        steps.add(source(VerticalMix::id), {&c, &d}, mixParams(2.f));
        EXPECT_THROW(steps.run(), std::runtime_error) << label;
        QirTesting::setLaunchLog(false);
        EXPECT_EQ(QirTesting::launchLog().size(), 2u) << label;
        EXPECT_EQ(samples(b), samples(expectedB)) << label;
        EXPECT_EQ(samples(d), untouched) << label;
        fillPattern(c, -1.f);
        steps.add(source(VerticalMix::id), {&a, &b}, mixParams(0.75f));
        steps.add(source(VerticalMix::id), {&b, &c}, mixParams(1.25f));
        steps.run();
        EXPECT_EQ(samples(c), samples(expectedC)) << label;
    }
}

[[noreturn]] void runShortPassesAndExit(int threads)
{
    QirTesting::setCpuThreads(threads);
    const ScopedRunPlace scope(RunPlace::ePool);
    auto cpu = QirLibrary::GetCurrentCPUContext();
    auto a = cpuImage(kBox.x0, kBox.y0, kBox.x1, kBox.y1, 2), b = a.makeLike(*cpu), c = a.makeLike(*cpu);
    fillPattern(a, 0.5f);
    for (int round = 0; round < 30; ++round)
        shortPass(a, b, c, round, true);
    std::exit(0);
}

// The process may end right after pooled passes, the pool's threads still
// about: it exits cleanly, static objects destroyed.
TEST_F(QirLaunchSequence, TheProcessExitsCleanlyRightAfterPasses)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    for (const int threads : {4, 16})
        EXPECT_EXIT(runShortPassesAndExit(threads), ::testing::ExitedWithCode(0), "") << threads << " threads";
}

} // namespace

QIR_CPU_KERNEL(VerticalMix, VerticalMix::id, Qir::Cpu::Combos::of({{"2f", "2f"}}));
