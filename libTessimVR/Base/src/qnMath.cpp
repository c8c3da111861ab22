/*
 * Implements 2x2, 3x3 and 4x4 float matrices with their vector products, transform builders and
 * text forms. Storage is column by column: element (r, c) of an N x N matrix is m[c * N + r]. The
 * larger matrices compute determinants, adjugates and inverses in double through shared templates
 * and narrow the results to float. Builders such as translate() and rotate() change the matrix in
 * place by row operations, so with the vector on the right each new step acts after those already
 * present, and their order matters.
 */
#include <libTessimVR/Base/qnMath.h>

#include <cmath>
#include <iostream>
#include "Base/qnAngles.h"
#include <libTessimVR/Base/qnDiagnostics.h>

namespace {

const double kSingularLimit = 8.881784197001252e-16; // 2^-50

// Determinant of the n x n column-major double matrix a, by cofactors along the first row.
double det(const double* a, int n)
{
    if (n == 1)
        return a[0];
    if (n == 2)
        return a[0] * a[3] - a[2] * a[1];
    double sum = 0.0;
    // Sixteen slots are more than enough: the largest minor needed here, 3x3 from a 4x4 matrix,
    // takes nine.
    double minor[16];
    for (int c = 0; c < n; ++c) {
        int k = 0;
        for (int cc = 0; cc < n; ++cc) {
            if (cc == c)
                continue;
            for (int r = 1; r < n; ++r)
                minor[k++] = a[cc * n + r];
        }
        // a[c * n] is the first-row element of column c; the minor leaves out that row and column,
        // and the sign alternates from plus.
        const double term = a[c * n] * det(minor, n - 1);
        sum += (c % 2 == 0) ? term : -term;
    }
    return sum;
}

// Adjugate (transposed cofactors) of a column-major n x n matrix.
void adjugate(const double* a, int n, double* out)
{
    double minor[16];
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) {
            int k = 0;
            for (int cc = 0; cc < n; ++cc) {
                if (cc == c)
                    continue;
                for (int rr = 0; rr < n; ++rr)
                    if (rr != r)
                        minor[k++] = a[cc * n + rr];
            }
            // The sign follows a checkerboard that starts with plus at (0, 0). Storing row r's
            // cofactors as column r performs the transpose.
            const double cof = det(minor, n - 1) * (((r + c) % 2 == 0) ? 1.0 : -1.0);
            out[r * n + c] = cof; // element (c, r) of the adjugate
        }
}

template <class M, int N> double determinantOf(const M& a)
{
    double d[N * N];
    for (int i = 0; i < N * N; ++i)
        d[i] = a.m[i];
    return det(d, N);
}

template <class M, int N> M adjugateOf(const M& a)
{
    double d[N * N], adj[N * N];
    for (int i = 0; i < N * N; ++i)
        d[i] = a.m[i];
    adjugate(d, N, adj);
    M r = a;
    for (int i = 0; i < N * N; ++i)
        r.m[i] = static_cast<float>(adj[i]);
    return r;
}

template <class M, int N> M inverseOf(const M& a)
{
    double d[N * N], adj[N * N];
    for (int i = 0; i < N * N; ++i)
        d[i] = a.m[i];
    const double dt = det(d, N);
    // The limit is absolute, not relative to the matrix's size. A uniform 3D scale of 1e-6 has
    // determinant 1e-18 and so yields the identity, and the caller gets no other signal of
    // failure.
    if (std::fabs(dt) < kSingularLimit)
        return M::identity();
    adjugate(d, N, adj);
    M r = a;
    for (int i = 0; i < N * N; ++i)
        r.m[i] = static_cast<float>(adj[i] / dt);
    return r;
}

// Gram-Schmidt over the columns; a zero column stays zero.
template <class M, int N> M orthonormalisedOf(const M& a)
{
    M r = a;
    for (int c = 0; c < N; ++c) {
        float v[N];
        for (int i = 0; i < N; ++i)
            v[i] = a.m[c * N + i];
        // Removes the parts along the columns already finished. The first column therefore keeps
        // its direction, and later ones are bent to fit it.
        for (int j = 0; j < c; ++j) {
            float dot = 0.0f;
            for (int i = 0; i < N; ++i)
                dot += r.m[j * N + i] * a.m[c * N + i];
            for (int i = 0; i < N; ++i)
                v[i] -= dot * r.m[j * N + i];
        }
        float len2 = 0.0f;
        for (int i = 0; i < N; ++i)
            len2 += v[i] * v[i];
        const float len = std::sqrt(len2);
        for (int i = 0; i < N; ++i)
            r.m[c * N + i] = (len != 0.0f) ? v[i] / len : 0.0f;
    }
    return r;
}

