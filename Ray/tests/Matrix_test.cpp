#include <Ray/qnRayQuaternion.h>

#include <Base/qnAngles.h>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace Quennel::Ray;
using Quennel::Base::kPiF;

namespace {

void expectNear(const Matrix44f& a, const Matrix44f& b, float tol)
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(a.m[r][c], b.m[r][c], tol) << "element " << r << "," << c;
}

void expectNear(const Quatf& a, const Quatf& b, float tol)
{
    EXPECT_NEAR(a.w, b.w, tol);
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

Quatf randomUnit(std::mt19937& rng)
{
    std::normal_distribution<float> n;
    Quatf q(n(rng), n(rng), n(rng), n(rng));
    return q / q.length();
}

} // namespace

TEST(RayMatrix, FactoriesAndSharedConstants)
{
    EXPECT_EQ(&Matrix44f::identity(), &Matrix44f::identity());
    EXPECT_EQ(Matrix44f::identity(), Matrix44f());
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(Matrix44f::zero().m[r][c], 0.0f);

    Matrix44f t = Matrix44f::translation(Vec3f(1, 2, 3));
    EXPECT_EQ(t.transformPoint(Vec3f(1, 1, 1)), Vec3f(2, 3, 4));
    Matrix44f r = Matrix44f::rotation(Vec3f(0, 0, 2), 0.3f);
    expectNear(r, Matrix44f::rotationZ(0.3f), 1e-6f);
    expectNear(Matrix44f::rotation(Vec3f(0.1f, 0.2f, 0.3f)),
               Matrix44f::rotationX(0.1f) * Matrix44f::rotationY(0.2f) * Matrix44f::rotationZ(0.3f), 0.0f);

    // translate and scale in place are products on the right.
    Matrix44f m = Matrix44f::rotationY(0.4f) * Matrix44f::scaling(Vec3f(2, 3, 4));
    Matrix44f moved = m;
    moved.translate(Vec3f(1, -2, 0.5f));
    expectNear(moved, m * Matrix44f::translation(Vec3f(1, -2, 0.5f)), 1e-6f);
    Matrix44f scaled = m;
    scaled.scale(Vec3f(0.5f, 2, -1));
    expectNear(scaled, m * Matrix44f::scaling(Vec3f(0.5f, 2, -1)), 1e-6f);
}

TEST(RayMatrix, InverseDeterminantAndTranspose)
{
    Matrix44f m(2, 1, 0, 3, 0, 3, 1, -1, 1, 0, 4, 2, 0.5f, 0, 0, 1);
    float det = m.determinant();
    expectNear(m * m.inverse(), Matrix44f::identity(), 1e-5f);
    expectNear(m * m.inverse(det), Matrix44f::identity(), 1e-5f);
    expectNear(m.inverse(), m.inverse(det), 1e-5f);
    Matrix44f t = m;
    t.transpose();
    EXPECT_EQ(t.m[0][3], m.m[3][0]);
    EXPECT_EQ(t.m[2][1], m.m[1][2]);
    EXPECT_FLOAT_EQ(t.determinant(), det);
    EXPECT_EQ(m.diagonal(), Vec4f(2, 3, 4, 1));
}

TEST(RayMatrix, SingularInverseAndRegularized)
{
    Matrix44f singular(1, 2, 3, 4, 2, 4, 6, 8, 0, 1, 0, 1, 0, 0, 1, 0);
    EXPECT_EQ(singular.determinant(), 0.0f);
    Matrix44f inv = singular.inverse();
    bool nonFinite = false;
    for (auto& row : inv.m)
        for (float v : row)
            nonFinite = nonFinite || !std::isfinite(v);
    EXPECT_TRUE(nonFinite);

    Matrix44f m(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3, 4, 0);
    Matrix44f r = m.regularized();
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            float expected = (i == j && m.m[i][j] == 0.0f) ? 1.1920929e-07f : m.m[i][j];
            EXPECT_EQ(r.m[i][j], expected) << i << "," << j;
        }
}

TEST(RayMatrix, ProjectionsMapNearAndFarToMinusOneAndOne)
{
    const float n = 0.5f, f = 20.0f;
    struct Case {
        Matrix44f m;
        bool divide;
    } cases[] = {{Matrix44f::perspective(1.5f, n, f), true}, {Matrix44f::orthographic(1.5f, n, f), false}};
    for (const Case& c : cases) {
        for (float depth : {n, f}) {
            float z = c.m.m[2][2] * -depth + c.m.m[2][3];
            float w = c.m.m[3][2] * -depth + c.m.m[3][3];
            if (!c.divide) {
                EXPECT_EQ(w, 1.0f);
            }
            EXPECT_NEAR(z / w, depth == n ? -1.0f : 1.0f, 1e-5f);
        }
    }
}

TEST(RayMatrix, SnapToZero)
{
    EXPECT_EQ(snapToZero(std::ldexp(1.0f, -23)), 0.0f);
    EXPECT_EQ(snapToZero(-std::ldexp(1.0f, -23)), 0.0f);
    EXPECT_EQ(snapToZero(std::ldexp(1.0f, -22)), std::ldexp(1.0f, -22));
    EXPECT_EQ(snapToZero(-0.5f), -0.5f);
}

