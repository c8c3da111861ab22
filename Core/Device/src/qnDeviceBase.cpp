/*
 * Forwards the calls on a device handle to the implementation it owns, and supplies the allocation
 * accounting and host copies behind them. A request tries the pool first, then the device, then
 * the device again once the pool has been emptied. A freed block goes back to the pool or to the
 * device. Two counters follow this: _allocatedBytes covers blocks held by callers, while
 * _unpooledBytes covers what the device has handed out, pooled blocks included. The handle must
 * exist before blocks are built, and the pool must be emptied before the implementation is
 * deleted.
 */
#include "Device/qnDeviceBase.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <boost/thread/lock_guard.hpp>

#include "Base/qnException.h"
#include "Device/qnDeviceBaseImpl.h"

namespace Quennel {
namespace Device {

namespace {

// Goes to throwDecorated with literal line numbers and signatures, none of which follow edits to
// this code.
const char* const kThrowFile = "Core/Device/src/qnDeviceBase";

// The request's size class: the next power of two, in 64 bits so that
// requests of 2 GiB and more are counted where they belong. Requests beyond
// the largest power of two share the top class.
unsigned long sizeClass(unsigned long size)
{
    if (size <= 1)
        return size;
    const unsigned long topBit = 1ul << 63;
    // Without this exit the loop below would never end: power would shift from 2^63 to 0 and stay
    // there. Ordinary sizes round up, so 5 gives 8, while 4096 stays 4096.
    if (size > topBit)
        return ~0ul;
    unsigned long power = 1;
    while (power < size)
        power <<= 1;
    return power;
}

// A block given back that was never counted (a plain Memory over host
// memory released by hand) must not wrap a counter to a huge value, which
// would make a device with a memory limit refuse everything after it.
void subtractSaturating(std::atomic<unsigned long>& counter, unsigned long bytes)
{
    unsigned long current = counter.load();
    // A failed exchange reloads current, so the difference is recomputed from the fresh value.
    // Taking 30 from 100 leaves 70; taking 30 from 20 leaves 0.
    while (!counter.compare_exchange_weak(current, current > bytes ? current - bytes : 0)) {
    }
}

bool onOtherThanHost(const Memory& block, DeviceBase*& device)
{
    // Set even when the result is false. device() raises for a block that has data but no device,
    // so such a block cannot be copied through the Dummy CPU.
    device = block.device();
    return device && device->info() && device->info()->api != eHost;
}

// Never more than both blocks hold: a size larger than either would read or
// write past the end of host memory.
void byteCopy(Memory& destination, const Memory& source, unsigned long size)
{
    // A size of 0 copies nothing here, so callers turn "0 = the smaller block" into a real count
    // first. With size 100, destination 64 and source 80, 64 bytes are copied. The two ranges may
    // overlap, hence memmove.
    const unsigned long bytes = std::min({size, destination.size(), source.size()});
    if (bytes != 0 && destination.data() && source.data() && destination.data() != source.data())
        std::memmove(destination.data(), source.data(), bytes);
}

} // namespace

// ---------------------------------------------------------------- DeviceBase

DeviceBase::DeviceBase(Impl::DeviceBaseImpl* impl) : DeviceBase(std::unique_ptr<Impl::DeviceBaseImpl>(impl)) {}

DeviceBase::DeviceBase(std::unique_ptr<Impl::DeviceBaseImpl> impl) : _impl(std::move(impl))
{
    if (!_impl) {
        Base::Assert failure;
        failure.addInfo("AssertCondition", "impl != (__null)");
        Base::throwDecorated(failure, kThrowFile, 281,
                             "Quennel::Device::DeviceBase::DeviceBase(Quennel::Device::Impl::DeviceBaseImpl *)");
    }
    // Until this line handle() is null, so an implementation's constructor cannot yet build blocks
    // that name their device.
    _impl->_handle = this;
}

DeviceBase::~DeviceBase()
{
    // Clearing returns pooled blocks through the virtual freeUnpooled, which needs the derived
    // object alive. The _impl member is destroyed only after this body has run.
    if (_impl)
        _impl->pool().clear();
}

// The forwarders below use _impl unchecked, relying on the constructor having refused null.
const Info* DeviceBase::info() const { return _impl->info(); }
bool DeviceBase::sharesMemoryWith(const DeviceBase& other) const { return _impl->sharesMemoryWith(*other._impl); }
bool DeviceBase::isValid() const { return _impl->isValid(); }
Memory DeviceBase::allocate(unsigned long size, unsigned int alignment) { return _impl->allocate(size, alignment); }
Memory DeviceBase::tryAllocate(unsigned long size, unsigned int alignment)
{
    return _impl->tryAllocate(size, alignment);
}
MemoryHandlePtr DeviceBase::allocateHandle(unsigned long size, unsigned int alignment)
{
    return _impl->allocateHandle(size, alignment);
}
MemoryHandlePtr DeviceBase::tryAllocateHandle(unsigned long size, unsigned int alignment)
{
    return _impl->tryAllocateHandle(size, alignment);
}
void DeviceBase::free(Memory& block) { _impl->free(block); }
void DeviceBase::copyFrom(Memory& destination, const Memory& source, unsigned long size)
{
    _impl->copyFrom(destination, source, size);
}
void DeviceBase::copyTo(Memory& destination, const Memory& source, unsigned long size)
{
    _impl->copyTo(destination, source, size);
}
unsigned long DeviceBase::memoryLimit() const { return _impl->memoryLimit(); }
void DeviceBase::setMemoryLimit(unsigned long bytes) { _impl->setMemoryLimit(bytes); }
unsigned long DeviceBase::allocatedBytes() const { return _impl->allocatedBytes(); }
unsigned long DeviceBase::unpooledBytes() const { return _impl->unpooledBytes(); }
bool DeviceBase::memoryPoolEnabled() const { return _impl->memoryPoolEnabled(); }
void DeviceBase::setMemoryPoolEnabled(bool enabled) { _impl->setMemoryPoolEnabled(enabled); }
unsigned long DeviceBase::memoryPoolMaxBlockSize() const { return _impl->memoryPoolMaxBlockSize(); }
void DeviceBase::setMemoryPoolMaxBlockSize(unsigned long bytes) { _impl->setMemoryPoolMaxBlockSize(bytes); }
unsigned long DeviceBase::memoryPoolMaxBytes() const { return _impl->memoryPoolMaxBytes(); }
void DeviceBase::setMemoryPoolMaxBytes(unsigned long bytes) { _impl->setMemoryPoolMaxBytes(bytes); }
void DeviceBase::setMemoryPoolMaxBlockCount(unsigned int count) { _impl->setMemoryPoolMaxBlockCount(count); }
unsigned int DeviceBase::memoryPoolBlockCount() const { return _impl->memoryPoolBlockCount(); }
Base::NameAtom<Profile::Event> DeviceBase::memAllocUnpooledName() const { return _impl->memAllocUnpooledName(); }
Base::NameAtom<Profile::Event> DeviceBase::memFreeUnpooledName() const { return _impl->memFreeUnpooledName(); }
Base::NameAtom<Profile::Event> DeviceBase::memAllocName() const { return _impl->memAllocName(); }
Base::NameAtom<Profile::Event> DeviceBase::memFreeName() const { return _impl->memFreeName(); }
Base::NameAtom<Profile::Event> DeviceBase::copyFromName() const { return _impl->copyFromName(); }
Base::NameAtom<Profile::Event> DeviceBase::copyToName() const { return _impl->copyToName(); }
Base::NameAtom<Profile::Event> DeviceBase::copyOnName() const { return _impl->copyOnName(); }
Base::NameAtom<Profile::Event> DeviceBase::executeName() const { return _impl->executeName(); }

// ------------------------------------------------------------ DeviceBaseImpl

namespace Impl {

using StatisticsLock = boost::lock_guard<boost::mutex>;

DeviceBaseImpl::DeviceBaseImpl(const InfoPtr& info) : _info(info), _pool(std::make_unique<FreeMemoryPoolImpl>())
{
    using Name = Base::NameAtom<Profile::Event>;
    // Reads _info, which is initialised before this body runs. The names are built once here, so
    // the accessors only return copies.
    const std::string prefix = profilingPrefix();
    _memAllocName = Name(prefix + "MemAlloc");
    _memFreeName = Name(prefix + "MemFree");
    _memAllocUnpooledName = Name(prefix + "MemAllocUnpooled");
    _memFreeUnpooledName = Name(prefix + "MemFreeUnpooled");
    _copyFromName = Name(prefix + "CopyFrom");
    _copyToName = Name(prefix + "CopyTo");
    _copyOnName = Name(prefix + "CopyOn");
    _executeName = Name(prefix + "Execute");
    // The pool asks its owner for the same prefix, so _info has to be set by now.
    _pool->attach(this);
}

// Does not clear the pool: the derived freeUnpooled is already gone at this point, which is why
// the owning handle clears it earlier.
DeviceBaseImpl::~DeviceBaseImpl() = default;

bool DeviceBaseImpl::sharesMemoryWith(const DeviceBaseImpl& other) const
{
    // Tested first so that a device without a description still shares memory with itself.
    if (&other == this)
        return true;
    return _info && other._info && _info->isHostCPU() && other._info->isHostCPU();
}

bool DeviceBaseImpl::isValid() const { return true; }

void DeviceBaseImpl::setMemoryLimit(unsigned long bytes)
{
    _memoryLimit.store(bytes, std::memory_order_relaxed);
    // Overwrites a budget set earlier through setMemoryPoolMaxBytes; a caller wanting a different
    // one must set it after the limit.
    _pool->setMaxBytes(bytes);
}

bool DeviceBaseImpl::acquireMemory(Memory&) { return false; }
void DeviceBaseImpl::releaseMemory(Memory&) {}

std::string DeviceBaseImpl::profilingPrefix() const
{
    if (!_info)
        return "/Device/";
    // Kind comes before API, so the Dummy CPU gets "/Device/CPU/Host/Dummy CPU/".
    return std::string("/Device/") + displayName(_info->kind) + "/" + displayName(_info->api) + "/" + _info->name() +
           "/";
}

Memory DeviceBaseImpl::allocateChecked(unsigned long size, unsigned int alignment, bool raise)
{
    // The pool looks for an alignment that is a multiple of the requested one; 1 accepts every
    // block, whereas 0 would have no useful multiples.
    if (alignment == 0)
        alignment = 1;
    Memory block;
    if (memoryPoolEnabled() && size <= memoryPoolMaxBlockSize())
        block = _pool->fetch(size, alignment);
    if (block.size() == 0) {
        block = allocateFromDevice(size, alignment);
        if (block.size() == 0) {
            // Pooled blocks still count against the limit, so emptying the pool can make room.
            // With a limit of 100 and 60 bytes pooled, a request for 50 is refused at first (only
            // 40 left) and passes the limit check once those 60 are returned.
            _pool->clear();
            block = allocateFromDevice(size, alignment);
        }
    }
    if (block.size() == 0) {
        if (raise) {
            OutOfMemoryException failure;
            failure.addInfo("Size", size);
            failure.addInfo("DeviceName", _info ? _info->name() : std::string());
            failure.addInfo("DevicePtr", this);
            Base::throwDecorated(
                failure, kThrowFile, 104,
                "Quennel::Device::Memory Quennel::Device::Impl::DeviceBaseImpl::allocate(unsigned long, unsigned int)");
        }
        return Memory();
    }
    // Counts capacity, not size, because free() subtracts capacity. A block from the pool is
    // counted here too, having left this counter when it was freed.
    _allocatedBytes += block.capacity();
    return block;
}

Memory DeviceBaseImpl::allocate(unsigned long size, unsigned int alignment)
{
    return allocateChecked(size, alignment, true);
}

Memory DeviceBaseImpl::tryAllocate(unsigned long size, unsigned int alignment)
{
    return allocateChecked(size, alignment, false);
}

MemoryHandlePtr DeviceBaseImpl::allocateHandle(unsigned long size, unsigned int alignment)
{
    // The handle's constructor does not count the block again, since allocateChecked already has.
    // An exception leaves before any handle is made.
    return MemoryHandlePtr(new MemoryHandle(allocateChecked(size, alignment, true)));
}

MemoryHandlePtr DeviceBaseImpl::tryAllocateHandle(unsigned long size, unsigned int alignment)
{
    Memory block = allocateChecked(size, alignment, false);
    // A failed request gives a null handle rather than a handle around an empty block, so callers
    // can test the pointer.
    if (block.size() == 0)
        return MemoryHandlePtr();
    return MemoryHandlePtr(new MemoryHandle(block));
}

Memory DeviceBaseImpl::allocateFromDevice(unsigned long size, unsigned int alignment)
{
    if (alignment == 0)
        alignment = 1;
    // Written as a subtraction so that a huge request cannot wrap the sum.
    const unsigned long held = _unpooledBytes.load();
    const unsigned long limit = memoryLimit();
    // held can exceed limit when the limit is lowered while blocks are out; testing that first
    // keeps limit - held from wrapping. With limit 100 and held 70, a request for 30 passes and 31
    // is refused.
    if (limit != 0 && (held > limit || size > limit - held))
        return Memory();
    Memory block = allocateUnpooled(size, alignment);
    {
        // Counted whether or not the device produced a block. The lock covers just the two maps,
        // so allocateUnpooled runs outside it.
        StatisticsLock lock(_statisticsMutex);
        ++_sizeStatistics[sizeClass(size)];
        ++_alignmentStatistics[alignment];
    }
    if (block.size() != 0)
        _unpooledBytes += block.capacity();
    return block;
}

void DeviceBaseImpl::releaseToDevice(Memory& block)
{
    if (block.size() == 0)
        return;
    freeUnpooled(block);
    // Capacity is read after freeUnpooled has had the block by reference, so an override must
    // leave that field intact or the counter stays too high.
    subtractSaturating(_unpooledBytes, block.capacity());
}

void DeviceBaseImpl::free(Memory& block)
{
    // Only the caller's share drops here. A block that enters the pool stays in _unpooledBytes
    // until releaseToDevice takes it.
    subtractSaturating(_allocatedBytes, block.capacity());
    if (block.kind() == Base::MemoryKinds::Buffer && block.size() <= memoryPoolMaxBlockSize() && memoryPoolEnabled()) {
        _pool->insert(block);
        return;
    }
    releaseToDevice(block);
}

void DeviceBaseImpl::setMemoryPoolEnabled(bool enabled)
{
    // The flag is cleared first so that later frees go to the device instead of refilling the pool
    // being emptied.
    _poolingEnabled.store(enabled, std::memory_order_relaxed);
    if (!enabled)
        _pool->clear();
}

std::map<unsigned long, int> DeviceBaseImpl::sizeStatistics() const
{
    StatisticsLock lock(_statisticsMutex);
    // The copy is made before the lock is released, so the caller can walk it while other threads
    // allocate.
    return _sizeStatistics;
}

std::map<unsigned int, int> DeviceBaseImpl::alignmentStatistics() const
{
    StatisticsLock lock(_statisticsMutex);
    return _alignmentStatistics;
}

void DeviceBaseImpl::adoptBytes(unsigned long bytes)
{
    // Raises both counters because the release lowers both: free() takes off the first and
    // releaseToDevice the second.
    _allocatedBytes += bytes;
    _unpooledBytes += bytes;
}

// ----------------------------------------------------------------- Dummy CPU

DummyCPUImpl::DummyCPUImpl() : DeviceBaseImpl(InfoPtr(new Info(Type(eHost, eCPU, eUnknownVendor), "Dummy CPU", 0, 0)))
{
    // With pooling off, free() goes straight to releaseToDevice, so host memory owned by someone
    // else is never kept for reuse.
    setMemoryPoolEnabled(false);
}

// The empty block signals failure, so allocate() on this device raises and tryAllocate() returns
// an empty Memory.
Memory DummyCPUImpl::allocateUnpooled(unsigned long, unsigned int) { return Memory(); }

// The memory stays with its owner; releaseToDevice still lowers the counter after this call.
void DummyCPUImpl::freeUnpooled(Memory&) {}

void DummyCPUImpl::copyFrom(Memory& destination, const Memory& source, unsigned long size)
{
    if (size == 0)
        size = std::min(destination.size(), source.size());
    DeviceBase* other = nullptr;
    if (onOtherThanHost(source, other)) {
        // The source's device knows how to read its own memory, so it performs the copy out to the
        // host.
        other->copyTo(destination, source, size);
        return;
    }
    byteCopy(destination, source, size);
}

void DummyCPUImpl::copyTo(Memory& destination, const Memory& source, unsigned long size)
{
    DeviceBase* other = nullptr;
    // The destination's device is asked first, so when neither block is on a host device, it does
    // the copy. A size of 0 is passed on unresolved because copyFrom gives it the same meaning.
    if (onOtherThanHost(destination, other)) {
        other->copyFrom(destination, source, size);
        return;
    }
    if (size == 0)
        size = std::min(destination.size(), source.size());
    if (onOtherThanHost(source, other)) {
        other->copyTo(destination, source, size);
        return;
    }
    byteCopy(destination, source, size);
}

} // namespace Impl

// ------------------------------------------------------- the process's Dummy

namespace {
// Constant-initialised, so it exists before any static initialiser runs.
std::mutex dummyMutex;
std::atomic<DeviceBase*> dummyDevice{nullptr};
} // namespace

DeviceBase* dummyCPUDevice()
{
    // Acquire pairs with the release store below: a thread that sees the pointer without locking
    // also sees the finished device and its settings.
    DeviceBase* device = dummyDevice.load(std::memory_order_acquire);
    if (device)
        return device;
    std::lock_guard<std::mutex> lock(dummyMutex);
    // Looked up again because another thread may have made the device while this one waited; the
    // mutex already gives the ordering, so relaxed is enough.
    device = dummyDevice.load(std::memory_order_relaxed);
    if (!device) {
        // Held for the whole process and never dropped: host blocks that
        // static objects still describe at exit keep a valid device.
        DeviceBasePtr made(new DeviceBase(std::make_unique<Impl::DummyCPUImpl>()));
        // Keeps every non-empty block out of the pool even if pooling is switched on later.
        made->setMemoryPoolMaxBlockSize(0);
        // An extra reference, without which the count would reach zero and delete the device when
        // made leaves scope.
        intrusive_ptr_add_ref(made.get());
        device = made.get();
        // Published last, once the settings and the extra reference are in place.
        dummyDevice.store(device, std::memory_order_release);
    }
    return device;
}

} // namespace Device
} // namespace Quennel
