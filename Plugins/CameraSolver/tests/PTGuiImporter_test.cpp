/*
 * Imports small project texts and checks how image lines, "o" lines and control points turn into a
 * rig. An "#-imgfile" line supplies a camera's size and an "o" line its lens, angles, shift and
 * distortion; an "o" line ahead of the images describes a default image that stands in for zero
 * values. Expected numbers are worked out here from the same letters, with d = 1 - a - b - c
 * correcting angle and distortion. The shared helper insists on an import without a message, so
 * odd input is also shown to pass silently.
 */
#include <CameraSolver/PTGuiImporter.h>

#include <libTessimVR/Rig/qnSphericalTransform.h>

#include <Base/qnAngles.h>

#include <gtest/gtest.h>

#include <cmath>

#include "TemplateFiles.h"

using namespace Quennel::Research;

namespace {

using Quennel::Base::kPi;
constexpr double kDeg = Quennel::Base::kDegToRad;

// EXPECT is used because ASSERT needs a function returning void. A failed import therefore still
// returns a rig, perhaps without cameras, so the count is best asserted before a camera is
// indexed.
CameraRigDefinition importRig(const TemplateFolder& folder, const std::string& text)
{
    PTGuiImporter importer(folder.write("rig.pts", text));
    EXPECT_TRUE(importer.importTemplate()) << importer.getErrorMessage();
    EXPECT_FALSE(importer.hasErrorMessage()) << importer.getErrorMessage();
    return importer.getRigDefinition();
}

} // namespace

// Codes 0, 2 and 3 are corrected by d, codes 1 and 4 take v as written. A fisheye gets 100 / 0.94,
// about 106.4 degrees; a rectilinear lens divides the tangent of the half angle, tan(50) / 0.94 =
// 1.268, which gives about 103.5 degrees.
TEST(PTGuiImporter, LensCodesGiveProjectionAndFieldOfView)
{
    // d = 1 - a - b - c = 0.94; the lens type is the first token after "o"
    // and the field of view the last one of the line.
    const double d = 0.94, v = 100.0;
    struct Case {
        const char* code;
        ProjectionTypeEnum projection;
        double fieldOfView;
    };
    // "0.7" behaves as code 0, so the fraction is cut off and not rounded up to 1.
    const Case cases[] = {
        {"0", eProjectionRectilinear, 2.0 * std::atan(std::tan(v / 2.0 * kDeg) / d) / kDeg},
        {"1", eProjectionFisheye, v},
        {"2", eProjectionFisheye, v / d},
        {"3", eProjectionFisheye, v / d},
        {"4", eProjectionFisheye, v},
        {"0.7", eProjectionRectilinear, 2.0 * std::atan(std::tan(v / 2.0 * kDeg) / d) / kDeg},
    };
    TemplateFolder folder;
    for (const Case& c : cases) {
        const CameraRigDefinition rig = importRig(folder, std::string("#-imgfile 4000 3000 \"a.jpg\"\no f") + c.code +
                                                              " y0 a0.01 b0.02 c0.03 v100\n");
        ASSERT_EQ(rig.getNumberCameras(), 1u);
        const CameraDefinition& camera = rig.getCamera(0);
        EXPECT_EQ(camera.getProjection(), c.projection) << "f" << c.code;
        EXPECT_NEAR(camera.getFieldOfView(), c.fieldOfView, 1e-9) << "f" << c.code;
        // The sensor's diagonal is fixed and shared out by pixels: 4000 x 3000 has a diagonal of
        // 5000, so the width is 4/5 of 43.27, about 34.6.
        const double sensorWidth = 4000.0 * 43.266615305567875 / 5000.0;
        // A flat image is 2 * focal * tan(half angle) wide, a fisheye one focal * angle in
        // radians. Both use the corrected field of view, not v.
        const double focal = c.projection == eProjectionRectilinear
                                 ? sensorWidth / (2.0 * std::tan(c.fieldOfView / 2.0 * kDeg))
                                 : sensorWidth / (c.fieldOfView * kDeg);
        EXPECT_NEAR(camera.getFocalLength(), focal, 1e-9) << "f" << c.code;
    }
}

