/*
 * Reads node scripts from JSON text into Script values and writes them back. loadScript vets the
 * file and hands its text to parseScript, which builds the JSON tree through RefuseRepeatedKeys,
 * checks the fields and has parseNode turn each list entry into a ScriptNode. Knob values all
 * become text on the way in. saveScript sends the text from formatScript to stdout, straight to a
 * device, or to a temporary file renamed over the target. Problems found are thrown as ScriptError
 * with file, node and knob; frameRangeProblem returns its text instead.
 */
#include "ambrel/Script.h"

#include "FileTarget.h"
#include "ambrel/ImageFile.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace Ambrel {

using Json = nlohmann::ordered_json;

namespace {

// Empty parts are left out: file a.json and node Blur1 without a knob give a.json: node 'Blur1':
// and the message.
std::string composeMessage(const std::string& file, const std::string& node, const std::string& knob,
                           const std::string& message)
{
    std::string s = file.empty() ? std::string("script") : file;
    if (!node.empty())
        s += ": node '" + node + "'";
    if (!knob.empty())
        s += ": knob '" + knob + "'";
    return s + ": " + message;
}

// Line and column (from 1) of a byte offset, for parse errors people can find.
std::pair<int, int> lineAndColumn(const std::string& text, size_t offset)
{
    int line = 1, column = 1;
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return {line, column};
}

// Lists may nest (a curve inside a colour), but not without end: the
// conversion recurses.
constexpr int kMaxKnobListDepth = 8;

// Flattens a JSON value to one text: [1, [2, 3]] becomes {1 {2 3}}. Null and objects are refused
// at any level. The file, node and knob only name the place in an error.
std::string knobText(const Json& value, const std::string& file, const std::string& node, const std::string& knob,
                     int depth = 0)
{
    switch (value.type()) {
    case Json::value_t::string:
        return value.get<std::string>();
    case Json::value_t::boolean:
        return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        return value.dump();
    case Json::value_t::array: {
        // The outermost list has depth 0, so eight lists may sit inside one another and the ninth,
        // at depth 8, is refused.
        if (depth >= kMaxKnobListDepth)
            throw ScriptError(file, node, knob, "lists nested too deeply");
        std::string s = "{";
        for (const Json& e : value) {
            if (s.size() > 1)
                s += ' ';
            s += knobText(e, file, node, knob, depth + 1);
        }
        return s + "}";
    }
    default:
        throw ScriptError(file, node, knob, "a knob value must be text, a number, a boolean or a list of them");
    }
}

std::string stringField(const Json& obj, const char* key, const std::string& file, const std::string& node,
                        bool required)
{
    auto it = obj.find(key);
    if (it == obj.end()) {
        if (required)
            throw ScriptError(file, node, "", std::string("missing \"") + key + "\"");
        return "";
    }
    if (!it->is_string())
        throw ScriptError(file, node, "", std::string("\"") + key + "\" must be text");
    return it->get<std::string>();
}

// The fallback serves only an absent key; null and 24.0, which is parsed as a floating number, are
// refused. Whole numbers are parsed as unsigned unless negative, hence the two range tests.
int intField(const Json& obj, const char* key, int fallback, const std::string& file)
{
    auto it = obj.find(key);
    if (it == obj.end())
        return fallback;
    // Checked before narrowing: a frame beyond int would come back as another frame.
    const bool inRange = it->is_number_unsigned() ? it->get<std::uint64_t>() <= std::uint64_t(kMostFrame)
                                                  : it->is_number_integer() && it->get<std::int64_t>() >= -kMostFrame &&
                                                        it->get<std::int64_t>() <= kMostFrame;
    if (!inRange)
        throw ScriptError(file, "", "",
                          std::string("\"") + key + "\" must be a whole number from -" + std::to_string(kMostFrame) +
                              " to " + std::to_string(kMostFrame));
    return it->get<int>();
}

// Names and knob text go on as C strings: a NUL would cut them short.
void refuseNul(const std::string& text, const std::string& file, const std::string& node, const std::string& knob,
               const char* what)
{
    if (text.find('\0') != std::string::npos)
        throw ScriptError(file, node, knob, std::string(what) + " holds a NUL character");
}

ScriptNode parseNode(const Json& j, size_t index, const std::string& file)
{
    if (!j.is_object())
        throw ScriptError(file, "", "", "node " + std::to_string(index + 1) + " is not an object");
    ScriptNode n;
    n.name = stringField(j, "name", file, "#" + std::to_string(index + 1), true);
    // An empty name must not get through: in an input list an empty text stands for an unconnected
    // input, so nothing could refer to such a node.
    if (n.name.empty())
        throw ScriptError(file, "#" + std::to_string(index + 1), "", "empty node name");
    n.className = stringField(j, "class", file, n.name, true);
    if (auto it = j.find("inputs"); it != j.end()) {
        if (!it->is_array())
            throw ScriptError(file, n.name, "", "\"inputs\" must be a list of node names");
        // A null is kept as an empty text rather than skipped, so that later inputs keep their
        // places: in ["A", null, "B"], B stays the third input.
        for (const Json& in : *it) {
            if (in.is_null())
                n.inputs.emplace_back();
            else if (in.is_string())
                n.inputs.push_back(in.get<std::string>());
            else
                throw ScriptError(file, n.name, "", "an input must be a node name or null");
        }
    }
    if (auto it = j.find("knobs"); it != j.end()) {
        if (!it->is_object())
            throw ScriptError(file, n.name, "", "\"knobs\" must be an object of knob names and values");
        for (auto k = it->begin(); k != it->end(); ++k)
            n.knobs.emplace_back(k.key(), knobText(k.value(), file, n.name, k.key()));
    }
    // The name is reported by position here, since a NUL inside it would also cut the error text
    // short. For the same reason a bad knob name is left out of its message.
    refuseNul(n.name, file, "#" + std::to_string(index + 1), "", "the node name");
    refuseNul(n.className, file, n.name, "", "the class name");
    for (const std::string& in : n.inputs)
        refuseNul(in, file, n.name, "", "an input name");
    for (const auto& [knob, text] : n.knobs) {
        refuseNul(knob, file, n.name, "", "a knob name");
        refuseNul(text, file, n.name, knob, "the value");
    }
    for (auto k = j.begin(); k != j.end(); ++k)
        if (k.key() != "name" && k.key() != "class" && k.key() != "inputs" && k.key() != "knobs")
            throw ScriptError(file, n.name, "", "unknown field \"" + k.key() + "\"");
    return n;
}

// The library's own reader, but refusing two equal keys in one object,
// which JSON would otherwise resolve silently by keeping the last.
class RefuseRepeatedKeys {
public:
    // The tree is built in root through a reference, so root must outlive this reader. The true
    // makes the DOM builder throw on a parse error instead of only returning false.
    RefuseRepeatedKeys(Json& root, const std::string& path) : dom_(root, true), path_(path) {}
    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
    bool string(Json::string_t& v) { return dom_.string(v); }
    bool binary(Json::binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n)
    {
        // One set of keys per open object, innermost last, so {"a": {"a": 1}} passes and {"a": 1,
        // "a": 2} does not. Arrays need no entry, since keys arrive only inside objects.
        keys_.emplace_back();
        return dom_.start_object(n);
    }
    bool key(Json::string_t& k)
    {
        // ScriptError is no Json::exception, so it passes the handler in parseScript and keeps its
        // own message.
        if (!keys_.back().insert(k).second)
            throw ScriptError(path_, "", "", "the key \"" + k + "\" is given twice in one object");
        return dom_.key(k);
    }
    bool end_object()
    {
        keys_.pop_back();
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return dom_.start_array(n); }
    bool end_array() { return dom_.end_array(); }
    // A syntax error, or a number too large for a double ("1e999"): where it is, then thrown.
    template <class Exception> bool parse_error(std::size_t position, const std::string& token, const Exception& e)
    {
        // Must be stored before the forwarding call, which throws and does not return here.
        errorAt_ = position;
        return dom_.parse_error(position, token, e);
    }
    std::size_t errorAt() const { return errorAt_; }

private:
    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    std::string path_;
    std::vector<std::set<std::string>> keys_;
    std::size_t errorAt_ = 0;
};

} // namespace

