// Hooks of the viewer tools that their own sources replace: until then a
// track draws only its reticle, there is no zoom window, and without a zoom
// window there is nothing to refresh or snap to.
#include <Tracker/TrackState.h>
#include <Tracker/Tracker4Iop.h>
#include <Tracker/ZoomWindow.h>

#include <Norv/Image/ViewerContext.h>

namespace Quennel {
namespace Research {

void Tracker4Iop::zoomWindowKnob(Norv::Image::Knob_Callback) {}

void TrackState::updateZoomWindow(bool) {}
void TrackState::snapToMarker() {}
void TrackState::drawHandles(Norv::Image::ViewerContext* ctx, Tracker4Iop* o) { drawReticle(ctx, o); }

bool ZoomWindow_Knob::isShown(Norv::Image::ViewerContext*, Norv::Image::Op*) const { return false; }
void ZoomWindow_Knob::windowRect(Norv::Image::ViewerContext*, int rect[4]) const
{
    rect[0] = rect[1] = rect[2] = rect[3] = 0;
}

} // namespace Research
} // namespace Quennel
