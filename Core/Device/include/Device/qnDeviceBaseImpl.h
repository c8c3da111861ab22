#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include <boost/noncopyable.hpp>
#include <boost/thread/mutex.hpp>

#include "Base/qnNameAtom.h"
#include "Device/qnDeviceBase.h"
#include "Device/qnDeviceMemory.h"
#include "Device/qnDeviceMemoryPool.h"
#include "Device/qnDeviceTypes.h"

namespace Quennel {
namespace Device {
namespace Impl {

// Base of every device implementation. It owns the accounting that all
// devices share: the description, the memory limit, the byte counters, the
// pool of freed buffers and the allocation statistics.
//
// A concrete device (the compute framework's CPU device, test devices)
// derives from it and overrides:
//   allocateUnpooled(size, alignment)  a new block, or an empty Memory on
//                                      failure; never throws for lack of room.
//                                      Build the block with handle() as its
//                                      device (and capacity >= size).
//   freeUnpooled(block)                gives a block back to the device. The
//                                      pool calls this with its mutex held:
//                                      do not call back into the pool.
//   copyFrom(dst, src, size)           run on the destination's device
//   copyTo(dst, src, size)             run on the source's device
// (size 0 = the smaller of the two blocks' sizes), and may override
// sharesMemoryWith, isValid, setMemoryLimit and acquireMemory/releaseMemory.
//
// Wrap the implementation in a DeviceBase (makeDevice<Impl>(...)); the
// handle owns it and empties the pool before deleting it.
class DeviceBaseImpl : private boost::noncopyable {
public:
    explicit DeviceBaseImpl(const InfoPtr& info);
    virtual ~DeviceBaseImpl();

    // This object, or both devices Host/CPU.
    virtual bool sharesMemoryWith(const DeviceBaseImpl& other) const;
    virtual bool isValid() const;
    // 0 = no limit; also the pool's byte budget.
    virtual void setMemoryLimit(unsigned long bytes);
    // Pairing used by MemoryHandle::acquire/releaseAcquired; the base refuses.
    virtual bool acquireMemory(Memory& block);
    virtual void releaseMemory(Memory& block);

    virtual Memory allocateUnpooled(unsigned long size, unsigned int alignment) = 0;
    virtual void freeUnpooled(Memory& block) = 0;
    virtual void copyFrom(Memory& destination, const Memory& source, unsigned long size) = 0;
    virtual void copyTo(Memory& destination, const Memory& source, unsigned long size) = 0;

    // The allocation path: pool first (when allowed), then the device, then
    // the device again after emptying the pool.
    Memory allocate(unsigned long size, unsigned int alignment);
    Memory tryAllocate(unsigned long size, unsigned int alignment);
    MemoryHandlePtr allocateHandle(unsigned long size, unsigned int alignment);
    MemoryHandlePtr tryAllocateHandle(unsigned long size, unsigned int alignment);
    void free(Memory& block);

    // The device path alone: limit check, allocateUnpooled, statistics.
    Memory allocateFromDevice(unsigned long size, unsigned int alignment);
    // freeUnpooled and the unpooled count; the pool returns blocks this way.
    void releaseToDevice(Memory& block);

    DeviceBase* handle() const { return _handle; }
    const Info* info() const { return _info.get(); }
    // "/Device/" + kind + "/" + API + "/" + name + "/"
    std::string profilingPrefix() const;

    unsigned long memoryLimit() const { return _memoryLimit.load(std::memory_order_relaxed); }
    unsigned long allocatedBytes() const { return _allocatedBytes.load(); }
    unsigned long unpooledBytes() const { return _unpooledBytes.load(); }

