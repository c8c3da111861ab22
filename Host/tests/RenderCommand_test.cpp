// `ambrel render` end to end: scripts in, files out.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <iterator>
#include <memory>
#include <thread>

using namespace AmbrelTest;

namespace {

// Builds a script that reads one file and writes another. The extra text follows the file knob
// directly, so it has to begin with a comma. Paths go in without escaping, so they must hold no
// quotes or backslashes. The result starts with the opening brace, on which callers rely when they
// add settings of the script itself.
std::string readWriteScript(const std::string& in, const std::string& out, const std::string& extra = "")
{
    return R"({"nodes": [
    {"class": "Read", "name": "Read1", "knobs": {"file": ")" +
           in + R"("}},
    {"class": "Write", "name": "Write1", "inputs": ["Read1"], "knobs": {"file": ")" +
           out + "\"" + extra + R"(}}
  ]})";
}

} // namespace

TEST(RenderCommand, ExrThroughReadAndWriteKeepsEveryPixel)
{
    ScratchDir dir;
    const Pixels p = patternPixels(7, 5, {"R", "G", "B", "A"});
    writeFixture(dir.file("in.exr"), p);
    writeText(dir.file("s.json"), readWriteScript(dir.file("in.exr"), dir.file("out.exr")));
    const RunResult r = runAmbrel({"render", dir.file("s.json"), "-q"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Pixels out = readFixture(dir.file("out.exr"));
    EXPECT_EQ(out.channels, p.channels);
    // Compared without a tolerance, so a gain, a colour conversion or a rounding anywhere between
    // Read and Write would fail here.
    EXPECT_EQ(out.values, p.values);
}

TEST(RenderCommand, PngRoundTripIsExact)
{
    ScratchDir dir;
    const Pixels p = patternPixels(6, 4, {"R", "G", "B", "A"}, true);
    writeFixture(dir.file("in.png"), p, {}, true);
    writeText(dir.file("s.json"), readWriteScript(dir.file("in.png"), dir.file("out.png")));
    const RunResult r = runAmbrel({"render", dir.file("s.json"), "-q"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The input is read back from its file instead of using p, because storing it as PNG already
    // rounds the values; both sides then carry the same rounding.
    EXPECT_EQ(readFixture(dir.file("out.png")).values, readFixture(dir.file("in.png")).values);
}

TEST(RenderCommand, SixteenBitPngAndHalfExrKeepTheirSampleType)
{
    for (const auto& [file, type] : {std::pair<const char*, const char*>{"in.png", "uint16"}, {"in.exr", "half"}}) {
        SCOPED_TRACE(file);
        ScratchDir dir;
        Pixels p = patternPixels(5, 3, {"R", "G", "B"});
        // The 5 x 3 x 3 = 45 values run from 0 to 44/96, about 0.46, and so stay within the 0 to 1
        // that an integer PNG can hold.
        for (size_t i = 0; i < p.values.size(); ++i)
            p.values[i] = float(i % 97) / 96.0f;
        writeFixtureAs(dir.file(file), p, type);
        // Skipping two characters drops "in" and keeps the ending, so in.png becomes out.png.
        const std::string out = dir.file(std::string("out") + (file + 2));
        writeText(dir.file("s.json"), readWriteScript(dir.file(file), out));
        const RunResult r = runAmbrel({"render", dir.file("s.json"), "-q"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // Equal values alone would not reveal a file widened to a larger sample type, since such a
        // type holds the same numbers.
        EXPECT_EQ(fixtureType(out), type);
        EXPECT_EQ(readFixture(out).values, readFixture(dir.file(file)).values);
    }
}

TEST(RenderCommand, MultiViewExrKeepsItsViews)
{
    ScratchDir dir;
    const Pixels p = patternPixels(4, 3, {"R", "G", "B"});
    writeFixture(dir.file("in.exr"), p, {"left", "right"});
    std::string script = readWriteScript(dir.file("in.exr"), dir.file("out.exr"), R"(, "channels": "rgb")");
    // Position 1 is just behind the opening brace, so the views become a setting of the script and
    // not of a node.
    script.insert(1, R"("views": ["left", "right"], )");
    writeText(dir.file("s.json"), script);
    const RunResult r = runAmbrel({"render", dir.file("s.json"), "-q"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(fixtureViews(dir.file("out.exr")), (std::vector<std::string>{"left", "right"}));
    // The last argument picks the view by its place in the file, so each eye is compared with its
    // own source.
    EXPECT_EQ(readFixture(dir.file("out.exr"), 0).values, readFixture(dir.file("in.exr"), 0).values);
    EXPECT_EQ(readFixture(dir.file("out.exr"), 1).values, readFixture(dir.file("in.exr"), 1).values);
}

TEST(RenderCommand, FrameRangeOfASequenceWritesEveryFrame)
{
    ScratchDir dir;
    for (int f = 1; f <= 3; ++f) {
        Pixels p = patternPixels(3, 2, {"R", "G", "B", "A"});
        // Adding the frame number sets the frames apart; a frame written under another one's
        // number would fail the comparison below.
        for (float& v : p.values)
            v += float(f);
        writeFixture(dir.file("in." + std::string("000") + std::to_string(f) + ".exr"), p);
    }
    // Both spellings of the frame number pad to four digits: frame 2 is read from in.0002.exr and
    // written to out.0002.exr.
    writeText(dir.file("s.json"), readWriteScript(dir.file("in.%04d.exr"), dir.file("out.####.exr")));
    // There is no -q here, because the progress output is checked at the end.
    const RunResult r = runAmbrel({"render", dir.file("s.json"), "-F", "1-3"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (int f = 1; f <= 3; ++f) {
        const std::string name = "000" + std::to_string(f) + ".exr";
        EXPECT_EQ(readFixture(dir.file("out." + name)).values, readFixture(dir.file("in." + name)).values) << name;
    }
    // Not on a terminal: one progress line per finished frame.
    EXPECT_NE(r.err.find("[100%] Write1 3/3: frame 3"), std::string::npos) << r.err;
}

TEST(RenderCommand, OutputOptionWritesANamedNode)
{
    ScratchDir dir;
    // The script has no Write node at all; -n and -o together supply what is to be written and
    // where.
    writeText(dir.file("s.json"), R"({"nodes": [
    {"class": "Constant", "name": "C", "knobs": {"color": "{0.25 0.5 0.75}", "alpha": "1", "format": "4 2 1"}}]})");
    const RunResult r = runAmbrel({"render", dir.file("s.json"), "-n", "C", "-o", dir.file("c.exr"), "-q"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Pixels out = readFixture(dir.file("c.exr"));
    EXPECT_EQ(out.width, 4);
    EXPECT_EQ(out.height, 2);
    // 4 x 2 pixels with 4 channels each make 32 values.
    ASSERT_EQ(out.values.size(), 32u);
    // Values are stored pixel by pixel, so the first four are red, green, blue and alpha of one
    // pixel.
    EXPECT_EQ((std::vector<float>(out.values.begin(), out.values.begin() + 4)),
              (std::vector<float>{0.25f, 0.5f, 0.75f, 1.0f}));
}

TEST(RenderCommand, OperatorErrorFailsTheRenderWithItsTextVerbatim)
{
    ScratchDir dir;
    // The message is full of percent signs on purpose: used as a printf format anywhere on its
    // way, it would be changed or read arguments that do not exist.
    writeText(dir.file("s.json"), R"({"nodes": [
    {"class": "AmbrelTestOp", "name": "T", "knobs": {"fail": "true", "message": "disk 100% full %s %d"}},
    {"class": "Write", "name": "W", "inputs": ["T"], "knobs": {"file": ")" +
                                      dir.file("out.exr") + R"("}}]})");
    const RunResult r = runAmbrel({"render", dir.file("s.json"), "-q"});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("T: disk 100% full %s %d"), std::string::npos) << r.err;
    // The script is alone in the folder, so the failed render left neither an output nor a
    // temporary file there.
    EXPECT_EQ(dir.list(), std::vector<std::string>{"s.json"});
}

TEST(RenderCommand, PlanesComeInTheLayoutTheOperatorPrefers)
{
    for (const char* layout : {"packed", "planar"}) {
        SCOPED_TRACE(layout);
        ScratchDir dir;
        writeText(dir.file("s.json"), R"({"nodes": [
      {"class": "AmbrelTestOp", "name": "T", "knobs": {"layout": ")" +
                                          std::string(layout) + R"(", "offset": "{0.5 0 0}"}},
      {"class": "Write", "name": "W", "inputs": ["T"], "knobs": {"file": ")" +
                                          dir.file("out.exr") + R"("}}]})");
        const RunResult r = runAmbrel({"render", dir.file("s.json"), "-q", "-j", "4"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const Pixels out = readFixture(dir.file("out.exr"));
        ASSERT_EQ(out.channels, (std::vector<std::string>{"R", "G", "B", "A"}));
        // Red is the offset of 0.5 on top of 0, which shows that the operator's own result was
        // written.
        EXPECT_EQ(out.values[0], 0.5f);
        // The operator's alpha tells the layouts apart: 1 for packed, 2 for planar. A plane handed
        // over in the wrong layout would show here.
        EXPECT_EQ(out.values[3], std::string(layout) == "packed" ? 1.0f : 2.0f);
    }
}

TEST(RenderCommand, StripesAndWholePlanesGiveTheSamePicture)
{
    ScratchDir dir;
    const Pixels p = patternPixels(5, 70, {"R", "G", "B"});
    writeFixture(dir.file("in.exr"), p);
    std::vector<float> results[2];
    // Both rounds use the same script and output names, so each result is copied out before the
    // next round overwrites the file.
    for (int stripes = 0; stripes < 2; ++stripes) {
        writeText(dir.file("s.json"), R"({"nodes": [
      {"class": "Read", "name": "R", "knobs": {"file": ")" +
                                          dir.file("in.exr") + R"("}},
      {"class": "AmbrelTestOp", "name": "T", "inputs": ["R"], "knobs": {"gain": 2, "stripes": )" +
                                          std::string(stripes ? "true" : "false") + R"(}},
      {"class": "Write", "name": "W", "inputs": ["T"], "knobs": {"file": ")" +
                                          dir.file("out.exr") + R"(", "channels": "rgb"}}]})");
        const RunResult r = runAmbrel({"render", dir.file("s.json"), "-q", "-j", "8"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        results[stripes] = readFixture(dir.file("out.exr")).values;
    }
    ASSERT_EQ(results[0].size(), p.values.size());
    // Doubling a float is exact, so the gain needs no tolerance.
    for (size_t i = 0; i < p.values.size(); ++i)
        EXPECT_EQ(results[0][i], 2.0f * p.values[i]) << i;
    // The first round is checked against the input and the second against the first, so both are
    // tied to the true values and not just to each other.
    EXPECT_EQ(results[1], results[0]);
}

TEST(RenderCommand, AnimatedKnobIsInterpolatedBetweenKeys)
{
    ScratchDir dir;
    // The curve has the value 10 at frame 1 and 20 at frame 5. No -F is given, so the frames come
    // from the script's own first and last frame.
    writeText(dir.file("s.json"), R"({"first_frame": 1, "last_frame": 5, "nodes": [
    {"class": "AmbrelTestOp", "name": "T", "knobs": {"offset": "{{curve 1 10 5 20} 0 0}"}},
    {"class": "Write", "name": "W", "inputs": ["T"], "knobs": {"file": ")" +
                                      dir.file("o.#.exr") + R"("}}]})");
    const RunResult r = runAmbrel({"render", dir.file("s.json"), "-q"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The rise of 10 over 4 frames is 2.5 a frame: frame 2 has 10 + 2.5 = 12.5 and frame 4 has
    // 17.5, all exact in a float.
    const float expected[] = {10.0f, 12.5f, 15.0f, 17.5f, 20.0f};
    for (int f = 1; f <= 5; ++f)
        EXPECT_EQ(readFixture(dir.file("o." + std::to_string(f) + ".exr")).values[0], expected[f - 1]);
}

TEST(RenderCommand, CreatedChannelsAreWrittenWithTheirNames)
{
    ScratchDir dir;
    writeText(dir.file("s.json"), R"({"nodes": [
    {"class": "AmbrelTestOp", "name": "T"},
    {"class": "Write", "name": "W", "inputs": ["T"], "knobs": {"file": ")" +
                                      dir.file("out.exr") + R"(", "channels": "all"}}]})");
    const RunResult r = runAmbrel({"render", dir.file("s.json"), "-q"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Pixels out = readFixture(dir.file("out.exr"));
    // The colour channels get their one-letter names, while a channel of another layer keeps its
    // layer in front.
    EXPECT_EQ(out.channels, (std::vector<std::string>{"R", "G", "B", "A", "test.mask"}));
    // The fifth value of the first pixel belongs to the fifth channel, test.mask.
    EXPECT_EQ(out.values[4], 0.5f);
}

// A node that is not a Write has no channel choice: -o writes every channel
// it makes that the format holds, not only rgba.
TEST(RenderCommand, OutputOptionWritesEveryChannelOfANodeThatIsNotAWrite)
{
    ScratchDir dir;
    writeText(dir.file("s.json"), R"({"nodes": [{"class": "AmbrelTestOp", "name": "T"}]})");
    const RunResult exr = runAmbrel({"render", dir.file("s.json"), "-n", "T", "-o", dir.file("t.exr"), "-q"});
    ASSERT_EQ(exr.exitCode, 0) << exr.err;
    const Pixels out = readFixture(dir.file("t.exr"));
    EXPECT_EQ(out.channels, (std::vector<std::string>{"R", "G", "B", "A", "test.mask"}));
    EXPECT_EQ(out.values[4], 0.5f);
    const RunResult png = runAmbrel({"render", dir.file("s.json"), "-n", "T", "-o", dir.file("t.png"), "-q"});
    ASSERT_EQ(png.exitCode, 0) << png.err;
    // PNG holds four channels at most, so test.mask is left out, and that is no error.
    EXPECT_EQ(readFixture(dir.file("t.png")).channels, (std::vector<std::string>{"R", "G", "B", "A"}));
}

// Formats other than EXR know channels only by their count and place: some colour
// channels without the others go as red, green and blue, the missing ones 0, so
// that red and alpha do not read back as grey and alpha, nor blue as green.
TEST(RenderCommand, SomeColourChannelsGoToTheirPlacesInFormatsWithoutChannelNames)
{
    struct Case {
        const char* channels;
        const char* color;
        std::vector<float> rgba; // as a reader of the file sees it; 1 where it has no alpha
    };
    // The colour values follow the order of the channels listed: red and alpha with {1 0} mean red
    // 1 and alpha 0, read back as 1 0 0 0. Where alpha is made without a 0, the expected 1 cannot
    // tell a stored alpha from a missing one, so two cases use 0.
    const Case cases[] = {
        {"rgba.red", "{1}", {1, 0, 0, 1}},
        {"rgba.red rgba.green", "{1 1}", {1, 1, 0, 1}},
        {"rgba.red rgba.blue", "{1 1}", {1, 0, 1, 1}},
        {"rgba.green rgba.blue", "{1 1}", {0, 1, 1, 1}},
        {"rgba.blue rgba.alpha", "{1 1}", {0, 0, 1, 1}},
        {"rgba.red rgba.alpha", "{1 0}", {1, 0, 0, 0}},
        {"rgba.red rgba.green rgba.alpha", "{1 1 0}", {1, 1, 0, 0}},
    };
    // Each of the 4 formats meets each of the 7 channel sets, 28 renders in all, and the trace
    // names the pair that failed.
    for (const char* ext : {"png", "jpg", "hdr", "tif"})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(ext) + " " + c.channels);
            ScratchDir dir;
            const std::string out = dir.file(std::string("o.") + ext);
            // One flat colour over the whole picture keeps JPEG compression from smearing
            // neighbouring pixels into the one that is checked.
            writeText(dir.file("s.json"), R"({"nodes": [
    {"class": "Constant", "name": "C", "knobs": {"format": "8 8 1", "channels": ")" +
                                              std::string(c.channels) + R"(", "color": ")" + c.color + R"("}},
    {"class": "Write", "name": "W", "inputs": ["C"], "knobs": {"file": ")" +
                                              out + R"(", "channels": "all"}}]})");
            const RunResult r = runAmbrel({"render", dir.file("s.json"), "-q"});
            ASSERT_EQ(r.exitCode, 0) << r.err;
            const Pixels p = readFixture(out);
            // Three or four channels are accepted, because a format may drop alpha, but a grey or
            // grey and alpha file would have too few.
            ASSERT_GE(p.channels.size(), 3u);
            ASSERT_LE(p.channels.size(), 4u);
            EXPECT_EQ(p.channels[0], "R");
            EXPECT_EQ(p.channels[1], "G");
            EXPECT_EQ(p.channels[2], "B");
            // A file without alpha counts as opaque.
            const float alpha = p.channels.size() == 4 ? p.values[3] : 1.0f;
            const std::string ex(ext);
            // These two formats have no alpha, so the cases that expect 0 cannot hold for them; it
            // is checked instead that no fourth channel appears.
            if (ex == "jpg" || ex == "hdr")
                EXPECT_EQ(p.channels.size(), 3u);
            else
                EXPECT_EQ(alpha, c.rgba[3]);
            // The tolerance of 0.02 is about 5 steps of 255, enough for JPEG loss and far too
            // little to take a 0 for a 1.
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(p.values[size_t(i)], c.rgba[size_t(i)], 0.02f) << "channel " << i;
        }
}

TEST(RenderCommand, JoinViewsMakesViewsOfSingleViewInputs)
{
    ScratchDir dir;
    // The inputs follow the order of the views: the first feeds left with red, the second feeds
    // right with green. %V in the file name becomes the view's name, so one Write makes two files.
    writeText(dir.file("s.json"), R"({"views": ["left", "right"], "nodes": [
    {"class": "Constant", "name": "L", "knobs": {"color": "{1 0 0}", "format": "2 2 1"}},
    {"class": "Constant", "name": "R", "knobs": {"color": "{0 1 0}", "format": "2 2 1"}},
    {"class": "JoinViews", "name": "J", "inputs": ["L", "R"]},
    {"class": "Write", "name": "W", "inputs": ["J"], "knobs": {"file": ")" +
                                      dir.file("eye_%V.exr") + R"(", "channels": "rgb"}}]})");
    const RunResult r = runAmbrel({"render", dir.file("s.json"), "-q"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readFixture(dir.file("eye_left.exr")).values[0], 1.0f);
    // Index 1 is green, so swapped eyes would give 0 here and in the check for the left one.
    EXPECT_EQ(readFixture(dir.file("eye_right.exr")).values[1], 1.0f);
}

TEST(RenderCommand, JoinViewsWithoutAnInputForAViewSaysWhich)
{
    ScratchDir dir;
    // There are two views but one input, so the right view has no source.
    writeText(dir.file("s.json"), R"({"views": ["left", "right"], "nodes": [
    {"class": "Constant", "name": "L"},
    {"class": "JoinViews", "name": "J", "inputs": ["L"]},
    {"class": "Write", "name": "W", "inputs": ["J"], "knobs": {"file": ")" +
                                      dir.file("o.exr") + R"("}}]})");
    const RunResult r = runAmbrel({"render", dir.file("s.json"), "-q"});
    EXPECT_EQ(r.exitCode, 1);
    // The message counts inputs from 1, so the second view's input is number 2.
    EXPECT_NE(r.err.find("J: input 2 (view 'right') is not connected"), std::string::npos) << r.err;
    EXPECT_EQ(dir.list(), std::vector<std::string>{"s.json"});
}

// With %V every view has its file: a view that fails leaves none of its frame's files
// (the left eye of a frame without its right one), and the frames before stay.
TEST(RenderCommand, AViewThatFailsLeavesNoFileOfItsFrame)
{
    ScratchDir dir;
    const Pixels p = patternPixels(3, 2, {"R", "G", "B"});
    // Frame 1 has both eyes and frame 2 just the left one, so the failure comes in the second
    // frame, after a complete first one.
    for (const char* name : {"in_left.1.exr", "in_right.1.exr", "in_left.2.exr"})
        writeFixture(dir.file(name), p);
    const std::string script = readWriteScript(dir.file("in_%V.%d.exr"), dir.file("out_%V.%d.png"));
    // The script's own opening brace is cut off, because the text put in front brings its own
    // along with the views and the frame range.
    writeText(dir.file("s.json"),
              R"({"views": ["left", "right"], "first_frame": 1, "last_frame": 2, )" + script.substr(1));
    const RunResult r = runAmbrel({"render", dir.file("s.json"), "-q"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("in_right.2.exr"), std::string::npos) << r.err;
    // out_left.2.png must be absent although its input could be read, and both files of frame 1
    // must still be there.
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"in_left.1.exr", "in_left.2.exr", "in_right.1.exr",
                                                    "out_left.1.png", "out_right.1.png", "s.json"}));
}

