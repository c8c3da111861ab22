/*
 * Splits a 3x4 projection into calibration, rotation and centre, composes projections from such
 * parts, and turns pixels into 3D rays. setProjection works up to scale as P ~ K [R | -R C] and
 * normally scales K so that K(2, 2) = -1, which gives points with positive w a negative z in the
 * camera's frame. CameraRays starts from an already decomposed CameraMatrix and takes its ray
 * directions from K and R. The axis-angle functions turn rotations into three parameters and back,
 * and supply the matching derivatives.
 */
#include "libTessimVR/MultiView/qnCameraMatrix.h"

#include "Base/qnAngles.h"
#include "qnEpipolarGeometry.h"
#include <vnl/algo/vnl_qr.h>
#include <vnl/algo/vnl_svd.h>
#include <vnl/vnl_det.h>

#include <algorithm>
#include <cmath>

namespace Quennel {
namespace MultiView {

namespace {
const double kTinyScale = 4.701977403e-38; // 2^-124
const double kSmallestNormal = 1.1754944e-38;

double det3(const Matrix34& P, int a, int b, int c)
{
    Matrix33 m;
    for (int r = 0; r < 3; ++r) {
        m(r, 0) = P(r, a);
        m(r, 1) = P(r, b);
        m(r, 2) = P(r, c);
    }
    return vnl_det(m);
}
} // namespace

CameraMatrix::CameraMatrix() : t(3, 0.0), C(3, 0.0) { clear(); }

CameraMatrix::CameraMatrix(const Matrix34& projection) { setProjection(projection); }

void CameraMatrix::clear()
{
    valid = false;
    P.fill(0.0);
    K.fill(0.0);
    R.fill(0.0);
    t.fill(0.0);
    C.fill(0.0);
}

// P is stored unscaled, while K, R and t describe it only up to the factor s = K0(2, 2).
void CameraMatrix::setProjection(const Matrix34& projection)
{
    P = projection;
    const Vector4 h = projectionCentre(P);
    double w = h[3];
    // A near-zero w means a centre at infinity; dividing by 1 leaves its direction in C.
    if (std::fabs(w) < kTinyScale)
        w = 1.0;
    C.set_size(3);
    for (int i = 0; i < 3; ++i)
        C[i] = h[i] / w;

    Matrix33 M = P.extract(3, 3);
    Matrix33 K0, R0;
    decomposeRQ(M, K0, R0);
    double s = K0(2, 2);
    if (std::fabs(s) < kTinyScale)
        s = 1.0;
    K = K0 / s;
    // Negating K's third column together with R's third row leaves K * R unchanged. K0 = diag(4,
    // 4, 2) becomes K = diag(2, 2, -1). The flip also reverses the sign of det R.
    K(0, 2) = -K(0, 2);
    K(1, 2) = -K(1, 2);
    K(2, 2) = -K(2, 2);
    R = R0;
    for (int c = 0; c < 3; ++c)
        R(2, c) = -R(2, c);
    t.set_size(3);
    for (int i = 0; i < 3; ++i)
        t[i] = -(R(i, 0) * C[0] + R(i, 1) * C[1] + R(i, 2) * C[2]);
    valid = true;
}

// Triple product of R's rows, which is det R: positive for a proper rotation, negative for a
// reflection. A cleared matrix gives 0 and so false.
bool CameraMatrix::isRotationRightHanded() const
{
    float r[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[i][j] = static_cast<float>(R(i, j));
    const float cx = r[0][1] * r[1][2] - r[0][2] * r[1][1];
    const float cy = r[0][2] * r[1][0] - r[0][0] * r[1][2];
    const float cz = r[0][0] * r[1][1] - r[0][1] * r[1][0];
    return cx * r[2][0] + cy * r[2][1] + cz * r[2][2] > 0.0f;
}

// RQ factorisation built from QR. E reverses row or column order and E * E = I, so M^T E = Q1 R1
// gives M = (E R1^T E)(E Q1^T), upper triangular times orthogonal.
void decomposeRQ(const Matrix33& M, Matrix33& K, Matrix33& R)
{
    Matrix33 E(0.0);
    E(0, 2) = E(1, 1) = E(2, 0) = 1.0;
    const Matrix33 A = M.transpose() * E;
    vnl_qr<double> qr(A.as_ref());
    const Matrix33 Q1(qr.Q());
    const Matrix33 R1(qr.R());
    K = E * R1.transpose() * E;
    R = E * Q1.transpose();
    // Flipping column i of K with row i of R keeps M = K R while making K's diagonal non-negative.
    // R can still have determinant -1, as its sign follows det M.
    for (int i = 0; i < 3; ++i) {
        if (K(i, i) < 0.0) {
            for (int r = 0; r < 3; ++r)
                K(r, i) = -K(r, i);
            for (int c = 0; c < 3; ++c)
                R(i, c) = -R(i, c);
        }
    }
}

void composeProjectionMatrix(Matrix34& P, const Matrix33& K, const Matrix33& R, const Vector3& C)
{
    Matrix34 T;
    const Vector3 t = -(R * C);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            T(r, c) = R(r, c);
        T(r, 3) = t[r];
    }
    P = K * T;
}

void composeMetricProjection(Matrix34& P, const Matrix33& K, const Matrix33& R, const Vector3& C)
{
    composeProjectionMatrix(P, K, R, C);
}

namespace {
// The -1 makes w = -z, so a point at z = -5 has w = 5. Focal 2, imageAspect 1.5 and pixelAspect 1
// give the diagonal 2, 3, -1.
Matrix33 focalCalibration(double focal, double imageAspect, double pixelAspect)
{
    Matrix33 K(0.0);
    K(0, 0) = focal;
    K(1, 1) = focal * imageAspect * pixelAspect;
    K(2, 2) = -1.0;
    return K;
}
} // namespace

void composeFocalProjection(Matrix34& P, const Matrix33& R, const Vector3& C, double focal, double imageAspect,
                            double pixelAspect)
{
    composeProjectionMatrix(P, focalCalibration(focal, imageAspect, pixelAspect), R, C);
}

void composeFocalProjectionFromPose(Matrix34& P, const Matrix44& pose, double focal, double imageAspect,
                                    double pixelAspect)
{
    const Matrix34 T = pose.extract(3, 4);
    P = focalCalibration(focal, imageAspect, pixelAspect) * T;
}

// The signed 3x3 minors of P form its null vector, found without any division. For P = [I | -C]
// this gives h = (-C, -1), and dividing by h[3] recovers C.
Vector4 projectionCentre(const Matrix34& P)
{
    Vector4 h;
    h[0] = det3(P, 1, 2, 3);
    h[1] = -det3(P, 0, 2, 3);
    h[2] = det3(P, 0, 1, 3);
    h[3] = -det3(P, 0, 1, 2);
    return h;
}

Matrix33 rotationFromAxisAngle(const Vector3& w)
{
    const double theta = w.magnitude();
    Vector3 n;
    double s, c, l;
    if (theta > 1e-12) {
        n = w / theta;
        s = std::sin(theta);
        c = std::cos(theta);
        l = 1.0 - c;
    } else {
        // Here n stays unnormalised, so s and l absorb the missing factors: they are series for
        // sin(theta) / theta and (1 - cos(theta)) / theta^2. A zero vector thus gives the
        // identity.
        n = w;
        s = 1.0 - 0.16666667 * theta * theta;
        c = 1.0 - 0.5 * theta * theta;
        l = 0.5 - 0.04166667 * theta * theta;
    }
    const double x = n[0], y = n[1], z = n[2];
    Matrix33 R;
    R(0, 0) = x * x * l + c;
    R(0, 1) = x * y * l - z * s;
    R(0, 2) = x * z * l + y * s;
    R(1, 0) = x * y * l + z * s;
    R(1, 1) = y * y * l + c;
    R(1, 2) = y * z * l - x * s;
    R(2, 0) = x * z * l - y * s;
    R(2, 1) = y * z * l + x * s;
    R(2, 2) = z * z * l + c;
    return R;
}

void rotationDerivatives(const Vector3& r, Matrix33 dR[3])
{
    // R = I + a [r]x + b [r]x^2 with a = sin t / t and b = (1 - cos t) / t^2; ca and cb are
    // a'(t) / t and b'(t) / t. Below 1e-2 their series keep the digits the closed forms lose.
    const double t2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
    const double t = std::sqrt(t2);
    double a, b, ca, cb;
    if (t < 1e-2) {
        const double t4 = t2 * t2;
        a = 1.0 - t2 / 6.0 + t4 / 120.0;
        b = 0.5 - t2 / 24.0 + t4 / 720.0;
        ca = -1.0 / 3.0 + t2 / 30.0 - t4 / 840.0;
        cb = -1.0 / 12.0 + t2 / 180.0 - t4 / 6720.0;
    } else {
        // 1 - cos t is formed as 2 sin^2(t / 2), which avoids subtracting nearly equal numbers.
        const double s = std::sin(t), c = std::cos(t), half = std::sin(0.5 * t);
        a = s / t;
        b = 2.0 * half * half / t2;
        ca = (t * c - s) / (t2 * t);
        cb = (t * s - 4.0 * half * half) / (t2 * t2);
    }
    const Matrix33 X = crossProductMatrix(r);
    const Matrix33 X2 = X * X;
    for (int k = 0; k < 3; ++k) {
        // E is the derivative of [r]x by r[k]. Both E X and X E are needed because matrices don't
        // commute; the last two terms come from a and b changing with t. At r = 0 only E remains.
        const Matrix33 E = crossProductMatrix(Vector3(k == 0, k == 1, k == 2));
        dR[k] = a * E + b * (E * X + X * E) + (ca * r[k]) * X + (cb * r[k]) * X2;
    }
}

// Inverts rotationFromAxisAngle for angles in [0, pi]. a is 2 sin(theta) times the axis, so away
// from a half-turn a scale of theta / (2 sin(theta)) is enough; near zero that factor tends to
// 0.5.
Vector3 axisAngleFromRotation(const Matrix33& R)
{
    // Rounding can push the cosine just past 1, where acos would return NaN.
    const double c = std::clamp((R(0, 0) + R(1, 1) + R(2, 2) - 1.0) / 2.0, -1.0, 1.0);
    const double theta = std::acos(c);
    Vector3 a;
    a[0] = R(2, 1) - R(1, 2);
    a[1] = R(0, 2) - R(2, 0);
    a[2] = R(1, 0) - R(0, 1);
    // Within 1e-3 of a half-turn sin(theta) no longer carries the axis reliably.
    if (theta > Quennel::Base::kPi - 1e-3) {
        const double sinTheta = 0.5 * a.magnitude();
        const double angle = std::atan2(sinTheta, c);
        // (R + R^T) / 2 = c I + (1 - c) n n^T.
        Matrix33 B;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                B(i, j) = (0.5 * (R(i, j) + R(j, i)) - (i == j ? c : 0.0)) / (1.0 - c);
        // B is n n^T with trace 1, so its largest diagonal entry is at least 1/3 and nk stays well
        // away from zero. R = diag(1, -1, -1) gives c = -1, B = diag(1, 0, 0) and the result (pi,
        // 0, 0).
        int k = 0;
        for (int i = 1; i < 3; ++i)
            if (B(i, i) > B(k, k))
                k = i;
        Vector3 n;
        const double nk = std::sqrt(std::max(B(k, k), 0.0));
        for (int i = 0; i < 3; ++i)
            n[i] = i == k ? nk : B(k, i) / nk;
        n.normalize();
        // n n^T loses the sign of n, so a supplies it. At an exact half-turn a is zero, and either
        // sign describes the same rotation.
        if (dot_product(n, a) < 0.0)
            n = -n;
        return angle * n;
    }
    double k = 0.5;
    if (theta > 1e-12 || theta < -1e-12)
        k = 0.5 * theta / std::sin(theta);
    return k * a;
}

Matrix44 poseFromCameraMatrix(const CameraMatrix& camera)
{
    Matrix44 T(0.0);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            T(r, c) = camera.R(r, c);
        T(r, 3) = camera.t.size() > static_cast<unsigned>(r) ? camera.t[r] : 0.0;
    }
    T(3, 3) = 1.0;
    return T;
}

CameraRays::CameraRays(const CameraMatrix& camera) : matrix(camera)
{
    vnl_svd<double> svd(camera.K.as_ref());
    const Matrix33 kPlus(svd.pinverse());
    // R^T undoes R, so inverse maps (x, y, 1) to a world direction, not of unit length. The
    // pseudo-inverse also copes with a singular K.
    inverse = camera.R.transpose() * kPlus;
    for (int c = 0; c < 3; ++c)
        axis[c] = camera.P(2, c);
    const double len = axis.magnitude();
    if (len > 0.0)
        axis /= len;
    for (int i = 0; i < 3; ++i)
        centre[i] = camera.C.size() > static_cast<unsigned>(i) ? camera.C[i] : 0.0;
}

Vector3 CameraRays::direction(RayPixel pixel) const
{
    Vector3 p;
    p[0] = pixel.x;
    p[1] = pixel.y;
    p[2] = 1.0;
    return inverse * p;
}

namespace {
vnl_vector_fixed<float, 3> toFloat(const Vector3& v)
{
    return vnl_vector_fixed<float, 3>(static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2]));
}
Vector3 unitIfNormal(Vector3 d)
{
    const double len = d.magnitude();
    if (len > kSmallestNormal)
        d /= len;
    return d;
}
} // namespace

