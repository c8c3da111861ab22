/*
 * Checks the tracker's boxes and vectors where geometry code tends to go wrong: empty boxes,
 * shared edges, NaN, points inside a box, and zero-length vectors. An empty box holds reversed
 * limits, which lets extend, contains and intersects work without a separate flag. Edges belong to
 * the box in every type tested.
 */
#include <Tracker/Geometry.h>

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

using namespace Quennel::TrackerGeometry;

namespace {
const float kNaN = std::numeric_limits<float>::quiet_NaN();
}

TEST(Box2f, EmptiedBoxExtendedByAPointIsThatPoint)
{
    Box2f b;
    b.setEmpty();
    EXPECT_EQ(FLT_MAX, b.x0);
    // With the low side at the largest float and the high side at the smallest, the first extend
    // replaces both by the point.
    EXPECT_EQ(-FLT_MAX, b.y1);
    EXPECT_FALSE(b.contains(0, 0));
    EXPECT_FALSE(b.contains(1e30f, -1e30f));
    b.extend(Vec2f{2, 3});
    EXPECT_EQ(Box2f(2, 3, 2, 3), b);
    // Each axis is extended by itself: the NaN x is ignored, while y = -1 still lowers the bottom
    // edge.
    b.extend(Vec2f{kNaN, -1});
    EXPECT_EQ(Box2f(2, -1, 2, 3), b);
    // A default box is already empty, and adding it changes nothing.
    Box2f empty;
    b.extend(empty);
    EXPECT_EQ(Box2f(2, -1, 2, 3), b);
}

TEST(Box2f, EdgesAndCornersCount)
{
    const Box2f b(0, 0, 2, 1);
    struct Case {
        float x, y;
        bool inside;
    };
    for (const Case c : {Case{0, 0, true}, Case{2, 1, true}, Case{1, 1, true}, Case{2.001f, 0.5f, false},
                         Case{kNaN, 0.5f, false}, Case{1, -0.001f, false}})
        EXPECT_EQ(c.inside, b.contains(c.x, c.y)) << c.x << "," << c.y;
    EXPECT_TRUE(b.intersects(Box2f(2, 1, 3, 3)));  // a shared corner
    EXPECT_TRUE(b.intersects(Box2f(-1, 1, 0, 2))); // another
    EXPECT_FALSE(b.intersects(Box2f(2.5f, 0, 3, 1)));
    EXPECT_FALSE(b.intersects(Box2f()));
}

TEST(Box2f, NaNBoxesNeverCompareEqual)
{
    Box2f a, b;
    EXPECT_EQ(a, b);
    Box2f n(kNaN, 0, 1, 1);
    // NaN differs from itself, so code that looks for changes with == will see such a box as
    // changed every time.
    EXPECT_FALSE(n == n);
}

TEST(Box2f, ClosestPointOnTheOutline)
{
    const Box2f b(0, 0, 4, 2);
    struct Case {
        Vec2f p, want;
    };
    // Inside, offsets from the centre are measured in half sizes. For (3, 1.2) that is 1 / 2 = 0.5
    // across and 0.2 / 1 = 0.2 up, so the right edge wins, though the top is nearer in plain
    // distance, 0.8 against 1.
    for (const Case c : {Case{{2, 1}, {4, 1}},       // the centre: middle of the right edge
                         Case{{3, 1.2f}, {4, 1.2f}}, // nearer the right edge in box terms
                         Case{{2, 1.8f}, {2, 2}},    // the top
                         Case{{10, 10}, {4, 2}},     // a corner
                         Case{{-6, 1.5f}, {0, 1.5f}}}) {
        const Vec2f q = b.closestPoint(c.p);
        EXPECT_FLOAT_EQ(c.want.x, q.x) << c.p.x << "," << c.p.y;
        EXPECT_FLOAT_EQ(c.want.y, q.y) << c.p.x << "," << c.p.y;
    }
    const Vec2f flat = Box2f(1, 0, 1, 5).closestPoint(Vec2f{3, 9});
    EXPECT_EQ(1.f, flat.x);
    EXPECT_EQ(9.f, flat.y);
}

