/*
 * Checks how a job function is spread over worker threads: how many calls it gets, with which
 * index and count, and on which thread. Starting a job runs it to the end before the constructor
 * returns, so the tests read the collected results straight afterwards without locking. Job
 * functions are plain functions that reach their state through the data pointer, and that state is
 * guarded by a mutex or made of atomics because the calls overlap. Nested jobs, jobs started from
 * two threads and exceptions are covered as well.
 */
#include "TrackerTestImages.h"

#include <Tracker/Convolution.h>
#include <Tracker/ParallelJob.h>

#include <Norv/Image/Thread.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace Norv::Image;
using TrackerTest::CpuCount;
using TrackerTest::makeFloat;

namespace {

struct Calls {
    std::mutex mutex;
    std::vector<std::vector<unsigned>> seen; // (index, count, worker)
    void* data = nullptr;
};

// Runs on whichever thread makes the call, so the worker flag it stores tells a pool thread from
// the caller. The lock is needed because several workers append to the same vector.
void record(unsigned index, unsigned count, void* data)
{
    Calls& calls = *static_cast<Calls*>(data);
    std::lock_guard<std::mutex> g(calls.mutex);
    calls.seen.push_back({index, count, isParallelJobWorker() ? 1u : 0u});
}

} // namespace

TEST(ParallelJob, OneOrNoCpuCallsOnTheCallerWithIndexZeroOfOne)
{
    // Zero and negative CPU counts must behave like 1: a single inline call instead of no call at
    // all.
    for (int cpus : {1, 0, -3}) {
        CpuCount count(cpus);
        Calls calls;
        ParallelJob job(&record, &calls);
        ASSERT_EQ(1u, calls.seen.size());
        EXPECT_EQ((std::vector<unsigned>{0, 1, 0}), calls.seen[0]);
    }
    EXPECT_EQ(1, [] {
        CpuCount count(0);
        return parallelJobThreadCount();
    }());
    Calls calls;
    // No CpuCount is in force here, so the request for one call is what keeps the job on the
    // caller.
    runParallelJob(&record, 1, &calls);
    EXPECT_EQ((std::vector<unsigned>{0, 1, 0}), calls.seen.at(0));
}

TEST(ParallelJob, EightCpusGiveEightWorkerCallsAndRunParallelJobCapsTheCount)
{
    CpuCount count(8);
    Calls calls;
    ParallelJob job(&record, &calls);
    ASSERT_EQ(8u, calls.seen.size());
    // Workers finish in any order, so the indices are tallied instead of compared in sequence.
    // Each of 0 to 7 must turn up once, and at() throws on an index outside that range.
    std::vector<int> indices(8, 0);
    for (const auto& c : calls.seen) {
        EXPECT_EQ(8u, c[1]);
        EXPECT_EQ(1u, c[2]);
        ++indices.at(c[0]);
    }
    EXPECT_EQ(std::vector<int>(8, 1), indices);
    EXPECT_FALSE(isParallelJobWorker());

    Calls three;
    runParallelJob(&record, 3, &three);
    EXPECT_EQ(3u, three.seen.size());
    Calls capped;
    // The number of calls is the smaller of the request and the CPU count: 3 above, and 8 for a
    // request of 50.
    runParallelJob(&record, 50, &capped);
    EXPECT_EQ(8u, capped.seen.size());
}

