// Track paths: the cached, adaptively sampled line of a track's keys and
// its drawing.
#include <Tracker/TrackPath.h>
#include <Tracker/TrackState.h>
#include <Tracker/Tracker4Iop.h>

#include "EngineSupport.h"

#include <Norv/Image/Hash.h>
#include <Norv/Image/Iop.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/KnobTable.h>
#include <Norv/Image/Matrix4.h>
#include <Norv/Image/OutputContext.h>
#include <Norv/Image/ViewerContext.h>
#include <Norv/Image/ViewerGL.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace Quennel {
namespace Research {

namespace NI = Norv::Image;

namespace {

constexpr int kShadowPass = 4;
constexpr int kLinePass = 5;
// Calls at depth 0 to 10 may split and one at depth 11 only adds its end point, so a path holds at
// most 2048 sampled points plus its first.
constexpr int kMaxDepth = 10;
// Two neighbouring X keys at least this share of the format width apart count as a jump across the
// seam, not as motion. For a width of 2000 the limit is 1600 pixels.
constexpr double kSeamFraction = 0.8;

// Multiplies before the exclusive or, as FNV-1 does, and takes the low byte first by shifting, so
// the result does not depend on the machine's byte order. It works on the bit pattern: 0.0 and
// -0.0 hash differently although they compare equal.
void fnv1Bytes(std::uint32_t& h, double v)
{
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < 8; ++i) {
        h *= 16777619u;
        h ^= static_cast<std::uint32_t>((bits >> (8 * i)) & 0xFF);
    }
}

// The smallest and largest key time as float, and the lowest index of the
// smallest; false when either is not finite.
bool keyRange(const std::vector<double>& times, float& tmin, float& tmax, int& kmin)
{
    tmin = std::numeric_limits<float>::infinity();
    tmax = -std::numeric_limits<float>::infinity();
    kmin = -1;
    for (std::size_t i = 0; i < times.size(); ++i) {
        const float t = static_cast<float>(times[i]);
        if (t < tmin) {
            tmin = t;
            kmin = static_cast<int>(i);
        }
        if (t > tmax)
            tmax = t;
    }
    // An empty list leaves both limits infinite and so gives false. A NaN time fails both
    // comparisons above and is passed over, while an infinite one makes the result false.
    return std::isfinite(tmin) && std::isfinite(tmax);
}

} // namespace

// Halves all four bytes at once. The mask clears the bit that each byte's shift pushes into the
// byte below, and two halves add up to at most 0xFE, so nothing carries between channels. The
// dropped low bits can make a result one too small: 0xFF with 0xFF gives 0xFE.
std::uint32_t averageColour(std::uint32_t a, std::uint32_t b)
{
    return ((a >> 1) & 0x7F7F7F7Fu) + ((b >> 1) & 0x7F7F7F7Fu);
}

// Red is the top byte, then green and blue; the lowest byte is ignored. 0xFF800000 becomes 1,
// about 0.502 and 0.
void unpackColour(std::uint32_t rgba, float rgb[3])
{
    for (int c = 0; c < 3; ++c)
        rgb[c] = static_cast<float>((rgba >> (24 - 8 * c)) & 0xFF) / 255.f;
}

// Runs from green at 0 through yellow at 0.5 to red at 1; 0.25 gives (0.5, 1, 0). NaN is caught
// before the clamp, which would let it through, and shows as green.
void errorColour(double e, float rgba[4])
{
    e = std::isnan(e) ? 0 : std::clamp(e, 0.0, 1.0);
    if (e < 0.5) {
        rgba[0] = static_cast<float>(2 * e);
        rgba[1] = 1;
    } else {
        rgba[0] = 1;
        rgba[1] = static_cast<float>(2 - 2 * e);
    }
    rgba[2] = 0;
    rgba[3] = 1;
}

TrackPath::TrackPath() = default;

// Mixes the four values key by key, so moving a value to another key or column also changes the
// input order. Only as many keys as the shortest list holds are read, and no keys at all give the
// start value.
std::uint32_t TrackPath::keyDataHash(const std::vector<double>& times, const std::vector<double>& xs,
                                     const std::vector<double>& ys, const std::vector<double>& errors)
{
    std::uint32_t h = 0x811C9DC5u;
    const std::size_t n = std::min({times.size(), xs.size(), ys.size(), errors.size()});
    for (std::size_t i = 0; i < n; ++i) {
        fnv1Bytes(h, times[i]);
        fnv1Bytes(h, xs[i]);
        fnv1Bytes(h, ys[i]);
        fnv1Bytes(h, errors[i]);
    }
    return h;
}

