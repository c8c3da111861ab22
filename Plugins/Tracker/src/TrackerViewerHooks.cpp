// Hooks of the viewer tools that their own sources replace: until then the
// node draws no track handles of its own (its knobs' handles are the host's),
// has no zoom window, and without a zoom window there is nothing to refresh
// or snap to.
#include <Tracker/TrackState.h>
#include <Tracker/Tracker4Iop.h>

#include <Norv/Image/ViewerContext.h>

namespace Quennel {
namespace Research {

void Tracker4Iop::build_handles(Norv::Image::ViewerContext* ctx) { ResearchQirPlanarIop::build_handles(ctx); }
void Tracker4Iop::draw_handle(Norv::Image::ViewerContext*) {}
void Tracker4Iop::zoomWindowKnob(Norv::Image::Knob_Callback) {}

void TrackState::updateZoomWindow(bool) {}
void TrackState::snapToMarker() {}

} // namespace Research
} // namespace Quennel
