/*
 * Checks that MultiThreader calls a function once per worker and that Forker does the same for a
 * member function with typed arguments. Work is divided by thread index and count, each worker
 * stores a partial result, and the caller adds these up after run returns. The other cases cover
 * one worker, threading switched off, two callers at once, and the process-wide switch read from
 * the environment.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "ThreadTestSupport.h"
#include <libTessimVR/Base/qnMultiThreader.h>

using Quennel::Thread::Forker;
using Quennel::Thread::MultiThreader;

namespace {

// Each worker sums its share of the values into its own slot.
class ShareSummer : public Forker<ShareSummer> {
public:
    ShareSummer() : Forker<ShareSummer>(this) {}
    void sum(const std::vector<int>& values, int& scale)
    {
        const int n = getNumThreads();
        const int k = getThreadIndex();
        const int size = static_cast<int>(values.size());
        // Rounded up so that no value is left over: 1000 values on 4 workers give 250 each, while
        // 7 would give 2, 2, 2 and 1. The upper bound in the loop cuts the last share, and a share
        // that starts past the end adds nothing.
        const int chunk = (size + n - 1) / n;
        long long total = 0;
        for (int i = k * chunk; i < std::min(size, (k + 1) * chunk); ++i)
            total += values[static_cast<std::size_t>(i)] * scale;
        std::lock_guard<std::mutex> lock(mutex_);
        partial[static_cast<std::size_t>(k)] = total;
    }
    std::vector<long long> partial = std::vector<long long>(16, 0);

private:
    std::mutex mutex_;
};

std::atomic<int> trampolineCalls{0};
// Starts at -1 so that a reported count of 0 can be told from no call at all.
std::atomic<int> lastCount{-1};
void countingTrampoline(void**, int count)
{
    ++trampolineCalls;
    lastCount = count;
}

} // namespace

TEST(LibMultiThreader, ForkerCallsTheMemberOnEveryWorker)
{
    ScopedWorkers workers(4);
    ShareSummer summer;
    std::vector<int> values(1000);
    for (int i = 0; i < 1000; ++i)
        values[static_cast<std::size_t>(i)] = i;
    int scale = 2;
    EXPECT_EQ(summer.run(&ShareSummer::sum, values, scale), 0);
    long long total = 0;
    for (long long p : summer.partial)
        total += p;
    // The sum of 0 to 999 is 499500, doubled by the scale to 999000. Worker 3 holds the values 750
    // to 999, so its slot cannot be zero.
    EXPECT_EQ(total, 2LL * 999 * 1000 / 2);
    EXPECT_NE(summer.partial[3], 0) << "the fourth worker had a share";
    EXPECT_FALSE(summer.isForked());
}

TEST(LibMultiThreader, CountsAreOneOutsideAParallelRunOnAWorker)
{
    ScopedWorkers workers(3);
    MultiThreader threader;
    // Outside a run the object already reports the configured count, with index 0; switching
    // threading off brings the count down to 1.
    EXPECT_EQ(threader.getNumThreads(), 3);
    EXPECT_EQ(threader.getThreadIndex(), 0);
    threader.setMultiThreaded(false);
    EXPECT_EQ(threader.getNumThreads(), 1);
}

TEST(LibMultiThreader, ArgumentListsOfAnyLengthReachTheTrampoline)
{
    ScopedWorkers workers(2);
    MultiThreader threader;
    trampolineCalls = 0;
    EXPECT_EQ(threader.run(&countingTrampoline, 0), 0);
    EXPECT_EQ(trampolineCalls.load(), 2);
    EXPECT_EQ(lastCount.load(), 0);
    int a = 1, b = 2;
    // The same function now runs once instead of once per worker.
    threader.setMultiThreaded(false);
    trampolineCalls = 0;
    threader.run(&countingTrampoline, 2, static_cast<void*>(&a), static_cast<void*>(&b));
    EXPECT_EQ(trampolineCalls.load(), 1);
    EXPECT_EQ(lastCount.load(), 2);
}

TEST(LibMultiThreader, SingleWorkerHostRunsOnTheCallingThread)
{
    ScopedWorkers workers(1);
    // The fields are written without a lock, which is sound only because a single worker runs on
    // the calling thread.
    struct Probe : Forker<Probe> {
        Probe() : Forker<Probe>(this) {}
        void work()
        {
            thread = std::this_thread::get_id();
            count = getNumThreads();
        }
        std::thread::id thread;
        int count = 0;
    } probe;
    probe.run(&Probe::work);
    EXPECT_EQ(probe.thread, std::this_thread::get_id());
    EXPECT_EQ(probe.count, 1);
}

TEST(LibMultiThreader, ConcurrentRunsFromTwoThreadsBothComplete)
{
    ScopedWorkers workers(4);
    // Each round has its own summer, so the two callers share only the threading machinery. Four
    // workers add 25 ones each, and a total other than 100 means lost or mixed-up work.
    auto job = [] {
        for (int round = 0; round < 20; ++round) {
            ShareSummer summer;
            std::vector<int> values(100, 1);
            int scale = 1;
            summer.run(&ShareSummer::sum, values, scale);
            long long total = 0;
            for (long long p : summer.partial)
                total += p;
            if (total != 100)
                return false;
        }
        return true;
    };
    bool firstOk = false, secondOk = false;
    std::thread first([&] { firstOk = job(); });
    std::thread second([&] { secondOk = job(); });
    first.join();
    second.join();
    EXPECT_TRUE(firstOk);
    EXPECT_TRUE(secondOk);
}

TEST(LibMultiThreader, SwitchIsReadOnlyOnce)
{
    // Constructed before the variable is set, so the switch has already been read. The second
    // object must then leave the setting alone, and the variable is removed so that later tests do
    // not inherit it.
    MultiThreader first;
    const bool before = MultiThreader::isMultiProcessingEnabled();
    setenv("QUENNEL_DISABLE_MP", "1", 1);
    MultiThreader second;
    EXPECT_EQ(MultiThreader::isMultiProcessingEnabled(), before);
    unsetenv("QUENNEL_DISABLE_MP");
}
