/*
 * Checks the 4x4 matrix and the vector type against hand-worked results, and checks rotation
 * decomposition by a round trip. The helpers turn an order code and three angles into a matrix
 * through one table of axes; the decomposition tests read the angles back from that matrix and
 * compare either the angles or a matrix rebuilt from them. Small whole-number results are compared
 * exactly, while rotated ones go through expectNear or EXPECT_NEAR, since sines and cosines of
 * float angles round.
 */
#include <Norv/Image/Matrix4.h>

#include "MathsExpect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include "Base/qnAngles.h"

using namespace Norv::Image;
using Norv::Image::testing::expectNear;

namespace {

using Quennel::Base::kPiF;

// Post-multiplies the rotation about axis 0, 1 or 2.
void rotateAbout(Matrix4& m, int axis, float radians)
{
    // Values other than 0 and 1 all turn about Z, so a caller must keep to 0..2.
    if (axis == 0)
        m.rotateX(radians);
    else if (axis == 1)
        m.rotateY(radians);
    else
        m.rotateZ(radians);
}

// Axes applied first, second, third for the order codes 0..5.
const int kOrderAxes[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};

// The matrix of an order: the first-applied axis is the rightmost factor.
Matrix4 eulerMatrix(int order, const float angles[3])
{
    Matrix4 m;
    // Runs from the last-applied axis to the first, because each rotate call multiplies on the
    // right. Order 1 (0, 2, 1) calls rotateY, rotateZ, rotateX and gives Ry * Rz * Rx, so X
    // reaches a column vector first.
    for (int step = 2; step >= 0; --step) {
        const int axis = kOrderAxes[order][step];
        // Angles are indexed by axis, not by step, which is also how getRotations hands them back.
        rotateAbout(m, axis, angles[axis]);
    }
    return m;
}

} // namespace

