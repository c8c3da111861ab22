/*
 * Hands out malloc blocks while counting the live ones, and words the messages for images that
 * would exceed a byte limit. The size checks only return text, empty when the size fits, so
 * refusing is up to the caller. The limit, block count and test countdown are atomics; the hint
 * text has a mutex because a string can't be one.
 */
#include <Norv/Image/Memory.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <new>

#include <unistd.h>

namespace Norv {
namespace Image {
namespace Memory {

namespace {

std::atomic<std::size_t> gLive{0};
// Zero means off; n makes the nth allocation from now fail.
std::atomic<unsigned> gFailCountdown{0};

// True when this call is the one the test hook picked.
bool hookFires()
{
    // A successful exchange leaves the old count in n. Starting from 3, the calls see 3, 2 and 1;
    // the last one fires and the count rests at 0. Concurrent calls each take their own step.
    unsigned n = gFailCountdown.load();
    while (n > 0 && !gFailCountdown.compare_exchange_weak(n, n - 1)) {
    }
    return n == 1;
}

} // namespace

void* allocate_void(std::size_t bytes)
{
    // No object may be larger than PTRDIFF_MAX; such counts come from
    // negative sizes and must fail before reaching the allocator.
    if (hookFires() || bytes > static_cast<std::size_t>(PTRDIFF_MAX))
        throw std::bad_alloc();
    // malloc(0) may return null, which would look like running out of memory.
    void* p = std::malloc(bytes ? bytes : 1);
    if (!p)
        throw std::bad_alloc();
    ++gLive;
    return p;
}

void deallocate_void(void* block, std::size_t)
{
    // Returning early keeps a null block from lowering the live count.
    if (!block)
        return;
    std::free(block);
    --gLive;
}

std::size_t liveBlocks() { return gLive.load(); }

namespace {
// Zero stands for no limit set, so storing 0 brings back the default.
std::atomic<std::size_t> gImageLimit{0};
std::mutex gHintMutex;
std::string gHint = "a larger limit";

std::size_t defaultImageLimit()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return std::size_t(4) << 30;
    // Half the physical memory.
    return std::size_t(pages) / 2 * std::size_t(pageSize);
}

std::string gigabytes(long double bytes)
{
    char text[64];
    // Sizes under 1 GB get two significant digits, as one decimal would show 5,000,000 bytes as
    // 0.0 instead of 0.005.
    std::snprintf(text, sizeof text, bytes >= 1e9L ? "%.1Lf" : "%.2Lg", bytes / 1e9L);
    return text;
}
} // namespace

std::size_t imageLimit()
{
    const std::size_t set = gImageLimit.load();
    return set ? set : defaultImageLimit();
}

void setImageLimit(std::size_t bytes) { gImageLimit.store(bytes); }

void setImageLimitHint(const std::string& hint)
{
    std::lock_guard<std::mutex> g(gHintMutex);
    gHint = hint;
}

std::string imageSizeProblem(long long width, long long height, long long channels, int copies)
{
    // In long double: the product of three declared sizes may pass any integer.
    const long double bytes = static_cast<long double>(width < 0 ? 0 : width) * (height < 0 ? 0 : height) *
                              (channels < 0 ? 0 : channels) * sizeof(float) * (copies < 1 ? 1 : copies);
    const std::size_t limit = imageLimit();
    if (bytes <= static_cast<long double>(limit))
        return std::string();
    std::lock_guard<std::mutex> g(gHintMutex);
    return "image of " + std::to_string(width) + " x " + std::to_string(height) + " x " + std::to_string(channels) +
           " channels needs " + gigabytes(bytes) + " GB, more than the limit of " +
           gigabytes(static_cast<long double>(limit)) + " GB (set " + gHint + ")";
}

std::string sizeProblem(const std::string& what, long double bytes)
{
    const std::size_t limit = imageLimit();
    // A size exactly at the limit still fits.
    if (!(bytes > static_cast<long double>(limit)))
        return std::string();
    std::lock_guard<std::mutex> g(gHintMutex);
    return what + " needs " + gigabytes(bytes) + " GB, more than the limit of " +
           gigabytes(static_cast<long double>(limit)) + " GB (set " + gHint + ")";
}

std::string outOfMemoryText()
{
    std::lock_guard<std::mutex> g(gHintMutex);
    return "it needs more memory than the machine gave (the limit is " +
           gigabytes(static_cast<long double>(imageLimit())) + " GB; set " + gHint + ")";
}

void failAllocation(unsigned n) { gFailCountdown.store(n); }

} // namespace Memory
} // namespace Image
} // namespace Norv
