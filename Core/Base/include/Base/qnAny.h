#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "Base/qnAnyException.h"
#include "Base/qnHash.h"
#include "Base/qnNameAtom.h"
#include "Base/qnNonCopyable.h"

namespace Quennel {
namespace Base {

class Any;
class AnyCast;

// The identity of a native type: its mangled name interned in the AnyType tag
// (0 for a type_info without a name).
NameAtom<AnyType> typeIdentity(const std::type_info& type);

// A variable elsewhere that a holder reads and writes in place.
struct AnyBinding {
    void* data = nullptr;
    const std::type_info* typeInfo = nullptr;
};

template <class T> AnyBinding bindingTo(T& variable) { return AnyBinding{&variable, &typeid(T)}; }

// What the holder can do with the values of one native type.
class AnyType : NonCopyable {
public:
    using CastTable = std::map<std::uint32_t, const AnyCast*>; // keyed by the other type's identity

    AnyType(const std::type_info& type, NameAtom<AnyType> name);
    virtual ~AnyType();

    virtual void write(std::ostream& os, const Any& value) const = 0;
    virtual void read(std::istream& is, Any& value) const = 0;
    virtual void* createValue() const = 0;
    virtual void destroyValue(void* value) const = 0;
    virtual Hash& hashValue(Hash& hash, const Any& value) const = 0;
    // source and target may be the same address.
    virtual void copyValue(const void* source, void* target) const = 0;

    const std::type_info& typeInfo() const { return *typeInfo_; }
    NameAtom<AnyType> identity() const { return identity_; }
    NameAtom<AnyType> name() const { return name_; }
    const std::vector<NameAtom<AnyType>>& aliases() const { return aliases_; }
    // Only before registration.
    void addAlias(NameAtom<AnyType> identity) { aliases_.push_back(identity); }

    void castToMine(Any& target, const void* source, const NameAtom<AnyType>& sourceIdentity) const;
    void castFromMine(const Any& source, void* target, const NameAtom<AnyType>& targetIdentity) const;
    bool hasAlias(const std::type_info& type) const;

private:
    const CastTable* castsFrom_; // captured at construction; may be null
    const CastTable* castsTo_;
    const std::type_info* typeInfo_;
    NameAtom<AnyType> identity_;
    NameAtom<AnyType> name_;
    std::vector<NameAtom<AnyType>> aliases_;
};

// A conversion from one native type into an existing value of another.
class AnyCast : NonCopyable {
public:
    AnyCast(const std::type_info& from, const std::type_info& to);
    virtual ~AnyCast();
    virtual void cast(const void* source, void* target) const = 0;

    const std::type_info& fromTypeInfo() const { return *fromTypeInfo_; }
    NameAtom<AnyType> fromIdentity() const { return fromIdentity_; }
    const std::type_info& toTypeInfo() const { return *toTypeInfo_; }
    NameAtom<AnyType> toIdentity() const { return toIdentity_; }

private:
    const std::type_info* fromTypeInfo_;
    NameAtom<AnyType> fromIdentity_;
    const std::type_info* toTypeInfo_;
    NameAtom<AnyType> toIdentity_;
};

// Readable names of the built-in value types, fixed at ids 1..16.
struct AnyTypeNames {
    static constexpr NameAtom<AnyType> Bool = NameAtom<AnyType>::fromId(1);
    static constexpr NameAtom<AnyType> Char = NameAtom<AnyType>::fromId(2);
    static constexpr NameAtom<AnyType> Int8 = NameAtom<AnyType>::fromId(3);
    static constexpr NameAtom<AnyType> UInt8 = NameAtom<AnyType>::fromId(4);
    static constexpr NameAtom<AnyType> Int16 = NameAtom<AnyType>::fromId(5);
    static constexpr NameAtom<AnyType> UInt16 = NameAtom<AnyType>::fromId(6);
    static constexpr NameAtom<AnyType> Int32 = NameAtom<AnyType>::fromId(7);
    static constexpr NameAtom<AnyType> UInt32 = NameAtom<AnyType>::fromId(8);
    static constexpr NameAtom<AnyType> Int64 = NameAtom<AnyType>::fromId(9);
    static constexpr NameAtom<AnyType> UInt64 = NameAtom<AnyType>::fromId(10);
    static constexpr NameAtom<AnyType> Float = NameAtom<AnyType>::fromId(11);
    static constexpr NameAtom<AnyType> Double = NameAtom<AnyType>::fromId(12);
    static constexpr NameAtom<AnyType> String = NameAtom<AnyType>::fromId(13);
    static constexpr NameAtom<AnyType> Dictionary = NameAtom<AnyType>::fromId(14);
    static constexpr NameAtom<AnyType> Vector = NameAtom<AnyType>::fromId(15);
    static constexpr NameAtom<AnyType> TimeBase = NameAtom<AnyType>::fromId(16);
};

namespace Impl {
const AnyType* findRegisteredType(const std::type_info& type);
// The throw sites of the templates below name their function as
// functionPrefix + T + "]".
[[noreturn]] void throwUnknownType(const std::type_info& type, const char* file, int line, const char* functionPrefix);
[[noreturn]] void throwNull(const std::type_info& type, const char* file, int line, const char* functionPrefix);
[[noreturn]] void throwDereference(const AnyType& held, const std::type_info& wanted, const char* file, int line,
                                   const char* functionPrefix);
} // namespace Impl

// One value whose native type is chosen at run time: empty, owning its value,
// or bound to a variable that lives elsewhere.
class Any {
public:
    Any() = default;
    Any(const Any& other);
    Any(const AnyBinding& binding);
    Any(const char* text);
    ~Any();