TEST(RayMatrix, DecomposeSplitsTranslationRotationAndScale)
{
    const Vec3f t(1.5f, -2.0f, 0.25f), s(2.0f, 0.5f, 3.0f);
    const float a = 0.7f;
    Matrix44f m = Matrix44f::translation(t) * Matrix44f::rotationY(a) * Matrix44f::scaling(s);
    Vec3f T;
    Matrix44f R, S;
    m.decompose(T, R, S);
    EXPECT_EQ(T, t);
    expectNear(R, Matrix44f::rotationY(a), 1e-4f);
    expectNear(S, Matrix44f::scaling(s), 1e-4f);

    // A pure rotation is its own polar factor: the first step already changes nothing.
    Matrix44f rot = Matrix44f::rotation(Vec3f(1, 2, 3), 1.1f);
    rot.decompose(T, R, S);
    Matrix44f tr = rot;
    tr.transpose();
    EXPECT_EQ(R, (rot + tr.inverse()) * 0.5f);
}

TEST(RayQuaternion, FromMatrixBranches)
{
    expectNear(Quatf::fromMatrix(Matrix44f::identity()), Quatf(1, 0, 0, 0), 0.0f);
    Matrix44f half = Matrix44f::rotationZ(kPiF);
    ASSERT_LT(half.m[0][0] + half.m[1][1] + half.m[2][2], 0.0f);
    Quatf q = Quatf::fromMatrix(half);
    if (q.z < 0)
        q = -q;
    expectNear(q, Quatf(0, 0, 0, 1), 1e-6f);
}

TEST(RayQuaternion, MatrixRoundTripAndAxisAngle)
{
    std::mt19937 rng(7);
    for (int i = 0; i < 1000; ++i) {
        // Float rounding of the components reaches about 1e-6 in the rebuilt elements.
        Matrix44f m = randomUnit(rng).toMatrix();
        expectNear(Quatf::fromMatrix(m).toMatrix(), m, 2e-6f);
    }
    // Rotations exact to float precision (built in double, rounded once): the round trip
    // holds to 1e-6. The float-built matrices above are orthonormal only to about 1e-6
    // themselves, which no quaternion reproduces better.
    std::normal_distribution<double> nd;
    for (int i = 0; i < 1000; ++i) {
        double w = nd(rng), x = nd(rng), y = nd(rng), z = nd(rng);
        const double l = std::sqrt(w * w + x * x + y * y + z * z);
        w /= l, x /= l, y /= l, z /= l;
        auto f = [](double v) { return static_cast<float>(v); };
        Matrix44f m(f(1 - 2 * (y * y + z * z)), f(2 * (x * y - z * w)), f(2 * (x * z + y * w)), 0,
                    f(2 * (x * y + z * w)), f(1 - 2 * (x * x + z * z)), f(2 * (y * z - x * w)), 0,
                    f(2 * (x * z - y * w)), f(2 * (y * z + x * w)), f(1 - 2 * (x * x + y * y)), 0, 0, 0, 0, 1);
        expectNear(Quatf::fromMatrix(m).toMatrix(), m, 1e-6f);
    }
    for (float a : {0.0f, 0.3f, 1.7f, 3.0f, -2.2f})
        expectNear(Quatf(std::cos(a / 2), 0, 0, std::sin(a / 2)).toMatrix(), Matrix44f::rotationZ(a), 1e-6f);
}

TEST(RayQuaternion, SlerpEndsShortArcAndNearlyEqual)
{
    Quatf a(std::cos(0.2f), std::sin(0.2f), 0, 0);
    Quatf b(std::cos(0.9f), 0, std::sin(0.9f), 0);
    ASSERT_GE(a.dot(b), 0.0f);
    expectNear(slerp(a, b, 0), a, 1e-6f);
    expectNear(slerp(a, b, 1), b, 1e-6f);
    Quatf nb = -b;
    expectNear(slerp(a, nb, 1), b, 1e-6f); // -nb: the short way round
    expectNear(slerp(a, nb, 0), a, 1e-6f);

    // 0.01 radian apart: the normalised linear blend.
    Quatf c(std::cos(0.205f), std::sin(0.205f), 0, 0);
    ASSERT_GT(a.dot(c), 0.9995f);
    Quatf lerp = a * 0.7f + c * 0.3f;
    expectNear(slerp(a, c, 0.3f), lerp / lerp.length(), 1e-7f);
}

TEST(RayQuaternion, LogAndExp)
{
    std::mt19937 rng(3);
    for (int i = 0; i < 100; ++i) {
        Quatf q = randomUnit(rng);
        expectNear(q.log().exp(), q, 1e-5f);
    }
    expectNear(Quatf(0, 0, 0, 0).log(), Quatf(1, 0, 0, 0), 0.0f);
    expectNear(Quatf(0, 0, 0, 0).exp(), Quatf(1, 0, 0, 0), 0.0f);
    // Hamilton product: a*b applies b first.
    Quatf rx(std::cos(0.25f), std::sin(0.25f), 0, 0), rz(std::cos(0.4f), 0, 0, std::sin(0.4f));
    expectNear((rx * rz).toMatrix(), rx.toMatrix() * rz.toMatrix(), 1e-6f);
}
