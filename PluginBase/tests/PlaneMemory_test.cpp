/*
 * Checks that the pixels of a host image plane live in memory of the framework's CPU device, can
 * be wrapped as a framework image without a copy, and are given back when the plane goes.
 */
#include <gtest/gtest.h>

#include <Norv/Image/ImagePlane.h>

#include "Device/qnDeviceMemory.h"
#include "Qir/Image.h"
#include "Qir/QirLibrary.h"

namespace {

TEST(PluginBasePlaneMemory, PlaneBuffersAreHostMemoryOfTheCpuDevice)
{
    auto cpu = QirLibrary::GetCurrentCPUContext();
    const unsigned long before = cpu->allocatedBytes();
    {
        Norv::Image::ImagePlane plane(Norv::Image::Box(0, 0, 16, 8), false, Norv::Image::Mask_RGB);
        float* data = plane.writableData();
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data[0], 0.f);
        auto* handle = static_cast<Quennel::Device::MemoryHandle*>(plane.memory().memoryHandle().get());
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(handle->data(), data);
        EXPECT_EQ(handle->device(), cpu.get());
        // 16 x 8 pixels, 3 channels and 4 bytes each make 1536 bytes; the check is a lower bound,
        // so extra padding is allowed.
        EXPECT_GE(cpu->allocatedBytes(), before + 16 * 8 * 3 * 4);

        // A planar view of the buffer is a framework image on the CPU device.
        Qir::Image::MemoryHandlePtr counted(handle);
        Qir::Image::Image view(Qir::Image::Tile(
            Qir::Image::TileLayout::planar(Qir::Image::Box(0, 0, 16, 8), 3, Qir::Pixel::eFloat32), counted, data));
        EXPECT_EQ(view.device(), cpu.get());
    }
    // The inner scope has destroyed the view, the counted handle and the plane, so the count must
    // be back at its start.
    EXPECT_EQ(cpu->allocatedBytes(), before);
}

} // namespace
