/*
 * Writes small OZO metadata texts to a scratch folder, imports them and checks the resulting
 * cameras and messages. The texts keep the order the importer needs, system line, version, then
 * lens lines, because lines ahead of the first two are ignored. The rig checks follow a lens from
 * pixels, degrees and millimetres in the file to a camera whose shift is in half widths and whose
 * position is in metres about the rig's centre. Where a file would hide a step, the lens type is
 * used directly.
 */
#include <CameraSolver/NokiaOZOImporter.h>

#include <gtest/gtest.h>

#include <cmath>

#include "TemplateFiles.h"

using namespace Quennel::Research;

namespace {

// The importer's wording is compared with these character for character, so a change there has to
// be made here as well.
const char* const kSystemText =
    "Unsupported system ID for a Nokia OZO import.\nPlease select a file containting \"system=OZO\"";
const char* const kVersionText =
    "Unsupported version number for a Nokia OZO import. This can cause unexpected results.\n"
    "The supported metadata version is \"version=1\"";

// Lens numbers in the file start at 1 and camera indices at 0, so lens 1 becomes getCamera(0). For
// lens 2 of eightLenses() this gives "lens.2.yaw=90.000000" and "lens.2.position=20.000000,0,0".
std::string lensLines(int lens, double yaw, double x)
{
    const std::string p = "lens." + std::to_string(lens) + ".";
    return p + "yaw=" + std::to_string(yaw) + "\n" + p + "position=" + std::to_string(x) + ",0,0\n";
}

std::string header() { return "system=OZO\nversion=1\n"; }

// The offsets grow from 10 to 80 while the yaw goes once round, so the average position is not
// zero until the rig is centred.
std::string eightLenses()
{
    std::string text = header();
    for (int i = 1; i <= 8; ++i)
        text += lensLines(i, 45.0 * i, 10.0 * i);
    return text;
}

} // namespace

TEST(NokiaOZOImporter, MessagesAreWordForWord)
{
    EXPECT_EQ(NokiaOZOImporter::unsupportedSystemMessage("OZO"), kSystemText);
    // Equal bounds give the singular sentence, different ones the plural with both ends of the
    // range.
    EXPECT_EQ(NokiaOZOImporter::unsupportedVersionMessage(1, 1), kVersionText);
    EXPECT_EQ(NokiaOZOImporter::unsupportedVersionMessage(1, 3),
              "Unsupported version number for a Nokia OZO import. This can cause unexpected results.\n"
              "The supported metadata versions are \"version=1\" to \"version=3\"");
}

// An unsupported system stops the import; an unsupported version lets it go on with a warning.
TEST(NokiaOZOImporter, SystemAndVersionChecks)
{
    struct Case {
        const char* name;
        std::string text;
        bool imported;
        // Shows whether an early line was wrongly accepted: lens.5 or lens.4 would raise the count
        // to 5 or 4, since lower lenses are filled in.
        unsigned cameras;
        std::string messageStart;
    };
    const std::string lens = "lens.1.focal=600,600\n";
    // Version 1.4 passes as version 1. The values -1 and abc are skipped as unusable, so the later
    // version=1 counts, whereas 0 is usable but out of range and gives the warning.
    const Case cases[] = {
        {"blanks around the equals sign", "system = OZO\nversion = 1\n" + lens, true, 1, ""},
        {"lower-case id", "system=ozo\nversion=1\n" + lens, false, 0, kSystemText},
        {"version 1.4", "system=OZO\nversion=1.4\n" + lens, true, 1, ""},
        {"version 2", "system=OZO\nversion=2\n" + lens, true, 1, kVersionText},
        {"version 0", "system=OZO\nversion=0\n" + lens, true, 1, kVersionText},
        {"lines before the system are ignored", "lens.5.focal=1,1\nversion=2\nsystem=OZO\nversion=1\n" + lens, true, 1,
         ""},
        {"lines before the first usable version are ignored",
         "system=OZO\nlens.4.focal=1,1\nversion=-1\nversion=abc\nversion=1\n" + lens, true, 1, ""},
        {"no version", "system=OZO\n" + lens, false, 0, "Import failed. Please select a valid template."},
        {"no lens", "system=OZO\nversion=1\n", false, 0, "Import failed. Please select a valid template."},
    };
    TemplateFolder folder;
    for (const Case& c : cases) {
        NokiaOZOImporter importer(folder.write("ozo.txt", c.text));
        EXPECT_EQ(importer.importTemplate(), c.imported) << c.name;
        EXPECT_EQ(importer.getRigDefinition().getNumberCameras(), c.cameras) << c.name;
        if (c.messageStart.empty()) {
            EXPECT_FALSE(importer.hasErrorMessage()) << c.name << ": " << importer.getErrorMessage();
        } else {
            // A failed import may go on after the reason, so just the start is compared.
            EXPECT_EQ(importer.getErrorMessage().substr(0, c.messageStart.size()), c.messageStart) << c.name;
        }
        if (c.imported && !c.messageStart.empty()) {
            EXPECT_EQ(importer.getErrorMessage(), c.messageStart) << c.name; // the warning alone
        }
    }
}