template <int N> void mulColumn(const float* m, const float* in, float* out)
{
    // The vector stands on the right as a column. in and out must not overlap, because out is
    // written while in is still being read.
    for (int r = 0; r < N; ++r) {
        float s = 0.0f;
        for (int c = 0; c < N; ++c)
            s += m[c * N + r] * in[c];
        out[r] = s;
    }
}

template <int N> void mulRow(const float* m, const float* in, float* out)
{
    // The vector stands on the left as a row, which equals multiplying by the transposed matrix. A
    // translation in the last column then does not move the point but goes into the last
    // component.
    for (int c = 0; c < N; ++c) {
        float s = 0.0f;
        for (int r = 0; r < N; ++r)
            s += in[r] * m[c * N + r];
        out[c] = s;
    }
}

// Row operations of the builders: row r of a column-major N x N matrix.
template <int N> void rowCombine(float* m, int dst, float a, int r1, float b, int r2)
{
    // Both source rows are read before the write, so dst may be the same row as r1 or r2.
    for (int c = 0; c < N; ++c)
        m[c * N + dst] = a * m[c * N + r1] + b * m[c * N + r2];
}

template <int N> void rowPair(float* m, int r0, int r1, float c00, float c01, float c10, float c11)
{
    for (int c = 0; c < N; ++c) {
        // Both old values are saved first, since the second result still needs the first row as it
        // was.
        const float a = m[c * N + r0], b = m[c * N + r1];
        m[c * N + r0] = c00 * a + c01 * b;
        m[c * N + r1] = c10 * a + c11 * b;
    }
}

// Coefficients of a projective map from the unit square: x = (a * u + b * v + x0) / (g * u + h * v
// + 1), and y likewise with d, e and y0.
struct QuadMap {
    float a, b, d, e, g, h, x0, y0;
};

// The corners are expected in the order (0, 0), (1, 0), (0, 1), (1, 1), row by row rather than
// around the outline.
QuadMap squareTo(const QnVector2 p[4])
{
    const float x0 = p[0].x, y0 = p[0].y, x1 = p[1].x, y1 = p[1].y, x2 = p[2].x, y2 = p[2].y, x3 = p[3].x, y3 = p[3].y;
    const float sx = x0 - x1 - x2 + x3, sy = y0 - y1 - y2 + y3;
    QuadMap q{};
    q.x0 = x0;
    q.y0 = y0;
    // Both sums vanish when the four points form a parallelogram. The map is then affine, and x3 -
    // x1 equals x2 - x0, so either edge gives b.
    if (sx == 0.0f && sy == 0.0f) {
        q.g = q.h = 0.0f;
        q.a = x1 - x0;
        q.b = x3 - x1;
        q.d = y1 - y0;
        q.e = y3 - y1;
    } else {
        // This is zero when p[1], p[2] and p[3] lie on one line, so the corners must not be
        // arranged that way.
        const float den = (y2 - y3) * (x1 - x3) - (x2 - x3) * (y1 - y3);
        q.g = ((y2 - y3) * sx - (x2 - x3) * sy) / den;
        q.h = ((x1 - x3) * sy - (y1 - y3) * sx) / den;
        q.a = x1 - x0 + q.g * x1;
        q.b = x2 - x0 + q.h * x2;
        q.d = y1 - y0 + q.g * y1;
        q.e = y2 - y0 + q.h * y2;
    }
    return q;
}

} // namespace

// --- QnMatrix2

const QnMatrix2& QnMatrix2::identity()
{
    static const QnMatrix2 id(1, 0, 0, 1);
    return id;
}

