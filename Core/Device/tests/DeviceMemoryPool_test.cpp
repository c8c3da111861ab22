/*
 * Tests the free-block pool directly, beneath the allocation layer. The fixture takes blocks from
 * a heap device and inserts them by hand; the pool's counters and the device's freedCapacities log
 * then show which blocks were evicted and in what order. A fetched block has left the pool and
 * belongs to the test, which returns it with releaseToDevice().
 */
#include <gtest/gtest.h>

#include <vector>

#include "DeviceTestSupport.h"

using namespace Quennel;
using namespace Quennel::Device;
using DeviceTesting::makeHeapDevice;

namespace {

// A pool over a heap device, fed with freshly allocated blocks.
struct PoolFixture : ::testing::Test {
    DeviceTesting::HeapDevice heap = makeHeapDevice();
    // Refers into the heap device, so it must stay declared after it.
    Impl::FreeMemoryPoolImpl& pool = heap.device->impl().pool();

    Memory block(unsigned long capacity, unsigned int alignment = 8)
    {
        // Allocated outside the pool, then accounted as freed into it.
        Memory m = heap.impl->allocateFromDevice(capacity, alignment);
        return m;
    }
    void insert(unsigned long capacity, unsigned int alignment = 8) { pool.insert(block(capacity, alignment)); }
};

} // namespace

using DevicePool = PoolFixture;

TEST_F(DevicePool, ByteBudgetEvictsTheOldestBlock)
{
    pool.setMaxBytes(1000);
    insert(600);
    // Brings the pool to 1200 bytes, 200 over budget, so the first block goes back whole.
    insert(600);
    EXPECT_EQ(pool.pooledBlockCount(), 1u);
    EXPECT_EQ(pool.pooledBytes(), 600u);
    EXPECT_EQ(heap.impl->freedCapacities, (std::vector<unsigned long>{600}));
}

TEST_F(DevicePool, BlockBudgetEvictsTheOldest)
{
    pool.setMaxBlockCount(2);
    insert(100);
    insert(200);
    insert(300);
    EXPECT_EQ(pool.pooledBlockCount(), 2u);
    EXPECT_EQ(pool.pooledBytes(), 500u);
    EXPECT_EQ(heap.impl->freedCapacities, (std::vector<unsigned long>{100}));
}

TEST_F(DevicePool, LoweringABudgetEvictsAtOnce)
{
    insert(100);
    insert(200);
    insert(300);
    // 600 bytes are pooled, 250 too many. Evicting 100 is not enough; with 200 more, 300 are freed
    // and the loop stops.
    pool.setMaxBytes(350);
    EXPECT_EQ(pool.pooledBytes(), 300u); // 100 and 200 were the oldest
    // Zero lifts the byte budget, leaving the block count as the only bound.
    pool.setMaxBytes(0);
    pool.setMaxBlockCount(1);
    EXPECT_EQ(pool.pooledBlockCount(), 1u);
    EXPECT_EQ(pool.maxBytes(), 0u);
}

// One fetch: the pool's contents and slack, the request, and the capacity that should come back.
struct SlackCase {
    unsigned long slack;
    std::vector<unsigned long> pooled;
    unsigned long request;
    unsigned long expectedCapacity; // 0 = the fetch fails
};

class DevicePoolSlack : public PoolFixture, public ::testing::WithParamInterface<SlackCase> {};

TEST_P(DevicePoolSlack, ReuseStaysWithinTheSlack)
{
    const SlackCase& c = GetParam();
    pool.setSizeSlack(c.slack);
    for (unsigned long capacity : c.pooled)
        insert(capacity);
    Memory got = pool.fetch(c.request, 8);
    EXPECT_EQ(got.capacity(), c.expectedCapacity);
    // A miss returns an empty block, which has nothing to inspect or release.
    if (c.expectedCapacity != 0) {
        EXPECT_EQ(got.size(), c.request);
        EXPECT_EQ(got.rawDevice(), heap.device.get());
        EXPECT_EQ(got.kind(), Base::MemoryKinds::Buffer);
        heap.impl->releaseToDevice(got);
    }
}

// Slack 100 allows up to 1100 for a request of 1000, so 1024 fits, but 1000 wins when both are
// pooled; slack 10 stops at 1010. In the last case 1 plus the largest slack would wrap to 0 and
// refuse the 4096 block, so the bound has to saturate.
INSTANTIATE_TEST_SUITE_P(DevicePoolSlackCases, DevicePoolSlack,
                         ::testing::Values(SlackCase{0, {1024, 1000}, 1000, 1000}, SlackCase{0, {1024}, 1000, 0},
                                           SlackCase{100, {1024}, 1000, 1024}, SlackCase{100, {1024, 1000}, 1000, 1000},
                                           SlackCase{10, {1024}, 1000, 0}, SlackCase{0, {500}, 1000, 0},
                                           SlackCase{~0ul, {4096}, ~0ul - 1, 0}, SlackCase{~0ul, {4096}, 1, 4096}));

