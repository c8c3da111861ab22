#pragma once

// The public-domain lookup3 word hash (hashword), used for triangle identities and for
// the lattice values of the noise functions.

#include <cstddef>
#include <cstdint>

namespace Quennel {
namespace Ray {

namespace lookup3 {

inline uint32_t rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

inline void mix(uint32_t& a, uint32_t& b, uint32_t& c)
{
    a -= c;
    a ^= rot(c, 4);
    c += b;
    b -= a;
    b ^= rot(a, 6);
    a += c;
    c -= b;
    c ^= rot(b, 8);
    b += a;
    a -= c;
    a ^= rot(c, 16);
    c += b;
    b -= a;
    b ^= rot(a, 19);
    a += c;
    c -= b;
    c ^= rot(b, 4);
    b += a;
}

inline void final(uint32_t& a, uint32_t& b, uint32_t& c)
{
    c ^= b;
    c -= rot(b, 14);
    a ^= c;
    a -= rot(c, 11);
    b ^= a;
    b -= rot(a, 25);
    c ^= b;
    c -= rot(b, 16);
    a ^= c;
    a -= rot(c, 4);
    b ^= a;
    b -= rot(a, 14);
    c ^= b;
    c -= rot(b, 24);
}

} // namespace lookup3

inline uint32_t hashword(const uint32_t* k, size_t length, uint32_t initval)
{
    uint32_t a, b, c;
    a = b = c = 0xdeadbeefu + (static_cast<uint32_t>(length) << 2) + initval;
    while (length > 3) {
        a += k[0];
        b += k[1];
        c += k[2];
        lookup3::mix(a, b, c);
        length -= 3;
        k += 3;
    }
    switch (length) {
    case 3:
        c += k[2];
        // fall through
    case 2:
        b += k[1];
        // fall through
    case 1:
        a += k[0];
        lookup3::final(a, b, c);
        break;
    default:
        break;
    }
    return c;
}

} // namespace Ray
} // namespace Quennel
