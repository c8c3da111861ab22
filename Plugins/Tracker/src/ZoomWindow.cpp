/*
 * Shows an enlarged inset of one track's search area in the corner of the viewer and lets the user
 * drag the track, resize the inset or change its magnification there. TrackState::updateZoomWindow
 * asks the first tracker's window to grab an image; grabImage turns the track's table row into
 * pixel boxes and fills the image from the cache or the input. Drawing then paints that image on
 * one kind of event and registers pick areas on the others, which route the mouse to the three
 * static callbacks. A grab has to come first, because the window has no size without an image and
 * the callbacks ignore it while trackIndex is -1. Grabbing and drawing share the boxes and pixels
 * under one lock, while a second lock, taken from the first tracker's window, covers the image
 * cache.
 */
#include <Tracker/ZoomWindow.h>

#include "EngineSupport.h"

#include <Tracker/MouseEventHandler.h>
#include <Tracker/TrackState.h>
#include <Tracker/Tracker4Iop.h>

#include <Norv/Image/Application.h>
#include <Norv/Image/ImageCache.h>
#include <Norv/Image/KnobTable.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/LUT.h>
#include <Norv/Image/Matrix4.h>
#include <Norv/Image/ViewerContext.h>
#include <Norv/Image/ViewerGL.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>
#include <string>
#include <vector>

