/*
 * Keeps freed blocks for reuse in two linked indexes: _bySize, ordered by capacity for finding the
 * smallest fit, and _byAge, a list of iterators into it for evicting the oldest first. insert()
 * adds to both and then enforces the budgets, fetch() removes from both, and eviction or clear()
 * hands blocks back to the owner. attach() has to come first, since giveBack() does nothing
 * without an owner. Blocks are given back while _mutex is held, so releaseToDevice() must not call
 * into this pool again.
 */
#include "Device/qnDeviceMemoryPool.h"

#include <limits>

#include <boost/thread/lock_guard.hpp>

#include "Device/qnDeviceBaseImpl.h"

namespace Quennel {
namespace Device {
namespace Impl {

using Lock = boost::lock_guard<boost::mutex>;

FreeMemoryPoolImpl::FreeMemoryPoolImpl() = default;
FreeMemoryPoolImpl::~FreeMemoryPoolImpl() = default;

void FreeMemoryPoolImpl::attach(DeviceBaseImpl* owner)
{
    _owner = owner;
    const std::string prefix = owner->profilingPrefix();
    _insertName = Base::NameAtom<Profile::Event>(prefix + "MemPoolInsertMemory");
    _fetchFailedName = Base::NameAtom<Profile::Event>(prefix + "MemPoolFetchMemory/Failed");
    _fetchSucceededName = Base::NameAtom<Profile::Event>(prefix + "MemPoolFetchMemory/Succeeded");
}

void FreeMemoryPoolImpl::insert(const Memory& block)
{
    if (block.size() == 0)
        return;
    Lock lock(_mutex);
    // upper_bound keeps entries of equal capacity in insertion order.
    auto at = _bySize.emplace_hint(_bySize.upper_bound(block.capacity()), block.capacity(),
                                   Entry{block.data(), block.alignment(), {}});
    // The entry remembers its place in the age list, so fetch() can unlink it without a scan.
    at->second.age = _byAge.insert(_byAge.end(), at);
    _pooledBytes += block.capacity();
    ++_pooledBlocks;
    // The strict comparison keeps the excess above zero; evictLocked() with two zero targets would
    // empty the pool.
    if (_maxBlocks != 0 && _pooledBlocks > _maxBlocks)
        evictLocked(0, _pooledBlocks - _maxBlocks);
    // The new block is the youngest but not exempt: with 1000 bytes allowed, a lone block of 1500
    // is evicted at once.
    if (_maxBytes != 0 && _pooledBytes > _maxBytes)
        evictLocked(_pooledBytes - _maxBytes, 0);
}

Memory FreeMemoryPoolImpl::fetch(unsigned long size, unsigned int alignment)
{
    // Zero means no requirement, and would otherwise divide by zero in the modulo below.
    if (alignment == 0)
        alignment = 1;
    if (size == 0)
        return Memory();
    // Saturate: a request near the top of the range must not wrap the bound.
    const unsigned long slack = sizeSlack();
    const unsigned long limit = slack > std::numeric_limits<unsigned long>::max() - size
                                    ? std::numeric_limits<unsigned long>::max()
                                    : size + slack;
    Lock lock(_mutex);
    // Starts at the smallest capacity that can hold the request; misaligned entries are passed
    // over.
    for (auto it = _bySize.lower_bound(size); it != _bySize.end(); ++it) {
        if (it->second.alignment % alignment != 0)
            continue;
        if (it->first > limit)
            break; // every later entry is larger still
        const unsigned long capacity = it->first;
        // The block reports the requested size but keeps its full capacity, so it can later be
        // pooled under that capacity again.
        Memory block(it->second.data, size, capacity, it->second.alignment, _owner ? _owner->handle() : nullptr,
                     Base::MemoryKinds::Buffer);
        // The age link is read through the size entry, so it has to go first.
        _byAge.erase(it->second.age);
        _bySize.erase(it);
        _pooledBytes -= capacity;
        --_pooledBlocks;
        return block;
    }
    return Memory();
}

void FreeMemoryPoolImpl::giveBack(void* data, unsigned long capacity, unsigned int alignment)
{
    if (!_owner)
        return;
    // The size last requested is not stored, so the block is rebuilt with its capacity as its
    // size.
    Memory block(data, capacity, capacity, alignment, _owner->handle(), Base::MemoryKinds::Buffer);
    _owner->releaseToDevice(block);
}

// The caller holds _mutex. A zero target is not checked, and the loop stops at whichever nonzero
// target is met first. Whole blocks go, so asking for 150 bytes from blocks of 100 frees 200.
void FreeMemoryPoolImpl::evictLocked(unsigned long bytes, unsigned long blocks)
{
    unsigned long freedBytes = 0;
    unsigned long freedBlocks = 0;
    while (!_byAge.empty()) {
        const auto entry = _byAge.front();
        _byAge.pop_front();
        const unsigned long capacity = entry->first;
        // Copied because erasing the entry destroys it before the block is given back.
        const Entry record = entry->second;
        _bySize.erase(entry);
        giveBack(record.data, capacity, record.alignment);
        freedBytes += capacity;
        ++freedBlocks;
        if ((bytes != 0 && freedBytes >= bytes) || (blocks != 0 && freedBlocks >= blocks))
            break;
    }
    _pooledBytes -= freedBytes;
    _pooledBlocks -= freedBlocks;
}

void FreeMemoryPoolImpl::clear()
{
    Lock lock(_mutex);
    // Walks by capacity, so the smallest blocks go back first whatever their age.
    for (auto& [capacity, entry] : _bySize)
        giveBack(entry.data, capacity, entry.alignment);
    _bySize.clear();
    _byAge.clear();
    _pooledBytes = 0;
    _pooledBlocks = 0;
}

void FreeMemoryPoolImpl::setMaxBytes(unsigned long bytes)
{
    Lock lock(_mutex);
    _maxBytes = bytes;
    if (bytes != 0 && _pooledBytes > bytes)
        evictLocked(_pooledBytes - bytes, 0);
}

void FreeMemoryPoolImpl::setMaxBlockCount(unsigned int count)
{
    Lock lock(_mutex);
    _maxBlocks = count;
    if (count != 0 && _pooledBlocks > count)
        evictLocked(0, _pooledBlocks - count);
}

void FreeMemoryPoolImpl::evictBytes(unsigned long bytes)
{
    Lock lock(_mutex);
    evictLocked(bytes, 0);
}

void FreeMemoryPoolImpl::evictBlocks(int count)
{
    Lock lock(_mutex);
    // A negative count becomes zero, which empties the pool.
    evictLocked(0, count > 0 ? static_cast<unsigned long>(count) : 0);
}

} // namespace Impl
} // namespace Device
} // namespace Quennel
