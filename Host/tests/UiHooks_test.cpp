// What `ambrel` does around validation as an interactive session would: UI
// updates and pre-validation, panels, created views; and the table, key-frame
// list, link, axis and view-pair knobs through scripts, Python and info.
#include "TestSupport.h"

#include "ambrel/Script.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

using namespace AmbrelTest;

namespace {

// The match is case-sensitive, and the log checks lean on that: "validate" is not found in "H1
// preValidate viewer", because the V there is a capital.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A closing newline adds no empty last entry, and empty text gives an empty list, so the result
// can be compared entry by entry with the log lines a test expects.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream is(text);
    for (std::string l; std::getline(is, l);)
        out.push_back(l);
    return out;
}

// Constant -> H1 -> H2 -> Write, both hook nodes logging to one file.
std::string hookGraph(const std::string& log, const std::string& h1Knobs, const std::string& out,
                      const std::string& writeViews = "")
{
    // Both paths and `h1Knobs` go into the JSON as they are. `h1Knobs` lands right after the
    // closing quote of the log path, so it has to be empty or begin with a comma, as in `,
    // "failPre": "true"`. The range is the single frame 3, which is the number the "updateUI frame
    // 3" checks look for.
    return R"({"first_frame": 3, "last_frame": 3, "nodes": [
    {"class": "Constant", "name": "C", "knobs": {"format": "4 2 1"}},
    {"class": "AmbrelTestHooks", "name": "H1", "inputs": ["C"], "knobs": {"log": ")" +
           log + "\"" + h1Knobs + R"(}},
    {"class": "AmbrelTestHooks", "name": "H2", "inputs": ["H1"], "knobs": {"log": ")" +
           log + R"("}},
    {"class": "Write", "name": "W", "inputs": ["H2"], "knobs": {"file": ")" +
           out + "\", \"views\": \"" + writeViews + R"("}}]})";
}