TEST(Box2s, EmptyExtendContainsIntersects)
{
    Box2s b;
    // The limits of a 16-bit integer, reversed, mark the empty box.
    EXPECT_EQ(32767, b.xmin);
    EXPECT_EQ(-32768, b.xmax);
    b.extend(Vec2s{3, -4});
    b.extend(Vec2s{-1, 2});
    EXPECT_TRUE(b == Box2s(-1, -4, 3, 2));
    EXPECT_TRUE(b.contains(Vec2s{3, 2}));
    EXPECT_FALSE(b.contains(Vec2s{4, 0}));
    EXPECT_TRUE(b.intersects(Box2s(3, 2, 9, 9)));
    EXPECT_FALSE(b.intersects(Box2s(4, 2, 9, 9)));
}

TEST(Box3f, VolumeSpanAndClosestPoints)
{
    Box3f e;
    EXPECT_EQ(0.f, e.volume());
    EXPECT_EQ(6.f, Box3f(Vec3f(0, 0, 0), Vec3f(1, 2, 3)).volume());
    // Only x decides emptiness.
    EXPECT_EQ(-2.f, Box3f(Vec3f(0, 0, 0), Vec3f(1, -2, 1)).volume());

    const Box3f b(Vec3f(-1, -1, -1), Vec3f(1, 1, 1));
    // At the centre all axes tie, and the result is the middle of the +z face.
    EXPECT_EQ(Vec3f(0, 0, 1), b.closestPoint(Vec3f(0, 0, 0)));
    EXPECT_EQ(Vec3f(1, 1, 1), b.closestPoint(Vec3f(0.2f, 0.2f, 0.2f))); // the diagonal: a corner
    EXPECT_EQ(Vec3f(1, 0.5f, 0), b.closestPoint(Vec3f(0.8f, 0.5f, 0))); // the nearest face in box terms
    EXPECT_EQ(Vec3f(1, 0.5f, -1), b.closestPoint(Vec3f(3, 0.5f, -3)));  // an edge from outside
    // Starting from 1 shows that span really writes the zeros.
    float lo = 1, hi = 1;
    b.span(Vec3f(0, 0, 0), lo, hi);
    EXPECT_EQ(0.f, lo);
    EXPECT_EQ(0.f, hi);
    // The result is -1 to 1 and not -5 to 5, so the direction's length does not scale the span.
    b.span(Vec3f(0, 0, 5), lo, hi);
    EXPECT_FLOAT_EQ(-1.f, lo);
    EXPECT_FLOAT_EQ(1.f, hi);
    EXPECT_TRUE(b.contains(Vec3f(1, -1, 0)));
    EXPECT_TRUE(b.intersects(Box3f(Vec3f(1, 1, 1), Vec3f(2, 2, 2))));
}

TEST(Box3f, ClosestPointFromOutsideClampsAndFindsTheNearestFaceFromInside)
{
    const Box3f b(Vec3f(0, 0, 0), Vec3f(4, 2, 10));
    struct Case {
        Vec3f p, want;
    };
    // For the inside point (1, 1.5, 5) the nearest faces are 1 away in x, 0.5 in y and 5 in z, so
    // only y moves, to 2.
    for (const Case c : {Case{{5, 1, 5}, {4, 1, 5}},     // a face
                         Case{{5, 3, 5}, {4, 2, 5}},     // an edge
                         Case{{-1, -1, 11}, {0, 0, 10}}, // a corner
                         Case{{1, 1.5f, 5}, {1, 2, 5}},  // inside: the +y face is nearest
                         Case{{0.25f, 1, 5}, {0, 1, 5}}, // inside: the -x face
                         Case{{4, 1, 5}, {4, 1, 5}}})    // on the surface
        EXPECT_EQ(c.want, b.closestPointFromOutside(c.p)) << c.p.x << "," << c.p.y << "," << c.p.z;
}

TEST(Vec3f, NormalisingTheZeroVectorGivesZero)
{
    // Dividing by the zero length would give NaN; callers get a zero vector instead.
    EXPECT_EQ(Vec3f(0, 0, 0), Vec3f(0, 0, 0).normalized());
    const Vec3f n = Vec3f(3, 0, 4).normalized();
    EXPECT_FLOAT_EQ(0.6f, n.x);
    EXPECT_FLOAT_EQ(0.8f, n.z);
}
