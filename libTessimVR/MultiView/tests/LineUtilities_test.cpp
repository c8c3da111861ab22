/*
 * Checks the small geometric helpers on lines and cameras. A line is three coefficients (a, b, c)
 * of ax + by + c = 0, a rectangle is xmin, xmax, ymin, ymax, and a segment is two end points x, y,
 * x, y. The helpers report degenerate input through infinity or a false return, and the tests
 * cover that beside the ordinary cases.
 */
#include "../src/qnMultiViewUtilities.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Quennel::MultiView;
using namespace Quennel::MultiView::MultiViewUtilities;

TEST(LineUtilities, PerpendicularDistance)
{
    const float on[2] = {1.0f, 2.0f}, off[2] = {3.0f, 0.0f};
    const float line[3] = {1.0f, -1.0f, 1.0f}; // y = x + 1
    EXPECT_EQ(computePerpendicularDistance(on, line), 0.0);
    // 3 - 0 + 1 = 4, divided by the length sqrt(2) of the normal (1, -1).
    EXPECT_NEAR(computePerpendicularDistance(off, line), 4.0 / std::sqrt(2.0), 1e-6);
    const float infinity[3] = {0.0f, 0.0f, 1.0f};
    // With a = b = 0 the normal has no length, so the distance comes out as infinity rather than
    // NaN.
    EXPECT_TRUE(std::isinf(computePerpendicularDistance(on, infinity)));
}

TEST(LineUtilities, LineWithinBoundary)
{
    const float rect[4] = {0.0f, 10.0f, 0.0f, 5.0f};
    struct Case {
        float line[3];
        bool inside;
        float segment[4];
    } cases[] = {
        {{0.0f, 1.0f, 0.0f}, true, {0.0f, 0.0f, 10.0f, 0.0f}},  // y = ymin is accepted
        {{0.0f, 1.0f, -6.0f}, false, {}},                       // y = 6 outside
        {{1.0f, 0.0f, -4.0f}, true, {4.0f, 0.0f, 4.0f, 5.0f}},  // x = 4
        {{1.0f, -2.0f, 0.0f}, true, {0.0f, 0.0f, 10.0f, 5.0f}}, // through two corners
        {{1.0f, 1.0f, -3.0f}, true, {0.0f, 3.0f, 3.0f, 0.0f}},  // left side to bottom
        {{0.0f, 0.0f, 1.0f}, false, {}},
    };
    for (const Case& k : cases) {
        // The filler lies outside the rectangle, so an end point left unwritten fails the
        // comparison below.
        float seg[4] = {-9, -9, -9, -9};
        EXPECT_EQ(getLineWithinBoundary(k.line, rect, seg), k.inside);
        if (k.inside) {
            for (int i = 0; i < 4; ++i) {
                EXPECT_FLOAT_EQ(seg[i], k.segment[i]) << i;
            }
        }
    }
}

TEST(LineUtilities, IntersectionRefusesParallelLines)
{
    const float a[3] = {1.0f, 0.0f, -2.0f}, b[3] = {0.0f, 1.0f, -3.0f};
    float p[2] = {0, 0};
    ASSERT_TRUE(intersectLines(a, b, p));
    EXPECT_FLOAT_EQ(p[0], 2.0f);
    EXPECT_FLOAT_EQ(p[1], 3.0f);
    // d = a2 b1 - a1 b2 = 1e-38.
    const float c[3] = {1e-38f, 0.0f, 0.0f}, d[3] = {0.0f, 1.0f, 0.0f};
    float q[2] = {7, 7};
    // These lines, y = 0 and x = 0 scaled by 1e-38, do cross at the origin. They are refused
    // because the determinant is tiny, so the scale of the coefficients matters as well as the
    // angle. The output keeps its old value.
    EXPECT_FALSE(intersectLines(d, c, q));
    EXPECT_EQ(q[0], 7.0f);
}

TEST(LineUtilities, CanonicalCameraAndFrameTransform)
{
    Matrix34 P(0.0);
    P(0, 0) = P(1, 1) = P(2, 2) = 1.0;
    // A tolerance of zero accepts an exact match, so the comparison includes its limit.
    EXPECT_TRUE(isCanonicalCamera(P, 0.0));
    Matrix44 H;
    canonicalFrameTransform(H, P);
    Matrix44 expected(0.0);
    expected(0, 0) = expected(1, 1) = expected(3, 3) = 1.0;
    expected(2, 2) = -1.0;
    EXPECT_LT((H - expected).frobenius_norm(), 1e-14);
    P(1, 3) = 0.01;
    EXPECT_FALSE(isCanonicalCamera(P, 0.005));
    EXPECT_TRUE(isCanonicalCamera(P, 0.02));
    P(0, 1) = 0.5;
    P(2, 3) = 2.0;
    canonicalFrameTransform(H, P);
    // Whatever the camera, P * H must become diag(1, 1, -1) with a zero last column, the same form
    // that the identity camera gave above.
    const vnl_matrix_fixed<double, 3, 4> PH = P * H;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(PH(r, c), (r == c) ? (r == 2 ? -1.0 : 1.0) : 0.0, 1e-12);
}
