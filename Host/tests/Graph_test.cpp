// The graph in-process: classes, knobs, inputs and the built-in nodes' pixels.
#include "TestSupport.h"
#include "ambrel/Commands.h"
#include "ambrel/Graph.h"
#include "ambrel/Render.h"

#include <Norv/Image/Application.h>
#include <Norv/Image/Description.h>
#include <Norv/Image/ImageCache.h>
#include <Norv/Image/ImagePlane.h>
#include <Norv/Image/Iop.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/PlanarIop.h>

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

using namespace Ambrel;
using namespace AmbrelTest;
using namespace Norv::Image;

namespace {

// The host is started once for the whole suite, so the tests share its process-wide state, such as
// the view list and the disk cache's folder. A test that changes what others rely on has to put it
// back.
class GraphTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The path is in place before the host starts. The last argument, 0, keeps a value that
        // the environment already has.
        setenv("AMBREL_PLUGIN_PATH", AMBREL_TEST_PLUGIN_DIR, 0);
        startHost(stderr);
    }
};

// Gives the operator of a node for one frame and view, with views counted from 1. The node must
// exist, since the result of find is used unchecked; an operator that is no Iop gives null.
Iop* imageOp(Graph& g, const std::string& name, double frame = 1, int view = 1)
{
    return dynamic_cast<Iop*>(g.find(name)->op(OutputContext(frame, view)));
}

} // namespace

TEST_F(GraphTest, BothNamesOfTheTestPluginBuildTheSameOperator)
{
    // Both descriptions lead to one builder, so the operator reports its own class, AmbrelTestOp,
    // even when the node was made under the alias.
    Node a("AmbrelTestOp", "a"), b("AmbrelTestOpAlias", "b");
    EXPECT_STREQ(a.firstOp()->Class(), "AmbrelTestOp");
    EXPECT_STREQ(b.firstOp()->Class(), "AmbrelTestOp");
    EXPECT_EQ(Description::find("AmbrelTestOp")->builder(), Description::find("AmbrelTestOpAlias")->builder());
    EXPECT_STREQ(Description::find("AmbrelTestOpAlias")->buildStamp(), "Sep  7 2016 for 9.0v6");
}

// A refused knob text is quoted whole when short; a long one is cut so that
// the reason after it stays in sight.
TEST_F(GraphTest, ARefusedLongKnobTextIsCutInTheMessage)
{
    const std::string longText = std::string(200, '7') + "x";
    // 79 ASCII bytes, then a two-byte character across the cut at 80.
    const std::string wide = std::string(79, 'a') + "\xc3\xa9" + std::string(100, 'b');
    // The 3-byte and 120-byte texts are quoted whole. The third has 200 + 1 = 201 bytes and is cut
    // at 80. The fourth has 79 + 2 + 100 = 181 bytes; a cut at 80 would halve its two-byte
    // character, so the quote ends at 79 and the message stays valid UTF-8.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"12x", "bad value \"12x\""},
        {std::string(119, '7') + "x", "bad value \"" + std::string(119, '7') + "x\""},
        {longText, "bad value \"" + std::string(80, '7') + "...\" (201 bytes)"},
        {wide, "bad value \"" + std::string(79, 'a') + "...\" (181 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second.substr(0, 30));
        Script s;
        s.path = "long.json";
        s.nodes.push_back({"AmbrelTestOp", "T", {}, {{"count", c.first}}});
        try {
            Graph::fromScript(s);
            ADD_FAILURE() << "loaded";
        } catch (const ScriptError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.second), std::string::npos) << what;
            // The bound catches a message that quotes the text a second time in its reason.
            EXPECT_LT(what.size(), 400u) << what;
        }
    }
}

