/*
 * Maps lat-long pixels to directions and back, and builds the quaternions that turn the sphere
 * from one direction to another. The Euler and drag turns are products of axisRotation results,
 * read right to left because the rightmost factor acts first. The functions share no state, so
 * callers may use them from several threads at once.
 */
#include <MouseRotate/LatLongRotation.h>

#include <cmath>
#include "Base/qnAngles.h"

namespace Quennel {
namespace Research {

using Norv::Image::Quaternion;
using Norv::Image::Vector3;

namespace {

using Quennel::Base::kPi;

Quaternion qx(double a) { return axisRotation(a, 1, 0, 0); }
Quaternion qy(double a) { return axisRotation(a, 0, 1, 0); }
Quaternion qz(double a) { return axisRotation(a, 0, 0, 1); }

} // namespace

Quaternion axisRotation(double radians, double ax, double ay, double az)
{
    const double s = std::sin(radians * 0.5);
    return {std::cos(radians * 0.5), s * ax, s * ay, s * az};
}

Quaternion quaternionFromEulerAngles(int order, float x, float y, float z)
{
    const Quaternion rx = qx(x), ry = qy(y), rz = qz(z);
    switch (order) {
    case 0:
        return rz * ry * rx;
    case 1:
        return ry * rz * rx;
    case 2:
        return rz * rx * ry;
    case 3:
        return rx * rz * ry;
    case 4:
        return ry * rx * rz;
    case 5:
        return rx * ry * rz;
    default:
        return Quaternion();
    }
}

Quaternion shortestArcRotation(Vector3 from, Vector3 to)
{
    from.normalize();
    to.normalize();
    const float d = from.dot(to);
    if (d >= 1.f)
        return Quaternion();
    // Opposite directions leave the arc's axis undefined, so a perpendicular one is built by
    // dropping the smaller of x and z, which keeps n from having zero length. For (1, 0, 0) it is
    // (0, 1, 0), and w = 0 makes a half turn.
    if (d <= -1.f) {
        Vector3 n = std::fabs(from.x) <= std::fabs(from.z) ? Vector3(0, -from.z, from.y) : Vector3(-from.y, from.x, 0);
        n.normalize();
        return {0.0, n.x, n.y, n.z};
    }
    Quaternion q(from, to);
    q.normalize();
    return q;
}

Vector3 latLongPixelToDirection(PixelPosition p, float w, float h)
{
    const float pi = static_cast<float>(kPi);
    // The added 1 measures from pixel centres: with w = 400, x = 0 gives -399/400 pi, half a pixel
    // inside the seam.
    const float lon = (2.f * p.x + 1.f - w) * pi / w;
    const float lat = (2.f * p.y + 1.f - h) * pi / (2.f * h);
    return {std::cos(lat) * std::sin(lon), std::sin(lat), -std::cos(lat) * std::cos(lon)};
}

PixelPosition directionToLatLongPixel(Vector3 d, float w, float h)
{
    const float pi = static_cast<float>(kPi);
    d.normalize();
    // asin of a rounded unit component can see 1 + eps.
    const float dy = std::fmax(-1.f, std::fmin(1.f, d.y));
    PixelPosition p;
    p.x = ((std::atan2(d.x, -d.z) / pi + 1.f) * w - 1.f) / 2.f;
    p.y = ((std::asin(dy) * 2.f / pi + 1.f) * h - 1.f) / 2.f;
    return p;
}

Quaternion latLongDragRotation(PixelPosition from, PixelPosition to, float w, float h)
{
    const double lonFrom = from.x * 2.0 * kPi / w - (w - 1.0) * kPi / w;
    const double lonTo = to.x * 2.0 * kPi / w - (w - 1.0) * kPi / w;
    const double dLat = (to.y - from.y) * kPi / h;
    // Brings the start to longitude 0, where a turn about X changes latitude alone, then swings it
    // out to the target longitude. Longitude grows towards +x, which is a negative turn about Y,
    // hence the signs.
    return qy(-lonTo) * qx(dLat) * qy(lonFrom);
}

} // namespace Research
} // namespace Quennel
