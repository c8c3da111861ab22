/*
 * Runs one function on several threads at once and returns when they are done. The job is put in a
 * single shared slot under a lock, the threads are spawned with that slot as their data, and the
 * first exception of a worker is thrown again on the calling thread. The slot's address also marks
 * a thread as a worker, which is how a nested job is recognised and run in place.
 */
#include <Tracker/ParallelJob.h>

#include <Norv/Image/Lock.h>
#include <Norv/Image/Thread.h>

#include <algorithm>
#include <exception>
#include <mutex>

namespace Norv {
namespace Image {

namespace {

// Workers read function and data without a lock, so both must be set before the spawn; errorMutex
// guards only error.
struct JobSlot {
    ParallelJobFunction function = nullptr;
    void* data = nullptr;
    std::mutex errorMutex;
    std::exception_ptr error; // the first exception of a worker
};

JobSlot gSlot;
RecursiveLock gJobLock;

// Cleared on every way out of a run, so that the next job finds an empty slot.
struct SlotReset {
    ~SlotReset()
    {
        gSlot.function = nullptr;
        gSlot.data = nullptr;
        gSlot.error = nullptr;
    }
};

void run(ParallelJobFunction fn, unsigned n, void* data)
{
    if (n < 2) {
        fn(0, 1, data);
        return;
    }
    // A job inside a job would wait for the lock its starter holds: run it here, alone.
    if (isParallelJobWorker()) {
        fn(0, 1, data);
        return;
    }
    // Kept outside the block so that it outlives the slot's reset and is thrown after the lock is
    // released.
    std::exception_ptr error;
    {
        Guard<RecursiveLock> guard(gJobLock);
        // Declared after the guard, so it is destroyed first and the slot is emptied while the
        // lock is still held.
        SlotReset reset;
        gSlot.function = fn;
        gSlot.data = data;
        gSlot.error = nullptr;
        bool spawned = false;
        try {
            Thread::spawn(&parallelJobTrampoline, n, &gSlot);
            spawned = true;
        } catch (...) {
        }
        if (spawned) {
            try {
                Thread::wait(&gSlot);
            } catch (...) {
            }
        }
        error = gSlot.error;
    }
    if (error)
        std::rethrow_exception(error);
}

} // namespace

ParallelJob::ParallelJob(ParallelJobFunction fn, void* data)
{
    run(fn, static_cast<unsigned>(std::max(1, Thread::numCPUs)), data);
}

void runParallelJob(ParallelJobFunction fn, unsigned count, void* data)
{
    if (count < 2) {
        fn(0, 1, data);
        return;
    }
    // The count only caps the threads: 8 processors and a count of 3 give 3.
    run(fn, std::min(static_cast<unsigned>(std::max(1, Thread::numCPUs)), count), data);
}

unsigned parallelJobThreadsFor(long work, long minimumPerThread)
{
    // Rounds down, so 1000 units at 300 per thread ask for 3 threads. Less work than the minimum
    // gives 0, which runParallelJob runs on the caller alone.
    const long threads = minimumPerThread > 0 ? work / minimumPerThread : work;
    return static_cast<unsigned>(std::max(0L, std::min(threads, static_cast<long>(parallelJobThreadCount()))));
}

bool isParallelJobWorker()
{
    const Thread::ThreadInfo* info = Thread::thisThread();
    return info && info->data == &gSlot;
}

int parallelJobThreadCount() { return Thread::numCPUs < 2 ? 1 : Thread::numCPUs; }

int hostThreadCount() { return Thread::numThreads < 2 ? 1 : Thread::numThreads; }

void parallelJobTrampoline(unsigned threadIndex, unsigned threadCount, void* data)
{
    JobSlot& slot = *static_cast<JobSlot*>(data);
    try {
        slot.function(threadIndex, threadCount, slot.data);
    } catch (...) {
        // Several workers may throw at the same time; the first to take the mutex is kept and the
        // others are dropped.
        std::lock_guard<std::mutex> g(slot.errorMutex);
        if (!slot.error)
            slot.error = std::current_exception();
    }
}

} // namespace Image
} // namespace Norv
