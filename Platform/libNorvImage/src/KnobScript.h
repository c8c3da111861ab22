#pragma once
// Tokens and nested lists of knob script text: words, "quoted words" and
// { } lists.
#include <string>
#include <vector>

namespace Norv {
namespace Image {

struct ScriptItem {
    bool list = false;
    bool quoted = false;
    std::string word;
    std::vector<ScriptItem> items;
};

// False with *error set on unbalanced braces or quotes.
bool parseScriptText(const std::string& text, std::vector<ScriptItem>& out, std::string* error);
std::string formatNumber(double v); // shortest text that reads back exactly
// Whole-word number; false when the word is not one.
bool parseNumber(const std::string& word, double& out);
std::string quoteText(const std::string& text);
// An item written back as script text.
std::string scriptItemText(const ScriptItem& item);

} // namespace Image
} // namespace Norv
