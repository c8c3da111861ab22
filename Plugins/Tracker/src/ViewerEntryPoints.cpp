// What the tracker registers and draws in the viewer: its handle sources by
// node state, the centring on the selected tracks, the pan, tilt and roll
// markers, then every track, then the key-frame strips.
#include <Tracker/KeyFrameThumbnails.h>
#include <Tracker/TrackState.h>
#include <Tracker/Tracker4Iop.h>
#include <Tracker/ZoomWindow.h>

#include "EngineSupport.h"
#include "ViewerPasses.h"

#include <MouseRotate/LatLongRotation.h>

#include <Norv/Image/Knob.h>
#include <Norv/Image/KnobTable.h>
#include <Norv/Image/Quaternion.h>
#include <Norv/Image/Vector4.h>
#include <Norv/Image/ViewerContext.h>
#include <Norv/Image/ViewerGL.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace Quennel {
namespace Research {

namespace NI = Norv::Image;
using VC = NI::ViewerContext;

namespace {

constexpr float kDegreesPerRadian = 57.29578f;
constexpr int kArcSegments = 40;

// Passes in which the tracker draws; draw_handle returns at once in all others.
bool handlePass(int what) { return what == VC::DRAW_SHADOW || overlayPass(what); }

// Any record of the first operator, below the shared count, tracking.
bool anyTracking(const Tracker4Iop* op)
{
    const Tracker4Iop* first = op->firstTracker();
    if (!first)
        return false;
    const int n = op->trackCount();
    for (int r = 0; r < n; ++r)
        if (first->trackRecords[r].busy)
            return true;
    return false;
}

// An absent knob counts as not animated. Since computeRotationAt clears the animation of roles
// without a track, this also tells which roles are in use.
bool animated(const Tracker4Iop* op, const char* name, int component)
{
    const NI::Knob* k = op->knob(name);
    return k && k->is_animated(component);
}

void segment(float x0, float y0, float x1, float y1)
{
    glBegin(GL_LINES);
    glVertex2f(x0, y0);
    glVertex2f(x1, y1);
    glEnd();
}

// Takes separate arm lengths for x and y, because the caller scales the horizontal one by the
// viewer's display ratio.
void cross(float x, float y, float h, float c)
{
    glBegin(GL_LINES);
    for (const auto& d : {std::array<float, 2>{0, c}, {h, 0}, {0, -c}, {-h, 0}}) {
        glVertex2f(x, y);
        glVertex2f(x + d[0], y + d[1]);
    }
    glEnd();
}

// Angle between two directions; the cosine is clamped, since rounding can
// carry it past 1 for equal directions and acos would give NaN.
float angleBetween(const NI::Vector3& a, const NI::Vector3& b)
{
    const double la = std::sqrt(double(a.x) * a.x + double(a.y) * a.y + double(a.z) * a.z);
    const double lb = std::sqrt(double(b.x) * b.x + double(b.y) * b.y + double(b.z) * b.z);
    // A direction without length has no angle; the negated comparison also catches NaN before the
    // division.
    if (!(la > 0) || !(lb > 0))
        return 0;
    const double c = (double(a.x) * b.x + double(a.y) * b.y + double(a.z) * b.z) / (la * lb);
    return std::acos(static_cast<float>(std::clamp(c, -1.0, 1.0)));
}

} // namespace

// Chooses which handles the viewer gets. In a viewer mode other than 0 the input's handles are all
// it gets. An enabled node with a transform and no tracking under way hands over to the base
// class; otherwise the input, placement and knob handles are added here. The tracker's own drawing
// needs an open panel in both cases.
void Tracker4Iop::build_handles(VC* ctx)
{
    if (!ctx)
        return;
    if (ctx->viewer_mode() != 0) {
        build_input_handles(ctx);
        return;
    }
    if (!node_disabled() && !anyTracking(this) && transform != kTransformNone) {
        if (panel_visible()) {
            addPlacementKnobHandles(ctx);
            add_draw_handle(ctx);
            centreViewerOnTracks(ctx);
        }
        ResearchQirPlanarIop::build_handles(ctx);
        return;
    }
    if (panel_visible()) {
        add_draw_handle(ctx);
        centreViewerOnTracks(ctx);
    }
    build_input_handles(ctx);
    addPlacementKnobHandles(ctx);
    build_knob_handles(ctx);
}

void Tracker4Iop::addPlacementKnobHandles(VC* ctx)
{
    if (initial_placement && firstTracker())
        initial_placement->add_draw_handle(ctx);
}

// Asks the viewer to centre on the mean position of the selected, enabled tracks. It does nothing
// while a transform is set, unless tracking is running.
void Tracker4Iop::centreViewerOnTracks(VC* ctx)
{
    if (!center_viewer || (!anyTracking(this) && transform != kTransformNone))
        return;
    NI::KnobTable* table = getTracksTable(this);
    if (!table)
        return;
    float sx = 0, sy = 0;
    int count = 0;
    for (int r : selectedTracks()) {
        // The selection can name a row that the table doesn't have, so the bound is checked before
        // the table is read.
        if (r >= table->rowCount() || table->getValue(r, kColEnable) == 0)
            continue;
        const TrackState& t = trackRecords[r];
        // Both components are read below, so index 1 has to be valid in the track and in its
        // offset.
        if (!t.trackRef.valid(1) || !t.offsetRef.valid(1))
            continue;
        sx += static_cast<float>(t.trackRef.at(0) + t.offsetRef.at(0));
        sy += static_cast<float>(t.trackRef.at(1) + t.offsetRef.at(1));
        ++count;
    }
    // Without a usable track there is no mean and no request. Tracks at (100, 50) and (300, 150)
    // centre the view on (200, 100).
    if (count > 0)
        ctx->requestCentre(sx / static_cast<float>(count), sy / static_cast<float>(count));
}

// Draws the markers, then the tracks, then the key-frame strips. top_left_draw_position carries
// the place for the next strip from one step to the next, so it is reset at the start of each
// pass.
void Tracker4Iop::draw_handle(VC* ctx)
{
    if (!ctx || !handlePass(ctx->what()))
        return;
    top_left_draw_position[0] = static_cast<float>(ctx->displayArea().x());
    top_left_draw_position[1] = static_cast<float>(ctx->displayArea().t());
    Tracker4Iop* first = firstTracker();
    if (auto* zoom = first ? dynamic_cast<ZoomWindow_Knob*>(first->zoom_window) : nullptr)
        if (zoom->isShown(ctx, this)) {
            int rect[4];
            zoom->windowRect(ctx, rect);
            // An open zoom window pushes the strips to just past its rect[2] edge; the height
            // stays at the top of the display area.
            top_left_draw_position[0] = static_cast<float>(rect[2] + 1);
        }
    // Drawn before the check of first, so the markers appear even when there is no first tracker.
    drawTransformHandles(ctx);
    if (!first)
        return;
    const int n = trackCount();
    for (int r = 0; r < n; ++r)
        trackRecords[r].drawHandles(ctx, this);

    // A limit of 0 means no limit. With a limit of 10, selecting 11 tracks hides all strips, while
    // the track handles above are already drawn.
    if (max_number_of_keyframe_tracks_to_display != 0 &&
        static_cast<int>(selectedTracks().size()) > max_number_of_keyframe_tracks_to_display)
        return;
    for (int r = 0; r < n; ++r) {
        // Strips come from the first tracker's records, whereas the handles above were drawn from
        // this node's own.
        TrackState& master = first->trackRecords[r];
        if (!master.busy)
            drawKeyFrameThumbnails(master.keyFrames, ctx, this);
        if (master.displayFlag) {
            float x, y;
            keyFrameStripBottom(master.keyFrames, this, x, y);
            top_left_draw_position[0] = x;
            // The minimum only moves the start downwards, so a shorter strip can't pull the next
            // one up over an earlier one.
            top_left_draw_position[1] = std::min(top_left_draw_position[1], y);
        }
    }
}

// Draws what the animated knobs describe: a line for pan or tilt alone, a cross for both, and with
// roll a second cross and an arc between the two. Roll without both of the others draws nothing.
void Tracker4Iop::drawTransformHandles(VC* ctx)
{
    const bool pan = animated(this, "transform_pan_tilt", 0);
    const bool tilt = animated(this, "transform_pan_tilt", 1);
    const bool roll = animated(this, "transform_roll", 0) && animated(this, "transform_roll", 1);
    NI::Iop* in = validatedInput();
    const float W = in ? static_cast<float>(in->format().width()) : 0.f;
    const float H = in ? static_cast<float>(in->format().height()) : 0.f;
    const float ratio = viewerDisplayRatio(ctx);
    // The arm length follows the icon size up to a cap: a size of 50 gives 10, and from 100 on it
    // stays at 20.
    const float c = std::min(ctx->icon_size() / 5.f, 20.f);
    const float hl = ratio * c;
    const PixelPosition P{transform_pan_tilt[0], transform_pan_tilt[1]};
    const PixelPosition R{transform_roll[0], transform_roll[1]};

    NI::glColor(ctx->node_color());
    float angle = 0;
    // Without an input there is no sphere to draw the arc on.
    if (pan && tilt && roll && W > 0 && H > 0) {
        const NI::Vector3 a = latLongPixelToDirection(P, W, H);
        const NI::Vector3 b = latLongPixelToDirection(R, W, H);
        angle = angleBetween(a, b);
        // m is 1 when the two directions are at a right angle and falls to 0 at one radian away
        // from it, so the arc goes from green to red below about 33 or above about 147 degrees.
        const float m = std::clamp(1.f - std::fabs(angle - static_cast<float>(M_PI / 2)), 0.f, 1.f);
        // Only the line pass takes this colour; the other passes keep the one set before.
        if (ctx->what() == VC::DRAW_LINES)
            glColor4f(1 - m, m, 0, 1);
        const NI::Quaternion q1(a, b);
        glBegin(GL_LINE_STRIP);
        // Steps from the identity, which leaves a in place, to the full turn q1. Each direction is
        // mapped back to a pixel, so the path on the sphere shows as a curve in the flat image.
        for (int i = 0; i <= kArcSegments; ++i) {
            const NI::Matrix4 turn = NI::slerp(NI::Quaternion(), q1, double(i) / kArcSegments).matrix();
            const NI::Vector3 d = turn.transform(NI::Vector4(a, 1)).divw();
            const PixelPosition p = directionToLatLongPixel(d, W, H);
            glVertex2f(p.x, p.y);
        }
        glEnd();
    }
    // The arc may have changed the colour, so the node's own is set again for the markers.
    NI::glColor(ctx->node_color());
    if (pan && !tilt) {
        // Pan alone fixes only x, so the marker is a line over the full height; tilt alone
        // likewise gives a line over the full width.
        segment(P.x, 0, P.x, H);
        NI::gl_text("pan", P.x + hl, c);
    } else if (pan) {
        cross(P.x, P.y, hl, c);
        NI::gl_text("pan, tilt", P.x + hl, P.y - 2 * c);
        if (roll) {
            cross(R.x, R.y, hl, c);
            char label[64];
            // The cast drops the fraction: an angle of 1 radian is shown as 57 degrees. Without an
            // input size the angle is still 0.
            std::snprintf(label, sizeof label, "roll, %d deg.", static_cast<int>(angle * kDegreesPerRadian));
            NI::gl_text(label, R.x + hl, R.y - 2 * c);
        }
    } else if (tilt) {
        segment(0, P.y, W, P.y);
        NI::gl_text("tilt", hl, P.y - 2 * c);
    }
}

} // namespace Research
} // namespace Quennel
