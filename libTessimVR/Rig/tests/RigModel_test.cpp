/*
 * Pins down the behaviour of the rig data model: a camera with its lens and pose, the rig that
 * keeps cameras, crops and links side by side, and the feature tracks that observe them. Each test
 * builds its own objects, so no state passes between tests and their order does not matter. The
 * pose checks rest on one convention: Euler angles in degrees describe the camera-to-world
 * rotation, while axis-angle and extrinsic inputs describe its transpose. Where the same
 * orientation could come back as other angles, matrices are compared instead.
 */
#include <libTessimVR/Rig/qnCameraRigDefinition.h>
#include <libTessimVR/Rig/qnFeatureTrack.h>

#include <Norv/Image/Matrix4.h>

#include <gtest/gtest.h>

#include <cmath>
#include "Base/qnAngles.h"

using namespace Quennel::Research;

namespace {
using Quennel::Base::kDegToRad;
using Quennel::Base::kRadToDeg;

// Uses the non-fatal EXPECT form, so one call reports each element that is off rather than
// stopping at the first.
void expectNear(const vnl_double_3& a, const vnl_double_3& b, double tol)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(a[i], b[i], tol) << "element " << i;
}
} // namespace

// Focal length and field of view are stored separately. A 17 mm fisheye across 36 mm works out at
// 121.33 degrees, yet a new camera reports 120 until setFieldOfViewFromFocalLength is called.
TEST(CameraDefinition, DefaultsDescribeA17mmFisheyeOnAFullFrameSensor)
{
    CameraDefinition c;
    EXPECT_EQ(c.getName(), "camera#");
    EXPECT_TRUE(c.getEnabled());
    EXPECT_EQ(c.getOutputView(), eOutputViewAll);
    EXPECT_EQ(c.getProjection(), eProjectionFisheye);
    EXPECT_TRUE(c.getUndistort());
    EXPECT_EQ(c.getFormatWidth(), 1.0);
    EXPECT_EQ(c.getFormatHeight(), 1.0);
    EXPECT_EQ(c.getFormatPixelAspect(), 1.0);
    EXPECT_EQ(c.getFocalLength(), 17.0);
    EXPECT_EQ(c.getFieldOfView(), 120.0);
    EXPECT_EQ(c.getSensorSize(), vnl_double_2(36.0, 24.0));
    EXPECT_EQ(c.getCentreShift(), vnl_double_2(0.0, 0.0));
    EXPECT_EQ(c.getPosition(), vnl_double_3(0.0, 0.0, 0.0));
    EXPECT_EQ(c.getRotation(), vnl_double_3(0.0, 0.0, 0.0));
    EXPECT_EQ(c.getDistortion(), vnl_double_3(0.0, 0.0, 0.0));
}

// The angle is derived from half the sensor width, 36 / 2 = 18 mm, and the lens model decides how.
TEST(CameraDefinition, FieldOfViewFollowsTheLensProjection)
{
    CameraDefinition c;
    c.setFieldOfViewFromFocalLength();
    // An equidistant fisheye has angle = radius / focal length, so the full view is 2 * 18 / 17 =
    // 2.1176 radians, or 121.33 degrees.
    EXPECT_NEAR(c.getFieldOfView(), 2.0 * 18.0 / 17.0 * kRadToDeg, 1e-9);
    EXPECT_NEAR(c.getFieldOfView(), 121.33, 0.005);

    c.setProjection(eProjectionRectilinear);
    c.setFieldOfViewFromFocalLength();
    // A rectilinear lens uses the arctangent: 2 * atan(18 / 17) = 93.27 degrees, narrower than the
    // fisheye for the same focal length.
    EXPECT_NEAR(c.getFieldOfView(), 93.27, 0.005);

    c.setProjection(eProjectionSpherical);
    c.setFieldOfView(360.0);
    c.setFieldOfViewFromFocalLength();
    // For a spherical image the focal length has no say in the coverage, so the call must leave
    // the 360 degrees set above as they are.
    EXPECT_EQ(c.getFieldOfView(), 360.0);
}

