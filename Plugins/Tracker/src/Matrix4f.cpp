/*
 * Does 4x4 float matrix arithmetic for row vectors: a point is multiplied from the left and
 * translation sits in row 3, so in a product a * b the effect of a comes first. Transforms are
 * built by pre-multiplying steps in compose and taken apart again by decompose, which relies on
 * factorize and its Jacobi eigenvalue solver. Inversion tries the cheap affine route and falls
 * back on LU decomposition with back substitution. The two methods with Column in their names use
 * the opposite convention, with the vector on the right.
 */
#include <Tracker/Matrix4f.h>

#include <Tracker/Line3f.h>

#include <cmath>
#include <cstring>

namespace Quennel {
namespace TrackerGeometry {

Matrix4f::Matrix4f(float a00, float a01, float a02, float a03, float a10, float a11, float a12, float a13, float a20,
                   float a21, float a22, float a23, float a30, float a31, float a32, float a33)
    : m{{a00, a01, a02, a03}, {a10, a11, a12, a13}, {a20, a21, a22, a23}, {a30, a31, a32, a33}}
{}

void Matrix4f::setIdentity()
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            m[r][c] = r == c ? 1.f : 0.f;
}

bool Matrix4f::isIdentity() const
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (m[r][c] != (r == c ? 1.f : 0.f))
                return false;
    return true;
}

void Matrix4f::setRotation(const Quatf& q) { q.toMatrix(*this); }

void Matrix4f::setScaling(float s) { setScaling(Vec3f(s, s, s)); }

void Matrix4f::setScaling(const Vec3f& s)
{
    setIdentity();
    m[0][0] = s.x;
    m[1][1] = s.y;
    m[2][2] = s.z;
}

void Matrix4f::setTranslation(const Vec3f& t)
{
    setIdentity();
    m[3][0] = t.x;
    m[3][1] = t.y;
    m[3][2] = t.z;
}

Matrix4f Matrix4f::transposed() const
{
    Matrix4f t;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            t.m[r][c] = m[c][r];
    return t;
}

Matrix4f operator*(const Matrix4f& a, const Matrix4f& b)
{
    // Comparing with the identity is exact, so these shortcuts return the other operand without
    // any rounding.
    if (b.isIdentity())
        return a;
    if (a.isIdentity())
        return b;
    Matrix4f p;
    for (int r = 0; r < 4; ++r) {
        // Whole rows of b, four floats at a time.
        float row[4] = {0, 0, 0, 0};
        for (int k = 0; k < 4; ++k)
            for (int c = 0; c < 4; ++c)
                row[c] += a.m[r][k] * b.m[k][c];
        std::memcpy(p.m[r], row, sizeof row);
    }
    return p;
}

// For row vectors this makes a act before the transform held so far; postMultiply makes its
// argument act after it. The product is built in a separate matrix, so overwriting *this is fine.
void Matrix4f::preMultiply(const Matrix4f& a) { *this = a * *this; }

void Matrix4f::postMultiply(const Matrix4f& b) { *this = *this * b; }

bool Matrix4f::operator==(const Matrix4f& o) const
{
    // Written as a negated equality so that a NaN element makes the matrices unequal.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (!(m[r][c] == o.m[r][c]))
                return false;
    return true;
}

bool Matrix4f::equals(const Matrix4f& o, float tolerance) const
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (std::fabs(m[r][c] - o.m[r][c]) > tolerance)
                return false;
    return true;
}

// Determinant of the 3x3 block picked by the given rows and columns, expanded along row r1.
// Swapping two of the indices flips the sign, so determinant passes them in ascending order.
float Matrix4f::determinant3(int r1, int r2, int r3, int c1, int c2, int c3) const
{
    return m[r1][c1] * (m[r2][c2] * m[r3][c3] - m[r2][c3] * m[r3][c2]) -
           m[r1][c2] * (m[r2][c1] * m[r3][c3] - m[r2][c3] * m[r3][c1]) +
           m[r1][c3] * (m[r2][c1] * m[r3][c2] - m[r2][c2] * m[r3][c1]);
}

float Matrix4f::determinant() const
{
    // Along column 3: the sign of element (r, 3) is (-1)^(r + 3).
    return -m[0][3] * determinant3(1, 2, 3, 0, 1, 2) + m[1][3] * determinant3(0, 2, 3, 0, 1, 2) -
           m[2][3] * determinant3(0, 1, 3, 0, 1, 2) + m[3][3] * determinant3(0, 1, 2, 0, 1, 2);
}

