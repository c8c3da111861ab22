#include <Ray/qnRayMemory.h>
#include <Ray/qnRayRefCount.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <new>
#include <set>
#include <utility>
#include <vector>
#ifdef __GLIBC__
#include <malloc.h>
#endif

using namespace Quennel::Ray;

namespace {

class Counted : public virtual ref_base {
public:
    explicit Counted(int* destroyed) : m_destroyed(destroyed) {}
    ~Counted() override { ++*m_destroyed; }

private:
    int* m_destroyed;
};

// Records every raw block it hands out and gets back.
class CountingManager : public MemoryManager {
public:
    std::map<void*, uint64_t> live;
    void* lastFreed = nullptr;
    bool answerNull = false;

    void* allocate(uint64_t size) override
    {
        if (answerNull)
            return nullptr;
        void* p = nullptr;
        if (posix_memalign(&p, 16, size ? size : 1) != 0)
            return nullptr;
        live[p] = size;
        return p;
    }
    void deallocate(void* p) override
    {
        lastFreed = p;
        live.erase(p);
        std::free(p);
    }
};

// Restores the default manager also when a test fails.
struct ManagerScope {
    explicit ManagerScope(MemoryManager* m) { setMemoryManager(m); }
    ~ManagerScope() { setMemoryManager(nullptr); }
};

} // namespace

TEST(RayRefCount, CountsAndDestroysOnce)
{
    int destroyed = 0;
    Counted* c = new Counted(&destroyed);
    EXPECT_EQ(c->refCount(), 0);
    {
        ref_ptr<Counted> a(c);
        EXPECT_EQ(c->refCount(), 1);
        {
            ref_ptr<Counted> b = a;
            EXPECT_EQ(c->refCount(), 2);
        }
        EXPECT_EQ(c->refCount(), 1);
        a = a;
        a = c;
        EXPECT_EQ(c->refCount(), 1);
        EXPECT_EQ(destroyed, 0);
        ref_ptr<ref_base> base(a);
        EXPECT_EQ(c->refCount(), 2);
    }
    EXPECT_EQ(destroyed, 1);

    ref_ptr<Counted> empty;
    empty.reset();
    EXPECT_FALSE(empty);
    // Reassignment releases the old object.
    ref_ptr<Counted> holder(new Counted(&destroyed));
    holder = new Counted(&destroyed);
    EXPECT_EQ(destroyed, 2);
    holder.reset();
    EXPECT_EQ(destroyed, 3);
}

TEST(RayMemory, AlignedBlocksSitInsideTheirRawBlock)
{
    CountingManager manager;
    ManagerScope scope(&manager);
    for (uint64_t size : {0u, 1u, 63u, 64u, 1000u}) {
        void* p = memAllocAligned(size);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(manager.live.size(), 1u);
        char* raw = static_cast<char*>(manager.live.begin()->first);
        EXPECT_EQ(manager.live.begin()->second, size + 71);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u) << size;
        char* payload = static_cast<char*>(p);
        EXPECT_GE(payload - 8, raw);
        EXPECT_LE(payload + size, raw + size + 71);
        memFreeAligned(p);
        EXPECT_EQ(manager.lastFreed, raw);
        EXPECT_TRUE(manager.live.empty());
    }
    void* q = memAlloc(40);
    EXPECT_EQ(manager.live.count(q), 1u);
    memFree(q);
    EXPECT_TRUE(manager.live.empty());
}

// A size so large that the raw block's would not fit in 64 bits: no block holds it, so the
// answer is null, and the manager is not asked for a small block that the header would
// overrun.
TEST(RayMemory, AlignedBlockTooLargeForAnyRawBlockIsNull)
{
    CountingManager manager;
    ManagerScope scope(&manager);
    for (uint64_t size : {UINT64_MAX, UINT64_MAX - 8, UINT64_MAX - 63, UINT64_MAX - 70}) {
        EXPECT_EQ(memAllocAligned(size), nullptr) << size;
        EXPECT_TRUE(manager.live.empty()) << size;
    }
}

TEST(RayMemory, NullManagerAnswerAndDefaultRestored)
{
    CountingManager manager;
    {
        ManagerScope scope(&manager);
        manager.answerNull = true;
        EXPECT_EQ(memAllocAligned(100), nullptr);
        EXPECT_EQ(memAlloc(100), nullptr);
    }
    // Default manager again: nothing reaches the counting one, payloads 32 or 64 bytes in.
    for (uint64_t size : {0u, 5u, 64u, 4096u}) {
        void* p = memAllocAligned(size);
        ASSERT_NE(p, nullptr);
        char* raw = static_cast<char**>(p)[-1];
        EXPECT_EQ(reinterpret_cast<uintptr_t>(raw) % 32, 0u);
        ptrdiff_t offset = static_cast<char*>(p) - raw;
        EXPECT_TRUE(offset == 32 || offset == 64) << offset;
        memFreeAligned(p);
    }
    void* q = memAlloc(24);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % 32, 0u);
    memFree(q);
    EXPECT_TRUE(manager.live.empty());
    EXPECT_EQ(manager.lastFreed, nullptr);
}

TEST(RayMemory, LibraryArraysUseTheCurrentManager)
{
    CountingManager manager;
    ManagerScope scope(&manager);
    {
        LibraryArray<float> a(100);
        EXPECT_EQ(manager.live.size(), 1u);
        EXPECT_EQ(manager.live.begin()->first, a.data());
    }
    EXPECT_TRUE(manager.live.empty());
    // A container cannot take a null block: the array reports it instead of writing through it.
    manager.answerNull = true;
    EXPECT_THROW(LibraryArray<float>(100), std::bad_alloc);
}

#ifdef __GLIBC__
// Large blocks given back may be handed out again: never one too small, never one still in use.
TEST(RayMemory, KeptLargeBlocksFitAndAreNotShared)
{
    constexpr uint64_t kMiB = uint64_t(1) << 20;
    const uint64_t sizes[] = {33 * kMiB, 60 * kMiB, 33 * kMiB, 120 * kMiB, 40 * kMiB, 90 * kMiB, 32 * kMiB + 1};
    std::set<void*> live;
    std::vector<std::pair<void*, uint64_t>> held;
    for (int round = 0; round < 3; ++round) {
        for (uint64_t size : sizes) {
            void* p = memAlloc(size);
            ASSERT_NE(p, nullptr);
            EXPECT_GE(malloc_usable_size(p), size);
            EXPECT_TRUE(live.insert(p).second) << "block handed out twice";
            // The last byte is ours.
            static_cast<char*>(p)[size - 1] = 1;
            held.emplace_back(p, size);
        }
        // Give back every other block, oldest first.
        for (size_t k = 0; k < held.size(); k += 2) {
            live.erase(held[k].first);
            memFree(held[k].first);
        }
        std::vector<std::pair<void*, uint64_t>> kept;
        for (size_t k = 1; k < held.size(); k += 2)
            kept.push_back(held[k]);
        held.swap(kept);
    }
    for (const auto& h : held)
        memFree(h.first);
}
#endif
