/*
 * Checks the camera algebra in both directions: projections are composed from known calibration,
 * rotation and centre, then decomposed and compared with what went in. A projection is only
 * defined up to scale and sign, so comparisons of rebuilt matrices first remove that factor, while
 * centres can be compared directly. The RQ and axis-angle cases cover the steps such a
 * decomposition rests on, including the degenerate angles, and the last case sends pixels of a
 * known point back through the rays.
 */
#include "libTessimVR/MultiView/qnCameraMatrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include "Base/qnAngles.h"

using Quennel::Base::kPi;

using namespace Quennel::MultiView;

namespace {
Matrix33 diag3(double a, double b, double c)
{
    Matrix33 m(0.0);
    m(0, 0) = a;
    m(1, 1) = b;
    m(2, 2) = c;
    return m;
}

// A tolerance of 0 demands equal entries, which the zero-rotation case relies on.
void expectNear(const Matrix33& a, const Matrix33& b, double tol)
{
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(a(r, c), b(r, c), tol) << "entry " << r << "," << c;
}

// [[f, 0, cx], [0, f, cy], [0, 0, 1]].
Matrix33 pixelCalibration(double f, double cx, double cy)
{
    Matrix33 K(0.0);
    K(0, 0) = K(1, 1) = f;
    K(0, 2) = cx;
    K(1, 2) = cy;
    K(2, 2) = 1.0;
    return K;
}

// The angle never exceeds 3 radians, just short of a half-turn, where the axis sign becomes
// ambiguous. A drawn length of 0.5 gives 1.5 radians; any length of 1 or more gives 3.
Matrix33 randomRotation(std::mt19937& rng)
{
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Vector3 w(u(rng), u(rng), u(rng));
    w *= 3.0 / std::max(1.0, w.magnitude());
    return rotationFromAxisAngle(w);
}
} // namespace

// The sizes are asserted first because a cleared matrix must still offer three entries to callers
// that index t and C without testing valid.
TEST(CameraMatrix, ClearedStateKeepsThreeZeroEntries)
{
    CameraMatrix m;
    EXPECT_FALSE(m.valid);
    ASSERT_EQ(m.t.size(), 3u);
    ASSERT_EQ(m.C.size(), 3u);
    EXPECT_EQ(m.C.magnitude(), 0.0);
    EXPECT_EQ(m.P.absolute_value_max(), 0.0);
}

// The decomposition wants K(2, 2) = -1, so it negates the third column of K and the third row of
// R; the two changes cancel in the product K R. R then has determinant -1, which is why it is not
// right-handed, and t = -R C gives (-1, -2, 3).
TEST(CameraMatrix, DecomposesAPixelCameraIntoTheNegativeDepthConvention)
{
    Matrix34 P;
    composeProjectionMatrix(P, pixelCalibration(800.0, 320.0, 240.0), diag3(1, 1, 1), Vector3(1, 2, 3));
    CameraMatrix m;
    m.setProjection(P);
    EXPECT_TRUE(m.valid);
    EXPECT_NEAR(m.C[0], 1.0, 1e-12);
    EXPECT_NEAR(m.C[1], 2.0, 1e-12);
    EXPECT_NEAR(m.C[2], 3.0, 1e-12);
    Matrix33 expectedK(0.0);
    expectedK(0, 0) = expectedK(1, 1) = 800.0;
    expectedK(0, 2) = -320.0;
    expectedK(1, 2) = -240.0;
    expectedK(2, 2) = -1.0;
    expectNear(m.K, expectedK, 1e-9);
    expectNear(m.R, diag3(1, 1, -1), 1e-12);
    EXPECT_NEAR(m.t[0], -1.0, 1e-12);
    EXPECT_NEAR(m.t[1], -2.0, 1e-12);
    EXPECT_NEAR(m.t[2], 3.0, 1e-12);
    EXPECT_FALSE(m.isRotationRightHanded());
}

// The null vector of this P lies along z with a fourth entry of 0, a centre at infinity. Dividing
// by that entry is impossible, so C must carry the first three entries as they are.
TEST(CameraMatrix, SingularLeftBlockTakesTheCentreUnscaled)
{
    Matrix34 P(0.0);
    P(0, 0) = 1.0;
    P(1, 1) = 1.0;
    P(0, 3) = 2.0;
    P(2, 3) = 1.0; // third row (0, 0, 0, 1): left block singular
    const Vector4 h = projectionCentre(P);
    ASSERT_EQ(h[3], 0.0);
    CameraMatrix m(P);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(m.C[i], h[i]);
}

