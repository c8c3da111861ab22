// A track in the viewer: centre mark, offset line, pattern and search boxes
// and the name, with the handles that drag the centre, the offset point and
// each box's edges and corners.
#include <Tracker/MouseEventHandler.h>
#include <Tracker/TrackState.h>
#include <Tracker/Tracker4Iop.h>

#include "EngineSupport.h"

#include <Norv/Image/KnobTable.h>
#include <Norv/Image/ViewerContext.h>
#include <Norv/Image/ViewerGL.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace Quennel {
namespace Research {

namespace NI = Norv::Image;
using VC = NI::ViewerContext;

namespace {

constexpr int kEventKey = 10;
constexpr int kShadowPass = 4;
constexpr float kMinExtent = 0.5f;
constexpr double kHandleOffsetSquared = 2500; // 50 screen pixels

// Null for a missing operator or a knob of another type; the drawing methods then leave out
// whatever needs handles.
MouseEventHandler_knob* handlerOf(Tracker4Iop* op)
{
    return op ? dynamic_cast<MouseEventHandler_knob*>(op->initial_placement) : nullptr;
}

// Left, bottom, right, top.
struct Box {
    double l = 0, b = 0, r = 0, t = 0;
    double midX() const { return l + (r - l) * 0.5; }
    double midY() const { return b + (t - b) * 0.5; }
};

// The pattern's sides are stored relative to the offset point, not to the track centre. A track at
// 100 with a shown offset of 10 and sides -15 and 15 has its box from 95 to 125.
Box patternBoxOf(const TrackState& s)
{
    const double qx = s.trackRef.at(0) + shownOffsetX(s.op, s.offsetRef.at(0));
    const double qy = s.trackRef.at(1) + s.offsetRef.at(1);
    return {qx + s.patternRef.at(0), qy + s.patternRef.at(1), qx + s.patternRef.at(2), qy + s.patternRef.at(3)};
}

// Search values are margins on the pattern's own edges. A pattern from 95 to 125 with margins -20
// and 20 is searched from 75 to 145, so resizing the pattern moves the search box along.
Box searchBoxOf(const TrackState& s)
{
    const Box p = patternBoxOf(s);
    return {p.l + s.searchRef.at(0), p.b + s.searchRef.at(1), p.r + s.searchRef.at(2), p.t + s.searchRef.at(3)};
}

void line(double x0, double y0, double x1, double y1)
{
    glBegin(GL_LINES);
    glVertex2d(x0, y0);
    glVertex2d(x1, y1);
    glEnd();
}

void point(double x, double y)
{
    glBegin(GL_POINTS);
    glVertex2d(x, y);
    glEnd();
}

// Each arm is drawn from the middle in both directions, so the negative lengths reticleArms() can
// return give the same cross.
void cross(double x, double y, double v, double h)
{
    const double arms[4][2] = {{0, v}, {h, 0}, {0, -v}, {-h, 0}};
    glBegin(GL_LINES);
    for (const auto& d : arms) {
        glVertex2d(x, y);
        glVertex2d(x + d[0], y + d[1]);
    }
    glEnd();
}

// Centre, offset and arms of a track, and whether the offset point lies
// more than 50 screen pixels from the centre.
struct PointMarks {
    // ox and oy are distances from the centre, while px and py are a position.
    double px, py, ox, oy, v = 0, h = 0;
    bool ctrl, longOffset;
    PointMarks(const TrackState& t, const VC* ctx)
        : px(t.trackRef.at(0)), py(t.trackRef.at(1)), ox(shownOffsetX(t.op, t.offsetRef.at(0))), oy(t.offsetRef.at(1)),
          ctrl((ctx->state_ & VC::CTRL) != 0)
    {
        t.reticleArms(ctx, v, h);
        const double z = ctx->zoom(static_cast<float>(px), static_cast<float>(py), 0);
        // Compares squares, which saves the root. An offset of 30 at zoom 2 is 60 screen pixels:
        // 3600 against 2500, so it counts as long.
        longOffset = (ox * ox + oy * oy) * z * z > kHandleOffsetSquared;
    }
};

// The drawing code below reads the track, offset, pattern and search values without testing them,
// so it must run only after this has returned true. Index 1 is checked for the x and y pairs and
// index 3 for the four box sides.
bool readyToDraw(const TrackState& s, Tracker4Iop* op)
{
    if (!s.handleData.track || !op || !dynamic_cast<Tracker4Iop*>(op->firstTracker()))
        return false;
    NI::Knob* tracks = getTracksKnob(op);
    return tracks && tracks->isHandleVisible() && handlerOf(op) && s.trackRef.valid(1) && s.offsetRef.valid(1) &&
           s.patternRef.valid(3) && s.searchRef.valid(3);
}

} // namespace

namespace {

// f's answer on the first operator's set, under its lock; false without one.
template <class F> bool onFirstSet(Tracker4Iop* owner, F&& f)
{
    Tracker4Iop* first = owner ? owner->firstTracker() : nullptr;
    if (!first)
        return false;
    // The lock is held while f runs, so f must not call back into a method that takes it through
    // this function.
    NI::Guard<NI::Lock> guard(first->adjustingRows.lock);
    return f(first->adjustingRows.rows);
}

} // namespace

// Adding a row that is already there changes nothing, so one erase() ends the drag however often
// the row was inserted.
void AdjustingRows::insert(int row)
{
    onFirstSet(owner, [row](std::set<int>& set) { return set.insert(row).second; });
}

void AdjustingRows::erase(int row)
{
    onFirstSet(owner, [row](std::set<int>& set) { return set.erase(row) != 0; });
}

// With row 3 in the set this is true for row 5 and false for row 3. An empty set, or one that
// holds this row among others, gives false. TrackPath::update() uses it to leave the paths of rows
// that are not being dragged alone.
bool AdjustingRows::othersAdjusting(int row)
{
    return onFirstSet(owner, [row](std::set<int>& set) { return !set.empty() && set.count(row) == 0; });
}

// Works out tick and cross lengths from the icon size, held to a sixth of the pattern box so that
// they do not swamp a small one. With equal axis scales, an icon size of 50 and a box 120 by 120,
// the cap of 20 is not reached and both lengths are 10 before the sign is set.
void TrackState::reticleArms(const VC* ctx, double& vertical, double& horizontal) const
{
    const double px = trackRef.at(0), py = trackRef.at(1);
    const double x0 = px + patternRef.at(0), y0 = py + patternRef.at(1);
    const double x1 = px + patternRef.at(2), y1 = py + patternRef.at(3);
    const NI::Matrix4& m = ctx->modelViewMatrix();
    const double sx = m(0, 0), sy = m(1, 1);
    // Falls back to 1 when either scale is 0, since the lengths below are divided by it.
    const double ratio = sx != 0 && sy != 0 ? sy / sx : 1.0;
    const double icon = ctx->icon_size() / 5.0;
    const double a = std::min(icon, std::fabs(x1 - x0) / 6), b = std::min(icon * ratio, std::fabs(y1 - y0) / 6);
    vertical = a / ratio;
    horizontal = b / ratio;
    // For an upright box both lengths turn negative. drawBox() adds or subtracts them so that its
    // ticks then point outward from the edges.
    if (y1 > y0)
        vertical = -vertical;
    if (x1 > x0)
        horizontal = -horizontal;
}

void TrackState::drawReticle(VC* ctx, Tracker4Iop* o)
{
    if (!ctx || !readyToDraw(*this, o))
        return;
    std::string label;
    NI::KnobTable* table = getTracksTable(o);
    if (table && row >= 0 && row < table->rowCount())
        label = table->getText(row, kColName);
    const TrackState* master = masterRecord(o, row);
    const bool selected = master && master->displayFlag;
    // A track without an enable value counts as enabled.
    const bool enabled = !enableRef.valid(0) || enableRef.at(0) != 0;
    // The centre comes last, so it is drawn over the boxes and the offset line.
    drawSearchBox(ctx, selected, enabled, o);
    drawPatternBox(ctx, selected, enabled, o);
    drawOffset(ctx, selected, o);
    drawCentre(ctx, selected, enabled, label, o);
}

// Serves both boxes; the pattern flag picks the rectangle and the callback. A track that is not
// selected has neither drawn.
void TrackState::drawBox(VC* ctx, bool selected, bool enabled, Tracker4Iop* o, bool pattern)
{
    MouseEventHandler_knob* knob = handlerOf(o);
    if (!selected || !knob)
        return;
    double v, h;
    reticleArms(ctx, v, h);
    const Box box = pattern ? patternBoxOf(*this) : searchBoxOf(*this);
    const double mx = box.midX(), my = box.midY();
    // A disabled track has dashed edges and no ticks. The stipple is turned off again at the end,
    // or it would carry over to lines drawn later.
    if (!enabled) {
        glEnable(GL_LINE_STIPPLE);
        glLineStipple(1, 0x00FF);
    }
    NI::glColor(ctx->node_color());
    const NI::HandleCallback cb = pattern ? patternHandleCallback : searchHandleCallback;
    struct Edge {
        int k;
        double x0, y0, x1, y1, hx, hy, tx, ty;
    };
    // Handles are numbered around the box from 0 at the bottom left: 1 left, 2 top left, 3 top, 4
    // top right, 5 right, 6 bottom right, 7 bottom. Edges are odd and corners even, which
    // moveBoxSide() relies on. The index passed on is row * 8 plus this number: row 3's right edge
    // is 29, which boxHandleCallback() takes apart into 3 and 5.
    const Edge edges[] = {{7, box.l, box.b, box.r, box.b, mx, box.b, mx, box.b + v},
                          {5, box.r, box.b, box.r, box.t, box.r, my, box.r - h, my},
                          {3, box.r, box.t, box.l, box.t, mx, box.t, mx, box.t - v},
                          {1, box.l, box.t, box.l, box.b, box.l, my, box.l + h, my}};
    for (const Edge& e : edges) {
        const bool handle = !ctx->playback();
        // The edge and its tick are drawn between begin and end, so they belong to the handle.
        // During playback they are only drawn.
        if (handle)
            knob->begin_handle(VC::HANDLE_PICK_AREA, ctx, cb, row * 8 + e.k, e.hx, e.hy, 0);
        line(e.x0, e.y0, e.x1, e.y1);
        if (enabled)
            line(e.hx, e.hy, e.tx, e.ty);
        if (handle)
            knob->end_handle(ctx);
    }
    const bool pick = ctx->what() == kEventPush || ctx->what() == kEventDrag;
    const struct {
        int k;
        double x, y;
    } corners[] = {{0, box.l, box.b}, {6, box.r, box.b}, {4, box.r, box.t}, {2, box.l, box.t}};
    // A corner has no line of its own, so its handle is made only while the mouse is pushed or
    // dragged, or when that corner is selected.
    for (const auto& c : corners)
        if (pick || knob->is_selected(ctx, cb, row * 8 + c.k))
            knob->make_handle(VC::HANDLE_PICK_AREA, ctx, cb, row * 8 + c.k, c.x, c.y, 0);
    if (!pick) {
        if (ctx->what() == kEventLines)
            NI::glColor(ctx->selected_color());
        for (const Edge& e : edges)
            if (knob->is_selected(ctx, cb, row * 8 + e.k))
                point(e.hx, e.hy);
    }
    if (!enabled)
        glDisable(GL_LINE_STIPPLE);
}

void TrackState::drawOffset(VC* ctx, bool selected, Tracker4Iop* o)
{
    MouseEventHandler_knob* knob = handlerOf(o);
    if (!knob)
        return;
    const PointMarks m(*this, ctx);
    const double px = m.px, py = m.py, v = m.v, h = m.h;
    const double qx = px + m.ox, qy = py + m.oy;
    // Goes together with the test in drawCentre(). With a short offset the two points nearly
    // coincide, so only one can be grabbed: the centre, or the offset point while Ctrl is held.
    // With an offset over 50 screen pixels both can be.
    const bool handle = !ctx->playback() && (m.ctrl || m.longOffset);
    if (ctx->what() == kShadowPass)
        NI::glColor(ctx->node_color());
    else
        glColor3f(1, 1, 0);
    line(px, py, qx, qy);
    NI::glColor(ctx->node_color());
    if (handle)
        knob->begin_handle(VC::HANDLE_PICK_AREA, ctx, offsetHandleCallback, row, static_cast<float>(qx),
                           static_cast<float>(qy), 0);
    if (selected)
        cross(qx, qy, v, h);
    if (handle)
        knob->end_handle(ctx);
}

void TrackState::drawCentre(VC* ctx, bool selected, bool enabled, const std::string& label, Tracker4Iop* o)
{
    MouseEventHandler_knob* knob = handlerOf(o);
    if (!knob)
        return;
    const PointMarks m(*this, ctx);
    const double px = m.px, py = m.py, v = m.v, h = m.h;
    const bool handle = !ctx->playback() && !(m.ctrl && !m.longOffset);
    NI::glColor(ctx->node_color());
    if (handle)
        knob->begin_handle(VC::HANDLE_POINT, ctx, centreHandleCallback, row, static_cast<float>(px),
                           static_cast<float>(py), 0);
    // A track that is not selected, or is disabled, shows a plain point instead of the cross.
    if (selected && enabled)
        cross(px, py, v, h);
    else
        point(px, py);
    if (handle)
        knob->end_handle(ctx);
    if (!ctx->playback() && !label.empty()) {
        NI::glColor(ctx->node_color());
        // For an upright pattern box h and v are negative, so subtracting them puts the name above
        // and to the right of the centre.
        NI::gl_text(label.c_str(), static_cast<float>(px - h), static_cast<float>(py - v), 0);
    }
}

namespace {

// What every handle callback needs: the knob, its operator, the record and
// the row's values in viewer units.
struct HandleEvent {
    MouseEventHandler_knob* knob = nullptr;
    Tracker4Iop* op = nullptr;
    NI::KnobTable* table = nullptr;
    TrackState* track = nullptr;
    int row = -1;
    double px = 0, py = 0, ox = 0, oy = 0;
    double pattern[4] = {0, 0, 0, 0}, search[4] = {0, 0, 0, 0};
};

// False when the event is not for this handle (Alt held, no operator, a row
// out of range, no table).
bool openEvent(VC* ctx, NI::Knob* knob, int row, int dragTarget, bool boxes, HandleEvent& e)
{
    if (!ctx || (ctx->state_ & VC::ALT))
        return false;
    e.knob = dynamic_cast<MouseEventHandler_knob*>(knob);
    e.op = e.knob ? e.knob->ownerOp : nullptr;
    // The row is checked against the track count and also against the size of the record list,
    // because the list is indexed next.
    if (!e.op || !e.op->firstTracker() || row < 0 || row >= e.op->trackCount() ||
        row >= static_cast<int>(e.op->trackRecords.size()))
        return false;
    e.row = row;
    e.track = &e.op->trackRecords[row];
    // The point callbacks pass 1 for the offset and 0 for the centre; the box callbacks pass -1,
    // which leaves the mode as it was.
    if (dragTarget >= 0)
        e.track->offsetDragMode = dragTarget;
    e.table = getTracksTable(e.op);
    if (!e.table || row >= e.table->rowCount())
        return false;
    // Whether the X column is animated decides how all four position and offset cells are read,
    // not just X.
    const bool animated = e.table->isAnimated(row, kColTrackX);
    const auto cell = [&](int c) { return animated ? e.table->getValue(row, c) : e.table->getPlainValue(row, c); };
    const ProxyMap p(e.op->outputContext());
    e.px = p.toX(cell(kColTrackX));
    e.py = p.toY(cell(kColTrackY));
    e.ox = shownOffsetX(e.op, p.toX(cell(kColOffsetX)));
    e.oy = p.toY(cell(kColOffsetY));
    if (boxes)
        for (int c = 0; c < 4; ++c) {
            const double pv = e.table->getPlainValue(row, kColPatternX + c);
            const double sv = e.table->getPlainValue(row, kColSearchX + c);
            // Even columns are left and right, odd ones bottom and top, so each takes the scale of
            // its own axis.
            e.pattern[c] = c % 2 ? p.toY(pv) : p.toX(pv);
            e.search[c] = c % 2 ? p.toY(sv) : p.toX(sv);
        }
    return true;
}

// The undo step is opened before any drag event changes a cell. The row is marked as being
// adjusted and the mouse position kept, and released() undoes the one and compares with the other.
void pressed(VC* ctx, HandleEvent& e, const char* undoName)
{
    e.knob->dragState = 2;
    if (NI::Knob* tracks = getTracksKnob(e.op))
        tracks->new_undo(undoName);
    e.op->adjustingRows.insert(e.row);
    rememberMousePosition(e.knob, ctx);
}

// Both the knob and the operator's field hold the row before changed() is called, so whatever
// answers the change can read which track was moved.
void reportRelease(HandleEvent& e)
{
    NI::KnobChangeGroup changes;
    if (NI::Knob* k = e.op->knob("mouseReleaseCallBack")) {
        k->set_value(e.row);
        e.op->mouseReleaseCallBack = e.row;
        k->changed();
    }
}

// A click without movement is not reported as a move. The row leaves the set in either case; if it
// stayed, the paths of other rows would go on being treated as if a drag were under way.
void released(VC* ctx, HandleEvent& e)
{
    if (mouseMovedSinceRemembered(e.knob, ctx))
        reportRelease(e);
    e.op->adjustingRows.erase(e.row);
    e.knob->dragState = 3;
}

// The opposite side follows the dragged one in proportion; a side typed in
// as 0 has no proportion, and the opposite side stays.
double follow(double opposite, double now, double before) { return before != 0 ? opposite * now / before : opposite; }

} // namespace

namespace {
bool movePoint(VC* ctx, HandleEvent& e, bool offset);
bool moveBoxSide(VC* ctx, HandleEvent& e, int k, bool pattern);
} // namespace

bool trackPointCallback(VC* ctx, NI::Knob* knob, int row, bool offset)
{
    HandleEvent e;
    if (!openEvent(ctx, knob, row, offset ? 1 : 0, false, e))
        return false;
    return runViewerCallback(e.knob, e.op, row, [&] { return movePoint(ctx, e, offset); });
}

bool boxHandleCallback(VC* ctx, NI::Knob* knob, int index, bool pattern)
{
    HandleEvent e;
    // A negative index must be turned into -1 by hand: integer division rounds toward zero, so -1
    // / 8 would give row 0. openEvent() then refuses the row.
    const int row = index >= 0 ? index / 8 : -1;
    if (!openEvent(ctx, knob, row, -1, true, e))
        return false;
    return runViewerCallback(e.knob, e.op, row, [&] { return moveBoxSide(ctx, e, index - row * 8, pattern); });
}

namespace {

bool movePoint(VC* ctx, HandleEvent& e, bool offset)
{
    // The anchor follows the pointer on every event that gets here, not only on the press.
    e.knob->dragAnchor[0] = ctx->x();
    e.knob->dragAnchor[1] = ctx->y();
    switch (ctx->what()) {
    case kEventPush:
        pressed(ctx, e, "move tracker");
        e.track->select();
        return true;
    case kEventDrag:
        // The offset is stored relative to the centre, so the centre is subtracted from the
        // pointer; a centre drag passes the pointer position itself.
        if (offset)
            e.track->setOffset(static_cast<float>(ctx->x() - e.px), static_cast<float>(ctx->y() - e.py));
        else
            e.track->dragPosition(ctx->x(), ctx->y());
        return true;
    case kEventRelease:
        released(ctx, e);
        return true;
    case kEventKey: {
        float dx = 0, dy = 0;
        // A key that is no nudge is turned down here. A nudge has neither press nor release, so it
        // adds to the current values and reports itself as finished at once.
        if (!ctx->nudgeTransform(dx, dy, 1.f))
            return false;
        if (offset)
            e.track->setOffset(static_cast<float>(e.ox + dx), static_cast<float>(e.oy + dy));
        else
            e.track->dragPosition(static_cast<float>(e.px + dx), static_cast<float>(e.py + dy));
        reportRelease(e);
        return true;
    }
    default:
        return false;
    }
}

bool moveBoxSide(VC* ctx, HandleEvent& e, int k, bool pattern)
{
    const double qx = e.px + e.ox, qy = e.py + e.oy;
    const double pl = qx + e.pattern[0], pb = qy + e.pattern[1], pr = qx + e.pattern[2], pt = qy + e.pattern[3];
    // The point each side is measured from: the offset point for the pattern, the matching pattern
    // edge for the search box. Adding it gives a side's position in the viewer, and subtracting it
    // gives back the stored value.
    const double refL = pattern ? qx : pl, refB = pattern ? qy : pb, refR = pattern ? qx : pr, refT = pattern ? qy : pt;
    const double* values = pattern ? e.pattern : e.search;
    double vL = values[0], vB = values[1], vR = values[2], vT = values[3];
    switch (ctx->what()) {
    case kEventPush:
        pressed(ctx, e, "adjust tracker");
        // Keeps the box's edges as they stand at the press, as positions rather than stored
        // values. The drag events read them back for the Shift case, so all of them work from the
        // same box.
        e.knob->dragAnchor[0] = static_cast<float>(refL + vL);
        e.knob->dragAnchor[1] = static_cast<float>(refB + vB);
        e.knob->dragAnchor[2] = static_cast<float>(refR + vR);
        e.knob->dragAnchor[3] = static_cast<float>(refT + vT);
        return false;
    case kEventRelease:
        released(ctx, e);
        return true;
    case kEventDrag:
        break;
    default:
        return false;
    }
    const double L0 = e.knob->dragAnchor[0], B0 = e.knob->dragAnchor[1], R0 = e.knob->dragAnchor[2],
                 T0 = e.knob->dragAnchor[3];
    const double mx = ctx->x(), my = ctx->y();
    double cx = mx, cy = my;
    // With Shift a corner moves only along a line through the place where it was pressed. A box
    // without height or width is left to move freely, since the slope would divide by 0 or be 0
    // itself; edges ignore Shift.
    if ((ctx->state_ & VC::SHIFT) && T0 != B0) {
        const double slope = (R0 - L0) / (T0 - B0);
        if (slope != 0 && k % 2 == 0) {
            // The corner's own diagonal: signs of x and y away from the box
            // (0 bottom-left, 2 top-left, 4 top-right, 6 bottom-right).
            const double sx = k == 2 ? -1 : 1, sy = k == 6 ? -1 : 1;
            const double ax = k <= 2 ? L0 : R0, ay = k == 0 || k == 6 ? B0 : T0;
            const double d = (sx * (mx - ax) + sy * (my - ay)) / 2;
            cx = ax + sx * slope * d;
            cy = ay + sy * d / slope;
        }
    }
    const bool keepOpposite = (ctx->state_ & VC::CTRL) != 0;
    const double oldL = vL, oldB = vB, oldR = vR, oldT = vT;
    // A corner belongs to two sides: 0 is left and bottom, 2 left and top, 4 right and top, 6
    // right and bottom. An odd number belongs to one side only.
    const bool left = k <= 2, right = k >= 4 && k <= 6, top = k >= 2 && k <= 4, bottom = k == 0 || k >= 6;
    const double x = (k % 2) ? mx : cx, y = (k % 2) ? my : cy;
    if (left)
        vL = x - refL;
    if (right)
        vR = x - refR;
    if (top)
        vT = y - refT;
    if (bottom)
        vB = y - refB;
    // Without Ctrl the opposite side scales along: dragging the left side from -10 to -20 takes a
    // right side of 15 to 30. The old values are read from the table at each event, so the
    // proportion carries on from one event to the next: -10 to -15 gives 22.5, then -20 gives 30.
    if (!keepOpposite) {
        if (left)
            vR = follow(oldR, vL, oldL);
        if (right)
            vL = follow(oldL, vR, oldR);
        if (top)
            vB = follow(oldB, vT, oldT);
        if (bottom)
            vT = follow(oldT, vB, oldB);
    }
    // Left and bottom stay at or below -0.5, right and top at or above 0.5, in viewer units. A
    // pattern therefore always surrounds its offset point and a search box its pattern, even when
    // the pointer is dragged past the opposite side. The limit applies to all four sides: a search
    // margin of 0 becomes half a unit on the first drag of any side.
    const float out[4] = {static_cast<float>(std::min(vL, -0.5)), static_cast<float>(std::min(vB, -0.5)),
                          static_cast<float>(std::max(vR, 0.5)), static_cast<float>(std::max(vT, 0.5))};
    if (pattern)
        e.track->setPatternBox(out[0], out[1], out[2], out[3]);
    else
        e.track->setSearchBox(out[0], out[1], out[2], out[3]);
    return true;
}

} // namespace

bool centreHandleCallback(VC* ctx, NI::Knob* knob, int row) { return trackPointCallback(ctx, knob, row, false); }
bool offsetHandleCallback(VC* ctx, NI::Knob* knob, int row) { return trackPointCallback(ctx, knob, row, true); }
bool patternHandleCallback(VC* ctx, NI::Knob* knob, int index) { return boxHandleCallback(ctx, knob, index, true); }
bool searchHandleCallback(VC* ctx, NI::Knob* knob, int index) { return boxHandleCallback(ctx, knob, index, false); }

} // namespace Research
} // namespace Quennel
