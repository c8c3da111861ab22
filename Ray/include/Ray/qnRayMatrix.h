#pragma once

// 4x4 float matrix, row-major: m[r][c]; points are column vectors (M * p) and an affine
// matrix keeps its translation in the last column. Rows are 16-byte aligned so that
// products, sums and the inverse work on whole rows as SIMD values.

#include <Ray/qnRayVector.h>

namespace Quennel {
namespace Ray {

class alignas(16) Matrix44f {
public:
    float m[4][4];

    // Identity.
    Matrix44f();
    Matrix44f(float m00, float m01, float m02, float m03, float m10, float m11, float m12, float m13, float m20,
              float m21, float m22, float m23, float m30, float m31, float m32, float m33);

    static const Matrix44f& identity();
    static const Matrix44f& zero();
    static Matrix44f translation(const Vec3f& t);
    static Matrix44f scaling(const Vec3f& s);
    static Matrix44f rotationX(float a);
    static Matrix44f rotationY(float a);
    static Matrix44f rotationZ(float a);
    static Matrix44f rotation(const Vec3f& axis, float a);
    // rotationX(angles.x) * rotationY(angles.y) * rotationZ(angles.z).
    static Matrix44f rotation(const Vec3f& angles);
    static Matrix44f perspective(float s, float n, float f);
    static Matrix44f orthographic(float s, float n, float f);

    Matrix44f& operator*=(const Matrix44f& b);
    Matrix44f operator+(const Matrix44f& b) const;
    Matrix44f operator-(const Matrix44f& b) const;
    Matrix44f& operator+=(const Matrix44f& b);
    Matrix44f& operator-=(const Matrix44f& b);
    Matrix44f operator*(float s) const;
    Matrix44f& operator*=(float s);
    bool operator==(const Matrix44f& b) const;
    bool operator!=(const Matrix44f& b) const { return !(*this == b); }

    // this = this * translation(t) and this = this * scaling(s), in place.
    void translate(const Vec3f& t);
    void scale(const Vec3f& s);
    void transpose();
    Vec4f diagonal() const;
    float determinant() const;
    // Adjugate times 1/det for a determinant the caller found non-zero.
    Matrix44f inverse(float det) const;
    // Cramer's rule with a refined approximate reciprocal of the determinant; no
    // singularity test, a singular matrix gives non-finite elements.
    Matrix44f inverse() const;
    // Copy with every diagonal element equal to 0 replaced by 2^-23.
    Matrix44f regularized() const;
    // Polar decomposition of an affine matrix: translation, rotation, scale and shear.
    void decompose(Vec3f& T, Matrix44f& R, Matrix44f& S) const;

    Vec3f transformPoint(const Vec3f& p) const;
    Vec3f transformVector(const Vec3f& v) const;
};

Matrix44f operator*(const Matrix44f& a, const Matrix44f& b);

// 0 for |v| <= 2^-23, v otherwise.
float snapToZero(float v);

} // namespace Ray
} // namespace Quennel
