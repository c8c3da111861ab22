#pragma once

// Rotations of the sphere seen through a lat-long image. Directions have y
// up; longitude 0 looks along -z and grows towards +x; rows count upward, so
// latitude grows with y. Quaternions are Hamilton products (p * q turns by q
// first).

#include <Norv/Image/Quaternion.h>
#include <Norv/Image/Vector3.h>

namespace Quennel {
namespace Research {

struct PixelPosition {
    float x = 0.f, y = 0.f;
};

// Turns about X, Y and Z (radians). Orders 0..5 are "XYZ", "XZY", "YXZ",
// "YZX", "ZXY", "ZYX", the first letter applied first; others: identity.
Norv::Image::Quaternion quaternionFromEulerAngles(int order, float x, float y, float z);

// The unit turn taking direction `from` onto `to`.
Norv::Image::Quaternion shortestArcRotation(Norv::Image::Vector3 from, Norv::Image::Vector3 to);

// Direction seen by the centre of pixel (x, y) of a w x h lat-long image.
Norv::Image::Vector3 latLongPixelToDirection(PixelPosition p, float w, float h);
// Its inverse (the direction need not be unit length).
PixelPosition directionToLatLongPixel(Norv::Image::Vector3 d, float w, float h);

// The turn carrying the direction of `from` onto that of `to` without
// rolling the horizon.
Norv::Image::Quaternion latLongDragRotation(PixelPosition from, PixelPosition to, float w, float h);

// (cos a/2, sin a/2 axis) for a unit axis.
Norv::Image::Quaternion axisRotation(double radians, double ax, double ay, double az);

} // namespace Research
} // namespace Quennel
