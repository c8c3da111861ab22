/*
 * Tests the thread layer by running real jobs: what a worker learns about itself, whether all
 * indices run at once, reuse of idle threads, nested jobs, empty jobs and exceptions. The data
 * pointer given to spawn also names the job for wait, so a job's data must stay alive until wait
 * returns. The lock tests try a lock from a second thread and count under contention. The CPU
 * count is settled when the library loads, so those tests start this same program again with
 * another environment and let a ThreadChild test judge it.
 */
#include <Norv/Image/HostServices.h>
#include <Norv/Image/Lock.h>
#include <Norv/Image/Thread.h>

#include <Qir/AllowedCpus.h>
#include <Qir/Testing.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Norv::Image;

namespace {

// Shared by all workers of one job; the mutex guards both containers until wait has returned.
struct Seen {
    std::mutex mutex;
    std::vector<Thread::ThreadInfo> records;
    std::set<std::thread::id> threads;
};

void recordSelf(unsigned index, unsigned count, void* data)
{
    auto* seen = static_cast<Seen*>(data);
    const Thread::ThreadInfo* self = Thread::thisThread();
    std::lock_guard<std::mutex> lock(seen->mutex);
    // A missing record is stored as ~0u values, so the number of records still comes out right and
    // the checks fail without a null being read.
    seen->records.push_back(self ? *self : Thread::ThreadInfo{~0u, ~0u, nullptr});
    seen->threads.insert(std::this_thread::get_id());
    EXPECT_EQ(self ? self->index : ~0u, index);
    EXPECT_EQ(self ? self->count : ~0u, count);
}

} // namespace

TEST(Thread, EightWorkersEachSeeTheirIndexAndDataThroughThisThread)
{
    Seen seen;
    // &seen is both what the workers receive and what wait uses to find the job.
    Thread::spawn(recordSelf, 8, &seen);
    Thread::wait(&seen);
    ASSERT_EQ(seen.records.size(), 8u);
    std::set<unsigned> indices;
    for (const auto& r : seen.records) {
        EXPECT_EQ(r.count, 8u);
        EXPECT_EQ(r.data, &seen);
        indices.insert(r.index);
    }
    // Eight records and eight different indices together mean that each index ran exactly once.
    EXPECT_EQ(indices, (std::set<unsigned>{0, 1, 2, 3, 4, 5, 6, 7}));
    // The calling thread did not take a share of the work itself.
    EXPECT_EQ(seen.threads.count(std::this_thread::get_id()), 0u);
}

TEST(Thread, ThisThreadIsNullOutsideSpawnedThreads)
{
    EXPECT_EQ(Thread::thisThread(), nullptr);
    // Starts as a made-up non-null value that is never read through, so a null afterwards must
    // come from the call inside the thread.
    const Thread::ThreadInfo* inPlainThread = reinterpret_cast<const Thread::ThreadInfo*>(1);
    std::thread([&] { inPlainThread = Thread::thisThread(); }).join();
    EXPECT_EQ(inPlainThread, nullptr);
}

TEST(Thread, NumCPUsCanBeSetForATest)
{
    // numCPUs is a process-wide variable that other tests size their jobs by, so it is put back at
    // the end.
    const int saved = Thread::numCPUs;
    EXPECT_GE(saved, 1);
    EXPECT_GE(Thread::numThreads, 1);
    Thread::numCPUs = 3;
    EXPECT_EQ(Thread::numCPUs, 3);
    Thread::numCPUs = saved;
}

namespace {

struct Barrier {
    std::atomic<unsigned> arrived{0};
    unsigned expected = 0;
    std::atomic<bool> allMet{false};
};

// Every worker waits for all the others: only threads all running at once
// get through.
void meetAll(unsigned, unsigned count, void* data)
{
    auto* b = static_cast<Barrier*>(data);
    b->arrived++;
    // Limits the wait to five seconds: if fewer workers run at once, the test fails and does not
    // hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (b->arrived.load() < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    // arrived never goes down, so one worker seeing the full count is enough to prove that all of
    // them met.
    if (b->arrived.load() == count)
        b->allMet = true;
}

} // namespace

TEST(Thread, SpawnedThreadsRunConcurrentlyBeyondTheCpuCount)
{
    // More threads than CPUs on any machine; with 8 CPUs it is 19.
    const unsigned count = static_cast<unsigned>(Thread::numCPUs) * 2 + 3;
    Barrier b;
    b.expected = count;
    Thread::spawn(meetAll, count, &b);
    Thread::wait(&b);
    EXPECT_TRUE(b.allMet.load());
}