// Depth runs along axis, not along the ray: inverseDepth 0.25 puts the point 4 units from the
// centre along axis. Dividing by d . axis cancels d's length and sign. inverseDepth must not be 0.
vnl_vector_fixed<float, 3> CameraRays::pointAtInverseDepth(RayPixel pixel, double inverseDepth) const
{
    const Vector3 d = direction(pixel);
    return toFloat(centre + d / (inverseDepth * dot_product(d, axis)));
}

// Here the distance runs along the ray itself, which is first turned to the side axis points to.
vnl_vector_fixed<float, 3> CameraRays::pointAtDistance(RayPixel pixel, double distance) const
{
    Vector3 d = direction(pixel);
    if (dot_product(d, axis) < 0.0)
        d = -d;
    return toFloat(centre + d * (distance / d.magnitude()));
}

// s and u are the positions along each line where the two come closest, and the result lies
// halfway between those points. The rays must not be parallel, since 1 - b * b is then 0. With d1
// = (0, 0, 1), d2 = (1, 0, 0) and w = (1, 0, 5), s = 5 and u = -1.
vnl_vector_fixed<float, 3> CameraRays::triangulateMidpoint(const CameraRays& other, RayPixel here, RayPixel there) const
{
    const Vector3 d1 = unitIfNormal(direction(here));
    const Vector3 d2 = unitIfNormal(other.direction(there));
    const Vector3 w = other.centre - centre;
    const double b = dot_product(d1, d2);
    const double s = dot_product(d1 - b * d2, w) / (1.0 - b * b);
    const double u = dot_product(b * d1 - d2, w) / (1.0 - b * b);
    return toFloat(((centre + s * d1) + (other.centre + u * d2)) / 2.0);
}

