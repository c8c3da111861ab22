#pragma once

#include <cstddef>
#include <cstdint>

namespace Quennel {
namespace Base {
namespace Skein {

// Skein hashing state over Threefish with Words 64-bit words (4, 8 or 16),
// with the rotation constants and key-schedule parity of the 1.1 release
// (later releases changed both and give other digests).
template <std::size_t Words> struct Context {
    std::uint64_t hashBitLen;    // output length in bits
    std::uint64_t bufferedBytes; // 0..8 * Words
    std::uint64_t tweak[2];
    std::uint64_t chain[Words];
    std::uint8_t buffer[8 * Words];
};

using Context256 = Context<4>;
using Context512 = Context<8>;
using Context1024 = Context<16>;

// Each state size offers the same steps of the reference procedure:
//   init     plain hashing for an output of hashBitLen bits
//   initExt  keyed and tree forms (key may be null when keyBytes is 0)
//   update   feeds bytes; the last block is kept back for the final flag
//   final    message padding, then the output stage
//   finalPad the last message block only, leaving the output stage to output
//   output   the output stage on its own; writes (hashBitLen + 7) / 8 bytes
//   precomputedIV  the chaining value after the configuration block of a
//                  plain hash; null for lengths that are not tabled
void init256(Context256& ctx, std::size_t hashBitLen);
void initExt256(Context256& ctx, std::size_t hashBitLen, std::uint64_t treeInfo, const void* key, std::size_t keyBytes);
void update256(Context256& ctx, const void* data, std::size_t bytes);
void final256(Context256& ctx, std::uint8_t* out);
void finalPad256(Context256& ctx);
void output256(Context256& ctx, std::uint8_t* out);
const std::uint64_t* precomputedIV256(std::size_t hashBitLen); // 128, 160, 224, 256

void init512(Context512& ctx, std::size_t hashBitLen);
void initExt512(Context512& ctx, std::size_t hashBitLen, std::uint64_t treeInfo, const void* key, std::size_t keyBytes);
void update512(Context512& ctx, const void* data, std::size_t bytes);
void final512(Context512& ctx, std::uint8_t* out);
void finalPad512(Context512& ctx);
void output512(Context512& ctx, std::uint8_t* out);
const std::uint64_t* precomputedIV512(std::size_t hashBitLen); // 224, 256, 384, 512

void init1024(Context1024& ctx, std::size_t hashBitLen);
void initExt1024(Context1024& ctx, std::size_t hashBitLen, std::uint64_t treeInfo, const void* key,
                 std::size_t keyBytes);
void update1024(Context1024& ctx, const void* data, std::size_t bytes);
void final1024(Context1024& ctx, std::uint8_t* out);
void finalPad1024(Context1024& ctx);
void output1024(Context1024& ctx, std::uint8_t* out);
const std::uint64_t* precomputedIV1024(std::size_t hashBitLen); // 384, 512, 1024

// Digest of everything fed so far; ctx stays open (a copy is finalised).
inline void digest256(const Context256& ctx, std::uint8_t* out)
{
    Context256 copy = ctx;
    final256(copy, out);
}
inline void digest512(const Context512& ctx, std::uint8_t* out)
{
    Context512 copy = ctx;
    final512(copy, out);
}
inline void digest1024(const Context1024& ctx, std::uint8_t* out)
{
    Context1024 copy = ctx;
    final1024(copy, out);
}

} // namespace Skein
} // namespace Base
} // namespace Quennel
