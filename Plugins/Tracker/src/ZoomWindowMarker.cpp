// Snapping onto markers: the zoom window's search of its image, and the move
// of a track onto the marker it found.
#include "EngineSupport.h"
#include "TrackPlacement.h"

#include <Tracker/SphericalToPerspectiveIop.h>
#include <Tracker/TrackState.h>
#include <Tracker/Tracker4Iop.h>
#include <Tracker/ZoomWindow.h>

#include <Norv/Image/KnobTable.h>

#include <cmath>

namespace Quennel {
namespace Research {

bool ZoomWindow_Knob::findMarker()
{
    return findZoomMarker(image, grabBox, searchBox, patternBox, snapMode, blobFinder, cornerFinder, markerX, markerY);
}

bool ZoomWindow_Knob::markerInInput(Tracker4Iop* op, float& x, float& y) const
{
    x = markerX;
    y = markerY;
    if (!hasMarker())
        return false;
    if (viewIsInput)
        return true;
    Norv::Image::Iop* input = nodeImageInput(op);
    if (!input)
        return false;
    input->validate(false);
    const TrackViewGeometry view(input, viewCentre[0], viewCentre[1], viewFov);
    // The finder gives pixel indices of the view; the geometry maps pixel
    // indices to positions with pixel corners at integers.
    double fx = 0, fy = 0;
    if (!view.toFrame(markerX, markerY, fx, fy))
        return false;
    fx -= 0.5;
    fy -= 0.5;
    const double turn = input->info().r() - input->info().x();
    if (turn > 0)
        fx += std::round((markerX - fx) / turn) * turn;
    if (!std::isfinite(fx) || !std::isfinite(fy))
        return false;
    x = static_cast<float>(fx);
    y = static_cast<float>(fy);
    return true;
}

namespace {

double storeValue(const TrackValueStore& store, int row, int i)
{
    return i < static_cast<int>(store.size()) && row >= 0 && row < static_cast<int>(store[i].size()) ? store[i][row]
                                                                                                     : 0.0;
}

void putStoreValue(TrackValueStore& store, int row, int i, double v)
{
    if (i < static_cast<int>(store.size()) && row >= 0 && row < static_cast<int>(store[i].size()))
        store[i][row] = v;
}

} // namespace

void TrackState::snapToMarker()
{
    Tracker4Iop* first = op ? op->firstTracker() : nullptr;
    auto* zoom = first ? dynamic_cast<ZoomWindow_Knob*>(first->zoom_window) : nullptr;
    if (!zoom || zoom->snapMode == 0 || !zoom->findMarker() || !zoom->hasMarker())
        return;
    float mx = 0, my = 0;
    if (!zoom->markerInInput(op, mx, my))
        return;
    Norv::Image::KnobTable* table = getTracksTable(op);
    if (!table || row < 0 || row >= op->trackCount())
        return;

    table->beginChanges();
    const Norv::Image::OutputContext ctx = op->uiContext();
    const double mxf = (mx - ctx.translateX()) / ctx.scaleX(), myf = (my - ctx.translateY()) / ctx.scaleY();
    TrackValueStore& position = op->positionValues();
    TrackValueStore& offset = op->offsetValues();
    if (offsetDragMode == 0) {
        // The centre was dragged last: the position moves, the offset stays.
        // A marker the offset puts across the seam moves it by whole turns
        // into [0, width), as tracking keys it.
        const double xf = mxf - table->getValue(row, kColOffsetX);
        int width = 0, height = 0;
        latLongExtent(dynamic_cast<Norv::Image::Iop*>(op->input(0)), width, height);
        const double turn = width;
        const double shift = turn > 0 && std::isfinite(xf) ? -std::floor(xf / turn) * turn : 0.0;
        putStoreValue(position, row, 0, mx - storeValue(offset, row, 0) + shift * ctx.scaleX());
        putStoreValue(position, row, 1, my - storeValue(offset, row, 1));
        writeTrackPoint(table, op, row, xf + shift, myf - table->getValue(row, kColOffsetY));
    } else {
        putStoreValue(offset, row, 0, mx - storeValue(position, row, 0));
        putStoreValue(offset, row, 1, my - storeValue(position, row, 1));
        table->setValueNow(row, kColOffsetX, mxf - table->getValue(row, kColTrackX));
        table->setValueNow(row, kColOffsetY, myf - table->getValue(row, kColTrackY));
    }
    table->endChanges(true);
}

} // namespace Research
} // namespace Quennel