TEST(RenderCommand, MissingInputFileNamesItAndWritesNothing)
{
    ScratchDir dir;
    writeText(dir.file("s.json"), readWriteScript(dir.file("nope.exr"), dir.file("out.exr")));
    const RunResult r = runAmbrel({"render", dir.file("s.json"), "-q"});
    EXPECT_EQ(r.exitCode, 1);
    // The error is put down to the node that reads and not to the Write that asked for the
    // picture.
    EXPECT_NE(r.err.find("Read1: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nope.exr"), std::string::npos) << r.err;
    EXPECT_EQ(dir.list(), std::vector<std::string>{"s.json"});
}

TEST(RenderCommand, WritesThatCannotWorkAreRefusedBeforeRendering)
{
    struct Case {
        const char* write;
        const char* words;
    };
    // Each entry is the knob text of the Write node and a part of the message it must cause. The
    // script declares left and right, so "middle" is no view of it, and a PNG asked for both views
    // has room for just one.
    const Case cases[] = {
        {R"("file": "")", "no file name"},
        {R"("file": "x.nosuchformat")", "cannot write files of this kind"},
        {R"("file": "x.png", "views": "left right")", "cannot hold several views"},
        {R"("file": "x.exr", "views": "middle")", "no view 'middle'"},
    };
    // The folders are kept until the whole batch has run and been checked, since the runs need
    // their scripts and the checks list their contents.
    std::vector<std::unique_ptr<ScratchDir>> dirs;
    std::vector<std::vector<std::string>> runs;
    for (const Case& c : cases) {
        dirs.push_back(std::make_unique<ScratchDir>());
        writeText(dirs.back()->file("s.json"), R"({"views": ["left", "right"], "nodes": [
      {"class": "Constant", "name": "C"},
      {"class": "Write", "name": "W", "inputs": ["C"], "knobs": {)" +
                                                   std::string(c.write) + "}}]}");
        runs.push_back({"render", dirs.back()->file("s.json"), "-q"});
    }
    const std::vector<RunResult> results = runAmbrelAll(runs);
    // Results come in the order of the runs, so one index serves the case, its result and its
    // folder.
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].write);
        EXPECT_EQ(results[i].exitCode, 1);
        EXPECT_NE(results[i].err.find(cases[i].words), std::string::npos) << results[i].err;
        EXPECT_EQ(dirs[i]->list(), std::vector<std::string>{"s.json"});
    }
}

