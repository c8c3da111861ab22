// One track, one frame: match the committed pattern in the search area of the
// operator's current frame, decide on the error, and key the result into the
// "tracks" table. Also the placement of a track at one of its key frames.
#include <Tracker/TrackState.h>

#include "EngineSupport.h"

#include <Base/qnAngles.h>

#include <Tracker/SphericalToPerspectiveIop.h>
#include <Tracker/TemplateMatch.h>
#include <Tracker/TrackSteps.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>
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
// (the centre C of the committed pattern) under the warp found. `refine`
// for a start already about right (refineMatch).
MatchResult runMatcher(TrackState& t, int warp, float& scale, bool refine)
{
    MatchResult r;
    r.error = t.errorRef.at(0);
    const float C[2] = {t.patternCentre[0], t.patternCentre[1]};
    float W[2] = {C[0], C[1]};
    const unsigned char unused = 0;
    int iterations = 0;
    NI::MatchVector& p = t.match.params;
    const auto refined = [&](const void* data) {
        return NI::refineMatch(warp, NI::InverseCompositionalLM, t.match, data, t.matchMessage, iterations, &r.failed);
    };
    switch (warp) {
    case 0:
        r.error = refine ? refined(&unused)
                         : NI::matchPatternTranslate(NI::InverseCompositionalLM, t.match, &unused, t.matchMessage,
                                                     iterations, &r.failed);
        r.px = float(p[0] + C[0]);
        r.py = float(p[1] + C[1]);
        break;
    case 1: {
        r.error = refine ? refined(W)
                         : NI::matchPatternTranslateRotate(NI::InverseCompositionalLM, t.match, W, t.matchMessage,
                                                           iterations, 0, &r.failed);
        const NI::Point2f q = NI::warpPointTranslateRotate({W[0], W[1]}, {C[0], C[1]}, p);
        r.px = q.first;
        r.py = q.second;
        break;
    }
    case 2:
        r.error = refine ? refined(W)
                         : NI::matchPatternTranslateScale(NI::InverseCompositionalLM, t.match, W, t.matchMessage,
                                                          iterations, 0, &r.failed);
        r.px = float(W[0] + (C[0] - W[0]) * (1 + p[2]) + p[0]);
        r.py = float(W[1] + (C[1] - W[1]) * (1 + p[2]) + p[1]);
        scale = float(1 + p[2]);
        break;
    case 3: {
        r.error = refine ? refined(W)
                         : NI::matchPatternTranslateRotateScale(NI::InverseCompositionalLM, t.match, W, t.matchMessage,
                                                                iterations, &r.failed);
        const NI::Point2f q = NI::warpPointTranslateRotateScale({W[0], W[1]}, {C[0], C[1]}, p);
        r.px = q.first;
        r.py = q.second;
        scale = float(1 + p[2]);
        break;
    }
    case 4:
        r.error = refine ? refined(&unused)
                         : NI::matchPatternAffine(NI::InverseCompositionalLM, t.match, &unused, t.matchMessage,
                                                  iterations, &r.failed);
        r.px = float((1 + p[2]) * C[0] + p[4] * C[1] + p[0]);
        r.py = float(p[3] * C[0] + (1 + p[5]) * C[1] + p[1]);
        scale = float(std::sqrt(std::fabs((1 + p[2]) * (1 + p[5]) - p[3] * p[4])));
        break;
    default:
        break;
    }
    return r;
}

// The committed pattern's variance: the scale of the keyed error.
double patternVariance(const NI::PatternMatchState& match)
{
    if (match.patternLevels.empty() || match.patternSamples.empty())
        return 0;
    return sampledVariance(match.patternLevels[0], match.patternSamples[0]);
}

