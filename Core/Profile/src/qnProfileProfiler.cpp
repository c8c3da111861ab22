#include "Profile/qnProfileProfiler.h"

#include <sys/time.h>

#include <cstdlib>
#include <iostream>
#include <locale>
#include <mutex>
#include <thread>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "Base/qnException.h"

namespace Quennel {
namespace Profile {

namespace {

// Constant-initialised: usable before and during static initialisation.
std::mutex profilerMutex;
std::atomic<Profiler*> profilerInstance{nullptr};

using Lock = std::lock_guard<std::mutex>;

} // namespace

Profiler::Profiler() : _arena(0, 8) {}

Profiler& Profiler::instance()
{
    Profiler* profiler = profilerInstance.load(std::memory_order_acquire);
    if (profiler)
        return *profiler;
    Lock lock(profilerMutex);
    profiler = profilerInstance.load(std::memory_order_relaxed);
    if (!profiler) {
        // Lives until the process ends: reports may be printed from exit paths.
        profiler = new Profiler();
        profilerInstance.store(profiler, std::memory_order_release);
    }
    return *profiler;
}

std::int64_t Profiler::now()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<std::int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

int Profiler::modeFromString(const std::string& value)
{
    std::string lower = value;
    const std::locale global;
    for (char& c : lower)
        c = std::tolower(c, global);
    if (lower == "full" || lower == "all")
        return eTrack | eStack;
    if (lower == "minimal" || lower == "accum" || lower == "summary")
        return eTrack | eStack | eSummary;
    if (lower == "track")
        return eTrack;
    if (lower == "tracksummary")
        return eTrack | eSummary;
    if (lower == "stack")
        return eStack;
    if (lower == "stacksummary")
        return eStack | eSummary;
    return 0;
}

int Profiler::modeFromEnvironment()
{
    const char* value = std::getenv("QN_PROFILING");
    return value ? modeFromString(value) : 0;
}

void Profiler::start()
{
    if (_state.load() != eStopped)
        return;
    Lock lock(profilerMutex);
    clear();
    // Before the state changes: a buffer that cannot be had leaves the
    // profiler stopped rather than running without memory.
    if (_arena.capacity() == 0)
        _arena.resize(_arenaSize, 8);
    _state.store(eRunning);
    _startDate = boost::posix_time::microsec_clock::universal_time();
    _startTime = now();
}

void Profiler::clear()
{
    if (_state.load() != eStopped) {
        Base::Assert failure;
        failure.addInfo("AssertCondition", "_state == eStopped");
        Base::throwDecorated(failure, "Core/Profile/src/qnProfileProfiler", 169,
                             "void Quennel::Profile::Profiler::clear()");
    }
    _head = nullptr;
    _tail.store(nullptr);
    _arenaExhausted.store(false);
    _arena.reset();
    _report.clearContents();
}

void Profiler::setArenaSize(unsigned long bytes)
{
    Lock lock(profilerMutex);
    if (_state.load() != eStopped)
        return;
    _arenaSize = bytes;
    _arena.release();
}

Report Profiler::report() const
{
    Lock lock(profilerMutex);
    return _report;
}

void* Profiler::allocate(unsigned long size)
{
    void* room = _arena.allocate(size);
    if (!room)
        _arenaExhausted.store(true);
    return room;
}

// Appends announce themselves before they look at the state: stop publishes
// the state first and then waits for announced appends, so (all operations
// sequentially consistent) either an append sees eStopped and backs out, or
// stop sees it and waits until its link is written.
void Profiler::addEvent(Event* event)
{
    if (!event)
        return;
    _appending.fetch_add(1);
    if (_state.load() == eRunning)
        link(event);
    _appending.fetch_sub(1);
}

void* Profiler::beginRecord(unsigned long size)
{
    // Writers that keep recording after a stop must not touch the append count,
    // or the stop's wait for it to reach zero can starve on a loaded machine.
    if (_state.load() != eRunning)
        return nullptr;
    _appending.fetch_add(1);
    void* room = _state.load() == eRunning ? allocate(size) : nullptr;
    if (!room)
        _appending.fetch_sub(1);
    return room;
}

void Profiler::endRecord(Event* event)
{
    if (event)
        link(event);
    _appending.fetch_sub(1);
}

void Profiler::link(Event* event)
{
    event->_next = nullptr;
    Event* previous = _tail.exchange(event);
    if (previous)
        previous->_next = event;
    else
        _head = event;
}

void Profiler::stop()
{
    if (_state.load() != eRunning)
        return;
    _state.store(eStopped);
    _stopTime = now();
    while (_appending.load() != 0)
        std::this_thread::yield();

    Lock lock(profilerMutex);
    _report.setInterrupted(_arenaExhausted.load());
    for (Event* event = _head; event;) {
        Event* next = event->_next;
        event->finish();
        _report.addEvent(event->clone());
        // The memory belongs to the arena; only the object ends here.
        event->~Event();
        event = next;
    }
    _report.setStartDate(_startDate);
    _report.setStartTime(_startTime);
    _report.setStopTime(_stopTime);
    _report.finalize();
    _arena.reset();
    _head = nullptr;
    _tail.store(nullptr);
}

// ------------------------------------------------------------- ScopedProfile

ScopedProfile::ScopedProfile()
{
    Profiler& profiler = Profiler::instance();
    if (profiler.state() != Profiler::eStopped)
        return;
    _mode = Profiler::modeFromEnvironment();
    if (_mode != 0 && profiler.state() == Profiler::eStopped)
        profiler.start();
}

ScopedProfile::ScopedProfile(int mode) : _mode(mode)
{
    Profiler& profiler = Profiler::instance();
    if (profiler.state() == Profiler::eStopped && _mode != 0)
        profiler.start();
}

ScopedProfile::~ScopedProfile()
{
    if (_mode == 0)
        return;
    Profiler& profiler = Profiler::instance();
    try {
        profiler.stop();
        const Report copy = profiler.report();
        copy.print(std::cout, static_cast<unsigned int>(_mode));
    } catch (...) {
        // A report that cannot be written must not end the process.
    }
}

} // namespace Profile
} // namespace Quennel
