// Hooks of the viewer tools that their own sources replace: until then a
// track has nothing to snap to.
#include <Tracker/TrackState.h>

namespace Quennel {
namespace Research {

void TrackState::snapToMarker() {}

} // namespace Research
} // namespace Quennel
