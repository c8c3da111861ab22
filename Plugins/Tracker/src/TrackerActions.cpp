// The tracker's actions: every knob change becomes work on the selected
// tracks (tracking runs, key-frame tracking, key setting, clears, adding,
// deleting, selecting and averaging tracks, the grab presets and the
// toolbar twins). Failures reach the user as an alert and fail the press.
#include <Tracker/ParallelJob.h>
#include <Tracker/Tracker4Iop.h>
#include <Tracker/ZoomWindow.h>

#include "EngineSupport.h"
#include "TrackPlacement.h"

#include <Norv/Image/HostServices.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/KnobTable.h>
#include <Norv/Image/Memory.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/Row.h>
#include <Norv/Image/Undo.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <iterator>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace Quennel {
namespace Research {

namespace NI = Norv::Image;

namespace {

// Requests that updateSelection() takes in the same int as a row number: a value that is none of
// these codes is the row to select. With apply false the table's selection stays as it is,
// whichever code is passed.
const int kSelectNone = 100000, kSelectAll = 100001, kSelectKeep = 100002, kSelectFirstRow = 100003;

const char* const kNoTracks = "No tracks selected.";
const char* const kNoFrameRange = "No frame range on input clip";
const char* const kOutOfMemory = "Out of memory: a selected track's pattern or search box is too large.";

// What a run leaves behind whichever way it ends: the master records not
// busy, the table's notifications back, and after a failure or an abort the
// host at the last frame every track finished.
class RunGuard {
public:
    // Copies the row list, so the guard can outlive the caller's vector. Make it after the run's
    // undo group: it is then destroyed first, and notifications come back while that group is
    // still open.
    RunGuard(Tracker4Iop* op, NI::KnobTable* table, const std::vector<int>& rows) : op_(op), table_(table), rows_(rows)
    {
        table_->suspendNotifications();
    }
    ~RunGuard()
    {
        // Each master record is looked up again here rather than kept as a pointer, and a row
        // without one is skipped. The flags fall before notifications resume, so a listener woken
        // by the table no longer sees these rows as busy.
        for (int r : rows_)
            if (TrackState* master = masterRecord(op_, r))
                master->busy = false;
        table_->resumeNotifications();
        // Stays false until finished() has been called, so a run that ends before its first frame
        // leaves the host where it is.
        if (returnToLastFrame_) {
            NI::OutputContext ctx = op_->outputContext();
            ctx.setFrame(lastFrame_);
            op_->gotoContext(ctx, op_->update_viewer);
        }
    }
    RunGuard(const RunGuard&) = delete;
    RunGuard& operator=(const RunGuard&) = delete;

    // The frame every track finished; the host goes back there unless done().
    void finished(double frame)
    {
        // Calling this also arms the return: from here an exception that unwinds the run takes the
        // host back to this frame.
        lastFrame_ = frame;
        returnToLastFrame_ = true;
    }
    void done() { returnToLastFrame_ = false; }
    void interrupted() { returnToLastFrame_ = true; }

private:
    Tracker4Iop* op_;
    NI::KnobTable* table_;
    std::vector<int> rows_;
    double lastFrame_ = 0;
    bool returnToLastFrame_ = false;
};

} // namespace

bool rotationUpdateRunning();

namespace {

bool interruptedByHost(const Tracker4Iop* op) { return op->aborted() || op->cancelled(); }

// One engine step of a run. A cancel reaches the fill of a view as an
// exception: the step then counts as not done and the run ends after the
// frames it finished; any other failure leaves the run.
template <class F> bool stepUnlessCancelled(const Tracker4Iop* op, bool& interrupted, F&& step)
{
    // The host's state decides, not the type of the exception: whatever is thrown while the host
    // is aborting or cancelled counts as a cancel. A step that merely returns false leaves
    // interrupted alone, so a caller can tell a lost track from a cancelled one.
    try {
        return step();
    } catch (...) {
        if (!interruptedByHost(op))
            throw;
        interrupted = true;
        return false;
    }
}

// One frame's steps of several tracks at once on the host's threads: each
// track owns its view, buffers and matcher state. What each step gave (or
// threw) is kept for the caller, which handles the tracks in row order. The
// position and error a step leaves are table-bound values, which the table
// stores anew from its cells after another track's keys are written: each
// is kept here and put back before its own track is handled, as a step run
// just then would have left it.
struct FrameSteps {
    struct Left {
        double x = 0, y = 0, error = 0;
    };
    // Filled by the caller before run(). The three vectors below run parallel to it, so index i
    // means the same track in all four.
    std::vector<TrackState*> tracks;
    // Char and not bool: threads write neighbouring elements at the same time, and the packed bits
    // of a vector<bool> would share a byte and race.
    std::vector<char> found;
    std::vector<std::exception_ptr> errors;
    std::vector<Left> left;
    // The next index to hand out, shared by all threads of the job.
    std::atomic<std::size_t> next{0};

