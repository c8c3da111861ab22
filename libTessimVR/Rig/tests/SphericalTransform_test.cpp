/*
 * Checks the conversions between image pixels, normalised coordinates, camera rays, world points
 * and lat-long panorama pixels for rectilinear, fisheye and spherical projections. The tests
 * compare results with values worked out by hand or go one way and back again. An unrotated camera
 * looks along -Z with +X to the right, and normalised coordinates are measured from the image
 * centre in units of half the image width on both axes. Spherical pixels depend on the output
 * image size, so it is set before they are used.
 */
#include <libTessimVR/Rig/qnSphericalTransform.h>

#include <gtest/gtest.h>

#include <cmath>
#include "Base/qnAngles.h"

using namespace Quennel::Research;

namespace {
using Quennel::Base::kPi;

// The default 200 x 100 format puts the centre at (100, 50) and makes one normalised unit 100
// pixels, which the expected values below rely on.
CameraDefinition camera(ProjectionTypeEnum projection, double focal, double width = 200.0, double height = 100.0)
{
    CameraDefinition c;
    c.setProjection(projection);
    c.setFocalLength(focal);
    c.setFormatWidth(width);
    c.setFormatHeight(height);
    return c;
}

SphericalTransform panoramaTransform(const CameraDefinition& c)
{
    SphericalTransform t(c);
    t.setOutputImageSize(400.0f, 200.0f);
    return t;
}

void expectNear(const vnl_double_2& a, const vnl_double_2& b, double tol)
{
    EXPECT_NEAR(a[0], b[0], tol);
    EXPECT_NEAR(a[1], b[1], tol);
}

void expectNear(const vnl_double_3& a, const vnl_double_3& b, double tol)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(a[i], b[i], tol) << "element " << i;
}

// Divides by both lengths, so the vectors need not be unit length, but neither may be zero.
double angleBetween(const vnl_double_3& a, const vnl_double_3& b)
{
    return std::acos(dot_product(a, b) / (a.magnitude() * b.magnitude()));
}
} // namespace

TEST(SphericalTransform, FocalsOfTheDefaultFisheye)
{
    SphericalTransform t(CameraDefinition{});
    testing::internal::CaptureStderr();
    t.print();
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find("Projection type = 1\n"), std::string::npos);
    // The fisheye focal is the focal length over half the sensor width, 17 / 18 = 0.944444. The
    // image edge at radius 1 is then 18 / 17 rad off the axis, and a pinhole with the same edge
    // angle has focal 1 / tan(18 / 17) = 0.56195.
    EXPECT_NE(text.find("Fisheye Focal = 0.944444"), std::string::npos);
    EXPECT_NE(text.find("Rectilinear Focal = 0.56195"), std::string::npos);
    EXPECT_NE(text.find("Input: width 1 height 1\n"), std::string::npos);
    // Pinhole focal in pixels: width * rectilinearFocal / 2.
    EXPECT_NEAR(t.getIdealPinholeFocal(), 0.5 / std::tan(36.0 / 34.0), 1e-12);
    // The angle is below 90 degrees, so atan undoes tan and the value comes to 2 * 18 / 17 * 17 =
    // 36.
    EXPECT_NEAR(t.getIdealPinholeSensorWidth(), 2.0 * std::atan(std::tan(36.0 / 34.0)) * 17.0, 1e-9);
}

TEST(SphericalTransform, WideFisheyeGetsThePinholeFocalFloor)
{
    // Focal length 10 puts the image edge at 18 / 10 = 1.8 rad, about 103 degrees, where a pinhole
    // has no valid tangent. The half angle is held at 87.5 degrees instead, and with a half width
    // of 1 pixel the focal is about 0.0437.
    SphericalTransform t(camera(eProjectionFisheye, 10.0, 2.0, 2.0));
    EXPECT_NEAR(t.getIdealPinholeFocal(), 1.0 / std::tan(87.5 * kPi / 180.0), 1e-12);
}

