/*
 * Turns viewer events into a pending rotation that the owner collects. The two static callbacks
 * copy the viewer context into a ViewerEvent and hand it to handleMouse or handleNudge. A push
 * starts a drag, each accepted drag event multiplies a small turn onto rotation_, and endDrag
 * closes both drags and nudges by reporting the change. The mutex guards the rotation and gesture
 * fields, and is released before the host is called.
 */
#include <MouseRotate/MouseRotateKnob.h>

#include <Norv/Image/Hash.h>
#include <Norv/Image/Op.h>
#include <Norv/Image/ViewerContext.h>

#include <cmath>
#include <cstdlib>

namespace Quennel {
namespace Research {

using Norv::Image::Quaternion;

namespace {

// Whole pixels, cut towards zero: 12.75 becomes 12 and -3.5 becomes -3.
PixelPosition truncatedPosition(const ViewerEvent& e) { return {std::trunc(e.x), std::trunc(e.y)}; }

} // namespace

ViewerEvent fromViewerContext(const Norv::Image::ViewerContext& ctx)
{
    ViewerEvent e;
    e.what = ctx.what();
    e.state = ctx.state_;
    e.key = ctx.key_;
    e.x = ctx.x();
    e.y = ctx.y();
    e.imageWidth = static_cast<float>(ctx.format().w());
    e.imageHeight = static_cast<float>(ctx.format().h());
    e.hasNudge = ctx.nudgeTransform(e.nudgeX, e.nudgeY, 1.f);
    e.viewerMode = ctx.viewer_mode();
    return e;
}

bool MouseRotateKnob::mouseCallback(Norv::Image::ViewerContext* ctx, Norv::Image::Knob* knob, int)
{
    auto* self = dynamic_cast<MouseRotateKnob*>(knob);
    // The cast gives null for a null or foreign knob, and the short circuit keeps ctx from being
    // dereferenced when it is null.
    return ctx && self && self->handleMouse(fromViewerContext(*ctx));
}

bool MouseRotateKnob::nudgeCallback(Norv::Image::ViewerContext* ctx, Norv::Image::Knob* knob, int)
{
    auto* self = dynamic_cast<MouseRotateKnob*>(knob);
    return ctx && self && self->handleNudge(fromViewerContext(*ctx));
}

MouseRotateKnob::MouseRotateKnob(Norv::Image::Knob_Closure* f, const char* name, const char* label)
    : Knob(f, name, label)
{}

void MouseRotateKnob::append(Norv::Image::Hash& hash, const Norv::Image::OutputContext*)
{
    // One locked copy, so the four hashed components belong to the same rotation even if a drag
    // updates it meanwhile.
    const Quaternion q = rotation();
    hash.append(q.w);
    hash.append(q.x);
    hash.append(q.y);
    hash.append(q.z);
}

Quaternion MouseRotateKnob::rotation() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return rotation_;
}

void MouseRotateKnob::resetRotation()
{
    std::lock_guard<std::mutex> lock(mutex_);
    rotation_ = Quaternion();
}

void MouseRotateKnob::setRotation(const Quaternion& q)
{
    std::lock_guard<std::mutex> lock(mutex_);
    rotation_ = q;
}

bool MouseRotateKnob::isDragging() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return dragging_;
}

bool MouseRotateKnob::handleMouse(const ViewerEvent& e)
{
    if (e.what == ViewerEvent::ePush && e.key == 1 && e.ctrlAndAlt()) {
        beginDrag(e);
        return true;
    }
    // Once a drag runs, whatever is not a further drag with both modifiers ends it, and that
    // ending event still counts as used.
    if (!isDragging())
        return false;
    if (e.what == ViewerEvent::eDrag && e.ctrlAndAlt())
        dragRotate(e);
    else
        endDrag();
    return true;
}

bool MouseRotateKnob::handleNudge(const ViewerEvent& e)
{
    if (e.what != ViewerEvent::eKey || !e.hasNudge)
        return false;
    rotateByOffset(e);
    endDrag();
    return true;
}

void MouseRotateKnob::beginDrag(const ViewerEvent& e)
{
    std::lock_guard<std::mutex> lock(mutex_);
    previous_ = current_ = truncatedPosition(e);
    dragging_ = true;
    button_ = e.key;
    axisLock_ = 2;
}

void MouseRotateKnob::dragRotate(const ViewerEvent& e)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const PixelPosition m = truncatedPosition(e);
        current_ = m;
        if (e.shift()) {
            const int before = axisLock_;
            // While the drag is free the anchor follows the previous position, so the test below
            // compares one event's step. Once locked, the anchor stays put and distances add up
            // from there until the other axis leads.
            if (axisLock_ == 2)
                anchor_ = previous_;
            const int dx = static_cast<int>(std::fabs(m.x - anchor_.x));
            const int dy = static_cast<int>(std::fabs(m.y - anchor_.y));
            // A lead of more than five pixels is needed: a step of (20, 3) locks horizontal since
            // 20 > 8, while (4, 3) changes nothing.
            if (dx > dy + 5)
                axisLock_ = 0;
            if (dy > dx + 5)
                axisLock_ = 1;
            if (axisLock_ != before)
                anchor_ = previous_;
        } else {
            axisLock_ = 2;
        }
        const float w = e.imageWidth, h = e.imageHeight;
        const float c = h * 0.5f;
        // A locked axis gets no movement: vertical lock keeps the old column, horizontal lock
        // keeps the row at c. The path runs from a along the middle row to b, then up or down that
        // column to cc.
        const float xb = axisLock_ == 1 ? previous_.x : m.x;
        const float yc = axisLock_ == 0 ? c : c + (m.y - previous_.y);
        const auto a = latLongPixelToDirection({previous_.x, c}, w, h);
        const auto b = latLongPixelToDirection({xb, c}, w, h);
        const auto cc = latLongPixelToDirection({xb, yc}, w, h);
        const Quaternion q1 = shortestArcRotation(b, cc);
        const Quaternion q2 = shortestArcRotation(a, b);
        // The sideways turn q2 acts before the tilt q1, and both act after what has already been
        // gathered.
        rotation_ = q1 * q2 * rotation_;
        previous_ = current_;
    }
    // The lock has ended here because std::mutex is not recursive: an owner calling rotation()
    // from this update would otherwise deadlock.
    if (Norv::Image::Op* o = op())
        o->asapUpdate();
}

void MouseRotateKnob::rotateByOffset(const ViewerEvent& e)
{
    std::lock_guard<std::mutex> lock(mutex_);
    dragging_ = true;
    // For a 400 x 200 image and a nudge of (1, 0) this is a drag from (200, 100) to (201, 100), a
    // turn of 2 pi / 400 about Y.
    const PixelPosition centre{e.imageWidth * 0.5f, e.imageHeight * 0.5f};
    const PixelPosition moved{centre.x + e.nudgeX, centre.y + e.nudgeY};
    rotation_ = latLongDragRotation(centre, moved, e.imageWidth, e.imageHeight);
}

void MouseRotateKnob::endDrag()
{
    {
        // The state is cleared before the report, so an owner reacting to it sees no drag running
        // and can call resetRotation() without blocking on this mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        dragging_ = false;
        current_ = previous_;
        axisLock_ = 2;
        button_ = 0;
    }
    // Each gesture is one undo step; the change report is what makes the owner
    // fold the rotation in.
    new_undo("");
    changed();
    if (Norv::Image::Op* o = op())
        o->asapUpdate();
}

} // namespace Research
} // namespace Quennel
