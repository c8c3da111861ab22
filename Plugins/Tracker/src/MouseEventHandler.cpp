/*
 * Turns viewer mouse and key events into tracker edits: placing and dragging new tracks,
 * selecting, firing tracking knobs by key and clicking key frames. Drawing the handle copies the
 * viewer's selection into the tracks table and registers callbacks for later events. A new track
 * lives through press, drag and release, tied together by activeTrack on the handler and
 * adjustingRows on the operator. Callbacks that edit the tracker run inside runViewerCallback,
 * which drops that placement if the edit throws.
 */
#include <Tracker/MouseEventHandler.h>

#include "EngineSupport.h"
#include "TrackPlacement.h"

#include <Tracker/TrackState.h>
#include <Tracker/Tracker4Iop.h>

#include <Norv/Image/KnobTable.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/Undo.h>
#include <Norv/Image/ViewerContext.h>
#include <Norv/Image/ViewerGL.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace Quennel {
namespace Research {

namespace NI = Norv::Image;
using VC = NI::ViewerContext;

namespace {

constexpr unsigned kModifiers = VC::SHIFT | VC::CTRL | VC::ALT | VC::META;
constexpr int kSelectAllRequest = 100001;
constexpr int kAddTrackCursor = 22;
constexpr std::uint32_t kRed = 0xFF0000FFu;

// The tracker behind a knob, when its node's first operator is there too.
Tracker4Iop* trackerOf(NI::Knob* knob)
{
    auto* op = knob ? dynamic_cast<Tracker4Iop*>(knob->op()) : nullptr;
    return op && op->firstTracker() ? op : nullptr;
}

bool anyTrackBusy(const Tracker4Iop* first)
{
    return std::any_of(first->trackRecords.begin(), first->trackRecords.end(),
                       [](const TrackState& t) { return t.busy; });
}

// Add mode applies while exactly Ctrl+Alt is held, so Ctrl+Alt+Shift doesn't count, or while
// modifierAddMode and add_tracks disagree. With add_tracks on and modifierAddMode off, it stays on
// without keys. With both on, the keys started it, so it lasts only while they are held.
bool addModeWanted(const MouseEventHandler_knob* k, const Tracker4Iop* first, unsigned state)
{
    if (anyTrackBusy(first))
        return false;
    const bool keys = (state & kModifiers) == (VC::CTRL | VC::ALT);
    return keys || k->modifierAddMode != first->add_tracks;
}

void fire(Tracker4Iop* op, const char* name)
{
    if (NI::Knob* k = op->knob(name))
        k->changed();
}

// Knob, operator and first operator are written together, because draw_handle decides on the first
// operator's copy.
void setAddTracks(Tracker4Iop* op, bool on)
{
    if (NI::Knob* k = op->knobHandles[Tracker4Iop::kAddTracks])
        k->set_value(on ? 1 : 0);
    op->add_tracks = on;
    if (Tracker4Iop* first = op->firstTracker())
        first->add_tracks = on;
}

std::string describe(std::exception_ptr e)
{
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        // Building a std::string from a null pointer is undefined, so null becomes empty text.
        return s ? s : "";
    } catch (...) {
        return "unknown error";
    }
}

// Row -1 means a failure drops just the handler's activeTrack. The body may capture locals by
// reference, as it has finished when this returns.
template <class F> bool guarded(MouseEventHandler_knob* k, Tracker4Iop* op, F&& body)
{
    return runViewerCallback(k, op, -1, std::function<bool()>(body));
}

bool addTrackPress(MouseEventHandler_knob* k, Tracker4Iop* op, VC* ctx)
{
    k->dragState = 2;
    k->clear_selected(ctx);
    NI::UndoGroup undo("add track");
    k->dragAnchor[0] = ctx->x();
    k->dragAnchor[1] = ctx->y();
    // Cleared before addTrack, so a throw there can't make runViewerCallback drop the row of an
    // earlier placement.
    k->activeTrack = -1;
    const int row = op->addTrack();
    NI::KnobTable* table = getTracksTable(op);
    // The press still counts as used when no row can be filled. activeTrack stays -1, so the
    // following drag and release find no record to move.
    if (row < 0 || !table || row >= static_cast<int>(op->trackRecords.size()))
        return true;
    const ProxyMap p(op->outputContext());
    // A press beside the picture lays the track down on it, as a drag there would.
    double x = p.fromX(ctx->x()), y = p.fromY(ctx->y());
    ontoLatLong(dynamic_cast<NI::Iop*>(op->input(0)), x, y);
    table->setValue(row, kColTrackX, x);
    table->setValue(row, kColTrackY, y);
    op->trackRecords[row].setKeyFrame();
    // Set only once position and key frame are in, so a throw above leaves the row neither active
    // nor adjusting.
    k->activeTrack = row;
    op->adjustingRows.insert(row);
    return true;
}

// Null means that no placement is in progress or that the records have shrunk below the row since
// the press. The pointer aims into a vector, so fetch it anew for each event.
TrackState* activeRecord(MouseEventHandler_knob* k, Tracker4Iop* op)
{
    if (k->activeTrack < 0 || k->activeTrack >= static_cast<int>(op->trackRecords.size()))
        return nullptr;
    return &op->trackRecords[k->activeTrack];
}

} // namespace

