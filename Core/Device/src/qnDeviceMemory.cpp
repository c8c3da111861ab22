/*
 * Describes a block of device memory and passes copying and freeing on to the device it names.
 * Copies of a Memory refer to the same bytes, so releasing one leaves the others naming freed
 * memory. MemoryHandle adds ownership: its destructor undoes an acquire and then frees the block,
 * unless takeMemory() has moved that duty to the caller.
 */
#include "Device/qnDeviceMemory.h"

#include "Base/qnException.h"
#include "Device/qnDeviceBase.h"
#include "Device/qnDeviceBaseImpl.h"

namespace Quennel {
namespace Device {

Memory::Memory(void* data, unsigned long size, unsigned int alignment)
    : _data(data), _size(size), _capacity(size), _alignment(alignment), _device(dummyCPUDevice()),
      _kind(Base::MemoryKinds::Buffer)
{}

// A capacity below the size is raised to it: size 64 with capacity 0 gives capacity 64.
Memory::Memory(void* data, unsigned long size, unsigned long capacity, unsigned int alignment, DeviceBase* device,
               MemoryKind kind)
    : _data(data), _size(size), _capacity(capacity < size ? size : capacity), _alignment(alignment), _device(device),
      _kind(kind)
{}

DeviceBase* Memory::device() const
{
    // Data without a device raises, while an empty block yields null, which the callers below test
    // for.
    if (!_device && _data) {
        Base::throwDecorated(Base::NotImplemented(), "Core/Device/src/qnDeviceMemory", 44,
                             "Quennel::Device::DeviceBase *Quennel::Device::Memory::device() const");
    }
    return _device;
}

void Memory::copyFrom(const Memory& source, unsigned long size)
{
    if (DeviceBase* dev = device())
        dev->copyFrom(*this, source, size ? size : _size);
}

void Memory::copyTo(Memory& destination, unsigned long size) const
{
    // Zero means the whole of this block; the destination's size is not consulted.
    if (DeviceBase* dev = device())
        dev->copyTo(destination, *this, size ? size : _size);
}

void Memory::release()
{
    if (DeviceBase* dev = device()) {
        dev->free(*this);
        *this = Memory();
    }
}

bool Memory::operator==(const Memory& other) const
{
    // Empty blocks equal nothing, not even themselves.
    if (_size == 0 || other._size == 0)
        return false;
    // Compared without device(): an equality test should not raise.
    if (!_device || !other._device)
        return false;
    if (_device != other._device && !_device->sharesMemoryWith(*other._device))
        return false;
    return _data == other._data && _kind == other._kind;
}

MemoryHandle::MemoryHandle(void* data, unsigned long size, unsigned int alignment) : Memory(data, size, alignment)
{
    rawDevice()->impl().adoptBytes(size);
}

MemoryHandle::MemoryHandle(const Memory& allocated) : Memory(allocated) {}

MemoryHandle::~MemoryHandle()
{
    if (size() == 0)
        return;
    try {
        // Must precede release(), which resets the block and with it the device that
        // releaseMemory() needs.
        releaseAcquired();
        release();
    } catch (...) {
        // A destructor must not throw; a block without a device has nowhere to go.
    }
}

bool MemoryHandle::acquire()
{
    if (_acquired)
        return true;
    DeviceBase* dev = device();
    if (!dev)
        return false;
    // A refusal leaves the flag false, so the next call asks the device again.
    _acquired = dev->impl().acquireMemory(*this);
    return _acquired;
}

void MemoryHandle::releaseAcquired()
{
    if (!_acquired)
        return;
    if (DeviceBase* dev = device()) {
        dev->impl().releaseMemory(*this);
        _acquired = false;
    }
}

Memory MemoryHandle::takeMemory()
{
    Memory taken = *this;
    // Only the base part is emptied; at size zero the destructor returns early.
    static_cast<Memory&>(*this) = Memory();
    return taken;
}

} // namespace Device
} // namespace Quennel
