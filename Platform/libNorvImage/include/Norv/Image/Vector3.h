/*
 * Holds three floats by value with component-wise arithmetic, products and lengths. Binary
 * operators return new vectors, while the compound ones and normalize change the vector in place.
 * Length, distance and normalisation all rest on dot, so a change there reaches them too.
 */
#pragma once
// Single-precision 3-vector. The conventions shared with Matrix4 and
// Quaternion are described in Matrix4.h.
#include <cmath>

namespace Norv {
namespace Image {

class Vector3 {
public:
    float x = 0, y = 0, z = 0;

    Vector3() = default;
    Vector3(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}

    // Any index other than 0 or 1 gives z; there is no range check.
    float& operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }
    float operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }

    Vector3 operator+(const Vector3& v) const { return {x + v.x, y + v.y, z + v.z}; }
    Vector3 operator-(const Vector3& v) const { return {x - v.x, y - v.y, z - v.z}; }
    Vector3 operator-() const { return {-x, -y, -z}; }
    Vector3 operator*(float s) const { return {x * s, y * s, z * s}; }
    Vector3 operator/(float s) const { return {x / s, y / s, z / s}; }
    Vector3& operator+=(const Vector3& v)
    {
        x += v.x;
        y += v.y;
        z += v.z;
        return *this;
    }
    Vector3& operator-=(const Vector3& v)
    {
        x -= v.x;
        y -= v.y;
        z -= v.z;
        return *this;
    }
    Vector3& operator*=(float s)
    {
        x *= s;
        y *= s;
        z *= s;
        return *this;
    }
    // s is a copy, so v /= v.x divides all three by the old x: (2, 4, 6) becomes (1, 2, 3).
    Vector3& operator/=(float s)
    {
        x /= s;
        y /= s;
        z /= s;
        return *this;
    }
    bool operator==(const Vector3& v) const { return x == v.x && y == v.y && z == v.z; }
    bool operator!=(const Vector3& v) const { return !(*this == v); }

    float dot(const Vector3& v) const { return x * v.x + y * v.y + z * v.z; }
    // Order matters: (1, 0, 0) cross (0, 1, 0) is (0, 0, 1), and swapping the operands negates it.
    Vector3 cross(const Vector3& v) const { return {y * v.z - z * v.y, z * v.x - x * v.z, x * v.y - y * v.x}; }
    float lengthSquared() const { return dot(*this); }
    float length() const { return std::sqrt(lengthSquared()); }
    float distance(const Vector3& v) const { return (*this - v).length(); }

    // Scales to unit length in place and returns the former length; a zero
    // vector stays zero.
    float normalize()
    {
        const float len = length();
        // Also false for a NaN length, which leaves the components as they were. (3, 0, 4) returns
        // 5 and becomes (0.6, 0, 0.8).
        if (len > 0)
            *this /= len;
        return len;
    }
    Vector3 normalized() const
    {
        Vector3 v = *this;
        v.normalize();
        return v;
    }
};

inline Vector3 operator*(float s, const Vector3& v) { return v * s; }

} // namespace Image
} // namespace Norv
