/*
 * Holds the arithmetic behind the camera and stereo parameters: focal lengths converted between
 * projections, viewing directions, camera turns, and longitude and latitude mapped to unit
 * coordinates. Camera rotations are stored in degrees, while directionAngles() and the lat-long
 * helpers work in radians. direction() and rotate() both go through orientation(), so they agree
 * on the order of the axes.
 */
#include "Panorama/ProjectionParameters.h"

#include <cmath>

#include <Norv/Image/Matrix4.h>
#include "Base/qnAngles.h"

namespace Qir {
namespace ImageProjection {
namespace {

using Quennel::Base::kDegToRadF;
using Quennel::Base::kPiF;
using Quennel::Base::kRadToDegF;
using Quennel::Base::kTwoPiF;

// T * Ry * Rx * Rz of angles in degrees.
Norv::Image::Matrix4 orientation(const Norv::Image::Vector3& deg)
{
    Norv::Image::Matrix4 m;
    m.makeIdentity();
    m.rotateY(deg.y * kDegToRadF);
    m.rotateX(deg.x * kDegToRadF);
    m.rotateZ(deg.z * kDegToRadF);
    return m;
}

} // namespace

float CameraParameters::convertedFocalLength(int type, bool flag) const
{
    const float f = focalLength_;
    if (isPanoramicProjection(type) || isPanoramicProjection(projectionType_))
        return f;
    const float w = sensorSize_[0];
    // A and B undo each other while w / (2g) stays below a quarter turn, and so do E and F for w /
    // (4g). With w = 36 and g = 18, A gives about 11.56 and B about 22.92.
    const auto A = [w](float g) { return w / (2.f * std::tan(w / (2.f * g))); };
    const auto B = [w](float g) { return w / (2.f * std::atan(w / (2.f * g))); };
    const auto C = [w](float g) { return w / (2.f * std::tan(2.f * std::atan2(w, 4.f * g))); };
    const auto D = [w](float g) { return w / (4.f * std::tan(std::atan(w / (2.f * g)) / 2.f)); };
    const auto E = [w](float g) { return w / (4.f * std::tan(w / (4.f * g))); };
    const auto F = [w](float g) { return w / (4.f * std::atan(w / (4.f * g))); };
    if (projectionType_ == eFisheye && type == eRectilinear)
        return flag ? E(A(f)) : F(B(f));
    if (projectionType_ == eRectilinear && type == eFisheye)
        return flag ? F(B(f)) : E(A(f));
    // C followed by D gives f back, up to rounding, as long as w is less than 4f.
    if (projectionType_ == eRectilinear && type == eRectilinear)
        return D(C(f));
    return f;
}

Norv::Image::Vector3 CameraParameters::direction() const
{
    const Norv::Image::Matrix4 r = orientation(rotation());
    return {-r(0, 2), -r(1, 2), -r(2, 2)};
}

FloatPair CameraParameters::directionAngles() const
{
    const Norv::Image::Vector3 d = direction();
    // Looking down -z gives (0, 0). Longitude grows towards +x and latitude towards +y.
    return {std::atan2(d.x, -d.z), std::atan2(d.y, std::sqrt(d.x * d.x + d.z * d.z))};
}

// The turn is applied on the left, about the origin, so the position swings round with the
// orientation. The angles are read back in the ZXY order that matches orientation().
void CameraParameters::rotate(float x, float y, float z)
{
    Norv::Image::Matrix4 t;
    t.makeIdentity();
    t.translate(position());
    t = t * orientation(rotation());
    const Norv::Image::Matrix4 turned = orientation(Norv::Image::Vector3(x, y, z)) * t;
    const Norv::Image::Vector3 p = turned.translation();
    position_ = {p.x, p.y, p.z};
    float rx = 0.f, ry = 0.f, rz = 0.f;
    turned.rotationsZXY(rx, ry, rz);
    rotation_ = {rx * kRadToDegF, ry * kRadToDegF, rz * kRadToDegF};
}

bool isPanoramicProjection(int type) { return type == eLatLong || type == eCubeMap; }

float longitudeToU(float lon) { return (lon + kPiF) / kTwoPiF; }
float latitudeToV(float lat) { return (lat + kPiF / 2.f) / kPiF; }
float uToLongitude(float u) { return (u - 0.5f) * kTwoPiF; }
float vToLatitude(float v) { return (v - 0.5f) * kPiF; }
FloatPair anglesToUV(float lon, float lat) { return {longitudeToU(lon), latitudeToV(lat)}; }
FloatPair uvToAngles(float u, float v) { return {uToLongitude(u), vToLatitude(v)}; }

float angularDistance(float a, float b)
{
    const float d = std::fabs(a - b);
    return std::fmin(d, kTwoPiF - d);
}

} // namespace ImageProjection

namespace ImageStitcher {

int StereoParameters::eyeSeparationSign() const
{
    // Zero is answered first because the division below would give NaN.
    if (eyeSeparation_ == 0.f)
        return 0;
    const double s = eyeSeparation_;
    return static_cast<int>(std::rint(s / std::fabs(s)));
}

void StereoParameters::append(Norv::Image::Hash& hash) const
{
    hash.append(eyeSeparation_);
    hash.append(convergenceAngle_);
    hash.append(falloffType_);
    hash.append(separationFalloff_);
    hash.append(startAngle_);
}

} // namespace ImageStitcher
} // namespace Qir
