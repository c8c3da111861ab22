#include "HostScript.h"

#include <Norv/Image/Knob.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/Op.h>

#include "KnobScript.h"
#include "ValueKnob.h"

#include <Norv/Image/HostServices.h>

#include <cctype>
#include <cstdlib>
#include <map>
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
            --depth;
        } else if ((c == ';' || c == '\n') && depth == 0) {
            out.push_back(cur);
            cur.clear();
            continue;
        }
        cur += c;
    }
    out.push_back(cur);
    return out;
}

std::string substitute(std::string cmd, const std::string& value)
{
    for (size_t at = cmd.find("$value"); at != std::string::npos; at = cmd.find("$value", at + value.size()))
        cmd.replace(at, 6, value);
    return cmd;
}

using Variables = std::map<std::string, std::string>;

// $NAME of a variable set before; other $ words stay as they are.
std::string substituteVariables(std::string cmd, const Variables& vars)
{
    for (size_t at = cmd.find('$'); at != std::string::npos; at = cmd.find('$', at + 1)) {
        size_t end = at + 1;
        while (end < cmd.size() && (std::isalnum(static_cast<unsigned char>(cmd[end])) || cmd[end] == '_'))
            ++end;
        auto v = vars.find(cmd.substr(at + 1, end - at - 1));
        if (v == vars.end())
            continue;
        cmd.replace(at, end - at, v->second);
        at += v->second.size() - 1;
    }
    return cmd;
}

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
    default:
        if (n == 0) {
            *error = "division by zero in expression " + text;
            return false;
        }
        out /= n;
    }
    return true;
}

bool expandBrackets(Node& node, std::string& value, std::string* error)
{
    for (size_t open = value.find('['); open != std::string::npos; open = value.find('[', open)) {
        size_t close = value.find(']', open);
        std::string inner = close == std::string::npos ? std::string() : trim(value.substr(open + 1, close - open - 1));
        std::string known;
        int first = 1, last = 1;
        hostServices().frameRange(first, last);
        if (inner == "frame")
            known = formatNumber(hostServices().uiContext().frame());
        else if (inner == "value root.first_frame")
            known = std::to_string(first);
        else if (inner == "value root.last_frame")
            known = std::to_string(last);
        if (!known.empty()) {
            value.replace(open, close - open + 1, known);
            open += known.size();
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

} // namespace

namespace {

enum Status { kDone, kFailed, kCancelled };

Status runCommands(Node& node, const std::string& script, const std::string& value, Variables& vars,
                   std::string* error);

// The braced groups of text, in order ("{a} {b c}" gives "a", "b c").
std::vector<std::string> bracedGroups(const std::string& text)
{
    std::vector<std::string> groups;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '{')
            continue;
        int depth = 0;
        size_t j = i;
        for (; j < text.size(); ++j) {
            if (text[j] == '{')
                ++depth;
            else if (text[j] == '}' && --depth == 0)
                break;
        }
        groups.push_back(text.substr(i + 1, j - i - 1));
        i = j;
    }
    return groups;
}

// if {CONDITION} {BODY}, the condition one of [catch {S}], ![catch {S}],
// [catch {S}] == 0 and [catch {S}] != 0; catch is 1 when S failed or was
// cancelled.
Status runIf(Node& node, const std::string& rest, const std::string& value, Variables& vars, std::string* error)
{
    const std::vector<std::string> groups = bracedGroups(rest);
    if (groups.size() != 2) {
        *error = "if needs a condition and a body";
        return kFailed;
    }
    const std::string condition = trim(groups[0]);
    const size_t at = condition.find("[catch");
    const std::vector<std::string> inner = bracedGroups(at == std::string::npos ? "" : condition.substr(at));
    if (inner.empty()) {
        *error = "unsupported condition: " + condition;
        return kFailed;
    }
    std::string ignored;
    const int caught = runCommands(node, inner[0], value, vars, &ignored) == kDone ? 0 : 1;
    const std::string tail = trim(condition.substr(condition.rfind(']') + 1));
    bool truth = caught != 0;
    if (condition[0] == '!' || tail == "== 0")
        truth = caught == 0;
    else if (!tail.empty() && tail != "!= 0") {
        *error = "unsupported condition: " + condition;
        return kFailed;
    }
    return truth ? runCommands(node, groups[1], value, vars, error) : kDone;
}

Status runCommands(Node& node, const std::string& script, const std::string& value, Variables& vars,
                   std::string* error)
{
    for (const std::string& raw : splitCommands(script)) {
        std::string cmd = trim(substituteVariables(substitute(raw, value), vars));
        if (cmd.empty())
            continue;
        size_t sp = cmd.find_first_of(" \t");
        std::string word = cmd.substr(0, sp);
        std::string rest = sp == std::string::npos ? std::string() : trim(cmd.substr(sp));
        if (word == "knob") {
            if (!runKnob(node, rest, error))
                return kFailed;
        } else if (word == "message") {
            std::vector<ScriptItem> items;
            if (!parseScriptText(rest, items, error) || items.size() != 1 || items[0].list) {
                *error = "message needs one text";
                return kFailed;
            }
            if (Op* op = node.firstOp())
                op->message_f('i', "%s", items[0].word.c_str());
        } else if (word == "set") {
            size_t at = rest.find_first_of(" \t");
            std::string name = rest.substr(0, at), text = at == std::string::npos ? "" : trim(rest.substr(at));
            if (name.empty()) {
                *error = "set needs a name";
                return kFailed;
            }
            if (!expandBrackets(node, text, error))
                return kFailed;
            vars[name] = text;
        } else if (word == "panel") {
            std::vector<ScriptItem> items;
            if (!parseScriptText(rest, items, error) || items.empty() || items[0].list) {
                *error = "panel needs a title";
                return kFailed;
            }
            // Headless the dialog is a question: yes keeps the filled-in values.
            Op* op = node.firstOp();
            if (!op || !op->message_f('?', "%s", items[0].word.c_str()))
                return kCancelled;
        } else if (word == "if") {
            // Variables substituted again inside the branches, once set.
            const Status st = runIf(node, trim(substitute(raw, value)).substr(2), value, vars, error);
            if (st != kDone)
                return st;
        } else {
            *error = "unsupported command: " + word;
            return kFailed;
        }
    }
    return kDone;
}

} // namespace

bool runHostScript(Node& node, const std::string& script, const std::string& value, std::string* error)
{
    std::string dummy;
    if (!error)
        error = &dummy;
    Variables vars;
    // A cancelled panel ends the script there: nothing after it runs, nothing failed.
    return runCommands(node, script, value, vars, error) != kFailed;
}

} // namespace Image
} // namespace Norv