TEST(SphericalTransform, RectilinearEdgePixelIs45DegreesOffTheAxis)
{
    // 18 on a 36 wide sensor is a normalised focal of 1, or 100 pixels for a half width of 100.
    SphericalTransform t(camera(eProjectionRectilinear, 18.0));
    EXPECT_NEAR(t.getIdealPinholeFocal(), 100.0, 1e-12);
    vnl_double_3 ray;
    t.rectilinearToCamera(ray, vnl_double_2(1.0, 0.0));
    EXPECT_NEAR(angleBetween(ray, vnl_double_3(0, 0, -1)), kPi / 4.0, 1e-12);
    vnl_double_3 world;
    // Pixel (200, 50) is the right edge on the middle row, normalised (1, 0), so this repeats the
    // check above through the pixel path.
    t.projectRectilinearToWorld(world, vnl_double_2(200.0, 50.0));
    EXPECT_NEAR(angleBetween(world, vnl_double_3(0, 0, -1)), kPi / 4.0, 1e-12);
    EXPECT_NEAR(world.magnitude(), 1.0, 1e-12);
}

TEST(SphericalTransform, IdentityPoseMapsTheCentreAheadAndIntoThePanoramaCentre)
{
    for (ProjectionTypeEnum p : {eProjectionRectilinear, eProjectionFisheye}) {
        SCOPED_TRACE(static_cast<int>(p));
        SphericalTransform t = panoramaTransform(camera(p, 12.0));
        vnl_double_3 world;
        EXPECT_TRUE(t.ProjectToWorld(world, vnl_double_2(100.0, 50.0)));
        expectNear(world, vnl_double_3(0.0, 0.0, -1.0), 1e-12);
        vnl_double_2 pano;
        EXPECT_TRUE(t.ProjectToIdeal(pano, vnl_double_2(100.0, 50.0), eProjectionSpherical));
        // The panorama is 400 x 200, so straight ahead falls on its middle.
        expectNear(pano, vnl_double_2(200.0, 100.0), 1e-9);
    }
}

