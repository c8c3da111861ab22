#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include <boost/date_time/posix_time/ptime.hpp>

#include "Base/qnNonCopyable.h"
#include "Profile/qnArena.h"
#include "Profile/qnProfileEvent.h"
#include "Profile/qnProfileReport.h"

namespace Quennel {
namespace Profile {

// The process's profiler. A run lasts from start to stop; while it runs,
// threads record events lock-free into an arena, and stop turns them into
// the report.
//
// Recording: allocate room, construct the event in it, addEvent it when the
// activity begins, set its end when the activity ends (before stop). Never
// free the event: stop destroys it and the arena reuses its memory.
// record<E>(...) does the first three steps as one, which a concurrent stop
// waits for; with the separate calls, room taken in one run must not be
// appended in a later one.
class Profiler : Base::NonCopyable {
public:
    enum State { eRunning = 0, eStopped = 1 };
    enum Mode : unsigned int { eTrack = 1, eStack = 2, eSummary = 4 };

    static Profiler& instance();

    void start();
    void stop();
    // Empties the list, the arena and the report; raises Base::Assert while
    // running.
    void clear();
    // Only while stopped: the arena gets this capacity at the next start.
    void setArenaSize(unsigned long bytes);
    // A copy that shares the tracks and stacks.
    Report report() const;

    // Room for an event; null (and the run marked interrupted) when the
    // arena is full.
    void* allocate(unsigned long size);
    // Appends a recorded event while a run is open; ignored otherwise.
    void addEvent(Event* event);

    // Constructs an E in the arena and appends it; null when no run is open
    // or the arena is full. A concurrent stop waits for the whole step, so
    // the room is never reused under a late writer.
    template <class E, class... Args> E* record(Args&&... args)
    {
        void* room = beginRecord(sizeof(E));
        if (!room)
            return nullptr;
        E* event = nullptr;
        try {
            event = new (room) E(std::forward<Args>(args)...);
        } catch (...) {
            // The append must end even so, or every later stop would wait
            // for it forever; the room stays used until the next reset.
            endRecord(nullptr);
            throw;
        }
        endRecord(event);
        return event;
    }

    // QN_PROFILING, read afresh: "full"/"all" 3, "minimal"/"accum"/"summary"
    // 7, "track" 1, "tracksummary" 5, "stack" 2, "stacksummary" 6, else 0.
    static int modeFromEnvironment();
    static int modeFromString(const std::string& value);
    // Microseconds since the epoch, the clock of every event.
    static std::int64_t now();

    State state() const { return _state.load(); }
    boost::posix_time::ptime startDate() const { return _startDate; }
    std::int64_t startTime() const { return _startTime; }
    std::int64_t stopTime() const { return _stopTime; }
    unsigned long arenaSize() const { return _arenaSize; }
    unsigned long arenaCapacity() const { return _arena.capacity(); }
    bool arenaExhausted() const { return _arenaExhausted.load(); }

private:
    Profiler();

    void* beginRecord(unsigned long size);
    // Links the event (null: nothing to link) and ends the append.
    void endRecord(Event* event);
    void link(Event* event);

    Event* _head = nullptr;
    std::atomic<Event*> _tail{nullptr};
    boost::posix_time::ptime _startDate;
    std::int64_t _startTime = 0;
    std::int64_t _stopTime = 0;
    std::atomic<State> _state{eStopped};
    Report _report;
    Base::Arena _arena;
    unsigned long _arenaSize = 10485760;
    std::atomic<bool> _arenaExhausted{false};
    // Appends in flight; stop waits for them before it walks the list.
    std::atomic<int> _appending{0};
};

// Profiles a scope. From the environment: opens a run when QN_PROFILING
// names a mode and no run is open (an inner scope stays inactive). With a
// mode: opens a run when none is open, and in any case ends and reports the
// open run. The report goes to standard output.
class ScopedProfile : Base::NonCopyable {
public:
    ScopedProfile();
    explicit ScopedProfile(int mode);
    ~ScopedProfile();

    int mode() const { return _mode; }

private:
    int _mode = 0;
};

} // namespace Profile
} // namespace Quennel
