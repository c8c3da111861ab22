// The host's script files: JSON listing the nodes of a graph, their inputs
// and each knob's script text.
//
//   {
//     "views": ["main"],
//     "first_frame": 1, "last_frame": 1,
//     "nodes": [
//       {"class": "Read", "name": "Read1", "knobs": {"file": "in.####.exr"}},
//       {"class": "Write", "name": "Write1", "inputs": ["Read1"], "knobs": {"file": "out.####.exr"}}
//     ]
//   }
//
// Knob values are the knobs' own script text; numbers, booleans and arrays of
// them are accepted as a convenience and turned into that text.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Ambrel {

// A fault in a script; the message names the file, the node and the knob
// where they are known.
class ScriptError : public std::runtime_error {
public:
    ScriptError(const std::string& file, const std::string& node, const std::string& knob, const std::string& message);
    const std::string& file() const { return file_; }
    const std::string& node() const { return node_; }
    const std::string& knob() const { return knob_; }

private:
    std::string file_, node_, knob_;
};

struct ScriptNode {
    std::string className;
    std::string name;
    std::vector<std::string> inputs;                        // node names; "" leaves an input unconnected
    std::vector<std::pair<std::string, std::string>> knobs; // name, script text, in file order
};

struct Script {
    std::string path; // where it was read from; names the file in errors
    std::vector<std::string> views{"main"};
    int firstFrame = 1;
    int lastFrame = 1;
    std::vector<ScriptNode> nodes;

    const ScriptNode* find(const std::string& name) const;
};

// Parses script text. Checks the structure, unique node names and that every
// input names a node of the script; classes and knobs are checked when the
// graph is built. Throws ScriptError.
// The frames a script, the command line and Python may name: within
// +/- kMostFrame, so that a frame loop never wraps.
constexpr long long kMostFrame = 1000000000;
// Empty when first..last is such a range, else what is wrong with it.
std::string frameRangeProblem(long long first, long long last);

Script parseScript(const std::string& text, const std::string& path);
Script loadScript(const std::string& path);

std::string formatScript(const Script& script);
// Writes through a temporary file, so a failed save leaves the old file intact.
void saveScript(const std::string& path, const Script& script);

} // namespace Ambrel
