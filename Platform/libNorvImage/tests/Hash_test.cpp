/*
 * Pins down the values Hash produces, not just that they differ: 64-bit FNV-1a over the bytes
 * appended, with numbers taken in little-endian order. Each append continues from the current
 * value, so the order and the exact bytes of the input decide the result. A fresh hash reads as
 * zero, yet its first append must give the standard FNV result.
 */
#include <Norv/Image/Hash.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <unordered_set>

using Norv::Image::Hash;

namespace {

Hash ofBytes(const void* p, std::size_t n)
{
    Hash h;
    h.append(p, n);
    return h;
}

} // namespace

TEST(Hash, FreshHashIsZeroAndEqualToAnotherFreshHash)
{
    EXPECT_EQ(Hash().value(), 0u);
    EXPECT_EQ(Hash(), Hash());
}

TEST(Hash, FreshHashOfBytesIsStandardFnv1a64)
{
    struct Case {
        const char* text;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {"a", 0xaf63dc4c8601ec8cull},
        {"foobar", 0x85944171f73967e8ull},
    };
    for (const Case& c : cases) {
        Hash h;
        h.append(c.text);
        EXPECT_EQ(h.value(), c.expected) << c.text;
    }
}

TEST(Hash, NumbersHashTheirLittleEndianBytes)
{
    const unsigned char int1[] = {0x01, 0x00, 0x00, 0x00};
    const unsigned char intNeg[] = {0xfe, 0xff, 0xff, 0xff};
    const unsigned char u64[] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    const unsigned char float1[] = {0x00, 0x00, 0x80, 0x3f};
    const unsigned char double1[] = {0, 0, 0, 0, 0, 0, 0xf0, 0x3f};
    const unsigned char trueByte[] = {0x01};

    Hash h;
    h.append(1);
    EXPECT_EQ(h, ofBytes(int1, 4));
    // Without the reset the next append would continue from this value and no longer match a hash
    // of its own bytes alone.
    h.reset();
    h.append(-2);
    EXPECT_EQ(h, ofBytes(intNeg, 4));
    h.reset();
    // The unsigned 1 has the same four bytes as the int 1, so the type itself leaves no trace in
    // the hash.
    h.append(1u);
    EXPECT_EQ(h, ofBytes(int1, 4));
    h.reset();
    h.append(static_cast<std::uint64_t>(0x0102030405060708ull));
    EXPECT_EQ(h, ofBytes(u64, 8));
    h.reset();
    h.append(1.0f);
    EXPECT_EQ(h, ofBytes(float1, 4));
    h.reset();
    h.append(1.0);
    EXPECT_EQ(h, ofBytes(double1, 8));
    h.reset();
    h.append(true);
    EXPECT_EQ(h, ofBytes(trueByte, 1));
}

TEST(Hash, AppendsContinueFromTheCurrentValue)
{
    Hash parts;
    parts.append("foo");
    parts.append("bar");
    Hash whole;
    whole.append("foobar");
    // No length or separator goes in between appends, so "foo" then "bar" equals "foobar". A key
    // that must tell such splits apart has to append something between them.
    EXPECT_EQ(parts, whole);

    Hash seeded(~0ull);
    seeded.append(7);
    Hash fresh;
    fresh.append(7);
    EXPECT_NE(seeded, fresh);
}

TEST(Hash, ZerosAppendedToAFreshHashChangeIt)
{
    // Keys made only of zero values must not collide with each other or with
    // the empty key.
    Hash one, two;
    // An FNV-1a step on state 0 with byte 0 gives (0 ^ 0) * prime = 0, so zeros would vanish
    // unless the first append starts from the nonzero offset basis.
    one.append(0);
    two.append(0);
    two.append(0);
    EXPECT_NE(one, Hash());
    EXPECT_NE(two, Hash());
    EXPECT_NE(one, two);
}

TEST(Hash, AppendingAHashAppendsItsValue)
{
    Hash inner;
    inner.append("plane");
    Hash a, b;
    a.append(inner);
    // The inner hash goes in as its 64-bit number, not as the text that produced it.
    b.append(static_cast<std::uint64_t>(inner.value()));
    EXPECT_EQ(a, b);
}

TEST(Hash, TextWithItsTerminatingZeroDiffersFromTheText)
{
    const char* text = "pairs";
    Hash withZero;
    // The cast picks the overload taking a pointer and a length, so the terminating zero can be
    // included; the text overloads stop before it.
    withZero.append(static_cast<const void*>(text), std::strlen(text) + 1);
    Hash without;
    without.append(text);
    EXPECT_NE(withZero, without);
    Hash asString;
    asString.append(std::string(text));
    EXPECT_EQ(asString, without);
}

TEST(Hash, NullOrEmptyInputLeavesTheValue)
{
    // Starting from 42 would reveal both a stray step and a reset to zero. A null pointer adds
    // nothing even with a length of 10.
    Hash h(42);
    h.append(static_cast<const char*>(nullptr));
    h.append(static_cast<const void*>(nullptr), 10);
    h.append(std::string());
    EXPECT_EQ(h.value(), 42u);
}

TEST(Hash, DistinctChannelsGiveDistinctKeys)
{
    Hash key;
    key.append("plane key");
    std::set<std::uint64_t> seen;
    for (int channel = 0; channel < 64; ++channel) {
        // Copying the key lets each channel extend the same prefix without affecting the next one.
        Hash k = key;
        k.append(channel);
        seen.insert(k.value());
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(Hash, HexIsSixteenLowercaseDigits)
{
    // Leading zeros are kept, so the text has 16 digits for small values too.
    EXPECT_EQ(Hash(0x00ab00cd00ef0012ull).hex(), "00ab00cd00ef0012");
    EXPECT_EQ(Hash().hex(), "0000000000000000");
}

TEST(Hash, UsableAsAnUnorderedKey)
{
    // The repeated Hash(1) is dropped, which needs equality and std::hash to agree.
    std::unordered_set<Hash> keys{Hash(1), Hash(2), Hash(1)};
    EXPECT_EQ(keys.size(), 2u);
}
