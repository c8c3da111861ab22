#pragma once

#include <cstdint>
#include <iosfwd>
#include <list>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include "Base/qnNonCopyable.h"
#include "Base/qnRefCounter.h"
#include "Profile/qnProfileEvent.h"

namespace Quennel {
namespace Profile {

// All events of one name, sorted by start, with their merged total and a
// breakdown of named events by their second name.
class Track : public Base::RefCounter, Base::NonCopyable {
public:
    explicit Track(Event::Name name);
    ~Track() override;

    void addEvent(std::unique_ptr<Event> event);
    void clear();
    // Sorts, rebuilds the total and the named breakdown; repeatable.
    void finalize();
    // Appends clones of the other track's events, then finalizes.
    void merge(const Track& other);
    virtual std::ostream& print(std::ostream& os, unsigned int mode) const;
    virtual void finish();

    Event::Name name() const { return _name; }
    const std::vector<std::unique_ptr<Event>>& events() const { return _events; }
    // Null before finalization and for a track without events.
    const Event* total() const { return _total.get(); }
    // Second name -> (count, summed microseconds), by ascending name id.
    const std::map<Event::Name, std::pair<std::int32_t, std::int64_t>>& named() const { return _named; }

private:
    Event::Name _name;
    std::vector<std::unique_ptr<Event>> _events;
    std::unique_ptr<Event> _total;
    std::map<Event::Name, std::pair<std::int32_t, std::int64_t>> _named;
};

// The events of one thread nested into a call tree under "Root". The
// events are not owned (their tracks own them).
class Stack : public Base::RefCounter, Base::NonCopyable {
public:
    struct Node {
        std::vector<Node*> children;
        const Event* event = nullptr;
        // reach[i]: the latest end among children[0..i], for a binary search
        // of the first child that can take a new node.
        std::vector<std::int64_t> reach;

        // Places n under the innermost enclosing node; false when this node
        // does not enclose it.
        bool insert(Node* n);
        void print(std::ostream& os, int indent) const;
    };

    explicit Stack(Event::ThreadId thread);
    ~Stack() override;

    void addEvent(const Event* event);
    // Builds the tree from the events filed since the last finalization.
    void finalize();
    void print(std::ostream& os, unsigned int mode) const;

    Event::ThreadId thread() const { return _thread; }
    const Node& root() const { return _rootNode; }

private:
    Event::ThreadId _thread;
    Event _root;
    Node _rootNode;
    std::list<Node> _nodes;
    std::vector<const Event*> _events;
};

// What a run leaves behind: tracks by name text, stacks by thread. Copies
// share their tracks and stacks.
class Report {
public:
    Report() = default;

    // Files the event by name and, when it has a thread, by thread.
    void addEvent(std::unique_ptr<Event> event);
    Track& track(Event::Name name);
    Stack& stack(Event::ThreadId thread);
    Track* findTrack(Event::Name name) const;
    Stack* findStack(Event::ThreadId thread) const;
    void finalize();
    // Folds the other report's tracks in (its stacks are not taken over).
    void merge(const Report& other);
    // Mode bits: 1 tracks, 2 stacks, 4 summary; 0 writes nothing.
    std::ostream& print(std::ostream& os, unsigned int mode) const;
    // Drops tracks and stacks and the interrupted flag; the times stay.
    void clearContents();

    const std::vector<Base::RefPtr<Track>>& tracks() const { return _tracks; }
    const std::vector<Base::RefPtr<Stack>>& stacks() const { return _stacks; }

    boost::posix_time::ptime startDate() const { return _startDate; }
    std::int64_t startTime() const { return _startTime; }
    std::int64_t stopTime() const { return _stopTime; }
    bool interrupted() const { return _interrupted; }
    void setStartDate(boost::posix_time::ptime date) { _startDate = date; }
    void setStartTime(std::int64_t time) { _startTime = time; }
    void setStopTime(std::int64_t time) { _stopTime = time; }
    void setInterrupted(bool interrupted) { _interrupted = interrupted; }

private:
    boost::posix_time::ptime _startDate; // not-a-date-time
    std::int64_t _startTime = 0;
    std::int64_t _stopTime = 0;
    std::vector<Base::RefPtr<Track>> _tracks;
    std::vector<Base::RefPtr<Stack>> _stacks;
    bool _interrupted = false;
};

} // namespace Profile
} // namespace Quennel
