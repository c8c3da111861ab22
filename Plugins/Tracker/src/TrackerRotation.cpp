// The Transform knobs from the tracks with pan, tilt and roll roles: one key
// at every frame where a role track has a position key.
#include <Tracker/Tracker4Iop.h>

#include <Tracker/KnobKeys.h>
#include <Tracker/PanTiltRoll.h>

#include <Norv/Image/Iop.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/KnobTable.h>

#include <algorithm>
#include <vector>

namespace Quennel {
namespace Research {

namespace NI = Norv::Image;

namespace {

// The knobs that updateRotationFromTracks strips of old keys; computeRotationAt writes the same
// five.
const char* const kRotationKnobs[] = {"rotate_angle_input", "rotate_angle_output", "pan_tilt_roll",
                                      "transform_pan_tilt", "transform_roll"};

// Leaves the knob, or one component of it, as a constant 0. The default of -1 addresses the whole
// knob, and a knob that doesn't exist is ignored.
void zeroKnob(NI::Knob* k, int comp = -1)
{
    if (!k)
        return;
    k->clear_animated(comp);
    k->set_value(0, comp);
}

// Sets one key at time t on each of the first count components. A component is made animated
// first, so that the value lands as a key and not as a constant.
void keyComponents(NI::Knob* k, const double* values, int count, double t)
{
    if (!k)
        return;
    for (int c = 0; c < count; ++c) {
        k->set_animated(c);
        k->set_value_at(values[c], t, c);
    }
}

} // namespace

// The mask is made of bits: 1 for pan, 2 for tilt, 4 for roll. The first matching track ends the
// search.
bool Tracker4Iop::hasRoleTrack(int mask) const
{
    for (int r = 0; r < trackCount(); ++r)
        if (trackRecords[r].usesRotationRole(mask))
            return true;
    return false;
}

bool Tracker4Iop::hasPanTrack() const { return hasRoleTrack(1); }
bool Tracker4Iop::hasTiltTrack() const { return hasRoleTrack(2); }
bool Tracker4Iop::hasRollTrack() const { return hasRoleTrack(4); }

namespace {
// Keying the Transform knobs reports their changes back to knob_changed.
thread_local int rotationUpdates = 0;
} // namespace

// Lets knob callbacks tell a change made by updateRotationFromTracks from one made by the user.
// The counter is per thread, so an update on another thread doesn't show here.
bool rotationUpdateRunning() { return rotationUpdates > 0; }

// Rebuilds the rotation keys in two stages: the earliest role key replaces whatever the knobs
// held, then the later key times of all role tracks are visited in rising order, each once.
void Tracker4Iop::updateRotationFromTracks()
{
    // Counts the update as running until the method ends, early returns and exceptions included. A
    // counter rather than a flag keeps a nested update from ending the outer one.
    struct Running {
        Running() { ++rotationUpdates; }
        ~Running() { --rotationUpdates; }
    } running;
    NI::KnobTable* table = getTracksTable(this);
    if (!table)
        return;
    std::vector<int> rows;
    double t0 = 0;
    for (int r = 0; r < trackCount(); ++r) {
        // Only rows with a role and at least one x key take part; the times of the y column are
        // not looked at.
        if (!trackRecords[r].usesRotationRole(7) || table->keyCount(r, kColTrackX) == 0)
            continue;
        // Key 0 is taken as the row's earliest, so the key times of a row have to rise with their
        // index. The merge below relies on the same order.
        const double first = table->keyTime(r, kColTrackX, 0);
        t0 = rows.empty() ? first : std::min(t0, first);
        rows.push_back(r);
    }
    if (rows.empty())
        return;
    // Written before the old keys go, so the deletion around t0 leaves this fresh key as the start
    // of the new curve.
    computeRotationAt(t0);
    // Every rotation knob, not only pan_tilt_roll, loses its keys at frames
    // without role-track keys.
    for (const char* name : kRotationKnobs) {
        deleteKnobKeysBefore(knob(name), t0);
        deleteKnobKeysAfter(knob(name), t0);
    }
    // One cursor per row merges the key lists. Rows with keys 1, 5, 9 and 1, 4, 9 start at t0 = 1
    // and then give 4, 5 and 9.
    std::vector<int> index(rows.size(), 0);
    double t = t0;
    for (;;) {
        bool found = false;
        double next = 0;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const int n = table->keyCount(rows[i], kColTrackX);
            // Moves past every key at or before t, so a time shared by several rows is computed
            // once and t grows on each pass, which ends the loop.
            while (index[i] < n && table->keyTime(rows[i], kColTrackX, index[i]) <= t)
                ++index[i];
            if (index[i] < n) {
                const double k = table->keyTime(rows[i], kColTrackX, index[i]);
                next = found ? std::min(next, k) : k;
                found = true;
            }
        }
        if (!found)
            break;
        computeRotationAt(next);
        t = next;
    }
}

// Solves the rotation between the reference frame and t from all role tracks together and keys the
// result at t. Without role tracks it clears the knobs instead.
void Tracker4Iop::computeRotationAt(double t)
{
    NI::KnobTable* table = getTracksTable(this);
    if (!table)
        return;
    NI::Iop* in = dynamic_cast<NI::Iop*>(input(0));
    // Scales x to the same unit as y: at a pixel aspect of 2, an x of 100 becomes 200. Without an
    // input, x is used as it is.
    const double aspect = in ? in->format().pixel_aspect() : 1.0;
    const bool stabilize = transform == kTransformStabilize;
    std::vector<NI::RoleTrackPoints> points;
    for (int r = 0; r < trackCount(); ++r) {
        NI::RoleTrackPoints p;
        p.pan = trackRecords[r].usesRotationRole(1);
        p.tilt = trackRecords[r].usesRotationRole(2);
        p.roll = trackRecords[r].usesRotationRole(4);
        if (!p.pan && !p.tilt && !p.roll)
            continue;
        const double xt = table->getValueAt(r, kColTrackX, t) * aspect, yt = table->getValueAt(r, kColTrackY, t);
        const double xr = table->getValueAt(r, kColTrackX, reference_frame) * aspect;
        const double yr = table->getValueAt(r, kColTrackY, reference_frame);
        // Stabilizing turns the position at t back to the reference frame; otherwise the reference
        // position is carried to t. Only the two ends swap, so both cases share one solver.
        p.fromX = stabilize ? xt : xr;
        p.fromY = stabilize ? yt : yr;
        p.toX = stabilize ? xr : xt;
        p.toY = stabilize ? yr : yt;
        points.push_back(p);
    }
    NI::Knob* ptr = knob("pan_tilt_roll");
    if (points.empty()) {
        if (ptr) {
            ptr->clear_animated(-1);
            ptr->set_value(0, 0);
            ptr->set_value(0, 1);
        }
        for (const char* name : {"rotate_angle_input", "rotate_angle_output", "transform_pan_tilt", "transform_roll"})
            zeroKnob(knob(name));
        return;
    }
    if (in && !in->valid())
        in->validate(true);
    const int W = in ? in->format().width() : 0, H = in ? in->format().height() : 0;
    const NI::RoleRotation rot = NI::rotationFromRoleTracks(points, W, H, stabilize);
    keyComponents(knob("rotate_angle_input"), rot.rotateAngleInput, 3, t);
    keyComponents(knob("rotate_angle_output"), rot.rotateAngleOutput, 3, t);
    keyComponents(ptr, rot.panTiltRoll, 3, t);
    if (NI::Knob* centre = knob("transform_pan_tilt")) {
        for (int c = 0; c < 2; ++c) {
            // Pan and tilt are keyed separately. A component without a track loses its animation,
            // and drawTransformHandles reads just that to decide which marker to draw.
            if ((c == 0 ? rot.panCount : rot.tiltCount) > 0) {
                centre->set_animated(c);
                centre->set_value_at(rot.panTiltPosition[c], t, c);
            } else {
                centre->clear_animated(c);
            }
        }
    }
    if (NI::Knob* roll = knob("transform_roll")) {
        // The roll position needs both components, so they are keyed or cleared together.
        if (rot.rollCount > 0)
            keyComponents(roll, rot.rollPosition, 2, t);
        else
            roll->clear_animated(-1);
    }
}

// Zeroes what belongs to roles that no track has any more, then rebuilds the rest. The order
// matters: the two angle knobs are shared, so a missing pan also wipes what a roll track still
// needs, and the update at the end keys it again. With no role tracks left the update returns
// early and the zeros stay.
void Tracker4Iop::resetUnusedRotations()
{
    NI::Knob* ptr = knob("pan_tilt_roll");
    const bool pan = hasPanTrack(), tilt = hasTiltTrack(), roll = hasRollTrack();
    if (!pan) {
        zeroKnob(ptr, 0);
        zeroKnob(knob("rotate_angle_input"));
        zeroKnob(knob("rotate_angle_output"));
        zeroKnob(knob("transform_pan_tilt"), 0);
    }
    if (!tilt) {
        zeroKnob(ptr, 1);
        zeroKnob(knob("transform_pan_tilt"), 1);
    }
    if (!roll) {
        zeroKnob(ptr, 2);
        zeroKnob(knob("rotate_angle_input"));
        zeroKnob(knob("rotate_angle_output"));
        zeroKnob(knob("transform_roll"));
    }
    updateRotationFromTracks();
}

} // namespace Research
} // namespace Quennel
