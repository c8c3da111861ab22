/*
 * Implements a 4x4 float matrix stored column by column and addressed as (row, column), with
 * points treated as column vectors. Translating and scaling change the matrix in place as a
 * product on the right, so the step added last acts on a point first. Inversion and angle
 * extraction first copy into row-major double arrays, to lose less precision, and round to float
 * at the end. The rotation helpers share one step that divides scale out of the upper 3x3 part.
 */
#include <Norv/Image/Matrix4.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Norv {
namespace Image {

namespace {

// Row-major 3x3 in double, used by the decompositions.
struct Mat3 {
    double a[3][3];
};

// Divides each of the first three columns by its length: (0, 3, 4) has length 5 and becomes (0,
// 0.6, 0.8). A zero column stays zero instead of dividing by zero. Shear and mirroring are not
// removed.
Mat3 normalisedRotation(const Matrix4& m)
{
    Mat3 r;
    for (int c = 0; c < 3; ++c) {
        double len = 0;
        for (int row = 0; row < 3; ++row)
            len += double(m(row, c)) * m(row, c);
        len = std::sqrt(len);
        for (int row = 0; row < 3; ++row)
            r.a[row][c] = len > 0 ? m(row, c) / len : 0.0;
    }
    return r;
}

// Axis indices (first applied, second, third) per order code.
constexpr int kOrders[6][3] = {
    {0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0},
};

} // namespace

// Arguments come in reading order, row by row, while storage is by column. Writing through (r, c)
// does the reordering, so a03, a13 and a23 land in the translation column.
Matrix4::Matrix4(float a00, float a01, float a02, float a03, float a10, float a11, float a12, float a13, float a20,
                 float a21, float a22, float a23, float a30, float a31, float a32, float a33)
{
    const float rows[16] = {a00, a01, a02, a03, a10, a11, a12, a13, a20, a21, a22, a23, a30, a31, a32, a33};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            (*this)(r, c) = rows[r * 4 + c];
}

// The input is already in storage order, so it is copied as it is; sixteen must point to 16
// readable floats.
Matrix4 Matrix4::fromColumnMajor(const float* sixteen)
{
    Matrix4 m;
    std::memcpy(m.m_, sixteen, sizeof m.m_);
    return m;
}

void Matrix4::makeIdentity()
{
    // Indices 0, 5, 10 and 15 are the diagonal.
    for (int i = 0; i < 16; ++i)
        m_[i] = (i % 5 == 0) ? 1.0f : 0.0f;
}

bool Matrix4::isIdentity() const { return *this == Matrix4(); }

Vector4 Matrix4::column(int c) const { return {m_[c * 4], m_[c * 4 + 1], m_[c * 4 + 2], m_[c * 4 + 3]}; }

// Neighbours in a row lie four floats apart in the column-major array.
Vector4 Matrix4::row(int r) const { return {m_[r], m_[4 + r], m_[8 + r], m_[12 + r]}; }

Matrix4 Matrix4::operator*(const Matrix4& b) const
{
    // The product is built in a separate matrix, so multiplying a matrix by itself still reads
    // unchanged operands.
    Matrix4 out;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            float sum = 0;
            for (int k = 0; k < 4; ++k)
                sum += (*this)(r, k) * b(k, c);
            out(r, c) = sum;
        }
    return out;
}

// Exact float comparison without tolerance: 0 equals -0, and a matrix holding a NaN is not even
// equal to itself.
bool Matrix4::operator==(const Matrix4& b) const { return std::equal(m_, m_ + 16, b.m_); }

// The offset is measured in the matrix's existing axes: after a scale by 2, translate(1, 0, 0)
// moves the result by 2.
void Matrix4::translate(float x, float y, float z)
{
    // M * T only changes the translation column.
    for (int r = 0; r < 4; ++r)
        (*this)(r, 3) += (*this)(r, 0) * x + (*this)(r, 1) * y + (*this)(r, 2) * z;
}

