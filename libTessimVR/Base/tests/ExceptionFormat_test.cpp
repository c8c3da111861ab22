/*
 * Checks how an error record turns into text, in three stages: one argument printed alone, a
 * message whose @ placeholders are filled from the arguments, and the whole entry with code,
 * position, message and type name. The helpers build a record from a code and an argument list and
 * print it through the stream operators. The template is picked by the number of arguments, so the
 * count passed to a record matters as much as the values. The format code switch is global and has
 * to be off again after use.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <libTessimVR/Base/qnLibraryException.h>

using namespace Quennel::Exceptions;

namespace {
std::string printed(const TemplateVar& var)
{
    std::ostringstream out;
    out << var;
    return out.str();
}

std::string printed(const ErrorRecord& record)
{
    std::ostringstream out;
    out << record;
    return out.str();
}

// Keys run from 0 in list order, while placeholders count from 1, so @1 takes the argument with
// key 0.
ErrorRecord recordWith(int code, std::initializer_list<TemplateVar> args)
{
    ErrorRecord record{ErrorEnum(code)};
    int key = 0;
    for (const TemplateVar& a : args)
        record.setArgument(key++, a);
    return record;
}

// Scope guard for the global switch. It sets the switch to off at the end instead of restoring an
// earlier state, so nesting two of them would turn codes off early.
struct FormatCodes {
    explicit FormatCodes(bool on) { setUseFormatCodes(on); }
    ~FormatCodes() { setUseFormatCodes(false); }
};
} // namespace

TEST(LibMessageFormat, ArgumentsPrintInTheirKindsForm)
{
    // Strings come out in single quotes, single characters do not. Vector components run together
    // without a separator, so 1.5 and 2.0 give [1.52]. Doubles keep six significant digits, so
    // 4294967296 prints as 4.29497e+09.
    struct Case {
        TemplateVar var;
        const char* text;
    } cases[] = {
        {TemplateVar(true), "1"},
        {TemplateVar(false), "0"},
        {TemplateVar(4294967296.0), "4.29497e+09"},
        {TemplateVar(2.5f), "2.5"},
        {TemplateVar(-17), "-17"},
        {TemplateVar('x'), "x"},
        {TemplateVar("fixed"), "'fixed'"},
        {TemplateVar(std::string("built")), "'built'"},
        {TemplateVar(1.5, 2.0), "[1.52]"},
        {TemplateVar(1.0, 2.0, 3.0), "[123]"},
        {TemplateVar(1.0, 2.0, 3.0, 4.5), "[1234.5]"},
        {TemplateVar(), "unknown"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(printed(c.var), c.text) << c.text;
}

TEST(LibMessageFormat, PlaceholdersAreFilledFromTheArguments)
{
    // The quotes around abc come from the argument's own printed form.
    EXPECT_EQ(recordWith(11, {std::string("abc")}).getMessage(), "Duplicate 'abc' not allowed");
    EXPECT_EQ(recordWith(5, {640.0, "Image allocation"}).getMessage(),
              "'Image allocation' failed to allocate 640 bytes");
    EXPECT_EQ(recordWith(2, {7, 7, 0, 5}).getMessage(), "7 == 7 not in range 0 to 5");
}

TEST(LibMessageFormat, LoneAtSignIsDropped)
{
    ErrorEnum e = ErrorEnum::define(700);
    // An @ with no digit after it vanishes, which leaves two spaces after mail. In @@1 the first
    // sign is dropped and @1 is filled. That makes one placeholder, matching the single argument
    // set below.
    e.addTemplate("mail @ home @@1 end@");
    ErrorRecord record(e);
    record.setArgument(0, 3);
    EXPECT_EQ(record.getMessage(), "mail  home 3 end");
}

TEST(LibMessageFormat, MissingArgumentThrowsAssertionFailed)
{
    // Each record has a template for its argument count, so the lookup succeeds and the filling
    // fails: @0 lies below the first argument, and @3 asks for a third where two are set.
    ErrorEnum e = ErrorEnum::define(701);
    e.addTemplate("@0");
    e.addTemplate("@1 @3");
    ErrorRecord zero(e);
    zero.setArgument(0, 1);
    ErrorRecord one = zero;
    one.setArgument(1, 2);
    try {
        (void)zero.getMessage();
        FAIL() << "@0 filled";
    } catch (AssertionFailed& failure) {
        EXPECT_EQ(failure.getMessage(), "Assertion failed: 'false'");
        EXPECT_STREQ(failure.peekErrorRecord().getSourceFile(), "TessimCore/Exception/src/qnException");
    }
    EXPECT_THROW((void)one.getMessage(), AssertionFailed);
}

TEST(LibMessageFormat, MessageWithoutTemplateForItsCountFallsBack)
{
    // Code 9 has no template for two arguments, so the arguments are ignored and a general text is
    // used. An unregistered code still gives a message, with its number in it.
    EXPECT_EQ(recordWith(9, {1, 2}).getMessage(), "Null pointer");
    EXPECT_EQ(recordWith(99, {}).getMessage(), "Unregistered Error (99)");
}

TEST(LibRecordPrinter, OutOfMemoryEntryHasThreeLines)
{
    OutOfMemory e("unknown()", "qnTexture", 96, 640, "Image allocation");
    // Code and line are padded to four digits. A function given as unknown() is left out of the
    // entry.
    EXPECT_EQ(printed(e.getErrorRecord()),
              " [ Err 0005]\n   qnTexture(0096)\n   'Image allocation' failed to allocate 640 bytes (OutOfMemory)\n");
}

TEST(LibRecordPrinter, FormatCodesMarkTheEntry)
{
    // The guard has to exist before printing, because the stream operator reads the global switch.
    FormatCodes on(true);
    OutOfMemory e("unknown()", "qnTexture", 96, 640, "Image allocation");
    EXPECT_EQ(printed(e.getErrorRecord()),
              "#FC(4) [ Err 0005]\n   #FC(4)qnTexture#FC(4)(0096)\n   #FC(R)'Image allocation' failed to allocate 640 "
              "bytes#FC(4) (OutOfMemory)\n");
}

TEST(LibRecordPrinter, MissingTemplateQuotesTheFallback)
{
    ErrorRecord nullPointer = recordWith(9, {1, 2});
    // Double quotes mark a text that did not come from a matching template. A record built from a
    // bare code has no type name, hence the empty parentheses.
    EXPECT_EQ(printed(nullPointer), " [ Err 0009]\n   \"Null pointer\" ()\n");
    ErrorRecord unregistered = recordWith(99, {});
    EXPECT_EQ(printed(unregistered), " [ Err 0099]\n   \"Unregistered Error (99)\" ()\n");
}

TEST(LibRecordPrinter, LineZeroPrintsFileWithoutLinePart)
{
    ErrorRecord record = recordWith(22, {});
    record.setSourceFile("qnPlane");
    EXPECT_EQ(printed(record), " [ Err 0022]\n   qnPlaneAssertion failed. ()\n");
}

TEST(LibRecordPrinter, LongTextsKeepTheirTail)
{
    const std::string function80(80, 'f');
    // Eighty characters fit whole. With 81, the text becomes three dots plus the last 77
    // characters, 80 again.
    const std::string function81 = std::string(80, 'f') + "g";
    ErrorRecord record = recordWith(0, {});
    record.setFunction(function80.c_str());
    EXPECT_NE(printed(record).find("   " + function80 + "() OK"), std::string::npos);
    record.setFunction(function81.c_str());
    EXPECT_NE(printed(record).find("   ..." + function81.substr(4) + "() OK"), std::string::npos);

    const std::string file = "/very/long/" + std::string(80, 'd') + "/qnFile";
    ErrorRecord located = recordWith(0, {});
    located.setSourceFile(file.c_str());
    located.setLine(7);
    // The limit of 80 covers the whole position: 3 dots, 71 characters of the path and 6 for
    // (0007).
    const std::string expected = "..." + file.substr(file.size() - 71) + "(0007)";
    EXPECT_NE(printed(located).find("   " + expected + "\n"), std::string::npos);
}

TEST(LibRecordPrinter, WideCodesAndLinesPrintWhole)
{
    ErrorRecord record = recordWith(12345, {});
    record.setSourceFile("f");
    record.setLine(123456);
    // Four digits are a minimum width, so longer numbers are not cut.
    EXPECT_EQ(printed(record), " [ Err 12345]\n   f(123456)\n   \"Unregistered Error (12345)\" ()\n");
}

TEST(LibRecordPrinter, BareCodeEntry)
{
    std::ostringstream registered;
    printErrorEnum(registered, 5);
    // A bare code has no position line, and its entry ends with an additional blank line.
    EXPECT_EQ(registered.str(), " [ Err 0005]\n   Failed to allocate memory ()\n\n");
    std::ostringstream unregistered;
    printErrorEnum(unregistered, 99);
    EXPECT_EQ(unregistered.str(), " [ Err 0099]\n   \"Unregistered Error (99)\" ()\n\n");
}