    static void job(unsigned, unsigned, void* data)
    {
        FrameSteps& s = *static_cast<FrameSteps*>(data);
        // The atomic increment gives each index to one thread, and a thread leaves when it draws
        // one past the end. With 2 tracks and 3 threads the draws are 0, 1 and 2, and the thread
        // that drew 2 does nothing.
        for (std::size_t i; (i = s.next++) < s.tracks.size();) {
            TrackState& t = *s.tracks[i];
            try {
                s.found[i] = t.trackFrame() != 0;
            } catch (...) {
                // The exception is kept here so that result() can throw it again on the caller's
                // thread, when that track's turn comes.
                s.errors[i] = std::current_exception();
            }
            // Also taken after a throw, so result() puts back whatever the failed step left
            // behind.
            s.left[i] = {t.trackRef.at(0), t.trackRef.at(1), t.errorRef.at(0)};
        }
    }
    void run()
    {
        // All vectors get their full size before the job starts: the threads write by index, and
        // growing a vector under them would move its elements.
        found.assign(tracks.size(), 0);
        errors.assign(tracks.size(), nullptr);
        left.assign(tracks.size(), Left());
        // The same object serves every frame of a run, so the counter has to start over; otherwise
        // the second frame would step no track.
        next = 0;
        // A lone track keeps the threads for its own filters and warps.
        NI::runParallelJob(&job, static_cast<unsigned>(tracks.size()), this);
    }
    // The step's result as if it had run here.
    bool result(std::size_t i) const
    {
        // The values go back before the exception is thrown again, so a failed track also shows
        // its own state and not what the table stored over it. Call this for a track before
        // writing that track's cells.
        TrackState& t = *tracks[i];
        t.trackRef.at(0) = left[i].x;
        t.trackRef.at(1) = left[i].y;
        t.errorRef.at(0) = left[i].error;
        if (errors[i])
            std::rethrow_exception(errors[i]);
        return found[i] != 0;
    }
};

// The input at one of the run's next frames, asked for one pixel on a thread
// of its own while the tracks step on this frame: a clip's files are then
// decoded beside the tracking instead of before it. The lease keeps the host
// from moving that object to another frame until the run has been there.
class ReadAhead {
public:
    ReadAhead(Tracker4Iop* op, double frame)
    {
        // Without an input, or with one that is not an image operator, the object holds no thread
        // and its destructor has nothing to wait for.
        NI::Op* in = op->input(0);
        if (!in || !in->node())
            return;
        NI::OutputContext ctx;
        ctx = op->inputContext(0, 0, ctx);
        ctx.setFrame(frame);
        lease_ = in->node()->lease(ctx);
        auto* next = dynamic_cast<NI::Iop*>(lease_.get());
        if (!next)
            return;
        // A copy the thread captures by value: the thread goes on after this constructor has
        // returned, when the local is gone.
        const NI::ChannelSet channels = op->channels;
        try {
            worker_ = std::thread([next, channels] { readOnePixel(next, channels); });
        } catch (const std::system_error&) {
            // No thread to spare: the run reads the frame when it gets there.
        }
    }
    ~ReadAhead()
    {
        // Waits for the read to end, so dropping a ReadAhead can block for as long as the decoding
        // takes. A std::thread destroyed while still joinable would end the program.
        if (worker_.joinable())
            worker_.join();
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

private:
    static void readOnePixel(NI::Iop* next, const NI::ChannelSet& channels)
    {
        // An exception that leaves a thread's function ends the program, so everything is caught
        // here.
        try {
            next->validate(true);
            const NI::Box& b = next->info();
            if (b.is_empty())
                return;
            NI::Row row(b.x(), b.x() + 1);
            next->get(b.y() + (b.t() - b.y()) / 2, b.x(), b.x() + 1, channels, row);
        } catch (...) {
            // The run reads the frame itself and meets what went wrong there.
        }
    }

    // Must outlive the thread, which uses the leased operator through a bare pointer: the
    // destructor joins first, and the members go after that.
    NI::Node::OpLease lease_;
    std::thread worker_;
};

// What a run works on: the selected rows, the table and the master records.
struct RunTargets {
    // Row numbers index the table, this operator's trackRecords and the master's alike. The table
    // and master pointers can be null, which callers check before use.
    std::vector<int> rows;
    NI::KnobTable* table;
    Tracker4Iop* master;
};
RunTargets runTargets(Tracker4Iop* op) { return {op->selectedTracks(), getTracksTable(op), op->firstTracker()}; }

// Every tracked frame keys the position, longitude, latitude and error of
// each track: a run whose keys no memory holds is refused before it starts.
constexpr double kKeyBytesPerTrackedFrame = 512;

void refuseBeyondMemory(long long frames, std::size_t tracks)
{
    // Worked out in double, so that a huge frame count cannot overflow. 1,000,000 frames of 4
    // tracks come to 1,000,000 * 4 * 512 = 2.048e9 bytes, which the message shows as 2.0 GB.
    const double bytes = std::fabs(double(frames)) * double(tracks) * kKeyBytesPerTrackedFrame;
    // A limit of zero or less switches the check off.
    const double limit = double(NI::Memory::imageLimit());
    if (limit <= 0 || bytes <= limit)
        return;
    char text[256];
    std::snprintf(text, sizeof text,
                  "Tracking %lld frames of %zu track%s would key about %.1f GB of table cells, more than the memory "
                  "limit of %.1f GB",
                  std::llabs(frames), tracks, tracks == 1 ? "" : "s", bytes / 1e9, limit / 1e9);
    throw std::runtime_error(text);
}

// Progress of a long run: a fraction each time it moves by a thousandth, so
// that the operator's log stays small over billions of frames.
class ProgressThrottle {
public:
    bool due(double fraction)
    {
        // The first call with 0 passes and sets the next mark at 0.001. A run of 10 frames reports
        // each of them, as its fraction moves by 0.1 a frame; one of 1,000,000 frames reports
        // about every thousandth.
        if (fraction < next_)
            return false;
        next_ = fraction + 0.001;
        return true;
    }

private:
    double next_ = 0;
};

// Whether t lies strictly between the two keys of one of the spans (in the
// order of their first keys).
bool strictlyInside(const std::vector<std::pair<int, int>>& spans, int t)
{
    // Finds the first span that starts at or after t; the span before it is the last to start
    // earlier, and t must lie below that one's end. With (10,20) and (20,30), 15 is inside, while
    // 10 and 20 are not: keys never count as between. Looking at one span is enough because spans
    // of consecutive keys do not overlap.
    auto after = std::upper_bound(spans.begin(), spans.end(), t,
                                  [](int f, const std::pair<int, int>& span) { return f <= span.first; });
    return after != spans.begin() && t < std::prev(after)->second;
}

std::string joinRows(const std::vector<int>& rows)
{
    // Rows 0 and 2 give "0,2", and an empty list gives an empty text; restoreSavedSelection()
    // reads this form back.
    std::string text;
    for (int r : rows)
        text += (text.empty() ? "" : ",") + std::to_string(r);
    return text;
}

// Fails the action before any image is read when a track's cells cannot
// be placed on the input: nothing is tracked or keyed.
void refuseUnplaceable(const NI::KnobTable* table, const std::vector<int>& rows, double frame, NI::Iop* in, bool keys)
{
    // With no table or no input there is nothing to check against, and the action goes on to its
    // own tests.
    if (!table || !in)
        return;
    int width = 0, height = 0;
    // Sets both sizes used for every row below. The first row with a problem throws, and
    // knob_changed() turns the exception into the alert, so later rows are not reported.
    latLongExtent(in, width, height);
    for (int r : rows)
        if (const std::string why = trackPlacementProblem(*table, r, frame, width, height, keys); !why.empty())
            throw std::runtime_error(why);
}

} // namespace

constexpr const char* kKeyTrackNoMatch = "key-frame tracking found no match";

void Tracker4Iop::warnTrackStopped(const TrackState& t, int frame) const
{
    // A stopped track is written to the diagnostics instead of raising an alert, so one lost track
    // does not fail the press while others go on.
    const std::string reason = t.lostReason.empty() ? std::string("it was not found") : t.lostReason;
    const std::string text = node_name() + ": track \"" + t.name() + "\" (row " + std::to_string(t.row) +
                             ") stopped at frame " + std::to_string(frame) + ": " + reason + "\n";
    NI::hostServices().diagnostic(text);
}

std::string Tracker4Iop::refusedFov(const std::vector<int>& rows) const
{
    // An empty result means that nothing is refused. The first row out of range is the one named,
    // and callers ask before they open an undo group, so a refusal leaves no empty undo step.
    NI::KnobTable* table = getTracksTable(const_cast<Tracker4Iop*>(this));
    if (!table)
        return std::string();
    for (int r : rows) {
        const std::string text = fovOutsideRange(table->getValue(r, kColFov));
        if (!text.empty())
            return node_name() + ": track \"" + trackRecords[r].name() + "\" (row " + std::to_string(r) + "): " + text;
    }
    return std::string();
}

std::string fovOutsideRange(double fov)
{
    // Written as a test for being inside the range, so a NaN, which fails both comparisons, is
    // refused as well.
    if (fov >= kFovMin && fov <= kFovMax)
        return std::string();
    char text[96];
    std::snprintf(text, sizeof text, "column fov is %g; it takes a number from %g to %g", fov, kFovMin, kFovMax);
    return text;
}

void Tracker4Iop::alertAndFail(const std::string& text)
{
    // The text goes in as an argument and not as the format: a percent sign in a track's name
    // would otherwise be read as a conversion.
    message_f('!', "%s", text.c_str());
    failButtonPress(text);
}

NI::Iop* Tracker4Iop::validatedInput() const
{
    // Null both when nothing is connected and when the input is not an image operator. Callers
    // need the validation before they read info() or the frame range.
    NI::Iop* in = dynamic_cast<NI::Iop*>(input(0));
    if (in)
        in->validate(true);
    return in;
}

int Tracker4Iop::knob_changed(NI::Knob* k)
{
    if (!k)
        return 0;
    // Any change but the opening of the panel makes the last match messages stale, so they are
    // cleared first, even for a knob without a name, which triggers nothing else.
    if (k != NI::Knob::showPanel) {
        for (int r = 0; r < trackCount(); ++r)
            trackRecords[r].matchMessage.clear();
        if (k->name().empty())
            return 0;
    }
    try {
        // False means that the action is finished and the base class must not see the knob. A
        // failure caught below also skips the base.
        if (!runAction(k))
            return 1;
    } catch (const std::string& text) {
        // Some failures arrive as a bare std::string; an empty one gets a general text so that the
        // alert is not blank.
        alertAndFail(text.empty() ? std::string("Input Op aborted.") : text);
        return 1;
    } catch (const std::bad_alloc&) {
        // Boxes typed far larger than the image ask for images no machine holds.
        alertAndFail(kOutOfMemory);
        return 1;
    } catch (const std::exception& e) {
        // Stands after the std::bad_alloc handler, which it would otherwise swallow, as that type
        // derives from std::exception. Refusals thrown by refuseUnplaceable() and
        // refuseBeyondMemory() end up here.
        alertAndFail(e.what());
        return 1;
    }
    ResearchQirPlanarIop::knob_changed(k);
    return 1;
}

template <class F> void Tracker4Iop::eachSelected(const char* undoName, F&& action)
{
    // One group around all rows, so a single undo takes back the action for the whole selection.
    NI::UndoGroup undo(undoName);
    for (int r : selectedTracks())
        action(trackRecords[r]);
}

// False when the action ends the callback without the base's handling.
bool Tracker4Iop::runAction(NI::Knob* k)
{
    const std::string name = k->name();
    // The fraction is cut off for actions that work on whole frames: 10.6 becomes 10. The
    // key-frame actions below take the context's frame again, as a float, and keep it.
    const int frame = static_cast<int>(uiContext().frame());
    const auto is = [&](KnobHandle h) { return k == knobHandles[h]; };
    if (k == NI::Knob::showPanel) {
        // A selection the script saved (also an empty one) is the user's and
        // stays; without one the panel selects row 0.
        NI::Knob* saved = knob("selected_tracks");
        if (saved && saved->loadedFromScript())
            restoreSavedSelection(saved->get_text());
        else
            updateSelection(kSelectFirstRow, true);
        updateGrabBehaviourKnobs();
        return false;
    }
    if (is(kTrackNext)) {
        trackRange(frame, frame + 1, 1);
    } else if (is(kTrackPrev)) {
        trackRange(frame, frame - 1, -1);
    } else if (is(kTrackToEnd) || is(kTrackToStart)) {
        NI::Iop* in = validatedInput();
        // A clip of a single frame has nowhere to track to and is refused like an empty range.
        // Returning true still lets the base class handle the knob after the alert.
        if (!in || in->first_frame() >= in->last_frame()) {
            alertAndFail(kNoFrameRange);
            return true;
        }
        if (is(kTrackToEnd))
            trackRange(frame, in->last_frame(), 1);
        else
            trackRange(frame, in->first_frame(), -1);
    } else if (is(kTrackBkwdRange) || is(kTrackFwdRange)) {
        // The range panel's answer: components 0, 1 and 2 are first frame, last frame and step,
        // and 3 is non-zero when the panel was accepted. Both range buttons read the same values;
        // the sign of the step gives the direction, and trackRange() ignores a range that runs
        // against it.
        NI::Knob* helper = knob("helper");
        if (!helper || helper->get_value(3) == 0)
            return false; // the range panel was cancelled
        trackRange(static_cast<int>(helper->get_value(0)), static_cast<int>(helper->get_value(1)),
                   static_cast<int>(helper->get_value(2)));
    } else if (is(kTrackReset)) {
        eachSelected("reset tracker", [](TrackState& t) { t.resetBoxes(); });
    } else if (is(kClearOffset)) {
        eachSelected("clear offset", [](TrackState& t) { t.clearOffset(); });
    } else if (is(kGrabPattern)) {
        // Every selected row is checked before the first pattern is grabbed, so one misplaced
        // track cannot leave the selection half grabbed.
        refuseUnplaceable(getTracksTable(this), selectedTracks(), frame, validatedInput(), false);
        for (int r : selectedTracks()) {
            trackRecords[r].setupWarpModel();
            trackRecords[r].grabPatternAndPrepare(0);
        }
    } else if (is(kClearAll)) {
        eachSelected("clear all", [](TrackState& t) { t.clearAll(); });
    } else if (is(kClearBkwd)) {
        eachSelected("clear bkwd", [](TrackState& t) { t.clearBackward(); });
    } else if (is(kClearFwd)) {
        eachSelected("clear fwd", [](TrackState& t) { t.clearForward(); });
    } else if (is(kKeyTrackAll)) {
        keyTrackAll();
    } else if (is(kKeyTrackCurrent)) {
        for (int r : selectedTracks())
            keyReTrack(r, static_cast<float>(uiContext().frame()));
    } else if (is(kSetKeyFrame)) {
        // Checked ahead of the undo group, so a refusal leaves no undo step. The patterns are
        // grabbed after setKeyFrames(), since that may track again between keys and replace the
        // state they are taken from.
        refuseUnplaceable(getTracksTable(this), selectedTracks(), frame, validatedInput(), false);
        NI::UndoGroup undo("set keyframe");
        setKeyFrames();
        for (int r : selectedTracks()) {
            trackRecords[r].setupWarpModel();
            trackRecords[r].grabPatternAndPrepare(0);
        }
    } else if (is(kDeleteKeyFrame)) {
        const std::vector<int> rows = selectedTracks();
        // Without a selection no undo group is opened, which would leave a step that does nothing.
        if (!rows.empty()) {
            NI::UndoGroup undo("delete keyframe");
            for (int r : rows)
                trackRecords[r].deleteKeyFrame(static_cast<float>(uiContext().frame()));
        }
    } else if (name == "userClickedKeyFrame") {
        handleKeyFrameClick();
    } else if (name == "mouseReleaseCallBack") {
        handleMouseRelease();
    } else if (is(kGrabBehaviour)) {
        updateGrabBehaviourKnobs();
    } else if (name == "jitter_period" || name.compare(0, 9, "transform") == 0 || name == "reference_frame" ||
               name.compare(0, 6, "smooth") == 0) {
        // The tests above are prefix tests, so every knob whose name begins with "transform" or
        // "smooth" comes here. While a rotation update is running, a change to one of these knobs
        // does not start a second one.
        if (!rotationUpdateRunning())
            updateRotationFromTracks();
    } else if (name == "channels") {
        // Patterns grabbed from the old channels no longer fit, so the master record of each
        // selected track is marked for a new grab.
        for (int r : selectedTracks())
            if (TrackState* master = masterRecord(this, r))
                master->regrabRequested = true;
    } else if (name == "initial_placement") {
    } else if (name == "tracks") {
        handleTableChange();
    } else if (name == "add_track") {
        addTrack();
    } else if (name == "del_tracks") {
        deleteSelectedTracks();
    } else if (name == "select_all") {
        updateSelection(kSelectAll, true);
    } else if (name == "average_tracks") {
        // Encloses the group that addTrack() opens itself, so the new row and its averages belong
        // to one action.
        NI::UndoGroup undo("average tracks");
        averageTracks(selectedTracks());
    } else {
        static const char* const pairs[][2] = {{"show_error_on_track", "show_error_on_track_link"},
                                               {"retrack_on_move", "retrack_on_move_link"},
                                               {"create_key_on_move", "create_key_on_move_link"},
                                               {"autotracks_delete_keyframes", "autotracks_delete_keyframes_link"},
                                               {"grab_interval", "grablink_grab_interval"},
                                               {"grab_error_above", "grablink_error_above"},
                                               {"grab_error_below", "grablink_error_below"}};
        // Tried both ways round: mirrorLinkedKnob() acts when the changed knob has the first name,
        // so either twin can lead.
        for (const auto& pair : pairs) {
            mirrorLinkedKnob(k, pair[0], pair[1]);
            mirrorLinkedKnob(k, pair[1], pair[0]);
        }
        // The zoom window of the first tracker is the one told of the change, whichever operator
        // the knob belongs to.
        Tracker4Iop* first = firstTracker();
        if (auto* zoom = first ? dynamic_cast<ZoomWindow_Knob*>(first->zoom_window) : nullptr)
            zoom->knobChanged(k, this);
    }
    return true;
}

// Tracks the selection from first, whose state the run starts with, through first + step and on
// towards last. Each frame moves the host, steps the tracks in parallel, then writes cells and
// keys in row order on this thread. The work is done on this operator's records, copied from the
// master's at the start and back at the end.
void Tracker4Iop::trackRange(int first, int last, int step)
{
    if (step == 0)
        return;
    // Widened before subtracting, as the distance between two ints may not fit in an int. A range
    // against the step ends quietly; first equal to last goes on with no frames, which still
    // writes the starting cells.
    const long long span = static_cast<long long>(last) - first;
    if ((span > 0 && step < 0) || (span < 0 && step > 0))
        return;
    NI::OutputContext ctx = outputContext();
    const RunTargets run = runTargets(this);
    const std::vector<int>& rows = run.rows;
    NI::KnobTable* table = run.table;
    Tracker4Iop* master = run.master;
    if (rows.empty())
        return alertAndFail(kNoTracks);
    if (!table || !master)
        return;
    refuseUnplaceable(table, rows, first, validatedInput(), false);
    const std::string fov = refusedFov(rows);
    if (!fov.empty())
        return alertAndFail(fov);
    // Division drops the remainder, so the run never passes last: 1 to 10 by 4 gives 9 / 4 = 2
    // frames, 5 and 9. Signs agree by now, so n is not negative: 10 to 1 by -4 also gives 2,
    // frames 6 and 2.
    const long long n = span / step;
    refuseBeyondMemory(n, rows.size());
    NI::UndoGroup undo(step < 1 ? "track bkwd" : "track fwd");
    if (rows.size() > 1)
        if (NI::Iop* in = validatedInput())
            for (std::size_t i = 0; i < rows.size(); ++i)
                in->request(in->info().x(), in->info().y(), in->info().r(), in->info().t(), channels, 1);
    NI::KnobChangeGroup changes;
    if (n != 0 && !hide_progress_bar)
        progressMessage("Tracking: preparation");
    ctx.setFrame(first);
    // The host has to stand on the first frame before the warp models are set up, as they start
    // from the image there.
    gotoContext(ctx, update_viewer);
    RunGuard guard(this, table, rows);
    for (int r : rows)
        trackRecords[r].copyTrackingState(master->trackRecords[r]);
    std::vector<char> active(rows.size(), 1);
    std::size_t failed = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        TrackState& t = trackRecords[rows[i]];
        t.writeToTable(first);
        // A track whose warp model cannot be set up gets error 1 in its cells at the first frame
        // and sits out the run, while the others continue.
        if (!t.setupWarpModel()) {
            active[i] = 0;
            t.errorRef.at(0) = 1;
            t.writeToTable(first);
            ++failed;
        }
        master->trackRecords[rows[i]].busy = false;
    }
    // Nothing can be tracked. The guard has not been given a frame yet, so the host stays at
    // first.
    if (failed == rows.size())
        return;
    master->rotationDirty = false;
    for (int r : rows)
        master->trackRecords[r].busy = true;
    // A stop left over from an earlier run would end the loop below before its first frame.
    master->stopRequested = false;
    progressMessage("Tracking...");
    int frame = first;
    bool interrupted = false;
    // From here an exception or an interrupt brings the host back to first, until a later frame is
    // finished by all tracks.
    guard.finished(first);
    ProgressThrottle progress;
    FrameSteps steps;
    // Decoding a frame may take longer than tracking one: a few frames ahead.
    const int depth = std::max(1, std::min(3, NI::parallelJobThreadCount() - 1));
    // Frames in the order the run reaches them, at most depth of them: 1 with one or two threads,
    // 3 from four threads on. Both this and reached are declared after the guard, so their threads
    // are joined before the guard moves the host.
    std::deque<std::unique_ptr<ReadAhead>> ahead;
    std::unique_ptr<ReadAhead> reached;
    // The next step number to read ahead. With depth 3, step 1 queues steps 2, 3 and 4, then step
    // 2 takes its own from the front and queues step 5.
    long long aheadTo = 1;
    for (long long i = 1; i <= n && std::count(active.begin(), active.end(), 1) && !master->stopRequested; ++i) {
        // Also between frames where no track is enabled.
        if (interruptedByHost(this)) {
            interrupted = true;
            break;
        }
        if (!hide_progress_bar && progress.due(double(i - 1) / n))
            progressFraction(double(i - 1) / n);
        frame += step;
        ctx.setFrame(frame);
        gotoContext(ctx, update_viewer);
        // Lets go of the previous frame's lease now that the host has moved on. The one popped
        // next belongs to this frame, because one is taken per step and they were queued in order;
        // it is held until the following frame.
        reached.reset();
        if (!ahead.empty()) {
            reached = std::move(ahead.front());
            ahead.pop_front();
        }
        for (; aheadTo <= std::min(n, i + depth); ++aheadTo)
            if (aheadTo > i)
                ahead.push_back(std::make_unique<ReadAhead>(this, double(first + aheadTo * step)));
        // The knobs stored here first, so that no step stores them again.
        getTracksTable(this);
        // Maps a place in steps.tracks back to a place in rows. With rows 0, 3 and 5 and row 3
        // disabled on this frame it holds 0 and 2. A disabled track is skipped but stays active,
        // and joins in again on a frame where it is enabled.
        std::vector<std::size_t> stepping;
        steps.tracks.clear();
        for (std::size_t j = 0; j < rows.size(); ++j)
            if (active[j] && table->getValueAt(rows[j], kColEnable, frame) != 0) {
                stepping.push_back(j);
                steps.tracks.push_back(&trackRecords[rows[j]]);
            }
        steps.run();
        // An interrupt ends the run after this frame: the tracks whose steps
        // finished it are keyed first, or their warps would be at this frame
        // and their cells at the one before.
        bool unfinished = false;
        for (std::size_t s = 0; s < stepping.size(); ++s) {
            const std::size_t j = stepping[s];
            TrackState& t = trackRecords[rows[j]];
            // A flag of its own for each track: interrupted may already be set by an earlier row,
            // and this row's result still has to be told apart from a cancel.
            bool cancelled = false;
            const bool found = stepUnlessCancelled(this, cancelled, [&] { return steps.result(s); });
            if (cancelled) {
                interrupted = unfinished = true;
                continue;
            }
            if (!found) {
                // The track's cells are not written for this frame, so its keys end at the last
                // frame where it was found. The loop ends once no track is left active.
                active[j] = 0;
                warnTrackStopped(t, frame);
                continue;
            }
            t.writeToTable(frame);
            t.updateZoomWindow(true);
            TrackState& m = master->trackRecords[rows[j]];
            // The run has passed over one of the track's key frames. Depending on the knob the key
            // goes, or it is set anew from the position just tracked.
            if (m.keyFrames.keyFrameSet().count(frame)) {
                if (autotracks_delete_keyframes_link)
                    m.keyFrames.deleteKeyFrame(static_cast<float>(frame));
                else // a stop cutting the grab short keeps the key as it was
                    stepUnlessCancelled(this, interrupted, [&] { return t.setKeyFrame(); });
            }
            // Remembered and done once after the loop, instead of recomputing the rotation on
            // every frame.
            if (t.usesRotationRole(7))
                master->rotationDirty = true;
            if (interruptedByHost(this))
                interrupted = true;
        }
        // The host goes back to this frame only when every track finished it.
        if (!unfinished)
            guard.finished(frame);
        if (interrupted)
            break;
    }
    for (int r : rows) {
        trackRecords[r].clearGrabbedPattern();
        master->trackRecords[r].busy = false;
    }
    if (master->rotationDirty)
        updateRotationFromTracks();
    // Hands the result back to the first operator's records, from which the next run starts. An
    // exception leaves the method before this point.
    for (int r : rows)
        master->trackRecords[r].copyTrackingState(trackRecords[r]);
    // Losing every track or a stop request counts as a normal end, and the host stays where the
    // run got to. An interrupt by the host leaves the guard armed.
    if (!interrupted)
        guard.done();
}

void Tracker4Iop::keyReTrack(int row, float frame)
{
    if (row < 0 || row >= trackCount())
        return;
    TrackState* m = masterRecord(this, row);
    NI::KnobTable* table = getTracksTable(this);
    if (!m || !table)
        return;
    refuseUnplaceable(table, {row}, frame, validatedInput(), true);
    // Each interval is a pair of indexes into keyFrameTimes(), not a pair of frames.
    std::vector<std::pair<int, int>> intervals;
    m->keyFrames.keyFrameIntervals(intervals, frame);
    const std::vector<float>& times = m->keyFrames.keyFrameTimes();
    // Counts both keys of each interval: keys at 10 and 20 give 20 + 1 - 10 = 11. It serves the
    // memory check and the progress bar.
    long total = 0;
    for (const auto& iv : intervals)
        total += static_cast<long>(times[iv.second] + 1 - times[iv.first]);
    if (intervals.empty() || total == 0)
        return;
    const std::string fov = refusedFov({row});
    if (!fov.empty())
        return alertAndFail(fov);
    refuseBeyondMemory(total, 1);
    NI::UndoGroup undo("key re-track");
    m->busy = true;
    firstTracker()->stopRequested = false;
    // Never told of a finished frame, so here the guard just clears the busy flag and resumes
    // notifications; moving the host is left to the end of this method.
    RunGuard guard(this, table, {row});
    readKeyFramePreviews(true);
    if (!hide_progress_bar)
        progressMessage("Tracking: preparation");
    TrackState& t = trackRecords[row];
    t.copyTrackingState(*m);
    progressMessage("Tracking...");
    bool going = true, interrupted = false;
    long steps = 0;
    for (const auto& iv : intervals) {
        if (!going)
            break;
        const float ta = m->keyFrames.keyFrameTimes()[iv.first], tb = m->keyFrames.keyFrameTimes()[iv.second];
        // Prepares tracking from the interval's first key. If that fails, the intervals after it
        // are given up too.
        if (!stepUnlessCancelled(this, interrupted, [&] { return t.keyTrackRange(ta); })) {
            if (!interrupted && !t.lostReason.empty())
                warnTrackStopped(t, static_cast<int>(ta));
            break;
        }
        // Steps the frames strictly between the two keys: 11 to 19 for keys at 10 and 20. The keys
        // themselves are not tracked over. Disabled frames are passed by but still count towards
        // the progress.
        for (float f = ta + 1; f < tb && going; f += 1) {
            t.lostReason.clear();
            if (table->getValueAt(row, kColEnable, f) != 0 &&
                !stepUnlessCancelled(this, interrupted, [&] { return t.keyTrackFrame(f); })) {
                going = false;
                if (!interrupted) {
                    if (t.lostReason.empty())
                        t.lostReason = kKeyTrackNoMatch;
                    warnTrackStopped(t, static_cast<int>(f));
                }
            }
            if (!hide_progress_bar)
                progressFraction(double(steps) / total);
            ++steps;
            t.updateZoomWindow(true);
            if (interruptedByHost(this) || firstTracker()->stopRequested)
                going = false;
        }
        // The state at the end key is restored before the next interval begins, so errors gathered
        // in one interval do not run on into the next.
        if (going && !stepUnlessCancelled(this, interrupted, [&] { return t.restoreKeyFrame(tb); }))
            going = false;
    }
    // The host is put on the frame the caller asked about, however the loop ended, unless an
    // exception left the method.
    NI::OutputContext ctx = outputContext();
    ctx.setFrame(frame);
    gotoContext(ctx, true);
    m->busy = false;
    m->copyTrackingState(t);
}

// Walks the frames from the earliest to the latest key of the selection once and steps every row
// on each frame, where keyReTrack() follows one row through its intervals. Rows can have different
// keys, so each has its own sets of starts, ends and spans.
void Tracker4Iop::keyTrackAll()
{
    const RunTargets run = runTargets(this);
    if (run.rows.empty())
        return alertAndFail(kNoTracks);
    if (!run.table || !run.master)
        return;
    const std::string fov = refusedFov(run.rows);
    if (!fov.empty())
        return alertAndFail(fov);
    const std::vector<int>& rows = run.rows;
    NI::KnobTable* table = run.table;
    Tracker4Iop* master = run.master;
    refuseUnplaceable(table, rows, uiContext().frame(), validatedInput(), true);
    long long between = 0;
    for (int r : rows) {
        std::vector<std::pair<int, int>> intervals;
        const KeyFrameStore& store = master->trackRecords[r].keyFrames;
        store.keyFrameIntervals(intervals, std::nanf(""));
        for (const auto& iv : intervals)
            between += static_cast<long long>(store.keyFrameTimes()[iv.second] - store.keyFrameTimes()[iv.first]);
    }
    // The sum already runs over all rows, hence the 1. Two rows with keys at 10 and 20 and at 10
    // and 40 give 10 + 30 = 40 frames.
    refuseBeyondMemory(between, 1);
    NI::UndoGroup undo("key track");
    for (int r : rows)
        master->trackRecords[r].busy = true;
    master->stopRequested = false;
    RunGuard guard(this, table, rows);
    readKeyFramePreviews(true);
    // Indexed by the place in rows, not by the row number.
    std::vector<std::set<int>> starts(rows.size()), ends(rows.size());
    // The frames between keys are looked up in the spans when they come, not
    // listed: two keys 2^25 frames apart would list that many.
    std::vector<std::vector<std::pair<int, int>>> spans(rows.size());
    // Chosen so that without any interval the count is -1 - 0 + 1 = 0 and the frame loop does not
    // run. The flag any lets the first interval set both ends; comparing with these starting
    // values would go wrong for negative frames or a range that begins above 0.
    int firstFrame = 0, lastFrame = -1;
    bool any = false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const KeyFrameStore& store = master->trackRecords[rows[i]].keyFrames;
        std::vector<std::pair<int, int>> intervals;
        store.keyFrameIntervals(intervals, std::nanf(""));
        for (const auto& iv : intervals) {
            const int a = static_cast<int>(store.keyFrameTimes()[iv.first]);
            const int b = static_cast<int>(store.keyFrameTimes()[iv.second]);
            starts[i].insert(a);
            ends[i].insert(b);
            spans[i].emplace_back(a, b);
            firstFrame = any ? std::min(firstFrame, a) : a;
            lastFrame = any ? std::max(lastFrame, b) : b;
            any = true;
        }
    }
    const long count = lastFrame - firstFrame + 1;
    if (!hide_progress_bar && count != 0)
        progressMessage("Tracking: preparation");
    std::vector<char> active(rows.size(), 1);
    for (int r : rows)
        trackRecords[r].copyTrackingState(master->trackRecords[r]);
    progressMessage("Tracking...");
    long steps = 0;
    bool stop = false;
    for (int t = firstFrame;
         t <= lastFrame && !stop && std::count(active.begin(), active.end(), 1) && !master->stopRequested; ++t) {
        if (interruptedByHost(this))
            break;
        for (std::size_t i = 0; i < rows.size() && !stop; ++i) {
            if (!active[i])
                continue;
            TrackState& track = trackRecords[rows[i]];
            // Cleared for every frame, or a reason left from before could be reported for a later
            // loss.
            track.lostReason.clear();
            const float ft = float(t);
            // An end is handled before a start, because a middle key is both: with keys 10, 20 and
            // 30, frame 20 first closes 10 to 20 and then opens 20 to 30. If restoring the key
            // fails, the next interval is not begun.
            if (ends[i].count(t))
                active[i] = stepUnlessCancelled(this, stop, [&] { return track.restoreKeyFrame(ft); });
            if (active[i]) {
                if (starts[i].count(t))
                    active[i] = stepUnlessCancelled(this, stop, [&] { return track.keyTrackRange(ft); });
                else if (strictlyInside(spans[i], t) && table->getValueAt(rows[i], kColEnable, t) != 0)
                    active[i] = stepUnlessCancelled(this, stop, [&] { return track.keyTrackFrame(ft); });
            }
            // A cancel also makes the step return false, but sets stop, so it is not reported as a
            // lost track.
            if (!active[i] && !stop) {
                if (track.lostReason.empty())
                    track.lostReason = kKeyTrackNoMatch;
                warnTrackStopped(track, t);
            }
            if (!hide_progress_bar && count > 0)
                progressFraction(double(++steps) / (double(count) * rows.size()));
            track.updateZoomWindow(true);
            if (interruptedByHost(this))
                stop = true;
        }
    }
    // Reached after a normal end, a stop and a cancel alike, so what was tracked so far is kept in
    // the master records.
    for (int r : rows) {
        master->trackRecords[r].busy = false;
        master->trackRecords[r].copyTrackingState(trackRecords[r]);
    }
}

