/*
 * Checks the matrix and quaternion types against values that can be worked out by hand. The tests
 * share one convention: vectors are rows multiplied from the left, so translation sits in row 3
 * and in a product the left factor acts first, for matrices and quaternions alike. Exact
 * comparison is kept for inputs whose results floats hold exactly, and tolerances cover the rest.
 * Later tests go round a loop, composing a matrix, splitting it and composing again, and then feed
 * in mirrored and singular matrices to pin down what the outputs hold on failure.
 */
#include <Tracker/Matrix4f.h>

#include <TestSupport/ScratchDir.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

using namespace Quennel::TrackerGeometry;

namespace {

const float kHalfPi = 1.57079632679f;

void expectNear(const Vec3f& want, const Vec3f& got, float tol)
{
    EXPECT_NEAR(want.x, got.x, tol);
    EXPECT_NEAR(want.y, got.y, tol);
    EXPECT_NEAR(want.z, got.z, tol);
}

} // namespace

TEST(Matrix4f, TranslationIsARowVectorMove)
{
    Matrix4f t;
    t.setTranslation(Vec3f(1, 2, 3));
    Vec3f p;
    t.transformPoint(Vec3f(0, 0, 0), p);
    EXPECT_EQ(Vec3f(1, 2, 3), p);
    // The column form multiplies from the other side, so the translation in row 3 adds nothing to
    // x, y and z of the origin.
    t.transformPointColumn(Vec3f(0, 0, 0), p);
    EXPECT_EQ(Vec3f(0, 0, 0), p);
    Vec3f d;
    t.transformDirection(Vec3f(1, 0, 0), d);
    EXPECT_EQ(Vec3f(1, 0, 0), d);
    // A zero column 3 leaves the coordinates undivided.
    Matrix4f flat(2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 1, 1, 1, 0);
    // Each coordinate is 1 * 2 + 1 = 3 and w is 0, so dividing by w would give infinities.
    flat.transformPoint(Vec3f(1, 1, 1), p);
    EXPECT_EQ(Vec3f(3, 3, 3), p);
    // In A * B, A acts first.
    Matrix4f s;
    s.setScaling(2);
    (t * s).transformPoint(Vec3f(0, 0, 0), p);
    // The origin moves to (1, 2, 3) and is then doubled. The other order below doubles x to 2
    // first and then adds 1, giving 3.
    EXPECT_EQ(Vec3f(2, 4, 6), p);
    Vec4f v;
    (s * t).transformVec4(Vec4f(1, 0, 0, 1), v);
    EXPECT_EQ(3.f, v[0]);
}

