// The Write node's EXR compression: each choice lands in the file, unknown ones are
// refused before anything is written, and scripts from before the knob keep zip.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>

#include <filesystem>

using namespace AmbrelTest;

namespace {

// A Read of `in` written to `out`; `knob` is an extra knob entry of the Write or "".
std::string copyScript(const std::string& in, const std::string& out, const std::string& knob)
{
    // `knob` follows the closing quote of "all", so it has to bring its own leading comma and
    // quotes. The Write asks for all channels because the tests compare whole pixel arrays, alpha
    // included where the source has it.
    return R"({"first_frame": 1, "last_frame": 1, "nodes": [{"class": "Read", "name": "In", "knobs": {"file": ")" + in +
           R"("}}, {"class": "Write", "name": "Out", "inputs": ["In"], "knobs": {"file": ")" + out +
           R"(", "channels": "all")" + knob + "}}]}";
}

std::string fileCompression(const std::string& path)
{
    // A file that cannot be opened and a file without the attribute both give an empty string, so
    // a missing output shows up as a failed comparison and not as a crash.
    auto in = OIIO::ImageInput::open(path);
    return in ? in->spec().get_string_attribute("compression") : "";
}

} // namespace

TEST(WriteCompression, EachChoiceIsTheFilesCompressionAndLosslessOnesKeepThePixels)
{
    ScratchDir dir;
    // 21 rows are no multiple of 16, so zip with 16 lines has to deal with one full block and a
    // rest of 5 rows.
    const Pixels source = patternPixels(37, 21, {"R", "G", "B", "A"});
    writeFixture(dir.file("in.exr"), source);
    struct Case {
        const char* item;
        const char* stored;
        bool lossless;
    };
    // `item` is the text of the knob, `stored` the name read back from the file, which also serves
    // as the output's file name. pxr24, b44, dwaa and dwab may change float values, so their
    // pixels are not compared.
    const Case cases[] = {{"none", "none", true},          {"rle", "rle", true},    {"zip (scanline)", "zips", true},
                          {"zip (16 lines)", "zip", true}, {"piz", "piz", true},    {"pxr24", "pxr24", false},
                          {"b44", "b44", false},           {"dwaa", "dwaa", false}, {"dwab", "dwab", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        const std::string out = dir.file(std::string(c.stored) + ".exr");
        writeText(dir.file("s.json"),
                  copyScript(dir.file("in.exr"), out, std::string(R"(, "compression": ")") + c.item + "\""));
        const RunResult r = runAmbrel({"render", dir.file("s.json")});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // Only as many characters as the expected name has are compared, so a reported name with
        // something appended still matches. Taking a part from position 0 is valid for an empty
        // string too.
        EXPECT_EQ(fileCompression(out).substr(0, std::string(c.stored).size()), c.stored);
        const Pixels back = readFixture(out);
        // The number of values must agree for the lossy choices as well. Only the comparison of
        // the values themselves is limited to the lossless ones.
        ASSERT_EQ(back.values.size(), source.values.size());
        if (c.lossless) {
            EXPECT_EQ(back.values, source.values);
        }
    }
}

TEST(WriteCompression, AnUnknownCompressionIsRefusedNamingNodeAndKnobAndWritesNothing)
{
    ScratchDir dir;
    writeFixture(dir.file("in.exr"), patternPixels(8, 4, {"R", "G", "B"}));
    // The source is valid, so the compression text is the only thing in this script that can make
    // the render fail.
    writeText(dir.file("s.json"), copyScript(dir.file("in.exr"), dir.file("out.exr"), R"(, "compression": "lzma")"));
    const RunResult r = runAmbrel({"render", dir.file("s.json")});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("'Out'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("'compression'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("lzma"), std::string::npos) << r.err;
    // Neither out.exr nor a temporary file may be left, which shows that the refusal comes before
    // any output stays on disk.
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"in.exr", "s.json"}));
}