// Inverts the upper 3x3 block by cofactors and derives the translation from it. On failure result
// is untouched; on success it is written last, so it may be the matrix being inverted.
bool Matrix4f::affineInverse(Matrix4f& result) const
{
    if (!isAffine())
        return false;
    // The determinant's positive and negative terms apart: their relative sum tells a
    // singular block regardless of scale.
    const float terms[6] = {m[0][0] * m[1][1] * m[2][2],  m[0][1] * m[1][2] * m[2][0],  m[0][2] * m[1][0] * m[2][1],
                            -m[0][2] * m[1][1] * m[2][0], -m[0][1] * m[1][0] * m[2][2], -m[0][0] * m[1][2] * m[2][1]};
    float P = 0, N = 0;
    for (float t : terms)
        (t >= 0 ? P : N) += t;
    const float det = P + N;
    // P - N is the sum of the absolute terms. A uniform scale of 0.001 has a tiny determinant but
    // a ratio of 1 and passes; rows (1,2,0), (2,4,0), (0,0,1) give 4 - 4 = 0 and fail. An all-zero
    // block gives 0/0, and the negated comparison rejects that NaN too.
    const float relative = det / (P - N);
    if (!(std::fabs(static_cast<double>(relative)) >= 1e-15))
        return false;
    const float inv = 1.f / det;
    Matrix4f r;
    r.m[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) * inv;
    r.m[1][0] = -(m[1][0] * m[2][2] - m[1][2] * m[2][0]) * inv;
    r.m[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) * inv;
    r.m[0][1] = -(m[0][1] * m[2][2] - m[0][2] * m[2][1]) * inv;
    r.m[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) * inv;
    r.m[2][1] = -(m[0][0] * m[2][1] - m[0][1] * m[2][0]) * inv;
    r.m[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) * inv;
    r.m[1][2] = -(m[0][0] * m[1][2] - m[0][2] * m[1][0]) * inv;
    r.m[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) * inv;
    // The inverse translation is the negated old one sent through the inverted block, so this has
    // to follow the nine elements above.
    for (int c = 0; c < 3; ++c)
        r.m[3][c] = -(m[3][0] * r.m[0][c] + m[3][1] * r.m[1][c] + m[3][2] * r.m[2][c]);
    r.m[0][3] = r.m[1][3] = r.m[2][3] = 0;
    r.m[3][3] = 1;
    result = r;
    return true;
}

// Replaces the matrix with its LU factors, the lower one below the diagonal with its unit diagonal
// left implicit, the upper one on and above it. index[j] records the row swapped with row j at
// step j, and parity changes sign with every swap. luBackSubstitute needs both the factors and
// index.
void Matrix4f::luDecompose(int index[4], float& parity)
{
    float scale[4];
    parity = 1;
    for (int i = 0; i < 4; ++i) {
        float big = 0;
        for (int j = 0; j < 4; ++j)
            big = std::fmax(big, std::fabs(m[i][j]));
        // A row of zeros has no largest element to divide by, so a tiny diagonal value stands in
        // for it.
        if (big == 0) {
            m[i][i] = 1e-6f;
            big = 1e-6f;
        }
        scale[i] = 1.f / big;
    }
    for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < j; ++i) {
            float sum = m[i][j];
            for (int k = 0; k < i; ++k)
                sum -= m[i][k] * m[k][j];
            m[i][j] = sum;
        }
        float big = 0;
        int imax = j;
        for (int i = j; i < 4; ++i) {
            float sum = m[i][j];
            for (int k = 0; k < j; ++k)
                sum -= m[i][k] * m[k][j];
            m[i][j] = sum;
            // Candidates are weighed by their row's original largest element, so a row does not
            // win the pivot merely by being multiplied by a large constant.
            const float candidate = scale[i] * std::fabs(sum);
            if (candidate >= big) { // ties go to the later row
                big = candidate;
                imax = i;
            }
        }
        if (imax != j) {
            for (int k = 0; k < 4; ++k)
                std::swap(m[imax][k], m[j][k]);
            parity = -parity;
            // Row j now lives at imax, so its scale moves with it. The scale of the finished pivot
            // row is not needed again.
            scale[imax] = scale[j];
        }
        index[j] = imax;
        // Keeps the divisions by the pivot, here and in luBackSubstitute, away from zero when the
        // matrix is singular.
        if (m[j][j] == 0)
            m[j][j] = 1e-20f;
        if (j != 3) {
            const float inv = 1.f / m[j][j];
            for (int i = j + 1; i < 4; ++i)
                m[i][j] *= inv;
        }
    }
}

