#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>

#include <boost/noncopyable.hpp>
#include <boost/thread/mutex.hpp>

#include "Base/qnNameAtom.h"
#include "Device/qnDeviceMemory.h"

namespace Quennel {
namespace Device {
namespace Impl {

class DeviceBaseImpl;

// Freed "buffer" blocks of one device, kept allocated for reuse. Lookup is by
// capacity (then insertion order), eviction by age, clearing by capacity.
// The owning device decides what enters and which requests ask; the pool
// decides which block serves and which block leaves.
class FreeMemoryPoolImpl final : private boost::noncopyable {
public:
    FreeMemoryPoolImpl();
    ~FreeMemoryPoolImpl(); // frees its records only; the owner clears first

    // Learns the owner and builds the profiling names from its prefix.
    void attach(DeviceBaseImpl* owner);

    // Keeps a freed block (size 0 is ignored); enforces the budgets.
    void insert(const Memory& block);
    // The smallest pooled block of capacity in [size, size + slack] whose
    // alignment is a multiple of alignment, or an empty Memory.
    Memory fetch(unsigned long size, unsigned int alignment);
    // Every block back to the device, smallest first.
    void clear();

    void setMaxBytes(unsigned long bytes);
    unsigned long maxBytes() const { return _maxBytes.load(std::memory_order_relaxed); }
    void setMaxBlockCount(unsigned int count);
    unsigned long maxBlockCount() const { return _maxBlocks.load(std::memory_order_relaxed); }

    // Evicts oldest blocks until at least bytes were freed (0: all).
    void evictBytes(unsigned long bytes);
    // Evicts count oldest blocks (0 or less: all).
    void evictBlocks(int count);

    // How far a reused block may exceed a request; 0 = exact sizes only.
    void setSizeSlack(unsigned long slack) { _sizeSlack.store(slack, std::memory_order_relaxed); }
    unsigned long sizeSlack() const { return _sizeSlack.load(std::memory_order_relaxed); }
    unsigned long pooledBytes() const { return _pooledBytes.load(std::memory_order_relaxed); }
    unsigned int pooledBlockCount() const
    {
        return static_cast<unsigned int>(_pooledBlocks.load(std::memory_order_relaxed));
    }

    Base::NameAtom<Profile::Event> insertName() const { return _insertName; }
    Base::NameAtom<Profile::Event> fetchFailedName() const { return _fetchFailedName; }
    Base::NameAtom<Profile::Event> fetchSucceededName() const { return _fetchSucceededName; }

private:
    struct Entry;
    using BySize = std::multimap<unsigned long, Entry>;
    struct Entry {
        void* data;
        unsigned int alignment;
        std::list<BySize::iterator>::iterator age;
    };

    // Both targets 0 empties the pool. Caller holds the mutex.
    void evictLocked(unsigned long bytes, unsigned long blocks);
    void giveBack(void* data, unsigned long capacity, unsigned int alignment);

    DeviceBaseImpl* _owner = nullptr;
    BySize _bySize;
    std::list<BySize::iterator> _byAge; // oldest first
    // Changed under the mutex; atomics because the accessors read them
    // without it.
    std::atomic<unsigned long> _maxBytes{0};
    std::atomic<unsigned long> _maxBlocks{0};
    boost::mutex _mutex;
    std::atomic<unsigned long> _sizeSlack{0};
    std::atomic<unsigned long> _pooledBytes{0};
    std::atomic<unsigned long> _pooledBlocks{0};
    Base::NameAtom<Profile::Event> _insertName;
    Base::NameAtom<Profile::Event> _fetchFailedName;
    Base::NameAtom<Profile::Event> _fetchSucceededName;
};

} // namespace Impl
} // namespace Device
} // namespace Quennel
