#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "Base/qnSkein.h"

namespace Quennel {
namespace Base {

// A 256-bit content digest (Skein-256-256) over the bytes its users append.
class Hash {
public:
    struct Digest {
        std::array<std::uint8_t, 32> bytes{};
        std::string toString() const;
        friend bool operator==(const Digest& a, const Digest& b) { return a.bytes == b.bytes; }
        friend bool operator!=(const Digest& a, const Digest& b) { return a.bytes != b.bytes; }
        friend bool operator<(const Digest& a, const Digest& b) { return a.bytes < b.bytes; }
    };

    Hash();
    Hash(const Hash&) = default;
    Hash& operator=(const Hash&) = default;

    Hash& append(const void* data, std::size_t bytes);
    // Digest of everything appended so far; the hash stays open.
    Digest digest() const;

private:
    Skein::Context256 state_;
};

// 64 lower-case hex digits, byte 0 first.
std::ostream& operator<<(std::ostream& os, const Hash::Digest& digest);
// Reads one word; a word that is not 64 characters leaves the digest unchanged.
std::istream& operator>>(std::istream& is, Hash::Digest& digest);

void byteToHex(std::uint8_t byte, char* twoChars);
// Two lower-case hex digits per byte, byte 0 first (any digest length).
std::string hexText(const std::uint8_t* bytes, std::size_t count);
std::uint8_t hexToByte(char high, char low);

} // namespace Base
} // namespace Quennel
