/*
 * Exercises the process-wide image memory manager through its static calls, with real CPU memory
 * and fake GPUs. A device has to be added and a MemoryContext on it has to be alive before an
 * allocation gives a usable image; otherwise the shared empty image comes back. The context owns
 * what is allocated and can carry its images to another device, while ImagePtr holders keep the
 * pixels valid. The tests observe this through pixels, the byte counters of the devices and the
 * printed report.
 */
#include <gtest/gtest.h>
#include "TestSupport/QirImages.h"

#include <atomic>
#include <sstream>
#include <thread>

#include "PluginBase/qirImageMemory.h"
#include "Qir/QirLibrary.h"
#include "Qir/Testing.h"

using Qir::Image::Box;
using Qir::ImageMemory::ImagePtr;
using Qir::ImageMemory::MemoryContext;
using Qir::ImageMemory::MemoryManager;

namespace {

using TessimTest::at;

// Samples are always 4-byte floats, so an image takes width * height * comps * 4 bytes, the figure
// the byte-count tests work with.
ImagePtr allocate(Qir::Compute::Device* device, const Box& box, int comps = 1)
{
    return MemoryManager::allocateImage(device, box, comps, Qir::Pixel::eFloat32);
}

// Images a context owns, as its report lines give them.
int ownedCount(const MemoryContext& context)
{
    std::ostringstream os;
    context.print(os);
    const std::string text = os.str(), key = "\tContext images: (";
    const auto at = text.find(key);
    // The number follows the opening bracket directly and stoi stops at the closing one. A report
    // without the line gives -1, which matches no expected count.
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + key.size()));
}

class PluginBaseImageMemory : public ::testing::Test {
protected:
    // Runs after the test body has ended, when its local contexts and images are already gone, so
    // no card is removed under a live context.
    void TearDown() override { QirTesting::clearFakeGPUs(); }
    Qir::Compute::DevicePtr cpu = QirLibrary::GetCurrentCPUContext();
};

TEST_F(PluginBaseImageMemory, DeviceNeverAddedOrWithoutLiveContextGivesTheSharedEmptyImage)
{
    auto gpu = QirTesting::addFakeGPU(8, "Never added", 1, 1 << 24);
    ImagePtr a = allocate(gpu.get(), Box(0, 0, 4, 4));
    EXPECT_TRUE(a->empty());
    // The empty image is one shared object, so a refusal can be recognised by comparing pointers.
    EXPECT_EQ(a, MemoryManager::emptyImage());
    MemoryManager::addDevice(gpu.get());
    {
        // The context ends with this block. Afterwards the device is known to the manager but has
        // no live context, the second way to get the empty image.
        MemoryContext ctx(gpu);
    }
    EXPECT_EQ(allocate(gpu.get(), Box(0, 0, 4, 4)), MemoryManager::emptyImage());
    EXPECT_EQ(MemoryManager::imageOnDevice(gpu.get(), Qir::Image::Image()), MemoryManager::emptyImage());
}

TEST_F(PluginBaseImageMemory, NewImagesGoToTheOlderContextUntilItEnds)
{
    MemoryManager::addDevice(cpu.get());
    // Both contexts are on the same device, and heap objects let the older one end in the middle
    // of the test.
    auto older = std::make_unique<MemoryContext>(cpu);
    auto newer = std::make_unique<MemoryContext>(cpu);
    ImagePtr kept = allocate(cpu.get(), Box(0, 0, 8, 8), 2);
    ASSERT_FALSE(kept->empty());
    EXPECT_EQ(ownedCount(*older), 1);
    EXPECT_EQ(ownedCount(*newer), 0);
    at(*kept, 3, 3, 1) = 7.f;
    older.reset();
    // Its image stays valid for its holder; new images go to the remaining context.
    EXPECT_EQ(at(*kept, 3, 3, 1), 7.f);
    ImagePtr next = allocate(cpu.get(), Box(0, 0, 2, 2));
    EXPECT_EQ(ownedCount(*newer), 1);
    kept.reset();
    // The released image belonged to the ended context, so letting go of it must not lower the
    // count of the remaining one.
    EXPECT_EQ(ownedCount(*newer), 1);
}

