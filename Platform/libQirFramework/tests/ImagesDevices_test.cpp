/*
 * Checks pixel types, devices and images through the public calls, without running a kernel. Fake
 * GPUs stand in for real ones, so uploads, device changes and memory limits can be tried on a
 * machine that has none. The list of fake GPUs and the CPU device outlive each test, so a test
 * that adds GPUs or changes pool settings has to undo that at its end, or the tests that expect no
 * GPU would fail.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "Base/qnDeviceException.h"
#include "Qir/Testing.h"
#include "TestKernels.h"

using namespace qirtest;
using Qir::Image::Image;
using Qir::Image::Info;

namespace {

TEST(QirPixel, SizesAndNames)
{
    EXPECT_EQ(Qir::Pixel::DataSize(Qir::Pixel::eFloat32), 4u);
    EXPECT_EQ(Qir::Pixel::DataSize(Qir::Pixel::eUInt32), 4u);
    EXPECT_EQ(Qir::Pixel::DataSize(Qir::Pixel::eNone), 0u);
    // The number itself is pinned because the name lookups below take bare numbers: 8 gives
    // Float32 and 7 gives UInt32.
    EXPECT_EQ(Qir::Pixel::eFloat32, 8);
    EXPECT_EQ(Qir::Pixel::DataEnumToString(8), "Float32");
    EXPECT_EQ(Qir::Pixel::DataEnumToString(7), "UInt32");
}

TEST(QirDevices, OneCpuDeviceAndNoGpuByDefault)
{
    auto cpu = QirLibrary::GetCurrentCPUContext();
    EXPECT_EQ(cpu, QirLibrary::GetCurrentCPUContext());
    const auto* info = cpu->info();
    EXPECT_EQ(info->name(), "Host CPU");
    EXPECT_EQ(info->api, Quennel::Device::eHost);
    EXPECT_EQ(info->kind, Quennel::Device::eCPU);
    EXPECT_EQ(info->vendor, Quennel::Device::eUnknownVendor);
    EXPECT_GT(info->coreCount(), 0);
    EXPECT_GT(info->memorySize(), 0u);
    EXPECT_EQ(cpu->context().device(), cpu.get());
    EXPECT_TRUE(QirLibrary::GetGPUContexts(4).empty());
    EXPECT_TRUE(QirLibrary::GetGPUContexts(8).empty());
    EXPECT_FALSE(QirLibrary::GetCurrentGPUContext(8));
    EXPECT_EQ(Qir::Compute::Device::findInfo(4, 4).size(), 0u);
    EXPECT_EQ(Qir::Compute::Device::findInfo(2, 2).size(), 1u);
}

TEST(QirDevices, FakeGpusAreListedByApiAndShareMemoryWithNothing)
{
    auto a = QirTesting::addFakeGPU(8, "Fake GPU", 16, 1ul << 32);
    auto b = QirTesting::addFakeGPU(4, "Fake CL", 8, 1ul << 30);
    ASSERT_EQ(QirLibrary::GetGPUContexts(8).size(), 1u);
    EXPECT_EQ(QirLibrary::GetCurrentGPUContext(8), a);
    EXPECT_EQ(QirLibrary::GetCurrentGPUContext(4), b);
    EXPECT_EQ(a->info()->kind, Quennel::Device::eGPU);
    EXPECT_EQ(a->info()->vendor, Quennel::Device::eNVIDIA);
    EXPECT_EQ(a->info()->coreCount(), 16);
    EXPECT_EQ(Qir::Compute::Device::findInfo(4, 4).size(), 1u);
    EXPECT_FALSE(a->sharesMemoryWith(*QirLibrary::GetCurrentCPUContext()));
    EXPECT_FALSE(a->sharesMemoryWith(*b));
    QirTesting::clearFakeGPUs();
    EXPECT_TRUE(QirLibrary::GetGPUContexts(8).empty());
}

TEST(QirDevices, MemoryLimitMakesAllocationThrow)
{
    auto gpu = QirTesting::addFakeGPU(8, "Small GPU", 1, 1 << 20, 4096);
    // 64 x 64 floats need 16384 bytes: that fits in the 1 MiB of device memory but not under the
    // 4096-byte limit, so it is the limit that throws. The 16 x 16 image below needs 1024 bytes
    // and passes.
    EXPECT_THROW(Image(Info(0, 0, 64, 64, 1, Qir::Pixel::eFloat32), *gpu), Quennel::Device::OutOfMemoryException);
    Image fits(Info(0, 0, 16, 16, 1, Qir::Pixel::eFloat32), *gpu);
    EXPECT_EQ(fits.device(), gpu.get());
    QirTesting::clearFakeGPUs();
}

TEST(QirDevices, BinderNestsAndAcquireCounts)
{
    auto cpu = QirLibrary::GetCurrentCPUContext();
    auto gpu = QirTesting::addFakeGPU(8, "Fake GPU", 16, 1ul << 32);
    EXPECT_FALSE(QirTesting::boundContext());
    {
        Qir::Compute::AutoContextThreadBinder outer(cpu->context());
        EXPECT_EQ(QirTesting::boundContext().device(), cpu.get());
        {
            // The inner binder hides the outer one only while it lives; its destructor brings the
            // CPU context back, and the outer destructor leaves the thread unbound as it was at
            // the start.
            Qir::Compute::AutoContextThreadBinder inner(gpu);
            EXPECT_EQ(QirTesting::boundContext().device(), gpu.get());
        }
        EXPECT_EQ(QirTesting::boundContext().device(), cpu.get());
    }
    EXPECT_FALSE(QirTesting::boundContext());
    cpu->acquire();
    cpu->acquire();
    cpu->release();
    // Two acquires less one release leave 1. The release that follows evens the count out again
    // for later users of the shared CPU device.
    EXPECT_EQ(QirTesting::acquireBalance(*cpu), 1);
    cpu->release();
    QirTesting::clearFakeGPUs();
}

TEST(QirImage, DefaultImageIsEmpty)
{
    Image e;
    EXPECT_TRUE(e.empty());
    EXPECT_EQ(e.device(), nullptr);
    EXPECT_EQ(e.components(), 0);
    EXPECT_EQ(e.dataType(), Qir::Pixel::eNone);
    EXPECT_EQ(e.data(), nullptr);
    EXPECT_TRUE(e.tiles().empty());
}

TEST(QirImage, AllocationIsPlanarOnTheDeviceAndCopiesSharePixels)
{
    auto cpu = QirLibrary::GetCurrentCPUContext();
    const unsigned long before = cpu->allocatedBytes();
    {
        Image im(Info(3, 4, 13, 9, 3, Qir::Pixel::eFloat32), *cpu, Qir::Image::LayoutSpec(1, 1, 0), 0,
                 Quennel::Base::MemoryKinds::Buffer);
        EXPECT_EQ(im.device(), cpu.get());
        ASSERT_EQ(im.tiles().size(), 1u);
        // The box spans columns 3 to 13 and rows 4 to 9, so it is 10 wide and 5 high. A row step
        // is 10 samples or 40 bytes, and a component step is 10 * 5 = 50 samples.
        const auto& l = im.tiles().front().layout;
        EXPECT_EQ(l.columnStride, 1);
        EXPECT_EQ(l.rowStride, 10);
        EXPECT_EQ(l.componentStride, 50);
        EXPECT_EQ(l.rowStrideBytes(), 40);
        EXPECT_EQ(im.memoryKind(), 1u);
        EXPECT_GE(cpu->allocatedBytes(), before + 10 * 5 * 3 * 4);
        Image copy = im;
        // Written through one handle and read through the other: copying an image copies no
        // pixels.
        at(im, 5, 6, 2) = 42.f;
        EXPECT_EQ(at(copy, 5, 6, 2), 42.f);
        EXPECT_EQ(copy, im);
        EXPECT_EQ(copy.identity(), im.identity());
    }
    // Both handles ended with the scope above, and the count only drops back once the last of them
    // is gone.
    EXPECT_EQ(cpu->allocatedBytes(), before);
}

TEST(QirImage, TileViewsMustStayInsideTheirMemory)
{
    auto cpu = QirLibrary::GetCurrentCPUContext();
    Image im(Info(0, 0, 8, 8, 2, Qir::Pixel::eFloat32), *cpu);
    const Qir::Image::Tile& t = im.tiles().front();
    Qir::Image::TileLayout inside = t.layout;
    inside.box = Qir::Image::Box(2, 2, 6, 8);
    // The view keeps the strides of the 8 x 8 image and starts at its pixel (2, 2); 4 columns and
    // 6 rows from there end at (6, 8), still inside.
    EXPECT_NO_THROW(Image(Qir::Image::Tile(inside, t.memory, im.address(2, 2))));
    Qir::Image::TileLayout past = inside;
    past.box = Qir::Image::Box(4, 4, 12, 12);
    // Eight rows from row 4 would end at row 12 of an image with 8, so the second component would
    // run beyond the buffer. The constructor has to refuse this, as later reads go by the layout
    // alone.
    EXPECT_THROW(Image(Qir::Image::Tile(past, t.memory, im.address(4, 4))), std::invalid_argument);
    EXPECT_EQ(std::hash<Image>()(im), std::hash<Image>()(Image(im)));
}

TEST(QirDevices, MemoryPoolSettingsRoundTripAndBuffersAreReused)
{
    auto cpu = QirLibrary::GetCurrentCPUContext();
    // Saved here and put back at the end, since the CPU device and its pool are shared by the
    // whole process.
    const bool enabled = cpu->memoryPoolEnabled();
    const unsigned long budget = cpu->memoryPoolMaxBytes(), largest = cpu->memoryPoolMaxBlockSize();
    cpu->setMemoryPoolEnabled(true);
    cpu->setMemoryPoolMaxBytes(1500000000ul);
    cpu->setMemoryPoolMaxBlockSize(200000000ul);
    EXPECT_EQ(cpu->memoryPoolMaxBytes(), 1500000000ul);
    EXPECT_EQ(cpu->memoryPoolMaxBlockSize(), 200000000ul);
    void* first = nullptr;
    {
        Image a(Info(0, 0, 33, 17, 3, Qir::Pixel::eFloat32), *cpu);
        // Only the address is kept; the image is freed at the end of this scope, which must happen
        // before b is allocated or there would be no block to reuse.
        first = a.data();
    }
    EXPECT_GE(cpu->memoryPoolBlockCount(), 1u);
    Image b(Info(0, 0, 33, 17, 3, Qir::Pixel::eFloat32), *cpu);
    EXPECT_EQ(b.data(), first) << "a freed buffer of the same size is reused";
    cpu->setMemoryPoolEnabled(enabled);
    cpu->setMemoryPoolMaxBytes(budget);
    cpu->setMemoryPoolMaxBlockSize(largest);
}

TEST(QirImage, InfoPrintsBoxTypeAndComponents)
{
    std::ostringstream os;
    os << Info(1, 2, 30, 40, 3, Qir::Pixel::eFloat32);
    EXPECT_EQ(os.str(), "[ 1, 2, 30, 40], Float32, 3 components");
    EXPECT_EQ(Qir::Image::LayoutSpec(1, 0, 0).rowAlign, 1);
}

TEST(QirImage, TranslateMovesTheBoxOverTheSamePixels)
{
    auto im = cpuImage(0, 0, 4, 3, 1);
    fillPattern(im);
    Image moved = im.translate({10, -2});
    // Adding (10, -2) to both corners turns (0, 0, 4, 3) into (10, -2, 14, 1), so old pixel (1, 1)
    // is now found at (11, -1).
    EXPECT_EQ(moved.box(), Qir::Image::Box(10, -2, 14, 1));
    EXPECT_EQ(at(moved, 11, -1, 0), at(im, 1, 1, 0));
    EXPECT_EQ(moved.data(), im.data());
}

TEST(QirImage, CopyFromAcrossLayoutsAndDevices)
{
    auto gpu = QirTesting::addFakeGPU(8, "Fake GPU", 16, 1ul << 32);
    const Qir::Image::Box box(2, 2, 9, 6);
    std::vector<float> packed(7 * 4 * 2);
    for (std::size_t i = 0; i < packed.size(); ++i)
        packed[i] = static_cast<float>(i);
    // The vector goes on owning these pixels and must outlive the view.
    Image view(Qir::Image::Tile(Qir::Image::TileLayout::packed(box, 2, Qir::Pixel::eFloat32), nullptr, packed.data()));
    Image onGpu(view.info(), *gpu);
    onGpu.copyFrom(view);
    // Packed order keeps a pixel's components side by side: x = 4, y = 3, component 1 is (1 * 7 +
    // 2) * 2 + 1 = 19.
    EXPECT_EQ(at(onGpu, 4, 3, 1), packed[((3 - 2) * 7 + (4 - 2)) * 2 + 1]);
    // This image has the same 7 x 4 size and two components but starts at (0, 0), not (2, 2):
    // boxes must agree in position too.
    EXPECT_THROW(onGpu.copyFrom(cpuImage(0, 0, 7, 4, 2)), std::invalid_argument);

    auto cpu = QirLibrary::GetCurrentCPUContext();
    Image back = onGpu.distributeTo(*cpu);
    // Moving to another device gives a new image with equal samples, whereas asking for the device
    // it is already on returns the image itself.
    EXPECT_NE(back, onGpu);
    EXPECT_EQ(back.device(), cpu.get());
    EXPECT_EQ(samples(back), samples(onGpu));
    EXPECT_EQ(back.distributeTo(*cpu), back) << "already there: the same image";
    Image like = back.makeLike(*gpu);
    EXPECT_EQ(like.info(), back.info());
    EXPECT_EQ(like.device(), gpu.get());
    QirTesting::clearFakeGPUs();
}

} // namespace