// A reason that quotes a long part of the text (a line of metadata text, not the whole
// value) is cut too: it printed the megabyte again.
TEST_F(GraphTest, ARefusedKnobsReasonQuotingALongLineIsCut)
{
    // Three ways for a metadata line to fail, each with about a million bytes: a string without
    // its closing quote, an int with too many digits and a line without an equals sign.
    for (const std::string& text : {"a = \"" + std::string(1000000, 'x'), "a = int " + std::string(1000000, '9'),
                                    "a b" + std::string(1000000, 'c')}) {
        SCOPED_TRACE(text.substr(0, 10));
        Script s;
        s.path = "long.json";
        s.nodes.push_back({"ModifyMetaData", "M", {}, {{"metadata", text}}});
        try {
            Graph::fromScript(s);
            ADD_FAILURE() << "loaded";
        } catch (const ScriptError& e) {
            const std::string what = e.what();
            // The byte count is that of the whole value, and the reason follows it with its line
            // number. The size limit below then covers the quoted value and the reason together.
            EXPECT_NE(what.find("(" + std::to_string(text.size()) + " bytes): line 1: "), std::string::npos)
                << what.substr(0, 400);
            EXPECT_LT(what.size(), 600u) << what.substr(0, 400);
        }
    }
}

TEST_F(GraphTest, ScriptRoundTripKeepsKnobsInputsAndViews)
{
    Script s = parseScript(R"({"views": ["left", "right"], "nodes": [
    {"class": "Constant", "name": "C", "knobs": {"color": "{0.5 0.25 1}"}},
    {"class": "AmbrelTestOp", "name": "T", "inputs": ["C"], "knobs": {"count": "9", "label": "x y"}}]})",
                           "mem.json");
    auto g = Graph::fromScript(s);
    // The views belong to the process and not to the graph: loading a script replaces the list
    // that this static call returns.
    EXPECT_EQ(OutputContext::views(), (std::vector<std::string>{"left", "right"}));
    EXPECT_EQ(g->find("T")->input(0), g->find("C"));
    EXPECT_EQ(g->find("T")->knob("count")->get_value(), 9.0);

    // The way back is walked twice, graph to script to graph to script. Knob texts are compared
    // between the two saved scripts, because a saved knob may be spelled differently from the text
    // first given, such as "{0.5 0.25 1}".
    const Script back = g->toScript();
    ASSERT_EQ(back.nodes.size(), 2u);
    EXPECT_EQ(back.nodes[1].inputs, std::vector<std::string>{"C"});
    auto again = Graph::fromScript(back);
    EXPECT_EQ(again->toScript().nodes[1].knobs, back.nodes[1].knobs);
    EXPECT_EQ(again->find("C")->knob("color")->get_value(1), 0.25);
}

TEST_F(GraphTest, ReadGivesTheFilesBottomRowAsRowZero)
{
    ScratchDir dir;
    const Pixels p = patternPixels(3, 2, {"R", "G", "B", "A", "mask.x"});
    writeFixture(dir.file("in.exr"), p);
    auto g = Graph::fromScript(parseScript(
        R"({"nodes": [{"class": "Read", "name": "R", "knobs": {"file": ")" + dir.file("in.exr") + "\"}}]}", "m.json"));
    Iop* read = imageOp(*g, "R");
    validateOrThrow(*read);
    EXPECT_EQ(read->format().width(), 3);
    EXPECT_EQ(read->format().height(), 2);
    // By now the file's own channel must be known by name and numbered among the created channels,
    // which start at Chan_First_Created.
    const Channel mask = getChannel("mask.x", false);
    ASSERT_GE(mask, Chan_First_Created);
    EXPECT_TRUE(read->channels().contains(mask));
    const ImageView v = renderView(*read, ChannelSet{Chan_Red, mask});
    // File row 0 (top) is host row 1.
    EXPECT_EQ(v.row(1)[0], p.values[0]);
    // Host row 0 is the file's second row. It starts after 3 pixels of 5 channels, and mask.x is
    // the fifth channel, so its first value is at 5 * 3 + 4 = 19. In the rendered view red comes
    // first and the mask second, hence index 1.
    EXPECT_EQ(v.row(0)[1], p.values[5 * 3 + 4]);
    EXPECT_EQ(read->fetchMetaData().getString("input/filename"), dir.file("in.exr"));
}

