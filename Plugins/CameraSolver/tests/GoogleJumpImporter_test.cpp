/*
 * Writes small camera rig files to a temporary folder, imports them and compares the resulting
 * cameras with values worked out here from the file's numbers. Most tests go through rigFile,
 * which wraps the text of the camera records, and importRig, which runs the whole import; one test
 * calls the reading and building steps separately to see which of them fails. The expected values
 * cover the change from pixels to sensor units, the turn into the rig's frame, the defaults for
 * missing keys and the way line breaks affect what is read.
 */
#include <CameraSolver/GoogleJumpImporter.h>

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "TemplateFiles.h"

using namespace Quennel::Research;

namespace {

// The opening brace of this record comes from rigFile, so the text starts with a key and ends by
// closing the record.
const char* const kFirstCamera = "      \"name\": \"cam 1\",\n"
                                 "      \"position\": [1, 2, 3],\n"
                                 "      \"orientation\": [0.1, 0.2, 0.3],\n"
                                 "      \"projection_type\": \"perspective\",\n"
                                 "      \"image_size\": [2000, 1000],\n"
                                 "      \"principal_point\": [1010, 490],\n"
                                 "      \"radial_distortion\": [-0.2, 0.04],\n"
                                 "      \"focal_length\": 800\n"
                                 "    },\n";

// Opens the first record itself and closes the list and the file. The text passed in must
// therefore close its own record, and may leave a comma after it.
std::string rigFile(const std::string& cameras)
{
    return "{\n  \"rig_name\": \"test rig\",\n  \"cameras\": [\n    {\n" + cameras + "  ]\n}\n";
}

// A failed import is recorded but does not stop the test, because the fatal gtest checks cannot be
// used in a function that returns a value. Callers check the camera count before they take camera
// 0.
CameraRigDefinition importRig(const TemplateFolder& folder, const std::string& text)
{
    GoogleJumpImporter importer(folder.write("rig.json", text));
    EXPECT_TRUE(importer.importTemplate()) << importer.getErrorMessage();
    EXPECT_FALSE(importer.hasErrorMessage());
    return importer.getRigDefinition();
}

// World-to-camera rotation of an axis-angle vector.
vnl_matrix_fixed<double, 3u, 3u> rodrigues(const vnl_double_3& v)
{
    const double angle = v.magnitude();
    vnl_matrix_fixed<double, 3u, 3u> r;
    r.set_identity();
    // Without a turn there is no axis, and the division below would be 0 by 0.
    if (angle == 0.0)
        return r;
    const vnl_double_3 k = v / angle;
    // Multiplying by this matrix gives the cross product of k with a vector, which is what
    // Rodrigues' formula in the return line needs.
    vnl_matrix_fixed<double, 3u, 3u> cross(0.0);
    cross(0, 1) = -k[2];
    cross(0, 2) = k[1];
    cross(1, 0) = k[2];
    cross(1, 2) = -k[0];
    cross(2, 0) = -k[1];
    cross(2, 1) = k[0];
    return r + std::sin(angle) * cross + (1.0 - std::cos(angle)) * cross * cross;
}

} // namespace

TEST(GoogleJumpImporter, OneKeyPerLineReadsEveryField)
{
    TemplateFolder folder;
    const CameraRigDefinition rig = importRig(folder, rigFile(kFirstCamera));
    ASSERT_EQ(rig.getNumberCameras(), 1u);
    const CameraDefinition& camera = rig.getCamera(0);
    EXPECT_EQ(camera.getName(), "cam1"); // white space goes, inside names too
    EXPECT_EQ(camera.getProjection(), eProjectionRectilinear);
    EXPECT_EQ(camera.getFormatWidth(), 2000.0);
    EXPECT_EQ(camera.getFormatHeight(), 1000.0);
    // Sensor units per pixel, chosen so that the image diagonal equals that of a 36 by 24 frame:
    // 43.27 / 2236.07 is about 0.01935. The sensor is then about 38.70 by 19.35, and the focal
    // length of 800 pixels about 15.48.
    const double s = std::sqrt(36.0 * 36.0 + 24.0 * 24.0) / std::sqrt(2000.0 * 2000.0 + 1000.0 * 1000.0);
    EXPECT_NEAR(camera.getSensorSize()[0], 2000.0 * s, 1e-12);
    EXPECT_NEAR(camera.getSensorSize()[1], 1000.0 * s, 1e-12);
    EXPECT_NEAR(camera.getFocalLength(), 800.0 * s, 1e-12);
    // Both shifts are divided by half the width, 1000, also the vertical one. Across it is 1010 -
    // 1000, and upwards 500 - 490, as the file counts rows downwards.
    EXPECT_NEAR(camera.getCentreShift()[0], 10.0 / 1000.0, 1e-15);
    EXPECT_NEAR(camera.getCentreShift()[1], 10.0 / 1000.0, 1e-15); // up is positive
    // y and z flipped, then half a turn about y.
    const vnl_double_3 p = camera.getPosition();
    EXPECT_NEAR(p[0], -1.0, 1e-5);
    EXPECT_NEAR(p[1], -2.0, 1e-5);
    EXPECT_NEAR(p[2], 3.0, 1e-5);

    GoogleJumpCameraParameters record;
    record.setRadialDistortion(-0.2, 0.04);
    const vnl_double_3 k = record.getRigDistortion();
    // Two zero vectors would also pass the comparison below, so the distortion must first be shown
    // to be real.
    EXPECT_GT(k.inf_norm(), 1e-3);
    EXPECT_EQ(camera.getDistortion(), k);
}

