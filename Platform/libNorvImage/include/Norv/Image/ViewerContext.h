#pragma once
// The viewer as operators and knobs see it in their handle calls: which pass
// or event is running, the modifier keys, the key or mouse button, the mouse
// position in image coordinates and the image box. Knobs register handles on
// it while drawing (Knob::begin_handle); the viewer (ViewerHarness.h when
// headless) then hands events to those handles. The codes are fixed, since
// operators compare against the numbers.
//
// There is no GL here: drawing calls are recorded (record(), vertex()) so a
// real drawing back end can replay them later.
#include <Norv/Image/Box.h>
#include <Norv/Image/Matrix4.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace Norv {
namespace Image {

class Knob;
class Op;
class ViewerContext;

// A handle callback answers true when it used the event.
using HandleCallback = bool (*)(ViewerContext*, Knob*, int index);

// One registration made between Knob::begin_handle and end_handle.
struct ViewerHandle {
    std::int64_t context = 0;
    Knob* knob = nullptr;
    HandleCallback callback = nullptr;
    int index = 0;
    float x = 0, y = 0, z = 0;
    int cursor = 0;
    int pass = 0; // what() while it was registered
    // Bounding box of the geometry drawn while the handle was open.
    bool hasArea = false;
    float left = 0, bottom = 0, right = 0, top = 0;
    bool open = false;
};

// A recorded drawing call: its name and numeric arguments.
struct DrawCall {
    std::string name;
    std::vector<float> values;
    std::string text; // gl_text
};

class ViewerContext {
public:
    // what(): draw passes below 6, events from 6 on.
    enum ViewerEvent : int {
        VIEWER_IDLE = 0, // a pass mouse knobs ignore (as 2)
        DRAW_OPAQUE = 1,
        VIEWER_IDLE2 = 2,
        DRAW_SHADOW = 4, // a draw pass; previews draw only here
        DRAW_LINES = 5,  // line pass, also the selection copy
        FIRST_EVENT = 6,
        PUSH = 7,
        DRAG = 8,
        RELEASE = 9,
        KEY = 10,
        KEYUP = 11,
        DRAG_FINISHED = 15, // handled like a release
        SELECTION_PASS = 16,
        SELECTION_PASS2 = 18,
        MOUSE_LEFT_VIEWER = 19,
        HANDLE_SELECTION = 21 // the marquee changed the selected handles
    };

    // state_ bits.
    enum ViewerModifier : unsigned { SHIFT = 0x02000000u, CTRL = 0x04000000u, ALT = 0x08000000u, META = 0x10000000u };

    // key_ on key events; at a push it holds the mouse button
    // (1 left, 3 right).
    enum ViewerKey : int {
        KEY_ESCAPE = 0x01000000,
        KEY_BACKSPACE = 0x01000003,
        KEY_DELETE = 0x01000007,
        KEY_CONTROL = 0x01000021,
        KEY_ALT = 0x01000023,
        KEY_LEFT = 0x01000012,
        KEY_UP = 0x01000013,
        KEY_RIGHT = 0x01000014,
        KEY_DOWN = 0x01000015,
        LEFT_BUTTON = 1,
        RIGHT_BUTTON = 3
    };

    // Contexts of Knob::begin_handle (64-bit).
    enum HandleContext : std::int64_t {
        HANDLE_PICK_AREA = 0,     // geometry drawn between begin and end
        HANDLE_POINT = 1,         // a selectable point
        HANDLE_VIEWER_POINT = 20, // push, drag and release anywhere in the viewer
        HANDLE_VIEWER_MOUSE = 21, // every mouse event of the viewer
        HANDLE_KEYS = 22,         // key events and nudges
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

    // Mouse position of the event in image coordinates.
    float x() const { return x_; }
    float y() const { return y_; }
    void mouse(float x, float y)
    {
        x_ = x;
        y_ = y;
    }
    // The image (format) box of the viewed image.
    const Box& format() const { return format_; }
    void format(const Box& box) { format_ = box; }
    // Handle size in screen pixels; zoom is screen pixels per image pixel.
    float icon_size() const { return iconSize_; }
    void icon_size(float pixels) { iconSize_ = pixels; }
    float zoom() const { return zoom_; }
    void zoom(float z) { zoom_ = z > 0 ? z : 1.f; }
    // Screen pixels per image unit at a point (one zoom over a 2-D view).
    float zoom(float, float, float) const { return zoom_; }
    // Set while the viewer plays the sequence back.
    bool playback() const { return playback_; }
    void playback(bool on) { playback_ = on; }
    // Packed 0xRRGGBBAA colours: the node's, and that of selected handles.
    std::uint32_t node_color() const { return nodeColor_; }
    void node_color(std::uint32_t rgba) { nodeColor_ = rgba; }
    std::uint32_t selected_color() const { return selectedColor_; }
    void selected_color(std::uint32_t rgba) { selectedColor_ = rgba; }
    // The viewer's second (background-side) colour, packed as above.
    std::uint32_t second_color() const { return secondColor_; }
    void second_color(std::uint32_t rgba) { secondColor_ = rgba; }
    // Whether operators draw their tracks' paths (a viewer setting, on by
    // default), and the flag they raise when they drew one; the host lowers it.
    bool show_paths() const { return showPaths_; }
    void show_paths(bool on) { showPaths_ = on; }
    bool path_drawn() const { return pathDrawn_; }
    void path_drawn(bool on) { pathDrawn_ = on; }
    // Offset of an arrow-key press (key event only): amount image pixels,
    // up is +y since rows count upward. False for every other key or event.
    bool nudgeTransform(float& dx, float& dy, float amount = 1.f) const;

