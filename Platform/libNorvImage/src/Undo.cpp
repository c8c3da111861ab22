/*
 * Records knob edits as named undo steps by comparing the knobs' script text before and after a
 * group. The outermost begin takes a snapshot, and the matching end compares it with the live
 * nodes and stores the differences as one step. undo, redo and rollback write stored text back
 * into the knobs through apply. All of them share one state, guarded by its mutex.
 */
#include <Norv/Image/Undo.h>

#include <Norv/Image/Knob.h>
#include <Norv/Image/Node.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace Norv {
namespace Image {

namespace {

// Names the node by serial number instead of pointer, so a step can outlive its node: apply looks
// the serial up again and skips what it does not find.
struct Change {
    std::uint64_t node;
    std::string knob, before, after;
};

struct Step {
    std::string name;
    std::vector<Change> changes;
};

// Script text of every saved knob of one node, by knob name.
using NodeValues = std::map<std::string, std::string>;
using Snapshot = std::map<std::uint64_t, NodeValues>;

struct UndoState {
    // Recursive so that knob code run by apply can call back into Undo on the same thread. The
    // restoring flag then turns begin, end and newStep into no-ops.
    std::recursive_mutex mutex;
    int depth = 0;
    std::string openName, nextName;
    Snapshot before;
    std::vector<Step> undo, redo;
    bool restoring = false;
    // Raised by clear, so that rollback can tell a mark taken before it.
    unsigned long long generation = 1;
};

UndoState& state()
{
    static UndoState s;
    return s;
}

NodeValues valuesOf(const Node& node)
{
    NodeValues v;
    for (Knob* k : node.knobs()) {
        if (!k || k->name().empty() || k->flag(Knob::NO_UNDO))
            continue;
        std::string text;
        if (k->kind() == OBSOLETE_KNOB)
            continue; // setting one writes other knobs
        text = k->toScript(false);
        v[k->name()] = std::move(text);
    }
    return v;
}

Snapshot snapshot()
{
    Snapshot s;
    for (Node* n : Node::liveNodes())
        s[n->serial()] = valuesOf(*n);
    return s;
}

// Walks the nodes alive now, so a node deleted since the snapshot yields no change, and neither
// does a knob that was not in it.
std::vector<Change> diff(const Snapshot& before)
{
    std::vector<Change> out;
    for (Node* n : Node::liveNodes()) {
        auto old = before.find(n->serial());
        if (old == before.end())
            continue; // made inside the group: nothing to restore
        for (auto& [name, text] : valuesOf(*n)) {
            auto was = old->second.find(name);
            if (was != old->second.end() && was->second != text)
                out.push_back({n->serial(), name, was->second, text});
        }
    }
    return out;
}

// Puts one side of the changes back, last change first.
void apply(UndoState& s, const std::vector<Change>& changes, bool old)
{
    s.restoring = true;
    {
        KnobChangeGroup group;
        for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
            Node* n = Node::live(it->node);
            Knob* k = n ? n->knob(it->knob.c_str()) : nullptr;
            if (k)
                k->from_script((old ? it->before : it->after).c_str());
        }
    }
    s.restoring = false;
}

// With keep false the old values are put back and no step is stored. A group without differences
// adds no step and leaves the redo list intact. The depth is left to the caller.
void closeOutermost(UndoState& s, bool keep)
{
    std::vector<Change> changes = diff(s.before);
    if (!keep) {
        apply(s, changes, true);
    } else if (!changes.empty()) {
        s.undo.push_back({s.openName, std::move(changes)});
        s.redo.clear();
    }
    s.before.clear();
    s.openName.clear();
}

} // namespace

void Undo::begin(const std::string& name)
{
    UndoState& s = state();
    std::lock_guard<std::recursive_mutex> g(s.mutex);
    if (s.restoring)
        return;
    // Inner groups only count; their names are dropped and their edits join the outer step.
    if (s.depth++ > 0)
        return;
    s.openName = name.empty() ? s.nextName : name;
    s.nextName.clear();
    s.before = snapshot();
}

void Undo::end()
{
    UndoState& s = state();
    std::lock_guard<std::recursive_mutex> g(s.mutex);
    if (s.restoring || s.depth == 0)
        return;
    if (--s.depth == 0)
        closeOutermost(s, true);
}

// Outside a group this only keeps the name for the next begin that is given an empty one. Inside,
// it closes the edits so far as one step and starts another at the same depth, so pending end
// calls still match.
void Undo::newStep(const std::string& name)
{
    UndoState& s = state();
    std::lock_guard<std::recursive_mutex> g(s.mutex);
    if (s.restoring)
        return;
    if (s.depth == 0) {
        s.nextName = name;
        return;
    }
    closeOutermost(s, true);
    s.openName = name;
    s.before = snapshot();
}

int Undo::depth()
{
    UndoState& s = state();
    std::lock_guard<std::recursive_mutex> g(s.mutex);
    return s.depth;
}

bool Undo::undo()
{
    UndoState& s = state();
    std::lock_guard<std::recursive_mutex> g(s.mutex);
    if (s.depth > 0 || s.undo.empty())
        return false;
    Step step = std::move(s.undo.back());
    s.undo.pop_back();
    apply(s, step.changes, true);
    s.redo.push_back(std::move(step));
    return true;
}

bool Undo::redo()
{
    UndoState& s = state();
    std::lock_guard<std::recursive_mutex> g(s.mutex);
    if (s.depth > 0 || s.redo.empty())
        return false;
    Step step = std::move(s.redo.back());
    s.redo.pop_back();
    // Forwards again: the new values, first change first.
    std::vector<Change> forward(step.changes.rbegin(), step.changes.rend());
    apply(s, forward, false);
    s.undo.push_back(std::move(step));
    return true;
}

bool Undo::undoing()
{
    UndoState& s = state();
    std::lock_guard<std::recursive_mutex> g(s.mutex);
    // True only for calls made from within apply on its own thread; other threads block on the
    // mutex until the restore is over.
    return s.restoring;
}

std::vector<std::string> Undo::steps()
{
    UndoState& s = state();
    std::lock_guard<std::recursive_mutex> g(s.mutex);
    std::vector<std::string> names;
    for (const Step& st : s.undo)
        names.push_back(st.name);
    return names;
}

int Undo::redoCount()
{
    UndoState& s = state();
    std::lock_guard<std::recursive_mutex> g(s.mutex);
    return static_cast<int>(s.redo.size());
}

void Undo::clear()
{
    UndoState& s = state();
    std::lock_guard<std::recursive_mutex> g(s.mutex);
    s.undo.clear();
    s.redo.clear();
    s.before.clear();
    // With the depth at zero, an end still due from an open group does nothing.
    s.depth = 0;
    s.openName.clear();
    s.nextName.clear();
    ++s.generation;
}

Undo::Mark Undo::mark()
{
    UndoState& s = state();
    std::lock_guard<std::recursive_mutex> g(s.mutex);
    return {s.undo.size(), s.generation};
}

// Cancels an open group, then undoes steps until the mark's count is reached: a mark at 2 with 5
// steps stored undoes three. They do not go to the redo list.
void Undo::rollback(const Mark& m)
{
    UndoState& s = state();
    std::lock_guard<std::recursive_mutex> g(s.mutex);
    if (s.depth > 0) {
        closeOutermost(s, false);
        s.depth = 0;
    }
    if (m.generation != s.generation)
        return;
    while (s.undo.size() > m.steps) {
        apply(s, s.undo.back().changes, true);
        s.undo.pop_back();
    }
    s.redo.clear();
}

} // namespace Image
} // namespace Norv