TEST(Matrix4f, InverseOfAnAffineScaleIsExactAndOfZeroIsQuiet)
{
    Matrix4f m;
    // Powers of two have exact float reciprocals, which is what allows the exact comparisons
    // below.
    m.setScaling(Vec3f(2, 4, 8));
    m.m[3][0] = 1;
    m.m[3][1] = -2;
    m.m[3][2] = 4;
    const Matrix4f inv = m.inverse();
    EXPECT_EQ(0.5f, inv.m[0][0]);
    EXPECT_EQ(0.25f, inv.m[1][1]);
    EXPECT_EQ(0.125f, inv.m[2][2]);
    EXPECT_TRUE((m * inv).equals(Matrix4f(), 1e-6f));
    Matrix4f affine;
    EXPECT_TRUE(m.affineInverse(affine));
    EXPECT_EQ(inv, affine);

    // Column 3 is (0.5, 0, 0, 1) instead of (0, 0, 0, 1), so the affine shortcut must refuse and
    // the general inverse has to do the work.
    Matrix4f projective(1, 0, 0, 0.5f, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0, 1, 1);
    EXPECT_FALSE(projective.affineInverse(affine));
    EXPECT_TRUE((projective * projective.inverse()).equals(Matrix4f(), 1e-5f));

    const Matrix4f zero(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_FALSE(zero.affineInverse(affine));
    const Matrix4f z = zero.inverse(); // no report, no crash
    (void)z;
    // The product of the diagonal is 2 * 2 * -2 * 2 = -16.
    EXPECT_FLOAT_EQ(-16.f, Matrix4f(2, 0, 0, 0, 0, 2, 0, 0, 0, 0, -2, 0, 0, 0, 0, 2).determinant());
}

TEST(Matrix4f, PrintsTheIdentityInTabbedFields)
{
    TessimTest::ScratchDir dir("tracker-matrix");
    const std::string path = dir.file("m.txt");
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    Matrix4f().print(f);
    // Closing flushes the buffered text, so it must come before the file is read back.
    std::fclose(f);
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    const std::string row0 = "         1\t         0\t         0\t         0\n";
    const std::string row1 = "         0\t         1\t         0\t         0\n";
    // A row is four fields of 10 characters, three tabs and a newline, 44 in all, so the whole
    // text has 176.
    ASSERT_EQ(4 * row0.size(), text.size());
    EXPECT_EQ(row0, text.substr(0, row0.size()));
    EXPECT_EQ(row1, text.substr(row0.size(), row1.size()));
}

TEST(Quatf, AxisAngleRotatesAndRoundTrips)
{
    Quatf q;
    q.setAxisAngle(Vec3f(0, 0, 1), kHalfPi);
    Vec3f r;
    q.rotate(Vec3f(1, 0, 0), r);
    expectNear(Vec3f(0, 1, 0), r, 1e-6f);
    Vec3f axis;
    float angle;
    q.toAxisAngle(axis, angle);
    expectNear(Vec3f(0, 0, 1), axis, 1e-6f);
    EXPECT_NEAR(kHalfPi, angle, 1e-5f);
    // The identity has no axis of its own; the z axis with angle 0 is the agreed answer.
    Quatf().toAxisAngle(axis, angle);
    EXPECT_EQ(Vec3f(0, 0, 1), axis);
    EXPECT_EQ(0.f, angle);
    // The rotation by a, then by b.
    Quatf a(Vec3f(0, 0, 1), kHalfPi), b(Vec3f(1, 0, 0), kHalfPi);
    (a * b).rotate(Vec3f(1, 0, 0), r);
    // The turn a takes x to y and then b takes y to z. In the reverse order b would leave x alone
    // and the result would be y.
    expectNear(Vec3f(0, 0, 1), r, 1e-5f);
    Quatf c = a;
    c *= b;
    EXPECT_TRUE(c.equals(a * b, 1e-12f));
    EXPECT_NEAR(1.f, (a * b).normSquared(), 1e-6f);
    Quatf scaled = a;
    scaled.scaleAngle(2);
    scaled.rotate(Vec3f(1, 0, 0), r);
    // Doubling the quarter turn gives a half turn, which sends x to -x.
    expectNear(Vec3f(-1, 0, 0), r, 1e-5f);
}

TEST(Quatf, MatrixFromToAndSlerp)
{
    const Quatf q(Vec3f(1, 2, 3), 0.7f);
    Matrix4f m;
    q.toMatrix(m);
    Quatf back;
    back.setFromMatrix(m);
    // A quaternion and its negative describe the same rotation, so the matrix cannot tell which of
    // them it came from.
    EXPECT_TRUE(back.equals(q, 1e-10f) || back.equals(Quatf(-q.x, -q.y, -q.z, -q.w), 1e-10f));

    Quatf turn;
    turn.setFromTo(Vec3f(1, 0, 0), Vec3f(0, 1, 0));
    Vec3f r;
    turn.rotate(Vec3f(1, 0, 0), r);
    expectNear(Vec3f(0, 1, 0), r, 1e-6f);
    // Parallel vectors of different length must give exactly the identity, so length has no say in
    // the turn.
    turn.setFromTo(Vec3f(2, 0, 0), Vec3f(1, 0, 0));
    EXPECT_EQ(Quatf(), turn);
    // Opposite vectors have a zero cross product, which yields no axis. A half turn about some
    // perpendicular axis is expected, hence w = cos(90 degrees) = 0.
    turn.setFromTo(Vec3f(1, 0, 0), Vec3f(-1, 0, 0));
    EXPECT_NEAR(0.f, turn.w, 1e-6f);
    EXPECT_NEAR(0.f, turn.x, 1e-6f); // the axis is perpendicular to x
    turn.rotate(Vec3f(1, 0, 0), r);
    expectNear(Vec3f(-1, 0, 0), r, 1e-5f);

    const Quatf q0(Vec3f(0, 0, 1), 0.2f), q1(Vec3f(0, 1, 0), 1.0f);
    EXPECT_TRUE(Quatf::slerp(q0, q1, 0).equals(q0, 1e-12f));
    EXPECT_TRUE(Quatf::slerp(q0, q1, 1).equals(q1, 1e-12f));
    const Quatf negated(-q1.x, -q1.y, -q1.z, -q1.w);
    // The dot product of q0 and q1 is cos(0.1) * cos(0.5), about 0.87, so with the negated end it
    // is negative. Slerp must then flip the end to take the short way and arrive at q1, not at its
    // negative.
    EXPECT_TRUE(Quatf::slerp(q0, negated, 1).equals(q1, 1e-12f));
    // With equal ends the angle between them is 0, where the plain slerp formula divides by
    // sin(0).
    const Quatf mid = Quatf::slerp(q0, q0, 0.5f);
    EXPECT_TRUE(mid.equals(q0, 1e-12f));
}

TEST(Matrix4f, ComposeThenDecomposeRoundTrips)
{
    const Vec3f t(1, -2, 3), s(2, 3, 0.5f), c(0.5f, 1, -1);
    const Quatf r(Vec3f(1, 1, 0), 0.6f), so(Vec3f(0, 1, 1), 0.3f);
    Matrix4f m;
    m.compose(t, r, s, so, c);
    Vec3f t2, s2;
    Quatf r2, so2;
    ASSERT_TRUE(m.decompose(t2, r2, s2, so2, c));
    Matrix4f again;
    again.compose(t2, r2, s2, so2, c);
    EXPECT_TRUE(m.equals(again, 1e-5f));
    expectNear(t, t2, 1e-5f);
    // The same stretch can be described with its axes in another order, so the scales are compared
    // by their product, 2 * 3 * 0.5 = 3.
    EXPECT_NEAR(3.f, s2.x * s2.y * s2.z, 1e-4f);
    // Rotation is recovered up to the sign of the quaternion.
    EXPECT_TRUE(r2.equals(r, 1e-8f) || r2.equals(Quatf(-r.x, -r.y, -r.z, -r.w), 1e-8f));
}

TEST(Matrix4f, AMirrorFactorisesWithNegativeScales)
{
    Matrix4f mirror;
    mirror.setScaling(Vec3f(1, 1, -1));
    Matrix4f r, u, p;
    Vec3f s, t;
    // The determinant is -1, which a rotation cannot carry. Negating all three scales leaves
    // diag(-1, -1, 1), a proper half turn about z.
    ASSERT_TRUE(mirror.factorize(r, s, u, t, p));
    EXPECT_LT(s.x, 0);
    EXPECT_LT(s.y, 0);
    EXPECT_LT(s.z, 0);
    EXPECT_EQ(Matrix4f(), p);
}

// det = (1 + 2^-12)^2 - (1 + 2^-11) = 2^-24: float products round it to 0,
// the double determinant keeps it above the 1e-12 limit.
TEST(Matrix4f, ANearlySingularBlockFactorisesByItsDoubleDeterminant)
{
    const float a = 1 + std::ldexp(1.0f, -12), c = 1 + std::ldexp(1.0f, -11);
    // Guards the premise: if float arithmetic kept the difference here, the case would no longer
    // tell float from double.
    ASSERT_EQ(a * a - c, 0.0f);
    Matrix4f m;
    m.m[0][0] = a;
    m.m[0][1] = 1;
    m.m[1][0] = c;
    m.m[1][1] = a;
    Matrix4f r, u, p;
    Vec3f s, t;
    EXPECT_TRUE(m.factorize(r, s, u, t, p));
    m.m[1][0] = a * a; // exactly singular in double too
    m.m[0][1] = 1;
    m.m[1][1] = 1;
    m.m[0][0] = a * a;
    // Both rows of the 2 x 2 block are now (c, 1), so the determinant is c - c = 0 in any
    // precision.
    EXPECT_FALSE(m.factorize(r, s, u, t, p));
}

TEST(Matrix4f, DecomposeOfASingularMatrixReportsAndGivesIdentities)
{
    Matrix4f flat;
    flat.setScaling(Vec3f(1, 0, 1));
    flat.m[3][0] = 4;
    // The outputs start away from the identity so that the checks prove decompose overwrites them
    // even when it fails.
    Vec3f t, s(7, 7, 7);
    Quatf r(0.5f, 0.5f, 0.5f, 0.5f), so(0.5f, 0.5f, 0.5f, 0.5f);
    EXPECT_FALSE(flat.decompose(t, r, s, so, Vec3f(0, 0, 0)));
    EXPECT_EQ(Vec3f(4, 0, 0), t);
    EXPECT_EQ(Vec3f(1, 1, 1), s);
    EXPECT_EQ(Quatf(), r);
    EXPECT_EQ(Quatf(), so);
}

TEST(Matrix4f, JacobiGivesTheEigenvaluesOfASymmetricBlock)
{
    const Matrix4f a(2, 1, 0, 0, 1, 2, 0, 0, 0, 0, 5, 0, 0, 0, 0, 1);
    float lambda[3];
    Matrix4f v;
    int rotations = -1;
    a.jacobiEigen3(lambda, v, rotations);
    EXPECT_GT(rotations, 0);
    for (int k = 0; k < 3; ++k) {
        // Eigenvectors are the columns of v. Each is checked against its own lambda, so the order
        // of the eigenvalues 1, 3 and 5 is left open.
        const Vec3f e(v.m[0][k], v.m[1][k], v.m[2][k]);
        Vec3f ae;
        a.transposed().transformDirection(e, ae); // A e for the symmetric block
        expectNear(e * lambda[k], ae, 1e-5f);
    }
    EXPECT_NEAR(2 + 2 + 5, lambda[0] + lambda[1] + lambda[2], 1e-5f);
}
