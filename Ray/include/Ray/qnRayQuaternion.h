#pragma once

// Rotation quaternion, scalar part first. q and -q are the same rotation.

#include <Ray/qnRayMatrix.h>

namespace Quennel {
namespace Ray {

struct Quatf {
    float w = 1.0f, x = 0.0f, y = 0.0f, z = 0.0f;

    Quatf() = default;
    Quatf(float w_, float x_, float y_, float z_) : w(w_), x(x_), y(y_), z(z_) {}

    static Quatf fromMatrix(const Matrix44f& m);
    // The rotation matrix of the quaternion as it is (not normalised first).
    Matrix44f toMatrix() const;
    Quatf log() const;
    Quatf exp() const;
    Quatf conjugate() const { return {w, -x, -y, -z}; }
    float dot(const Quatf& b) const { return w * b.w + x * b.x + y * b.y + z * b.z; }
    float length() const;

    Quatf operator*(const Quatf& b) const;
    Quatf operator+(const Quatf& b) const { return {w + b.w, x + b.x, y + b.y, z + b.z}; }
    Quatf operator-(const Quatf& b) const { return {w - b.w, x - b.x, y - b.y, z - b.z}; }
    Quatf operator-() const { return {-w, -x, -y, -z}; }
    Quatf operator*(float s) const { return {w * s, x * s, y * s, z * s}; }
    Quatf operator/(float s) const { return {w / s, x / s, y / s, z / s}; }
    bool operator==(const Quatf& b) const { return w == b.w && x == b.x && y == b.y && z == b.z; }
    bool operator!=(const Quatf& b) const { return !(*this == b); }
};

// Spherical interpolation along the short arc; normalised lerp for nearly equal a and b.
Quatf slerp(const Quatf& a, const Quatf& b, float t);

} // namespace Ray
} // namespace Quennel
