// Every fixed throw site of the dynamic values and the Dictionary names its
// file, line, function and class exactly: callers and reports match on them.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "Base/qnAny.h"
#include "Base/qnDictionary.h"

#include "AnyTestSupport.h"

using namespace Quennel::Base;
using Quennel::Base::Testing::holding;

namespace {

// One throw site: an action that must throw, and the four details the exception has to carry. The
// texts are plain pointers, so whatever they point to must outlive the table.
struct Site {
    const char* label;
    std::function<void()> trigger;
    const char* exceptionClass;
    // Path without a file extension, so a header and a source file differ only by their directory.
    const char* file;
    // Compared exactly: an edit that changes the line number a site reports fails this test.
    int line;
    const char* function;
};

// Reads a text detail from the exception. A missing one becomes "(absent)", so the comparison
// fails with a readable message instead of reading through a null pointer.
std::string text(const Exception& e, const char* name)
{
    const std::string* value = e.findValue<std::string>(name);
    return value ? *value : "(absent)";
}

} // namespace

TEST(ThrowSites, EachNamesItsFileLineFunctionAndClass)
{
    // The table keeps c_str() pointers into this string and the next, so both are declared before
    // it and must not change while it is in use.
    const std::string refFunction =
        "boost::add_reference<T>::type Quennel::Base::Any::ref() [with T = Quennel::Base::Dictionary]";
    const std::string constRefFunction = "boost::add_reference<boost::add_const<T>::type>::type "
                                         "Quennel::Base::Any::ref() const [with T = Quennel::Base::Dictionary]";
    const Site sites[] = {
        {"bind of a null address", [] { Any().bind(nullptr, typeid(int)); }, "Quennel::Base::AnyUnknownTypeException",
         "Core/Base/src/qnAny", 196, "void Quennel::Base::Any::bind(void *, const std::type_info &)"},
        {"assignment of an empty holder",
         [] {
             // The target already has a type and the source is empty. The reverse, filling an
             // empty holder, is not what this row tests.
             Any typed = holding(1);
             typed = Any();
         },
         "Quennel::Base::AnyNullException", "Core/Base/src/qnAny", 93,
         "Quennel::Base::Any &Quennel::Base::Any::operator=(const Quennel::Base::Any &)"},
        {"ref of an empty holder", [] { Any().ref<Dictionary>(); }, "Quennel::Base::AnyNullException",
         "Core/Base/include/Base/qnAny", 188, refFunction.c_str()},
        {"ref of another type", [] { holding(1).ref<Dictionary>(); }, "Quennel::Base::AnyDereferenceException",
         "Core/Base/include/Base/qnAny", 198, refFunction.c_str()},
        {"const ref of an empty holder",
         [] {
             // const selects the other overload of ref, which has its own line numbers and a
             // signature ending in const: 215 here against 188 for the non-const one.
             const Any empty;
             empty.ref<Dictionary>();
         },
         "Quennel::Base::AnyNullException", "Core/Base/include/Base/qnAny", 215, constRefFunction.c_str()},
        {"const ref of another type",
         [] {
             const Any number = holding(1);
             number.ref<Dictionary>();
         },
         "Quennel::Base::AnyDereferenceException", "Core/Base/include/Base/qnAny", 225, constRefFunction.c_str()},
        {"conversion into a holder",
         [] {
             // The target holds a string, so assigning an int asks the string type to convert it
             // through castToMine, and that refuses.
             Any text = holding(std::string());
             text = holding(1);
         },
         "Quennel::Base::AnyCastException", "Core/Base/src/qnAnyTypeManagement", 72,
         "void Quennel::Base::AnyType::castToMine(Quennel::Base::Any &, const void *, const "
         "Quennel::Base::NameAtom<Quennel::Base::AnyType> &) const"},
        {"conversion out of a holder",
         [] {
             const Any number = holding(1);
             Dictionary target;
             // Calls the type object directly, with the address of the target and the identity of
             // its type. The int type has no conversion to Dictionary, so castFromMine throws.
             number.type()->castFromMine(number, &target, typeIdentity(typeid(Dictionary)));
         },
         "Quennel::Base::AnyCastException", "Core/Base/src/qnAnyTypeManagement", 88,
         "void Quennel::Base::AnyType::castFromMine(const Quennel::Base::Any &, void *, const "
         "Quennel::Base::NameAtom<Quennel::Base::AnyType> &) const"},
        {"Dictionary write",
         [] {
             std::ostringstream out;
             Dictionary().write(out);
         },
         "Quennel::Base::NotImplemented", "Core/Base/src/qnDictionary", 165,
         "void Quennel::Base::Dictionary::write(std::basic_ostream<char, std::char_traits<char>> &) const"},
        {"Dictionary read",
         [] {
             // The stream is empty, but that plays no part: the expected exception is
             // NotImplemented and not a parsing error.
             std::istringstream in;
             Dictionary().read(in);
         },
         "Quennel::Base::NotImplemented", "Core/Base/src/qnDictionary", 182,
         "void Quennel::Base::Dictionary::read(std::basic_istream<char, std::char_traits<char>> &)"},
        {"dictionary value read",
         [] {
             std::istringstream in;
             holding(Dictionary()).read(in);
         },
         "Quennel::Base::NotImplemented", "Core/Base/src/qnAnyTypeImplementations", 111,
         "void Quennel::Base::Impl::DictionaryType::read(std::basic_istream<char, std::char_traits<char>> &, "
         "Quennel::Base::Any &) const"},
        {"vector value write",
         [] {
             std::ostringstream out;
             holding(std::vector<Any>()).write(out);
         },
         "Quennel::Base::NotImplemented", "Core/Base/src/qnAnyTypeImplementations", 126,
         "void Quennel::Base::Impl::VectorType::write(std::basic_ostream<char, std::char_traits<char>> &, const "
         "Quennel::Base::Any &) const"},
        {"vector value read",
         [] {
             std::istringstream in;
             holding(std::vector<Any>()).read(in);
         },
         "Quennel::Base::NotImplemented", "Core/Base/src/qnAnyTypeImplementations", 132,
         "void Quennel::Base::Impl::VectorType::read(std::basic_istream<char, std::char_traits<char>> &, "
         "Quennel::Base::Any &) const"},
    };
    for (const Site& site : sites) {
        try {
            // An exception not derived from Exception is not caught below, so it would end the
            // test and leave the later sites unchecked.
            site.trigger();
            // Reached only if the action returns normally. The failure is recorded without leaving
            // the loop, so the remaining sites are still checked.
            ADD_FAILURE() << site.label << ": nothing thrown";
        } catch (const Exception& e) {
            EXPECT_EQ(text(e, "ExceptionClass"), site.exceptionClass) << site.label;
            EXPECT_EQ(text(e, "ThrowFile"), site.file) << site.label;
            // The line is stored as an int and must be asked for as one; a null result means that
            // no such value was found.
            const int* line = e.findValue<int>("ThrowLine");
            // Must stop here, since the next check reads through the pointer. Unlike the text
            // checks, this ends the whole test, and the label tells which site was reached.
            ASSERT_NE(line, nullptr) << site.label;
            EXPECT_EQ(*line, site.line) << site.label;
            EXPECT_EQ(text(e, "ThrowFunction"), site.function) << site.label;
        }
    }
}
