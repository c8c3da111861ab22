// Skein at its three state sizes: known-answer digests, streaming, open
// digests, copies and the precomputed chaining values.
//
// The known answers come from an independent model of the algorithm: a short
// Python script written from the published description (Threefish rounds,
// key schedule and UBI chaining; not derived from this code). Run with the
// rotation constants and key-schedule parity of release 1.3, it reproduced
// the Skein-512 digests of the Debian `botan` command
// (`botan hash --algo='Skein-512(N)'`) for messages of 0 to 5000 bytes and N
// of 160, 256, 384 and 512 bits. Switched to the constants of release 1.1
// (first-round rotations 5 and 56 for 256 bits, parity 0x5555555555555555),
// it reproduced the digests this suite's content hash gave before the 512-
// and 1024-bit states were added, and the first chaining word
// 0x388512680E660046; its 1.1 output for all three sizes is the table below.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "Base/qnHash.h"
#include "Base/qnSkein.h"

using namespace Quennel::Base;

namespace {

std::string text(const char* s) { return s; }

// Bytes 0xFF, 0xFE, ... wrapping after 256.
std::string pattern(std::size_t n)
{
    std::string bytes(n, '\0');
    // Position 0 gives 255, position 255 gives 0 and position 256 gives 255 again. The largest
    // block is 128 bytes, so no value repeats within a block and swapped or misplaced bytes change
    // the message.
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<char>(255 - i % 256);
    return bytes;
}

// One row of the answer table. Both sizes are in bits, and the message holds raw bytes that may
// include zeros. The hex text is lower case with outBits / 4 digits, so a 160-bit output has 40.
struct KnownAnswer {
    std::size_t stateBits, outBits;
    std::string message;
    std::string hex;
};

// Empty, short, one exact block, one block and a byte, and a long message at
// each state size's own output length, then the other tabled lengths, one
// that is computed from its configuration block, and outputs longer than one
// block.
const std::vector<KnownAnswer>& knownAnswers()
{
    // Built on the first call and kept until the program ends, so references to its rows stay
    // valid. The streaming test relies on full-length rows for one block, one block plus a byte,
    // and 1000 bytes at each state size; removing one breaks it.
    static const std::vector<KnownAnswer> table = {
        {256, 256, text(""), "bc2763f707e262b80e0313791543a7ab0a4b6cd083270afb2fce4272e1bb0aa9"},
        {256, 256, text("abc"), "bc92c7943ebfa32889b279161fede6b364f9c504434a84fa1d12f52127ef5487"},
        {256, 256, pattern(1), "a47be71a185ba0af820b3ce845a3d35a80ec64f96a0d6a36e3f5363624d8a091"},
        {256, 256, pattern(32), "cc2da82f3973c2f7a8ced0bbb54aa028ecaf6b5911628d0ffabb2008e411d171"},
        {256, 256, pattern(33), "e6b9aae5aead74a9a4c2d718da20433defc5e8acca657326a4f431f7584900dd"},
        {256, 256, pattern(1000), "abff96df561d010266bd3aef36adf16cc2d893f3755d9d832a8c4437f6935c72"},
        {256, 128, text("abc"), "8b396b138f0c3f408071ddc783c0b7d4"},
        {256, 160, text("abc"), "64098e53634bcb0592e6d67cc44b73a8919edae8"},
        {256, 224, text("abc"), "d42e420e24b0d59dd3b1d9ae6be91c6930bb55037e080f08f991d55f"},
        {256, 512, text("abc"),
         "2082822c72ba2ac3a79cf63b54b7bf4e99a2fe9418658957e7ea6d45595a99e1"
         "910e0b63cb295e73214f5f28a321771ebd49ca017581abf3ddad5fbe43c3e2bc"},
        {512, 512, text(""),
         "d3f7263a09837f4ce5c8ef70a5ddffac7b92d6c2ace5a12265bd5b593260a3ff"
         "20d8b4b4c5494e945448b37abb1fc526f6b46089208fde938d7f23724c4bdfb7"},
        {512, 512, text("abc"),
         "c52438c670f3d580dc4cb8d085141a19643668f82a6ad5f4ecb9292f04b8f38f"
         "1b9dcc8dc4108f72e6ec81fc6cbcd6edf1867fc4f0beafa692957a4adc1183e3"},
        {512, 512, pattern(1),
         "8fca8d2705f99a56904308a4004c64efb668818b58b0895bf7296a2c5a54f930"
         "1483d622c4a5aec855ac30087e1eb0e83940906e7b055d70d446c8d285f27f01"},
        {512, 512, pattern(64),
         "0fc42e100b2cd0b0c69f39383f9d2d17af6cf74e2aa8d4e2d91cbf94a59935a3"
         "123b7f9250f982224bf0c3e190be10ab41add8c1e35cbec4b1b3c35dbba5869c"},
        {512, 512, pattern(65),
         "a22715dca86f2618937836239de42fb3055ffb616386d3c0a1e1c97f0021c041"
         "101c87feade3b91acbb08cb7a337289bc7d235f74d2b1cace85389900fcdf8ec"},
        {512, 512, pattern(1000),
         "89630044cc9f6739e7e67b80fed22f384110ac8af5ae15ef167fa3fdd2f335c7"
         "d70871697945dba59df0d782c269ec403a1a4f1c22cb83c98840b70ebfab2596"},
        {512, 224, text("abc"), "e56a3eb3565599b11a1964479312c8b5d21127040f03b014ce72abad"},
        {512, 256, text("abc"), "27d49ec93a7816addfba7a43168dd60949e329d74282080a68884633491b3940"},
        {512, 384, text("abc"),
         "589d1a3a51f30f53bcc274756e069566fefd9df71b9343680e2d802121b15c14"
         "848de2303f3f283435b55f148ac048ee"},
        {512, 160, text("abc"), "a767cb275ade65d45e1849bca28967caddfc0e27"},
        {1024, 1024, text(""),
         "7bc3ce31c035df3c7a7d559bc9d9454f879f48497cc39e6d14e8190498455f39"
         "6f45590405c4a15bd0ab29f5467d9132802f4354376ee864ad9f200e39a3d09b"
         "9ad06e9d0f656cf91ed9deac13a7a67a82ab983f52133129cac2a4dc13fd29c3"
         "6ca6c72d6dcc6c82c66797f6b7607cb0e0f9006a27b83b60c59e4ba18de233e0"},
        {1024, 1024, text("abc"),
         "10a8665a6b110e3d17b38cb99f027577c7093c67d83aa61142045346733b30b8"
         "c48e4244a63f2535319842bd629b5b143e0568032d0f93990f19e4c5315c9eb2"
         "a840836c773c7cf088a021ff97a19b96019c639dfe8319f98210b3cc41775541"
         "5399fbaa8e3452a458f80c2d4f2b0b0926187f17675d467dd08687ebd248035c"},
        {1024, 1024, pattern(1),
         "2f2e87c14f431128e269b23b45beb364b6378453177c441bb6af578a86fc0fc9"
         "adbe935f8e73b00e04e9af054e3cb487e8742d7679cf6a84261f6bd7c8bc1d71"
         "d50a97d922701c6ef4c29c52764ecc6aec4557cc4c51169acf0a4bfab4575de9"
         "cb81644ae6868b4998690657135a6cc1ecfe6c8e1f9fa729e3ff5ee55d9ce778"},
        {1024, 1024, pattern(128),
         "6d8fd03daa406b2fe6d36ecef4ee1afe37d22d7c59b767cf871a7520150958e0"
         "2de7cb36bf4d13dc44d05f32dbc5d2a2b4557d7746839f09bcf696813aa609be"
         "9fcf839d24241aa64c1c1fb7d9c9d84c85eda0ca19c4443e194f98a222aa1764"
         "5894eebdf6a31b6f1d13c3b60dcbbb1dbf46915dd4ebab25d81f85576bcb0d07"},
        {1024, 1024, pattern(129),
         "ad11fc139138d33809aa9750594eab261cc992d023a36b540d3d6dc35afb4707"
         "d063349d7d1a626ed3cf13c401d98c29ce8d8e428c7f4d286e662e155463b657"
         "c547bd4fd5e47e7a357dc77d42c502de06640bcfc718853490de64363d104ea5"
         "9ba6c391ce16ad40a970023b4bf9e01a1d88144c63174d8d9c422ec3ee243ea6"},
        {1024, 1024, pattern(1000),
         "a9a3959c9e2fb6008c3a815fdec7d86b4746056c9d695654566407508763113c"
         "4e0b7b3313af68fe20b79b2541ead3aaf114c0dd1e85955a2fb0e571c828b2ad"
         "abbdb83973e2d12550c1c2cef32a639e105e3abc1e11672555b5008fb9894526"
         "1802535612b8a164433dd17c4345c64ae36dfed11d1b7357d6bea02aae0e5e47"},
        {1024, 384, text("abc"),
         "adfe749b10dad6bf8d762f562bd56e3ef78107be2971384f69297d15676fb082"
         "9a1c61d34561dea6ec3db47abc008bef"},
        {1024, 512, text("abc"),
         "6619f396a41e6ce173509b18b3af9028a10f73106ea9fe8a11f76fa45c384ffb"
         "134a193fa22de13b68a40205c3e36b28d8c56c1700e290af9233c76b5715d38d"},
        {1024, 2048, text("abc"),
         "a0a4f4be59f41b4ba13131cdc1dc9c99a78c358b8b01a7211e0b6f8542bd27e7"
         "8bde24c2f2d5348e90f8f9059bcee88c1167364296376423024a2ea1adb34295"
         "1494e19053348eda1c6ce4846b9d10035aa7c71235a3764d576b8424fb54dd39"
         "9f27e75b2b7e6d0673d2cb3c115863c6c6d928dc44aec3a85eae0e305c0499d4"
         "1e18e8044c4ef94646efdfeaed0c04bd107f5cff3d001f0384c2b98c111fb50e"
         "0365f12d53c584edc9776e1142aced77274cc1744b5e17b62e19a0b204cd3af7"
         "a3b593a493e457c0e7527c34cc7afc2e41cfebfdb18ec6fd45e0572ac62a8e97"
         "977140ca5b4bcc69a8f80e77400aaf562788aa3a3ce287b00ca733b0f83d8db6"},
    };
    return table;
}

// One state size's entry points, so that one set of tests covers all three.
template <class Ctx> struct Api {
    void (*init)(Ctx&, std::size_t);
    // After the output length come a value that is 0 throughout these tests, then the key and its
    // length in bytes. A null key of length 0 means an unkeyed hash.
    void (*initExt)(Ctx&, std::size_t, std::uint64_t, const void*, std::size_t);
    void (*update)(Ctx&, const void*, std::size_t);
    void (*final)(Ctx&, std::uint8_t*);
    void (*finalPad)(Ctx&);
    // Used after finalPad; the two calls together must give what final gives in one.
    void (*output)(Ctx&, std::uint8_t*);
    // Takes the context as const, so more input may follow, whereas final closes it.
    void (*digest)(const Ctx&, std::uint8_t*);
    // Gives null for an output length that has no stored chaining value.
    const std::uint64_t* (*iv)(std::size_t);
    // Output lengths in bits for which iv must return a value.
    std::vector<std::size_t> tabledLengths;
};

// Has no general body, so a word count without a specialisation cannot be used. The
// specialisations must stay above the helpers that call them, because the language wants them
// declared before first use.
template <std::size_t Words> Api<Skein::Context<Words>> api();
template <> Api<Skein::Context256> api<4>()
{
    // The entries follow the member order of Api. final and output have the same signature, so
    // swapping those two would still compile and show up only as wrong digests.
    return {Skein::init256,   Skein::initExt256, Skein::update256,        Skein::final256,     Skein::finalPad256,
            Skein::output256, Skein::digest256,  Skein::precomputedIV256, {128, 160, 224, 256}};
}
template <> Api<Skein::Context512> api<8>()
{
    // 160 is not listed here, so the 160-bit row of the answer table covers a Skein-512 start that
    // is worked out from the configuration block.
    return {Skein::init512,   Skein::initExt512, Skein::update512,        Skein::final512,     Skein::finalPad512,
            Skein::output512, Skein::digest512,  Skein::precomputedIV512, {224, 256, 384, 512}};
}
template <> Api<Skein::Context1024> api<16>()
{
    return {Skein::init1024,   Skein::initExt1024, Skein::update1024,        Skein::final1024, Skein::finalPad1024,
            Skein::output1024, Skein::digest1024,  Skein::precomputedIV1024, {384, 512, 1024}};
}

template <std::size_t Words> std::string finalHex(Skein::Context<Words>& ctx)
{
    // Rounds bits up to whole bytes: 256 gives 263 / 8 = 32, and 2048 gives 256, which is longer
    // than one block of any state size. The length is read before final works on the context.
    std::vector<std::uint8_t> out((ctx.hashBitLen + 7) / 8);
    api<Words>().final(ctx, out.data());
    return hexText(out.data(), out.size());
}

// Counterpart of finalHex for a context that stays in use: it goes through digest, so the caller
// can go on appending and ask again.
template <std::size_t Words> std::string openHex(const Skein::Context<Words>& ctx)
{
    std::vector<std::uint8_t> out((ctx.hashBitLen + 7) / 8);
    api<Words>().digest(ctx, out.data());
    return hexText(out.data(), out.size());
}

// Runs a context through its whole life: init, one update for each piece, then final. An empty
// list of pieces gives the digest of the empty message.
template <std::size_t Words> std::string hexOfPieces(std::size_t outBits, const std::vector<std::string>& pieces)
{
    Skein::Context<Words> ctx;
    api<Words>().init(ctx, outBits);
    for (const std::string& p : pieces)
        api<Words>().update(ctx, p.data(), p.size());
    return finalHex(ctx);
}

std::string skeinHex(std::size_t stateBits, std::size_t outBits, const std::vector<std::string>& pieces)
{
    // Turns a size known at run time into the word count the templates need, 64 bits to a word:
    // 256 becomes 4 and 512 becomes 8. Any other value runs as 1024, so a new state size needs its
    // own case.
    switch (stateBits) {
    case 256:
        return hexOfPieces<4>(outBits, pieces);
    case 512:
        return hexOfPieces<8>(outBits, pieces);
    default:
        return hexOfPieces<16>(outBits, pieces);
    }
}

// Finds the row whose output is as long as its state. The result of the search is used directly,
// so the message must be one of those tabled at full length: empty, "abc", or a pattern of 1 byte,
// one block, one block plus a byte, or 1000 bytes.
const KnownAnswer& answerFor(std::size_t stateBits, const std::string& message)
{
    const auto& table = knownAnswers();
    return *std::find_if(table.begin(), table.end(), [&](const KnownAnswer& a) {
        return a.stateBits == stateBits && a.outBits == stateBits && a.message == message;
    });
}

} // namespace

