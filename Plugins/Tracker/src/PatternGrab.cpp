// Every image a track compares comes from here: the reference pattern, the
// search area of the current frame and their pyramids, the viewer's 8-bit
// preview and the images of a key frame, all read through the track's
// perspective view and pre-filtered.
#include <Tracker/TrackState.h>

#include "EngineSupport.h"

#include <Tracker/PreTrackFilter.h>
#include <Tracker/SphericalToPerspectiveIop.h>
#include <Tracker/TemplateMatch.h>
#include <Tracker/TrackSteps.h>

#include <Norv/Image/Hash.h>
#include <Norv/Image/LUT.h>
#include <Norv/Image/ViewerContext.h>
#include <Norv/Image/ViewerGL.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace Quennel {
namespace Research {

namespace NI = Norv::Image;

namespace {

// Nearest integer, halves to even.
int roundEven(double v) { return static_cast<int>(std::nearbyint(v)); }

// Resizes keeping the leading entries; new ones are 0.
void resizeKeeping(NI::MatchVector& v, int count)
{
    // Copied first, because the resize is told not to preserve the contents.
    const NI::MatchVector old = v;
    v.resize(static_cast<std::size_t>(count), false);
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = i < old.size() ? old[i] : 0.0;
}

// The viewer's display settings, 1 and 1 headless.
void viewerGainGamma(float& gain, float& gamma)
{
    gain = gamma = 1.f;
    if (NI::ViewerContext* v = NI::activeViewerContext()) {
        gain = v->gain();
        gamma = v->gamma();
    }
}

} // namespace

// Returns the op to read pixels from: the perspective view once it is aimed at the given direction
// and rectangle, or the input itself when there is no separate view. The corners are inclusive.
// The view is shared by the grabs of this track, so each of them has to call this again before it
// fills.
NI::Iop* TrackState::setupPerspectiveView(NI::Iop* input, int x0, int y0, int x1, int y1, float directionX,
                                          float directionY, int padding, float fov)
{
    if (!input)
        return nullptr;
    NI::Iop* view = perspective.get();
    if (!view || view == input)
        return input;
    // The 8-bit fill holds the same mutex while it validates and requests its source, so the
    // fields are not changed in the middle of that.
    std::lock_guard<std::recursive_mutex> setup(NI::sourceSetupMutex());
    view->set_input(0, input);
    view->set_field("viewingDirection", directionX, directionY);
    view->set_field("viewingExtent", float(x0), float(y0), float(x1), float(y1));
    // A positive fov from the caller wins over the one in the track's row.
    if (NI::KnobTable* table = getTracksTable(op))
        view->set_field("fieldOfView", fov > 0 ? fov : table->getFloat(row, kColFov));
    view->set_field("viewingPadding", float(padding));
    // The hash carries the input's view, scale and translation, so a change in any of them gives
    // the view a different hash.
    NI::Hash h(~std::uint64_t(0));
    const NI::OutputContext& c = input->outputContext();
    h.append(c.view());
    h.append(c.scaleX());
    h.append(c.scaleY());
    h.append(c.translateX());
    h.append(c.translateY());
    view->invalidate(h);
    return view;
}

// The fov the committed pattern was grabbed with, so that search images keep its scale even when
// the row's value has changed since. Before there is one it falls back to the row's value, or to 1
// without a table.
float TrackState::referenceFov() const
{
    if (patternFov > 0)
        return patternFov;
    NI::KnobTable* table = getTracksTable(op);
    return table ? table->getFloat(row, kColFov) : 1.0f;
}

void TrackState::fillFilteredBuffer(NI::ImageBuffer<float>& out, NI::Iop* source, int x0, int x1, int y0, int y1,
                                    const NI::ChannelSet& channels, int filter, bool luminance, bool clamp,
                                    bool noValidate)
{
    NI::fillFilteredBuffer(out, source, x0, x1, y0, y1, channels, filter, luminance, clamp, noValidate);
}

// Brings the parameter vectors to the size of the current warp and grabs a new pattern if one is
// due. False means there is no master record or that the grab or its commit failed.
bool TrackState::setupWarpModel()
{
    previewValid = false;
    match.epsilon = op->epsilon;
    match.maxIter = op->max_iter;
    const int count = NI::warpParameterCount(op->warp);
    if (count > 0) {
        txIndex = 0;
        tyIndex = 1;
    }
    // Resized only when the warp's count differs, so earlier values survive repeated calls; going
    // from 2 to 4 parameters keeps the translation and adds two zeros.
    if (static_cast<int>(match.params.size()) != count)
        resizeKeeping(match.params, count);
    if (static_cast<int>(match.initialParams.size()) != count)
        resizeKeeping(match.initialParams, count);
    TrackState* master = masterRecord(op, row);
    if (!master)
        return false;
    // With no request pending and automatic regrabbing off, the present pattern stays in use.
    if (!master->regrabRequested && !op->auto_regrab_pattern)
        return true;
    if (!grabPattern(false))
        return false;
    return commitPattern();
}

// First half of taking a reference: it fills patternImage and leaves the geometry in the pending
// fields, which commitPattern then adopts. Until that commit, the pyramid, origin, fov and centre
// in use remain those of the previous pattern.
bool TrackState::grabPattern(bool atMatchScale)
{
    // The scale matched since the last grab multiplies the scale of that grab: 1.5 and 1.2 give
    // 1.8. The commit then stores 1.8 as grabScale and sets matchScale back to 1.
    const float s = atMatchScale ? grabScale * matchScale : 1.f;
    pendingScale = s;
    const double x = trackRef.at(0) + offsetRef.at(0), y = trackRef.at(1) + offsetRef.at(1);
    const double px = patternRef.at(0), py = patternRef.at(1), pr = patternRef.at(2), pt = patternRef.at(3);
    // With x at 100.5, a left edge of -15 and scale 1, 85.5 rounds to the even 86; a width of 30
    // then ends at the inclusive pixel 115.
    pendingX0 = roundEven(x + s * px);
    pendingY0 = roundEven(y + s * py);
    pendingW = std::max(1, roundEven((pr - px) * s));
    pendingH = std::max(1, roundEven((pt - py) * s));
    // Stays false if anything below throws, so that commitPattern refuses a half-made grab.
    pendingValid = false;
    NI::Iop* input = nodeImageInput(op);
    if (!input)
        throw std::string("Input Op not connected.");
    const int x1 = pendingX0 + pendingW - 1, y1 = pendingY0 + pendingH - 1;
    // Grabbed at the row's fov now; frames are matched at that fov until the
    // next commit, so the reference and the search show the same scale.
    NI::KnobTable* table = getTracksTable(op);
    pendingFov = table ? table->getFloat(row, kColFov) : 1.0f;
    NI::Iop* source = setupPerspectiveView(input, pendingX0, pendingY0, x1, y1, float(x), float(y), 8, pendingFov);
    fillFilteredBuffer(patternImage, source, pendingX0, x1, pendingY0, y1, op->channels, op->pretrack_filter,
                       op->adjust_for_luminance_changes, op->clamp_footage, false);
    // The translation keeps the fraction that the pixel origin lost, 85.5 against 86 in the
    // example above.
    pendingTx = static_cast<float>(x + s * px);
    pendingTy = static_cast<float>(y + s * py);
    // The track point in the pattern: where the view shows it (half a pixel
    // below and left of it in the frame's pixels only for a fov of 1 near the
    // equator).
    double ix = x - 0.5, iy = y - 0.5;
    if (table) {
        const TrackViewGeometry view(input, x, y, pendingFov);
        // The fallback is set again on failure, since ix and iy were handed to the call as its
        // outputs.
        if (!view.toView(x, y, ix, iy)) {
            ix = x - 0.5;
            iy = y - 0.5;
        }
    }
    // Relative to the pattern's first pixel: for x at 100.5 and an origin of 86 the fallback gives
    // 100 - 86 = 14.
    pendingCentre[0] = static_cast<float>(ix - pendingX0);
    pendingCentre[1] = static_cast<float>(iy - pendingY0);
    pendingValid = true;
    return true;
}

// Second half of taking a reference: builds the pyramid and its sample lists from patternImage and
// moves the pending geometry into use. It needs a successful grabPattern before it.
bool TrackState::commitPattern()
{
    if (!pendingValid)
        return false;
    // A grab can be committed once; a second call without a new grab returns false.
    pendingValid = false;
    const int levels = NI::patternLevelCount(pendingW, pendingH);
    patternImage.scale(match.patternLevels, levels, true, true);
    // Every pixel of the full-size pattern is offered as a sample, row by row, and the lists of
    // the pyramid's levels are built from these.
    NI::SampleList full;
    full.reserve(static_cast<std::size_t>(pendingW) * pendingH);
    for (int y = 0; y < pendingH; ++y)
        for (int x = 0; x < pendingW; ++x)
            full.emplace_back(x, y);
    if (!NI::buildLevelSamples(match.patternLevels, full, match.patternSamples))
        return false;
    // Rotation, scale and the like are counted from the new pattern, so all parameters go back to
    // the identity before the translation is set below.
    for (std::size_t i = 0; i < match.params.size(); ++i)
        match.params[i] = 0;
    for (std::size_t i = 0; i < match.initialParams.size(); ++i)
        match.initialParams[i] = 0;
    patternX0 = pendingX0;
    patternY0 = pendingY0;
    patternW = pendingW;
    patternH = pendingH;
    grabScale = pendingScale;
    patternFov = pendingFov;
    matchScale = 1.f;
    // The index checks keep a warp without parameters from being written past its end.
    if (txIndex < static_cast<int>(match.params.size()))
        match.params[txIndex] = pendingTx;
    if (tyIndex < static_cast<int>(match.params.size()))
        match.params[tyIndex] = pendingTy;
    patternCentre[0] = pendingCentre[0];
    patternCentre[1] = pendingCentre[1];
    TrackState* master = masterRecord(op, row);
    if (!master)
        return false;
    framesSinceGrab = 0;
    // The request lives on the master record and is cleared only here, so it remains pending after
    // a failed grab.
    master->regrabRequested = false;
    return true;
}

// Finds the rectangle to search: the bounds of the warped pattern, widened on each side by the
// track's search margins. x0 and y0 are its first pixel.
void TrackState::computeSearchArea(int& x0, int& y0, int& width, int& height, const NI::MatchVector& params)
{
    // The left and bottom offsets are negative, so -20 becomes a margin of 20. Each margin is at
    // least one pixel.
    const int L = std::max(1, -roundEven(searchRef.at(0))), B = std::max(1, -roundEven(searchRef.at(1)));
    const int R = std::max(1, roundEven(searchRef.at(2))), T = std::max(1, roundEven(searchRef.at(3)));
    // The pattern's size at the scale it was grabbed with, matching pendingW and pendingH of that
    // grab.
    const int w = std::max(1, roundEven((patternRef.at(2) - patternRef.at(0)) * grabScale));
    const int h = std::max(1, roundEven((patternRef.at(3) - patternRef.at(1)) * grabScale));
    NI::Box2f bounds;
    const float centre[2] = {patternCentre[0], patternCentre[1]};
    // Key-frame tracking hands in a translation only: the parameters it does
    // not carry are the warp's identity (all zero), never read past its end.
    const int count = NI::warpParameterCount(op->warp);
    NI::MatchVector full(std::max(count, 0), 0.0);
    for (int i = 0; i < count && i < static_cast<int>(params.size()); ++i)
        full[i] = params[i];
    if (count > 0 && params.size() >= 2) {
        // Cases 1 to 3 turn or scale about the track point within the pattern and need its centre;
        // translation and the default affine case are given none.
        switch (op->warp) {
        case 0:
            NI::warpedBoundsTranslate(w, h, bounds, nullptr, full);
            break;
        case 1:
            NI::warpedBoundsTranslateRotate(w, h, bounds, centre, full);
            break;
        case 2:
            NI::warpedBoundsTranslateScale(w, h, bounds, centre, full);
            break;
        case 3:
            NI::warpedBoundsTranslateRotateScale(w, h, bounds, centre, full);
            break;
        default:
            NI::warpedBoundsAffine(w, h, bounds, nullptr, full);
        }
    }
    // Empty bounds become a point at the origin, which leaves an area of just the margins.
    if (bounds.isEmpty())
        bounds = NI::Box2f(0, 0, 0, 0);
    // Bounds from 100 to 130 with margins of 20 and 25 start at 80 and are 20 + 25 + 30 = 75 wide.
    x0 = roundEven(bounds.x0) - L;
    y0 = roundEven(bounds.y0) - B;
    width = L + R + roundEven(bounds.x1 - bounds.x0);
    height = B + T + roundEven(bounds.y1 - bounds.y0);
}

// Fills the search image around the current parameters and builds its pyramid. The pattern must
// have been committed before, since its level count, fov and centre are used here.
bool TrackState::prepareSearchImage()
{
    int w = 0, h = 0;
    computeSearchArea(match.searchOriginX, match.searchOriginY, w, h, match.params);
    NI::Iop* input = nodeImageInput(op);
    if (!input)
        throw std::string("Input Op not connected.");
    const int x0 = match.searchOriginX, y0 = match.searchOriginY;
    NI::Iop* source =
        setupPerspectiveView(input, x0, y0, x0 + w - 1, y0 + h - 1, float(trackRef.at(0) + offsetRef.at(0)),
                             float(trackRef.at(1) + offsetRef.at(1)), 8, referenceFov());
    fillFilteredBuffer(searchImage, source, x0, x0 + w - 1, y0, y0 + h - 1, op->channels, op->pretrack_filter,
                       op->adjust_for_luminance_changes, op->clamp_footage, false);
    // As many levels as the pattern has, so that every pattern level has a search level to be
    // compared with.
    searchImage.scale(match.searchLevels, static_cast<int>(match.patternLevels.size()), true, false);
    return true;
}

// Fills the 8-bit picture of the same area that prepareSearchImage would search. It keeps an
// origin of its own, so the match's search origin is not disturbed.
bool TrackState::grabSearchPreview()
{
    int w = 0, h = 0;
    computeSearchArea(previewOriginX, previewOriginY, w, h, match.params);
    NI::Iop* input = nodeImageInput(op);
    if (!input)
        throw std::string("Input Op not connected.");
    const int x0 = previewOriginX, y0 = previewOriginY;
    NI::Iop* source =
        setupPerspectiveView(input, x0, y0, x0 + w - 1, y0 + h - 1, float(trackRef.at(0) + offsetRef.at(0)),
                             float(trackRef.at(1) + offsetRef.at(1)), 8, referenceFov());
    if (!op->firstTracker())
        throw std::string("firstOp() doesn't exist.");
    float gain, gamma;
    viewerGainGamma(gain, gamma);
    searchPreview.FillBuffer(source, x0, x0 + w - 1, y0, y0 + h - 1, gain, gamma, NI::LUT::getLut(0), false);
    // Set only after the fill has returned; setupWarpModel clears it again.
    previewValid = true;
    return true;
}

// Makes the images and boxes of one key frame. Positions are mapped with the first tracker's
// output context, and the boxes and centre are then mapped back with the context of the user
// interface.
bool TrackState::grabKeyFrameRecord(const NI::MatchVector& params, KeyFrameRecord& record, float fov)
{
    Tracker4Iop* first = op ? op->firstTracker() : nullptr;
    if (!first)
        return false;
    const ProxyMap p(first->outputContext());
    const float X = p.toX(trackRef.at(0)) + p.toX(offsetRef.at(0)), Y = p.toY(trackRef.at(1)) + p.toY(offsetRef.at(1));
    const int X0 = roundEven(double(X) + p.toX(patternRef.at(0)));
    const int Y0 = roundEven(double(Y) + p.toY(patternRef.at(1)));
    const int PW = roundEven((patternRef.at(2) - patternRef.at(0)) * p.sx);
    const int PH = roundEven((patternRef.at(3) - patternRef.at(1)) * p.sy);
    int SX = 0, SY = 0, SW = 0, SH = 0;
    computeSearchArea(SX, SY, SW, SH, params);
    NI::Iop* input = nodeImageInput(op);
    if (!input)
        throw std::string("input0 is NULL.");
    NI::Iop* source = setupPerspectiveView(input, SX, SY, SX + SW - 1, SY + SH - 1, X, Y, 8, fov);
    if (source->aborted())
        throw std::string("Input Op aborted.");
    NI::ImageBuffer<float> pattern;
    NI::ImageBuffer<unsigned char> preview;
    // Despite its name this buffer covers the whole search area; patternBox tells where the
    // pattern lies.
    fillFilteredBuffer(pattern, source, SX, SX + SW - 1, SY, SY + SH - 1, op->channels, op->pretrack_filter,
                       op->adjust_for_luminance_changes, op->clamp_footage, false);
    float gain, gamma;
    viewerGainGamma(gain, gamma);
    preview.FillBuffer(source, SX, SX + SW - 1, SY, SY + SH - 1, gain, gamma, NI::LUT::getLut(0), false);
    const ProxyMap q(op->uiContext());
    // Left, bottom, right and top, with the last pixel included; the casts drop fractions towards
    // zero.
    const int searchBox[4] = {int(q.fromX(SX)), int(q.fromY(SY)), int(q.fromX(SX + SW - 1)), int(q.fromY(SY + SH - 1))};
    const int patternBox[4] = {int(q.fromX(X0)), int(q.fromY(Y0)), int(q.fromX(X0 + std::max(1, PW) - 1)),
                               int(q.fromY(Y0 + std::max(1, PH) - 1))};
    // The track point relative to the pattern's corner, less half a pixel to go from frame
    // coordinates to pixel ones.
    const float centre[2] = {q.fromX(p.toX(trackRef.at(0)) - 0.5 + p.toX(offsetRef.at(0)) - X0),
                             q.fromY(p.toY(trackRef.at(1)) - 0.5 + p.toY(offsetRef.at(1)) - Y0)};
    record.set(pattern, preview, searchBox, patternBox, centre);
    // A fractional frame is cut to a whole one, 12.5 to 12.
    record.frame = static_cast<float>(static_cast<int>(op->uiContext().frame()));
    return true;
}

// A non-zero flag grabs at the scale tracked so far, and zero at scale 1.
bool TrackState::grabPatternAndPrepare(int flag)
{
    if (!grabPattern(flag != 0))
        return false;
    return commitPattern();
}

} // namespace Research
} // namespace Quennel
