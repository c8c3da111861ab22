/*
 * Checks the profiler's events and the report built from them: printed forms, filing into tracks
 * and stacks, totals, merging and copying. Small factories make events with times relative to the
 * profiler's start, the tests add them to a Report, and the results are read back as printed text,
 * totals or spans of tree nodes. Tracks exist as soon as an event is added, while totals are read
 * after finalize() or, in one test, straight after merge(). The print modes used behave as bits: 1
 * for tracks, 2 for stacks, 4 for the shortened form.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "Profile/qnProfileProfiler.h"
#include "Profile/qnProfileReport.h"

using namespace Quennel::Profile;

namespace {

// Times are given relative to the profiler's start, the origin of the
// report's columns.
std::int64_t t0() { return Profiler::instance().startTime(); }

// With the default thread the event gets a track but no stack, so a test that looks at stacks has
// to pass a real thread identifier.
std::unique_ptr<Event> plain(const char* name, std::int64_t start, std::int64_t end,
                             Event::ThreadId thread = Event::ThreadId(), const char* label = "L")
{
    return std::make_unique<Event>(Event::Name(name), label, thread, t0() + start, t0() + end);
}

std::unique_ptr<Event> sized(const char* name, std::int64_t start, std::int64_t end, std::uint64_t bytes)
{
    return std::make_unique<SizeEvent>(Event::Name(name), "S", Event::ThreadId(), t0() + start, t0() + end, bytes);
}

// An empty second name counts as none: the event then prints its duration alone.
std::unique_ptr<Event> named(const char* name, std::int64_t start, std::int64_t end, const char* second)
{
    return std::make_unique<NamedEvent>(Event::Name(name), "N", Event::ThreadId(), t0() + start, t0() + end,
                                        Event::Name(second));
}

std::string printed(const Report& report, unsigned int mode)
{
    std::ostringstream os;
    report.print(os, mode);
    return os.str();
}

std::string printed(const Event& event)
{
    std::ostringstream os;
    os << event;
    return os.str();
}

// Events of a thread other than the test's own.
Event::ThreadId otherThread()
{
    Event::ThreadId id;
    // The worker writes id through the reference, and join() ends that write before id is read.
    // The identifier returned belongs to a thread that has already finished.
    boost::thread worker([&id] { id = boost::this_thread::get_id(); });
    worker.join();
    return id;
}

// Keeps the order of the nodes, so comparing with a Spans value checks the order of siblings as
// well as their times.
std::vector<std::pair<std::int64_t, std::int64_t>> spans(const std::vector<Stack::Node*>& nodes)
{
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const Stack::Node* node : nodes)
        out.emplace_back(node->event->start() - t0(), node->event->end() - t0());
    return out;
}

using Spans = std::vector<std::pair<std::int64_t, std::int64_t>>;

} // namespace

TEST(ProfileEvent, StreamFormShowsDurationAndDetails)
{
    // The number is right-aligned in eight columns: 1500 gets four spaces in front, 7 gets seven.
    // 123456789 is written with six significant digits as 1.23457e+08, which is eleven characters
    // and runs past the column.
    EXPECT_EQ(printed(*sized("e.size", 0, 1500, 4096)), "    1500us size=4096bytes");
    EXPECT_EQ(printed(*named("e.named", 0, 7, "inner")), "       7us name='inner'");
    EXPECT_EQ(printed(*named("e.named", 0, 7, "")), "       7us");
    EXPECT_EQ(printed(*plain("e.plain", 0, 123456789)), "1.23457e+08us");
}

TEST(ProfileEvent, CloneKeepsClassAndFieldsButNotTheLink)
{
    auto original = sized("e.clone", 5, 9, 33);
    auto copy = original->clone();
    // The clone is made through the base class, so the cast fails if clone() copies only the Event
    // part and loses the size.
    auto* asSize = dynamic_cast<SizeEvent*>(copy.get());
    ASSERT_NE(asSize, nullptr);
    EXPECT_EQ(asSize->size(), 33u);
    EXPECT_EQ(copy->duration(), 4);
    EXPECT_STREQ(copy->label(), "S");
    EXPECT_EQ(copy->next(), nullptr);
}

TEST(ProfileEvent, MergeAddsSizesOnlyFromSizeEvents)
{
    auto total = sized("e.merge", 0, 1, 10);
    // 10 + 5 gives 15; the plain event has no size to give and must leave the sum as it is.
    total->merge(*sized("e.merge", 0, 1, 5));
    total->merge(*plain("e.merge", 0, 1));
    EXPECT_EQ(static_cast<SizeEvent&>(*total).size(), 15u);

    auto name = named("e.merge.n", 0, 1, "x");
    // Merging an event without a second name clears the one held, and a cleared name has id 0.
    name->merge(*plain("e.merge.n", 0, 1));
    EXPECT_EQ(static_cast<NamedEvent&>(*name).subName().id(), 0u);
}

TEST(ProfileReport, ModeZeroWritesNothing)
{
    Report report;
    report.addEvent(plain("r.zero", 0, 1));
    report.finalize();
    // Not even the two header lines are written, although the report has a finalized track.
    EXPECT_EQ(printed(report, 0), "");
}

TEST(ProfileReport, EmptyReportHasTheTwoHeaderLinesAndAnEmptyLine)
{
    Report report;
    // The space after "Report" is there in an ordinary run too; the interruption mark follows it
    // in the other case.
    EXPECT_EQ(printed(report, 3), "Profile Report \nTotal Time: 0us\n\n");
}

TEST(ProfileReport, InterruptedRunIsMarkedInTheFirstLine)
{
    Report report;
    report.setInterrupted(true);
    // The total is stop minus start, 350 - 100 = 250, so the origin does not matter and t0() is
    // left out.
    report.setStartTime(100);
    report.setStopTime(350);
    EXPECT_EQ(printed(report, 3), "Profile Report !!!!INTERUPTED AS ARENA EXHAUSTED!!!!!\nTotal Time: 250us\n\n");
}

TEST(ProfileReport, FullListingOfOneTrackAndOneStack)
{
    Report report;
    const Event::ThreadId me = boost::this_thread::get_id();
    report.addEvent(plain("r.full", 10, 30, me, "Work"));
    report.finalize();
    std::ostringstream thread;
    thread << me;
    // The quoted name takes 8 characters and 22 spaces follow, 30 columns in all. With one event
    // the total and the average are both 30 - 10 = 20us.
    const std::string trackLine =
        std::string("  Track = 'r.full'") + std::string(22, ' ') + ", N = 1, tot =      20us avg=      20us\n";
    // Total Time stays 0us beside an event of 20us because it comes from the report's own start
    // and stop times, which are not set here. The event shows twice: under its track as start and
    // duration, and under its thread as start, end, duration, label and name.
    EXPECT_EQ(printed(report, 3), "Profile Report \nTotal Time: 0us\n" + trackLine + "      " + "   @10us" + " " +
                                      "      20us\n" + "Thread " + thread.str() + "\n" +
                                      "    10<->  30   20 Work r.full \n" + "\n");
}

TEST(ProfileReport, StackSummaryShowsOnlyTheHeaders)
{
    Report report;
    report.addEvent(plain("r.six", 0, 5, boost::this_thread::get_id()));
    report.finalize();
    // Mode 6 is stacks (2) in the shortened form (4), which leaves nothing of the stack, not even
    // its Thread line.
    EXPECT_EQ(printed(report, 6), "Profile Report \nTotal Time: 0us\n\n");
}

TEST(ProfileReport, TrackSummaryKeepsTotalsAndNamedEventsOnly)
{
    Report report;
    // Both events share the second name, so they fall into one line: 10 + 30 = 40us over N = 2, an
    // average of 20us.
    report.addEvent(named("r.five", 0, 10, "alpha"));
    report.addEvent(named("r.five", 20, 50, "alpha"));
    // This event has a real thread so that a stack exists, which mode 5 must then leave out.
    report.addEvent(plain("r.five.thread", 0, 1, boost::this_thread::get_id()));
    report.finalize();
    const std::string text = printed(report, 5);
    EXPECT_NE(text.find("    Accumulated Named Events were ...\n"), std::string::npos);
    EXPECT_NE(text.find("      alpha N = 2, tot =       40us, avg =       20us\n"), std::string::npos);
    EXPECT_EQ(text.find("@"), std::string::npos);
    EXPECT_EQ(text.find("Thread "), std::string::npos);
}

TEST(ProfileReport, TracksAreOrderedByTheirTexts)
{
    Report report;
    // Added as b, a, c, ab, so an order of arrival would show. A prefix sorts first, "r.order.a"
    // before "r.order.ab", and the order holds without finalize().
    for (const char* name : {"r.order.b", "r.order.a", "r.order.c", "r.order.ab"})
        report.addEvent(plain(name, 0, 1));
    std::vector<std::string> names;
    for (const auto& track : report.tracks())
        names.push_back(track->name().name());
    EXPECT_EQ(names, (std::vector<std::string>{"r.order.a", "r.order.ab", "r.order.b", "r.order.c"}));
}

TEST(ProfileReport, SizeTrackTotalsSizesAndDurations)
{
    Report report;
    // Durations 10 + 20 + 30 and sizes 10 + 20 + 30 both make 60. The gaps between the events do
    // not count, or the duration would be 80, and the average is 60 / 3 = 20us.
    report.addEvent(sized("r.sizes", 0, 10, 10));
    report.addEvent(sized("r.sizes", 20, 40, 20));
    report.addEvent(sized("r.sizes", 50, 80, 30));
    report.finalize();
    const Track* track = report.findTrack(Event::Name("r.sizes"));
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(track->total()->duration(), 60);
    EXPECT_EQ(printed(*track->total()), "      60us size=60bytes");
    std::ostringstream os;
    track->print(os, 5);
    EXPECT_NE(os.str().find(", N = 3, tot =      60us size=60bytes avg=      20us\n"), std::string::npos);
}

TEST(ProfileReport, NamedTotalKeepsTheSecondNameOnlyForOneEvent)
{
    Report one;
    one.addEvent(named("r.named.one", 0, 4, "only"));
    one.finalize();
    EXPECT_EQ(printed(*one.findTrack(Event::Name("r.named.one"))->total()), "       4us name='only'");

    Report two;
    two.addEvent(named("r.named.two", 0, 4, "first"));
    two.addEvent(named("r.named.two", 5, 7, "second"));
    two.finalize();
    const Track* track = two.findTrack(Event::Name("r.named.two"));
    // The durations add up, 4 + 2 = 6, but two different second names leave the total with none.
    // named() still holds an entry for each of them.
    EXPECT_EQ(printed(*track->total()), "       6us");
    EXPECT_EQ(track->named().size(), 2u);
}

TEST(ProfileReport, FinalizingAgainGivesTheSameTotals)
{
    Report report;
    // The later event is added first, so the last check shows that finalize() sorts by start. The
    // second finalize() has to build the totals anew: adding to the old ones would give 30 and a
    // count of 4 instead of 15 and 2.
    report.addEvent(named("r.again", 10, 20, "n"));
    report.addEvent(named("r.again", 0, 5, "n"));
    report.finalize();
    report.finalize();
    const Track* track = report.findTrack(Event::Name("r.again"));
    EXPECT_EQ(track->total()->duration(), 15);
    EXPECT_EQ(track->named().begin()->second, (std::pair<std::int32_t, std::int64_t>(2, 15)));
    EXPECT_EQ(track->events().front()->start() - t0(), 0);
}

TEST(ProfileReport, EventWithoutThreadIsFiledInNoStack)
{
    Report report;
    report.addEvent(plain("r.nothread", 0, 1));
    EXPECT_EQ(report.tracks().size(), 1u);
    EXPECT_TRUE(report.stacks().empty());
}

TEST(ProfileReport, NullEventsAreNotFiled)
{
    Report report;
    report.addEvent(nullptr);
    EXPECT_TRUE(report.tracks().empty());
    Track track(Event::Name("r.null"));
    track.addEvent(nullptr);
    Stack stack(boost::this_thread::get_id());
    stack.addEvent(nullptr);
    track.finalize();
    stack.finalize();
    EXPECT_TRUE(track.events().empty());
    // A track without events has no total even after finalize(), so total() must be checked for
    // null before use.
    EXPECT_EQ(track.total(), nullptr);
    EXPECT_TRUE(stack.root().children.empty());
}

TEST(ProfileReport, TwoThreadsGiveTwoOrderedStacks)
{
    const Event::ThreadId a = boost::this_thread::get_id();
    const Event::ThreadId b = otherThread();
    Report report;
    report.addEvent(plain("r.threads", 0, 1, a));
    report.addEvent(plain("r.threads", 2, 3, b));
    report.finalize();
    ASSERT_EQ(report.stacks().size(), 2u);
    // Which of the two identifiers is smaller differs from run to run, so only the order of the
    // stacks is checked, not which thread comes first.
    EXPECT_TRUE(report.stacks()[0]->thread() < report.stacks()[1]->thread());
    const std::string text = printed(report, 2);
    const auto first = text.find("Thread ");
    // If there is no heading at all, first is npos, first + 1 wraps to 0 and this search fails as
    // well.
    EXPECT_NE(text.find("Thread ", first + 1), std::string::npos);
}

TEST(ProfileReport, StackNestsEventsUnderTheInnermostEncloser)
{
    const Event::ThreadId me = boost::this_thread::get_id();
    Report report;
    // Enclosers come before what they enclose. 40-50 lies within both 0-100 and 30-90 and must go
    // under 30-90, the innermost.
    for (auto [s, e] : Spans{{0, 100}, {10, 20}, {30, 90}, {40, 50}})
        report.addEvent(plain("r.nest", s, e, me));
    report.finalize();
    const Stack::Node& root = report.findStack(me)->root();
    ASSERT_EQ(spans(root.children), (Spans{{0, 100}}));
    const Stack::Node* outer = root.children[0];
    EXPECT_EQ(spans(outer->children), (Spans{{10, 20}, {30, 90}}));
    EXPECT_EQ(spans(outer->children[1]->children), (Spans{{40, 50}}));

    std::ostringstream os;
    report.findStack(me)->print(os, 2);
    // The line breaks in the searched text pin the indentation: the child's start ends two columns
    // further right than its parent's.
    EXPECT_NE(os.str().find("\n     0<-> 100  100 L r.nest \n      10<->  20   10 L r.nest \n"), std::string::npos);
}

TEST(ProfileReport, AnEncloserArrivingLastStaysBeside)
{
    const Event::ThreadId me = boost::this_thread::get_id();
    Report report;
    // The same spans with the widest one last. It does not take the earlier events as children and
    // is not sorted to the front by its start, so the order of arrival shapes the tree.
    for (auto [s, e] : Spans{{10, 20}, {30, 90}, {40, 50}, {0, 100}})
        report.addEvent(plain("r.late", s, e, me));
    report.finalize();
    const Stack::Node& root = report.findStack(me)->root();
    EXPECT_EQ(spans(root.children), (Spans{{10, 20}, {30, 90}, {0, 100}}));
    EXPECT_EQ(spans(root.children[1]->children), (Spans{{40, 50}}));
}

TEST(ProfileReport, EmptyThreadIdentifierPrintsAsNotAnyThread)
{
    Stack stack{Event::ThreadId()};
    std::ostringstream os;
    stack.print(os, 2);
    EXPECT_EQ(os.str(), "Thread {Not-any-thread}\n");
}

TEST(ProfileReport, MergeAddsTracksButNotStacks)
{
    const Event::ThreadId me = boost::this_thread::get_id();
    Report into;
    into.addEvent(plain("r.merge.x", 50, 60, me));
    into.addEvent(plain("r.merge.y", 50, 60, me));
    into.setStartTime(500);
    into.setStopTime(600);
    into.finalize();

    Report other;
    const Event::ThreadId them = otherThread();
    // Both tracks get earlier events than the ones already in the target, so the merge has to sort
    // and cannot just append.
    other.addEvent(plain("r.merge.x", 0, 10, them));
    other.addEvent(plain("r.merge.x", 20, 30, them));
    for (int i = 0; i < 3; ++i)
        other.addEvent(plain("r.merge.y", i * 100, i * 100 + 1, them));
    other.addEvent(plain("r.merge.z", 0, 1));
    other.setStartTime(100);
    other.setStopTime(550);
    other.setInterrupted(true);
    other.finalize();

    into.merge(other);
    // x holds 1 + 2 events and y 1 + 3. The order by start and the total of 10 + 10 + 10 = 30 are
    // right without another finalize() on the target.
    EXPECT_EQ(into.findTrack(Event::Name("r.merge.x"))->events().size(), 3u);
    EXPECT_EQ(into.findTrack(Event::Name("r.merge.y"))->events().size(), 4u);
    EXPECT_EQ(into.findTrack(Event::Name("r.merge.x"))->events().front()->start() - t0(), 0);
    EXPECT_EQ(into.findTrack(Event::Name("r.merge.x"))->total()->duration(), 30);
    EXPECT_NE(into.findTrack(Event::Name("r.merge.z")), nullptr);
    EXPECT_EQ(into.stacks().size(), 1u);
    // The merged run spans both: the earlier start of 500 and 100, the later stop of 600 and 550.
    // An interruption of either report marks the result.
    EXPECT_EQ(into.startTime(), 100);
    EXPECT_EQ(into.stopTime(), 600);
    EXPECT_TRUE(into.interrupted());
    // Events are copied out of the other report, which keeps its own two.
    EXPECT_EQ(other.findTrack(Event::Name("r.merge.x"))->events().size(), 2u);
}

TEST(ProfileReport, MergeKeepsTheEarlierStartDateAndNotADateCountsAsLater)
{
    using boost::posix_time::ptime;
    using boost::posix_time::time_from_string;
    // A default ptime is not_a_date_time. A real date wins over it from either side, while the two
    // real dates lie one microsecond apart, so a comparison in whole seconds would not tell them
    // apart.
    const ptime none;
    const ptime early = time_from_string("2026-01-02 03:04:05.000006");
    const ptime late = time_from_string("2026-01-02 03:04:05.000007");
    struct Case {
        ptime mine, theirs, expected;
    };
    for (const Case& c : {Case{none, none, none}, Case{none, late, late}, Case{early, none, early},
                          Case{late, early, early}, Case{early, late, early}}) {
        Report into;
        into.setStartDate(c.mine);
        Report other;
        other.setStartDate(c.theirs);
        into.merge(other);
        EXPECT_EQ(into.startDate(), c.expected) << c.mine << " + " << c.theirs;
    }
}

TEST(ProfileReport, MergingACopyIntoItsSourceDoublesTheEvents)
{
    Report report;
    report.addEvent(plain("r.self", 0, 1));
    report.finalize();
    const Report copy = report; // shares the track
    // The merge reads the very track it appends to. It must take the one event there at the start
    // and stop at 1 + 1 = 2, not go on to the events it has just added.
    report.merge(copy);
    EXPECT_EQ(report.findTrack(Event::Name("r.self"))->events().size(), 2u);
}

TEST(ProfileReport, CopiesShareTracksAndSurviveTheSource)
{
    Report copy;
    {
        Report report;
        report.addEvent(plain("r.share", 0, 3));
        report.finalize();
        copy = report;
        EXPECT_EQ(copy.tracks()[0].get(), report.tracks()[0].get());
    }
    // The first report is gone here, so the copy must own the tracks jointly with it rather than
    // point into it.
    EXPECT_EQ(copy.tracks()[0]->total()->duration(), 3);
}

TEST(ProfileReport, ManyShortEventsOfOneThreadFinalizeQuickly)
{
    // Twenty events per microsecond, as a tight loop records them: each
    // group nests into a short chain and the groups stand side by side.
    const Event::ThreadId me = boost::this_thread::get_id();
    Report report;
    constexpr int kEvents = 200000;
    // Integer division gives events 0 to 19 the span 0-0, the next twenty 1-1, and so on. Equal
    // spans nest in one another, which makes 200000 / 20 = 10000 chains of 20. No clock is read; a
    // search through all earlier groups for each event would show as a very long run.
    for (int i = 0; i < kEvents; ++i)
        report.addEvent(plain("r.many", i / 20, i / 20, me));
    report.finalize();
    const Stack::Node& root = report.findStack(me)->root();
    EXPECT_EQ(root.children.size(), static_cast<std::size_t>(kEvents / 20));
    const Stack::Node* deepest = root.children.back();
    // The top node of the chain counts as 1, so 19 steps down give 20.
    int depth = 1;
    while (!deepest->children.empty()) {
        deepest = deepest->children.back();
        ++depth;
    }
    EXPECT_EQ(depth, 20);
}
