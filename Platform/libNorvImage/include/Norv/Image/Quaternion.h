#pragma once
// Rotation quaternion (w, x, y, z) in double precision, w the scalar part.
//
// Conventions (see Matrix4.h): the Hamilton product a * b applied to a vector
// turns it by b first; matrix() is the column-vector rotation matrix,
// v' = matrix() * v; (cos a/2, sin a/2 * axis) turns by a about the axis,
// right-handed, and its matrix equals Matrix4().rotate(a, axis).
#include <Norv/Image/Matrix4.h>
#include <Norv/Image/Vector3.h>

namespace Norv {
namespace Image {

class Quaternion {
public:
    double w = 1, x = 0, y = 0, z = 0;

    Quaternion() = default; // identity
    Quaternion(double w_, double x_, double y_, double z_) : w(w_), x(x_), y(y_), z(z_) {}
    // Inverse of matrix(): the rotation of m's upper 3x3 (axis columns
    // normalised first), with w >= 0; the identity when an axis is zero.
    explicit Quaternion(const Matrix4& m);
    // The shortest turn taking direction a onto direction b (about a x b by
    // the angle between them); a half turn about an axis perpendicular to a
    // when they are opposite; the identity when either is zero.
    Quaternion(const Vector3& a, const Vector3& b);

    static Quaternion fromAxisAngle(double radians, const Vector3& axis);

    Quaternion operator*(const Quaternion& b) const;
    Quaternion& operator*=(const Quaternion& b) { return *this = *this * b; }
    bool operator==(const Quaternion& b) const { return w == b.w && x == b.x && y == b.y && z == b.z; }
    bool operator!=(const Quaternion& b) const { return !(*this == b); }

    double dot(const Quaternion& b) const { return w * b.w + x * b.x + y * b.y + z * b.z; }
    double norm() const; // length
    Quaternion conjugate() const { return {w, -x, -y, -z}; }
    // conjugate / |q|^2; the zero quaternion stays zero.
    Quaternion inverse() const;
    // Scales to unit length in place; the zero quaternion becomes the identity.
    Quaternion& normalize();

    // The rotation matrix in single precision. A non-unit quaternion gives the
    // matrix of its normalised form.
    Matrix4 matrix() const;
    Matrix4 matrix2() const { return matrix(); }

    // Turns a vector (double precision, then rounded).
    Vector3 rotate(const Vector3& v) const;

    // Spherical interpolation along the shorter arc: t = 0 gives a, t = 1 gives
    // b (or -b when a . b < 0); nearly equal inputs interpolate linearly.
    static Quaternion slerp(const Quaternion& a, const Quaternion& b, double t);
};

inline Quaternion slerp(const Quaternion& a, const Quaternion& b, double t) { return Quaternion::slerp(a, b, t); }

} // namespace Image
} // namespace Norv