TEST(GoogleJumpImporter, OrientationTurnsIntoTheRigFrame)
{
    // The file's frame looks along +z with y down; the rig's world is that
    // frame with x and y negated.
    const vnl_double_3 orientations[] = {{0, 0, 0}, {0, 1.5707963267948966, 0}, {0.1, 0.2, 0.3}, {-0.7, 0.4, 2.0}};
    TemplateFolder folder;
    for (const vnl_double_3& o : orientations) {
        std::ostringstream text;
        // 17 digits carry a double through text unchanged; the default of six would write
        // 1.5707963 as 1.5708.
        text.precision(17);
        text << "      \"orientation\": [" << o[0] << ", " << o[1] << ", " << o[2] << "]\n    }\n";
        const CameraRigDefinition rig = importRig(folder, rigFile(text.str()));
        ASSERT_EQ(rig.getNumberCameras(), 1u);
        // The transpose of a rotation is its inverse, so this leads from the camera back to the
        // file's world.
        const vnl_matrix_fixed<double, 3u, 3u> toWorld = rodrigues(o).transpose();
        const vnl_double_3 forward = toWorld * vnl_double_3(0, 0, 1);
        const vnl_double_3 up = toWorld * vnl_double_3(0, -1, 0);
        const vnl_double_3 gotForward = rig.getCamera(0).getWorldDirection();
        const vnl_double_3 gotUp = rig.getCamera(0).getWorldUpVector();
        // The same change of axes as for positions: x and y are negated and z stays.
        const double flip[3] = {-1.0, -1.0, 1.0};
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(gotForward[i], flip[i] * forward[i], 1e-5) << o << " axis " << i;
            EXPECT_NEAR(gotUp[i], flip[i] * up[i], 1e-5) << o << " axis " << i;
        }
    }
    // An axis-angle turn of 90 degrees about the file's y looks along its -x,
    // which is the rig's +x.
    const CameraRigDefinition rig =
        importRig(folder, rigFile("      \"orientation\": [0, 1.5707963267948966, 0]\n    }\n"));
    EXPECT_NEAR(rig.getCamera(0).getWorldDirection()[0], 1.0, 1e-6);
}

TEST(GoogleJumpImporter, SeveralKeysOnALineGiveTheFirstOnly)
{
    TemplateFolder folder;
    const CameraRigDefinition rig =
        importRig(folder, rigFile("\"focal_length\": 700, \"image_size\": [100, 50], \"name\": \"only\"\n    }\n"));
    // The key that counts is not the leftmost. The name is taken although it stands last, while
    // 700 and 100 by 50 are passed over, so the focal length is the default 600 and the size the
    // default 1920 by 1080.
    ASSERT_EQ(rig.getNumberCameras(), 1u);
    const CameraDefinition& camera = rig.getCamera(0);
    EXPECT_EQ(camera.getName(), "only");
    EXPECT_EQ(camera.getFormatWidth(), 1920.0);
    const double s = std::sqrt(36.0 * 36.0 + 24.0 * 24.0) / std::sqrt(1920.0 * 1920.0 + 1080.0 * 1080.0);
    EXPECT_NEAR(camera.getFocalLength(), 600.0 * s, 1e-12);
}

TEST(GoogleJumpImporter, ListOpenerOnTheKeyLineOrTheNext)
{
    // Starts inside the first record, whose brace the two openers below supply. The second record
    // gives no focal length.
    const std::string body = "\"name\": \"a\",\n\"focal_length\": 900\n},\n{\n\"name\": \"b\"\n}\n]\n}\n";
    TemplateFolder folder;
    const CameraRigDefinition sameLine = importRig(folder, "{\n\"cameras\": [ {\n" + body);
    const CameraRigDefinition nextLine = importRig(folder, "{\n\"cameras\": [\n{\n" + body);
    ASSERT_EQ(sameLine.getNumberCameras(), 2u);
    ASSERT_EQ(nextLine.getNumberCameras(), 2u);
    for (unsigned i = 0; i < 2; ++i) {
        EXPECT_EQ(sameLine.getCamera(i).getName(), nextLine.getCamera(i).getName());
        EXPECT_EQ(sameLine.getCamera(i).getFocalLength(), nextLine.getCamera(i).getFocalLength());
    }
    EXPECT_EQ(sameLine.getCamera(0).getName(), "a");
    // Record b must get the default focal length and not keep the 900 of record a.
    EXPECT_NE(sameLine.getCamera(0).getFocalLength(), sameLine.getCamera(1).getFocalLength());
}

