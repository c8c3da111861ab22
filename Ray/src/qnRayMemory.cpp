#include <Ray/qnRayMemory.h>

#include <cstdlib>
#ifdef __linux__
#include <sys/mman.h>
#endif

namespace Quennel {
namespace Ray {

namespace {

DefaultMemoryManager s_defaultManager;
// Constant-initialised: valid before any constructor of the library runs.
MemoryManager* s_currentManager = &s_defaultManager;

} // namespace

void* DefaultMemoryManager::allocate(uint64_t size)
{
    // Blocks this large are mapped on their own: starting one on a 2 MiB page costs address
    // space only, and huge-page advice then covers its first pages too (a hierarchy's nodes
    // fill from there).
    constexpr uint64_t kMapped = uint64_t(32) << 20;
    const size_t alignment = size >= kMapped ? size_t(2) << 20 : 32;
    void* p = nullptr;
    if (posix_memalign(&p, alignment, size ? size : 1) != 0)
        return nullptr;
    return p;
}

void DefaultMemoryManager::deallocate(void* pointer) { std::free(pointer); }

void* memAlloc(uint64_t size) { return s_currentManager->allocate(size); }

void memFree(void* pointer) { s_currentManager->deallocate(pointer); }

void* memAllocAligned(uint64_t size)
{
    // The raw size would wrap: a small block the header and payload would overrun.
    if (size > UINT64_MAX - 71)
        return nullptr;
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