// Centre shift counts as part of the distortion and is cleared with the coefficients. Focal length
// is not, so the 12 mm must survive.
TEST(CameraDefinition, SetDistortionToZeroClearsShiftAndCoefficients)
{
    CameraDefinition c;
    c.setCentreShift(0.1, -0.2);
    c.setDistortion(0.1, 0.2, 0.3);
    c.setFocalLength(12.0);
    c.setDistortionToZero();
    EXPECT_EQ(c.getCentreShift(), vnl_double_2(0.0, 0.0));
    EXPECT_EQ(c.getDistortion(), vnl_double_3(0.0, 0.0, 0.0));
    EXPECT_EQ(c.getFocalLength(), 12.0);
}

// Holds Euler angles in degrees about x, y and z, with the unit viewing direction and up vector
// they should give in world space.
struct DirectionCase {
    vnl_double_3 rotation;
    vnl_double_3 direction;
    vnl_double_3 up;
};

// An unrotated camera looks along -Z with +Y up. Positive angles turn counter-clockwise about
// their axis: yaw 90 takes (0, 0, -1) to (-1, 0, 0), pitch 90 looks straight up with the up vector
// at +Z, and roll 90 keeps the direction but tips the up vector to -X.
TEST(CameraDefinition, WorldDirectionAndUpFollowTheEulerConvention)
{
    const DirectionCase cases[] = {
        {{0, 0, 0}, {0, 0, -1}, {0, 1, 0}}, {{0, 90, 0}, {-1, 0, 0}, {0, 1, 0}},  {{0, -90, 0}, {1, 0, 0}, {0, 1, 0}},
        {{90, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0, 0, 90}, {0, 0, -1}, {-1, 0, 0}}, {{0, 180, 0}, {0, 0, 1}, {0, 1, 0}},
    };
    for (const auto& tc : cases) {
        CameraDefinition c;
        c.setRotation(tc.rotation[0], tc.rotation[1], tc.rotation[2]);
        SCOPED_TRACE(testing::Message() << "rotation " << tc.rotation);
        expectNear(c.getWorldDirection(), tc.direction, 1e-12);
        expectNear(c.getWorldUpVector(), tc.up, 1e-12);
    }
}

// The single-axis cases above cannot reveal the order of multiplication, so three different
// non-zero angles are combined here. Reading Ry * Rx * Rz from the right, roll acts first, then
// pitch, then yaw.
TEST(CameraDefinition, RotationIsRyTimesRxTimesRzAndItsTransposeMapsBack)
{
    CameraDefinition c;
    c.setRotation(20.0, -35.0, 70.0);
    const double d = kDegToRad;
    vnl_matrix_fixed<double, 3u, 3u> rx, ry, rz;
    rx.set_identity();
    ry.set_identity();
    rz.set_identity();
    // Each matrix starts as the identity, so just the four entries in the plane of rotation need
    // writing.
    rx(1, 1) = std::cos(20 * d), rx(1, 2) = -std::sin(20 * d), rx(2, 1) = std::sin(20 * d), rx(2, 2) = std::cos(20 * d);
    ry(0, 0) = std::cos(-35 * d), ry(0, 2) = std::sin(-35 * d), ry(2, 0) = -std::sin(-35 * d),
          ry(2, 2) = std::cos(-35 * d);
    rz(0, 0) = std::cos(70 * d), rz(0, 1) = -std::sin(70 * d), rz(1, 0) = std::sin(70 * d), rz(1, 1) = std::cos(70 * d);
    const auto expected = ry * rx * rz;
    const auto r = c.getCameraToWorldRotation();
    EXPECT_LT((r - expected).absolute_value_max(), 1e-12);
    // World-to-camera must be the exact inverse of camera-to-world; for a rotation that is its
    // transpose, and the product is the identity up to rounding.
    const auto product = c.getWorldToCameraRotation() * r;
    vnl_matrix_fixed<double, 3u, 3u> identity;
    identity.set_identity();
    EXPECT_LT((product - identity).absolute_value_max(), 1e-12);
}

TEST(CameraRigDefinition, StartsEmptyWithDiameterPointThree)
{
    CameraRigDefinition rig;
    EXPECT_EQ(rig.getNumberCameras(), 0u);
    EXPECT_TRUE(rig.getCrops().empty());
    EXPECT_TRUE(rig.getLinks().empty());
    EXPECT_FLOAT_EQ(rig.getRigDiameter(), 0.3f);
}