// Solves for one right-hand side in place, b going in as the known vector and coming out as the
// solution.
void Matrix4f::luBackSubstitute(const int index[4], float b[4]) const
{
    // first marks the first non-zero element of b; the sums before it would only add zeros. This
    // pays off for the unit vectors that inverse passes in.
    int first = -1;
    for (int i = 0; i < 4; ++i) {
        // Undoes the row swaps in the order they were made, interleaved with forward substitution.
        // No division is needed here, since the lower factor has a unit diagonal.
        const int ip = index[i];
        float sum = b[ip];
        b[ip] = b[i];
        if (first >= 0)
            for (int j = first; j < i; ++j)
                sum -= m[i][j] * b[j];
        else if (sum != 0)
            first = i;
        b[i] = sum;
    }
    for (int i = 3; i >= 0; --i) {
        float sum = b[i];
        for (int j = i + 1; j < 4; ++j)
            sum -= m[i][j] * b[j];
        b[i] = sum / m[i][i];
    }
}

Matrix4f Matrix4f::inverse() const
{
    if (isIdentity())
        return Matrix4f();
    Matrix4f result;
    if (affineInverse(result))
        return result;
    // Reached for projective matrices and for affine ones whose block is singular. No failure is
    // reported: a singular matrix is solved with the substitute pivots of luDecompose.
    Matrix4f lu = *this;
    int index[4];
    float parity;
    lu.luDecompose(index, parity);
    // Solving for the unit vector c yields column c of the inverse.
    for (int c = 0; c < 4; ++c) {
        float col[4] = {0, 0, 0, 0};
        col[c] = 1;
        lu.luBackSubstitute(index, col);
        for (int r = 0; r < 4; ++r)
            result.m[r][c] = col[r];
    }
    return result;
}

// Cyclic Jacobi iteration on the upper 3x3 block, which must be symmetric because only its
// diagonal and upper triangle enter the calculation. Column p of eigenvectors belongs to
// eigenvalues[p], and the values are not sorted. Being a product of rotations, the eigenvector
// matrix never mirrors.
void Matrix4f::jacobiEigen3(float eigenvalues[3], Matrix4f& eigenvectors, int& rotations) const
{
    double a[3][3], v[3][3], d[3], b[3], z[3];
    for (int p = 0; p < 3; ++p) {
        for (int q = 0; q < 3; ++q) {
            a[p][q] = m[p][q];
            v[p][q] = p == q ? 1 : 0;
        }
        b[p] = d[p] = a[p][p];
        z[p] = 0;
    }
    rotations = 0;
    const auto rotate = [](double(*x)[3], int i, int j, int k, int l, double s, double tau) {
        const double g = x[i][j], h = x[k][l];
        x[i][j] = g - s * (h + g * tau);
        x[k][l] = h + s * (g - h * tau);
    };
    for (int sweep = 1; sweep <= 50; ++sweep) {
        const double sm = std::fabs(a[0][1]) + std::fabs(a[0][2]) + std::fabs(a[1][2]);
        if (sm == 0)
            break;
        // The first three sweeps skip small elements and spend rotations on the large ones.
        const double threshold = sweep < 4 ? 0.2 * sm / 9 : 0;
        for (int p = 0; p < 2; ++p)
            for (int q = p + 1; q < 3; ++q) {
                const double g = 100 * std::fabs(a[p][q]);
                // After four sweeps, an element too small to change either diagonal value even a
                // hundredfold is simply cleared.
                if (sweep > 4 && std::fabs(d[p]) + g == std::fabs(d[p]) && std::fabs(d[q]) + g == std::fabs(d[q])) {
                    a[p][q] = 0;
                } else if (std::fabs(a[p][q]) > threshold) {
                    double h = d[q] - d[p], t;
                    // When the diagonal gap dwarfs the element, theta would be huge and its square
                    // could overflow, so the tangent is approximated directly.
                    if (std::fabs(h) + g == std::fabs(h)) {
                        t = a[p][q] / h;
                    } else {
                        const double theta = 0.5 * h / a[p][q];
                        // The smaller root keeps the angle within 45 degrees. For a block
                        // (2,1),(1,2), theta is 0 and t is 1, so the diagonal becomes 1 and 3.
                        t = 1 / (std::fabs(theta) + std::sqrt(1 + theta * theta));
                        if (theta < 0)
                            t = -t;
                    }
                    const double c = 1 / std::sqrt(1 + t * t), s = t * c, tau = s / (1 + c);
                    h = t * a[p][q];
                    z[p] -= h;
                    z[q] += h;
                    d[p] -= h;
                    d[q] += h;
                    a[p][q] = 0;
                    for (int j = 0; j < p; ++j)
                        rotate(a, j, p, j, q, s, tau);
                    for (int j = p + 1; j < q; ++j)
                        rotate(a, p, j, j, q, s, tau);
                    for (int j = q + 1; j < 3; ++j)
                        rotate(a, p, j, q, j, s, tau);
                    for (int j = 0; j < 3; ++j)
                        rotate(v, j, p, j, q, s, tau);
                    ++rotations;
                }
            }
        // Rebuilds the diagonal from the sweep's summed changes, which collects less rounding
        // error than the running updates.
        for (int p = 0; p < 3; ++p) {
            b[p] += z[p];
            d[p] = b[p];
            z[p] = 0;
        }
    }
    eigenvectors.setIdentity();
    for (int p = 0; p < 3; ++p) {
        eigenvalues[p] = static_cast<float>(d[p]);
        for (int q = 0; q < 3; ++q)
            eigenvectors.m[p][q] = static_cast<float>(v[p][q]);
    }
}

