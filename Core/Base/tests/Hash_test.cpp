/*
 * Checks the streaming content hash and the 256-bit Skein functions. The Hash tests build a
 * message in several appends, from a copy or around a digest call, and compare the result with
 * digestOf, which appends the whole text once. The digest tests take such a value through its hex
 * text and back. The chaining word in the first Skein test is a fixed reference, while the other
 * digest checks compare the code with itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "Base/qnHash.h"
#include "Base/qnSkein.h"

using namespace Quennel::Base;

namespace {
Hash::Digest digestOf(const std::string& text) { return Hash().append(text.data(), text.size()).digest(); }
} // namespace

TEST(Skein, ConfigurationGivesTheKnownFirstChainingWord)
{
    // ASSERT rather than EXPECT: the next line indexes the pointer, so a null must end the test
    // first.
    ASSERT_NE(Skein::precomputedIV256(256), nullptr);
    EXPECT_EQ(Skein::precomputedIV256(256)[0], 0x388512680E660046ULL);
    Skein::Context256 plain;
    Skein::init256(plain, 256);
    Skein::Context256 extended;
    Skein::initExt256(extended, 256, 0, nullptr, 0);
    EXPECT_TRUE(std::equal(plain.chain, plain.chain + 4, extended.chain));
    EXPECT_EQ(Skein::precomputedIV256(192), nullptr);
}

TEST(Skein, KeyAndSplitFinalisationChangeOrMatchTheDigest)
{
    std::uint8_t plainOut[32], keyedOut[32], splitOut[32];
    const char key[] = "key";
    Skein::Context256 plain, keyed, split;
    Skein::init256(plain, 256);
    // Length 3 leaves out the closing zero byte of the array.
    Skein::initExt256(keyed, 256, 0, key, 3);
    Skein::init256(split, 256);
    Skein::update256(plain, "abc", 3);
    Skein::update256(keyed, "abc", 3);
    Skein::update256(split, "abc", 3);
    Skein::final256(plain, plainOut);
    Skein::final256(keyed, keyedOut);
    Skein::finalPad256(split);
    Skein::output256(split, splitOut);
    EXPECT_TRUE(std::equal(plainOut, plainOut + 32, splitOut));
    EXPECT_FALSE(std::equal(plainOut, plainOut + 32, keyedOut));
}

TEST(Hash, StreamingEqualsOneAppend)
{
    const std::string bytes33(33, 'q');
    Hash split;
    // Skein-256 works on 32-byte blocks, so the cut falls exactly on a block edge and the last
    // byte opens a second block.
    split.append(bytes33.data(), 32).append(bytes33.data() + 32, 1);
    EXPECT_EQ(split.digest(), digestOf(bytes33));

    Hash letters;
    letters.append("ab", 2).append("c", 1);
    EXPECT_EQ(letters.digest(), digestOf("abc"));

    const std::string long100(100, 'z');
    Hash byteByByte;
    for (char c : long100)
        byteByByte.append(&c, 1);
    EXPECT_EQ(byteByByte.digest(), digestOf(long100));
    EXPECT_NE(digestOf(std::string(32, 'q')), digestOf(bytes33));
}

TEST(Hash, DigestLeavesTheHashOpen)
{
    Hash h;
    EXPECT_EQ(h.digest(), digestOf(""));
    h.append("ab", 2);
    EXPECT_EQ(h.digest(), h.digest());
    h.append(nullptr, 0);
    h.append("c", 1);
    EXPECT_EQ(h.digest(), digestOf("abc"));
    EXPECT_NE(digestOf(""), digestOf("abc"));
}

TEST(Hash, CopyGoesOnIndependently)
{
    Hash a;
    a.append("common", 6);
    // Six bytes do not fill a block, so the copy must carry the pending input as well as the
    // chaining words.
    Hash b(a);
    a.append("x", 1);
    b.append("y", 1);
    EXPECT_EQ(a.digest(), digestOf("commonx"));
    EXPECT_EQ(b.digest(), digestOf("commony"));
}

TEST(HashDigest, HexTextRoundTrips)
{
    const Hash::Digest d = digestOf("round trip");
    std::ostringstream out;
    out << d;
    const std::string text = out.str();
    ASSERT_EQ(text.size(), 64u);
    EXPECT_TRUE(
        std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }));

    Hash::Digest back;
    // Leading blanks are skipped and extraction ends at the next blank, so only the 64 digits
    // reach the digest.
    std::istringstream("  " + text + " trailing") >> back;
    EXPECT_EQ(back, d);

    std::string upper = text;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
    Hash::Digest fromUpper;
    std::istringstream(upper) >> fromUpper;
    EXPECT_EQ(fromUpper, d);
}

TEST(HashDigest, WrongLengthWordLeavesDigestUnchanged)
{
    const Hash::Digest original = digestOf("keep");
    for (std::size_t length : {63u, 65u}) {
        Hash::Digest d = original;
        std::istringstream in(std::string(length, 'a'));
        in >> d;
        EXPECT_EQ(d, original) << length;
        // A word of the wrong length leaves the fail bit clear, so a caller cannot learn of it
        // from the stream.
        EXPECT_FALSE(in.fail());
    }
}

TEST(HashDigest, ByteHexHelpers)
{
    // Room for two digits and no closing zero, hence the explicit length below.
    char two[2];
    byteToHex(0xA7, two);
    EXPECT_EQ(std::string(two, 2), "a7");
    EXPECT_EQ(hexToByte('a', '7'), 0xA7);
    EXPECT_EQ(hexToByte('F', '0'), 0xF0);
}
