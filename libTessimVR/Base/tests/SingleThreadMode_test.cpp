// Runs in its own process: the multi-processing switch is read once per process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "ThreadTestSupport.h"
#include <libTessimVR/Base/qnLibraryException.h>
#include <libTessimVR/Base/qnMultiProcessor.h>

namespace {
// Set before any test (and so before the first multi-threader) is built.
const int disabledAtLoad = setenv("QUENNEL_DISABLE_MP", "", 1);

// Each execute call records the thread and share it sees. The fields are plain and unlocked, which
// relies on all calls running on the calling thread.
struct Probe : QnMultiProcessor {
    void execute() override
    {
        ++executions;
        threads.insert(std::this_thread::get_id());
        counts.insert(getNumThreads());
        indices.insert(getThreadIndex());
        int y0 = 0, y1 = 10;
        // With a single thread the share stays the whole range 0 to 10, so two passes add up to 20
        // rows.
        splitRangeForThread(y0, y1);
        rows += y1 - y0;
        if (fail)
            throw Quennel::Exceptions::BadValue(QN_THROW_SITE("probe"), "row");
    }
    int executions = 0;
    int rows = 0;
    bool fail = false;
    std::set<std::thread::id> threads;
    std::set<int> counts, indices;
};
} // namespace

// Four workers are set on purpose: a count of 1 and an index of 0 must then come from the
// variable, which counts even when set to an empty string.
TEST(LibSingleThreadMode, EmptyVariableKeepsAllWorkOnTheCallingThread)
{
    ASSERT_EQ(disabledAtLoad, 0);
    ScopedWorkers workers(4);
    Probe p;
    EXPECT_FALSE(Quennel::Thread::MultiThreader::isMultiProcessingEnabled());
    p.setNumPasses(2);
    p.process();
    EXPECT_EQ(p.executions, 2);
    EXPECT_EQ(p.rows, 20);
    EXPECT_EQ(p.threads, (std::set<std::thread::id>{std::this_thread::get_id()}));
    EXPECT_EQ(p.counts, (std::set<int>{1}));
    EXPECT_EQ(p.indices, (std::set<int>{0}));
}

// No worker run lies between, so the exception arrives with its own type.
TEST(LibSingleThreadMode, ExceptionsPassThroughUnchanged)
{
    ScopedWorkers workers(4);
    Probe p;
    p.fail = true;
    EXPECT_THROW(p.process(), Quennel::Exceptions::BadValue);
}
