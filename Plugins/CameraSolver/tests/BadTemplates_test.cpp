/*
 * Checks how the three rig template importers fail on input they cannot use. A table pairs broken
 * texts with the message expected for them; each text is written to a file and handed to the
 * importer of its format, whose import must return false without throwing. The message has to open
 * with a general text, then name the file and the fault, and the importer's rig has to stay
 * without cameras. Smaller tests cover paths that are no readable template, an empty file name,
 * and a failure that follows a version warning.
 */
#include <CameraSolver/GoogleJumpImporter.h>
#include <CameraSolver/NokiaOZOImporter.h>
#include <CameraSolver/PTGuiImporter.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "TemplateFiles.h"

using namespace Quennel::Research;

namespace {

// Compared character for character with the importers' messages, so a change of wording there has
// to be made here as well.
const std::string kGeneric = "Import failed. Please select a valid template.";
const std::string kOZOSystem =
    "Unsupported system ID for a Nokia OZO import.\nPlease select a file containting \"system=OZO\"";

enum Format { ePTGui, eOZO, eJump };

// eJump leaves the switch for the last return, so the function returns an importer on every path.
std::unique_ptr<RigTemplateImporter> makeImporter(Format format, const std::string& file)
{
    switch (format) {
    case ePTGui:
        return std::make_unique<PTGuiImporter>(file);
    case eOZO:
        return std::make_unique<NokiaOZOImporter>(file);
    case eJump:
        break;
    }
    return std::make_unique<GoogleJumpImporter>(file);
}

// The fixed seed gives the same 4096 bytes in each run, so a failure can be repeated. Unsigned
// arithmetic wraps by definition. The byte is taken from bits 16 to 23, as the low bits of such a
// generator repeat quickly; the first one comes out as 220.
std::string garbage()
{
    std::string bytes;
    unsigned state = 12345;
    for (int i = 0; i < 4096; ++i) {
        state = state * 1103515245u + 12345u;
        bytes += static_cast<char>((state >> 16) & 0xff);
    }
    return bytes;
}

// The line has to bring its own line break, or the copies run together into one line.
std::string manyLines(const std::string& line, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += line;
    return text;
}

const std::string kOZOHeader = "system=OZO\nversion=1\n"; // lens lines start at line 3
std::string jumpFile(const std::string& firstCameraLine)
{
    // The first camera's first line is line 5.
    return "{\n\"rig_name\": \"r\",\n\"cameras\": [\n{\n" + firstCameraLine + "\n}\n]\n}\n";
}

struct BadFile {
    const char* name;
    Format format;
    std::string content; // empty: no file is written, see `missing`
    std::string detail;  // the second line after "<file>: "; empty: only the file is checked
    // Rows that stop after the detail get this default. The case of the unsupported OZO system
    // gives its own text.
    std::string text = kGeneric;
};

} // namespace