void Tracker4Iop::setKeyFrames()
{
    const float frame = static_cast<float>(uiContext().frame());
    for (int r : selectedTracks()) {
        TrackState* m = masterRecord(this, r);
        // A track that is being tracked is passed over, so its state is not changed under the run.
        if (!m || m->busy)
            continue;
        m->busy = true;
        // Lowers the flag on every way out of this turn of the loop, the continue below and an
        // exception included.
        struct ClearBusy {
            TrackState* m;
            ~ClearBusy() { m->busy = false; }
        } clearBusy{m};
        trackRecords[r].setKeyFrame();
        // With retrack_on_move off, updateKeyFrameAfterMove() is not called at all; otherwise its
        // answer decides whether the track is followed again.
        if (!retrack_on_move || !trackRecords[r].updateKeyFrameAfterMove())
            continue;
        // Lowered first, as keyReTrack() raises and lowers the flag for its own run.
        m->busy = false;
        keyReTrack(r, frame);
    }
}

void Tracker4Iop::handleKeyFrameClick()
{
    const int n = trackCount();
    const int h = userClickedKeyFrame;
    // A code from an older script or another selection may point nowhere.
    if (n <= 0 || h < 0)
        return;
    // The code is key * n + row, with n the number of tracks: with 3 tracks, 7 means row 1 and key
    // 2. The same code points elsewhere once the number of tracks changes, hence the checks around
    // it.
    const int row = h % n, key = h / n;
    TrackState* m = masterRecord(this, row);
    if (!m || key >= m->keyFrames.keyFrameCount())
        return;
    NI::OutputContext ctx = outputContext();
    ctx.setFrame(m->keyFrames.keyFrameTimes()[key]);
    gotoContext(ctx, true);
    const std::vector<int> selected = selectedTracks();
    if (selected.size() == 1)
        trackRecords[selected[0]].updateZoomWindow(true);
    // Comes last, so the zoom window above is refreshed for the track that was selected before the
    // click.
    trackRecords[row].select();
}

