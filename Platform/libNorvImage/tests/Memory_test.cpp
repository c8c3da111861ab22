/*
 * Exercises raw block allocation through its live-block counter, its alignment and its built-in
 * failure hook. The counter is shared, so it is compared with its value at the start of the test
 * and not with zero.
 */
#include <Norv/Image/Memory.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>

using namespace Norv::Image;

TEST(Memory, BlocksAreUsableAndFreedWhateverSizeIsPassed)
{
    const std::size_t before = Memory::liveBlocks();
    void* a = Memory::allocate_void(1000);
    void* empty = Memory::allocate_void(0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_NE(a, empty);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % alignof(std::max_align_t), 0u);
    std::memset(a, 0x5a, 1000);
    EXPECT_EQ(Memory::liveBlocks(), before + 2);
    Memory::deallocate_void(a, 0);
    // The size passed on release has no effect on the count, and a null pointer changes nothing.
    Memory::deallocate_void(empty, 12345);
    Memory::deallocate_void(nullptr, 0);
    EXPECT_EQ(Memory::liveBlocks(), before);
}

TEST(Memory, ImpossibleSizeThrowsBadAlloc)
{
    // A negative int count sign-extended to size_t.
    const std::size_t huge = static_cast<std::size_t>(static_cast<long>(-16));
    EXPECT_THROW(Memory::allocate_void(huge), std::bad_alloc);
}

TEST(Memory, TestHookFailsTheChosenAllocationOnce)
{
    // Counting starts at the next allocation: the third throws, and the fourth works again.
    Memory::failAllocation(3);
    void* first = Memory::allocate_void(8);
    void* second = Memory::allocate_void(8);
    EXPECT_THROW(Memory::allocate_void(8), std::bad_alloc);
    void* fourth = Memory::allocate_void(8);
    Memory::deallocate_void(first);
    Memory::deallocate_void(second);
    Memory::deallocate_void(fourth);

    Memory::failAllocation(2);
    // Zero disarms the pending failure; otherwise the second allocation below would throw.
    Memory::failAllocation(0);
    void* a = Memory::allocate_void(8);
    void* b = Memory::allocate_void(8);
    Memory::deallocate_void(a);
    Memory::deallocate_void(b);
}