ScriptError::ScriptError(const std::string& file, const std::string& node, const std::string& knob,
                         const std::string& message)
    : std::runtime_error(composeMessage(file, node, knob, message)), file_(file), node_(node), knob_(knob)
{}

// Returns an empty string when the range is fine. The arguments are wider than int so that an
// oversized frame can be caught before it is narrowed. Limits are tested before order.
std::string frameRangeProblem(long long first, long long last)
{
    for (long long f : {first, last})
        if (f < -kMostFrame || f > kMostFrame)
            return "frame " + std::to_string(f) + " is outside the frames from -" + std::to_string(kMostFrame) +
                   " to " + std::to_string(kMostFrame);
    if (last < first)
        return "the frame range ends before it starts";
    return "";
}

// The pointer leads into the nodes list, so it holds only while the script lives and that list is
// left unchanged.
const ScriptNode* Script::find(const std::string& name) const
{
    for (const ScriptNode& n : nodes)
        if (n.name == name)
            return &n;
    return nullptr;
}

// The first problem found is thrown, so a caller gets either a complete script or none. The path
// is only stored and put into messages; nothing is opened here.
Script parseScript(const std::string& text, const std::string& path)
{
    Json root;
    RefuseRepeatedKeys sax(root, path);
    try {
        Json::sax_parse(text, &sax);
    } catch (const Json::exception& e) {
        const std::size_t at = sax.errorAt();
        auto [line, column] = lineAndColumn(text, at > 0 ? at - 1 : 0);
        std::string what = e.what();
        // nlohmann's text starts with its own error id; keep the readable part.
        if (auto p = what.find("syntax error"); p != std::string::npos)
            what = what.substr(p);
        else if (auto id = what.find("] "); what.rfind("[json.exception.", 0) == 0 && id != std::string::npos)
            what = what.substr(id + 2);
        throw ScriptError(path, "", "",
                          "not a valid script at line " + std::to_string(line) + ", column " + std::to_string(column) +
                              ": " + what);
    }
    if (!root.is_object())
        throw ScriptError(path, "", "", "a script is a JSON object with a \"nodes\" list");

    Script s;
    s.path = path;
    if (auto it = root.find("views"); it != root.end()) {
        if (!it->is_array() || it->empty())
            throw ScriptError(path, "", "", "\"views\" must be a list of view names");
        // Names given by the script replace any that a new Script starts with; without "views"
        // those stay.
        s.views.clear();
        for (const Json& v : *it) {
            if (!v.is_string())
                throw ScriptError(path, "", "", "a view name must be text");
            if (v.get<std::string>().find_first_not_of(" \t\r\n") == std::string::npos)
                throw ScriptError(path, "", "", "a view name must not be empty or blank");
            refuseNul(v.get<std::string>(), path, "", "", "a view name");
            if (std::find(s.views.begin(), s.views.end(), v.get<std::string>()) != s.views.end())
                throw ScriptError(path, "", "", "view '" + v.get<std::string>() + "' is listed twice");
            s.views.push_back(v.get<std::string>());
        }
    }
    s.firstFrame = intField(root, "first_frame", 1, path);
    // A script with only first_frame 10 covers the single frame 10; with neither field it covers
    // frame 1. A last_frame of 0 alone is refused, since it lies before the default first frame.
    s.lastFrame = intField(root, "last_frame", s.firstFrame, path);
    if (s.lastFrame < s.firstFrame)
        throw ScriptError(path, "", "", "\"last_frame\" is before \"first_frame\"");

    auto nodes = root.find("nodes");
    if (nodes == root.end() || !nodes->is_array())
        throw ScriptError(path, "", "", "missing the \"nodes\" list");
    std::set<std::string> names;
    for (size_t i = 0; i < nodes->size(); ++i) {
        ScriptNode n = parseNode((*nodes)[i], i, path);
        if (!names.insert(n.name).second)
            throw ScriptError(path, n.name, "", "a second node has this name");
        s.nodes.push_back(std::move(n));
    }
    // Runs after the whole list is read, so an input may name a node that comes later. Empty
    // inputs are unconnected and need no match.
    for (const ScriptNode& n : s.nodes)
        for (const std::string& in : n.inputs)
            if (!in.empty() && !names.count(in))
                throw ScriptError(path, n.name, "", "input '" + in + "' names no node of the script");
    for (auto k = root.begin(); k != root.end(); ++k)
        if (k.key() != "views" && k.key() != "first_frame" && k.key() != "last_frame" && k.key() != "nodes")
            throw ScriptError(path, "", "", "unknown field \"" + k.key() + "\"");
    return s;
}