// A viewer callback must not let an exception reach the viewer: the
// placement or drag in progress is dropped and the user sees why.
bool runViewerCallback(MouseEventHandler_knob* k, Tracker4Iop* op, int row, const std::function<bool()>& body)
{
    std::exception_ptr failure;
    bool used = true;
    try {
        used = body();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        return used;
    // The erase needs the row number, so it comes before activeTrack is reset. The row argument
    // names a further row the caller was adjusting.
    if (k->activeTrack >= 0)
        op->adjustingRows.erase(k->activeTrack);
    if (row >= 0)
        op->adjustingRows.erase(row);
    k->activeTrack = -1;
    k->dragState = 3;
    // Passed through %s, since a percent sign in the text would otherwise be read as a format.
    op->message_f('!', "%s", describe(failure).c_str());
    return true;
}

MouseEventHandler_knob::MouseEventHandler_knob(NI::Knob_Closure* f, const char* name, const char* label)
    : Knob(f, name, label)
{}

MouseEventHandler_knob::~MouseEventHandler_knob() = default;

bool MouseEventHandler_knob::build_handle(VC* ctx) { return ctx && ctx->viewer_mode() == 0 && isEnabled(); }

void MouseEventHandler_knob::addTrackHandle(VC* ctx)
{
    make_handle(VC::HANDLE_VIEWER_POINT, ctx, addTrackHandleCallback, 1, 0, 0, 0, kAddTrackCursor);
}

void MouseEventHandler_knob::draw_handle(VC* ctx)
{
    const int what = ctx ? ctx->what() : 0;
    if (what == 0 || what == 1 || what == 2 || what == 4 || !ownerOp)
        return;
    Tracker4Iop* first = ownerOp->firstTracker();
    NI::KnobTable* table = getTracksTable(ownerOp);
    if (!first || !table)
        return;

    // The viewer's selection is copied while the handler's serial is ahead. A press at serial 4
    // sets it to 5, and 4 < 5 allows copying; once the operator's serial reaches 5, copying stops
    // until the next press.
    if (what == kEventLines && first->selectionSerial < syncedSelectionSerial) {
        std::vector<int> rows;
        for (int r = 0; r < table->rowCount(); ++r)
            if (is_selected(ctx, centreHandleCallback, r))
                rows.push_back(r);
        if (rows != ownerOp->selectedTracks())
            table->editSelection(rows);
        // Read after editSelection, so a serial raised by the edit itself still leaves the handler
        // one ahead.
        syncedSelectionSerial = first->selectionSerial + 1;
    }

    NI::glColor(kRed);
    make_handle(VC::HANDLE_VIEWER_POINT, ctx, selectionClickCallback, 1, 0, 0, 0);
    begin_handle(VC::HANDLE_KEYS, ctx, viewerKeyCallback, 0, 0, 0, 0);
    end_handle(ctx);
    if (addModeWanted(this, first, ctx->state_))
        addTrackHandle(ctx);
}

// Puts the handler's serial ahead so that draw_handle picks up the new selection. It returns false
// even on a press, leaving the event unclaimed.
bool selectionClickCallback(VC* ctx, NI::Knob* knob, int)
{
    auto* k = dynamic_cast<MouseEventHandler_knob*>(knob);
    Tracker4Iop* op = trackerOf(knob);
    if (ctx && k && op && ctx->what() == kEventPush)
        k->syncedSelectionSerial = op->firstTracker()->selectionSerial + 1;
    return false;
}

bool addTrackHandleCallback(VC* ctx, NI::Knob* knob, int)
{
    auto* k = dynamic_cast<MouseEventHandler_knob*>(knob);
    Tracker4Iop* op = trackerOf(knob);
    if (!ctx || !k || !op)
        return false;
    return guarded(k, op, [&] {
        switch (ctx->what()) {
        case kEventPush:
            return addTrackPress(k, op, ctx);
        case kEventDrag:
            if (TrackState* t = activeRecord(k, op)) {
                k->dragAnchor[2] = ctx->x();
                k->dragAnchor[3] = ctx->y();
                t->dragPosition(ctx->x(), ctx->y());
            }
            return true;
        case kEventRelease:
            k->dragAnchor[2] = ctx->x();
            k->dragAnchor[3] = ctx->y();
            if (TrackState* t = activeRecord(k, op)) {
                // The key frame is set after the snap, and the row leaves adjustingRows before
                // activeTrack loses its number.
                t->snapToMarker();
                t->setKeyFrame();
                op->adjustingRows.erase(k->activeTrack);
            }
            k->activeTrack = -1;
            k->dragState = 3;
            return true;
        default:
            return false;
        }
    });
}

bool viewerKeyCallback(VC* ctx, NI::Knob* knob, int)
{
    auto* k = dynamic_cast<MouseEventHandler_knob*>(knob);
    Tracker4Iop* op = trackerOf(knob);
    if (!ctx || !k || !op || ctx->viewer_mode() != 0)
        return false;
    const int key = ctx->key_;
    const bool modifierKey = key == VC::KEY_CONTROL || key == VC::KEY_ALT;
    if (ctx->what() == VC::KEYUP) {
        // Letting go of either key ends add mode, even with the other still held.
        if (!modifierKey)
            return false;
        return guarded(k, op, [&] {
            setAddTracks(op, false);
            k->modifierAddMode = false;
            return true;
        });
    }
    if (ctx->what() != VC::KEY)
        return false;
    const unsigned mods = ctx->state_ & kModifiers;
    return guarded(k, op, [&] {
        if (mods == (VC::CTRL | VC::ALT) && modifierKey) {
            setAddTracks(op, true);
            k->addTrackHandle(ctx);
            k->modifierAddMode = true;
        } else if (mods == VC::CTRL && key == 'A') {
            op->updateSelection(kSelectAllRequest, true);
        } else if (mods == VC::SHIFT && key == 'C') {
            fire(op, "key_track_current");
        } else if (mods == VC::SHIFT && key == 'V') {
            fire(op, "key_track_all");
        } else if (mods != 0) {
            // Remaining modifier combinations stop here, so Ctrl+C isn't taken for the plain C
            // that fires track_next.
            return false;
        } else if (key == 'C') {
            fire(op, "track_next");
        } else if (key == 'V') {
            fire(op, "track_to_end");
        } else if (key == 'X') {
            fire(op, "track_prev");
        } else if (key == 'Z') {
            fire(op, "track_to_start");
        } else if (key == VC::KEY_ESCAPE) {
            op->firstTracker()->stopRequested = true;
        } else if (key == VC::KEY_BACKSPACE || key == VC::KEY_DELETE) {
            fire(op, "del_tracks");
        } else {
            return false;
        }
        return true;
    });
}

bool keyFrameClickCallback(VC* ctx, NI::Knob* knob, int code)
{
    auto* k = dynamic_cast<MouseEventHandler_knob*>(knob);
    Tracker4Iop* op = trackerOf(knob);
    if (!ctx || !k || !op)
        return false;
    const int count = op->trackCount();
    // Must precede the remainder below, which would divide by zero.
    if (count <= 0)
        return false;
    // The code carries the row as its remainder: with 4 tracks, code 9 means row 1. A negative
    // code gives a negative remainder, which the row test refuses.
    const int row = code % count;
    TrackState* master = masterRecord(op, row);
    if (row < 0 || !master || master->keyFrames.keyFrameCount() < 1 || ctx->what() != kEventPush)
        return false;
    return guarded(k, op, [&] {
        NI::KnobChangeGroup changes;
        if (NI::Knob* clicked = op->knob("userClickedKeyFrame")) {
            // The full code, not the row, is stored, and both copies are written before changed()
            // so that its handlers find them up to date.
            clicked->set_value(code);
            op->userClickedKeyFrame = code;
            clicked->changed();
        }
        return true;
    });
}

void rememberMousePosition(MouseEventHandler_knob* knob, const VC* ctx)
{
    if (!knob || !ctx)
        return;
    knob->pressMouse[0] = ctx->mouse_x_;
    knob->pressMouse[1] = ctx->mouse_y_;
}

bool mouseMovedSinceRemembered(const MouseEventHandler_knob* knob, const VC* ctx)
{
    return knob && ctx && (ctx->mouse_x_ != knob->pressMouse[0] || ctx->mouse_y_ != knob->pressMouse[1]);
}

void Tracker4Iop::viewerMouseKnob(NI::Knob_Callback f)
{
    NI::Knob* k = NI::MakeCustomKnob<MouseEventHandler_knob>(f, nullptr, "initial_placement", nullptr);
    // If no handler comes back, initial_placement keeps its value. draw_handle does nothing until
    // ownerOp is set.
    if (auto* handler = dynamic_cast<MouseEventHandler_knob*>(k)) {
        handler->ownerOp = this;
        initial_placement = handler;
    }
}

} // namespace Research
} // namespace Quennel
