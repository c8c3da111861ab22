/*
 * Changes a device's memory pool settings for the lifetime of an object: the constructor saves the
 * enabled state and byte limit before setting new ones, and the destructor puts them back. With a
 * null device both do nothing.
 */
#include "Panorama/RenderGuards.h"

namespace Quennel {
namespace Research {

ScopedMemoryPoolSettings::ScopedMemoryPoolSettings(Device::DeviceBasePtr device, std::uint64_t poolBytes,
                                                   std::uint64_t maxBlockSize)
    : device_(std::move(device))
{
    if (!device_)
        return;
    savedEnabled_ = device_->memoryPoolEnabled();
    savedBytes_ = device_->memoryPoolMaxBytes();
    // The block size isn't read from the device; the destructor sets this fixed value.
    finalMaxBlockSize_ = 1024;
    device_->setMemoryPoolEnabled(true);
    device_->setMemoryPoolMaxBytes(poolBytes);
    device_->setMemoryPoolMaxBlockSize(maxBlockSize);
}

ScopedMemoryPoolSettings::~ScopedMemoryPoolSettings()
{
    if (!device_)
        return;
    device_->setMemoryPoolEnabled(savedEnabled_);
    device_->setMemoryPoolMaxBytes(savedBytes_);
    device_->setMemoryPoolMaxBlockSize(finalMaxBlockSize_);
}

} // namespace Research
} // namespace Quennel
