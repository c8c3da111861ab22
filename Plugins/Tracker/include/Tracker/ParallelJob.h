// Image work spread over the host's threads: one job at a time in the whole
// process, the job function called once per thread with (index, count, data).
// Job functions split their rows by interleaving: rows index, index + count, ...
#pragma once

namespace Norv {
namespace Image {

using ParallelJobFunction = void (*)(unsigned threadIndex, unsigned threadCount, void* data);

// Runs fn on numCPUs host threads (at least 1) and returns when every call
// has finished. With one CPU, and when started from a worker of the running
// job, fn(0, 1, data) runs on the calling thread. An exception from fn on a
// worker is rethrown here after all calls have ended.
class ParallelJob {
public:
    ParallelJob(ParallelJobFunction fn, void* data);
    ParallelJob(const ParallelJob&) = delete;
    ParallelJob& operator=(const ParallelJob&) = delete;
};

// The same with an explicit thread count: a direct call below 2, otherwise
// min(numCPUs, count) threads.
void runParallelJob(ParallelJobFunction fn, unsigned count, void* data);
// Threads worth waking for `work` units when each should get at least
// `minimumPerThread` of them (never more than numCPUs); below 2, hand the
// count to runParallelJob and the job runs on the calling thread.
unsigned parallelJobThreadsFor(long work, long minimumPerThread);
// True on a worker thread of the running job.
bool isParallelJobWorker();
int parallelJobThreadCount();
int hostThreadCount();
void parallelJobTrampoline(unsigned threadIndex, unsigned threadCount, void* data);

} // namespace Image
} // namespace Norv