// Splits the 3x3 block into r * S * transposed r * u, a stretch along the axes in r followed by
// the rotation u, with S the diagonal of s. Column 3 is not examined and proj is just the
// identity. If the block is nearly singular, t and proj are set but r, s and u are not.
bool Matrix4f::factorize(Matrix4f& r, Vec3f& s, Matrix4f& u, Vec3f& t, Matrix4f& proj) const
{
    proj.setIdentity();
    Matrix4f a;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            a.m[i][j] = m[i][j];
    // In double: the float products of a nearly singular block cancel to 0.
    const auto e = [&](int i, int j) { return static_cast<double>(m[i][j]); };
    const double det = e(0, 0) * (e(1, 1) * e(2, 2) - e(1, 2) * e(2, 1)) -
                       e(0, 1) * (e(1, 0) * e(2, 2) - e(1, 2) * e(2, 0)) +
                       e(0, 2) * (e(1, 0) * e(2, 1) - e(1, 1) * e(2, 0));
    // A mirroring block gets three negative scales, so that u remains a pure rotation. For a
    // diagonal of (2,3,-4), s is (-2,-3,-4) and u has the diagonal (-1,-1,1), a half turn about z.
    const double sign = det < 0 ? -1 : 1;
    t = Vec3f(m[3][0], m[3][1], m[3][2]);
    if (sign * det < 1e-12)
        return false;
    // Multiplying the block by its transpose cancels the rotation, leaving the squared scales as
    // eigenvalues and the stretch axes as eigenvectors.
    const Matrix4f aat = a * a.transposed();
    float lambda[3];
    int rotations;
    aat.jacobiEigen3(lambda, r, rotations);
    for (int i = 0; i < 3; ++i)
        s[i] = static_cast<float>(sign * std::sqrt(static_cast<double>(lambda[i])));
    Matrix4f inverseScale;
    inverseScale.setScaling(Vec3f(1 / s.x, 1 / s.y, 1 / s.z));
    u = r * inverseScale * r.transposed() * a;
    return true;
}

