#pragma once
// 64-bit hash used for operator, knob and disk-cache keys.
//
// Algorithm: FNV-1a-64 over the little-endian bytes of each appended value,
// continuing from the current value. A value of 0 (a fresh hash) continues
// from the FNV offset basis instead, so that appending zeros to a fresh hash
// never leaves it at 0: a fresh Hash with bytes appended equals the standard
// FNV-1a-64 of those bytes. Numbers hash their bit patterns (so 0.0 and -0.0
// differ); bool hashes one byte; int/unsigned four bytes; long/size_t eight.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace Norv {
namespace Image {

class Hash {
public:
    Hash() = default;
    explicit Hash(std::uint64_t v) : value_(v) {}

    std::uint64_t value() const { return value_; }
    void setValue(std::uint64_t v) { value_ = v; }
    void reset() { value_ = 0; }

    void append(const void* data, std::size_t bytes);
    void append(bool v);
    void append(int v);
    void append(unsigned v);
    void append(long v);
    void append(unsigned long v);
    void append(long long v);
    void append(unsigned long long v);
    void append(float v);
    void append(double v);
    void append(const Hash& other) { append(other.value_); }
    // Characters only, without the terminating zero (pass the length + 1 to
    // append(const void*, size_t) to include it). Null hashes nothing.
    void append(const char* text);
    void append(const std::string& text) { append(text.data(), text.size()); }
    // A bare pointer would otherwise silently hash as a bool.
    void append(const void*) = delete;

    // Sixteen lowercase hex digits, most significant first.
    std::string hex() const;

    bool operator==(const Hash& o) const { return value_ == o.value_; }
    bool operator!=(const Hash& o) const { return value_ != o.value_; }
    bool operator<(const Hash& o) const { return value_ < o.value_; }

private:
    std::uint64_t value_ = 0;
};

} // namespace Image
} // namespace Norv

namespace std {
template <> struct hash<Norv::Image::Hash> {
    size_t operator()(const Norv::Image::Hash& h) const noexcept { return static_cast<size_t>(h.value()); }
};
} // namespace std