// Drawing indexes the key and line arrays side by side without bounds checks, so it relies on this
// test. A negative keyCount fails on its own, since the sizes are compared with a count raised to
// 0.
bool TrackPath::isConsistent() const
{
    const std::size_t n = static_cast<std::size_t>(std::max(keyCount, 0));
    return keyCount >= 0 && keyTimes.size() == n && keyX.size() == n && keyY.size() == n && keyError.size() == n &&
           lineX.size() == lineY.size() && lineX.size() == lineVisible.size();
}

// A time is visible when the track is enabled there and the X keys k and k + 1 around it are no
// seam jump apart. With a width of 2000, keys at 1950 and 30 differ by 1920, over the limit of
// 1600, so the stretch between them is hidden. At the last key k is compared with itself, which
// gives a jump of 0.
bool TrackPath::visibleAt(const TrackPathStyle& s, double t) const
{
    if (s.table->getValueAt(row, kColEnable, t) == 0)
        return false;
    const int n = s.table->keyCount(row, kColTrackX);
    if (n <= 0)
        return false;
    const int k = std::clamp(s.table->keyIndex(row, kColTrackX, t), 0, n - 1);
    const double jump =
        s.table->keyValue(row, kColTrackX, k) - s.table->keyValue(row, kColTrackX, std::min(k + 1, n - 1));
    return std::fabs(jump) < kSeamFraction * s.formatWidth;
}

// Appends the points after t0 up to and including t1, in time order, with one visibility entry for
// each. The start point is never added: the caller must have put it in already, or the halves of a
// split would repeat it.
void TrackPath::sample(const TrackPathStyle& s, int depth, std::vector<std::pair<float, float>>& points,
                       std::vector<std::int32_t>& visibility, double t0, double t1, double x0, double y0, double x1,
                       double y1)
{
    const bool vis1 = visibleAt(s, t1);
    // This stops the recursion for keys so far apart, or a curve so bent, that the tests below
    // would go on splitting.
    if (depth > kMaxDepth) {
        points.emplace_back(static_cast<float>(x1), static_cast<float>(y1));
        visibility.push_back(vis1);
        return;
    }
    // Split at 60 %, so that a split never lands on the frame in the middle.
    const double tm = (2 * t0 + 3 * t1) / 5;
    const double xm = s.table->getValueAt(row, kColTrackX, tm), ym = s.table->getValueAt(row, kColTrackY, tm);
    const int k0 = s.table->keyIndex(row, kColTrackX, t0), k1 = s.table->keyIndex(row, kColTrackX, t1);
    const bool visM = visibleAt(s, tm);
    // Twice the area of the triangle through start, middle and end: 0 when the three lie on one
    // line, larger the more the curve bends.
    const double cross = std::fabs((xm - x0) * (y1 - y0) - (ym - y0) * (x1 - x0));
    const auto dist2 = [](double ax, double ay, double bx, double by) {
        return (ax - bx) * (ax - bx) + (ay - by) * (ay - by);
    };
    const bool longStep = dist2(x0, y0, x1, y1) > s.lengthThreshold || dist2(xm, ym, x1, y1) > s.lengthThreshold;
    // Splits while the curve bends visibly, the span is longer than one frame, or the span crosses
    // into another key and has a long step. Length alone does not split a span: a straight, fast
    // move within one frame and one key interval ends here with just its middle and end points.
    if (cross > s.areaThreshold || t1 > t0 + 1 || (k1 > k0 && longStep)) {
        sample(s, depth + 1, points, visibility, t0, tm, x0, y0, xm, ym);
        sample(s, depth + 1, points, visibility, tm, t1, xm, ym, x1, y1);
        return;
    }
    points.emplace_back(static_cast<float>(xm), static_cast<float>(ym));
    visibility.push_back(visM);
    points.emplace_back(static_cast<float>(x1), static_cast<float>(y1));
    visibility.push_back(vis1);
}

