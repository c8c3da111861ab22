// Until the marker finders join the zoom window, no marker is ever found and
// the window holds none.
#include <Tracker/ZoomWindow.h>

namespace Quennel {
namespace Research {

bool ZoomWindow_Knob::findMarker()
{
    markerX = markerY = -FLT_MAX;
    return false;
}

} // namespace Research
} // namespace Quennel
