/*
 * These tests check how a render operator gives each thread a context and how the counts kept
 * there become a printed statistics report. They drive the operator by hand in the host's order:
 * open, render rows from several threads, join them, close. The threads share the operator, and
 * totals or output are read only after the joins. The verbose flag decides whether a report is
 * printed, and an abort moves it from the close to the next open.
 */
#include <RayRender/RayRender.h>

#include <Norv/Image/Row.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Ambrel::Ray;

namespace {

// The verbose flag is read when the operator is made; any value counts.
std::unique_ptr<RayRender> makeOperator(bool verbose)
{
    if (verbose)
        setenv("QN_RAYRENDER_VERBOSE", "0", 1);
    else
        unsetenv("QN_RAYRENDER_VERBOSE");
    // Nothing is connected to an operator made on a null node, which is why every report here
    // expects 0 scene objects.
    auto op = std::make_unique<RayRender>(nullptr);
    // The environment belongs to the whole process, so the flag is removed again before another
    // operator can pick it up; this one has already read it.
    unsetenv("QN_RAYRENDER_VERBOSE");
    return op;
}

// Rows y0 .. y0 + rows - 1 of width `width`, as the host's render threads ask for them.
void renderRows(RayRender& op, int y0, int rows, int width)
{
    for (int y = y0; y < y0 + rows; ++y) {
        Norv::Image::Row row(0, width);
        op.engine(y, 0, width, Norv::Image::Mask_RGB, row);
    }
}

// Splits at newlines; a final newline adds no empty entry, so "a\n\n" gives "a" and "". The two
// empty lines that end a report therefore stand for three newlines after the dashes.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The report block with its counts; times only by their form.
void expectReport(const std::string& text, int64_t objects, int64_t rows, int64_t pixels, int64_t threads)
{
    const std::vector<std::string> got = lines(text);
    const std::vector<std::string> head = {
        "",
        std::string(64, '='),
        "RayRender Statistics(S_ZirIvozov1_0)",
        "",
        "",
        "Scene Objects Count: " + std::to_string(objects),
        "Render Lines Count: " + std::to_string(rows),
        "Render Pixel Count: " + std::to_string(pixels),
        "Render Thread Count: " + std::to_string(threads),
    };
    const char* const times[] = {
        "Render Time\\[sec\\]: ",
        "  Ray Trace Time\\[sec\\]: ",
        "    Intersection Time\\[sec\\]: ",
        "    Interpolation Time\\[sec\\]: ",
        "    Shading Time\\[sec\\]: ",
        "      Texture Sampling Time\\[sec\\]: ",
        "    BRDF building Time\\[sec\\]: ",
        "    BRDF lighting Time\\[sec\\]: ",
        "      BRDF transmission Time\\[sec\\]: ",
        "    BRDF sampling Time\\[sec\\]: ",
        "Generate Render Primitive Time\\[sec\\]: ",
    };
    // 9 head lines, 11 times and 4 closing lines make 24. A wrong count leaves this helper at
    // once, before the indexing below could run past the end; the calling test still goes on.
    ASSERT_EQ(got.size(), head.size() + 11 + 4) << text;
    for (size_t i = 0; i < head.size(); ++i)
        EXPECT_EQ(got[i], head[i]);
    // regex_match must cover the whole line, so a time with three or five decimals fails; this is
    // also why the brackets in the labels are escaped.
    for (size_t i = 0; i < 11; ++i)
        EXPECT_TRUE(std::regex_match(got[head.size() + i], std::regex(std::string(times[i]) + "[0-9]+\\.[0-9]{4}")))
            << got[head.size() + i];
    const size_t tail = head.size() + 11;
    EXPECT_EQ(got[tail], "");
    EXPECT_EQ(got[tail + 1], std::string(64, '-'));
    EXPECT_EQ(got[tail + 2], "");
    EXPECT_EQ(got[tail + 3], "");
}

} // namespace