void Tracker4Iop::handleMouseRelease()
{
    const int r = mouseReleaseCallBack;
    if (r < 0 || r >= trackCount())
        return;
    TrackState& t = trackRecords[r];
    // The snap goes first, so that the key frame is updated with the position after it and not
    // with the raw spot where the drag ended.
    t.snapToMarker();
    if (t.updateKeyFrameAfterMove())
        keyReTrack(r, static_cast<float>(uiContext().frame()));
    // Asks the first operator's record for a new grab, if regrab_when_offset is on.
    t.markChangedInFirstOp();
    if (t.usesRotationRole(7))
        updateRotationFromTracks();
}

void Tracker4Iop::handleTableChange()
{
    NI::KnobTable* table = getTracksTable(this);
    if (!table)
        return;
    const NI::KnobTable::Change change = table->lastChange();
    if (change.kind == NI::KnobTable::CELLS_EDITED) {
        bool roles = false;
        // A set, so a paste that touches a row's cell more than once refreshes its window once.
        std::set<int> fovRows;
        for (const NI::KnobTable::Cell& c : table->editedCells()) {
            if (c.column == kColPan || c.column == kColTilt || c.column == kColRoll)
                roles = true;
            if (c.column == kColFov)
                fovRows.insert(c.row);
        }
        if (roles)
            resetUnusedRotations();
        for (int r : fovRows)
            if (r < trackCount())
                trackRecords[r].updateZoomWindow(true);
    } else if (change.kind == NI::KnobTable::SELECTION_CHANGED) {
        // The table already holds the new selection, so apply is false and the code passed has no
        // effect: the call brings the display flags and the saved text into line.
        updateSelection(kSelectNone, false);
    } else if (change.kind == NI::KnobTable::UNDO_REDO && NI::Undo::undoing()) {
        // An undo puts the table's cells back but not the key-frame stores beside them, so each
        // store is read anew from the table. A redo does not come through this branch.
        if (Tracker4Iop* master = firstTracker())
            for (TrackState& m : master->trackRecords)
                m.keyFrames.syncWithTable();
        table->selectRows(change.rows);
    }
}