TEST(RenderCommand, TargetsThatCannotBeRenderedAreNamed)
{
    struct Case {
        const char* script;
        std::vector<std::string> args;
        const char* words;
    };
    // The first three differ in what is asked of a script without a Write: a name it lacks, a node
    // that needs -o to be written, and no choice at all. The last has two outputs for one file
    // name.
    const Case cases[] = {
        {"one.json", {"-n", "Nope"}, "no node named 'Nope'"},
        {"one.json", {"-n", "C"}, "C: not a Write node"},
        {"one.json", {}, "no Write node"},
        {"two.json", {"-o", "@one.exr"}, "-o names one output, but the script has 2 Write nodes"},
    };
    ScratchDir dir;
    writeText(dir.file("one.json"), R"({"nodes": [{"class": "Constant", "name": "C"}]})");
    writeText(dir.file("two.json"), R"({"nodes": [{"class": "Constant", "name": "C"},
      {"class": "Write", "name": "W1", "inputs": ["C"]}, {"class": "Write", "name": "W2", "inputs": ["C"]}]})");
    std::vector<std::vector<std::string>> runs;
    for (const Case& c : cases) {
        runs.push_back({"render", dir.file(c.script), "-q"});
        // "@name" is a file in the scratch folder.
        for (const std::string& a : c.args)
            runs.back().push_back(a[0] == '@' ? dir.file(a.substr(1)) : a);
    }
    // All commands are built first and run as one batch; they may share a folder because each is
    // to be refused before it writes.
    const std::vector<RunResult> results = runAmbrelAll(runs);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].words);
        EXPECT_EQ(results[i].exitCode, 1);
        EXPECT_NE(results[i].err.find(cases[i].words), std::string::npos) << results[i].err;
    }
    // Checked once after all runs: one.exr or any other output would appear as an additional name.
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"one.json", "two.json"}));
}