TEST_F(GraphTest, AReadWhoseWholePictureWentIntoAPlaneStillGivesTheSamePixelsAfterwards)
{
    ScratchDir dir;
    const Pixels p = patternPixels(7, 5, {"R", "G", "B"});
    writeFixture(dir.file("mv.exr"), p, {"left", "right"});
    auto g = Graph::fromScript(parseScript(R"({"views": ["left", "right"], "nodes": [{"class": "Read", "name": "R",
      "knobs": {"file": ")" + dir.file("mv.exr") +
                                               "\"}}]}",
                                           "m.json"));
    // Both operators come from one Read node, so what one view lets go of could be missing for the
    // other.
    Iop* left = imageOp(*g, "R", 1, 1);
    Iop* right = imageOp(*g, "R", 1, 2);
    validateOrThrow(*left);
    validateOrThrow(*right);
    // What the file holds at (x, host row y) of channel c in view v (the fixture adds the view's index, from 0).
    auto expected = [&](int x, int y, int c, int view) {
        // File rows run from the top and host rows from the bottom. For y = 0 in a picture 5 high
        // this takes file row 4, whose values start at 4 * 7 * 3 = 84.
        return p.values[(size_t(p.height - 1 - y) * p.width + x) * 3 + c] + float(view);
    };
    auto expectPlane = [&](const ImagePlane& plane, int view) {
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x)
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(plane.at(x, y, c), expected(x, y, c, view)) << x << "," << y << "," << c;
    };
    auto expectRows = [&](Iop& op, int view) {
        const ImageView v = renderView(op, Mask_RGB);
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x)
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(v.row(y)[x * 3 + c], expected(x, y, c, view)) << x << "," << y;
    };
    // The second pass asks for the whole picture again after rows and planes of both views have
    // been served, so letting go and loading again must work more than once.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        // The whole picture in one plane: the read may let go of the decoded file ...
        ImagePlane whole(left->info().box(), false, left->channels());
        left->fetchPlane(whole);
        expectPlane(whole, 0);
        // ... but rows and planes asked for later, of this view and of the other one, are the file's.
        expectRows(*left, 0);
        expectRows(*right, 1);
        // This plane is packed, while the first was planar, so the two layouts are both filled
        // after the file may have been let go.
        ImagePlane again(left->info().box(), true, left->channels());
        left->fetchPlane(again);
        expectPlane(again, 0);
    }
}

TEST_F(GraphTest, AWholePicturePlaneHoldsWhatRowsGiveInEveryLayout)
{
    // The files differ in what a reader could treat as a special case: plain RGB, half floats with
    // alpha, a single grey channel, and a channel outside RGBA.
    ScratchDir dir;
    writeFixture(dir.file("rgb.exr"), patternPixels(7, 5, {"R", "G", "B"}));
    writeFixtureAs(dir.file("half.exr"), patternPixels(6, 4, {"R", "G", "B", "A"}), "half");
    writeFixture(dir.file("grey.png"), patternPixels(5, 3, {"Y"}, true), {}, true);
    writeFixture(dir.file("layers.exr"), patternPixels(4, 3, {"R", "G", "B", "A", "mask.x"}));
    {
        // A data window inside a larger display window.
        OIIO::ImageSpec imageSpec(2, 2, 3, OIIO::TypeDesc::FLOAT);
        // The pixels cover columns 1 and 2 and file rows 1 and 2 of a 4 x 3 picture. Counted from
        // the bottom, those rows are host rows 1 and 0.
        imageSpec.x = 1;
        imageSpec.y = 1;
        imageSpec.full_x = imageSpec.full_y = 0;
        imageSpec.full_width = 4;
        imageSpec.full_height = 3;
        auto out = OIIO::ImageOutput::create(dir.file("window.exr"));
        ASSERT_TRUE(out && out->open(dir.file("window.exr"), imageSpec));
        const Pixels p = patternPixels(2, 2, {"R", "G", "B"});
        ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, p.values.data()));
        out->close();
    }
    // mask.x is asked of each file although only layers.exr holds it, so rows and planes must also
    // agree on what a channel absent from the file gives.
    const Channel mask = getChannel("mask.x", true);
    ChannelSet wanted(Mask_RGBA);
    wanted += mask;
    for (const char* file : {"rgb.exr", "half.exr", "grey.png", "layers.exr", "window.exr"})
        for (bool packed : {false, true})
            for (int margin : {0, 2}) {
                SCOPED_TRACE(std::string(file) + (packed ? " packed" : " planar") + " margin " +
                             std::to_string(margin));
                const std::string script =
                    R"({"nodes": [{"class": "Read", "name": "R", "knobs": {"file": ")" + dir.file(file) + "\"}}]}";
                // Each from a graph of its own: the plane is the first thing asked of its Read.
                auto byRows = Graph::fromScript(parseScript(script, "m.json"));
                Iop* rowsRead = imageOp(*byRows, "R");
                validateOrThrow(*rowsRead);
                const ImageView rows = renderView(*rowsRead, wanted);
                auto byPlane = Graph::fromScript(parseScript(script, "m.json"));
                Iop* read = imageOp(*byPlane, "R");
                validateOrThrow(*read);
                const Box box = read->info().box();
                // A margin of 2 makes the plane two pixels larger on each side than the picture.
                // The part outside must be filled with 0 and not left as it was.
                ImagePlane plane(Box(box.x() - margin, box.y() - margin, box.r() + margin, box.t() + margin), packed,
                                 wanted);
                read->fetchPlane(plane);
                // fetchPlane reports a failure on the operator and does not throw, so the error is
                // looked at before the pixels are compared.
                ASSERT_FALSE(read->hasError()) << read->errorMessage();
                for (int y = plane.bounds().y(); y < plane.bounds().t(); ++y)
                    for (int x = plane.bounds().x(); x < plane.bounds().r(); ++x) {
                        int k = 0;
                        for (Channel c : wanted) {
                            const bool inside = box.contains(x, y);
                            // Rows are read only inside the picture: with a margin x can be
                            // negative, and as a size_t it would index far past the row. k follows
                            // the order of the channel set, while the plane is asked for its own
                            // channel number.
                            const float expected = inside ? rows.row(y)[size_t(x) * rows.channels.size() + k] : 0.0f;
                            ASSERT_EQ(plane.at(x, y, plane.chanNo(c)), expected) << x << "," << y << " " << getName(c);
                            ++k;
                        }
                    }
            }
}