// Cameras, crops and links are parallel containers that must keep one entry per camera. Resizing
// has to change all three together, append defaults at the end when growing and drop from the end
// when shrinking.
TEST(CameraRigDefinition, SetNumberCamerasExtendsWithDefaultsAndKeepsExistingCameras)
{
    CameraRigDefinition rig;
    rig.setNumberCameras(3);
    ASSERT_EQ(rig.getNumberCameras(), 3u);
    ASSERT_EQ(rig.getCrops().size(), 3u);
    ASSERT_EQ(rig.getLinks().size(), 3u);
    for (unsigned long i = 0; i < 3; ++i) {
        EXPECT_EQ(rig.getCamera(i).getName(), "camera#");
        EXPECT_EQ(rig.getCrops()[i].getShape(), eCropRectangular);
        EXPECT_EQ(rig.getCrops()[i].getSize(), vnl_double_2(1.0, 1.0));
        EXPECT_DOUBLE_EQ(rig.getCrops()[i].getFeather(), 0.4);
        EXPECT_TRUE(rig.getLinks()[i].empty());
    }

    // Automatic names are one-based while indices are zero-based: index 0 becomes camera1.
    rig.setAutomaticCameraNames();
    EXPECT_EQ(rig.getCamera(0).getName(), "camera1");
    EXPECT_EQ(rig.getCamera(2).getName(), "camera3");

    rig.setNumberCameras(5);
    EXPECT_EQ(rig.getCamera(1).getName(), "camera2");
    // Naming is a one-off pass over the cameras present at the time, so a camera added afterwards
    // still has the placeholder name.
    EXPECT_EQ(rig.getCamera(4).getName(), "camera#");
    rig.setNumberCameras(1);
    EXPECT_EQ(rig.getNumberCameras(), 1u);
    EXPECT_EQ(rig.getCrops().size(), 1u);
    EXPECT_EQ(rig.getLinks().size(), 1u);
    EXPECT_EQ(rig.getCamera(0).getName(), "camera1");
}

// Links hold camera indices and must be symmetric without a camera linking to itself: with three
// cameras, camera 1 gets {0, 2}.
TEST(CameraRigDefinition, SetAllLinkedLinksEveryCameraWithEveryOther)
{
    CameraRigDefinition rig;
    rig.setNumberCameras(3);
    rig.setAllLinked();
    using S = CameraRigDefinition::LinkSet;
    EXPECT_EQ(rig.getLinks()[0], (S{1, 2}));
    EXPECT_EQ(rig.getLinks()[1], (S{0, 2}));
    EXPECT_EQ(rig.getLinks()[2], (S{0, 1}));
}

// An index at or past the camera count is dropped silently; it neither throws nor grows the rig.
TEST(CameraRigDefinition, IndexedSettersIgnoreIndicesOutOfRange)
{
    CameraRigDefinition rig;
    rig.setNumberCameras(4);
    CameraDefinition c;
    c.setName("far");
    rig.setCamera(5, c);
    // Index 4 is the first invalid one for four cameras, so this catches an off-by-one that index
    // 5 would miss.
    rig.setCamera(4, c);
    CropDefinition crop;
    crop.setFeather(0.9);
    rig.setCrop(4, crop);
    rig.setLinked(4, {1});
    EXPECT_EQ(rig.getNumberCameras(), 4u);
    EXPECT_EQ(rig.getCrops().size(), 4u);
    EXPECT_EQ(rig.getLinks().size(), 4u);
    for (const auto& camera : rig.getCameras())
        EXPECT_EQ(camera.getName(), "camera#");

    // Index 3 is the last valid one, which shows that the bounds check does not reject too much.
    rig.setCamera(3, c);
    rig.setCrop(3, crop);
    rig.setLinked(3, {1});
    EXPECT_EQ(rig.getCamera(3).getName(), "far");
    EXPECT_DOUBLE_EQ(rig.getCrops()[3].getFeather(), 0.9);
    EXPECT_EQ(rig.getLinks()[3], (CameraRigDefinition::LinkSet{1}));
}

