/*
 * Tests the geometry that maps an output position to a direction and a direction to a source
 * position, and the resampling built on it. The projector is constructed from the source camera,
 * the destination camera, a sphere radius and a filter; many tests pass one camera for both, so
 * that destinationDirection() followed by sourcePosition() must return to the starting point. Cube
 * faces and packings come first, then lat-long and lens models, and at the end whole images with
 * their coverage. Positions are continuous, with pixel centres at half values.
 */
#include <SphericalTransform/SphericalProjection.h>

#include <MouseRotate/LatLongRotation.h>

#include <gtest/gtest.h>

#include <cmath>

using namespace Quennel::Research;
using Norv::Image::Box;
using Norv::Image::Vector3;

namespace {

void expectSameDirection(const Vector3& a, const Vector3& b, float tol = 1e-5f)
{
    // Lengths are removed first, because expected values such as {1, 0, -1} are not unit vectors.
    const Vector3 na = a.normalized(), nb = b.normalized();
    EXPECT_NEAR(na.x, nb.x, tol);
    EXPECT_NEAR(na.y, nb.y, tol);
    EXPECT_NEAR(na.z, nb.z, tol);
}

ProjectionCamera camera(int type, int width, int height)
{
    // Fields not set here keep the defaults of ProjectionCamera; tests change packing, focal
    // length or lens model on the returned copy before they build a projector.
    ProjectionCamera c;
    c.type = type;
    c.width = width;
    c.height = height;
    return c;
}

} // namespace