TEST_F(GraphTest, AReadWhoseFileChangesSizeAfterItsHeaderFailsInsteadOfReadingPastThePixels)
{
    ScratchDir dir;
    writeFixture(dir.file("f.exr"), patternPixels(6, 4, {"R", "G", "B"}));
    const std::string script =
        R"({"nodes": [{"class": "Read", "name": "R", "knobs": {"file": ")" + dir.file("f.exr") + "\"}}]}";
    // Two graphs are needed, one for planes and one for rows. Both take in the 6 x 4 header before
    // the file shrinks to 3 x 2, so each way of reading meets the mismatch by itself.
    auto byPlane = Graph::fromScript(parseScript(script, "m.json"));
    auto byRows = Graph::fromScript(parseScript(script, "m.json"));
    Iop* planeRead = imageOp(*byPlane, "R");
    Iop* rowsRead = imageOp(*byRows, "R");
    validateOrThrow(*planeRead);
    validateOrThrow(*rowsRead);
    const auto stamp = std::filesystem::last_write_time(dir.file("f.exr"));
    writeFixture(dir.file("f.exr"), patternPixels(3, 2, {"R", "G", "B"}));
    // Two writes in quick succession can get the same file time. Moving it two seconds on makes
    // the change visible whatever the file system's resolution.
    std::filesystem::last_write_time(dir.file("f.exr"), stamp + std::chrono::seconds(2));

    // The plane still has the size of the old header, 6 x 4, which is more than the new file can
    // fill.
    ImagePlane plane(planeRead->info().box(), false, Mask_RGB);
    planeRead->fetchPlane(plane);
    EXPECT_TRUE(planeRead->hasError());
    EXPECT_NE(planeRead->errorMessage().find(dir.file("f.exr") + ": the file changed while it was being read"),
              std::string::npos)
        << planeRead->errorMessage();
    // Rows report the same failure as an exception, because renderView turns it into a
    // RenderError.
    try {
        renderView(*rowsRead, Mask_RGB);
        ADD_FAILURE() << "rows of a changed file were given";
    } catch (const RenderError& e) {
        EXPECT_NE(std::string(e.what()).find("the file changed while it was being read"), std::string::npos)
            << e.what();
    }
}

