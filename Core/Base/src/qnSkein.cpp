/*
 * Implements the Skein hash for states of 4, 8 and 16 words, with one set of templates behind the
 * public functions of each size. Init or initExt puts a configured chain value into the context,
 * update feeds the message, finalPad closes it and output derives the digest; the final functions
 * do the last two in that order. Each stage passes through processBlocks, which encrypts a block
 * with threefish under the current chain value and XORs the plain block into the result. Chain
 * value, tweak and unprocessed tail live in the context between calls, so calls on one context
 * must not overlap.
 */
#include "Base/qnSkein.h"

#include <array>
#include <cstring>

namespace Quennel {
namespace Base {
namespace Skein {

namespace {

constexpr std::uint64_t kKeyScheduleParity = 0x5555555555555555ULL;
constexpr std::uint64_t kSchema = 0x0000000133414853ULL; // "SHA3", version 1

// Layout of the second tweak word: the type sits in bits 56 to 61, below the first flag in bit 62
// and the final flag in bit 63. Type 63 fills all six bits, so a larger type would run into the
// flags.
constexpr std::uint64_t kFirst = 1ULL << 62;
constexpr std::uint64_t kFinal = 1ULL << 63;
constexpr std::uint64_t typeBits(std::uint64_t type) { return type << 56; }
constexpr std::uint64_t kTypeKey = 0;
constexpr std::uint64_t kTypeConfig = 4;
constexpr std::uint64_t kTypeMessage = 48;
constexpr std::uint64_t kTypeOutput = 63;

// Per state size: rounds, the rotation constants of the 1.1 release (one row
// per round of an eight-round pass, one column per word pair), the word
// permutation after each round and the output lengths with a precomputed
// chaining value.
template <std::size_t Words> struct Shape;

template <> struct Shape<4> {
    static constexpr int kRounds = 72;
    static constexpr int kRotation[8][2] = {{5, 56},  {36, 28}, {13, 46}, {58, 44},
                                            {26, 20}, {53, 35}, {11, 42}, {59, 50}};
    // Entries are source indices: word i of the next round comes from word kPermutation[i], so
    // here words 1 and 3 change places.
    static constexpr int kPermutation[4] = {0, 3, 2, 1};
    // Listing a length only saves work. For one that is absent, init computes the chain value from
    // the configuration block.
    static constexpr std::size_t kTabledLengths[] = {128, 160, 224, 256};
};

template <> struct Shape<8> {
    static constexpr int kRounds = 72;
    static constexpr int kRotation[8][4] = {{38, 30, 50, 53}, {48, 20, 43, 31}, {34, 14, 15, 27}, {26, 12, 58, 7},
                                            {33, 49, 8, 42},  {39, 27, 41, 14}, {29, 26, 11, 9},  {33, 51, 39, 35}};
    static constexpr int kPermutation[8] = {2, 1, 4, 7, 6, 5, 0, 3};
    static constexpr std::size_t kTabledLengths[] = {224, 256, 384, 512};
};

template <> struct Shape<16> {
    // Ten passes of eight rounds, against nine for the smaller states. threefish divides this by
    // eight, so it must stay a multiple of eight.
    static constexpr int kRounds = 80;
    static constexpr int kRotation[8][8] = {{55, 43, 37, 40, 16, 22, 38, 12}, {25, 25, 46, 13, 14, 13, 52, 57},
                                            {33, 8, 18, 57, 21, 12, 32, 54},  {34, 43, 25, 60, 44, 9, 59, 34},
                                            {28, 7, 47, 48, 51, 9, 35, 41},   {17, 6, 18, 25, 43, 42, 40, 15},
                                            {58, 7, 32, 45, 19, 18, 2, 56},   {47, 49, 27, 58, 37, 48, 53, 56}};
    static constexpr int kPermutation[16] = {0, 9, 2, 13, 6, 11, 4, 15, 10, 7, 12, 3, 14, 5, 8, 1};
    static constexpr std::size_t kTabledLengths[] = {384, 512, 1024};
};

// n must be 1 to 63, because a shift by 64 is undefined; the rotation tables keep to that range.
inline std::uint64_t rotl(std::uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

// Reads little-endian whatever the machine's byte order, and p needs no alignment. Starting at
// p[7] leaves p[0] in the lowest bits.
inline std::uint64_t load64(const std::uint8_t* p)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// Writes the low bytes of v, little-endian. A count below 8 serves a digest that ends inside a
// word; above 8 the shift would reach 64 bits.
inline void store64(std::uint8_t* p, std::uint64_t v, std::size_t bytes)
{
    for (std::size_t i = 0; i < bytes; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// One round: mix each word pair, then permute. Fully unrolled, the indices
// and rotations are constants and the permutation is only register renaming.
template <std::size_t Words, int Round> inline void mixRound(std::uint64_t (&v)[Words])
{
    using S = Shape<Words>;
#pragma GCC unroll 8
    for (std::size_t j = 0; j < Words / 2; ++j) {
        v[2 * j] += v[2 * j + 1];
        v[2 * j + 1] = rotl(v[2 * j + 1], S::kRotation[Round][j]) ^ v[2 * j];
    }
    // The permutation needs a copy, since writing v in place would overwrite words that later
    // entries still read.
    std::uint64_t mixed[Words];
#pragma GCC unroll 16
    for (std::size_t i = 0; i < Words; ++i)
        mixed[i] = v[i];
#pragma GCC unroll 16
    for (std::size_t i = 0; i < Words; ++i)
        v[i] = mixed[S::kPermutation[i]];
}

template <std::size_t Words>
void threefish(const std::uint64_t (&key)[Words], const std::uint64_t (&tweak)[2], const std::uint64_t (&in)[Words],
               std::uint64_t (&out)[Words])
{
    constexpr std::size_t K = Words + 1;
    // Key and tweak words repeated so that subkey s reads k[s % K ..] and t[s % 3 ..].
    std::uint64_t k[2 * K];
    // The extra key word is the XOR of all key words and this constant, so it is not zero for an
    // all-zero key.
    k[Words] = kKeyScheduleParity;
    for (std::size_t i = 0; i < Words; ++i) {
        k[i] = key[i];
        k[Words] ^= key[i];
    }
    // The repeat spares a modulo per word. With 4 words K is 5, and subkey 4 reads k[4] to k[7]:
    // the extra word, then key words 0, 1 and 2.
    for (std::size_t i = K; i < 2 * K; ++i)
        k[i] = k[i - K];
    const std::uint64_t t[5] = {tweak[0], tweak[1], tweak[0] ^ tweak[1], tweak[0], tweak[1]};

    std::uint64_t v[Words];
    for (std::size_t i = 0; i < Words; ++i)
        v[i] = in[i];
    auto inject = [&](std::size_t s) {
        const std::uint64_t* ks = k + s % K;
#pragma GCC unroll 16
        for (std::size_t i = 0; i < Words; ++i)
            v[i] += ks[i];
        v[Words - 3] += t[s % 3];
        v[Words - 2] += t[s % 3 + 1];
        // Adding the subkey number keeps the injections distinct even where the key and tweak
        // words repeat.
        v[Words - 1] += static_cast<std::uint64_t>(s);
    };
    // One injection precedes the first round and one follows every four rounds, so s runs from 0
    // to 18 for 72 rounds and from 0 to 20 for 80.
    inject(0);
    constexpr std::size_t kPasses = Shape<Words>::kRounds / 8;
#pragma GCC unroll 10
    for (std::size_t pass = 0; pass < kPasses; ++pass) {
        mixRound<Words, 0>(v);
        mixRound<Words, 1>(v);
        mixRound<Words, 2>(v);
        mixRound<Words, 3>(v);
        inject(2 * pass + 1);
        mixRound<Words, 4>(v);
        mixRound<Words, 5>(v);
        mixRound<Words, 6>(v);
        mixRound<Words, 7>(v);
        inject(2 * pass + 2);
    }
    for (std::size_t i = 0; i < Words; ++i)
        out[i] = v[i];
}

template <std::size_t Words> constexpr std::size_t blockBytes() { return 8 * Words; }

// One UBI step per block: advance the position, encrypt, feed forward.
template <std::size_t Words>
void processBlocks(Context<Words>& ctx, const std::uint8_t* blocks, std::size_t count, std::size_t positionAdvance)
{
    for (std::size_t b = 0; b < count; ++b, blocks += blockBytes<Words>()) {
        // The position includes the current block, so it must grow before the encryption. Callers
        // pass the count of real bytes, which for a padded block is less than the block size.
        ctx.tweak[0] += positionAdvance;
        std::uint64_t words[Words];
        for (std::size_t i = 0; i < Words; ++i)
            words[i] = load64(blocks + 8 * i);
        std::uint64_t encrypted[Words];
        threefish<Words>(ctx.chain, ctx.tweak, words, encrypted);
        for (std::size_t i = 0; i < Words; ++i)
            ctx.chain[i] = encrypted[i] ^ words[i];
        // Only the first block after startType carries the first flag; the type and final bits
        // stay.
        ctx.tweak[1] &= ~kFirst;
    }
}

// Begins a new stage with position zero and an empty buffer. The chain value is kept, which is how
// one stage feeds the next.
template <std::size_t Words> void startType(Context<Words>& ctx, std::uint64_t type, std::uint64_t extraFlags = 0)
{
    ctx.tweak[0] = 0;
    ctx.tweak[1] = kFirst | typeBits(type) | extraFlags;
    ctx.bufferedBytes = 0;
}

template <std::size_t Words> void processConfig(Context<Words>& ctx, std::size_t hashBitLen, std::uint64_t treeInfo)
{
    // The configuration is 32 bytes, zero-padded to the block size.
    std::uint8_t config[blockBytes<Words>()] = {};
    store64(config, kSchema, 8);
    // The digest length is part of the hashed configuration, so a 128-bit digest is not simply the
    // front half of a 256-bit one.
    store64(config + 8, hashBitLen, 8);
    store64(config + 16, treeInfo, 8);
    startType(ctx, kTypeConfig, kFinal);
    processBlocks(ctx, config, 1, 32);
}

template <std::size_t Words> using Chain = std::array<std::uint64_t, Words>;

// Calls processConfig directly, not init: init would enter precomputedIV again while its table is
// still being built.
template <std::size_t Words> Chain<Words> configuredChain(std::size_t hashBitLen)
{
    Context<Words> ctx{};
    processConfig(ctx, hashBitLen, 0);
    Chain<Words> chain;
    std::memcpy(chain.data(), ctx.chain, sizeof ctx.chain);
    return chain;
}

template <std::size_t Words> void update(Context<Words>& ctx, const void* data, std::size_t bytes)
{
    constexpr std::size_t kBlock = blockBytes<Words>();
    const std::uint8_t* msg = static_cast<const std::uint8_t*>(data);
    // The comparison is strict, so a message that exactly fills the buffer waits there until more
    // data or finalPad arrives. With zero bytes the data pointer is not read.
    if (bytes + ctx.bufferedBytes > kBlock) {
        if (ctx.bufferedBytes) {
            std::size_t fill = kBlock - ctx.bufferedBytes;
            std::memcpy(ctx.buffer + ctx.bufferedBytes, msg, fill);
            msg += fill;
            bytes -= fill;
            processBlocks(ctx, ctx.buffer, 1, kBlock);
            ctx.bufferedBytes = 0;
        }
        // Whole blocks straight from the caller, keeping the last one back
        // because it must carry the final flag.
        if (bytes > kBlock) {
            // With 32-byte blocks, 10 bytes buffered and 100 arriving, 22 fill the buffer and 78
            // remain; (78 - 1) / 32 gives 2 blocks and 14 bytes are buffered. Exactly 64 remaining
            // gives 1 block, keeping a full one back.
            std::size_t blocks = (bytes - 1) / kBlock;
            processBlocks(ctx, msg, blocks, kBlock);
            msg += blocks * kBlock;
            bytes -= blocks * kBlock;
        }
    }
    if (bytes) {
        std::memcpy(ctx.buffer + ctx.bufferedBytes, msg, bytes);
        ctx.bufferedBytes += bytes;
    }
}

template <std::size_t Words> void finalPad(Context<Words>& ctx)
{
    // The flag must be set before the last block is encrypted. An empty message still processes
    // one block, all zeros with a position of 0.
    ctx.tweak[1] |= kFinal;
    std::memset(ctx.buffer + ctx.bufferedBytes, 0, blockBytes<Words>() - ctx.bufferedBytes);
    processBlocks(ctx, ctx.buffer, 1, ctx.bufferedBytes);
    ctx.bufferedBytes = 0;
}

// Runs the finished chain value in counter mode, so the digest may be longer than the state.
// finalPad must have run first, and out must hold the bit length rounded up to whole bytes.
template <std::size_t Words> void output(Context<Words>& ctx, std::uint8_t* out)
{
    constexpr std::size_t kBlock = blockBytes<Words>();
    const std::size_t outBytes = (ctx.hashBitLen + 7) / 8;
    std::uint64_t saved[Words];
    std::memcpy(saved, ctx.chain, sizeof saved);
    // A 512-bit digest from the 4-word state takes two blocks, counters 0 and 1. A length of zero
    // writes nothing.
    for (std::uint64_t counter = 0; counter * kBlock < outBytes; ++counter) {
        std::uint8_t block[kBlock] = {};
        store64(block, counter, 8);
        startType(ctx, kTypeOutput, kFinal);
        processBlocks(ctx, block, 1, sizeof(std::uint64_t));
        std::size_t n = outBytes - counter * kBlock;
        if (n > kBlock)
            n = kBlock;
        // A 160-bit digest has n = 20 and stores 8, 8 and then 4 bytes.
        for (std::size_t i = 0; i < n; i += 8)
            store64(out + counter * kBlock + i, ctx.chain[i / 8], n - i < 8 ? n - i : 8);
        // Each output block must start from the same message result, not from the preceding output
        // block.
        std::memcpy(ctx.chain, saved, sizeof saved);
    }
}

template <std::size_t Words> void init(Context<Words>& ctx, std::size_t hashBitLen, const std::uint64_t* iv)
{
    ctx = Context<Words>{};
    ctx.hashBitLen = hashBitLen;
    if (iv)
        std::memcpy(ctx.chain, iv, sizeof ctx.chain);
    else
        processConfig(ctx, hashBitLen, 0);
    // Comes last because processConfig leaves its own type and position in the tweak.
    startType(ctx, kTypeMessage);
}

template <std::size_t Words>
void initExt(Context<Words>& ctx, std::size_t hashBitLen, std::uint64_t treeInfo, const void* key, std::size_t keyBytes)
{
    ctx = Context<Words>{};
    // Without a key the pointer is not read, and with a treeInfo of 0 the chain value equals the
    // one init sets.
    if (keyBytes > 0) {
        // The key is hashed into the starting chain value first.
        ctx.hashBitLen = 8 * sizeof ctx.chain;
        startType(ctx, kTypeKey);
        update(ctx, key, keyBytes);
        finalPad(ctx);
    }
    ctx.hashBitLen = hashBitLen;
    // Runs after the key stage so that the configuration is chained onto the keyed value. The
    // tabled values cannot be used here, as they assume no key and no tree.
    processConfig(ctx, hashBitLen, treeInfo);
    startType(ctx, kTypeMessage);
}

// The common output lengths, computed once from their configuration blocks.
template <std::size_t Words> const std::uint64_t* precomputedIV(std::size_t hashBitLen)
{
    constexpr auto& lengths = Shape<Words>::kTabledLengths;
    constexpr std::size_t count = sizeof lengths / sizeof lengths[0];
    // Each state size builds its own table on first use. Initialisation of a local static is
    // thread-safe, and the returned pointers stay valid because the table is not changed
    // afterwards.
    static const std::array<Chain<Words>, count> chains = [&] {
        std::array<Chain<Words>, count> result;
        for (std::size_t i = 0; i < count; ++i)
            result[i] = configuredChain<Words>(lengths[i]);
        return result;
    }();
    for (std::size_t i = 0; i < count; ++i)
        if (lengths[i] == hashBitLen)
            return chains[i].data();
    return nullptr;
}

} // namespace

const std::uint64_t* precomputedIV256(std::size_t hashBitLen) { return precomputedIV<4>(hashBitLen); }
const std::uint64_t* precomputedIV512(std::size_t hashBitLen) { return precomputedIV<8>(hashBitLen); }
const std::uint64_t* precomputedIV1024(std::size_t hashBitLen) { return precomputedIV<16>(hashBitLen); }

void init256(Context256& ctx, std::size_t hashBitLen) { init(ctx, hashBitLen, precomputedIV256(hashBitLen)); }
void init512(Context512& ctx, std::size_t hashBitLen) { init(ctx, hashBitLen, precomputedIV512(hashBitLen)); }
void init1024(Context1024& ctx, std::size_t hashBitLen) { init(ctx, hashBitLen, precomputedIV1024(hashBitLen)); }

void initExt256(Context256& ctx, std::size_t hashBitLen, std::uint64_t treeInfo, const void* key, std::size_t keyBytes)
{
    initExt(ctx, hashBitLen, treeInfo, key, keyBytes);
}
void initExt512(Context512& ctx, std::size_t hashBitLen, std::uint64_t treeInfo, const void* key, std::size_t keyBytes)
{
    initExt(ctx, hashBitLen, treeInfo, key, keyBytes);
}
void initExt1024(Context1024& ctx, std::size_t hashBitLen, std::uint64_t treeInfo, const void* key,
                 std::size_t keyBytes)
{
    initExt(ctx, hashBitLen, treeInfo, key, keyBytes);
}

void update256(Context256& ctx, const void* data, std::size_t bytes) { update(ctx, data, bytes); }
void update512(Context512& ctx, const void* data, std::size_t bytes) { update(ctx, data, bytes); }
void update1024(Context1024& ctx, const void* data, std::size_t bytes) { update(ctx, data, bytes); }

void finalPad256(Context256& ctx) { finalPad(ctx); }
void finalPad512(Context512& ctx) { finalPad(ctx); }
void finalPad1024(Context1024& ctx) { finalPad(ctx); }

void output256(Context256& ctx, std::uint8_t* out) { output(ctx, out); }
void output512(Context512& ctx, std::uint8_t* out) { output(ctx, out); }
void output1024(Context1024& ctx, std::uint8_t* out) { output(ctx, out); }

// The context ends in the output stage, so it needs a new init before it can take another message.
void final256(Context256& ctx, std::uint8_t* out)
{
    finalPad(ctx);
    output(ctx, out);
}
void final512(Context512& ctx, std::uint8_t* out)
{
    finalPad(ctx);
    output(ctx, out);
}
void final1024(Context1024& ctx, std::uint8_t* out)
{
    finalPad(ctx);
    output(ctx, out);
}

} // namespace Skein
} // namespace Base
} // namespace Quennel
