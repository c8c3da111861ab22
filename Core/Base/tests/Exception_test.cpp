/*
 * Checks the information that exceptions carry and the text made from it. Infos are stored by
 * name, and user messages are templates whose fields are filled from infos when the message is
 * requested. Throwing through throwDecorated adds the place and the class name, and the result can
 * be captured and rethrown with its type intact. An exception can also record earlier ones, whose
 * filled texts are stored with them and nested in the report. The expected reports are compared
 * character by character, so blanks and line ends matter.
 */
#include <gtest/gtest.h>

#include <boost/exception_ptr.hpp>

#include "Base/qnDeviceException.h"
#include "Base/qnException.h"

using namespace Quennel::Base;

namespace {

// Stores the text under the name that userMessage reads its template from, which allows templates
// to be tested without an exception class.
ExceptionDecoration withTemplate(const std::string& text)
{
    ExceptionDecoration d;
    d.addInfo("UserMessage", text);
    return d;
}

} // namespace

TEST(ExceptionTemplate, OutOfMemoryFillsSizeAndDeviceName)
{
    // The message template comes with the class; the thrower supplies only the two infos it refers
    // to.
    Quennel::Device::OutOfMemoryException e;
    e.addInfo("Size", 1024UL);
    e.addInfo("DeviceName", "Dummy CPU");
    EXPECT_EQ(e.userMessage(), "Failed to allocate 1024 bytes on device Dummy CPU.");
}

TEST(ExceptionTemplate, FillingRules)
{
    // A field without an info becomes its name followed by unknown, and an opening mark without an
    // end stays as written. In the fifth text the first mark runs to the nearest end, so the field
    // name is %%(Name, second opening mark included, and no info matches it.
    struct Case {
        const char* text;
        const char* filled;
    } cases[] = {
        {"a %%(X)%% b", "a (X unknown) b"},
        {"%%(Name)%%%%(Name)%%", "NN"},
        {"%%(Name)%% then %%(Open", "N then %%(Open"},
        {"no fields", "no fields"},
        {"%%(%%(Name)%%", "(%%(Name unknown)"},
        {"", ""},
    };
    for (const Case& c : cases) {
        ExceptionDecoration d = withTemplate(c.text);
        d.addInfo("Name", "N");
        EXPECT_EQ(d.userMessage(), c.filled) << c.text;
    }
}

TEST(ExceptionTemplate, NonTextTemplateFillsEmpty)
{
    ExceptionDecoration d;
    d.addInfo("UserMessage", 5);
    // An info that is not text counts as no template at all and gives the same empty result as an
    // absent one.
    EXPECT_EQ(d.fillTemplate("UserMessage"), "");
    EXPECT_EQ(d.fillTemplate("Absent"), "");
}

TEST(ExceptionDecoration, AddInfoReplacesSameName)
{
    ExceptionDecoration d;
    d.addInfo("Size", 1UL).addInfo("Size", 2UL);
    // Adding under an existing name overwrites the value instead of adding a second entry, so
    // lookups have a single answer.
    EXPECT_EQ(d.infoCount(), 1u);
    ASSERT_NE(d.findValue<unsigned long>("Size"), nullptr);
    EXPECT_EQ(*d.findValue<unsigned long>("Size"), 2UL);
    EXPECT_EQ(d.findInfo("Other"), nullptr);
}

TEST(ExceptionDecoration, BlockWithoutStandardInfosNamesTheUnknowns)
{
    ExceptionDecoration d;
    d.addInfo("Extra", 3);
    std::ostringstream out;
    // The second argument is the indentation. It moves the headings by two blanks and the infos by
    // two more, but the line for an unknown place keeps its single leading blank.
    d.print(out, 2);
    EXPECT_EQ(out.str(), "  Threw exception of type unknown type\n"
                         " unknown source file at unknown line in unknown function\n"
                         "  Decoration is...\n"
                         "    [Extra] = 3\n");
}

TEST(ExceptionThrow, ProtocolAddsStandardInfosAndCopiesOnCapture)
{
    boost::exception_ptr captured;
    try {
        Assert a;
        a.addInfo("AssertCondition", "impl != (__null)");
        throwDecorated(a, "Core/Device/src/qnDeviceBase", 281,
                       "Quennel::Device::DeviceBase::DeviceBase(Quennel::Device::Impl::DeviceBaseImpl *)");
    } catch (const Exception&) {
        // Captured through the base class on purpose: the handler further down catches Assert, so
        // the copy must keep the thrown type and all its infos.
        captured = boost::current_exception();
    }
    ASSERT_TRUE(captured);
    try {
        boost::rethrow_exception(captured);
    } catch (const Assert& e) {
        EXPECT_EQ(e.userMessage(), "Assertion failed: impl != (__null)");
        EXPECT_EQ(*e.findValue<std::string>("ThrowFile"), "Core/Device/src/qnDeviceBase");
        EXPECT_EQ(*e.findValue<int>("ThrowLine"), 281);
        EXPECT_EQ(*e.findValue<std::string>("ExceptionClass"), "Quennel::Base::Assert");
        std::ostringstream out;
        out << e;
        // The place and the class appear in the heading and are left out of the list below it. The
        // list shows the user message as the unfilled template, unlike userMessage above.
        EXPECT_EQ(out.str(), "Threw exception of type Quennel::Base::Assert\n"
                             "From Core/Device/src/qnDeviceBase:281 in "
                             "'Quennel::Device::DeviceBase::DeviceBase(Quennel::Device::Impl::DeviceBaseImpl *)'\n"
                             "Decoration is...\n"
                             "  [AssertCondition] = impl != (__null)\n"
                             "  [UserMessage] = Assertion failed: %%(AssertCondition)%%\n");
    }
}

