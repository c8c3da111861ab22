/*
 * Checks the text helpers and the import sequence of the shared importer base without any template
 * file. A small subclass replaces the steps that differ between formats, reading and then building
 * cameras, with outcomes set by the test. importTemplate() turns those outcomes into a return
 * value, a message and a rig, and drops the cameras after a failure.
 */
#include <CameraSolver/RigTemplateImporter.h>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Quennel::Research;

namespace {

// Read and build steps with fixed outcomes, to drive the shared parts.
class ScriptedImporter : public RigTemplateImporter {
public:
    // Change these before importTemplate(); the defaults give a successful import without a
    // message.
    bool readOk = true;
    bool createOk = true;
    std::string readMessage;
    bool throwOnRead = false;

    explicit ScriptedImporter(const std::string& name) { setFileName(name); }

protected:
    bool readTemplate() override
    {
        // Thrown before a message is set, so the failure text has to come from the exception.
        if (throwOnRead)
            throw std::runtime_error("out of memory");
        if (!readMessage.empty())
            setErrorMessage(readMessage);
        return readOk;
    }
    bool createCameras() override
    {
        // Stored even when the build is to fail, so that the test of a failed build can show they
        // are cleared.
        cameras.assign(2, CameraDefinition());
        return createOk;
    }
};

// Being const, it can call const helpers alone. Its file name is not opened, as importTemplate()
// is not called on it.
const ScriptedImporter kHelpers("unused");

} // namespace

// Reading stops at the first character that is not part of the number. A failure leaves the value
// alone, which the starting -1 shows.
TEST(ImportHelpers, ReadValue)
{
    struct Case {
        const char* text;
        bool ok;
        double value;
    };
    const Case cases[] = {
        {"", false, -1.0},    {"abc", false, -1.0},   {"  12xyz", true, 12.0},
        {"3.5,7", true, 3.5}, {"-2e3 ", true, -2000}, {"1e400", false, -1.0}, // out of range does not read
    };
    for (const Case& c : cases) {
        double value = -1.0;
        EXPECT_EQ(kHelpers.readValue(c.text, value), c.ok) << '"' << c.text << '"';
        EXPECT_DOUBLE_EQ(value, c.value) << '"' << c.text << '"';
    }
}

// The count says how many entries are needed: too few, or a bad one among them, fail the call, and
// extra ones are ignored.
TEST(ImportHelpers, ReadValues)
{
    std::vector<double> v;
    EXPECT_FALSE(kHelpers.readValues("1,2", v, 3, ","));
    EXPECT_FALSE(kHelpers.readValues("", v, 1, ","));
    EXPECT_FALSE(kHelpers.readValues("1,x,3", v, 3, ","));

    ASSERT_TRUE(kHelpers.readValues("1,2,3,4", v, 2, ","));
    EXPECT_EQ(v, (std::vector<double>{1.0, 2.0}));
    // v still holds two values, so this also shows that old contents are replaced.
    ASSERT_TRUE(kHelpers.readValues("5,6,7", v, 1, ","));
    EXPECT_EQ(v, (std::vector<double>{5.0}));
    ASSERT_TRUE(kHelpers.readValues("0.5, -1 ,2", v, 3, ","));
    EXPECT_EQ(v, (std::vector<double>{0.5, -1.0, 2.0}));
    // Without a separator every entry reads the first number.
    ASSERT_TRUE(kHelpers.readValues("8 9", v, 2, ""));
    EXPECT_EQ(v, (std::vector<double>{8.0, 8.0}));
}

// The value starts after the first key and runs to the next end marker, or to the end of the line
// if the marker is empty. On failure the output keeps its old text.
TEST(ImportHelpers, ExtractValue)
{
    struct Case {
        const char* line;
        const char* key;
        const char* end;
        bool ok;
        const char* value;
    };
    const Case cases[] = {
        {"lens.1.focal=595,596", "focal=", "", true, "595,596"},
        {"focal=1 focal=2", "focal=", "", true, "1 focal=2"}, // first occurrence
        {"lens.1.center=1,2", "focal=", "", false, "unchanged"},
        {"\"size\":[1,2]", "\"size\":[", "]", true, "1,2"},
        {"\"size\":[1,2", "\"size\":[", "]", false, "unchanged"},  // no end marker after the key
        {"]\"size\":[1,2", "\"size\":[", "]", false, "unchanged"}, // only one before it
        {"lens.12.yaw=3", "lens.", ".", true, "12"},
        {"anything", "", "", true, "anything"},
    };
    for (const Case& c : cases) {
        std::string value = "unchanged";
        EXPECT_EQ(kHelpers.extractValue(c.line, value, c.key, c.end), c.ok) << c.line;
        EXPECT_EQ(value, c.value) << c.line;
    }
    std::string value;
    ASSERT_TRUE(kHelpers.extractValue("a yaw=4", value, "yaw="));
    EXPECT_EQ(value, "4");
}