TEST_F(GraphTest, FramesOutsideTheReadRangeHoldTheNearestEnd)
{
    ScratchDir dir;
    // Each file holds its own frame number as its single value, so the pixel tells which file was
    // read.
    for (int f : {2, 3}) {
        Pixels p = patternPixels(1, 1, {"R"});
        p.values[0] = float(f);
        writeFixture(dir.file("s." + std::to_string(f) + ".exr"), p);
    }
    auto g = Graph::fromScript(parseScript(R"({"nodes": [{"class": "Read", "name": "R",
      "knobs": {"file": ")" + dir.file("s.#.exr") +
                                               R"(", "first": 2, "last": 3, "hold": true}}]})",
                                           "m.json"));
    // The range is 2 to 3, so frame 1 takes file 2 and frame 9 takes file 3. With hold set,
    // neither is an error.
    for (auto [frame, value] : {std::pair<int, float>{1, 2.0f}, {2, 2.0f}, {3, 3.0f}, {9, 3.0f}}) {
        Iop* read = imageOp(*g, "R", frame);
        validateOrThrow(*read);
        EXPECT_EQ(renderView(*read, Mask_Red).pixels[0], value) << frame;
    }
}

TEST_F(GraphTest, WrittenFramesDoNotKeepTheirPlanes)
{
    ScratchDir dir;
    auto g = Graph::fromScript(parseScript(R"({"nodes": [{"class": "AmbrelTestOp", "name": "T"},
      {"class": "Write", "name": "W", "inputs": ["T"], "knobs": {"file": ")" +
                                               dir.file("o.exr") + "\"}}]}",
                                           "m.json"));
    render(*g, RenderRequest{});
    auto* planar = dynamic_cast<PlanarIop*>(imageOp(*g, "T"));
    ASSERT_TRUE(planar);
    // The count is taken after the render has finished. If the written frame had kept its plane,
    // renderView would be served from it and the count would stay; a rise of exactly one shows
    // that the plane was gone.
    const int before = planar->renderCount();
    EXPECT_GE(before, 1);
    renderView(*planar, Mask_RGBA);
    EXPECT_EQ(planar->renderCount(), before + 1);
}

// A Write encodes a planar op's picture from the plane it was rendered into: the file
// holds what the rows give, whatever the plane's layout and however it was rendered.
TEST_F(GraphTest, AWriteOfAPlanarOpWritesItsPlaneAsItsRowsGiveIt)
{
    ScratchDir dir;
    const Pixels in = patternPixels(6, 5, {"R", "G", "B"});
    writeFixture(dir.file("in.exr"), in);
    // Both plane layouts are combined with rendering in one piece and in stripes, which gives four
    // files that must hold the same colours.
    for (const char* layout : {"packed", "planar"})
        for (const char* stripes : {"false", "true"}) {
            SCOPED_TRACE(std::string(layout) + (stripes[0] == 't' ? " in stripes" : ""));
            const std::string out = dir.file(std::string("out-") + layout + stripes + ".exr");
            auto g = Graph::fromScript(
                parseScript(R"({"nodes": [{"class": "Read", "name": "R", "knobs": {"file": ")" + dir.file("in.exr") +
                                R"("}}, {"class": "AmbrelTestOp", "name": "T", "inputs": ["R"], "knobs": {"gain": "2",
                                "offset": "{0.25 0.5 0.75}", "layout": ")" +
                                layout + R"(", "stripes": ")" + stripes +
                                R"("}}, {"class": "Write", "name": "W", "inputs": ["T"], "knobs": {"file": ")" + out +
                                R"(", "channels": "rgba", "datatype": "32 bit float"}}]})",
                            "m.json"));
            render(*g, RenderRequest{});
            const Pixels written = readFixture(out);
            ASSERT_EQ(written.channels, (std::vector<std::string>{"R", "G", "B", "A"}));
            ASSERT_EQ(written.width, 6);
            ASSERT_EQ(written.height, 5);
            for (size_t p = 0; p < size_t(6 * 5); ++p) {
                // Gain 2 doubles the input, and the offsets 0.25, 0.5 and 0.75 are 0.25 * (c + 1).
                // These values are exact in binary, so the comparison needs no tolerance.
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(written.values[p * 4 + c], in.values[p * 3 + c] * 2.f + 0.25f * float(c + 1))
                        << p << "," << c;
                // The input has no alpha, so the test operator sets it. The second letter of the
                // layout's name tells "packed", which gives 1, from "planar", which gives 2.
                ASSERT_EQ(written.values[p * 4 + 3], layout[1] == 'a' ? 1.f : 2.f) << p;
            }
        }
}

