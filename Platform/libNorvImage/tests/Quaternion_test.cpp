/*
 * Checks quaternion arithmetic against the matrix class and against results worked out by hand.
 * Quaternions are built from axis turns, Euler angles, matrices or vector pairs, then compared
 * through their matrices, through the vectors they turn or through a dot product that disregards
 * sign. Together the cases fix the conventions other code depends on: the right factor of a
 * product applies first, angles are in radians, and degenerate input gives a defined value instead
 * of a division by zero.
 */
#include <Norv/Image/Quaternion.h>

#include "MathsExpect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include "Base/qnAngles.h"

using namespace Norv::Image;
using Norv::Image::testing::expectNear;

namespace {

using Quennel::Base::kPi;

void expectSameRotation(const Quaternion& a, const Quaternion& b, double tol = 1e-6)
{
    // q and -q are the same rotation.
    EXPECT_NEAR(std::fabs(a.dot(b)), 1.0, tol) << a.w << " " << a.x << " " << a.y << " " << a.z;
}

// A unit quaternion holds the cosine and sine of half the angle, so a quarter turn about z is (cos
// 45°, 0, 0, sin 45°).
Quaternion qx(double a) { return {std::cos(a / 2), std::sin(a / 2), 0, 0}; }
Quaternion qy(double a) { return {std::cos(a / 2), 0, std::sin(a / 2), 0}; }
Quaternion qz(double a) { return {std::cos(a / 2), 0, 0, std::sin(a / 2)}; }

// Euler quaternion of an order code, the first letter applied first.
Quaternion euler(int order, double x, double y, double z)
{
    // Since the right factor applies first, each product reads backwards from its order: code 0 is
    // x, y, z and code 4 is z, x, y. The default branch takes 5, and also any code out of range.
    switch (order) {
    case 0:
        return qz(z) * qy(y) * qx(x);
    case 1:
        return qy(y) * qz(z) * qx(x);
    case 2:
        return qz(z) * qx(x) * qy(y);
    case 3:
        return qx(x) * qz(z) * qy(y);
    case 4:
        return qy(y) * qx(x) * qz(z);
    default:
        return qx(x) * qy(y) * qz(z);
    }
}

Matrix4 randomRotation(std::mt19937& rng)
{
    // The angles stay just inside a half turn either way, and the caller's seeded generator makes
    // a failing trial repeatable.
    std::uniform_real_distribution<float> angle(-3.1f, 3.1f);
    Matrix4 m;
    m.rotateY(angle(rng));
    m.rotateX(angle(rng));
    m.rotateZ(angle(rng));
    return m;
}

} // namespace

TEST(Quaternion, AxisTurnsGiveTheMatricesOfRotateXYZ)
{
    const double a = 0.7;
    Matrix4 mx, my, mz;
    mx.rotateX(static_cast<float>(a));
    my.rotateY(static_cast<float>(a));
    mz.rotateZ(static_cast<float>(a));
    expectNear(qx(a).matrix(), mx);
    expectNear(qy(a).matrix(), my);
    expectNear(qz(a).matrix(), mz);
    Matrix4 axis;
    axis.rotate(0.9f, Vector3(1, 2, -2));
    expectNear(Quaternion::fromAxisAngle(0.9, Vector3(1, 2, -2)).matrix(), axis);
}

TEST(Quaternion, Matrix2IsMatrix)
{
    const Quaternion q = Quaternion(0.3, -0.5, 0.7, 0.2).normalize();
    EXPECT_EQ(q.matrix2(), q.matrix());
}

TEST(Quaternion, HamiltonProductAppliesTheRightFactorFirst)
{
    const Quaternion a = qx(0.4) * qz(-1.0), b = qy(2.2);
    expectNear((a * b).matrix(), a.matrix() * b.matrix());
    // Multiplying the basis units both ways fixes the handedness: i * j is k and j * i is -k.
    const Quaternion i(0, 1, 0, 0), j(0, 0, 1, 0), k(0, 0, 0, 1);
    EXPECT_EQ(i * j, k);
    EXPECT_EQ(j * i, Quaternion(0, 0, 0, -1));
}

