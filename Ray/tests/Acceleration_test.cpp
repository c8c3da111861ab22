/*
 * Checks ray and box arithmetic first, then the acceleration structures built over sets of
 * primitives. The box tests compare growth, padding, slab intersection and transformed bounds with
 * values worked out by hand. The acceleration tests create structures by name or construct NoAccel
 * directly, then pass a ray, a distance t that starts at the segment's tMax, and a hit record. The
 * sets are reference counted and BoxSet logs visits, so ownership and traversal order can be
 * checked as well as the hit.
 */
#include "RayTestSets.h"

#include <Base/qnAngles.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>

using namespace RayTest;

TEST(RayBox, EmptyExtendAndPad)
{
    BBox3f empty;
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(empty.min.x, 3.4028235e38f);
    EXPECT_EQ(empty.max.y, 1.1754944e-38f);
    BBox3f b;
    // Merging two empty boxes must leave the result empty.
    b.extend(BBox3f());
    EXPECT_TRUE(b.isEmpty());
    b.extend(Vec3f(1, 2, 3));
    EXPECT_FALSE(b.isEmpty());
    EXPECT_EQ(b.min, Vec3f(1, 2, 3));
    EXPECT_EQ(b.max, Vec3f(1, 2, 3));
    b.extend(BBox3f());
    EXPECT_EQ(b.max, Vec3f(1, 2, 3));
    // The union is taken per axis: x and z get a new minimum, y a new maximum, and the other
    // bounds stay.
    b.extend(box(-1, 5, 0, 0, 6, 1));
    EXPECT_EQ(b.min, Vec3f(-1, 2, 0));
    EXPECT_EQ(b.max, Vec3f(1, 6, 3));

    BBox3f padded;
    // Subtracting 1e-5 from the huge empty minimum would leave it huge, so pad has to treat an
    // empty box specially: it becomes a tiny box around the origin.
    padded.pad(Vec3f(1e-5f, 1e-5f, 1e-5f));
    EXPECT_EQ(padded.min, Vec3f(-1e-5f, -1e-5f, -1e-5f));
    EXPECT_EQ(padded.max, Vec3f(1e-5f, 1e-5f, 1e-5f));
    b.pad(Vec3f(1, 1, 1));
    EXPECT_EQ(b.min, Vec3f(-2, 1, -1));
}

TEST(RayBox, SlabTest)
{
    const BBox3f b = box(0, 0, 0, 1, 1, 1);
    // tNear and tFar matter only when hit is true; the zeros in the miss rows are fillers.
    struct Case {
        Vec3f o, d;
        bool hit;
        float tNear, tFar;
    } cases[] = {
        {{-1, 0.5f, 0.5f}, {1, 0, 0}, true, 1, 2},   // parallel to y and z, inside them: range kept
        {{-1, 1.5f, 0.5f}, {1, 0, 0}, false, 0, 0},  // parallel to y, outside it
        {{-1, 0.5f, 0.5f}, {-1, 0, 0}, false, 0, 0}, // pointing away
        {{0.5f, 0.5f, 0.5f}, {0, 0, 1}, true, 0, 0.5f}, {{-1, 1.0f, 0.5f}, {1, 0, 0}, true, 1, 2}, // on the face plane
    };
    for (const Case& c : cases) {
        float tn = -7, tf = -7;
        RaySegment r = segment(c.o, c.d, 0.0f, 10.0f);
        EXPECT_EQ(b.intersect(r, tn, tf), c.hit);
        if (c.hit) {
            EXPECT_FLOAT_EQ(tn, c.tNear);
            EXPECT_FLOAT_EQ(tf, c.tFar);
        }
    }
    float tn, tf;
    EXPECT_TRUE(b.intersect(segment({0.5f, 0.5f, -1}, {0, 0, 1}, 0.0f, 100.0f), tn, tf));
    // The ray enters the box at t = 1, so a segment that ends at 0.5 stops short and must miss.
    EXPECT_FALSE(b.intersect(segment({0.5f, 0.5f, -1}, {0, 0, 1}, 0.0f, 0.5f), tn, tf));
}

TEST(RayBox, TransformBounds)
{
    const BBox3f cube = box(-1, -1, -1, 1, 1, 1);
    BBox3f same = transformBounds(box(1, 2, 3, 4, 5, 6), Matrix44f::identity());
    EXPECT_EQ(same.min, Vec3f(1, 2, 3));
    EXPECT_EQ(same.max, Vec3f(4, 5, 6));
    // An eighth of a turn puts the cube's corners on the axes, so the x and y extents grow from 2
    // to 2 * sqrt(2), about 2.83, while z is unchanged.
    BBox3f turned = transformBounds(cube, Matrix44f::rotationZ(Quennel::Base::kPiF / 4));
    EXPECT_NEAR(turned.max.x - turned.min.x, 2 * std::sqrt(2.0f), 1e-5f);
    EXPECT_NEAR(turned.max.y - turned.min.y, 2 * std::sqrt(2.0f), 1e-5f);
    EXPECT_FLOAT_EQ(turned.min.z, -1.0f);
    EXPECT_FLOAT_EQ(turned.max.z, 1.0f);
    BBox3f moved = transformBounds(cube, Matrix44f::translation(Vec3f(10, 0, 0)));
    EXPECT_EQ(moved.min, Vec3f(9, -1, -1));
}