TEST(NokiaOZOImporter, LensValuesBecomeTheCamera)
{
    TemplateFolder folder;
    NokiaOZOImporter importer(folder.write("ozo.txt", header() + "lens.1.center=1030,1010\n"
                                                                 "lens.1.focal=600,601\n"
                                                                 "lens.1.distortion=0.01,-0.002,0.0003,-0.00001\n"
                                                                 "lens.1.yaw = 10\n"
                                                                 "lens.1.pitch=20\n"
                                                                 "lens.1.roll=30\n"
                                                                 "lens.1.position=10,20,30\n"));
    ASSERT_TRUE(importer.importTemplate()) << importer.getErrorMessage();
    const CameraRigDefinition rig = importer.getRigDefinition();
    ASSERT_EQ(rig.getNumberCameras(), 1u);
    const CameraDefinition& camera = rig.getCamera(0);
    EXPECT_EQ(camera.getName(), "camera1");
    EXPECT_EQ(camera.getProjection(), eProjectionFisheye);
    EXPECT_EQ(camera.getFormatWidth(), 2048.0);
    EXPECT_EQ(camera.getFormatHeight(), 2048.0);
    EXPECT_DOUBLE_EQ(camera.getFocalLength(), 600.0 * 0.0055);
    EXPECT_DOUBLE_EQ(camera.getSensorSize()[0], 2048.0 * 0.0055);
    EXPECT_DOUBLE_EQ(camera.getSensorSize()[1], 2048.0 * 0.0055);
    // Width over focal length is the angle in radians: 2048 / 600 = 3.413, about 195.6 degrees.
    EXPECT_DOUBLE_EQ(camera.getFieldOfView(), 2048.0 / 600.0 * 57.29577951308232);
    // Both over half the width; the vertical one keeps the file's direction.
    EXPECT_DOUBLE_EQ(camera.getCentreShift()[0], 6.0 / 1024.0);
    EXPECT_DOUBLE_EQ(camera.getCentreShift()[1], -14.0 / 1024.0);
    // The order is pitch, yaw, roll, unlike the lines in the file.
    EXPECT_EQ(camera.getRotation(), vnl_double_3(20.0, 10.0, 30.0));
    EXPECT_EQ(camera.getPosition(), vnl_double_3(0.0, 0.0, 0.0)); // the only camera is the centre

    // This lens keeps its default centre and angles, so the equality below also needs them to play
    // no part in the distortion.
    NokiaOZOLensParameters lens;
    lens.setFocal(600.0, 601.0);
    lens.setDistortion(0.01, -0.002, 0.0003, -0.00001);
    const vnl_double_3 k = lens.getRigDistortion();
    // Rules out a pass in which both sides are zero.
    EXPECT_GT(k.inf_norm(), 1e-4);
    EXPECT_EQ(camera.getDistortion(), k);
}

