// The lens projector's geometry, checked against its formulas one step at
// a time.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../src/LensProjectorMath.h"

namespace {

using namespace Qir::ImageProjection::Lens;

constexpr float kTol = 1e-4f;

SideParams side(int type, float width, float height)
{
    // Fields not set here keep their SideParams defaults, and several expected values rest on
    // them: a focal length that works out to 0.7 half widths, and a sphere of radius 100.
    SideParams p;
    p.type = type;
    p.size[0] = width;
    p.size[1] = height;
    return p;
}

LensSetup setupOf(const SideParams& source, const SideParams& target, const SharedParams& shared = SharedParams())
{
    // The source comes first. project<N> reads the source side and unproject<N> the target side,
    // so N in a test has to be the type given to that side.
    return makeSetup(source, target, shared);
}

// The angle in radians between X and the viewing axis -z. Dividing by the length lets X be a point
// on the sphere; a zero vector would give NaN.
float angleFromAxis(V3 X) { return std::acos(-X.z / std::sqrt(dot(X, X))); }

// Pairs a fisheyeModel number with the formula expected of it. radius returns the distance from
// the image centre in half widths, 50 pixels in the tests below.
struct ModelCase {
    int model;
    float (*radius)(float F, float theta);
};

// Stereographic, equidistant, equisolid and orthographic, in that order. The last uses sin(theta),
// which turns back past 90 degrees, so angles shared by these cases have to stay below pi / 2.
const ModelCase kModels[] = {
    {0, [](float F, float t) { return 2.f * F * std::tan(t / 2.f); }},
    {1, [](float F, float t) { return F * t; }},
    {2, [](float F, float t) { return 2.f * F * std::sin(t / 2.f); }},
    {3, [](float F, float t) { return F * std::sin(t); }},
};

TEST(LensGeometry, FastArcTangentAgreesWithTheLibraryInEveryQuadrant)
{
    float worst = 0.f;
    for (int i = 0; i < 20000; ++i) {
        // The step is about 0.000628, so 20000 steps run from -pi to about 3 pi: two full turns,
        // crossing the jump at pi.
        const float a = static_cast<float>(i) * 0.000314159f * 2.f - 3.1415926f;
        for (float r : {1e-3f, 0.7f, 1.f, 250.f}) {
            const float y = r * std::sin(a), x = r * std::cos(a);
            worst = std::fmax(worst, std::fabs(Qir::ImageProjection::Fast::atan2(y, x) - std::atan2(y, x)));
        }
    }
    EXPECT_LT(worst, 5e-7f);
    // The signs of the zeros choose between 0, pi and -pi: (0, -1) gives pi and (-0, -1) gives
    // -pi.
    for (float y : {0.f, -0.f})
        for (float x : {1.f, -1.f, 0.f, -0.f})
            EXPECT_EQ(Qir::ImageProjection::Fast::atan2(y, x), std::atan2(y, x)) << y << " " << x;
    EXPECT_FLOAT_EQ(Qir::ImageProjection::Fast::atan2(1.f, 0.f), 1.5707963f);
    EXPECT_TRUE(std::isnan(Qir::ImageProjection::Fast::atan2(std::nanf(""), 1.f)));
}

TEST(LensGeometry, EachFisheyeModelTurnsTheAngleIntoItsRadius)
{
    for (const ModelCase& m : kModels) {
        SideParams src = side(1, 100.f, 100.f);
        src.fisheyeModel = m.model;
        const LensSetup s = setupOf(src, side(2, 64.f, 32.f));
        const float F = 2.f * 1.75f / 5.f;
        for (float theta : {0.3f, 0.9f, 1.4f}) {
            float qx = 0.f, qy = 0.f;
            // The factor 10 has to cancel, since the expected radius depends on theta alone. Model
            // 1 at theta 0.9 gives 0.7 * 0.9 = 0.63, which is qx = 50 + 31.5 = 81.5.
            ASSERT_TRUE(project<1>(s, V3{std::sin(theta), 0.f, -std::cos(theta)} * 10.f, qx, qy));
            EXPECT_NEAR((qx - 50.f) / 50.f, m.radius(F, theta), kTol) << "model " << m.model << " theta " << theta;
            EXPECT_NEAR(qy, 50.f, kTol);
        }
    }
}

TEST(LensGeometry, EachFisheyeModelUnprojectsItsRadiusToTheAngle)
{
    for (const ModelCase& m : kModels) {
        SideParams dst = side(1, 100.f, 100.f);
        dst.fisheyeModel = m.model;
        const LensSetup s = setupOf(side(2, 64.f, 32.f), dst);
        const float F = 2.f * 1.75f / 5.f;
        for (float theta : {0.2f, 0.7f, 1.2f}) {
            const float rho = m.radius(F, theta);
            V3 X;
            // The radius is laid off down the image this time: model 1 at theta 0.7 gives 0.49, so
            // the row position is 74.5.
            ASSERT_TRUE(unproject<1>(s, 50.f, 50.f + rho * 50.f, X));
            EXPECT_NEAR(angleFromAxis(X), theta, 1e-3f) << "model " << m.model;
            EXPECT_NEAR(X.x, 0.f, 1e-3f);
            // The angle has no sign, so this check tells down from up: rows below the centre look
            // towards +y.
            EXPECT_GT(X.y, 0.f);
            EXPECT_NEAR(std::sqrt(dot(X, X)), 100.f, 1e-2f); // on the default sphere
        }
    }
}

TEST(LensGeometry, FisheyeAnglesBeyondNinetyDegreesLookBackwards)
{
    const LensSetup s = setupOf(side(2, 64.f, 32.f), side(1, 100.f, 100.f));
    // The default model is linear, so 2 radians, about 115 degrees, gives a radius of 1.4 and a
    // position of 120, beyond the 100-pixel image. unproject has to accept it all the same.
    const float F = 0.7f, theta = 2.0f;
    V3 X;
    ASSERT_TRUE(unproject<1>(s, 50.f + F * theta * 50.f, 50.f, X));
    EXPECT_GT(X.z, 0.f);
    EXPECT_NEAR(angleFromAxis(X), theta, 1e-3f);
}

TEST(LensGeometry, OddSizeFisheyeCentrePixelLooksAlongTheOpticalAxis)
{
    const LensSetup s = setupOf(side(2, 64.f, 32.f), side(1, 101.f, 75.f));
    V3 X;
    // Pixel centres lie at index + 0.5, so index 50 of 101 is exactly half the width. The radius
    // there is zero, and dividing by it would give NaN.
    ASSERT_TRUE(unproject<1>(s, 50.f + 0.5f, 37.f + 0.5f, X));
    EXPECT_NEAR(X.x, 0.f, 1e-6f);
    EXPECT_NEAR(X.y, 0.f, 1e-6f);
    EXPECT_NEAR(X.z, -100.f, 1e-3f);
}

TEST(LensGeometry, RectilinearProjectsThroughThePinholeAndOnlyInFront)
{
    const LensSetup s = setupOf(side(0, 200.f, 100.f), side(2, 64.f, 32.f));
    const float F = 0.7f;
    float qx, qy;
    ASSERT_TRUE(project<0>(s, V3{1.f, 0.5f, -4.f}, qx, qy));
    // x / -z is 0.25 and y / -z is 0.125, so the position is (117.5, 58.75). Both axes are scaled
    // by the half width, 100, although the half height is 50.
    EXPECT_NEAR(qx, F * 0.25f * 100.f + 100.f, kTol);
    EXPECT_NEAR(qy, F * 0.125f * 100.f + 50.f, kTol);
    // The same formula would give a point behind the lens a mirrored position, and z = 0 would
    // divide by zero, so both must be refused.
    EXPECT_FALSE(project<0>(s, V3{1.f, 0.5f, 4.f}, qx, qy));
    EXPECT_FALSE(project<0>(s, V3{1.f, 0.5f, 0.f}, qx, qy));

    V3 X;
    const LensSetup t = setupOf(side(2, 64.f, 32.f), side(0, 200.f, 100.f));
    ASSERT_TRUE(unproject<0>(t, 100.f + F * 0.25f * 100.f, 50.f, X));
    EXPECT_NEAR(X.x / -X.z, 0.25f, kTol);
    EXPECT_NEAR(X.y, 0.f, kTol);
}

TEST(LensGeometry, LatLongPutsTheFrontInTheMiddleAndDownAtTheBottom)
{
    // With 360 by 180 pixels one pixel is one degree: column 180 is the front, column 270 is 90
    // degrees to +x, row 0 looks to -y and row 90 is the horizon.
    const LensSetup s = setupOf(side(2, 360.f, 180.f), side(2, 360.f, 180.f));
    V3 X;
    ASSERT_TRUE(unproject<2>(s, 180.f, 90.f, X));
    EXPECT_NEAR(X.z, -100.f, 1e-3f);
    ASSERT_TRUE(unproject<2>(s, 180.f, 0.f, X));
    EXPECT_NEAR(X.y, -100.f, 1e-3f);
    ASSERT_TRUE(unproject<2>(s, 270.f, 90.f, X));
    EXPECT_NEAR(X.x, 100.f, 1e-3f);
    float qx, qy;
    ASSERT_TRUE(project<2>(s, V3{1.f, 0.f, 0.f}, qx, qy));
    EXPECT_NEAR(qx, 270.f, kTol);
    EXPECT_NEAR(qy, 90.f, kTol);
    ASSERT_TRUE(project<2>(s, V3{0.f, 1.f, -1.f}, qx, qy));
    EXPECT_NEAR(qx, 180.f, kTol);
    EXPECT_NEAR(qy, 135.f, kTol);
}

TEST(LensGeometry, ZonedDepthsUseTheNorthZoneAboveTheNorthEdge)
{
    SharedParams zoned;
    zoned.depths[0] = 5.f, zoned.depths[1] = 5.f, zoned.depths[2] = 1.f;
    // Edges are fractions of the angle from -y (0) to +y (1). The direction (0, 1, -0.5) lies at
    // about 0.85, past the 0.75 edge, and so takes depths[2]; the front lies at 0.5 and takes 5.
    zoned.zoneEdges[0] = 0.25f, zoned.zoneEdges[1] = 0.75f;
    const LensSetup s = setupOf(side(2, 64.f, 32.f), side(2, 64.f, 32.f), zoned);
    ASSERT_TRUE(s.zoned);
    EXPECT_FLOAT_EQ(depth(s, V3{0.f, 1.f, 0.f}), 1.f);
    EXPECT_FLOAT_EQ(depth(s, V3{0.f, 1.f, -0.5f}), 1.f);
    EXPECT_FLOAT_EQ(depth(s, V3{0.f, 0.f, -1.f}), 5.f);
    EXPECT_FLOAT_EQ(depth(s, V3{0.f, -1.f, 0.f}), 5.f);
    V3 X;
    // Row position 31.5 of 32 is close to the +y pole, so unproject has to put the point on the
    // sphere of radius 1.
    ASSERT_TRUE(unproject<2>(s, 32.f, 31.5f, X)); // near the top row
    EXPECT_NEAR(std::sqrt(dot(X, X)), 1.f, 1e-5f);

    zoned.zoneFalloffs[1] = 0.1f;
    const LensSetup f = setupOf(side(2, 64.f, 32.f), side(2, 64.f, 32.f), zoned);
    // The falloff lies inside the edge: the blend runs from 0.75 - 0.1 to 0.75. At 0.7 it is half
    // done, and the mean of 5 and 1 is 3.
    const float alpha = (0.65f + 0.75f) / 2.f * kPiF; // middle of the north blend
    EXPECT_NEAR(depth(f, V3{std::sin(alpha), -std::cos(alpha), 0.f}), 3.f, 1e-4f);

    SharedParams equal;
    equal.depths[0] = equal.depths[1] = equal.depths[2] = 3.f;
    const LensSetup e = setupOf(side(2, 64.f, 32.f), side(2, 64.f, 32.f), equal);
    // Equal depths leave nothing to choose between, so the setup drops the zones and depth returns
    // the value exactly, without a blend.
    EXPECT_FALSE(e.zoned);
    for (V3 d : {V3{0.f, 1.f, 0.f}, V3{0.f, -1.f, 0.f}, V3{1.f, 0.f, 0.f}})
        EXPECT_EQ(depth(e, d), 3.f);
}

TEST(LensGeometry, SphereHitIsTheFarIntersectionAndMissesGiveNoPoint)
{
    SharedParams sphere;
    sphere.depths[0] = sphere.depths[1] = sphere.depths[2] = 2.f;
    const LensSetup s = setupOf(side(2, 64.f, 32.f), side(2, 64.f, 32.f), sphere);
    V3 X;
    // The line crosses the sphere at z = -2, 2.5 ahead of the origin, and at z = 2, 1.5 behind it.
    // The crossing ahead is the one wanted.
    ASSERT_TRUE(sphereHit(s, V3{0.f, 0.f, 0.5f}, V3{0.f, 0.f, -1.f}, X));
    EXPECT_NEAR(X.z, -2.f, kTol);
    ASSERT_TRUE(sphereHit(s, V3{0.f, 0.f, 0.5f}, V3{0.f, 0.f, 1.f}, X));
    EXPECT_NEAR(X.z, 2.f, kTol);
    // This line passes 5 from the centre of a sphere of radius 2, so the equation for the crossing
    // has no real root.
    EXPECT_FALSE(sphereHit(s, V3{0.f, 5.f, 0.f}, V3{0.f, 0.f, 1.f}, X));
}

// Between two lenses at the centre the sphere's radius changes nothing: a
// radius of 0 (every ray meeting the sphere at the centre), one too small or
// too large to square, or not a number at all, gives what radius 10 gives.
TEST(LensGeometry, CentredLensesMapAlikeWhateverTheRadius)
{
    const float inf = std::numeric_limits<float>::infinity();
    struct Pair {
        int target, source;
    };
    const Pair pairs[] = {{0, 2}, {2, 0}, {1, 3}, {3, 1}, {0, 1}, {2, 3}};
    for (const Pair& p : pairs) {
        const SideParams target = side(p.target, p.target == 3 ? 96.f : 64.f, p.target == 3 ? 72.f : 48.f);
        const SideParams source = side(p.source, p.source == 3 ? 96.f : 64.f, p.source == 3 ? 72.f : 48.f);
        SharedParams ten;
        ten.depths[0] = ten.depths[1] = ten.depths[2] = 10.f;
        const LensSetup reference = setupOf(source, target, ten);
        // As floats, 1e-30 squared drops to 0 and 1e30 squared overflows to infinity.
        for (float r : {0.f, -0.f, 1e-30f, 1e-9f, -10.f, 1e30f, inf, std::nanf("")}) {
            SharedParams shared;
            shared.depths[0] = shared.depths[1] = shared.depths[2] = r;
            const LensSetup s = setupOf(source, target, shared);
            for (float py = 2.5f; py < target.size[1]; py += 7.f)
                for (float px = 1.5f; px < target.size[0]; px += 5.f) {
                    // Whether a pixel sees anything has to agree first; positions are compared
                    // just where both setups hit, so the start values of -9 don't matter on a
                    // miss.
                    float mx = -9.f, my = -9.f, rx = -9.f, ry = -9.f;
                    const bool hit = mapPixelAny(s, px, py, mx, my);
                    ASSERT_EQ(hit, mapPixelAny(reference, px, py, rx, ry))
                        << p.target << " from " << p.source << ", radius " << r << " at " << px << ", " << py;
                    if (hit) {
                        ASSERT_NEAR(mx, rx, 1e-5f) << p.target << " from " << p.source << ", radius " << r;
                        ASSERT_NEAR(my, ry, 1e-5f) << p.target << " from " << p.source << ", radius " << r;
                    }
                }
        }
    }
    // A lens away from the centre still sees the sphere of the radius given.
    SideParams moved = side(0, 64.f, 48.f);
    // Off the centre the radius does matter, since rays from there reach other points on a larger
    // or smaller sphere, so makeSetup has to keep the 2 it was given.
    moved.position[2] = 0.5f;
    SharedParams two;
    two.depths[0] = two.depths[1] = two.depths[2] = 2.f;
    const LensSetup m = setupOf(side(2, 64.f, 32.f), moved, two);
    EXPECT_EQ(m.south, 2.f);
}

TEST(LensGeometry, DistortionFactorIsOneFromSqrtTwoOutwards)
{
    SideParams p = side(1, 100.f, 100.f);
    p.k[0] = 0.1f, p.k[1] = 0.02f, p.k[2] = -0.01f;
    const Side d = makeSide(p);
    EXPECT_TRUE(d.distort);
    // At radius 1 the powers of the radius are 1, so the factor is 1 plus the sum of the
    // coefficients, 1.11.
    EXPECT_FLOAT_EQ(radialFactor(d, 1.f), 1.f + 0.1f + 0.02f - 0.01f);
    // This is the float nearest to sqrt(2), a little below it, and it already counts as outside.
    EXPECT_EQ(radialFactor(d, 1.4142135f), 1.f);
    EXPECT_EQ(radialFactor(d, 2.f), 1.f);
    // Beyond the radius the step only adds the shift.
    p.shift[0] = 0.02f;
    const Side shifted = makeSide(p);
    // Radius 1.6 puts the position at 130. The shift of 0.02 half widths adds one pixel, giving
    // 131.
    float px = 50.f + 1.6f * 50.f, py = 50.f;
    distortionStep(shifted, px, py);
    EXPECT_NEAR(px, 50.f + (1.6f + 0.02f) * 50.f, 1e-3f);
}

TEST(LensGeometry, InverseDistortionUndoesTheForwardPolynomial)
{
    SideParams p = side(1, 100.f, 100.f);
    p.k[0] = 0.05f, p.k[1] = -0.02f, p.k[2] = 0.01f;
    p.shift[0] = 0.01f, p.shift[1] = -0.02f;
    SideParams inverse = p;
    // With undistort off, the step searches for the position that the polynomial takes to the
    // given one. The round trip is therefore held to 0.02 pixel and not to float precision.
    inverse.undistort = false;
    const Side forward = makeSide(p), backward = makeSide(inverse);
    for (float x : {10.f, 40.f, 63.f, 90.f})
        for (float y : {5.f, 50.f, 77.f}) {
            float px = x, py = y;
            distortionStep(backward, px, py);
            distortionStep(forward, px, py);
            EXPECT_NEAR(px, x, 0.02f);
            EXPECT_NEAR(py, y, 0.02f);
        }
    // At the shift itself the search has no ray: the position stays.
    float px = 50.f + 0.01f * 50.f, py = 50.f - 0.02f * 50.f;
    distortionStep(backward, px, py);
    EXPECT_FLOAT_EQ(px, 50.5f);
    EXPECT_FLOAT_EQ(py, 49.f);
}

TEST(LensGeometry, PanoramicSidesAndZeroCoefficientsHaveNoDistortion)
{
    SideParams p = side(2, 100.f, 50.f);
    p.k[0] = 0.3f;
    EXPECT_FALSE(makeSide(p).distort);
    EXPECT_FALSE(makeSide(side(0, 100.f, 50.f)).distort);
}

// One arrangement of the six cube faces in an image. The origins count cells, not pixels: in
// layout 1 face 5 has cell (1, 1), which starts at pixel (100, 100).
struct LayoutCase {
    int layout;
    float width, height, cellW, cellH;
    int originX[6], originY[6]; // by face
};

const LayoutCase kLayouts[] = {
    {1, 400.f, 300.f, 100.f, 100.f, {2, 0, 1, 1, 3, 1}, {1, 1, 2, 0, 1, 1}},
    {2, 600.f, 100.f, 100.f, 100.f, {0, 1, 2, 3, 4, 5}, {0, 0, 0, 0, 0, 0}},
    {3, 300.f, 200.f, 100.f, 100.f, {2, 0, 0, 2, 1, 1}, {1, 1, 0, 0, 0, 1}},
};

// The index is the face number used by the origins above, so the order must not change. The front,
// -z, is face 5.
const V3 kFaceDirections[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};

TEST(LensGeometry, CubeLayoutsPlaceEachFaceAtItsCell)
{
    for (const LayoutCase& c : kLayouts) {
        SideParams src = side(3, c.width, c.height);
        src.cubeLayout = c.layout;
        const LensSetup s = setupOf(src, side(2, 64.f, 32.f));
        for (int face = 0; face < 6; ++face) {
            float qx, qy;
            ASSERT_TRUE(project<3>(s, kFaceDirections[face] * 50.f, qx, qy));
            EXPECT_NEAR(qx, (static_cast<float>(c.originX[face]) + 0.5f) * c.cellW, kTol)
                << "layout " << c.layout << " face " << face;
            EXPECT_NEAR(qy, (static_cast<float>(c.originY[face]) + 0.5f) * c.cellH, kTol)
                << "layout " << c.layout << " face " << face;
        }
    }
}

TEST(LensGeometry, CubeSamplesStayHalfAPixelInsideTheirCell)
{
    for (const LayoutCase& c : kLayouts) {
        SideParams src = side(3, c.width, c.height);
        src.cubeLayout = c.layout;
        const LensSetup s = setupOf(src, side(2, 64.f, 32.f));
        // Just inside the front face's +x and -y edges.
        float qx, qy;
        // Without the limit x would fall at 99.995 of the cell's 100 pixels and y at 0.005.
        // Holding them at 99.5 and 0.5 keeps interpolation between texel centres out of the
        // neighbouring cell.
        ASSERT_TRUE(project<3>(s, V3{0.9999f, -0.9999f, -1.f}, qx, qy));
        const float x0 = static_cast<float>(c.originX[5]) * c.cellW, y0 = static_cast<float>(c.originY[5]) * c.cellH;
        EXPECT_FLOAT_EQ(qx, x0 + c.cellW - 0.5f) << "layout " << c.layout;
        EXPECT_FLOAT_EQ(qy, y0 + 0.5f) << "layout " << c.layout;
    }
}

TEST(LensGeometry, CubeTargetCellsUnprojectOntoTheirFacesAndUnusedCellsSeeNothing)
{
    for (const LayoutCase& c : kLayouts) {
        SideParams cube = side(3, c.width, c.height);
        cube.cubeLayout = c.layout;
        const LensSetup s = setupOf(cube, cube);
        for (int face = 0; face < 6; ++face) {
            const float cx = (static_cast<float>(c.originX[face]) + 0.5f) * c.cellW;
            const float cy = (static_cast<float>(c.originY[face]) + 0.5f) * c.cellH;
            // A point off the centre of the cell comes back to itself.
            const float px = cx + 0.3f * c.cellW, py = cy - 0.2f * c.cellH;
            V3 X;
            ASSERT_TRUE(unproject<3>(s, px, py, X)) << "layout " << c.layout << " face " << face;
            float qx, qy;
            ASSERT_TRUE(project<3>(s, X, qx, qy));
            EXPECT_NEAR(qx, px, 1e-3f) << "layout " << c.layout << " face " << face;
            EXPECT_NEAR(qy, py, 1e-3f) << "layout " << c.layout << " face " << face;
            // The round trip alone would pass if two faces were swapped in both directions, so the
            // centre ray is also compared with the face's known direction.
            ASSERT_TRUE(unproject<3>(s, cx, cy, X));
            const V3 d = normalise(X);
            EXPECT_NEAR(dot(d, kFaceDirections[face]), 1.f, 1e-5f);
        }
    }
    SideParams cross = side(3, 400.f, 300.f);
    cross.cubeLayout = 1;
    V3 X;
    // Pixel (50, 50) lies in cell (0, 0) of the cross, which belongs to no face.
    EXPECT_FALSE(unproject<3>(setupOf(cross, cross), 50.f, 50.f, X));
    SideParams block = side(3, 300.f, 200.f);
    block.cubeLayout = 7;
    EXPECT_FALSE(unproject<3>(setupOf(block, block), 50.f, 50.f, X));
}

TEST(LensGeometry, SingleFaceLayoutFoldsCornerDiagonalsBackOntoTheFront)
{
    SideParams single = side(3, 200.f, 200.f);
    single.cubeLayout = 0;
    const Side d = makeSide(single);
    int face;
    float lx, ly;
    // Positions are measured from the centre in half sizes, so the front spans -1 to 1. Column 250
    // is 1.5, which lies on face 0 at 1.5 - 2 = -0.5 from that face's middle.
    ASSERT_TRUE(cubeCell(d, 100.f, 100.f, face, lx, ly));
    EXPECT_EQ(face, 5);
    ASSERT_TRUE(cubeCell(d, 100.f + 1.5f * 100.f, 100.f, face, lx, ly));
    EXPECT_EQ(face, 0);
    EXPECT_NEAR(lx, -0.5f, kTol);
    ASSERT_TRUE(cubeCell(d, 100.f - 1.5f * 100.f, 100.f + 0.5f * 100.f, face, lx, ly));
    EXPECT_EQ(face, 1);
    EXPECT_NEAR(lx, 0.5f, kTol);
    EXPECT_NEAR(ly, 0.5f, kTol);
    ASSERT_TRUE(cubeCell(d, 100.f, 100.f + 1.25f * 100.f, face, lx, ly));
    EXPECT_EQ(face, 2);
    EXPECT_NEAR(ly, -0.75f, kTol);
    // The diagonal of each corner beyond the face lands on the front at
    // the mirrored distance.
    const float k = 0.2f;
    for (float sx : {-1.f, 1.f})
        for (float sy : {-1.f, 1.f}) {
            // With k = 0.2 the position (1.2, 1.2) comes back at (0.8, 0.8).
            ASSERT_TRUE(cubeCell(d, 100.f + sx * (1.f + k) * 100.f, 100.f + sy * (1.f + k) * 100.f, face, lx, ly));
            EXPECT_EQ(face, 5) << sx << " " << sy;
            EXPECT_NEAR(lx, sx * (1.f - k), 1e-4f) << sx << " " << sy;
            EXPECT_NEAR(ly, sy * (1.f - k), 1e-4f) << sx << " " << sy;
        }
}

TEST(LensGeometry, SingleFaceSourceKeepsOnlyTheFrontInsideTheImage)
{
    SideParams single = side(3, 200.f, 100.f);
    single.cubeLayout = 0;
    const LensSetup s = setupOf(single, side(2, 64.f, 32.f));
    float qx, qy;
    ASSERT_TRUE(project<3>(s, V3{0.5f, 0.25f, -1.f}, qx, qy));
    // Here each axis is scaled by its own half size, 100 and 50, unlike the rectilinear lens, so
    // the face fills the whole image: (150, 62.5).
    EXPECT_NEAR(qx, 0.5f * 100.f + 100.f, kTol);
    EXPECT_NEAR(qy, 0.25f * 50.f + 50.f, kTol);
    for (int face = 0; face < 5; ++face) {
        // Directions off the front still return true. The position -1000, far outside the image,
        // is what says that they see nothing.
        ASSERT_TRUE(project<3>(s, kFaceDirections[face], qx, qy));
        EXPECT_EQ(qx, -1000.f);
        EXPECT_EQ(qy, -1000.f);
    }
}

TEST(LensGeometry, MapPixelWritesNormalisedSourcePositionsAndRejectsDegenerateRays)
{
    LensSetup s = setupOf(side(2, 101.f, 51.f), side(2, 101.f, 51.f));
    float mx, my;
    ASSERT_TRUE(mapPixelAny(s, 20.5f, 10.5f, mx, my));
    // Equal lenses map a pixel to itself. The result takes off the half pixel and divides by size
    // minus one: (20.5 - 0.5) / (101 - 1) = 0.2.
    EXPECT_NEAR(mx, 20.f / 100.f, 1e-5f);
    EXPECT_NEAR(my, 10.f / 50.f, 1e-5f);
    // Types outside 0-3 see nothing.
    s.src.type = 4;
    EXPECT_FALSE(mapPixelAny(s, 20.5f, 10.5f, mx, my));
    // A fisheye model without a formula gives a ray of no direction.
    SideParams bad = side(1, 100.f, 100.f);
    bad.fisheyeModel = 9;
    const LensSetup b = setupOf(side(2, 100.f, 50.f), bad);
    EXPECT_FALSE(mapPixelAny(b, 70.f, 50.f, mx, my));
}

} // namespace