    void clear();
    void bind(void* address, const std::type_info& type);

    template <class T> void set(const T& value);
    void set(const char* text);

    Any& operator=(const Any& other);
    Any& operator=(const AnyBinding& binding);
    Any& operator=(const char* text);

    template <class T> T& ref();
    template <class T> const T& ref() const;

    Any& operator[](NameAtom<Dictionary> key);
    const Any& operator[](NameAtom<Dictionary> key) const;

    void setFromText(const std::string& text, const AnyType& type);
    void write(std::ostream& os) const;
    void read(std::istream& is);
    Hash& hash(Hash& hash) const;

    void* data() { return value_; }
    const void* data() const { return value_; }
    bool initCopy(const void* source, const AnyType* type);

    const AnyType* type() const { return type_; }
    bool empty() const { return type_ == nullptr; }
    bool isBound() const { return type_ && !owned_; }

private:
    void adopt(const AnyType* type, void* value);

    const AnyType* type_ = nullptr;
    void* value_ = nullptr;
    void* owned_ = nullptr; // == value_ when owning
};

template <class T> void Any::set(const T& value)
{
    const AnyType* type = Impl::findRegisteredType(typeid(T));
    if (!type) {
        clear(); // the old value is dropped whatever follows
        Impl::throwUnknownType(typeid(T), "Core/Base/include/Base/qnAny", 464,
                               "void Quennel::Base::Any::set(const T &) [with T = ");
    }
    // The new value is made before the old one goes: value may refer into it.
    void* fresh = type->createValue();
    try {
        type->copyValue(&value, fresh);
    } catch (...) {
        type->destroyValue(fresh);
        throw;
    }
    adopt(type, fresh);
}

template <class T> T& Any::ref()
{
    static constexpr const char* function = "boost::add_reference<T>::type Quennel::Base::Any::ref() [with T = ";
    if (!type_)
        Impl::throwNull(typeid(T), "Core/Base/include/Base/qnAny", 188, function);
    if (type_->typeInfo() != typeid(T) && !type_->hasAlias(typeid(T)))
        Impl::throwDereference(*type_, typeid(T), "Core/Base/include/Base/qnAny", 198, function);
    return *static_cast<T*>(value_);
}

template <class T> const T& Any::ref() const
{
    static constexpr const char* function = "boost::add_reference<boost::add_const<T>::type>::type "
                                            "Quennel::Base::Any::ref() const [with T = ";
    if (!type_)
        Impl::throwNull(typeid(T), "Core/Base/include/Base/qnAny", 215, function);
    if (type_->typeInfo() != typeid(T))
        Impl::throwDereference(*type_, typeid(T), "Core/Base/include/Base/qnAny", 225, function);
    return *static_cast<const T*>(value_);
}

} // namespace Base
} // namespace Quennel
