/*
 * Finds the rotation that puts two cameras into a common frame, where their viewing directions lie
 * in one coordinate plane and their mean looks down -z. Angles in degrees become viewing
 * directions, the directions become two rotations applied one after the other, and the product is
 * turned back into angles. The conversions to and from a matrix must keep the same order, Ry * Rx
 * * Rz, or the angles returned would describe another rotation. The functions share no state.
 */
#include "Panorama/PairRotation.h"

#include <cmath>

#include <vnl/vnl_cross.h>
#include "Base/qnAngles.h"

namespace Qir {
namespace ImageStitcher {

namespace {

using Quennel::Base::kPiF;
using Quennel::Base::kRadToDegF;

Matrix3f identity()
{
    Matrix3f m;
    m.set_identity();
    return m;
}

Vector3f viewingDirection(const Vector3f& angles) { return rotationFromAngles(angles) * Vector3f(0.f, 0.f, -1.f); }

} // namespace

Matrix3f crossProductMatrix(const Vector3f& v)
{
    Matrix3f k;
    k(0, 0) = 0.f, k(0, 1) = -v[2], k(0, 2) = v[1];
    k(1, 0) = v[2], k(1, 1) = 0.f, k(1, 2) = -v[0];
    k(2, 0) = -v[1], k(2, 1) = v[0], k(2, 2) = 0.f;
    return k;
}

// Rodrigues' formula about the normal of a and b. The vectors needn't be unit length, because
// atan2 takes the sine and cosine terms with the same scale. From x to y, n is z and theta is 90
// degrees.
Matrix3f rotationBetween(const Vector3f& a, const Vector3f& b)
{
    const Vector3f n = vnl_cross_3d(a, b);
    const float len = n.magnitude();
    const float theta = std::atan2(len, dot_product(a, b));
    // Parallel vectors have a zero cross product and so no axis to divide out.
    if (std::fabs(theta) < 1e-5f)
        return identity();
    Vector3f axis;
    if (std::fabs(kPiF - theta) < 1e-5f) {
        // Opposite directions: any axis perpendicular to a; take the one from
        // a's smallest component.
        const float ax = std::fabs(a[0]), ay = std::fabs(a[1]), az = std::fabs(a[2]);
        Vector3f e(0.f, 0.f, 0.f);
        if (ax <= ay && ax <= az)
            e[0] = 1.f;
        else if (ay <= az)
            e[1] = 1.f;
        else
            e[2] = 1.f;
        // The smallest component keeps e well away from a, so p can't vanish. For a = (0, 0, -1),
        // e is x and the axis is (0, -1, 0).
        const Vector3f p = vnl_cross_3d(a, e);
        axis = p / p.magnitude();
    } else {
        axis = n / len;
    }
    const Matrix3f k = crossProductMatrix(axis);
    return identity() + k * std::sin(theta) + (k * k) * (1.f - std::cos(theta));
}

Vector3f pairFrameAnglesFromDirections(const Vector3f& dA, const Vector3f& dB, bool yAxis)
{
    const Vector3f n = vnl_cross_3d(dA, dB);
    const Vector3f target = yAxis ? Vector3f(0.f, 1.f, 0.f) : Vector3f(1.f, 0.f, 0.f);
    // Two cameras looking the same way span no plane: leave the normal
    // alone rather than turn a NaN normal into every map of the pair.
    const float len = n.magnitude();
    const Matrix3f m = len > 1e-6f ? rotationBetween(n / len, target) : identity();
    Vector3f a = m * dA, b = m * dB;
    a /= a.magnitude();
    b /= b.magnitude();
    Vector3f mean = (a + b) / 2.f;
    mean /= mean.magnitude();
    // When m is a turn, a and b are now perpendicular to the target, and so is their mean; this
    // second turn therefore keeps the pair's plane in place. Cameras at yaw 0 and 90 with yAxis
    // set give (0, -45, 0).
    const Matrix3f nn = rotationBetween(mean, Vector3f(0.f, 0.f, -1.f));
    return anglesFromRotation(nn * m);
}

Vector3f pairFrameAngles(const Vector3f& anglesA, const Vector3f& anglesB, bool yAxis)
{
    return pairFrameAnglesFromDirections(viewingDirection(anglesA), viewingDirection(anglesB), yAxis);
}

Matrix3f rotationFromAngles(const Vector3f& angles)
{
    const float x = angles[0] / kRadToDegF, y = angles[1] / kRadToDegF, z = angles[2] / kRadToDegF;
    const float sx = std::sin(x), cx = std::cos(x), sy = std::sin(y), cy = std::cos(y), sz = std::sin(z),
                cz = std::cos(z);
    Matrix3f r;
    r(0, 0) = cy * cz + sy * sx * sz, r(0, 1) = sy * sx * cz - cy * sz, r(0, 2) = sy * cx;
    r(1, 0) = cx * sz, r(1, 1) = cx * cz, r(1, 2) = -sx;
    r(2, 0) = cy * sx * sz - sy * cz, r(2, 1) = cy * sx * cz + sy * sz, r(2, 2) = cy * cx;
    return r;
}

Vector3f anglesFromRotation(const Matrix3f& r)
{
    const float s = -r(1, 2);
    Vector3f a;
    // Within about a quarter of a degree of straight up or down, y and z turn about the same axis.
    // All of that turn goes to z: (90, 30, 50) comes back as (90, 0, 20).
    if (std::fabs(std::fabs(s) - 1.f) < 1e-5f) {
        a[0] = s > 0.f ? 90.f : -90.f;
        a[1] = 0.f;
        a[2] = std::atan2(-r(0, 1), r(0, 0)) * kRadToDegF;
    } else {
        a[0] = std::atan2(s, std::sqrt(r(0, 2) * r(0, 2) + r(2, 2) * r(2, 2))) * kRadToDegF;
        a[1] = std::atan2(r(0, 2), r(2, 2)) * kRadToDegF;
        a[2] = std::atan2(r(1, 0), r(1, 1)) * kRadToDegF;
    }
    return a;
}

} // namespace ImageStitcher
} // namespace Qir