// The warp found in the view `from` moved into the view `to` of the next
// frame: the point P goes where `to` shows it, and the warp turns and scales
// with the two views' local difference there (both views show the same
// sphere, each looking its own way, so at the seam, near a pole or with a
// fov far from 1 their pixels differ).
bool moveWarpToView(NI::MatchVector& p, int warp, const float C[2], double px, double py, const TrackViewGeometry& from,
                    const TrackViewGeometry& to)
{
    const auto map = [&](double u, double v, double& a, double& b) {
        double x = 0, y = 0;
        return from.toFrame(u, v, x, y) && to.toView(x, y, a, b);
    };
    double qx = 0, qy = 0, ax = 0, ay = 0, bx = 0, by = 0, cx = 0, cy = 0, dx = 0, dy = 0;
    constexpr double h = 1.0;
    if (!map(px, py, qx, qy) || !map(px + h, py, ax, ay) || !map(px - h, py, bx, by) || !map(px, py + h, cx, cy) ||
        !map(px, py - h, dx, dy))
        return false;
    const double J[2][2] = {{(ax - bx) / (2 * h), (cx - dx) / (2 * h)}, {(ay - by) / (2 * h), (cy - dy) / (2 * h)}};
    const double turn = std::atan2(J[1][0] - J[0][1], J[0][0] + J[1][1]);
    const double scale = std::sqrt(std::fabs(J[0][0] * J[1][1] - J[0][1] * J[1][0]));
    // Where the two views agree (a still track near the equator with a fov
    // of 1) the warp stays as the matcher left it, bit for bit.
    constexpr double kSame = 1e-4;
    if (std::fabs(qx - px) < kSame && std::fabs(qy - py) < kSame && std::fabs(J[0][0] - 1) < kSame &&
        std::fabs(J[1][1] - 1) < kSame && std::fabs(J[0][1]) < kSame && std::fabs(J[1][0]) < kSame)
        return true;
    switch (warp) {
    case 0:
    case 1:
    case 2:
    case 3:
        // P = C + (p0, p1): the translation carries P, the rest turns about it.
        p[0] += qx - px;
        p[1] += qy - py;
        if (warp == 1)
            p[2] += turn;
        if (warp == 2 || warp == 3)
            p[2] = (1 + p[2]) * scale - 1;
        if (warp == 3)
            p[3] += turn;
        return true;
    case 4: {
        const double a = 1 + p[2], b = p[4], c = p[3], d = 1 + p[5];
        const double A[2][2] = {{J[0][0] * a + J[0][1] * c, J[0][0] * b + J[0][1] * d},
                                {J[1][0] * a + J[1][1] * c, J[1][0] * b + J[1][1] * d}};
        NI::setAffineThrough(p, A, C, qx, qy);
        return true;
    }
    default:
        return true;
    }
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

// How far from its view's centre (view pixels) a pattern may be found before
// it is matched again in the view centred there: a view shows what lies off
// its centre stretched by the square of the angle, so a rigid pattern found
// u pixels off fits about u a^2 / 3 pixels beyond where it is (a the angle
// of its half size), a hundredth of a pixel for a typical pattern 4 pixels
// off at fov 1. A reference renewed every frame would drift by that; held to
// a thousandth of a pixel.
double centredWithin(int patternW, int patternH, double width, double fov)
{
    constexpr double kBias = 1e-3;
    const double a = 0.5 * std::max(patternW, patternH) * (2 * Base::kPi / width) / std::fabs(fov);
    return a > 0 ? 3 * kBias / (a * a) : 1e9;
}

// The least search margins (pixels) of the match made again in the centred
// view: it starts where the pattern was found.
constexpr double kSettle = 3;

// The search area read around the centre (x, y) of a view, with margins just
// wide enough for a match started about where the pattern is to settle. The
// row's own margins come back however the read ends (a cancelled run throws),
// and its position too unless the match there is kept.
class CentredArea {
public:
    CentredArea(TrackState& t, double x, double y) : t_(t), x_(t.trackRef.at(0)), y_(t.trackRef.at(1))
    {
        for (int i = 0; i < 4; ++i)
            margins_[i] = t.searchRef.at(i);
        t.trackRef.at(0) = x - t.offsetRef.at(0);
        t.trackRef.at(1) = y - t.offsetRef.at(1);
    }
    CentredArea(const CentredArea&) = delete;
    CentredArea& operator=(const CentredArea&) = delete;
    ~CentredArea()
    {
        restoreMargins();
        if (!kept_) {
            t_.trackRef.at(0) = x_;
            t_.trackRef.at(1) = y_;
        }
    }
    // Wide enough that the coarsest level keeps a couple of its pixels
    // around the pattern, where the matcher's steps may go.
    bool read()
    {
        const double settle = std::max(kSettle, std::ldexp(2.0, int(t_.match.patternLevels.size()) - 1));
        for (int i = 0; i < 4; ++i)
            t_.searchRef.at(i) = (i < 2 ? -1 : 1) * std::min(std::fabs(margins_[i]), settle);
        const bool read = t_.prepareSearchImage();
        restoreMargins();
        return read;
    }
    void keep() { kept_ = true; }

private:
    void restoreMargins()
    {
        for (int i = 0; i < 4; ++i)
            t_.searchRef.at(i) = margins_[i];
    }
    TrackState& t_;
    double margins_[4], x_, y_;
    bool kept_ = false;
};

// A step that throws (a cancelled run reading the frame again, the preview
// or the next reference) leaves the track as it was before the step: its
// position, error, warp, the matcher's start and scale. A warp or position
// left where the step got to would start the next run away from the cells
// the table holds, a frame's width away across the seam.
class ThrownStep {
public:
    explicit ThrownStep(TrackState& t)
        : t_(t), x_(t.trackRef.at(0)), y_(t.trackRef.at(1)), error_(t.errorRef.at(0)), scale_(t.matchScale),
          params_(t.match.params), initial_(t.match.initialParams), originX_(t.match.searchOriginX),
          originY_(t.match.searchOriginY), exceptions_(std::uncaught_exceptions())
    {}
    ThrownStep(const ThrownStep&) = delete;
    ThrownStep& operator=(const ThrownStep&) = delete;
    ~ThrownStep()
    {
        if (done_ || std::uncaught_exceptions() <= exceptions_)
            return;
        t_.trackRef.at(0) = x_;
        t_.trackRef.at(1) = y_;
        t_.errorRef.at(0) = error_;
        t_.matchScale = scale_;
        t_.match.params = params_;
        t_.match.initialParams = initial_;
        t_.match.searchOriginX = originX_;
        t_.match.searchOriginY = originY_;
    }
    // A committed reference stays: the warp to leave is its start.
    void hold()
    {
        params_ = t_.match.params;
        initial_ = t_.match.initialParams;
        scale_ = t_.matchScale;
    }
    void done() { done_ = true; }

private:
    TrackState& t_;
    double x_, y_, error_;
    float scale_;
    NI::MatchVector params_, initial_;
    int originX_, originY_;
    int exceptions_;
    bool done_ = false;
};

} // namespace

