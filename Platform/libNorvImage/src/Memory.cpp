#include <Norv/Image/Memory.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace Norv {
namespace Image {
namespace Memory {

namespace {

std::atomic<std::size_t> gLive{0};
std::atomic<unsigned> gFailCountdown{0};

// True when this call is the one the test hook picked.
bool hookFires()
{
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
  void* p = std::malloc(bytes ? bytes : 1);
  if (!p)
    throw std::bad_alloc();
  ++gLive;
  return p;
}

void deallocate_void(void* block, std::size_t)
{
  if (!block)
    return;
  std::free(block);
  --gLive;
}

std::size_t liveBlocks() { return gLive.load(); }

void failAllocation(unsigned n) { gFailCountdown.store(n); }

} // namespace Memory
} // namespace Image
} // namespace Norv