// Without rotation x changes sign and millimetres become metres. A right-angle turn then moves the
// components around: yaw 90 gives x = 0.03 and z = 0.01 and leaves y alone.
TEST(NokiaOZOImporter, CameraPosition)
{
    struct Case {
        double yaw, pitch, roll;
        vnl_double_3 position; // millimetres
        vnl_double_3 expected; // metres
    };
    const Case cases[] = {
        {0, 0, 0, {10, 20, 30}, {-0.01, 0.02, 0.03}},
        {90, 0, 0, {10, 20, 30}, {0.03, 0.02, 0.01}},
        {0, 90, 0, {10, 20, 30}, {-0.01, -0.03, 0.02}},
        {0, 0, 90, {10, 20, 30}, {-0.02, -0.01, 0.03}},
    };
    for (const Case& c : cases) {
        NokiaOZOLensParameters lens;
        lens.setYaw(c.yaw);
        lens.setPitch(c.pitch);
        lens.setRoll(c.roll);
        lens.setPosition(c.position[0], c.position[1], c.position[2]);
        const vnl_double_3 p = lens.getCameraPosition();
        // Near and not equal, because the cosine of 90 degrees is not exactly 0 in double
        // arithmetic.
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(p[i], c.expected[i], 1e-15) << c.yaw << " " << c.pitch << " " << c.roll << " axis " << i;
    }
}

// The highest lens number sets the camera count, so lens.3 alone gives three cameras. The two
// below it get a focal length of 595 pixels, and 2048 / 595 rad is 197.2 degrees.
TEST(NokiaOZOImporter, MissingLensesAreDefaultLenses)
{
    TemplateFolder folder;
    NokiaOZOImporter importer(folder.write("ozo.txt", header() + "lens.3.focal=600,600\n"));
    ASSERT_TRUE(importer.importTemplate()) << importer.getErrorMessage();
    const CameraRigDefinition rig = importer.getRigDefinition();
    ASSERT_EQ(rig.getNumberCameras(), 3u);
    for (unsigned i = 0; i < 2; ++i) {
        const CameraDefinition& camera = rig.getCamera(i);
        EXPECT_DOUBLE_EQ(camera.getFocalLength(), 595.0 * 0.0055);
        EXPECT_DOUBLE_EQ(camera.getSensorSize()[0], 2048.0 * 0.0055);
        EXPECT_DOUBLE_EQ(camera.getSensorSize()[1], 2048.0 * 0.0055);
        EXPECT_NEAR(camera.getFieldOfView(), 197.2, 0.05);
        EXPECT_EQ(camera.getCentreShift(), vnl_double_2(0.0, 0.0));
        EXPECT_EQ(camera.getDistortion(), vnl_double_3(0.0, 0.0, 0.0));
    }
    EXPECT_DOUBLE_EQ(rig.getCamera(2).getFocalLength(), 600.0 * 0.0055);
    // Every row of the neighbour table for these cameras names one from 3
    // to 7, which the file does not have: no links.
    EXPECT_EQ(rig.getLinks(), std::vector<CameraRigDefinition::LinkSet>(3));

    // With seven lenses, only the rows that stay within cameras 0 to 6.
    std::string seven = header();
    for (int i = 1; i <= 7; ++i)
        seven += lensLines(i, 45.0 * i, 10.0 * i);
    NokiaOZOImporter sevenLenses(folder.write("seven.txt", seven));
    ASSERT_TRUE(sevenLenses.importTemplate()) << sevenLenses.getErrorMessage();
    // A row that names a missing camera is dropped whole, not trimmed: row 2 is {1, 3, 5, 7} and
    // there is no camera 7. Links can then be one-sided, as row 1 still names camera 2.
    const std::vector<CameraRigDefinition::LinkSet> rows = {kCameraLinks[0], kCameraLinks[1], {}, {},
                                                            kCameraLinks[4], kCameraLinks[5], {}};
    EXPECT_EQ(sevenLenses.getRigDefinition().getLinks(), rows);
}