TEST(RenderCommand, InterruptStopsTheRenderAndLeavesNoFile)
{
    // The expected status is 128 plus the signal's number, 2 or 15.
    const struct {
        int signal, status;
    } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        // The program's output goes to a second folder, so the first can be compared with the
        // script alone at the end.
        ScratchDir dir, capture;
        // The delay holds the operator inside its render, so the signal meets work under way and
        // not a finished picture.
        writeText(dir.file("s.json"), R"({"nodes": [
    {"class": "AmbrelTestOp", "name": "T", "knobs": {"delay": 20000}},
    {"class": "Write", "name": "W", "inputs": ["T"], "knobs": {"file": ")" +
                                          dir.file("out.exr") + R"("}}]})");
        const Running run = startAmbrel({"render", dir.file("s.json"), "-q"}, capture.path());
        // Wait until the operator is inside its render.
        for (int i = 0; i < 1000 && readText(run.errPath).find("waiting") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The wait above sleeps for 1000 times 5 ms at most, about five seconds.
        kill(run.pid, c.signal);
        const auto start = std::chrono::steady_clock::now();
        const RunResult r = finishAmbrel(run);
        // The program has to break off the operator's wait to be done within three seconds of the
        // signal.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        EXPECT_EQ(r.exitCode, c.status) << r.err;
        EXPECT_NE(r.err.find("render interrupted"), std::string::npos) << r.err;
        EXPECT_EQ(dir.list(), std::vector<std::string>{"s.json"});
    }
}