// A positive angle turns +y towards +z.
void Matrix4::rotateX(float radians)
{
    const float c = std::cos(radians), s = std::sin(radians);
    *this *= Matrix4(1, 0, 0, 0, 0, c, -s, 0, 0, s, c, 0, 0, 0, 0, 1);
}

// A positive angle turns +z towards +x, which is why the signs of s sit the other way round than
// in the X and Z versions.
void Matrix4::rotateY(float radians)
{
    const float c = std::cos(radians), s = std::sin(radians);
    *this *= Matrix4(c, 0, s, 0, 0, 1, 0, 0, -s, 0, c, 0, 0, 0, 0, 1);
}

// A positive angle turns +x towards +y.
void Matrix4::rotateZ(float radians)
{
    const float c = std::cos(radians), s = std::sin(radians);
    *this *= Matrix4(c, -s, 0, 0, s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
}

void Matrix4::rotate(float radians, const Vector3& axis)
{
    const Vector3 k = axis.normalized();
    // Without a direction there is nothing to turn about. Going on with k = 0 would build
    // cos(radians) times the identity in the 3x3 part and shrink the matrix.
    if (k.lengthSquared() == 0)
        return;
    const float c = std::cos(radians), s = std::sin(radians), t = 1 - c;
    *this *= Matrix4(k.x * k.x * t + c, k.x * k.y * t - k.z * s, k.x * k.z * t + k.y * s, 0, k.x * k.y * t + k.z * s,
                     k.y * k.y * t + c, k.y * k.z * t - k.x * s, 0, k.x * k.z * t - k.y * s, k.y * k.z * t + k.x * s,
                     k.z * k.z * t + c, 0, 0, 0, 0, 1);
}

// Multiplying on the right by a scale matrix multiplies whole columns, so the translation column
// is left alone.
void Matrix4::scale(float x, float y, float z)
{
    const float f[3] = {x, y, z};
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 4; ++r)
            (*this)(r, c) *= f[c];
}

// Column lengths carry no sign, so a scale of -2 reads back as 2.
Vector3 Matrix4::scale() const
{
    return {column(0).xyz().length(), column(1).xyz().length(), column(2).xyz().length()};
}

// Replaces the offset, where translate() adds to it through the current axes. Elements 12 to 14
// are the top three of the last column.
void Matrix4::setTranslation(const Vector3& t)
{
    m_[12] = t.x;
    m_[13] = t.y;
    m_[14] = t.z;
}

void Matrix4::rotationOnly()
{
    // The rotation must be taken before makeIdentity() overwrites the columns it is computed from.
    // Translation and the bottom row end up as in the identity.
    const Mat3 r = normalisedRotation(*this);
    makeIdentity();
    for (int row = 0; row < 3; ++row)
        for (int c = 0; c < 3; ++c)
            (*this)(row, c) = static_cast<float>(r.a[row][c]);
}

// Goes through a second matrix, since copying elements across the diagonal in place would
// overwrite values still to be read.
void Matrix4::transpose() { *this = transposed(); }

Matrix4 Matrix4::transposed() const
{
    Matrix4 t;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            t(r, c) = (*this)(c, r);
    return t;
}

