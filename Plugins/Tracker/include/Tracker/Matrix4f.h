// 4 x 4 float matrix and unit quaternion of the tracker's geometry library.
// Row vectors: p maps to (p, 1) * M, the translation in row 3, w from column
// 3; in A * B, A acts first.
#pragma once

#include <Tracker/Geometry.h>

#include <cstdio>

namespace Quennel {
namespace TrackerGeometry {

class Quatf;
class Line3f;

class Matrix4f {
public:
    Matrix4f() { setIdentity(); }
    Matrix4f(float a00, float a01, float a02, float a03, float a10, float a11, float a12, float a13, float a20,
             float a21, float a22, float a23, float a30, float a31, float a32, float a33);

    float* operator[](int r) { return m[r]; }
    const float* operator[](int r) const { return m[r]; }

    void assign(const Matrix4f& other) { *this = other; }
    void copyTo(Matrix4f& other) const { other = *this; }
    void setIdentity();
    static Matrix4f identity() { return Matrix4f(); }
    bool isIdentity() const;
    bool isAffine() const { return m[0][3] == 0 && m[1][3] == 0 && m[2][3] == 0 && m[3][3] == 1; }
    void setRotation(const Quatf& q);
    void setScaling(float s);
    void setScaling(const Vec3f& s);
    void setTranslation(const Vec3f& t);
    // M = T(-c) R(so)^-1 S(s) R(so) R(r) T(c) T(t).
    void compose(const Vec3f& translation, const Quatf& rotation, const Vec3f& scale, const Quatf& scaleOrientation,
                 const Vec3f& center);
    // The inverse of compose about the same centre. False when the upper 3 x 3
    // is singular: then rotation and orientation are the identity and the
    // scale (1, 1, 1); the translation is written either way.
    bool decompose(Vec3f& translation, Quatf& rotation, Vec3f& scale, Quatf& scaleOrientation,
                   const Vec3f& center) const;
    // M = R S R^T U T; false (R, S, U unset) when the 3 x 3 is singular.
    bool factorize(Matrix4f& r, Vec3f& s, Matrix4f& u, Vec3f& t, Matrix4f& proj) const;
    Matrix4f transposed() const;

    void preMultiply(const Matrix4f& a);  // this = a * this
    void postMultiply(const Matrix4f& b); // this = this * b
    bool operator==(const Matrix4f& o) const;
    bool operator!=(const Matrix4f& o) const { return !(*this == o); }
    bool equals(const Matrix4f& o, float tolerance) const;

    float determinant3(int r1, int r2, int r3, int c1, int c2, int c3) const;
    float determinant() const;
    Matrix4f inverse() const;
    bool affineInverse(Matrix4f& result) const;
    // Crout LU with implicit row scaling and partial pivoting, in place.
    void luDecompose(int index[4], float& parity);
    void luBackSubstitute(const int index[4], float b[4]) const;
    // Eigenvalues and eigenvectors (columns) of the symmetric upper 3 x 3.
    void jacobiEigen3(float eigenvalues[3], Matrix4f& eigenvectors, int& rotations) const;

    void transformPoint(const Vec3f& p, Vec3f& result) const;
    void transformPointColumn(const Vec3f& p, Vec3f& result) const;
    void transformDirection(const Vec3f& d, Vec3f& result) const;
    void transformVec4(const Vec4f& v, Vec4f& result) const;
    void transformVec4Column(const Vec4f& v, Vec4f& result) const;
    void transformLine(const Line3f& in, Line3f& out) const;
    void print(std::FILE* out) const;

    float m[4][4];
};

Matrix4f operator*(const Matrix4f& a, const Matrix4f& b);

class Quatf {
public:
    Quatf() = default;
    Quatf(float x_, float y_, float z_, float w_) { setComponents(x_, y_, z_, w_); }
    Quatf(const Vec3f& axis, float radians) { setAxisAngle(axis, radians); }

    void setComponents(float x_, float y_, float z_, float w_);
    void setComponents(const float q[4]) { setComponents(q[0], q[1], q[2], q[3]); }
    void getComponents(float& x_, float& y_, float& z_, float& w_) const;
    void setAxisAngle(const Vec3f& axis, float radians);
    void toAxisAngle(Vec3f& axis, float& radians) const;
    void toMatrix(Matrix4f& result) const;
    void setFromMatrix(const Matrix4f& m);
    void setFromTo(const Vec3f& from, const Vec3f& to);
    Quatf& operator*=(const Quatf& q);
    Quatf invert() const;
    void normalize();
    float normSquared() const { return x * x + y * y + z * z + w * w; }
    void rotate(const Vec3f& v, Vec3f& result) const;
    void scaleAngle(float s);
    static Quatf slerp(const Quatf& q0, const Quatf& q1, float t);
    static Quatf identity() { return Quatf(); }
    bool operator==(const Quatf& q) const { return x == q.x && y == q.y && z == q.z && w == q.w; }
    bool operator!=(const Quatf& q) const { return !(*this == q); }
    // Squared distance of the components against the tolerance.
    bool equals(const Quatf& q, float tolerance) const;

    float x = 0, y = 0, z = 0, w = 1;
};

// The rotation by a, then by b (the Hamilton product b (x) a), normalised.
Quatf operator*(const Quatf& a, const Quatf& b);

} // namespace TrackerGeometry
} // namespace Quennel
