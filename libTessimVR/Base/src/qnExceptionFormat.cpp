// Message text of a record and the multi-line record printer.
#include <atomic>
#include <cstring>
#include <iomanip>
#include <ostream>
#include <sstream>

#include <libTessimVR/Base/qnLibraryException.h>

namespace Quennel {
namespace Exceptions {
namespace {

const char* const kThisFile = "TessimCore/Exception/src/qnException";

// One switch for all threads. Relaxed order is enough because no other data depends on it, but a
// change made while a record is printing can affect part of that record.
std::atomic<bool> useFormatCodes{false};

// Gives an empty text when the codes are off, so callers can stream the result without testing the
// flag.
const char* marker(const char* code) { return useFormatCodes.load(std::memory_order_relaxed) ? code : ""; }

// Keeps the tail of a long text behind "..." so that the result has `limit` characters.
std::string shortened(const char* text, std::size_t limit)
{
    const std::size_t length = std::strlen(text);
    if (length <= limit)
        return text;
    // The limit must be at least 3, since the subtraction is unsigned. With limit 10,
    // "abcdefghijklmn" (14 characters) is cut from position 7 and becomes "...hijklmn".
    return "..." + std::string(text + length - (limit - 3));
}

// Uses the code's text without arguments, or names the number if there is none: code 99, if not
// registered, gives "Unregistered Error (99)". The surrounding quotes are part of the contract, as
// getMessage cuts them off again.
void printUnfilledMessage(std::ostream& os, const ErrorRecord& record)
{
    os << '"';
    if (const char* fallback = record.getErrorEnum().getTemplate(0))
        os << fallback;
    else
        os << "Unregistered Error (" << record.getCode() << ")";
    os << '"';
}

} // namespace

void setUseFormatCodes(bool enabled) { useFormatCodes.store(enabled, std::memory_order_relaxed); }
bool getUseFormatCodes() { return useFormatCodes.load(std::memory_order_relaxed); }

std::ostream& operator<<(std::ostream& os, const TemplateVar& var)
{
    switch (var.getType()) {
    case TemplateVar::kBool:
        // Printed as 1 or 0 whatever the stream's boolalpha setting is.
        return os << (var.getBool() ? 1 : 0);
    case TemplateVar::kDouble:
        return os << var.getDouble();
    case TemplateVar::kFloat:
        return os << var.getFloat();
    case TemplateVar::kInt:
        return os << var.getInt();
    case TemplateVar::kChar:
        return os << var.getChar();
    case TemplateVar::kText:
        return os << "'" << (var.getText() ? var.getText() : "") << "'";
    case TemplateVar::kString:
        return os << "'" << var.getString() << "'";
    case TemplateVar::kDouble2:
        return os << "[" << var.getDouble(0) << var.getDouble(1) << "]";
    case TemplateVar::kDouble3:
        return os << "[" << var.getDouble(0) << var.getDouble(1) << var.getDouble(2) << "]";
    case TemplateVar::kDouble4:
        return os << "[" << var.getDouble(0) << var.getDouble(1) << var.getDouble(2) << var.getDouble(3) << "]";
    default:
        return os << "unknown";
    }
}

std::string ErrorRecord::getMessage() const
{
    // The template must have exactly as many placeholders as there are arguments; code 2 with two
    // arguments uses "Range is @1 to @2".
    const char* text = errorEnum_.getTemplate(getArgumentCount());
    std::ostringstream out;
    if (!text) {
        // No template for this count: the printer's fallback, so callers always get a text.
        printUnfilledMessage(out, *this);
        std::string quoted = out.str();
        return quoted.substr(1, quoted.size() - 2);
    }
    for (const char* p = text; *p; ++p) {
        if (*p != '@') {
            out << *p;
            continue;
        }
        // Only one digit is read, so "@12" means argument 1 followed by the character 2. At the
        // end of the text p[1] is the terminating null, which fails the test.
        if (p[1] >= '0' && p[1] <= '9') {
            const auto it = arguments_.find(p[1] - '0' - 1);
            // Matching counts do not prove matching numbers: a template whose only placeholder is
            // "@3" is chosen for one argument but asks for the third. Printing such a record
            // throws too.
            if (it == arguments_.end())
                throw AssertionFailed(QN_THROW_SITE(kThisFile), "false");
            out << it->second;
            ++p;
        }
        // Any other "@" is dropped; the next character is handled by the same rules.
    }
    return out.str();
}

std::ostream& operator<<(std::ostream& os, const ErrorRecord& record)
{
    // The code is padded to four digits, so 5 prints as "0005".
    os << marker("#FC(4)") << " [ Err " << std::setfill('0') << std::setw(4) << record.getCode() << "]\n   ";
    const char* function = record.getFunction();
    if (function && std::strcmp(function, "unknown()") != 0)
        os << shortened(function, 80) << "() ";
    if (const char* file = record.getSourceFile()) {
        os << marker("#FC(4)") << shortened(file, 74);
        // Without a line number the line break is left out too, and the message follows the file
        // name directly.
        if (record.getLine() != 0)
            os << marker("#FC(4)") << "(" << std::setfill('0') << std::setw(4) << record.getLine() << ")\n   ";
    }
    // Tested here, although getMessage has the same fallback, so that the fallback text appears in
    // quotes.
    if (record.getErrorEnum().getTemplate(record.getArgumentCount()))
        os << marker("#FC(R)") << record.getMessage();
    else
        printUnfilledMessage(os, record);
    const char* typeName = record.getTypeName();
    os << marker("#FC(4)") << " (" << (typeName ? typeName : "") << ")" << std::endl;
    return os;
}

// The record has no arguments, so this shows the code's plain text; the extra line end leaves a
// blank line between entries.
void printErrorEnum(std::ostream& os, int code) { os << ErrorRecord(ErrorEnum(code)) << std::endl; }

} // namespace Exceptions
} // namespace Quennel