namespace {

// Cofactor expansion of a row-major 4x4 in double; returns the determinant.
double adjugate(const double a[16], double inv[16])
{
    // inv receives the transposed cofactors, not yet divided by the determinant; inverse() does
    // that division.
    inv[0] = a[5] * a[10] * a[15] - a[5] * a[11] * a[14] - a[9] * a[6] * a[15] + a[9] * a[7] * a[14] +
             a[13] * a[6] * a[11] - a[13] * a[7] * a[10];
    inv[4] = -a[4] * a[10] * a[15] + a[4] * a[11] * a[14] + a[8] * a[6] * a[15] - a[8] * a[7] * a[14] -
             a[12] * a[6] * a[11] + a[12] * a[7] * a[10];
    inv[8] = a[4] * a[9] * a[15] - a[4] * a[11] * a[13] - a[8] * a[5] * a[15] + a[8] * a[7] * a[13] +
             a[12] * a[5] * a[11] - a[12] * a[7] * a[9];
    inv[12] = -a[4] * a[9] * a[14] + a[4] * a[10] * a[13] + a[8] * a[5] * a[14] - a[8] * a[6] * a[13] -
              a[12] * a[5] * a[10] + a[12] * a[6] * a[9];
    inv[1] = -a[1] * a[10] * a[15] + a[1] * a[11] * a[14] + a[9] * a[2] * a[15] - a[9] * a[3] * a[14] -
             a[13] * a[2] * a[11] + a[13] * a[3] * a[10];
    inv[5] = a[0] * a[10] * a[15] - a[0] * a[11] * a[14] - a[8] * a[2] * a[15] + a[8] * a[3] * a[14] +
             a[12] * a[2] * a[11] - a[12] * a[3] * a[10];
    inv[9] = -a[0] * a[9] * a[15] + a[0] * a[11] * a[13] + a[8] * a[1] * a[15] - a[8] * a[3] * a[13] -
             a[12] * a[1] * a[11] + a[12] * a[3] * a[9];
    inv[13] = a[0] * a[9] * a[14] - a[0] * a[10] * a[13] - a[8] * a[1] * a[14] + a[8] * a[2] * a[13] +
              a[12] * a[1] * a[10] - a[12] * a[2] * a[9];
    inv[2] = a[1] * a[6] * a[15] - a[1] * a[7] * a[14] - a[5] * a[2] * a[15] + a[5] * a[3] * a[14] +
             a[13] * a[2] * a[7] - a[13] * a[3] * a[6];
    inv[6] = -a[0] * a[6] * a[15] + a[0] * a[7] * a[14] + a[4] * a[2] * a[15] - a[4] * a[3] * a[14] -
             a[12] * a[2] * a[7] + a[12] * a[3] * a[6];
    inv[10] = a[0] * a[5] * a[15] - a[0] * a[7] * a[13] - a[4] * a[1] * a[15] + a[4] * a[3] * a[13] +
              a[12] * a[1] * a[7] - a[12] * a[3] * a[5];
    inv[14] = -a[0] * a[5] * a[14] + a[0] * a[6] * a[13] + a[4] * a[1] * a[14] - a[4] * a[2] * a[13] -
              a[12] * a[1] * a[6] + a[12] * a[2] * a[5];
    inv[3] = -a[1] * a[6] * a[11] + a[1] * a[7] * a[10] + a[5] * a[2] * a[11] - a[5] * a[3] * a[10] -
             a[9] * a[2] * a[7] + a[9] * a[3] * a[6];
    inv[7] = a[0] * a[6] * a[11] - a[0] * a[7] * a[10] - a[4] * a[2] * a[11] + a[4] * a[3] * a[10] +
             a[8] * a[2] * a[7] - a[8] * a[3] * a[6];
    inv[11] = -a[0] * a[5] * a[11] + a[0] * a[7] * a[9] + a[4] * a[1] * a[11] - a[4] * a[3] * a[9] -
              a[8] * a[1] * a[7] + a[8] * a[3] * a[5];
    inv[15] = a[0] * a[5] * a[10] - a[0] * a[6] * a[9] - a[4] * a[1] * a[10] + a[4] * a[2] * a[9] + a[8] * a[1] * a[6] -
              a[8] * a[2] * a[5];
    // Expands along the first row of a, whose cofactors stand in the first column of inv.
    return a[0] * inv[0] + a[1] * inv[4] + a[2] * inv[8] + a[3] * inv[12];
}

void toDoubles(const Matrix4& m, double a[16])
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            a[r * 4 + c] = m(r, c);
}

} // namespace

double Matrix4::determinant() const
{
    double a[16], inv[16];
    toDoubles(*this, a);
    return adjugate(a, inv);
}

