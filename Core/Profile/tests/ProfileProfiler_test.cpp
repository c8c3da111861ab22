/*
 * Drives the profiler through whole runs: start, record, stop, then look at a copy of the report.
 * The tests share the one Profiler instance, so the fixture brings it back to a known state around
 * each of them. They cover calls made in the wrong state, an arena that is too small or cannot be
 * had, the scope objects that print to standard output, threads that record while a stop is under
 * way, and events that change themselves or throw.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Base/qnException.h"
#include "Profile/qnProfileProfiler.h"

using namespace Quennel::Profile;

namespace {

// Every test starts from a stopped profiler with the default arena and no
// QN_PROFILING, whatever the test before it left.
struct ProfilerFixture : ::testing::Test {
    Profiler& profiler = Profiler::instance();
    void SetUp() override
    {
        unsetenv("QN_PROFILING");
        // stop has to come first: setArenaSize is ignored during a run and clear raises an
        // assertion. setArenaSize also releases the buffer, so the next start allocates one of
        // this size.
        profiler.stop();
        profiler.setArenaSize(1 << 20);
        profiler.clear();
    }
    void TearDown() override
    {
        unsetenv("QN_PROFILING");
        profiler.stop();
    }

    // Returns null when the profiler is stopped or the arena is full. Otherwise the event lives in
    // the arena and may be touched only until stop, which destroys it.
    Event* record(const char* name, const char* label = "L")
    {
        Event* event = profiler.record<Event>(Event::Name(name), label, boost::this_thread::get_id(),
                                              Profiler::now(), Profiler::now());
        return event;
    }
};

// ScopedProfile prints from its destructor, so the scope object has to be created inside body for
// its report to be caught.
std::string captured(const std::function<void()>& body)
{
    testing::internal::CaptureStdout();
    body();
    return testing::internal::GetCapturedStdout();
}

} // namespace

struct ModeCase {
    const char* value;
    int mode;
};

class ProfileMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ProfileMode, EnvironmentValueSelectsTheMode)
{
    setenv("QN_PROFILING", GetParam().value, 1);
    EXPECT_EQ(Profiler::modeFromEnvironment(), GetParam().mode) << '"' << GetParam().value << '"';
    // These tests run without the fixture, so they have to remove the variable themselves.
    unsetenv("QN_PROFILING");
}

// The numbers are sums of the mode bits: 1 for tracks, 2 for stacks, 4 for summary. Case does not
// matter, but blanks are not trimmed, and an unknown word turns profiling off.
INSTANTIATE_TEST_SUITE_P(ProfileModes, ProfileMode,
                         ::testing::Values(ModeCase{"full", 3}, ModeCase{"all", 3}, ModeCase{"minimal", 7},
                                           ModeCase{"accum", 7}, ModeCase{"summary", 7}, ModeCase{"track", 1},
                                           ModeCase{"tracksummary", 5}, ModeCase{"stack", 2},
                                           ModeCase{"stacksummary", 6}, ModeCase{"STACKSUMMARY", 6},
                                           ModeCase{"Track", 1}, ModeCase{" full", 0}, ModeCase{"full ", 0},
                                           ModeCase{"", 0}, ModeCase{"yes", 0}));

TEST(ProfileModeUnset, NoVariableMeansNoProfiling)
{
    unsetenv("QN_PROFILING");
    EXPECT_EQ(Profiler::modeFromEnvironment(), 0);
}

using ProfileProfiler = ProfilerFixture;

TEST_F(ProfileProfiler, RunRecordsEventsIntoTheReport)
{
    profiler.start();
    EXPECT_EQ(profiler.state(), Profiler::eRunning);
    Event* a = record("p.run.a");
    ASSERT_NE(a, nullptr);
    a->setEnd(a->start() + 7);
    record("p.run.b");
    record("p.run.a");
    profiler.stop();

    const Report report = profiler.report();
    EXPECT_FALSE(report.interrupted());
    // Three events under two names from a single thread make two tracks and one stack.
    ASSERT_EQ(report.tracks().size(), 2u);
    EXPECT_EQ(report.findTrack(Event::Name("p.run.a"))->events().size(), 2u);
    EXPECT_EQ(report.stacks().size(), 1u);
    EXPECT_EQ(report.startTime(), profiler.startTime());
    EXPECT_EQ(report.stopTime(), profiler.stopTime());
    EXPECT_LE(report.startTime(), report.stopTime());
    EXPECT_FALSE(report.startDate().is_not_a_date_time());
}

TEST_F(ProfileProfiler, StartTwiceChangesNothing)
{
    profiler.start();
    const auto started = profiler.startTime();
    record("p.twice");
    // Long enough for a second start that took effect to show a different start time.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    profiler.start();
    EXPECT_EQ(profiler.startTime(), started);
    profiler.stop();
    EXPECT_EQ(profiler.report().tracks().size(), 1u);
}

TEST_F(ProfileProfiler, StopAndAddEventWhileStoppedDoNothing)
{
    profiler.stop();
    EXPECT_EQ(record("p.stopped"), nullptr);
    // This event lives on the test's own stack. Were it linked into a run, stop would call its
    // destructor and the end of the scope would call it again.
    Event loose(Event::Name("p.stopped.loose"), "L", boost::this_thread::get_id(), 0, 0);
    profiler.addEvent(&loose);
    EXPECT_EQ(loose.next(), nullptr);
    profiler.start();
    profiler.stop();
    EXPECT_TRUE(profiler.report().tracks().empty());
}

TEST_F(ProfileProfiler, ClearWhileRunningRaisesTheAssertion)
{
    profiler.start();
    try {
        profiler.clear();
        FAIL() << "cleared";
    } catch (const Quennel::Base::Assert& e) {
        EXPECT_EQ(*e.findValue<std::string>("AssertCondition"), "_state == eStopped");
        EXPECT_EQ(*e.findValue<std::string>("ThrowFunction"), "void Quennel::Profile::Profiler::clear()");
        EXPECT_EQ(*e.findValue<std::string>("ThrowFile"), "Core/Profile/src/qnProfileProfiler");
        // clear passes this number as a literal, so it does not follow the position of the code;
        // change both together.
        EXPECT_EQ(*e.findValue<int>("ThrowLine"), 169);
    }
    // The assertion is raised before anything is emptied, so the run simply goes on until TearDown
    // stops it.
    EXPECT_EQ(profiler.state(), Profiler::eRunning);
}

TEST_F(ProfileProfiler, ArenaSizeZeroMarksTheRunInterrupted)
{
    profiler.setArenaSize(0);
    profiler.start();
    // The refusal sets the exhausted flag that stop copies into the report as interrupted.
    EXPECT_EQ(profiler.allocate(8), nullptr);
    EXPECT_EQ(record("p.zero"), nullptr);
    profiler.stop();
    const Report report = profiler.report();
    EXPECT_TRUE(report.interrupted());
    std::ostringstream os;
    report.print(os, 3);
    // Only the first line is compared, because the total time below it differs from run to run.
    EXPECT_EQ(os.str().substr(0, os.str().find('\n')),
              "Profile Report !!!!INTERUPTED AS ARENA EXHAUSTED!!!!!");
}

TEST_F(ProfileProfiler, ArenaSizeWhileRunningIsIgnored)
{
    profiler.setArenaSize(4096);
    profiler.start();
    profiler.setArenaSize(64);
    EXPECT_EQ(profiler.arenaSize(), 4096u);
    EXPECT_EQ(profiler.arenaCapacity(), 4096u);
    profiler.stop();
    profiler.start();
    // start makes a buffer only when the capacity is 0, so the second run reuses the first one's
    // 4096 bytes.
    EXPECT_EQ(profiler.arenaCapacity(), 4096u);
    profiler.stop();
}

TEST_F(ProfileProfiler, ExhaustedArenaKeepsEarlierEventsAndTheNextRunIsClean)
{
    // Room for exactly three events, provided sizeof(Event) is a multiple of the arena's alignment
    // of 8; otherwise rounding would push the third one out.
    profiler.setArenaSize(3 * sizeof(Event));
    profiler.start();
    int recorded = 0;
    for (int i = 0; i < 10; ++i)
        recorded += record("p.small") != nullptr;
    profiler.stop();
    EXPECT_EQ(recorded, 3);
    Report report = profiler.report();
    EXPECT_TRUE(report.interrupted());
    EXPECT_EQ(report.findTrack(Event::Name("p.small"))->events().size(), 3u);

    // start goes through clear, which resets both the arena and the exhausted flag.
    profiler.start();
    record("p.small");
    profiler.stop();
    EXPECT_FALSE(profiler.report().interrupted());
    // The earlier copy still holds its own tracks.
    EXPECT_EQ(report.findTrack(Event::Name("p.small"))->events().size(), 3u);
}

TEST_F(ProfileProfiler, NextStartEmptiesTheReport)
{
    profiler.start();
    record("p.next");
    profiler.stop();
    profiler.start();
    // The report is emptied by start and not by stop, so a result can be fetched only between a
    // stop and the next start.
    EXPECT_TRUE(profiler.report().tracks().empty());
    profiler.stop();
}

TEST_F(ProfileProfiler, ScopedProfileWithoutVariableStaysInactive)
{
    const std::string out = captured([] {
        ScopedProfile scope;
        EXPECT_EQ(scope.mode(), 0);
        EXPECT_EQ(Profiler::instance().state(), Profiler::eStopped);
    });
    EXPECT_EQ(out, "");
}

TEST_F(ProfileProfiler, NestedScopesFromTheEnvironmentReportOnce)
{
    setenv("QN_PROFILING", "track", 1);
    const std::string out = captured([this] {
        ScopedProfile outer;
        EXPECT_EQ(outer.mode(), 1);
        {
            ScopedProfile inner;
            // The inner scope finds a run in progress and keeps mode 0, so its destructor neither
            // stops the run nor prints. That is left to the outer scope, which started it.
            EXPECT_EQ(inner.mode(), 0);
            record("p.nested");
        }
        EXPECT_EQ(profiler.state(), Profiler::eRunning);
    });
    EXPECT_EQ(profiler.state(), Profiler::eStopped);
    EXPECT_EQ(out.find("Profile Report "), 0u);
    // Searching from position 1 skips the heading just found, so a second report would be noticed.
    EXPECT_EQ(out.find("Profile Report ", 1), std::string::npos);
    EXPECT_NE(out.find("  Track = 'p.nested'"), std::string::npos);
}

TEST_F(ProfileProfiler, ScopedProfileWithAModeEndsAnOpenRun)
{
    profiler.start();
    record("p.open");
    // Unlike the constructor that reads the environment, this one keeps its mode even when the run
    // was started elsewhere, so its destructor stops that run and prints it.
    const std::string out = captured([] { ScopedProfile scope(1); });
    EXPECT_EQ(profiler.state(), Profiler::eStopped);
    EXPECT_NE(out.find("  Track = 'p.open'"), std::string::npos);
}

TEST_F(ProfileProfiler, ScopedProfileWithModeZeroDoesNothing)
{
    const std::string out = captured([] { ScopedProfile scope(0); });
    EXPECT_EQ(profiler.state(), Profiler::eStopped);
    EXPECT_EQ(out, "");
}

TEST_F(ProfileProfiler, RecordingRacingAStopNeverCorruptsTheReport)
{
    // A small arena: the writers record until it is full, and a loaded machine stretches the
    // sleep below, so a large one would hold ever more events of one instant, which nest into one
    // chain whose building grows with the square of their count.
    profiler.setArenaSize(1 << 16);
    for (int round = 0; round < 20; ++round) {
        profiler.start();
        std::atomic<bool> go{true};
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t)
            writers.emplace_back([&go] {
                // The writers call record without checking the state. Once stop has published
                // eStopped, beginRecord turns them away before they touch the append count, so the
                // wait in stop can end.
                Profiler& p = Profiler::instance();
                while (go.load())
                    p.record<Event>(Event::Name("p.race"), "L", boost::this_thread::get_id(), 0, 0);
            });
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        profiler.stop();
        const Report report = profiler.report();
        // The writers are released only after the report has been copied, so they keep recording
        // right through the stop.
        go = false;
        for (auto& w : writers)
            w.join();
        std::size_t perStacks = 0;
        for (const auto& stack : report.stacks()) {
            std::vector<const Stack::Node*> pending{&stack->root()};
            while (!pending.empty()) {
                const Stack::Node* node = pending.back();
                pending.pop_back();
                // Counting children leaves out the root, which is no recorded event. Every event
                // here carries a thread id, so the trees together must hold as many events as the
                // track.
                perStacks += node->children.size();
                pending.insert(pending.end(), node->children.begin(), node->children.end());
            }
        }
        const Track* track = report.findTrack(Event::Name("p.race"));
        // A round may stop before any writer got an event in; then there is no track and both
        // counts are 0.
        const std::size_t inTrack = track ? track->events().size() : 0;
        EXPECT_EQ(perStacks, inTrack);
    }
}

namespace {

// Marks its end in finish, so the report shows whether finish ran before the
// copy; counts how often the recorded object itself is destroyed.
struct FinishingEvent : Event {
    using Event::Event;
    ~FinishingEvent() override { ++destroyed; }
    void finish() override
    {
        ++finished;
        // Turns a recorded span of 100 to 100 into 100 to 142, so a copy made too early would show
        // a duration of 0 instead of 42.
        setEnd(start() + 42);
    }
    static int finished;
    static int destroyed;
};
int FinishingEvent::finished = 0;
int FinishingEvent::destroyed = 0;

} // namespace

TEST_F(ProfileProfiler, StopFinishesEachEventBeforeCopyingThenDestroysIt)
{
    // The counters are static and would otherwise carry over when the test is repeated in one
    // process.
    FinishingEvent::finished = FinishingEvent::destroyed = 0;
    profiler.start();
    for (int i = 0; i < 2; ++i)
        profiler.record<FinishingEvent>(Event::Name("p.finish"), "L", boost::this_thread::get_id(), 100, 100);
    EXPECT_EQ(FinishingEvent::finished, 0);
    profiler.stop();
    EXPECT_EQ(FinishingEvent::finished, 2);
    EXPECT_EQ(FinishingEvent::destroyed, 2);
    // The report is a temporary, but the profiler's own report shares the track and keeps it alive
    // until the next start.
    const Track* track = profiler.report().findTrack(Event::Name("p.finish"));
    ASSERT_NE(track, nullptr);
    for (const auto& copy : track->events())
        EXPECT_EQ(copy->duration(), 42);
    // The copies are not of the recorded class, so dropping them does not
    // count as destroying a recorded event.
    profiler.start();
    profiler.stop();
    EXPECT_EQ(FinishingEvent::destroyed, 2);
}

namespace {
// Fails after its base has been built, at a point where room in the arena has already been taken.
struct ThrowingEvent : Event {
    ThrowingEvent() : Event(Event::Name("p.throwing"), "L", boost::this_thread::get_id(), 0, 0)
    {
        throw std::runtime_error("no event");
    }
};
} // namespace

TEST_F(ProfileProfiler, AnEventWhoseConstructorThrowsDoesNotHoldUpTheStop)
{
    profiler.start();
    record("p.before");
    // By now beginRecord has raised the append count. record has to lower it again without linking
    // the half-built event, which is what endRecord does when given null.
    EXPECT_THROW(profiler.record<ThrowingEvent>(), std::runtime_error);
    record("p.after");
    profiler.stop(); // would wait forever for the unfinished append
    const Report report = profiler.report();
    EXPECT_EQ(report.findTrack(Event::Name("p.throwing")), nullptr);
    EXPECT_NE(report.findTrack(Event::Name("p.before")), nullptr);
    EXPECT_NE(report.findTrack(Event::Name("p.after")), nullptr);
}

TEST_F(ProfileProfiler, ArenaThatCannotBeAllocatedLeavesTheProfilerStopped)
{
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer aborts on an allocation this large instead of
    // letting new[] throw, so the failure path cannot be reached under it.
    GTEST_SKIP() << "new[] does not throw bad_alloc under the address sanitizer";
#endif
    // Only notes the size and releases the old buffer; nothing is allocated until start.
    profiler.setArenaSize(1ul << 62);
    EXPECT_THROW(profiler.start(), std::bad_alloc);
    // start allocates before it changes the state, so the exception leaves the profiler stopped,
    // and unwinding frees the mutex that the next setArenaSize needs.
    EXPECT_EQ(profiler.state(), Profiler::eStopped);
    // The refused size is still remembered, so without a smaller one the next start would throw
    // again.
    profiler.setArenaSize(4096);
    profiler.start();
    EXPECT_EQ(profiler.state(), Profiler::eRunning);
}
