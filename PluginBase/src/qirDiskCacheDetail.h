#pragma once

// The file write call of the disk cache, replaceable so that tests can count
// the pieces of a channel or make a write fail part way.

#include <cstddef>
#include <cstdio>

namespace Quennel {
namespace AmbrelPlugins {
namespace detail {

using FileWrite = std::size_t (*)(const void* data, std::size_t size, std::size_t count, std::FILE* file);
// Null restores std::fwrite.
void setDiskCacheFileWrite(FileWrite write);

} // namespace detail
} // namespace AmbrelPlugins
} // namespace Quennel