void Tracker4Iop::updateSelection(int request, bool apply)
{
    Tracker4Iop* master = firstTracker();
    if (master)
        ++master->selectionSerial;
    NI::KnobTable* table = getTracksTable(this);
    if (!table)
        return;
    // An empty table has no row 0, so the request turns into clearing the selection.
    if (request == kSelectFirstRow)
        request = table->rowCount() > 0 ? 0 : kSelectNone;
    if (apply) {
        // Held back so that the selection made here does not return through handleTableChange() as
        // a change by the user.
        table->suspendNotifications();
        if (request == kSelectNone)
            table->clearSelection();
        else if (request == kSelectAll) {
            std::vector<int> all(static_cast<std::size_t>(table->rowCount()));
            for (int r = 0; r < table->rowCount(); ++r)
                all[r] = r;
            table->selectRows(all);
        } else if (request != kSelectKeep)
            table->selectRows({request});
        table->resumeNotifications();
    }
    // Read back from the table instead of trusting the request, so flags and saved text follow
    // what is really selected, also for kSelectKeep and for calls with apply false.
    const std::vector<int> selected = table->selectedRows();
    if (master) {
        const int n = trackCount();
        for (int r = 0; r < n; ++r)
            master->trackRecords[r].displayFlag = false;
        for (int r : selected)
            if (r < n)
                master->trackRecords[r].displayFlag = true;
    }
    // This text is what a saved script carries and what restoreSavedSelection() reads when the
    // panel opens.
    if (NI::Knob* k = knob("selected_tracks"))
        k->set_text(joinRows(selected).c_str());
}

