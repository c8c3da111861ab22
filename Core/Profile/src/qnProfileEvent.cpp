/*
 * Implements the base event and its sized and named variants. Reports handle them through the base
 * class: clone keeps the concrete type, merge folds one event into a total, and print adds details
 * after the duration that the stream operator writes.
 */
#include "Profile/qnProfileEvent.h"

#include <iomanip>
#include <ostream>
#include <sstream>

namespace Quennel {
namespace Profile {

Event::Event(Name name, const char* label, ThreadId thread, std::int64_t start, std::int64_t end)
    : _name(name), _start(start), _end(end), _label(label ? label : ""), _thread(thread)
{}

// The link is not copied: a clone can outlive the run, while the next event's arena memory gets
// reused.
Event::Event(const Event& other)
    : _name(other._name), _start(other._start), _end(other._end), _label(other._label), _thread(other._thread),
      _next(nullptr)
{}

Event::~Event() = default;

std::unique_ptr<Event> Event::clone() const { return std::make_unique<Event>(*this); }
void Event::finish() {}
void Event::print(std::ostream&) const {}
void Event::merge(const Event&) {}

SizeEvent::SizeEvent(Name name, const char* label, ThreadId thread, std::int64_t start, std::int64_t end,
                     std::uint64_t size)
    : Event(name, label, thread, start, end), _size(size)
{}

std::unique_ptr<Event> SizeEvent::clone() const { return std::make_unique<SizeEvent>(*this); }

void SizeEvent::print(std::ostream& os) const { os << " size=" << _size << "bytes"; }

void SizeEvent::merge(const Event& other)
{
    // Events of another kind add nothing; sizes 120 and 40 give 160.
    if (auto* sized = dynamic_cast<const SizeEvent*>(&other))
        _size += sized->_size;
}

NamedEvent::NamedEvent(Name name, const char* label, ThreadId thread, std::int64_t start, std::int64_t end,
                       Name subName)
    : Event(name, label, thread, start, end), _subName(subName)
{}

std::unique_ptr<Event> NamedEvent::clone() const { return std::make_unique<NamedEvent>(*this); }

void NamedEvent::print(std::ostream& os) const
{
    if (_subName.id() != 0)
        os << " name='" << _subName.name() << "'";
}

void NamedEvent::merge(const Event&) { _subName = Name(); }

std::ostream& operator<<(std::ostream& os, const Event& event)
{
    // Formatted apart so that the field width applies to "<duration>" only.
    std::ostringstream duration;
    // Default formatting keeps six significant digits: 1500 prints as is, 1234567 as 1.23457e+06,
    // which overruns the 8 columns.
    duration << static_cast<double>(event.duration());
    os << std::right << std::setw(8) << duration.str() << "us";
    event.print(os);
    return os;
}

} // namespace Profile
} // namespace Quennel
