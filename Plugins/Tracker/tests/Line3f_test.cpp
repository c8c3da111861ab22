/*
 * Exercises an infinite line built from two points against other lines, a box, a triangle, points
 * and segments, and sends one through a matrix. Most queries return a bool and write their hits to
 * reference arguments. Several cases preload those arguments with marker values to see that a miss
 * leaves them alone. The expected numbers follow from simple coordinates, mostly on the unit cube
 * or a right triangle in z = 0.
 */
#include <Tracker/Line3f.h>
#include <Tracker/Matrix4f.h>

#include <gtest/gtest.h>

using namespace Quennel::TrackerGeometry;

namespace {
const Box3f kUnitCube(Vec3f(0, 0, 0), Vec3f(1, 1, 1));
}

TEST(Line3f, ClosestPointsAndParallelLines)
{
    // Two equal points give no direction; it must come out as zero rather than NaN, so that
    // closestPoint falls back to the position.
    const Line3f degenerate(Vec3f(1, 2, 3), Vec3f(1, 2, 3));
    EXPECT_EQ(Vec3f(0, 0, 0), degenerate.direction);
    EXPECT_EQ(Vec3f(1, 2, 3), degenerate.closestPoint(Vec3f(9, 9, 9)));

    const Line3f x(Vec3f(0, 0, 0), Vec3f(2, 0, 0));
    // x = 5 lies past the second defining point, so the line is not clipped to the span between
    // them.
    EXPECT_EQ(Vec3f(5, 0, 0), x.closestPoint(Vec3f(5, 3, -1)));
    Vec3f a(7, 7, 7), b(7, 7, 7);
    // Parallel lines have no unique closest pair, so the call fails and leaves a at its marker
    // value.
    EXPECT_FALSE(x.closestPoints(Line3f(Vec3f(0, 1, 0), Vec3f(1, 1, 0)), a, b));
    EXPECT_EQ(Vec3f(7, 7, 7), a);
    ASSERT_TRUE(x.closestPoints(Line3f(Vec3f(3, 1, 2), Vec3f(3, 2, 2)), a, b));
    EXPECT_EQ(Vec3f(3, 0, 0), a);
    EXPECT_EQ(Vec3f(3, 0, 2), b);
}

TEST(Line3f, AlongXThroughTheUnitCube)
{
    const Line3f l(Vec3f(-1, 0.5f, 0.5f), Vec3f(2, 0.5f, 0.5f));
    Vec3f enter, exit;
    ASSERT_TRUE(l.intersectBox(kUnitCube, enter, exit));
    EXPECT_NEAR(0.f, enter.x, 1e-6f);
    EXPECT_NEAR(1.f, exit.x, 1e-6f);
    EXPECT_NEAR(0.5f, enter.y, 1e-6f);
    // Inside the bounding sphere yet past the box.
    const Line3f miss(Vec3f(-1, 1.1f, 1.1f), Vec3f(2, 1.1f, 1.1f));
    // The line runs sqrt(0.6² + 0.6²) = 0.849 from the cube's centre, just under the sphere's
    // radius of 0.866, so a sphere test alone would accept it.
    EXPECT_FALSE(miss.intersectBox(kUnitCube, enter, exit));
    EXPECT_FALSE(l.intersectBox(Box3f(), enter, exit));
}

