#pragma once

#include <cstdint>

#include <boost/noncopyable.hpp>

#include "Base/qnNameAtom.h"
#include "Base/qnRefCounter.h"

namespace Quennel {
namespace Device {

class DeviceBase;
class Memory;

// Kind of a device block: Base::MemoryKinds::Buffer ("buffer", id 1) for
// linear memory, Base::MemoryKinds::Texture ("texture", id 2). Only buffers
// are pooled.
using MemoryKind = Base::NameAtom<Memory>;

// Plain description of one block of device memory. Owns nothing: copies
// describe the same block, and exactly one holder must give it back
// (release(), or a MemoryHandle). A block of size 0 counts as no block.
class Memory {
public:
    // The empty block: every field 0 or null.
    Memory() = default;
    // Existing host memory: size = capacity, on the Dummy CPU, kind "buffer".
    Memory(void* data, unsigned long size, unsigned int alignment);
    // Everything stated; the form a device's allocateUnpooled returns.
    Memory(void* data, unsigned long size, unsigned long capacity, unsigned int alignment, DeviceBase* device,
           MemoryKind kind = Base::MemoryKinds::Buffer);

    void* data() const { return _data; }
    // Bytes the holder asked for.
    unsigned long size() const { return _size; }
    // Bytes the block really takes on its device (>= size).
    unsigned long capacity() const { return _capacity; }
    unsigned int alignment() const { return _alignment; }
    MemoryKind kind() const { return _kind; }
    bool empty() const { return _size == 0; }

    // The device; null for an empty block. Raises Base::NotImplemented for a
    // block that has data but no device.
    DeviceBase* device() const;
    // The stored pointer, without the check.
    DeviceBase* rawDevice() const { return _device; }

    void setSize(unsigned long size) { _size = size; }
    void setKind(MemoryKind kind) { _kind = kind; }

    // Copies into this block (size 0 = this block's size) through this
    // block's device; nothing when the block has no device.
    void copyFrom(const Memory& source, unsigned long size = 0);
    // Copies this block into destination (size 0 = this block's size)
    // through this block's device.
    void copyTo(Memory& destination, unsigned long size = 0) const;
    // Gives the block back to its device (pool or device) and empties this
    // description; nothing without a device.
    void release();

    // Same memory: both non-empty, devices share memory, same data, same kind.
    bool operator==(const Memory& other) const;
    bool operator!=(const Memory& other) const { return !(*this == other); }

private:
    void* _data = nullptr;
    unsigned long _size = 0;
    unsigned long _capacity = 0;
    unsigned int _alignment = 0;
    DeviceBase* _device = nullptr;
    MemoryKind _kind;
};

// Owning, counted form of a block: the block goes back to its device when the
// last reference (MemoryHandlePtr) goes. Image tiles hold these.
class MemoryHandle : public Base::RefCounter, public Memory, private boost::noncopyable {
public:
    // Wraps existing host memory on the Dummy CPU; the Dummy CPU's counters
    // rise by size and fall back when the handle goes. The memory itself is
    // left to its owner.
    MemoryHandle(void* data, unsigned long size, unsigned int alignment);
    // Takes over a block allocated on a device (counters already raised).
    explicit MemoryHandle(const Memory& allocated);
    ~MemoryHandle() override;

    // Pins the block through the device's acquireMemory; true when it is.
    bool acquire();
    // Undoes a successful acquire.
    void releaseAcquired();
    bool acquired() const { return _acquired; }

    // Hands the block to the caller; the handle then gives nothing back.
    virtual Memory takeMemory();

private:
    bool _acquired = false;
};

using MemoryHandlePtr = Base::RefPtr<MemoryHandle>;

} // namespace Device
} // namespace Quennel