TEST(Matrix4, StorageIsColumnMajorWithTranslationInElementsTwelveToFourteen)
{
    Matrix4 m;
    m.translate(1, 2, 3);
    EXPECT_EQ(m.array()[12], 1);
    EXPECT_EQ(m.array()[13], 2);
    EXPECT_EQ(m.array()[14], 3);
    // Row first, then column: row 0 of column 3 is element 3 * 4 + 0 = 12.
    EXPECT_EQ(m(0, 3), 1);
    // The constructor takes its values row by row while array() runs down the columns, so the 5
    // that opens the second row is element 1.
    const Matrix4 rows(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
    EXPECT_EQ(rows.array()[1], 5);
    EXPECT_EQ(Matrix4::fromColumnMajor(rows.array()), rows);
}

TEST(Matrix4, RotationsAreRightHandedOnColumnVectors)
{
    struct Case {
        int axis;
        Vector3 in;
        Vector3 out;
    };
    // A quarter turn carries Y to Z, Z to X and X to Y. A transposed or left-handed matrix would
    // give the negated axis.
    const Case cases[] = {
        {0, {0, 1, 0}, {0, 0, 1}},
        {1, {0, 0, 1}, {1, 0, 0}},
        {2, {1, 0, 0}, {0, 1, 0}},
    };
    for (const Case& c : cases) {
        Matrix4 m;
        rotateAbout(m, c.axis, kPiF / 2);
        expectNear(m * c.in, c.out);
    }
}

TEST(Matrix4, BuildersPostMultiplySoTheLastCallActsFirst)
{
    // The point (1, 0, 0) turns to (0, 1, 0) and then moves to (10, 1, 0). With the factors the
    // other way round it would end at (0, 11, 0).
    Matrix4 m;
    m.translate(10, 0, 0);
    m.rotateZ(kPiF / 2);
    // Rotated first, then moved.
    expectNear(m * Vector3(1, 0, 0), Vector3(10, 1, 0));

    Matrix4 t, r;
    t.translate(10, 0, 0);
    r.rotateZ(kPiF / 2);
    expectNear(m, t * r);
}

TEST(Matrix4, PointsMoveButDirectionsDoNot)
{
    Matrix4 m;
    m.translate(1, 2, 3);
    m.scale(2);
    // The point is doubled to (2, 2, 2) and then moved by (1, 2, 3); vtransform leaves the move
    // out and stops at (2, 2, 2).
    expectNear(m.transform(Vector3(1, 1, 1)), Vector3(3, 4, 5));
    expectNear(m.vtransform(Vector3(1, 1, 1)), Vector3(2, 2, 2));
    Matrix4 p(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0); // w = z
    // The bottom row copies z into w, so w is 2 and project divides (4, 6, 2) by it. The Vector4
    // transform below leaves that division to the caller.
    expectNear(p.project(Vector3(4, 6, 2)), Vector3(2, 3, 1));
    const Vector4 h = p.transform(Vector4(4, 6, 2, 1));
    EXPECT_EQ(h.w, 2);
}

TEST(Matrix4, ScaleMutatorAndQueryAgree)
{
    Matrix4 m;
    m.rotateY(0.3f);
    m.scale(2, 3, 4);
    // The scale sits to the right of the rotation, so it stretches the columns. A rotation keeps
    // their lengths, which is why 2, 3 and 4 can be read back.
    expectNear(m.scale(), Vector3(2, 3, 4));
    EXPECT_EQ(Matrix4().scale(), Vector3(1, 1, 1));
}

TEST(Matrix4, RotationOnlyDropsTranslationScaleAndPerspective)
{
    Matrix4 rotation;
    rotation.rotateX(0.4f);
    rotation.rotateZ(-1.1f);
    Matrix4 m;
    m.translate(5, -6, 7);
    m *= rotation;
    m.scale(3, 0.5f, 2);
    // The bottom row holds the perspective terms, so this one must be cleared as well for the
    // result to equal the plain rotation.
    m(3, 0) = 0.25f;
    m.rotationOnly();
    expectNear(m, rotation);
}

TEST(Matrix4, TransposeInPlaceAndAsCopy)
{
    const Matrix4 a(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
    Matrix4 b = a;
    b.transpose();
    EXPECT_EQ(b, a.transposed());
    EXPECT_EQ(b(0, 1), 5);
    EXPECT_EQ(b.transposed(), a);
}

TEST(Matrix4, InverseUndoesTheMatrix)
{
    Matrix4 m;
    m.translate(1, -2, 3);
    m.rotateY(0.7f);
    m.rotateX(-0.2f);
    m.scale(2, 1, 0.5f);
    // Starts out false, so the check below holds only if inverse() writes the flag.
    bool ok = false;
    const Matrix4 inv = m.inverse(&ok);
    EXPECT_TRUE(ok);
    expectNear(m * inv, Matrix4());
    expectNear(inv * m, Matrix4());
}

TEST(Matrix4, SingularInverseReportsFailureAndGivesTheIdentity)
{
    Matrix4 m;
    // Flattening Y makes the determinant 1 * 0 * 1 = 0, so no inverse exists.
    m.scale(1, 0, 1);
    bool ok = true;
    EXPECT_EQ(m.inverse(&ok), Matrix4());
    EXPECT_FALSE(ok);
    EXPECT_EQ(m.determinant(), 0.0);
}

TEST(Matrix4, PoseBuiltAsTranslateRyRxRzDecomposesToItsAnglesAndTranslation)
{
    // Each row is the X, Y and Z angle. X is the middle rotation here and stays within a quarter
    // turn either way, and the others within a half turn; outside that, another set of angles
    // describes the same pose.
    const float cases[][3] = {{0.1f, 0.2f, 0.3f}, {-1.2f, 2.9f, -3.0f}, {1.5f, -0.4f, 0.0f}, {0, 0, 0}};
    for (const auto& a : cases) {
        Matrix4 m;
        m.translate(0.5f, -1.5f, 2.0f);
        m.rotateY(a[1]);
        m.rotateX(a[0]);
        m.rotateZ(a[2]);
        float rx, ry, rz;
        m.rotationsZXY(rx, ry, rz);
        EXPECT_NEAR(rx, a[0], 1e-5f);
        EXPECT_NEAR(ry, a[1], 1e-5f);
        EXPECT_NEAR(rz, a[2], 1e-5f);
        expectNear(m.translation(), Vector3(0.5f, -1.5f, 2.0f));
    }
}

TEST(Matrix4, ViewingDirectionOfAZxyPoseFollowsTheCameraFormula)
{
    const float rx = 0.3f, ry = -1.1f, rz = 0.8f;
    Matrix4 m;
    m.rotateY(ry);
    m.rotateX(rx);
    m.rotateZ(rz);
    // Rz leaves (0, 0, -1) alone, so rz does not appear. Rx makes it (0, sin rx, -cos rx), and Ry
    // then spreads the z part over x and z.
    const Vector3 expected(-std::sin(ry) * std::cos(rx), std::sin(rx), -std::cos(ry) * std::cos(rx));
    expectNear(m.vtransform(Vector3(0, 0, -1)), expected);

    Matrix4 turned;
    turned.rotateY(kPiF / 2);
    expectNear(turned.vtransform(Vector3(0, 0, -1)), Vector3(-1, 0, 0));
}

TEST(Matrix4, EveryOrderDecomposesItsOwnProduct)
{
    std::mt19937 rng(7);
    // The middle angle stops short of pi/2, about 1.5708, and the outer ones short of pi, so the
    // angles put in are the only answer in range.
    std::uniform_real_distribution<float> outer(-3.1f, 3.1f), middle(-1.5f, 1.5f);
    for (int order = 0; order < 6; ++order) {
        for (int trial = 0; trial < 50; ++trial) {
            float angles[3] = {outer(rng), outer(rng), outer(rng)};
            angles[kOrderAxes[order][1]] = middle(rng);
            const Matrix4 m = eulerMatrix(order, angles);
            float got[3];
            m.getRotations(order, got[0], got[1], got[2]);
            for (int axis = 0; axis < 3; ++axis)
                EXPECT_NEAR(got[axis], angles[axis], 2e-4f) << "order " << order << " axis " << axis;
        }
    }
}

TEST(Matrix4, GimbalLockZeroesTheFirstAngleAndStillRebuildsTheMatrix)
{
    for (int order = 0; order < 6; ++order) {
        for (float sign : {1.0f, -1.0f}) {
            float angles[3] = {0.4f, -0.7f, 1.1f};
            // With the middle angle at a quarter turn the outer two axes line up, and only the sum
            // or difference of their angles is fixed. The input angles cannot be recovered, so the
            // rebuilt matrix is compared instead.
            angles[kOrderAxes[order][1]] = sign * kPiF / 2;
            const Matrix4 m = eulerMatrix(order, angles);
            float got[3];
            m.getRotations(order, got[0], got[1], got[2]);
            EXPECT_EQ(got[kOrderAxes[order][0]], 0.0f) << "order " << order;
            expectNear(eulerMatrix(order, got), m, 1e-4f);
        }
    }
}

TEST(Matrix4, DecompositionIgnoresScaleAndUnknownOrdersGiveZeros)
{
    const float angles[3] = {0.2f, -0.5f, 0.9f};
    Matrix4 m = eulerMatrix(0, angles);
    m.scale(3, 2, 0.5f);
    double rx, ry, rz;
    m.getRotations(0, rx, ry, rz);
    EXPECT_NEAR(rx, 0.2, 1e-5);
    EXPECT_NEAR(ry, -0.5, 1e-5);
    EXPECT_NEAR(rz, 0.9, 1e-5);
    // The outputs still hold the angles of the call above, so the zeros must be written by this
    // call.
    m.getRotations(6, rx, ry, rz);
    EXPECT_EQ(rx, 0);
    EXPECT_EQ(ry, 0);
    EXPECT_EQ(rz, 0);
}

TEST(Vector3, CrossIsRightHandedAndNormalizeKeepsZero)
{
    EXPECT_EQ(Vector3(1, 0, 0).cross(Vector3(0, 1, 0)), Vector3(0, 0, 1));
    Vector3 v(3, 0, 4);
    // The return value is the length before scaling, sqrt(9 + 16) = 5.
    EXPECT_EQ(v.normalize(), 5);
    expectNear(v, Vector3(0.6f, 0, 0.8f));
    Vector3 zero;
    // Dividing by a zero length would fill the vector with NaN, so it must stay as it is.
    EXPECT_EQ(zero.normalize(), 0);
    EXPECT_EQ(zero, Vector3());
}
