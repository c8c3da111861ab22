/*
 * Lays out a strip of key-frame thumbnails over the viewer and draws it with labels, boxes, click
 * areas and weight outlines. Each redraw builds a new layout: record indices are sorted by time,
 * one of three arrangements picks slots from that order, and parallel lists receive the slot,
 * rectangle and scale of each thumbnail placed. The arrangements read the viewer area kept in the
 * store, so a redraw saves it there first. Drawing then runs under the store's lock, thumbnails
 * before outlines; passes other than the drawing one just fill the same rectangles as click areas.
 */
#include <Tracker/KeyFrameThumbnails.h>

#include "EngineSupport.h"
#include "ViewerPasses.h"

#include <Tracker/MouseEventHandler.h>
#include <Tracker/TrackState.h>
#include <Tracker/Tracker4Iop.h>

#include <Norv/Image/ViewerContext.h>
#include <Norv/Image/ViewerGL.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

namespace Quennel {
namespace Research {

namespace NI = Norv::Image;
using VC = NI::ViewerContext;

namespace {

constexpr int kThumbnailCursor = 7;
// Reported as the strip's lower edge when nothing is placed. It is 2^31, the value INT_MAX takes
// as a float.
constexpr float kNoStrip = 2147483648.0f;

// keySet holds whole frames, so a key at 10.7 is looked up as 10.
bool counts(const KeyFrameStore& store, int record)
{
    return store.keySet.count(static_cast<int>(store.times[record])) != 0;
}

float currentFrame(const Tracker4Iop* op) { return static_cast<float>(op->outputContext().frame()); }

// Keeps the three lists the same length, so one index serves them all. slot is a position in
// layout.order, not a record index.
void append(KeyFrameLayout& layout, int slot, int x0, int y0, int x1, int y1, float scale)
{
    layout.positions.push_back(slot);
    layout.rects.push_back({x0, y0, x1, y1});
    layout.scales.push_back(scale);
}

// Leaves layout.order alone, because the arrangements call this first and then read the order.
void clearPlaces(KeyFrameLayout& layout)
{
    layout.positions.clear();
    layout.rects.clear();
    layout.scales.clear();
}

bool drawPass(int what) { return what == VC::DRAW_LINES; }

void lineLoop(std::initializer_list<std::array<float, 2>> points)
{
    glBegin(GL_LINE_LOOP);
    for (const auto& p : points)
        glVertex2f(p[0], p[1]);
    glEnd();
}

// Black first, then the colour a pixel off, so that text reads on any image.
void shadowedText(const std::string& s, std::array<float, 2> shadow, std::array<float, 2> at, std::uint32_t colour)
{
    glColor3f(0, 0, 0);
    NI::gl_text(s.c_str(), std::trunc(shadow[0]), std::trunc(shadow[1]));
    NI::glColor(colour);
    NI::gl_text(s.c_str(), std::trunc(at[0]), std::trunc(at[1]));
}

} // namespace

// The height follows the image's shape, truncated: a 40 by 30 image at size 1 gets width 100,
// height 75 and scale 2.5. Sizes 0 to 2 are fixed widths, the others multiples of the image's own.
// For a preview that has neither 3 nor 4 channels it returns before setting width, height and
// scale, and the layouts skip what exists() denies.
ThumbnailSize thumbnailSize(const KeyFrameStore& store, int record, const Tracker4Iop* op)
{
    const KeyFrameRecord& r = store.records[record];
    ThumbnailSize s;
    s.patternWidth = r.patternWidth;
    s.patternHeight = r.patternHeight;
    s.previewDepth = r.previewDepth;
    // A pattern without width (a record filled by hand) would divide by 0.
    if ((r.previewDepth != 3 && r.previewDepth != 4) || r.patternWidth <= 0)
        return s;
    const int w = r.patternWidth, h = r.patternHeight;
    switch (op->keyframe_size) {
    case 0:
        s.width = 50;
        break;
    case 1:
        s.width = 100;
        break;
    case 2:
        s.width = 200;
        break;
    case 4:
        s.width = 2 * w;
        break;
    case 5:
        s.width = 4 * w;
        break;
    default:
        s.width = w;
        break;
    }
    s.height = static_cast<int>(static_cast<float>(h) / static_cast<float>(w) * static_cast<float>(s.width));
    s.scale = static_cast<float>(s.width) / static_cast<float>(w);
    return s;
}

// Rows from the top edge down, wrapping at the right of the viewer area.
void layoutAll(const KeyFrameStore& store, KeyFrameLayout& layout, const Tracker4Iop* op)
{
    clearPlaces(layout);
    const float ox = op->top_left_draw_position[0], oy = op->top_left_draw_position[1];
    int a = static_cast<int>(ox), b = static_cast<int>(oy), rowHeight = 0;
    const int available = store.viewerArea[2] - store.viewerArea[0];
    for (int slot = 0; slot < static_cast<int>(layout.order.size()); ++slot) {
        const int r = layout.order[slot];
        const ThumbnailSize t = thumbnailSize(store, r, op);
        if (!counts(store, r) || !t.exists())
            continue;
        rowHeight = std::max(rowHeight, t.height);
        if (a + t.width >= available) {
            b = b - rowHeight + 1;
            a = static_cast<int>(ox);
            rowHeight = 0;
        }
        // With a = 0, b = 200 and a 50 by 40 thumbnail the rectangle is 1, 159, 50, 200. The
        // drawing code spans x0 to x1 + 1 and y0 + 1 to y1, which is 50 by 40 again. The next
        // thumbnail starts at 52, one pixel clear of this one.
        append(layout, slot, a + 1, b - t.height - 1, a + t.width, b, t.scale);
        a = a + t.width + 1;
    }
}

// One row grown round the key nearest to the current frame, left first.
void layoutNearest(const KeyFrameStore& store, KeyFrameLayout& layout, const Tracker4Iop* op)
{
    clearPlaces(layout);
    const int n = static_cast<int>(layout.order.size());
    if (n == 0)
        return;
    const float ox = op->top_left_draw_position[0], oy = op->top_left_draw_position[1];
    const float frame = currentFrame(op);
    const int available = static_cast<int>(store.viewerArea[2] - ox);
    std::vector<ThumbnailSize> sizes(n);
    int nearest = 0;
    float best = std::numeric_limits<float>::infinity();
    for (int slot = 0; slot < n; ++slot) {
        sizes[slot] = thumbnailSize(store, layout.order[slot], op);
        const float d = std::fabs(store.times[layout.order[slot]] - frame);
        // Strictly less, so of two equally near keys the earlier one wins.
        if (d < best) {
            best = d;
            nearest = slot;
        }
    }
    // The nearest key is kept even if it alone is too wide. With five thumbnails 100 wide, the
    // middle one nearest and 350 available, the total goes 200 (left), 300 (right), then 400,
    // which ends the growth at slots 1 to 3. The first one that does not fit stops both sides.
    int first = nearest, last = nearest, total = sizes[nearest].width;
    const auto all = [&] { return first == 0 && last == n - 1; };
    while (!all()) {
        if (first > 0) {
            total += sizes[first - 1].width;
            if (total > available)
                break;
            --first;
        }
        if (!all() && last < n - 1) {
            total += sizes[last + 1].width;
            if (total > available)
                break;
            ++last;
        }
    }
    int m = static_cast<int>(ox + 1);
    const int l = static_cast<int>(oy);
    for (int slot = first; slot <= last; ++slot) {
        const ThumbnailSize& t = sizes[slot];
        if (!t.exists())
            continue;
        append(layout, slot, m, l - t.height - 1, m + t.width - 1, l, t.scale);
        m = m + t.width + 1;
    }
}

// One row that keeps the current frame's place in the middle of the space,
// clamped at both ends.
void layoutScroll(const KeyFrameStore& store, KeyFrameLayout& layout, const Tracker4Iop* op)
{
    clearPlaces(layout);
    const float ox = op->top_left_draw_position[0], oy = op->top_left_draw_position[1];
    const float frame = currentFrame(op);
    const int top = static_cast<int>(oy);
    const int available = static_cast<int>(store.viewerArea[2] - ox);
    // Keys that do not count are dropped first, so that neighbours in slots bound the spans the
    // frame is looked for in.
    std::vector<int> slots;
    for (int slot = 0; slot < static_cast<int>(layout.order.size()); ++slot)
        if (counts(store, layout.order[slot]))
            slots.push_back(slot);
    if (slots.empty())
        return;
    // x runs along an unscrolled strip that starts at 0; the shift and ox are applied at the end.
    // long long leaves room for INT_MAX plus an offset.
    long long x = 0, markerBase = 0, markerOffset = 0;
    const auto place = [&](int slot, const ThumbnailSize& t) {
        append(layout, slot, static_cast<int>(x + 1), top - t.height - 1, static_cast<int>(x + t.width), top, t.scale);
        x = x + t.width + 1;
    };
    for (size_t i = 0; i + 1 < slots.size(); ++i) {
        const float ta = store.times[layout.order[slots[i]]], tb = store.times[layout.order[slots[i + 1]]];
        const float d = (frame - ta) / (tb - ta);
        const ThumbnailSize a = thumbnailSize(store, layout.order[slots[i]], op);
        if (!a.exists())
            continue;
        // The marker is the current frame's place in the strip, moving from the middle of one
        // thumbnail to the middle of the next. Between keys 10 and 20, both 100 wide and the first
        // at x = 0, frame 12.5 gives 50 + 0.25 * 200 * 0.5 = 75. On a shared key the later span
        // overwrites the earlier one.
        if (d >= 0 && d <= 1) {
            const ThumbnailSize b = thumbnailSize(store, layout.order[slots[i + 1]], op);
            markerBase = x + a.width / 2;
            markerOffset = static_cast<long long>(d * static_cast<float>(a.width + b.width) * 0.5f);
        }
        place(slots[i], a);
    }
    const int lastSlot = slots.back();
    // Outside the keys the marker goes to an extreme, which the clamp below turns into the start
    // or the end of the strip.
    if (frame < store.times[layout.order[slots.front()]])
        markerBase = 0;
    else if (frame > store.times[layout.order[lastSlot]])
        markerBase = INT_MAX;
    const ThumbnailSize t = thumbnailSize(store, layout.order[lastSlot], op);
    if (t.exists())
        place(lastSlot, t);
    long long shift = 0;
    // Scrolls only a strip that is too long. With x = 1000 and 400 available, a marker at 600
    // gives a shift of 400 and lands at 200, the middle; a marker at 950 would ask for 750 and is
    // held to 601, which keeps the last thumbnail inside.
    if (x > available)
        shift = std::min(x - available + 1, std::max(0LL, markerOffset + markerBase - available / 2));
    for (auto& r : layout.rects) {
        r[0] = static_cast<int>(static_cast<float>(r[0] - shift) + ox);
        r[2] = static_cast<int>(static_cast<float>(r[2] - shift) + ox);
    }
}

// The order has to be filled before an arrangement runs. A placed thumbnail's record is therefore
// found in two steps, as order[positions[i]].
void layoutStrip(const KeyFrameStore& store, KeyFrameLayout& layout, const Tracker4Iop* op)
{
    store.sortedOrder(layout.order);
    switch (op->keyframe_display) {
    case kKeyFramesNearest:
        layoutNearest(store, layout, op);
        break;
    case kKeyFramesScroll:
        layoutScroll(store, layout, op);
        break;
    default:
        layoutAll(store, layout, op);
        break;
    }
}

void drawKeyFrameThumbnails(KeyFrameStore& store, VC* ctx, Tracker4Iop* op)
{
    if (!ctx || !op || !overlayPass(ctx->what()))
        return;
    const TrackState* master = masterRecord(op, store.row);
    if (!master || !master->displayFlag || op->keyframe_display == kKeyFramesNone)
        return;
    const NI::Box& viewport = ctx->viewport();
    const NI::Box& area = ctx->displayArea();
    const int vp[4] = {viewport.x(), viewport.y(), viewport.r(), viewport.t()};
    const int va[4] = {area.x(), area.y(), area.r(), area.t()};
    // Stored before layoutStrip runs, which takes the available width from viewerArea.
    std::copy(vp, vp + 4, store.viewerViewport);
    std::copy(va, va + 4, store.viewerArea);
    if (store.keyFrameCount() == 0)
        return;
    // A key being inserted or read again: skip this redraw, never wait.
    std::unique_lock<NI::Lock> guard(store.lock, std::try_to_lock);
    // Leaves before the first GL push, so the matrix stacks stay balanced.
    if (!guard.owns_lock())
        return;

    const bool draw = drawPass(ctx->what());
    glPushAttrib(GL_TRANSFORM_BIT);
    glColor4f(1, 1, 1, 1);
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    // The drawing pass replaces the projection. Other passes multiply by its inverse instead,
    // which cancels the viewer's projection but keeps what was multiplied in front of it, such as
    // a pick matrix. glOrtho then makes one unit one viewport pixel.
    if (draw)
        glLoadIdentity();
    else
        glMultMatrixf(ctx->projectionMatrix().inverse().array());
    glOrtho(0, viewport.w(), 0, viewport.h(), 0, 1);
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();
    // Stretches heights about y = lift, which itself stays put: with lift 500 and ratio 2, y = 480
    // lands at 460. Sizes meant in screen pixels are divided by the same ratio further down.
    const float lift = static_cast<float>(area.t() - area.y());
    glTranslatef(0, lift, 0);
    glScalef(1, viewerDisplayRatio(ctx), 1);
    glTranslatef(0, -lift, 0);

    KeyFrameLayout layout;
    layoutStrip(store, layout, op);
    // Comes after the layout, which says what is shown, and inside a redraw, because erased
    // holders delete their GL textures.
    pruneThumbnailTextures(store.thumbnailTextures, store.records, layout);
    bool namePending = true;
    for (size_t i = 0; i < layout.positions.size(); ++i) {
        const int r = layout.order[layout.positions[i]];
        if (!counts(store, r))
            continue;
        KeyFrameRecord& record = store.records[r];
        drawKeyFrameThumbnail(store, ctx, record, layout, static_cast<int>(i), r, store.times[r],
                              store.thumbnailTexture(record.frame), namePending, op);
    }
    // A second loop, so that no neighbouring thumbnail is painted over an outline.
    if (draw)
        for (size_t i = 0; i < layout.positions.size(); ++i) {
            const int r = layout.order[layout.positions[i]];
            if (counts(store, r))
                drawWeightOutline(store, layout, static_cast<int>(i), currentFrame(op), store.times[r]);
        }

    // Undoes the pushes in reverse; glPopAttrib comes last and restores the matrix mode.
    glPopMatrix();
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glPopAttrib();
}

// Repeats the layout with the viewer area the store holds, so the result matches the strip as
// drawn for that area. x is set to 0 in each case.
void keyFrameStripBottom(const KeyFrameStore& store, const Tracker4Iop* op, float& x, float& y)
{
    KeyFrameLayout layout;
    layoutStrip(store, layout, op);
    x = 0;
    int lowest = INT_MAX;
    for (const auto& r : layout.rects)
        lowest = std::min(lowest, r[1]);
    y = layout.rects.empty() ? kNoStrip : static_cast<float>(lowest);
}

// Keeps the holders whose time belongs to a placed thumbnail. Textures are keyed by the record's
// frame, the same value the drawing loop asks for.
void pruneThumbnailTextures(std::map<float, GLTextureHolder>& textures, const std::vector<KeyFrameRecord>& records,
                            const KeyFrameLayout& layout)
{
    std::set<float> shown;
    for (int slot : layout.positions)
        shown.insert(records[layout.order[slot]].frame);
    // erase returns the next valid iterator; stepping on from an erased one would be undefined.
    for (auto it = textures.begin(); it != textures.end();)
        it = shown.count(it->first) ? std::next(it) : textures.erase(it);
}

void drawKeyFrameThumbnail(KeyFrameStore& store, VC* ctx, const KeyFrameRecord& record, const KeyFrameLayout& layout,
                           int thumbnail, int recordIndex, float keyTime, GLTextureHolder& texture, bool& namePending,
                           Tracker4Iop* op)
{
    auto* handler = dynamic_cast<MouseEventHandler_knob*>(op->initial_placement);
    const auto& rect = layout.rects[thumbnail];
    const float x0 = static_cast<float>(rect[0]), y0 = static_cast<float>(rect[1]);
    const float x1 = static_cast<float>(rect[2]), y1 = static_cast<float>(rect[3]);
    const bool draw = drawPass(ctx->what());
    // One integer carries both record and track: with 5 tracks, record 3 of row 2 gives 3 * 5 + 2
    // = 17, and 17 / 5 and 17 % 5 give them back. That holds while row is below trackCount().
    if (handler)
        handler->begin_handle(VC::HANDLE_PICK_AREA, ctx, keyFrameClickCallback,
                              recordIndex * op->trackCount() + store.row, 0, 0, 0, kThumbnailCursor);
    if (draw) {
        texture.draw(record.preview, x0, y0 + 1, x1 + 1, y1);
    } else {
        // Fills exactly the area the texture covers in the drawing pass, so the clickable area is
        // the visible one.
        NI::glColor(1);
        glBegin(GL_QUADS);
        glVertex2f(x0, y0 + 1);
        glVertex2f(x0, y1);
        glVertex2f(x1 + 1, y1);
        glVertex2f(x1 + 1, y0 + 1);
        glEnd();
    }
    if (handler)
        handler->end_handle(ctx);
    if (!draw)
        return;

    // The boxes in proxy pixels, placed relative to the search box the
    // preview shows.
    const ProxyMap p(op->outputContext());
    const float s = layout.scales[thumbnail];
    const float q = viewerDisplayRatio(ctx);
    const std::uint32_t handleColour = ctx->node_color();
    const float px = std::trunc(p.toX(record.patternBox[0])), py = std::trunc(p.toY(record.patternBox[1]));
    const float pr = std::trunc(p.toX(record.patternBox[2])), pt = std::trunc(p.toY(record.patternBox[3]));
    const float qx = std::trunc(p.toX(record.searchBox[0])), qy = std::trunc(p.toY(record.searchBox[1]));
    const float qr = std::trunc(p.toX(record.searchBox[2])), qt = std::trunc(p.toY(record.searchBox[3]));
    // The side lines run half a pixel outside the image, the top and bottom lines half a pixel
    // inside.
    glColor3ub(11, 102, 239);
    lineLoop({{x0 - 0.5f, y0 + 1.5f}, {x0 - 0.5f, y1 - 0.5f}, {x1 + 1.5f, y1 - 0.5f}, {x1 + 1.5f, y0 + 1.5f}});
    NI::glColor(handleColour);
    // Left and bottom are measured from the image's near corner, right and top from its far one,
    // which suits inclusive box ends. At scale 2 with x0 = 1 and x1 = 200, a search box of 0 to 99
    // and a pattern box of 30 to 69 give 61 and 201 - 60 = 141: 80 wide for 40 pixels.
    const float X0 = x0 + s * (px - qx), Y0 = y0 + 1 + s * (py - qy);
    const float X1 = x1 + 1 + s * (pr - qr), Y1 = y1 + s * (pt - qt);
    lineLoop({{X0, Y0}, {X0, Y1}, {X1, Y1}, {X1, Y0}});
    // The centre offset counts from the pattern box's corner, so that corner's distance from the
    // search box is added; the 0.5 moves to the middle of the pixel.
    const float cx = x0 + s * (record.centreOffset[0] * p.sx + p.tx + 0.5f + px - qx);
    const float cy = y0 + 1 + s * (record.centreOffset[1] * p.sy + p.ty + 0.5f + py - qy);
    glBegin(GL_LINES);
    // Dividing by q cancels the vertical stretch of the modelview matrix, so the four arms come
    // out equally long. The text offsets below do the same.
    for (const auto& d : {std::array<float, 2>{5, 0}, {0, 5 / q}, {0, -5 / q}, {-5, 0}}) {
        glVertex2f(cx, cy);
        glVertex2f(cx + d[0], cy + d[1]);
    }
    glEnd();
    std::ostringstream label;
    label << (op->keyframe_size == 0 ? "f. " : "frame ") << keyTime;
    shadowedText(label.str(), {x0 + 5, y0 + 1 + 2 / q}, {x0 + 4, y0 + 1 + 3 / q}, handleColour);
    // The name once per strip, on the first thumbnail wholly in view.
    const bool inView = x0 >= op->top_left_draw_position[0] && x1 + 1 <= static_cast<float>(store.viewerArea[2]);
    // Scrolling can push thumbnails past the left end of the strip. namePending is shared by the
    // calls of one redraw and stays true until a thumbnail qualifies.
    if (namePending && inView && store.row >= 0 && store.row < static_cast<int>(op->trackRecords.size())) {
        shadowedText(op->trackRecords[store.row].name(), {x0 + 5, y1 - 14 / q}, {x0 + 4, y1 - 13 / q}, handleColour);
        namePending = false;
    }
}

// The NaN asks keyFrameWeight to find the key's partner itself. A key whose weight is 0 or NaN
// gets no outline, so the outlined keys are those that bear on this frame.
void drawWeightOutline(const KeyFrameStore& store, const KeyFrameLayout& layout, int thumbnail, float frame,
                       float keyTime)
{
    const double w = store.keyFrameWeight(frame, keyTime, std::numeric_limits<float>::quiet_NaN());
    if (!(w > 0))
        return;
    const auto& rect = layout.rects[thumbnail];
    const float L = static_cast<float>(rect[0]), B = static_cast<float>(rect[1] + 1);
    const float R = static_cast<float>(rect[2] + 1), T = static_cast<float>(rect[3]);
    if (w == 1)
        glColor4f(0.94731f, 0.45641f, 0.01096f, 1);
    else
        glColor4f(0.97647f, 0.70589f, 0.10589f, 1);
    glBegin(GL_LINE_LOOP);
    // An exact 1 means the frame is on the key: the subtraction there is 1 - 0. This is the ring
    // of the loop below with d = 1.5, making the outline three lines thick instead of two.
    if (w == 1) {
        glVertex2f(L + 1.5f, B + 2.5f);
        glVertex2f(L + 1.5f, T - 2.5f);
        glVertex2f(R - 1.5f, T - 2.5f);
        glVertex2f(R - 1.5f, B + 2.5f);
    }
    // All rings belong to one line loop. Each ring's bottom side is the segment that leads to the
    // next ring's first corner, and the last one closes back to the start.
    for (const float d : {0.5f, -0.5f}) {
        glVertex2f(L + d, B + 1 + d);
        glVertex2f(L + d, T - 1 - d);
        glVertex2f(R - d, T - 1 - d);
        glVertex2f(R - d, B + 1 + d);
    }
    glEnd();
}

} // namespace Research
} // namespace Quennel
