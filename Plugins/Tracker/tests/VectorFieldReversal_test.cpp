/*
 * Checks the reversal of an image of per-pixel shifts: a source pixel's vector says where it
 * lands, and the result holds, at the landing pixel, the vector back. A small struct owns inputs
 * and outputs; a test fills it from two functions, may alter single pixels, calls run and reads
 * the outputs at target positions. Sources act as quads of four neighbouring pixels, so a target
 * lying between landed corners counts as covered. The point-in-quad solver is also called alone,
 * and refused shapes are checked for their message and for outputs left as they were.
 */
#include "TrackerTestImages.h"

#include <Tracker/VectorFieldReversal.h>

#include <cfloat>
#include <cmath>
#include <string>

using namespace Norv::Image;
using TrackerTest::makeFloat;
using TrackerTest::stderrOf;

namespace {

struct Reversal {
    ImageBuffer<float> uv, z, alpha, outUV, outZ, outAlpha, outArea;
    // The field comes as plain function pointers, so the lambdas a test passes can capture
    // nothing. outUV, outZ and outAlpha stay empty for the reversal to size, while outArea must
    // already have the field's size.
    Reversal(int w, int h, float (*u)(int, int), float (*v)(int, int), float zValue = 2.f)
    {
        uv = makeFloat(w, h, 2, [&](int x, int y, int c) { return c == 0 ? u(x, y) : v(x, y); });
        z = makeFloat(w, h, 1, [&](int, int, int) { return zValue; });
        alpha = makeFloat(w, h, 1, [](int, int, int) { return 1.f; });
        // No expected area is negative, so a pixel the reversal leaves unwritten fails the
        // comparisons with 1 or 2.25.
        outArea = makeFloat(w, h, 1, [](int, int, int) { return -7.f; });
    }
    bool run() { return reverseVectorFieldImage(uv, z, alpha, outUV, outZ, outAlpha, outArea); }
};

} // namespace

TEST(VectorFieldReversal, ConstantShiftCoversFromItsTargetCorner)
{
    Reversal r(
        6, 5, [](int, int) { return 1.25f; }, [](int, int) { return 0.5f; });
    ASSERT_TRUE(r.run());
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x) {
            SCOPED_TRACE(testing::Message() << x << "," << y);
            // Sources land on x 1.25 to 6.25 and y 0.5 to 4.5, so the first whole pixels inside
            // are x 2 and y 1, and the far edges stay covered.
            if (x >= 2 && y >= 1) {
                EXPECT_NEAR(-1.25f, r.outUV.at(x, y, 0), 1e-5f);
                EXPECT_NEAR(-0.5f, r.outUV.at(x, y, 1), 1e-5f);
                EXPECT_EQ(2.f, r.outZ.at(x, y, 0));
                EXPECT_NEAR(1.f, r.outAlpha.at(x, y, 0), 1e-5f);
                EXPECT_NEAR(1.f, r.outArea.at(x, y, 0), 1e-5f);
            } else {
                EXPECT_EQ(0.f, r.outUV.at(x, y, 0));
                EXPECT_EQ(0.f, r.outUV.at(x, y, 1));
                EXPECT_EQ(0.f, r.outAlpha.at(x, y, 0));
                EXPECT_EQ(1.f, r.outArea.at(x, y, 0));
                EXPECT_EQ(3.4028235e38f, r.outZ.at(x, y, 0));
            }
        }
}

TEST(VectorFieldReversal, ScalingFieldInvertsWithItsArea)
{
    Reversal r(
        6, 6, [](int x, int) { return 0.5f * x; }, [](int, int y) { return 0.5f * y; });
    ASSERT_TRUE(r.run());
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x) {
            // Pixel x lands on 1.5 x, so target 3 came from 2 and holds 2 - 3 = -1; a unit quad
            // grows to 1.5 * 1.5 = 2.25.
            EXPECT_NEAR(x / 1.5f - x, r.outUV.at(x, y, 0), 1e-4f) << x << "," << y;
            EXPECT_NEAR(y / 1.5f - y, r.outUV.at(x, y, 1), 1e-4f);
            EXPECT_NEAR(2.25f, r.outArea.at(x, y, 0), 1e-4f);
        }
}

TEST(VectorFieldReversal, ThirtyDegreeRotationInvertsExactly)
{
    const float c = std::cos(0.5235988f), s = std::sin(0.5235988f);
    // Static storage lets the two lambdas below read these values without a capture, which would
    // stop them converting to function pointers.
    static float sc[2];
    sc[0] = c;
    sc[1] = s;
    // Rotation about (4, 4): p -> R (p - o) + o.
    Reversal r(
        9, 9, [](int x, int y) { return sc[0] * (x - 4) - sc[1] * (y - 4) + 4 - x; },
        [](int x, int y) { return sc[1] * (x - 4) + sc[0] * (y - 4) + 4 - y; });
    ASSERT_TRUE(r.run());
    int covered = 0;
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 9; ++x) {
            if (r.outZ.at(x, y, 0) == FLT_MAX)
                continue;
            ++covered;
            // The inverse rotation of the target pixel.
            const float dx = x - 4.f, dy = y - 4.f;
            const float sx = c * dx + s * dy + 4, sy = -s * dx + c * dy + 4;
            EXPECT_NEAR(sx - x, r.outUV.at(x, y, 0), 1e-4f) << x << "," << y;
            EXPECT_NEAR(sy - y, r.outUV.at(x, y, 1), 1e-4f);
            EXPECT_NEAR(1.f, r.outArea.at(x, y, 0), 1e-4f);
        }
    // Uncovered pixels are skipped above, so without this floor (40 of 81) an empty result would
    // pass.
    EXPECT_GT(covered, 40);
}