TEST(RenderCommand, FailingReadIsReportedBeforeTheErrorItCausesDownstream)
{
    ScratchDir dir;
    // The middle node is set to insist on a picture with a size, which a failed Read cannot give
    // it, so one missing file could raise two errors.
    writeText(dir.file("s.json"), R"({"nodes": [
    {"class": "Read", "name": "Pano", "knobs": {"file": ")" +
                                      dir.file("missing.exr") + R"("}},
    {"class": "AmbrelTestOp", "name": "Need", "inputs": ["Pano"], "knobs": {"sized": "true"}},
    {"class": "Write", "name": "Out", "inputs": ["Need"], "knobs": {"file": ")" +
                                      dir.file("out.exr") + R"("}}]})");
    const RunResult r = runAmbrel({"render", dir.file("s.json"), "-q"});
    EXPECT_EQ(r.exitCode, 1);
    // The node's name and the full path are searched as one text, so the message has to link the
    // two.
    const auto read = r.err.find("Pano: " + dir.file("missing.exr"));
    ASSERT_NE(read, std::string::npos) << r.err;
    // What the failed read causes below it is no second fault of its own.
    EXPECT_EQ(r.err.find("Zero or negative output format size"), std::string::npos) << r.err;
}

TEST(RenderCommand, ANodesOwnErrorIsReportedWhenWhatIsAboveItWorks)
{
    ScratchDir dir;
    // Each case gives the node above, a text that must be reported and one that must not; an empty
    // last text means there is nothing to rule out.
    struct Case {
        std::string upstream, reported, dropped;
    };
    // The node below has the same fault in both cases. Above it is first a Constant that works, so
    // the fault is reported, then a Read that fails, whose error takes its place.
    const Case cases[] = {
        {R"({"class": "Constant", "name": "Up", "knobs": {"format": "{4 2 1}"}})", "Need: own fault", ""},
        {R"({"class": "Read", "name": "Up", "knobs": {"file": ")" + dir.file("missing.exr") + R"("}})",
         "Up: " + dir.file("missing.exr"), "own fault"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reported);
        writeText(dir.file("s.json"), R"({"nodes": [)" + c.upstream + R"(,
      {"class": "AmbrelTestOp", "name": "Need", "inputs": ["Up"], "knobs": {"fail": "true", "message": "own fault"}},
      {"class": "Write", "name": "Out", "inputs": ["Need"], "knobs": {"file": ")" +
                                          dir.file("out.exr") + R"("}}]})");
        const RunResult r = runAmbrel({"render", dir.file("s.json"), "-q"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find(c.reported), std::string::npos) << r.err;
        // An empty text is found in every string, at position 0, so checking it would fail the
        // first case.
        if (!c.dropped.empty()) {
            EXPECT_EQ(r.err.find(c.dropped), std::string::npos) << r.err;
        }
        // The folder lives through both rounds, so an output left by the first would also be seen
        // in the second.
        EXPECT_EQ(dir.list(), std::vector<std::string>{"s.json"});
    }
}

