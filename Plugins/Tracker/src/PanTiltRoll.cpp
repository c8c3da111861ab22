/*
 * Averages the track points of each role as directions on the sphere and reads the pan, tilt and
 * roll angles of the from and to frames out of those averages. Each frame's three angles become
 * one quaternion, and the turn between the two quaternions is given back in degrees, with pixel
 * positions for the roles beside it. Pan and tilt have to be known before roll, because roll is
 * measured in what is left once they are removed.
 */
#include <Tracker/PanTiltRoll.h>

#include <Base/qnAngles.h>
#include <MouseRotate/LatLongRotation.h>

#include <Norv/Image/Matrix4.h>
#include <Norv/Image/Quaternion.h>

#include <algorithm>
#include <cmath>

namespace Norv {
namespace Image {

namespace {

using Quennel::Base::kPi;
using Quennel::Research::directionToLatLongPixel;
using Quennel::Research::latLongPixelToDirection;

// Sums directions instead of pixels, so that points on both sides of the image's left and right
// seam average to a direction near the seam and not to the middle of the picture.
struct DirectionSum {
    Vector3 sum{0, 0, 0};
    int count = 0;
    void add(double x, double y, int w, int h)
    {
        const Vector3 d = latLongPixelToDirection({static_cast<float>(x), static_cast<float>(y)}, float(w), float(h));
        sum = Vector3(sum.x + d.x, sum.y + d.y, sum.z + d.z);
        ++count;
    }
    // The mean is not of unit length. Without points it is the zero vector, which avoids a
    // division by zero.
    Vector3 mean() const { return count ? Vector3(sum.x / count, sum.y / count, sum.z / count) : Vector3(0, 0, 0); }
};

Vector3 unit(Vector3 d)
{
    const double n = std::sqrt(double(d.x) * d.x + double(d.y) * d.y + double(d.z) * d.z);
    return n != 0 ? Vector3(float(d.x / n), float(d.y / n), float(d.z / n)) : d;
}

// The clamp keeps a y that rounding pushed just past 1 inside the domain of asin, which would
// otherwise return not a number.
double latitudeOf(Vector3 d) { return std::asin(std::max(-1.0, std::min(1.0, double(unit(d).y)))); }
double longitudeOf(Vector3 d)
{
    // Longitude is 0 towards -z and grows towards +x, the inverse of directionAt: a longitude of
    // pi / 2 at latitude 0 is (1, 0, 0).
    const Vector3 u = unit(d);
    return std::atan2(double(u.x), -double(u.z));
}
Vector3 directionAt(double lon, double lat)
{
    return Vector3(float(std::sin(lon) * std::cos(lat)), float(std::sin(lat)), float(-std::cos(lon) * std::cos(lat)));
}

// The roll of a direction once pan and tilt are taken out.
double rollOf(Vector3 direction, double pan, double tilt)
{
    // The X and Y rotations must match those in orientation, or the roll would be measured against
    // a different pan and tilt.
    Matrix4 m;
    m.rotateX(float(-tilt));
    m.rotateY(float(pan));
    const Matrix4 r = Quaternion(m).matrix();
    const Vector4 p = r.transform(Vector4(direction, 1));
    // A direction left on the -x side has roll 0, and one left at +y has pi / 2.
    return std::atan2(double(p.y) / p.w, -double(p.x) / p.w);
}

Quaternion orientation(double pan, double tilt, double roll)
{
    Matrix4 m;
    m.rotateZ(float(roll));
    m.rotateX(float(-tilt));
    m.rotateY(float(pan));
    return Quaternion(m);
}

void degreesOf(const Quaternion& q, int order, double out[3])
{
    // The order changes only how the rotation is split; out is indexed by axis, x then y then z,
    // for every order.
    double rx, ry, rz;
    q.matrix().getRotations(order, rx, ry, rz);
    out[0] = rx * 180 / kPi;
    out[1] = ry * 180 / kPi;
    out[2] = rz * 180 / kPi;
}

} // namespace

RoleRotation rotationFromRoleTracks(const std::vector<RoleTrackPoints>& tracks, int width, int height, bool stabilize)
{
    RoleRotation r;
    // Pan uses only a point's x, on the middle row, and tilt only its y, in the middle column. A
    // width of 1920 puts that column at 959.5.
    const double cx = (width - 1) / 2.0, cy = (height - 1) / 2.0;
    DirectionSum panFrom, panTo, tiltFrom, tiltTo, rollPanFrom, rollPanTo, rollTiltFrom, rollTiltTo;
    for (const RoleTrackPoints& t : tracks) {
        if (t.pan) {
            panFrom.add(t.fromX, cy, width, height);
            panTo.add(t.toX, cy, width, height);
        }
        if (t.tilt) {
            tiltFrom.add(cx, t.fromY, width, height);
            tiltTo.add(cx, t.toY, width, height);
        }
        if (t.roll) {
            rollPanFrom.add(t.fromX, cy, width, height);
            rollPanTo.add(t.toX, cy, width, height);
            rollTiltFrom.add(cx, t.fromY, width, height);
            rollTiltTo.add(cx, t.toY, width, height);
        }
    }
    r.panCount = panFrom.count;
    r.tiltCount = tiltFrom.count;
    r.rollCount = rollPanFrom.count;

    // The roll direction takes its longitude from the x averages and its latitude from the y
    // averages of the same tracks.
    const Vector3 rollFromDir = directionAt(longitudeOf(rollPanFrom.mean()), latitudeOf(rollTiltFrom.mean()));
    const Vector3 rollToDir = directionAt(longitudeOf(rollPanTo.mean()), latitudeOf(rollTiltTo.mean()));
    // A role without tracks has angle 0 in both frames and so adds no turn of its own.
    const double panFromA = r.panCount ? longitudeOf(panFrom.mean()) : 0;
    const double panToA = r.panCount ? longitudeOf(panTo.mean()) : 0;
    const double tiltFromA = r.tiltCount ? latitudeOf(tiltFrom.mean()) : 0;
    const double tiltToA = r.tiltCount ? latitudeOf(tiltTo.mean()) : 0;
    const double rollFromA = r.rollCount ? rollOf(rollFromDir, panFromA, tiltFromA) : 0;
    const double rollToA = r.rollCount ? rollOf(rollToDir, panToA, tiltToA) : 0;

    const Quaternion qFrom = orientation(panFromA, tiltFromA, rollFromA);
    const Quaternion qTo = orientation(panToA, tiltToA, rollToA);
    // Each orientation takes its frame's track directions onto the same
    // canonical ones, so the turn is qFrom^-1 * qTo; qTo * qFrom^-1 agrees
    // only while the reference orientation is the identity.
    const Quaternion turn = qFrom.inverse() * qTo;
    degreesOf(qFrom.inverse(), 0, r.rotateAngleInput);
    degreesOf(qTo.inverse(), 0, r.rotateAngleOutput);
    double yxz[3];
    degreesOf(turn, 2, yxz);
    // Pan is the turn about y and tilt the one about x, so the first two swap places; the sign
    // undoes the -tilt passed to rotateX.
    r.panTiltRoll[0] = yxz[1];
    r.panTiltRoll[1] = -yxz[0];
    r.panTiltRoll[2] = yxz[2];

    const auto pixel = [&](Vector3 d) { return directionToLatLongPixel(d, float(width), float(height)); };
    r.panTiltPosition[0] = pixel(stabilize ? panFrom.mean() : panTo.mean()).x;
    r.panTiltPosition[1] = pixel(stabilize ? tiltFrom.mean() : tiltTo.mean()).y;
    const auto rollPixel = pixel(stabilize ? rollFromDir : rollToDir);
    r.rollPosition[0] = rollPixel.x;
    r.rollPosition[1] = rollPixel.y;
    return r;
}

} // namespace Image
} // namespace Norv