QnMatrix2 QnMatrix2::inverse() const
{
    const float d = m[0] * m[3] - m[1] * m[2];
    // Works in float, unlike the larger matrices, with the same limit and the same identity result
    // for a singular matrix.
    if (std::fabs(d) < static_cast<float>(kSingularLimit))
        return identity();
    const float k = 1.0f / d;
    return QnMatrix2(m[3] * k, -m[1] * k, -m[2] * k, m[0] * k);
}

QnVector2 QnMatrix2::operator*(const QnVector2& v) const { return {m[0] * v.x + m[2] * v.y, m[1] * v.x + m[3] * v.y}; }
QnVector3 QnMatrix2::operator*(const QnVector3& v) const
{
    // The matrix acts on x and y; z passes through.
    return {m[0] * v.x + m[2] * v.y, m[1] * v.x + m[3] * v.y, v.z};
}
QnVector2 operator*(const QnVector2& v, const QnMatrix2& a)
{
    return {v.x * a.m[0] + v.y * a.m[1], v.x * a.m[2] + v.y * a.m[3]};
}
QnVector3 operator*(const QnVector3& v, const QnMatrix2& a)
{
    return {v.x * a.m[0] + v.y * a.m[1], v.x * a.m[2] + v.y * a.m[3], v.z};
}

// --- QnMatrix3

QnMatrix3::QnMatrix3(float m0, float m1, float m2, float m3, float m4, float m5, float m6, float m7, float m8)
{
    const float v[9] = {m0, m1, m2, m3, m4, m5, m6, m7, m8};
    for (int i = 0; i < 9; ++i)
        m[i] = v[i];
}

const QnMatrix3& QnMatrix3::identity()
{
    static const QnMatrix3 id(1, 0, 0, 0, 1, 0, 0, 0, 1);
    return id;
}

double QnMatrix3::determinant() const { return determinantOf<QnMatrix3, 3>(*this); }
QnMatrix3 QnMatrix3::adjugate() const { return adjugateOf<QnMatrix3, 3>(*this); }
QnMatrix3 QnMatrix3::inverse() const { return inverseOf<QnMatrix3, 3>(*this); }
QnMatrix3 QnMatrix3::orthonormalised() const { return orthonormalisedOf<QnMatrix3, 3>(*this); }

QnVector2 QnMatrix3::operator*(const QnVector2& v) const
{
    // The third component 1 lets the translation column take part. The third result is dropped
    // without a division, so a perspective row has no effect here.
    const float in[3] = {v.x, v.y, 1.0f};
    float out[3];
    mulColumn<3>(m, in, out);
    return {out[0], out[1]};
}
QnVector3 QnMatrix3::operator*(const QnVector3& v) const
{
    const float in[3] = {v.x, v.y, v.z};
    float out[3];
    mulColumn<3>(m, in, out);
    return {out[0], out[1], out[2]};
}
QnVector4 QnMatrix3::operator*(const QnVector4& v) const
{
    const float in[3] = {v.x, v.y, v.z};
    float out[3];
    mulColumn<3>(m, in, out);
    // The matrix transforms the first three components and w passes through unchanged.
    return {out[0], out[1], out[2], v.w};
}
QnVector2 QnMatrix3::transformDirection(const QnVector2& v) const
{
    // Leaves out the third column, so a translation does not affect directions.
    return {m[0] * v.x + m[3] * v.y, m[1] * v.x + m[4] * v.y};
}
QnVector2 operator*(const QnVector2& v, const QnMatrix3& a)
{
    const float in[3] = {v.x, v.y, 1.0f};
    float out[3];
    mulRow<3>(a.m, in, out);
    return {out[0], out[1]};
}
QnVector3 operator*(const QnVector3& v, const QnMatrix3& a)
{
    const float in[3] = {v.x, v.y, v.z};
    float out[3];
    mulRow<3>(a.m, in, out);
    return {out[0], out[1], out[2]};
}
QnVector4 operator*(const QnVector4& v, const QnMatrix3& a)
{
    const float in[3] = {v.x, v.y, v.z};
    float out[3];
    mulRow<3>(a.m, in, out);
    return {out[0], out[1], out[2], v.w};
}

// Multiplies whole rows, so a translation already present is scaled too: translate(3, 0) followed
// by scale(2, 1) moves the origin to x = 6.
QnMatrix3& QnMatrix3::scale(float sx, float sy)
{
    for (int c = 0; c < 3; ++c) {
        m[c * 3] *= sx;
        m[c * 3 + 1] *= sy;
    }
    return *this;
}

