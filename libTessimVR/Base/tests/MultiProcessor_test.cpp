/*
 * Checks how QnMultiProcessor divides rows among workers, orders its hooks over the passes, stops
 * on interruption and reports failures from worker threads. Test processors override the hooks and
 * record what happened, and assertions are made after process() returns. The setup, pass and
 * result hooks run on the calling thread, while execute runs on the workers unless the run is
 * single-threaded or nested. Failure tests look both at the exception that reaches the caller and
 * at the shared ExceptionStack, which therefore has to be empty at the start.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ThreadTestSupport.h"
#include <libTessimVR/Base/qnLibraryException.h>
#include <libTessimVR/Base/qnExceptionStack.h>
#include <libTessimVR/Base/qnMultiProcessor.h>

using namespace Quennel::Exceptions;

namespace {

// Records what ran, on which thread and with which worker index.
class RecordingProcessor : public QnMultiProcessor {
public:
    void setup() override { log += "S"; }
    void beginPass() override { log += "B" + std::to_string(getCurrentPass()); }
    void execute() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++executions;
        indices.insert(getThreadIndex());
        threads.insert(std::this_thread::get_id());
        counts.insert(getNumThreads());
        int y0 = 0, y1 = rows;
        // Narrows the full range to this worker's rows. An overlap between workers would show up
        // as a count above the number of passes, a gap as one below it.
        splitRangeForThread(y0, y1);
        for (int y = y0; y < y1; ++y)
            ++covered[static_cast<std::size_t>(y)];
    }
    void endPass() override { log += "E" + std::to_string(getCurrentPass()); }
    void result() override { log += "R"; }

    std::string log;
    std::mutex mutex;
    int executions = 0;
    std::set<int> indices;
    std::set<std::thread::id> threads;
    std::set<int> counts;
    int rows = 10;
    std::vector<int> covered = std::vector<int>(10, 0);
};

// Worker 0 throws what the test asks for; the others work normally.
class ThrowingProcessor : public QnMultiProcessor {
public:
    enum What { kLibraryOutOfMemory, kBadAlloc, kInt, kRuntimeError, kBadValue };
    explicit ThrowingProcessor(What what) : what_(what) {}
    void execute() override
    {
        // Counted before the throw, so the failing worker is included in the total. The counter is
        // atomic because workers raise it at the same time.
        ++executions;
        if (!armed || getThreadIndex() != 0)
            return;
        switch (what_) {
        case kLibraryOutOfMemory:
            throw OutOfMemory(QN_THROW_SITE("worker"), 640, "Image allocation");
        case kBadAlloc:
            throw std::bad_alloc();
        case kInt:
            throw 7;
        case kRuntimeError:
            throw std::runtime_error("row");
        case kBadValue:
            throw BadValue(QN_THROW_SITE("worker"), "row");
        }
    }
    std::atomic<int> executions{0};
    bool armed = true;

private:
    What what_;
};

struct Share {
    int start, end;
};

// Computes the split for each worker index without starting a thread. The final argument of
// splitRange switches splitting on; with false the range stays whole.
std::vector<Share> shares(int length, int count)
{
    std::vector<Share> out;
    for (int i = 0; i < count; ++i) {
        Share s{0, length};
        QnMultiProcessor::splitRange(s.start, s.end, i, count, true);
        out.push_back(s);
    }
    return out;
}

// Clears the exception stack on both sides of a test, so records neither arrive from an earlier
// test nor leak into a later one. The worker count of 4 holds for the fixture's lifetime.
class LibMultiProcessorFailures : public ::testing::Test {
protected:
    void SetUp() override { ExceptionStack::clear(); }
    void TearDown() override { ExceptionStack::clear(); }
    ScopedWorkers workers{4};
};

} // namespace

TEST(LibRowSplit, ContiguousSharesCoverTheRangeOnce)
{
    // A share is length/count rounded up, with both ends held within the range. For 10 rows and 4
    // workers it is 3, which leaves worker 3 only row 9; for 5 rows it is 2, so worker 3 gets the
    // empty range 5 to 5.
    struct Case {
        int length, count;
        std::vector<std::pair<int, int>> expected;
    } cases[] = {
        {10, 4, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
        {5, 4, {{0, 2}, {2, 4}, {4, 5}, {5, 5}}},
        {0, 3, {{0, 0}, {0, 0}, {0, 0}}},
        {2, 4, {{0, 1}, {1, 2}, {2, 2}, {2, 2}}},
        {7, 1, {{0, 7}}},
    };
    for (const Case& c : cases) {
        const auto got = shares(c.length, c.count);
        for (int i = 0; i < c.count; ++i) {
            EXPECT_EQ(got[i].start, c.expected[i].first) << c.length << "/" << c.count << " worker " << i;
            EXPECT_EQ(got[i].end, c.expected[i].second) << c.length << "/" << c.count << " worker " << i;
        }
    }
}

TEST(LibRowSplit, OffsetNegativeAndUnsplitRanges)
{
    // The share comes from the length, 10, and is then moved by the start: worker 1 gets 100+3 to
    // 100+6.
    int s = 100, e = 110;
    QnMultiProcessor::splitRange(s, e, 1, 4, true);
    EXPECT_EQ(s, 103);
    EXPECT_EQ(e, 106);
    for (int i = 0; i < 4; ++i) {
        // Only emptiness is required here, not particular bounds, since a loop from start to end
        // does nothing once start has reached end.
        int a = 10, b = 5;
        QnMultiProcessor::splitRange(a, b, i, 4, true);
        EXPECT_GE(a, b) << "negative length gives an empty share";
    }
    // Each row holds a worker index, a worker count and the split flag. A negative index, a count
    // of zero or below, or a cleared flag leaves the caller's range as it was.
    const int untouched[][3] = {{-1, 4, 1}, {0, 0, 1}, {0, -2, 1}, {1, 4, 0}};
    for (const auto& u : untouched) {
        int a = 0, b = 10;
        QnMultiProcessor::splitRange(a, b, u[0], u[1], u[2] != 0);
        EXPECT_EQ(a, 0);
        EXPECT_EQ(b, 10);
    }
    RecordingProcessor outsideRun; // not forked: the member form keeps the whole range
    int a = 0, b = 10;
    outsideRun.splitRange(a, b, 2, 4);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 10);
}

TEST(LibMultiProcessor, HooksRunInOrderOverEveryPass)
{
    ScopedWorkers workers(4);
    RecordingProcessor p;
    p.setNumPasses(2);
    p.process();
    EXPECT_EQ(p.log, "SB0E0B1E1R");
    // Two passes on four workers give eight calls, none of them on the calling thread.
    EXPECT_EQ(p.executions, 8);
    EXPECT_EQ(p.indices, (std::set<int>{0, 1, 2, 3}));
    EXPECT_EQ(p.threads.count(std::this_thread::get_id()), 0u);
    EXPECT_EQ(p.counts, (std::set<int>{4}));
    EXPECT_EQ(p.covered, std::vector<int>(10, 2)) << "each pass covers every row once";
}

TEST(LibMultiProcessor, HooksOnTheCallingThreadGetTheWholeRange)
{
    ScopedWorkers workers(4);
    // The overriding hooks record ranges instead of writing the log, while execute is inherited,
    // so one run shows both behaviours: whole range in the hooks, split range in the workers.
    struct SplitInHooks : RecordingProcessor {
        void record(const char* hook)
        {
            int y0 = 0, y1 = 10;
            splitRangeForThread(y0, y1);
            ranges.push_back(std::string(hook) + ":" + std::to_string(y0) + "-" + std::to_string(y1));
        }
        void setup() override { record("setup"); }
        void beginPass() override { record("begin"); }
        void endPass() override { record("end"); }
        void result() override { record("result"); }
        std::vector<std::string> ranges;
    } p;
    p.process();
    EXPECT_EQ(p.ranges, (std::vector<std::string>{"setup:0-10", "begin:0-10", "end:0-10", "result:0-10"}));
    EXPECT_EQ(p.covered, std::vector<int>(10, 1)) << "inside execute the workers still split";
    EXPECT_EQ(p.counts, (std::set<int>{4}));
}

TEST(LibMultiProcessor, NoPassesStillRunsSetupAndResult)
{
    // A pass count of zero or below skips the pass loop but not the hooks around it.
    for (int passes : {0, -2}) {
        RecordingProcessor p;
        p.setNumPasses(passes);
        p.process();
        EXPECT_EQ(p.log, "SR");
        EXPECT_EQ(p.executions, 0);
    }
}

TEST(LibMultiProcessor, SingleThreadedObjectRunsOnTheCallingThread)
{
    ScopedWorkers workers(4);
    RecordingProcessor p;
    // With threading off, execute runs once per pass as worker 0 of 1, so the split hands it all
    // ten rows.
    p.setMultiThreaded(false);
    p.setNumPasses(2);
    p.process();
    EXPECT_EQ(p.executions, 2);
    EXPECT_EQ(p.threads, (std::set<std::thread::id>{std::this_thread::get_id()}));
    EXPECT_EQ(p.counts, (std::set<int>{1}));
    EXPECT_EQ(p.indices, (std::set<int>{0}));
    EXPECT_EQ(p.covered, std::vector<int>(10, 2));
}

TEST(LibMultiProcessor, InterruptionStopsBetweenSteps)
{
    // The poll is first nonzero at the test after beginPass of pass 1 (the fifth poll).
    struct Counter {
        int polls = 0;
    } counter;
    QnInterruptHook hook;
    hook.userData = &counter;
    hook.poll = [](void* data, int*) { return ++static_cast<Counter*>(data)->polls >= 5 ? 1 : 0; };
    RecordingProcessor p;
    p.setInterruptHook(&hook);
    p.setNumPasses(3);
    EXPECT_NO_THROW(p.process());
    // The stop skips execute and endPass of pass 1 and the whole of pass 2. The result hook still
    // runs and process() returns normally, so result must cope with incomplete work.
    EXPECT_EQ(p.log, "SB0E0B1R");
    EXPECT_EQ(p.covered, std::vector<int>(10, 1)) << "only pass 0 executed";
    EXPECT_EQ(counter.polls, 5) << "a set flag is not polled again";
    EXPECT_EQ(hook.interrupted, 1);
}

TEST(LibMultiProcessor, HookWithoutPollNeverInterrupts)
{
    QnInterruptHook hook;
    RecordingProcessor p;
    p.setInterruptHook(&hook);
    p.process();
    EXPECT_EQ(p.log, "SB0E0R");
    // Setting the flag by hand has the effect of an earlier stop: no pass begins, though setup and
    // result still run. The flag belongs to the hook and process() does not clear it.
    hook.interrupted = 1;
    p.log.clear();
    p.process();
    EXPECT_EQ(p.log, "SR");
}

TEST(LibMultiProcessor, NestedRunFromAWorkerGoesInline)
{
    ScopedWorkers workers(4);
    struct Outer : QnMultiProcessor {
        void execute() override
        {
            // Each worker has its own inner processor, so inner runs share nothing. The outer lock
            // is taken only after the inner run, to merge its records, and does not serialise the
            // runs themselves.
            RecordingProcessor inner;
            inner.process();
            std::lock_guard<std::mutex> lock(mutex);
            innerExecutions += inner.executions;
            innerCounts.insert(inner.counts.begin(), inner.counts.end());
            innerIndices.insert(inner.indices.begin(), inner.indices.end());
            // The flag can only go from true to false, so one inner run that strayed to another
            // thread is enough to fail the check.
            innerOnOwnThread = innerOnOwnThread && inner.threads.count(std::this_thread::get_id()) == 1;
        }
        std::mutex mutex;
        int innerExecutions = 0;
        std::set<int> innerCounts, innerIndices;
        bool innerOnOwnThread = true;
    } outer;
    outer.process();
    EXPECT_EQ(outer.innerExecutions, 4) << "one inline run per worker";
    EXPECT_EQ(outer.innerCounts, (std::set<int>{1}));
    EXPECT_EQ(outer.innerIndices, (std::set<int>{0}));
    EXPECT_TRUE(outer.innerOnOwnThread);
}

TEST_F(LibMultiProcessorFailures, LibraryOutOfMemoryIsRaisedAsOutOfMemory)
{
    ThrowingProcessor p(ThrowingProcessor::kLibraryOutOfMemory);
    try {
        p.process();
        FAIL() << "no exception";
    } catch (OutOfMemory& e) {
        // The exception that reaches the caller is a new one raised by the threader, without
        // arguments. The byte count and the worker's source file survive only in the first record
        // on the stack.
        EXPECT_EQ(e.peekErrorRecord().getArgumentCount(), 0);
        EXPECT_STREQ(e.peekErrorRecord().getSourceFile(), "TessimCore/Thread/src/qnMultiThreader");
    }
    EXPECT_EQ(p.executions.load(), 4) << "the other workers ran to their end";
    const auto stack = ExceptionStack::snapshot().at(0);
    ASSERT_EQ(stack.size(), 2u);
    EXPECT_STREQ(stack.at(0).getTypeName(), "OutOfMemory");
    EXPECT_EQ(stack.at(0).getMessage(), "'Image allocation' failed to allocate 640 bytes");
    EXPECT_STREQ(stack.at(0).getSourceFile(), "worker");
    EXPECT_STREQ(stack.at(1).getSourceFile(), "TessimCore/Thread/src/qnMultiThreader");
}

TEST_F(LibMultiProcessorFailures, BadAllocBecomesOutOfMemory)
{
    ThrowingProcessor p(ThrowingProcessor::kBadAlloc);
    try {
        p.process();
        FAIL() << "no exception";
    } catch (OutOfMemory& e) {
        // The caller sees the plain message, while the record on the stack names the cause. A
        // handler that needs the origin has to read the stack.
        EXPECT_EQ(e.getMessage(), "Failed to allocate memory");
    }
    const ErrorRecord top = ExceptionStack::top();
    EXPECT_STREQ(top.getTypeName(), "OutOfMemory");
    EXPECT_EQ(top.getMessage(), "Failed to allocate 'caught std::bad_alloc' bytes");
}

TEST_F(LibMultiProcessorFailures, ForeignExceptionBecomesThreadFailed)
{
    // A thrown int and a standard exception are reported alike: the text "row" does not appear in
    // the message, and the record's argument is "unknown".
    for (ThrowingProcessor::What what : {ThrowingProcessor::kInt, ThrowingProcessor::kRuntimeError}) {
        ThrowingProcessor p(what);
        try {
            p.process();
            FAIL() << "no exception";
        } catch (Thread::ThreadFailed& e) {
            EXPECT_EQ(e.getMessage(), "'thread failed' failed");
        }
        const ErrorRecord top = ExceptionStack::top();
        EXPECT_STREQ(top.getTypeName(), "ThreadFailed");
        EXPECT_STREQ(top.getArguments().at(0).getText(), "unknown");
    }
}

TEST_F(LibMultiProcessorFailures, LibraryExceptionBecomesThreadFailedAndTheObjectStaysUsable)
{
    ThrowingProcessor p(ThrowingProcessor::kBadValue);
    EXPECT_THROW(p.process(), Thread::ThreadFailed);
    // The caller catches ThreadFailed, yet the top record still names the worker's own exception
    // type. Failure code and forked state are back to their idle values even though process() left
    // by an exception.
    EXPECT_STREQ(ExceptionStack::top().getTypeName(), "BadValue");
    EXPECT_EQ(p.getFailureCode(), 0);
    EXPECT_FALSE(p.isForked());
    p.armed = false;
    p.executions = 0;
    EXPECT_NO_THROW(p.process()) << "the next run starts without the old failure";
    EXPECT_EQ(p.executions.load(), 4);
}

TEST_F(LibMultiProcessorFailures, FailureLeftByAHookIsRaisedAfterEndPass)
{
    struct Leaves : QnMultiProcessor {
        void execute() override {}
        void endPass() override
        {
            ++ends;
            // The hook leaves a code instead of throwing. One call of endPass out of three passes
            // shows that the code is examined after each pass, and it is cleared once it has been
            // raised.
            setFailureCode(kOutOfMemory);
        }
        int ends = 0;
    } p;
    p.setNumPasses(3);
    EXPECT_THROW(p.process(), OutOfMemory);
    EXPECT_EQ(p.ends, 1);
    EXPECT_EQ(p.getFailureCode(), 0);
}