void Tracker4Iop::restoreSavedSelection(const std::string& text)
{
    NI::KnobTable* table = getTracksTable(this);
    if (!table)
        return;
    // Rows as "selected_tracks" writes them, "0,2"; what names no row is left
    // out, with a note, so that a hand-edited script does not lose tracks unseen.
    std::vector<int> rows;
    std::string leftOut;
    std::size_t at = 0;
    // With 3 tracks, "0,2,9" selects rows 0 and 2 and notes "9" as left out. An empty text skips
    // the loop, so an empty saved selection clears the table's.
    while (at < text.size()) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        const std::string item = text.substr(at, comma - at);
        char* end = nullptr;
        const long r = std::strtol(item.c_str(), &end, 10);
        // The whole item must be a number: "2x" is refused because end does not reach the
        // terminator. A number too large for a long comes back from strtol as its limit and fails
        // the row test.
        if (!item.empty() && end && *end == '\0' && r >= 0 && r < table->rowCount())
            rows.push_back(static_cast<int>(r));
        else
            leftOut += (leftOut.empty() ? "\"" : ", \"") + item + "\"";
        at = comma + 1;
    }
    if (!leftOut.empty()) {
        const int n = table->rowCount();
        const std::string rowsText =
            n == 0   ? std::string("the tracks, as there are none")
            : n == 1 ? std::string("the 1 track (row 0)")
                     : "the " + std::to_string(n) + " tracks (rows 0 to " + std::to_string(n - 1) + ")";
        NI::hostServices().diagnostic(node_name() + ": selected_tracks \"" + text + "\": left out " + leftOut +
                                      ": no such row among " + rowsText + "\n");
    }
    table->suspendNotifications();
    table->clearSelection();
    if (!rows.empty())
        table->selectRows(rows);
    table->resumeNotifications();
    // Sets the display flags and writes the text again from the rows that were really selected, so
    // left-out items vanish from the knob.
    updateSelection(kSelectNone, false);
}

