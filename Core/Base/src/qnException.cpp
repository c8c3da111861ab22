/*
 * Implements exceptions that carry named pieces of information, and turns them into messages and
 * reports. Throwing code adds entries by name; a message is itself an entry, a template whose
 * marked fields are replaced by other entries when it is read. When one exception follows another,
 * setPrevious() stores the earlier one as plain decorations, and printReport() prints the whole
 * chain, newest first.
 */
#include "Base/qnException.h"

#include <cxxabi.h>

#include <cstdlib>
#include <sstream>

#include "Base/qnDeviceException.h"

namespace Quennel {
namespace Base {

namespace {

const std::string* findString(const ExceptionDecoration& decoration, const char* name)
{
    return decoration.findValue<std::string>(name);
}

} // namespace

ExceptionDecoration::ExceptionDecoration(const ExceptionDecoration& other)
{
    // Entries are cloned one by one, so each decoration owns its own and can outlive the one it
    // was copied from.
    for (const auto& entry : other.infos_)
        addInfo(*entry.second);
}

ExceptionDecoration& ExceptionDecoration::operator=(const ExceptionDecoration& other)
{
    // Without this test, assigning an object to itself would clear the very entries it is about to
    // copy.
    if (this != &other) {
        infos_.clear();
        for (const auto& entry : other.infos_)
            addInfo(*entry.second);
    }
    return *this;
}

ExceptionDecoration::~ExceptionDecoration() = default;

ExceptionDecoration& ExceptionDecoration::addInfo(const ExceptionInfoBase& info)
{
    std::unique_ptr<ExceptionInfoBase> copy(info.clone());
    // An entry with the same name is replaced. Reading the name here is sound because std::move is
    // only a cast: the pointer changes hands in the assignment, after the key has been worked out.
    if (copy)
        infos_[copy->name()] = std::move(copy);
    return *this;
}

ExceptionDecoration& ExceptionDecoration::addInfo(const char* name, const char* value)
{
    return addInfo(ExceptionInfo<std::string>(name, value ? value : ""));
}

ExceptionDecoration& ExceptionDecoration::addInfo(const char* name, const std::string& value)
{
    return addInfo(ExceptionInfo<std::string>(name, value));
}

const ExceptionInfoBase* ExceptionDecoration::findInfo(const std::string& name) const
{
    auto it = infos_.find(name);
    return it == infos_.end() ? nullptr : it->second.get();
}

std::string ExceptionDecoration::fillTemplate(const std::string& templateName) const
{
    // A missing template gives an empty string, which setPrevious() takes as a sign to leave the
    // optional texts out.
    const std::string* text = findValue<std::string>(templateName);
    if (!text)
        return std::string();
    std::ostringstream out;
    writeFilledTemplate(out, *text);
    return out.str();
}

std::string ExceptionDecoration::userMessage() const { return fillTemplate("UserMessage"); }

std::ostream& ExceptionDecoration::writeFilledTemplate(std::ostream& os, const std::string& text) const
{
    static const std::string open = "%%(";
    static const std::string close = ")%%";
    std::size_t copyFrom = 0;
    std::size_t p = text.find(open, 0);
    while (p != std::string::npos) {
        // In "a%%(X)%%b" the field opens at 1 and closes at 5, the name is the one character at 4,
        // and copying resumes at 8 with "b". A field that is never closed ends the loop, and the
        // rest is copied unchanged.
        std::size_t end = text.find(close, p);
        if (end == std::string::npos)
            break;
        // Fields do not nest: the name runs up to the first closing marker.
        std::size_t nameStart = p + open.size();
        std::string name = text.substr(nameStart, end - nameStart);
        os.write(text.data() + copyFrom, static_cast<std::streamsize>(p - copyFrom));
        // The value goes straight to the stream, so markers inside it are not expanded and cannot
        // cause a loop.
        printInfo(os, name);
        copyFrom = end + close.size();
        p = text.find(open, copyFrom);
    }
    os.write(text.data() + copyFrom, static_cast<std::streamsize>(text.size() - copyFrom));
    return os;
}

std::ostream& ExceptionDecoration::printInfo(std::ostream& os, const std::string& name) const
{
    if (const ExceptionInfoBase* info = findInfo(name))
        return info->print(os);
    // A field without an entry does not fail: a missing Size prints as "(Size unknown)".
    return os << "(" << name << " unknown)";
}

std::ostream& ExceptionDecoration::print(std::ostream& os, int indent) const
{
    // A negative indent counts as 0, since converting it to an unsigned size would ask for a huge
    // string.
    const std::string pad(indent > 0 ? static_cast<std::size_t>(indent) : 0, ' ');
    const std::string* cls = findString(*this, "ExceptionClass");
    os << pad << "Threw exception of type " << (cls ? *cls : std::string("unknown type")) << "\n";

    if (const std::string* file = findString(*this, "ThrowFile"))
        os << pad << "From " << *file;
    else
        os << " unknown source file";
    if (const int* line = findValue<int>("ThrowLine"))
        os << ":" << *line;
    else
        os << " at unknown line";
    if (const std::string* function = findString(*this, "ThrowFunction"))
        os << " in '" << *function << "'";
    else
        os << " in unknown function";
    os << "\n";

    bool first = true;
    for (const auto& entry : infos_) {
        const std::string& name = entry.first;
        // These four have already been used in the lines above.
        if (name == "ExceptionClass" || name == "ThrowFile" || name == "ThrowLine" || name == "ThrowFunction")
            continue;
        // The heading waits for the first entry that is really printed, so a decoration with
        // nothing further shows none.
        if (first) {
            os << pad << "Decoration is..."
               << "\n";
            first = false;
        }
        os << pad << "  [" << name << "] = ";
        entry.second->print(os);
        os << "\n";
    }
    return os;
}

std::ostream& operator<<(std::ostream& os, const ExceptionDecoration& decoration) { return decoration.print(os, 0); }

Exception::~Exception() = default;

void Exception::setPrevious(const Exception& previous)
{
    // Copies only the decoration part of the previous exception; its class survives as the
    // "ExceptionClass" entry, if it has one.
    ExceptionDecoration recorded(previous);
    // The text is filled now and stored beside its template, so it can be read later without
    // expanding the fields again.
    recorded.addInfo("FilledUserMessage", previous.fillTemplate("UserMessage"));
    static const char* const optional[][2] = {
        {"FilledUserSummary", "UserSummary"},
        {"FilledUserDetail", "UserDetail"},
        {"FilledUserTitle", "UserTitle"},
    };
    for (const auto& pair : optional) {
        std::string filled = previous.fillTemplate(pair[1]);
        if (!filled.empty())
            recorded.addInfo(pair[0], filled);
    }
    // Takes over the earlier chain, replacing the one held here. If B followed A and C now follows
    // B, C first gets [A] and then puts B in front, giving [B, A]. An exception recorded as its
    // own predecessor keeps its chain.
    if (&previous != this)
        previous_ = previous.previous_;
    previous_.push_front(std::move(recorded));
}

std::ostream& Exception::printReport(std::ostream& os) const
{
    const std::string rule(80, '+');
    os << rule << "\n";
    os << "EXCEPTION REPORT"
       << "\n";
    os << "  User message is '" << userMessage() << "'"
       << "\n";
    print(os, 2);
    // The current exception is printed at 2, and the earlier ones at 4, 6, 8 and so on, so depth
    // shows age.
    int indent = 4;
    for (const ExceptionDecoration& earlier : previous_) {
        const std::string pad(static_cast<std::size_t>(indent), ' ');
        os << "\n";
        os << pad << "-------"
           << "\n";
        os << pad << "PREVIOUSLY THREW"
           << "\n";
        earlier.print(os, indent);
        os << pad << "-------"
           << "\n";
        indent += 2;
    }
    os << rule << "\n";
    return os;
}

std::string Exception::report() const
{
    std::ostringstream out;
    printReport(out);
    return out.str();
}

// The field needs an "AssertCondition" entry, added by whoever throws.
Assert::Assert() { addInfo("UserMessage", "Assertion failed: %%(AssertCondition)%%"); }

NotImplemented::NotImplemented() { addInfo("UserMessage", "Unimplemented code path."); }

std::string demangleTypeName(const char* mangled)
{
    if (!mangled)
        return std::string();
    std::string text = mangled;
    try {
        int status = 0;
        std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                        std::free);
        // On failure text keeps the mangled name, so a result is still given for names the
        // demangler rejects.
        if (status == 0 && readable)
            text = readable.get();
    } catch (...) {
        return mangled;
    }
    std::string squeezed;
    squeezed.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        squeezed += text[i];
        // Drops one space after each comma: "std::map<int, char>" becomes "std::map<int,char>".
        if (text[i] == ',' && i + 1 < text.size() && text[i + 1] == ' ')
            ++i;
    }
    return squeezed;
}

} // namespace Base

namespace Device {

OutOfMemoryException::OutOfMemoryException()
{
    // The thrower has to add "Size" and "DeviceName" before the message is read.
    addInfo("UserMessage", "Failed to allocate %%(Size)%% bytes on device %%(DeviceName)%%.");
}

} // namespace Device
} // namespace Quennel
