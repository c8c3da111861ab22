/*
 * Checks a matrix animated over time by keyframes, from adding keys to reading a blended or a
 * stored matrix. Keys may be added in any order; after prepare() they are sorted by time and, with
 * three of them, carry spline data that two keys do without, so the tests call it before they
 * query. evaluate() returns a matrix rebuilt from blended parts, whereas keyframeAt() hands back a
 * reference to a matrix as it was added.
 */
#include <Ray/qnRayAnimatedTransform.h>

#include <gtest/gtest.h>

#include <cmath>

using namespace Quennel::Ray;

namespace {

void expectNear(const Matrix44f& a, const Matrix44f& b, float tol)
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(a.m[r][c], b.m[r][c], tol) << "element " << r << "," << c;
}

Matrix44f moveX(float x) { return Matrix44f::translation(Vec3f(x, 0, 0)); }

// Angle of a rotation about z.
float angleZ(const Matrix44f& m) { return std::atan2(m.m[1][0], m.m[0][0]); }

} // namespace

TEST(RayAnimatedTransform, EmptyIsIdentity)
{
    AnimatedTransform at;
    at.prepare();
    EXPECT_EQ(at.evaluate(0.3f), Matrix44f::identity());
    // Addresses are compared: with no keys the result refers to the one shared identity matrix,
    // not to a copy.
    EXPECT_EQ(&at.keyframeAt(0.3f), &Matrix44f::identity());
    EXPECT_EQ(at.startTime(), 0.0f);
    EXPECT_EQ(at.endTime(), 0.0f);
    EXPECT_FALSE(at.interpolate);
}

TEST(RayAnimatedTransform, KeysSortedAndDuplicateTimeKeepsFirst)
{
    AnimatedTransform at;
    // Keys arrive at times 1, 0, 1, 2. The later one at time 1 carries x = 5, so had it won,
    // keyframes[1] would not match moveX(1) below.
    at.addKeyframe(moveX(1), 1.0f);
    at.addKeyframe(moveX(0), 0.0f);
    at.addKeyframe(moveX(5), 1.0f);
    at.addKeyframe(moveX(2), 2.0f);
    at.prepare();
    ASSERT_EQ(at.keyframes.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(at.keyframes[i].time, float(i));
        EXPECT_EQ(at.keyframes[i].matrix, moveX(float(i)));
    }
    EXPECT_EQ(at.startTime(), 0.0f);
    EXPECT_EQ(at.endTime(), 2.0f);

    bool flag = at.interpolate = true;
    // clear() drops the keys and the derived arrays but leaves interpolate as the caller set it.
    at.clear();
    EXPECT_TRUE(at.keyframes.empty() && at.rotationControlPoints.empty() && at.translationSecondDerivatives.empty());
    EXPECT_EQ(at.interpolate, flag);
}

TEST(RayAnimatedTransform, TwoKeysAreLinearAndPlainSlerp)
{
    AnimatedTransform at;
    at.addKeyframe(Matrix44f::translation(Vec3f(0, 0, 0)) * Matrix44f::rotationZ(0.0f), 0.0f);
    at.addKeyframe(Matrix44f::translation(Vec3f(4, 2, 0)) * Matrix44f::rotationZ(1.2f), 1.0f);
    at.prepare();
    EXPECT_TRUE(at.rotationControlPoints.empty());
    EXPECT_TRUE(at.translationSecondDerivatives.empty());
    Matrix44f m = at.evaluate(0.25f);
    // A quarter of the way: 0.25 * 4 = 1, 0.25 * 2 = 0.5 and, for the angle, 0.25 * 1.2 = 0.3.
    EXPECT_NEAR(m.m[0][3], 1.0f, 1e-6f);
    EXPECT_NEAR(m.m[1][3], 0.5f, 1e-6f);
    EXPECT_NEAR(angleZ(m), 0.3f, 1e-5f);
}