void Tracker4Iop::averageTracks(const std::vector<int>& rows)
{
    NI::KnobTable* table = getTracksTable(this);
    if (rows.empty() || !table)
        return;
    // The union of the key times of all rows, without duplicates. They are taken from the x
    // columns and used for x and y together.
    std::set<double> positionKeys, offsetKeys;
    for (int r : rows) {
        for (int i = 0; i < table->keyCount(r, kColTrackX); ++i)
            positionKeys.insert(table->keyTime(r, kColTrackX, i));
        for (int i = 0; i < table->keyCount(r, kColOffsetX); ++i)
            offsetKeys.insert(table->keyTime(r, kColOffsetX, i));
    }
    // The new row is added at the end, so the numbers in rows stay valid for the reads below.
    const int added = addTrack();
    if (added < 0)
        return;
    progressMessage("Averaging tracks");
    const double count = static_cast<double>(rows.size());
    // Averages the column cx and the one after it. At each key time every row gives its value at
    // that time, whether or not it has a key there: 10 and 20 make 15. Without any keys the plain
    // values are averaged into one unanimated value.
    const auto averageColumns = [&](int cx, const std::set<double>& keys) {
        if (keys.empty()) {
            for (int c : {cx, cx + 1}) {
                double sum = 0;
                for (int r : rows)
                    sum += table->getValue(r, c);
                table->setValue(added, c, float(sum / count));
            }
            return;
        }
        // Removes the keys that the row received when it was added, which would otherwise stand
        // among the averaged ones.
        for (int c : {cx, cx + 1})
            table->clearAnimation(added, c);
        for (double t : keys)
            for (int c : {cx, cx + 1}) {
                double sum = 0;
                for (int r : rows)
                    sum += table->getValueAt(r, c, t);
                table->setValueAt(added, c, sum / count, t);
            }
    };
    averageColumns(kColTrackX, positionKeys);
    averageColumns(kColOffsetX, offsetKeys);
    table->clearAnimation(added, kColError);
    table->setValue(added, kColError, 0);
    // The box columns, from the pattern's first to the fourth of the search box, become plain
    // values averaged without regard to keys.
    for (int c = kColPatternX; c < kColSearchX + 4; ++c) {
        double sum = 0;
        for (int r : rows)
            sum += table->getValue(r, c);
        table->setValue(added, c, float(sum / count));
    }
    table->setText(added, kColName, uniqueTrackName("avg track "));
    // addTrack() set a key frame on the new row; an average has no pattern of its own, so it is
    // dropped.
    if (TrackState* m = masterRecord(this, added))
        m->keyFrames.clear();
    progressDismiss();
    updateSelection(added, true);
}

