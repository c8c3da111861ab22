/*
 * Keeps one registry for the whole process, which owns the type and cast objects and hands out
 * plain pointers to them. The first call to instance() creates and fills it; from then on types
 * are found by identity or name, and casts by a pair of identities. Each AnyType fetches its two
 * cast tables on construction and searches them in castToMine() and castFromMine(). After the
 * first fill, registering takes no lock, so callers must keep it from overlapping with other use
 * of the registry.
 */
#include "Base/qnAnyTypeManagement.h"

#include <mutex>

namespace Quennel {
namespace Base {

NameAtom<AnyType> typeIdentity(const std::type_info& type)
{
    const char* name = type.name();
    // The identity rests on the name's text, not on the address of the type_info, which may differ
    // between shared libraries for one type.
    return name && *name ? NameAtom<AnyType>(name) : NameAtom<AnyType>();
}

AnyType::AnyType(const std::type_info& type, NameAtom<AnyType> name)
    : castsFrom_(nullptr), castsTo_(nullptr), typeInfo_(&type), identity_(typeIdentity(type)), name_(name)
{
    // Makes sure the built-in casts exist before the lookups below. While those built-ins are
    // being registered, this returns the registry that is being filled.
    Impl::AnyTypeRegistry::instance();
    // Tables made after this point stay unseen: casts are registered first.
    castsFrom_ = Impl::AnyTypeRegistry::findCastsFrom(identity_);
    castsTo_ = Impl::AnyTypeRegistry::findCastsTo(identity_);
}

AnyType::~AnyType() = default;

void AnyType::castToMine(Any& target, const void* source, const NameAtom<AnyType>& sourceIdentity) const
{
    // The target must already hold a value of this type: the cast writes into its storage and
    // neither allocates nor changes the type. The table is null when no cast to this type existed
    // at construction.
    if (castsTo_) {
        auto it = castsTo_->find(sourceIdentity.id());
        if (it != castsTo_->end() && it->second) {
            it->second->cast(source, target.data());
            return;
        }
    }
    // An empty target has no type to name in the message, so this type stands in for it.
    const AnyType* targetType = target.type() ? target.type() : this;
    AnyCastException e;
    e.addInfo("FromType", demangleTypeName(sourceIdentity.name().c_str()));
    e.addInfo("ToType", demangleTypeName(targetType->identity().name().c_str()));
    throwDecorated(e, "Core/Base/src/qnAnyTypeManagement", 72,
                   "void Quennel::Base::AnyType::castToMine(Quennel::Base::Any &, const void *, const "
                   "Quennel::Base::NameAtom<Quennel::Base::AnyType> &) const");
}

void AnyType::castFromMine(const Any& source, void* target, const NameAtom<AnyType>& targetIdentity) const
{
    if (castsFrom_) {
        auto it = castsFrom_->find(targetIdentity.id());
        if (it != castsFrom_->end() && it->second) {
            // target is raw memory here, so it must point to a live object of the type named by
            // targetIdentity.
            it->second->cast(source.data(), target);
            return;
        }
    }
    const AnyType* sourceType = source.type() ? source.type() : this;
    AnyCastException e;
    e.addInfo("FromType", demangleTypeName(sourceType->identity().name().c_str()));
    e.addInfo("ToType", demangleTypeName(targetIdentity.name().c_str()));
    throwDecorated(e, "Core/Base/src/qnAnyTypeManagement", 88,
                   "void Quennel::Base::AnyType::castFromMine(const Quennel::Base::Any &, void *, const "
                   "Quennel::Base::NameAtom<Quennel::Base::AnyType> &) const");
}

// Answers for aliases only; the type's own identity gives false unless it was also added as one.
bool AnyType::hasAlias(const std::type_info& type) const
{
    if (aliases_.empty())
        return false;
    const NameAtom<AnyType> identity = typeIdentity(type);
    for (NameAtom<AnyType> alias : aliases_)
        if (alias == identity)
            return true;
    return false;
}

AnyCast::AnyCast(const std::type_info& from, const std::type_info& to)
    : fromTypeInfo_(&from), fromIdentity_(typeIdentity(from)), toTypeInfo_(&to), toIdentity_(typeIdentity(to))
{}

AnyCast::~AnyCast() = default;

namespace Impl {

AnyTypeRegistry& AnyTypeRegistry::instance()
{
    static std::atomic<AnyTypeRegistry*> ready{nullptr};
    // Pairs with the release store below: a thread that sees the pointer also sees the filled
    // tables, and needs no lock.
    if (AnyTypeRegistry* registry = ready.load(std::memory_order_acquire))
        return *registry;

    // Recursive: the built-in registration comes back here on this thread and
    // must find the registry it is filling; other threads wait until it is full.
    static std::recursive_mutex firstUse;
    // Guarded by firstUse. Another thread cannot see it set, because it waits for the lock until
    // the fill has ended.
    static AnyTypeRegistry* filling = nullptr;
    std::lock_guard<std::recursive_mutex> lock(firstUse);
    // Another thread may have finished while this one waited. Relaxed order is enough, as the
    // mutex already orders the two.
    if (AnyTypeRegistry* registry = ready.load(std::memory_order_relaxed))
        return *registry;
    if (filling)
        return *filling;
    std::unique_ptr<AnyTypeRegistry> registry(new AnyTypeRegistry());
    filling = registry.get();
    try {
        registerBuiltinTypes();
    } catch (...) {
        // The half-filled registry is destroyed on the way out, so the pointer to it must go
        // first. The next call then starts afresh.
        filling = nullptr;
        throw;
    }
    filling = nullptr;
    // Never destroyed: types and casts are referenced until the process ends.
    AnyTypeRegistry* published = registry.release();
    ready.store(published, std::memory_order_release);
    return *published;
}

bool AnyTypeRegistry::registerType(std::unique_ptr<AnyType> type)
{
    if (!type)
        return false;
    AnyTypeRegistry& r = instance();
    const std::uint32_t identity = type->identity().id();
    const std::uint32_t name = type->name().id();
    auto byIdentity = r.typesByIdentity_.find(identity);
    auto byName = r.typesByName_.find(name);
    // Both keys are tested before either map is written, so a refused type leaves no trace.
    if ((byIdentity != r.typesByIdentity_.end() && byIdentity->second) ||
        (byName != r.typesByName_.end() && byName->second))
        return false; // the first registration of an identity or a name wins
    // Room is made first so that push_back() cannot fail after the maps have received plain
    // pointers to the type.
    r.types_.reserve(r.types_.size() + 1);
    r.typesByName_[name] = type.get();
    r.typesByIdentity_[identity] = type.get();
    for (NameAtom<AnyType> alias : type->aliases()) {
        // An alias yields to a type already registered under that identity. Once set, though, it
        // blocks a later type with the same identity.
        const AnyType*& slot = r.typesByIdentity_[alias.id()];
        if (!slot)
            slot = type.get();
    }
    r.types_.push_back(std::move(type));
    return true;
}

bool AnyTypeRegistry::registerCast(std::unique_ptr<AnyCast> cast)
{
    if (!cast)
        return false;
    AnyTypeRegistry& r = instance();
    r.casts_.reserve(r.casts_.size() + 1);
    // Unlike types, the last cast for a pair wins. Both directions are filed: int to TimeBase goes
    // under castsFrom_[int] and castsTo_[TimeBase]. Types that already hold one of these tables
    // see the replacement.
    r.castsFrom_[cast->fromIdentity().id()][cast->toIdentity().id()] = cast.get();
    r.castsTo_[cast->toIdentity().id()][cast->fromIdentity().id()] = cast.get();
    // A replaced cast stays owned here, unused.
    r.casts_.push_back(std::move(cast));
    return true;
}

// Aliases resolve here as well: the identity of long finds the type registered for long long. The
// lookup by name below does not know them.
const AnyType* AnyTypeRegistry::findTypeByIdentity(NameAtom<AnyType> identity)
{
    const AnyTypeRegistry& r = instance();
    auto it = r.typesByIdentity_.find(identity.id());
    return it == r.typesByIdentity_.end() ? nullptr : it->second;
}

const AnyType* AnyTypeRegistry::findTypeByName(NameAtom<AnyType> name)
{
    const AnyTypeRegistry& r = instance();
    auto it = r.typesByName_.find(name.id());
    return it == r.typesByName_.end() ? nullptr : it->second;
}

const AnyTypeRegistry::CastTable* AnyTypeRegistry::findCastsFrom(NameAtom<AnyType> identity)
{
    const AnyTypeRegistry& r = instance();
    auto it = r.castsFrom_.find(identity.id());
    // Types keep this address for good, so the outer map must not move its values when it grows,
    // and its tables must not be erased.
    return it == r.castsFrom_.end() ? nullptr : &it->second;
}

const AnyTypeRegistry::CastTable* AnyTypeRegistry::findCastsTo(NameAtom<AnyType> identity)
{
    const AnyTypeRegistry& r = instance();
    auto it = r.castsTo_.find(identity.id());
    return it == r.castsTo_.end() ? nullptr : &it->second;
}

const AnyType* findRegisteredType(const std::type_info& type)
{
    AnyTypeRegistry::instance();
    return AnyTypeRegistry::findTypeByIdentity(typeIdentity(type));
}

} // namespace Impl
} // namespace Base
} // namespace Quennel