// A vector whose length differs from the camera count is refused as a whole, whether longer or
// shorter, so the parallel containers cannot drift apart. No part of it is copied: camera 0 keeps
// its default name.
TEST(CameraRigDefinition, WholeVectorSettersNeedTheCurrentLength)
{
    CameraRigDefinition rig;
    rig.setNumberCameras(2);
    CameraDefinition named;
    named.setName("x");
    rig.setCameras(std::vector<CameraDefinition>(3, named));
    rig.setCrops(std::vector<CropDefinition>(1));
    rig.setLinks(std::vector<CameraRigDefinition::LinkSet>(3, {0}));
    EXPECT_EQ(rig.getNumberCameras(), 2u);
    EXPECT_EQ(rig.getCamera(0).getName(), "camera#");
    EXPECT_EQ(rig.getCrops().size(), 2u);
    EXPECT_TRUE(rig.getLinks()[0].empty());

    // With matching lengths the same setters replace the contents.
    rig.setCameras(std::vector<CameraDefinition>(2, named));
    rig.setLinks(std::vector<CameraRigDefinition::LinkSet>(2, {1}));
    EXPECT_EQ(rig.getCamera(1).getName(), "x");
    EXPECT_EQ(rig.getLinks()[0], (CameraRigDefinition::LinkSet{1}));
}

// Camera 1 keeps the default fisheye lens, so the three cameras cover the three projections used
// in this test.
TEST(CameraRigDefinition, CropsFromLensesAreEllipticalExceptForRectilinear)
{
    CameraRigDefinition rig;
    rig.setNumberCameras(3);
    CameraDefinition rectilinear;
    rectilinear.setProjection(eProjectionRectilinear);
    CameraDefinition spherical;
    spherical.setProjection(eProjectionSpherical);
    rig.setCamera(0, rectilinear);
    rig.setCamera(2, spherical);
    CropDefinition crop;
    // Starting from a shape that is neither expected result proves that the rectilinear camera has
    // its shape rewritten, while its size and feather are kept.
    crop.setShape(eCropSource);
    crop.setSize(0.5, 0.7);
    crop.setFeather(0.1);
    rig.setCrop(0, crop);
    rig.setCropsFromLenses();
    EXPECT_EQ(rig.getCrops()[0].getShape(), eCropRectangular);
    EXPECT_EQ(rig.getCrops()[0].getSize(), vnl_double_2(0.5, 0.7));
    EXPECT_DOUBLE_EQ(rig.getCrops()[0].getFeather(), 0.1);
    EXPECT_EQ(rig.getCrops()[1].getShape(), eCropElliptical);
    EXPECT_EQ(rig.getCrops()[2].getShape(), eCropElliptical);
}

TEST(CameraRigDefinition, CropsFromLensesNeedsOneCropPerCamera)
{
    CameraRigDefinition rig;
    rig.setNumberCameras(2);
    std::vector<CropDefinition> crops = rig.getCrops();
    rig.setCropsFromLenses(); // both fisheye: elliptical
    EXPECT_EQ(rig.getCrops()[0].getShape(), eCropElliptical);

    // With no cameras there are no crops to derive, and the call must return with the list still
    // empty.
    CameraRigDefinition empty;
    empty.setCropsFromLenses();
    EXPECT_TRUE(empty.getCrops().empty());
}

// The text goes to stderr, so it is captured around the single print call. Changing a label, the
// field order or a line break in print breaks these searches.
TEST(CameraRigDefinition, PrintListsCamerasAndTheirLinks)
{
    CameraRigDefinition rig;
    rig.setNumberCameras(2);
    rig.setAutomaticCameraNames();
    rig.setAllLinked();
    testing::internal::CaptureStderr();
    rig.print();
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find("Camera Rig: cameras = 2\n"), std::string::npos);
    // The heading shows the zero-based index and the name the one-based number, so index 1 appears
    // with camera2. The projection is printed as its numeric enum value.
    EXPECT_NE(text.find("Camera: 1\nname: camera2\nprojType: 1\nundistort: 1\n"), std::string::npos);
    EXPECT_NE(text.find("focalLength: 17\nfieldOfView: 120\n"), std::string::npos);
    // Each camera prints its own link set: camera 0 lists 1 and camera 1 lists 0.
    EXPECT_NE(text.find("_links =  1\n"), std::string::npos);
    EXPECT_NE(text.find("_links =  0\n"), std::string::npos);
}