TEST(NokiaOZOImporter, RigLinksDiameterAndCrops)
{
    TemplateFolder folder;
    // The ninth lens lies beyond the neighbour table, so its camera gets no links. It also moves
    // the average position, which the centring has to take into account.
    for (int lenses : {8, 9}) {
        std::string text = eightLenses();
        if (lenses == 9)
            text += lensLines(9, 0.0, 5.0);
        NokiaOZOImporter importer(folder.write("ozo.txt", text));
        ASSERT_TRUE(importer.importTemplate()) << importer.getErrorMessage();
        const CameraRigDefinition rig = importer.getRigDefinition();
        ASSERT_EQ(rig.getNumberCameras(), static_cast<unsigned long>(lenses));
        for (unsigned i = 0; i < 8; ++i)
            EXPECT_EQ(rig.getLinks()[i], kCameraLinks[i]) << lenses << " lenses, camera " << i;
        if (lenses == 9) {
            EXPECT_TRUE(rig.getLinks()[8].empty());
        }

        EXPECT_FLOAT_EQ(rig.getRigDiameter(), 0.16f);
        vnl_double_3 sum(0.0, 0.0, 0.0);
        for (unsigned i = 0; i < rig.getNumberCameras(); ++i) {
            EXPECT_EQ(rig.getCamera(i).getName(), "camera" + std::to_string(i + 1));
            const CropDefinition& crop = rig.getCrops()[i];
            EXPECT_EQ(crop.getShape(), eCropElliptical);
            EXPECT_EQ(crop.getSize(), vnl_double_2(0.7, 0.7));
            EXPECT_EQ(crop.getFeather(), 0.4);
            sum += rig.getCamera(i).getPosition();
        }
        EXPECT_LT(sum.inf_norm(), 1e-15) << lenses; // positions average to 0
        // Positions that are all zero would satisfy the sum too, so one camera must lie away from
        // the centre.
        EXPECT_GT(rig.getCamera(0).getPosition().inf_norm(), 1e-3);
    }
    const std::vector<std::set<unsigned long>> table = {{1, 3, 4, 6}, {0, 2, 4, 6}, {1, 3, 5, 7}, {0, 2, 5, 7},
                                                        {0, 1, 5},    {2, 3, 4},    {0, 1, 7},    {2, 3, 6}};
    // Pins the table itself, since the checks above compare with kCameraLinks and would follow a
    // change in it. Links go both ways: row 0 names 4 and row 4 names 0.
    EXPECT_EQ(kCameraLinks, table);
}

// Were fieldofview read, the angle would be 100 degrees instead of the 195.6 that follow from the
// focal length.
TEST(NokiaOZOImporter, UnknownKeysChangeNothing)
{
    TemplateFolder folder;
    const std::string lens = "lens.1.focal=600,600\nlens.1.yaw=12\n";
    NokiaOZOImporter plain(folder.write("a.txt", header() + lens));
    NokiaOZOImporter extra(folder.write("b.txt", header() + lens + "lens.1.fieldofview=100\nlens.1.gain=3\n"));
    ASSERT_TRUE(plain.importTemplate());
    ASSERT_TRUE(extra.importTemplate());
    const CameraDefinition a = plain.getRigDefinition().getCamera(0);
    const CameraDefinition b = extra.getRigDefinition().getCamera(0);
    EXPECT_EQ(a.getFieldOfView(), b.getFieldOfView());
    EXPECT_EQ(a.getFocalLength(), b.getFocalLength());
    EXPECT_EQ(a.getRotation(), b.getRotation());
    EXPECT_EQ(extra.getRigDefinition().getNumberCameras(), 1u);
}
