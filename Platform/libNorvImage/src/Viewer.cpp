// Handle registration on the viewer context, the knob and op sides of it,
// and the headless viewer that dispatches events to the registered handles.
#include <Norv/Image/Knob.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/Op.h>
#include <Norv/Image/ViewerContext.h>
#include <Norv/Image/ViewerHarness.h>

#include "ViewerDrawing.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace Norv {
namespace Image {

// ---- ViewerContext ----

bool ViewerContext::nudgeTransform(float& dx, float& dy, float amount) const
{
    // Writes dx and dy only when it returns true, so a caller may keep its own values for another
    // event or key. With amount 10, KEY_LEFT gives dx -10 and dy 0, KEY_UP gives dx 0 and dy 10.
    if (what_ != KEY)
        return false;
    switch (key_) {
    case KEY_LEFT:
        dx = -amount;
        dy = 0;
        return true;
    case KEY_RIGHT:
        dx = amount;
        dy = 0;
        return true;
    case KEY_UP:
        dx = 0;
        dy = amount;
        return true;
    case KEY_DOWN:
        dx = 0;
        dy = -amount;
        return true;
    default:
        return false;
    }
}

// An op is queued once a pass, at the place of its first request. The test for a null knob keeps a
// null op from matching a knob's entry, whose op is null too.
void ViewerContext::requestDraw(Op* op)
{
    for (const DrawRequest& r : requests_)
        if (r.op == op && !r.knob)
            return;
    requests_.push_back({op, nullptr});
}

void ViewerContext::requestDraw(Knob* knob)
{
    for (const DrawRequest& r : requests_)
        if (r.knob == knob)
            return;
    requests_.push_back({nullptr, knob});
}

// Drops what the pass before left in the context, so handles or calls wanted later must be copied
// out before the next pass begins.
void ViewerContext::beginPass(int what)
{
    what_ = what;
    handles_.clear();
    requests_.clear();
    calls_.clear();
}

// A closed handle stays registered; it just stops growing with the vertices that follow.
void ViewerContext::closeHandles()
{
    for (ViewerHandle& h : handles_)
        h.open = false;
}

void ViewerContext::record(const char* name, std::initializer_list<float> values)
{
    calls_.push_back({name ? name : "", std::vector<float>(values), std::string()});
}

void ViewerContext::record(const char* name, const std::vector<float>& values, const std::string& text)
{
    calls_.push_back({name ? name : "", values, text});
}

// Records the vertex and stretches the area of the open handle around it. Vertices (2, 5) and (8,
// 1) give left 2, right 8, bottom 1, top 5; z is recorded but has no part in the area.
void ViewerContext::vertex(float x, float y, float z)
{
    record("vertex", {x, y, z});
    for (ViewerHandle& h : handles_) {
        if (!h.open)
            continue;
        // The first vertex sets the area outright; taking min and max against unset bounds would
        // pull in a point that was never drawn.
        if (!h.hasArea) {
            h.left = h.right = x;
            h.bottom = h.top = y;
            h.hasArea = true;
        } else {
            h.left = std::min(h.left, x);
            h.right = std::max(h.right, x);
            h.bottom = std::min(h.bottom, y);
            h.top = std::max(h.top, y);
        }
    }
}

// ---- Knob ----

void Knob::begin_handle(std::int64_t context, ViewerContext* ctx, HandleCallback cb, int index, float x, float y,
                        float z, int cursor)
{
    if (!ctx)
        return;
    // Handles do not nest: a begin without its end closes the one before.
    end_handle(ctx);
    ViewerHandle h;
    h.context = context;
    h.knob = this;
    h.callback = cb;
    h.index = index;
    h.x = x;
    h.y = y;
    h.z = z;
    h.cursor = cursor;
    // Keeps the pass that registered the handle, since the harness collects registrations from
    // several passes in one list.
    h.pass = ctx->what();
    h.open = true;
    ctx->handles_.push_back(h);
}

void Knob::end_handle(ViewerContext* ctx)
{
    if (ctx)
        ctx->closeHandles();
}

// Closes the handle at once, so no vertex drawn later widens it and it is known by its point
// alone.
void Knob::make_handle(std::int64_t context, ViewerContext* ctx, HandleCallback cb, int index, float x, float y,
                       float z, int cursor)
{
    begin_handle(context, ctx, cb, index, x, y, z, cursor);
    end_handle(ctx);
}

// A selection is a callback with an index: the same index under another callback is a separate
// handle.
bool Knob::is_selected(ViewerContext*, HandleCallback cb, int index) const
{
    return std::find(selectedHandles_.begin(), selectedHandles_.end(), std::make_pair(cb, index)) !=
           selectedHandles_.end();
}

// Replaces the contents of out; the indices come in the order they were selected.
void Knob::get_selected_indices(HandleCallback cb, std::vector<int>& out) const
{
    out.clear();
    for (const auto& s : selectedHandles_)
        if (s.first == cb)
            out.push_back(s.second);
}

void Knob::clear_selected(ViewerContext*) { selectedHandles_.clear(); }

bool Knob::panel_visible() const { return node_ && node_->panelVisible(); }

void Knob::add_draw_handle(ViewerContext* ctx)
{
    if (ctx)
        ctx->requestDraw(this);
}

// ---- Op ----

void Op::build_handles(ViewerContext* ctx)
{
    // Inputs go first, so their draw requests come before this op's own. Picking searches from the
    // last handle back, which lets this op's handles win where they overlap those of its inputs.
    build_input_handles(ctx);
    build_knob_handles(ctx);
}

void Op::build_input_handles(ViewerContext* ctx)
{
    if (!ctx)
        return;
    for (int i = 0; i < inputs(); ++i) {
        Op* in = input(i);
        // An input whose panel is closed also cuts off the ops above it, as the walk goes on
        // through its build_handles. An op wired to itself is skipped, or the call would recurse
        // without end.
        if (in && in != this && in->panel_visible())
            in->build_handles(ctx);
    }
}

void Op::build_knob_handles(ViewerContext* ctx)
{
    if (!ctx)
        return;
    for (int i = 0; i < numKnobs(); ++i) {
        Knob* k = knob(i);
        // build_handle answers whether the knob wants drawing in this pass; a yes queues it, and
        // its draw_handle runs later from runPass.
        if (k && k->isHandleVisible() && k->build_handle(ctx))
            k->add_draw_handle(ctx);
    }
}

void Op::add_draw_handle(ViewerContext* ctx)
{
    if (ctx)
        ctx->requestDraw(this);
}

namespace {
// One flag for the whole process, atomic so that threads may read it while another sets it.
std::atomic<bool> hostBusy{false};
} // namespace

bool Op::ambrelBusy() { return hostBusy; }
void Op::setAmbrelBusy(bool busy) { hostBusy = busy; }

bool Op::node_selected() const
{
    // The node_ pointer wins over the op's own node; with neither, the answer is false. The two
    // queries below follow the same rule.
    const Node* n = node_ ? node_ : ownNode_.get();
    return n && n->selected();
}

bool Op::node_disabled() const
{
    const Node* n = node_ ? node_ : ownNode_.get();
    return n && n->disabled();
}

bool Op::panel_visible() const
{
    const Node* n = node_ ? node_ : ownNode_.get();
    return n && n->panelVisible();
}

// ---- ViewerHarness ----

namespace {

bool isMouseEvent(int what)
{
    switch (what) {
    case ViewerContext::PUSH:
    case ViewerContext::DRAG:
    case ViewerContext::RELEASE:
    case ViewerContext::DRAG_FINISHED:
    case ViewerContext::MOUSE_LEFT_VIEWER:
        return true;
    default:
        return false;
    }
}

bool isPickContext(std::int64_t context)
{
    return context == ViewerContext::HANDLE_PICK_AREA || context == ViewerContext::HANDLE_POINT ||
           context == ViewerContext::HANDLE_OVERLAY_PICK_AREA;
}

// Handles are built anew in each pass, so a grabbed one is recognised by these four fields.
// Position and area are left out because they change while it is dragged.
bool sameHandle(const ViewerHandle& a, const ViewerHandle& b)
{
    return a.knob == b.knob && a.callback == b.callback && a.index == b.index && a.context == b.context;
}

} // namespace

ViewerHarness::ViewerHarness(Op& op, const Box& format) : op_(op) { ctx_.format(format); }

// Runs one pass in two stages: build_handles collects the draw requests, then the requests are
// drawn in order. Results are added to registrations_ and calls_, which the callers clear when
// they want a fresh list.
void ViewerHarness::runPass(int what)
{
    ctx_.beginPass(what);
    // GL calls made by the handles on this thread land in ctx_ until the end of the pass.
    DrawingInto drawing(&ctx_);
    op_.build_handles(&ctx_);
    // draw_handle may ask for more (an op drawing its knobs' handles).
    for (size_t i = 0; i < ctx_.drawRequests().size(); ++i) {
        // A copy, because draw_handle may add a request and so move the storage of the list.
        const ViewerContext::DrawRequest r = ctx_.drawRequests()[i];
        if (r.knob)
            r.knob->draw_handle(&ctx_);
        else if (r.op)
            r.op->draw_handle(&ctx_);
        ctx_.closeHandles(); // a begin_handle left without its end
    }
    registrations_.insert(registrations_.end(), ctx_.handles().begin(), ctx_.handles().end());
    calls_.insert(calls_.end(), ctx_.drawCalls().begin(), ctx_.drawCalls().end());
}

void ViewerHarness::draw()
{
    registrations_.clear();
    calls_.clear();
    // As the viewer does before it validates: a node not ready draws no handles.
    ctx_.beginPass(ViewerContext::VIEWER_IDLE);
    int ready;
    {
        // Its own scope, so that the redirection ends with the validation; runPass sets up its own
        // for each pass.
        DrawingInto drawing(&ctx_);
        ready = op_.doPreValidate(&ctx_, nullptr);
    }
    if (ready != 0) {
        handles_.clear();
        return;
    }
    runPass(ViewerContext::DRAW_SHADOW);
    runPass(ViewerContext::DRAW_LINES);
    // The opaque pass last: its handles are the ones events go to.
    runPass(ViewerContext::DRAW_OPAQUE);
    handles_ = ctx_.handles();
}

// Leaves handles_ alone: events that do not run a pass themselves still go to the handles known
// before.
void ViewerHarness::pass(int what)
{
    registrations_.clear();
    calls_.clear();
    runPass(what);
}

bool ViewerHarness::hits(const ViewerHandle& h) const
{
    // The pick distance is an icon size on screen turned into viewer coordinates: an icon size of
    // 10 at zoom 2 gives 5, so zooming in makes the reach smaller in the image.
    const float r = ctx_.icon_size() / ctx_.zoom();
    const float mx = ctx_.x(), my = ctx_.y();
    // An overlay made at a point (make_handle, nothing drawn) is picked
    // there, as a point handle is.
    const bool point = h.context == ViewerContext::HANDLE_POINT ||
                       (h.context == ViewerContext::HANDLE_OVERLAY_PICK_AREA && !h.hasArea);
    if (point)
        return std::fabs(mx - h.x) <= r && std::fabs(my - h.y) <= r;
    // A pick area that drew no vertex has no extent and cannot be hit.
    if (!h.hasArea)
        return false;
    return mx >= h.left - r && mx <= h.right + r && my >= h.bottom - r && my <= h.top + r;
}

// A handle without a callback counts as one that declined the event.
bool ViewerHarness::call(const ViewerHandle& h) { return h.callback && h.callback(&ctx_, h.knob, h.index); }

// Offers the event in registration order to the handles whose context lies from first to last,
// both included, and stops at the first that takes it.
bool ViewerHarness::sendToViewerWide(std::int64_t first, std::int64_t last)
{
    for (const ViewerHandle& h : handles_)
        if (h.context >= first && h.context <= last && call(h))
            return true;
    return false;
}

bool ViewerHarness::event(int what, float x, float y, int key, unsigned state)
{
    // Callbacks may draw as well, so their GL calls are recorded for the whole of the event.
    DrawingInto drawing(&ctx_);
    ctx_.mouse(x, y);
    ctx_.key_ = key;
    ctx_.state_ = state;
    if (what == ViewerContext::PUSH || what == ViewerContext::DRAG) {
        // The viewer picks by drawing again with the event as the pass.
        runPass(what);
        handles_ = ctx_.handles();
    } else if ((what == ViewerContext::KEY || what == ViewerContext::KEYUP) &&
               std::none_of(handles_.begin(), handles_.end(),
                            [](const ViewerHandle& h) { return h.context == ViewerContext::HANDLE_KEYS; })) {
        // Without a drawn key handle the viewer asks again with the key as
        // the pass: knobs may register theirs only in event passes.
        runPass(what);
        handles_ = ctx_.handles();
    } else {
        // Changes just the event code. A full beginPass would clear the handles and calls held by
        // the context.
        ctx_.what(what);
    }

    // Keys go to key handles alone, wherever the mouse is, and never touch a grab.
    if (what == ViewerContext::KEY || what == ViewerContext::KEYUP)
        return sendToViewerWide(ViewerContext::HANDLE_KEYS, ViewerContext::HANDLE_KEYS);
    if (!isMouseEvent(what))
        return false;

    if (grabbed_) {
        // A copy, since grabbed_ may be reset before the callback is made.
        ViewerHandle target = *grabbed_;
        // Prefers the handle as registered by the latest pass, with its current position. If the
        // knob did not register it again, the copy from the push still gets the event.
        for (const ViewerHandle& h : handles_)
            if (sameHandle(h, target))
                target = h;
        // Any mouse event but a drag ends the grab, and does so before the callback runs.
        if (what != ViewerContext::DRAG)
            grabbed_.reset();
        if (call(target))
            return true;
    }
    if (what == ViewerContext::PUSH) {
        // Overlays first, then the most recently drawn (topmost) pick handle.
        // The viewer drags the topmost handle hit even when its callback
        // leaves the push to others.
        std::optional<ViewerHandle> picked;
        // Two rounds over the same list: overlay 1 looks at overlay handles, overlay 0 at the
        // other pick handles, both from the last registered to the first.
        for (int overlay = 1; overlay >= 0; --overlay)
            for (auto it = handles_.rbegin(); it != handles_.rend(); ++it) {
                const bool isOverlay = it->context == ViewerContext::HANDLE_OVERLAY_PICK_AREA;
                if (!isPickContext(it->context) || isOverlay != (overlay == 1) || !hits(*it))
                    continue;
                if (!picked)
                    picked = *it;
                if (call(*it)) {
                    grabbed_ = *it;
                    return true;
                }
            }
        // No callback took the push. The topmost handle hit is still kept for the drags, or the
        // grab is cleared if nothing was hit, and the push goes on to the viewer-wide handles.
        grabbed_ = picked;
    }
    if (what == ViewerContext::MOUSE_LEFT_VIEWER)
        return sendToViewerWide(ViewerContext::HANDLE_VIEWER_MOUSE, ViewerContext::HANDLE_VIEWER_MOUSE);
    // Takes in each context numbered between the two, so the order of those constants matters
    // here.
    return sendToViewerWide(ViewerContext::HANDLE_VIEWER_POINT, ViewerContext::HANDLE_VIEWER_MOUSE);
}

bool ViewerHarness::marquee(float x0, float y0, float x1, float y1, unsigned state)
{
    // The corners may come in any order: (8, 6) to (2, 1) gives left 2, right 8, bottom 1, top 6.
    const float left = std::min(x0, x1), right = std::max(x0, x1);
    const float bottom = std::min(y0, y1), top = std::max(y0, y1);
    // Without shift the selection starts afresh, but just for knobs that have a handle in the
    // current list. With shift the points found are added to it.
    if (!(state & ViewerContext::SHIFT))
        for (const ViewerHandle& h : handles_)
            if (h.knob)
                h.knob->selectedHandles_.clear();
    for (const ViewerHandle& h : handles_) {
        if (h.context != ViewerContext::HANDLE_POINT || !h.knob || !h.callback)
            continue;
        // A point handle is judged by its position, not its drawn area, and one on the edge counts
        // as inside.
        if (h.x < left || h.x > right || h.y < bottom || h.y > top)
            continue;
        // Keeps a handle already selected, as with shift held, from being listed twice.
        if (!h.knob->is_selected(&ctx_, h.callback, h.index))
            h.knob->selectedHandles_.emplace_back(h.callback, h.index);
    }
    // The mouse is left at the corner where the marquee ended, as given, not at a sorted corner.
    ctx_.mouse(x1, y1);
    ctx_.state_ = state;
    ctx_.what(ViewerContext::HANDLE_SELECTION);
    DrawingInto drawing(&ctx_);
    return sendToViewerWide(ViewerContext::HANDLE_VIEWER_POINT, ViewerContext::HANDLE_VIEWER_MOUSE);
}

bool ViewerHarness::push(float x, float y, int button, unsigned state)
{
    // The button travels in the key field. drag and release pass ctx_.key_ back, so they carry the
    // button of the push before them.
    return event(ViewerContext::PUSH, x, y, button, state);
}

bool ViewerHarness::drag(float x, float y, unsigned state)
{
    return event(ViewerContext::DRAG, x, y, ctx_.key_, state);
}

bool ViewerHarness::release(float x, float y, unsigned state)
{
    return event(ViewerContext::RELEASE, x, y, ctx_.key_, state);
}

// A key has no position of its own and is sent at the last mouse position.
bool ViewerHarness::key(int code, unsigned state) { return event(ViewerContext::KEY, ctx_.x(), ctx_.y(), code, state); }

bool ViewerHarness::keyUp(int code, unsigned state)
{
    return event(ViewerContext::KEYUP, ctx_.x(), ctx_.y(), code, state);
}

} // namespace Image
} // namespace Norv
