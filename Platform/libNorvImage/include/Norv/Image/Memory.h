#pragma once
// Host memory for plug-ins.
#include <cstddef>

namespace Norv {
namespace Image {
namespace Memory {

// At least `bytes` bytes, aligned for any scalar type; 0 bytes still gives a
// unique block. Throws std::bad_alloc when the memory is not there (a huge
// count from a sign-extended negative size included).
void* allocate_void(std::size_t bytes);
// Frees a block of allocate_void; the size is ignored (callers pass 0).
// Null does nothing.
void deallocate_void(void* block, std::size_t bytes = 0);

// Blocks handed out and not yet freed.
std::size_t liveBlocks();

// Test hook: the n-th allocate_void from now fails (1 = the next one), once;
// 0 switches the hook off.
void failAllocation(unsigned n);

} // namespace Memory
} // namespace Image
} // namespace Norv
