/*
 * Files recorded events into a report and prints it. Report::addEvent hands an event to the track
 * of its name, which owns it, and lends a plain pointer to the stack of its thread when a thread
 * is set. finalize has to follow the last event: tracks then sort and total their events, and
 * stacks turn their flat lists into nesting trees, so printing before it shows neither totals nor
 * trees. merge takes clones of another report's events track by track, and clearContents drops the
 * tracks and stacks for the next run.
 */
#include "Profile/qnProfileReport.h"

#include <algorithm>
#include <iomanip>
#include <limits>
#include <ostream>
#include <sstream>

#include "Profile/qnProfileProfiler.h"

namespace Quennel {
namespace Profile {

namespace {

const Event::Name& rootName()
{
    static const Event::Name name("Root");
    return name;
}

// Right-aligned in width columns, the way the report lines up its numbers.
template <class T> std::string field(const T& value, int width)
{
    // The width is a minimum: 42 in width 4 becomes two spaces and 42, while longer text comes out
    // whole. Empty text yields plain indentation, which Stack::Node::print uses.
    std::ostringstream text;
    text << std::right << std::setw(width) << value;
    return text.str();
}

std::string microseconds(double value)
{
    // Default stream formatting keeps six significant digits, so 2.5 stays 2.5 but 1234567 becomes
    // 1.23457e+06.
    std::ostringstream text;
    text << value;
    return text.str();
}

} // namespace

// --------------------------------------------------------------------- Track

Track::Track(Event::Name name) : _name(name) {}

Track::~Track() { clear(); }

// A null event has nothing to file; keeping it would crash every later pass.
void Track::addEvent(std::unique_ptr<Event> event)
{
    if (event)
        _events.push_back(std::move(event));
}

void Track::clear()
{
    _events.clear();
    _total.reset();
    _named.clear();
}

void Track::finalize()
{
    // finalize runs again after a merge, so the sums start from nothing; otherwise events already
    // totalled would count twice.
    _total.reset();
    _named.clear();
    // Events with equal starts stay in the order they were filed. Only the owning pointers move,
    // so the plain pointers lent to the stacks stay valid.
    std::stable_sort(_events.begin(), _events.end(),
                     [](const auto& a, const auto& b) { return a->start() < b->start(); });
    std::int64_t sum = 0;
    for (const auto& owned : _events) {
        const Event* event = owned.get();
        if (!_total)
            _total = event->clone();
        else
            _total->merge(*event);
        if (auto* named = dynamic_cast<const NamedEvent*>(event)) {
            auto& entry = _named[named->subName()];
            entry.first += 1;
            entry.second += event->duration();
        }
        sum += event->duration();
    }
    if (_total) {
        // The total is given the span from 0 to the summed durations, whatever merge made of it:
        // events of 3us and 4us with a gap between them give 0 to 7, so the gap does not enter the
        // average.
        _total->setStart(0);
        _total->setEnd(sum);
    }
    finish();
}

// other must be a different track, since push_back on the vector being walked would invalidate the
// loop; Report::merge takes a snapshot for that case. Only clones are taken, so other keeps its
// events.
void Track::merge(const Track& other)
{
    for (const auto& event : other._events)
        _events.push_back(event->clone());
    finalize();
}

void Track::finish() {}

std::ostream& Track::print(std::ostream& os, unsigned int mode) const
{
    const std::int64_t t0 = Profiler::instance().startTime();
    os << std::left << std::setw(40) << ("  Track = '" + _name.name() + "'") << std::right;
    if (_total) {
        // _total is set only when finalize has seen an event, and clear drops both together, so
        // this does not divide by zero.
        const double average = static_cast<double>(_total->duration()) / static_cast<double>(_events.size());
        os << ", N = " << static_cast<unsigned long>(_events.size()) << ", tot =" << *_total
           << " avg=" << field(microseconds(average), 8) << "us";
    }
    os << std::endl;
    if (!_named.empty()) {
        os << "    Accumulated Named Events were ..." << '\n';
        for (const auto& [name, entry] : _named) {
            const double total = static_cast<double>(entry.second);
            os << "      " << name.name() << " N = " << entry.first << ", tot = " << field(microseconds(total), 8)
               << "us"
               << ", avg = " << field(microseconds(total / entry.first), 8) << "us" << std::endl;
        }
    }
    if (!(mode & Profiler::eSummary)) {
        for (const auto& event : _events) {
            os << "      " << field("@" + microseconds(static_cast<double>(event->start() - t0)) + "us", 8) << " "
               << *event << std::endl;
        }
    }
    return os;
}

// --------------------------------------------------------------------- Stack

namespace {

// A node takes n when it does not end before n starts and n does not end
// after it; both compare ends only, so a node takes n exactly when its end
// reaches the later of n's start and end.
std::int64_t needed(const Stack::Node& n) { return std::max(n.event->start(), n.event->end()); }

} // namespace

// Walks down instead of recursing (events with equal times nest into chains
// as long as the run), and finds the first child that takes n by binary
// search over the children's running latest end, so that a run of many
// short events is not quadratic.
bool Stack::Node::insert(Node* n)
{
    const std::int64_t threshold = needed(*n);
    // The root ends at the int64 maximum and refuses nothing; false needs a node that ends too
    // early.
    if (event->end() < threshold)
        return false;
    Node* p = this;
    for (;;) {
        if (p->children.empty() || p->children.back()->event->end() < n->event->end())
            break;
        // With children ending at 10 and 20, reach is {10, 20}: an event from 12 to 15 goes into
        // the second child, and one from 12 to 25 has already left the loop and becomes a third
        // child here.
        const auto first = std::lower_bound(p->reach.begin(), p->reach.end(), threshold);
        if (first == p->reach.end())
            break;
        // The first position where the running maximum reaches the threshold is a child whose own
        // end raised it there, so that child can take n.
        p = p->children[first - p->reach.begin()];
    }
    p->children.push_back(n);
    // reach runs parallel to children and never decreases, which the binary search depends on; the
    // two must be extended together.
    p->reach.push_back(p->reach.empty() ? n->event->end() : std::max(p->reach.back(), n->event->end()));
    return true;
}

void Stack::Node::print(std::ostream& os, int indent) const
{
    const std::int64_t t0 = Profiler::instance().startTime();
    // Depth-first with an explicit stack, for the same reason as insert.
    std::vector<std::pair<const Node*, int>> pending{{this, indent}};
    while (!pending.empty()) {
        // Taken by value, because pop_back and the later emplace_back would leave a reference
        // dangling.
        const auto [node, k] = pending.back();
        pending.pop_back();
        const Event* e = node->event;
        os << field("", k) << field(e->start() - t0, 4) << "<->" << field(e->end() - t0, 4) << " "
           << field(e->duration(), 4) << " " << e->label() << " " << e->name().name() << " ";
        e->print(os);
        os << std::endl;
        // Pushed in reverse, so that the first child is popped and printed first.
        for (auto child = node->children.rbegin(); child != node->children.rend(); ++child)
            pending.emplace_back(*child, k + 2);
    }
}

Stack::Stack(Event::ThreadId thread)
    : _thread(thread), _root(rootName(), "Root", thread, 0, std::numeric_limits<std::int64_t>::max())
{
    // This points into the object itself, so a Stack copied or moved member by member would still
    // refer to the old root.
    _rootNode.event = &_root;
}

Stack::~Stack() = default;

void Stack::addEvent(const Event* event)
{
    if (event)
        _events.push_back(event);
}

void Stack::finalize()
{
    _rootNode.children.clear();
    _rootNode.reach.clear();
    _nodes.clear();
    for (const Event* event : _events) {
        // The tree keeps pointers to these nodes while more are added, so _nodes must be a
        // container that does not relocate its elements as it grows at the end.
        _nodes.push_back(Node{{}, event, {}});
        _rootNode.insert(&_nodes.back());
    }
    // The list is used up here: another finalize without new events would leave an empty tree.
    _events.clear();
}

void Stack::print(std::ostream& os, unsigned int mode) const
{
    if (mode & Profiler::eSummary)
        return;
    os << "Thread ";
    if (_thread == Event::ThreadId())
        os << "{Not-any-thread}";
    else
        os << _thread;
    os << std::endl;
    for (const Node* child : _rootNode.children)
        child->print(os, 2);
}

// -------------------------------------------------------------------- Report

void Report::addEvent(std::unique_ptr<Event> event)
{
    if (!event)
        return;
    // Taken before the move empties event. The track owns the object and the stack only borrows
    // it, so the track has to outlive any use of the stack's tree.
    const Event* filed = event.get();
    track(filed->name()).addEvent(std::move(event));
    if (filed->thread() != Event::ThreadId())
        stack(filed->thread()).addEvent(filed);
}

Track& Report::track(Event::Name name)
{
    if (Track* found = findTrack(name))
        return *found;
    Base::RefPtr<Track> made(new Track(name));
    const std::string& text = name.name();
    auto after = std::upper_bound(
        _tracks.begin(), _tracks.end(), text,
        [](const std::string& t, const Base::RefPtr<Track>& track) { return t < track->name().name(); });
    // Inserting at the upper bound keeps tracks sorted by name text, the order in which print
    // lists them.
    _tracks.insert(after, made);
    return *made;
}

Stack& Report::stack(Event::ThreadId thread)
{
    if (Stack* found = findStack(thread))
        return *found;
    Base::RefPtr<Stack> made(new Stack(thread));
    _stacks.push_back(made);
    // Sorting rearranges the RefPtrs and not the stacks, so the reference returned below stays
    // valid.
    std::sort(_stacks.begin(), _stacks.end(),
              [](const Base::RefPtr<Stack>& a, const Base::RefPtr<Stack>& b) { return a->thread() < b->thread(); });
    return *made;
}

Track* Report::findTrack(Event::Name name) const
{
    for (const auto& track : _tracks)
        if (track->name() == name)
            return track.get();
    return nullptr;
}

Stack* Report::findStack(Event::ThreadId thread) const
{
    for (const auto& stack : _stacks)
        if (stack->thread() == thread)
            return stack.get();
    return nullptr;
}

void Report::finalize()
{
    for (const auto& track : _tracks)
        track->finalize();
    for (const auto& stack : _stacks)
        stack->finalize();
}

void Report::merge(const Report& other)
{
    _interrupted = _interrupted || other._interrupted;
    // Snapshot first: merging a report into itself (or a copy sharing its
    // tracks) must not walk a vector that grows underneath.
    const std::vector<Base::RefPtr<Track>> theirs = other._tracks;
    for (const auto& track : theirs) {
        Track& mine = this->track(track->name());
        if (&mine == track.get()) {
            // Same object: merge from a snapshot of its events.
            Track snapshot(track->name());
            for (const auto& event : track->events())
                snapshot.addEvent(event->clone());
            mine.merge(snapshot);
        } else {
            mine.merge(*track);
        }
    }
    // Tracks only: a stack has already used up its event list, and finalizing it again would wipe
    // its tree.
    for (const auto& track : _tracks)
        track->finalize();
    _startTime = std::min(_startTime, other._startTime);
    // An unset date gives way to the other one, and an unset other date never replaces one that is
    // set.
    if (_startDate.is_not_a_date_time() || (!other._startDate.is_not_a_date_time() && other._startDate < _startDate))
        _startDate = other._startDate;
    _stopTime = std::max(_stopTime, other._stopTime);
}

std::ostream& Report::print(std::ostream& os, unsigned int mode) const
{
    if (mode == 0)
        return os;
    os << "Profile Report ";
    if (_interrupted)
        os << "!!!!INTERUPTED AS ARENA EXHAUSTED!!!!!";
    os << std::endl;
    os << "Total Time: " << static_cast<double>(_stopTime - _startTime) << "us" << std::endl;
    // The bits combine: 3 prints tracks and stacks with their events, 5 prints track totals alone,
    // and with 7 the stacks add nothing because Stack::print returns early in summary mode.
    if (mode & Profiler::eTrack)
        for (const auto& track : _tracks)
            track->print(os, mode);
    if (mode & Profiler::eStack)
        for (const auto& stack : _stacks)
            stack->print(os, mode);
    os << std::endl;
    return os;
}

void Report::clearContents()
{
    // The start and stop times stay as they were; Profiler::stop overwrites them when it fills the
    // report again.
    _tracks.clear();
    _stacks.clear();
    _interrupted = false;
}

} // namespace Profile
} // namespace Quennel
