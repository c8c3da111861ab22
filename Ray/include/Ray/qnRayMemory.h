#pragma once

// The replaceable process-wide allocator of the ray library. Library arrays (hierarchy
// nodes and indices, their build pools, mesh attributes) and the 64-byte aligned working
// memory go through the current MemoryManager.

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace Quennel {
namespace Ray {

class MemoryManager {
public:
    virtual ~MemoryManager() = default;
    // A raw block aligned to at least 16 bytes, or null.
    virtual void* allocate(uint64_t size) = 0;
    virtual void deallocate(void* pointer) = 0;
};

// Heap blocks aligned to 32 bytes; blocks of 32 MiB or more to 2 MiB.
class DefaultMemoryManager : public MemoryManager {
public:
    void* allocate(uint64_t size) override;
    void deallocate(void* pointer) override;
};

void* memAlloc(uint64_t size);
void memFree(void* pointer);
// A payload at a multiple of 64 inside a raw block 71 bytes larger than size, the raw
// pointer stored in the 8 bytes before it. Null when the manager answers null, or when no
// raw block could be that large.
void* memAllocAligned(uint64_t size);
// Takes a non-null result of memAllocAligned.
void memFreeAligned(void* pointer);
// Null makes the default manager current again. Not thread-safe against allocations.
void setMemoryManager(MemoryManager* manager);
// Asks the system to back the whole 2 MiB pages of [data, data + bytes) with huge pages, so
// that filling a large array faults a few dozen times instead of thousands. Advice only.
void adviseHugePages(const void* data, uint64_t bytes);

template <typename T> class MemAllocator {
public:
    using value_type = T;

    MemAllocator() = default;
    template <typename U> MemAllocator(const MemAllocator<U>&) {}

    T* allocate(std::size_t n)
    {
        void* p = memAlloc(static_cast<uint64_t>(n) * sizeof(T));
        if (!p && n)
            throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t)
    {
        if (p)
            memFree(p);
    }

    template <typename U> bool operator==(const MemAllocator<U>&) const { return true; }
    template <typename U> bool operator!=(const MemAllocator<U>&) const { return false; }
};

// A growable array whose storage comes from the current MemoryManager.
template <typename T> using LibraryArray = std::vector<T, MemAllocator<T>>;

} // namespace Ray
} // namespace Quennel