// A picture without size or channels most often means an input left
// unconnected: the message names the node and the input nearest the Write.
TEST(RenderCommand, PictureWithoutSizeNamesTheUnconnectedInput)
{
    struct Case {
        const char* nodes;
        const char* expected;
    };
    // In the first case the Write itself has nothing connected. In the second it has M, so the
    // search goes one node up and names M, whose input is the open one.
    const Case cases[] = {
        {R"({"class": "Write", "name": "W", "knobs": {"file": "o.exr"}})",
         "W: nothing to write (no channels) (W has no input 1 connected)"},
        {R"({"class": "ModifyMetaData", "name": "M"},
          {"class": "Write", "name": "W", "inputs": ["M"], "knobs": {"file": "o.exr"}})",
         "W: nothing to write (no channels) (M has no input 1 connected)"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        std::string nodes = c.nodes;
        // The short file name stands in for a path known just at run time; 5 is its length, and
        // the first match is the one in the file knob.
        nodes.replace(nodes.find("o.exr"), 5, dir.file("o.exr"));
        writeText(dir.file("s.json"), R"({"nodes": [)" + nodes + "]}");
        const RunResult r = runAmbrel({"render", dir.file("s.json"), "-q"});
        EXPECT_EQ(r.exitCode, 1) << c.nodes;
        // The expected text holds both the fault and the hint in brackets, so a message without
        // the hint does not pass.
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err << nodes;
        EXPECT_EQ(dir.list(), std::vector<std::string>{"s.json"});
    }
}