QnMatrix3& QnMatrix3::translate(float tx, float ty)
{
    // Adds multiples of the last row rather than plain numbers, which keeps the shift correct when
    // that row is not (0, 0, 1). On the identity, m[6] becomes tx and m[7] becomes ty.
    rowCombine<3>(m, 0, 1.0f, 0, tx, 2);
    rowCombine<3>(m, 1, 1.0f, 1, ty, 2);
    return *this;
}

QnMatrix3& QnMatrix3::rotate(float angle)
{
    // The angle is in radians, and a positive one turns +x towards +y: a quarter turn takes (1, 0)
    // to (0, 1).
    const float c = std::cos(angle), s = std::sin(angle);
    rowPair<3>(m, 0, 1, c, -s, s, c);
    return *this;
}

// Maps x0 to -1 and x1 to 1, and y in the same way. For a range of 0 to 640 the factor is 2 / 640
// and the shift -1, so 320 lands on 0. Neither range may be empty, because its length is a
// divisor.
QnMatrix3& QnMatrix3::normaliseTo(float x0, float y0, float x1, float y1)
{
    rowCombine<3>(m, 0, 2.0f / (x1 - x0), 0, -(x0 + x1) / (x1 - x0), 2);
    rowCombine<3>(m, 1, 2.0f / (y1 - y0), 1, -(y0 + y1) / (y1 - y0), 2);
    return *this;
}

// Goes from the source quad back to the unit square and from there to the destination. Both quads
// need the corner order of squareTo(). For a perspective result, multiply a QnVector3 with third
// component 1 and divide by the third result, since the QnVector2 product drops it.
QnMatrix3 QnMatrix3::quadToQuad(const QnVector2 destination[4], const QnVector2 source[4])
{
    const QuadMap d = squareTo(destination), s = squareTo(source);
    // Rows (a, b, x0), (d, e, y0), (g, h, 1) stored column by column.
    const QnMatrix3 sd(d.a, d.d, d.g, d.b, d.e, d.h, d.x0, d.y0, 1.0f);
    const QnMatrix3 ss(s.a, s.d, s.g, s.b, s.e, s.h, s.x0, s.y0, 1.0f);
    // Row-reading product S_dest * S_source^-1 is, in this library's composition order,
    // the inverse applied first.
    return ss.inverse() * sd;
}

// --- QnMatrix4

QnMatrix4::QnMatrix4(float m0, float m1, float m2, float m3, float m4, float m5, float m6, float m7, float m8, float m9,
                     float m10, float m11, float m12, float m13, float m14, float m15)
{
    const float v[16] = {m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15};
    for (int i = 0; i < 16; ++i)
        m[i] = v[i];
}

// Puts the 3x3 matrix in the upper left and fills the rest from the identity. A 2D translation
// ends up in the z column, so it scales with z instead of acting as a 4x4 translation.
QnMatrix4::QnMatrix4(const QnMatrix3& a)
{
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r)
            m[c * 4 + r] = a.m[c * 3 + r];
        m[c * 4 + 3] = 0.0f;
    }
    m[12] = m[13] = m[14] = 0.0f;
    m[15] = 1.0f;
}