TEST(ParallelJob, RowsBeyondTheImageAreLeftToNoCall)
{
    // 8 calls over 5 rows: each row written exactly once, by the call of its index.
    CpuCount count(8);
    const ImageBuffer<float> src = makeFloat(4, 5, 1, [](int x, int y, int) { return float(x + 10 * y); });
    ImageBuffer<float> dst = makeFloat(4, 5, 1, [](int, int, int) { return -1.f; });
    // A 1 x 1 kernel of weight 1 copies the source, so a row that no call wrote would still show
    // -1.
    FilterKernel identity(1, 1);
    identity(0, 0) = 1;
    struct Spy {
        ConvolveJob job;
        std::mutex mutex;
        std::vector<unsigned> rowsByCall = std::vector<unsigned>(8, 0);
    } spy;
    spy.job = ConvolveJob{&src, &dst, &identity};
    ParallelJob job(
        [](unsigned index, unsigned n, void* data) {
            Spy& s = *static_cast<Spy*>(data);
            unsigned rows = 0;
            // Call i takes rows i, i + n, i + 2n and so on. With n = 8 and 5 rows, call 4 gets row
            // 4 alone and calls 5 to 7 get nothing.
            for (int y = static_cast<int>(index); y < s.job.src->height; y += static_cast<int>(n))
                ++rows;
            convolveRowsJob(index, n, &s.job);
            std::lock_guard<std::mutex> g(s.mutex);
            s.rowsByCall[index] = rows;
        },
        &spy);
    EXPECT_EQ((std::vector<unsigned>{1, 1, 1, 1, 1, 0, 0, 0}), spy.rowsByCall);
    for (long k = 0; k < src.elementCount(); ++k)
        EXPECT_EQ(src.pixels[k], dst.pixels[k]);
}

TEST(ParallelJob, AJobStartedOnAWorkerRunsOnceInline)
{
    CpuCount count(4);
    struct Nest {
        std::atomic<int> outer{0}, inner{0};
        std::atomic<int> innerOnWorker{0};
    } nest;
    ParallelJob job(
        [](unsigned index, unsigned, void* data) {
            Nest& n = *static_cast<Nest*>(data);
            ++n.outer;
            // Just one of the four outer calls starts a nested job, so the inner count is exact.
            if (index != 0)
                return;
            // Jobs run one at a time, so a worker that waited for its turn here would wait for the
            // very job it belongs to. Running inline as index 0 of 1 avoids that deadlock.
            ParallelJob inner(
                [](unsigned i, unsigned c, void* d) {
                    Nest& m = *static_cast<Nest*>(d);
                    ++m.inner;
                    if (i == 0 && c == 1 && isParallelJobWorker())
                        ++m.innerOnWorker;
                },
                data);
        },
        &nest);
    EXPECT_EQ(4, nest.outer.load());
    EXPECT_EQ(1, nest.inner.load());
    EXPECT_EQ(1, nest.innerOnWorker.load());
}

TEST(ParallelJob, JobsOfTwoThreadsRunOneAfterTheOther)
{
    CpuCount count(4);
    struct Shared {
        std::atomic<int> running{0}, overlap{0}, calls{0};
    } shared;
    auto fn = [](unsigned, unsigned, void* data) {
        Shared& s = *static_cast<Shared*>(data);
        // Workers of one job may overlap each other; a second job's may not join them.
        const int now = ++s.running;
        // One job has at most 4 calls running at once, so a fifth can come only from the other
        // thread's job.
        if (now > 4)
            ++s.overlap;
        // The pause keeps calls running long enough for an overlap between jobs to show up.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --s.running;
        ++s.calls;
    };
    std::thread a([&] {
        for (int i = 0; i < 20; ++i)
            ParallelJob job(fn, &shared);
    });
    std::thread b([&] {
        for (int i = 0; i < 20; ++i)
            ParallelJob job(fn, &shared);
    });
    a.join();
    b.join();
    EXPECT_EQ(0, shared.overlap.load());
    EXPECT_EQ(2 * 20 * 4, shared.calls.load());
}

TEST(ParallelJob, AWorkersExceptionReachesTheStarterAndTheSlotIsFreeAfterwards)
{
    CpuCount count(4);
    auto throwing = [](unsigned index, unsigned, void*) {
        if (index == 2)
            throw std::runtime_error("row 2 failed");
    };
    try {
        // The constructor waits for the workers, so the exception thrown on one of them comes out
        // here, on the starting thread.
        ParallelJob job(throwing, nullptr);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("row 2 failed", e.what());
    }
    Calls calls;
    // If the failed job had kept its slot, this one would wait forever; four calls show that the
    // pool works again.
    ParallelJob next(&record, &calls);
    EXPECT_EQ(4u, calls.seen.size());
    // On the direct path the exception passes straight through.
    CpuCount one(1);
    EXPECT_THROW(ParallelJob([](unsigned, unsigned, void*) { throw std::logic_error("direct"); }, nullptr),
                 std::logic_error);
}