TEST(Line3f, TriangleHitsBehindThePositionCount)
{
    const Line3f l(Vec3f(0.2f, 0.2f, 5), Vec3f(0.2f, 0.2f, 6)); // looking away from z = 0
    Vec3f point, bary;
    bool front = true;
    ASSERT_TRUE(l.intersectTriangle(Vec3f(0, 0, 0), Vec3f(1, 0, 0), Vec3f(0, 1, 0), point, bary, front));
    // The hit is five units behind the start, at (0.2, 0.2, 0). bary holds the weights in vertex
    // order, so the first is 1 - 0.2 - 0.2 = 0.6.
    EXPECT_NEAR(0.f, point.z, 1e-6f);
    EXPECT_NEAR(0.6f, bary.x, 1e-6f);
    EXPECT_NEAR(0.2f, bary.y, 1e-6f);
    EXPECT_NEAR(0.2f, bary.z, 1e-6f);
    Vec3f untouched(9, 9, 9);
    // Collinear vertices span no plane, so there is no hit to report.
    EXPECT_FALSE(l.intersectTriangle(Vec3f(0, 0, 0), Vec3f(1, 0, 0), Vec3f(2, 0, 0), untouched, bary, front));
    EXPECT_FALSE(Line3f(Vec3f(2, 2, 0), Vec3f(2, 2, 1))
                     .intersectTriangle(Vec3f(0, 0, 0), Vec3f(1, 0, 0), Vec3f(0, 1, 0), untouched, bary, front));
    EXPECT_EQ(Vec3f(9, 9, 9), untouched);
}

TEST(Line3f, PickTestsWithAbsoluteAndAngularTolerances)
{
    // Parallel to the top face over its middle.
    EXPECT_TRUE(Line3f(Vec3f(-5, 0.5f, 1.4f), Vec3f(5, 0.5f, 1.4f)).pickBox(-0.5f, kUnitCube));
    // A negative tolerance is an absolute distance: 1.4 is 0.4 above the top face and within 0.5,
    // 1.6 is 0.6 above and outside it.
    EXPECT_FALSE(Line3f(Vec3f(-5, 0.5f, 1.6f), Vec3f(5, 0.5f, 1.6f)).pickBox(-0.5f, kUnitCube));
    EXPECT_FALSE(Line3f(Vec3f(-5, 0.5f, 1.4f), Vec3f(5, 0.5f, 1.4f)).pickBox(-0.5f, Box3f()));

    const Line3f l(Vec3f(0, 0, 0), Vec3f(0, 0, 1));
    EXPECT_TRUE(l.pickPoint(-0.5f, Vec3f(0.3f, 0, 4)));
    EXPECT_FALSE(l.pickPoint(-0.5f, Vec3f(0.6f, 0, 4)));
    // A positive tolerance is compared with distance over depth along the line, and even a wide
    // one must not accept a point at negative depth.
    EXPECT_FALSE(l.pickPoint(10.f, Vec3f(0, 0, -4)));  // behind
    EXPECT_TRUE(l.pickPoint(0.1f, Vec3f(0.3f, 0, 4))); // 0.075 < 0.1
    EXPECT_FALSE(l.pickPoint(0.05f, Vec3f(0.3f, 0, 4)));

    Vec3f onSegment;
    ASSERT_TRUE(l.pickSegment(-1.2f, Vec3f(0.5f, -2, 3), Vec3f(0.5f, -1, 3), onSegment)); // 1.118 away
    EXPECT_EQ(Vec3f(0.5f, -1, 3), onSegment); // the nearest point lies beyond S1
    EXPECT_FALSE(l.pickSegment(-1.f, Vec3f(0.5f, -2, 3), Vec3f(0.5f, -1, 3), onSegment));
    EXPECT_FALSE(l.pickSegment(-1.f, Vec3f(1, 0, 0), Vec3f(1, 0, 5), onSegment)); // parallel
    // This segment crosses above the line at (0.5, 0, 3), only 0.5 away, so an interior point
    // decides and not an end.
    EXPECT_TRUE(l.pickSegment(-1.f, Vec3f(0.5f, -1, 3), Vec3f(0.5f, 1, 3), onSegment));
}

TEST(Line3f, TransformedThroughAMatrix)
{
    Matrix4f m;
    m.setScaling(Vec3f(1, 3, 1));
    m.m[3][0] = 2;
    Line3f out;
    m.transformLine(Line3f(Vec3f(0, 0, 0), Vec3f(0, 1, 0)), out);
    EXPECT_EQ(Vec3f(2, 0, 0), out.position);
    // The y scale of 3 stretches the direction to (0, 3, 0), so it must be normalised again; the
    // translation in row 3 moves only the position.
    EXPECT_EQ(Vec3f(0, 1, 0), out.direction);
}