int TrackState::trackFrame()
{
    lostReason.clear();
    if (!op || !op->firstTracker()) {
        lostReason = "the node has no first operator";
        return 0;
    }
    // Looked up once: each lookup stores every knob of the operator again
    // after the step's own cells changed, and the knob stays the same.
    NI::KnobTable* const table = getTracksTable(op);
    // An animated fov may leave the range after the run was checked.
    if (table) {
        lostReason = fovOutsideRange(table->getValue(row, kColFov));
        if (!lostReason.empty())
            return 0;
    }
    ThrownStep thrown(*this);
    // The warp lies about the track point: a position read from a key
    // across the wrap seam from it (a run started again over keyed frames,
    // as where a run cut short in one track went back to) is a whole turn
    // away from it.
    if (NI::Iop* in = dynamic_cast<NI::Iop*>(op->input(0)))
        if (table && txIndex >= 0 && txIndex < int(match.params.size())) {
            const double turn = in->info().r() - in->info().x();
            const double turns = std::round((trackRef.at(0) + offsetRef.at(0) - match.params[txIndex]) / turn);
            if (turn > 0 && std::isfinite(turns) && turns != 0)
                match.params[txIndex] += turns * turn;
        }
    if (!prepareSearchImage()) {
        lostReason = "its search area could not be read";
        return 0;
    }
    const auto predicted = [&] {
        NI::MatchVector p = match.params;
        if (op->predict_track && txIndex < int(p.size()) && tyIndex < int(p.size())) {
            p[txIndex] = trackRef.at(0) + offsetRef.at(0) + grabScale * patternRef.at(0);
            p[tyIndex] = trackRef.at(1) + offsetRef.at(1) + grabScale * patternRef.at(1);
        }
        return p;
    };
    NI::MatchVector start = predicted();
    // The view this frame was matched in: centred on the track point, with
    // the fov the reference was grabbed at (an animated fov changes the
    // view's scale, which the reference would not follow); without a table
    // the view's pixels are the frame's.
    NI::Iop* frame = dynamic_cast<NI::Iop*>(op->input(0));
    float fov = table ? referenceFov() : 1.0f;
    const double x0 = trackRef.at(0), y0 = trackRef.at(1);
    double cx = x0 + offsetRef.at(0), cy = y0 + offsetRef.at(1);
    TrackViewGeometry view(frame, cx, cy, fov);
    const double width = frame ? frame->info().r() - frame->info().x() : 0;
    const auto wrapped = [&](double x) { return width > 0 ? x - std::floor(x / width) * width : x; };
    float scale = matchScale;
    MatchResult r;
    double qx = 0, qy = 0, residual = 0;
    // One match from `from` in the search image read through `in`; false
    // with lostReason set when the track is lost.
    const auto matchIn = [&](const TrackViewGeometry& in, const NI::MatchVector& from, bool refine) {
        match.params = from;
        match.initialParams = match.params;
        match.warpedPattern.allocate(patternW, patternH, searchImage.depth);
        matchMessage.clear();
        r = runMatcher(*this, op->warp, scale, refine);
        residual = r.error;
        // A run its driver flags as failed (LM's failure value is 1.0, which
        // max_error 1 would accept) or a NaN error loses the track.
        if (!r.failed && !std::isnan(r.error) && matchMessage.empty())
            r.error = keyedError(r.error, patternVariance(match));
        errorRef.at(0) = r.error;
        if (!matchMessage.empty()) {
            lostReason = "its match failed (" + matchMessage + ")";
            return false;
        }
        if (r.failed || std::isnan(r.error)) {
            // Mostly a spot that moved beyond the box: say what reaches it.
            lostReason = "its match failed: nothing within its search box matched (wider search margins reach a "
                         "spot that moves further in a frame)";
            return false;
        }
        qx = r.px + 0.5;
        qy = r.py + 0.5;
        if (table && !in.toFrame(r.px, r.py, qx, qy)) {
            lostReason = "its pattern left the view";
            return false;
        }
        matchMessage = NI::matchErrorText(r.error);
        if (r.error > op->max_error) {
            char text[96];
            std::snprintf(text, sizeof text, "its error %.3g is above max_error %g", r.error, op->max_error);
            lostReason = text;
            return false;
        }
        return true;
    };
    if (!matchIn(view, start, false))
        return 0;
    // The pattern grabbed after the previous frame becomes the reference
    // and the frame is matched once more (the grab limits compare with the
    // first match's plain residual, as scripts set them); the commit consumes
    // it, so a frame is matched at most twice before the re-centring below.
    const NI::MatchVector found = match.params;
    if ((residual > op->grab_error_above || residual < op->grab_error_below) && commitPattern()) {
        thrown.hold();
        bool renewed = false;
        // Matched from where the first match found the track, in the view
        // centred there over a narrow area (in this view when it is centred
        // there already): it starts about on the view's centre, where it
        // rarely needs the re-centred match below, and within a small part
        // of a pixel of its answer, so it refines. Where that match cannot
        // be made, the frame is matched as it was read.
        if (table && frame && !view.plain() && referenceFov() == fov) {
            const float Cn[2] = {patternCentre[0], patternCentre[1]};
            NI::MatchVector from = NI::renewedStart(op->warp, start, found, Cn, r.px, r.py);
            double ax = 0, ay = 0;
            if (view.toView(cx, cy, ax, ay) &&
                std::hypot(r.px - ax, r.py - ay) <= centredWithin(patternW, patternH, width, fov)) {
                renewed = matchIn(view, from, true);
            } else {
                const double tx = wrapped(qx), ty = qy;
                const TrackViewGeometry there(frame, tx, ty, fov);
                if (moveWarpToView(from, op->warp, Cn, r.px, r.py, view, there)) {
                    std::vector<NI::ImageBuffer<float>> readHere;
                    std::swap(readHere, match.searchLevels);
                    const int originX = match.searchOriginX, originY = match.searchOriginY;
                    CentredArea area(*this, tx, ty);
                    match.params = from;
                    if (area.read() && matchIn(there, from, true)) {
                        area.keep();
                        view = there;
                        cx = tx;
                        cy = ty;
                        renewed = true;
                    } else {
                        std::swap(readHere, match.searchLevels);
                        match.searchOriginX = originX;
                        match.searchOriginY = originY;
                    }
                }
            }
            if (!renewed)
                lostReason.clear();
        }
        if (!renewed) {
            // A reference grabbed at another fov is matched in a view of its
            // own, from where it was grabbed.
            if (table && referenceFov() != fov) {
                fov = referenceFov();
                view = TrackViewGeometry(frame, cx, cy, fov);
                if (!prepareSearchImage()) {
                    lostReason = "its search area could not be read";
                    return 0;
                }
                start = predicted();
            }
            if (!matchIn(view, start, false))
                return 0;
        }
    }
    const float C[2] = {patternCentre[0], patternCentre[1]};
    double ix = 0, iy = 0;
    if (table && frame && !view.plain() && view.toView(cx, cy, ix, iy) &&
        std::hypot(r.px - ix, r.py - iy) > centredWithin(patternW, patternH, width, fov)) {
        // Found off the centre: matched again, from there, in the view
        // centred where it was found, over a search area just wide enough to
        // settle; that match is the one keyed. It starts within hundredths
        // of a pixel of its answer, so it refines (refineMatch). Where it
        // cannot be made (the narrow area unreadable, the match failing or
        // worse than max_error) the first match stands: the track was found.
        const TrackViewGeometry centred(frame, wrapped(qx), qy, fov);
        NI::MatchVector moved = match.params;
        const MatchResult firstR = r;
        const NI::MatchVector firstParams = match.params;
        const TrackViewGeometry firstView = view;
        const double firstQ[2] = {qx, qy}, firstC[2] = {cx, cy}, firstError = errorRef.at(0), firstResidual = residual;
        const std::string firstMessage = matchMessage;
        const float firstScale = scale;
        const auto keepFirst = [&] {
            r = firstR;
            match.params = firstParams;
            view = firstView;
            qx = firstQ[0];
            qy = firstQ[1];
            cx = firstC[0];
            cy = firstC[1];
            errorRef.at(0) = firstError;
            residual = firstResidual;
            matchMessage = firstMessage;
            scale = firstScale;
            lostReason.clear();
        };
        if (!moveWarpToView(moved, op->warp, C, r.px, r.py, view, centred)) {
            lostReason = "its pattern left the view";
            trackRef.at(0) = x0;
            trackRef.at(1) = y0;
            return 0;
        }
        match.params = moved;
        cx = wrapped(qx);
        cy = qy;
        view = centred;
        CentredArea area(*this, cx, cy);
        if (!area.read() || !matchIn(view, moved, true))
            keepFirst();
        area.keep();
    }
    // Positions stay in [0, width) as the view's wrap gives them, also with
    // an offset; the next frame is matched in the view centred there.
    double tx = qx - offsetRef.at(0);
    if (table && frame) {
        tx = wrapped(tx);
        const TrackViewGeometry next(frame, tx + offsetRef.at(0), qy, fov);
        if (!moveWarpToView(match.params, op->warp, C, r.px, r.py, view, next)) {
            lostReason = "its pattern left the view";
            trackRef.at(0) = x0;
            trackRef.at(1) = y0;
            return 0;
        }
    }
    trackRef.at(0) = tx;
    trackRef.at(1) = qy - offsetRef.at(1);
    matchScale = scale;
    grabSearchPreview();
    grabPattern(true);
    thrown.done();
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
    trackRef.at(0) = frameX(op, tx);
    writeToTable(static_cast<int>(frame));
    table->setValueAt(row, kColKeyTrack, 1, record.frame);
    previewValid = false;
    return true;
}

} // namespace Research
} // namespace Quennel
