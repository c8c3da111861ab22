#pragma once

#include <map>
#include <memory>
#include <vector>

#include "Base/qnAny.h"

namespace Quennel {
namespace Base {
namespace Impl {

// The one registry of value types and conversions. Made and filled with the
// built-ins at its first use; afterwards only read (no lock). Further
// registrations belong to start-up, before other threads use it.
class AnyTypeRegistry : NonCopyable {
public:
    using CastTable = AnyType::CastTable;

    static AnyTypeRegistry& instance();
    // Ownership passes; false (and the type deleted) when its identity or name is taken.
    static bool registerType(std::unique_ptr<AnyType> type);
    // Ownership passes; a later cast for the same pair replaces the earlier.
    static bool registerCast(std::unique_ptr<AnyCast> cast);
    static const AnyType* findTypeByIdentity(NameAtom<AnyType> identity);
    static const AnyType* findTypeByName(NameAtom<AnyType> name);
    static const CastTable* findCastsFrom(NameAtom<AnyType> identity);
    static const CastTable* findCastsTo(NameAtom<AnyType> identity);

private:
    AnyTypeRegistry() = default;

    std::map<std::uint32_t, CastTable> castsTo_;
    std::map<std::uint32_t, CastTable> castsFrom_;
    std::map<std::uint32_t, const AnyType*> typesByName_;
    std::map<std::uint32_t, const AnyType*> typesByIdentity_;
    std::vector<std::unique_ptr<AnyType>> types_;
    std::vector<std::unique_ptr<AnyCast>> casts_;
};

// Registers the built-in conversions, then the built-in types; run once by instance().
void registerBuiltinTypes();

} // namespace Impl
} // namespace Base
} // namespace Quennel