TEST_F(DevicePool, AlignmentMustBeAMultipleOfTheRequest)
{
    // Each value divides 16, apart from 0, which the pool treats as 1.
    for (unsigned int alignment : {0u, 1u, 2u, 4u, 8u, 16u}) {
        insert(64, 16);
        Memory got = pool.fetch(64, alignment);
        EXPECT_EQ(got.capacity(), 64u) << "alignment " << alignment;
        EXPECT_EQ(got.alignment(), 16u);
        // Returned to the device, so the next round finds only its own block.
        heap.impl->releaseToDevice(got);
    }
    insert(64, 16);
    // 16 is not a multiple of 32, so the fetch fails and the block stays pooled.
    EXPECT_EQ(pool.fetch(64, 32).size(), 0u);
    EXPECT_EQ(pool.pooledBlockCount(), 1u);
}

TEST_F(DevicePool, MisalignedEntriesAreSkippedNotFatal)
{
    pool.setSizeSlack(100);
    insert(1000, 4);
    insert(1050, 64);
    // The 1000-byte entry fits better but is aligned to 4 only; the search moves on to 1050, still
    // within the bound of 1100.
    Memory got = pool.fetch(1000, 64);
    EXPECT_EQ(got.capacity(), 1050u);
    heap.impl->releaseToDevice(got);
}

TEST_F(DevicePool, EqualCapacitiesAreHandedOutOldestFirst)
{
    Memory first = block(256);
    Memory second = block(256);
    pool.insert(first);
    pool.insert(second);
    EXPECT_EQ(pool.fetch(256, 8).data(), first.data());
    EXPECT_EQ(pool.fetch(256, 8).data(), second.data());
    heap.impl->releaseToDevice(first);
    heap.impl->releaseToDevice(second);
}

TEST_F(DevicePool, ZeroTargetsEmptyThePool)
{
    insert(10);
    insert(20);
    // A zero target never stops the eviction loop, so it runs until no block is left.
    pool.evictBytes(0);
    EXPECT_EQ(pool.pooledBlockCount(), 0u);
    insert(30);
    insert(40);
    pool.evictBlocks(0);
    EXPECT_EQ(pool.pooledBlockCount(), 0u);
    EXPECT_EQ(pool.pooledBytes(), 0u);
}

TEST_F(DevicePool, EvictionStopsOnceTheTargetIsReached)
{
    insert(100);
    insert(100);
    insert(100);
    // One block frees 100, short of 150; the second reaches 200 and ends the loop.
    pool.evictBytes(150);
    EXPECT_EQ(pool.pooledBlockCount(), 1u);
    // Asking for more blocks than are pooled is allowed; eviction ends when the pool is empty.
    pool.evictBlocks(5);
    EXPECT_EQ(pool.pooledBlockCount(), 0u);
}

TEST_F(DevicePool, ClearGivesBlocksBackSmallestFirst)
{
    insert(300);
    insert(100);
    insert(200);
    pool.clear();
    // Insertion order was 300, 100, 200, so this shows clear() follows capacity, not age.
    EXPECT_EQ(heap.impl->freedCapacities, (std::vector<unsigned long>{100, 200, 300}));
    EXPECT_EQ(pool.pooledBytes(), 0u);
    EXPECT_EQ(heap.device->unpooledBytes(), 0u);
}

TEST_F(DevicePool, FetchLowersTheCountByCapacityNotRequest)
{
    pool.setSizeSlack(100);
    insert(1024);
    insert(64);
    Memory got = pool.fetch(1000, 8);
    // The whole 1024 leaves the count, from 1088 to 64; subtracting the requested 1000 would leave
    // 88.
    EXPECT_EQ(pool.pooledBytes(), 64u);
    EXPECT_EQ(pool.pooledBlockCount(), 1u);
    heap.impl->releaseToDevice(got);
}

TEST_F(DevicePool, ZeroSizedBlocksAndRequestsAreIgnored)
{
    pool.insert(Memory());
    EXPECT_EQ(pool.pooledBlockCount(), 0u);
    insert(8);
    // A zero request returns before the search, which would otherwise have matched the 8-byte
    // block.
    EXPECT_EQ(pool.fetch(0, 8).size(), 0u);
    EXPECT_EQ(pool.pooledBlockCount(), 1u);
}