// Fills the style anew on each call, but reads the keys and resamples the line only when needed.
// False means there is nothing to draw, and draw() then stops.
bool TrackPath::update(NI::ViewerContext* ctx, TrackPathStyle& s, const NI::OutputContext& context, Tracker4Iop* op)
{
    if (!ctx || !op || !op->firstTracker())
        return false;
    const double frame = context.frame();
    // Without an input there is no format to tell a seam jump by.
    NI::Iop* input = dynamic_cast<NI::Iop*>(op->input(0));
    if (!input)
        return false;
    // Validation comes before the format is read, since the width taken from it decides what
    // counts as a seam jump.
    input->validate(true);
    s.formatWidth = input->format().width();

    // Cleared before the table is looked up, so a return on a missing table or a row out of range
    // does not leave the old count standing.
    keyCount = 0;
    NI::KnobTable* table = getTracksTable(op);
    if (!table || row < 0 || row >= table->rowCount())
        return false;
    keyCount = table->keyCount(row, kColTrackX);
    const double enable = table->getValue(row, kColEnable);
    s.errorMin = table->getPlainValue(row, kColErrorMin);
    s.errorMax = table->getPlainValue(row, kColErrorMax);
    s.errorRange = s.errorMax - s.errorMin;
    s.table = table;
    s.row = row;
    const TrackState* master = masterRecord(op, row);
    NI::Knob* tracks = getTracksKnob(op);
    s.showPoints = master && master->displayFlag && enable != 0 && tracks && tracks->isHandleVisible();
    if (keyCount == 0)
        return false;

    const float z = ctx->zoom();
    // Both limits are set in screen terms and compared with squared image pixels, hence the
    // division by the squared zoom. The length limit is 16 screen pixels squared: at zoom 2 it is
    // 64, or 8 image pixels. Zooming in therefore samples the line more finely.
    s.areaThreshold = 25.f / (z * z);
    s.lengthThreshold = 256.f / (z * z);
    // One hue per row, the same on every draw.
    srand48(row);
    const float hsv[3] = {static_cast<float>(drand48()), 0.75f, 0.95f};
    NI::HSVtoRGB(hsv, s.trackColour);
    unpackColour(ctx->node_color(), s.nodeColour);
    unpackColour(averageColour(ctx->node_color(), ctx->second_color()), s.dimColour);
    ctx->path_drawn(true);

    // Playback never resamples; a drag of other rows resamples once, at its
    // first redraw.
    const bool changed = ctx->playback() ? false : !op->adjustingRows.othersAdjusting(row);
    // The first redraw after one with changed set is forced, and those that follow reuse the cache
    // until changed is set again. This must be worked out before skippedLast is overwritten on the
    // next line.
    const bool forced = !changed && !skippedLast;
    skippedLast = !changed;

    NI::Hash hash(~std::uint64_t(0));
    if (forced || changed) {
        const std::size_t n = static_cast<std::size_t>(keyCount);
        keyTimes.assign(n, 0);
        keyX.assign(n, 0);
        keyY.assign(n, 0);
        keyError.assign(n, 0);
        // The X column's keys give the times for all four lists. Y and error are evaluated at
        // those times whether or not they have keys there, which keeps the lists the same length.
        for (int i = 0; i < keyCount; ++i) {
            const double t = table->keyTime(row, kColTrackX, i);
            keyTimes[i] = t;
            keyX[i] = table->getValueAt(row, kColTrackX, t);
            keyY[i] = table->getValueAt(row, kColTrackY, t);
            keyError[i] = table->getValueAt(row, kColError, t);
        }
        hash.append(static_cast<unsigned>(keyDataHash(keyTimes, keyX, keyY, keyError)));
        // The thresholds are hashed with the keys, so a change of zoom alone also leads to a new
        // line.
        hash.append(s.areaThreshold);
        hash.append(s.lengthThreshold);
    }

    float tmin, tmax;
    int kmin;
    // A forced pass rebuilds without asking the hash; an ordinary one rebuilds only when keys or
    // thresholds differ from those of the stored line.
    if (forced || (changed && hash.value() != pathHash)) {
        if (!keyRange(keyTimes, tmin, tmax, kmin))
            return false;
        lineX.clear();
        lineY.clear();
        lineVisible.clear();
        const double x0 = table->getValueAt(row, kColTrackX, tmin), y0 = table->getValueAt(row, kColTrackY, tmin);
        bool visible0 = table->getValueAt(row, kColEnable, tmin) != 0;
        // The first point has no earlier sample to take its visibility from, so it is hidden when
        // the next key is a seam jump away. With a single key only the enable value counts.
        if (kmin + 1 < keyCount)
            visible0 =
                visible0 && std::fabs(table->keyValue(row, kColTrackX, kmin + 1) - x0) < kSeamFraction * s.formatWidth;
        const double x1 = table->getValueAt(row, kColTrackX, tmax), y1 = table->getValueAt(row, kColTrackY, tmax);
        std::vector<std::pair<float, float>> points;
        points.emplace_back(static_cast<float>(x0), static_cast<float>(y0));
        // Goes in before sampling, paired with the start point above, because sample() adds only
        // what comes after it.
        lineVisible.push_back(visible0);
        sample(s, 0, points, lineVisible, tmin, tmax, x0, y0, x1, y1);
        lineX.reserve(points.size());
        lineY.reserve(points.size());
        for (const auto& p : points) {
            lineX.push_back(p.first);
            lineY.push_back(p.second);
        }
        // Stored only once the line is complete. The return above for key times that are not
        // finite leaves the old hash and the old line in place.
        pathHash = hash.value();
    } else {
        // The cached line is reused, but keyCount was just read from the table. If keys were added
        // or removed since the lists were filled, nothing is drawn rather than a line that does
        // not match.
        if (static_cast<int>(keyTimes.size()) != keyCount || !keyRange(keyTimes, tmin, tmax, kmin))
            return false;
    }
    s.outsideRange = frame < tmin || frame > tmax;
    return isConsistent();
}