TEST(VectorFieldReversal, EqualDepthsKeepTheFirstQuadAndNearerWins)
{
    // Rows 0-1 and 2-3 both land on the same spot when the lower half moves up by 2.
    Reversal r(
        3, 4, [](int, int) { return 0.f; }, [](int, int y) { return y >= 2 ? -2.f : 0.f; });
    ASSERT_TRUE(r.run());
    EXPECT_NEAR(0.f, r.outUV.at(1, 0, 1), 1e-5f); // quad of row 0 kept: it came first
    for (int x = 0; x < 3; ++x)
        r.z.at(x, 2, 0) = r.z.at(x, 3, 0) = 1.f; // nearer
    // Depth 1 beats depth 2 although its quad comes later, so target (1, 0) now points 2 rows
    // down, to row 2.
    ASSERT_TRUE(r.run());
    EXPECT_NEAR(2.f, r.outUV.at(1, 0, 1), 1e-5f);
    EXPECT_EQ(1.f, r.outZ.at(1, 0, 0));
}

TEST(VectorFieldReversal, AnAbsentCornerBorrowsAndLeavesTheDepthToThePresentOnes)
{
    Reversal r(
        2, 2, [](int, int) { return 0.5f; }, [](int, int) { return 0.5f; });
    r.alpha.at(1, 1, 0) = 0;
    r.z.at(0, 0, 0) = 1;
    r.z.at(1, 0, 0) = 2;
    r.z.at(0, 1, 0) = 6;
    r.z.at(1, 1, 0) = 100; // absent: not in the mean
    ASSERT_TRUE(r.run());
    // The quad's centre (0.5, 0.5) lands on (1, 1). The three present corners give (1 + 2 + 6) / 3
    // = 3; with the absent one the mean would be 109 / 4 = 27.25.
    EXPECT_NEAR(3.f, r.outZ.at(1, 1, 0), 1e-5f);
    EXPECT_NEAR(-0.5f, r.outUV.at(1, 1, 0), 1e-5f);
}

TEST(VectorFieldReversal, InverseBilinearFindsThePointInAGeneralQuad)
{
    const float A[2] = {0.1f, -0.2f}, C[2] = {0.3f, 0.1f}, E[2] = {-0.2f, 0.4f}, D[2] = {0.05f, 0.2f};
    for (float s : {0.1f, 0.5f, 0.9f})
        for (float t : {0.2f, 0.7f}) {
            // The four arrays are offsets from a unit square's corners: A from (0, 0), C from (1,
            // 0), E from (1, 1) and D from (0, 1). The solver takes them in the order A, D, C, E.
            const float PA[2] = {A[0], A[1]}, PC[2] = {1 + C[0], C[1]}, PE[2] = {1 + E[0], 1 + E[1]},
                        PD[2] = {D[0], 1 + D[1]};
            float p[2];
            for (int k = 0; k < 2; ++k)
                p[k] = (1 - s) * (1 - t) * PA[k] + s * (1 - t) * PC[k] + s * t * PE[k] + (1 - s) * t * PD[k];
            float s1[2], s2[2];
            ASSERT_TRUE(inverseBilinear(A, D, C, E, p, s1, s2));
            // Inverting a bilinear map means solving a quadratic, so two candidates come back and
            // either may be the point put in.
            const bool first = std::fabs(s1[0] - s) < 1e-3f && std::fabs(s1[1] - t) < 1e-3f;
            const bool second = std::fabs(s2[0] - s) < 1e-3f && std::fabs(s2[1] - t) < 1e-3f;
            EXPECT_TRUE(first || second) << s << "," << t << ": " << s1[0] << "," << s1[1] << " / " << s2[0] << ","
                                         << s2[1];
        }
}

TEST(VectorFieldReversal, WrongShapesAreRefusedWithoutWriting)
{
    Reversal good(
        4, 3, [](int, int) { return 0.f; }, [](int, int) { return 0.f; });
    struct Case {
        const char* name;
        void (*spoil)(Reversal&);
        const char* text;
    };
    const Case cases[] = {
        {"uv depth", [](Reversal& r) { r.uv.allocate(4, 3, 3); }, "UV Image dimensions: 4 x 3 x 3 are too small. "},
        {"z size", [](Reversal& r) { r.z.allocate(3, 3, 1); },
         "z image dimensions: 3 x 3 x 1 don't work with the uv image:  4 x 3 x 2"},
        {"alpha depth", [](Reversal& r) { r.alpha.allocate(4, 3, 2); },
         "alpha image dimensions: 4 x 3 x 2 don't work with the uv image:  4 x 3 x 2"},
        {"area size", [](Reversal& r) { r.outArea.allocate(2, 3, 1); }, "area image dimensions: 2 x 3 x 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reversal r = good;
        c.spoil(r);
        // A 1 x 1 image holding 5 stands in the output, so a refusal that had already resized or
        // cleared it would show below.
        r.outUV = makeFloat(1, 1, 1, [](int, int, int) { return 5.f; });
        bool result = true;
        const std::string err = stderrOf([&] { result = r.run(); });
        EXPECT_FALSE(result);
        EXPECT_EQ(0u, err.find(std::string("Norv::Image::reverseVectorFieldImage: Error. ") + c.text)) << err;
        EXPECT_EQ(1, r.outUV.width);
        EXPECT_EQ(5.f, r.outUV.at(0, 0, 0));
    }
}