TEST(RayAcceleration, FactoryNames)
{
    ref_ptr<BoxSet> set(new BoxSet);
    set->boxes = {box(0, 0, 0, 1, 1, 1)};
    const char* expected[] = {"NoAccel", "RegularGrid", "BvhMedianCut", "BvhSAH", "Bvh4MedianCut", "Bvh4SAH"};
    // Must be fatal, since the loop below indexes both arrays up to the length of expected.
    ASSERT_EQ(std::size(kAccelerationNames), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i)
        EXPECT_STREQ(kAccelerationNames[i], expected[i]);
    for (const char* known : {"NoAccel", "BvhMedianCut", "BvhSAH", "Bvh4MedianCut", "Bvh4SAH"}) {
        ref_ptr<IAcceleration> a = createAcceleration(known, set.get());
        ASSERT_TRUE(a) << known;
        EXPECT_EQ(a->refCount(), 1);
    }
    // RegularGrid is a listed name, yet the factory returns null for it. Matching is exact, so
    // different case or a trailing space also fails.
    for (const char* unknown : {"RegularGrid", "", "bvhsah", "BVHSAH", "Bvh4SAH "})
        EXPECT_FALSE(createAcceleration(unknown, set.get())) << unknown;
    EXPECT_EQ(set->refCount(), 1); // NoAccel let its reference go
}

TEST(RayAcceleration, EmptySetNeverHits)
{
    ref_ptr<BoxSet> set(new BoxSet);
    for (const char* name : {"NoAccel", "BvhMedianCut", "BvhSAH", "Bvh4MedianCut", "Bvh4SAH"}) {
        ref_ptr<IAcceleration> a = createAcceleration(name, set.get());
        ASSERT_TRUE(a);
        Intersection hit;
        RaySegment r = segment({0, 0, 0}, {1, 0, 0});
        float t = r.tMax;
        EXPECT_FALSE(a->intersect(r, &t, &hit)) << name;
    }
}

TEST(RayAcceleration, NoAccelAnyHitStopsAtFirstInIndexOrder)
{
    ref_ptr<BoxSet> set(new BoxSet);
    set->boxes = {box(5, -1, -1, 6, 1, 1), box(2, -1, -1, 3, 1, 1), box(8, -1, -1, 9, 1, 1)};
    NoAccel accel(set.get());
    Intersection hit;
    // With kShadowRay any hit will do: box 0 at distance 5 is accepted and box 1 at distance 2 is
    // not visited.
    RaySegment r = segment({0, 0, 0}, {1, 0, 0}, 0.0f, 100.0f, kShadowRay);
    float t = r.tMax;
    EXPECT_TRUE(accel.intersect(r, &t, &hit));
    EXPECT_EQ(hit.primitive, 0u);
    EXPECT_EQ(set->visits, std::vector<uint32_t>{0});

    // With kind 0 the nearest hit is wanted, so all three boxes are visited and box 1 wins at t =
    // 2. The distance and the visit log are reset first because the shadow query used them.
    r.kind = 0;
    t = r.tMax;
    set->visits.clear();
    EXPECT_TRUE(accel.intersect(r, &t, &hit));
    EXPECT_EQ(hit.primitive, 1u);
    EXPECT_EQ(t, 2.0f);
    EXPECT_EQ(set->visits.size(), 3u);
}

TEST(RayAcceleration, NoAccelEqualNearestReportsTheFirst)
{
    ref_ptr<TriangleSet> set(new TriangleSet);
    set->add({5, -1, -1}, {5, 1, -1}, {5, 0, 1});
    set->add({1, -1, -1}, {1, 1, -1}, {1, 0, 1}); // nearest
    // Both triangles in the plane x = 1 are hit at t = 1, so a later hit must be strictly nearer
    // to replace the earlier one.
    set->add({1, -2, -2}, {1, 2, -2}, {1, 0, 2}); // as near, later
    NoAccel accel(set.get());
    Intersection hit;
    hit.epsilon = 0.0f;
    RaySegment r = segment({0, 0, 0}, {1, 0, 0});
    float t = r.tMax;
    ASSERT_TRUE(accel.intersect(r, &t, &hit));
    EXPECT_EQ(hit.primitive, 1u);
    EXPECT_EQ(t, 1.0f);
}
