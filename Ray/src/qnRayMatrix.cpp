/*
 * Builds, combines, inverts and factors 4x4 float matrices stored by rows and applied to column
 * vectors, so translation sits in column 3 and the right-hand factor of a product acts first. The
 * factories start from the identity that the default constructor makes and overwrite only the
 * entries that differ. Both inverses share one path: cofactors come from 2x2 minors, then are
 * transposed and scaled by the reciprocal determinant. The polar decomposition at the end is built
 * on that inverse, the transpose and the matrix product.
 */
#include <Ray/qnRayMatrix.h>

#include <cmath>
#include <cstring>

namespace Quennel {
namespace Ray {

namespace {

// The aligned load and store fault unless every row starts on a 16-byte boundary, so Matrix44f has
// to keep that alignment wherever it is allocated.
inline __m128 row(const Matrix44f& a, int r) { return _mm_load_ps(a.m[r]); }
inline void setRow(Matrix44f& a, int r, __m128 v) { _mm_store_ps(a.m[r], v); }

// _MM_SHUFFLE takes the highest lane first; reversing the arguments here lets them read in lane
// order, so QN_SHUF(x, 1, 0, 0, 0) is (x1, x0, x0, x0).
#define QN_SHUF(v, a, b, c, d) _mm_shuffle_ps((v), (v), _MM_SHUFFLE((d), (c), (b), (a)))

// Cofactor row of x against the 2x2 minors (s01 ... s23) of two other rows:
// lanes (x1 s23 - x2 s13 + x3 s12, -(x0 s23 - x2 s03 + x3 s02), x0 s13 - x1 s03 + x3 s01,
// -(x0 s12 - x1 s02 + x2 s01)).
inline __m128 cofactorRow(__m128 x, __m128 m1, __m128 m2, __m128 m3)
{
    const __m128 sign = _mm_setr_ps(1.0f, -1.0f, 1.0f, -1.0f);
    __m128 a = _mm_mul_ps(QN_SHUF(x, 1, 0, 0, 0), m1);
    __m128 b = _mm_mul_ps(QN_SHUF(x, 2, 2, 1, 1), m2);
    __m128 c = _mm_mul_ps(QN_SHUF(x, 3, 3, 3, 2), m3);
    return _mm_mul_ps(sign, _mm_add_ps(_mm_sub_ps(a, b), c));
}

// The three minor vectors (s23, s23, s13, s12), (s13, s03, s03, s02), (s12, s02, s01, s01)
// of rows c and d, with sij = ci dj - cj di.
inline void minors(__m128 c, __m128 d, __m128& m1, __m128& m2, __m128& m3)
{
    __m128 c1000 = QN_SHUF(c, 1, 0, 0, 0), d1000 = QN_SHUF(d, 1, 0, 0, 0);
    __m128 c2211 = QN_SHUF(c, 2, 2, 1, 1), d2211 = QN_SHUF(d, 2, 2, 1, 1);
    __m128 c3332 = QN_SHUF(c, 3, 3, 3, 2), d3332 = QN_SHUF(d, 3, 3, 3, 2);
    m1 = _mm_sub_ps(_mm_mul_ps(c2211, d3332), _mm_mul_ps(c3332, d2211));
    m2 = _mm_sub_ps(_mm_mul_ps(c1000, d3332), _mm_mul_ps(c3332, d1000));
    m3 = _mm_sub_ps(_mm_mul_ps(c1000, d2211), _mm_mul_ps(c2211, d1000));
}

// The cofactor matrix, row by row.
void cofactors(const Matrix44f& a, __m128 out[4])
{
    // Each pair of rows shares one set of minors: rows 2 and 3 serve cofactor rows 0 and 1, rows 0
    // and 1 serve cofactor rows 2 and 3. The checkerboard of signs starts with minus on odd rows,
    // while cofactorRow starts with plus, hence the negation of out[1] and out[3].
    __m128 r0 = row(a, 0), r1 = row(a, 1), r2 = row(a, 2), r3 = row(a, 3);
    __m128 m1, m2, m3;
    minors(r2, r3, m1, m2, m3);
    out[0] = cofactorRow(r1, m1, m2, m3);
    out[1] = _mm_sub_ps(_mm_setzero_ps(), cofactorRow(r0, m1, m2, m3));
    minors(r0, r1, m1, m2, m3);
    out[2] = cofactorRow(r3, m1, m2, m3);
    out[3] = _mm_sub_ps(_mm_setzero_ps(), cofactorRow(r2, m1, m2, m3));
}

#undef QN_SHUF

// Transposes the caller's cofactors in place, so c no longer holds cofactor rows afterwards;
// anything needed from them, such as the determinant, must be taken first.
Matrix44f adjugateTimes(__m128 c[4], __m128 factor)
{
    _MM_TRANSPOSE4_PS(c[0], c[1], c[2], c[3]);
    Matrix44f r;
    for (int i = 0; i < 4; ++i)
        setRow(r, i, _mm_mul_ps(c[i], factor));
    return r;
}

float det3(float a, float b, float c, float d, float e, float f, float g, float h, float i)
{
    return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
}

} // namespace

Matrix44f::Matrix44f()
{
    std::memset(m, 0, sizeof(m));
    m[0][0] = m[1][1] = m[2][2] = m[3][3] = 1.0f;
}

Matrix44f::Matrix44f(float m00, float m01, float m02, float m03, float m10, float m11, float m12, float m13, float m20,
                     float m21, float m22, float m23, float m30, float m31, float m32, float m33)
    : m{{m00, m01, m02, m03}, {m10, m11, m12, m13}, {m20, m21, m22, m23}, {m30, m31, m32, m33}}
{}

const Matrix44f& Matrix44f::identity()
{
    // Built on the first call, so it can be used from the constructors of other static objects,
    // whatever their order.
    static const Matrix44f kIdentity;
    return kIdentity;
}

const Matrix44f& Matrix44f::zero()
{
    static const Matrix44f kZero(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    return kZero;
}

Matrix44f Matrix44f::translation(const Vec3f& t)
{
    Matrix44f r;
    r.m[0][3] = t.x;
    r.m[1][3] = t.y;
    r.m[2][3] = t.z;
    return r;
}

Matrix44f Matrix44f::scaling(const Vec3f& s)
{
    Matrix44f r;
    r.m[0][0] = s.x;
    r.m[1][1] = s.y;
    r.m[2][2] = s.z;
    return r;
}

Matrix44f Matrix44f::rotationX(float a)
{
    Matrix44f r;
    float c = std::cos(a), s = std::sin(a);
    r.m[1][1] = c;
    r.m[1][2] = -s;
    r.m[2][1] = s;
    r.m[2][2] = c;
    return r;
}

Matrix44f Matrix44f::rotationY(float a)
{
    Matrix44f r;
    float c = std::cos(a), s = std::sin(a);
    r.m[0][0] = c;
    r.m[0][2] = s;
    r.m[2][0] = -s;
    r.m[2][2] = c;
    return r;
}

Matrix44f Matrix44f::rotationZ(float a)
{
    Matrix44f r;
    float c = std::cos(a), s = std::sin(a);
    r.m[0][0] = c;
    r.m[0][1] = -s;
    r.m[1][0] = s;
    r.m[1][1] = c;
    return r;
}

// Rodrigues' formula: the k terms and c form the symmetric part, the s terms the antisymmetric
// one. For the axis (0, 0, 1), m[2][2] is k + c = 1 and the rest reduces to rotationZ.
Matrix44f Matrix44f::rotation(const Vec3f& axis, float a)
{
    Vec3f n = normalize(axis);
    float x = n.x, y = n.y, z = n.z;
    float c = std::cos(a), s = std::sin(a), k = 1.0f - c;
    Matrix44f r;
    r.m[0][0] = x * x * k + c;
    r.m[0][1] = x * y * k - z * s;
    r.m[0][2] = x * z * k + y * s;
    r.m[1][0] = x * y * k + z * s;
    r.m[1][1] = y * y * k + c;
    r.m[1][2] = y * z * k - x * s;
    r.m[2][0] = x * z * k - y * s;
    r.m[2][1] = y * z * k + x * s;
    r.m[2][2] = z * z * k + c;
    return r;
}

// A column vector is turned about z first, then y, then x; the angles are in radians.
Matrix44f Matrix44f::rotation(const Vec3f& angles)
{
    return identity() * rotationX(angles.x) * rotationY(angles.y) * rotationZ(angles.z);
}

// Looks down -z and maps depth n to -1 and f to 1 after the divide by w = -z. With n = 1 and f = 3
// the depth row is (-2, -3): z = -3 gives 3, over w = 3 is 1. n and f must differ.
Matrix44f Matrix44f::perspective(float s, float n, float f)
{
    Matrix44f r;
    r.m[0][0] = s;
    r.m[1][1] = s;
    r.m[2][2] = -(n + f) / (f - n);
    r.m[2][3] = -2.0f * n * f / (f - n);
    r.m[3][2] = -1.0f;
    r.m[3][3] = 0.0f;
    return r;
}

// Same depth range as perspective, but linear, since w stays 1: with n = 1 and f = 3, z = -1 gives
// 1 - 2 = -1 and z = -3 gives 3 - 2 = 1.
Matrix44f Matrix44f::orthographic(float s, float n, float f)
{
    Matrix44f r;
    r.m[0][0] = s;
    r.m[1][1] = s;
    r.m[2][2] = -2.0f / (f - n);
    r.m[2][3] = -(n + f) / (f - n);
    return r;
}

Matrix44f operator*(const Matrix44f& a, const Matrix44f& b)
{
    // Row i of the product is the rows of b weighted by row i of a. Building it in a local lets
    // operator*= pass its own target as an operand.
    Matrix44f r;
    __m128 b0 = row(b, 0), b1 = row(b, 1), b2 = row(b, 2), b3 = row(b, 3);
    for (int i = 0; i < 4; ++i) {
        __m128 s = _mm_mul_ps(_mm_set1_ps(a.m[i][0]), b0);
        s = _mm_add_ps(s, _mm_mul_ps(_mm_set1_ps(a.m[i][1]), b1));
        s = _mm_add_ps(s, _mm_mul_ps(_mm_set1_ps(a.m[i][2]), b2));
        s = _mm_add_ps(s, _mm_mul_ps(_mm_set1_ps(a.m[i][3]), b3));
        setRow(r, i, s);
    }
    return r;
}

Matrix44f& Matrix44f::operator*=(const Matrix44f& b)
{
    *this = *this * b;
    return *this;
}

Matrix44f Matrix44f::operator+(const Matrix44f& b) const
{
    Matrix44f r = *this;
    r += b;
    return r;
}

Matrix44f Matrix44f::operator-(const Matrix44f& b) const
{
    Matrix44f r = *this;
    r -= b;
    return r;
}

Matrix44f& Matrix44f::operator+=(const Matrix44f& b)
{
    for (int i = 0; i < 4; ++i)
        setRow(*this, i, _mm_add_ps(row(*this, i), row(b, i)));
    return *this;
}

Matrix44f& Matrix44f::operator-=(const Matrix44f& b)
{
    for (int i = 0; i < 4; ++i)
        setRow(*this, i, _mm_sub_ps(row(*this, i), row(b, i)));
    return *this;
}

Matrix44f Matrix44f::operator*(float s) const
{
    Matrix44f r = *this;
    r *= s;
    return r;
}

Matrix44f& Matrix44f::operator*=(float s)
{
    __m128 f = _mm_set1_ps(s);
    for (int i = 0; i < 4; ++i)
        setRow(*this, i, _mm_mul_ps(row(*this, i), f));
    return *this;
}

// Exact comparison without tolerance: 0 equals -0, and a matrix holding a NaN differs even from
// itself.
bool Matrix44f::operator==(const Matrix44f& b) const
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (m[r][c] != b.m[r][c])
                return false;
    return true;
}

// Same as multiplying by translation(t) on the right, so t is measured in the matrix's own axes.
// Only column 3 is written, so the columns read stay intact.
void Matrix44f::translate(const Vec3f& t)
{
    for (int r = 0; r < 4; ++r)
        m[r][3] = m[r][3] + m[r][0] * t.x + m[r][1] * t.y + m[r][2] * t.z;
}

void Matrix44f::scale(const Vec3f& s)
{
    for (int r = 0; r < 4; ++r) {
        m[r][0] *= s.x;
        m[r][1] *= s.y;
        m[r][2] *= s.z;
    }
}

void Matrix44f::transpose()
{
    // Starting at r + 1 swaps each pair once; a full sweep would swap it back.
    for (int r = 0; r < 4; ++r)
        for (int c = r + 1; c < 4; ++c) {
            float t = m[r][c];
            m[r][c] = m[c][r];
            m[c][r] = t;
        }
}

Vec4f Matrix44f::diagonal() const { return {m[0][0], m[1][1], m[2][2], m[3][3]}; }

float Matrix44f::determinant() const
{
    // Expansion along row 0.
    float d0 = det3(m[1][1], m[1][2], m[1][3], m[2][1], m[2][2], m[2][3], m[3][1], m[3][2], m[3][3]);
    float d1 = det3(m[1][0], m[1][2], m[1][3], m[2][0], m[2][2], m[2][3], m[3][0], m[3][2], m[3][3]);
    float d2 = det3(m[1][0], m[1][1], m[1][3], m[2][0], m[2][1], m[2][3], m[3][0], m[3][1], m[3][3]);
    float d3 = det3(m[1][0], m[1][1], m[1][2], m[2][0], m[2][1], m[2][2], m[3][0], m[3][1], m[3][2]);
    return m[0][0] * d0 - m[0][1] * d1 + m[0][2] * d2 - m[0][3] * d3;
}

// det must be this matrix's nonzero determinant, as the caller's value is used unchecked. Passing
// 1 yields the plain adjugate.
Matrix44f Matrix44f::inverse(float det) const
{
    __m128 c[4];
    cofactors(*this, c);
    return adjugateTimes(c, _mm_set1_ps(1.0f / det));
}

Matrix44f Matrix44f::inverse() const
{
    __m128 c[4];
    cofactors(*this, c);
    // det = row 0 . its cofactors
    __m128 p = _mm_mul_ps(row(*this, 0), c[0]);
    // Horizontal sum: lane 0 becomes p0 + p2 and lane 1 p1 + p3, then the next line adds lane 1 to
    // lane 0.
    p = _mm_add_ps(p, _mm_movehl_ps(p, p));
    p = _mm_add_ss(p, _mm_shuffle_ps(p, p, 1));
    float d = _mm_cvtss_f32(p);
    return adjugateTimes(c, _mm_set1_ps(rcpRefined(d)));
}

// Only diagonal entries exactly equal to zero are replaced: scaling by (1, 0, 1) becomes
// invertible, while off-diagonal entries stay as they are.
Matrix44f Matrix44f::regularized() const
{
    Matrix44f r = *this;
    for (int i = 0; i < 4; ++i)
        if (r.m[i][i] == 0.0f)
            r.m[i][i] = 1.1920929e-07f;
    return r;
}

// Polar decomposition of an affine matrix into T, R and S with upper part R * S. The 3x3 part must
// be invertible; a mirroring one leaves the reflection in R, whose determinant is then -1.
void Matrix44f::decompose(Vec3f& T, Matrix44f& R, Matrix44f& S) const
{
    T = Vec3f(m[0][3], m[1][3], m[2][3]);
    Matrix44f M = *this;
    M.m[0][3] = M.m[1][3] = M.m[2][3] = 0.0f;
    M.m[3][3] = 1.0f;
    Matrix44f Rk = M;
    for (int step = 0; step < 100; ++step) {
        Matrix44f t = Rk;
        t.transpose();
        // Newton step: averaging with the inverse transpose drives each singular value to 1. A
        // uniform scale of 2 goes 2, 1.25, 1.025, 1.0003, leaving the 2 to S.
        Matrix44f N = (Rk + t.inverse()) * 0.5f;
        float change = 0.0f;
        for (int r = 0; r < 3; ++r) {
            // The change is the largest absolute row sum of the 3x3 difference.
            float sum = std::fabs(Rk.m[r][0] - N.m[r][0]) + std::fabs(Rk.m[r][1] - N.m[r][1]) +
                        std::fabs(Rk.m[r][2] - N.m[r][2]);
            if (sum > change)
                change = sum;
        }
        Rk = N;
        if (change <= 1e-4f)
            break;
    }
    R = Rk;
    S = Rk.inverse() * M;
}

// Takes w as 1 and ignores row 3, so a projective matrix gets no divide here.
Vec3f Matrix44f::transformPoint(const Vec3f& p) const
{
    return {m[0][0] * p.x + m[0][1] * p.y + m[0][2] * p.z + m[0][3],
            m[1][0] * p.x + m[1][1] * p.y + m[1][2] * p.z + m[1][3],
            m[2][0] * p.x + m[2][1] * p.y + m[2][2] * p.z + m[2][3]};
}

// Column 3 is left out because translation does not move a direction. Normals need the inverse
// transpose instead.
Vec3f Matrix44f::transformVector(const Vec3f& v) const
{
    return {m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z, m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
            m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z};
}

// The bound is inclusive and applies to both signs; a NaN fails the comparison and passes through.
float snapToZero(float v) { return std::fabs(v) <= 1.1920929e-07f ? 0.0f : v; }

} // namespace Ray
} // namespace Quennel