// A fisheye's focal length is its sensor width over the angle, which does not wrap: one of
// more than 360 degrees, written or after the division by d, is taken as it is.
TEST(PTGuiImporter, FisheyesWiderThanATurnAreTakenAsWritten)
{
    struct Case {
        const char* line;
        double fieldOfView;
    };
    // Without a, b and c, d is 1 and nothing changes. Code 2 divides 300 by 0.5 and gets 600,
    // while code 1 ignores its c and stays at 400.
    const Case cases[] = {
        {"o f3 v1000", 1000.0},
        {"o f2 v300 a0.1 b0.1 c0.3", 300.0 / 0.5},
        {"o f1 v400 c0.5", 400.0},
    };
    TemplateFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const CameraRigDefinition rig = importRig(folder, std::string("#-imgfile 4000 3000 a.jpg\n") + c.line + "\n");
        ASSERT_EQ(rig.getNumberCameras(), 1u);
        const CameraDefinition& camera = rig.getCamera(0);
        EXPECT_EQ(camera.getProjection(), eProjectionFisheye);
        EXPECT_NEAR(camera.getFieldOfView(), c.fieldOfView, 1e-9);
        EXPECT_NEAR(camera.getFocalLength(), 4000.0 * 43.266615305567875 / 5000.0 / (c.fieldOfView * kDeg), 1e-9);
    }
}

TEST(PTGuiImporter, ImagesBecomeCameras)
{
    TemplateFolder folder;
    const CameraRigDefinition rig = importRig(folder, "# a project\n"
                                                      "#-imgfile 4000 3000 \"first image.jpg\"\n"
                                                      "o f3 y10 r5 p-20 v80 a0 b0 c0.02 d2 e1\n"
                                                      "#-imgfile 1000 2000 second.jpg\n"
                                                      "o f3 y0 r0 p0 v90\n");
    ASSERT_EQ(rig.getNumberCameras(), 2u);
    const CameraDefinition& first = rig.getCamera(0);
    const CameraDefinition& second = rig.getCamera(1);
    EXPECT_EQ(first.getName(), "camera1");
    EXPECT_EQ(second.getName(), "camera2");
    EXPECT_EQ(first.getFormatWidth(), 4000.0);
    EXPECT_EQ(first.getFormatHeight(), 3000.0);
    EXPECT_EQ(second.getFormatWidth(), 1000.0);
    EXPECT_EQ(second.getFormatHeight(), 2000.0);

    const double k = 43.266615305567875 / 5000.0;
    EXPECT_NEAR(first.getSensorSize()[0], 4000.0 * k, 1e-12);
    EXPECT_NEAR(first.getSensorSize()[1], 3000.0 * k, 1e-12);
    // The pixel diagonal is sqrt(1000 * 1000 + 2000 * 2000) = 2236, so this upright image is about
    // 19.35 wide.
    EXPECT_NEAR(second.getSensorSize()[0], 1000.0 * 43.266615305567875 / std::sqrt(5e6), 1e-12);

    EXPECT_EQ(first.getRotation(), vnl_double_3(-20.0, -10.0, -5.0)); // (pitch, -yaw, -roll)
    EXPECT_EQ(first.getPosition(), vnl_double_3(0.0, 0.0, 0.0));
    EXPECT_EQ(second.getPosition(), vnl_double_3(0.0, 0.0, 0.0));

    // Shift in pixels becomes units of half the width, the vertical one turned up.
    EXPECT_NEAR(first.getCentreShift()[0], 2.0 * 2.0 / 4000.0, 1e-15);
    // Divided by half the width, not half the height: e1 gives -1 / 2000 = -0.0005.
    EXPECT_NEAR(first.getCentreShift()[1], -1.0 * 2.0 / 4000.0, 1e-15);

    // t is width over height. The letter c ends up in the first coefficient: 0.02 * 1.333 / 0.9604
    // = 0.0278.
    const double d = 0.98, t = 4000.0 / 3000.0;
    EXPECT_NEAR(first.getDistortion()[0], 0.02 * t / (d * d), 1e-12);
    EXPECT_EQ(first.getDistortion()[1], 0.0);
    EXPECT_EQ(first.getDistortion()[2], 0.0);
    EXPECT_NEAR(first.getFieldOfView(), 80.0 / d, 1e-12);

    // No control points, no links; the model's diameter and crops.
    EXPECT_TRUE(rig.getLinks()[0].empty());
    EXPECT_TRUE(rig.getLinks()[1].empty());
    EXPECT_FLOAT_EQ(rig.getRigDiameter(), 0.3f);
    EXPECT_EQ(rig.getCrops().size(), 2u);
}

