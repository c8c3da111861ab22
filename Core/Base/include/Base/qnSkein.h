#pragma once

#include <cstddef>
#include <cstdint>

namespace Quennel {
namespace Base {
namespace Skein {

// Skein-256 (Threefish-256, 72 rounds, the 1.1 rotation constants).
struct Context256 {
    std::uint64_t hashBitLen;   // output length in bits
    std::uint64_t bufferedBytes; // 0..32
    std::uint64_t tweak[2];
    std::uint64_t chain[4];
    std::uint8_t buffer[32];
};

// Plain hashing for an output of hashBitLen bits.
void init256(Context256& ctx, std::size_t hashBitLen);
// Keyed and tree forms (key may be null when keyBytes is 0).
void initExt256(Context256& ctx, std::size_t hashBitLen, std::uint64_t treeInfo, const void* key,
                std::size_t keyBytes);
void update256(Context256& ctx, const void* data, std::size_t bytes);
// Full finalisation: message padding, then the output stage.
void final256(Context256& ctx, std::uint8_t* out);
// The last message block only, leaving the output stage to output256.
void finalPad256(Context256& ctx);
void output256(Context256& ctx, std::uint8_t* out);

// The chaining value after the configuration block for a plain hash.
const std::uint64_t* precomputedIV256(std::size_t hashBitLen); // null when not tabled

} // namespace Skein
} // namespace Base
} // namespace Quennel