TEST(CameraMatrix, RandomCamerasGiveTheirCentreAndRebuildUpToScale)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-5.0, 5.0), f(300.0, 2000.0);
    for (int i = 0; i < 8; ++i) {
        Matrix33 K(0.0);
        K(0, 0) = f(rng);
        K(1, 1) = f(rng);
        K(0, 1) = u(rng);
        K(0, 2) = 100.0 * u(rng);
        K(1, 2) = 100.0 * u(rng);
        K(2, 2) = 1.0;
        const Matrix33 R = randomRotation(rng);
        const Vector3 C(u(rng), u(rng), u(rng));
        Matrix34 P;
        composeProjectionMatrix(P, K, R, C);
        // Scaling a projection leaves its centre alone, and the decomposition must absorb the
        // factor so that K(2, 2) is still exactly -1.
        P *= 0.37;
        CameraMatrix m(P);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(m.C[k], C[k], 1e-9);
        EXPECT_GT(m.K(0, 0), 0.0);
        EXPECT_GT(m.K(1, 1), 0.0);
        EXPECT_EQ(m.K(2, 2), -1.0);
        Matrix34 rebuilt;
        composeProjectionMatrix(rebuilt, m.K, m.R, Vector3(m.C[0], m.C[1], m.C[2]));
        // P = s K [R | t]: compare after removing the scale.
        const double s = P.frobenius_norm() / rebuilt.frobenius_norm();
        // The ratio of norms recovers only the size of the factor; its sign comes from comparing
        // one entry.
        const double sign = (P(0, 0) * rebuilt(0, 0) >= 0.0) ? 1.0 : -1.0;
        EXPECT_LT((P - sign * s * rebuilt).frobenius_norm(), 1e-9 * P.frobenius_norm());
    }
}

// A negative diagonal entry has to move into the orthogonal factor: -3 becomes 3 in K and -1 in R.
// With a positive diagonal the split of an invertible matrix is unique, so K0 and R0 can be
// expected back entry by entry.
TEST(RQ, SplitsIntoNonNegativeDiagonalAndOrthogonalFactor)
{
    Matrix33 K, R;
    decomposeRQ(diag3(1, 1, 1), K, R);
    expectNear(K, diag3(1, 1, 1), 1e-15);
    expectNear(R, diag3(1, 1, 1), 1e-15);
    rqDecomposition3x3(diag3(2, -3, 4), K, R);
    expectNear(K, diag3(2, 3, 4), 1e-14);
    expectNear(R, diag3(1, -1, 1), 1e-15);

    std::mt19937 rng(3);
    Matrix33 K0(0.0);
    K0(0, 0) = 5.0;
    K0(0, 1) = 0.5;
    K0(0, 2) = -2.0;
    K0(1, 1) = 3.0;
    K0(1, 2) = 1.5;
    K0(2, 2) = 0.7;
    const Matrix33 R0 = randomRotation(rng);
    const Matrix33 M = K0 * R0;
    decomposeRQ(M, K, R);
    expectNear(K, K0, 1e-12);
    expectNear(R, R0, 1e-12);
}

TEST(AxisAngle, RotationOfAQuarterTurnAndTheSeriesBranch)
{
    // A positive turn about z carries x onto y, which fixes the handedness of the formula.
    const Matrix33 q = rotationFromAxisAngle(Vector3(0, 0, kPi / 2));
    const Vector3 x = q * Vector3(1, 0, 0);
    EXPECT_NEAR(x[0], 0.0, 1e-15);
    EXPECT_NEAR(x[1], 1.0, 1e-15);
    expectNear(rotationFromAxisAngle(Vector3(0, 0, 0)), diag3(1, 1, 1), 0.0);
    // Below 1e-12 the unnormalised series: w = 1e-13 along z gives a skew entry of 1e-13 s.
    const Matrix33 tiny = rotationFromAxisAngle(Vector3(0, 0, 1e-13));
    EXPECT_NEAR(tiny(1, 0), 1e-13, 1e-28);
    EXPECT_NEAR(tiny(0, 0), 1.0, 1e-15);
}

TEST(AxisAngle, RoundTripsEveryAngleUpToAndIncludingAHalfTurn)
{
    // The axes have unit length, so the scale factor is the angle. The angles crowd towards pi
    // because the antisymmetric part of R vanishes there and no longer yields the axis.
    const Vector3 axes[] = {Vector3(0, 1, 0), Vector3(1, 0, 0), Vector3(0, 0, 1), Vector3(1, 2, -2) / 3.0,
                            Vector3(-0.6, 0.0, 0.8)};
    const double angles[] = {0.0, 1e-13, 0.3, 2.0, kPi - 1e-2, kPi - 1e-5, kPi - 1e-9, kPi};
    for (const Vector3& n : axes)
        for (double a : angles) {
            const Matrix33 R = rotationFromAxisAngle(a * n);
            const Vector3 w = axisAngleFromRotation(R);
            const Matrix33 back = rotationFromAxisAngle(w);
            // Matrices are compared, not vectors, since at a half-turn w and -w describe the same
            // rotation.
            expectNear(back, R, 1e-9);
            // For 0 and 1e-13 a tolerance of 1e-7 would prove nothing about the length.
            if (a > 0.1) {
                EXPECT_NEAR(w.magnitude(), a, 1e-7) << "angle " << a;
            }
        }
    // An exact half-turn about y (every even ring has one) is no longer packed as no turn.
    const Vector3 w = axisAngleFromRotation(diag3(-1, 1, -1));
    EXPECT_NEAR(w[1], kPi, 1e-12);
    EXPECT_NEAR(std::fabs(w[0]) + std::fabs(w[2]), 0.0, 1e-12);
}

