/*
 * Exercises the holder itself: owning a value against being bound to an outside variable, and what
 * each operation does in either state. Assignment converts into the type already held, while set
 * and setFromText replace the value and drop a binding. Several tests pass a holder a reference
 * into its own value, which demands that the new value be made before the old one is released. The
 * failure cases check the exception's recorded place and type names as well as its class. The last
 * test covers the registry, where the first type registered for a name or identity stays.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "Base/qnAny.h"
#include "Base/qnAnyTypeImplementations.h"
#include "Base/qnAnyTypeManagement.h"
#include "Base/qnDictionary.h"

#include "AnyTestSupport.h"

using namespace Quennel::Base;
using Quennel::Base::Testing::holding;

// A type without a registered value type (outside any namespace, so that its
// readable name is plain).
struct Unregistered {};

namespace {

// Returns a copy of the exception, so that its infos can be checked after the handler has ended.
// The exception type needs a default constructor for the path where nothing was thrown, which is
// reported as a failure.
template <class E, class F> E caught(F&& f)
{
    try {
        f();
    } catch (const E& e) {
        return e;
    }
    ADD_FAILURE() << "nothing thrown";
    return E();
}

// The marker stands in for an info that is missing or is not a string, so the comparison fails
// with readable text and no null pointer is followed.
std::string info(const Exception& e, const char* name)
{
    const std::string* value = e.findValue<std::string>(name);
    return value ? *value : "(absent)";
}

} // namespace

TEST(Any, CopyOfBoundHolderOwnsItsValue)
{
    int variable = 3;
    Any bound(bindingTo(variable));
    EXPECT_TRUE(bound.isBound());
    // Copying a bound holder takes the value and not the binding; otherwise writing 9 below would
    // reach the variable.
    Any copy(bound);
    EXPECT_FALSE(copy.isBound());
    copy.ref<int>() = 9;
    EXPECT_EQ(variable, 3);
    bound.ref<int>() = 5;
    EXPECT_EQ(variable, 5);
}

TEST(Any, AssignmentConvertsIntoTheBoundVariable)
{
    float variable = 0.0f;
    Any bound(bindingTo(variable));
    // The binding fixes the type: the int 7 is converted to float and stored in the variable, and
    // the holder stays bound as a float.
    bound = holding(7);
    EXPECT_EQ(variable, 7.0f);
    EXPECT_EQ(bound.type()->name(), AnyTypeNames::Float);
}

TEST(Any, AssignmentOfEmptyHolders)
{
    Any a, b;
    // Empty to empty is allowed, unlike the assignment of an empty holder to one with a type,
    // which has no value to convert and throws.
    a = b;
    EXPECT_TRUE(a.empty());
    Any typed = holding(4);
    const AnyNullException e = caught<AnyNullException>([&] { typed = b; });
    EXPECT_EQ(e.userMessage(), "Attempted to access an empty dictionary entry.");
    EXPECT_EQ(*e.findValue<int>("ThrowLine"), 93);
    EXPECT_EQ(info(e, "ThrowFile"), "Core/Base/src/qnAny");
    // The exception comes before the target is touched.
    EXPECT_EQ(typed.ref<int>(), 4);
    typed = typed;
    EXPECT_EQ(typed.ref<int>(), 4);
    // An empty target has no type to convert into, so it takes the source's type and gets storage
    // of its own.
    a = typed;
    EXPECT_EQ(a.ref<int>(), 4);
    EXPECT_NE(a.data(), typed.data());
}

TEST(Any, SetOnBoundHolderLeavesTheVariable)
{
    std::string variable = "outside";
    Any a(bindingTo(variable));
    // In contrast to assignment, set does not write through the binding: it lets go of the
    // variable and owns a fresh value.
    a.set(std::string("inside"));
    EXPECT_EQ(variable, "outside");
    EXPECT_FALSE(a.isBound());
    EXPECT_EQ(a.ref<std::string>(), "inside");
}

TEST(Any, SetFromAReferenceToItsOwnValue)
{
    Any a = holding(std::string(200, 'x'));
    // The argument refers to the string that set is about to replace, so it must be copied before
    // the old value is destroyed. The length of 200 puts the characters outside the string object.
    a.set(a.ref<std::string>());
    EXPECT_EQ(a.ref<std::string>(), std::string(200, 'x'));

    Any list = holding(std::vector<Any>{holding(1), holding(std::string("two"))});
    // Here the argument lives inside an element of the vector being replaced, and the type changes
    // as well, so comparing the argument's address with the holder's own data would not detect the
    // overlap.
    list.set(list.ref<std::vector<Any>>()[1].ref<std::string>());
    EXPECT_EQ(list.ref<std::string>(), "two");
}

TEST(Any, SetFromTextReusesOwnedStorageAndUnbinds)
{
    const AnyType* int32 = Impl::AnyTypeRegistry::findTypeByName(AnyTypeNames::Int32);
    ASSERT_NE(int32, nullptr);
    Any owned = holding(1);
    const void* storage = owned.data();
    owned.setFromText("42", *int32);
    // When an owned value already has the requested type, the text is parsed into the same
    // storage, so pointers to it stay valid.
    EXPECT_EQ(owned.data(), storage);
    EXPECT_EQ(owned.ref<int>(), 42);

    int variable = 8;
    Any bound(bindingTo(variable));
    // The type matches here too, but the storage belongs to the variable. The holder must drop the
    // binding and own a new int.
    bound.setFromText("17", *int32);
    EXPECT_EQ(variable, 8);
    EXPECT_EQ(bound.ref<int>(), 17);

    Any changed = holding(std::string("text"));
    changed.setFromText("2.5", *Impl::AnyTypeRegistry::findTypeByName(AnyTypeNames::Double));
    EXPECT_EQ(changed.ref<double>(), 2.5);
}

TEST(Any, SetFromTextOfItsOwnValue)
{
    const AnyType& int32 = *Impl::AnyTypeRegistry::findTypeByName(AnyTypeNames::Int32);
    // Long enough to live on the heap, so that reading it after it is freed
    // would show under a memory checker.
    Any a = holding(std::string("1234") + std::string(100, ' '));
    // The text is the holder's own string, and the type changes from string to int. The old value
    // has to live until the text has been read.
    a.setFromText(a.ref<std::string>(), int32);
    EXPECT_EQ(a.ref<int>(), 1234);

    Any list = holding(std::vector<Any>{holding(std::string("   56   and more text to leave the small buffer"))});
    // The same with a string one level down, inside an element of the held vector. Parsing skips
    // the leading blanks and stops after 56.
    list.setFromText(list.ref<std::vector<Any>>()[0].ref<std::string>(), int32);
    EXPECT_EQ(list.ref<int>(), 56);
}

TEST(Any, UnknownTypesAreRefused)
{
    Unregistered value;
    Any a = holding(1);
    // Assigning a binding rebinds the holder instead of converting. The old value 1 is given up
    // even though the new type turns out to be unknown.
    const AnyUnknownTypeException bindError = caught<AnyUnknownTypeException>([&] { a = bindingTo(value); });
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(bindError.userMessage(), "Don't know how to handle type 'Unregistered' in a Dictionary.");
    EXPECT_EQ(*bindError.findValue<int>("ThrowLine"), 196);
    EXPECT_EQ(info(bindError, "ThrowFunction"), "void Quennel::Base::Any::bind(void *, const std::type_info &)");

    int i = 0;
    // A null address is refused with the same exception although int itself is registered.
    caught<AnyUnknownTypeException>([&] { a.bind(nullptr, typeid(i)); });
    const AnyUnknownTypeException setError = caught<AnyUnknownTypeException>([&] { a.set(value); });
    EXPECT_EQ(info(setError, "ThrowFile"), "Core/Base/include/Base/qnAny");
    EXPECT_EQ(*setError.findValue<int>("ThrowLine"), 464);
    // Since set is a template, the recorded function text has to name the type it was called with.
    EXPECT_EQ(info(setError, "ThrowFunction"), "void Quennel::Base::Any::set(const T &) [with T = Unregistered]");
}

TEST(Any, SetOfAnUnknownTypeLeavesTheHolderEmpty)
{
    Unregistered value;
    Any owning = holding(std::string("old"));
    EXPECT_THROW(owning.set(value), AnyUnknownTypeException);
    // The old value is gone by the time the type is refused, so this call either succeeds or
    // leaves an empty holder.
    EXPECT_TRUE(owning.empty());
    EXPECT_EQ(owning.data(), nullptr);

    int variable = 6;
    Any bound(bindingTo(variable));
    EXPECT_THROW(bound.set(value), AnyUnknownTypeException);
    EXPECT_TRUE(bound.empty());
    // Only the binding is dropped; the variable is left as it was.
    EXPECT_EQ(variable, 6);
}

TEST(Any, RefOfAnotherTypeOrEmptyHolderThrows)
{
    Any empty;
    // The mutable and the const form of ref each have one throw for an empty holder and one for a
    // wrong type. The four line numbers checked in this test, 188, 198, 215 and 225, tell them
    // apart.
    const AnyNullException null = caught<AnyNullException>([&] { empty.ref<Dictionary>(); });
    EXPECT_EQ(null.userMessage(), "Attempted to access an empty dictionary entry.");
    EXPECT_EQ(*null.findValue<int>("ThrowLine"), 188);
    EXPECT_EQ(info(null, "ThrowFunction"),
              "boost::add_reference<T>::type Quennel::Base::Any::ref() [with T = Quennel::Base::Dictionary]");

    const Any number = holding(5);
    const AnyDereferenceException deref = caught<AnyDereferenceException>([&] { number.ref<Dictionary>(); });
    EXPECT_EQ(info(deref, "FromType"), "int");
    EXPECT_EQ(info(deref, "ToType"), "Quennel::Base::Dictionary");
    // The message is built from the FromType and ToType infos: the held type first, then the
    // requested one.
    EXPECT_EQ(deref.userMessage(), "Can't make dictionary entry of type 'int' be of type 'Quennel::Base::Dictionary'.");
    EXPECT_EQ(*deref.findValue<int>("ThrowLine"), 225);
    EXPECT_EQ(info(deref, "ExceptionClass"), "Quennel::Base::AnyDereferenceException");

    const Any constEmpty;
    EXPECT_EQ(*caught<AnyNullException>([&] { constEmpty.ref<Dictionary>(); }).findValue<int>("ThrowLine"), 215);
    Any mutableNumber = holding(5);
    EXPECT_EQ(*caught<AnyDereferenceException>([&] { mutableNumber.ref<Dictionary>(); }).findValue<int>("ThrowLine"),
              198);
}

TEST(Any, LongVariablesUseThe64BitTypesThroughAliases)
{
    unsigned long u = 12;
    Any a(bindingTo(u));
    EXPECT_EQ(a.type()->name(), AnyTypeNames::UInt64);
    // The mutable ref accepts unsigned long although the type found for the variable is the 64-bit
    // one registered under UInt64.
    EXPECT_EQ(a.ref<unsigned long>(), 12u);
    long l = -3;
    Any b(bindingTo(l));
    EXPECT_EQ(b.type()->name(), AnyTypeNames::Int64);
    EXPECT_EQ(b.ref<long long>(), -3);
    const Any& constB = b;
    // The const ref does not follow the alias: it refuses long on a holder that the mutable ref
    // lets through as long long.
    caught<AnyDereferenceException>([&] { constB.ref<long>(); });
}

TEST(Any, CStringAssignment)
{
    std::string variable = "old";
    Any text(bindingTo(variable));
    // A C string is converted into the held type, here the bound std::string, so the variable
    // changes. An empty holder instead becomes a string holder.
    text = "new";
    EXPECT_EQ(variable, "new");

    Any empty;
    empty = "made";
    EXPECT_EQ(empty.type()->name(), AnyTypeNames::String);
    EXPECT_EQ(Any("ctor").ref<std::string>(), "ctor");

    Any number = holding(1);
    // No cast leads from char* to int, so the text is not parsed as a number; setFromText does
    // that. The held 1 survives.
    const AnyCastException e = caught<AnyCastException>([&] { number = "7"; });
    EXPECT_EQ(info(e, "FromType"), "char*");
    EXPECT_EQ(info(e, "ToType"), "int");
    EXPECT_EQ(e.userMessage(), "Don't know how to cast dictionary entry from type 'char*' to type 'int'.");
    EXPECT_EQ(*e.findValue<int>("ThrowLine"), 72);
    EXPECT_EQ(number.ref<int>(), 1);
}

TEST(Any, CastFromMineConvertsOutOfTheHolder)
{
    const Any number = holding(7);
    double target = 0;
    // The target is passed as an untyped pointer, so the identity must be that of the variable it
    // points to.
    number.type()->castFromMine(number, &target, typeIdentity(typeid(double)));
    EXPECT_EQ(target, 7.0);
    std::string text;
    const AnyCastException e = caught<AnyCastException>(
        [&] { number.type()->castFromMine(number, &text, typeIdentity(typeid(std::string))); });
    // The line differs from the 72 of a refused assignment, which separates the two directions of
    // conversion.
    EXPECT_EQ(*e.findValue<int>("ThrowLine"), 88);
    EXPECT_EQ(info(e, "ToType"), "std::__cxx11::basic_string<char,std::char_traits<char>,std::allocator<char> >");
}

TEST(Any, WriteReadAndHashOfEmptyHolderDoNothing)
{
    Any empty;
    std::ostringstream out;
    empty.write(out);
    EXPECT_EQ(out.str(), "");
    std::istringstream in("5");
    empty.read(in);
    // The position is still 0: without a type there is nothing to parse, so the stream is not
    // touched.
    EXPECT_EQ(in.tellg(), 0);
    Hash h;
    EXPECT_EQ(empty.hash(h).digest(), Hash().digest());
}

TEST(Any, IndexReachesAHeldDictionary)
{
    Any a = holding(Dictionary());
    const NameAtom<Dictionary> key("AnyIndexKey");
    // Indexing a mutable holder inserts the missing key in the held dictionary and returns its
    // entry, which the assignment then fills.
    a[key] = holding(3);
    EXPECT_EQ(a[key].ref<int>(), 3);
    const Any& constA = a;
    // Comparing addresses shows that a missing key on the const path yields the shared empty value
    // and inserts nothing.
    EXPECT_EQ(&constA[NameAtom<Dictionary>("AnyIndexMissing")], &Dictionary::emptyValue());
}

TEST(AnyTypeRegistry, FirstRegistrationOfANameOrIdentityWins)
{
    const AnyType* before = Impl::AnyTypeRegistry::findTypeByName(AnyTypeNames::Int32);
    // The name is taken here, in the next call the identity is: another64 is a free name, but long
    // long already has a type. Either clash is enough for a refusal.
    EXPECT_FALSE(Impl::AnyTypeRegistry::registerType(
        std::make_unique<Impl::TemplatedAnyType<long double>>(AnyTypeNames::Int32)));
    EXPECT_FALSE(Impl::AnyTypeRegistry::registerType(
        std::make_unique<Impl::TemplatedAnyType<long long>>(NameAtom<AnyType>("another64"))));
    EXPECT_EQ(Impl::AnyTypeRegistry::findTypeByName(AnyTypeNames::Int32), before);
    // A refused registration must leave nothing behind, so long double stays unknown although its
    // identity was free.
    EXPECT_EQ(Impl::AnyTypeRegistry::findTypeByIdentity(typeIdentity(typeid(long double))), nullptr);
}
