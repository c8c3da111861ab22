#pragma once
// Small float vectors and square matrices: sample transforms of the image layer, Jacobians
// and 3-D rotations. Matrices are stored column by column (element (r, c) of an n x n
// matrix is m[c * n + r]); vectors are columns. A x B applies A first: (A x B) x v equals
// B x (A x v), and the transform builders add their step after the transform held.
// Determinants and inverses of 3 x 3 and 4 x 4 matrices are computed in double.
#include <iosfwd>

struct QnVector2 {
    float x = 0.0f, y = 0.0f;
    QnVector2() = default;
    QnVector2(float x_, float y_) : x(x_), y(y_) {}
};

struct QnVector3 {
    float x = 0.0f, y = 0.0f, z = 0.0f;
    QnVector3() = default;
    QnVector3(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}
};

struct QnVector4 {
    float x = 0.0f, y = 0.0f, z = 0.0f, w = 0.0f;
    QnVector4() = default;
    QnVector4(float x_, float y_, float z_, float w_) : x(x_), y(y_), z(z_), w(w_) {}
};

// Element-wise and product operations shared by the square sizes.
template <class M, int N> struct QnSquareMatrix {
    float m[N * N];

    float& operator()(int r, int c) { return m[c * N + r]; }
    float operator()(int r, int c) const { return m[c * N + r]; }

    M operator+(const M& o) const
    {
        M r = self();
        for (int i = 0; i < N * N; ++i)
            r.m[i] += o.m[i];
        return r;
    }
    M operator-(const M& o) const
    {
        M r = self();
        for (int i = 0; i < N * N; ++i)
            r.m[i] -= o.m[i];
        return r;
    }
    M& operator+=(const M& o) { return self() = self() + o; }
    M& operator-=(const M& o) { return self() = self() - o; }
    M operator*(const M& o) const
    {
        M r = self();
        for (int i = 0; i < N; ++i)
            for (int j = 0; j < N; ++j) {
                float s = 0.0f;
                for (int k = 0; k < N; ++k)
                    s += m[i * N + k] * o.m[k * N + j];
                r.m[i * N + j] = s;
            }
        return r;
    }
    M& operator*=(const M& o) { return self() = self() * o; }
    M operator/(const M& o) const { return self() * o.inverse(); }
    M& operator/=(const M& o) { return self() = self() / o; }
    bool operator==(const M& o) const
    {
        for (int i = 0; i < N * N; ++i)
            if (!(m[i] == o.m[i]))
                return false;
        return true;
    }
    bool operator!=(const M& o) const { return !(*this == o); }
    M transposed() const
    {
        M r = self();
        for (int c = 0; c < N; ++c)
            for (int q = 0; q < N; ++q)
                r.m[c * N + q] = m[q * N + c];
        return r;
    }
    void transpose() { self() = transposed(); }
    void invert() { self() = self().inverse(); }

private:
    const M& self() const { return static_cast<const M&>(*this); }
    M& self() { return static_cast<M&>(*this); }
};

class QnMatrix2 : public QnSquareMatrix<QnMatrix2, 2> {
public:
    using QnSquareMatrix<QnMatrix2, 2>::operator*;
    QnMatrix2() : QnMatrix2(identity()) {}
    QnMatrix2(float m0, float m1, float m2, float m3) { m[0] = m0, m[1] = m1, m[2] = m2, m[3] = m3; }
    static const QnMatrix2& identity();
    // The identity when |determinant| < 2^-50.
    QnMatrix2 inverse() const;
    QnVector2 operator*(const QnVector2& v) const;
    QnVector3 operator*(const QnVector3& v) const;
};

class QnMatrix3 : public QnSquareMatrix<QnMatrix3, 3> {
public:
    using QnSquareMatrix<QnMatrix3, 3>::operator*;
    QnMatrix3() : QnMatrix3(identity()) {}
    QnMatrix3(float m0, float m1, float m2, float m3, float m4, float m5, float m6, float m7, float m8);
    static const QnMatrix3& identity();
    double determinant() const;
    QnMatrix3 adjugate() const;
    QnMatrix3 inverse() const;
    QnMatrix3 orthonormalised() const;
    void orthonormalise() { *this = orthonormalised(); }

