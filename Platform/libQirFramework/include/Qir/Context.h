#pragma once

#include <cstddef>
#include <string>

namespace Qir {
namespace Compute {

class Device;

// The compute context of a device: what kernel creation is given.
class Context {
public:
    Context() = default;
    explicit Context(Device* device) : device_(device) {}
    Device* device() const { return device_; }
    explicit operator bool() const { return device_ != nullptr; }
    friend bool operator==(const Context& a, const Context& b) { return a.device_ == b.device_; }
    friend bool operator!=(const Context& a, const Context& b) { return a.device_ != b.device_; }

private:
    Device* device_ = nullptr;
};

// A kernel program named by its 64-hex-digit identifier. Precompiled programs
// carry no text; their variants are registered separately.
class ProgramSource {
public:
    ProgramSource(const char* text, std::size_t length, std::size_t flags, const char* identifier);
    const std::string& identifier() const { return identifier_; }
    const std::string& text() const { return text_; }

private:
    std::string text_;
    std::string identifier_;
};

} // namespace Compute
} // namespace Qir