// Steps are pre-multiplied, so the last one added acts first on a point: move center to the
// origin, turn into the scale axes, scale, turn back, rotate, restore center, translate. Steps
// that would be the identity are skipped.
void Matrix4f::compose(const Vec3f& translation, const Quatf& rotation, const Vec3f& scale,
                       const Quatf& scaleOrientation, const Vec3f& center)
{
    const Vec3f zero(0, 0, 0);
    Matrix4f step;
    setIdentity();
    if (translation != zero) {
        step.setTranslation(translation);
        preMultiply(step);
    }
    if (center != zero) {
        step.setTranslation(center);
        preMultiply(step);
    }
    if (rotation != Quatf::identity()) {
        step.setRotation(rotation);
        preMultiply(step);
    }
    if (scale != Vec3f(1, 1, 1)) {
        const bool oriented = scaleOrientation != Quatf::identity();
        if (oriented) {
            step.setRotation(scaleOrientation);
            preMultiply(step);
        }
        step.setScaling(scale);
        preMultiply(step);
        if (oriented) {
            step.setRotation(scaleOrientation.invert());
            preMultiply(step);
        }
    }
    if (center != zero) {
        step.setTranslation(-center);
        preMultiply(step);
    }
}

bool Matrix4f::decompose(Vec3f& translation, Quatf& rotation, Vec3f& scale, Quatf& scaleOrientation,
                         const Vec3f& center) const
{
    Matrix4f shifted = *this;
    if (center != Vec3f(0, 0, 0)) {
        Matrix4f toCenter, back;
        toCenter.setTranslation(center);
        back.setTranslation(-center);
        // Cancels the two center moves of compose, leaving a plain stretch, rotation and
        // translation for factorize.
        shifted = toCenter * *this * back;
    }
    Matrix4f r, u, proj;
    Vec3f s;
    // On failure translation is still valid, because factorize sets it before its singularity
    // test.
    if (!shifted.factorize(r, s, u, translation, proj)) {
        rotation = Quatf::identity();
        scaleOrientation = Quatf::identity();
        scale = Vec3f(1, 1, 1);
        return false;
    }
    scale = s;
    // Transposed because compose applies the inverse of scaleOrientation before the scale, and
    // that inverse has to equal r.
    scaleOrientation.setFromMatrix(r.transposed());
    rotation.setFromMatrix(u);
    return true;
}

void Matrix4f::transformPoint(const Vec3f& p, Vec3f& result) const
{
    float v[4];
    for (int c = 0; c < 4; ++c)
        v[c] = p.x * m[0][c] + p.y * m[1][c] + p.z * m[2][c] + m[3][c];
    // With a zero w there is nothing to divide by, so the undivided coordinates are returned.
    if (v[3] != 0)
        result = Vec3f(v[0] / v[3], v[1] / v[3], v[2] / v[3]);
    else
        result = Vec3f(v[0], v[1], v[2]);
}

void Matrix4f::transformPointColumn(const Vec3f& p, Vec3f& result) const
{
    float v[4];
    for (int r = 0; r < 4; ++r)
        v[r] = m[r][0] * p.x + m[r][1] * p.y + m[r][2] * p.z + m[r][3];
    if (v[3] != 0)
        result = Vec3f(v[0] / v[3], v[1] / v[3], v[2] / v[3]);
    else
        result = Vec3f(v[0], v[1], v[2]);
}

// Leaves out row 3, so translation has no effect, and does not restore unit length after scaling.
void Matrix4f::transformDirection(const Vec3f& d, Vec3f& result) const
{
    Vec3f r;
    for (int c = 0; c < 3; ++c)
        r[c] = d.x * m[0][c] + d.y * m[1][c] + d.z * m[2][c];
    result = r;
}

void Matrix4f::transformVec4(const Vec4f& v, Vec4f& result) const
{
    Vec4f r;
    for (int c = 0; c < 4; ++c)
        r[c] = v[0] * m[0][c] + v[1] * m[1][c] + v[2] * m[2][c] + v[3] * m[3][c];
    result = r;
}

void Matrix4f::transformVec4Column(const Vec4f& v, Vec4f& result) const
{
    Vec4f r;
    for (int i = 0; i < 4; ++i)
        r[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2] + m[i][3] * v[3];
    result = r;
}

void Matrix4f::transformLine(const Line3f& in, Line3f& out) const
{
    Vec3f p, d;
    transformPoint(in.position, p);
    transformDirection(in.direction, d);
    // Going through setPoints makes the direction unit length again, which a scaling matrix would
    // have changed.
    out.setPoints(p, p + d);
}

void Matrix4f::print(std::FILE* out) const
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            std::fprintf(out, "%10.5g%c", m[r][c], c < 3 ? '\t' : '\n');
}

} // namespace TrackerGeometry
} // namespace Quennel