namespace {

// meetAll, noting the kernel's id of each thread (not reused the way a
// std::thread::id of an ended thread may be).
struct TaggedBarrier {
    Barrier barrier;
    std::mutex mutex;
    std::set<long> threads;
};

void meetAllTagged(unsigned index, unsigned count, void* data)
{
    auto* t = static_cast<TaggedBarrier*>(data);
    {
        // The lock ends with this block. Held during meetAll, it would keep the other workers from
        // arriving and the barrier would time out.
        std::lock_guard<std::mutex> lock(t->mutex);
        t->threads.insert(static_cast<long>(syscall(SYS_gettid)));
    }
    meetAll(index, count, &t->barrier);
}

} // namespace

// Threads left idle by a finished spawn serve the next ones, which still
// run every index at once, each on a thread of its own.
TEST(Thread, LaterSpawnsRunOnTheIdleThreadsOfEarlierOnes)
{
    const unsigned count = 6;
    TaggedBarrier first;
    first.barrier.expected = count;
    Thread::spawn(meetAllTagged, count, &first);
    Thread::wait(&first);
    ASSERT_TRUE(first.barrier.allMet.load());
    // The workers were all running at the same time, so six indices must have had six different
    // threads.
    ASSERT_EQ(first.threads.size(), count);
    for (int k = 0; k < 3; ++k) {
        // A new barrier for each round, because arrived is not reset.
        TaggedBarrier again;
        again.barrier.expected = count;
        Thread::spawn(meetAllTagged, count, &again);
        Thread::wait(&again);
        EXPECT_TRUE(again.barrier.allMet.load()) << k;
        // The same kernel ids again: no thread was added and none replaced.
        EXPECT_EQ(again.threads, first.threads) << k;
    }
}

namespace {

struct Nested {
    std::atomic<unsigned> innerRuns{0};
    std::atomic<unsigned> outerRuns{0};
};

void inner(unsigned, unsigned, void* data) { static_cast<Nested*>(data)->innerRuns++; }

void outer(unsigned, unsigned, void* data)
{
    auto* n = static_cast<Nested*>(data);
    // Each outer worker runs its own job and waits for it, as a render thread
    // running a parallel job does.
    struct Local {
        Nested* n;
    } local{n};
    // The address of local differs for each outer worker, so each one waits for its own four.
    // Passing n would give all six inner jobs the same name. The lambda captures nothing, as it
    // must to convert to a plain function pointer.
    Thread::spawn([](unsigned i, unsigned c, void* d) { inner(i, c, static_cast<Local*>(d)->n); }, 4, &local);
    // local lives on this stack frame, so the inner workers have to be finished before the
    // function returns.
    Thread::wait(&local);
    n->outerRuns++;
}

} // namespace

TEST(Thread, WorkersMaySpawnAndWaitThemselves)
{
    Nested n;
    Thread::spawn(outer, 6, &n);
    Thread::wait(&n);
    EXPECT_EQ(n.outerRuns.load(), 6u);
    // Six outer workers with four inner ones each: 6 * 4 = 24.
    EXPECT_EQ(n.innerRuns.load(), 24u);
}

namespace {

void countRun(unsigned, unsigned, void* data) { static_cast<std::atomic<unsigned>*>(data)->fetch_add(1); }

} // namespace

// A wait that blocked on data nothing was spawned with would hang here (the test's
// time-out ends it); an empty job must run nothing and leave nothing a later wait
// on the same data would block on.
TEST(Thread, WaitReturnsAtOnceForUnknownDataAndSpawnOfNothingDoesNothing)
{
    std::atomic<unsigned> runs{0};
    Thread::wait(&runs);
    Thread::spawn(countRun, 0, &runs);
    Thread::wait(&runs);
    EXPECT_EQ(runs.load(), 0u);
    // A null function counts as an empty job too, even with a count of 3.
    Thread::spawn(nullptr, 3, &runs);
    Thread::wait(&runs);
    EXPECT_EQ(runs.load(), 0u);
    // After the empty jobs the same data pointer still works for a real one.
    Thread::spawn(countRun, 2, &runs);
    Thread::wait(&runs);
    EXPECT_EQ(runs.load(), 2u);
}

namespace {

void throwing(unsigned index, unsigned, void* data)
{
    // Counted before the throw, so the failing worker is included and the total is 3.
    static_cast<std::atomic<unsigned>*>(data)->fetch_add(1);
    if (index == 1)
        throw std::runtime_error("worker failure");
}

} // namespace

TEST(Thread, AnExceptionInAWorkerDoesNotEndTheProcessOrTheWait)
{
    std::atomic<unsigned> runs{0};
    Thread::spawn(throwing, 3, &runs);
    Thread::wait(&runs);
    EXPECT_EQ(runs.load(), 3u);
}

