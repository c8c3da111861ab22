/*
 * Tests how ExceptionStack files records: by an integer key, and below it by a running index. The
 * first push into a key stores the throw position and the recording position, and later ones add
 * just their recording position. Results are read from a snapshot or from top. The stack is shared
 * by the whole process, so the fixture empties it before and after each test.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <libTessimVR/Base/qnExceptionStack.h>

using namespace Quennel::Exceptions;

namespace {
class LibExceptionStack : public ::testing::Test {
protected:
    void SetUp() override { ExceptionStack::clear(); }
    void TearDown() override { ExceptionStack::clear(); }
};
} // namespace

TEST_F(LibExceptionStack, FirstPushKeepsThrowAndRecordingPositions)
{
    OutOfMemory e("unknown()", "qnTexture", 96, 640, "Image allocation");
    ExceptionStack::push(e, 0, "unknown()", "src\\qnMultiThreader", 200);
    const auto stack = ExceptionStack::snapshot();
    ASSERT_EQ(stack.size(), 1u);
    const auto& entries = stack.at(0);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_STREQ(entries.at(0).getSourceFile(), "qnTexture");
    EXPECT_EQ(entries.at(0).getLine(), 96);
    EXPECT_STREQ(entries.at(0).getTypeName(), "OutOfMemory");
    // The recorded path loses its leading src but keeps the backslash that followed it.
    EXPECT_STREQ(entries.at(1).getSourceFile(), "\\qnMultiThreader");
    EXPECT_EQ(entries.at(1).getLine(), 200);
    EXPECT_STREQ(entries.at(1).getFamilyName(), "Exception");
    EXPECT_EQ(entries.at(1).getArgumentCount(), 2);
}

TEST_F(LibExceptionStack, LaterPushesAddOnePositionEach)
{
    BadValue first(QN_THROW_SITE("a"), "x");
    BadValue second(QN_THROW_SITE("b"), "y");
    ExceptionStack::push(first, 0, "unknown()", "w", 1);
    ExceptionStack::push(second, 0, "unknown()", "w", 2);
    const auto entries = ExceptionStack::snapshot().at(0);
    // Two entries from the first push and one from the second. Index 2 has the second exception's
    // arguments at its recording position, and its throw position is not stored.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries.at(2).getLine(), 2);
    EXPECT_STREQ(entries.at(2).getArguments().at(0).getText(), "y");
}

TEST_F(LibExceptionStack, TopIsNewestEntryOfLowestKey)
{
    BadValue a(QN_THROW_SITE("a"), "key0");
    BadValue b(QN_THROW_SITE("b"), "key3");
    ExceptionStack::push(b, 3, "unknown()", "w", 30);
    ExceptionStack::push(a, 0, "unknown()", "w", 10);
    const ErrorRecord top = ExceptionStack::top();
    EXPECT_EQ(top.getLine(), 10);
    EXPECT_STREQ(top.getArguments().at(0).getText(), "key0");
}

TEST_F(LibExceptionStack, TopOfEmptyStackIsAnEmptyRecord)
{
    EXPECT_TRUE(ExceptionStack::isEmpty());
    const ErrorRecord top = ExceptionStack::top();
    EXPECT_EQ(top.getArgumentCount(), 0);
    // An empty stack gives a default record instead of failing, so callers can tell it by the null
    // source file.
    EXPECT_EQ(top.getSourceFile(), nullptr);
}

TEST_F(LibExceptionStack, ConcurrentPushesAreAllKept)
{
    constexpr int kThreads = 8;
    constexpr int kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kEach; ++i) {
                // Every thread uses key 0, so all of them compete for the next index of one list.
                Thread::ThreadFailed e(QN_THROW_SITE("w"), "unknown");
                ExceptionStack::push(e, 0, "unknown()", "w", i + 1);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    const auto entries = ExceptionStack::snapshot().at(0);
    // 8 threads with 50 pushes make 400 recording entries, plus one throw position from whichever
    // push came first: 401 entries with indexes 0 to 400. A lost update would lower the size or
    // the last index.
    EXPECT_EQ(entries.size(), static_cast<std::size_t>(kThreads * kEach + 1));
    EXPECT_EQ(entries.rbegin()->first, kThreads * kEach);
}
