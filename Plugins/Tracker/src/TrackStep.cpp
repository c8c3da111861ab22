// One track, one frame: match the committed pattern in the search area of the
// operator's current frame, decide on the error, and key the result into the
// "tracks" table. Also the placement of a track at one of its key frames.
#include <Tracker/TrackState.h>

#include "EngineSupport.h"

#include <Tracker/SphericalToPerspectiveIop.h>
#include <Tracker/TemplateMatch.h>
#include <Tracker/TrackSteps.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace Quennel {
namespace Research {

namespace NI = Norv::Image;

namespace {

struct MatchResult {
    double error = 0;
    float px = 0, py = 0;
    bool failed = false;
};

// The matcher of the warp type from match.params; P is the track point
// (the centre C of the committed pattern) under the warp found.
MatchResult runMatcher(TrackState& t, int warp, float& scale)
{
    MatchResult r;
    r.error = t.errorRef.at(0);
    const float C[2] = {t.patternCentre[0], t.patternCentre[1]};
    float W[2] = {C[0], C[1]};
    const unsigned char unused = 0;
    int iterations = 0;
    NI::MatchVector& p = t.match.params;
    switch (warp) {
    case 0:
        r.error = NI::matchPatternTranslate(NI::InverseCompositionalLM, t.match, &unused, t.matchMessage, iterations,
                                            &r.failed);
        r.px = float(p[0] + C[0]);
        r.py = float(p[1] + C[1]);
        break;
    case 1: {
        r.error = NI::matchPatternTranslateRotate(NI::InverseCompositionalLM, t.match, W, t.matchMessage, iterations, 0,
                                                  &r.failed);
        const NI::Point2f q = NI::warpPointTranslateRotate({W[0], W[1]}, {C[0], C[1]}, p);
        r.px = q.first;
        r.py = q.second;
        break;
    }
    case 2:
        r.error = NI::matchPatternTranslateScale(NI::InverseCompositionalLM, t.match, W, t.matchMessage, iterations, 0,
                                                 &r.failed);
        r.px = float(W[0] + (C[0] - W[0]) * (1 + p[2]) + p[0]);
        r.py = float(W[1] + (C[1] - W[1]) * (1 + p[2]) + p[1]);
        scale = float(1 + p[2]);
        break;
    case 3: {
        r.error = NI::matchPatternTranslateRotateScale(NI::InverseCompositionalLM, t.match, W, t.matchMessage,
                                                       iterations, &r.failed);
        const NI::Point2f q = NI::warpPointTranslateRotateScale({W[0], W[1]}, {C[0], C[1]}, p);
        r.px = q.first;
        r.py = q.second;
        scale = float(1 + p[2]);
        break;
    }
    case 4:
        r.error =
            NI::matchPatternAffine(NI::InverseCompositionalLM, t.match, &unused, t.matchMessage, iterations, &r.failed);
        r.px = float((1 + p[2]) * C[0] + p[4] * C[1] + p[0]);
        r.py = float(p[3] * C[0] + (1 + p[5]) * C[1] + p[1]);
        scale = float(std::sqrt(std::fabs((1 + p[2]) * (1 + p[5]) - p[3] * p[4])));
        break;
    default:
        break;
    }
    return r;
}

// Full-size position and error as keys at frame; the range narrows.
void writeFullSizePoint(TrackState& t, NI::KnobTable* table, int frame, double u, double v, double error)
{
    const int row = t.row;
    table->setValueAt(row, kColTrackX, u, frame);
    table->setValueAt(row, kColTrackY, v, frame);
    double lon = 0, lat = 0;
    pixelToLatLong(t.op, u, v, lon, lat);
    table->setValueAt(row, kColLongitude, lon, frame);
    table->setValueAt(row, kColLatitude, lat, frame);
    table->setValueAt(row, kColError, error, frame);
    const float e = static_cast<float>(error);
    const float lo = table->getFloat(row, kColErrorMin), hi = table->getFloat(row, kColErrorMax);
    table->setValue(row, kColErrorMin, std::min(e, lo));
    if (error != -1 && error < 1)
        table->setValue(row, kColErrorMax, std::max(e, hi));
}

} // namespace

int TrackState::trackFrame()
{
    if (!op || !op->firstTracker())
        return 0;
    if (!prepareSearchImage())
        return 0;
    NI::MatchVector start = match.params;
    if (op->predict_track && txIndex < int(start.size()) && tyIndex < int(start.size())) {
        start[txIndex] = trackRef.at(0) + offsetRef.at(0) + grabScale * patternRef.at(0);
        start[tyIndex] = trackRef.at(1) + offsetRef.at(1) + grabScale * patternRef.at(1);
    }
    float scale = matchScale;
    float qx = 0, qy = 0;
    for (;;) {
        match.params = start;
        match.initialParams = match.params;
        match.warpedPattern.allocate(patternW, patternH, searchImage.depth);
        matchMessage.clear();
        const MatchResult r = runMatcher(*this, op->warp, scale);
        errorRef.at(0) = r.error;
        if (!matchMessage.empty())
            return 0;
        // A run its driver flags as failed (LM's failure value is 1.0, which
        // max_error 1 would accept) or a NaN error loses the track.
        if (r.failed || std::isnan(r.error))
            return 0;
        qx = r.px + 0.5f;
        qy = r.py + 0.5f;
        if (NI::KnobTable* table = getTracksTable(op)) {
            const float fov = table->getFloat(row, kColFov);
            float lx = qx, ly = qy;
            latLongFromViewOffset(dynamic_cast<NI::Iop*>(op->input(0)), qx, qy, float(trackRef.at(0) + offsetRef.at(0)),
                                  float(trackRef.at(1) + offsetRef.at(1)), fov, lx, ly);
            qx = lx;
            qy = ly;
        }
        matchMessage = NI::matchErrorText(r.error);
        if (r.error > op->max_error)
            return 0;
        // The pattern grabbed after the previous frame becomes the reference
        // and the frame is matched once more; the commit consumes it, so a
        // frame is matched at most twice.
        if ((r.error > op->grab_error_above || r.error < op->grab_error_below) && commitPattern())
            continue;
        break;
    }
    trackRef.at(0) = qx - offsetRef.at(0);
    trackRef.at(1) = qy - offsetRef.at(1);
    matchScale = scale;
    grabSearchPreview();
    grabPattern(true);
    if (op->grab_interval > 0 && ++framesSinceGrab >= op->grab_interval)
        commitPattern();
    return 1;
}

void TrackState::writeToTable(int frame)
{
    const double x0 = trackRef.at(0), y0 = trackRef.at(1), error = errorRef.at(0);
    NI::KnobTable* table = getTracksTable(op);
    if (!table)
        return;
    const ProxyMap p(op->uiContext());
    writeFullSizePoint(*this, table, frame, p.fromX(x0), p.fromY(y0), error);
}

void TrackState::writePointToTable(int frame, double x, double y, double error)
{
    NI::KnobTable* table = getTracksTable(op);
    if (!table)
        return;
    const ProxyMap p(op->uiContext());
    writeFullSizePoint(*this, table, frame, p.fromX(x), p.fromY(y), error);
}

bool TrackState::restoreKeyFrame(float frame)
{
    TrackState* master = masterRecord(op, row);
    if (!master)
        return false;
    KeyFrameStore& store = master->keyFrames;
    std::vector<std::pair<int, int>> intervals;
    store.keyFrameIntervals(intervals, frame);
    int key = -1;
    for (const auto& iv : intervals)
        if (iv.second >= 0 && iv.second < store.keyFrameCount() && store.keyFrameTimes()[iv.second] == frame)
            key = iv.second;
    if (key < 0)
        return false;
    const KeyFrameRecord record = store.keyFrameRecord(key);
    NI::OutputContext ctx = op->outputContext();
    ctx.setFrame(record.frame);
    op->gotoContext(ctx, op->update_viewer);
    const ProxyMap p(op->outputContext());
    const int X0 = int(p.toX(record.patternBox[0])), Y0 = int(p.toY(record.patternBox[1]));
    const int X1 = int(p.toX(record.patternBox[2])), Y1 = int(p.toY(record.patternBox[3]));
    const int SX0 = int(p.toX(record.searchBox[0])), SY0 = int(p.toY(record.searchBox[1]));
    const int SX1 = int(p.toX(record.searchBox[2])), SY1 = int(p.toY(record.searchBox[3]));
    const float CX = p.toX(record.centreOffset[0]), CY = p.toY(record.centreOffset[1]);
    NI::KnobTable* table = getTracksTable(op);
    if (!table)
        return false;
    enableRef.at(0) = table->getValueAt(row, kColEnable, record.frame) != 0 ? 1 : 0;
    const float tx = (CX + 0.5f + float(X0)) - float(offsetRef.at(0));
    const float ty = (CY + 0.5f + float(Y0)) - float(offsetRef.at(1));
    trackRef.at(0) = tx;
    trackRef.at(1) = ty;
    placeKeyBoxes(*this, X0, Y0, X1, Y1, SX0, SY0, SX1, SY1);
    writeToTable(static_cast<int>(frame));
    table->setValueAt(row, kColKeyTrack, 1, record.frame);
    previewValid = false;
    return true;
}

} // namespace Research
} // namespace Quennel
