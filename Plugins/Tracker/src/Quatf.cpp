/*
 * Rotations kept as quaternions, with conversions from and to axis and angle, matrices and pairs
 * of directions. The functions share one convention: the rows of the matrix are the images of the
 * axes, and a * b turns by a first and then by b. Most of the formulas expect unit length, which
 * the setters and the product restore by normalizing or produce by construction.
 */
#include <Tracker/Matrix4f.h>

#include <cmath>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace Quennel {
namespace TrackerGeometry {

namespace {

// The hardware estimate of 1 / sqrt(n), refined by one Newton-Raphson step.
inline float reciprocalSqrt(float n)
{
#if defined(__SSE__)
    const float r = _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(n)));
#else
    const float r = 1.f / std::sqrt(n);
#endif
    // The estimate alone has about 12 correct bits, and the step roughly doubles them. n must be
    // above 0.
    return 0.5f * r * (3.f - n * r * r);
}

} // namespace

void Quatf::normalize()
{
    const float r = reciprocalSqrt(normSquared());
    x *= r;
    y *= r;
    z *= r;
    w *= r;
}

// The components may have any common scale, as long as they are not all zero.
void Quatf::setComponents(float x_, float y_, float z_, float w_)
{
    x = x_;
    y = y_;
    z = z_;
    w = w_;
    normalize();
}

void Quatf::getComponents(float& x_, float& y_, float& z_, float& w_) const
{
    x_ = x;
    y_ = y;
    z_ = z;
    w_ = w;
}

// Half the angle goes in: 90 degrees about z gives (0, 0, 0.7071, 0.7071).
void Quatf::setAxisAngle(const Vec3f& axis, float radians)
{
    const Vec3f a = axis.normalized();
    float s, c;
    ::sincosf(radians * 0.5f, &s, &c);
    x = a.x * s;
    y = a.y * s;
    z = a.z * s;
    w = c;
}

void Quatf::toAxisAngle(Vec3f& axis, float& radians) const
{
    const float len = std::sqrt(x * x + y * y + z * z);
    // A rotation this small has no reliable axis, so z and angle 0 stand in and the division is
    // avoided.
    if (len > 1e-5f) {
        const float inv = 1.f / len;
        axis = Vec3f(x * inv, y * inv, z * inv);
        radians = 2.f * std::acos(w);
    } else {
        axis = Vec3f(0, 0, 1);
        radians = 0;
    }
}

void Quatf::toMatrix(Matrix4f& r) const
{
    // For 90 degrees about z the first row comes out as (0, 1, 0), the image of the x axis.
    r = Matrix4f(1 - 2 * (y * y + z * z), 2 * (x * y + z * w), 2 * (x * z - y * w), 0, //
                 2 * (x * y - z * w), 1 - 2 * (x * x + z * z), 2 * (y * z + x * w), 0, //
                 2 * (x * z + y * w), 2 * (y * z - x * w), 1 - 2 * (x * x + y * y), 0, //
                 0, 0, 0, 1);
}

void Quatf::setFromMatrix(const Matrix4f& mm)
{
    const auto& m = mm.m;
    // i is the index of the largest diagonal entry.
    int i;
    if (m[0][0] > m[1][1])
        i = m[2][2] >= m[0][0] ? 2 : 0;
    else
        i = m[2][2] < m[1][1] ? 1 : 2;
    const float trace = m[0][0] + m[1][1] + m[2][2];
    // The larger trace means that w is big enough to divide by. Otherwise the component of the
    // largest diagonal entry is found first: a half turn about x has the diagonal 1, -1, -1, so i
    // is 0 and q[0] is sqrt(4) / 2 = 1. Either way the divisor stays clear of zero.
    if (trace > m[i][i]) {
        w = std::sqrt(trace + m[3][3]) / 2;
        const float f = 4 * w;
        x = (m[1][2] - m[2][1]) / f;
        y = (m[2][0] - m[0][2]) / f;
        z = (m[0][1] - m[1][0]) / f;
    } else {
        const int j = (i + 1) % 3, k = (i + 2) % 3;
        float q[3];
        q[i] = std::sqrt(m[3][3] + m[i][i] - m[j][j] - m[k][k]) / 2;
        const float f = 4 * q[i];
        q[j] = (m[i][j] + m[j][i]) / f;
        q[k] = (m[i][k] + m[k][i]) / f;
        w = (m[j][k] - m[k][j]) / f;
        x = q[0];
        y = q[1];
        z = q[2];
    }
}

