#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include "Base/qnNonCopyable.h"

namespace Quennel {
namespace Device {
class Memory;
}
namespace Profile {
class Event;
}
namespace Base {
class Dictionary;
class AnyType;

namespace Impl {

// Process-wide (per module) table of the texts of one atom tag. Texts are
// never removed or moved, so references to them stay valid.
class NameAtomRegistry : NonCopyable {
public:
    // A new registry holding the empty text at id 0, then the given
    // null-terminated list of texts at ids 1, 2, ... (may be null).
    static NameAtomRegistry* create(const char* const* startupNames = nullptr);

    std::uint32_t intern(const std::string& text);
    std::uint32_t find(const std::string& text) const;
    const std::string& name(std::uint32_t id) const;
    std::uint32_t count() const;
    // Drops every text; the empty text is entered again at id 0.
    void clear();

private:
    NameAtomRegistry();
    void enter(const std::string& text);

    std::map<std::string, std::uint32_t> idsByName_;
    std::vector<const std::string*> namesById_;
    mutable boost::mutex mutex_;
};

// Texts a tag's registry enters when it is made, so that their ids are fixed
// in every module whatever order the static initialisers run in.
template <class Tag> struct NameAtomStartupNames {
    static const char* const* names() { return nullptr; }
};
template <> struct NameAtomStartupNames<Device::Memory> {
    static const char* const* names(); // "buffer" 1, "texture" 2
};
template <> struct NameAtomStartupNames<Dictionary> {
    static const char* const* names(); // "NumCores" 1, "MemorySize" 2, "LongName" 3
};
template <> struct NameAtomStartupNames<AnyType> {
    static const char* const* names(); // the sixteen value-type names, 1..16
};

} // namespace Impl

// A text of tag Tag held as a small integer. Ordered by first interning, not
// alphabetically.
template <class Tag> class NameAtom {
public:
    constexpr NameAtom() noexcept : id_(0) {}
    explicit NameAtom(const std::string& text) : id_(registry()->intern(text)) {}
    explicit NameAtom(const char* text) : id_(text ? registry()->intern(text) : 0) {}

    // An atom from a bare id received from another module of the same process.
    static constexpr NameAtom fromId(std::uint32_t id) noexcept { return NameAtom(id, 0); }

    constexpr std::uint32_t id() const noexcept { return id_; }
    const std::string& name() const { return registry()->name(id_); }

    friend constexpr bool operator==(NameAtom a, NameAtom b) noexcept { return a.id_ == b.id_; }
    friend constexpr bool operator!=(NameAtom a, NameAtom b) noexcept { return a.id_ != b.id_; }
    friend constexpr bool operator<(NameAtom a, NameAtom b) noexcept { return a.id_ < b.id_; }

    static Impl::NameAtomRegistry* registry();

private:
    constexpr NameAtom(std::uint32_t id, int) noexcept : id_(id) {}
    std::uint32_t id_;
};

template <class Tag> Impl::NameAtomRegistry* NameAtom<Tag>::registry()
{
    // Constant-initialised, so usable from any static initialiser.
    static std::atomic<Impl::NameAtomRegistry*> instance{nullptr};
    Impl::NameAtomRegistry* registry = instance.load(std::memory_order_acquire);
    if (registry)
        return registry;
    static boost::mutex registryMutex;
    boost::lock_guard<boost::mutex> lock(registryMutex);
    registry = instance.load(std::memory_order_relaxed);
    if (!registry) {
        registry = Impl::NameAtomRegistry::create(Impl::NameAtomStartupNames<Tag>::names());
        instance.store(registry, std::memory_order_release);
    }
    return registry;
}

// Keys of a device description's properties, fixed at ids 1, 2, 3.
namespace DictionaryKeys {
constexpr NameAtom<Dictionary> NumCores = NameAtom<Dictionary>::fromId(1);
constexpr NameAtom<Dictionary> MemorySize = NameAtom<Dictionary>::fromId(2);
constexpr NameAtom<Dictionary> LongName = NameAtom<Dictionary>::fromId(3);
} // namespace DictionaryKeys

// Kinds of device memory, fixed at ids 1 and 2 (passed to the compute
// framework as bare ids).
namespace MemoryKinds {
constexpr NameAtom<Device::Memory> Buffer = NameAtom<Device::Memory>::fromId(1);
constexpr NameAtom<Device::Memory> Texture = NameAtom<Device::Memory>::fromId(2);
} // namespace MemoryKinds

} // namespace Base
} // namespace Quennel