TEST(WriteCompression, AScriptWithoutTheKnobWritesZipOf16LinesAndSavesBackLoadable)
{
    ScratchDir dir;
    writeFixture(dir.file("in.exr"), patternPixels(8, 4, {"R", "G", "B"}));
    writeText(dir.file("old.json"), copyScript(dir.file("in.exr"), dir.file("out.exr"), ""));
    RunResult r = runAmbrel({"render", dir.file("old.json")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // This compares the whole name, so "zips", the scanline variant, would fail here.
    EXPECT_EQ(fileCompression(dir.file("out.exr")), "zip");
    // Rendering the saved copy checks that whatever the save writes for the compression is
    // accepted when it is read again. That render writes over the out.exr of the first.
    r = runAmbrel({"save", dir.file("old.json"), "-o", dir.file("new.json")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = runAmbrel({"render", dir.file("new.json")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST(WriteCompression, TiffAndPngTakeTheChoicesTheirFormatOffersAndKeepThePixels)
{
    ScratchDir dir;
    const Pixels source = patternPixels(64, 48, {"R", "G", "B"}, true);
    writeFixture(dir.file("in.exr"), source);
    struct Case {
        const char* file;
        const char* item;
        const char* stored; // "" where the format does not name it
    };
    // In a TIFF both zip items are reported as plain "zip", so the two rows expect the same name.
    // lzw and packbits are choices of TIFF, and EXR refuses lzw in the next test.
    const Case cases[] = {{"none.tif", "none", "none"},
                          {"zip.tif", "zip (16 lines)", "zip"},
                          {"zips.tif", "zip (scanline)", "zip"},
                          {"lzw.tif", "lzw", "lzw"},
                          {"packbits.tif", "packbits", "packbits"},
                          {"none.png", "none", ""},
                          {"zip.png", "zip (16 lines)", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string out = dir.file(c.file);
        writeText(dir.file("s.json"),
                  copyScript(dir.file("in.exr"), out, std::string(R"(, "compression": ")") + c.item + "\""));
        const RunResult r = runAmbrel({"render", dir.file("s.json")});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        if (*c.stored) {
            EXPECT_EQ(fileCompression(out), c.stored);
        }
        const Pixels back = readFixture(out);
        ASSERT_EQ(back.values.size(), source.values.size());
        // 8-bit files hold the pattern's levels: equal to well within one level.
        for (size_t i = 0; i < back.values.size(); ++i)
            ASSERT_NEAR(back.values[i], source.values[i], 1e-6) << i;
    }
    // PNG is always deflated: "none" is the level that stores the rows as they are.
    EXPECT_GT(std::filesystem::file_size(dir.file("none.png")), 64u * 48u * 3u);
    // 64 x 48 pixels with three one-byte samples make 9216 bytes, which the stored file must
    // exceed. For the deflated one no fixed size is expected, only that it is smaller than the
    // stored one.
    EXPECT_LT(std::filesystem::file_size(dir.file("zip.png")), std::filesystem::file_size(dir.file("none.png")));
}

TEST(WriteCompression, AChoiceTheFormatDoesNotOfferIsRefusedNamingNodeKnobAndWhatItOffers)
{
    ScratchDir dir;
    writeFixture(dir.file("in.exr"), patternPixels(8, 4, {"R", "G", "B"}));
    struct Case {
        const char* file;
        const char* item;
        const char* offered;
    };
    // Each item is accepted for another format: piz and dwaa for EXR, lzw for TIFF. The refusal
    // therefore has to depend on the output file. Where `offered` ends in a closing bracket it
    // also pins the end of the list, so nothing more may follow dwab, for example.
    const Case cases[] = {{"out.tif", "piz", "lzw, packbits"},
                          {"out.png", "dwaa", "none, zip (scanline), zip (16 lines))"},
                          {"out.exr", "lzw", "dwab)"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        writeText(dir.file("s.json"), copyScript(dir.file("in.exr"), dir.file(c.file),
                                                 std::string(R"(, "compression": ")") + c.item + "\""));
        const RunResult r = runAmbrel({"render", dir.file("s.json")});
        EXPECT_NE(r.exitCode, 0);
        EXPECT_NE(r.err.find("'Out'"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("'compression'"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(std::string(c.item) + " is not"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.offered), std::string::npos) << r.err;
        // The same folder serves all three rounds, so a file left by one refusal would also fail
        // the rounds after it.
        EXPECT_EQ(dir.list(), (std::vector<std::string>{"in.exr", "s.json"}));
    }
}
