#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>

#include <boost/thread/thread.hpp>

#include "Base/qnNameAtom.h"

namespace Quennel {
namespace Profile {

class Profiler;

// One named time interval of one thread (microseconds since the epoch).
// Events of one name form a track of the report. The label is a static text
// that is never copied: it must outlive every report that shows it.
class Event {
public:
    using Name = Base::NameAtom<Event>;
    using ThreadId = boost::thread::id;

    Event(Name name, const char* label, ThreadId thread, std::int64_t start, std::int64_t end);
    // A copy has the same fields but is not linked into any list.
    Event(const Event& other);
    Event& operator=(const Event&) = delete;
    virtual ~Event();

    // A heap copy of the event's own class.
    virtual std::unique_ptr<Event> clone() const;
    // Called on every recorded event when the run stops.
    virtual void finish();
    // Writes the details that follow the duration.
    virtual void print(std::ostream& os) const;
    // Folds another event into this one (a track's total).
    virtual void merge(const Event& other);

    Name name() const { return _name; }
    const char* label() const { return _label; }
    ThreadId thread() const { return _thread; }
    std::int64_t start() const { return _start; }
    std::int64_t end() const { return _end; }
    std::int64_t duration() const { return _end - _start; }
    void setStart(std::int64_t start) { _start = start; }
    void setEnd(std::int64_t end) { _end = end; }
    Event* next() const { return _next; }

private:
    friend class Profiler;

    Name _name;
    std::int64_t _start;
    std::int64_t _end;
    const char* _label;
    ThreadId _thread;
    Event* _next = nullptr;
};

// An event with a byte count: " size=<n>bytes"; totals add the sizes.
class SizeEvent : public Event {
public:
    SizeEvent(Name name, const char* label, ThreadId thread, std::int64_t start, std::int64_t end, std::uint64_t size);

    std::unique_ptr<Event> clone() const override;
    void print(std::ostream& os) const override;
    void merge(const Event& other) override;

    std::uint64_t size() const { return _size; }

private:
    std::uint64_t _size;
};

// An event with a second name: " name='<text>'"; a merged total stands for
// no single name any more and drops it.
class NamedEvent : public Event {
public:
    NamedEvent(Name name, const char* label, ThreadId thread, std::int64_t start, std::int64_t end, Name subName);

    std::unique_ptr<Event> clone() const override;
    void print(std::ostream& os) const override;
    void merge(const Event& other) override;

    Name subName() const { return _subName; }

private:
    Name _subName;
};

// The duration right-aligned in 8 columns, "us", then the event's details.
std::ostream& operator<<(std::ostream& os, const Event& event);

} // namespace Profile
} // namespace Quennel
