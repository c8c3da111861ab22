/*
 * Implements a holder for one value of a registered type, handing creation, copying, conversion,
 * text and hashing to the AnyType it points to. The value is either owned, with owned_ equal to
 * value_, or bound, with value_ pointing at a caller's variable and owned_ null. Assignment to an
 * empty holder makes an owned copy, while assignment to a filled one keeps the held type and
 * converts the new value into the existing storage, so a bound variable is written through. The
 * helpers in Impl build the exceptions thrown when a type is unknown, a value is missing or an
 * access asks for the wrong type.
 */
#include "Base/qnAny.h"

#include <cxxabi.h>

#include <cstdlib>
#include <sstream>

#include "Base/qnAnyTypeManagement.h"
#include "Base/qnDictionary.h"

namespace Quennel {
namespace Base {

namespace Impl {

namespace {

// The compiler's own spelling of a type, as pretty-function texts show it.
std::string templateArgumentText(const std::type_info& type)
{
    // Spelled out because a demangler may give the library's internal form, for example with the
    // inline namespace std::__cxx11.
    if (type == typeid(std::string))
        return "std::basic_string<char, std::char_traits<char>, std::allocator<char>>";
    if (type == typeid(Dictionary))
        return "Quennel::Base::Dictionary";
    int status = 0;
    // The demangler returns a malloc'ed buffer, hence std::free as the deleter. If it fails, the
    // mangled name is used.
    std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                    std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(type.name());
}

std::string functionText(const char* prefix, const std::type_info& type)
{
    // The prefix must stop right before the type: "void f() [T = " with int gives "void f() [T =
    // int]".
    return prefix + templateArgumentText(type) + "]";
}

} // namespace

void throwUnknownType(const std::type_info& type, const char* file, int line, const char* functionPrefix)
{
    AnyUnknownTypeException e;
    e.addInfo("Type", demangleTypeName(type.name()));
    throwDecorated(e, file, line, functionText(functionPrefix, type).c_str());
}

void throwNull(const std::type_info& type, const char* file, int line, const char* functionPrefix)
{
    throwDecorated(AnyNullException(), file, line, functionText(functionPrefix, type).c_str());
}

void throwDereference(const AnyType& held, const std::type_info& wanted, const char* file, int line,
                      const char* functionPrefix)
{
    AnyDereferenceException e;
    e.addInfo("FromType", demangleTypeName(held.identity().name().c_str()));
    e.addInfo("ToType", demangleTypeName(wanted.name()));
    throwDecorated(e, file, line, functionText(functionPrefix, wanted).c_str());
}

} // namespace Impl

AnyNullException::AnyNullException() { addInfo("UserMessage", "Attempted to access an empty dictionary entry."); }

AnyUnknownTypeException::AnyUnknownTypeException()
{
    // The marked field is filled when the message is read, from the "Type" entry that the throwing
    // code adds, so the two names must match.
    addInfo("UserMessage", "Don't know how to handle type '%%(Type)%%' in a Dictionary.");
}

AnyDereferenceException::AnyDereferenceException()
{
    addInfo("UserMessage", "Can't make dictionary entry of type '%%(FromType)%%' be of type '%%(ToType)%%'.");
}

AnyCastException::AnyCastException()
{
    addInfo("UserMessage", "Don't know how to cast dictionary entry from type '%%(FromType)%%' to type "
                           "'%%(ToType)%%'.");
}

// Copying a bound holder gives an owned value that no longer follows the variable.
Any::Any(const Any& other) { initCopy(other.value_, other.type_); }

Any::Any(const AnyBinding& binding) { *this = binding; }

Any::Any(const char* text) { set(text); }

Any::~Any()
{
    // A bound variable belongs to its caller and is left alone. While owned_ is set, type_ is set
    // too, so it can be used without a test.
    if (owned_)
        type_->destroyValue(owned_);
}

void Any::clear()
{
    // The fields are reset before the value is destroyed, so code reached from its destructor
    // finds an empty holder and cannot destroy the value twice.
    void* owned = owned_;
    const AnyType* type = type_;
    type_ = nullptr;
    value_ = owned_ = nullptr;
    if (owned)
        type->destroyValue(owned);
}

// Takes ownership of value, which must come from type->createValue(), because the same type's
// destroyValue() releases it later.
void Any::adopt(const AnyType* type, void* value)
{
    clear();
    type_ = type;
    value_ = owned_ = value;
}

void Any::bind(void* address, const std::type_info& type)
{
    const AnyType* registered = Impl::findRegisteredType(type);
    // Dropping an owned value here (callers normally clear first) keeps a
    // misplaced bind from leaking it.
    clear();
    // A null address is reported in the same way as an unregistered type. The holder has already
    // been emptied when this throws.
    if (!registered || !address) {
        AnyUnknownTypeException e;
        e.addInfo("Type", demangleTypeName(type.name()));
        throwDecorated(e, "Core/Base/src/qnAny", 196, "void Quennel::Base::Any::bind(void *, const std::type_info &)");
    }
    type_ = registered;
    // With owned_ left null the value counts as borrowed: the variable must outlive this holder or
    // its next clear().
    value_ = address;
}

void Any::set(const char* text) { set(std::string(text ? text : "")); }

Any& Any::operator=(const Any& other)
{
    if (this == &other)
        return *this;
    if (!type_) {
        initCopy(other.value_, other.type_);
        return *this;
    }
    if (type_ == other.type_) {
        // Copies into the existing storage, so a bound holder changes the caller's variable here.
        type_->copyValue(other.value_, value_);
        return *this;
    }
    // Two empty holders never get this far. A filled holder cannot take on "no value", so it
    // throws and keeps what it had; clear() is the way to empty it.
    if (!other.type_)
        throwDecorated(AnyNullException(), "Core/Base/src/qnAny", 93,
                       "Quennel::Base::Any &Quennel::Base::Any::operator=(const Quennel::Base::Any &)");
    // The held type wins: an int holder assigned a double of 7.9 stays an int and becomes 7.
    type_->castToMine(*this, other.value_, other.type_->identity());
    return *this;
}

Any& Any::operator=(const AnyBinding& binding)
{
    clear();
    // A binding without type information is looked up as void, which is not among the built-in
    // types, so bind() reports it as unknown.
    bind(binding.data, binding.typeInfo ? *binding.typeInfo : typeid(void));
    return *this;
}

Any& Any::operator=(const char* text)
{
    if (!text)
        text = "";
    if (!type_) {
        set(std::string(text));
    } else if (type_->name() == AnyTypeNames::String) {
        *static_cast<std::string*>(value_) = text;
    } else {
        // A cast takes the address of its source value, and the source here is the pointer itself,
        // hence &pointer. The built-in casts from char* lead only to std::string, so another held
        // type throws unless a matching cast has been registered.
        char* pointer = const_cast<char*>(text);
        static const NameAtom<AnyType> charPointer = typeIdentity(typeid(char*));
        type_->castToMine(*this, &pointer, charPointer);
    }
    return *this;
}

// On a missing key this form adds an empty entry, whereas the const form below returns a shared
// empty value and adds nothing.
Any& Any::operator[](NameAtom<Dictionary> key) { return ref<Dictionary>()[key]; }

const Any& Any::operator[](NameAtom<Dictionary> key) const { return ref<Dictionary>()[key]; }

void Any::setFromText(const std::string& text, const AnyType& type)
{
    // The stream copies the text first: it may be the value dropped below.
    std::istringstream in(text, std::ios_base::in);
    // Owned storage of the same type is reused; otherwise (another type, or a
    // bound holder, whose variable is left alone) a new value is made.
    if (type_ != &type || !owned_)
        adopt(&type, type.createValue());
    type.read(in, *this);
}

void Any::write(std::ostream& os) const
{
    if (type_)
        type_->write(os, *this);
}

void Any::read(std::istream& is)
{
    if (type_)
        type_->read(is, *this);
}

// An empty holder leaves the hash as it was, so a container has to mix in a position or key
// itself.
Hash& Any::hash(Hash& hash) const { return type_ ? type_->hashValue(hash, *this) : hash; }

bool Any::initCopy(const void* source, const AnyType* type)
{
    if (!type) {
        clear();
        return false;
    }
    // Made and filled before the old value goes, so source may point into it.
    void* fresh = type->createValue();
    try {
        // If the copy fails, the new storage is released and the holder still has its old value.
        type->copyValue(source, fresh);
    } catch (...) {
        type->destroyValue(fresh);
        throw;
    }
    adopt(type, fresh);
    return true;
}

template void Any::set<std::string>(const std::string&);
template Dictionary& Any::ref<Dictionary>();
template const Dictionary& Any::ref<Dictionary>() const;

} // namespace Base
} // namespace Quennel
