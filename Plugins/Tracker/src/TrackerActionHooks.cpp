// Hooks of the tracking actions that the tracking engine's sources replace:
// until then knob changes have nothing to run, a drag release nothing to
// refresh and key-frame images nothing to read them with.
#include <Tracker/KeyFrameStore.h>
#include <Tracker/TrackState.h>
#include <Tracker/Tracker4Iop.h>

namespace Quennel {
namespace Research {

int Tracker4Iop::knob_changed(Norv::Image::Knob* k) { return ResearchQirPlanarIop::knob_changed(k); }

void Tracker4Iop::handleMouseRelease() {}

void TrackState::markChangedInFirstOp()
{
    if (!op || !op->regrab_when_offset)
        return;
    Tracker4Iop* first = op->firstTracker();
    if (first && row >= 0 && row < static_cast<int>(first->trackRecords.size()))
        first->trackRecords[row].regrabRequested = true;
}

void KeyFrameStore::readKeyFrameImages(int, Tracker4Iop*, const TrackAndKeyFrameList&, bool) {}

} // namespace Research
} // namespace Quennel
