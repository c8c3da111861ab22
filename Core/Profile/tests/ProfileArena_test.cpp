/*
 * Pins down how the arena hands out memory: where each request lands, when requests are refused,
 * and what reset, resize and release leave behind. Most checks turn returned pointers into offsets
 * from the start of the buffer, so they hold wherever the buffer lies. The last test shares one
 * arena between threads without a lock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "Base/qnException.h"
#include "Profile/qnArena.h"

using Quennel::Base::Arena;

namespace {

long offset(const Arena& arena, const void* p)
{
    // -1 keeps a refused request apart from a valid one at offset 0.
    return p ? static_cast<const unsigned char*>(p) - arena.memory() : -1;
}

} // namespace

TEST(ProfileArena, RequestsAreRoundedToTheAlignment)
{
    Arena arena(64, 8);
    EXPECT_EQ(offset(arena, arena.allocate(1)), 0);
    EXPECT_EQ(offset(arena, arena.allocate(8)), 8);
    // 9 bytes take up 16, so the next request starts at 32 and ends at 64, the full capacity.
    EXPECT_EQ(offset(arena, arena.allocate(9)), 16);
    EXPECT_EQ(offset(arena, arena.allocate(32)), 32); // fills the buffer exactly
    EXPECT_EQ(arena.allocate(1), nullptr);
    arena.reset();
    EXPECT_EQ(offset(arena, arena.allocate(5)), 0);
}

TEST(ProfileArena, AFailureLeavesTheArenaFullUntilReset)
{
    Arena arena(16, 8);
    EXPECT_EQ(arena.allocate(24), nullptr);
    // 8 bytes would fit in the unused 16, yet they are refused: one failure closes the arena until
    // reset.
    EXPECT_EQ(arena.allocate(8), nullptr);
    arena.reset();
    EXPECT_NE(arena.allocate(8), nullptr);
}

TEST(ProfileArena, CapacityZeroRefusesEverything)
{
    Arena arena(0, 8);
    EXPECT_EQ(arena.memory(), nullptr);
    EXPECT_EQ(arena.allocate(0), nullptr);
    EXPECT_EQ(arena.allocate(1), nullptr);
}

TEST(ProfileArena, ZeroBytesReturnsThePositionWithoutAdvancing)
{
    for (unsigned int alignment : {8u, 3u}) {
        Arena arena(64, alignment);
        arena.allocate(1);
        // The position is read instead of assumed, so the test does not fix how one byte is
        // rounded at alignment 3.
        const unsigned long at = arena.position();
        EXPECT_EQ(offset(arena, arena.allocate(0)), static_cast<long>(at));
        EXPECT_EQ(arena.position(), at) << "alignment " << alignment;
    }
}

TEST(ProfileArena, AlignmentZeroActsAsOne)
{
    Arena arena(16, 0);
    EXPECT_EQ(arena.alignment(), 1u);
    EXPECT_EQ(offset(arena, arena.allocate(3)), 0);
    EXPECT_EQ(offset(arena, arena.allocate(3)), 3);
    arena.reset();
    arena.resize(16, 0);
    EXPECT_EQ(arena.alignment(), 1u);
}

TEST(ProfileArena, RequestsNearTheTopOfTheRangeDoNotWrap)
{
    // Rounding up by adding 7 would wrap the first two sizes to a tiny number; ~0ul - 6 is the
    // smallest size for which it does. 1ul << 63 is already a multiple of 8, and 65 is one byte
    // over the capacity.
    for (unsigned long size : {~0ul, ~0ul - 6, 1ul << 63, 65ul}) {
        Arena arena(64, 8);
        EXPECT_EQ(arena.allocate(size), nullptr) << size;
        EXPECT_EQ(arena.allocate(1), nullptr) << "stays full after " << size;
    }
}

TEST(ProfileArena, ResizeAfterAllocationRaisesTheAssertion)
{
    Arena arena(64, 8);
    arena.allocate(1);
    try {
        arena.resize(128, 8);
        FAIL() << "resized";
    } catch (const Quennel::Base::Assert& e) {
        EXPECT_EQ(*e.findValue<std::string>("AssertCondition"), "_arenaPos.value() == 0");
        EXPECT_EQ(e.userMessage(), "Assertion failed: _arenaPos.value() == 0");
        EXPECT_EQ(*e.findValue<std::string>("ThrowFunction"),
                  "void Quennel::Base::Arena::resize(unsigned long, unsigned int)");
        EXPECT_EQ(*e.findValue<std::string>("ThrowFile"), "Core/Base/src/qnArena");
        EXPECT_EQ(*e.findValue<int>("ThrowLine"), 36);
        EXPECT_EQ(*e.findValue<std::string>("ExceptionClass"), "Quennel::Base::Assert");
    }
    EXPECT_EQ(arena.capacity(), 64u);
    // The one byte took up 8, and the refused resize changed neither position nor capacity.
    EXPECT_EQ(arena.position(), 8u);
}

TEST(ProfileArena, ResizeToTheSameCapacityKeepsTheContents)
{
    Arena arena(32, 8);
    auto* bytes = static_cast<char*>(arena.allocate(5));
    std::memcpy(bytes, "hello", 5);
    // resize insists on position 0, so reset comes first; it moves the position back and leaves
    // the bytes alone.
    arena.reset();
    arena.resize(32, 4);
    EXPECT_EQ(arena.alignment(), 4u);
    EXPECT_EQ(std::memcmp(arena.memory(), "hello", 5), 0);
}

TEST(ProfileArena, ReleaseFreesAndResizeMakesAFreshBuffer)
{
    Arena arena(64, 8);
    arena.allocate(10);
    arena.release();
    EXPECT_EQ(arena.capacity(), 0u);
    EXPECT_EQ(arena.memory(), nullptr);
    EXPECT_EQ(arena.alignment(), 1u);
    // Works without a reset although 10 bytes were handed out, so release must also return the
    // position to 0.
    arena.resize(1024, 8);
    EXPECT_EQ(arena.capacity(), 1024u);
    EXPECT_NE(arena.allocate(1024), nullptr);
}

TEST(ProfileArena, ConcurrentRequestsNeverOverlap)
{
    constexpr int kThreads = 8, kEach = 1000;
    // Requests of 1 to 16 bytes each take up 16, so the 8000 requests fill the 128000 bytes
    // exactly.
    Arena arena(kThreads * kEach * 16, 16);
    std::vector<std::vector<long>> offsets(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread appends only to its own vector, and the outer vector was sized
            // beforehand, so no lock is needed.
            for (int i = 0; i < kEach; ++i)
                offsets[t].push_back(offset(arena, arena.allocate(1 + (i % 16))));
        });
    for (auto& thread : threads)
        thread.join();
    std::vector<long> all;
    for (auto& v : offsets)
        all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    // 8000 distinct offsets from 0 to 127984 leave no room for overlap; a refused request would
    // show up as -1 at the front.
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(all.front(), 0);
    EXPECT_EQ(all.back(), (kThreads * kEach - 1) * 16);
}
