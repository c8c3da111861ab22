// The tracker's viewer knob "initial_placement": it holds no value and is
// there so that the viewer hands it its events. It lays down new tracks with
// the mouse, answers the tracker's hot keys, copies the viewer's handle
// selection into the tracks table and turns thumbnail clicks into the
// userClickedKeyFrame action. The track handles register on it too.
#pragma once

#include <Norv/Image/Knob.h>
#include <Norv/Image/ViewerContext.h>

#include <functional>

namespace Quennel {
namespace Research {

class Tracker4Iop;

class MouseEventHandler_knob : public Norv::Image::Knob {
public:
    MouseEventHandler_knob(Norv::Image::Knob_Closure* f, const char* name, const char* label = nullptr);
    ~MouseEventHandler_knob() override;

    const char* Class() const override { return "MouseEventHandler_knob"; }
    bool build_handle(Norv::Image::ViewerContext* ctx) override;
    void draw_handle(Norv::Image::ViewerContext* ctx) override;

    // Registers the add-track handle (viewer-wide, crosshair cursor).
    void addTrackHandle(Norv::Image::ViewerContext* ctx);

    Tracker4Iop* ownerOp = nullptr;
    int activeTrack = -1; // row placed by a press and drag
    int dragState = 3;    // 2 pressed, 3 released
    float dragAnchor[4] = {0, 0, 0, 0};
    int pressMouse[2] = {0, 0};    // screen position at the press
    int syncedSelectionSerial = 0; // viewer selection copied up to here
    bool modifierAddMode = false;  // add mode from Ctrl+Alt held
};

// Viewer event codes and keys the callbacks read.
enum TrackerViewerEvent : int { kEventLines = 5, kEventPush = 7, kEventDrag = 8, kEventRelease = 9 };

bool selectionClickCallback(Norv::Image::ViewerContext* ctx, Norv::Image::Knob* knob, int index);
bool addTrackHandleCallback(Norv::Image::ViewerContext* ctx, Norv::Image::Knob* knob, int index);
bool viewerKeyCallback(Norv::Image::ViewerContext* ctx, Norv::Image::Knob* knob, int index);
bool keyFrameClickCallback(Norv::Image::ViewerContext* ctx, Norv::Image::Knob* knob, int code);
// The reticle's handles. Centre and offset point have the row as index (the
// selection copy asks the viewer which centres are selected); box handles
// row * 8 + k, k counting corners and edges round from the bottom-left.
bool centreHandleCallback(Norv::Image::ViewerContext* ctx, Norv::Image::Knob* knob, int row);
bool offsetHandleCallback(Norv::Image::ViewerContext* ctx, Norv::Image::Knob* knob, int row);
bool patternHandleCallback(Norv::Image::ViewerContext* ctx, Norv::Image::Knob* knob, int index);
bool searchHandleCallback(Norv::Image::ViewerContext* ctx, Norv::Image::Knob* knob, int index);
bool trackPointCallback(Norv::Image::ViewerContext* ctx, Norv::Image::Knob* knob, int row, bool offset);
bool boxHandleCallback(Norv::Image::ViewerContext* ctx, Norv::Image::Knob* knob, int index, bool pattern);

// Runs a handle callback's body; an exception it throws drops the drag in
// progress (and `row`, when not -1, from the rows under adjustment), ends
// the press and is alerted. The body's answer, or true after a failure.
bool runViewerCallback(MouseEventHandler_knob* knob, Tracker4Iop* op, int row, const std::function<bool()>& body);

// The screen position at a press, and whether the mouse left it since:
// tells a click from a drag.
void rememberMousePosition(MouseEventHandler_knob* knob, const Norv::Image::ViewerContext* ctx);
bool mouseMovedSinceRemembered(const MouseEventHandler_knob* knob, const Norv::Image::ViewerContext* ctx);

} // namespace Research
} // namespace Quennel