TEST(SkeinKnownAnswers, EverySizeAndOutputLength)
{
    // Each message goes in as a single piece; the typed tests below cover other ways of cutting
    // it.
    for (const KnownAnswer& a : knownAnswers())
        EXPECT_EQ(skeinHex(a.stateBits, a.outBits, {a.message}), a.hex)
            << "Skein-" << a.stateBits << "-" << a.outBits << " of " << a.message.size() << " bytes";
}

TEST(SkeinKnownAnswers, TheContentHashIsSkein256With256Bits)
{
    for (const KnownAnswer& a : knownAnswers()) {
        // Hash has one fixed state size and output length, so only these rows apply to it.
        if (a.stateBits != 256 || a.outBits != 256)
            continue;
        EXPECT_EQ(Hash().append(a.message.data(), a.message.size()).digest().toString(), a.hex)
            << a.message.size() << " bytes";
    }
}

// Fixture run once for each state size. The parameter is a type that wraps the word count, since
// typed tests take types and not numbers.
template <class Words> class SkeinSize : public ::testing::Test {
protected:
    static constexpr std::size_t kWords = Words::value;
    // Four words give 256 bits and a 32-byte block; sixteen give 1024 bits and 128 bytes.
    static constexpr std::size_t kBits = 64 * kWords;
    static constexpr std::size_t kBlock = 8 * kWords;
    using Ctx = Skein::Context<kWords>;
    static Api<Ctx> ops() { return api<kWords>(); }
    // Starts an unkeyed context whose output is as long as its state, which is the case answerFor
    // can look up.
    static Ctx started()
    {
        Ctx ctx;
        ops().init(ctx, kBits);
        return ctx;
    }
};
using StateSizes = ::testing::Types<std::integral_constant<std::size_t, 4>, std::integral_constant<std::size_t, 8>,
                                    std::integral_constant<std::size_t, 16>>;