    // Handles registered during the current pass, in registration order.
    const std::vector<ViewerHandle>& handles() const { return handles_; }
    // Operators and knobs that asked to draw in this pass (add_draw_handle).
    void requestDraw(Op* op);
    void requestDraw(Knob* knob);
    struct DrawRequest {
        Op* op;
        Knob* knob;
    };
    const std::vector<DrawRequest>& drawRequests() const { return requests_; }
    // Starts a new pass: clears handles, draw requests and recorded calls.
    void beginPass(int what);
    void closeHandles(); // ends an open handle

    // Drawing, recorded. vertex() also grows the area of an open handle.
    void record(const char* name, std::initializer_list<float> values = {});
    void record(const char* name, const std::vector<float>& values, const std::string& text = std::string());
    void vertex(float x, float y, float z = 0.f);
    const std::vector<DrawCall>& drawCalls() const { return calls_; }

    // The viewer's projection and model-view matrices (image coordinates of
    // the viewed context to clip space); identity until the viewer sets them.
    const Matrix4& projectionMatrix() const { return projection_; }
    const Matrix4& modelViewMatrix() const { return modelView_; }
    void projectionMatrix(const Matrix4& m) { projection_ = m; }
    void modelViewMatrix(const Matrix4& m) { modelView_ = m; }

    // The viewer's viewport box and the part of it that shows the image, in
    // viewport pixels (x, y, r, t); overlays drawn in viewport pixels place
    // themselves by these.
    const Box& viewport() const { return viewport_; }
    void viewport(const Box& box) { viewport_ = box; }
    const Box& visibleViewportArea() const { return visibleArea_; }
    void visibleViewportArea(const Box& box) { visibleArea_ = box; }
    // Packed 0xRRGGBBAA colour of overlay lines and text.
    std::uint32_t fg_color() const { return fgColor_; }
    void fg_color(std::uint32_t rgba) { fgColor_ = rgba; }
    // Set while the user is not interacting (no drag or key in progress).
    bool not_interacting() const { return notInteracting_; }
    void not_interacting(bool on) { notInteracting_ = on; }
    // The GL viewport of the viewer window and the part of it that shows the
    // image (display area), in window pixels; empty until the viewer sets them.
    const Box& displayArea() const { return displayArea_; }
    void displayArea(const Box& box) { displayArea_ = box; }
    // An operator asks the viewer to pan so that (x, y) (image coordinates)
    // is in the middle; the viewer clears the flag once it has.
    void requestCentre(float x, float y)
    {
        centreX_ = x;
        centreY_ = y;
        centreRequested_ = true;
    }
    bool centreRequested() const { return centreRequested_; }
    float requestedCentreX() const { return centreX_; }
    float requestedCentreY() const { return centreY_; }
    void clearCentreRequest() { centreRequested_ = false; }

    // Display gain and gamma of the viewer.
    float gain() const { return gain_; }
    float gamma() const { return gamma_; }
    void gain(float g) { gain_ = g; }
    void gamma(float g) { gamma_ = g; }

    unsigned state_ = 0;            // ViewerModifier bits
    int key_ = 0;                   // ViewerKey code, or the button at a push
    int mouse_x_ = 0, mouse_y_ = 0; // screen position

private:
    friend class Knob;
    int what_ = VIEWER_IDLE;
    int viewerMode_ = 0;
    int transformMode_ = 0;
    float x_ = 0, y_ = 0;
    Box format_;
    float iconSize_ = 5.f, zoom_ = 1.f;
    bool playback_ = false;
    std::uint32_t nodeColor_ = 0xC0C0C0FFu, selectedColor_ = 0xFFFF00FFu, fgColor_ = 0xFFFFFFFFu;
    std::uint32_t secondColor_ = 0x404040FFu;
    Box viewport_, visibleArea_;
    bool notInteracting_ = false;
    bool showPaths_ = true, pathDrawn_ = false;
    float gain_ = 1.f, gamma_ = 1.f;
    Matrix4 projection_, modelView_;
    Box displayArea_;
    float centreX_ = 0, centreY_ = 0;
    bool centreRequested_ = false;
    std::vector<ViewerHandle> handles_;
    std::vector<DrawRequest> requests_;
    std::vector<DrawCall> calls_;
};

} // namespace Image
} // namespace Norv
