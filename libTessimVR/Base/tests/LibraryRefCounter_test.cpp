/*
 * Checks shared ownership through QnRefPtr and QnRefCounter, then the interruption state of
 * QnInterruptible. Ownership is observed from outside: a test-owned integer rises on each
 * destruction, so it can still be read after the object is gone. Interruption is driven by a hook
 * structure owned by the test, whose poll answer can be changed between queries.
 */
#include <gtest/gtest.h>

#include <libTessimVR/Base/qnInterruptible.h>
#include <libTessimVR/Base/qnLibraryRefCounter.h>

namespace {

// Counts its destructions through a caller-owned counter.
class Tracked : public QnRefCounter {
public:
    explicit Tracked(int* destroyed) : destroyed_(destroyed) {}
    ~Tracked() override { ++*destroyed_; }

private:
    int* destroyed_;
};

struct PollCounter {
    int calls = 0;
    int answer = 0;
};

int countingPoll(void* data, int* extra)
{
    // The userData pointer must refer to a PollCounter, since the cast is unchecked. Raising extra
    // lets a test see that the hook's own state word was passed in.
    PollCounter* counter = static_cast<PollCounter*>(data);
    ++counter->calls;
    ++*extra;
    return counter->answer;
}

} // namespace

TEST(LibRefCounting, HolderAdoptsSharesAndReleases)
{
    int destroyed = 0;
    {
        QnRefPtr<Tracked> first(new Tracked(&destroyed));
        EXPECT_EQ(first->getRefCount(), 1) << "the creator's reference is adopted";
        {
            QnRefPtr<Tracked> second(first);
            EXPECT_EQ(first->getRefCount(), 2);
            QnRefPtr<Tracked> moved(std::move(second));
            EXPECT_FALSE(second);
            EXPECT_EQ(first->getRefCount(), 2);
        }
        EXPECT_EQ(first->getRefCount(), 1);
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(LibRefCounting, AssignmentTakesTheNewBeforeDroppingTheOld)
{
    // Declared before the holders so that it outlives them: their destructors still write to it
    // when the scope ends.
    int destroyed = 0;
    QnRefPtr<Tracked> a(new Tracked(&destroyed));
    QnRefPtr<Tracked> b(new Tracked(&destroyed));
    a = b;
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(b->getRefCount(), 2);
    a = a; // self-assignment keeps the object
    EXPECT_EQ(b->getRefCount(), 2);
    a.reset();
    // After a.reset() the shared object has one reference left, so replacing it in b destroys it.
    // The third object is still alive at the check, which gives 2 and not 3.
    b.reset(new Tracked(&destroyed));
    EXPECT_EQ(destroyed, 2);
    QnRefPtr<Tracked> empty;
    empty.reset();
    EXPECT_EQ(empty.get(), nullptr);
}

TEST(LibRefCounting, CopyOfAnObjectCarriesItsCount)
{
    int destroyed = 0;
    Tracked original(&destroyed);
    original.addRef();
    // The copy starts at 2, the count raised by addRef, and not at a fresh 1.
    Tracked copy(original);
    EXPECT_EQ(copy.getRefCount(), 2);
}

TEST(LibInterruption, NoHookNeverInterrupts)
{
    QnInterruptible plain;
    EXPECT_FALSE(plain.isInterrupted());
    QnInterruptHook noPoll;
    plain.setInterruptHook(&noPoll);
    EXPECT_FALSE(plain.isInterrupted());
}

TEST(LibInterruption, FirstStopIsSticky)
{
    PollCounter counter;
    QnInterruptHook hook;
    hook.userData = &counter;
    hook.poll = &countingPoll;
    QnInterruptible job;
    job.setInterruptHook(&hook);
    EXPECT_FALSE(job.isInterrupted());
    counter.answer = 1;
    EXPECT_TRUE(job.isInterrupted());
    counter.answer = 0;
    EXPECT_TRUE(job.isInterrupted());
    EXPECT_EQ(counter.calls, 2) << "no poll once the flag is set";
    EXPECT_EQ(hook.extra, 2) << "the poll receives the state word";
}

TEST(LibInterruption, OutOfMemoryMarksTheHook)
{
    QnInterruptHook hook;
    QnInterruptible job;
    job.markOutOfMemory(); // without a hook nothing happens
    job.setInterruptHook(&hook);
    job.markOutOfMemory();
    EXPECT_EQ(hook.interrupted, 1);
    EXPECT_EQ(hook.extra, 1000);
    EXPECT_TRUE(job.isInterrupted());
}
