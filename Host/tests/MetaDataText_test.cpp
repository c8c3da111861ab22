/*
 * Parses small metadata texts into a Bundle and checks the stored types, formats a bundle and
 * reads it back, and feeds in broken lines to see the error they raise. applyMetaDataText edits
 * the bundle it is handed, adding or erasing keys, so each test starts from a bundle of its own
 * and inspects it afterwards.
 */
#include "ambrel/MetaDataText.h"

#include <gtest/gtest.h>

using namespace Ambrel;
using namespace Norv::Image::MetaData;

TEST(MetaDataText, InfersTypesUnlessATypeWordFixesThem)
{
    Bundle b;
    applyMetaDataText("# a rig from elsewhere\n"
                      "vr/rig/numberOfCameras = 2\n"
                      "vr/rig/diameter = 0.5\n"
                      "vr/camera0/rotation = 0 90.5 -1e-3\n"
                      "vr/camera0/links = int 1 2\n"
                      "vr/camera0/position = 0 1 2\n"
                      "vr/camera0/name = \"front \\\"left\\\"\"\n"
                      "vr/camera1/name = back right\n"
                      "  vr/camera1/focal = double 12\n"
                      "vr/camera1/outputView = int 3\n"
                      "label = string 42\n",
                      b);
    EXPECT_TRUE(isPropertyInt(b.getData("vr/rig/numberOfCameras")));
    EXPECT_TRUE(isPropertyDouble(b.getData("vr/rig/diameter")));
    EXPECT_EQ(b.getData("vr/camera0/rotation")->doubles(), (std::vector<double>{0, 90.5, -1e-3}));
    EXPECT_EQ(b.getData("vr/camera0/links")->ints(), (std::vector<int>{1, 2}));
    // Three bare whole numbers are read as doubles here, though the single bare 2 above is an int;
    // links carries the word int to be a list of ints.
    EXPECT_EQ(b.getData("vr/camera0/position")->doubles(), (std::vector<double>{0, 1, 2}));
    EXPECT_EQ(b.getString("vr/camera0/name"), "front \"left\"");
    EXPECT_EQ(b.getString("vr/camera1/name"), "back right");
    EXPECT_TRUE(isPropertyDouble(b.getData("vr/camera1/focal")));
    EXPECT_TRUE(isPropertyInt(b.getData("vr/camera1/outputView")));
    EXPECT_TRUE(isPropertyString(b.getData("label")));
}

TEST(MetaDataText, FormattedTextReadsBackToTheSameBundle)
{
    Bundle b;
    b.setData("a/int", 7);
    b.setData("a/double", 1.0);
    b.setData("a/doubles", std::vector<double>{0.1, 1e300, -2});
    // Entries are one line each, so this value survives the round trip only if its line feed,
    // quotes and last backslash are escaped.
    b.setData("a/text", std::string("two\nlines \"q\" \\"));
    // Without quotes or a type word this text would come back as the int 12.
    b.setData("a/number-like", std::string("12"));
    b.setData("a/ints", std::vector<int>{4, 5});
    b.setData("a/whole-doubles", std::vector<double>{4, 5});
    const std::string text = formatMetaData(b);
    // A bare 1 would be inferred as an int, so the type word has to be written for a whole double.
    EXPECT_NE(text.find("a/double = double 1\n"), std::string::npos) << text;
    Bundle back;
    applyMetaDataText(text, back);
    EXPECT_EQ(back, b);
}

TEST(MetaDataText, EraseRemovesAKey)
{
    Bundle b;
    b.setData("keep", 1);
    b.setData("drop", 2);
    // Erasing a key that is not there is no error.
    applyMetaDataText("erase drop\nerase never-there\n", b);
    EXPECT_EQ(b.keys(), std::vector<std::string>{"keep"});
}

TEST(MetaDataText, BadLinesNameTheirLineAndChangeNothing)
{
    struct Case {
        const char* text;
        int line;
    };
    const Case cases[] = {
        {"a = 1\nno equals sign\n", 2}, {"a b = 1\n", 1},        {"a =\n", 1},
        {"\n\nx = int 1.5\n", 3},       {"x = double abc\n", 1}, {"x = \"open\n", 1},
    };
    for (const Case& c : cases) {
        Bundle b;
        b.setData("kept", 1);
        try {
            applyMetaDataText(c.text, b);
            ADD_FAILURE() << c.text;
        } catch (const MetaDataTextError& e) {
            EXPECT_EQ(e.line(), c.line) << c.text;
        }
        // In the first case "a = 1" is good and stands before the bad line, yet it must not reach
        // the bundle either.
        EXPECT_EQ(b.keys(), std::vector<std::string>{"kept"}) << c.text;
    }
}