// Gives back the number of the new row, which is the old track count, or -1 when there is no table
// or the record could not be made. The new track ends up as the sole selection.
int Tracker4Iop::addTrack()
{
    if (!getTracksTable(this))
        return -1;
    const int n = trackCount();
    NI::UndoGroup undo("add track");
    resizeTracks(n + 1);
    if (n >= static_cast<int>(trackRecords.size()))
        return -1;
    // The table row has to exist before the key frame is set, as the key is stored in its cells.
    trackRecords[n].addTableRow();
    trackRecords[n].setKeyFrame();
    updateSelection(n, true);
    return n;
}

void Tracker4Iop::deleteSelectedTracks()
{
    const std::vector<int> rows = selectedTracks();
    NI::UndoGroup undo(rows.size() == 1 ? "delete track" : "delete tracks");
    // The rows go in one removal: each removal re-makes every track's record,
    // so one a row took the square of the rows (minutes for 10,000).
    if (NI::KnobTable* table = getTracksTable(this)) {
        // From the last row up, so taking one out cannot shift the numbers of those still to go.
        // This relies on the selection being in ascending order.
        for (auto r = rows.rbegin(); r != rows.rend(); ++r)
            if (*r >= 0 && *r < table->rowCount())
                table->deleteRows({*r});
        table->deleteRowsDone();
    }
    // The old row numbers now mean other tracks or none, so the selection is emptied.
    updateSelection(kSelectNone, true);
    resetUnusedRotations();
}

void Tracker4Iop::updateGrabBehaviourKnobs()
{
    // Both arrays are in the order interval, error above, error below, which is also the order of
    // Preset::values; the index in used refers to all three.
    NI::Knob* twins[3] = {knobHandles[kGrablinkGrabInterval], knobHandles[kGrablinkErrorAbove],
                          knobHandles[kGrablinkErrorBelow]};
    NI::Knob* params[3] = {knobHandles[kGrabInterval], knobHandles[kGrabErrorAbove], knobHandles[kGrabErrorBelow]};
    for (NI::Knob* t : twins)
        if (t)
            t->hide();
    // Neutral values of the knobs a behaviour does not use, then which one it
    // uses (-1 none, 3 all).
    struct Preset {
        // A value whose knob the behaviour does use is never written, so the user's own setting
        // there is kept.
        double values[3];
        int used;
    };
    static const Preset presets[] = {{{0, 1.0, 0}, -1}, {{1, 1.0, 0}, -1}, {{-1, 1.0, 0}, 0},
                                     {{0, -1, 0}, 1},   {{0, 1.0, -1}, 2}, {{-1, -1, -1}, 3}};
    // An unknown behaviour leaves the values alone and enables all three knobs, with the toolbar
    // twins hidden.
    if (grab_behaviour < 0 || grab_behaviour > 5) {
        for (NI::Knob* p : params)
            if (p)
                p->enable(true);
        return;
    }
    // Behaviour 3 has used 1: the interval and error-below knobs are set to 0 and disabled, the
    // error-above knob keeps its value and is enabled, and its twin is shown.
    const Preset& preset = presets[grab_behaviour];
    for (int i = 0; i < 3; ++i) {
        NI::Knob* p = params[i];
        if (!p)
            continue;
        const bool used = preset.used == 3 || preset.used == i;
        if (!used)
            p->set_value(preset.values[i]);
        p->enable(used);
    }
    // Behaviour 5 uses all three knobs and shows no twin, as 3 is not an index into them.
    if (preset.used >= 0 && preset.used < 3 && twins[preset.used])
        twins[preset.used]->show();
}

void Tracker4Iop::mirrorLinkedKnob(NI::Knob* changed, const char* name, const char* twin)
{
    // The caller tries every pair for every knob, so a name that does not match is the usual case
    // and ends here.
    if (!changed || changed->name() != name)
        return;
    NI::Knob* other = knob(twin);
    if (!other)
        return;
    // Setting the twin reports its change here again: equal values end it.
    for (int c = 0; c < std::max(1, changed->num_components()); ++c)
        if (other->get_value(c) != changed->get_value(c))
            other->set_value(changed->get_value(c), c);
}

} // namespace Research
} // namespace Quennel
