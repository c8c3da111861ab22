// Key frames of a track: tracking between two key frames against both key
// patterns at once, setting, re-grabbing and deleting keys, and the small
// table and knob key edits around them.
#include <Tracker/KnobKeys.h>
#include <Tracker/TrackState.h>

#include "EngineSupport.h"

#include <Tracker/SphericalToPerspectiveIop.h>
#include <Tracker/TemplateMatch.h>
#include <Tracker/TrackSteps.h>

#include <Norv/Image/Knob.h>
#include <Norv/Image/LUT.h>
#include <Norv/Image/ViewerContext.h>
#include <Norv/Image/ViewerGL.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace Quennel {
namespace Research {

namespace NI = Norv::Image;

namespace {

int roundEven(double v) { return static_cast<int>(std::nearbyint(v)); }

const char* const kKeyLevelsMessage = "ERROR: Not all keyframes have sufficiently similar dimensions, ensure the "
                                      "keyframes being compared are all of roughly similar sizes.";

// Pyramid and per-level samples of one key pattern; levels out. False when
// the scaled pattern is empty.
bool prepareKeyPattern(const KeyFrameStore& store, int key, const NI::OutputContext& ctx,
                       std::vector<NI::ImageBuffer<float>>& pyramid, std::vector<NI::SampleList>& samples, int& levels,
                       bool& samplesOk)
{
    NI::ImageBuffer<float> buffer;
    int w = 0, h = 0;
    store.allocateScaledPattern(key, buffer, w, h, ctx.scaleX(), ctx.scaleY(), ctx.translateX(), ctx.translateY());
    if (w <= 0 || h <= 0)
        return false;
    levels = NI::patternLevelCount(w, h);
    buffer.scale(pyramid, levels, true, true);
    NI::SampleList full;
    full.reserve(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            full.emplace_back(x, y);
    samplesOk = NI::buildLevelSamples(pyramid, full, samples);
    return true;
}

// Both key patterns are compared with one view of the frame, of the fov they
// were read at: "" when the keys share it, else why the range cannot be
// tracked. A key whose fov no view can have is named as such, not as a key
// of another fov (keys sharing one outside the range are refused elsewhere).
std::string keyFovMismatch(NI::KnobTable* table, int row, float ta, float tb)
{
    const double a = table->getValueAt(row, kColFov, ta), b = table->getValueAt(row, kColFov, tb);
    if (static_cast<float>(a) == static_cast<float>(b))
        return std::string();
    char text[160];
    for (const auto& key : {std::make_pair(a, ta), std::make_pair(b, tb)})
        if (!fovOutsideRange(key.first).empty()) {
            std::snprintf(text, sizeof text, "column fov is %g at key frame %g; it takes a number from %g to %g",
                          key.first, key.second, kFovMin, kFovMax);
            return text;
        }
    std::snprintf(text, sizeof text, "column fov is %g at key frame %g and %g at key frame %g; both keys need one fov",
                  a, ta, b, tb);
    return text;
}

// The frame is read around the table's position at t, which the curve
// interpolates between the previous frame and key B. Where those two lie on
// either side of the wrap seam the curve's straight line crosses the whole
// frame: the start is then interpolated the short way round, in [0, width).
void startAcrossSeam(TrackState& s, NI::KnobTable* table, float t, float tb)
{
    NI::Iop* frame = dynamic_cast<NI::Iop*>(s.op->input(0));
    const ProxyMap p(s.op->uiContext());
    const double width = frame ? (frame->info().r() - frame->info().x()) / double(p.sx) : 0;
    const double prev = table->getValueAt(s.row, kColTrackX, t - 1), next = table->getValueAt(s.row, kColTrackX, tb);
    if (!(width > 0) || !(tb > t - 1) || !(std::fabs(next - prev) > width / 2))
        return;
    const double toward = next + (next > prev ? -width : width);
    double x = prev + (toward - prev) / double(tb - (t - 1));
    x -= std::floor(x / width) * width;
    s.trackRef.at(0) = p.toX(x);
}

// The key patterns' variance weighted as the matcher weights their
// residuals: by the frame's weight and the sample count of each.
double keyVariance(const NI::MultiPatternState& m)
{
    double sum = 0, count = 0;
    for (int k = 0; k < m.patternCount && k < int(m.weights.size()); ++k) {
        if (m.patternPyramids[k].empty() || m.patternSamples[k].empty())
            continue;
        const double n = m.weights[k] * double(m.patternSamples[k][0].size());
        sum += n * sampledVariance(m.patternPyramids[k][0], m.patternSamples[k][0]);
        count += n;
    }
    return count > 0 ? sum / count : 0;
}

} // namespace

bool TrackState::keyTrackRange(float t)
{
    lostReason.clear();
    TrackState* master = masterRecord(op, row);
    if (!master)
        return false;
    matchWork = NI::MultiPatternState();
    matchWork.epsilon = op->epsilon;
    matchWork.maxIter = op->max_iter;
    const KeyFrameStore& store = master->keyFrames;
    std::vector<std::pair<int, int>> intervals;
    store.keyFrameIntervals(intervals, t);
    int a = -1, b = -1;
    for (const auto& iv : intervals)
        if (store.keyFrameTimes()[iv.first] == t) {
            a = iv.first;
            b = iv.second;
        }
    if (a < 0 || b < 0)
        return false;
    const float ta = store.keyFrameTimes()[a], tb = store.keyFrameTimes()[b];
    // Refused before the keys between are deleted: nothing is lost.
    if (NI::KnobTable* keys = getTracksTable(op)) {
        lostReason = keyFovMismatch(keys, row, ta, tb);
        if (!lostReason.empty())
            return false;
    }
    matchWork.patternPyramids.assign(2, {});
    matchWork.weights.assign(2, 0.0);
    matchWork.patternSamples.assign(2, {});
    matchWork.patternCount = 2;
    matchWork.searchOrigins.assign(2, {0, 0});
    matchWork.workImages.assign(2, NI::ImageBuffer<float>());
    const NI::OutputContext ctx = op->outputContext();
    int levelsA = 0;
    const int keys[2] = {a, b};
    for (int k = 0; k < 2; ++k) {
        int levels = 0;
        bool samplesOk = false;
        if (!prepareKeyPattern(store, keys[k], ctx, matchWork.patternPyramids[k], matchWork.patternSamples[k], levels,
                               samplesOk))
            return false;
        if (k == 0)
            levelsA = levels;
        else if (levels != levelsA) {
            op->message_f('!', "%s", kKeyLevelsMessage);
            return false;
        }
        if (!samplesOk)
            return false;
    }
    matchWork.levelCount = levelsA;
    matchWork.params.assign(2, NI::MatchVector(2));
    matchWork.params2.assign(2, NI::MatchVector(2));
    const ProxyMap p(ctx);
    const KeyFrameRecord A = store.keyFrameRecord(a), B = store.keyFrameRecord(b);
    const int x0 = int(p.toX(A.patternBox[0])), y0 = int(p.toY(A.patternBox[1]));
    for (int k = 0; k < 2; ++k) {
        matchWork.params[k][0] = x0;
        matchWork.params[k][1] = y0;
        matchWork.params2[k][0] = matchWork.params2[k][1] = 0;
        matchWork.searchOrigins[k] = {int(p.toX(A.searchBox[0])), int(p.toY(A.searchBox[1]))};
    }
    for (int f = static_cast<int>(ta) + 1; f < tb; ++f)
        deleteTrackKeysAt(f);
    NI::KnobTable* table = getTracksTable(op);
    if (!table)
        return false;
    table->setValueAt(row, kColKeyTrack, 1, ta);
    NI::OutputContext at = op->outputContext();
    at.setFrame(ta);
    op->gotoContext(at, op->update_viewer);
    enableRef.at(0) = table->getValueAt(row, kColEnable, ta) != 0 ? 1 : 0;
    const ProxyMap q(op->outputContext());
    trackRef.at(0) = (float(q.toX(A.centreOffset[0])) + 0.5f + x0) - float(offsetRef.at(0));
    trackRef.at(1) = (float(q.toY(A.centreOffset[1])) + 0.5f + y0) - float(offsetRef.at(1));
    placeKeyBoxes(*this, int(q.toX(A.patternBox[0])), int(q.toY(A.patternBox[1])), int(q.toX(A.patternBox[2])),
                  int(q.toY(A.patternBox[3])), int(q.toX(A.searchBox[0])), int(q.toY(A.searchBox[1])),
                  int(q.toX(A.searchBox[2])), int(q.toY(A.searchBox[3])));
    trackRef.at(0) = frameX(op, trackRef.at(0));
    errorRef.at(0) = 0;
    writeToTable(static_cast<int>(ta));
    // Key A's centre offset through the proxy map once, like key B's corner.
    const double xb =
        0.5 - q.tx + q.toX(B.patternBox[0]) + q.toX(A.centreOffset[0]) - q.sx * table->getValueAt(row, kColOffsetX, tb);
    const double yb =
        0.5 - q.ty + q.toY(B.patternBox[1]) + q.toY(A.centreOffset[1]) - q.sy * table->getValueAt(row, kColOffsetY, tb);
    writePointToTable(static_cast<int>(tb), frameX(op, xb), yb, 0);
    previewValid = false;
    return true;
}

bool TrackState::keyTrackFrame(float t)
{
    TrackState* master = masterRecord(op, row);
    if (!master)
        return false;
    const KeyFrameStore& store = master->keyFrames;
    std::vector<std::pair<int, int>> intervals;
    store.keyFrameIntervals(intervals, t);
    if (intervals.empty() || matchWork.patternCount < 2 || matchWork.params.size() < 2)
        return false;
    const int a = intervals.back().first, b = intervals.back().second;
    const float ta = store.keyFrameTimes()[a], tb = store.keyFrameTimes()[b];
    txIndex = 0;
    tyIndex = 1;
    NI::OutputContext at = op->outputContext();
    at.setFrame(t);
    op->gotoContext(at, op->update_viewer);
    // An animated fov may leave the range after the run was checked.
    if (NI::KnobTable* table = getTracksTable(op)) {
        lostReason = fovOutsideRange(table->getValue(row, kColFov));
        if (!lostReason.empty())
            return false;
    }
    // The key patterns were read in views of the fov at their frames: the
    // frame is read in a view of that fov, which both keys must share.
    NI::KnobTable* keys = getTracksTable(op);
    const float fov = keys ? static_cast<float>(keys->getValueAt(row, kColFov, ta)) : 0.f;
    if (keys) {
        lostReason = keyFovMismatch(keys, row, ta, tb);
        if (!lostReason.empty())
            return false;
    }
    matchWork.weights[0] = store.keyFrameWeight(t, ta, tb);
    matchWork.weights[1] = store.keyFrameWeight(t, tb, ta);
    if (keys && t - 1 >= ta)
        startAcrossSeam(*this, keys, t, tb);
    Tracker4Iop* first = op->firstTracker();
    const ProxyMap centre(first ? first->outputContext() : op->outputContext());
    const double viewX = double(centre.toX(trackRef.at(0))) + centre.toX(offsetRef.at(0));
    const double viewY = double(centre.toY(trackRef.at(1))) + centre.toY(offsetRef.at(1));
    // The previous match lies in the previous view's pixels: a whole turn
    // away from this view's centre once the track crossed the seam.
    NI::Iop* frame = dynamic_cast<NI::Iop*>(op->input(0));
    const double turn = frame ? frame->info().r() - frame->info().x() : 0;
    if (keys && turn > 0)
        for (NI::MatchVector& k : matchWork.params)
            k[0] += std::round((viewX - k[0]) / turn) * turn;
    KeyFrameRecord record;
    if (!grabKeyFrameRecord(matchWork.params[0], record, fov))
        return false;
    NI::ImageBuffer<float> search(record.pattern);
    search.scale(matchWork.searchLevels, matchWork.levelCount, true, true);
    const ProxyMap p(op->outputContext());
    for (int k = 0; k < 2; ++k) {
        matchWork.searchOrigins[k] = {int(p.toX(record.searchBox[0])), int(p.toY(record.searchBox[1]))};
        matchWork.params[k][0] = p.toX(record.patternBox[0]);
        matchWork.params[k][1] = p.toY(record.patternBox[1]);
    }
    int iterations = 0;
    bool failed = false;
    double error =
        NI::matchPatternMultiple(NI::InverseCompositionalLM, matchWork, nullptr, matchMessage, iterations, 0, &failed);
    // On the scale of a frame-by-frame step's error, so max_error stops a
    // wrong match here too: between keys near a pole the pattern turns in
    // the view, which a translation cannot follow, and the raw residual of
    // a low-contrast pattern stayed far under max_error.
    if (!failed && !std::isnan(error) && matchMessage.empty())
        error = keyedError(error, keyVariance(matchWork));
    errorRef.at(0) = error;
    // A failed run keeps the previous frame's place with LM's failure value
    // 1, which max_error 1 would accept: it loses the track whatever the limit.
    if (failed || std::isnan(error)) {
        lostReason = "its match failed: nothing within its search box matched (wider search margins reach a "
                     "spot that moves further in a frame)";
        return false;
    }
    if (!(error <= op->max_error)) {
        char text[96];
        std::snprintf(text, sizeof text, "its error %.3g is above max_error %g", error, op->max_error);
        lostReason = text;
        return false;
    }
    const KeyFrameRecord& A = store.keyFrameRecord(a);
    const KeyFrameRecord& B = store.keyFrameRecord(b);
    const float cx = float(matchWork.weights[0] * A.centreOffset[0] + matchWork.weights[1] * B.centreOffset[0]);
    const float cy = float(matchWork.weights[0] * A.centreOffset[1] + matchWork.weights[1] * B.centreOffset[1]);
    const float u = float(p.tx + p.sx * cx) + float(matchWork.params[0][0]);
    const float v = float(p.ty + p.sy * cy) + float(matchWork.params[0][1]);
    double x = u + 0.5, y = v + 0.5;
    // The match is in the pixels of the view it was read in, centred on the
    // previous position: back to the frame's. A key's centre offset puts the
    // track point half a frame pixel below and left of the view's centre,
    // where a view of fov 1 near the equator shows it; the view shows it
    // where toView says.
    if (keys && frame) {
        const TrackViewGeometry view(frame, viewX, viewY, fov);
        double ix = 0, iy = 0;
        if (!view.plain() && (!view.toView(viewX, viewY, ix, iy) ||
                              !view.toFrame(u + (ix - (viewX - 0.5)), v + (iy - (viewY - 0.5)), x, y))) {
            lostReason = "its pattern left the view";
            return false;
        }
    }
    // Positions stay in [0, width), also with an offset, as a frame-by-frame
    // step keys them.
    double tx = x - offsetRef.at(0);
    if (keys && turn > 0)
        tx -= std::floor(tx / turn) * turn;
    trackRef.at(0) = tx;
    trackRef.at(1) = y - offsetRef.at(1);
    enableRef.at(0) = 1;
    writeToTable(static_cast<int>(t));
    NI::KnobTable* table = getTracksTable(op);
    if (!table)
        return false;
    table->setValueAt(row, kColKeyTrack, 1, t);
    searchPreview = record.preview;
    int w = 0, h = 0;
    computeSearchArea(previewOriginX, previewOriginY, w, h, matchWork.params[0]);
    previewValid = true;
    return true;
}

void TrackState::deleteTrackKeysAt(int frame)
{
    NI::KnobTable* table = getTracksTable(op);
    if (!table)
        return;
    for (int column : {kColTrackX, kColTrackY, kColLongitude, kColLatitude, kColError})
        table->deleteKeyAt(row, column, frame);
}

void TrackState::defaultBoxSizes(int& patternHalfSize, int& searchMargin, double& pixelAspect)
{
    const NI::Format& f = op->input_format();
    const int w = std::max(f.width(), 640);
    patternHalfSize = w >> 6;
    searchMargin = w * 7 / 640;
    pixelAspect = f.pixel_aspect();
}

bool TrackState::setKeyFrame()
{
    NI::KnobTable* table = getTracksTable(op);
    Tracker4Iop* first = op ? op->firstTracker() : nullptr;
    TrackState* master = masterRecord(op, row);
    if (!table || !first || !master)
        return false;
    const bool animated = table->isAnimated(row, kColTrackX);
    const auto cell = [&](int column) {
        return animated ? table->getValue(row, column) : table->getPlainValue(row, column);
    };
    const double trackX = cell(kColTrackX), trackY = cell(kColTrackY), offX = cell(kColOffsetX),
                 offY = cell(kColOffsetY);
    double pat[4], sea[4];
    for (int i = 0; i < 4; ++i) {
        pat[i] = table->getPlainValue(row, kColPatternX + i);
        sea[i] = table->getPlainValue(row, kColSearchX + i);
    }
    const ProxyMap p(first->outputContext());
    const float X = p.toX(trackX), Y = p.toY(trackY), OX = p.toX(offX), OY = p.toY(offY);
    const int x0 = roundEven(double(X) + OX + p.toX(pat[0])), y0 = roundEven(double(Y) + OY + p.toY(pat[1]));
    const int w = roundEven(double(p.toX(pat[2])) - p.toX(pat[0])),
              h = roundEven(double(p.toY(pat[3])) - p.toY(pat[1]));
    const int x1 = x0 + std::max(w, 1) - 1, y1 = y0 + std::max(h, 1) - 1;
    const int sx0 = roundEven(p.toX(sea[0]) + x0), sy0 = roundEven(p.toY(sea[1]) + y0);
    const int sx1 = roundEven(p.toX(sea[2]) + x1), sy1 = roundEven(p.toY(sea[3]) + y1);
    NI::Iop* input = nodeImageInput(op);
    if (!input)
        throw std::string("input0 is NULL.");
    NI::Iop* source = setupPerspectiveView(input, sx0, sy0, sx1, sy1, X + OX, Y + OY, 8);
    if (source->aborted())
        throw std::string("Input Op aborted.");
    NI::ImageBuffer<float> pattern;
    NI::ImageBuffer<unsigned char> preview;
    fillFilteredBuffer(pattern, source, sx0, sx1, sy0, sy1, op->channels, op->pretrack_filter,
                       op->adjust_for_luminance_changes, op->clamp_footage, false);
    float gain = 1, gamma = 1;
    if (NI::ViewerContext* v = NI::activeViewerContext()) {
        gain = v->gain();
        gamma = v->gamma();
    }
    preview.FillBuffer(source, sx0, sx1, sy0, sy1, gain, gamma, NI::LUT::getLut(0), false);
    const int searchBox[4] = {int(p.fromX(sx0)), int(p.fromY(sy0)), int(p.fromX(sx1)), int(p.fromY(sy1))};
    const int patternBox[4] = {int(p.fromX(x0)), int(p.fromY(y0)), int(p.fromX(x1)), int(p.fromY(y1))};
    const float centre[2] = {p.fromX(float(X - 0.5 + OX - x0)), p.fromY(float(Y - 0.5 + OY - y0))};
    const float frame = static_cast<float>(op->uiContext().frame());
    master->keyFrames.insertKeyFrame(KeyFrameRecord(pattern, preview, searchBox, patternBox, centre, frame), 1);
    const int f = static_cast<int>(frame);
    const ProxyMap u(op->uiContext());
    const double uX = u.fromX(X), vY = u.fromY(Y);
    table->setValueAt(row, kColTrackX, uX, f);
    table->setValueAt(row, kColTrackY, vY, f);
    double lon = 0, lat = 0;
    pixelToLatLong(op, uX, vY, lon, lat);
    table->setValueAt(row, kColLongitude, lon, f);
    table->setValueAt(row, kColLatitude, lat, f);
    table->setValueAt(row, kColError, 0, f);
    table->setValue(row, kColErrorMin, std::min(0.f, table->getFloat(row, kColErrorMin)));
    table->setValue(row, kColErrorMax, std::max(0.f, table->getFloat(row, kColErrorMax)));
    return true;
}

void TrackState::markChangedInFirstOp()
{
    if (!op || !op->regrab_when_offset)
        return;
    if (TrackState* master = masterRecord(op, row))
        master->regrabRequested = true;
}

void TrackState::deleteKeyFrame(float frame)
{
    if (TrackState* master = masterRecord(op, row))
        master->keyFrames.deleteKeyFrame(frame);
}

bool TrackState::updateKeyFrameAfterMove()
{
    TrackState* master = masterRecord(op, row);
    NI::KnobTable* table = getTracksTable(op);
    if (!master || !table)
        return false;
    const double t = op->uiContext().frame();
    const std::set<int>& keys = master->keyFrames.keyFrameSet();
    const bool isKey = keys.count(static_cast<int>(t)) != 0;
    const bool keyTracked = table->getValueAt(row, kColKeyTrack, t) != 0 &&
                            table->keyIndex(row, kColKeyTrack, t) >= 0 &&
                            table->keyTime(row, kColKeyTrack, table->keyIndex(row, kColKeyTrack, t)) == t;
    bool created = false;
    if (op->create_key_on_move_link && !isKey)
        created = setKeyFrame();
    if (op->create_key_on_move_link && op->retrack_on_move && keyTracked) {
        if (!created)
            setKeyFrame();
        return true;
    }
    if (isKey && !created)
        setKeyFrame();
    return false;
}

void TrackState::deleteColumnKeys(int column)
{
    NI::KnobTable* table = getTracksTable(op);
    if (!table)
        return;
    table->beginChanges();
    for (int i = table->keyCount(row, column) - 1; i >= 0; --i)
        table->deleteKeyAt(row, column, table->keyTime(row, column, i));
    table->endChanges(true);
}

void TrackState::deleteColumnKeysAfter(int column, double t)
{
    NI::KnobTable* table = getTracksTable(op);
    if (!table)
        return;
    table->beginChanges();
    const int i = table->keyIndex(row, column, t) + 1;
    while (i < table->keyCount(row, column))
        table->deleteKeyAt(row, column, table->keyTime(row, column, i));
    table->endChanges(true);
}

void TrackState::deleteColumnKeysBefore(int column, double t)
{
    NI::KnobTable* table = getTracksTable(op);
    if (!table)
        return;
    table->beginChanges();
    int n = table->keyIndex(row, column, t);
    if (n >= 0 && table->keyTime(row, column, n) == t)
        --n;
    for (; n >= 0; --n)
        table->deleteKeyAt(row, column, table->keyTime(row, column, n));
    table->endChanges(true);
}

// ---- Knob keys.

void deleteKnobKeysAfter(NI::Knob* knob, double t)
{
    if (!knob)
        return;
    for (int c = 0; c < std::max(1, knob->num_components()); ++c) {
        const int i = knob->getKeyIndex(t, c) + 1;
        while (i < knob->getKeyCount(c))
            knob->deleteKey(i, c);
    }
}

void deleteKnobKeysBefore(NI::Knob* knob, double t)
{
    if (!knob)
        return;
    for (int c = 0; c < std::max(1, knob->num_components()); ++c) {
        int n = knob->getKeyIndex(t, c);
        if (n >= 0 && knob->getKeyTime(n, c) == t)
            --n;
        for (; n >= 0; --n)
            knob->deleteKey(n, c);
    }
}

void deleteAllKnobKeys(NI::Knob* knob)
{
    if (!knob)
        return;
    for (int c = 0; c < std::max(1, knob->num_components()); ++c)
        for (int i = knob->getKeyCount(c) - 1; i >= 0; --i)
            knob->deleteKey(i, c);
}

void copyKnobComponent(NI::Knob* source, NI::Knob* target, int component)
{
    if (!source || !target)
        return;
    target->clear_animated(component);
    if (!source->is_animated(component)) {
        target->set_value(source->get_value(component), component);
        return;
    }
    target->set_animated(component);
    for (int i = source->getKeyCount(component) - 1; i >= 0; --i) {
        const double time = source->getKeyTime(i, component);
        target->set_value_at(source->get_value_at(time, component), time, component);
    }
}

} // namespace Research
} // namespace Quennel