TEST(GoogleJumpImporter, DefaultsAndProjectionNames)
{
    struct Case {
        const char* type;
        ProjectionTypeEnum projection;
    };
    // Just the exact lower-case name gives a rectilinear camera. The other spellings and types
    // listed here fall back to fisheye without an error.
    const Case cases[] = {{"perspective", eProjectionRectilinear},
                          {"fisheye", eProjectionFisheye},
                          {"Perspective", eProjectionFisheye},
                          {"perspektive", eProjectionFisheye},
                          {"equirectangular", eProjectionFisheye}};
    TemplateFolder folder;
    for (const Case& c : cases) {
        const CameraRigDefinition rig =
            importRig(folder, rigFile(std::string("\"projection_type\": \"") + c.type + "\"\n}\n"));
        ASSERT_EQ(rig.getNumberCameras(), 1u);
        const CameraDefinition& camera = rig.getCamera(0);
        EXPECT_EQ(camera.getProjection(), c.projection) << c.type;
        EXPECT_EQ(camera.getName(), "camera");
        EXPECT_EQ(camera.getFormatWidth(), 1920.0);
        EXPECT_EQ(camera.getFormatHeight(), 1080.0);
        EXPECT_NEAR(camera.getCentreShift().magnitude(), 0.0, 1e-15); // principal point at 960, 540
        // Exact zeros are expected, so an undistorted camera must not pick up rounding noise from
        // the fit.
        EXPECT_EQ(camera.getDistortion(), vnl_double_3(0.0, 0.0, 0.0));
    }
}

TEST(GoogleJumpImporter, EveryCameraLinkedAndNamesKept)
{
    TemplateFolder folder;
    // The "{" of an object after the records opens one more record.
    const CameraRigDefinition rig =
        importRig(folder, "{\n\"cameras\": [\n{\n\"name\": \"left\"\n},\n{\n\"name\": \"right\"\n}\n"
                          "],\n\"extra\": {\n\"size\": 3\n}\n}\n");
    ASSERT_EQ(rig.getNumberCameras(), 3u);
    EXPECT_EQ(rig.getCamera(0).getName(), "left");
    EXPECT_EQ(rig.getCamera(1).getName(), "right");
    EXPECT_EQ(rig.getCamera(2).getName(), "camera");
    // Each camera links to the other two and not to itself, and the extra record is linked like
    // the named ones.
    const std::vector<CameraRigDefinition::LinkSet> all = {{1, 2}, {0, 2}, {0, 1}};
    EXPECT_EQ(rig.getLinks(), all);
    EXPECT_FLOAT_EQ(rig.getRigDiameter(), 0.3f);
}

TEST(GoogleJumpImporter, AFileWithoutRecordsReadsButBuildsNoCamera)
{
    TemplateFolder folder;
    const std::string texts[] = {"{\n\"rig_name\": \"r\"\n}\n", "{\n\"cameras\": []"};
    for (const std::string& text : texts) {
        // Reading and building are called one by one here: a file with no records is read without
        // complaint, and the failure comes when the cameras are built. The second text even lacks
        // its closing brace and still reads.
        GoogleJumpImporter importer(folder.write("rig.json", text));
        EXPECT_TRUE(importer.readTemplate()) << text;
        EXPECT_FALSE(importer.createCameras()) << text;
    }
}

TEST(GoogleJumpImporter, NegativeImageSizeIsTakenAsWritten)
{
    // Only a size of 0 breaks the camera; a negative one goes through the
    // usual formulas.
    TemplateFolder folder;
    const CameraRigDefinition rig = importRig(folder, rigFile("\"image_size\": [-2000, 1000],\n}\n"));
    ASSERT_EQ(rig.getNumberCameras(), 1u);
    const CameraDefinition& camera = rig.getCamera(0);
    // The width enters as a square, so its sign drops out and the scale stays positive; the sign
    // returns in the format and sensor widths.
    const double s = std::sqrt(36.0 * 36.0 + 24.0 * 24.0) / std::sqrt(2000.0 * 2000.0 + 1000.0 * 1000.0);
    EXPECT_EQ(camera.getFormatWidth(), -2000.0);
    EXPECT_EQ(camera.getFormatHeight(), 1000.0);
    EXPECT_NEAR(camera.getSensorSize()[0], -2000.0 * s, 1e-12);
    EXPECT_NEAR(camera.getSensorSize()[1], 1000.0 * s, 1e-12);
    // The defaults for focal length and principal point, 600 and 960, 540, do not adapt to the
    // image size given.
    EXPECT_NEAR(camera.getFocalLength(), 600.0 * s, 1e-12);
    // Half the width is -1000 here, both in the offset and as the divisor: (960 + 1000) / -1000 =
    // -1.96 across and (500 - 540) / -1000 = 0.04 upwards.
    EXPECT_NEAR(camera.getCentreShift()[0], (960.0 + 1000.0) / -1000.0, 1e-12);
    EXPECT_NEAR(camera.getCentreShift()[1], (500.0 - 540.0) / -1000.0, 1e-12);
}
