#include <libTessimVR/Base/qnHostAdaptor.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>

#include <Norv/Image/HostServices.h>
#include <Norv/Image/Lock.h>
#include <Norv/Image/Memory.h>
#include <Norv/Image/Thread.h>

#include <libTessimVR/Base/qnLibraryException.h>

namespace Quennel {
namespace {

const char* const kThisFile = "Support/Vantle/src/qnVantleQuennelFunctions";
const int kAllocateLine = 21; // the position this throw has always been recorded at

// The job slot: its address is the data pointer of every host thread of a run, which is
// how a worker recognises itself.
struct Job {
    void (*fn)(void*) = nullptr;
    void* data = nullptr;
    std::mutex failureMutex;
    std::exception_ptr failure; // the first exception that escaped fn on a worker
};

Job& currentWork()
{
    static Job job;
    return job;
}

Norv::Image::RecursiveLock& adaptorLock()
{
    static Norv::Image::RecursiveLock lock;
    return lock;
}

int hostCpuCount() { return std::max(Norv::Image::Thread::numCPUs, 1); }

std::atomic<int>& workerCount()
{
    static std::atomic<int> count{hostCpuCount()};
    return count;
}

const Quennel::Thread::detail::HostThreads kNorvThreads = {&Norv::Image::Thread::spawn, &Norv::Image::Thread::wait};

Quennel::Thread::detail::HostThreads& hostThreads()
{
    static Quennel::Thread::detail::HostThreads threads = kNorvThreads;
    return threads;
}

// Built when the library loads, before any plug-in runs parallel work.
struct LoadTimeSetup {
    LoadTimeSetup()
    {
        currentWork();
        adaptorLock();
        workerCount();
    }
} loadTimeSetup;

void workerEntry(unsigned, unsigned, void* slot)
{
    Job* job = static_cast<Job*>(slot);
    try {
        job->fn(job->data);
    } catch (...) {
        std::lock_guard<std::mutex> lock(job->failureMutex);
        if (!job->failure)
            job->failure = std::current_exception();
    }
}

// Spawn or wait failed: the run is incomplete and must not look like a success.
[[noreturn]] void throwPoolFailure(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        throw Exceptions::OutOfMemory(QN_THROW_SITE(kThisFile));
    } catch (const Exceptions::ExceptionI&) {
        throw;
    } catch (...) {
        throw Exceptions::Thread::ThreadFailed(QN_THROW_SITE(kThisFile), "thread failed");
    }
}

} // namespace

namespace Memory {

void* allocate(int bytes)
{
    try {
        return Norv::Image::Memory::allocate_void(static_cast<std::size_t>(static_cast<std::int64_t>(bytes)));
    } catch (const std::bad_alloc&) {
        throw Exceptions::OutOfMemory("unknown()", kThisFile, kAllocateLine);
    }
}

void deallocate(void* block) { Norv::Image::Memory::deallocate_void(block, 0); }

bool productExceedsLimit(unsigned a, unsigned b)
{
    const unsigned limit = 67108864u;
    return (a != 0 && b > limit / a) || (b != 0 && a > limit / b);
}

} // namespace Memory

namespace Thread {

int getHardwareWorkerCount() { return hostCpuCount(); }

// Never more than the threads a run starts, so every share of the work has a worker.
int getWorkerCount() { return std::min(workerCount().load(), hostCpuCount()); }

void setWorkerCount(int n)
{
    std::lock_guard<std::recursive_mutex> lock(adaptorLock().mutex());
    workerCount() = n <= 0 ? 1 : std::min(n, hostCpuCount());
}

bool isWorkerThread()
{
    const Norv::Image::Thread::ThreadInfo* info = Norv::Image::Thread::thisThread();
    return info && info->data == &currentWork();
}

int getWorkerIndex() { return isWorkerThread() ? static_cast<int>(Norv::Image::Thread::thisThread()->index) : 0; }

void runOnWorkers(void (*fn)(void*), void* data)
{
    const int count = getWorkerCount();
    // A nested run from one of our own workers would wait for itself: it runs inline.
    if (count < 2 || isWorkerThread()) {
        fn(data);
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(adaptorLock().mutex());
    Job& job = currentWork();
    job.fn = fn;
    job.data = data;
    job.failure = nullptr;
    const detail::HostThreads threads = hostThreads();

    std::exception_ptr poolFailure;
    try {
        threads.spawn(&workerEntry, static_cast<unsigned>(count), &job);
    } catch (...) {
        poolFailure = std::current_exception();
    }
    // Threads that did start use the caller's data: wait for them whatever happened.
    try {
        threads.wait(&job);
    } catch (...) {
        if (!poolFailure)
            poolFailure = std::current_exception();
    }
    const std::exception_ptr workerFailure = job.failure;
    job.fn = nullptr;
    job.data = nullptr;
    job.failure = nullptr;

    if (poolFailure)
        throwPoolFailure(poolFailure);
    if (workerFailure)
        std::rethrow_exception(workerFailure);
}

namespace detail {
HostThreads getHostThreads() { return hostThreads(); }
void setHostThreads(const HostThreads& threads) { hostThreads() = threads; }
void restoreHostThreads() { hostThreads() = kNorvThreads; }
} // namespace detail

} // namespace Thread
} // namespace Quennel

void Quennel::Diagnostics::toHost(const std::string& text) { Norv::Image::hostServices().diagnostic(text); }