TEST_F(PluginBaseImageMemory, ImageOnItsOwnDeviceSharesPixels)
{
    MemoryManager::addDevice(cpu.get());
    MemoryContext ctx(cpu);
    ImagePtr a = allocate(cpu.get(), Box(1, 1, 5, 5));
    // The result is a new image object over the same memory, which is why the pointers differ
    // while a write through a shows in b.
    ImagePtr b = MemoryManager::imageOnDevice(cpu.get(), *a);
    ASSERT_NE(a, b);
    at(*a, 2, 2) = 3.5f;
    EXPECT_EQ(at(*b, 2, 2), 3.5f);
    // copyInto between images on the same memory does nothing.
    MemoryManager::copyInto(a, *b);
    // This target has memory of its own, so here the same call really copies the pixels.
    Qir::Image::Image target(a->info(), *cpu);
    MemoryManager::copyInto(a, target);
    EXPECT_EQ(at(target, 2, 2), 3.5f);
}

TEST_F(PluginBaseImageMemory, ImageFromAnotherDeviceIsCopied)
{
    auto gpu = QirTesting::addFakeGPU(8, "Fake GPU", 16, 1ul << 30);
    // Only the CPU is added. The source image lives on a card the manager does not know, which is
    // allowed because only the target needs a context.
    MemoryManager::addDevice(cpu.get());
    MemoryContext ctx(cpu);
    Qir::Image::Image onGpu(Qir::Image::Info(0, 0, 3, 3, 1, Qir::Pixel::eFloat32), *gpu);
    at(onGpu, 1, 2) = 9.f;
    ImagePtr copy = MemoryManager::imageOnDevice(cpu.get(), onGpu);
    EXPECT_EQ(Qir::ImageMemory::deviceOf(copy), cpu.get());
    EXPECT_EQ(at(*copy, 1, 2), 9.f);
    EXPECT_NE(copy->data(), onGpu.data());
}

TEST_F(PluginBaseImageMemory, SubImagesMustLieInsideTheirParent)
{
    MemoryManager::addDevice(cpu.get());
    MemoryContext ctx(cpu);
    ImagePtr parent = allocate(cpu.get(), Box(10, 10, 20, 18), 2);
    // Asking for the whole box hands back the parent itself, and no sub-image is recorded.
    EXPECT_EQ(MemoryManager::allocateSubImage(parent, parent->box()), parent);
    // One pixel too far right, one too far left, partly outside, and lastly a box inside the
    // parent with zero width.
    const Box refused[] = {Box(10, 10, 21, 18), Box(9, 10, 19, 18), Box(15, 15, 25, 17), Box(12, 12, 12, 15)};
    for (const Box& r : refused)
        EXPECT_EQ(MemoryManager::allocateSubImage(parent, r), MemoryManager::emptyImage()) << r;

    // Sub-images keep the parent's coordinates, so (13, 14) names the same pixel in both.
    at(*parent, 13, 14, 1) = 5.f;
    ImagePtr sub = MemoryManager::allocateSubImage(parent, Box(12, 12, 16, 16));
    ASSERT_FALSE(sub->empty());
    EXPECT_EQ(sub->box(), Box(12, 12, 16, 16));
    EXPECT_EQ(at(*sub, 13, 14, 1), 5.f);
    ImagePtr subSub = MemoryManager::allocateSubImage(sub, Box(13, 13, 15, 15));
    std::ostringstream report;
    MemoryManager::printReport(report);
    std::ostringstream rootText;
    // The report names a root by its address, so the pointer is printed in the same form for the
    // search.
    rootText << "(part of " << static_cast<const void*>(parent.get()) << ")";
    std::size_t count = 0;
    for (auto p = report.str().find(rootText.str()); p != std::string::npos;
         p = report.str().find(rootText.str(), p + 1))
        ++count;
    // Both sub and subSub are still held, and each must name parent. If subSub named sub instead,
    // the count would be 1.
    EXPECT_EQ(count, 2u) << "a sub-image of a sub-image refers to the first root\n" << report.str();
    // A parent unknown to the manager gives no sub-image.
    auto loose = std::make_shared<Qir::Image::Image>(parent->info(), *cpu);
    EXPECT_EQ(MemoryManager::allocateSubImage(loose, Box(12, 12, 16, 16)), MemoryManager::emptyImage());
}