TEST(BadTemplates, FailWithTheReasonAndTheFileAndKeepNoRig)
{
    const BadFile cases[] = {
        {"ptgui empty", ePTGui, "\n", "holds no image (no \"#-imgfile\" line)"},
        {"ptgui garbage", ePTGui, garbage(), ""},
        {"ptgui cut short", ePTGui, "#-imgfile 4000\no f3 v90\n", "line 1: image height is missing"},
        {"ptgui text for a number", ePTGui, "#-imgfile abc 3000 a.jpg\n", "line 1: image width does not read"},
        {"ptgui zero width", ePTGui, "#-imgfile 0 3000 a.jpg\n", "line 1: image width is 0"},
        {"ptgui zero height", ePTGui, "#-imgfile 4000 0 a.jpg\n", "line 1: image height is 0"},
        {"ptgui zero width letter", ePTGui, "#-imgfile 4000 3000 a.jpg\no f3 v90 w0\n", "line 2: image width is 0"},
        {"ptgui a + b + c = 1", ePTGui, "#-imgfile 4000 3000 a.jpg\no f3 v90 a0.5 b0.25 c0.25\n",
         "line 2: distortion a + b + c is 1, which leaves the lens without a scale"},
        {"ptgui default a + b + c = 1", ePTGui, "o f0 v90 a0.2 b0.3 c0.5\n#-imgfile 4000 3000 a.jpg\n",
         "line 1: distortion a + b + c is 1, which leaves the lens without a scale"},
        {"ptgui no v", ePTGui, "#-imgfile 4000 3000 a.jpg\no f0 y10\n",
         "line 1: image 1: no field of view above 0 (its \"v\" or the default one)"},
        {"ptgui negative v", ePTGui, "#-imgfile 4000 3000 a.jpg\no f0 v-90\n#-imgfile 4000 3000 b.jpg\no f0 v90\n",
         "line 1: image 1: no field of view above 0 (its \"v\" or the default one)"},
        {"ptgui rectilinear v-200", ePTGui, "#-imgfile 4000 3000 a.jpg\no f0 v-200\n",
         "line 1: image 1: no field of view above 0 (its \"v\" or the default one)"},
        {"ptgui default rectilinear v-540", ePTGui, "o f0 v-540\n#-imgfile 4000 3000 a.jpg\no f0 y10\n",
         "line 2: image 1: no field of view above 0 (its \"v\" or the default one)"},
        {"ptgui rectilinear v180", ePTGui, "#-imgfile 4000 3000 a.jpg\no f0 v180\n",
         "line 1: image 1: a rectilinear field of view of 180 degrees is not below 180"},
        {"ptgui rectilinear v450", ePTGui,
         "#-imgfile 4000 3000 a.jpg\no f0 v90\n#-imgfile 4000 3000 b.jpg\no f0 v450\n",
         "line 3: image 2: a rectilinear field of view of 450 degrees is not below 180"},
        {"ptgui default rectilinear v270", ePTGui, "o f0 v270\n#-imgfile 4000 3000 a.jpg\no f3 y10\n",
         "line 2: image 1: a rectilinear field of view of 270 degrees is not below 180"},
        {"ptgui too many images", ePTGui, manyLines("#-imgfile 40 30 a.jpg\n", 1081),
         "line 1081: more than 1080 cameras, the most a rig takes"},
        {"ptgui 1e300", ePTGui, "#-imgfile 1e300 3000 a.jpg\no f3 v90\n", "line 1: image 1: the sensor size is 0"},

        {"ozo empty", eOZO, "\n", "has no \"system=OZO\" line"},
        {"ozo garbage", eOZO, garbage(), "has no \"system=OZO\" line"},
        {"ozo system", eOZO, "# made by hand\nsystem=ozo\n", "line 2: system \"ozo\" is not supported", kOZOSystem},
        {"ozo cut short", eOZO, kOZOHeader + "lens.1.distortion=0.1,0.2\n", "line 3: \"distortion=\" does not read"},
        {"ozo text for a number", eOZO, kOZOHeader + "lens.1.focal=595,595\nlens.1.center=abc,1024\n",
         "line 4: \"center=\" does not read"},
        {"ozo 1e300", eOZO, kOZOHeader + "lens.1e300.focal=595,595\n",
         "line 3: lens number 1e300 is not between 1 and 1080"},
        {"ozo lens 0", eOZO, kOZOHeader + "lens.0.focal=595,595\n", "line 3: lens number 0 is not between 1 and 1080"},
        {"ozo lens 5000", eOZO, kOZOHeader + "lens.1.yaw=3\nlens.5000.focal=595,595\n",
         "line 4: lens number 5000 is not between 1 and 1080"},
        {"ozo focal 0", eOZO, kOZOHeader + "lens.1.focal=595,595\nlens.2.yaw=90\nlens.2.focal=0,0\n",
         "line 5: lens 2: the focal length is 0"},
        {"ozo tiny focal", eOZO, kOZOHeader + "lens.1.focal=1e-320,1\n",
         "line 3: lens 1: the camera's values are out of range"},

        {"jump empty", eJump, "\n", "has no \"cameras\": list"},
        {"jump garbage", eJump, garbage(), "has no \"cameras\": list"},
        {"jump no records", eJump, "{\n\"cameras\": []", "has no camera in its \"cameras\": list"},
        {"jump cut short", eJump, jumpFile("\"image_size\": [2000,"), "line 5: \"image_size\": does not read"},
        {"jump text for a number", eJump, jumpFile("\"focal_length\": abc"), "line 5: \"focal_length\": does not read"},
        {"jump 1e300", eJump, jumpFile("\"image_size\": [1e300, 1080],"), "line 5: camera 1: the sensor size is 0"},
        {"jump too many cameras", eJump, "{\n\"cameras\": [\n" + manyLines("{\"name\": \"c\"},\n", 1081) + "]\n}\n",
         "line 1083: more than 1080 cameras, the most a rig takes"},
        {"jump zero size", eJump, jumpFile("\"image_size\": [0, 1080],"), "line 5: camera 1: image size is 0"},
        {"jump zero height", eJump, jumpFile("\"name\": \"a\",\n\"image_size\": [1920, 0],"),
         "line 6: camera 1: image size is 0"},
    };
    TemplateFolder folder;
    for (const BadFile& c : cases) {
        // The name contains a space, and the message has to repeat the path unchanged.
        const std::string file = folder.write("bad template", c.content);
        std::unique_ptr<RigTemplateImporter> importer = makeImporter(c.format, file);
        // Starts as true, so an import that throws before the assignment fails the next check as
        // well.
        bool imported = true;
        EXPECT_NO_THROW(imported = importer->importTemplate()) << c.name;
        EXPECT_FALSE(imported) << c.name;
        const std::string message = importer->getErrorMessage();
        const std::string firstLines = c.text + "\n" + file + ": ";
        // Cutting the message to the expected length checks the opening even for the case without
        // a detail. A message that is too short gives a shorter string and simply differs.
        EXPECT_EQ(message.substr(0, firstLines.size()), firstLines) << c.name << ": " << message;
        if (!c.detail.empty()) {
            // The whole message is compared here, so nothing may follow the detail.
            EXPECT_EQ(message, firstLines + c.detail) << c.name;
        }
        // A failure half way through a file must not leave the cameras read so far.
        EXPECT_EQ(importer->getRigDefinition().getNumberCameras(), 0u) << c.name;
    }
}

