#include "Base/qnSkein.h"

#include <array>
#include <cstring>

namespace Quennel {
namespace Base {
namespace Skein {

namespace {

constexpr std::size_t kBlockBytes = 32;
constexpr std::uint64_t kKeyScheduleParity = 0x5555555555555555ULL;
constexpr std::uint64_t kSchema = 0x0000000133414853ULL; // "SHA3", version 1

constexpr std::uint64_t kFirst = 1ULL << 62;
constexpr std::uint64_t kFinal = 1ULL << 63;
constexpr std::uint64_t typeBits(std::uint64_t type) { return type << 56; }
constexpr std::uint64_t kTypeKey = 0;
constexpr std::uint64_t kTypeConfig = 4;
constexpr std::uint64_t kTypeMessage = 48;
constexpr std::uint64_t kTypeOutput = 63;

// Rotation constants of the 1.1 release (later releases changed them).
constexpr int kRotation[8][2] = {{5, 56}, {36, 28}, {13, 46}, {58, 44},
                                 {26, 20}, {53, 35}, {11, 42}, {59, 50}};

inline std::uint64_t rotl(std::uint64_t x, int n)
{
    return (x << n) | (x >> (64 - n));
}

inline std::uint64_t load64(const std::uint8_t* p)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

inline void store64(std::uint8_t* p, std::uint64_t v, std::size_t bytes)
{
    for (std::size_t i = 0; i < bytes; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

template <int R0, int R1>
inline void mixPair(std::uint64_t& a, std::uint64_t& b, std::uint64_t& c, std::uint64_t& d)
{
    a += b;
    b = rotl(b, R0) ^ a;
    c += d;
    d = rotl(d, R1) ^ c;
}

void threefish256(const std::uint64_t key[4], const std::uint64_t tweak[2], const std::uint64_t in[4],
                  std::uint64_t out[4])
{
    // Key and tweak words repeated so that subkey s reads k[s..s+3] and t[s%3..].
    std::uint64_t k[9];
    k[4] = kKeyScheduleParity;
    for (int i = 0; i < 4; ++i) {
        k[i] = key[i];
        k[4] ^= key[i];
    }
    for (int i = 5; i < 9; ++i)
        k[i] = k[i - 5];
    const std::uint64_t t[5] = {tweak[0], tweak[1], tweak[0] ^ tweak[1], tweak[0], tweak[1]};

    std::uint64_t v0 = in[0], v1 = in[1], v2 = in[2], v3 = in[3];
    auto inject = [&](int s) {
        v0 += k[s % 5];
        v1 += k[s % 5 + 1] + t[s % 3];
        v2 += k[s % 5 + 2] + t[s % 3 + 1];
        v3 += k[s % 5 + 3] + static_cast<std::uint64_t>(s);
    };
    inject(0);
    // Eight rounds per pass; the word permutation 0, 3, 2, 1 is folded into
    // the argument order of the mixes.
#pragma GCC unroll 9
    for (int s = 1; s <= 18; s += 2) {
        mixPair<kRotation[0][0], kRotation[0][1]>(v0, v1, v2, v3);
        mixPair<kRotation[1][0], kRotation[1][1]>(v0, v3, v2, v1);
        mixPair<kRotation[2][0], kRotation[2][1]>(v0, v1, v2, v3);
        mixPair<kRotation[3][0], kRotation[3][1]>(v0, v3, v2, v1);
        inject(s);
        mixPair<kRotation[4][0], kRotation[4][1]>(v0, v1, v2, v3);
        mixPair<kRotation[5][0], kRotation[5][1]>(v0, v3, v2, v1);
        mixPair<kRotation[6][0], kRotation[6][1]>(v0, v1, v2, v3);
        mixPair<kRotation[7][0], kRotation[7][1]>(v0, v3, v2, v1);
        inject(s + 1);
    }
    out[0] = v0;
    out[1] = v1;
    out[2] = v2;
    out[3] = v3;
}

// One UBI step per block: advance the position, encrypt, feed forward.
void processBlocks(Context256& ctx, const std::uint8_t* blocks, std::size_t count, std::size_t positionAdvance)
{
    for (std::size_t b = 0; b < count; ++b, blocks += kBlockBytes) {
        ctx.tweak[0] += positionAdvance;
        std::uint64_t words[4];
        for (int i = 0; i < 4; ++i)
            words[i] = load64(blocks + 8 * i);
        std::uint64_t encrypted[4];
        threefish256(ctx.chain, ctx.tweak, words, encrypted);
        for (int i = 0; i < 4; ++i)
            ctx.chain[i] = encrypted[i] ^ words[i];
        ctx.tweak[1] &= ~kFirst;
    }
}

void startType(Context256& ctx, std::uint64_t type, std::uint64_t extraFlags = 0)
{
    ctx.tweak[0] = 0;
    ctx.tweak[1] = kFirst | typeBits(type) | extraFlags;
    ctx.bufferedBytes = 0;
}

void processConfig(Context256& ctx, std::size_t hashBitLen, std::uint64_t treeInfo)
{
    std::uint8_t config[kBlockBytes] = {};
    store64(config, kSchema, 8);
    store64(config + 8, hashBitLen, 8);
    store64(config + 16, treeInfo, 8);
    startType(ctx, kTypeConfig, kFinal);
    processBlocks(ctx, config, 1, kBlockBytes);
}

std::array<std::uint64_t, 4> configuredChain(std::size_t hashBitLen)
{
    Context256 ctx{};
    processConfig(ctx, hashBitLen, 0);
    return {ctx.chain[0], ctx.chain[1], ctx.chain[2], ctx.chain[3]};
}

} // namespace

const std::uint64_t* precomputedIV256(std::size_t hashBitLen)
{
    // The common lengths, computed once from their configuration blocks.
    static const std::array<std::uint64_t, 4> iv128 = configuredChain(128);
    static const std::array<std::uint64_t, 4> iv160 = configuredChain(160);
    static const std::array<std::uint64_t, 4> iv224 = configuredChain(224);
    static const std::array<std::uint64_t, 4> iv256 = configuredChain(256);
    switch (hashBitLen) {
    case 128: return iv128.data();
    case 160: return iv160.data();
    case 224: return iv224.data();
    case 256: return iv256.data();
    default: return nullptr;
    }
}

void init256(Context256& ctx, std::size_t hashBitLen)
{
    ctx = Context256{};
    ctx.hashBitLen = hashBitLen;
    if (const std::uint64_t* iv = precomputedIV256(hashBitLen))
        std::memcpy(ctx.chain, iv, sizeof ctx.chain);
    else
        processConfig(ctx, hashBitLen, 0);
    startType(ctx, kTypeMessage);
}

void initExt256(Context256& ctx, std::size_t hashBitLen, std::uint64_t treeInfo, const void* key,
                std::size_t keyBytes)
{
    ctx = Context256{};
    if (keyBytes > 0) {
        // The key is hashed into the starting chain value first.
        ctx.hashBitLen = 8 * sizeof ctx.chain;
        startType(ctx, kTypeKey);
        update256(ctx, key, keyBytes);
        finalPad256(ctx);
    }
    ctx.hashBitLen = hashBitLen;
    processConfig(ctx, hashBitLen, treeInfo);
    startType(ctx, kTypeMessage);
}

void update256(Context256& ctx, const void* data, std::size_t bytes)
{
    const std::uint8_t* msg = static_cast<const std::uint8_t*>(data);
    if (bytes + ctx.bufferedBytes > kBlockBytes) {
        if (ctx.bufferedBytes) {
            std::size_t fill = kBlockBytes - ctx.bufferedBytes;
            std::memcpy(ctx.buffer + ctx.bufferedBytes, msg, fill);
            msg += fill;
            bytes -= fill;
            processBlocks(ctx, ctx.buffer, 1, kBlockBytes);
            ctx.bufferedBytes = 0;
        }
        // Whole blocks straight from the caller, keeping the last one back
        // because it must carry the final flag.
        if (bytes > kBlockBytes) {
            std::size_t blocks = (bytes - 1) / kBlockBytes;
            processBlocks(ctx, msg, blocks, kBlockBytes);
            msg += blocks * kBlockBytes;
            bytes -= blocks * kBlockBytes;
        }
    }
    if (bytes) {
        std::memcpy(ctx.buffer + ctx.bufferedBytes, msg, bytes);
        ctx.bufferedBytes += bytes;
    }
}

void finalPad256(Context256& ctx)
{
    ctx.tweak[1] |= kFinal;
    std::memset(ctx.buffer + ctx.bufferedBytes, 0, kBlockBytes - ctx.bufferedBytes);
    processBlocks(ctx, ctx.buffer, 1, ctx.bufferedBytes);
    ctx.bufferedBytes = 0;
}

void output256(Context256& ctx, std::uint8_t* out)
{
    const std::size_t outBytes = (ctx.hashBitLen + 7) / 8;
    std::uint64_t saved[4];
    std::memcpy(saved, ctx.chain, sizeof saved);
    for (std::uint64_t counter = 0; counter * kBlockBytes < outBytes; ++counter) {
        std::uint8_t block[kBlockBytes] = {};
        store64(block, counter, 8);
        startType(ctx, kTypeOutput, kFinal);
        processBlocks(ctx, block, 1, sizeof(std::uint64_t));
        std::size_t n = outBytes - counter * kBlockBytes;
        if (n > kBlockBytes)
            n = kBlockBytes;
        for (std::size_t i = 0; i < n; i += 8)
            store64(out + counter * kBlockBytes + i, ctx.chain[i / 8], n - i < 8 ? n - i : 8);
        std::memcpy(ctx.chain, saved, sizeof saved);
    }
}

void final256(Context256& ctx, std::uint8_t* out)
{
    finalPad256(ctx);
    output256(ctx, out);
}

} // namespace Skein
} // namespace Base
} // namespace Quennel