TEST_F(GraphTest, ReadSeesAFileThatChangedOnDisk)
{
    ScratchDir dir;
    Pixels p = patternPixels(1, 1, {"R"});
    p.values[0] = 1.0f;
    writeFixture(dir.file("f.exr"), p, {"left", "right"});
    auto g = Graph::fromScript(parseScript(R"({"views": ["left", "right"], "nodes": [{"class": "Read", "name": "R",
      "knobs": {"file": ")" + dir.file("f.exr") +
                                               "\"}}]}",
                                           "m.json"));
    // The left view is rendered first so that the Read has the old file decoded. The right view,
    // asked of the same graph after the change, must not be served from that.
    Iop* left = imageOp(*g, "R", 1, 1);
    validateOrThrow(*left);
    EXPECT_EQ(renderView(*left, Mask_Red).pixels[0], 1.0f);

    const auto stamp = std::filesystem::last_write_time(dir.file("f.exr"));
    p.values[0] = 5.0f;
    writeFixture(dir.file("f.exr"), p, {"left", "right"});
    std::filesystem::last_write_time(dir.file("f.exr"), stamp + std::chrono::seconds(2));
    Iop* right = imageOp(*g, "R", 1, 2);
    validateOrThrow(*right);
    EXPECT_EQ(renderView(*right, Mask_Red).pixels[0], 6.0f); // the fixture adds the view's index
}

TEST_F(GraphTest, ViewNameInTheFileNameReadsOneFilePerView)
{
    ScratchDir dir;
    // Each view has a file of its own with a value of its own, so a name expanded for the wrong
    // view shows in the pixel.
    for (const auto& [view, value] : {std::pair<const char*, float>{"left", 3.0f}, {"right", 4.0f}}) {
        Pixels p = patternPixels(1, 1, {"R"});
        p.values[0] = value;
        writeFixture(dir.file(std::string("eye_") + view + ".exr"), p);
    }
    auto g = Graph::fromScript(parseScript(R"({"views": ["left", "right"], "nodes": [{"class": "Read", "name": "R",
      "knobs": {"file": ")" + dir.file("eye_%V.exr") +
                                               "\"}}]}",
                                           "m.json"));
    for (int view : {1, 2}) {
        Iop* read = imageOp(*g, "R", 1, view);
        validateOrThrow(*read);
        EXPECT_EQ(renderView(*read, Mask_Red).pixels[0], view == 1 ? 3.0f : 4.0f);
    }
}

TEST_F(GraphTest, DiskCacheIsUsedOnlyWhileTheInterfaceIsOn)
{
    ScratchDir dir;
    Image_Cache::mainCache().setDirectory(dir.path());
    // The cache folder and the interface flag belong to the process. Restoring them in a
    // destructor also covers the early return of a failed ASSERT, after which later tests would
    // otherwise run with this folder.
    struct Reset {
        ~Reset()
        {
            Image_Cache::mainCache().setDirectory("");
            Application::setGUIActive(false);
        }
    } reset;
    // A fresh graph each time, so that only the disk can carry planes over.
    auto render = [] {
        auto g = Graph::fromScript(parseScript(
            R"({"nodes": [{"class": "AmbrelTestOp", "name": "T", "knobs": {"cache": "true", "gain": "3"}}]})",
            "mem.json"));
        Iop* op = imageOp(*g, "T");
        validateOrThrow(*op);
        return renderView(*op, op->channels()).pixels;
    };
    const std::vector<float> computed = render();
    // With the interface off, a node whose cache knob is set leaves nothing on disk.
    EXPECT_TRUE(dir.list().empty());
    {
        Application::ScopedGUIActive gui;
        // The first render with the interface on still computes its pixels, and it leaves the
        // entries that the next step changes.
        EXPECT_EQ(render(), computed);
        ASSERT_FALSE(dir.list().empty());
        // Entries changed on disk show that later renders read them.
        for (const std::string& name : dir.list()) {
            const std::uintmax_t bytes = std::filesystem::file_size(dir.file(name));
            // The entries keep their length and lose their content. If the next render gives
            // zeros, it has read them and not computed the pixels again.
            writeText(dir.file(name), std::string(bytes, '\0'));
        }
        EXPECT_EQ(render(), std::vector<float>(computed.size(), 0.0f));
    }
    // The zeroed entries are still in the folder here, so getting the computed pixels back shows
    // that they are ignored once the interface is off.
    EXPECT_EQ(render(), computed);
}