// The "o" line before the first "#-imgfile" makes no camera of its own. The first image gives no
// v, shift or distortion and takes them from it; the second has its own.
TEST(PTGuiImporter, DefaultImageStandsInForZeroValues)
{
    TemplateFolder folder;
    const CameraRigDefinition rig = importRig(folder, "o f0 v100 d8 e4 a0.01 b0 c0 w2000 h1000\n"
                                                      "#-imgfile 4000 3000 a.jpg\n"
                                                      "o f3 y0\n"
                                                      "#-imgfile 4000 3000 b.jpg\n"
                                                      "o f3 v80 d2 e1 c0.02\n");
    ASSERT_EQ(rig.getNumberCameras(), 2u);
    const CameraDefinition& standIn = rig.getCamera(0);
    const CameraDefinition& own = rig.getCamera(1);

    // v = 0: the default's field of view and, for the focal length, its
    // rectilinear projection; the camera stays a fisheye.
    const double defaultD = 0.99;
    const double defaultFov = 2.0 * std::atan(std::tan(50.0 * kDeg) / defaultD) / kDeg;
    const double sensorWidth = 4000.0 * 43.266615305567875 / 5000.0;
    EXPECT_NEAR(standIn.getFieldOfView(), defaultFov, 1e-9);
    EXPECT_EQ(standIn.getProjection(), eProjectionFisheye);
    // The default lends its angle but not its size: the sensor width is that of the 4000 x 3000
    // image.
    EXPECT_NEAR(standIn.getFocalLength(), sensorWidth / (2.0 * std::tan(defaultFov / 2.0 * kDeg)), 1e-9);
    // The default's shift is taken in pixels and divided by this image's half width: 8 / 2000 =
    // 0.004, not 8 / 1000.
    EXPECT_NEAR(standIn.getCentreShift()[0], 8.0 * 2.0 / 4000.0, 1e-15);
    EXPECT_NEAR(standIn.getCentreShift()[1], -4.0 * 2.0 / 4000.0, 1e-15);
    // The default's K (t = 2 for its 2000 x 1000), scaled to this image's t.
    const double defaultK3 = 0.01 * 8.0 / std::pow(defaultD, 4);
    // The letter a ends up in the third coefficient, with the cube of t: 0.01 * 8 / 0.9606 =
    // 0.0833, times 2.370 gives about 0.197.
    EXPECT_NEAR(standIn.getDistortion()[2], defaultK3 * std::pow(4.0 / 3.0, 3), 1e-12);
    EXPECT_EQ(standIn.getDistortion()[0], 0.0);

    // Own values win.
    EXPECT_NEAR(own.getFieldOfView(), 80.0 / 0.98, 1e-9);
    EXPECT_NEAR(own.getCentreShift()[0], 2.0 * 2.0 / 4000.0, 1e-15);
    EXPECT_NEAR(own.getDistortion()[0], 0.02 * (4.0 / 3.0) / (0.98 * 0.98), 1e-12);
    // The default's a is not mixed in: with a c of its own, the image keeps its whole set of
    // coefficients.
    EXPECT_EQ(own.getDistortion()[2], 0.0);
}

// A second space in a row ends the reading of sizes. Before the width it leaves both at 1; after
// it, 4000 is already stored and just the height stays at 1.
TEST(PTGuiImporter, TwoSpacesClearTheSizeExpectation)
{
    TemplateFolder folder;
    const CameraRigDefinition rig = importRig(folder, "#-imgfile  4000 3000 a.jpg\no f3 v90\n"
                                                      "#-imgfile 4000  3000 b.jpg\no f3 v90\n");
    ASSERT_EQ(rig.getNumberCameras(), 2u);
    EXPECT_EQ(rig.getCamera(0).getFormatWidth(), 1.0);
    EXPECT_EQ(rig.getCamera(0).getFormatHeight(), 1.0);
    EXPECT_EQ(rig.getCamera(1).getFormatWidth(), 4000.0);
    EXPECT_EQ(rig.getCamera(1).getFormatHeight(), 1.0);
}

