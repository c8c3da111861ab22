/*
 * Checks the matrix types for inversion, multiplication order, transform building and text output,
 * mostly by applying a matrix to a few points whose images can be worked out by hand. Matrices are
 * compared through their flat element arrays, with a tolerance where rounding enters. The expected
 * values also fix conventions that callers depend on, such as which operand acts first and what
 * inverting a singular matrix returns.
 */
#include <libTessimVR/Base/qnMath.h>

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace {

void expectMatrixNear(const float* a, const float* b, int n, float tol)
{
    for (int i = 0; i < n; ++i)
        EXPECT_NEAR(a[i], b[i], tol) << "element " << i;
}

TEST(Matrix, InversesAndSingularMatrices)
{
    const QnMatrix2 inv = QnMatrix2(4, 0, 0, 2).inverse();
    const float expected[4] = {0.25f, 0, 0, 0.5f};
    // A tolerance of 0 demands exact results, which is possible because 1/4 and 1/2 are exact in
    // binary.
    expectMatrixNear(inv.m, expected, 4, 0);
    // The determinant is 1*4 - 2*2 = 0, and the inverse then comes back as the identity instead of
    // infinities.
    EXPECT_EQ(QnMatrix2(1, 2, 2, 4).inverse(), QnMatrix2::identity());

    // The determinant is tiny but not zero, so the identity result shows that inversion uses a
    // threshold and not a comparison with zero.
    QnMatrix3 tiny(1e-16f, 0, 0, 0, 1, 0, 0, 0, 1);
    EXPECT_NEAR(tiny.determinant(), 1e-16, 1e-20);
    EXPECT_EQ(tiny.inverse(), QnMatrix3::identity());
    QnMatrix4 tiny4 = QnMatrix4::identity();
    tiny4.m[0] = 1e-16f;
    EXPECT_EQ(tiny4.inverse(), QnMatrix4::identity());

    QnMatrix3 a(2, 1, 0, -1, 3, 1, 0.5f, 0, 1);
    const QnMatrix3 product = a * a.inverse();
    expectMatrixNear(product.m, QnMatrix3::identity().m, 9, 1e-6f);
    QnMatrix4 b(2, 0, 1, 0, 0, 3, 0, 1, 1, 0, 1, 0, 0.5f, 0, 0, 2);
    expectMatrixNear((b * b.inverse()).m, QnMatrix4::identity().m, 16, 1e-5f);
    EXPECT_NEAR(b.determinant() * b.inverse().determinant(), 1.0, 1e-5);
}

TEST(Matrix, ProductAppliesTheLeftOperandFirst)
{
    QnMatrix3 a = QnMatrix3::identity(), b = QnMatrix3::identity();
    a.rotate(0.3f).translate(1, 2);
    b.scale(2, -1).translate(-4, 0.5f);
    const QnVector2 v(0.7f, -1.3f);
    const QnVector2 lhs = (a * b) * v, rhs = b * (a * v);
    EXPECT_NEAR(lhs.x, rhs.x, 1e-5f);
    EXPECT_NEAR(lhs.y, rhs.y, 1e-5f);
    const QnVector2 div = ((a * b) / b) * v, av = a * v;
    EXPECT_NEAR(div.x, av.x, 1e-5f);
    EXPECT_NEAR(div.y, av.y, 1e-5f);
}

TEST(Matrix, TransformBuilders)
{
    QnMatrix3 t = QnMatrix3::identity();
    t.translate(5, 7);
    QnVector2 p = t * QnVector2(1, 1);
    EXPECT_EQ(p.x, 6.0f);
    EXPECT_EQ(p.y, 8.0f);
    // Scaling comes after the earlier translation and so scales it too: (1+5)*2 = 12 and (1+7)*3 =
    // 24. A direction ignores the translation and gives (2, 3).
    t.scale(2, 3);
    p = t * QnVector2(1, 1);
    EXPECT_EQ(p.x, 12.0f);
    EXPECT_EQ(p.y, 24.0f);
    const QnVector2 d = t.transformDirection(QnVector2(1, 1));
    EXPECT_EQ(d.x, 2.0f);
    EXPECT_EQ(d.y, 3.0f);

    QnMatrix3 n = QnMatrix3::identity();
    n.normaliseTo(10, 20, 30, 60);
    const QnVector2 lo = n * QnVector2(10, 20), hi = n * QnVector2(30, 60);
    EXPECT_FLOAT_EQ(lo.x, -1);
    EXPECT_FLOAT_EQ(lo.y, -1);
    EXPECT_FLOAT_EQ(hi.x, 1);
    EXPECT_FLOAT_EQ(hi.y, 1);

    QnMatrix4 p4 = QnMatrix4::identity();
    p4.perspective(2);
    const QnVector4 q = p4 * QnVector4(1, 2, 4, 1);
    EXPECT_FLOAT_EQ(q.z, 0);
    EXPECT_FLOAT_EQ(q.w, 3);
}

TEST(Matrix, QuadToQuadHitsTheCorners)
{
    const QnVector2 unit[4] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    const QnVector2 quads[2][4] = {{{1, 1}, {5, 2}, {0, 4}, {7, 8}}, {{0, 0}, {2, 1}, {1, 3}, {3, 4}}};
    for (const auto& q : quads) {
        // The destination comes first and the source second: the matrix carries unit[k] to q[k].
        // Corners run row by row, not around the outline, and the result needs the division by its
        // third component because the mapping is projective.
        const QnMatrix3 m = QnMatrix3::quadToQuad(q, unit);
        for (int k = 0; k < 4; ++k) {
            const QnVector3 h = m * QnVector3(unit[k].x, unit[k].y, 1);
            EXPECT_NEAR(h.x / h.z, q[k].x, 1e-4f) << k;
            EXPECT_NEAR(h.y / h.z, q[k].y, 1e-4f) << k;
        }
    }
}

TEST(Matrix, RotationTowardsAndOrthonormalisation)
{
    // The given direction is turned onto the negative z axis, so (0, 0, 1) needs a half turn about
    // y.
    const QnMatrix4 r = QnMatrix4::rotationTowards(QnVector3(0, 0, 1));
    const float halfTurn[16] = {-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1};
    expectMatrixNear(r.m, halfTurn, 16, 1e-6f);
    // The length is 3, so the unit vector passed in below is this direction divided by 3.
    const QnVector3 dir(1, 2, -2);
    const QnVector3 t = QnMatrix4::rotationTowards(dir).transformDirection(QnVector3(1 / 3.f, 2 / 3.f, -2 / 3.f));
    EXPECT_NEAR(t.x, 0, 1e-6f);
    EXPECT_NEAR(t.y, 0, 1e-6f);
    EXPECT_NEAR(t.z, -1, 1e-6f);

    // A zero first row must stay zero instead of being divided by its length. The second row has
    // length 5 and becomes (0.6, 0.8, 0); the third is only checked for being perpendicular to it.
    QnMatrix3 z(0, 0, 0, 3, 4, 0, 1, 1, 1);
    const QnMatrix3 o = z.orthonormalised();
    const float expected[9] = {0, 0, 0, 0.6f, 0.8f, 0};
    expectMatrixNear(o.m, expected, 6, 1e-6f);
    EXPECT_NEAR(o.m[6] * 0.6f + o.m[7] * 0.8f, 0, 1e-6f);
}

TEST(Matrix, NanComparesUnequal)
{
    QnMatrix3 a = QnMatrix3::identity();
    a.m[4] = NAN;
    const QnMatrix3 b = a;
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a != b);
}

TEST(Text, PrintsAndReads)
{
    std::ostringstream v;
    v << QnVector2(1.5f, -2);
    EXPECT_EQ(v.str(), "1.5 -2");
    std::ostringstream m;
    m << QnMatrix3::identity();
    EXPECT_EQ(m.str(), "[ 1,0,0\n0,1,0\n0,0,1 ]");
    std::ostringstream m2;
    // The 2x2 form writes elements 0, 2, 1, 3 of the constructor order, and reading uses the same
    // order, so text survives a round trip.
    m2 << QnMatrix2(1, 2, 3, 4);
    EXPECT_EQ(m2.str(), "1 3 2 4");
    std::istringstream in("1 3 2 4");
    QnMatrix2 r;
    in >> r;
    EXPECT_EQ(r, QnMatrix2(1, 2, 3, 4));
}

} // namespace
