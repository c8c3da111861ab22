/*
 * Runs small command scripts against a node: knob sets a knob or one of its components, ask_values
 * asks the user before setting several, and message shows a text. runHostScript() splits the
 * script, puts the given value in place of $value and sends each command to its handler. The knob
 * and ask_values handlers first expand bracket commands in their arguments, then write through the
 * knobs' text parsers. The first failing command ends the run, and the effects of earlier ones
 * stay.
 */
#include "HostScript.h"

#include <Norv/Image/HostServices.h>
#include <Norv/Image/Iop.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/Op.h>

#include "KnobScript.h"
#include "ValueKnob.h"

#include <cctype>
#include <cstdlib>
#include <vector>

namespace Norv {
namespace Image {

namespace {

std::string trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Splits at ';' outside quotes and brackets.
std::vector<std::string> splitCommands(const std::string& script)
{
    std::vector<std::string> out;
    std::string cur;
    // A newline separates commands too, under the same conditions as a semicolon. Quotes and
    // brackets stay in the pieces because the later parsing needs them.
    int depth = 0;
    bool quoted = false;
    for (size_t i = 0; i < script.size(); ++i) {
        char c = script[i];
        if (quoted) {
            if (c == '\\' && i + 1 < script.size())
                cur += script[i++];
            else if (c == '"')
                quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A closing bracket at depth 0 passes as plain text, so the depth cannot go negative
            // and block later splits.
            --depth;
        } else if ((c == ';' || c == '\n') && depth == 0) {
            out.push_back(cur);
            cur.clear();
            continue;
        }
        cur += c;
    }
    // The last piece needs no separator; runHostScript() skips it when blank.
    out.push_back(cur);
    return out;
}

std::string substitute(std::string cmd, const std::string& value)
{
    // The search resumes behind the inserted text, so a value that itself contains $value is not
    // expanded again, which could otherwise go on for ever.
    for (size_t at = cmd.find("$value"); at != std::string::npos; at = cmd.find("$value", at + value.size()))
        cmd.replace(at, 6, value);
    return cmd;
}

// Turns a suffix into a component index: y, g and h give 1, and the digit 2 gives 2. A partly
// numeric suffix such as 2a, a negative number or an empty suffix gives -1.
int componentIndex(const std::string& sub)
{
    if (sub == "x" || sub == "r" || sub == "w")
        return 0;
    if (sub == "y" || sub == "g" || sub == "h")
        return 1;
    if (sub == "z" || sub == "b")
        return 2;
    char* end = nullptr;
    long n = std::strtol(sub.c_str(), &end, 10);
    return (!sub.empty() && *end == '\0' && n >= 0) ? static_cast<int>(n) : -1;
}

// "[expression KNOB OP NUMBER]" with OP one of + - * /, on KNOB's value.
bool evaluateExpression(Node& node, const std::string& text, double& out, std::string* error)
{
    // Starts at 1, so a sign in front belongs to the name. The first operator found splits the
    // text: with size at 5, "size * -2" gives -10.
    size_t at = text.find_first_of("+-*/", 1);
    std::string name = trim(text.substr(0, at));
    Knob* k = node.knob(name.c_str());
    if (!k) {
        *error = "no knob named " + name + " in expression";
        return false;
    }
    out = k->get_value();
    if (at == std::string::npos)
        return true;
    double n;
    if (!parseNumber(trim(text.substr(at + 1)), n)) {
        *error = "bad number in expression " + text;
        return false;
    }
    switch (text[at]) {
    case '+':
        out += n;
        break;
    case '-':
        out -= n;
        break;
    case '*':
        out *= n;
        break;
    // Only / can get here, as the search admits just four characters.
    default:
        if (n == 0) {
            *error = "division by zero in expression " + text;
            return false;
        }
        out /= n;
    }
    return true;
}

// Rewrites value in place, left to right. With width at 1920, "[expression width / 2]" becomes
// 960. The first ] closes a command, so commands do not nest; a missing ] leaves inner empty and
// ends as unsupported.
bool expandBrackets(Node& node, std::string& value, std::string* error)
{
    for (size_t open = value.find('['); open != std::string::npos; open = value.find('[', open)) {
        size_t close = value.find(']', open);
        std::string inner = close == std::string::npos ? std::string() : trim(value.substr(open + 1, close - open - 1));
        if (inner == "frame" || inner == "first_frame" || inner == "last_frame") {
            double v = hostServices().uiContext().frame();
            if (inner != "frame") {
                // If the node's first operator is not an Iop, both range names keep the current
                // frame.
                auto* iop = dynamic_cast<Iop*>(node.firstOp());
                if (iop) {
                    iop->validate(true);
                    v = inner == "first_frame" ? iop->first_frame() : iop->last_frame();
                }
            }
            std::string text = formatNumber(v);
            value.replace(open, close - open + 1, text);
            // Moves past the replacement so that it is not scanned again.
            open += text.size();
            continue;
        }
        if (inner.compare(0, 11, "expression ") != 0) {
            *error = "unsupported bracket command: " + value.substr(open);
            return false;
        }
        double v;
        if (!evaluateExpression(node, trim(inner.substr(11)), v, error))
            return false;
        std::string text = formatNumber(v);
        value.replace(open, close - open + 1, text);
        open += text.size();
    }
    return true;
}

bool runKnob(Node& node, const std::string& rest, std::string* error)
{
    size_t sp = rest.find_first_of(" \t");
    std::string target = rest.substr(0, sp);
    std::string value = sp == std::string::npos ? std::string() : trim(rest.substr(sp));
    if (!expandBrackets(node, value, error))
        return false;
    std::string sub;
    // "pos.y 8" addresses component 1 of knob pos; without a dot the whole knob takes the value
    // through from_script().
    size_t dot = target.find('.');
    if (dot != std::string::npos) {
        sub = target.substr(dot + 1);
        target = target.substr(0, dot);
    }
    Knob* k = node.knob(target.c_str());
    if (!k) {
        *error = "no knob named " + target;
        return false;
    }
    if (sub.empty()) {
        if (k->from_script(value.c_str()))
            return true;
        *error = "bad value for " + target + ": " + k->lastError();
        return false;
    }
    ValueKnob* v = dynamic_cast<ValueKnob*>(k);
    int comp = componentIndex(sub);
    if (!v || comp < 0 || comp >= v->num_components()) {
        *error = "knob " + target + " has no component " + sub;
        return false;
    }
    if (v->setComponentText(comp, value))
        return true;
    *error = "bad value for " + target + "." + sub + ": " + v->lastError();
    return false;
}

// "ask_values TITLE KNOB V0 V1 ...": asks the user to accept the values under the
// title; accepted, KNOB.0, KNOB.1, ... take them and the next component 1. A
// value may carry its field's label as {LABEL VALUE}; the question shows it.
bool runAskValues(Node& node, std::string rest, std::string* error)
{
    if (!expandBrackets(node, rest, error))
        return false;
    std::vector<ScriptItem> items;
    if (!parseScriptText(rest, items, error) || items.size() < 2 || items[0].list || items[1].list) {
        *error = "ask_values needs a title, a knob and its values";
        return false;
    }
    auto* k = dynamic_cast<ValueKnob*>(node.knob(items[1].word.c_str()));
    const int n = static_cast<int>(items.size()) - 2;
    // One component beyond the values is needed for the flag set at the end.
    if (!k || k->num_components() < n + 1) {
        *error = "ask_values needs a knob of " + std::to_string(n + 1) + " numbers, not " + items[1].word;
        return false;
    }
    std::vector<std::string> values;
    std::string fields;
    for (int i = 0; i < n; ++i) {
        const ScriptItem& item = items[i + 2];
        // For a title Resize, knob size and values {w 640} {h 480}, the question reads "Resize (w
        // 640, h 480)"; accepted, size.0 takes 640, size.1 takes 480 and size.2 takes 1.
        const bool labelled = item.list && item.items.size() == 2 && !item.items[0].list && !item.items[1].list;
        if (item.list && !labelled) {
            *error = "bad value in ask_values: a list other than {label value}";
            return false;
        }
        values.push_back(labelled ? item.items[1].word : item.word);
        if (labelled)
            fields += (fields.empty() ? "" : ", ") + item.items[0].word + " " + values.back();
    }
    Op* op = node.firstOp();
    const std::string question = fields.empty() ? items[0].word : items[0].word + " (" + fields + ")";
    // Declining, or having no operator to ask with, leaves the knob untouched and still lets the
    // script go on.
    if (!op || op->message_f('?', "%s", question.c_str()) == 0)
        return true; // cancelled
    for (int i = 0; i < n; ++i)
        if (!k->setComponentText(i, values[i])) {
            *error = "bad value in ask_values: " + values[i];
            return false;
        }
    return k->setComponentText(n, "1");
}

} // namespace

bool runHostScript(Node& node, const std::string& script, const std::string& value, std::string* error)
{
    // The handlers write through error without checking it, so it must point at something.
    std::string dummy;
    if (!error)
        error = &dummy;
    // Splitting before substitution keeps a semicolon or newline inside value from starting
    // another command.
    for (const std::string& raw : splitCommands(script)) {
        std::string cmd = trim(substitute(raw, value));
        if (cmd.empty())
            continue;
        size_t sp = cmd.find_first_of(" \t");
        std::string word = cmd.substr(0, sp);
        std::string rest = sp == std::string::npos ? std::string() : trim(cmd.substr(sp));
        if (word == "knob") {
            if (!runKnob(node, rest, error))
                return false;
        } else if (word == "ask_values") {
            if (!runAskValues(node, rest, error))
                return false;
        } else if (word == "message") {
            std::vector<ScriptItem> items;
            if (!parseScriptText(rest, items, error) || items.size() != 1 || items[0].list) {
                *error = "message needs one text";
                return false;
            }
            // A node without an operator drops the message, though its text has been checked all
            // the same.
            if (Op* op = node.firstOp())
                op->message_f('i', "%s", items[0].word.c_str());
        } else {
            *error = "unsupported command: " + word;
            return false;
        }
    }
    return true;
}

} // namespace Image
} // namespace Norv