// The rig stores yaw with the opposite sign, so a pixel is followed through the real projection to
// show that y90 still points right and p30 up.
TEST(PTGuiImporter, YawAndPitchPointTheCentreRay)
{
    TemplateFolder folder;
    const CameraRigDefinition rig = importRig(folder, "#-imgfile 400 300 a.jpg\n"
                                                      "o f3 y90 r0 p0 v90\n"
                                                      "#-imgfile 400 300 b.jpg\n"
                                                      "o f3 y0 r0 p30 v90\n");
    // The output covers 360 by 180 degrees, so y90 lands at 0.5 + 90 / 360 = 0.75 of the width,
    // 1500, and p30 at 120 / 180 of the height, about 666.7.
    const double width = 2000.0, height = 1000.0;
    struct Case {
        unsigned camera;
        double u, v;
    };
    // Lat-long v runs up from the bottom of the sphere in this rig model.
    const Case cases[] = {{0, 0.75 * width, 0.5 * height}, {1, 0.5 * width, (90.0 + 30.0) / 180.0 * height}};
    for (const Case& c : cases) {
        SphericalTransform transform(rig.getCamera(c.camera));
        // The result is in pixels of this size, so it has to be set before projecting.
        transform.setOutputImageSize(static_cast<float>(width), static_cast<float>(height));
        vnl_double_2 latLong;
        // (200, 150) is the middle of the 400 x 300 image. With no shift it lies on the optical
        // axis, so the angles alone decide where it lands.
        transform.ProjectToIdeal(latLong, vnl_double_2(200.0, 150.0), eProjectionSpherical);
        EXPECT_NEAR(latLong[0], c.u, 1e-6) << c.camera;
        EXPECT_NEAR(latLong[1], c.v, 1e-6) << c.camera;
    }
    const vnl_double_3 right = rig.getCamera(0).getWorldDirection();
    EXPECT_NEAR(right[0], 1.0, 1e-12);
    EXPECT_NEAR(right[2], 0.0, 1e-12);
    EXPECT_NEAR(rig.getCamera(1).getWorldDirection()[1], std::sin(30.0 * kDeg), 1e-12);
}

TEST(PTGuiImporter, ControlPointsLinkImagesByTheirZeroBasedNumbers)
{
    TemplateFolder folder;
    const CameraRigDefinition rig = importRig(folder,
                                              "o f3 v90\n" // every image needs a field of view
                                              "#-imgfile 400 300 a.jpg\n"
                                              "#-imgfile 400 300 b.jpg\n"
                                              "#-imgfile 400 300 c.jpg\n"
                                              "#-imgfile 400 300 d.jpg\n"
                                              "o f3 v90\n"
                                              "c n3 x10 y20 X30 Y40 t0\n" // no pair yet: nothing
                                              "c n0 N1 x10 y20 X30 Y40 t0\n"
                                              "c n1 N2 x10 y20 X30 Y40 t0\n"
                                              "c n2 N2 x10 y20 X30 Y40 t0\n" // never a self-link
                                              "c n3 N4 x10 y20 X30 Y40 t0\n" // image 4 does not exist
                                              "c n-1 N3 x10 y20 X30 Y40 t0\n");
    ASSERT_EQ(rig.getNumberCameras(), 4u);
    // Each valid point is entered in both rows: n0 N1 and n1 N2 give image 1 the neighbours 0 and
    // 2. Points with a bad number are passed over without a message, as importRig checks.
    const std::vector<CameraRigDefinition::LinkSet> expected = {{1}, {0, 2}, {1}, {}};
    EXPECT_EQ(rig.getLinks(), expected);
}

TEST(PTGuiImporter, NegativeSizesAreTakenAsWritten)
{
    // Only a size of 0 breaks the camera; a negative one goes through the
    // usual formulas, from "#-imgfile" or from the "w" and "h" letters.
    struct Case {
        const char* text;
        double width, height;
    };
    // In the last row, w and h on the "o" line replace the sizes from "#-imgfile".
    const Case cases[] = {
        {"#-imgfile -4000 3000 a.jpg\no f3 v90 d2\n", -4000.0, 3000.0},
        {"#-imgfile 4000 -3000 a.jpg\no f3 v90 d2\n", 4000.0, -3000.0},
        {"#-imgfile 4000 3000 a.jpg\no f3 v90 d2 w-4000 h-3000\n", -4000.0, -3000.0},
    };
    TemplateFolder folder;
    for (const Case& c : cases) {
        const CameraRigDefinition rig = importRig(folder, c.text);
        ASSERT_EQ(rig.getNumberCameras(), 1u) << c.text;
        const CameraDefinition& camera = rig.getCamera(0);
        // The diagonal is 5000 whatever the signs, because the sizes are squared.
        const double k = 43.266615305567875 / 5000.0;
        EXPECT_EQ(camera.getFormatWidth(), c.width) << c.text;
        EXPECT_EQ(camera.getFormatHeight(), c.height) << c.text;
        EXPECT_NEAR(camera.getSensorSize()[0], c.width * k, 1e-12) << c.text;
        EXPECT_NEAR(camera.getSensorSize()[1], c.height * k, 1e-12) << c.text;
        // The sign carries on: a width of -4000 gives -34.6 / (pi / 2), about -22.0, and turns the
        // shift below into 4 / -4000 = -0.001.
        EXPECT_NEAR(camera.getFocalLength(), c.width * k / (kPi / 2.0), 1e-12) << c.text;
        EXPECT_NEAR(camera.getCentreShift()[0], 2.0 * 2.0 / c.width, 1e-15) << c.text;
    }
}