// Compares as far as the shorter text goes, so true can also mean that the line is still
// incomplete. "#-i" and "#-d" differ at the third character.
TEST(ImportHelpers, MatchesPrefix)
{
    EXPECT_TRUE(kHelpers.matchesPrefix("", "#-dummyimage"));
    EXPECT_TRUE(kHelpers.matchesPrefix("#-d", "#-dummyimage"));
    EXPECT_TRUE(kHelpers.matchesPrefix("#-dummyimageX", "#-dummyimage"));
    EXPECT_TRUE(kHelpers.matchesPrefix("#-dummyimage", "#-dummyimage"));
    EXPECT_FALSE(kHelpers.matchesPrefix("#-imgfile", "#-dummyimage"));
}

// The "%s" must come through as it stands, so the name may not serve as a format string.
TEST(ImportTemplate, FailureWithoutReasonGivesTheGenericMessageAndNamesTheFile)
{
    ScriptedImporter importer("rig%s.pts");
    importer.readOk = false;
    EXPECT_FALSE(importer.importTemplate());
    EXPECT_EQ(importer.getErrorMessage(),
              "Import failed. Please select a valid template.\nrig%s.pts: not a usable template");
    EXPECT_EQ(importer.getRigDefinition().getNumberCameras(), 0u);
}

TEST(ImportTemplate, ReadersOwnFailureTextReplacesTheGenericOne)
{
    ScriptedImporter importer("x.txt");
    importer.readOk = false;
    importer.readMessage = "Own reason.";
    EXPECT_FALSE(importer.importTemplate());
    EXPECT_EQ(importer.getErrorMessage(), "Own reason.\nx.txt: not a usable template");
}

TEST(ImportTemplate, FailedBuildKeepsNoCameras)
{
    ScriptedImporter importer("x.txt");
    importer.createOk = false;
    EXPECT_FALSE(importer.importTemplate());
    EXPECT_TRUE(importer.getCameras().empty());
    EXPECT_EQ(importer.getRigDefinition().getNumberCameras(), 0u);
}

TEST(ImportTemplate, SuccessKeepsAMessageSetWhileReading)
{
    ScriptedImporter importer("x.txt");
    importer.readMessage = "Note for the user.";
    EXPECT_TRUE(importer.importTemplate());
    EXPECT_EQ(importer.getErrorMessage(), "Note for the user.");

    ScriptedImporter quiet("y.txt");
    EXPECT_TRUE(quiet.importTemplate());
    EXPECT_FALSE(quiet.hasErrorMessage());
    const CameraRigDefinition rig = quiet.getRigDefinition();
    ASSERT_EQ(rig.getNumberCameras(), 2u);
    // By default the two cameras are linked to each other and not to themselves.
    EXPECT_EQ(rig.getLinks()[0], (CameraRigDefinition::LinkSet{1}));
    EXPECT_EQ(rig.getLinks()[1], (CameraRigDefinition::LinkSet{0}));
    EXPECT_FLOAT_EQ(rig.getRigDiameter(), 0.3f);
}

TEST(ImportTemplate, AnExceptionInsideAReaderBecomesAFailedImport)
{
    ScriptedImporter importer("big.txt");
    importer.throwOnRead = true;
    // Starts as true, so a call that throws and assigns nothing cannot look like a failed import.
    bool imported = true;
    EXPECT_NO_THROW(imported = importer.importTemplate());
    EXPECT_FALSE(imported);
    EXPECT_EQ(importer.getErrorMessage(), "Import failed. Please select a valid template.\nbig.txt: out of memory");
}
