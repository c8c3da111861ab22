/*
 * Converts rotations between quaternions and matrices, and combines and interpolates them. The
 * matrices act on column vectors, and the two conversions share that sign convention, so a change
 * to one needs the same change in the other. Conversion to a matrix and slerp expect unit
 * quaternions and do not normalise their input.
 */
#include <Ray/qnRayQuaternion.h>

#include <algorithm>
#include <cmath>

namespace Quennel {
namespace Ray {

Quatf Quatf::fromMatrix(const Matrix44f& M)
{
    const auto& m = M.m;
    Quatf q;
    float d = m[0][0] + m[1][1] + m[2][2];
    if (d > 0.0f) {
        // s is 2w here, so 0.5 / s is 1 / (4w); the identity has d = 3, s = 2, w = 1.
        float s = std::sqrt(d + 1.0f);
        q.w = 0.5f * s;
        s = 0.5f / s;
        q.x = (m[2][1] - m[1][2]) * s;
        q.y = (m[0][2] - m[2][0]) * s;
        q.z = (m[1][0] - m[0][1]) * s;
        return q;
    }
    static const int next[3] = {1, 2, 0};
    int i = m[0][0] < m[1][1] ? 1 : 0;
    if (m[2][2] > m[i][i])
        i = 2;
    // Starting from the largest diagonal entry keeps the divisor away from zero, and the cyclic
    // order of i, j, k keeps the signs right. A half turn about x, diagonal (1, -1, -1), gives s =
    // 2, x = 1, w = 0.
    int j = next[i], k = next[j];
    float v[3];
    float s = std::sqrt(m[i][i] - m[j][j] - m[k][k] + 1.0f);
    v[i] = 0.5f * s;
    if (s != 0.0f)
        s = 0.5f / s;
    q.w = (m[k][j] - m[j][k]) * s;
    v[j] = (m[j][i] + m[i][j]) * s;
    v[k] = (m[k][i] + m[i][k]) * s;
    q.x = v[0];
    q.y = v[1];
    q.z = v[2];
    return q;
}

Matrix44f Quatf::toMatrix() const
{
    Matrix44f r;
    r.m[0][0] = 1.0f - 2.0f * (y * y + z * z);
    r.m[0][1] = 2.0f * (x * y - z * w);
    r.m[0][2] = 2.0f * (x * z + y * w);
    r.m[1][0] = 2.0f * (x * y + z * w);
    r.m[1][1] = 1.0f - 2.0f * (x * x + z * z);
    r.m[1][2] = 2.0f * (y * z - x * w);
    r.m[2][0] = 2.0f * (x * z - y * w);
    r.m[2][1] = 2.0f * (y * z + x * w);
    r.m[2][2] = 1.0f - 2.0f * (x * x + y * y);
    return r;
}

float Quatf::length() const { return std::sqrt(dot(*this)); }

Quatf Quatf::log() const
{
    float n = length();
    if (n == 0.0f)
        return {1.0f, 0.0f, 0.0f, 0.0f};
    float v = std::sqrt(x * x + y * y + z * z);
    // Scales the vector part to the half angle: {0, 1, 0, 0} becomes {0, pi/2, 0, 0}, which exp()
    // turns back.
    float a = v == 0.0f ? 1.0f : std::acos(w / n) / v;
    return {std::log(n), a * x, a * y, a * z};
}

Quatf Quatf::exp() const
{
    float e = std::exp(w);
    float v = std::sqrt(x * x + y * y + z * z);
    float c = 1.0f, f = 1.0f;
    if (v != 0.0f) {
        c = std::cos(v);
        f = std::sin(v) / v;
    }
    return {e * c, e * f * x, e * f * y, e * f * z};
}

Quatf Quatf::operator*(const Quatf& b) const
{
    const Quatf& a = *this;
    return {a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z, a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
            a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x, a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}

Quatf slerp(const Quatf& a, const Quatf& bIn, float t)
{
    Quatf b = bIn;
    float d = a.dot(b);
    // b and -b are the same rotation; flipping takes the shorter arc.
    if (d < 0.0f) {
        b = -b;
        d = a.dot(b);
    }
    if (d > 0.9995f) {
        Quatf r = a * (1.0f - t) + b * t;
        float len = r.length();
        return len != 0.0f ? r / len : r;
    }
    float theta = std::acos(std::min(std::max(d, -1.0f), 1.0f)) * t;
    // c is the part of b perpendicular to a. For nearly equal inputs it would almost vanish, hence
    // the normalised blend above.
    Quatf c = b - a * d;
    float len = c.length();
    if (len != 0.0f)
        c = c / len;
    return a * std::cos(theta) + c * std::sin(theta);
}

} // namespace Ray
} // namespace Quennel
