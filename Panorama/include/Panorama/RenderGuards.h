#pragma once

// Scope guards of a render on a compute device: hold the device's compute
// context for the render, and switch its pool of freed memory blocks to
// render settings, restoring them afterwards. The context lock is taken
// before the pool guard and released after it.

#include <cstdint>
#include <utility>

#include "Device/qnDeviceBase.h"
#include "Qir/Compute.h"

namespace Quennel {
namespace Research {

// Pool settings of the render drivers.
constexpr std::uint64_t kRenderMemoryPoolBytes = 1500000000ull;
constexpr std::uint64_t kRenderMemoryPoolMaxBlockSize = 200000000ull;

// Calls acquire (with any extra arguments) on a non-empty handle and
// release when the scope ends.
template <class Handle> class BasicScopedContextLock {
public:
    template <class... Args> explicit BasicScopedContextLock(Handle handle, Args&&... args) : handle_(std::move(handle))
    {
        if (handle_)
            handle_->acquire(std::forward<Args>(args)...);
    }
    ~BasicScopedContextLock()
    {
        if (handle_)
            handle_->release();
    }
    BasicScopedContextLock(const BasicScopedContextLock&) = delete;
    BasicScopedContextLock& operator=(const BasicScopedContextLock&) = delete;

    const Handle& handle() const { return handle_; }

private:
    Handle handle_;
};

using ScopedContextLock = BasicScopedContextLock<Qir::Compute::DevicePtr>;

class ScopedMemoryPoolSettings {
public:
    // Saves the pool's flag and budget, then enables the pool with the
    // given budget and largest pooled block size.
    ScopedMemoryPoolSettings(Device::DeviceBasePtr device, std::uint64_t poolBytes, std::uint64_t maxBlockSize);
    // Restores the flag and the budget; the largest block size becomes 1024.
    ~ScopedMemoryPoolSettings();
    ScopedMemoryPoolSettings(const ScopedMemoryPoolSettings&) = delete;
    ScopedMemoryPoolSettings& operator=(const ScopedMemoryPoolSettings&) = delete;

private:
    Device::DeviceBasePtr device_;
    bool savedEnabled_ = false;
    std::uint64_t savedBytes_ = 0;
    std::uint64_t finalMaxBlockSize_ = 1024;
};

} // namespace Research
} // namespace Quennel
