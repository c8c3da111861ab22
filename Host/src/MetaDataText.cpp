/*
 * Turns lines of text into edits on a metadata bundle and writes a bundle back out in the same
 * notation. Each line is trimmed, split at its first '=' and its value is typed by parseValue,
 * which uses the small string and number helpers above it. Errors carry the line number and leave
 * the caller's bundle as it was. The writer puts a type word before each value, so that reading
 * does not have to guess the type again.
 */
#include "ambrel/MetaDataText.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace Ambrel {

using Norv::Image::MetaData::Bundle;
using Norv::Image::MetaData::Property;

MetaDataTextError::MetaDataTextError(int line, const std::string& message)
    : std::runtime_error("line " + std::to_string(line) + ": " + message), line_(line)
{}

namespace {

std::string trim(const std::string& s)
{
    // '\r' counts as blank, so text with Windows line endings leaves no stray character on a
    // value.
    const size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos)
        return "";
    const size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

std::vector<std::string> words(const std::string& s)
{
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

bool toInt(const std::string& w, int& out)
{
    char* end = nullptr;
    // strtol never clears errno, so an old ERANGE would otherwise reject a good number. The
    // INT_MIN/INT_MAX test is needed where long is wider than int.
    errno = 0;
    const long v = std::strtol(w.c_str(), &end, 10);
    if (end == w.c_str() || *end || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    out = int(v);
    return true;
}

bool toDouble(const std::string& w, double& out)
{
    char* end = nullptr;
    out = std::strtod(w.c_str(), &end);
    // The whole word must be consumed: "1.5x" fails. strtod also accepts "inf" and "nan", which is
    // why parseValue tests isfinite as well.
    return end != w.c_str() && !*end;
}

// A quoted text with \" \\ \n escapes, or the bare text.
bool unquote(const std::string& s, std::string& out)
{
    // A lone '"' also lands here and is refused, since it cannot be both the opening and the
    // closing quote.
    if (s.size() < 2 || s.front() != '"') {
        out = s;
        return s.empty() || s.front() != '"';
    }
    if (s.back() != '"')
        return false;
    out.clear();
    for (size_t i = 1; i + 1 < s.size(); ++i) {
        char c = s[i];
        if (c == '\\') {
            // A backslash just before the closing quote has nothing left to escape.
            if (i + 2 >= s.size())
                return false;
            c = s[++i];
            if (c == 'n')
                c = '\n';
            else if (c == 't')
                c = '\t';
            else if (c != '"' && c != '\\')
                return false;
        } else if (c == '"') {
            return false;
        }
        out += c;
    }
    return true;
}

std::string quote(const std::string& s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\', out += c;
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else
            out += c;
    }
    return out + "\"";
}

// An explicit type word wins; otherwise the form of the value decides. "7" becomes an int, "1 2 3"
// doubles, "1 x" text and "int 1 2 3" an int array.
Property parseValue(const std::string& text, int line)
{
    std::string rest = trim(text);
    std::string type;
    {
        const std::vector<std::string> w = words(rest);
        if (!w.empty() && (w[0] == "int" || w[0] == "double" || w[0] == "string")) {
            type = w[0];
            rest = trim(rest.substr(rest.find(w[0]) + w[0].size()));
        }
    }
    const std::vector<std::string> tokens = words(rest);
    if (type == "string" || (type.empty() && !rest.empty() && rest.front() == '"')) {
        std::string s;
        if (!unquote(rest, s))
            throw MetaDataTextError(line, "badly quoted text: " + rest);
        return Property(s);
    }
    if (tokens.empty())
        throw MetaDataTextError(line, "no value after '='");

    std::vector<int> ints;
    std::vector<double> doubles;
    bool allInts = type != "double", allNumbers = true;
    // Both lists are tried for each word, because one fraction turns the whole value into doubles:
    // "1 2.5" gives up on ints but still has both numbers in doubles.
    for (const std::string& t : tokens) {
        int i = 0;
        double d = 0.0;
        if (allInts && toInt(t, i))
            ints.push_back(i);
        else
            allInts = false;
        if (toDouble(t, d) && std::isfinite(d))
            doubles.push_back(d);
        else
            allNumbers = false;
    }
    // Several numbers are an array of doubles unless "int" says otherwise:
    // rig arrays (rotation, position) are doubles even when written whole.
    if (allInts && (type == "int" || ints.size() == 1))
        return Property(ints);
    if (allNumbers && type != "int")
        return Property(doubles);
    if (!type.empty())
        throw MetaDataTextError(line, "'" + rest + "' is not " + (type == "int" ? "a whole number" : "a number"));
    return Property(rest);
}

} // namespace

void applyMetaDataText(const std::string& text, Bundle& bundle)
{
    // Edits go to a copy that is assigned back only after the last line, so a throw midway changes
    // nothing.
    Bundle result = bundle;
    std::istringstream in(text);
    int lineNumber = 0;
    for (std::string raw; std::getline(in, raw);) {
        ++lineNumber;
        const std::string line = trim(raw);
        if (line.empty() || line[0] == '#')
            continue;
        // Only the first '=' splits, so a value may contain more of them.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            const std::vector<std::string> w = words(line);
            if (w.size() == 2 && w[0] == "erase") {
                result.erase(w[1]);
                continue;
            }
            throw MetaDataTextError(lineNumber, "expected 'key = value' or 'erase key': " + line);
        }
        const std::string key = trim(line.substr(0, eq));
        if (key.empty() || words(key).size() != 1)
            throw MetaDataTextError(lineNumber, "a key is one word: " + line);
        result.setData(key, parseValue(line.substr(eq + 1), lineNumber));
    }
    bundle = result;
}

std::string formatMetaData(const Bundle& bundle)
{
    std::string out;
    for (const auto& [key, p] : bundle) {
        out += key + " = ";
        switch (p.type()) {
        case Property::Type::Int:
            out += "int " + p.toString();
            break;
        case Property::Type::Double:
            out += "double " + p.toString();
            break;
        case Property::Type::String:
            // Quoting keeps a text with line breaks on one line, and keeps its leading and
            // trailing blanks from being trimmed on reading.
            out += "string " + quote(p.text());
            break;
        }
        out += '\n';
    }
    return out;
}

} // namespace Ambrel