TEST(Quaternion, FromMatrixInvertsMatrix)
{
    std::mt19937 rng(3);
    for (int trial = 0; trial < 200; ++trial) {
        const Matrix4 m = randomRotation(rng);
        const Quaternion q(m);
        EXPECT_NEAR(q.norm(), 1.0, 1e-9);
        // Both q and -q would give the same matrix, so this pins down which one the constructor
        // returns.
        EXPECT_GE(q.w, 0.0);
        expectNear(q.matrix(), m);
    }
    // Half turns take the branches where the trace is negative.
    for (int axis = 0; axis < 3; ++axis) {
        Matrix4 m;
        if (axis == 0)
            m.rotateX(static_cast<float>(kPi));
        if (axis == 1)
            m.rotateY(static_cast<float>(kPi));
        if (axis == 2)
            m.rotateZ(static_cast<float>(kPi));
        // Matrices are compared here because w is close to zero for a half turn, where the sign of
        // the quaternion says little.
        expectNear(Quaternion(m).matrix(), m);
    }
}

TEST(Quaternion, FromMatrixIgnoresTranslationAndScale)
{
    Matrix4 m;
    m.translate(4, 5, 6);
    m.rotateY(0.5f);
    m.scale(2);
    // The matrix carries a translation and a uniform scale of 2, and the plain half radian turn
    // must still come out.
    expectSameRotation(Quaternion(m), qy(0.5));
    // An upper 3 by 3 block of zeros holds no rotation, and the result is the identity.
    EXPECT_EQ(Quaternion(Matrix4(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1)), Quaternion());
}

TEST(Quaternion, InverseIsConjugateOverSquaredNorm)
{
    const Quaternion q(2, 0, 0, 0);
    // The squared norm is 4, so the inverse is 2 / 4 = 0.5, not the conjugate 2 that would be
    // enough for a unit quaternion.
    EXPECT_EQ(q.inverse(), Quaternion(0.5, 0, 0, 0));
    const Quaternion r = Quaternion(1, 2, 3, 4);
    const Quaternion one = r * r.inverse();
    EXPECT_NEAR(one.w, 1, 1e-12);
    EXPECT_NEAR(one.x, 0, 1e-12);
    EXPECT_NEAR(one.y, 0, 1e-12);
    EXPECT_NEAR(one.z, 0, 1e-12);
    EXPECT_EQ(r.conjugate(), Quaternion(1, -2, -3, -4));
    // Zero has no inverse and comes back as zero, unlike normalize, which turns zero into the
    // identity.
    EXPECT_EQ(Quaternion(0, 0, 0, 0).inverse(), Quaternion(0, 0, 0, 0));
}

TEST(Quaternion, NonUnitQuaternionGivesTheMatrixOfItsNormalisedForm)
{
    const Quaternion q = qz(1.2);
    const Quaternion scaled(q.w * 3, q.x * 3, q.y * 3, q.z * 3);
    // Scaling by 3 multiplies the squared terms by 9, which matrix must divide out for non-unit
    // input.
    expectNear(scaled.matrix(), q.matrix());
    Quaternion zero(0, 0, 0, 0);
    EXPECT_EQ(zero.normalize(), Quaternion());
}

TEST(Quaternion, PanTiltRollOfNinetyDegreesPanIsMinusHalfTurnAboutY)
{
    const double deg = kPi / 180;
    // pan, tilt, roll -> R_Y(-pan) R_X(tilt) R_Z(-roll)
    const Quaternion q = euler(4, 0 * deg, -90 * deg, -0 * deg);
    EXPECT_NEAR(q.w, std::cos(kPi / 4), 1e-12);
    EXPECT_NEAR(q.x, 0, 1e-12);
    EXPECT_NEAR(q.y, -std::sin(kPi / 4), 1e-12);
    EXPECT_NEAR(q.z, 0, 1e-12);
    // Storing back through the matrix gives pan = -ay = 90 degrees.
    float ax, ay, az;
    q.matrix().getRotations(4, ax, ay, az);
    EXPECT_NEAR(-ay / deg, 90, 1e-3);
    EXPECT_NEAR(ax / deg, 0, 1e-3);
    EXPECT_NEAR(-az / deg, 0, 1e-3);
}

