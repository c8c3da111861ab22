/*
 * Checks a box with an attached matrix against plain axis-aligned boxes, using matrices simple
 * enough to work expected corners out by hand. Most cases place a local box with setTransform,
 * then query it or grow it with extend, which may keep the box's matrix, take the other box's or
 * fall back to identity. Exact comparisons rely on whole-number scales and shifts; the volume
 * checks allow rounding.
 */
#include <Tracker/TransformedBox3f.h>

#include <gtest/gtest.h>

#include <cfloat>

using namespace Quennel::TrackerGeometry;

TEST(CullTest, IdentityViewVolume)
{
    // One bit per slab still to test, with 1 for x. cullTest rewrites the mask, so it is reset
    // before each call.
    int bits = 7;
    EXPECT_FALSE(Box3f(Vec3f(-0.5f, -0.5f, -0.5f), Vec3f(0.5f, 0.5f, 0.5f)).cullTest(Matrix4f(), bits));
    EXPECT_EQ(0, bits);
    bits = 7;
    EXPECT_TRUE(Box3f(Vec3f(2, 0, 0), Vec3f(3, 1, 1)).cullTest(Matrix4f(), bits));
    bits = 7;
    // Straddling the x slab: not culled, x still to test, y and z cleared.
    EXPECT_FALSE(Box3f(Vec3f(0.5f, 0, 0), Vec3f(1.5f, 0.5f, 0.5f)).cullTest(Matrix4f(), bits));
    EXPECT_EQ(1, bits);
    // w negative over the whole box culls before any slab.
    const Matrix4f behind(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1);
    // With no slab bits left, only the w test can cull here.
    bits = 0;
    EXPECT_TRUE(Box3f(Vec3f(-0.5f, -0.5f, -0.5f), Vec3f(0.5f, 0.5f, 0.5f)).cullTest(behind, bits));
}

TEST(TransformBy, TranslationShiftsAndEmptyStaysEmpty)
{
    Matrix4f t;
    t.setTranslation(Vec3f(1, 2, 3));
    Box3f b(Vec3f(0, 0, 0), Vec3f(1, 1, 1));
    b.transformBy(t);
    EXPECT_EQ(Box3f(Vec3f(1, 2, 3), Vec3f(2, 3, 4)), b);
    Box3f e;
    e.transformBy(t);
    EXPECT_TRUE(e.isEmpty());
}

TEST(TransformedBox3f, ZeroScaleSetsTheSingularMarker)
{
    TransformedBox3f tb(Vec3f(0, 0, 0), Vec3f(1, 1, 1));
    Matrix4f flat;
    // Zero y scale leaves no inverse; the projected box is (0,0,0) to (2,0,1).
    flat.setScaling(Vec3f(2, 0, 1));
    tb.setTransform(flat);
    EXPECT_EQ(FLT_MAX, tb.inverse.m[0][0]);
    EXPECT_EQ(0.f, tb.inverse.m[1][1]);
    EXPECT_EQ(0.f, tb.inverse.m[3][3]);
    EXPECT_TRUE(tb.contains(Vec3f(1.5f, 0, 0.5f))); // answered from the projected box
    EXPECT_FALSE(tb.contains(Vec3f(2.5f, 0, 0.5f)));
    // Growing a singular box bakes in its projection: x 0..2 joined with 3 gives 0..3, under an
    // identity matrix.
    tb.extend(Vec3f(3, 1, 1));
    EXPECT_EQ(Matrix4f(), tb.matrix);
    EXPECT_EQ(Matrix4f(), tb.inverse);
    EXPECT_EQ(Box3f(Vec3f(0, 0, 0), Vec3f(3, 1, 1)), tb.box);
}

TEST(TransformedBox3f, VolumeFollowsTheMatrixIncludingAMirror)
{
    TransformedBox3f tb(Vec3f(0, 0, 0), Vec3f(1, 2, 3));
    Matrix4f twice;
    twice.setScaling(2);
    tb.setTransform(twice);
    EXPECT_FLOAT_EQ(48.f, tb.volume());
    Matrix4f mirror;
    mirror.setScaling(Vec3f(-1, 1, 1));
    // setTransform replaces the earlier scale: 6 times determinant -1 is -6, where compounding
    // would give -48.
    tb.setTransform(mirror);
    EXPECT_FLOAT_EQ(-6.f, tb.volume());
    EXPECT_EQ(0.f, TransformedBox3f().volume());
}

TEST(TransformedBox3f, StaysTightUnderRotationAndKeepsItsFrameOnATie)
{
    Quatf q(Vec3f(0, 0, 1), 0.7853982f);
    Matrix4f r;
    r.setRotation(q);
    TransformedBox3f a(Vec3f(0, 0, 0), Vec3f(1, 1, 1));
    a.setTransform(r);
    EXPECT_TRUE(a.contains(a.center()));
    Vec3f outsideCorner;
    // The point is 1.1 in the box's own frame, past its edge at 1.
    r.transformPoint(Vec3f(1.1f, 1.1f, 0.5f), outsideCorner);
    EXPECT_FALSE(a.contains(outsideCorner));

    // Equal volumes in either frame: the box keeps its own (exact translations).
    TransformedBox3f own(Vec3f(0, 0, 0), Vec3f(1, 1, 1));
    Matrix4f shift;
    shift.setTranslation(Vec3f(5, 0, 0));
    // Local x -4..-3 shifted by 5 is world 1..2, so the union measures 2 in both frames.
    TransformedBox3f b(Vec3f(-4, 0, 0), Vec3f(-3, 1, 1));
    b.setTransform(shift);
    TransformedBox3f joined = own;
    joined.extend(b);
    EXPECT_EQ(Matrix4f(), joined.matrix);
    EXPECT_EQ(Box3f(Vec3f(0, 0, 0), Vec3f(2, 1, 1)), joined.box);
    // The other way round it keeps the shifted frame.
    TransformedBox3f other = b;
    other.extend(own);
    EXPECT_EQ(shift, other.matrix);
    EXPECT_EQ(Box3f(Vec3f(-5, 0, 0), Vec3f(-3, 1, 1)), other.box);
    // A rotated frame and a tilted box: the smaller candidate wins.
    TransformedBox3f rotated = a;
    // Keeping the 45 degree frame costs about 1.07 in volume; the axis-aligned union would need
    // about 2.
    rotated.extend(TransformedBox3f(Vec3f(0, 0, 0), Vec3f(0.1f, 0.1f, 0.1f)));
    EXPECT_EQ(r, rotated.matrix);

    TransformedBox3f empty;
    joined.extend(empty);
    EXPECT_FLOAT_EQ(2.f, joined.volume());
    // An empty box takes over the other's local box and matrix unchanged.
    empty.extend(a);
    EXPECT_EQ(a.box, empty.box);
    EXPECT_EQ(r, empty.matrix);
}

TEST(TransformedBox3f, ApplyTransformPlacesFirstThenMoves)
{
    TransformedBox3f tb(Vec3f(0, 0, 0), Vec3f(1, 1, 1));
    Matrix4f s, t;
    s.setScaling(2);
    t.setTranslation(Vec3f(10, 0, 0));
    tb.setTransform(s);
    // Scaling first gives x 0..2, then 10..12; the reverse order would give 20..22.
    tb.applyTransform(t);
    EXPECT_EQ(Box3f(Vec3f(10, 0, 0), Vec3f(12, 2, 2)), tb.project());
    EXPECT_TRUE(tb.contains(Vec3f(11, 1, 1)));
    EXPECT_EQ(Vec3f(11, 1, 1), tb.center());
}
