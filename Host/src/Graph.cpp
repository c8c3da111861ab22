#include "ambrel/Graph.h"

#include <Norv/Image/Description.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/Op.h>
#include <Norv/Image/OutputContext.h>

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

namespace Ambrel {

using Norv::Image::Node;

namespace {

// Downstream nodes before their inputs when the script has no loop, else
// file order.
std::vector<size_t> linkOrder(const Script& script)
{
    const size_t n = script.nodes.size();
    std::unordered_map<std::string, size_t> index;
    for (size_t i = 0; i < n; ++i)
        index.emplace(script.nodes[i].name, i);
    std::vector<size_t> users(n, 0); // links from each node to nodes downstream
    for (const ScriptNode& sn : script.nodes)
        for (const std::string& in : sn.inputs)
            if (auto it = index.find(in); it != index.end())
                ++users[it->second];
    std::vector<size_t> order, ready;
    for (size_t i = 0; i < n; ++i)
        if (users[i] == 0)
            ready.push_back(i);
    while (!ready.empty()) {
        const size_t i = ready.back();
        ready.pop_back();
        order.push_back(i);
        for (const std::string& in : script.nodes[i].inputs)
            if (auto it = index.find(in); it != index.end() && --users[it->second] == 0)
                ready.push_back(it->second);
    }
    if (order.size() == n)
        return order;
    order.resize(n);
    for (size_t i = 0; i < n; ++i)
        order[i] = i;
    return order;
}

// A knob's text as a refusal shows it: a long one (a table of many rows) is
// cut after its first 80 bytes, on a character boundary, so that the reason
// after it stays in sight; empty when the text is short enough to show whole.
std::string cutValue(const std::string& text, size_t shown = 80)
{
    if (text.size() <= shown + 40)
        return std::string();
    size_t cut = shown;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut) + "...";
}

} // namespace

void Graph::add(std::unique_ptr<Node> node, std::vector<std::pair<std::string, std::string>> unknown)
{
    byName_[node->name()] = node.get();
    nodes_.push_back(std::move(node));
    unknownKnobs_.push_back(std::move(unknown));
}

std::unique_ptr<Graph> Graph::fromScript(const Script& script)
{
    auto g = std::make_unique<Graph>();
    g->path_ = script.path;
    g->firstFrame_ = script.firstFrame;
    g->lastFrame_ = script.lastFrame;
    Norv::Image::OutputContext::setViews(script.views);

    for (const ScriptNode& sn : script.nodes) {
        if (!Norv::Image::Description::find(sn.className.c_str()))
            throw ScriptError(script.path, sn.name, "", "unknown class '" + sn.className + "'");
        std::unique_ptr<Node> node;
        try {
            node = std::make_unique<Node>(sn.className.c_str(), sn.name.c_str());
        } catch (const std::exception& e) {
            throw ScriptError(script.path, sn.name, "", "cannot create a '" + sn.className + "': " + e.what());
        }
        std::vector<std::pair<std::string, std::string>> unknown;
        node->setLoading(true); // until its knobs are read; again while its inputs are connected
        for (const auto& [knobName, text] : sn.knobs) {
            std::string why;
            const bool known = node->knob(knobName.c_str()) != nullptr;
            bool loaded = false;
            try {
                loaded = node->loadKnob(knobName.c_str(), text.c_str(), &why);
            } catch (const std::exception& e) {
                why = e.what();
            }
            if (loaded)
                continue;
            if (!known) {
                g->warnings_.push_back(
                    ScriptError(script.path, sn.name, knobName,
                                "no such knob; the value has no effect here but is kept and saved back")
                        .what());
                unknown.emplace_back(knobName, text);
                continue;
            }
            // The library's reason starts with what the message says already.
            const std::string repeated = "Bad value for knob " + knobName;
            if (why.rfind(repeated, 0) == 0)
                why = why.substr(repeated.size());
            if (why.rfind(": ", 0) == 0)
                why = why.substr(2);
            const std::string cut = cutValue(text);
            std::string shown = "\"" + text + "\"";
            if (!cut.empty()) {
                shown = "\"" + cut + "\" (" + std::to_string(text.size()) + " bytes)";
                // A reason that quotes the text again quotes it cut too.
                for (size_t at = why.find(text); at != std::string::npos; at = why.find(text, at + cut.size()))
                    why.replace(at, text.size(), cut);
            }
            // A reason may quote a long part of the text (a line of it) instead.
            if (const std::string cutReason = cutValue(why, 200); !cutReason.empty())
                why = cutReason;
            throw ScriptError(script.path, sn.name, knobName,
                              "bad value " + shown + (why.empty() ? std::string() : ": " + why));
        }
        node->setLoading(false);
        g->add(std::move(node), std::move(unknown));
    }

    // Linking checks for loops by walking up from the new input; linking the
    // downstream nodes first keeps every such walk short, so a long chain loads
    // in linear time. A script with a loop is linked in file order, which names
    // the input that closes it.
    std::vector<size_t> order = linkOrder(script);
    for (size_t i : order) {
        const ScriptNode& sn = script.nodes[i];
        Node& node = *g->nodes_[i];
        // The loaded knobs reach the operator's own fields only when it next
        // looks at its knobs (numKnobs does), and its input count may follow
        // them (a six-face cube map takes six inputs).
        if (node.firstOp())
            node.firstOp()->numKnobs();
        const int most = node.firstOp() ? node.firstOp()->maximum_inputs() : 0;
        // The operators hear of these connections as the load's own, not a user's.
        struct Loading {
            Node& node;
            explicit Loading(Node& n) : node(n) { node.setLoading(true); }
            ~Loading() { node.setLoading(false); }
        } loading(node);
        for (size_t n = 0; n < sn.inputs.size(); ++n) {
            if (sn.inputs[n].empty())
                continue;
            if (int(n) >= most)
                throw ScriptError(script.path, sn.name, "",
                                  "input " + std::to_string(n + 1) + " ('" + sn.inputs[n] + "'): a '" + sn.className +
                                      "' takes " + std::to_string(most) + " input" + (most == 1 ? "" : "s"));
            if (!node.setInput(int(n), g->find(sn.inputs[n])))
                throw ScriptError(script.path, sn.name, "", "input '" + sn.inputs[n] + "' would make a loop");
        }
        if (!sn.inputs.empty())
            node.inputsChanged();
    }
    return g;
}

