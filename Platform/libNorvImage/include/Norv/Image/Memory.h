#pragma once
// Host memory for plug-ins.
#include <cstddef>
#include <string>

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

// The most bytes one image (a plane, a picture read or written) may take,
// checked before it is allocated, so that a size declared by a file or a
// knob fails with a message instead of running the machine out of memory.
// Default: half the machine's memory; 0 puts the default back.
std::size_t imageLimit();
void setImageLimit(std::size_t bytes);
// How the limit is raised, as the host tells its users ("set ...").
void setImageLimitHint(const std::string& hint);
// Empty when `copies` images of width x height x channels floats fit the
// limit, else "image of W x H x C channels needs N GB, more than the limit
// of M GB (set HINT)".
std::string imageSizeProblem(long long width, long long height, long long channels, int copies = 1);
// The same for anything else that takes `bytes`: empty when they fit, else "WHAT
// needs N GB, more than the limit of M GB (set HINT)".
std::string sizeProblem(const std::string& what, long double bytes);
// What to say when memory ran out all the same: "it needs more memory than the
// machine gave (the limit is M GB; set HINT)".
std::string outOfMemoryText();

// Test hook: the n-th allocate_void from now fails (1 = the next one), once;
// 0 switches the hook off.
void failAllocation(unsigned n);

} // namespace Memory
} // namespace Image
} // namespace Norv
