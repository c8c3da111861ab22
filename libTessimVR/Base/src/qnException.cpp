/*
 * Fills the error registry with the standard codes and their message templates, and builds the
 * exceptions that refer to them. A constructor turns its code into an ErrorEnum, which triggers
 * the fill on first use, and then stores its arguments in an ErrorRecord. The number of arguments
 * later selects the template for the message. The registry is shared by the whole process, so the
 * standard codes must be in it before messages can be formed from them.
 */
#include <libTessimVR/Base/qnLibraryException.h>

#include <cerrno>
#include <cstring>

#include <libTessimVR/Base/qnExceptionStack.h>
#include <libTessimVR/Base/qnStringUtils.h>

namespace Quennel {
namespace Exceptions {
namespace {

const char* const kThisFile = "TessimCore/Exception/src/qnException";

// Rows with fewer than five texts leave the remaining pointers null, and the registration loop
// skips those.
struct StandardRow {
    int code;
    const char* templates[5]; // by argument count; null where the code has none
    int line;                 // recorded with a failure of this row's registration
};

// Registration order matters: the codes that the registration's own failures use come first.
const StandardRow kStandardRows[] = {
    {10, {"Too many items", "@1 exceeds maximum allowable 'items'", "@1 exceeds maximum allowable '@2'"}, __LINE__},
    {11, {"Duplicate not allowed", "Duplicate @1 not allowed", "@1 is a duplicate @2 and is not allowed"}, __LINE__},
    {13, {"A default is needed.", "@1 requires a default."}, __LINE__},
    {0, {"OK"}, __LINE__},
    {2,
     {"Out of range", "@1 out of range", "Range is @1 to @2", "@1 not in range @2 to @3",
      "@1 == @2 not in range @3 to @4"},
     __LINE__},
    {1, {"Unknown error"}, __LINE__},
    {3, {"Wrong type supplied/requested", "@1 required", "@1 should be @2", "@1 should be @2 or @3"}, __LINE__},
    {4, {"Failed", "@1 failed", "Failed to @1 @2", "Failed to @1 @2 - @3"}, __LINE__},
    {5, {"Failed to allocate memory", "Failed to allocate @1 bytes", "@2 failed to allocate @1 bytes"}, __LINE__},
    {6, {"Arithmetic Overflow", "@1 overflowed.", "@1 overflowed with result @2."}, __LINE__},
    {7, {"Arithmetic Underflow", "@1 arithmetic Underflow"}, __LINE__},
    {8, {"Item was Undefined", "@1 is undefined", "@1 is undefined for @2"}, __LINE__},
    {9, {"Null pointer", "@1 is null"}, __LINE__},
    {12, {"Not registered", "@1 is not registered", "@1 @2 is not registered"}, __LINE__},
    {14, {"Not supported", "@1 are/is not supported", "@1 does/do not support @2"}, __LINE__},
    {15, {"Missing item.", "@1 is missing.", "@1 is missing @2"}, __LINE__},
    {16, {"Missing item.", "@1 is an unknown.", "@1 is an unknown @2."}, __LINE__},
    {24, {"Interrupted."}, __LINE__},
    {17, {"Bad value.", "@1 is a bad value.", "@1 has a bad value @2."}, __LINE__},
    {18, {"Too big.", "@1 is too big.", "@1 is greater than @2."}, __LINE__},
    {19, {"Too small.", "@1 is too small.", "@1 is less than @2."}, __LINE__},
    {20, {"Busy doing something else.", "@1 is busy doing something else.", "@1 is busy doing @2."}, __LINE__},
    {21, {"Locked object.", "@1 is locked.", "@1 is locked, cannot @2."}, __LINE__},
    {22, {"Assertion failed.", "Assertion failed: @1"}, __LINE__},
    {23, {"Unspecified runtime error", "Runtime error [@1]", "[@1] '@2'"}, __LINE__},
};

} // namespace

void registerStandardErrorEnums()
{
    // A registry that holds even one entry, standard or not, is left as it is.
    if (ErrorEnumRegistry::hasEntries())
        return;
    for (const StandardRow& row : kStandardRows) {
        try {
            ErrorEnum e = ErrorEnum::define(row.code);
            // addTemplate files a text under the placeholders it counts itself, not under this
            // index. "Range is @1 to @2" goes under 2 whatever its column, and a second text with
            // the same count in one row makes addTemplate throw.
            for (int count = 4; count >= 0; --count) {
                if (row.templates[count])
                    e.addTemplate(row.templates[count]);
            }
            ErrorEnumRegistry::registerErrorEnum(e);
        } catch (ExceptionI& failure) {
            // The record keeps the place of the throw, and this push adds the table line of the
            // row that failed. The bare rethrow preserves the exception's real type for the
            // caller.
            ExceptionStack::push(failure, 0, "unknown()", kThisFile, row.line);
            throw;
        }
    }
    // Checks the finished table: codes 0 to 24 must be present without a gap, so a code added at
    // the end needs this bound raised as well.
    for (int code = 0; code <= 24; ++code) {
        ErrorEnum e = ErrorEnum::define(code);
        if (!ErrorEnumRegistry::lookup(code, e))
            throw ExException::UnregisteredErrorEnum(QN_THROW_SITE(kThisFile), code);
        // The text without arguments is required because printing falls back on it when no
        // template fits the argument count.
        if (!e.getTemplate(0))
            throw ExException::ErrorEnumNeedsDefault(QN_THROW_SITE(kThisFile), code);
    }
}

// ---- arguments ---------------------------------------------------------------------------

TemplateVar::TemplateVar(bool value) : type_(kBool), bool_(value) {}
// A single double uses slot 0 of the array that the two, three and four value forms share.
TemplateVar::TemplateVar(double value) : type_(kDouble) { doubles_[0] = value; }
TemplateVar::TemplateVar(float value) : type_(kFloat), float_(value) {}
TemplateVar::TemplateVar(int value) : type_(kInt), int_(value) {}
TemplateVar::TemplateVar(char value) : type_(kChar), char_(value) {}
// Tagged apart from std::string arguments, because only this form can hold a null, which is
// printed as an empty quoted text.
TemplateVar::TemplateVar(const char* staticText) : type_(kText), text_(staticText) {}
TemplateVar::TemplateVar(const std::string& text) : type_(kString), string_(text) {}
// Unused slots are zeroed; type_ tells the printer how many of them count.
TemplateVar::TemplateVar(double a, double b) : type_(kDouble2), doubles_{a, b, 0.0, 0.0} {}
TemplateVar::TemplateVar(double a, double b, double c) : type_(kDouble3), doubles_{a, b, c, 0.0} {}
TemplateVar::TemplateVar(double a, double b, double c, double d) : type_(kDouble4), doubles_{a, b, c, d} {}

// ---- exceptions --------------------------------------------------------------------------

const char* ErrorRecord::shortenSourcePath(const char* path)
{
    // The result points into the given text and is valid only as long as that is. It starts at the
    // last backslash, which is kept; a path with forward slashes only comes back whole.
    if (!path)
        return nullptr;
    const char* lastBackslash = std::strrchr(path, '\\');
    return lastBackslash ? lastBackslash : path;
}

namespace {
ErrorRecord makeRecord(const char* function, const char* file, int line, int code)
{
    // This constructor looks the code up and takes over its templates; an unregistered code still
    // yields a record, but one without templates.
    ErrorRecord record{ErrorEnum(code)};
    record.setFunction(function);
    record.setSourceFile(file);
    record.setLine(line);
    return record;
}
} // namespace

// With no arguments the message is the code's plain text, such as "Out of range" for code 2.
ExceptionI::ExceptionI(const char* function, const char* file, int line, int code)
    : record_(makeRecord(function, file, line, code))
{}

ExceptionI::ExceptionI(const char* function, const char* file, int line, int code, const TemplateVar& a1)
    : record_(makeRecord(function, file, line, code))
{
    // Arguments are stored from 0 while placeholders count from 1, so this one fills "@1". Code 2
    // with one argument selects "@1 out of range".
    record_.setArgument(0, a1);
}

ExceptionI::ExceptionI(const char* function, const char* file, int line, int code, const TemplateVar& a1,
                       const TemplateVar& a2)
    : record_(makeRecord(function, file, line, code))
{
    record_.setArgument(0, a1);
    record_.setArgument(1, a2);
}

ExceptionI::ExceptionI(const char* function, const char* file, int line, int code, const TemplateVar& a1,
                       const TemplateVar& a2, const TemplateVar& a3)
    : record_(makeRecord(function, file, line, code))
{
    record_.setArgument(0, a1);
    record_.setArgument(1, a2);
    // Three arguments for code 2 select "@1 not in range @2 to @3", so 9, 1 and 5 read "9 not in
    // range 1 to 5".
    record_.setArgument(2, a3);
}

ErrorRecord& ExceptionI::getErrorRecord()
{
    // The names are set at each request and not in the constructors, where a virtual call would
    // not yet reach the type being thrown. Code that needs the names must get the record through
    // here, as ExceptionStack::push does.
    record_.setNames(getTypeName(), getFamilyName());
    return record_;
}

// errno is taken before building the record can disturb it.
Errno::Errno(const char* function, const char* file, int line) : Errno(function, file, line, errno) {}

// Two arguments select the "[@1] '@2'" template of code 23. The text is made from the saved
// number, so later changes of errno do not affect it.
Errno::Errno(const char* function, const char* file, int line, int savedErrno)
    : Exception(function, file, line, 23, TemplateVar(savedErrno), TemplateVar(errnoText(savedErrno)))
{}

} // namespace Exceptions
} // namespace Quennel
