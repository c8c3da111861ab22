/*
 * Turns pointer movement into a zoom exponent and applies that exponent to a camera angle or focal
 * length. draw_handle() registers the static callback, which converts the host's event and passes
 * it to the member handler; that records positions and lets step() add the movement to zoom_. A
 * push starts the gesture, and a commit ends it by reporting the change and clearing button_.
 */
#include <SphericalTransform/MouseZoomKnob.h>

#include <Norv/Image/Hash.h>
#include <Norv/Image/Op.h>
#include <Norv/Image/ViewerContext.h>

#include <algorithm>
#include <cmath>

namespace Quennel {
namespace Research {

MouseZoomKnob::MouseZoomKnob(Norv::Image::Knob_Closure* f, const char* name, const char* label) : Knob(f, name, label)
{}

bool MouseZoomKnob::build_handle(Norv::Image::ViewerContext* viewer) { return viewer && viewer->viewer_mode() == 0; }

void MouseZoomKnob::draw_handle(Norv::Image::ViewerContext* viewer)
{
    using Norv::Image::ViewerContext;
    if (!viewer)
        return;
    const int what = viewer->what();
    if (what == ViewerContext::DRAW_OPAQUE || what == ViewerContext::PUSH || what == ViewerContext::DRAG)
        make_handle(kHandleContext, viewer, &MouseZoomKnob::handleEvent, 0, 0.f, 0.f, 0.f, 0);
}

bool MouseZoomKnob::handleEvent(Norv::Image::ViewerContext* viewer, Norv::Image::Knob* knob, int)
{
    // A null or foreign knob gives a null cast, and the event counts as unused.
    auto* self = dynamic_cast<MouseZoomKnob*>(knob);
    return viewer && self && self->handleEvent(fromViewerContext(*viewer));
}

// Makes the hash follow the zoom, so a new zoom gives a different hash.
void MouseZoomKnob::append(Norv::Image::Hash& hash, const Norv::Image::OutputContext*) { hash.append(zoom_.load()); }

bool MouseZoomKnob::handleEvent(const ViewerEvent& e)
{
    const bool modifiers = e.ctrlAndAlt();
    switch (e.what) {
    case ViewerEvent::ePush:
        button_ = e.key;
        zoom_ = 0.f;
        // Both positions start equal, so the step on a push adds no zoom.
        last_[0] = current_[0] = std::trunc(e.x);
        last_[1] = current_[1] = std::trunc(e.y);
        return modifiers ? step(false) : false;
    case ViewerEvent::eDrag:
        current_[0] = std::trunc(e.x);
        current_[1] = std::trunc(e.y);
        // Letting go of Ctrl or Alt during the drag commits at once; later drags and the release
        // are then ignored until the next push.
        return step(!modifiers);
    case ViewerEvent::eRelease:
    case ViewerEvent::eDragFinished:
        return step(true);
    default:
        return false;
    }
}

void MouseZoomKnob::accumulateDrag() { step(false); }

bool MouseZoomKnob::step(bool commit)
{
    if (button_ != 3)
        return false;
    const float dx = current_[0] - last_[0], dy = current_[1] - last_[1];
    last_[0] = current_[0];
    last_[1] = current_[1];
    // The axis that moved further decides, and a tie goes to dy. A move of dx = 250, dy = -100
    // adds 0.25.
    zoom_ = zoom_.load() + (std::fabs(dx) > std::fabs(dy) ? dx : dy) / 1000.f;
    if (commit) {
        // Each committed zoom is one step of the host's undo.
        new_undo("");
        // zoom_ already includes the last movement here, which whoever reacts to the change needs
        // to read.
        changed();
        button_ = 0;
    }
    if (Norv::Image::Op* o = op())
        o->asapUpdate();
    return true;
}

float MouseZoomKnob::zoomedAngle(float radians) const
{
    // Zoom 1 halves the angle. The bounds keep half the angle strictly between 0 and pi, away from
    // the zeros of the tangent that zoomedFocalLength() divides by.
    return std::clamp(radians * std::exp2(-zoom_.load()), 0.001f, 6.276902f);
}

float MouseZoomKnob::zoomedFocalLength(float sensorWidth, float focal) const
{
    const float angle = zoomedAngle(2.f * std::atan2(sensorWidth, focal));
    const float f = sensorWidth / std::tan(angle * 0.5f);
    // Above pi the half angle passes pi / 2 and the tangent turns negative, so the focal length
    // stops at 0. Sensor width 36 and focal 36 give pi / 2; zoom 1 makes it pi / 4, and the result
    // is about 86.9.
    return f < 0.f ? 0.f : f;
}

} // namespace Research
} // namespace Quennel