TEST(Lock, TrylockFailsWhileAnotherThreadHoldsTheLock)
{
    Lock lock;
    {
        Guard<Lock> guard(lock);
        // Starts true, so the false below can come only from trylock.
        bool got = true;
        std::thread([&] { got = lock.trylock(); }).join();
        EXPECT_FALSE(got);
    }
    // The guard's block has ended, and with it the hold on the lock.
    EXPECT_TRUE(lock.trylock());
    lock.unlock();
}

TEST(Lock, RecursiveLockMayBeTakenAgainByItsOwner)
{
    RecursiveLock lock;
    lock.lock();
    EXPECT_TRUE(lock.trylock());
    bool other = true;
    std::thread([&] { other = lock.trylock(); }).join();
    EXPECT_FALSE(other);
    // One unlock for lock and one for the successful trylock; the other thread gets in after both.
    lock.unlock();
    lock.unlock();
    std::thread([&] {
        other = lock.trylock();
        if (other)
            lock.unlock();
    }).join();
    EXPECT_TRUE(other);
}

TEST(Lock, GuardSerialisesWorkers)
{
    struct Shared {
        Lock lock;
        long total = 0;
    } shared;
    Thread::spawn(
        [](unsigned, unsigned, void* d) {
            auto* s = static_cast<Shared*>(d);
            // 8 workers times 10000 rounds make 80000. total is a plain long, so without the guard
            // additions from different threads could be lost.
            for (int i = 0; i < 10000; ++i) {
                Guard g(s->lock);
                ++s->total;
            }
        },
        8, &shared);
    Thread::wait(&shared);
    EXPECT_EQ(shared.total, 80000);
}

// Runs in a child process started by the test below, which sets the
// environment before the library loads.
TEST(ThreadChild, NumCPUsMatchesTheExpectedValue)
{
    // The parent test sets this variable; in an ordinary run it is absent and the test is skipped.
    const char* expected = std::getenv("NORV_EXPECT_CPUS");
    if (!expected)
        GTEST_SKIP() << "only meaningful in the child process";
    EXPECT_EQ(Thread::numCPUs, std::atoi(expected));
    EXPECT_EQ(Thread::numThreads, Thread::numCPUs);
    // The framework's pool and the host's render threads follow.
    EXPECT_EQ(QirTesting::cpuThreads(), std::atoi(expected));
    EXPECT_EQ(renderThreads(), std::atoi(expected));
}

TEST(Thread, NumCPUsComesFromTheEnvironmentAtLoad)
{
    // The count expected when the variable holds no usable number.
    const int hardware = Qir::allowedCpuCount();
    struct Case {
        const char* env;
        int expected;
    };
    // /proc/self/exe inside the shell would name the shell.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // Zero, a negative number and a number with trailing characters all fall back to the allowed
    // CPUs; "4x" is not read as 4.
    const Case cases[] = {{"5", 5}, {"1", 1}, {"0", hardware}, {"-3", hardware}, {"4x", hardware}};
    for (const Case& c : cases) {
        // The filter keeps the child to the ThreadChild tests, so it does not start children of
        // its own.
        const std::string command = std::string("AMBREL_NUM_CPUS='") + c.env +
                                    "' NORV_EXPECT_CPUS=" + std::to_string(c.expected) + " '" + self +
                                    "' --gtest_filter=ThreadChild.* > /dev/null 2>&1";
        // The child's exit status is the verdict: 0 means its checks passed.
        EXPECT_EQ(std::system(command.c_str()), 0) << "AMBREL_NUM_CPUS=" << c.env;
    }
}

// Under taskset the count is the CPUs allowed, not the machine's, unless
// AMBREL_NUM_CPUS says otherwise.
TEST(Thread, NumCPUsFollowsTheAffinityMask)
{
    cpu_set_t mine;
    CPU_ZERO(&mine);
    ASSERT_EQ(sched_getaffinity(0, sizeof(mine), &mine), 0);
    std::string two;
    // Collects the first two CPUs this process may use, as a list for taskset: allowed CPUs 2, 5
    // and 7 give "2,5".
    for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c)
        if (CPU_ISSET(c, &mine))
            two += (n++ ? "," : "") + std::to_string(c);
    if (CPU_COUNT(&mine) < 2 || std::system("command -v taskset > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs taskset and two allowed CPUs";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string run = " taskset -c " + two + " '" + self + "' --gtest_filter=ThreadChild.* > /dev/null 2>&1";
    // The variables are removed with env -u, so a setting inherited from the caller cannot decide
    // the count in place of the mask.
    EXPECT_EQ(std::system(("env -u AMBREL_NUM_CPUS -u QIR_CPU_THREADS NORV_EXPECT_CPUS=2" + run).c_str()), 0);
    // Two CPUs are allowed, yet 5 is expected: the variable wins over the mask.
    EXPECT_EQ(std::system(("env -u QIR_CPU_THREADS AMBREL_NUM_CPUS=5 NORV_EXPECT_CPUS=5" + run).c_str()), 0);
}