TEST(RayRenderContext, EachThreadHasItsOwnContextFoundAgain)
{
    auto op = makeOperator(false);
    constexpr int kThreads = 16;
    RenderContext* first[kThreads] = {};
    RenderContext* second[kThreads] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // Each thread writes only its own index, so the arrays need no lock, and the joins
            // make the results visible to the test thread.
            first[i] = op->contextFor();
            second[i] = op->contextFor();
        });
    for (auto& t : threads)
        t.join();
    std::set<RenderContext*> distinct(first, first + kThreads);
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(first[i], second[i]);
    EXPECT_EQ(op->contexts().slotsUsed(), static_cast<uint32_t>(kThreads));
    EXPECT_EQ(op->contexts().overflowUsed(), 0u);
}

TEST(RayRenderContext, ThreadsPastTheSlotsGetContextsWithoutAnotherSlot)
{
    auto op = makeOperator(true);
    op->_open();
    constexpr int kThreads = 200;
    std::vector<RenderContext*> first(kThreads), second(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // Thread i renders row i, two pixels wide, so 200 threads give 200 rows and 400
            // pixels. The lookups after it must find the context the row used, or the thread count
            // would exceed 200.
            renderRows(*op, i, 1, 2);
            first[i] = op->contextFor();
            second[i] = op->contextFor();
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(std::set<RenderContext*>(first.begin(), first.end()).size(), static_cast<size_t>(kThreads));
    EXPECT_EQ(first, second);
    EXPECT_EQ(op->contexts().slotsUsed(), RenderContextList::kSlots);
    // With 128 slots taken, the other 72 of the 200 threads land in the overflow, and the totals
    // below must include both groups.
    EXPECT_EQ(op->contexts().overflowUsed(), static_cast<size_t>(kThreads - 128));
    const RenderStatistics t = op->contexts().totals();
    EXPECT_EQ(t[StatThreads], kThreads);
    EXPECT_EQ(t[StatPixels], 2 * kThreads);

    testing::internal::CaptureStdout();
    op->_close();
    expectReport(testing::internal::GetCapturedStdout(), 0, kThreads, 2 * kThreads, kThreads);
    EXPECT_EQ(op->contexts().slotsUsed(), 0u);
    EXPECT_EQ(op->contexts().overflowUsed(), 0u);
}

TEST(RayRenderContext, NewContextStartsEmpty)
{
    RenderContext c;
    EXPECT_FALSE(c.prepared);
    EXPECT_EQ(c.arena.blockSize(), 32768u);
    EXPECT_EQ(c.arena.used(), 0u);
    EXPECT_NE(c.arena.currentBlock(), nullptr);
    EXPECT_TRUE(c.arena.filledBlocks().empty());
    EXPECT_TRUE(c.arena.spareBlocks().empty());
    // 5489 is the default seed of std::mt19937, so a new context must draw the same first number
    // as an unseeded generator.
    std::mt19937 reference(5489);
    EXPECT_EQ(c.random(), reference());
    for (int i = 0; i < StatCount; ++i)
        EXPECT_EQ(c.statistics[i], 0);
    EXPECT_EQ(c.shaderIgnoreList.count, 0u);
    for (const auto& entry : c.rayStack)
        EXPECT_EQ(entry.ignoreList.count, 0u);
}

TEST(RayRenderContext, InitializePreparesOncePerOpen)
{
    auto op = makeOperator(false);
    op->initialize();
    // This reference is used again after _open(), so the test relies on the context being reset in
    // place and found again by the same thread.
    RenderContext& c = *op->contextFor();
    ASSERT_TRUE(c.prepared);
    EXPECT_EQ(c.stateA.hit, &c.hitA);
    EXPECT_EQ(c.stateB.hit, &c.hitB);
    EXPECT_EQ(c.stateA.second, &c.stateB);
    EXPECT_EQ(c.stateB.second, nullptr);
    EXPECT_EQ(c.stateA.currentRay, &c.rayStack[0]);
    EXPECT_EQ(c.stateB.currentRay, nullptr);
    for (const ShadingState* s : {&c.stateA, &c.stateB}) {
        EXPECT_EQ(s->arena, &c.arena);
        EXPECT_EQ(s->random, &c.random);
        EXPECT_EQ(s->engine, op.get());
        EXPECT_EQ(s->colourGroups, &op->colourGroups());
        EXPECT_EQ(s->filter, op->textureFilter());
        EXPECT_EQ(s->accumulator, &c.accumulator);
        EXPECT_EQ(s->shaderIgnoreList, &c.shaderIgnoreList);
    }

    // Counts of a first render do not reach the second.
    c.statistics[StatLines] = 5;
    // A second call on a prepared context must change nothing, so the count of 5 survives until
    // _open() clears the prepared flag.
    op->initialize();
    EXPECT_EQ(c.statistics[StatLines], 5);
    op->_open();
    EXPECT_FALSE(c.prepared);
    op->initialize();
    EXPECT_TRUE(c.prepared);
    EXPECT_EQ(c.statistics[StatLines], 0);
}

TEST(RayRenderContext, VerboseRenderPrintsOneBlockAtClose)
{
    auto op = makeOperator(true);
    testing::internal::CaptureStdout();
    op->_open();
    // This thread only builds the scene; four others render three rows of ten each.
    op->generateRenderPrimitives();
    std::vector<std::thread> threads;
    // Thread i takes rows 3i to 3i + 2, so the four cover rows 0 to 11 without overlap: 12 rows of
    // 10 pixels, 120 in all. The scene-building thread must not be counted as a fifth.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] { renderRows(*op, 3 * i, 3, 10); });
    for (auto& t : threads)
        t.join();
    // Fetching the text also ends the capture, which has to happen before the next one starts,
    // since Google Test allows one stdout capture at a time.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    testing::internal::CaptureStdout();
    op->_close();
    expectReport(testing::internal::GetCapturedStdout(), 0, 12, 120, 4);

    // Given at close, the report is not given again at the next open; that render's own
    // report starts from zero.
    testing::internal::CaptureStdout();
    op->_open();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    testing::internal::CaptureStdout();
    op->_close();
    expectReport(testing::internal::GetCapturedStdout(), 0, 0, 0, 0);
}

TEST(RayRenderContext, QuietWithoutVerboseAndReadsNoClock)
{
    auto op = makeOperator(false);
    testing::internal::CaptureStdout();
    // The number of clock reads is shared by all timers and may already be above zero from earlier
    // tests, so only its change is checked.
    const uint64_t reads = ScopedTimer::clockReads();
    op->_open();
    op->generateRenderPrimitives();
    std::thread worker([&] { renderRows(*op, 0, 4, 8); });
    worker.join();
    // The test's own thread renders too, so the quiet path is tried on a worker and on the thread
    // that opens and closes.
    renderRows(*op, 4, 2, 8);
    EXPECT_EQ(op->statisticsFor(), nullptr);
    op->_close();
    EXPECT_EQ(ScopedTimer::clockReads(), reads);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(RayRenderContext, AbortedRenderReportsAtTheNextOpen)
{
    auto op = makeOperator(true);
    op->_open();
    std::thread worker([&] { renderRows(*op, 0, 5, 4); });
    worker.join();
    op->abort();
    testing::internal::CaptureStdout();
    // Closing after an abort prints nothing but must keep the counts, because the next open
    // reports them: 5 rows of 4 pixels, 20 in all, from one thread.
    op->_close();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    op->clearInterrupts();
    testing::internal::CaptureStdout();
    op->_open();
    expectReport(testing::internal::GetCapturedStdout(), 0, 5, 20, 1);
}

TEST(RayRenderContext, TimerAddsOnlyWithACounter)
{
    int64_t counter = 0;
    {
        ScopedTimer t(&counter);
    }
    // Zero is allowed because so short a scope may end within one clock tick.
    EXPECT_GE(counter, 0);
    const uint64_t reads = ScopedTimer::clockReads();
    {
        ScopedTimer t(nullptr);
        // Both the explicit stop and the destructor after it must leave the clock unread when
        // there is no counter.
        t.stop();
    }
    EXPECT_EQ(ScopedTimer::clockReads(), reads);
}