// Validity is not a separate flag but follows from the error: the default of -1 marks a point
// without a solution, and an error of exactly 0 already counts as valid.
TEST(FeatureTracks, PointsAreValidOnlyWithANonNegativeError)
{
    Point p(1.0, 2.0, 3.0);
    EXPECT_FALSE(p.getIsValid());
    EXPECT_EQ(p.getRMSE(), -1.0);
    p.setRMSE(0.0);
    EXPECT_TRUE(p.getIsValid());
    EXPECT_EQ(p.getPosition(), vnl_double_3(1.0, 2.0, 3.0));
    EXPECT_FALSE(Point().getIsValid());
    EXPECT_TRUE(Point(0, 0, 0, 0.5).getIsValid());
}

// Each feature is stored as a pair of camera index and image position, in the order given rather
// than sorted by index.
TEST(FeatureTracks, TrackHoldsACopyOfItsFeatures)
{
    FeatureTrack track;
    EXPECT_FALSE(track.getIsUserTrack());
    EXPECT_EQ(track.getColour(), vnl_double_3(0.0, 0.0, 0.0));
    EXPECT_FALSE(track.getPoint().getIsValid());

    FeatureTrack::FeatureList features{{2, Feature(10.0, 20.0)}, {0, Feature(1.5, 2.5)}};
    track.setFeatures(features);
    // Emptying the caller's list must not reach into the track, which shows that setFeatures
    // copied it.
    features.clear();
    ASSERT_EQ(track.getFeatures().size(), 2u);
    EXPECT_EQ(track.getFeatures().front().first, 2u);
    EXPECT_EQ(track.getFeatures().back().second.getPosition(), vnl_double_2(1.5, 2.5));

    // The accessor hands out the track's own list, so edits through it change the track.
    track.getFeatures().pop_front();
    EXPECT_EQ(track.getFeatures().size(), 1u);

    CameraTrack frame(12);
    EXPECT_EQ(frame.getFrame(), 12);
    frame.getTracks().push_back(track);
    EXPECT_EQ(frame.getTracks().size(), 1u);
    EXPECT_EQ(CameraTrack().getFrame(), 0);
}

namespace {
// Compares orientations by their largest matrix entry difference, which avoids the trouble that
// different Euler triples can describe the same rotation.
double maxDifference(const vnl_matrix_fixed<double, 3u, 3u>& a, const vnl_matrix_fixed<double, 3u, 3u>& b)
{
    return (a - b).absolute_value_max();
}
} // namespace

// Starts from a non-zero rotation so that the zeros must come from the call and not from the
// defaults. It also covers the input for which the rotation axis is undefined.
TEST(CameraPose, ZeroAxisAngleGivesZeroRotation)
{
    CameraDefinition c;
    c.setRotation(10.0, 20.0, 30.0);
    c.setRotationFromAxisAngle(0.0, 0.0, 0.0);
    expectNear(c.getRotation(), vnl_double_3(0.0, 0.0, 0.0), 1e-12);
}

// The vector's direction is the axis and its length the angle in radians. The position is set
// beforehand to show that setting the orientation leaves it alone.
TEST(CameraPose, AxisAngleGivesTheWorldToCameraRotation)
{
    struct Case {
        vnl_double_3 axisAngle;
    };
    const Case cases[] = {
        {{0.0, 1.5707963267948966, 0.0}}, {{0.3, -0.2, 0.9}}, {{-1.0, 0.5, 0.25}}, {{1e-13, 0.0, -2e-13}}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(testing::Message() << "axis angle " << tc.axisAngle);
        CameraDefinition c;
        c.setPosition(1.0, 2.0, 3.0);
        c.setRotationFromAxisAngle(tc.axisAngle[0], tc.axisAngle[1], tc.axisAngle[2]);
        // Rodrigues' formula directly.
        const double theta = tc.axisAngle.magnitude();
        vnl_matrix_fixed<double, 3u, 3u> k(0.0), identity;
        identity.set_identity();
        // Builds the cross-product matrix of the vector: k * v equals axisAngle x v.
        k(0, 1) = -tc.axisAngle[2], k(0, 2) = tc.axisAngle[1], k(1, 0) = tc.axisAngle[2];
        k(1, 2) = -tc.axisAngle[0], k(2, 0) = -tc.axisAngle[1], k(2, 1) = tc.axisAngle[0];
        vnl_matrix_fixed<double, 3u, 3u> w = identity + k;
        // Dividing by a vanishing angle would be unstable, so below this limit the first-order
        // form I + K stands. The last case, with length about 2.2e-13, takes that path; the others
        // scale K to a unit axis first.
        if (theta > 1e-12) {
            k /= theta;
            w = identity + std::sin(theta) * k + (1.0 - std::cos(theta)) * (k * k);
        }
        EXPECT_LT(maxDifference(c.getWorldToCameraRotation(), w), 1e-6);
        EXPECT_EQ(c.getPosition(), vnl_double_3(1.0, 2.0, 3.0));
    }
    CameraDefinition quarter;
    quarter.setRotationFromAxisAngle(0.0, 1.5707963267948966, 0.0);
    // The sign flips because the input is world-to-camera while the stored angles are
    // camera-to-world: a quarter turn of +90 degrees about y reads back as yaw -90.
    expectNear(quarter.getRotation(), vnl_double_3(0.0, -90.0, 0.0), 1e-4);
}