TYPED_TEST_SUITE(SkeinSize, StateSizes);

TYPED_TEST(SkeinSize, StreamingInPiecesEqualsOneAppend)
{
    const std::size_t block = TestFixture::kBlock;
    // An exact block tests that the last full block is still treated as the final one, and one
    // byte more forces a second block. The casts give the list a single element type.
    for (std::size_t length : {block, block + 1, std::size_t(1000)}) {
        const std::string message = pattern(length);
        const std::string& expected = answerFor(TestFixture::kBits, message).hex;
        // The sizes lie on both sides of the block edge. With a 32-byte block, pieces of 31 leave
        // 31 bytes waiting; the next piece supplies the missing byte and leaves 30 over.
        for (std::size_t piece : {std::size_t(1), std::size_t(3), block - 1, block, block + 1, 2 * block}) {
            std::vector<std::string> pieces;
            for (std::size_t at = 0; at < length; at += piece) {
                // substr shortens the last piece: 33 bytes in pieces of 32 give 32 and 1, and a
                // piece longer than the message gives the whole message.
                pieces.push_back(message.substr(at, piece));
                pieces.emplace_back(); // empty appends change nothing
            }
            EXPECT_EQ(skeinHex(TestFixture::kBits, TestFixture::kBits, pieces), expected)
                << length << " bytes in pieces of " << piece;
        }
    }
}