TEST(SphericalTransform, LatLongCoordinatesOfTheAxes)
{
    SphericalTransform t = panoramaTransform(CameraDefinition{});
    struct Case {
        vnl_double_3 world;
        vnl_double_2 uv;
    };
    // u follows the heading: 0.5 is ahead and a quarter turn to the right adds 0.25. Straight
    // behind lies on the seam, where u = 0 and u = 1 are the same direction; the expected answer
    // is 1.
    const Case cases[] = {
        {{0, 0, -1}, {0.5, 0.5}},
        {{1, 0, 0}, {0.75, 0.5}},
        {{-1, 0, 0}, {0.25, 0.5}},
        {{0, 0, 1}, {1.0, 0.5}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(testing::Message() << "world " << tc.world);
        vnl_double_2 uv;
        t.worldToSpherical(uv, tc.world);
        expectNear(uv, tc.uv, 1e-12);
        vnl_double_2 pixel;
        EXPECT_TRUE(t.projectFromWorld(pixel, tc.world, eProjectionSpherical));
        expectNear(pixel, vnl_double_2(tc.uv[0] * 400.0, tc.uv[1] * 200.0), 1e-9);
        vnl_double_3 back;
        t.sphericalToWorld(back, tc.uv);
        expectNear(back, tc.world, 1e-12);
    }
    // At the poles only the height is defined: straight down is the bottom row.
    vnl_double_2 uv;
    // The heading of a vertical vector is arbitrary, so uv[0] is left unchecked.
    t.worldToSpherical(uv, vnl_double_3(0, -1, 0));
    EXPECT_NEAR(uv[1], 0.0, 1e-12);
    t.worldToSpherical(uv, vnl_double_3(0, 1, 0));
    EXPECT_NEAR(uv[1], 1.0, 1e-12);
}

TEST(SphericalTransform, PanoramaRoundTripScalesWithTheConvergenceDepth)
{
    SphericalTransform t = panoramaTransform(CameraDefinition{});
    t.setConvergenceDepth(3.0f);
    vnl_double_3 world;
    t.projectToWorld(world, vnl_double_2(123.0, 45.0), eProjectionSpherical);
    // A panorama pixel becomes a point at the convergence depth from the world origin, here 3
    // units.
    EXPECT_NEAR(world.magnitude(), 3.0, 1e-12);
    vnl_double_2 pixel;
    t.projectFromWorld(pixel, world, eProjectionSpherical);
    expectNear(pixel, vnl_double_2(123.0, 45.0), 1e-9);
}

TEST(SphericalTransform, UndistortInvertsDistort)
{
    CameraDefinition c = camera(eProjectionFisheye, 12.0);
    c.setDistortion(0.02, -0.03, 0.01);
    // The shift is in normalised units: 1 pixel along x and -2 pixels along y for this format.
    c.setCentreShift(0.01, -0.02);
    SphericalTransform t(c);
    // Covers the exact centre, where the radius is zero, a point one pixel beside it, and points
    // out towards the corners.
    const vnl_double_2 points[] = {{100, 50}, {130, 70}, {20, 90}, {180, 5}, {101, 50}};
    for (const auto& p : points) {
        SCOPED_TRACE(testing::Message() << "pixel " << p);
        vnl_double_2 d, back;
        t.distort(d, p);
        t.undistort(back, d);
        expectNear(back, p, 1e-6);
    }
    // The distorted centre shift undistorts to the image centre.
    vnl_double_2 n;
    // With a tolerance of 0.0 the result has to be exactly zero, not merely close.
    t.distortedToIdeal(n, vnl_double_2(0.01, -0.02));
    expectNear(n, vnl_double_2(0.0, 0.0), 0.0);
}

TEST(SphericalTransform, DistortionUsesPowersOfTheRadius)
{
    CameraDefinition c;
    c.setDistortion(0.1, 0.2, 0.3);
    SphericalTransform t(c);
    vnl_double_2 d;
    t.idealToDistorted(d, vnl_double_2(0.6, 0.8)); // r = 1
    // At r = 1 every power of the radius is 1, so the scale is 1 + 0.1 + 0.2 + 0.3 = 1.6,
    // whichever coefficient goes with which power.
    expectNear(d, vnl_double_2(0.6, 0.8) * 1.6, 1e-12);
    EXPECT_NEAR(t.distortionError(vnl_double_2(0.6, 0.8), d), 0.0, 1e-12);
    // The error is the sum of the absolute differences in x and y: 0.96 + 1.28 = 2.24, not the
    // distance of 1.6.
    EXPECT_NEAR(t.distortionError(vnl_double_2(0.6, 0.8), vnl_double_2(0.0, 0.0)), 1.6 * 1.4, 1e-12);

    t.setDistortionToZero();
    t.idealToDistorted(d, vnl_double_2(0.6, 0.8));
    expectNear(d, vnl_double_2(0.6, 0.8), 0.0);
}

TEST(SphericalTransform, WithoutDistortionBothDirectionsAreTheIdentity)
{
    SphericalTransform t(camera(eProjectionFisheye, 12.0));
    vnl_double_2 out;
    t.distort(out, vnl_double_2(37.0, 81.0));
    expectNear(out, vnl_double_2(37.0, 81.0), 1e-12);
    t.undistort(out, vnl_double_2(37.0, 81.0));
    expectNear(out, vnl_double_2(37.0, 81.0), 1e-12);
}

TEST(SphericalTransform, FisheyeBeyondNinetyDegreesLooksBackwardsAndMapsBack)
{
    SphericalTransform t(camera(eProjectionFisheye, 10.0));
    // 100 degrees is 1.74533 rad; times 20 / 36 this gives a radius of 0.9696, so the pixel lies
    // at x = 196.96, still inside the 200 pixel image.
    const double angle = 100.0 * kPi / 180.0;
    // Normalised radius along x, then in pixels.
    const vnl_double_2 pixel(100.0 + (20.0 / 36.0) * angle * 100.0, 50.0); // fisheyeFocal 20/36
    vnl_double_3 world;
    t.projectFisheyeToWorld(world, pixel);
    // Forward is -Z, so a positive z means the ray points behind the camera.
    EXPECT_GT(world[2], 0.0);
    EXPECT_NEAR(angleBetween(world, vnl_double_3(0, 0, -1)), angle, 1e-9);
    vnl_double_2 back;
    EXPECT_TRUE(t.projectFromWorld(back, world, eProjectionFisheye));
    expectNear(back, pixel, 1e-9);
}

TEST(SphericalTransform, FisheyeRayStraightBackIsFinite)
{
    SphericalTransform t(camera(eProjectionFisheye, 18.0)); // fisheyeFocal 1
    vnl_double_3 ray;
    // With focal 1 the radius equals the angle, so pi is a half turn and the ray must come out
    // along +Z.
    t.fisheyeToCamera(ray, vnl_double_2(kPi, 0.0));
    EXPECT_TRUE(std::isfinite(ray[0]) && std::isfinite(ray[1]) && std::isfinite(ray[2]));
    EXPECT_NEAR(ray[2], 1.0, 1e-12);
}

TEST(SphericalTransform, BehindTheCameraOnlyAFisheyeProjects)
{
    const vnl_double_3 behind(0.2, 0.1, 1.0);
    vnl_double_2 out;
    EXPECT_FALSE(
        SphericalTransform(camera(eProjectionRectilinear, 18.0)).projectFromWorld(out, behind, eProjectionRectilinear));
    EXPECT_TRUE(SphericalTransform(camera(eProjectionFisheye, 18.0)).projectFromWorld(out, behind, eProjectionFisheye));
    // Parallel to the image plane: centre and "not in front".
    SphericalTransform pinhole(camera(eProjectionRectilinear, 18.0));
    // A ray at right angles to the axis has no depth to divide by. The pixel returned is the
    // ordinary image centre, so callers have to look at the return value to tell this from a real
    // hit.
    EXPECT_FALSE(pinhole.projectWorldToRectilinear(out, vnl_double_3(1.0, 0.0, 0.0)));
    expectNear(out, vnl_double_2(100.0, 50.0), 0.0);
}

TEST(SphericalTransform, UnknownProjectionGivesZerosAndFalse)
{
    SphericalTransform t(CameraDefinition{});
    const auto unknown = static_cast<ProjectionTypeEnum>(7);
    // Starts non-zero, so the zeros expected below show that the output is written even for an
    // unknown type.
    vnl_double_3 world(1, 1, 1);
    t.projectToWorld(world, vnl_double_2(0.3, 0.4), unknown);
    EXPECT_EQ(world, vnl_double_3(0, 0, 0));
    vnl_double_2 pixel(1, 1);
    EXPECT_FALSE(t.projectFromWorld(pixel, vnl_double_3(0, 0, -1), unknown));
    EXPECT_EQ(pixel, vnl_double_2(0, 0));
}

TEST(SphericalTransform, DegenerateRaysHaveFixedAnswers)
{
    CameraDefinition c = camera(eProjectionFisheye, 12.0);
    c.setPosition(0.05, 0.0, 0.0);
    SphericalTransform t(c);
    vnl_double_3 out;
    // A zero ray has no direction to follow to the convergence sphere, so the result is the camera
    // position itself.
    t.cameraToWorld(out, vnl_double_3(0.0, 0.0, 0.0));
    EXPECT_EQ(out, vnl_double_3(0.05, 0.0, 0.0));
    // So small a radius counts as being on the axis. The comparison is exact, so even a sideways
    // component of about 1.5e-7 would fail.
    t.fisheyeToCamera(out, vnl_double_2(1e-7, 0.0));
    EXPECT_EQ(out, vnl_double_3(0.0, 0.0, -1.0));
    vnl_double_2 n(5, 5);
    t.cameraToFisheye(n, vnl_double_3(0.0, 0.0, -2.0));
    EXPECT_EQ(n, vnl_double_2(0.0, 0.0));
    t.cameraToRectilinear(n, vnl_double_3(1.0, 0.0, 0.0));
    EXPECT_EQ(n, vnl_double_2(0.0, 0.0));
}

TEST(SphericalTransform, OffCentreCameraRaysMeetTheConvergenceSphere)
{
    CameraDefinition c = camera(eProjectionFisheye, 12.0);
    // The camera sits 0.15 from the origin, well inside the sphere of radius 2, so a ray leaving
    // it crosses the sphere exactly once.
    c.setPosition(0.1, 0.05, -0.1);
    c.setRotation(10.0, 60.0, -5.0);
    SphericalTransform t(c);
    t.setConvergenceDepth(2.0f);
    vnl_double_3 world;
    EXPECT_TRUE(t.ProjectToWorld(world, vnl_double_2(140.0, 30.0)));
    // The depth is measured from the world origin, not from the camera.
    EXPECT_NEAR(world.magnitude(), 2.0, 1e-12);
    vnl_double_2 pixel;
    EXPECT_TRUE(t.ProjectFromWorld(pixel, world));
    expectNear(pixel, vnl_double_2(140.0, 30.0), 1e-9);
    // The stored matrix is the camera-to-world rotation.
    EXPECT_LT((t.getWorldToCameraRotation() - c.getCameraToWorldRotation()).absolute_value_max(), 0.0 + 1e-15);
    EXPECT_EQ(t.getPositionInWorld(), c.getPosition());
}

TEST(SphericalTransform, IdealConversionsBetweenProjectionsRoundTrip)
{
    CameraDefinition c = camera(eProjectionFisheye, 12.0);
    c.setDistortion(0.01, 0.0, -0.005);
    SphericalTransform t = panoramaTransform(c);

    vnl_double_2 ideal;
    EXPECT_TRUE(t.ProjectToIdeal(ideal, vnl_double_2(120.0, 60.0), eProjectionFisheye));
    vnl_double_2 undistorted;
    t.undistort(undistorted, vnl_double_2(120.0, 60.0));
    // When the target is the camera's own projection, the conversion reduces to undistort() and
    // must match it exactly.
    expectNear(ideal, undistorted, 0.0);

    for (ProjectionTypeEnum type : {eProjectionRectilinear, eProjectionSpherical}) {
        SCOPED_TRACE(static_cast<int>(type));
        // The pixel is normalised (0.2, 0.1), roughly 19 degrees off the axis, so it also has an
        // image in the rectilinear projection, which rejects rays from behind.
        EXPECT_TRUE(t.ProjectToIdeal(ideal, vnl_double_2(120.0, 60.0), type));
        vnl_double_2 back;
        EXPECT_TRUE(t.ProjectFromIdeal(back, ideal, type));
        expectNear(back, vnl_double_2(120.0, 60.0), 1e-6);
    }
}

TEST(SphericalTransform, PixelAndUvConversions)
{
    SphericalTransform t = panoramaTransform(camera(eProjectionFisheye, 12.0));
    EXPECT_TRUE(t.isPanoType() == false);
    EXPECT_TRUE(SphericalTransform(camera(eProjectionSpherical, 12.0)).isPanoType());
    vnl_double_2 out;
    t.pixelToNormalised(out, vnl_double_2(150.0, 0.0));
    // Both axes are divided by the half width: (150 - 100) / 100 = 0.5 and (0 - 50) / 100 = -0.5.
    expectNear(out, vnl_double_2(0.5, -0.5), 1e-12);
    t.ConvertToNormalised(out, vnl_double_2(150.0, 0.0));
    expectNear(out, vnl_double_2(0.5, -0.5), 1e-12);
    t.normalisedToPixel(out, vnl_double_2(0.5, -0.5));
    expectNear(out, vnl_double_2(150.0, 0.0), 1e-12);
    // UV is relative to the 400 x 200 output, not the 200 x 100 input: 100 / 400 and 50 / 200 are
    // both 0.25.
    t.pixelToUV(out, vnl_double_2(100.0, 50.0));
    expectNear(out, vnl_double_2(0.25, 0.25), 1e-12);
    t.uvToPixel(out, vnl_double_2(0.25, 0.25));
    expectNear(out, vnl_double_2(100.0, 50.0), 1e-12);
}
