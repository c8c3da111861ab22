/*
 * Reads knob script text into a tree of words, quoted words and brace lists, and converts numbers
 * and strings to and from the spelling used in that text. The public entry clears the output and
 * starts a recursive reader at depth 0, which calls itself once per opening brace. All depths
 * advance the same text position, so an inner list hands back control just past its closing brace.
 * The first error ends the whole parse.
 */
#include "KnobScript.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace Norv {
namespace Image {

namespace {

constexpr int kMaxDepth = 64; // deeper nesting is no knob text, and would exhaust the stack

// For the text a {b "c d"} the top level gets two items: the word a, and a list holding b and the
// quoted c d. Items read before an error stay in out, so callers must go by the return value.
bool parseItems(const std::string& t, size_t& i, std::vector<ScriptItem>& out, int depth, std::string* error)
{
    bool nested = depth > 0;
    if (depth > kMaxDepth) {
        if (error)
            *error = "braces nested too deeply";
        return false;
    }
    while (i < t.size()) {
        char c = t[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (c == '{') {
            ScriptItem item;
            item.list = true;
            ++i;
            if (!parseItems(t, i, item.items, depth + 1, error))
                return false;
            out.push_back(std::move(item));
        } else if (c == '}') {
            if (!nested) {
                if (error)
                    *error = "unexpected '}'";
                return false;
            }
            ++i;
            return true;
        } else if (c == '"') {
            ScriptItem item;
            // The flag keeps "" as an item with an empty word. A backslash takes the next
            // character literally, so \n inside quotes gives the letter n.
            item.quoted = true;
            ++i;
            bool closed = false;
            while (i < t.size()) {
                char d = t[i++];
                if (d == '\\' && i < t.size()) {
                    item.word += t[i++];
                } else if (d == '"') {
                    closed = true;
                    break;
                } else {
                    item.word += d;
                }
            }
            if (!closed) {
                if (error)
                    *error = "unterminated quote";
                return false;
            }
            out.push_back(std::move(item));
        } else {
            ScriptItem item;
            // The first character is already known to be ordinary, so the word is never empty. A
            // brace or quote ends it without a space: a{b} is a word, then a list.
            while (i < t.size() && !std::isspace(static_cast<unsigned char>(t[i])) && t[i] != '{' && t[i] != '}' &&
                   t[i] != '"')
                item.word += t[i++];
            out.push_back(std::move(item));
        }
    }
    if (nested) {
        if (error)
            *error = "missing '}'";
        return false;
    }
    return true;
}

} // namespace

bool parseScriptText(const std::string& text, std::vector<ScriptItem>& out, std::string* error)
{
    out.clear();
    size_t i = 0;
    return parseItems(text, i, out, 0, error);
}

std::string formatNumber(double v)
{
    // The shortest text that reads back as the same double: 0.3, not 0.29999999999999999.
    char buf[40];
    // 17 significant digits are enough for a double to read back exactly, so they need no check.
    // 0.1 + 0.2 fails at 15 and 16 and prints as 0.30000000000000004.
    for (int digits = 15; digits < 17; ++digits) {
        std::snprintf(buf, sizeof buf, "%.*g", digits, v);
        if (std::strtod(buf, nullptr) == v)
            return buf;
    }
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

bool parseNumber(const std::string& word, double& out)
{
    if (word.empty())
        return false;
    const char* s = word.c_str();
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // reject a good number. On failure out keeps its value.
    errno = 0;
    double v = std::strtod(s, &end);
    if (end == s || *end != '\0' || errno == ERANGE || !std::isfinite(v))
        return false;
    out = v;
    return true;
}

// Escapes just the two characters that are special inside quotes, so parseItems reads the same
// text back.
std::string quoteText(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace Image
} // namespace Norv
