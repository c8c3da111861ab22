/*
 * Checks who a reader/writer lock lets in and in what order, then how progress fractions are
 * mapped onto a range and sent to a sink. In the lock tests a thread raises an atomic flag, the
 * test spins on it in waitFor and, where the thread should be blocked, sleeps in settle before
 * looking. Positive results are read after join. The progress tests run on one thread with a sink
 * that remembers the last value.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <libTessimVR/Base/qnProgressible.h>
#include <libTessimVR/Base/qnRWMutex.h>

using Quennel::Thread::QnRWMutex;
using Quennel::Thread::QnRWMutexReadLocker;
using Quennel::Thread::QnRWMutexWriteLocker;

namespace {
// Has no timeout, so a thread that fails to raise its flag hangs the test.
void waitFor(const std::atomic<bool>& flag)
{
    while (!flag.load())
        std::this_thread::yield();
}
// A started flag goes up just before the lock call and cannot show that the thread is blocked,
// hence the pause.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

class RecordingSink : public QnProgressSink {
public:
    void progress(float value) override
    {
        last = value;
        ++calls;
    }
    float last = -1.0f;
    int calls = 0;
};
} // namespace

TEST(LibRWMutex, ReadersShareTheLock)
{
    QnRWMutex mutex;
    QnRWMutexReadLocker first(&mutex);
    std::atomic<bool> secondIn{false};
    std::thread reader([&] {
        QnRWMutexReadLocker second(&mutex);
        secondIn = true;
    });
    reader.join(); // would hang if readers excluded each other
    EXPECT_TRUE(secondIn);
}

TEST(LibRWMutex, WaitingWriterBlocksNewReaders)
{
    QnRWMutex mutex;
    std::atomic<int> order{0};
    std::atomic<int> writerAt{0}, lateReaderAt{0};
    std::atomic<bool> writerStarted{false}, lateReaderStarted{false};

    // Held through a pointer so that the read lock can be dropped by reset() in mid-test.
    auto early = std::make_unique<QnRWMutexReadLocker>(&mutex);
    std::thread writer([&] {
        writerStarted = true;
        QnRWMutexWriteLocker lock(&mutex);
        // Numbered while the lock is held, so the numbers give the order of admission, and 0 still
        // means not admitted.
        writerAt = ++order;
        settle();
    });
    waitFor(writerStarted);
    settle(); // the writer is now waiting for the early reader
    std::thread lateReader([&] {
        lateReaderStarted = true;
        QnRWMutexReadLocker lock(&mutex);
        lateReaderAt = ++order;
    });
    waitFor(lateReaderStarted);
    settle();
    EXPECT_EQ(writerAt.load(), 0);
    EXPECT_EQ(lateReaderAt.load(), 0) << "a reader overtook a waiting writer";
    early.reset();
    writer.join();
    lateReader.join();
    EXPECT_EQ(writerAt.load(), 1);
    EXPECT_EQ(lateReaderAt.load(), 2);
}

TEST(LibRWMutex, WritersExcludeEachOther)
{
    QnRWMutex mutex;
    std::atomic<bool> secondIn{false}, secondStarted{false};
    // Declared outside the block because the join must come after first is released; inside it
    // both threads would wait for ever.
    std::thread second;
    {
        QnRWMutexWriteLocker first(&mutex);
        second = std::thread([&] {
            secondStarted = true;
            QnRWMutexWriteLocker lock(&mutex);
            secondIn = true;
        });
        waitFor(secondStarted);
        settle();
        EXPECT_FALSE(secondIn);
    }
    second.join();
    EXPECT_TRUE(secondIn);
}

TEST(LibRWMutex, WaitingOnAnOutsideConditionGivesUpTheLock)
{
    using Op = void (QnRWMutex::*)();
    struct Case {
        const char* name;
        Op lock, unlock; // the waiting side
        void (QnRWMutex::*wait)(pthread_cond_t*);
        Op otherLock, otherUnlock; // gets in only while the first side waits
    } cases[] = {
        {"reader waits", &QnRWMutex::readLock, &QnRWMutex::readUnlock, &QnRWMutex::readWait, &QnRWMutex::writeLock,
         &QnRWMutex::writeUnlock},
        {"writer waits", &QnRWMutex::writeLock, &QnRWMutex::writeUnlock, &QnRWMutex::writeWait, &QnRWMutex::readLock,
         &QnRWMutex::readUnlock},
    };
    for (const Case& c : cases) {
        QnRWMutex mutex;
        pthread_cond_t condition = PTHREAD_COND_INITIALIZER;
        std::atomic<bool> holding{false}, back{false};
        std::thread waiter([&] {
            (mutex.*c.lock)();
            // Raised with the lock held, so the test thread's otherLock can succeed only after the
            // wait has given the lock up.
            holding = true;
            (mutex.*c.wait)(&condition);
            back = true;
            (mutex.*c.unlock)();
        });
        waitFor(holding);
        (mutex.*c.otherLock)();
        EXPECT_FALSE(back) << c.name;
        pthread_cond_broadcast(&condition);
        (mutex.*c.otherUnlock)();
        waiter.join();
        EXPECT_TRUE(back) << c.name;
        // Destroying a condition that a thread still waits on is undefined, so the join comes
        // first.
        pthread_cond_destroy(&condition);
    }
}

// A locker given no mutex must not unlock one when it goes: the fault is a crash,
// caught in a child process so that it fails this test alone.
TEST(LibRWMutex, NullWriteLockerDoesNothing)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // the suite's worker threads may be running
    // The inner block matters: std::exit does not destroy automatic objects, so without it the
    // locker's destructor would not run.
    EXPECT_EXIT(
        {
            {
                QnRWMutexWriteLocker nothing(nullptr);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(LibProgress, FractionMapsIntoTheRange)
{
    RecordingSink sink;
    QnProgressible p;
    // Setting a range reports its start at once.
    p.setProgressRange(&sink, 0.2f, 0.4f);
    EXPECT_FLOAT_EQ(sink.last, 0.2f);
    // 0.2 + 0.5 * (0.4 - 0.2) = 0.3.
    p.setProgress(0.5f);
    EXPECT_FLOAT_EQ(sink.last, 0.3f);
    p.setProgress(2.0f); // not clamped
    EXPECT_FLOAT_EQ(sink.last, 0.6f);
}

TEST(LibProgress, WithoutSinkNothingIsReported)
{
    QnProgressible p;
    p.setProgressRange(nullptr, 0.2f, 0.4f);
    p.setProgress(0.5f);
    EXPECT_FLOAT_EQ(p.getProgressStart(), 0.2f);
    EXPECT_FLOAT_EQ(p.getProgressEnd(), 0.4f);
}

TEST(LibProgress, SubRangeOfParent)
{
    RecordingSink sink;
    QnProgressible parent;
    parent.setProgressRange(&sink, 0.2f, 0.6f);
    QnProgressible child;
    // Fractions of the parent's range: 0.2 + 0.5 * 0.4 = 0.4 and 0.2 + 1.0 * 0.4 = 0.6. The sink
    // is passed on and gets the new start.
    child.setSubRange(parent, 0.5f, 1.0f);
    EXPECT_FLOAT_EQ(child.getProgressStart(), 0.4f);
    EXPECT_FLOAT_EQ(child.getProgressEnd(), 0.6f);
    EXPECT_FLOAT_EQ(sink.last, 0.4f);

    QnProgressible orphanParent;
    QnProgressible unchanged;
    // A parent without a sink leaves the child at its defaults.
    unchanged.setSubRange(orphanParent, 0.5f, 1.0f);
    EXPECT_FLOAT_EQ(unchanged.getProgressStart(), 0.0f);
    EXPECT_FLOAT_EQ(unchanged.getProgressEnd(), 1.0f);
    EXPECT_EQ(unchanged.getProgressSink(), nullptr);
}