TEST_F(PluginBaseImageMemory, SubImageKeepsItsRootAlive)
{
    MemoryManager::addDevice(cpu.get());
    MemoryContext ctx(cpu);
    // The CPU device is shared with whatever else holds memory, so only the change from this
    // figure counts.
    const unsigned long before = cpu->allocatedBytes();
    ImagePtr parent = allocate(cpu.get(), Box(0, 0, 64, 64));
    ImagePtr sub = MemoryManager::allocateSubImage(parent, Box(8, 8, 16, 16));
    at(*sub, 9, 9) = 1.25f;
    parent.reset();
    // 64 * 64 * 4 = 16384 bytes must still be held although the last direct holder of the parent
    // is gone; the sub-image holds its root.
    EXPECT_GE(cpu->allocatedBytes(), before + 64 * 64 * 4);
    EXPECT_EQ(at(*sub, 9, 9), 1.25f);
    sub.reset();
    EXPECT_EQ(cpu->allocatedBytes(), before);
}

TEST_F(PluginBaseImageMemory, AllocationFailureMovesTheContextToTheFallbackDevice)
{
    // The last argument caps what can really be allocated at 16384 + 4096 = 20480 bytes. One 64 by
    // 64 float image fits; a second needs 16384 with 4096 left and fails, which sets off the move.
    auto gpu = QirTesting::addFakeGPU(8, "Fake GPU", 16, 1ul << 30, 64 * 64 * 4 + 4096);
    MemoryManager::addDevice(gpu.get());
    MemoryManager::addDevice(cpu.get()); // the fallback: the current device
    MemoryContext gpuContext(gpu);
    ImagePtr first = allocate(gpu.get(), Box(0, 0, 64, 64));
    ASSERT_EQ(Qir::ImageMemory::deviceOf(first), gpu.get());
    at(*first, 5, 6) = 2.5f;
    ImagePtr sub = MemoryManager::allocateSubImage(first, Box(4, 4, 10, 10));
    // A copy of the pointer, not of the image. It sees the move because the image object itself is
    // changed in place.
    ImagePtr holder = first; // holders see the moved image

    testing::internal::CaptureStdout();
    ImagePtr second = allocate(gpu.get(), Box(0, 0, 64, 64));
    // A move caused by failed allocation prints nothing, unlike an explicit switchDevice.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(gpuContext.device(), cpu.get());
    // The context remembers where it began even though it now works on the CPU.
    EXPECT_EQ(gpuContext.homeDevice(), gpu.get());
    EXPECT_EQ(Qir::ImageMemory::deviceOf(second), cpu.get());
    EXPECT_EQ(Qir::ImageMemory::deviceOf(holder), cpu.get());
    EXPECT_EQ(holder->box(), Box(0, 0, 64, 64));
    EXPECT_EQ(at(*holder, 5, 6), 2.5f);
    EXPECT_EQ(Qir::ImageMemory::deviceOf(sub), cpu.get());
    EXPECT_EQ(sub->box(), Box(4, 4, 10, 10));
    EXPECT_EQ(at(*sub, 5, 6), 2.5f);
    at(*sub, 6, 6) = 4.f;
    EXPECT_EQ(at(*first, 6, 6), 4.f) << "the sub-image views the moved root";
    // Nothing may stay behind on the card: the root has moved and the sub-image is only a view of
    // it.
    EXPECT_EQ(gpu->allocatedBytes(), 0u);
}

