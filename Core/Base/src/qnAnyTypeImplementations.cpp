/*
 * Supplies text and hash behaviour for the value types that need their own, and registers the full
 * set of built-in types. The registry calls registerBuiltinTypes() while it is being filled for
 * the first time, and the registrations made here go back into that same registry. Hashing nests:
 * a vector or dictionary passes one Hash through its elements, each of which adds its own bytes.
 */
#include "Base/qnAnyTypeImplementations.h"

#include "Base/qnAnyTypeManagement.h"
#include "qnAnyCastImplementations.h"

namespace Quennel {
namespace Base {
namespace Impl {

// Hashes the characters, because a string object's own bytes include a pointer that differs
// between equal strings. The length is not added.
template <> Hash& CopyTemplateAnyType<std::string>::hashValue(Hash& hash, const Any& value) const
{
    const std::string& text = *static_cast<const std::string*>(value.data());
    return hash.append(text.data(), text.size());
}

TimeBaseType::TimeBaseType() : CopyTemplateAnyType<TimeBase>(AnyTypeNames::TimeBase) {}

void TimeBaseType::write(std::ostream& os, const Any& value) const
{
    const TimeBase& t = *static_cast<const TimeBase*>(value.data());
    // Printed as signed 64-bit numbers, so a count above 9223372036854775807 comes out negative.
    os << static_cast<long long>(t.numerator()) << "/" << static_cast<long long>(t.denominator());
}

void TimeBaseType::read(std::istream& is, Any& value) const
{
    // Parsed as 32-bit numbers although TimeBase stores 64. "4294967296/1" overflows: the
    // numerator becomes 4294967295, the stream fails, and the denominator keeps its 0.
    std::uint32_t numerator = 0;
    std::uint32_t denominator = 0;
    // Read to step over one character but never compared, so "24:1" gives 24/1 just as "24/1"
    // does.
    char separator = 0;
    is >> numerator;
    is >> std::skipws >> separator;
    is >> std::skipws >> denominator;
    // Stored whatever the stream's state: "24" alone gives 24/0.
    static_cast<TimeBase*>(value.data())->set(numerator, denominator);
}

Hash& TimeBaseType::hashValue(Hash& hash, const Any& value) const
{
    const TimeBase& t = *static_cast<const TimeBase*>(value.data());
    const std::uint64_t numerator = t.numerator();
    const std::uint64_t denominator = t.denominator();
    // The fraction is hashed as stored, without reducing it: 50/2 and 25/1 give different input.
    // The bytes go in using the machine's own order.
    hash.append(&numerator, sizeof numerator);
    return hash.append(&denominator, sizeof denominator);
}

DictionaryType::DictionaryType() : CopyTemplateAnyType<Dictionary>(AnyTypeNames::Dictionary) {}

void DictionaryType::write(std::ostream& os, const Any& value) const
{
    static_cast<const Dictionary*>(value.data())->write(os);
}

void DictionaryType::read(std::istream&, Any&) const
{
    throwDecorated(NotImplemented(), "Core/Base/src/qnAnyTypeImplementations", 111,
                   "void Quennel::Base::Impl::DictionaryType::read(std::basic_istream<char, "
                   "std::char_traits<char>> &, Quennel::Base::Any &) const");
}

Hash& DictionaryType::hashValue(Hash& hash, const Any& value) const
{
    return static_cast<const Dictionary*>(value.data())->hash(hash);
}

VectorType::VectorType() : CopyTemplateAnyType<std::vector<Any>>(AnyTypeNames::Vector) {}

void VectorType::write(std::ostream&, const Any&) const
{
    throwDecorated(NotImplemented(), "Core/Base/src/qnAnyTypeImplementations", 126,
                   "void Quennel::Base::Impl::VectorType::write(std::basic_ostream<char, "
                   "std::char_traits<char>> &, const Quennel::Base::Any &) const");
}

void VectorType::read(std::istream&, Any&) const
{
    throwDecorated(NotImplemented(), "Core/Base/src/qnAnyTypeImplementations", 132,
                   "void Quennel::Base::Impl::VectorType::read(std::basic_istream<char, "
                   "std::char_traits<char>> &, Quennel::Base::Any &) const");
}

Hash& VectorType::hashValue(Hash& hash, const Any& value) const
{
    const auto& elements = *static_cast<const std::vector<Any>*>(value.data());
    // The index marks each position, since an empty element adds nothing itself. An empty element
    // followed by "x" feeds 0, 1, "x", while "x" followed by an empty one feeds 0, "x", 1.
    std::uint32_t index = 0;
    for (const Any& element : elements) {
        hash.append(&index, sizeof index);
        element.hash(hash);
        ++index;
    }
    return hash;
}

namespace {

// The result of registerType() is dropped: a type whose name or identity is already taken is
// destroyed without notice.
template <class Type> void add(std::unique_ptr<Type> type) { AnyTypeRegistry::registerType(std::move(type)); }

template <class T> void addPlain(NameAtom<AnyType> name) { add(std::make_unique<TemplatedAnyType<T>>(name)); }

// long and unsigned long share the 64-bit value types where they are
// distinct native types.
template <class T, class Alias> void addWithAlias(NameAtom<AnyType> name)
{
    auto type = std::make_unique<TemplatedAnyType<T>>(name);
    // long and long long are distinct types in C++ even at equal size, so without an alias a long
    // variable could not be bound. Alias must have the same size and representation as T, since
    // its storage is handled as a T.
    if (typeid(Alias).name() != typeid(T).name())
        type->addAlias(typeIdentity(typeid(Alias)));
    // The alias has to be in place by now, because registerType() reads the list of aliases once.
    add(std::move(type));
}

} // namespace

void registerBuiltinTypes()
{
    // Every cast first: a type captures its cast tables when it is made.
    registerBuiltinCasts();
    // The built-ins claim their names and identities before instance() returns to outside callers,
    // so a type registered later under one of them is refused.
    addPlain<bool>(AnyTypeNames::Bool);
    addPlain<char>(AnyTypeNames::Char);
    addPlain<signed char>(AnyTypeNames::Int8);
    addPlain<unsigned char>(AnyTypeNames::UInt8);
    addPlain<short>(AnyTypeNames::Int16);
    addPlain<unsigned short>(AnyTypeNames::UInt16);
    addPlain<float>(AnyTypeNames::Float);
    addPlain<double>(AnyTypeNames::Double);
    addPlain<std::string>(AnyTypeNames::String);
    addPlain<int>(AnyTypeNames::Int32);
    addPlain<unsigned int>(AnyTypeNames::UInt32);
    addWithAlias<long long, long>(AnyTypeNames::Int64);
    addWithAlias<unsigned long long, unsigned long>(AnyTypeNames::UInt64);
    // These three use classes of their own because their text or hash handling is specific to
    // them.
    add(std::make_unique<DictionaryType>());
    add(std::make_unique<VectorType>());
    add(std::make_unique<TimeBaseType>());
}

} // namespace Impl
} // namespace Base
} // namespace Quennel