TEST(AxisAngle, SmallAnglesUseTheAntisymmetricPart)
{
    const Matrix33 R = rotationFromAxisAngle(Vector3(0, 0, 1e-13));
    const Vector3 w = axisAngleFromRotation(R);
    // R(1, 0) holds +w and R(0, 1) holds -w, so half their difference is the angle itself.
    EXPECT_DOUBLE_EQ(w[2], 0.5 * (R(1, 0) - R(0, 1)));
}

TEST(Composition, MetricAndFocalFormsAgree)
{
    std::mt19937 rng(11);
    const Matrix33 R = randomRotation(rng);
    const Vector3 C(0.5, -1.0, 2.0);
    // The second entry is focal 1.2 times the factors 1.5 and 1.1, or 1.98, matching the arguments
    // given to the focal forms below.
    Matrix33 K = diag3(1.2, 1.2 * 1.5 * 1.1, -1.0);
    Matrix34 a, b, c, d;
    composeProjectionMatrix(a, K, R, C);
    composeMetricProjection(b, K, R, C);
    composeFocalProjection(c, R, C, 1.2, 1.5, 1.1);
    CameraMatrix m(a);
    composeFocalProjectionFromPose(d, poseFromCameraMatrix(m), 1.2, 1.5, 1.1);
    EXPECT_EQ((a - b).frobenius_norm(), 0.0);
    EXPECT_LT((a - c).frobenius_norm(), 1e-14);
    // The pose of a decomposed matrix carries its own sign convention for R.
    const double s = (a(0, 0) * d(0, 0) >= 0.0) ? 1.0 : -1.0;
    EXPECT_LT((a - s * d).frobenius_norm(), 1e-9);
}

TEST(CameraRays, RaysThroughPixelsMeetTheirPoint)
{
    const Matrix33 K = pixelCalibration(500.0, 320.0, 240.0);
    Matrix34 P0, P1;
    composeProjectionMatrix(P0, K, diag3(1, 1, 1), Vector3(0, 0, 0));
    composeProjectionMatrix(P1, K, diag3(1, 1, 1), Vector3(1, 0, 0));
    const CameraRays r0{CameraMatrix(P0)}, r1{CameraMatrix(P1)};
    // With focal length 500 the point falls on pixel (370, 260) in the first camera and (270, 260)
    // in the second, which stands one unit along x.
    const Vector4 X(0.5, 0.2, 5.0, 1.0);
    auto pixel = [&](const Matrix34& P) {
        const vnl_vector_fixed<double, 3> x = P * X;
        return RayPixel{static_cast<float>(x[0] / x[2]), static_cast<float>(x[1] / x[2])};
    };
    const auto m = r0.triangulateMidpoint(r1, pixel(P0), pixel(P1));
    EXPECT_NEAR(m[0], 0.5f, 1e-3);
    EXPECT_NEAR(m[2], 5.0f, 1e-2);
    // Distance runs along the ray from the centre, here about 5.029, whereas the inverse depth
    // below refers to z: 0.2 is 1 / 5. Mixing the two would miss z by about 0.03, well over the
    // tolerance.
    const auto d = r0.pointAtDistance(pixel(P0), std::sqrt(0.25 + 0.04 + 25.0));
    EXPECT_NEAR(d[2], 5.0f, 1e-3);
    const auto q = r0.pointAtInverseDepth(pixel(P0), 0.2);
    EXPECT_NEAR(q[2], 5.0f, 1e-3);
    // The plane is stored as a normal and an offset, here z - 5 = 0, so the ray must meet it at
    // the original point.
    const float plane[4] = {0.0f, 0.0f, 1.0f, -5.0f};
    const auto h = r0.intersectPlane(plane, pixel(P0));
    EXPECT_NEAR(h[1], 0.2f, 1e-4);
    EXPECT_NEAR(r0.distanceToClosestPoint(r1, pixel(P0), pixel(P1)), std::sqrt(0.25 + 0.04 + 25.0), 1e-2);
}
