/*
 * Builds a 64-bit FNV-1a hash from a sequence of values. The typed appends turn their value into
 * bytes and pass them to the raw overload, which folds them into the running state, so both the
 * values and their order count. Numbers go in with a fixed width and byte order, which keeps the
 * result the same across machines.
 */
#include <Norv/Image/Hash.h>

#include <cstdio>
#include <cstring>

namespace Norv {
namespace Image {

namespace {

constexpr std::uint64_t kOffsetBasis = 14695981039346656037ull;
constexpr std::uint64_t kPrime = 1099511628211ull;

// Writes v's bytes least significant first, whatever the machine's order.
template <typename U> void appendLittleEndian(Hash& h, U v)
{
    // 258 as a 32-bit value becomes the bytes 2, 1, 0, 0.
    unsigned char bytes[sizeof(U)];
    for (std::size_t i = 0; i < sizeof(U); ++i)
        bytes[i] = static_cast<unsigned char>(v >> (8 * i));
    h.append(static_cast<const void*>(bytes), sizeof(U));
}

template <typename To, typename From> To bitsOf(From v)
{
    static_assert(sizeof(To) == sizeof(From), "size mismatch");
    To out;
    std::memcpy(&out, &v, sizeof(out));
    return out;
}

} // namespace

void Hash::append(const void* data, std::size_t bytes)
{
    if (!data || bytes == 0)
        return;
    // A state of zero starts from the basis; from zero itself, leading zero bytes would leave no
    // trace.
    std::uint64_t h = value_ == 0 ? kOffsetBasis : value_;
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < bytes; ++i) {
        h ^= p[i];
        h *= kPrime;
    }
    value_ = h;
}

void Hash::append(bool v)
{
    const unsigned char b = v ? 1 : 0;
    append(static_cast<const void*>(&b), 1);
}

void Hash::append(int v) { appendLittleEndian(*this, static_cast<std::uint32_t>(v)); }
void Hash::append(unsigned v) { appendLittleEndian(*this, static_cast<std::uint32_t>(v)); }
// Widened with its sign to 64 bits, so a value hashes alike where long has only 32.
void Hash::append(long v) { appendLittleEndian(*this, static_cast<std::uint64_t>(v)); }
void Hash::append(unsigned long v) { appendLittleEndian(*this, static_cast<std::uint64_t>(v)); }
void Hash::append(long long v) { appendLittleEndian(*this, static_cast<std::uint64_t>(v)); }
void Hash::append(unsigned long long v) { appendLittleEndian(*this, static_cast<std::uint64_t>(v)); }
// Bit patterns count, so 0.0 and -0.0 hash differently.
void Hash::append(float v) { appendLittleEndian(*this, bitsOf<std::uint32_t>(v)); }
void Hash::append(double v) { appendLittleEndian(*this, bitsOf<std::uint64_t>(v)); }

void Hash::append(const char* text)
{
    if (text)
        append(static_cast<const void*>(text), std::strlen(text));
}

std::string Hash::hex() const
{
    // Sixteen digits and the terminator.
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(value_));
    return buf;
}

} // namespace Image
} // namespace Norv
