/*
 * Checks how the adaptor spreads work over the host's threads, passes failures back to the caller
 * and takes memory from the host. Most tests fix the CPU and worker counts, hand a small function
 * to runOnWorkers and then inspect what the calls recorded. Failures of the pool are produced by
 * replacing the spawn and wait functions. Those functions and the counts are global to the
 * process, so the fixture puts them back after each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>

#include <Norv/Image/Memory.h>
#include <Norv/Image/Thread.h>

#include <libTessimVR/Base/qnLibraryException.h>
#include <libTessimVR/Base/qnHostAdaptor.h>
#include <libTessimVR/Base/qnTexture.h>

namespace QT = Quennel::Thread;
using Quennel::Exceptions::OutOfMemory;
using Quennel::Exceptions::Thread::ThreadFailed;

namespace {

// Saves the CPU count before each test and restores it with the worker count afterwards, even when
// a test has failed.
class LibHostAdaptor : public ::testing::Test {
protected:
    void SetUp() override { savedCpus_ = Norv::Image::Thread::numCPUs; }
    void TearDown() override
    {
        QT::detail::restoreHostThreads();
        Norv::Image::Thread::numCPUs = savedCpus_;
        QT::setWorkerCount(savedCpus_);
    }
    static void useCpus(int n)
    {
        // The CPU count must be set first, because setWorkerCount limits its argument to it. In
        // the other order a raise from 2 to 4 would stay at 2.
        Norv::Image::Thread::numCPUs = n;
        QT::setWorkerCount(n);
    }
    int savedCpus_ = 1;
};

// Collects what the workers see. They run at the same time, so visit holds the mutex for each
// update. The flag starts true and falls to false at the first call made outside a worker.
struct Visits {
    std::mutex mutex;
    std::set<int> indices;
    std::set<std::thread::id> threads;
    int calls = 0;
    bool allWorkers = true;
};

void visit(void* data)
{
    Visits& v = *static_cast<Visits*>(data);
    std::lock_guard<std::mutex> lock(v.mutex);
    ++v.calls;
    v.indices.insert(QT::getWorkerIndex());
    v.threads.insert(std::this_thread::get_id());
    v.allWorkers = v.allWorkers && QT::isWorkerThread();
}

std::atomic<int> finishedWorkers{0};
void slowWork(void*)
{
    // The delay makes an early return visible: a caller that did not wait would find the counter
    // below the number of started workers.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ++finishedWorkers;
}

} // namespace

TEST_F(LibHostAdaptor, WorkerCountIsClampedToTheCpus)
{
    Norv::Image::Thread::numCPUs = 8;
    const int cases[][2] = {{0, 1}, {-3, 1}, {1000, 8}, {3, 3}, {8, 8}};
    for (const auto& c : cases) {
        QT::setWorkerCount(c[0]);
        EXPECT_EQ(QT::getWorkerCount(), c[1]) << c[0];
    }
    EXPECT_EQ(QT::getHardwareWorkerCount(), 8);
    // A host count of 0 is treated as 1. The worker count follows at once, because it is limited
    // again on each read.
    Norv::Image::Thread::numCPUs = 0;
    EXPECT_EQ(QT::getHardwareWorkerCount(), 1);
    EXPECT_EQ(QT::getWorkerCount(), 1);
}

TEST_F(LibHostAdaptor, RunStartsOneHostThreadPerWorker)
{
    useCpus(4);
    Visits v;
    QT::runOnWorkers(&visit, &v);
    EXPECT_EQ(v.calls, 4);
    EXPECT_EQ(v.indices, (std::set<int>{0, 1, 2, 3}));
    // The caller only waits; it takes no share of the work itself.
    EXPECT_EQ(v.threads.count(std::this_thread::get_id()), 0u);
    EXPECT_TRUE(v.allWorkers);
    EXPECT_FALSE(QT::isWorkerThread());
    EXPECT_EQ(QT::getWorkerIndex(), 0);
}

TEST_F(LibHostAdaptor, RunNeverStartsMoreThreadsThanCpus)
{
    useCpus(16);
    Norv::Image::Thread::numCPUs = 8; // the host lowered its count after the workers were set
    Visits v;
    QT::runOnWorkers(&visit, &v);
    EXPECT_EQ(v.calls, 8);
    EXPECT_EQ(v.indices, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(QT::getWorkerCount(), 8) << "shares are split by the threads that really run";
}

// Each worker waits until all four have arrived. If they ran one after another, the first would
// give up at the deadline and fewer than four would meet. The deadline also keeps a failing test
// from hanging.
TEST_F(LibHostAdaptor, WorkersRunAtTheSameTime)
{
    useCpus(4);
    struct Rendezvous {
        std::atomic<int> arrived{0};
        std::atomic<int> met{0};
    } r;
    QT::runOnWorkers(
        [](void* data) {
            Rendezvous& r = *static_cast<Rendezvous*>(data);
            ++r.arrived;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (r.arrived.load() < 4 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            if (r.arrived.load() == 4)
                ++r.met;
        },
        &r);
    EXPECT_EQ(r.met.load(), 4);
}

TEST_F(LibHostAdaptor, OneCpuRunsInlineOnTheCaller)
{
    useCpus(1);
    Visits v;
    QT::runOnWorkers(&visit, &v);
    EXPECT_EQ(v.calls, 1);
    EXPECT_EQ(v.threads, (std::set<std::thread::id>{std::this_thread::get_id()}));
    EXPECT_FALSE(v.allWorkers);
}

// A worker is recognised by the data pointer of its host thread. These threads are started with
// another pointer, so they must not count as workers although the host started them too.
TEST_F(LibHostAdaptor, OtherHostThreadsAreNoWorkers)
{
    useCpus(2);
    struct Seen {
        std::atomic<int> workers{0};
    } seen;
    Norv::Image::Thread::spawn(
        [](unsigned, unsigned, void* data) {
            if (QT::isWorkerThread())
                ++static_cast<Seen*>(data)->workers;
        },
        2, &seen);
    Norv::Image::Thread::wait(&seen);
    EXPECT_EQ(seen.workers.load(), 0);
}

// A second pool run inside a worker would wait for the very thread that starts it. Each of the
// three workers therefore calls the inner function once itself, which gives 3 and not 9.
TEST_F(LibHostAdaptor, NestedRunFromAWorkerGoesInline)
{
    useCpus(3);
    struct Nest {
        std::atomic<int> inner{0};
    } nest;
    QT::runOnWorkers([](void* data) { QT::runOnWorkers([](void* d) { ++static_cast<Nest*>(d)->inner; }, data); },
                     &nest);
    EXPECT_EQ(nest.inner.load(), 3) << "each worker ran the nested work itself";
}

// The host's own thread is not one of the adaptor's workers, so its call starts a real run with
// two workers instead of going inline.
TEST_F(LibHostAdaptor, HostRenderThreadMayStartARun)
{
    useCpus(2);
    struct Outer {
        Visits visits;
    } outer;
    Norv::Image::Thread::spawn([](unsigned, unsigned, void* data) { QT::runOnWorkers(&visit, data); }, 1,
                               &outer.visits);
    Norv::Image::Thread::wait(&outer.visits);
    EXPECT_EQ(outer.visits.calls, 2);
}

// The exception is caught on the worker, kept, and thrown again on the calling thread after the
// wait, with its type unchanged.
TEST_F(LibHostAdaptor, WorkerExceptionReachesTheCaller)
{
    useCpus(2);
    EXPECT_THROW(QT::runOnWorkers([](void*) { throw std::runtime_error("worker"); }, nullptr), std::runtime_error);
}

// An std::bad_alloc from spawn becomes OutOfMemory and other foreign exceptions become
// ThreadFailed. The wait still runs after a failed spawn, here with no threads to wait for.
TEST_F(LibHostAdaptor, SpawnFailureIsReportedNotSwallowed)
{
    useCpus(4);
    struct Case {
        void (*spawn)(void (*)(unsigned, unsigned, void*), unsigned, void*);
        bool outOfMemory;
    } cases[] = {
        {[](void (*)(unsigned, unsigned, void*), unsigned, void*) { throw std::runtime_error("no threads"); }, false},
        {[](void (*)(unsigned, unsigned, void*), unsigned, void*) { throw std::bad_alloc(); }, true},
    };
    for (const Case& c : cases) {
        QT::detail::setHostThreads({c.spawn, &Norv::Image::Thread::wait});
        Visits v;
        if (c.outOfMemory)
            EXPECT_THROW(QT::runOnWorkers(&visit, &v), OutOfMemory);
        else
            EXPECT_THROW(QT::runOnWorkers(&visit, &v), ThreadFailed);
        EXPECT_EQ(v.calls, 0);
    }
}

// Threads that did start still use the caller's data, so the error may be raised only once they
// are done. Two of the four start here, and both must have finished.
TEST_F(LibHostAdaptor, PartialSpawnIsWaitedForBeforeTheFailureIsRaised)
{
    useCpus(4);
    finishedWorkers = 0;
    QT::detail::setHostThreads({[](void (*entry)(unsigned, unsigned, void*), unsigned, void* data) {
                                    Norv::Image::Thread::spawn(entry, 2, data); // half the threads start
                                    throw std::runtime_error("refused");
                                },
                                &Norv::Image::Thread::wait});
    try {
        QT::runOnWorkers(&slowWork, nullptr);
        FAIL() << "incomplete work reported as success";
    } catch (ThreadFailed& e) {
        EXPECT_EQ(e.getMessage(), "'thread failed' failed");
    }
    EXPECT_EQ(finishedWorkers.load(), 2) << "the started workers finished before the caller went on";
}

TEST_F(LibHostAdaptor, WaitFailureIsReported)
{
    useCpus(2);
    QT::detail::setHostThreads({[](void (*entry)(unsigned, unsigned, void*), unsigned count, void* data) {
                                    Norv::Image::Thread::spawn(entry, count, data);
                                    // The threads are already joined here, so the failing wait
                                    // that follows leaves none running on the visits object.
                                    Norv::Image::Thread::wait(data);
                                },
                                [](void*) { throw std::runtime_error("lost threads"); }});
    Visits v;
    EXPECT_THROW(QT::runOnWorkers(&visit, &v), ThreadFailed);
    EXPECT_EQ(v.calls, 2);
    QT::detail::restoreHostThreads();
    Visits after;
    QT::runOnWorkers(&visit, &after);
    EXPECT_EQ(after.calls, 2) << "the adaptor stays usable";
}

TEST_F(LibHostAdaptor, AllocationComesFromTheHost)
{
    const std::size_t before = Norv::Image::Memory::liveBlocks();
    void* block = Quennel::Memory::allocate(640);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(Norv::Image::Memory::liveBlocks(), before + 1);
    Quennel::Memory::deallocate(block);
    EXPECT_EQ(Norv::Image::Memory::liveBlocks(), before);
}

// The host's std::bad_alloc is turned into an exception with a fixed function, file and line in
// its record and no arguments.
TEST_F(LibHostAdaptor, HostExhaustionBecomesOutOfMemory)
{
    Norv::Image::Memory::failAllocation(1);
    try {
        Quennel::Memory::allocate(64);
        FAIL() << "no exception";
    } catch (OutOfMemory& e) {
        const auto& record = e.peekErrorRecord();
        EXPECT_EQ(record.getArgumentCount(), 0);
        EXPECT_STREQ(record.getFunction(), "unknown()");
        EXPECT_STREQ(record.getSourceFile(), "Support/Vantle/src/qnVantleQuennelFunctions");
        EXPECT_EQ(record.getLine(), 21);
    }
    Norv::Image::Memory::failAllocation(0);
    // Converted to an unsigned size, -1 becomes the largest possible request, which the host
    // cannot meet.
    EXPECT_THROW(Quennel::Memory::allocate(-1), OutOfMemory) << "a negative count is sign-extended";
}

// The limit is 8192 * 8192 = 67108864, and reaching it exactly is allowed. The check divides
// rather than multiplies, because 65536 * 65536 would wrap to 0 in 32 bits and seem to fit. A zero
// factor never exceeds the limit.
TEST(LibHostAdaptorLimits, ProductExceedsLimit)
{
    const unsigned cases[][3] = {{8192, 8192, 0},     {8193, 8192, 1},  {0, 4000000000u, 0},
                                 {4000000000u, 0, 0}, {1, 67108865, 1}, {65536, 65536, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(Quennel::Memory::productExceedsLimit(c[0], c[1]), c[2] != 0) << c[0] << " x " << c[1];
}

TEST(LibHostAdaptorLimits, TextureNotifierBaseAnswersNothing)
{
    QnTexNotifier notifier;
    EXPECT_FALSE(notifier.notifyDetach());
    EXPECT_EQ(notifier.notifyPixels(), nullptr);
}