// Far beyond any script written by hand or saved (100,000 nodes take tens
// of megabytes); a larger file is not read into memory.
constexpr long long kMostScriptBytes = 1LL << 30;

// Type and size are checked with stat before the file is opened, as opening a pipe that has no
// writer would block.
Script loadScript(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw ScriptError(path, "", "", "cannot open the script");
    if (S_ISDIR(st.st_mode))
        throw ScriptError(path, "", "", "is a folder, not a script");
    if (!S_ISREG(st.st_mode))
        throw ScriptError(path, "", "", "is not a regular file (a device, pipe or socket), not a script");
    if (st.st_size > kMostScriptBytes)
        throw ScriptError(path, "", "",
                          "is " + std::to_string(st.st_size) + " bytes long, more than the " +
                              std::to_string(kMostScriptBytes) + " a script may have");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw ScriptError(path, "", "", "cannot open the script");
    std::ostringstream text;
    text << in.rdbuf();
    return parseScript(text.str(), path);
}

// Every knob value is written as a JSON string: a list read as [1, 2] is saved as "{1 2}", which
// reads back as the same text.
std::string formatScript(const Script& s)
{
    Json root;
    root["views"] = s.views;
    root["first_frame"] = s.firstFrame;
    root["last_frame"] = s.lastFrame;
    Json nodes = Json::array();
    for (const ScriptNode& n : s.nodes) {
        Json j;
        j["class"] = n.className;
        j["name"] = n.name;
        if (!n.inputs.empty()) {
            Json inputs = Json::array();
            for (const std::string& in : n.inputs)
                inputs.push_back(in.empty() ? Json() : Json(in));
            j["inputs"] = inputs;
        }
        if (!n.knobs.empty()) {
            Json knobs = Json::object();
            for (const auto& [name, text] : n.knobs)
                knobs[name] = text;
            j["knobs"] = knobs;
        }
        nodes.push_back(j);
    }
    root["nodes"] = nodes;
    // Text stays UTF-8 rather than being escaped to ASCII. With the replace handler a byte that is
    // not valid UTF-8 becomes the replacement character; the default handler would throw and
    // nothing would be saved.
    return root.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

namespace {

// The reason a write of the script failed, from errno as the failed call left it.
std::string cannotWrite(const std::string& target, int error)
{
    // A missing folder is reported ahead of errno's own text. With error 0 no reason is known, and
    // the message stays general.
    const std::string folder = folderOf(target);
    struct stat st {};
    if (!folder.empty() && (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
        return "cannot write the script: folder " + folder.substr(0, folder.size() - 1) + " does not exist";
    return error ? "cannot write the script: " + std::string(std::strerror(error)) : "cannot write the script";
}

} // namespace

void saveScript(const std::string& path, const Script& script)
{
    const std::string text = formatScript(script);
    if (path == "-") {
        // fwrite may only fill a buffer; fflush brings out a failure such as a full disk behind a
        // redirected stdout.
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
            throw ScriptError(path, "", "", "cannot write the script");
        return;
    }
    // A link keeps pointing at the saved file; a device or pipe gets the text
    // itself instead of being replaced by a plain file.
    const FileTarget target = resolveFileTarget(path);
    if (target.folder)
        throw ScriptError(path, "", "", "cannot write the script: it is a folder");
    if (target.linkLoop)
        throw ScriptError(path, "", "", "cannot write the script: its symbolic links make a loop");
    if (target.exists && !target.regular) {
        // Cleared so that an errno left by earlier work is not reported as the cause, should the
        // stream fail without setting one.
        errno = 0;
        std::ofstream out(target.path, std::ios::binary);
        out << text;
        if (!out.flush())
            throw ScriptError(path, "", "", cannotWrite(target.path, errno));
        return;
    }
    // The temporary sits in the target's own folder, so the rename stays within one file system
    // and replaces the old script in one step. Until then the old script is intact.
    const std::string temporary = target.path + ".saving";
    UnfinishedFile unfinished(temporary);
    {
        errno = 0;
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) {
            // Copied first, because remove may overwrite errno.
            const int error = errno;
            std::remove(temporary.c_str());
            throw ScriptError(path, "", "", cannotWrite(target.path, error));
        }
    }
    if (std::rename(temporary.c_str(), target.path.c_str()) != 0) {
        const int error = errno;
        std::remove(temporary.c_str());
        throw ScriptError(path, "", "", cannotWrite(target.path, error));
    }
}

} // namespace Ambrel