    QnVector2 operator*(const QnVector2& v) const;
    QnVector3 operator*(const QnVector3& v) const;
    QnVector4 operator*(const QnVector4& v) const;
    QnVector2 transformDirection(const QnVector2& v) const;

    // 2-D transform building, each step after the transform held.
    QnMatrix3& scale(float sx, float sy);
    QnMatrix3& translate(float tx, float ty);
    QnMatrix3& rotate(float angle);
    QnMatrix3& normaliseTo(float x0, float y0, float x1, float y1);
    // The projective map taking source corner k to destination corner k (corners in the
    // order (0,0), (1,0), (0,1), (1,1) of the unit square they stand for).
    static QnMatrix3 quadToQuad(const QnVector2 destination[4], const QnVector2 source[4]);
};

class QnMatrix4 : public QnSquareMatrix<QnMatrix4, 4> {
public:
    using QnSquareMatrix<QnMatrix4, 4>::operator*;
    QnMatrix4() : QnMatrix4(identity()) {}
    QnMatrix4(float m0, float m1, float m2, float m3, float m4, float m5, float m6, float m7, float m8, float m9,
              float m10, float m11, float m12, float m13, float m14, float m15);
    explicit QnMatrix4(const QnMatrix3& a);
    static const QnMatrix4& identity();
    double determinant() const;
    QnMatrix4 adjugate() const;
    QnMatrix4 inverse() const;
    QnMatrix4 orthonormalised() const;
    void orthonormalise() { *this = orthonormalised(); }

    QnVector2 operator*(const QnVector2& v) const;
    QnVector3 operator*(const QnVector3& v) const;
    QnVector4 operator*(const QnVector4& v) const;
    QnVector3 transformDirection(const QnVector3& v) const;

    QnMatrix4& scale(float sx, float sy, float sz);
    QnMatrix4& translate(float tx, float ty, float tz);
    QnMatrix4& rotateX(float angle);
    QnMatrix4& rotateY(float angle);
    QnMatrix4& rotateZ(float angle);
    QnMatrix4& perspective(float d);
    // Turns the normalised direction into (0, 0, -1).
    static QnMatrix4 rotationTowards(const QnVector3& direction);
    static QnMatrix4 lookAt(const QnVector3& eye, const QnVector3& target, float roll);
    // Four lines to standard output.
    void print() const;
};

struct QnMatrix2x3 {
    float m[6] = {0, 0, 0, 0, 0, 0};
};

// v x M products.
QnVector2 operator*(const QnVector2& v, const QnMatrix2& a);
QnVector3 operator*(const QnVector3& v, const QnMatrix2& a);
QnVector2 operator*(const QnVector2& v, const QnMatrix3& a);
QnVector3 operator*(const QnVector3& v, const QnMatrix3& a);
QnVector4 operator*(const QnVector4& v, const QnMatrix3& a);
QnVector2 operator*(const QnVector2& v, const QnMatrix4& a);
QnVector3 operator*(const QnVector3& v, const QnMatrix4& a);
QnVector4 operator*(const QnVector4& v, const QnMatrix4& a);

std::ostream& operator<<(std::ostream& os, const QnVector2& v);
std::ostream& operator<<(std::ostream& os, const QnVector3& v);
std::ostream& operator<<(std::ostream& os, const QnVector4& v);
std::ostream& operator<<(std::ostream& os, const QnMatrix2& a);
std::ostream& operator<<(std::ostream& os, const QnMatrix2x3& a);
std::ostream& operator<<(std::ostream& os, const QnMatrix3& a);
std::istream& operator>>(std::istream& is, QnVector2& v);
std::istream& operator>>(std::istream& is, QnVector3& v);
std::istream& operator>>(std::istream& is, QnMatrix2& a);
std::istream& operator>>(std::istream& is, QnMatrix2x3& a);