void Quatf::setFromTo(const Vec3f& from, const Vec3f& to)
{
    const Vec3f a = from.normalized(), b = to.normalized();
    const double d = static_cast<double>(a.x) * b.x + static_cast<double>(a.y) * b.y + static_cast<double>(a.z) * b.z;
    // Within about a quarter of a degree the cross product is too short to give an axis, so the
    // result is the identity.
    if (d > 0.99999) {
        *this = Quatf();
        return;
    }
    if (d < -0.99999) {
        // Opposite directions leave the axis open, and any one perpendicular to from will do. This
        // one vanishes when from lies along x, hence the second choice. A w of 0 makes it a half
        // turn.
        Vec3f axis(0, from.z, -from.y);
        if (axis.length() < 1e-5)
            axis = Vec3f(-from.z, 0, from.x);
        axis.normalize();
        setComponents(axis.x, axis.y, axis.z, 0);
        return;
    }
    const Vec3f axis = from.cross(to).normalized();
    // Half-angle formulas taken from the cosine d: perpendicular directions have d = 0 and give
    // 0.7071 for both s and w.
    const float s = static_cast<float>(std::sqrt((1 - d) / 2));
    x = axis.x * s;
    y = axis.y * s;
    z = axis.z * s;
    w = static_cast<float>(std::sqrt((1 + d) / 2));
}

Quatf operator*(const Quatf& a, const Quatf& b)
{
    // b (x) a: the rotation by a first.
    Quatf r;
    r.x = b.w * a.x + a.w * b.x + (b.y * a.z - b.z * a.y);
    r.y = b.w * a.y + a.w * b.y + (b.z * a.x - b.x * a.z);
    r.z = b.w * a.z + a.w * b.z + (b.x * a.y - b.y * a.x);
    r.w = b.w * a.w - (b.x * a.x + b.y * a.y + b.z * a.z);
    // Keeps rounding from building up over long chains of products.
    r.normalize();
    return r;
}

Quatf& Quatf::operator*=(const Quatf& q) { return *this = *this * q; }

// Dividing by the squared length makes this the true inverse for other lengths as well; for a unit
// quaternion it only flips the axis.
Quatf Quatf::invert() const
{
    const float n = normSquared();
    Quatf r;
    r.x = -x / n;
    r.y = -y / n;
    r.z = -z / n;
    r.w = w / n;
    return r;
}

void Quatf::rotate(const Vec3f& v, Vec3f& result) const
{
    Matrix4f m;
    toMatrix(m);
    m.transformPoint(v, result);
}

// Scales the turn and keeps its axis, so 0.5 makes 45 degrees out of 90. A rotation too small for
// toAxisAngle becomes the identity.
void Quatf::scaleAngle(float s)
{
    Vec3f axis;
    float angle;
    toAxisAngle(axis, angle);
    setAxisAngle(axis.normalized(), s * angle);
}

Quatf Quatf::slerp(const Quatf& q0, const Quatf& q1in, float t)
{
    double dot = static_cast<double>(q0.x) * q1in.x + static_cast<double>(q0.y) * q1in.y +
                 static_cast<double>(q0.z) * q1in.z + static_cast<double>(q0.w) * q1in.w;
    Quatf q1 = q1in;
    // q and -q are the same rotation; flipping one of them makes the blend take the shorter way
    // round.
    if (dot < 0) {
        dot = -dot;
        q1.x = -q1.x;
        q1.y = -q1.y;
        q1.z = -q1.z;
        q1.w = -q1.w;
    }
    double w0, w1;
    // For nearly equal rotations sin(theta) approaches 0, so plain linear weights replace the
    // division.
    if (1 - dot > 1e-5) {
        const double theta = std::acos(dot), s = std::sin(theta);
        w0 = std::sin((1 - t) * theta) / s;
        w1 = std::sin(t * theta) / s;
    } else {
        w0 = 1 - t;
        w1 = t;
    }
    Quatf r;
    r.x = static_cast<float>(w0 * q0.x + w1 * q1.x);
    r.y = static_cast<float>(w0 * q0.y + w1 * q1.y);
    r.z = static_cast<float>(w0 * q0.z + w1 * q1.z);
    r.w = static_cast<float>(w0 * q0.w + w1 * q1.w);
    return r;
}

// The tolerance is compared with the squared distance: 0.0001 allows a distance of 0.01. q and -q
// count as different here.
bool Quatf::equals(const Quatf& q, float tolerance) const
{
    const float dx = x - q.x, dy = y - q.y, dz = z - q.z, dw = w - q.w;
    return dx * dx + dy * dy + dz * dz + dw * dw <= tolerance;
}

} // namespace TrackerGeometry
} // namespace Quennel