namespace Quennel {
namespace Research {

namespace NI = Norv::Image;
using VC = NI::ViewerContext;
using NI::Knob;

namespace {

constexpr std::uint64_t kZoomKnob = Knob::NO_RERENDER | Knob::NO_ANIMATION;
// The hidden knobs carry the exact numbers behind the menus: the window size and the
// magnification, which the resize and magnify drags also write.
constexpr std::uint64_t kHiddenZoomKnob = kZoomKnob | Knob::HIDDEN | Knob::NO_UNDO;
// Position of "custom" in kSizes, not the 7 printed in its label, since the repeated 3 shifts the
// later entries by one.
constexpr int kCustomSize = 8;
// Position of "custom" in kMagnifications. The positions before it, 0 to 4, double as exponents of
// two in knobChanged.
constexpr int kCustomMagnification = 5;
constexpr int kNever = 4;
constexpr int kResizeCursor = 10;
constexpr int kDragCursor = 7;
constexpr int kMagnifyCursor = 29;
constexpr int kPadding = 8;
constexpr float kPresetWidths[3] = {50, 100, 200};

const char* const kSnapModes[] = {"0\toff", "1\tblobs", "2\tcorners", nullptr};
const char* const kBehaviours[] = {
    "0\talways", "1\ton track move", "2\twhen tracking", "3\twhen tracking or track change", "4\tnever", nullptr};
// The number in front of "x2" repeats 3: the value is the position.
const char* const kSizes[] = {"0\t50px", "1\t100px", "2\t200px", "3\tx1",     "3\tx2",
                              "4\tx4",   "5\tx8",    "6\tx16",   "7\tcustom", nullptr};
const char* const kMagnifications[] = {"0\tx1", "1\tx2", "2\tx4", "3\tx8", "4\tx16", "5\tcustom", nullptr};
const char* const kFilterModes[] = {"0\talways", "1\ton playback", "2\tnever", nullptr};

// On 5 drawWindow paints the picture; on the other codes listed here it only registers the areas
// that can be picked.
bool eventDrawsWindow(int what) { return what == 5 || what == 7 || what == 8 || what == 9 || what == 16 || what == 18; }

// float -> int without the undefined cases (NaN, beyond the int range).
int toInt(double v)
{
    // NaN is the one value that differs from itself.
    if (!(v == v))
        return 0;
    // The cast truncates toward zero, so -2.7 becomes -2; grabImage therefore applies floor or
    // ceil first where the direction matters.
    return static_cast<int>(std::max(-1e9, std::min(1e9, v)));
}

// Vertical over horizontal scale of the viewer's model matrix; 1 when that
// gives no usable ratio.
float viewerAspect(const VC* ctx)
{
    const NI::Matrix4& m = ctx->modelViewMatrix();
    const float a = m(1, 1) / m(0, 0);
    // A zero m(0, 0) gives infinity or NaN and a zero m(1, 1) gives 0. Callers divide by this
    // result, so all of these fall back to 1.
    return std::isfinite(a) && a != 0 ? a : 1.f;
}

Tracker4Iop* trackerOf(const Knob* knob) { return knob ? dynamic_cast<Tracker4Iop*>(knob->op()) : nullptr; }

// Entry check of the callbacks: null unless the knob is a zoom window, belongs to a tracker and
// has a track row. guarded() relies on it, as it uses trackerOf(zoom) without a null test.
ZoomWindow_Knob* zoomOf(Knob* knob)
{
    auto* zoom = dynamic_cast<ZoomWindow_Knob*>(knob);
    if (!zoom || !trackerOf(zoom) || zoom->trackIndex == -1)
        return nullptr;
    return zoom;
}

// Trackers that share a first tracker also share its window and that window's cacheLock.
ZoomWindow_Knob* firstZoomWindow(const Tracker4Iop* op)
{
    Tracker4Iop* first = op ? op->firstTracker() : nullptr;
    return first ? dynamic_cast<ZoomWindow_Knob*>(first->zoom_window) : nullptr;
}

void setKnob(Tracker4Iop* op, const char* name, double v, int comp = -1)
{
    // A name the operator doesn't have is skipped silently.
    if (Knob* k = op->knob(name))
        k->set_value(v, comp);
}

// Takes two radii so that a caller can divide the vertical one by the viewer aspect and get a
// round circle on screen.
void loop(float cx, float cy, float rx, float ry, int segments)
{
    glBegin(GL_LINE_LOOP);
    for (int i = 0; i <= segments; ++i) {
        const double a = 2 * M_PI * i / segments;
        glVertex2f(static_cast<float>(cx + rx * std::cos(a)), static_cast<float>(cy + ry * std::sin(a)));
    }
    glEnd();
}

void lineLoop(std::initializer_list<std::pair<float, float>> points)
{
    glBegin(GL_LINE_LOOP);
    for (const auto& p : points)
        glVertex2f(p.first, p.second);
    glEnd();
}

// A failure in a window callback ends its drag and reaches the user as an
// alert, never the viewer.
template <class F> bool guarded(ZoomWindow_Knob* zoom, F&& body)
{
    try {
        return body();
    } catch (const std::exception& e) {
        // With dragging cleared, the DRAG events that follow fail their first test, so the same
        // failure isn't reported again for each mouse move.
        zoom->dragging = false;
        // The text goes through "%s" so that a percent sign in it isn't read as a format.
        trackerOf(zoom)->message_f('!', "%s", e.what());
    } catch (const std::string& text) {
        zoom->dragging = false;
        trackerOf(zoom)->message_f('!', "%s", text.c_str());
    } catch (...) {
        zoom->dragging = false;
        trackerOf(zoom)->message_f('!', "%s", "unknown error");
    }
    return true;
}

// The hover position of an event, viewport pixels counted up from the bottom.
void storeHover(ZoomWindow_Knob* zoom, const VC* ctx)
{
    zoom->hoverX = ctx->mouse_x_;
    zoom->hoverY = ctx->visibleViewportArea().t() - ctx->mouse_y_;
}

} // namespace

ZoomWindow_Knob::ZoomWindow_Knob(NI::Knob_Closure* f, const char* name, const char* label) : Knob(f, name, label)
{
    // Indexes a table of three, so the initial sizeMode must lie between 0 and 2. The window
    // starts square, as there is no image yet to give an aspect.
    windowSizeWH[0] = windowSizeWH[1] = kPresetWidths[sizeMode];
    pthread_rwlock_init(&cacheLock, nullptr);
}

ZoomWindow_Knob::~ZoomWindow_Knob() { pthread_rwlock_destroy(&cacheLock); }

void ZoomWindow_Knob::addKnobs(NI::Knob_Callback f)
{
    // SetFlags and Tooltip name no knob, only f, so they have to follow directly after the knob
    // they are meant for. The knob names are looked up as strings in knobChanged and in the drag
    // callbacks, so a rename must be made there too.
    NI::Enumeration_knob(f, &snapMode, kSnapModes, "snap_to_markers", "snap to markers");
    NI::SetFlags(f, kZoomKnob);
    NI::Tooltip(f, "Try to detect visual markers as you drag the track reticle, such as dots, blobs or corners. Upon "
                   "mouse release,  the track will snap to currently highlighted marker.");
    NI::Enumeration_knob(f, &behaviour, kBehaviours, "zoom_window_behaviour", "show zoom window");
    NI::SetFlags(f, kZoomKnob);
    NI::Tooltip(f, "Indicate when the zoom window should be displayed in the Viewer.");
    NI::Enumeration_knob(f, &sizeMode, kSizes, "zoom_window_size", "zoom size / mag.");
    NI::SetFlags(f, kZoomKnob);
    NI::Tooltip(f, "Specify the size and magnification of the zoom window to be displayed in the Viewer.");
    NI::Enumeration_knob(f, &magnificationMode, kMagnifications, "zoom_magnification_size", "");
    NI::SetFlags(f, kZoomKnob);
    NI::Tooltip(f, "Magnify the zoom window, the zoom ratio is relative to the window, not the image.<p>Use "
                   "Shift+Drag within the zoom window to quickly change magnification for very-fine scale "
                   "adjustments.");
    NI::Enumeration_knob(f, &filterMode, kFilterModes, "zoom_window_filter_behaviour", "zoom window filter");
    NI::SetFlags(f, kZoomKnob);
    NI::Tooltip(f, "Indicates when the zoom window image should be filtered. A filtered image gives a visually more "
                   "stable track, particularly during playback. However, it can make positioning the track more "
                   "difficult. The filter applied is matched to the Tracker's internal filter.");
    NI::WH_knob(f, windowSizeWH, "zoom_window_wh_size", "zoom w/h size");
    NI::SetFlags(f, kHiddenZoomKnob);
    NI::Float_knob(f, &magnification, "zoom_magnification", "zoom magnification");
    NI::SetFlags(f, kHiddenZoomKnob);
}

// Gives the window size for a size mode, keeping the proportions of the search box. It returns
// false and leaves width and height untouched when there is no image of depth 3 or 4, so callers
// set them to 0 beforehand. For a search box of 60 by 30, mode 1 gives 100 by 50 and mode 5 (x4)
// gives 240 by 120.
bool ZoomWindow_Knob::windowSize(int mode, int& width, int& height) const
{
    if (image.depth != 3 && image.depth != 4)
        return false;
    const float sw = searchBox[2] - searchBox[0], sh = searchBox[3] - searchBox[1];
    const float r = sh / sw;
    if (mode >= 0 && mode <= 2) {
        width = static_cast<int>(kPresetWidths[mode]);
        height = toInt(r * kPresetWidths[mode]);
        return true;
    }
    // Starts at mode 4, the "x2" entry. Mode 3, and a mode outside the list, takes the final
    // branch and shows the box at its own size.
    const int factors[] = {2, 4, 8, 16};
    if (mode >= 4 && mode <= 7)
        width = toInt(factors[mode - 4] * sw);
    else if (mode == kCustomSize)
        width = toInt(windowWidth());
    else {
        width = toInt(sw);
        height = toInt(sh);
        return true;
    }
    // Custom mode also gets its height from the search box ratio; windowWidth() supplies the width
    // alone.
    height = toInt(static_cast<float>(width) * r);
    return true;
}

float ZoomWindow_Knob::zoomRatio() const
{
    int w = 0, h = 0;
    if (!windowSize(sizeMode, w, h))
        return 1.f;
    // Window pixels per image unit, before magnification. A 60 wide search box in a 240 wide
    // window gives 4, and with a magnification of 2 the drag and the overlays work with 8.
    return static_cast<float>(w) / (searchBox[2] - searchBox[0]);
}

// Returns true when the knob is one of the three menus handled here. The fields are set directly
// along with the dependent knobs, so the next draw uses the new values.
bool ZoomWindow_Knob::knobChanged(Knob* k, Tracker4Iop* op)
{
    if (!k || !op)
        return false;
    const std::string& name = k->name();
    const int v = toInt(k->get_value());
    if (name == "zoom_window_behaviour") {
        behaviour = v;
        // With the window set to never show, the size and magnification menus have no effect, so
        // they are disabled.
        for (const char* n : {"zoom_window_size", "zoom_magnification_size"})
            if (Knob* other = op->knob(n))
                other->enable(v != kNever);
        return true;
    }
    if (name == "zoom_window_size") {
        sizeMode = v;
        int w = 0, h = 0;
        // Without an image the size rule has no aspect: the size stays.
        if (windowSize(v, w, h)) {
            setKnob(op, "zoom_window_wh_size", w, 0);
            setKnob(op, "zoom_window_wh_size", h, 1);
            windowSizeWH[0] = static_cast<float>(w);
            windowSizeWH[1] = static_cast<float>(h);
        }
        return true;
    }
    if (name == "zoom_magnification_size") {
        magnificationMode = v;
        // Custom leaves the magnification alone; otherwise the value set by a magnify drag would
        // be lost when that drag switches the menu to custom.
        if (v != kCustomMagnification) {
            // Position 3 gives 2 to the power 3, so x8. A negative position counts as 0, so x1.
            magnification = std::pow(2.f, static_cast<float>(std::max(0, v)));
            setKnob(op, "zoom_magnification", magnification);
        }
        return true;
    }
    return false;
}

bool ZoomWindow_Knob::isShown(VC* ctx, NI::Op* op) const
{
    // Without a context the event test is skipped and only the behaviour setting decides.
    if (ctx && (ctx->what() < 3 || ctx->what() == 4))
        return false;
    auto* tracker = dynamic_cast<Tracker4Iop*>(op);
    Tracker4Iop* first = tracker ? tracker->firstTracker() : nullptr;
    if (!first)
        return false;
    const auto placing = [&] {
        // The tracker's own placement knob takes precedence over that of the first tracker.
        Knob* k = tracker->initial_placement ? tracker->initial_placement : first->initial_placement;
        auto* handler = dynamic_cast<MouseEventHandler_knob*>(k);
        return handler && handler->dragState == 2;
    };
    const std::vector<int> selected = tracker->selectedTracks();
    const bool one = selected.size() == 1;
    // The test for exactly one selected track must come first, as selected[0] doesn't exist in an
    // empty selection.
    const auto tracking = [&] { return one && first->trackRecords[selected[0]].busy; };
    switch (behaviour) {
    case kNever:
        return false;
    case 1:
        return placing();
    case 2:
        return tracking();
    case 3:
        return placing() || tracking();
    // "always" still asks for exactly one selected track, since the window can show just one.
    default:
        return one;
    }
}

// Fills rect as left, bottom, right, top, hanging the window from the top left corner of the
// visible area. With the area's left at 0 and top at 600, a 200 by 100 window gives 1, 500, 201,
// 600. Without an image the rectangle has no extent.
void ZoomWindow_Knob::windowRect(VC* ctx, int rect[4]) const
{
    int L = 0, T = 0;
    // This event uses the area saved by the last painting draw instead of the one in its own
    // context.
    if (ctx && ctx->what() == 7) {
        L = savedVisibleArea[0];
        T = savedVisibleArea[3];
    } else if (ctx) {
        L = ctx->visibleViewportArea().x();
        T = ctx->visibleViewportArea().t();
    }
    int w = 0, h = 0;
    if (!windowSize(sizeMode, w, h))
        w = h = 0;
    rect[0] = L + 1;
    rect[1] = T - h;
    rect[2] = L + 1 + w;
    rect[3] = T;
}

// Loads the search area of a table row into image and returns true if the image can be used, also
// when it was already up to date. With force it goes ahead even while ambrelBusy() is true. A null
// viewer is allowed and means a gain and gamma of 1.
bool ZoomWindow_Knob::grabImage(int row, Tracker4Iop* op, VC* viewer, bool force)
{
    if (!op || (!force && NI::Op::ambrelBusy()))
        return false;
    // Held to the end of the function, because the boxes and pixels must change together.
    // drawWindow only tries this lock, so a draw that arrives meanwhile is skipped and doesn't
    // wait.
    NI::Guard<NI::Lock> guard(lock);
    NI::KnobTable* table = getTracksTable(op);
    // The row has to exist in both the table and trackRecords, as the two are read side by side
    // below.
    if (!table || row < 0 || row >= table->rowCount() || row >= static_cast<int>(op->trackRecords.size()))
        return false;
    const NI::OutputContext ui = op->uiContext();
    const double ax = ui.scaleX(), ay = ui.scaleY(), bx = ui.translateX(), by = ui.translateY();
    const auto X = [&](int c) { return table->getValue(row, c) * ax + bx; };
    const auto Y = [&](int c) { return table->getValue(row, c) * ay + by; };
    const double px = X(kColPatternX), py = Y(kColPatternX + 1), pr = X(kColPatternX + 2), pt = Y(kColPatternX + 3);
    // A pattern under one unit wide or high is refused before anything is stored, so the previous
    // boxes and image stay as they were.
    if (pr - px < 1 || pt - py < 1)
        return false;
    const double cx = X(kColTrackX) + X(kColOffsetX), cy = Y(kColTrackY) + Y(kColOffsetY);
    // The pattern columns are relative to the track centre and the search columns to the pattern's
    // edges. With scale 1 and no translation, a track at 100, a pattern of -10 to 10 and a search
    // of -15 to 15 give a pattern box of 90 to 109 and a search box of 75 to 124.
    patternBox[0] = static_cast<float>(px + cx);
    patternBox[1] = static_cast<float>(py + cy);
    patternBox[2] = static_cast<float>(cx - 1 + pr);
    patternBox[3] = static_cast<float>(cy - 1 + pt);
    searchBox[0] = static_cast<float>(X(kColSearchX) + patternBox[0]);
    searchBox[1] = static_cast<float>(Y(kColSearchX + 1) + patternBox[1]);
    searchBox[2] = static_cast<float>(X(kColSearchX + 2) + patternBox[2]);
    searchBox[3] = static_cast<float>(Y(kColSearchX + 3) + patternBox[3]);
    centreInPatternX = static_cast<float>(cx - patternBox[0]);
    centreInPatternY = static_cast<float>(cy - patternBox[1]);
    // From here on zoomOf accepts the window, and the callbacks act on this row.
    trackIndex = row;
    const int x0 = toInt(std::floor(searchBox[0])), y0 = toInt(std::floor(searchBox[1]));
    // The extra 1 makes up for the fraction that floor drops from the left edge. A box of 75.5 to
    // 124.5 starts at 75 and, with a rounded width of 49, ends at 125.
    const int x1 = x0 + toInt(std::ceil(searchBox[2] - searchBox[0])) + 1;
    const int y1 = y0 + toInt(std::ceil(searchBox[3] - searchBox[1])) + 1;
    grabBox[0] = x0;
    grabBox[1] = y0;
    grabBox[2] = x1;
    grabBox[3] = y1;
    const NI::LUT* lut = NI::LUT::getLut(0);
    NI::Iop* input = nodeImageInput(op);
    if (!input)
        return false; // "Input Iop not attached."
    float gain = 1, gamma = 1;
    if (viewer) {
        gain = viewer->gain();
        gamma = viewer->gamma();
    }
    // The hash starts from the view's, which covers the input, the view's
    // direction, extent and field of view, so a changed fov or centre is
    // never served a stale image.
    TrackState& record = op->trackRecords[row];
    float centre[2] = {static_cast<float>(cx), static_cast<float>(cy)};
    // The record's own references win over the table values when both are valid. Testing index 1
    // stands for both components, as the loop reads 0 and 1.
    if (record.trackRef.valid(1) && record.offsetRef.valid(1))
        for (int i = 0; i < 2; ++i)
            centre[i] = static_cast<float>(record.trackRef.at(i) + record.offsetRef.at(i));
    viewCentre[0] = centre[0];
    viewCentre[1] = centre[1];
    viewFov = table->getFloat(row, kColFov);
    NI::Iop* view = record.setupPerspectiveView(input, x0, y0, x1, y1, centre[0], centre[1], kPadding);
    if (!view)
        return false;
    viewIsInput = view == input;
    view->validate(false);
    NI::Hash hash(view->hash());
    // The hash decides both the early return below and the cache key, so anything that changes the
    // pixels must be appended to it: box, frame, view, lookup table, gain and gamma.
    for (int v : {x0, x1, y0, y1})
        hash.append(v);
    hash.append(ui.frame());
    hash.append(ui.view());
    if (lut)
        lut->append(hash);
    hash.append(gain);
    hash.append(gamma);
    // The pixels are unchanged, but the boxes above have already been renewed, so the overlays
    // still follow the track. Returning true lets the caller go on to the marker search.
    if (hash.value() == imageHash)
        return true;
    imageHash = hash.value();
    const bool boxHasArea = x1 - x0 > 0 && y1 - y0 > 0;
    // Both ends of the box count, so 75 to 125 is 51 pixels.
    const int w = x1 - x0 + 1, h = y1 - y0 + 1;
    ZoomWindow_Knob* first = firstZoomWindow(op);
    try {
        // The cache is tried first; on a miss the view is rendered and the result stored for the
        // next request with the same hash.
        const bool cached = boxHasArea && first && readCachedImage(hash, w, h, first);
        if (!cached && boxHasArea) {
            image.FillBuffer(view, x0, x1, y0, y1, gain, gamma, lut, false);
            if (first)
                writeCachedImage(hash, w, h, first);
        }
    } catch (...) {
        // An aborted read or a box beyond memory leaves no image for this
        // hash, and the viewer or the action goes on: the next grab tries again.
        imageHash = 0;
        return false;
    }
    // Reached only after a new hash, so repeated grabs of the same picture don't mark the texture.
    texture.markDirty();
    return true;
}

// Returns true only if an entry of exactly the expected size was read. After a failed read the
// image may be partly filled, and the caller then renders over it.
bool ZoomWindow_Knob::readCachedImage(const NI::Hash& hash, int w, int h, ZoomWindow_Knob* first)
{
    // Released however the read ends: a box too large to allocate throws.
    struct ReadLock {
        pthread_rwlock_t* lock;
        bool held;
        explicit ReadLock(pthread_rwlock_t* l) : lock(l), held(pthread_rwlock_rdlock(l) == 0) {}
        ~ReadLock()
        {
            if (held)
                pthread_rwlock_unlock(lock);
        }
        // A copy would unlock the same lock a second time.
        ReadLock(const ReadLock&) = delete;
        ReadLock& operator=(const ReadLock&) = delete;
    } guard(&first->cacheLock);
    if (!guard.held)
        return false;
    bool read = false;
    NI::Image_Cache& cache = NI::Image_Cache::mainCache();
    if (std::unique_ptr<NI::Image_Cache::Reader> entry = cache.open(hash, false)) {
        image.allocate(w, h, 3);
        image.validate(true);
        // Three bytes per pixel. The cast comes first so that the product is formed in size_t;
        // 50000 by 50000 by 3 would overflow an int.
        const std::size_t bytes = static_cast<std::size_t>(w) * h * 3;
        if (static_cast<std::size_t>(image.elementCount()) == bytes && image.pixels) {
            // An entry longer than the image is as corrupt as a short one.
            unsigned char extra = 0;
            read = entry->read(image.pixels, bytes) == bytes && entry->read(&extra, 1) == 0;
        }
        entry->close();
        // Removing the bad entry lets the following write start anew and keeps later reads from
        // failing on it again.
        if (!read)
            cache.remove(hash);
    }
    return read;
}

void ZoomWindow_Knob::writeCachedImage(const NI::Hash& hash, int w, int h, ZoomWindow_Knob* first)
{
    // EDEADLK means this thread already holds the lock, so writing can go on. The lock then
    // belongs to an outer caller, which is why the unlock at the end runs only if this call
    // acquired it.
    const int locked = pthread_rwlock_wrlock(&first->cacheLock);
    if (locked != 0 && locked != EDEADLK)
        return;
    const std::size_t bytes = static_cast<std::size_t>(w) * h * 3;
    // Pixels that don't match w by h by 3 bytes aren't stored, since readCachedImage accepts no
    // other size.
    if (static_cast<std::size_t>(image.elementCount()) == bytes && image.pixels) {
        NI::Image_Cache& cache = NI::Image_Cache::mainCache();
        if (std::unique_ptr<NI::Image_Cache::Writer> entry = cache.create(hash)) {
            const bool whole = entry->write(image.pixels, bytes) == bytes;
            // close() stands first so that it runs for a short write too. An incomplete entry is
            // removed and never offered to a reader.
            if (!entry->close() || !whole)
                cache.remove(hash);
        }
    }
    if (locked == 0)
        pthread_rwlock_unlock(&first->cacheLock);
}

bool ZoomWindow_Knob::build_handle(VC* ctx) { return ctx && ctx->transform_mode() == 0 && !flag(Knob::DISABLED); }

void ZoomWindow_Knob::draw_handle(VC* ctx)
{
    Tracker4Iop* op = trackerOf(this);
    if (!ctx || !op || !isShown(ctx, op))
        return;
    drawWindow(ctx, op);
    // This second circle marks the marker on the viewer's full image; drawOverlays draws the one
    // inside the window.
    if (snapMode > 0 && eventDrawsWindow(ctx->what()) && hasMarker()) {
        // On the input pixel it shows, beside the track as its offset point
        // is drawn, across the seam.
        float x = markerX, y = markerY;
        markerInInput(op, x, y);
        if (trackIndex >= 0 && trackIndex < int(op->trackRecords.size()) &&
            op->trackRecords[trackIndex].offsetRef.valid(0)) {
            const double ox = op->trackRecords[trackIndex].offsetRef.at(0);
            // Moves the circle by as much as the offset point itself is displaced. If an offset of
            // 10 is shown at 1930, the circle shifts by 1920.
            x = static_cast<float>(x + (shownOffsetX(op, ox) - ox));
        }
        glColor4f(0, 1, 0, 1);
        loop(x, y, 5, 5 / viewerAspect(ctx), 20);
        NI::glColor(ctx->fg_color());
    }
}

void ZoomWindow_Knob::drawWindow(VC* ctx, Tracker4Iop* op)
{
    const int what = ctx->what();
    // The lock is tried last, so a failed earlier test leaves nothing to release. Past this point
    // the function must run through to the unlock at its end; a return in between would block the
    // next grab.
    if (!eventDrawsWindow(what) || behaviour == kNever || !image.pixels || !lock.trylock())
        return;
    // The other events reuse this saved viewport for their projection, so the pick areas line up
    // with the picture as it was painted.
    if (what == 5) {
        const NI::Box& v = ctx->viewport();
        const NI::Box& a = ctx->visibleViewportArea();
        const int vp[4] = {v.x(), v.y(), v.r(), v.t()}, va[4] = {a.x(), a.y(), a.r(), a.t()};
        std::copy(vp, vp + 4, savedViewport);
        std::copy(va, va + 4, savedVisibleArea);
    }
    const float aspect = viewerAspect(ctx);
    glPushAttrib(GL_ALL_ATTRIB_BITS);
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    // Cancels the viewer's projection, after which glOrtho makes one unit one viewport pixel.
    // Multiplying keeps any other factor that is in the current matrix.
    glMultMatrixf(ctx->projectionMatrix().inverse().array());
    glOrtho(0, savedViewport[2] - savedViewport[0], 0, savedViewport[3] - savedViewport[1], 0, 1);
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();
    const float vy = static_cast<float>(savedVisibleArea[1]), vt = static_cast<float>(savedVisibleArea[3]);
    // Together the three calls scale y by the aspect about the height vt - vy, which stays in
    // place. With that height at 600 and an aspect of 2, y = 500 lands at 400. For this reason the
    // overlays divide vertical lengths by the aspect.
    glTranslatef(0, vt - vy, 0);
    glScalef(1, aspect, 1);
    glTranslatef(0, vy - vt, 0);

    int W = 0, H = 0;
    windowSize(sizeMode, W, H);
    int rect[4];
    windowRect(ctx, rect);
    const int x0 = rect[0], y0 = rect[1], x1 = rect[2], y1 = rect[3];
    const float m = magnification;
    if (what == 5 && m != 0) {
        const float bw = static_cast<float>(image.width), bh = static_cast<float>(image.height);
        // The image holds whole pixels and is slightly larger than the search box, so the texture
        // range is cut back to the box. With a search box of 75 to 124 in a 51 wide image of 75 to
        // 125, s runs from 0 to 1 - 1/51.
        float s0 = (searchBox[0] - grabBox[0]) / bw, t0 = (searchBox[1] - grabBox[1]) / bh;
        float s1 = 1 - (grabBox[2] - searchBox[2]) / bw, t1 = 1 - (grabBox[3] - searchBox[3]) / bh;
        const float sc = (s0 + s1) / 2, tc = (t0 + t1) / 2;
        // Magnifying narrows the range around its centre while the window keeps its size. A range
        // of 0 to 1 at a magnification of 4 becomes 0.375 to 0.625.
        s0 = sc + (s0 - sc) / m;
        s1 = sc + (s1 - sc) / m;
        t0 = tc + (t0 - tc) / m;
        t1 = tc + (t1 - tc) / m;
        const bool linear = filterMode == 0 || (filterMode == 1 && ctx->not_interacting());
        texture.drawRegion(image, float(x0), float(y0), float(x1), float(y1), s0, t0, s1, t1, linear);
        NI::glColor(ctx->fg_color());
        // The resize grip sits at the bottom right, opposite the corner from which the window
        // hangs.
        make_handle(VC::HANDLE_OVERLAY_PICK_AREA, ctx, resizeCallback, 0, float(x1), float(y0), 0, kResizeCursor);
        drawOverlays(ctx, op, rect, H, aspect);
    } else if (what != 5) {
        // Shift decides which callback receives the window's area. Both callbacks test the key
        // again, so an event with the wrong key state is declined.
        const bool shift = (ctx->state_ & VC::SHIFT) != 0;
        begin_handle(VC::HANDLE_OVERLAY_PICK_AREA, ctx, shift ? magnifyCallback : dragTrackCallback, 0, 0, 0, 0,
                     shift ? kMagnifyCursor : kDragCursor);
        glBegin(GL_QUADS);
        glVertex2i(x0, y0);
        glVertex2i(x0, y1);
        glVertex2i(x1, y1);
        glVertex2i(x1, y0);
        glEnd();
        end_handle(ctx);
        make_handle(VC::HANDLE_OVERLAY_PICK_AREA, ctx, resizeCallback, 0, float(x1), float(y0), 0, kResizeCursor);
    }
    // The attribute stack doesn't cover the matrices, so each is popped by hand. glPopAttrib then
    // restores the matrix mode along with the rest of the state.
    glMatrixMode(GL_MODELVIEW);
    glPopMatrix();
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glPopAttrib();
    lock.unlock();
}

void ZoomWindow_Knob::drawOverlays(VC* ctx, Tracker4Iop* op, const int rect[4], int H, float aspect)
{
    const float x0 = float(rect[0]), y0 = float(rect[1]), x1 = float(rect[2]), y1 = float(rect[3]);
    const float m = magnification, K = zoomRatio() * m;
    // The part of the magnified picture cut off on each side. At a magnification of 2 a 200 wide
    // window shows the middle of a 400 wide picture, so Fx is 100. An image position p therefore
    // appears at x0 + K * (p - sl) - Fx.
    const float Fx = (x1 - x0) / 2 * (m - 1), Fy = H / 2.f * (m - 1);
    const float sl = searchBox[0], sb = searchBox[1];
    if (snapMode >= 1 && hasMarker()) {
        const float px = K * (markerX - 0.5f - sl) - Fx, py = K * (markerY - 0.5f - sb) - Fy;
        // The circle is drawn only if its radius of 5 fits inside the window, so it doesn't spill
        // into the viewer.
        if (5 <= px && px + 5 <= x1 - x0 && 5 <= py && py + 5 <= H) {
            glColor4f(0, 1, 0, 1);
            loop(x0 + px, y0 + py, 5, 5 / aspect, 20);
        }
    }
    NI::glColor(ctx->fg_color());
    // The half pixel offsets put the frame just outside the picture at the sides and just inside
    // it at top and bottom.
    lineLoop({{x0 - 0.5f, y0 + 0.5f}, {x0 - 0.5f, y1 - 0.5f}, {x1 + 0.5f, y1 - 0.5f}, {x1 + 0.5f, y0 + 0.5f}});
    // Edges beyond the window are clamped to its border. With the search box starting at 75, the
    // pattern at 90 and a 196 wide window at x4, a magnification of 2 gives 15 * 8 - 98 = 22
    // pixels from the left; at 4 it gives 15 * 16 - 294 = -54, so the line runs along the border.
    const float left = x0 + std::max(0.f, (patternBox[0] - sl) * K - Fx);
    const float right = x1 + std::min(0.f, (patternBox[2] - searchBox[2]) * K + Fx);
    const float bottom = y0 + std::max(0.f, (patternBox[1] - sb) * K - Fy);
    const float top = y1 + std::min(0.f, (patternBox[3] - searchBox[3]) * K + Fy);
    lineLoop({{left, bottom}, {left, top}, {right, top}, {right, bottom}});
    const float cx = x0 - Fx + K * (centreInPatternX - 0.5f + patternBox[0] - sl);
    const float cy = y0 - Fy + K * (centreInPatternY - 0.5f + patternBox[1] - sb);
    glBegin(GL_LINES);
    for (const auto& end : {std::make_pair(cx + 5, cy), std::make_pair(cx, cy + 5 / aspect),
                            std::make_pair(cx, cy - 5 / aspect), std::make_pair(cx - 5, cy)}) {
        glVertex2f(cx, cy);
        glVertex2f(end.first, end.second);
    }
    glEnd();
    // trackIndex dates from the last grab, and the list of records may have become shorter since.
    if (trackIndex >= 0 && trackIndex < static_cast<int>(op->trackRecords.size()))
        NI::gl_text(op->trackRecords[trackIndex].name().c_str(), float(int(x0 + 4)), float(int(y0 + 2 / aspect)));
    // The dashed circle belongs to the magnify drag. A hover of -1 means the pointer has left the
    // viewer.
    if (!(ctx->state_ & VC::SHIFT) || hoverX == -1 || hoverY == -1)
        return;
    const float T = float(rect[3]);
    const float cxw = (x0 + x1) / 2, cyw = (y0 + y1) / 2;
    // hoverY is in screen pixels but cyw isn't yet scaled by the aspect, so the centre is
    // converted first: with T = 600, cyw = 550 and an aspect of 2 it lies at 500. The radius then
    // equals the distance magnifyCallback measures.
    const float R = std::hypot(hoverX - cxw, hoverY - (T - (T - cyw) * aspect));
    if (dragging)
        glColor4f(1, 1, 0, 1);
    else
        NI::glColor(ctx->fg_color());
    const auto inside = [&](float x, float y) { return x > x0 && x < x1 && y > y0 && y < y1; };
    glBegin(GL_LINES);
    // Draws every other step of 60, giving 30 dashes of 6 degrees each. A dash is left out unless
    // both its ends are inside the window.
    for (int j = 0; j < 60; j += 2) {
        const double a = 2 * M_PI * j / 60, b = 2 * M_PI * (j + 1) / 60;
        const float ax = float(cxw + R * std::cos(a)), ay = float(cyw + R * std::sin(a) / aspect);
        const float bx = float(cxw + R * std::cos(b)), by = float(cyw + R * std::sin(b) / aspect);
        if (inside(ax, ay) && inside(bx, by)) {
            glVertex2f(ax, ay);
            glVertex2f(bx, by);
        }
    }
    glEnd();
}

// Moves the track while the picture is dragged without Shift. PUSH records the pointer and the
// track position, DRAG computes the new position from these, and RELEASE reports the finished
// move.
bool ZoomWindow_Knob::dragTrackCallback(VC* ctx, Knob* knob, int)
{
    ZoomWindow_Knob* zoom = zoomOf(knob);
    if (!zoom || !ctx || (ctx->state_ & VC::SHIFT))
        return false;
    if (ctx->what() == VC::MOUSE_LEFT_VIEWER) {
        zoom->hoverX = zoom->hoverY = -1;
        return false;
    }
    storeHover(zoom, ctx);
    Tracker4Iop* op = trackerOf(zoom);
    return guarded(zoom, [&] {
        NI::KnobTable* table = getTracksTable(op);
        const int row = zoom->trackIndex;
        switch (ctx->what()) {
        case VC::PUSH: {
            // The table may have lost the row since the last grab; then no drag begins.
            if (!table || row >= table->rowCount()) {
                zoom->dragging = false;
                return false;
            }
            zoom->dragging = true;
            zoom->pressX = zoom->hoverX;
            zoom->pressY = zoom->hoverY;
            // setPosition takes viewer units: the start is taken in them too.
            const ProxyMap p(op->outputContext());
            zoom->dragStartA = p.toX(table->getValue(row, kColTrackX));
            zoom->dragStartB = p.toY(table->getValue(row, kColTrackY));
            return true;
        }
        case VC::RELEASE:
            if (!zoom->dragging)
                return false;
            // A press and release at the same spot is a plain click and doesn't trigger the
            // release handling.
            if (zoom->hoverX != zoom->pressX || zoom->hoverY != zoom->pressY) {
                NI::KnobChangeGroup changes;
                if (Knob* k = op->knob("mouseReleaseCallBack")) {
                    k->set_value(row);
                    // The field is set before changed() so that code run by the change already
                    // finds the row in it.
                    op->mouseReleaseCallBack = row;
                    k->changed();
                }
            }
            zoom->dragging = false;
            return true;
        case VC::DRAG: {
            if (!zoom->dragging)
                return false;
            // The event is still claimed, but there is no record left to move.
            if (row < 0 || row >= static_cast<int>(op->trackRecords.size()))
                return true;
            float z = zoom->zoomRatio() * zoom->magnification;
            if (!std::isfinite(z) || z <= 0)
                z = 1; // a magnification of 0 from a script must not throw the track to infinity
            // The track moves against the pointer, so the picture seems to follow the hand. With z
            // = 8, dragging 40 pixels to the right moves a track from 300 to 295. Working from the
            // press position keeps rounding errors from adding up over many events.
            op->trackRecords[row].dragPosition(zoom->dragStartA + (zoom->pressX - ctx->mouse_x_) / z,
                                               zoom->dragStartB + (zoom->pressY - zoom->hoverY) / z);
            return true;
        }
        default:
            return false;
        }
    });
}

// Resizes the window from its bottom right grip, keeping the proportions it had at the press, and
// switches the size menu to custom.
bool ZoomWindow_Knob::resizeCallback(VC* ctx, Knob* knob, int)
{
    ZoomWindow_Knob* zoom = zoomOf(knob);
    if (!zoom || !ctx)
        return false;
    Tracker4Iop* op = trackerOf(zoom);
    const int T = ctx->visibleViewportArea().t();
    switch (ctx->what()) {
    case VC::PUSH: {
        int w = 0, h = 0;
        zoom->windowSize(zoom->sizeMode, w, h);
        zoom->dragging = true;
        zoom->pressX = ctx->mouse_x_;
        zoom->pressY = T - ctx->mouse_y_;
        zoom->dragStartA = static_cast<float>(w);
        zoom->dragStartB = static_cast<float>(h);
        return true;
    }
    case VC::DRAG: {
        if (!zoom->dragging)
            return false;
        // The mean of the movement to the right and downward; T - pressY gives back the mouse_y_
        // of the press. Going 30 right and 10 down grows the width by 20, so a 200 by 100 window
        // becomes 220 by 110.
        const int grow = ((ctx->mouse_x_ - zoom->pressX) + (ctx->mouse_y_ - (T - zoom->pressY))) / 2;
        const int width = std::max(1, toInt(zoom->dragStartA) + grow);
        float ratio = zoom->dragStartA / zoom->dragStartB;
        if (!std::isfinite(ratio) || ratio <= 0)
            ratio = 1; // a window of no height keeps a square
        const int height = std::max(1, toInt(width / ratio));
        // Setting a knob runs the operator's knob handling, which may fail.
        return guarded(zoom, [&] {
            // The mode first: its change sets a size of its own, which this one replaces.
            setKnob(op, "zoom_window_size", kCustomSize);
            zoom->sizeMode = kCustomSize;
            setKnob(op, "zoom_window_wh_size", width, 0);
            setKnob(op, "zoom_window_wh_size", height, 1);
            zoom->windowSizeWH[0] = static_cast<float>(width);
            zoom->windowSizeWH[1] = static_cast<float>(height);
            return true;
        });
    }
    case VC::RELEASE:
        zoom->dragging = false;
        return false;
    default:
        return false;
    }
}

// Changes the magnification on a Shift drag, according to how far the pointer is from the window's
// centre compared with the press.
bool ZoomWindow_Knob::magnifyCallback(VC* ctx, Knob* knob, int)
{
    ZoomWindow_Knob* zoom = zoomOf(knob);
    if (!zoom || !ctx || !(ctx->state_ & VC::SHIFT))
        return false;
    if (ctx->what() == VC::MOUSE_LEFT_VIEWER) {
        zoom->hoverX = zoom->hoverY = -1;
        return false;
    }
    storeHover(zoom, ctx);
    Tracker4Iop* op = trackerOf(zoom);
    int rect[4];
    zoom->windowRect(ctx, rect);
    int w = 0, h = 0;
    zoom->windowSize(zoom->sizeMode, w, h);
    const float T = static_cast<float>(ctx->visibleViewportArea().t());
    const float dx = ctx->mouse_x_ - (rect[0] + rect[2]) / 2.f;
    // The window's centre lies half its height below the top, stretched by the aspect as in
    // drawWindow.
    const float dy = zoom->hoverY - (T - viewerAspect(ctx) * h / 2.f);
    const float d = std::hypot(dx, dy);
    switch (ctx->what()) {
    case VC::PUSH:
        zoom->dragging = true;
        zoom->pressX = zoom->hoverX;
        zoom->pressY = zoom->hoverY;
        zoom->dragStartA = zoom->magnification;
        zoom->dragStartB = d;
        return true;
    case VC::DRAG: {
        if (!zoom->dragging)
            return false;
        // Starting at a magnification of 2, a pointer that goes from 30 to 60 pixels away gives 4.
        // The tiny addend keeps the division defined when the press was exactly on the centre, and
        // the result stays between 1 and 16.
        const float m = std::max(1.f, std::min(16.f, d * zoom->dragStartA / (1.1920929e-7f + zoom->dragStartB)));
        return guarded(zoom, [&] {
            // Setting the menu to custom runs after the value and doesn't disturb it, because
            // knobChanged leaves the magnification alone for custom.
            setKnob(op, "zoom_magnification", m);
            setKnob(op, "zoom_magnification_size", kCustomMagnification);
            zoom->magnification = m;
            zoom->magnificationMode = kCustomMagnification;
            return true;
        });
    }
    case VC::RELEASE:
        zoom->dragging = false;
        return false;
    default:
        return false;
    }
}

// The operator's side of the window.

void Tracker4Iop::zoomWindowKnob(NI::Knob_Callback f)
{
    Knob* k = NI::MakeCustomKnob<ZoomWindow_Knob>(f, nullptr, "zoom_window", nullptr);
    // The menus store their values in the window's own fields, so they are added only if a window
    // was actually returned; otherwise zoom_window keeps its previous value.
    if (auto* zoom = dynamic_cast<ZoomWindow_Knob*>(k)) {
        zoom_window = zoom;
        zoom->addKnobs(f);
    }
}

// Refreshes the first tracker's window with this record's row. The marker search works on the
// grabbed image, so it runs only after a successful grab and with snapping switched on.
void TrackState::updateZoomWindow(bool force)
{
    ZoomWindow_Knob* zoom = firstZoomWindow(op);
    if (zoom && zoom->grabImage(row, op, NI::activeViewerContext(), force) && zoom->snapMode > 0)
        zoom->findMarker();
}

} // namespace Research
} // namespace Quennel
