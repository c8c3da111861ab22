#include <Ray/qnRayMemory.h>

#include <cstdlib>
#include <mutex>
#ifdef __linux__
#include <malloc.h>
#include <sys/mman.h>
#endif

namespace Quennel {
namespace Ray {

namespace {

DefaultMemoryManager s_defaultManager;
// Constant-initialised: valid before any constructor of the library runs.
MemoryManager* s_currentManager = &s_defaultManager;

#ifdef __GLIBC__
// Large blocks the default manager got back, kept for the next request of about their size:
// a build's arrays come back at the next build of a similar set, and pages already touched
// are not zeroed by the system again. Only blocks above 32 MiB, which the C library maps
// afresh for every request and unmaps when freed (smaller ones it reuses itself, for any
// caller). Bounded in blocks and bytes; the least recently freed goes first.
class LargeBlocks {
public:
    static constexpr size_t kLeast = (size_t(32) << 20) + 1;
    static constexpr size_t kMostBytes = size_t(768) << 20;
    static constexpr int kMostBlocks = 6;

    // A kept block of at least size bytes and not much more, or null.
    void* take(size_t size)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        int best = -1;
        for (int k = 0; k < m_count; ++k)
            if (m_block[k].bytes >= size && m_block[k].bytes - size <= size / 2 + (size_t(2) << 20) &&
                (best < 0 || m_block[k].bytes < m_block[best].bytes))
                best = k;
        if (best < 0)
            return nullptr;
        void* p = m_block[best].p;
        m_bytes -= m_block[best].bytes;
        for (int k = best; k + 1 < m_count; ++k)
            m_block[k] = m_block[k + 1];
        --m_count;
        return p;
    }
    // Keeps p (bytes usable) unless it is too large; what no longer fits is freed.
    void give(void* p, size_t bytes)
    {
        if (bytes > kMostBytes) {
            std::free(p);
            return;
        }
        void* drop[kMostBlocks];
        int dropped = 0;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            while (m_count > 0 && (m_count == kMostBlocks || m_bytes + bytes > kMostBytes)) {
                drop[dropped++] = m_block[0].p;
                m_bytes -= m_block[0].bytes;
                for (int k = 0; k + 1 < m_count; ++k)
                    m_block[k] = m_block[k + 1];
                --m_count;
            }
            m_block[m_count++] = {p, bytes};
            m_bytes += bytes;
        }
        for (int k = 0; k < dropped; ++k)
            std::free(drop[k]);
    }

private:
    struct Block {
        void* p;
        size_t bytes;
    };
    std::mutex m_lock;
    Block m_block[kMostBlocks] = {};
    int m_count = 0;
    size_t m_bytes = 0;
};

// Never destroyed: blocks may come back while statics are torn down.
LargeBlocks& largeBlocks()
{
    static LargeBlocks* blocks = new LargeBlocks;
    return *blocks;
}
#endif

} // namespace

void* DefaultMemoryManager::allocate(uint64_t size)
{
#ifdef __GLIBC__
    if (size >= LargeBlocks::kLeast)
        if (void* kept = largeBlocks().take(size))
            return kept;
#endif
    void* p = nullptr;
    if (posix_memalign(&p, 32, size ? size : 1) != 0)
        return nullptr;
    return p;
}

void DefaultMemoryManager::deallocate(void* pointer)
{
#ifdef __GLIBC__
    if (pointer) {
        const size_t bytes = malloc_usable_size(pointer);
        if (bytes >= LargeBlocks::kLeast) {
            largeBlocks().give(pointer, bytes);
            return;
        }
    }
#endif
    std::free(pointer);
}

void* memAlloc(uint64_t size) { return s_currentManager->allocate(size); }

void memFree(void* pointer) { s_currentManager->deallocate(pointer); }

void* memAllocAligned(uint64_t size)
{
    char* raw = static_cast<char*>(s_currentManager->allocate(size + 71));
    if (!raw)
        return nullptr;
    uintptr_t payload = (reinterpret_cast<uintptr_t>(raw) + 8 + 63) & ~uintptr_t(63);
    reinterpret_cast<char**>(payload)[-1] = raw;
    return reinterpret_cast<void*>(payload);
}

void memFreeAligned(void* pointer) { s_currentManager->deallocate(static_cast<char**>(pointer)[-1]); }

void setMemoryManager(MemoryManager* manager) { s_currentManager = manager ? manager : &s_defaultManager; }

void adviseHugePages(const void* data, uint64_t bytes)
{
#ifdef __linux__
    constexpr uintptr_t kPage = uintptr_t(2) << 20;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(data);
    const uintptr_t first = (begin + kPage - 1) / kPage * kPage, last = (begin + bytes) / kPage * kPage;
    if (data && last > first)
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

} // namespace Ray
} // namespace Quennel
