/*
 * Wraps the 256-bit Skein state as an incremental hash: construction prepares the state, append
 * feeds bytes into it and digest finishes a copy. The hex helpers turn bytes into lower-case text
 * and back, and the stream operators use them to write and read digests.
 */
#include "Base/qnHash.h"

#include <istream>
#include <ostream>

namespace Quennel {
namespace Base {

namespace {
const char kHexDigits[] = "0123456789abcdef";

std::uint8_t nibble(char c)
{
    int code = static_cast<unsigned char>(c);
    // Digits and letters a-f of either case; other characters are not
    // rejected and give the low four bits of the same formula.
    return static_cast<std::uint8_t>((code <= '9' ? code - 48 : code - 87) & 0x0F);
}
} // namespace

Hash::Hash() { Skein::init256(state_, 256); }

Hash& Hash::append(const void* data, std::size_t bytes)
{
    if (bytes)
        Skein::update256(state_, data, bytes);
    return *this;
}

Hash::Digest Hash::digest() const
{
    // Finishing pads and changes a context, so it runs on a copy. More data can be appended
    // afterwards, and a later digest covers everything from the start.
    Skein::Context256 copy = state_;
    Digest result;
    Skein::final256(copy, result.bytes.data());
    return result;
}

std::string Hash::Digest::toString() const { return hexText(bytes.data(), bytes.size()); }

std::string hexText(const std::uint8_t* bytes, std::size_t count)
{
    std::string text(2 * count, '0');
    for (std::size_t i = 0; i < count; ++i)
        byteToHex(bytes[i], &text[2 * i]);
    return text;
}

void byteToHex(std::uint8_t byte, char* twoChars)
{
    twoChars[0] = kHexDigits[byte >> 4];
    twoChars[1] = kHexDigits[byte & 0x0F];
}

std::uint8_t hexToByte(char high, char low) { return static_cast<std::uint8_t>((nibble(high) << 4) | nibble(low)); }

std::ostream& operator<<(std::ostream& os, const Hash::Digest& digest) { return os << digest.toString(); }

std::istream& operator>>(std::istream& is, Hash::Digest& digest)
{
    std::string word;
    is >> word;
    // A word of another length leaves the digest unchanged; the loop below takes two characters
    // per byte.
    if (word.size() != 64)
        return is;
    for (std::size_t i = 0; i < digest.bytes.size(); ++i)
        digest.bytes[i] = hexToByte(word[2 * i], word[2 * i + 1]);
    return is;
}

} // namespace Base
} // namespace Quennel
