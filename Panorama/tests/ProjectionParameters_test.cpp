/*
 * Pins down the values and conventions of the camera, distortion, sphere and stereo records, and
 * of the lat-long helpers. The record tests build fresh objects, change them through setters and
 * compare the results with constants or with formulas written out in the test. Rotations go in as
 * degrees while direction angles come out in radians, and an unturned camera looks down negative
 * z.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Panorama/ProjectionParameters.h"

namespace {

using namespace Qir::ImageProjection;
using Qir::ImageStitcher::StereoParameters;

TEST(ProjectionParameters, RecordsStartAtTheirDefaults)
{
    const CameraParameters camera;
    EXPECT_EQ(camera.fieldOfView(), 1.f);
    EXPECT_EQ(camera.focalLength(), 1.f);
    EXPECT_EQ(camera.sensorSize(), (FloatPair{1.f, 1.f}));
    EXPECT_EQ(camera.projectionType(), eFisheye);
    EXPECT_EQ(camera.fisheyeModel(), eEquidistant);
    const DistortionParameters distortion;
    EXPECT_EQ(distortion.distortion(), (FloatTriple{0.f, 0.f, 0.f}));
    EXPECT_TRUE(distortion.undistort());
    SphereParameters sphere;
    EXPECT_EQ(sphere.radius(), (FloatTriple{100.f, 100.f, 100.f}));
    EXPECT_EQ(sphere.zoneEdges(), (FloatPair{0.f, 1.f}));
    EXPECT_EQ(sphere.zoneFalloffs(), (FloatPair{0.f, 0.f}));
    sphere.setRadius(7.f);
    EXPECT_EQ(sphere.radius(), (FloatTriple{7.f, 7.f, 7.f}));
    const StereoParameters stereo;
    EXPECT_EQ(stereo.separationFalloff(), 1.f);
    EXPECT_TRUE(stereo.isFalloffType(StereoParameters::eNoFalloff));
}

TEST(ProjectionParameters, ConvertedFocalLengthKeepsPanoramicTypes)
{
    CameraParameters camera;
    camera.setFocalLength(12.f);
    camera.setSensorSize(36.f, 24.f);
    camera.setProjectionType(eLatLong);
    // Here the camera's own type is panoramic, below only the requested one is; either is enough
    // to get the 12 back unchanged, whatever the flag.
    for (bool flag : {false, true})
        EXPECT_EQ(camera.convertedFocalLength(eRectilinear, flag), 12.f);
    camera.setProjectionType(eFisheye);
    for (bool flag : {false, true})
        EXPECT_EQ(camera.convertedFocalLength(eCubeMap, flag), 12.f);
}

TEST(ProjectionParameters, ConvertedFocalLengthBetweenLensTypes)
{
    CameraParameters camera;
    camera.setFocalLength(17.f);
    camera.setSensorSize(36.f, 24.f);
    const float w = 36.f, f = 17.f;
    // With w = 36 and f = 17, w / (2f) is about 1.059, which makes a about 10.1 and b about 22.1.
    // The second step has 4 in place of 2 and ends near 7.3 for the set flag and 23.3 for the
    // clear one.
    const float a = w / (2.f * std::tan(w / (2.f * f)));
    const float b = w / (2.f * std::atan(w / (2.f * f)));
    const float fisheyeToRectSet = w / (4.f * std::tan(w / (4.f * a)));
    const float fisheyeToRectClear = w / (4.f * std::atan(w / (4.f * b)));
    EXPECT_FLOAT_EQ(camera.convertedFocalLength(eRectilinear, true), fisheyeToRectSet);
    EXPECT_FLOAT_EQ(camera.convertedFocalLength(eRectilinear, false), fisheyeToRectClear);
    EXPECT_EQ(camera.convertedFocalLength(eFisheye, true), 17.f);

    // From rectilinear to fisheye the flag works the other way round: set gives 23.3, clear gives
    // 7.3.
    camera.setProjectionType(eRectilinear);
    EXPECT_FLOAT_EQ(camera.convertedFocalLength(eFisheye, true), fisheyeToRectClear);
    EXPECT_FLOAT_EQ(camera.convertedFocalLength(eFisheye, false), fisheyeToRectSet);
    EXPECT_NEAR(camera.convertedFocalLength(eRectilinear, true), 17.f, 1e-4f);
}

TEST(ProjectionParameters, DirectionFollowsTheRotation)
{
    CameraParameters camera;
    Norv::Image::Vector3 d = camera.direction();
    EXPECT_NEAR(d.z, -1.f, 1e-6f);
    // A quarter turn about y swings negative z onto negative x, longitude -pi/2. The 30 degrees
    // about x further down raise the view to latitude pi/6.
    camera.setRotation(0.f, 90.f, 0.f);
    d = camera.direction();
    EXPECT_NEAR(d.x, -1.f, 1e-6f);
    EXPECT_NEAR(d.y, 0.f, 1e-6f);
    EXPECT_NEAR(d.z, 0.f, 1e-6f);
    EXPECT_NEAR(camera.directionAngles()[0], -1.5707963f, 1e-5f);
    camera.setRotation(30.f, 0.f, 0.f);
    EXPECT_NEAR(camera.directionAngles()[1], 0.5235988f, 1e-5f);
}

TEST(ProjectionParameters, RotateTurnsTheCameraAboutTheRigCentre)
{
    CameraParameters camera;
    camera.setPosition(0.f, 0.f, -1.f);
    // The turn is about the origin, so it carries the position from (0, 0, -1) to (-1, 0, 0) as
    // well as changing the rotation. The opposite turn must undo both.
    camera.rotate(0.f, 90.f, 0.f);
    EXPECT_NEAR(camera.position().x, -1.f, 1e-5f);
    EXPECT_NEAR(camera.position().z, 0.f, 1e-5f);
    EXPECT_NEAR(camera.rotation().x, 0.f, 1e-3f);
    EXPECT_NEAR(camera.rotation().y, 90.f, 1e-3f);
    EXPECT_NEAR(camera.rotation().z, 0.f, 1e-3f);
    camera.rotate(0.f, -90.f, 0.f);
    EXPECT_NEAR(camera.position().z, -1.f, 1e-5f);
    EXPECT_NEAR(camera.rotation().y, 0.f, 1e-3f);
}

TEST(ProjectionParameters, EyeSeparationSign)
{
    StereoParameters s;
    EXPECT_EQ(s.eyeSeparationSign(), 0);
    s.setEyeSeparation(-0.064f);
    EXPECT_EQ(s.eyeSeparationSign(), -1);
    s.setEyeSeparation(3.f);
    EXPECT_EQ(s.eyeSeparationSign(), 1);
}

TEST(ProjectionParameters, StereoHashAppendsTheFiveValuesInOrder)
{
    StereoParameters s;
    s.setEyeSeparation(0.06f);
    s.setConvergenceAngle(0.1f);
    s.setSeparationFalloff(2.f);
    s.setStartAngle(0.3f);
    Norv::Image::Hash expected;
    expected.append(0.06f);
    expected.append(0.1f);
    // The falloff type goes in third, as the integer 0, because s still has eNoFalloff; reordering
    // the appends would change the hash.
    expected.append(0);
    expected.append(2.f);
    expected.append(0.3f);
    Norv::Image::Hash a;
    s.append(a);
    EXPECT_EQ(a.value(), expected.value());
    s.setFalloffType(StereoParameters::eCosineFalloff);
    Norv::Image::Hash b;
    s.append(b);
    EXPECT_NE(a.value(), b.value());
}

TEST(ProjectionParameters, LatLongHelpers)
{
    EXPECT_FLOAT_EQ(longitudeToU(0.f), 0.5f);
    EXPECT_FLOAT_EQ(latitudeToV(1.5707964f), 1.f);
    EXPECT_FLOAT_EQ(uToLongitude(1.f), 3.1415927f);
    EXPECT_FLOAT_EQ(vToLatitude(0.f), -1.5707964f);
    const FloatPair uv = anglesToUV(0.7f, -0.2f);
    const FloatPair back = uvToAngles(uv[0], uv[1]);
    EXPECT_NEAR(back[0], 0.7f, 1e-6f);
    EXPECT_NEAR(back[1], -0.2f, 1e-6f);
    // The plain difference of 6.1 is more than pi, so the short way round counts: 2 pi - 6.1,
    // about 0.183.
    EXPECT_NEAR(angularDistance(0.1f, 6.2f), 6.2831855f - 6.1f, 1e-5f);
    EXPECT_NEAR(angularDistance(1.f, 2.5f), 1.5f, 1e-6f);
    EXPECT_TRUE(isPanoramicProjection(eLatLong));
    EXPECT_TRUE(isPanoramicProjection(eCubeMap));
    EXPECT_FALSE(isPanoramicProjection(eFisheye));
}

} // namespace
