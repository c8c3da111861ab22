// Hooks of the viewer tools that their own sources replace: until then the
// node draws no track handles of its own (its knobs' handles are the host's)
// and has nothing to snap to.
#include <Tracker/TrackState.h>
#include <Tracker/Tracker4Iop.h>

#include <Norv/Image/ViewerContext.h>

namespace Quennel {
namespace Research {

void Tracker4Iop::build_handles(Norv::Image::ViewerContext* ctx) { ResearchQirPlanarIop::build_handles(ctx); }
void Tracker4Iop::draw_handle(Norv::Image::ViewerContext*) {}

void TrackState::snapToMarker() {}

} // namespace Research
} // namespace Quennel
