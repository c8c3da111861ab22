#pragma once
// Single-precision 4x4 matrix.
//
// Conventions (shared by Vector3, Vector4 and Quaternion):
// - Column vectors: a point p maps to M * (p, 1). A product A * B applied to
//   a vector applies B first.
// - Storage is column-major: array()[col * 4 + row]; elements 12, 13, 14 are
//   the translation. operator()(row, col) reads as on paper.
// - Right-handed rotations by radians: Rx(a) = [[1,0,0],[0,c,-s],[0,s,c]],
//   Ry(a) = [[c,0,s],[0,1,0],[-s,0,c]], Rz(a) = [[c,-s,0],[s,c,0],[0,0,1]].
// - translate, rotateX/Y/Z, rotate and scale post-multiply: M = M * T. So
//   identity.translate(t).rotateY(y).rotateX(x).rotateZ(z) is T * Ry * Rx * Rz,
//   which turns a vector about Z first, then X, then Y, then moves it.
// - Euler orders (getRotations): the first letter is the axis applied first.
//     0 "XYZ" M = Rz Ry Rx    1 "XZY" M = Ry Rz Rx    2 "YXZ" M = Rz Rx Ry
//     3 "YZX" M = Rx Rz Ry    4 "ZXY" M = Ry Rx Rz    5 "ZYX" M = Rx Ry Rz
//   The middle angle lies in [-pi/2, pi/2]; at +-pi/2 (gimbal lock) the
//   first-applied angle is 0 and the last one carries the whole turn.
#include <Norv/Image/Vector3.h>
#include <Norv/Image/Vector4.h>

namespace Norv {
namespace Image {

class Matrix4 {
public:
    // The identity.
    Matrix4() { makeIdentity(); }
    // Sixteen elements written row by row, as the matrix reads on paper.
    Matrix4(float a00, float a01, float a02, float a03, float a10, float a11, float a12, float a13, float a20,
            float a21, float a22, float a23, float a30, float a31, float a32, float a33);
    static Matrix4 identity() { return Matrix4(); }
    static Matrix4 fromColumnMajor(const float* sixteen);

    void makeIdentity();
    bool isIdentity() const;

    float& operator()(int row, int col) { return m_[col * 4 + row]; }
    float operator()(int row, int col) const { return m_[col * 4 + row]; }
    float* array() { return m_; }
    const float* array() const { return m_; }
    Vector4 column(int col) const;
    Vector4 row(int r) const;

    Matrix4 operator*(const Matrix4& b) const;
    Matrix4& operator*=(const Matrix4& b) { return *this = *this * b; }
    bool operator==(const Matrix4& b) const;
    bool operator!=(const Matrix4& b) const { return !(*this == b); }

    // Post-multiplying builders (see above).
    void translate(float x, float y, float z);
    void translate(const Vector3& t) { translate(t.x, t.y, t.z); }
    void rotateX(float radians);
    void rotateY(float radians);
    void rotateZ(float radians);
    void rotate(float radians, const Vector3& axis); // axis need not be unit
    void scale(float x, float y, float z);
    void scale(float s) { scale(s, s, s); }
    // Lengths of the three axis columns.
    Vector3 scale() const;

    Vector3 translation() const { return {m_[12], m_[13], m_[14]}; }
    void setTranslation(const Vector3& t);

    // Keeps the rotation: translation and perspective row cleared, the three
    // axis columns scaled to unit length (a zero column stays zero).
    void rotationOnly();
    void transpose();
    [[nodiscard]] Matrix4 transposed() const;
    // Computed in double precision. A singular matrix gives the identity and
    // sets *ok false.
    [[nodiscard]] Matrix4 inverse(bool* ok = nullptr) const;
    // Every element is a finite number.
    bool finite() const;
    double determinant() const;

    // M * (p, 1) without division by w.
    Vector3 transform(const Vector3& p) const;
    Vector4 transform(const Vector4& v) const;
    // M * (p, 1) divided by its w (unless w is exactly 0).
    Vector3 project(const Vector3& p) const { return transform(Vector4(p, 1)).divw(); }
    // The upper 3x3 only: directions, no translation.
    Vector3 vtransform(const Vector3& d) const;

    // Euler angles (radians) about X, Y and Z for the order codes above. The
    // axis columns are normalised first, so a scaled matrix decomposes like
    // its rotation. An unknown order gives zeros.
    void getRotations(int order, float& rx, float& ry, float& rz) const;
    void getRotations(int order, double& rx, double& ry, double& rz) const;
    // getRotations(4, ...): M = Ry Rx Rz.
    void rotationsZXY(float& rx, float& ry, float& rz) const { getRotations(4, rx, ry, rz); }
    void rotationsZXY(double& rx, double& ry, double& rz) const { getRotations(4, rx, ry, rz); }

private:
    float m_[16];
};

inline Vector3 operator*(const Matrix4& m, const Vector3& p) { return m.transform(p); }
inline Vector4 operator*(const Matrix4& m, const Vector4& v) { return m.transform(v); }

} // namespace Image
} // namespace Norv
