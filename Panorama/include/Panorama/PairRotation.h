#pragma once

// Rotations that place a camera pair in its own frame. Single precision;
// angles are (x, y, z) in degrees building R = Ry(y) Rx(x) Rz(z), whose
// viewing direction is R (0, 0, -1).

#include <vnl/vnl_matrix_fixed.h>
#include <vnl/vnl_vector_fixed.h>

namespace Qir {
namespace ImageStitcher {

using Vector3f = vnl_vector_fixed<float, 3>;
using Matrix3f = vnl_matrix_fixed<float, 3, 3>;

// The rotation turning direction a onto direction b (a half turn about a
// perpendicular axis for opposite directions).
Matrix3f rotationBetween(const Vector3f& a, const Vector3f& b);

// The rotation that turns the normal of the plane of both viewing
// directions onto x (or y when yAxis is set) and their mean onto (0, 0, -1).
Vector3f pairFrameAngles(const Vector3f& anglesA, const Vector3f& anglesB, bool yAxis);
Vector3f pairFrameAnglesFromDirections(const Vector3f& directionA, const Vector3f& directionB, bool yAxis);

Matrix3f rotationFromAngles(const Vector3f& angles);
// At x = +-90 degrees (gimbal lock) y is 0 and z takes the whole turn.
Vector3f anglesFromRotation(const Matrix3f& r);
// [v]x, so that [v]x w = v x w.
Matrix3f crossProductMatrix(const Vector3f& v);

} // namespace ImageStitcher
} // namespace Qir