const QnMatrix4& QnMatrix4::identity()
{
    static const QnMatrix4 id(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
    return id;
}

double QnMatrix4::determinant() const { return determinantOf<QnMatrix4, 4>(*this); }
QnMatrix4 QnMatrix4::adjugate() const { return adjugateOf<QnMatrix4, 4>(*this); }
QnMatrix4 QnMatrix4::inverse() const { return inverseOf<QnMatrix4, 4>(*this); }
QnMatrix4 QnMatrix4::orthonormalised() const { return orthonormalisedOf<QnMatrix4, 4>(*this); }

QnVector2 QnMatrix4::operator*(const QnVector2& v) const
{
    // The point lies in the plane z = 0 with w = 1, so translation applies. The resulting z and w
    // are dropped, and no perspective division takes place.
    const float in[4] = {v.x, v.y, 0.0f, 1.0f};
    float out[4];
    mulColumn<4>(m, in, out);
    return {out[0], out[1]};
}
QnVector3 QnMatrix4::operator*(const QnVector3& v) const
{
    // Translation applies through w = 1, but the resulting w is not divided out. After
    // perspective(), use the QnVector4 product and divide by its w.
    const float in[4] = {v.x, v.y, v.z, 1.0f};
    float out[4];
    mulColumn<4>(m, in, out);
    return {out[0], out[1], out[2]};
}
QnVector4 QnMatrix4::operator*(const QnVector4& v) const
{
    const float in[4] = {v.x, v.y, v.z, v.w};
    float out[4];
    mulColumn<4>(m, in, out);
    return {out[0], out[1], out[2], out[3]};
}
QnVector3 QnMatrix4::transformDirection(const QnVector3& v) const
{
    // With w = 0 the translation column drops out, leaving rotation and scale.
    const float in[4] = {v.x, v.y, v.z, 0.0f};
    float out[4];
    mulColumn<4>(m, in, out);
    return {out[0], out[1], out[2]};
}
QnVector2 operator*(const QnVector2& v, const QnMatrix4& a)
{
    const float in[4] = {v.x, v.y, 0.0f, 1.0f};
    float out[4];
    mulRow<4>(a.m, in, out);
    return {out[0], out[1]};
}
QnVector3 operator*(const QnVector3& v, const QnMatrix4& a)
{
    const float in[4] = {v.x, v.y, v.z, 1.0f};
    float out[4];
    mulRow<4>(a.m, in, out);
    return {out[0], out[1], out[2]};
}
QnVector4 operator*(const QnVector4& v, const QnMatrix4& a)
{
    const float in[4] = {v.x, v.y, v.z, v.w};
    float out[4];
    mulRow<4>(a.m, in, out);
    return {out[0], out[1], out[2], out[3]};
}

QnMatrix4& QnMatrix4::scale(float sx, float sy, float sz)
{
    for (int c = 0; c < 4; ++c) {
        m[c * 4] *= sx;
        m[c * 4 + 1] *= sy;
        m[c * 4 + 2] *= sz;
    }
    return *this;
}

QnMatrix4& QnMatrix4::translate(float tx, float ty, float tz)
{
    // Works as in the 3x3 case, with row 3 as the homogeneous row; on the identity the offsets
    // land in m[12], m[13] and m[14].
    rowCombine<4>(m, 0, 1.0f, 0, tx, 3);
    rowCombine<4>(m, 1, 1.0f, 1, ty, 3);
    rowCombine<4>(m, 2, 1.0f, 2, tz, 3);
    return *this;
}

QnMatrix4& QnMatrix4::rotateX(float angle)
{
    const float c = std::cos(angle), s = std::sin(angle);
    // A positive angle turns +y towards +z.
    rowPair<4>(m, 1, 2, c, -s, s, c);
    return *this;
}

QnMatrix4& QnMatrix4::rotateY(float angle)
{
    const float c = std::cos(angle), s = std::sin(angle);
    // The signs are swapped compared with the other two axes, so that a positive angle turns +z
    // towards +x: a quarter turn takes (0, 0, 1) to (1, 0, 0).
    rowPair<4>(m, 0, 2, c, s, -s, c);
    return *this;
}

QnMatrix4& QnMatrix4::rotateZ(float angle)
{
    const float c = std::cos(angle), s = std::sin(angle);
    rowPair<4>(m, 0, 1, c, -s, s, c);
    return *this;
}

QnMatrix4& QnMatrix4::perspective(float d)
{
    for (int c = 0; c < 4; ++c) {
        // Row 3 must take its share of z before row 2 is cleared. With d = 4, a point at z = 2 and
        // w = 1 gets w = 1 + 2 / 4 = 1.5 and z = 0. The cleared row makes the matrix singular, so
        // inverse() then returns the identity. d must not be zero.
        m[c * 4 + 3] += m[c * 4 + 2] / d;
        m[c * 4 + 2] = 0.0f;
    }
    return *this;
}

// Builds the rotation that brings the direction onto the negative z axis. Turning about y first
// moves it into the plane x = 0, and turning about x then removes its height. For (1, 0, 0) the
// first angle is -3/2 pi, which already gives (0, 0, -1), and the second is 0.
QnMatrix4 QnMatrix4::rotationTowards(const QnVector3& direction)
{
    float x = direction.x, y = direction.y, z = direction.z;
    const float len = std::sqrt(x * x + y * y + z * z);
    if (len != 0.0f) {
        x /= len;
        y /= len;
        z /= len;
    } else {
        // A zero direction is no error: both atan2 calls return 0, and a half turn about y
        // remains.
        x = y = z = 0.0f;
    }
    QnMatrix4 r = identity();
    const double theta = -std::atan2(static_cast<double>(x), static_cast<double>(z)) - Quennel::Base::kPi;
    r.rotateY(static_cast<float>(theta));
    r.rotateX(static_cast<float>(-std::atan2(static_cast<double>(y), std::sqrt(static_cast<double>(x * x + z * z)))));
    return r;
}

// Moves the eye to the origin first and then rotates the target direction onto -z, so the rotation
// pivots about the eye. The roll comes last and turns the image about the viewing axis. If eye and
// target coincide, the zero-direction result of rotationTowards() is used.
QnMatrix4 QnMatrix4::lookAt(const QnVector3& eye, const QnVector3& target, float roll)
{
    QnMatrix4 t = identity();
    t.translate(-eye.x, -eye.y, -eye.z);
    const QnMatrix4 r = rotationTowards(QnVector3(target.x - eye.x, target.y - eye.y, target.z - eye.z));
    QnMatrix4 result = t * r;
    result.rotateZ(roll);
    return result;
}

void QnMatrix4::print() const
{
    // Each printed line is one stored column, so a translation shows up on the last line.
    for (int i = 0; i < 4; ++i)
        qnDiagnosticStream() << m[4 * i] << ", " << m[4 * i + 1] << ", " << m[4 * i + 2] << ", " << m[4 * i + 3]
                             << std::endl;
}

// --- text

std::ostream& operator<<(std::ostream& os, const QnVector2& v) { return os << v.x << " " << v.y; }
std::ostream& operator<<(std::ostream& os, const QnVector3& v) { return os << v.x << " " << v.y << " " << v.z; }
std::ostream& operator<<(std::ostream& os, const QnVector4& v)
{
    return os << v.x << " " << v.y << " " << v.z << " " << v.w;
}
std::ostream& operator<<(std::ostream& os, const QnMatrix2& a)
{
    // Written row by row although storage is by column, so the indices run 0, 2, 1, 3; the
    // matching operator>> reads the same order.
    return os << a.m[0] << " " << a.m[2] << " " << a.m[1] << " " << a.m[3];
}
std::ostream& operator<<(std::ostream& os, const QnMatrix2x3& a)
{
    // Two rows of three, with the last column at m[4] and m[5]. The doubled space between the rows
    // does no harm on reading, as stream extraction skips whitespace.
    return os << a.m[0] << " " << a.m[2] << " " << a.m[4] << " "
              << " " << a.m[1] << " " << a.m[3] << " " << a.m[5];
}
std::ostream& operator<<(std::ostream& os, const QnMatrix3& a)
{
    // Unlike the smaller matrices, this one prints stored columns as lines, with brackets and
    // commas for display.
    os << "[ " << a.m[0] << "," << a.m[1] << "," << a.m[2] << std::endl;
    os << a.m[3] << "," << a.m[4] << "," << a.m[5] << std::endl;
    return os << a.m[6] << "," << a.m[7] << "," << a.m[8] << " ]";
}
std::istream& operator>>(std::istream& is, QnVector2& v) { return is >> v.x >> v.y; }
std::istream& operator>>(std::istream& is, QnVector3& v) { return is >> v.x >> v.y >> v.z; }
std::istream& operator>>(std::istream& is, QnMatrix2& a) { return is >> a.m[0] >> a.m[2] >> a.m[1] >> a.m[3]; }
std::istream& operator>>(std::istream& is, QnMatrix2x3& a)
{
    // Fills the elements in the order operator<< writes them. If extraction fails part-way, the
    // elements after that point are not read, and the stream state reports the failure.
    return is >> a.m[0] >> a.m[2] >> a.m[4] >> a.m[1] >> a.m[3] >> a.m[5];
}