// The same s as in triangulateMidpoint, but d1 is first turned towards axis, so a negative result
// means the closest point lies behind this camera. The sign of d2 has no effect, because it also
// flips b.
double CameraRays::distanceToClosestPoint(const CameraRays& other, RayPixel here, RayPixel there) const
{
    Vector3 d1 = unitIfNormal(direction(here));
    if (dot_product(d1, axis) < 0.0)
        d1 = -d1;
    const Vector3 d2 = unitIfNormal(other.direction(there));
    const Vector3 w = other.centre - centre;
    const double b = dot_product(d1, d2);
    return dot_product(d1 - b * d2, w) / (1.0 - b * b);
}

// Solves n . (centre + u d) + plane[3] = 0 for u, so the ray must not run parallel to the plane.
// Plane (0, 0, 1, -10) with centre 0 and d = (0, 0, 2) gives u = 5 and a point at z = 10.
vnl_vector_fixed<float, 3> CameraRays::intersectPlane(const float plane[4], RayPixel pixel) const
{
    const Vector3 d = direction(pixel);
    const double num = plane[0] * centre[0] + plane[1] * centre[1] + plane[2] * centre[2] + plane[3];
    const double den = plane[0] * d[0] + plane[1] * d[1] + plane[2] * d[2];
    const float u = static_cast<float>(-num / den);
    return toFloat(centre + static_cast<double>(u) * d);
}

} // namespace MultiView
} // namespace Quennel
