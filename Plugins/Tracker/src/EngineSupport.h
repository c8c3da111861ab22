// Shared by the tracking engine's sources: the master record of a row, the
// node's image input and the proxy mapping of the operator's contexts.
#pragma once

#include <Tracker/MatchState.h>
#include <Tracker/SphericalToPerspectiveIop.h>
#include <Tracker/TrackState.h>
#include <Tracker/Tracker4Iop.h>

#include <Norv/Image/Iop.h>
#include <Norv/Image/KnobTable.h>
#include <Norv/Image/OutputContext.h>

#include <algorithm>
#include <cmath>

namespace Quennel {
namespace Research {

// Sum of squares of a pattern level about its mean over its samples, per
// sample and channel: the scale of the keyed error.
inline double sampledVariance(const Norv::Image::ImageBuffer<float>& level, const Norv::Image::SampleList& samples)
{
    const int depth = level.depth;
    if (samples.empty() || depth <= 0)
        return 0;
    double total = 0;
    for (int c = 0; c < depth; ++c) {
        double sum = 0, squares = 0;
        for (const auto& s : samples) {
            const double v = level.at(s.first, s.second, c);
            sum += v;
            squares += v * v;
        }
        const double n = static_cast<double>(samples.size());
        total += std::max(0.0, squares - sum * sum / n) / n;
    }
    return total / depth;
}

// The matcher's mean square residual over the pattern's own variance: about
// 0 for a match that fits and about 2 for one unrelated to the pattern,
// whatever the contrast of the footage, so max_error stops a wrong match.
// Flat patterns (no variance to speak of) keep the residual itself.
inline double keyedError(double residual, double variance)
{
    constexpr double kFlat = 1e-6;
    return variance > kFlat ? residual / variance : residual;
}

// The first operator's record of the row; null without a first tracker or
// when the row is beyond its records.
inline TrackState* masterRecord(const Tracker4Iop* op, int row)
{
    Tracker4Iop* first = op ? op->firstTracker() : nullptr;
    if (!first || row < 0 || row >= static_cast<int>(first->trackRecords.size()))
        return nullptr;
    return &first->trackRecords[row];
}

// Input 0 of the operator's node at the UI context, as an image operator.
inline Norv::Image::Iop* nodeImageInput(const Tracker4Iop* op)
{
    return op ? dynamic_cast<Norv::Image::Iop*>(op->node_input(0, 6)) : nullptr;
}

// v * s + t and (v - t) / s per axis of a context's proxy mapping.
struct ProxyMap {
    float sx = 1, sy = 1, tx = 0, ty = 0;
    explicit ProxyMap(const Norv::Image::OutputContext& c)
        : sx(c.scaleX()), sy(c.scaleY()), tx(c.translateX()), ty(c.translateY())
    {}
    float toX(double v) const { return static_cast<float>(v * sx + tx); }
    float toY(double v) const { return static_cast<float>(v * sy + ty); }
    float fromX(double v) const { return static_cast<float>((v - tx) / sx); }
    float fromY(double v) const { return static_cast<float>((v - ty) / sy); }
};

// The offset in x as the viewer shows and picks it: within half a turn of
// the track point, where its direction lies on the image. An offset of most
// of a turn points just beside the track across the seam, not a turn beyond
// the image's edge; tracking reads the cell as typed, the same direction.
// A turn is the width of the input's picture, as the track's view takes it,
// whatever the width of its format.
inline double shownOffsetX(const Tracker4Iop* op, double ox)
{
    auto* in = op ? dynamic_cast<Norv::Image::Iop*>(op->input(0)) : nullptr;
    if (in)
        in->validate(false);
    const double turn = in ? (in->info().r() - in->info().x()) * op->outputContext().scaleX() : 0;
    return turn > 0 && std::isfinite(ox) ? ox - std::round(ox / turn) * turn : ox;
}

// x moved by whole turns into [0, width) of op's input, where tracking keys
// positions; a key restored with another offset than it was set with puts
// its point up to a turn beyond the frame's edge.
inline double frameX(Tracker4Iop* op, double x)
{
    const auto* in = op ? dynamic_cast<Norv::Image::Iop*>(op->input(0)) : nullptr;
    const double turn = in ? in->info().r() - in->info().x() : 0;
    return turn > 0 && std::isfinite(x) ? x - std::floor(x / turn) * turn : x;
}

// Columns 2 and 3 of the row take the full-resolution point (xf, yf), 6
// and 7 its longitude and latitude.
inline void writeTrackPoint(Norv::Image::KnobTable* table, Tracker4Iop* op, int row, double xf, double yf)
{
    table->setValueNow(row, kColTrackX, xf);
    table->setValueNow(row, kColTrackY, yf);
    double lon = 0, lat = 0;
    pixelToLatLong(op, xf, yf, lon, lat);
    table->setValueNow(row, kColLongitude, lon);
    table->setValueNow(row, kColLatitude, lat);
}

// A track at a key frame: pattern values relative to the new track
// position plus its offset, as every grab reads them (relative to the
// track point alone a box stood an offset away from the key's, up to a
// turn from the view it is read in), search values as margins beyond the
// pattern's edges.
inline void placeKeyBoxes(TrackState& t, int X0, int Y0, int X1, int Y1, int SX0, int SY0, int SX1, int SY1)
{
    const double x = t.trackRef.at(0) + t.offsetRef.at(0), y = t.trackRef.at(1) + t.offsetRef.at(1);
    t.patternRef.at(0) = X0 - x;
    t.patternRef.at(1) = Y0 - y;
    t.patternRef.at(2) = X1 + 1 - x;
    t.patternRef.at(3) = Y1 + 1 - y;
    t.searchRef.at(0) = SX0 - X0;
    t.searchRef.at(1) = SY0 - Y0;
    t.searchRef.at(2) = SX1 - X1;
    t.searchRef.at(3) = SY1 - Y1;
    // The table's cells are what every object reads back: they take the
    // values too, in full-size pixels as the box setters write them.
    Norv::Image::KnobTable* table = getTracksTable(t.op);
    if (!table)
        return;
    const ProxyMap p(t.op->outputContext());
    for (int c = 0; c < 4; ++c) {
        table->setValue(t.row, kColPatternX + c, c % 2 ? p.fromY(t.patternRef.at(c)) : p.fromX(t.patternRef.at(c)));
        table->setValue(t.row, kColSearchX + c, c % 2 ? p.fromY(t.searchRef.at(c)) : p.fromX(t.searchRef.at(c)));
    }
}

} // namespace Research
} // namespace Quennel
