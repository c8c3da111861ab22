/*
 * Tests allocation from the caller's side, using the dummy CPU device, which refuses every
 * request, and heap devices whose call counts show when the device itself was asked. The cases
 * cover limits, pooling, device descriptions, statistics and threads. Two counters recur:
 * allocatedBytes() covers blocks in use, while unpooledBytes() covers all memory taken from the
 * device, including blocks resting in the pool. Blocks held as plain Memory are released by hand;
 * handles free theirs when destroyed.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "Base/qnDeviceException.h"
#include "Base/qnException.h"
#include "DeviceTestSupport.h"

using namespace Quennel;
using namespace Quennel::Device;
using DeviceTesting::makeHeapDevice;

namespace {

// Returns the text of the out-of-memory error. A request that succeeds gives "no exception", so
// the comparison fails with a readable message; other exceptions pass through to the test.
std::string oomMessage(DeviceBase& device, unsigned long size)
{
    try {
        device.allocate(size, 8);
    } catch (const OutOfMemoryException& e) {
        return e.userMessage();
    }
    return "no exception";
}

} // namespace

TEST(DeviceDummyCpu, EveryAllocationRaisesOutOfMemoryNamingSizeAndDevice)
{
    DeviceBase& dummy = *dummyCPUDevice();
    // Zero is refused like the rest, and 3 GiB (3221225472) lies beyond a signed 32-bit integer,
    // so a narrowed size would show in the message.
    for (unsigned long size : {0ul, 1ul, 4096ul, 3ul << 30}) {
        EXPECT_EQ(oomMessage(dummy, size),
                  "Failed to allocate " + std::to_string(size) + " bytes on device Dummy CPU.");
        EXPECT_THROW(dummy.allocateHandle(size, 8), OutOfMemoryException);
        // The try variants report the same refusal as an empty block or a null handle.
        EXPECT_EQ(dummy.tryAllocate(size, 8).size(), 0u);
        EXPECT_EQ(dummy.tryAllocateHandle(size, 8), nullptr);
    }
    EXPECT_EQ(dummy.allocatedBytes(), 0u);
}

TEST(DeviceDummyCpu, OutOfMemoryCarriesTheThrowSiteAndDevice)
{
    DeviceBase& dummy = *dummyCPUDevice();
    try {
        dummy.allocate(100, 4);
        FAIL() << "allocation succeeded";
    } catch (const OutOfMemoryException& e) {
        EXPECT_EQ(*e.findValue<unsigned long>("Size"), 100u);
        EXPECT_EQ(*e.findValue<std::string>("DeviceName"), "Dummy CPU");
        // The pointer recorded is the implementation object, not the DeviceBase around it.
        EXPECT_EQ(*e.findValue<Impl::DeviceBaseImpl*>("DevicePtr"), &dummy.impl());
        EXPECT_EQ(*e.findValue<std::string>("ThrowFile"), "Core/Device/src/qnDeviceBase");
        EXPECT_EQ(*e.findValue<std::string>("ExceptionClass"), "Quennel::Device::OutOfMemoryException");
    }
}

TEST(DeviceDummyCpu, DescriptionPoolingAndProfilingNames)
{
    DeviceBase& dummy = *dummyCPUDevice();
    EXPECT_EQ(dummy.info()->description(), "Dummy CPU-Host (Unknown Vendor/CPU)");
    EXPECT_EQ(dummy.info()->memorySize(), 0u);
    EXPECT_EQ(dummy.info()->coreCount(), 0);
    EXPECT_FALSE(dummy.memoryPoolEnabled());
    EXPECT_EQ(dummy.memoryPoolMaxBlockSize(), 0u);
    // The prefix runs kind, API, name, whereas the description above starts with the name.
    EXPECT_EQ(dummy.impl().profilingPrefix(), "/Device/CPU/Host/Dummy CPU/");
    EXPECT_EQ(dummy.memAllocName().name(), "/Device/CPU/Host/Dummy CPU/MemAlloc");
    EXPECT_EQ(dummy.executeName().name(), "/Device/CPU/Host/Dummy CPU/Execute");
    EXPECT_EQ(dummy.impl().pool().fetchFailedName().name(), "/Device/CPU/Host/Dummy CPU/MemPoolFetchMemory/Failed");
}

TEST(DeviceDummyCpu, EightThreadsGetOneDevice)
{
    // Sized in advance so that each thread writes its own element and the vector never
    // reallocates.
    std::vector<DeviceBase*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&seen, i] { seen[i] = dummyCPUDevice(); });
    for (auto& t : threads)
        t.join();
    // The set drops duplicates, so a single element means that all eight pointers were equal.
    EXPECT_EQ(std::set<DeviceBase*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_EQ(seen[0], dummyCPUDevice());
}

TEST(DeviceHandle, NullImplementationRaisesAssert)
{
    try {
        // The cast makes the argument a raw implementation pointer, since a bare nullptr could
        // also convert to a unique_ptr.
        DeviceBase device(static_cast<Impl::DeviceBaseImpl*>(nullptr));
        FAIL() << "constructed";
    } catch (const Base::Assert& e) {
        // GCC and Clang expand NULL to __null, which is the spelling expected here.
        EXPECT_EQ(e.userMessage(), "Assertion failed: impl != (__null)");
    }
}

TEST(DeviceInfo, CopyKeepsFieldsAndBoundProperties)
{
    Info original(Type(eCUDA, eGPU, eNVIDIA), "Card", 8ul << 30, 40);
    EXPECT_EQ(original.description(), "Card-CUDA (NVIDIA/GPU)");
    Info copy(original);
    EXPECT_EQ(copy.coreCount(), 40);
    EXPECT_EQ(copy.description(), original.description());
    EXPECT_EQ(copy.properties()[Base::DictionaryKeys::MemorySize].ref<unsigned long>(), 8ul << 30);
    EXPECT_EQ(copy.properties()[Base::DictionaryKeys::LongName].ref<std::string>(), "Card");
    // The copy's entries belong to the copy, not to the original.
    EXPECT_EQ(copy.properties()[Base::DictionaryKeys::LongName].data(), &copy.name());

    // Starts with different values, so fields or bindings left over from before the assignment
    // would be noticed.
    Info assigned(Type(), "Other", 1, 1);
    assigned = original;
    // Comparing addresses, not text, proves the entry was bound again: the original's name would
    // read the same.
    EXPECT_EQ(assigned.properties()[Base::DictionaryKeys::LongName].data(), &assigned.name());
    EXPECT_EQ(assigned.description(), "Card-CUDA (NVIDIA/GPU)");
}

TEST(DeviceInfo, DisplayNamesOfEveryValueAndInvalid)
{
    EXPECT_STREQ(displayName(eNoAPI), "No API");
    EXPECT_STREQ(displayName(eOpenCL), "OpenCL");
    EXPECT_STREQ(displayName(eNoDevice), "No Device");
    EXPECT_STREQ(displayName(eGPU), "GPU");
    EXPECT_STREQ(displayName(eNoVendor), "No Vendor");
    EXPECT_STREQ(displayName(eATI), "ATI");
    EXPECT_STREQ(displayName(eAMD), "AMD");
    // These casts give numbers without an enumerator, which drop through the switch to the final
    // return.
    EXPECT_STREQ(displayName(static_cast<APIEnum>(3)), "Invalid");
    EXPECT_STREQ(displayName(static_cast<DeviceEnum>(0)), "Invalid");
    EXPECT_STREQ(displayName(static_cast<VendorEnum>(32)), "Invalid");
}

TEST(DeviceSharing, HostCpuPairsShareMemoryOthersDoNot)
{
    auto a = makeHeapDevice(Type(eHost, eCPU, eUnknownVendor), "A");
    // The vendor differs on purpose; sharing must depend on API and device kind only.
    auto b = makeHeapDevice(Type(eHost, eCPU, eAMD), "B");
    auto gpu = makeHeapDevice(Type(eHost, eGPU, eUnknownVendor), "G");
    EXPECT_TRUE(a.device->sharesMemoryWith(*b.device));
    EXPECT_TRUE(a.device->sharesMemoryWith(*dummyCPUDevice()));
    // Only the device kind separates this pair, and that is enough to refuse.
    EXPECT_FALSE(a.device->sharesMemoryWith(*gpu.device));
    // A device shares memory with itself even when its kind would not qualify with another.
    EXPECT_TRUE(gpu.device->sharesMemoryWith(*gpu.device));
}

TEST(DeviceAllocation, LimitRefusesWithoutAskingTheDevice)
{
    auto heap = makeHeapDevice();
    heap.device->setMemoryLimit(1000);
    Memory held = heap.device->allocate(900, 8);
    ASSERT_EQ(heap.impl->allocateCalls, 1);

    // 900 held plus 200 asked makes 1100, above the limit of 1000. The call count stays at one
    // because the limit is checked before the device is asked.
    EXPECT_EQ(heap.device->tryAllocate(200, 8).size(), 0u);
    EXPECT_THROW(heap.device->allocate(200, 8), OutOfMemoryException);
    EXPECT_EQ(heap.impl->allocateCalls, 1);
    EXPECT_EQ(heap.device->unpooledBytes(), 900u);
    held.release();
}

TEST(DeviceAllocation, EmptyingThePoolMakesRoomForTheSecondAttempt)
{
    auto heap = makeHeapDevice();
    Memory a = heap.device->allocate(600, 8);
    Memory b = heap.device->allocate(300, 8);
    b.release(); // 300 bytes now sit in the pool
    ASSERT_EQ(heap.device->memoryPoolBlockCount(), 1u);
    // Both blocks still count as taken from the device, 900 bytes in all, although only 600 are in
    // use.
    heap.device->setMemoryLimit(1000);
    const int before = heap.impl->allocateCalls;

    // The first attempt would reach 1100 bytes and is refused. Emptying the pool brings the total
    // down to 600, and the second attempt fits at 800.
    Memory c = heap.device->allocate(200, 8);
    EXPECT_EQ(c.size(), 200u);
    // Exactly one more call: the refused attempt did not reach the device.
    EXPECT_EQ(heap.impl->allocateCalls, before + 1);
    EXPECT_EQ(heap.device->memoryPoolBlockCount(), 0u);
    EXPECT_EQ(heap.device->unpooledBytes(), 800u);
    EXPECT_EQ(heap.device->allocatedBytes(), 800u);
    a.release();
    c.release();
}

TEST(DeviceAllocation, HugeRequestUnderALimitDoesNotWrap)
{
    auto heap = makeHeapDevice();
    heap.device->setMemoryLimit(1000);
    Memory held = heap.device->allocate(100, 8);
    // Added to the 100 bytes held, this size would wrap around to 49 and seem to fit the limit.
    EXPECT_EQ(heap.device->tryAllocate(~0ul - 50, 8).size(), 0u);
    EXPECT_EQ(heap.impl->allocateCalls, 1);
    held.release();
}

TEST(DeviceAllocation, ZeroBytesFailsWhenTheDeviceGivesNothing)
{
    auto heap = makeHeapDevice();
    // A request for zero bytes is judged by what comes back, and an empty block counts as failure.
    EXPECT_THROW(heap.device->allocate(0, 8), OutOfMemoryException);
    EXPECT_EQ(heap.device->tryAllocateHandle(0, 8), nullptr);
}

TEST(DeviceAllocation, ZeroBytesSucceedsWhenTheDeviceGivesABlock)
{
    // A device that rounds every request up to a minimum block.
    struct MinimumBlockImpl : DeviceTesting::HeapDeviceImpl {
        Memory allocateUnpooled(unsigned long size, unsigned int alignment) override
        {
            // The qualified call runs the base version; an unqualified one would recurse into this
            // override.
            return HeapDeviceImpl::allocateUnpooled(size < 16 ? 16 : size, alignment);
        }
    };
    DeviceBasePtr device(new DeviceBase(std::make_unique<MinimumBlockImpl>()));
    Memory block = device->allocate(0, 8);
    // The size is the one the device reported, not the zero that was requested.
    EXPECT_EQ(block.size(), 16u);
    EXPECT_EQ(device->allocatedBytes(), 16u);
    // Declared after the device and so destroyed before it, which lets the handle free its block
    // while the device still exists.
    MemoryHandlePtr handle = device->tryAllocateHandle(0, 8);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->capacity(), 16u);
    block.release();
}

TEST(DeviceAllocation, ReleasedTexturesAndOversizedBuffersSkipThePool)
{
    auto heap = makeHeapDevice();
    heap.device->setMemoryPoolMaxBlockSize(1000);

    Memory texture = heap.device->allocate(64, 8);
    // The kind is looked at on release, so changing it after allocation is enough to keep the
    // block out of the pool.
    texture.setKind(Base::MemoryKinds::Texture);
    texture.release();
    EXPECT_EQ(heap.device->memoryPoolBlockCount(), 0u);

    // One byte above the largest block size the pool accepts.
    Memory big = heap.device->allocate(1001, 8);
    big.release();
    EXPECT_EQ(heap.device->memoryPoolBlockCount(), 0u);
    // Both blocks went straight back to the device, in the order of their release.
    EXPECT_EQ(heap.impl->freedCapacities, (std::vector<unsigned long>{64, 1001}));

    // The bound is inclusive: a block of exactly 1000 bytes is pooled.
    Memory small = heap.device->allocate(1000, 8);
    small.release();
    EXPECT_EQ(heap.device->memoryPoolBlockCount(), 1u);
    EXPECT_EQ(heap.device->allocatedBytes(), 0u);
    EXPECT_EQ(heap.device->unpooledBytes(), 1000u);
}

TEST(DeviceAllocation, PooledBlockIsReusedWithoutTheDevice)
{
    auto heap = makeHeapDevice();
    Memory first = heap.device->allocate(512, 16);
    // Saved now because release() resets the block and its pointer.
    void* data = first.data();
    first.release();
    Memory again = heap.device->allocate(512, 16);
    EXPECT_EQ(again.data(), data);
    EXPECT_EQ(again.rawDevice(), heap.device.get());
    // Still the first call, so the second block came from the pool.
    EXPECT_EQ(heap.impl->allocateCalls, 1);
    EXPECT_EQ(heap.device->allocatedBytes(), 512u);
    again.release();
}

TEST(DeviceAllocation, TurningPoolingOffEmptiesThePool)
{
    auto heap = makeHeapDevice();
    Memory a = heap.device->allocate(100, 8);
    a.release();
    ASSERT_EQ(heap.device->memoryPoolBlockCount(), 1u);
    // Takes effect at once: blocks already pooled are returned, not kept until the next request.
    heap.device->setMemoryPoolEnabled(false);
    EXPECT_EQ(heap.device->memoryPoolBlockCount(), 0u);
    EXPECT_EQ(heap.device->unpooledBytes(), 0u);

    Memory b = heap.device->allocate(100, 8);
    // With pooling off, this release bypasses the pool.
    b.release();
    EXPECT_EQ(heap.device->memoryPoolBlockCount(), 0u);
}

TEST(DeviceAllocation, DestroyingTheHandleGivesPooledBlocksBack)
{
    // Declared before the device so that the log outlives it and can be read after the device is
    // gone.
    std::vector<unsigned long> freed;
    auto heap = makeHeapDevice();
    heap.impl->freeLog = &freed;
    Memory a = heap.device->allocate(100, 8);
    a.release();
    EXPECT_TRUE(freed.empty());
    // The pool is emptied while the implementation still stands, so the
    // device's own free runs for the pooled block.
    heap.device.reset();
    EXPECT_EQ(freed, (std::vector<unsigned long>{100}));
}

TEST(DeviceAllocation, MemoryLimitAlsoBudgetsThePool)
{
    auto heap = makeHeapDevice();
    Memory a = heap.device->allocate(600, 8);
    // Allocated while the first block is still held; after its release the pool would serve this
    // request and only one block would exist.
    Memory b = heap.device->allocate(600, 8);
    a.release();
    b.release();
    ASSERT_EQ(heap.device->memoryPoolBlockCount(), 2u);
    // The pool holds 1200 bytes, 200 over the new budget. Blocks leave whole, so evicting the
    // older one leaves 600.
    heap.device->setMemoryLimit(1000);
    EXPECT_EQ(heap.device->memoryPoolMaxBytes(), 1000u);
    EXPECT_EQ(heap.device->memoryPoolBlockCount(), 1u);
}

TEST(DeviceStatistics, SizeClassesAreRightForTwoGigabytesAndMore)
{
    auto heap = makeHeapDevice();
    // With every request refused, nothing is pooled and each size goes through both attempts.
    heap.impl->refuse = true;
    const unsigned long gib = 1ul << 30;
    // The size of 3 is paired with alignment 0 to show how a missing alignment is counted.
    for (unsigned long size : {3ul, 1000ul, 2 * gib, 2 * gib + 1, 3 * gib, 5 * gib})
        heap.device->tryAllocate(size, size == 3 ? 0 : 64);
    const auto sizes = heap.impl->sizeStatistics();
    // Each failed attempt is counted twice: once before and once after
    // emptying the pool.
    EXPECT_EQ(sizes, (std::map<unsigned long, int>{{4, 2}, {1024, 2}, {2 * gib, 2}, {4 * gib, 4}, {8 * gib, 2}}));
    // Sizes are counted under the next power of two, so 2 GiB stays in its own class while 2 GiB +
    // 1 and 3 GiB share the 4 GiB class, giving four. Alignment 0 counts as 1, and the other five
    // sizes make ten at 64.
    EXPECT_EQ(heap.impl->alignmentStatistics(), (std::map<unsigned int, int>{{1, 2}, {64, 10}}));
}

TEST(DeviceConcurrency, ThreadsAllocateAndFreeThroughThePool)
{
    // The heap device's own bookkeeping is not thread-safe; serialise it so
    // that only the device layer runs concurrently.
    struct LockedHeap : DeviceTesting::HeapDeviceImpl {
        Memory allocateUnpooled(unsigned long size, unsigned int alignment) override
        {
            std::lock_guard<std::mutex> lock(mutex);
            return HeapDeviceImpl::allocateUnpooled(size, alignment);
        }
        void freeUnpooled(Memory& block) override
        {
            std::lock_guard<std::mutex> lock(mutex);
            HeapDeviceImpl::freeUnpooled(block);
        }
        std::mutex mutex;
    };
    auto owned = std::make_unique<LockedHeap>();
    DeviceBasePtr device(new DeviceBase(std::move(owned)));
    // A small cap makes eviction likely while other threads insert and fetch.
    device->setMemoryPoolMaxBlockCount(16);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&device, t] {
            for (int i = 0; i < 500; ++i) {
                // Sizes run from 64 to 1024 bytes in five steps, shifted by thread number so that
                // threads compete for the same classes. The handle dies at the end of each pass,
                // freeing its block.
                MemoryHandlePtr handle = device->allocateHandle(64ul << ((i + t) % 5), 8);
                static_cast<char*>(handle->data())[0] = 1;
            }
        });
    for (auto& thread : threads)
        thread.join();
    // Joined threads have destroyed their handles, so nothing is in use and whatever was not
    // returned to the device must be in the pool.
    EXPECT_EQ(device->allocatedBytes(), 0u);
    EXPECT_EQ(device->unpooledBytes(), device->impl().pool().pooledBytes());
    int counted = 0;
    for (const auto& [size, count] : device->impl().sizeStatistics())
        counted += count;
    EXPECT_GT(counted, 0);
    EXPECT_LE(device->memoryPoolBlockCount(), 16u);
}
