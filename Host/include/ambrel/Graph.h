// The host's node graph, built from a script and saved back to one.
#pragma once

#include "ambrel/Script.h"

#include <Norv/Image/Node.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace Ambrel {

class Graph {
public:
    Graph() = default;
    ~Graph();
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;

    // Makes every node (classes must be registered), loads its knobs through
    // from_script and connects the inputs; sets the script's views. Throws
    // ScriptError naming the file, the node and the knob. A knob name that the
    // class does not have is a warning (warnings()), not a failure; its text
    // is kept and saved back, so that saving loses nothing.
    static std::unique_ptr<Graph> fromScript(const Script& script);

    // A graph without nodes, views ["main"], frames 1 to 1 (Python sessions).
    static std::unique_ptr<Graph> empty();

    // A new node of a registered class; an empty name gives CLASS1, CLASS2, ...
    // Throws std::runtime_error for an unknown class or a name in use.
    Norv::Image::Node* createNode(const std::string& className, const std::string& name = "");
    // Removes every node after the first `count` (what a failed script made).
    void truncate(size_t count);
    void setFrameRange(int first, int last)
    {
        firstFrame_ = first;
        lastFrame_ = last;
    }

    // Nodes with every knob's current script text (custom knobs only when
    // they are not at their default; obsolete names never).
    Script toScript() const;

    Norv::Image::Node* find(const std::string& name) const;
    const std::vector<std::unique_ptr<Norv::Image::Node>>& nodes() const { return nodes_; }
    const std::vector<std::string>& warnings() const { return warnings_; }
    const std::string& path() const { return path_; }
    // The script's views, with those operators created since it was loaded.
    std::vector<std::string> views() const;
    int firstFrame() const { return firstFrame_; }
    int lastFrame() const { return lastFrame_; }

private:
    std::string path_;
    int firstFrame_ = 1, lastFrame_ = 1;
    std::vector<std::unique_ptr<Norv::Image::Node>> nodes_;
    // Per node (same order): knobs of the script that the class does not have.
    std::vector<std::vector<std::pair<std::string, std::string>>> unknownKnobs_;
    std::vector<std::string> warnings_;
    // Look-ups that keep large graphs linear: nodes by name, and per class the
    // number below which every default name is taken.
    std::unordered_map<std::string, Norv::Image::Node*> byName_;
    std::unordered_map<std::string, int> nextNumber_;
    void add(std::unique_ptr<Norv::Image::Node> node, std::vector<std::pair<std::string, std::string>> unknown);
};

} // namespace Ambrel
