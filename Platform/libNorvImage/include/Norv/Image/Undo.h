#pragma once
// Undo groups: the knob values of every live node are noted when the
// outermost group begins; when it ends, the knobs whose script text moved
// become one undo step. undo() puts a step's old values back in one go,
// redo() its new ones. Groups nest; only the outermost records.
//
// Knob::add_to_undo() / stop_add_to_undo() and Knob::new_undo(name) use
// these. Knobs flagged NO_UNDO are left out.
#include <cstddef>
#include <string>
#include <vector>

namespace Norv {
namespace Image {

class Undo {
public:
    static void begin(const std::string& name = std::string());
    // Closes a group; a stray end (no group open) does nothing.
    static void end();
    // Ends the open group and begins a new one named name (same depth); with
    // no group open, only names the next one.
    static void newStep(const std::string& name);
    static int depth();

    static bool undo(); // false when there is nothing to undo
    static bool redo();
    static bool undoing(); // true while undo() or redo() restores values

    static std::vector<std::string> steps(); // undo steps, oldest first
    static int redoCount();
    static void clear(); // forgets every step and closes open groups

    // Everything after a mark can be taken back as if it never happened
    // (a failed script): open groups are closed with their old values put
    // back, and the steps recorded since are undone and dropped.
    // The redo steps are dropped, as by any new change.
    struct Mark {
        std::size_t steps = 0;
        unsigned long long generation = 0;
    };
    static Mark mark();
    static void rollback(const Mark& m);
};

// Opens a group for its lifetime.
class UndoGroup {
public:
    explicit UndoGroup(const std::string& name) { Undo::begin(name); }
    ~UndoGroup() { Undo::end(); }
    UndoGroup(const UndoGroup&) = delete;
    UndoGroup& operator=(const UndoGroup&) = delete;
};

} // namespace Image
} // namespace Norv
