// Scripts through `ambrel`: bad scripts, save and load, info, metadata.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <memory>

using namespace AmbrelTest;

// Runs the ambrel command line on small scripts in scratch folders and checks the exit code, the
// printed text and the files left behind. A test writes its script with writeText, calls
// runAmbrel, or runAmbrelAll for a batch, and reads the RunResult. The codes tested are 0 for
// success, even with warnings, 1 for a faulty script or an unknown name, and 2 for a bad command
// line. Messages are matched by fragments, so their wording and column spacing are part of what is
// tested.
TEST(BadScript, EachFaultIsNamedAndNothingIsWritten)
{
    struct Case {
        const char* name;
        std::string script;
        std::vector<std::string> words;
    };
    // This node ends each script and takes T as its input, so a render that ignored the fault
    // would have a file to write.
    const std::string write = R"({"class": "Write", "name": "W", "inputs": ["T"], "knobs": {"file": "out.exr"}})";
    const Case cases[] = {
        {"malformed",
         "{\"nodes\": [\n  {\"class\": \"Constant\" \"name\": \"T\"},\n" + write + "]}",
         {"s.json", "line 2"}},
        {"unknown class",
         R"({"nodes": [{"class": "Blurrr", "name": "T"}, )" + write + "]}",
         {"s.json", "node 'T'", "unknown class 'Blurrr'"}},
        {"bad knob value",
         R"({"nodes": [{"class": "AmbrelTestOp", "name": "T", "knobs": {"count": "many"}}, )" + write + "]}",
         {"s.json", "node 'T'", "knob 'count'", "many"}},
        {"bad menu item",
         R"({"nodes": [{"class": "AmbrelTestOp", "name": "T", "knobs": {"layout": "diagonal"}}, )" + write + "]}",
         {"node 'T'", "knob 'layout'"}},
        {"bad metadata text",
         R"({"nodes": [{"class": "ModifyMetaData", "name": "T", "knobs": {"metadata": "a = 1\nnonsense"}}, )" + write +
             "]}",
         {"node 'T'", "knob 'metadata'", "line 2"}},
        {"unknown input",
         R"({"nodes": [{"class": "Constant", "name": "C"}, )" + write + "]}",
         {"node 'W'", "input 'T'"}},
        {"too many inputs",
         R"({"nodes": [{"class": "Constant", "name": "T", "inputs": ["W"]}, )" + write + "]}",
         {"node 'T'", "takes 0 inputs"}},
        {"loop",
         R"({"nodes": [{"class": "ModifyMetaData", "name": "T", "inputs": ["W"]}, )" + write + "]}",
         {"node 'W'", "would make a loop"}},
    };
    // One folder per case keeps the runs apart, and the folders live until the checks below have
    // listed them.
    std::vector<std::unique_ptr<ScratchDir>> dirs;
    std::vector<std::vector<std::string>> runs;
    for (const Case& c : cases) {
        dirs.push_back(std::make_unique<ScratchDir>());
        writeText(dirs.back()->file("s.json"), c.script);
        runs.push_back({"render", dirs.back()->file("s.json"), "-q"});
    }
    // Results are matched to cases by position, so runs must be filled in the same order as the
    // cases.
    const std::vector<RunResult> results = runAmbrelAll(runs);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const RunResult& r = results[i];
        EXPECT_EQ(r.exitCode, 1);
        // Every fragment must appear, in any order, so the message has to name the place as well
        // as the fault.
        for (const std::string& w : cases[i].words)
            EXPECT_NE(r.err.find(w), std::string::npos) << w << " in " << r.err;
        // The script must be the folder's sole entry, which also rules out a partly written file.
        EXPECT_EQ(dirs[i]->list(), std::vector<std::string>{"s.json"});
    }
}