Matrix4 Matrix4::inverse(bool* ok) const
{
    double a[16], inv[16];
    toDoubles(*this, a);
    const double det = adjugate(a, inv);
    // Only an exactly zero or non-finite determinant counts as singular. A tolerance would reject
    // valid small scales: a uniform scale of 1e-10 has a determinant near 1e-30. A nearly singular
    // matrix is therefore inverted too, with very large elements.
    const bool invertible = det != 0 && std::isfinite(det);
    if (ok)
        *ok = invertible;
    Matrix4 out;
    // A singular matrix yields a default-constructed result, so callers who need to tell the
    // difference must pass ok, which may be null.
    if (!invertible)
        return out;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            out(r, c) = static_cast<float>(inv[r * 4 + c] / det);
    return out;
}

bool Matrix4::finite() const
{
    for (float v : m_)
        if (!std::isfinite(v))
            return false;
    return true;
}

// A w of 1 makes the translation column count in full.
Vector3 Matrix4::transform(const Vector3& p) const { return transform(Vector4(p, 1)).xyz(); }

Vector4 Matrix4::transform(const Vector4& v) const
{
    Vector4 out;
    for (int r = 0; r < 4; ++r)
        out[r] = (*this)(r, 0) * v.x + (*this)(r, 1) * v.y + (*this)(r, 2) * v.z + (*this)(r, 3) * v.w;
    return out;
}

// A w of 0 cancels the translation column, as directions have no position.
Vector3 Matrix4::vtransform(const Vector3& d) const { return transform(Vector4(d, 0)).xyz(); }

void Matrix4::getRotations(int order, double& rx, double& ry, double& rz) const
{
    // The outputs are set first, so an order outside 0 to 5 gives three zero angles.
    rx = ry = rz = 0;
    if (order < 0 || order > 5)
        return;
    // i is the axis applied first and k the last. Order 0 is X, Y, Z with s = 1; order 1 is X, Z,
    // Y, an odd permutation, with s = -1.
    const int i = kOrders[order][0], j = kOrders[order][1], k = kOrders[order][2];
    // M = R_k(c) R_j(b) R_i(a); the sign follows the parity of (i, j, k).
    const double s = ((j - i + 3) % 3 == 1) ? 1.0 : -1.0;
    const Mat3 m = normalisedRotation(*this);
    const auto& R = m.a;
    double a, b, c;
    // For order 0, R[2][0] is -sin b, and R[2][1] and R[2][2] are cos b times sin a and cos a, so
    // their hypot is the size of cos b. Using atan2 instead of asin tolerates elements that
    // rounding has pushed past 1. As cosB is not negative, b stays within a quarter turn either
    // way.
    const double cosB = std::hypot(R[k][j], R[k][k]);
    b = std::atan2(-s * R[k][i], cosB);
    if (cosB > 1e-6) {
        a = std::atan2(s * R[k][j], R[k][k]);
        c = std::atan2(s * R[j][i], R[i][i]);
    } else {
        // With b at a quarter turn the first and third axes line up, and only a combination of a
        // and c can be known. Setting a to 0 puts the whole turn into c, read from elements that
        // do not vanish with cos b.
        a = 0;
        c = std::atan2(-s * R[i][j], R[j][j]);
    }
    // The angles were found in order of application and are put back by axis. A plain quarter turn
    // about Z in order 0 gives c = pi/2, stored in out[2] and returned as rz.
    double out[3];
    out[i] = a;
    out[j] = b;
    out[k] = c;
    rx = out[0];
    ry = out[1];
    rz = out[2];
}

void Matrix4::getRotations(int order, float& rx, float& ry, float& rz) const
{
    double x, y, z;
    getRotations(order, x, y, z);
    rx = static_cast<float>(x);
    ry = static_cast<float>(y);
    rz = static_cast<float>(z);
}

} // namespace Image
} // namespace Norv
