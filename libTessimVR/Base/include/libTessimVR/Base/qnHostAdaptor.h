#pragma once
// What the shared library takes from its host: its memory comes from the host allocator and
// its parallel work runs on the host's threads. Defined by the host adaptor
// (libTessimVR/HostAdaptor), which alone includes the host SDK.

#include <string>

namespace Quennel {
namespace Diagnostics {

// Library progress and diagnostic text, as it comes, into the host's diagnostic channel.
void toHost(const std::string& text);

} // namespace Diagnostics

namespace Memory {

// A block of host memory; a null result is the caller's to handle. Host exhaustion
// (std::bad_alloc) becomes the library's OutOfMemory. Negative counts are sign-extended
// and so fail as exhaustion.
void* allocate(int bytes);
void deallocate(void* block);
// a * b > 2^26 without overflow.
bool productExceedsLimit(unsigned a, unsigned b);

} // namespace Memory

namespace Thread {

// Worker count of parallel runs: the host's CPU count at load, at least 1.
int getWorkerCount();
// 1 for n <= 0, else min(n, CPU count).
void setWorkerCount(int n);
int getHardwareWorkerCount();
// True on a host thread started by runOnWorkers for the run in progress.
bool isWorkerThread();
// The calling worker's index, 0 on any other thread.
int getWorkerIndex();
// Runs fn(data) once on each of getWorkerCount() host threads and returns when all have
// finished. One run at a time in the process; a run asked for from one of its own workers
// goes inline. A failure to start or wait for the threads throws (OutOfMemory when the host
// ran out of memory, else Exceptions::Thread::ThreadFailed); an exception escaping fn on a
// worker is rethrown here after all workers finished.
void runOnWorkers(void (*fn)(void*), void* data);

namespace detail {
// The host thread calls the adaptor makes; tests replace them to provoke failures.
struct HostThreads {
    void (*spawn)(void (*entry)(unsigned index, unsigned count, void* data), unsigned count, void* data);
    void (*wait)(void* data);
};
HostThreads getHostThreads();
void setHostThreads(const HostThreads& threads);
void restoreHostThreads();
} // namespace detail

} // namespace Thread
} // namespace Quennel