// A misspelt knob does not stop the load. Its text passes through unread, so saving a script does
// not lose what this program does not know.
TEST(BadScript, UnknownKnobIsAWarningAndSavedBack)
{
    ScratchDir dir;
    writeText(dir.file("s.json"), R"({"nodes": [{"class": "Constant", "name": "C", "knobs": {"colour": "{1 2}"}}]})");
    const RunResult r = runAmbrel({"save", dir.file("s.json"), "-o", dir.file("t.json")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("warning"), std::string::npos);
    EXPECT_NE(r.err.find("knob 'colour'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("kept and saved back"), std::string::npos) << r.err;
    EXPECT_NE(readText(dir.file("t.json")).find("\"colour\": \"{1 2}\""), std::string::npos);
}

TEST(SaveCommand, KnobValuesSurviveSaveAndLoad)
{
    ScratchDir dir;
    // The knobs mix forms on purpose: count is a bare number and comes back as the text "7", while
    // the curve and the list of numbers are already text.
    writeText(dir.file("s.json"), R"({"views": ["left", "right"], "first_frame": 2, "last_frame": 9, "nodes": [
    {"class": "AmbrelTestOpAlias", "name": "T",
     "knobs": {"gain": "{curve 1 0.5 10 2}", "offset": "{0.25 0.5 1}", "count": 7, "fail": "true",
               "label": "two words", "layout": "packed"}},
    {"class": "ModifyMetaData", "name": "M", "inputs": ["T"], "knobs": {"metadata": "vr/rig/diameter = double 2"}},
    {"class": "Write", "name": "W", "inputs": ["M"], "knobs": {"file": "o.####.exr", "channels": "all"}}]})");
    ASSERT_EQ(runAmbrel({"save", dir.file("s.json"), "-o", dir.file("a.json")}).exitCode, 0);
    ASSERT_EQ(runAmbrel({"save", dir.file("a.json"), "-o", dir.file("b.json")}).exitCode, 0);
    const std::string a = readText(dir.file("a.json")), b = readText(dir.file("b.json"));
    // The first save may change the layout and the form of values, so the input is not compared.
    // Saving the saved file again must change nothing.
    EXPECT_EQ(a, b);
    // Equal files alone would not show a value dropped by the first save, since both would lack
    // it, so the values are looked for as well.
    for (const char* text : {"\"count\": \"7\"", "\"label\": \"two words\"", "\"layout\": \"packed\"", "curve",
                             "\"fail\": \"true\"", "vr/rig/diameter = double 2", "\"channels\": \"all\"",
                             "\"inputs\": [\n        \"M\"", "\"first_frame\": 2", "\"right\""})
        EXPECT_NE(a.find(text), std::string::npos) << text << " in\n" << a;
}

TEST(InfoCommand, ListsTheTestOperatorWithKnobsAndDefaults)
{
    const RunResult r = runAmbrel({"info", "AmbrelTestOp"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Sep  7 2016 for 9.0v6"), std::string::npos) << r.out;
    // The columns are name, type and default, matched with their padding. A wider column would
    // break these lines.
    for (const char* line :
         {"gain     float   1", "count    int     3", "fail     bool    false", "layout   menu    planar"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
}

TEST(InfoCommand, BothNamesCreateTheSameOperator)
{
    const RunResult all = runAmbrel({"info"});
    ASSERT_EQ(all.exitCode, 0) << all.err;
    // The added newline lets the first listed name be found at a line start like the others.
    const std::string out = "\n" + all.out;
    EXPECT_NE(out.find("\nAmbrelTestOp  ["), std::string::npos) << out;
    EXPECT_NE(out.find("\nAmbrelTestOpAlias (creates AmbrelTestOp)"), std::string::npos) << out;
    for (const char* builtin : {"\nRead", "\nWrite", "\nConstant", "\nBlack", "\nModifyMetaData", "\nJoinViews"})
        EXPECT_NE(out.find(builtin), std::string::npos) << builtin;
    // Asking for an unknown class is a failed request, code 1, and not a usage error, code 2.
    EXPECT_EQ(runAmbrel({"info", "NoSuchThing"}).exitCode, 1);
}

// Types are worked out from the text: 2 is an int, three numbers become doubles and a quoted word
// a string. The gain curve runs from 1 at frame 1 to 3 at frame 3, so -F 2 must print 2.
TEST(MetadataCommand, MetadataSetUpstreamIsReadDownstream)
{
    ScratchDir dir;
    writeText(dir.file("s.json"), R"({"nodes": [
    {"class": "Constant", "name": "C"},
    {"class": "ModifyMetaData", "name": "Rig", "inputs": ["C"],
     "knobs": {"metadata": "vr/rig/numberOfCameras = 2\nvr/camera0/rotation = 0 90 0\nvr/camera0/name = \"front\""}},
    {"class": "AmbrelTestOp", "name": "T", "inputs": ["Rig"], "knobs": {"gain": "{curve 1 1 3 3}"}}]})");
    const RunResult r = runAmbrel({"metadata", dir.file("s.json"), "-n", "T", "-F", "2"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const char* line : {"vr/rig/numberOfCameras = int 2\n", "vr/camera0/rotation = double 0 90 0\n",
                             "vr/camera0/name = string \"front\"\n", "test/gain = double 2\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
    // The operator's created channel has a number of 20 or more.
    const size_t at = r.out.find("test/maskChannel = int ");
    ASSERT_NE(at, std::string::npos) << r.out;
    // The searched text is 23 characters long, so the number starts there, and stoi stops at the
    // first character that is not a digit.
    EXPECT_GE(std::stoi(r.out.substr(at + 23)), 20);
}

TEST(MetadataCommand, ViewAndFrameChooseWhatIsRead)
{
    ScratchDir dir;
    writeFixture(dir.file("v.0004.exr"), patternPixels(2, 2, {"R", "G", "B"}), {"left", "right"});
    // The pattern's %04d turns frame 4 into 0004, the name the fixture was written under, so
    // another frame would find no file here.
    writeText(dir.file("s.json"), R"({"views": ["left", "right"], "nodes": [
    {"class": "Read", "name": "R", "knobs": {"file": ")" +
                                      dir.file("v.%04d.exr") + R"("}}]})");
    const RunResult r = runAmbrel({"metadata", dir.file("s.json"), "-n", "R", "-F", "4", "--view", "right"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("input/view = string \"right\"\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("input/frame = int 4\n"), std::string::npos) << r.out;
    // A view that the script does not list and a node that does not exist both fail with code 1.
    EXPECT_EQ(runAmbrel({"metadata", dir.file("s.json"), "-n", "R", "-F", "4", "--view", "centre"}).exitCode, 1);
    EXPECT_EQ(runAmbrel({"metadata", dir.file("s.json"), "-n", "Q"}).exitCode, 1);
}

// What the command prints must be valid input for the metadata knob, type words and quoted quotes
// included, and must print the same again.
TEST(MetadataCommand, PrintedMetadataPastesIntoModifyMetaData)
{
    ScratchDir dir;
    writeText(dir.file("a.json"), R"({"nodes": [{"class": "ModifyMetaData", "name": "M",
    "knobs": {"metadata": "k/i = 3\nk/d = 0.1\nk/s = \"a \\\"b\\\"\""}}]})");
    const RunResult a = runAmbrel({"metadata", dir.file("a.json"), "-n", "M"});
    ASSERT_EQ(a.exitCode, 0) << a.err;
    // The output goes inside a JSON string, so a newline becomes the two characters \n, and quotes
    // and backslashes gain a backslash. Without this the second script would not parse.
    std::string escaped;
    for (char c : a.out)
        escaped += c == '\n' ? std::string("\\n") : c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    writeText(dir.file("b.json"),
              R"({"nodes": [{"class": "ModifyMetaData", "name": "M", "knobs": {"metadata": ")" + escaped + "\"}}]}");
    const RunResult b = runAmbrel({"metadata", dir.file("b.json"), "-n", "M"});
    ASSERT_EQ(b.exitCode, 0) << b.err;
    EXPECT_EQ(b.out, a.out);
}

TEST(Usage, BadCommandLinesExitWithTwo)
{
    // render is given no script.
    const RunResult r = runAmbrel({"render"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("usage:"), std::string::npos);
}

TEST(InfoCommand, BlackIsShownAsBuiltInWithADescription)
{
    const RunResult r = runAmbrel({"info", "Black"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The match is tied to the start of the output, so nothing may be printed ahead of the name.
    EXPECT_EQ(r.out.rfind("Black  [ambrel built-in]\n  Zero everywhere", 0), 0u) << r.out;
}

TEST(PluginPath, MissingFolderIsAWarningNamingIt)
{
    ScratchDir dir;
    const std::string missing = dir.file("no-such-plugins");
    AmbrelSetup setup;
    // The missing folder comes first in the colon-separated path. Finding AmbrelTestOp then shows
    // that the search goes on to the next folder after the warning.
    setup.pluginPath = missing + ":" + AMBREL_TEST_PLUGIN_DIR;
    const RunResult r = runAmbrel({"info", "AmbrelTestOp"}, setup);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("warning: plug-in folder " + missing + " does not exist"), std::string::npos) << r.err;
}
