/*
 * Adds a fourth component to the 3-vector, treated like the others by arithmetic, comparison and
 * dot; xyz drops it, and divw divides by it to return to three dimensions.
 */
#pragma once
// Single-precision homogeneous 4-vector (x, y, z, w).
#include <Norv/Image/Vector3.h>

namespace Norv {
namespace Image {

class Vector4 {
public:
    float x = 0, y = 0, z = 0, w = 0;

    Vector4() = default;
    Vector4(float x_, float y_, float z_, float w_) : x(x_), y(y_), z(z_), w(w_) {}
    Vector4(const Vector3& v, float w_) : x(v.x), y(v.y), z(v.z), w(w_) {}

    // Any index other than 0, 1 or 2 gives w, unchecked.
    float& operator[](int i) { return i == 0 ? x : (i == 1 ? y : (i == 2 ? z : w)); }
    float operator[](int i) const { return i == 0 ? x : (i == 1 ? y : (i == 2 ? z : w)); }

    Vector4 operator+(const Vector4& v) const { return {x + v.x, y + v.y, z + v.z, w + v.w}; }
    Vector4 operator-(const Vector4& v) const { return {x - v.x, y - v.y, z - v.z, w - v.w}; }
    Vector4 operator*(float s) const { return {x * s, y * s, z * s, w * s}; }
    bool operator==(const Vector4& v) const { return x == v.x && y == v.y && z == v.z && w == v.w; }
    bool operator!=(const Vector4& v) const { return !(*this == v); }

    float dot(const Vector4& v) const { return x * v.x + y * v.y + z * v.z + w * v.w; }
    Vector3 xyz() const { return {x, y, z}; }
    // (x, y, z) / w; unchanged when w is exactly 0 (a direction).
    Vector3 divw() const { return w == 0 ? xyz() : Vector3(x / w, y / w, z / w); }
};

} // namespace Image
} // namespace Norv