std::unique_ptr<Graph> Graph::empty()
{
    Script s;
    return fromScript(s);
}

Node* Graph::createNode(const std::string& className, const std::string& name)
{
    if (!Norv::Image::Description::find(className.c_str()))
        throw std::runtime_error("unknown class '" + className + "'");
    std::string chosen = name;
    int& next = nextNumber_[className];
    for (int i = std::max(next, 1); chosen.empty(); ++i)
        if (!find(className + std::to_string(i))) {
            chosen = className + std::to_string(i);
            next = i + 1;
        }
    if (find(chosen))
        throw std::runtime_error("a node named '" + chosen + "' exists already");
    add(std::make_unique<Node>(className.c_str(), chosen.c_str()), {});
    return nodes_.back().get();
}

void Graph::truncate(size_t count)
{
    if (count >= nodes_.size())
        return;
    // Links into the nodes that go are cut first, from every node.
    for (auto& node : nodes_)
        for (int n = 0, inputs = node->inputCount(); n < inputs; ++n) {
            const Node* in = node->input(n);
            for (size_t i = count; in && i < nodes_.size(); ++i)
                if (nodes_[i].get() == in)
                    node->setInput(n, nullptr);
        }
    // Default names of the nodes that go may be given again.
    nextNumber_.clear();
    while (nodes_.size() > count) {
        byName_.erase(nodes_.back()->name());
        nodes_.pop_back();
        unknownKnobs_.pop_back();
    }
}

Graph::~Graph()
{
    // Nodes point at their inputs: cut the links, then go downstream first.
    for (auto& node : nodes_)
        for (int n = 0, count = node->inputCount(); n < count; ++n)
            node->setInput(n, nullptr);
    while (!nodes_.empty())
        nodes_.pop_back();
}

Script Graph::toScript() const
{
    Script s;
    s.path = path_;
    s.views = views();
    s.firstFrame = firstFrame_;
    s.lastFrame = lastFrame_;
    for (size_t i = 0; i < nodes_.size(); ++i) {
        const auto& node = nodes_[i];
        ScriptNode sn;
        sn.className = node->Class();
        sn.name = node->name();
        for (int n = 0, count = node->inputCount(); n < count; ++n) {
            const Node* in = node->input(n);
            sn.inputs.push_back(in ? in->name() : "");
        }
        while (!sn.inputs.empty() && sn.inputs.back().empty())
            sn.inputs.pop_back();
        for (const Node::KnobText& k : node->saveKnobs())
            sn.knobs.emplace_back(k.name, k.text);
        sn.knobs.insert(sn.knobs.end(), unknownKnobs_[i].begin(), unknownKnobs_[i].end());
        s.nodes.push_back(std::move(sn));
    }
    return s;
}

std::vector<std::string> Graph::views() const
{
    std::vector<std::string> v = Norv::Image::OutputContext::views();
    return v.empty() ? std::vector<std::string>{"main"} : v;
}

Node* Graph::find(const std::string& name) const
{
    auto it = byName_.find(name);
    return it != byName_.end() && it->second->name() == name ? it->second : nullptr;
}

} // namespace Ambrel