TEST(CubeFaces, CentresLookAlongTheirAxesAndFaceLookupInverts)
{
    const Vector3 axes[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    for (int face = 0; face < 6; ++face) {
        SCOPED_TRACE(face);
        expectSameDirection(cubeFaceDirection(face, 0, 0), axes[face]);
        // Samples stay inside the face: at -1 or 1 a direction belongs to two faces and the lookup
        // could name either.
        for (float u : {-0.9f, 0.f, 0.4f})
            for (float v : {-0.5f, 0.3f, 0.95f}) {
                float bu, bv;
                EXPECT_EQ(cubeFaceOf(cubeFaceDirection(face, u, v), bu, bv), face);
                EXPECT_NEAR(bu, u, 1e-6f);
                EXPECT_NEAR(bv, v, 1e-6f);
            }
    }
    float u, v;
    EXPECT_EQ(cubeFaceOf({0, 0, 0}, u, v), -1);
}

// A mismatch along a shared edge would show as a seam in the cube map. The coordinate that runs
// along the edge, 0.3 or 0.2, is the same on both faces.
TEST(CubeFaces, NeighbouringFacesShareTheirEdges)
{
    // -Z's right edge is +X's left edge; -Z's top edge is +Y's bottom edge.
    expectSameDirection(cubeFaceDirection(5, 1, 0.3f), cubeFaceDirection(0, -1, 0.3f));
    expectSameDirection(cubeFaceDirection(5, 0.2f, 1), cubeFaceDirection(2, 0.2f, -1));
}

// Every packing: the centre of each cell looks along its face's axis, and
// the source position of a direction lands back in its cell.
TEST(CubePackings, CellsHoldTheirFacesAndPositionsRoundTrip)
{
    struct Case {
        int packing, width, height;
        std::vector<std::array<int, 3>> cells; // column, row from the bottom, face
    };
    const Case cases[] = {
        {eSixByOne, 600, 100, {{0, 0, 0}, {1, 0, 1}, {2, 0, 2}, {3, 0, 3}, {4, 0, 4}, {5, 0, 5}}},
        {eLLCross, 400, 300, {{0, 1, 1}, {1, 1, 5}, {2, 1, 0}, {3, 1, 4}, {1, 0, 3}, {1, 2, 2}}},
        {eThreeByTwo, 300, 200, {{0, 1, 1}, {1, 1, 5}, {2, 1, 0}, {0, 0, 2}, {1, 0, 4}, {2, 0, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.packing);
        ProjectionCamera cube = camera(eCubeMap, c.width, c.height);
        cube.packing = c.packing;
        const SphericalProjector p(cube, cube, 10, eBilinear);
        // There are 6, 4 or 3 cells across. The sizes in the table make each cell 100 x 100
        // pixels, as 400 / 4 and 300 / 3 do for the cross.
        const float cw = float(c.width) / (c.packing == eSixByOne ? 6 : (c.packing == eLLCross ? 4 : 3));
        const float ch = float(c.height) / (c.packing == eSixByOne ? 1 : (c.packing == eLLCross ? 3 : 2));
        for (const auto& cell : c.cells) {
            Vector3 d;
            ASSERT_TRUE(p.destinationDirection((cell[0] + 0.5f) * cw, (cell[1] + 0.5f) * ch, d));
            expectSameDirection(d, cubeFaceDirection(cell[2], 0, 0));
            // A point away from the cell's centre and off its diagonals, so a flip or swap of axes
            // made by one map and not undone by the other shows. Cell (2, 1) is tested at (230,
            // 180).
            const float x = (cell[0] + 0.3f) * cw, y = (cell[1] + 0.8f) * ch;
            ASSERT_TRUE(p.destinationDirection(x, y, d));
            float sx, sy;
            ASSERT_TRUE(p.sourcePosition(d, sx, sy));
            EXPECT_NEAR(sx, x, 1e-3f);
            EXPECT_NEAR(sy, y, 1e-3f);
        }
    }
}

TEST(CubePackings, EmptyCrossCellsShowNothing)
{
    ProjectionCamera cube = camera(eCubeMap, 400, 300);
    cube.packing = eLLCross;
    const SphericalProjector p(cube, cube, 10, eBilinear);
    Vector3 d;
    // (50, 50) is column 0, row 0 and (350, 250) is column 3, row 2. The cross fills row 1 and
    // column 1, so both lie in empty cells and d is not read.
    EXPECT_FALSE(p.destinationDirection(50, 50, d));
    EXPECT_FALSE(p.destinationDirection(350, 250, d));
}

TEST(CubePackings, ThreeByTwoTurnsTheBottomRowAQuarterTurn)
{
    ProjectionCamera cube = camera(eCubeMap, 300, 200);
    cube.packing = eThreeByTwo;
    const SphericalProjector p(cube, cube, 10, eBilinear);
    Vector3 d;
    // In the +Y cell, the cell's right (u' = 1) is the face's v = 1... that is
    // u = -v', v = u': the cell's right edge middle is face (0, 1).
    ASSERT_TRUE(p.destinationDirection(99.9f, 50, d));
    // 99.9 stays inside the cell, since 100 starts the next one. That gives u' = 0.998 instead of
    // 1, and the wider tolerance covers the gap.
    expectSameDirection(d, cubeFaceDirection(2, 0, 1), 2e-3f);
    // In the +Z cell, u = v', v = -u': the cell's top middle is face (1, 0).
    ASSERT_TRUE(p.destinationDirection(150, 99.9f, d));
    expectSameDirection(d, cubeFaceDirection(4, 1, 0), 2e-3f);
}

TEST(LatLongProjection, MatchesThePixelDirectionsOfTheRotationHelpers)
{
    const ProjectionCamera ll = camera(eLatLong, 360, 180);
    const SphericalProjector p(ll, ll, 10, eBilinear);
    for (float x : {0.f, 90.f, 271.f})
        for (float y : {5.f, 90.f, 170.f}) {
            Vector3 d;
            // The projector takes positions and the helper takes pixel indices, so half a pixel is
            // added to name the same point.
            ASSERT_TRUE(p.destinationDirection(x + 0.5f, y + 0.5f, d));
            expectSameDirection(d, latLongPixelToDirection({x, y}, 360, 180));
        }
}

// Each lens model maps a ray to the image and back to the same ray.
TEST(CameraProjections, RaysRoundTripThroughEveryLensModel)
{
    struct Case {
        int type, model;
        float k1;
        bool forward;
    };
    const Case cases[] = {{eRectilinear, 0, 0, true},   {eRectilinear, 0, 0.1f, true}, {eRectilinear, 0, -0.05f, false},
                          {eFisheye, eStereographic, 0, true}, {eFisheye, eEquidistant, 0, true},
                          {eFisheye, eEquisolid, 0, true},     {eFisheye, eOrthographic, 0, true},
                          {eFisheye, eEquidistant, 0.05f, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type * 10 + c.model);
        ProjectionCamera cam = camera(c.type, 200, 150);
        cam.fisheyeModel = c.model;
        cam.focal = 30; // the orthographic model reaches 90 degrees at r = f
        cam.k[0] = c.k1;
        cam.distortionForward = c.forward;
        // The shift and the turn below take part in both maps, so the round trip fails if one map
        // applies them and the other does not undo them.
        cam.shift[0] = 0.05f;
        cam.rotation.rotateY(0.3f);
        const SphericalProjector p(cam, cam, 10, eBilinear);
        for (float x : {20.f, 100.f, 170.f})
            for (float y : {30.f, 75.f, 140.f}) {
                Vector3 d;
                ASSERT_TRUE(p.destinationDirection(x, y, d));
                float sx, sy;
                ASSERT_TRUE(p.sourcePosition(d, sx, sy));
                EXPECT_NEAR(sx, x, 2e-2f);
                EXPECT_NEAR(sy, y, 2e-2f);
            }
    }
}

TEST(CameraProjections, FieldOfViewFollowsFocalAndSensorWidth)
{
    // 18 mm on a 36 mm sensor: the image edge is 45 degrees off the axis.
    ProjectionCamera rect = camera(eRectilinear, 100, 100);
    rect.focal = 18;
    const SphericalProjector p(rect, rect, 10, eBilinear);
    Vector3 d;
    // x = 100 is the right edge of the image, not the centre of its last pixel: 18 mm off the axis
    // at focal 18 gives 45 degrees.
    ASSERT_TRUE(p.destinationDirection(100, 50, d));
    expectSameDirection(d, {1, 0, -1});
    // An equidistant fisheye with r = f theta: f = 36 / pi reaches 90 degrees at the edge.
    ProjectionCamera fish = camera(eFisheye, 100, 100);
    fish.focal = 36.f / 3.14159265f;
    const SphericalProjector q(fish, fish, 10, eBilinear);
    ASSERT_TRUE(q.destinationDirection(100, 50, d));
    expectSameDirection(d, {1, 0, 0}, 1e-4f);
}

TEST(CameraProjections, EquisolidFisheyeSeesBeyondNinetyDegrees)
{
    ProjectionCamera fish = camera(eFisheye, 100, 100);
    fish.fisheyeModel = eEquisolid;
    // An equisolid lens has r = 2 f sin(theta / 2), which for 120 degrees is 24 sin(60) = 20.8 mm.
    // That is about 58 pixels from the centre at 36 mm per 100 pixels, so x lies beyond the image
    // edge and both maps must still accept it.
    fish.focal = 12;
    const SphericalProjector p(fish, fish, 10, eBilinear);
    float x, y;
    // 120 degrees off the axis, to the right.
    ASSERT_TRUE(p.sourcePosition({std::sin(2.0944f), 0, -std::cos(2.0944f)}, x, y));
    Vector3 d;
    ASSERT_TRUE(p.destinationDirection(x, y, d));
    EXPECT_GT(d.z, 0.f);
    expectSameDirection(d, {std::sin(2.0944f), 0, -std::cos(2.0944f)}, 1e-4f);
}

TEST(CameraProjections, ZeroPositionIgnoresTheSphereRadius)
{
    ProjectionCamera rect = camera(eRectilinear, 64, 48);
    const ProjectionCamera ll = camera(eLatLong, 128, 64);
    const SphericalProjector near(ll, rect, 1, eBilinear), far(ll, rect, 1000, eBilinear);
    Vector3 a, b;
    ASSERT_TRUE(near.destinationDirection(10, 7, a));
    ASSERT_TRUE(far.destinationDirection(10, 7, b));
    // With the camera in the centre of the sphere a ray keeps its direction whatever the radius,
    // so the results are compared exactly.
    EXPECT_EQ(a, b);
    // With a position the radius matters.
    rect.position = {0.5f, 0, 0};
    const SphericalProjector nearP(ll, rect, 1, eBilinear), farP(ll, rect, 1000, eBilinear);
    ASSERT_TRUE(nearP.destinationDirection(10, 7, a));
    ASSERT_TRUE(farP.destinationDirection(10, 7, b));
    // From 0.5 off the centre, a ray meets a sphere of radius 1 in a clearly different direction,
    // while at 1000 the offset hardly counts.
    EXPECT_GT((a - b).length(), 1e-3f);
}

TEST(Resampling, LatLongIdentityReproducesEveryFilter)
{
    const ProjectionCamera ll = camera(eLatLong, 32, 16);
    PlanarImage src(Box(0, 0, 32, 16), 1);
    // Neighbours differ strongly, with 0, 41, 82 and 22 over 101 for the first four, so even a
    // small shift of the sampling position would show.
    for (std::size_t i = 0; i < src.data.size(); ++i)
        src.data[i] = float((i * 7919) % 101) / 101.f;
    for (int filter : {eBilinear, eBicubic, eLanczos}) {
        const SphericalProjector p(ll, ll, 10, filter);
        PlanarImage dst(src.box, 1), cover(src.box, 1);
        resampleProjection(p, src, dst, src.box, &cover);
        for (std::size_t i = 0; i < src.data.size(); ++i) {
            EXPECT_NEAR(dst.data[i], src.data[i], 1e-4f);
            EXPECT_NEAR(cover.data[i], 1.f, 1e-5f);
        }
    }
}

TEST(Resampling, CoverageFallsToZeroOutsideACameraSource)
{
    ProjectionCamera rect = camera(eRectilinear, 16, 16);
    rect.focal = 18; // 90 degrees
    const ProjectionCamera ll = camera(eLatLong, 64, 32);
    PlanarImage src(Box(0, 0, 16, 16), 1);
    std::fill(src.data.begin(), src.data.end(), 2.f);
    const SphericalProjector p(rect, ll, 10, eBicubic);
    PlanarImage dst(Box(0, 0, 64, 32), 1), cover(Box(0, 0, 64, 32), 1);
    resampleProjection(p, src, dst, dst.box, &cover);
    EXPECT_NEAR(cover.at(32, 16, 0), 1.f, 1e-5f); // straight ahead
    EXPECT_NEAR(dst.at(32, 16, 0), 2.f, 1e-4f);
    EXPECT_EQ(cover.at(0, 16, 0), 0.f); // behind
    EXPECT_EQ(dst.at(0, 16, 0), 0.f);
}

TEST(Resampling, AnAbortStopsTheWork)
{
    const ProjectionCamera ll = camera(eLatLong, 64, 32);
    PlanarImage src(Box(0, 0, 64, 32), 1);
    std::fill(src.data.begin(), src.data.end(), 1.f);
    PlanarImage dst(src.box, 1);
    const SphericalProjector p(ll, ll, 10, eBilinear);
    // The callback asks for an abort from the first check on. The source is 1 everywhere, so a
    // pixel that was still written would differ from 0.
    resampleProjection(p, src, dst, src.box, nullptr, [](const void*) { return true; }, nullptr);
    for (float v : dst.data)
        EXPECT_EQ(v, 0.f);
}
