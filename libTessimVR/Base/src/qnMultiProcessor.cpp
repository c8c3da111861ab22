#include <libTessimVR/Base/qnMultiProcessor.h>

#include <algorithm>
#include <cstdint>

namespace {
const char* const kThisFile = "TessimCore/Thread/src/qnMultiProcessor";
}

QnMultiProcessor::QnMultiProcessor() : Quennel::Thread::Forker<QnMultiProcessor>(this) {}

void QnMultiProcessor::process()
{
    setup();
    run();
    result();
}

void QnMultiProcessor::run()
{
    for (currentPass_ = 0; currentPass_ < numPasses_; ++currentPass_)
        runPass();
}

void QnMultiProcessor::runPass()
{
    if (isInterrupted())
        return;
    beginPass();
    if (isInterrupted())
        return;
    if (isMultiThreaded())
        Forker<QnMultiProcessor>::run(&QnMultiProcessor::executeOnWorker);
    else
        execute();
    if (isInterrupted())
        return;
    endPass();
    // Work that a hook dispatched itself may have left a failure behind.
    raiseFailure(kThisFile);
}

// Splits only while the pass runs on the workers: a hook on the calling thread (setup,
// beginPass, endPass, result) would otherwise get worker 0's share and miss the other rows.
void QnMultiProcessor::splitRangeForThread(int& start, int& end) const
{
    splitRange(start, end, getThreadIndex(), getNumThreads(), isForked());
}

void QnMultiProcessor::splitRange(int& start, int& end, int index, int count) const
{
    splitRange(start, end, index, count, isForked());
}

void QnMultiProcessor::splitRange(int& start, int& end, int index, int count, bool split)
{
    if (!split || index < 0 || count <= 0)
        return;
    // 64-bit so that ranges near the int limits cannot overflow.
    const std::int64_t length = static_cast<std::int64_t>(end) - start;
    const std::int64_t chunk = (count + length - 1) / count;
    const std::int64_t first = std::min(index * chunk, length);
    const std::int64_t stop = std::min(index * chunk + chunk, length);
    const int oldStart = start;
    start = static_cast<int>(oldStart + first);
    if (index != count - 1)
        end = static_cast<int>(oldStart + stop);
}
