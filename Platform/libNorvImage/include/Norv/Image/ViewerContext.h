#pragma once
// The viewer as operators and knobs see it in their handle calls: which pass
// or event is running, the modifier keys and the key or mouse button. The
// viewer harness that makes these contexts and dispatches events to handles
// comes with the operators that draw; the codes below are fixed now, since
// operators compare against the numbers.
#include <cstdint>

namespace Norv {
namespace Image {

class ViewerContext {
public:
  // what(): draw passes below 6, events from 6 on.
  enum ViewerEvent : int {
    VIEWER_IDLE = 0,          // a pass mouse knobs ignore (as 2)
    DRAW_OPAQUE = 1,
    VIEWER_IDLE2 = 2,
    DRAW_SHADOW = 4,          // a draw pass; previews draw only here
    DRAW_LINES = 5,           // line pass, also the selection copy
    FIRST_EVENT = 6,
    PUSH = 7,
    DRAG = 8,
    RELEASE = 9,
    KEY = 10,
    KEYUP = 11,
    DRAG_FINISHED = 15,       // handled like a release
    SELECTION_PASS = 16,
    SELECTION_PASS2 = 18,
    MOUSE_LEFT_VIEWER = 19,
    HANDLE_SELECTION = 21     // the marquee changed the selected handles
  };

  // state_ bits.
  enum ViewerModifier : unsigned {
    SHIFT = 0x02000000u,
    CTRL = 0x04000000u,
    ALT = 0x08000000u,
    META = 0x10000000u
  };

  // key_ on key events; at a push it holds the mouse button
  // (1 left, 3 right).
  enum ViewerKey : int {
    KEY_ESCAPE = 0x01000000,
    KEY_BACKSPACE = 0x01000003,
    KEY_DELETE = 0x01000007,
    KEY_CONTROL = 0x01000021,
    KEY_ALT = 0x01000023,
    LEFT_BUTTON = 1,
    RIGHT_BUTTON = 3
  };

  // Contexts of Knob::begin_handle (64-bit).
  enum HandleContext : std::int64_t {
    HANDLE_PICK_AREA = 0,          // geometry drawn between begin and end
    HANDLE_POINT = 1,              // a selectable point
    HANDLE_VIEWER_POINT = 20,      // push, drag and release anywhere in the viewer
    HANDLE_VIEWER_MOUSE = 21,      // every mouse event of the viewer
    HANDLE_KEYS = 22,              // key events and nudges
    HANDLE_OVERLAY_PICK_AREA = 0x100000000LL
  };

  int what() const { return what_; }
  void what(int event) { what_ = event; }
  // 0 is the 2-D viewer; the 3-D modes build no handles.
  int viewer_mode() const { return viewerMode_; }
  void viewer_mode(int mode) { viewerMode_ = mode; }
  int transform_mode() const { return transformMode_; }
  void transform_mode(int mode) { transformMode_ = mode; }
  int button() const { return key_; }

  unsigned state_ = 0; // ViewerModifier bits
  int key_ = 0;        // ViewerKey code, or the button at a push

private:
  int what_ = VIEWER_IDLE;
  int viewerMode_ = 0;
  int transformMode_ = 0;
};

} // namespace Image
} // namespace Norv