TYPED_TEST(SkeinSize, DigestLeavesTheStateOpen)
{
    auto ctx = TestFixture::started();
    // Asking before any input must give the digest of the empty message and still leave the
    // context ready for "ab".
    EXPECT_EQ(openHex(ctx), answerFor(TestFixture::kBits, "").hex);
    TestFixture::ops().update(ctx, "ab", 2);
    // Two calls with no input between them must agree; a digest call that altered the chaining
    // words or the pending bytes would show here.
    EXPECT_EQ(openHex(ctx), openHex(ctx));
    TestFixture::ops().update(ctx, "c", 1);
    EXPECT_EQ(openHex(ctx), answerFor(TestFixture::kBits, "abc").hex);
}

TYPED_TEST(SkeinSize, CopyGoesOnIndependently)
{
    auto a = TestFixture::started();
    TestFixture::ops().update(a, "common", 6);
    // Plain assignment has to duplicate the whole state. "common" is shorter than the smallest
    // block, so its bytes are still pending and must not be shared between the two contexts.
    auto b = a;
    TestFixture::ops().update(a, "x", 1);
    TestFixture::ops().update(b, "y", 1);
    // These messages are not in the answer table, so the expected digest comes from hashing each
    // one in a single piece.
    EXPECT_EQ(finalHex(a), skeinHex(TestFixture::kBits, TestFixture::kBits, {"commonx"}));
    EXPECT_EQ(finalHex(b), skeinHex(TestFixture::kBits, TestFixture::kBits, {"commony"}));
}