TEST(BadTemplates, MissingFilesAndFoldersAreNamedAsWritten)
{
    TemplateFolder folder;
    struct Case {
        std::string file;
        std::string detail;
    };
    // The percent signs would be altered if the path were ever used as a format string. The last
    // file is one byte over the limit: 64 * 1024 * 1024 = 67108864, plus 1.
    const Case cases[] = {
        {folder.path("no such %s %d file.txt"), "cannot be opened"},
        {folder.path(""), "is a folder, not a file"},
        // Read to its end, it took 33 s and 16.8 GB before failing.
        {"/dev/zero", "is not a regular file (a device, pipe or socket), not a template"},
        {folder.sparse("huge.txt", RigTemplateImporter::kMostTemplateBytes + 1),
         "is 67108865 bytes, more than the 67108864 a template may have"},
    };
    for (const Case& c : cases) {
        // The same text is expected from the three formats, so these checks have to come before
        // anything that depends on the format.
        for (Format format : {ePTGui, eOZO, eJump}) {
            std::unique_ptr<RigTemplateImporter> importer = makeImporter(format, c.file);
            EXPECT_FALSE(importer->importTemplate());
            EXPECT_EQ(importer->getErrorMessage(), kGeneric + "\n" + c.file + ": " + c.detail) << format;
            EXPECT_EQ(importer->getRigDefinition().getNumberCameras(), 0u);
        }
    }
}

// With no name to show, the message has no "file: " part before the reason.
TEST(BadTemplates, AnEmptyFileNameSaysNoFileWasGiven)
{
    for (Format format : {ePTGui, eOZO, eJump}) {
        std::unique_ptr<RigTemplateImporter> importer = makeImporter(format, "");
        EXPECT_FALSE(importer->importTemplate());
        EXPECT_EQ(importer->getErrorMessage(), kGeneric + "\nno template file was given") << format;
        EXPECT_EQ(importer->getRigDefinition().getNumberCameras(), 0u);
    }
}

TEST(BadTemplates, AFailureAfterAVersionWarningLeadsWithTheFailure)
{
    TemplateFolder folder;
    // Two things are wrong here: the version calls for a warning, and without lens lines the
    // import fails.
    const std::string file = folder.write("ozo.txt", "system=OZO\nversion=3\n");
    NokiaOZOImporter importer(file);
    EXPECT_FALSE(importer.importTemplate());
    // The failure comes before the warning. The warning's text is taken from the importer's own
    // function, so this pins its place and not its wording.
    EXPECT_EQ(importer.getErrorMessage(),
              kGeneric + "\n" + file + ": has no lens lines\n" + NokiaOZOImporter::unsupportedVersionMessage(1, 1));
}
