/*
 * Builds rotations from matrices, vector pairs and axis-angle input, and composes, inverts, blends
 * and applies them. The work is done in double and narrowed to float in matrix and rotate.
 * Degenerate input to the constructors, such as a zero vector, gives the default quaternion
 * instead of a division by zero, while the inverse of zero is four zeros. In a product the
 * right-hand rotation acts first, as rotate forms q * v * inverse.
 */
#include <Norv/Image/Quaternion.h>

#include <cmath>

namespace Norv {
namespace Image {

Quaternion::Quaternion(const Matrix4& source)
{
    // A matrix with a zero axis holds no rotation at all.
    const Vector3 lengths = source.scale();
    // Written as a negated test so that NaN lengths are rejected too.
    if (!(lengths.x > 0 && lengths.y > 0 && lengths.z > 0))
        return;
    Matrix4 m = source;
    m.rotationOnly();
    double r[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[i][j] = m(i, j);
    // Pivot on the largest of w, x, y, z to keep the square root well away
    // from zero.
    const double trace = r[0][0] + r[1][1] + r[2][2];
    // s is four times the chosen component. The identity has trace 3, so s = 4 and w = 1; a half
    // turn about x has diagonal 1, -1, -1 and trace -1, so the next branch gives s = 4, x = 1 and
    // w = 0.
    if (trace > 0) {
        const double s = 2 * std::sqrt(trace + 1);
        w = 0.25 * s;
        x = (r[2][1] - r[1][2]) / s;
        y = (r[0][2] - r[2][0]) / s;
        z = (r[1][0] - r[0][1]) / s;
    } else if (r[0][0] > r[1][1] && r[0][0] > r[2][2]) {
        const double s = 2 * std::sqrt(1 + r[0][0] - r[1][1] - r[2][2]);
        w = (r[2][1] - r[1][2]) / s;
        x = 0.25 * s;
        y = (r[0][1] + r[1][0]) / s;
        z = (r[0][2] + r[2][0]) / s;
    } else if (r[1][1] > r[2][2]) {
        const double s = 2 * std::sqrt(1 + r[1][1] - r[0][0] - r[2][2]);
        w = (r[0][2] - r[2][0]) / s;
        x = (r[0][1] + r[1][0]) / s;
        y = 0.25 * s;
        z = (r[1][2] + r[2][1]) / s;
    } else {
        const double s = 2 * std::sqrt(1 + r[2][2] - r[0][0] - r[1][1]);
        w = (r[1][0] - r[0][1]) / s;
        x = (r[0][2] + r[2][0]) / s;
        y = (r[1][2] + r[2][1]) / s;
        z = 0.25 * s;
    }
    if (!std::isfinite(w) || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) {
        *this = Quaternion();
        return;
    }
    // q and -q are the same turn; this settles on the one whose w is not negative.
    if (w < 0)
        *this = Quaternion(-w, -x, -y, -z);
    normalize();
}

Quaternion::Quaternion(const Vector3& from, const Vector3& to)
{
    const double ax = from.x, ay = from.y, az = from.z;
    const double bx = to.x, by = to.y, bz = to.z;
    const double la = std::sqrt(ax * ax + ay * ay + az * az);
    const double lb = std::sqrt(bx * bx + by * by + bz * bz);
    if (la == 0 || lb == 0)
        return;
    const double d = (ax * bx + ay * by + az * bz) / (la * lb);
    if (d <= -1 + 1e-12) {
        // Opposite: any axis perpendicular to `from` will do.
        double px = 0, py = -az, pz = ay;
        // Leaves out the smaller of x and z, so the perpendicular cannot have zero length: (1, 0,
        // 0) gives (0, 1, 0).
        if (std::fabs(ax) > std::fabs(az)) {
            px = -ay;
            py = ax;
            pz = 0;
        }
        const double lp = std::sqrt(px * px + py * py + pz * pz);
        *this = Quaternion(0, px / lp, py / lp, pz / lp);
        return;
    }
    // (1 + cos, sin * axis) normalised is the half-angle form of the turn.
    w = 1 + d;
    // For x to y, d is 0, so w = 1 and z = 1, which normalize turns into 0.7071 each: a quarter
    // turn about z.
    x = (ay * bz - az * by) / (la * lb);
    y = (az * bx - ax * bz) / (la * lb);
    z = (ax * by - ay * bx) / (la * lb);
    normalize();
}

Quaternion Quaternion::fromAxisAngle(double radians, const Vector3& axis)
{
    const double len = std::sqrt(double(axis.x) * axis.x + double(axis.y) * axis.y + double(axis.z) * axis.z);
    if (len == 0)
        return Quaternion();
    // Dividing by len here lets the axis have any non-zero length.
    const double s = std::sin(radians / 2) / len;
    return {std::cos(radians / 2), axis.x * s, axis.y * s, axis.z * s};
}

Quaternion Quaternion::operator*(const Quaternion& b) const
{
    return {w * b.w - x * b.x - y * b.y - z * b.z, w * b.x + x * b.w + y * b.z - z * b.y,
            w * b.y - x * b.z + y * b.w + z * b.x, w * b.z + x * b.y - y * b.x + z * b.w};
}

double Quaternion::norm() const { return std::sqrt(dot(*this)); }

Quaternion Quaternion::inverse() const
{
    const double n2 = dot(*this);
    if (n2 == 0)
        return {0, 0, 0, 0};
    return {w / n2, -x / n2, -y / n2, -z / n2};
}

Quaternion& Quaternion::normalize()
{
    const double n = norm();
    if (n == 0 || !std::isfinite(n))
        *this = Quaternion();
    else
        *this = Quaternion(w / n, x / n, y / n, z / n);
    return *this;
}

Matrix4 Quaternion::matrix() const
{
    const double n2 = dot(*this);
    // Scaling by 2 / n2 makes the matrix independent of the quaternion's length; a zero quaternion
    // gives s = 0 and so the identity matrix.
    const double s = n2 > 0 ? 2 / n2 : 0;
    const double xx = x * x * s, yy = y * y * s, zz = z * z * s;
    const double xy = x * y * s, xz = x * z * s, yz = y * z * s;
    const double wx = w * x * s, wy = w * y * s, wz = w * z * s;
    auto f = [](double v) { return static_cast<float>(v); };
    return Matrix4(f(1 - yy - zz), f(xy - wz), f(xz + wy), 0, f(xy + wz), f(1 - xx - zz), f(yz - wx), 0, f(xz - wy),
                   f(yz + wx), f(1 - xx - yy), 0, 0, 0, 0, 1);
}

Vector3 Quaternion::rotate(const Vector3& v) const
{
    const Quaternion r = *this * Quaternion(0, v.x, v.y, v.z) * inverse();
    return {static_cast<float>(r.x), static_cast<float>(r.y), static_cast<float>(r.z)};
}

Quaternion Quaternion::slerp(const Quaternion& a, const Quaternion& b0, double t)
{
    Quaternion b = b0;
    double d = a.dot(b);
    // The negated b is the same rotation, reached along the shorter arc.
    if (d < 0) {
        b = Quaternion(-b.w, -b.x, -b.y, -b.z);
        d = -d;
    }
    double wa = 1 - t, wb = t;
    // Near-equal inputs keep the linear weights, since st would approach zero. From no turn to a
    // quarter turn at t = 0.5, theta is 45 degrees and both weights are 0.5412, giving an eighth
    // turn. Inputs are expected to have unit length; nothing is normalised here.
    if (1 - d > 1e-6) {
        const double theta = std::acos(d > 1 ? 1 : d);
        const double st = std::sin(theta);
        wa = std::sin((1 - t) * theta) / st;
        wb = std::sin(t * theta) / st;
    }
    return {wa * a.w + wb * b.w, wa * a.x + wb * b.x, wa * a.y + wb * b.y, wa * a.z + wb * b.z};
}

} // namespace Image
} // namespace Norv