TEST(RayAnimatedTransform, SplineThroughThreeTranslations)
{
    AnimatedTransform at;
    at.addKeyframe(moveX(0), 0.0f);
    at.addKeyframe(moveX(1), 0.5f);
    at.addKeyframe(moveX(0), 1.0f);
    at.prepare();
    ASSERT_EQ(at.translationSecondDerivatives.size(), 3u);
    // The end slopes are those of the adjoining chords, 2 and -2, not a natural spline's zero
    // curvature. At the middle key, with step 0.5, 8/12 - 16/3 + 8/12 = -4, the change in chord
    // slope.
    EXPECT_NEAR(at.translationSecondDerivatives[0].x, 8.0f, 1e-5f);
    EXPECT_NEAR(at.translationSecondDerivatives[1].x, -16.0f, 1e-5f);
    EXPECT_NEAR(at.translationSecondDerivatives[2].x, 8.0f, 1e-5f);

    struct {
        float t, x;
    } cases[] = {{0.25f, 0.625f}, {0.75f, 0.625f}, {0.1f, 0.232f}};
    // At t = 0.25 the chord gives 0.5 and the curvature adds (-0.375 * 8 + 0.375 * 16) / 24 =
    // 0.125, hence 0.625.
    for (auto c : cases)
        EXPECT_NEAR(at.evaluate(c.t).m[0][3], c.x, 1e-6f) << "t " << c.t;
    // At a key: that key rebuilt from its parts, not the spline.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(at.evaluate(at.keyframes[i].time), at.keyframes[i].compose());
        EXPECT_NEAR(at.evaluate(at.keyframes[i].time).m[0][3], i == 1 ? 1.0f : 0.0f, 1e-6f);
    }
}

TEST(RayAnimatedTransform, ConstantSpeedRotationStaysConstant)
{
    AnimatedTransform at;
    for (int i = 0; i < 4; ++i)
        at.addKeyframe(Matrix44f::rotationZ(0.5f * i), float(i));
    at.prepare();
    for (int i = 1; i < 3; ++i) {
        const Quatf& c = at.rotationControlPoints[i];
        const Quatf& q = at.keyframes[i].rotation;
        // q and -q are the same rotation, so the sign is dropped. At constant speed the inner
        // control points coincide with their keys.
        EXPECT_NEAR(std::fabs(c.dot(q)), 1.0f, 1e-6f);
    }
    // 0.125 is exact in binary, so t lands on the key times and reaches 3; the angle ends at 1.5,
    // short of where atan2 wraps.
    for (float t = 0.0f; t <= 3.0f; t += 0.125f)
        EXPECT_NEAR(angleZ(at.evaluate(t)), 0.5f * t, 2e-5f) << "t " << t;
}

TEST(RayAnimatedTransform, OppositeHemisphereTurnsTheShortWay)
{
    AnimatedTransform at;
    at.addKeyframe(Matrix44f::rotationZ(3.0f), 0.0f);
    at.addKeyframe(Matrix44f::rotationZ(-3.0f), 1.0f);
    at.prepare();
    // Half angles of 1.5 and -1.5 give a dot product of cos 3, about -0.99, so one quaternion has
    // to be negated for the turn to cover 0.28 radians instead of 6.
    EXPECT_GE(at.keyframes[0].rotation.dot(at.keyframes[1].rotation), 0.0f);
    // Short way: through pi, not through 0.
    EXPECT_NEAR(std::fabs(angleZ(at.evaluate(0.5f))), 3.14159265f, 1e-4f);
}

TEST(RayAnimatedTransform, OutsideTheKeysAndKeyframeAt)
{
    AnimatedTransform at;
    Matrix44f a =
        Matrix44f::translation(Vec3f(1, 2, 3)) * Matrix44f::rotationX(0.4f) * Matrix44f::scaling(Vec3f(2, 2, 2));
    Matrix44f b = moveX(2), c = moveX(3);
    at.addKeyframe(a, 0.0f);
    at.addKeyframe(b, 0.5f);
    at.addKeyframe(c, 1.0f);
    at.prepare();
    EXPECT_EQ(at.evaluate(-1.0f), at.keyframes[0].compose());
    EXPECT_EQ(at.evaluate(2.0f), at.keyframes[2].compose());
    // Taking a matrix apart and rebuilding it rounds, hence the tolerance here and the exact
    // comparison with compose() above.
    expectNear(at.keyframes[0].compose(), a, 1e-5f);
    EXPECT_EQ(&at.keyframeAt(-1.0f), &at.keyframes[0].matrix);
    EXPECT_EQ(&at.keyframeAt(2.0f), &at.keyframes[2].matrix);
    // A time equal to the second key's still gives the first key; the next float above it gives
    // the second.
    EXPECT_EQ(&at.keyframeAt(0.5f), &at.keyframes[0].matrix);
    EXPECT_EQ(&at.keyframeAt(std::nextafter(0.5f, 1.0f)), &at.keyframes[1].matrix);
    EXPECT_EQ(&at.keyframeAt(0.75f), &at.keyframes[1].matrix);

    AnimatedTransform one;
    one.addKeyframe(a, 0.2f);
    one.prepare();
    EXPECT_EQ(one.evaluate(5.0f), one.keyframes[0].compose());
    EXPECT_EQ(&one.keyframeAt(-5.0f), &one.keyframes[0].matrix);
}
