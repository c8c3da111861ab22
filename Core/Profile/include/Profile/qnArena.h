#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "Base/qnNonCopyable.h"

namespace Quennel {
namespace Base {

// Bump allocator over one buffer. Any number of threads allocate at once
// with one atomic addition each; nothing is freed piece by piece. reset,
// resize and release must not run while a thread allocates.
class Arena : NonCopyable {
public:
    Arena(unsigned long capacity, unsigned int alignment);
    ~Arena();

    // Only on an emptied arena (raises Base::Assert otherwise). The same
    // capacity keeps the buffer and its contents. Alignment 0 counts as 1.
    void resize(unsigned long capacity, unsigned int alignment);
    // Room rounded up to the alignment; null when it does not fit. After a
    // failure the arena stays full until the next reset.
    void* allocate(unsigned long size);
    // Position back to 0; buffer kept (and not cleared).
    void reset();
    // Frees the buffer: capacity 0, alignment 1.
    void release();

    unsigned long capacity() const { return _arenaCapacity; }
    unsigned int alignment() const { return _alignment; }
    // Bytes handed out since the last reset, failed requests included.
    unsigned long position() const { return _arenaPos.load(std::memory_order_relaxed); }
    const unsigned char* memory() const { return _arenaMemory.get(); }

private:
    unsigned long _arenaCapacity = 0;
    unsigned int _alignment = 1;
    std::atomic<unsigned long> _arenaPos{0};
    std::unique_ptr<unsigned char[]> _arenaMemory;
};

} // namespace Base
} // namespace Quennel