TEST(Quaternion, EulerQuaternionsMatchMatrixDecompositionInEveryOrder)
{
    // The write-back of a side's angles: the transposed matrix of the inverse
    // Euler quaternion decomposes to the angles it was built from.
    const double x = 0.3, y = -0.8, z = 1.3;
    for (int order = 0; order < 6; ++order) {
        const Quaternion r = euler(order, x, y, z).inverse();
        const Matrix4 m = r.matrix().transposed();
        double gx, gy, gz;
        m.getRotations(order, gx, gy, gz);
        EXPECT_NEAR(gx, x, 1e-5) << "order " << order;
        EXPECT_NEAR(gy, y, 1e-5) << "order " << order;
        EXPECT_NEAR(gz, z, 1e-5) << "order " << order;
        expectSameRotation(euler(order, gx, gy, gz), euler(order, x, y, z));
    }
}

TEST(Quaternion, StabilisingQuaternionUndoesTheTrackedRotation)
{
    const double deg = kPi / 180;
    const float pan = static_cast<float>(35 * deg), tilt = static_cast<float>(-12 * deg),
                roll = static_cast<float>(7 * deg);
    Matrix4 m;
    m.rotateZ(roll);
    m.rotateX(-tilt);
    m.rotateY(pan);
    const Quaternion q(m);
    const Quaternion undo = q.inverse();
    // The inverse must cancel the tracked matrix from the left, and the vector check below
    // confirms the same through rotate.
    expectNear(undo.matrix() * m, Matrix4());
    const Vector3 v(0.2f, 0.5f, -0.8f);
    expectNear(undo.rotate(m.vtransform(v)), v);
}

TEST(Quaternion, BetweenTwoVectorsTurnsTheFirstOntoTheSecond)
{
    struct Case {
        Vector3 a, b;
    };
    // The opposite pairs have a zero cross product, so the axis has to come from elsewhere. Many
    // half turns would do, which is why the loop checks where the vector ends up and not the
    // quaternion itself.
    const Case cases[] = {
        {{1, 0, 0}, {0, 1, 0}},  {{0, 0, -2}, {1, 1, 0}}, {{1, 2, 3}, {1, 2, 3.5f}},
        {{1, 0, 0}, {-1, 0, 0}}, {{0, 1, 0}, {0, -3, 0}}, {{0.3f, -0.2f, 0.9f}, {-0.3f, 0.2f, -0.9f}},
    };
    for (const Case& c : cases) {
        const Quaternion q(c.a, c.b);
        EXPECT_NEAR(q.norm(), 1, 1e-9);
        expectNear(q.matrix().vtransform(c.a.normalized()), c.b.normalized());
    }
    // A zero vector has no direction, and parallel vectors need no turn whatever their lengths, so
    // both give the identity.
    EXPECT_EQ(Quaternion(Vector3(), Vector3(1, 0, 0)), Quaternion());
    EXPECT_EQ(Quaternion(Vector3(0, 0, 1), Vector3(0, 0, 5)), Quaternion());
}

TEST(Quaternion, BetweenTwoVectorsIsTheTurnAboutTheirCrossProduct)
{
    const Quaternion q(Vector3(1, 0, 0), Vector3(0, 1, 0));
    expectSameRotation(q, qz(kPi / 2));
}

TEST(Quaternion, SlerpEndsAtItsInputsAndFollowsTheShorterArc)
{
    const Quaternion a = qy(0.2), b = qy(1.4);
    expectSameRotation(slerp(a, b, 0), a, 1e-12);
    expectSameRotation(slerp(a, b, 1), b, 1e-12);
    // Halfway between 0.2 and 1.4 radians is 0.8, provided that the angle moves at an even rate.
    expectSameRotation(slerp(a, b, 0.5), qy(0.8), 1e-12);
    // The negated b is the same rotation with a negative dot product to a. The end point comes out
    // as b itself, so slerp flips the second input to stay on the shorter arc.
    const Quaternion negB(-b.w, -b.x, -b.y, -b.z);
    const Quaternion end = slerp(a, negB, 1);
    EXPECT_NEAR(end.w, b.w, 1e-12);
    EXPECT_NEAR(end.y, b.y, 1e-12);
    expectSameRotation(slerp(a, negB, 0.5), qy(0.8), 1e-12);
    // At an angle this small its sine is nearly zero, and dividing by it could spoil the result;
    // the norm must still be 1.
    const Quaternion close = qy(0.2 + 1e-9);
    const Quaternion mid = slerp(a, close, 0.5);
    EXPECT_NEAR(mid.norm(), 1, 1e-9);
}
