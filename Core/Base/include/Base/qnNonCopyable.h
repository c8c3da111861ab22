#pragma once

namespace Quennel {
namespace Base {

// Base of objects that are shared by address and must never be duplicated
// (value types, casts, registries).
class NonCopyable {
protected:
    NonCopyable() = default;
    ~NonCopyable() = default;

public:
    NonCopyable(const NonCopyable&) = delete;
    NonCopyable& operator=(const NonCopyable&) = delete;
};

} // namespace Base
} // namespace Quennel