TEST(UiHooks, RenderUpdatesThenPreValidatesEachNodeUpstreamFirstBeforeValidating)
{
    ScratchDir dir;
    writeText(dir.file("s.json"), hookGraph(dir.file("log.txt"), "", dir.file("out.png")));
    RunResult r = runAmbrel({"render", dir.file("s.json"), "-q"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> log = lines(readText(dir.file("log.txt")));
    // Four lines belong to the preparation of H1 and H2. The fifth guarantees that the loop below
    // has at least one validation to look at, and it keeps the fixed indexes in range.
    ASSERT_GE(log.size(), 5u) << readText(dir.file("log.txt"));
    EXPECT_EQ(log[0], "H1 updateUI frame 3");
    EXPECT_EQ(log[1], "H1 preValidate viewer");
    EXPECT_EQ(log[2], "H2 updateUI frame 3");
    EXPECT_EQ(log[3], "H2 preValidate viewer");
    // From the fifth line on only validations may appear. A preparation turning up here would mean
    // that some node was validated before the whole graph had been prepared.
    for (size_t i = 4; i < log.size(); ++i) {
        EXPECT_TRUE(has(log[i], "validate") && !has(log[i], "preValidate")) << log[i];
    }
}

TEST(UiHooks, AnErrorInPreValidationFailsTheRenderAndWritesNothing)
{
    ScratchDir dir;
    writeText(dir.file("s.json"), hookGraph(dir.file("log.txt"), R"(, "failPre": "true")", dir.file("out.png")));
    RunResult r = runAmbrel({"render", dir.file("s.json"), "-q"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(has(r.err, "H1: There are insufficient views to define a stereo pair. Please set up views for stereo."))
        << r.err;
    // The space in front ties the match to the event word after the node name, as in "H1
    // validate". Preparation lines are allowed here, validations of either node are not.
    for (const std::string& l : lines(readText(dir.file("log.txt"))))
        EXPECT_FALSE(has(l, " validate")) << l;
    // log.txt is there because the hook logs before it raises its error. The exact list also rules
    // out a picture or a leftover temporary file.
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"log.txt", "s.json"}));
    // The same through metadata and press.
    r = runAmbrel({"metadata", dir.file("s.json"), "-n", "H2"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(has(r.err, "H1: There are insufficient views")) << r.err;
    r = runAmbrel({"press", dir.file("s.json"), "H2.press", "--save"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(has(r.err, "H1: There are insufficient views")) << r.err;
}

// Not ready for the viewer (the zoom window of a camera solver, say) is no
// failure: the command goes on.
TEST(UiHooks, ANonZeroAnswerWithoutAnErrorDoesNotStopTheCommand)
{
    ScratchDir dir;
    // `preAnswer` makes the hook return 2 without calling error(), which separates a non-zero
    // answer from a real failure.
    writeText(dir.file("s.json"), hookGraph(dir.file("log.txt"), R"(, "preAnswer": "2")", dir.file("out.png")));
    // The three commands append to one log, so the checks further down look for a line anywhere in
    // it and not at a fixed position.
    std::vector<RunResult> r = runAmbrelAll({
        {"render", dir.file("s.json"), "-q"},
        {"metadata", dir.file("s.json"), "-n", "H2"},
        {"press", dir.file("s.json"), "H1.press"},
    });
    for (const RunResult& one : r)
        EXPECT_EQ(one.exitCode, 0) << one.err;
    const std::vector<std::string> files = dir.list();
    EXPECT_TRUE(std::count(files.begin(), files.end(), "out.png"));
    const std::vector<std::string> log = lines(readText(dir.file("log.txt")));
    EXPECT_TRUE(std::count(log.begin(), log.end(), "H1 validate")) << readText(dir.file("log.txt"));
    EXPECT_TRUE(std::count(log.begin(), log.end(), "H1 knob_changed press")) << readText(dir.file("log.txt"));
}

TEST(UiHooks, PythonPixelsAndRenderPrepareFirst)
{
    ScratchDir dir;
    const std::string log = dir.file("log.txt");
    // The hook creates the view cam7 only during pre-validation, so asking `pixels` for cam7 can
    // succeed only if that call prepares the graph first. The log knob is set before the other
    // hook knob, so later changes are logged too.
    writeText(dir.file("t.py"), R"(import ambrel
c = ambrel.createNode('Constant', 'C')
h = ambrel.createNode('AmbrelTestHooks', 'H')
h.setInput(0, c)
h['log'].setValue(')" + log + R"(')
h['createView'].setValue('cam7')
w = ambrel.createNode('Write', 'W')
w.setInput(0, h)
w['file'].setValue(')" + dir.file("out.%V.png") +
                                    R"(')
print('width', ambrel.pixels(h, 1, 'cam7')['width'])
ambrel.render(w, 1)
)");
    RunResult r = runAmbrel({"python", dir.file("t.py")});
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    // The setValue calls of the script leave knob_changed lines of their own. They are dropped so
    // that only preparation and validation lines are compared.
    std::vector<std::string> got;
    for (const std::string& l : lines(readText(log)))
        if (!has(l, "knob_changed"))
            got.push_back(l);
    // Each call prepares before it validates; the view it asks for is made there.
    ASSERT_GE(got.size(), 6u) << readText(log);
    EXPECT_EQ(got[0], "H updateUI frame 1");
    EXPECT_EQ(got[1], "H preValidate viewer");
    EXPECT_EQ(got[2], "H validate");
    // The search starts after the three lines checked above, so it finds the preparation made by
    // the second call, `render`, and not the one made by `pixels`.
    const auto second = std::find(got.begin() + 3, got.end(), "H updateUI frame 1");
    ASSERT_NE(second, got.end()) << readText(log);
    // An iterator at the end must not be dereferenced, so the line after the second update is
    // checked to exist before it is read.
    ASSERT_NE(second + 1, got.end());
    EXPECT_EQ(*(second + 1), "H preValidate viewer");
    // Between the two preparations only validations may occur: a single call must not prepare the
    // node twice.
    for (auto it = got.begin() + 3; it != second; ++it)
        EXPECT_EQ(*it, "H validate");
    EXPECT_TRUE(has(r.out, "width")) << r.out;
}

TEST(UiHooks, PressOpensTheClosedPanelBeforeTheButton)
{
    // The button itself, or a link that shows it on the panel.
    for (const char* knob : {"H2.press", "H2.pressLink"}) {
        // Each round gets its own folder. The hook appends to its log, so a shared one would carry
        // the lines of the first knob into the second round.
        ScratchDir dir;
        writeText(dir.file("s.json"), hookGraph(dir.file("log.txt"), "", dir.file("out.png")));
        RunResult r = runAmbrel({"press", dir.file("s.json"), knob});
        ASSERT_EQ(r.exitCode, 0) << knob << ": " << r.err;
        const std::vector<std::string> log = lines(readText(dir.file("log.txt")));
        std::vector<std::string> h2;
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. It keeps H2's own lines and leaves out H1's.
        for (const std::string& l : log)
            if (l.rfind("H2 ", 0) == 0)
                h2.push_back(l);
        // Pressing through the link must give the same four lines as pressing the button: the
        // change is reported for `press`, the knob the link points to, not for `pressLink`.
        EXPECT_EQ(h2, (std::vector<std::string>{"H2 showPanel", "H2 updateUI frame 3", "H2 preValidate viewer",
                                                "H2 knob_changed press"}))
            << knob;
    }
}

TEST(UiHooks, ViewsCreatedInPreValidationAreSavedRenderedAndSeen)
{
    ScratchDir dir;
    writeText(dir.file("s.json"), hookGraph(dir.file("log.txt"), R"(, "createView": "cam7")", dir.file("out.%V.png")));
    // The press saves to another file, so s.json never lists cam7. Render and metadata each have
    // to get the view from their own pre-validation, or the %V file and the --view argument would
    // have nothing to refer to.
    std::vector<RunResult> r = runAmbrelAll({
        {"press", dir.file("s.json"), "H1.press", "-o", dir.file("saved.json")},
        {"render", dir.file("s.json"), "-q"},
        {"metadata", dir.file("s.json"), "-n", "H2", "--view", "cam7"},
    });
    ASSERT_EQ(r[0].exitCode, 0) << r[0].err;
    // The script declares no views, so the list starts with "main", and the created view is saved
    // after it.
    EXPECT_EQ(Ambrel::loadScript(dir.file("saved.json")).views, (std::vector<std::string>{"main", "cam7"}));
    ASSERT_EQ(r[1].exitCode, 0) << r[1].err;
    const std::vector<std::string> files = dir.list();
    EXPECT_TRUE(std::count(files.begin(), files.end(), "out.main.png")) << r[1].err;
    EXPECT_TRUE(std::count(files.begin(), files.end(), "out.cam7.png")) << r[1].err;
    EXPECT_EQ(r[2].exitCode, 0) << r[2].err;
}

// A hook node alone, with the knobs given.
std::string hookNode(const std::string& knobs)
{
    // Here the knobs are the whole content of the braces, so unlike `h1Knobs` of hookGraph the
    // text must not begin with a comma.
    return R"({"nodes": [{"class": "AmbrelTestHooks", "name": "H", "knobs": {)" + knobs + "}}]}";
}

TEST(UiHooks, TableAxisAndViewPairSurviveSaveAndLoad)
{
    ScratchDir dir;
    // The backslashes belong to the JSON string, not to the table, so after loading the cells hold
    // plain quotes, as the expected text below shows. The rows cover a name with a space, an empty
    // name, a name with braces and an animated last cell.
    const std::string table = R"({{true 1 \"cam one\" 0.5} {false 2 \"\" {curve 1 10 9 20}} {true 3 \"x {y}\" 0}})";
    writeText(
        dir.file("s.json"),
        R"({"views": ["main", "left", "right"], "nodes": [{"class": "AmbrelTestHooks", "name": "H", "knobs": {"cams": ")" +
            table +
            R"(", "rigTransform": "{translate {1 2 3} rotate {0 {curve 1 0 10 90} 0}}", "viewPair": "right left"}}]})");
    RunResult r = runAmbrel({"save", dir.file("s.json"), "-o", dir.file("a.json")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The second save reads what the first one wrote. Comparing b.json therefore shows that the
    // written text can be loaded again and comes out unchanged.
    r = runAmbrel({"save", dir.file("a.json"), "-o", dir.file("b.json")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Ambrel::Script saved = Ambrel::loadScript(dir.file("b.json"));
    // A knob missing from the file reads as an empty string through [], so it fails the comparison
    // instead of throwing. The lookup adds an entry for that name only, which does not disturb the
    // count checks on other names.
    std::map<std::string, std::string> knobs(saved.nodes.at(0).knobs.begin(), saved.nodes.at(0).knobs.end());
    EXPECT_EQ(knobs["cams"], R"({{true 1 "cam one" 0.5} {false 2 "" {curve 1 10 9 20}} {true 3 "x {y}" 0}})");
    EXPECT_EQ(knobs["rigTransform"], "{translate {1 2 3} rotate {0 {curve 1 0 10 90} 0}}");
    EXPECT_EQ(knobs["viewPair"], "right left");
    // Links, key-frame lists and the axis parts write nothing of their own.
    for (const char* none : {"flagLink", "pressLink", "keys", "rotate", "translate", "pivot"})
        EXPECT_EQ(knobs.count(none), 0u) << none;
}

TEST(UiHooks, MalformedKnobTextFailsTheLoadNamingNodeAndKnob)
{
    ScratchDir dir;
    // One bad text for each parser: a curve with a frame but no value, an axis part that does not
    // exist, and view names that the script never declares.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"cams", R"({{true 1 x {curve 1}}})"},
        {"rigTransform", "{spin {1 2 3}}"},
        {"viewPair", "left nowhere"},
    };
    for (const auto& [knob, text] : cases) {
        writeText(dir.file("s.json"), hookNode("\"" + knob + "\": \"" + text + "\""));
        RunResult r = runAmbrel({"save", dir.file("s.json"), "-o", dir.file("out.json")});
        EXPECT_EQ(r.exitCode, 1) << knob;
        EXPECT_TRUE(has(r.err, "H") && has(r.err, knob)) << r.err;
    }
}

TEST(UiHooks, PythonTableEditsKeyFramesLinksAndPanels)
{
    ScratchDir dir;
    const std::string log = dir.file("log.txt");
    // The second table text differs from the first in one cell, row 1 column 0, which goes from
    // false to true. `removeKey` takes no frame and acts at the current one, which `addKey(91)`
    // has moved to 91. The key-frame call on `flag` is there to be refused with a TypeError.
    writeText(dir.file("t.py"), R"(import ambrel
n = ambrel.createNode('AmbrelTestHooks', 'H')
n['log'].setValue(')" + log + R"(')
n['cams'].fromScript('{{true 1 "a" 0} {false 2 "b" 0}}')
n['cams'].fromScript('{{true 1 "a" 0} {true 2 "b" 0}}')
print('keys', n['keys'].getKeyFrames())
n['keys'].addKey(91)
print('frame', ambrel.frame(), n['keys'].getKeyFrames())
n['keys'].removeKey()
print('after', n['keys'].getKeyFrames())
n['flagLink'].setValue(1)
print('flag', n['flag'].value(), n['flagLink'].value())
n['pressLink'].execute()
n.showControlPanel()
n.hideControlPanel()
n.showControlPanel()
try:
    n['flag'].getKeyFrames()
except TypeError as e:
    print('refused', e)
)");
    RunResult r = runAmbrel({"python", dir.file("t.py")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(has(r.out, "keys [1, 31, 61]")) << r.out;
    EXPECT_TRUE(has(r.out, "frame 91 [1, 31, 61, 91]")) << r.out;
    EXPECT_TRUE(has(r.out, "after [1, 31, 61]")) << r.out;
    EXPECT_TRUE(has(r.out, "flag True True")) << r.out;
    EXPECT_TRUE(has(r.out, "refused knob flag is not a key-frame list")) << r.out;
    // The first table text reports all 2 x 4 cells, the second only 1,0. Executing `pressLink`
    // opens the panel and then presses, so the showControlPanel after it finds the panel open and
    // logs nothing. Hiding logs nothing either, and the last show gives the second showPanel line.
    std::vector<std::string> expected = {"H knob_changed log",
                                         "H table cams kind 2 0,0 0,1 0,2 0,3 1,0 1,1 1,2 1,3",
                                         "H table cams kind 2 1,0",
                                         "H keyFrameAction 0 at 91",
                                         "H keyFrameAction 1 at 91",
                                         "H knob_changed flag",
                                         "H showPanel",
                                         "H knob_changed press",
                                         "H showPanel"};
    std::vector<std::string> got;
    // Validations and UI updates may come at various points and are left out. A preValidate line
    // would pass this filter and break the comparison, so executing the button from Python is
    // expected to run no pre-validation.
    for (const std::string& l : lines(readText(log)))
        if (!has(l, "validate") && !has(l, "updateUI"))
            got.push_back(l);
    EXPECT_EQ(got, expected) << readText(log);
}

TEST(UiHooks, InfoNamesTheNewKinds)
{
    RunResult r = runAmbrel({"info", "AmbrelTestHooks"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The column part is matched as one piece, so the order in which the plug-in adds its columns
    // counts. The arrows show which knob each link points to.
    for (const char* part : {"table", "(columns: e, id, name, focal)", "-> flag", "-> press", "key frames", "transform",
                             "view pair", "scaling"})
        EXPECT_TRUE(has(r.out, part)) << part << "\n" << r.out;
}

} // namespace
