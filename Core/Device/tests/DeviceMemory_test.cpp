/*
 * Drives memory blocks and their reference-counted handles, then checks what a caller can observe:
 * byte counters, pool block count, copied bytes and exceptions. Some tests allocate from a
 * heap-backed device and follow the counters as a block moves between handle, pool and release.
 * Others wrap plain host memory, which is accounted to and copied by the dummy CPU device. Where
 * the calls that reach a device matter, a local subclass of the heap implementation records them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Base/qnException.h"
#include "DeviceTestSupport.h"

using namespace Quennel;
using namespace Quennel::Device;
using DeviceTesting::makeHeapDevice;

TEST(DeviceMemory, HandleOverHostMemoryCountsOnTheDummyAndLeavesTheBytes)
{
    DeviceBase& dummy = *dummyCPUDevice();
    // The later checks are relative to these two readings, so the test holds whatever the dummy
    // already counts.
    const unsigned long allocated = dummy.allocatedBytes();
    const unsigned long unpooled = dummy.unpooledBytes();
    std::vector<unsigned char> bytes(4096, 0x5a);
    {
        MemoryHandlePtr handle(new MemoryHandle(bytes.data(), bytes.size(), 16));
        EXPECT_EQ(handle->rawDevice(), &dummy);
        EXPECT_EQ(handle->kind(), Base::MemoryKinds::Buffer);
        EXPECT_EQ(handle->capacity(), 4096u);
        EXPECT_EQ(dummy.allocatedBytes(), allocated + 4096);
        EXPECT_EQ(dummy.unpooledBytes(), unpooled + 4096);
    }
    EXPECT_EQ(dummy.allocatedBytes(), allocated);
    EXPECT_EQ(dummy.unpooledBytes(), unpooled);
    // The vector still owns its storage once the handle is gone. Its first and last bytes stand
    // for the block: a cleared or overwritten end would no longer read 0x5a.
    EXPECT_EQ(bytes[0], 0x5a);
    EXPECT_EQ(bytes[4095], 0x5a);
}

TEST(DeviceMemory, TakeMemoryLeavesTheHandleWithNothingToGiveBack)
{
    auto heap = makeHeapDevice();
    Memory taken;
    {
        MemoryHandlePtr handle = heap.device->allocateHandle(256, 8);
        taken = handle->takeMemory();
        EXPECT_EQ(handle->size(), 0u);
    }
    EXPECT_EQ(taken.size(), 256u);
    EXPECT_EQ(heap.device->allocatedBytes(), 256u);
    // An empty pool shows that the handle's end returned nothing; a block given back would be
    // counted here, as in the next test. The 256 bytes stay charged until the taken block itself
    // is released.
    EXPECT_EQ(heap.device->memoryPoolBlockCount(), 0u);
    taken.release();
    EXPECT_EQ(taken.size(), 0u);
    EXPECT_EQ(heap.device->allocatedBytes(), 0u);
}

TEST(DeviceMemory, LastHandleReferenceGivesTheBlockBack)
{
    auto heap = makeHeapDevice();
    MemoryHandlePtr first = heap.device->allocateHandle(128, 8);
    MemoryHandlePtr second = first;
    first.reset();
    EXPECT_EQ(heap.device->allocatedBytes(), 128u);
    second.reset();
    EXPECT_EQ(heap.device->allocatedBytes(), 0u);
    // The counter covers bytes in use, not bytes kept for reuse: it goes 128, 128, 0 while the
    // freed block moves into the pool.
    EXPECT_EQ(heap.device->memoryPoolBlockCount(), 1u);
}

TEST(DeviceMemory, EqualityNeedsSharedMemorySameDataAndKind)
{
    // These two devices differ only in name, the third in being a GPU, so equality has to look at
    // the device's type and not its identity.
    auto a = makeHeapDevice(Type(eHost, eCPU, eUnknownVendor), "A");
    auto b = makeHeapDevice(Type(eHost, eCPU, eUnknownVendor), "B");
    auto gpu = makeHeapDevice(Type(eHost, eGPU, eUnknownVendor), "G");
    char byte = 0;
    const Memory onA(&byte, 1, 1, 1, a.device.get());
    const Memory onB(&byte, 1, 1, 1, b.device.get());
    const Memory onGpu(&byte, 1, 1, 1, gpu.device.get());
    // Sits on the same device as onB, which does equal onA, so only the memory kind can make this
    // comparison fail.
    const Memory texture(&byte, 1, 1, 1, b.device.get(), Base::MemoryKinds::Texture);
    EXPECT_TRUE(onA == onB);
    EXPECT_FALSE(onA == onGpu);
    EXPECT_FALSE(onA == texture);
    const Memory empty;
    // Equality is not reflexive: a block without data or device does not even equal itself.
    EXPECT_FALSE(empty == empty);
    const Memory orphan(&byte, 1, 1, 1, nullptr);
    EXPECT_FALSE(orphan == orphan); // no device: not equal, and no exception
}

TEST(DeviceMemory, DeviceOfEmptyIsNullAndOfOrphanDataRaises)
{
    EXPECT_EQ(Memory().device(), nullptr);
    char byte = 0;
    const Memory orphan(&byte, 1, 1, 1, nullptr);
    // Caught by hand because the test also reads the message and the recorded throw location from
    // the exception.
    try {
        orphan.device();
        FAIL() << "no exception";
    } catch (const Base::NotImplemented& e) {
        EXPECT_EQ(e.userMessage(), "Unimplemented code path.");
        EXPECT_EQ(*e.findValue<std::string>("ThrowFile"), "Core/Device/src/qnDeviceMemory");
    }
}

TEST(DeviceMemory, BlocksWithoutDeviceIgnoreCopiesAndRelease)
{
    // Neither block has a device to carry out the work, so each call must return quietly, unlike
    // device() on orphan data, which raises.
    Memory empty;
    Memory other;
    empty.copyFrom(other);
    empty.copyTo(other);
    empty.release();
    EXPECT_EQ(empty.size(), 0u);
}

TEST(DeviceMemory, CopyFromWithSizeZeroCopiesThisBlocksSize)
{
    std::vector<char> source(16, 'x');
    std::vector<char> destination(8, '.');
    std::vector<char> wide(32, '.');
    Memory from(source.data(), source.size(), 1);
    Memory into(destination.data(), destination.size(), 1);
    // The block the call is made on sets the length: into holds 8 bytes, so 8 of the 16 are
    // copied. In the copyTo below, from sets it, and 16 of the 32 target bytes change.
    into.copyFrom(from);
    EXPECT_EQ(std::string(destination.begin(), destination.end()), "xxxxxxxx");

    Memory target(wide.data(), wide.size(), 1);
    from.copyTo(target);
    EXPECT_EQ(std::string(wide.begin(), wide.end()), std::string(16, 'x') + std::string(16, '.'));
}

TEST(DeviceMemory, ByteCopyNeverRunsPastEitherBlock)
{
    std::vector<char> source(4, 's');
    std::vector<char> destination(12, '.');
    Memory from(source.data(), source.size(), 1);
    // The block covers only 8 of the 12 bytes, so the last four dots would reveal a write past its
    // end while staying inside the vector.
    Memory into(destination.data(), 8, 1);
    // This block's size is 8, the source has only 4; an explicit size of
    // 100 is larger than both.
    into.copyFrom(from);
    dummyCPUDevice()->copyFrom(into, from, 100);
    EXPECT_EQ(std::string(destination.begin(), destination.end()), "ssss........");
}

TEST(DeviceMemory, DummyForwardsCopiesToANonHostDevice)
{
    struct CountingImpl : DeviceTesting::HeapDeviceImpl {
        CountingImpl() : HeapDeviceImpl(Type(eCUDA, eGPU, eNVIDIA), "Card") {}
        void copyFrom(Memory&, const Memory&, unsigned long size) override { fromSizes.push_back(size); }
        void copyTo(Memory&, const Memory&, unsigned long size) override { toSizes.push_back(size); }
        std::vector<unsigned long> fromSizes, toSizes;
    };
    auto owned = std::make_unique<CountingImpl>();
    // Taken before the move hands ownership to the device; valid only while that device lives.
    CountingImpl* card = owned.get();
    DeviceBasePtr device(new DeviceBase(std::move(owned)));
    char hostBytes[64] = {};
    char cardBytes[64] = {};
    Memory host(hostBytes, 64, 1);
    Memory onCard(cardBytes, 32, 32, 1, device.get());

    // The direction flips because the card sees the same transfer from its own side. Size 0
    // becomes 32 here, the smaller of the 64 and 32 byte blocks, but reaches the card as 0 in the
    // second call.
    dummyCPUDevice()->copyFrom(host, onCard, 0); // the card's copyTo, size resolved
    dummyCPUDevice()->copyTo(onCard, host, 0);   // the card's copyFrom, size kept
    EXPECT_EQ(card->toSizes, (std::vector<unsigned long>{32}));
    EXPECT_EQ(card->fromSizes, (std::vector<unsigned long>{0}));
}

TEST(DeviceMemory, BaseDeviceRefusesToAcquire)
{
    // The heap implementation does not override acquireMemory, so the answer seen here is the base
    // class's refusal.
    auto heap = makeHeapDevice();
    MemoryHandlePtr handle = heap.device->allocateHandle(64, 8);
    EXPECT_FALSE(handle->acquire());
    EXPECT_FALSE(handle->acquired());
    handle->releaseAcquired();

    // Without a device there is nobody to ask, and acquire answers false instead of raising.
    MemoryHandle orphan(Memory(nullptr, 0, 0, 0, nullptr));
    EXPECT_FALSE(orphan.acquire());
}

TEST(DeviceMemory, AcquiredHandleReleasesBeforeGivingTheBlockBack)
{
    struct PinningImpl : DeviceTesting::HeapDeviceImpl {
        bool acquireMemory(Memory&) override
        {
            ++pins;
            return true;
        }
        void releaseMemory(Memory&) override { --pins; }
        // Up on acquire and down on release, so a missing or doubled release leaves it off zero.
        int pins = 0;
    };
    auto owned = std::make_unique<PinningImpl>();
    PinningImpl* impl = owned.get();
    DeviceBasePtr device(new DeviceBase(std::move(owned)));
    {
        MemoryHandlePtr handle = device->allocateHandle(64, 8);
        EXPECT_TRUE(handle->acquire());
        EXPECT_TRUE(handle->acquire()); // already acquired: not asked again
        EXPECT_EQ(impl->pins, 1);
    }
    // Nobody called releaseAcquired: destroying the handle undid the acquisition.
    EXPECT_EQ(impl->pins, 0);
    EXPECT_EQ(device->allocatedBytes(), 0u);
}

TEST(DeviceMemory, ReleasingAnUncountedHostBlockDoesNotWrapTheCounters)
{
    auto heap = makeHeapDevice();
    heap.device->setMemoryLimit(1000);
    heap.device->setMemoryPoolEnabled(false);
    char bytes[64];
    // Built by hand, so its 64 bytes were never added to the counters. Subtracting them from an
    // unsigned 0 would wrap to nearly 2^64.
    Memory uncounted(bytes, 64, 64, 1, heap.device.get());
    // The heap device frees only blocks it made itself; this one is left alone.
    uncounted.release();
    EXPECT_EQ(heap.device->allocatedBytes(), 0u);
    EXPECT_EQ(heap.device->unpooledBytes(), 0u);
    // With wrapped counters the device would seem far above its limit of 1000; 500 bytes must
    // still fit.
    Memory fits = heap.device->allocate(500, 8);
    EXPECT_EQ(fits.size(), 500u);
    fits.release();
}