// Feeds a camera its own world-to-camera matrix. The recovered angles may differ from the
// originals, so the resulting matrices are compared.
TEST(CameraPose, ExtrinsicsOfTheCurrentPoseReproduceTheRotationMatrix)
{
    const vnl_double_3 rotations[] = {{20.0, -35.0, 70.0}, {-80.0, 170.0, -120.0}, {0.0, 0.0, 0.0}, {45.0, 90.0, 10.0}};
    for (const auto& r : rotations) {
        SCOPED_TRACE(testing::Message() << "rotation " << r);
        CameraDefinition c;
        c.setRotation(r[0], r[1], r[2]);
        const auto before = c.getCameraToWorldRotation();
        c.setRotationFromExtrinsics(c.getWorldToCameraRotation());
        EXPECT_LT(maxDifference(c.getCameraToWorldRotation(), before), 1e-5);
    }
}

// The camera orbits the world origin instead of turning on the spot: yaw 90 carries (0, 0, -1) to
// (-1, 0, 0), and the viewing direction turns with it.
TEST(CameraPose, RotateTurnsPositionAndOrientationAboutTheWorldOrigin)
{
    CameraDefinition c;
    c.setPosition(0.0, 0.0, -1.0);
    c.rotate(vnl_double_3(0.0, 90.0, 0.0));
    expectNear(c.getPosition(), vnl_double_3(-1.0, 0.0, 0.0), 1e-6);
    expectNear(c.getRotation(), vnl_double_3(0.0, 90.0, 0.0), 1e-4);
    expectNear(c.getWorldDirection(), vnl_double_3(-1.0, 0.0, 0.0), 1e-6);
}

// The extra turn acts in world space, so it multiplies the existing camera-to-world matrix from
// the left. Swapping the factors would turn about the camera's own axes.
TEST(CameraPose, RotateComposesOnTheLeftAndIgnoresTranslation)
{
    CameraDefinition c;
    c.setPosition(0.1, -0.2, 0.3);
    c.setRotation(10.0, 20.0, 30.0);
    CameraDefinition turn;
    turn.setRotation(-15.0, 40.0, 5.0);
    const auto expected = turn.getCameraToWorldRotation() * c.getCameraToWorldRotation();
    const vnl_double_3 expectedPosition = turn.getCameraToWorldRotation() * c.getPosition();

    Norv::Image::Matrix4 m;
    // A translation that must have no effect: if it leaked in, the position would be off by (5, 6,
    // 7).
    m.translate(5.0f, 6.0f, 7.0f);
    // Issuing y, then x, then z reproduces the Ry * Rx * Rz order of the camera. These calls take
    // radians in single precision, hence the looser tolerances below.
    m.rotateY(static_cast<float>(40.0 / kRadToDeg));
    m.rotateX(static_cast<float>(-15.0 / kRadToDeg));
    m.rotateZ(static_cast<float>(5.0 / kRadToDeg));
    c.rotate(m);
    EXPECT_LT(maxDifference(c.getCameraToWorldRotation(), expected), 1e-5);
    expectNear(c.getPosition(), expectedPosition, 1e-6);
}