TEST_F(PluginBaseImageMemory, SwitchDeviceAnnouncesItselfAndMovesTheFirstContext)
{
    auto gpu = QirTesting::addFakeGPU(8, "Fake GPU", 16, 1ul << 30);
    MemoryManager::addDevice(gpu.get());
    MemoryManager::addDevice(cpu.get());
    MemoryContext ctx(gpu);
    ImagePtr a = allocate(gpu.get(), Box(0, 0, 4, 4));
    testing::internal::CaptureStdout();
    // The argument is the device to leave. The images end up on the CPU, which was added as well
    // and is the current device.
    MemoryManager::switchDevice(gpu.get());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Switching device!\n");
    EXPECT_EQ(Qir::ImageMemory::deviceOf(a), cpu.get());
}

TEST_F(PluginBaseImageMemory, ConcurrentRendersAllocateAndRelease)
{
    auto gpu = QirTesting::addFakeGPU(8, "Shared GPU", 16, 1ul << 30);
    MemoryManager::addDevice(gpu.get());
    const unsigned long before = gpu->allocatedBytes();
    std::vector<std::thread> renders;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t)
        renders.emplace_back([&, t] {
            // Every thread opens its own context on the one card, so contexts start and end while
            // others allocate. Widths run from 16 to 23 and heights from 16 to 20.
            MemoryContext ctx(gpu);
            for (int i = 0; i < 40; ++i) {
                // Images go to the oldest live context, which may be another
                // render's and may end at any time: then a sub-image is refused.
                ImagePtr a = allocate(gpu.get(), Box(0, 0, 16 + t, 16 + i % 5), 2);
                ImagePtr s = MemoryManager::allocateSubImage(a, Box(1, 1, 8, 8));
                ImagePtr b = MemoryManager::imageOnDevice(gpu.get(), *a);
                // Written after b was made and read back through b once a is released, so the
                // round passes only if b shares the memory and keeps it alive.
                at(*a, 2, 2, 1) = static_cast<float>(t);
                const bool subOk = s->empty() || at(*s, 2, 2, 1) == static_cast<float>(t);
                a.reset();
                if (!b->empty() && at(*b, 2, 2, 1) == static_cast<float>(t) && subOk)
                    ++good;
            }
        });
    for (auto& r : renders)
        r.join();
    // Each round adds at most one, so 8 threads of 40 rounds must give exactly 320.
    EXPECT_EQ(good.load(), 8 * 40);
    // All contexts and images ended with their threads, so the counter must be back at its
    // starting value.
    EXPECT_EQ(gpu->allocatedBytes(), before);
}

TEST_F(PluginBaseImageMemory, ReportLines)
{
    auto gpu = QirTesting::addFakeGPU(8, "Report GPU", 16, 1ul << 30);
    MemoryManager::addDevice(gpu.get());
    MemoryContext ctx(gpu);
    ImagePtr a = allocate(gpu.get(), Box(0, 0, 4, 2), 3);
    ImagePtr s = MemoryManager::allocateSubImage(a, Box(1, 0, 3, 2));
    // Formats an address as the report's stream does, so the expected text matches on every
    // platform.
    auto p = [](const void* v) {
        std::ostringstream os;
        os << v;
        return os.str();
    };
    const std::string expected =
        "Device: " + p(gpu.get()) + "\nContexts: 1\nContext [0]: " + p(&ctx) + "\n\tContext [device: " + p(gpu.get()) +
        ", original: " + p(gpu.get()) + "] \n\tContext images: (1)\n\t\t" + p(a.get()) +
        ": [ 0, 0, 4, 2], Float32, 3 components " + p(gpu.get()) + "\n\tContext sub images: (1)\n\t\t" + p(s.get()) +
        ": [ 1, 0, 3, 2], Float32, 3 components " + p(gpu.get()) + "(part of " + p(a.get()) + ")\n";
    testing::internal::CaptureStdout();
    MemoryManager::printReport();
    const std::string out = testing::internal::GetCapturedStdout();
    // Searching backwards from position 0 can only match at the start, so this tests that the
    // heading comes first.
    EXPECT_EQ(out.rfind("============== MEMORY MANAGER ==============\n", 0), 0u);
    // The device block is looked for inside the report, which may list other devices around it.
    EXPECT_NE(out.find(expected), std::string::npos) << out;
}

} // namespace