    FreeMemoryPoolImpl& pool() { return *_pool; }
    const FreeMemoryPoolImpl& pool() const { return *_pool; }
    bool memoryPoolEnabled() const { return _poolingEnabled.load(std::memory_order_relaxed); }
    // Turning pooling off empties the pool at once.
    void setMemoryPoolEnabled(bool enabled);
    unsigned long memoryPoolMaxBlockSize() const { return _largestPooledSize.load(std::memory_order_relaxed); }
    void setMemoryPoolMaxBlockSize(unsigned long bytes) { _largestPooledSize.store(bytes, std::memory_order_relaxed); }
    unsigned long memoryPoolMaxBytes() const { return _pool->maxBytes(); }
    void setMemoryPoolMaxBytes(unsigned long bytes) { _pool->setMaxBytes(bytes); }
    void setMemoryPoolMaxBlockCount(unsigned int count) { _pool->setMaxBlockCount(count); }
    unsigned int memoryPoolBlockCount() const { return _pool->pooledBlockCount(); }

    // Requests per size class (the request rounded up to a power of two) and
    // per alignment, failed ones included. Copies, taken under a lock.
    std::map<unsigned long, int> sizeStatistics() const;
    std::map<unsigned int, int> alignmentStatistics() const;

    Base::NameAtom<Profile::Event> memAllocUnpooledName() const { return _memAllocUnpooledName; }
    Base::NameAtom<Profile::Event> memFreeUnpooledName() const { return _memFreeUnpooledName; }
    Base::NameAtom<Profile::Event> memAllocName() const { return _memAllocName; }
    Base::NameAtom<Profile::Event> memFreeName() const { return _memFreeName; }
    Base::NameAtom<Profile::Event> copyFromName() const { return _copyFromName; }
    Base::NameAtom<Profile::Event> copyToName() const { return _copyToName; }
    Base::NameAtom<Profile::Event> copyOnName() const { return _copyOnName; }
    Base::NameAtom<Profile::Event> executeName() const { return _executeName; }

private:
    friend class Quennel::Device::DeviceBase;
    friend class Quennel::Device::MemoryHandle;

    Memory allocateChecked(unsigned long size, unsigned int alignment, bool raise);
    // Counts host memory that a MemoryHandle adopts; its release takes the
    // bytes off again through free().
    void adoptBytes(unsigned long bytes);

    DeviceBase* _handle = nullptr;
    InfoPtr _info;
    // Settings are atomics so that a setting changed while other threads
    // allocate is a plain race of values, not undefined behaviour.
    std::atomic<unsigned long> _memoryLimit{0};
    std::atomic<unsigned long> _allocatedBytes{0};
    std::atomic<unsigned long> _unpooledBytes{0};
    std::unique_ptr<FreeMemoryPoolImpl> _pool;
    std::atomic<bool> _poolingEnabled{true};
    std::atomic<unsigned long> _largestPooledSize{~0ul};
    Base::NameAtom<Profile::Event> _memAllocUnpooledName;
    Base::NameAtom<Profile::Event> _memFreeUnpooledName;
    Base::NameAtom<Profile::Event> _memAllocName;
    Base::NameAtom<Profile::Event> _memFreeName;
    Base::NameAtom<Profile::Event> _copyFromName;
    Base::NameAtom<Profile::Event> _copyToName;
    Base::NameAtom<Profile::Event> _copyOnName;
    Base::NameAtom<Profile::Event> _executeName;
    mutable boost::mutex _statisticsMutex;
    std::map<unsigned long, int> _sizeStatistics;
    std::map<unsigned int, int> _alignmentStatistics;
};

// The Dummy CPU: Host/CPU/Unknown Vendor, "Dummy CPU", no memory, pooling
// off. It never allocates; its copies are byte copies, forwarded to the
// other block's device when that one is not a host device.
class DummyCPUImpl : public DeviceBaseImpl {
public:
    DummyCPUImpl();

    Memory allocateUnpooled(unsigned long size, unsigned int alignment) override;
    void freeUnpooled(Memory& block) override;
    void copyFrom(Memory& destination, const Memory& source, unsigned long size) override;
    void copyTo(Memory& destination, const Memory& source, unsigned long size) override;
};

} // namespace Impl
} // namespace Device
} // namespace Quennel
