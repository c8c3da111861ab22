/*
 * Checks what each built-in value type does behind a holder: the name it is registered under, its
 * text form, parsing, the bytes it feeds to a hash and how it is assigned. The tests find types by
 * name in the registry, put values into holders and compare the outcome with literal text or
 * bytes. The text cases follow the rules of the standard streams, including their surprises for
 * character types. The hash cases fix a byte layout, so a change there alters existing digests.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "Base/qnAny.h"
#include "Base/qnAnyTypeManagement.h"
#include "Base/qnDictionary.h"
#include "Base/qnTimeBase.h"

#include "AnyTestSupport.h"

using namespace Quennel::Base;
using Quennel::Base::Testing::holding;

namespace {

// Hands out the registry's own object rather than a copy, so callers can compare addresses to see
// whether two lookups reach the same type.
const AnyType& typeNamed(NameAtom<AnyType> name)
{
    const AnyType* type = Impl::AnyTypeRegistry::findTypeByName(name);
    EXPECT_NE(type, nullptr);
    return *type;
}

std::string written(const Any& a)
{
    std::ostringstream out;
    a.write(out);
    return out.str();
}

// Starts from a fresh Hash, so the digest depends on this one value alone.
Hash::Digest hashOf(const Any& a)
{
    Hash h;
    return a.hash(h).digest();
}

// Builds the expected digest from the raw bytes, which keeps the tests free of precomputed digest
// values.
Hash::Digest bytes(std::initializer_list<std::uint8_t> list)
{
    std::vector<std::uint8_t> v(list);
    return Hash().append(v.data(), v.size()).digest();
}

} // namespace

TEST(BuiltinTypes, SixteenTypesUnderTheirNames)
{
    struct Case {
        NameAtom<AnyType> name;
        const std::type_info& native;
    } cases[] = {
        {AnyTypeNames::Bool, typeid(bool)},
        {AnyTypeNames::Char, typeid(char)},
        {AnyTypeNames::Int8, typeid(signed char)},
        {AnyTypeNames::UInt8, typeid(unsigned char)},
        {AnyTypeNames::Int16, typeid(short)},
        {AnyTypeNames::UInt16, typeid(unsigned short)},
        {AnyTypeNames::Int32, typeid(int)},
        {AnyTypeNames::UInt32, typeid(unsigned int)},
        {AnyTypeNames::Int64, typeid(long long)},
        {AnyTypeNames::UInt64, typeid(unsigned long long)},
        {AnyTypeNames::Float, typeid(float)},
        {AnyTypeNames::Double, typeid(double)},
        {AnyTypeNames::String, typeid(std::string)},
        {AnyTypeNames::Dictionary, typeid(Dictionary)},
        {AnyTypeNames::Vector, typeid(std::vector<Any>)},
        {AnyTypeNames::TimeBase, typeid(TimeBase)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(typeNamed(c.name).typeInfo(), c.native) << c.name.name();
        // Lookup by name and lookup by identity have to end at the same object, not merely at
        // equal ones.
        EXPECT_EQ(Impl::AnyTypeRegistry::findTypeByIdentity(typeIdentity(c.native)), &typeNamed(c.name));
    }
    // There is no separate type for long; its identity leads to the 64-bit type that is registered
    // for long long.
    EXPECT_EQ(Impl::AnyTypeRegistry::findTypeByIdentity(typeIdentity(typeid(long))), &typeNamed(AnyTypeNames::Int64));
}

TEST(BuiltinTypes, TextForms)
{
    // The values go through a stream in its default state. Both 8-bit types therefore print as
    // characters, 65 as A, and doubles get six significant digits, which turns 1234567.0 into
    // 1.23457e+06.
    struct Case {
        Any value;
        const char* text;
    } cases[] = {
        {holding(static_cast<signed char>(65)), "A"},
        {holding(static_cast<unsigned char>(65)), "A"},
        {holding(true), "1"},
        {holding(0.1), "0.1"},
        {holding(1234567.0), "1.23457e+06"},
        {holding(-42), "-42"},
        {holding(std::string("with blanks")), "with blanks"},
        {holding(TimeBase(24000u, 1001u)), "24000/1001"},
        {holding(TimeBase()), "0/0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(written(c.value), c.text);
}

TEST(BuiltinTypes, ParsingText)
{
    Any int8;
    int8.setFromText("65", typeNamed(AnyTypeNames::Int8));
    // Extraction into a signed char takes one character, so the text 65 yields the character 6 and
    // not the number 65.
    EXPECT_EQ(int8.ref<signed char>(), '6');

    std::istringstream rest("65");
    Any uint8 = holding(static_cast<unsigned char>(0));
    uint8.read(rest);
    // The second digit is still in the stream, which shows that just one character was consumed.
    EXPECT_EQ(rest.get(), '5');

    Any flag;
    flag.setFromText("1", typeNamed(AnyTypeNames::Bool));
    EXPECT_TRUE(flag.ref<bool>());
    std::istringstream word("true");
    flag.read(word);
    // Without boolalpha the stream accepts only numbers for a bool, so the word makes it fail.
    EXPECT_TRUE(word.fail());
    std::istringstream alpha("false");
    // The type honours the flags of the stream it is given, so the caller chooses the accepted
    // form.
    alpha >> std::boolalpha;
    flag.read(alpha);
    EXPECT_FALSE(flag.ref<bool>());

    Any text;
    text.setFromText("hello world", typeNamed(AnyTypeNames::String));
    // String extraction ends at the first blank, so text written with blanks does not read back
    // whole.
    EXPECT_EQ(text.ref<std::string>(), "hello");
}

TEST(BuiltinTypes, TimeBaseText)
{
    // One character of whatever kind separates the two numbers, and blanks around it are skipped.
    // The minus in the last text counts as the separator, not as a sign.
    for (const char* text : {"24000/1001", "24000 / 1001", "24000-1001"}) {
        Any t;
        t.setFromText(text, typeNamed(AnyTypeNames::TimeBase));
        EXPECT_EQ(t.ref<TimeBase>().toFraction(), "24000/1001") << text;
    }
    Any t = holding(TimeBase(1u, 1u));
    std::istringstream alone("24");
    t.read(alone);
    EXPECT_TRUE(alone.fail());
    // The stream fails for lack of a denominator, yet the held value has changed from 1/1 to 24/0.
    // Callers cannot count on the old value after a failed read.
    EXPECT_EQ(t.ref<TimeBase>().toFraction(), "24/0");
}

// Scalars contribute their bytes in memory order, low byte first, with no type name. That is why
// int 1 and unsigned 1 give the same digest while the 64-bit 1 does not.
TEST(BuiltinTypes, HashInputs)
{
    EXPECT_EQ(hashOf(holding(1)), bytes({1, 0, 0, 0}));
    EXPECT_EQ(hashOf(holding(1u)), bytes({1, 0, 0, 0}));
    EXPECT_EQ(hashOf(holding(1LL)), bytes({1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(hashOf(holding(true)), bytes({1}));
    EXPECT_EQ(hashOf(holding(std::string("ab"))), bytes({'a', 'b'}));
    EXPECT_EQ(hashOf(holding(std::string())), bytes({}));
    // Both parts enter as 64-bit numbers: 24000 is 0x5DC0 and 1001 is 0x03E9, each followed by
    // zero bytes.
    EXPECT_EQ(hashOf(holding(TimeBase(24000u, 1001u))),
              bytes({0xC0, 0x5D, 0, 0, 0, 0, 0, 0, 0xE9, 0x03, 0, 0, 0, 0, 0, 0}));
    // Every element is preceded by its index in four bytes. The empty first element adds only
    // index 0; the second adds index 1 and its one byte 7.
    EXPECT_EQ(hashOf(holding(std::vector<Any>{Any(), holding(static_cast<signed char>(7))})),
              bytes({0, 0, 0, 0, 1, 0, 0, 0, 7}));
    EXPECT_EQ(hashOf(holding(std::vector<Any>())), bytes({}));
    EXPECT_EQ(hashOf(holding(std::vector<Any>{holding(1)})), hashOf(holding(std::vector<Any>{holding(1u)})));
}

TEST(BuiltinTypes, NoTextFormForContainers)
{
    // The expected line and file tie each case to its own throwing place, so a failure raised
    // somewhere else would not pass.
    struct Case {
        Any value;
        bool writing;
        int line;
        const char* file;
    } cases[] = {
        {holding(std::vector<Any>()), true, 126, "Core/Base/src/qnAnyTypeImplementations"},
        {holding(std::vector<Any>()), false, 132, "Core/Base/src/qnAnyTypeImplementations"},
        {holding(Dictionary()), false, 111, "Core/Base/src/qnAnyTypeImplementations"},
        {holding(Dictionary()), true, 165, "Core/Base/src/qnDictionary"},
    };
    for (Case& c : cases) {
        try {
            std::stringstream io;
            if (c.writing)
                c.value.write(io);
            else
                c.value.read(io);
            ADD_FAILURE() << c.line;
        } catch (const NotImplemented& e) {
            EXPECT_EQ(e.userMessage(), "Unimplemented code path.");
            EXPECT_EQ(*e.findValue<int>("ThrowLine"), c.line);
            EXPECT_EQ(*e.findValue<std::string>("ThrowFile"), c.file);
            EXPECT_EQ(*e.findValue<std::string>("ExceptionClass"), "Quennel::Base::NotImplemented");
        }
    }
}

TEST(BuiltinTypes, VectorAssignmentConvertsIntoExistingElements)
{
    Any target = holding(std::vector<Any>{holding(1), holding(std::string("s"))});
    // The target shrinks to the source's single element. The element that remains keeps its int
    // type, so 2.5 is converted to 2 instead of replacing the holder.
    target = holding(std::vector<Any>{holding(2.5f)});
    const auto& result = target.ref<std::vector<Any>>();
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].type()->name(), AnyTypeNames::Int32);
    EXPECT_EQ(result[0].ref<int>(), 2);

    Any source = holding(std::vector<Any>{holding(1), Any()});
    // Copy construction has no existing elements to convert into, so types are kept and an empty
    // element stays empty.
    Any copy(source);
    const auto& copied = copy.ref<std::vector<Any>>();
    ASSERT_EQ(copied.size(), 2u);
    EXPECT_EQ(copied[0].type()->name(), AnyTypeNames::Int32);
    EXPECT_TRUE(copied[1].empty());
}