TEST(ExceptionThrow, DeviceExceptionClassNameIsReadable)
{
    try {
        throwDecorated(Quennel::Device::OutOfMemoryException(), "f", 1, "fn");
    } catch (const Quennel::Device::Exception& e) {
        EXPECT_EQ(*e.findValue<std::string>("ExceptionClass"), "Quennel::Device::OutOfMemoryException");
    }
}

TEST(ExceptionPrevious, NestsEarlierDecorationsInTheReport)
{
    Exception c;
    c.addInfo("UserMessage", "c happened");
    c.addInfo("ExceptionClass", "C");
    Exception b;
    b.addInfo("UserMessage", "b %%(What)%%");
    b.addInfo("What", "failed");
    b.addInfo("UserTitle", "Title");
    b.addInfo("ExceptionClass", "B");
    // The older exception is recorded first. When b is later recorded in another exception, its
    // own list has to come along.
    b.setPrevious(c);
    NotImplemented a;
    a.setPrevious(b);

    // The list is flat, latest first: b and then c, not b with c nested inside it.
    ASSERT_EQ(a.previous().size(), 2u);
    const ExceptionDecoration& first = a.previous().front();
    // The text is filled when the exception is recorded, and kept beside the template. Only texts
    // that exist get a filled form, so there is none for the summary.
    EXPECT_EQ(*first.findValue<std::string>("FilledUserMessage"), "b failed");
    EXPECT_EQ(*first.findValue<std::string>("FilledUserTitle"), "Title");
    EXPECT_EQ(first.findInfo("FilledUserSummary"), nullptr);
    EXPECT_EQ(*a.previous().back().findValue<std::string>("FilledUserMessage"), "c happened");

    const std::string rule(80, '+');
    // Each previous exception is indented two blanks deeper than the one before it, and its infos
    // two more. Infos are listed by name, not in the order they were added: What was added before
    // UserTitle but comes after it.
    const std::string expected = rule + "\n" +
                                 "EXCEPTION REPORT\n"
                                 "  User message is 'Unimplemented code path.'\n"
                                 "  Threw exception of type unknown type\n"
                                 " unknown source file at unknown line in unknown function\n"
                                 "  Decoration is...\n"
                                 "    [UserMessage] = Unimplemented code path.\n"
                                 "\n"
                                 "    -------\n"
                                 "    PREVIOUSLY THREW\n"
                                 "    Threw exception of type B\n"
                                 " unknown source file at unknown line in unknown function\n"
                                 "    Decoration is...\n"
                                 "      [FilledUserMessage] = b failed\n"
                                 "      [FilledUserTitle] = Title\n"
                                 "      [UserMessage] = b %%(What)%%\n"
                                 "      [UserTitle] = Title\n"
                                 "      [What] = failed\n"
                                 "    -------\n"
                                 "\n"
                                 "      -------\n"
                                 "      PREVIOUSLY THREW\n"
                                 "      Threw exception of type C\n"
                                 " unknown source file at unknown line in unknown function\n"
                                 "      Decoration is...\n"
                                 "        [FilledUserMessage] = c happened\n"
                                 "        [UserMessage] = c happened\n"
                                 "      -------\n" +
                                 rule + "\n";
    EXPECT_EQ(a.report(), expected);
}

TEST(ExceptionPrevious, RecordingItselfKeepsItsList)
{
    Exception older;
    Exception e;
    e.setPrevious(older);
    // Source and target list are the same object here. The result must hold the exception itself
    // and the older entry, so the list may not be cleared before it has been read.
    e.setPrevious(e);
    EXPECT_EQ(e.previous().size(), 2u);
}

TEST(ExceptionCopy, CopySurvivesTheSource)
{
    std::unique_ptr<Exception> source(new Exception());
    source->addInfo("UserMessage", "kept %%(N)%%");
    source->addInfo("N", 7);
    Exception other;
    source->setPrevious(other);
    Exception copy(*source);
    // The source is destroyed before the copy is looked at, so a copy that shared storage owned by
    // the source would not hold up.
    source.reset();
    // Filling works from the copied infos and also turns the int 7 into text.
    EXPECT_EQ(copy.userMessage(), "kept 7");
    EXPECT_EQ(copy.previous().size(), 1u);
}

TEST(DemangleTypeName, ReadableNamesWithoutBlankAfterCommas)
{
    EXPECT_EQ(demangleTypeName(typeid(int).name()), "int");
    // The demangler puts a blank after the comma; it is removed, and code that compares type names
    // relies on that form.
    EXPECT_EQ(demangleTypeName(typeid(std::pair<int, char>).name()), "std::pair<int,char>");
    // A text that is not a mangled name is passed through, but blanks after commas are still
    // removed. The blank between a and mangled stays.
    EXPECT_EQ(demangleTypeName("not, a mangled, name"), "not,a mangled,name");
}