TYPED_TEST(SkeinSize, SplitFinalisationMatchesAndAKeyChangesTheDigest)
{
    const auto ops = TestFixture::ops();
    auto plain = TestFixture::started();
    auto split = TestFixture::started();
    typename TestFixture::Ctx keyed;
    // The key is taken in at the start, before any message bytes; it cannot be added to a running
    // context.
    ops.initExt(keyed, TestFixture::kBits, 0, "key", 3);
    for (auto* ctx : {&plain, &split, &keyed})
        ops.update(*ctx, "abc", 3);
    // Padding must come before output, which only turns the finished state into digest bytes.
    ops.finalPad(split);
    // One block is enough because the output is as long as the state.
    std::vector<std::uint8_t> splitOut(TestFixture::kBlock);
    ops.output(split, splitOut.data());
    EXPECT_EQ(hexText(splitOut.data(), splitOut.size()), answerFor(TestFixture::kBits, "abc").hex);
    // No keyed digest is tabled, so this asks only that the key changes the result.
    EXPECT_NE(finalHex(keyed), answerFor(TestFixture::kBits, "abc").hex);
    EXPECT_EQ(finalHex(plain), answerFor(TestFixture::kBits, "abc").hex);
}

TYPED_TEST(SkeinSize, PrecomputedChainingValuesEqualTheirConfiguration)
{
    const auto ops = TestFixture::ops();
    for (std::size_t bits : ops.tabledLengths) {
        const std::uint64_t* iv = ops.iv(bits);
        // Ends the test before a null pointer could be read below; the remaining lengths are then
        // not tried.
        ASSERT_NE(iv, nullptr) << bits;
        typename TestFixture::Ctx configured;
        // With no key, the chaining words depend only on the configuration, so they must equal the
        // stored ones word for word.
        ops.initExt(configured, bits, 0, nullptr, 0);
        EXPECT_TRUE(std::equal(iv, iv + TestFixture::kWords, configured.chain)) << bits;
    }
    // 192 is in none of the three lists, so each state size must answer with null.
    EXPECT_EQ(ops.iv(192), nullptr);
}

// The typed test above shows that stored and computed values agree, which would also hold if both
// were wrong in the same way. These words tie them to values from outside the code.
TEST(Skein, FirstChainingWordsOfTheFullLengthHashes)
{
    // From the same model as the table.
    EXPECT_EQ(Skein::precomputedIV256(256)[0], 0x388512680E660046ULL);
    EXPECT_EQ(Skein::precomputedIV512(512)[0], 0xA8D47980544A6E32ULL);
    EXPECT_EQ(Skein::precomputedIV1024(1024)[0], 0x5A4352BE62092156ULL);
}