// Draws what update() prepared and must follow it with the same style. The keys are in
// full-resolution pixels, so the proxy transform is put on the matrix first, both in the context
// and in GL, and both are set back at the end.
void TrackPath::drawPrepared(NI::ViewerContext* ctx, const TrackPathStyle& s, const NI::OutputContext& proxy,
                             Tracker4Iop* op)
{
    if (!ctx || !s.table || !isConsistent())
        return;
    const NI::Matrix4 saved = ctx->modelViewMatrix();
    NI::Matrix4 m = saved;
    proxy.to_proxy(m);
    ctx->modelViewMatrix(m);
    glLoadMatrixf(m.array());
    const int pass = ctx->what();

    if (keyCount > 0 && s.showPoints) {
        const float* base = pass == kLinePass ? s.dimColour : s.nodeColour;
        glColor4f(base[0], base[1], base[2], 1);
        // Saves the point state, so that the smoothing turned on here does not reach points drawn
        // later.
        glPushAttrib(GL_POINT_BIT);
        glEnable(GL_POINT_SMOOTH);
        glBegin(GL_POINTS);
        for (int i = keyCount - 1; i >= 0; --i) {
            if (op && op->show_error_on_track) {
                float c[4];
                // Places the error within the row's range: with limits 0 and 2, an error of 1
                // gives 0.5, yellow. A range of 0 or less would make the division meaningless, so
                // each point then takes the colour for 0.
                errorColour(s.errorRange > 0 ? (keyError[i] - s.errorMin) / s.errorRange : 0.0, c);
                glColor4f(c[0], c[1], c[2], c[3]);
            }
            glVertex2d(keyX[i], keyY[i]);
        }
        glEnd();
        glPopAttrib();
    }

    glColor4f(s.nodeColour[0], s.nodeColour[1], s.nodeColour[2], 1);
    const double sx = ctx->icon_size() / 10.0;
    const double ratio = m(0, 0) != 0 && m(1, 1) != 0 ? m(1, 1) / m(0, 0) : 1.0;
    // Makes the enable-key squares square on screen even when the axes are scaled differently.
    // With X scale 1, Y scale 2 and an icon size of 50, sx is 5 and sy is 2.5, and both come to 5
    // once scaled.
    const double sy = sx / ratio;
    for (int i = s.table->keyCount(row, kColEnable) - 1; i >= 0; --i) {
        const double t = s.table->keyTime(row, kColEnable, i);
        const double cx = s.table->getValueAt(row, kColTrackX, t), cy = s.table->getValueAt(row, kColTrackY, t);
        glBegin(GL_LINE_STRIP);
        glVertex2d(cx - sx, cy - sy);
        glVertex2d(cx + sx, cy - sy);
        glVertex2d(cx + sx, cy + sy);
        glVertex2d(cx - sx, cy + sy);
        glVertex2d(cx - sx, cy - sy);
        glEnd();
    }

    // Smooth shading fades the segments next to a hidden vertex.
    const bool own = !s.showPoints && !s.outsideRange && pass == kLinePass;
    glBegin(GL_LINE_STRIP);
    for (std::size_t i = 0; i < lineX.size(); ++i) {
        const bool visible = lineVisible[i] != 0;
        // The track's own hue appears only in the line pass, for a track whose points are not
        // shown, and while the frame lies within its keys. Otherwise the line is dim. Hidden
        // vertices stay in the strip with alpha 0 instead of breaking it.
        const float* c = own && visible ? s.trackColour : s.dimColour;
        glColor4f(c[0], c[1], c[2], visible ? 1.f : 0.f);
        glVertex2f(lineX[i], lineY[i]);
    }
    glEnd();

    ctx->modelViewMatrix(saved);
    glLoadMatrixf(saved.array());
}

void TrackPath::draw(NI::ViewerContext* ctx, Tracker4Iop* op)
{
    if (!ctx || (ctx->what() != kShadowPass && ctx->what() != kLinePass) || !ctx->show_paths() || !op)
        return;
    TrackPathStyle style;
    // The same context gives the frame to update() and the proxy scale to drawPrepared(). The
    // style lives for this one draw; the sampled line stays in the object between draws.
    const NI::OutputContext context = op->uiContext();
    if (!update(ctx, style, context, op) || !style.table || !isConsistent())
        return;
    drawPrepared(ctx, style, context, op);
}

} // namespace Research
} // namespace Quennel
