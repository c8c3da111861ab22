// The rotation of a lat-long clip from tracks with pan, tilt and roll roles:
// from each role track's point at a frame and at the reference frame, the
// orientation of both frames and the turn between them, as the tracker keys
// it into its Transform knobs. Angles out are degrees.
#pragma once

#include <vector>

namespace Norv {
namespace Image {

// One role track: its from and to points in lat-long pixels (x already times
// the pixel aspect).
struct RoleTrackPoints {
    bool pan = false, tilt = false, roll = false;
    double fromX = 0, fromY = 0, toX = 0, toY = 0;
};

struct RoleRotation {
    int panCount = 0, tiltCount = 0, rollCount = 0;
    double rotateAngleInput[3] = {0, 0, 0};  // XYZ rotations of q_from^-1
    double rotateAngleOutput[3] = {0, 0, 0}; // XYZ rotations of q_to^-1
    double panTiltRoll[3] = {0, 0, 0};       // (ry, -rx, rz) of the turn in order YXZ
    // Lat-long pixels of the pan-tilt centre (x from the pan tracks, y from
    // the tilt tracks) and of the roll direction.
    double panTiltPosition[2] = {0, 0};
    double rollPosition[2] = {0, 0};
};

// The turn from the from-points to the to-points in a W x H lat-long image.
// stabilize chooses which averages give the centres (from when set).
RoleRotation rotationFromRoleTracks(const std::vector<RoleTrackPoints>& tracks, int width, int height, bool stabilize);

} // namespace Image
} // namespace Norv
