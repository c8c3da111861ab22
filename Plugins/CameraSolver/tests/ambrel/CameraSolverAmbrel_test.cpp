// The plug-in file as `ambrel` loads it: template imports pressed from the
// command line and from Python, and bad knob text in a script.
#include <TestSupport/AmbrelRun.h>
#include <TestSupport/ImageFiles.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

namespace {
namespace fs = std::filesystem;
using TessimTest::RunResult;

// Each test works in its own scratch directory, which also goes to every run, so scripts, pictures
// and results are named relative to it on both sides. A test writes a script, runs `ambrel` to its
// end, then judges the exit code, the two output streams and the files left behind.
class CameraSolverAmbrel : public testing::Test {
protected:
    // A flat picture gives the matcher nothing to hold on to, which suits the tests that expect a
    // failure or never match. Tests that need real picture content write their own files.
    void SetUp() override { TessimTest::writeFlatImage(dir_.file("plate.png"), 8, 4, {"R", "G", "B"}, 100); }

    std::string readFile(const std::string& name) const { return TessimTest::readText(dir_.file(name)); }

    void writeFile(const std::string& name, const std::string& text) { TessimTest::writeText(dir_.file(name), text); }

    // Two plates into a camera solver, with the knobs given (JSON members).
    std::string script(const std::string& knobs)
    {
        // The knobs are pasted in as they stand, so the caller must pass valid JSON members, such
        // as "importFilename": "rig.pts", with quotes and line ends already escaped. An empty
        // string gives an empty knobs object. Each call overwrites the same solver.json, so only
        // the latest script exists.
        writeFile("solver.json", R"({"nodes": [
    {"class": "Read", "name": "A", "knobs": {"file": "plate.png"}},
    {"class": "Read", "name": "B", "knobs": {"file": "plate.png"}},
    {"class": "S_RezavoVezuzo1_0", "name": "Solver", "inputs": ["A", "B"], "knobs": {)" +
                                     knobs + R"(}}]})");
        return "solver.json";
    }

    // Blocks until the process has ended, so files it wrote can be read as soon as this returns.
    RunResult ambrel(const std::string& arguments)
    {
        return TessimTest::runAmbrelLine(arguments, TessimTest::AmbrelSetup(PLUGIN_DIR, dir_.path()));
    }

    TessimTest::ScratchDir dir_{"camerasolver"};
};

TEST_F(CameraSolverAmbrel, FailedImportPressAlertsExitsOneAndSavesNothing)
{
    writeFile("bad.pts", "not a project\n");
    // Three ways to have no template: no file name at all, a file that is not a project, and a
    // name with no file behind it. All must end in the same alert.
    for (const std::string& file : {std::string(), std::string("bad.pts"), std::string("missing.pts")}) {
        const std::string name = script(R"("importFilename": ")" + file + R"(")");
        // Read before the press, because --save without -o writes back to this same file.
        const std::string before = readFile(name);
        const RunResult run = ambrel("press " + name + " Solver.importPTGuiTemplate --save");
        EXPECT_EQ(run.exitCode, 1) << file << run.err;
        // The streams are joined since the test does not pin down which of them carries the alert.
        const std::string all = run.out + run.err;
        EXPECT_NE(all.find("Solver alert: Import failed. Please select a valid template."), std::string::npos)
            << file << all;
        EXPECT_EQ(readFile(name), before) << file;
    }
}

TEST_F(CameraSolverAmbrel, SuccessfulImportIsSaved)
{
    // Two pictures of 512 x 512, the second with a yaw of -90, so a successful import leaves a
    // turned second camera to look for.
    writeFile("rig.pts", "#-imgfile 512 512 a.png\no f0 y0 p0 r0 v110\n#-imgfile 512 512 b.png\n"
                         "o f0 y-90 p0 r0 v110\nc n0 N1 x1 y1 X2 Y2 t0\n");
    const std::string name = script(R"("importFilename": "rig.pts")");
    const RunResult run = ambrel("press " + name + " Solver.importPTGuiTemplate --save -q");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // A second process loads the saved script, so the rotation it prints can only have come from
    // the file and not from state left in the first run.
    const RunResult md = ambrel("metadata " + name + " -n Solver -q");
    ASSERT_EQ(md.exitCode, 0) << md.err;
    EXPECT_NE(md.out.find("vr/camera2/rotation"), std::string::npos) << md.out;
    // The sign is left open: "90" is found in 90 and in -90 alike.
    EXPECT_NE(md.out.find("90"), std::string::npos) << md.out;
}

TEST_F(CameraSolverAmbrel, PythonExecuteOfAFailedImportRaises)
{
    script(R"("importFilename": "missing.pts")");
    // The script reports by printing one word per step: "kept" after the failed import, "refused"
    // for the rejected rig text, "kept" again after that. In this raw string the \n in the rig
    // text stays a backslash and an n, which Python then turns into a line end.
    writeFile("run.py", R"(import ambrel
a = ambrel.createNode("Read", "A")
a["file"].setValue("plate.png")
s = ambrel.createNode("S_RezavoVezuzo1_0", "Solver")
s.setInput(0, a)
before = s["cameraRig"].toScript()
s["importFilename"].setValue("missing.pts")
try:
    s["importPTGuiTemplate"].execute()
    print("no error")
except RuntimeError as e:
    print("raised: %s" % e)
print("kept" if s["cameraRig"].toScript() == before else "changed")
try:
    s["cameraRig"].fromScript("version 7\ncameras 0\n")
except ValueError:
    print("refused")
print("kept" if s["cameraRig"].toScript() == before else "changed")
)");
    const RunResult run = ambrel("python run.py -q");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("raised: "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Import failed. Please select a valid template."), std::string::npos) << run.out;
    // The three words are searched for as one run of lines, so a "changed" at either check, or a
    // missing "refused", breaks the match.
    EXPECT_NE(run.out.find("kept\nrefused\nkept"), std::string::npos) << run.out;
}

TEST_F(CameraSolverAmbrel, BadKnobTextFailsTheLoadNamingNodeAndKnob)
{
    // Announces one camera but ends after its name. The doubled backslashes leave \n in the text
    // as two characters, which JSON needs: a bare line end inside a JSON string is not valid.
    const std::string cut = "version 6\\ncameras 1\\nsize 0.3\\nkeyframes 0\\nCameraDefault 1\\n  name a\\n";
    // A camera block with its fields filled in, whose one odd value is the -1 in its links line.
    // It is reused below with that line replaced.
    const std::string negativeLink =
        "version 6\\ncameras 1\\nsize 0.3\\nkeyframes 0\\nCameraDefault 1\\n  name a\\n  enabled 1\\n  view 0\\n"
        "  lens 1\\n  focal_length 17\\n  field_of_view 180\\n  sensor_size 36 24\\n  center_shift 0 0\\n"
        "  distortion 0 0 0\\n  position 0 0 0\\n  rotation 0 0 0\\n  links 1 -1\\n  crop_shape 0\\n"
        "  crop_size 1 1\\n  crop_feather 0\\n";
    struct Case {
        std::string knob, text;
    };
    // Each case breaks in a different place: an unaccepted version, a block cut short, a negative
    // camera count, a negative link, and a letter where a frame number belongs.
    for (const Case& c :
         {Case{"cameraRig", "version 7\\ncameras 0\\n"}, Case{"cameraRig", cut},
          Case{"cameraRig", "version 6\\ncameras -3\\nsize 0.3\\nkeyframes 0\\n"}, Case{"cameraRig", negativeLink},
          Case{"controlPoints", "version 2\\nframes 1\\nFrame x tracks 0\\n"}}) {
        const std::string name = script("\"" + c.knob + "\": \"" + c.text + "\"");
        // Saving has to load the script first, so a refused knob must show up here as a failed run
        // with no output file.
        const RunResult run = ambrel("save " + name + " -o out.json");
        EXPECT_NE(run.exitCode, 0) << c.text;
        EXPECT_NE(run.err.find("Solver"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.knob), std::string::npos) << run.err;
        // The cases share one output name, so a file left by any of them would fail the later ones
        // as well.
        EXPECT_FALSE(fs::exists(dir_.file("out.json")));
    }
    // The same block with a usable link loads: only the negative index was at fault.
    std::string linked = negativeLink;
    // The text "links 1 -1" is 10 characters long; the count goes together with the index, so
    // nothing of the old line is left over.
    linked.replace(linked.find("links 1 -1"), 10, "links 0");
    const RunResult good = ambrel("save " + script("\"cameraRig\": \"" + linked + "\"") + " -o out.json");
    EXPECT_EQ(good.exitCode, 0) << good.err;
    EXPECT_TRUE(fs::exists(dir_.file("out.json")));
}

TEST_F(CameraSolverAmbrel, ActionsWithNothingToActOnFailNamingTheDisabledButton)
{
    // With no knobs set the node is neither matched nor solved, so none of the four actions has
    // anything to work on.
    const std::string name = script("");
    const std::string before = readFile(name);
    // The button that is pressed and the inner one that does the work; the error names the inner
    // one.
    struct Case {
        const char* button;
        const char* hidden;
    };
    // One script serves all four rounds, which holds only as long as no failed press saves over
    // it; the last check in the loop watches that.
    for (const Case& c : {Case{"solveCameras", "doSolveCameras"}, Case{"refineCameras", "doRefineCameras"},
                          Case{"rejectMatches", "doRejectMatches"}, Case{"resetCameras", "doResetCameras"}}) {
        const RunResult run = ambrel("press " + name + " Solver." + c.button + " --save -q");
        EXPECT_EQ(run.exitCode, 1) << c.button << run.err;
        EXPECT_NE(run.err.find(std::string(c.hidden) + " is disabled"), std::string::npos) << c.button << run.err;
        EXPECT_EQ(readFile(name), before) << c.button;
    }
}

// Flat plates have no feature: Match found 0 tracks and exited 0, and Solve then set isSolved
// with an error of 0 and the default rig.
TEST_F(CameraSolverAmbrel, MatchThatFindsNothingAndSolveWithoutMatchesFail)
{
    // The key at frame 1 is given so that the match has a frame to analyse and fails for want of
    // features.
    const std::string flat = script(R"("analysisKeyframe": "{curve 1 1}")");
    const RunResult match = ambrel("execute " + flat + " -n Solver -F 1 -q");
    EXPECT_EQ(match.exitCode, 1) << match.err;
    EXPECT_NE(match.err.find("Solver: Match found no matches between the cameras at any analysis key"),
              std::string::npos)
        << match.err;
    // The same failure through the button. The save asked for with -o must not happen either, or a
    // script with an empty match would be left on disk.
    const RunResult press = ambrel("press " + flat + " Solver.matchCameras --save -o matched.json -q");
    EXPECT_EQ(press.exitCode, 1) << press.err;
    EXPECT_FALSE(std::filesystem::exists(dir_.file("matched.json")));

    // Matched once, its matches since removed: the solve refuses and the script stays as it was.
    const std::string name = script(R"("isMatched": "1", "isSolved": "1", "analysisKeyframe": "{curve 1 1}")");
    const std::string before = readFile(name);
    // With isMatched set the buttons are enabled, so the refusal has to come from counting the
    // matches and not from the "is disabled" check.
    for (const char* button : {"solveCameras", "refineCameras"}) {
        const RunResult run = ambrel("press " + name + " Solver." + button + " --save -q");
        EXPECT_EQ(run.exitCode, 1) << button << run.err;
        EXPECT_NE(run.err.find("there are no matches to solve from"), std::string::npos) << button << run.err;
        EXPECT_EQ(readFile(name), before) << button;
    }
}

TEST_F(CameraSolverAmbrel, DeclinedMatchQuestionChangesNothing)
{
    struct Case {
        const char* solved;
        const char* question;
    };
    // The solved flag picks the question: with a solve present, the user is told that it will be
    // lost too.
    for (const Case& c : {Case{"0", "Proceeding will reset the existing camera matches. Are you sure?"},
                          Case{"1", "Proceeding will reset the camera matches and solve. Are you sure?"}}) {
        // Keyed already: opening the panel keys a node that has no key.
        const std::string name = script(R"("isMatched": "1", "isSolved": ")" + std::string(c.solved) +
                                        R"(", "analysisKeyframe": "{curve 1 1}")");
        // The script is first passed through a plain save, so that both files compared below were
        // written by `ambrel`; the handwritten layout need not match what it writes.
        ASSERT_EQ(ambrel("save " + name + " -o before.json -q").exitCode, 0);
        // Declining is not an error: the run exits 0 and still writes after.json, which is what
        // makes the comparison possible.
        const RunResult run = ambrel("press " + name + " Solver.matchCameras -o after.json --no");
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_NE((run.out + run.err).find(std::string(c.question) + " (answered no)"), std::string::npos)
            << run.out << run.err;
        EXPECT_EQ(readFile("after.json"), readFile("before.json"));
    }
}

TEST_F(CameraSolverAmbrel, CtrlCDuringMatchEndsAnalysingAndKeepsTheFinishedKeys)
{
    // Noise is full of features, so that every key's matching takes a while.
    TessimTest::Pixels noise;
    noise.width = noise.height = 1000;
    noise.channels = {"R", "G", "B"};
    noise.values.resize(static_cast<std::size_t>(noise.width) * noise.height * 3);
    // A fixed seed gives the same picture on each run. The 32-bit unsigned product wraps by
    // definition, and the top 8 bits are used because the low bits of such a generator repeat
    // after short periods. They give 0 to 255, scaled to 0 to 1.
    std::uint32_t state = 12345;
    for (float& v : noise.values) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<float>(state >> 24) / 255.0f;
    }
    TessimTest::writeFixture(dir_.file("noise.png"), noise, {}, true);
    // The interrupt reaches the script twice (the pass's and Python's own), so
    // the state is read and saved under a second handler.
    writeFile("match.py", R"(import ambrel
a = ambrel.createNode("Read", "A")
a["file"].setValue("noise.png")
b = ambrel.createNode("Read", "B")
b["file"].setValue("noise.png")
s = ambrel.createNode("S_RezavoVezuzo1_0", "Solver")
s.setInput(0, a)
s.setInput(1, b)
ambrel.setFrameRange(1, 4)
s["analysisKeyframe"].fromScript("{curve 1 1 2 2 3 3 4 4}")
s["executeType"].setValue(0)
def report():
    print("isAnalysing", s["isAnalysing"].value(), "isMatched", s["isMatched"].value(), flush=True)
    ambrel.save("after.json")
try:
    try:
        ambrel.execute(s, 1, 4)
    except KeyboardInterrupt:
        pass
    report()
except KeyboardInterrupt:
    report()
raise KeyboardInterrupt
)");
    // The captured output goes to a directory of its own, apart from the one the script reads and
    // saves in.
    TessimTest::ScratchDir capture("camerasolver-capture");
    const TessimTest::Running run = TessimTest::startAmbrel({"python", "match.py"}, capture.path(),
                                                            TessimTest::AmbrelSetup(PLUGIN_DIR, dir_.path()));
    // Waits until the pass reports on frame 1, so the interrupt lands inside the match and not
    // during start-up. 12000 waits of 5 ms give it at least 60 seconds.
    for (int i = 0; i < 12000 && TessimTest::readText(run.errPath).find("frame 1") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The loop also ends when its time is up, so the text is looked for once more.
    ASSERT_NE(TessimTest::readText(run.errPath).find("frame 1"), std::string::npos);
    kill(run.pid, SIGINT);
    const RunResult r = TessimTest::finishAmbrel(run);
    // 130 is 128 plus 2, the number of SIGINT. The script raises KeyboardInterrupt again as its
    // last step so that its own handlers do not turn the interrupt into a normal exit.
    EXPECT_EQ(r.exitCode, 130) << r.err;
    EXPECT_NE(r.out.find("isAnalysing False isMatched True"), std::string::npos) << r.out << r.err;
    const std::string saved = readFile("after.json");
    const std::size_t first = saved.find("Frame 1 tracks ");
    ASSERT_NE(first, std::string::npos) << saved.substr(0, 2000);
    // "Frame 1 tracks " is 15 characters long, so the number starts there; stoi stops at the first
    // character that is not a digit.
    const int whole = std::stoi(saved.substr(first + 15));
    EXPECT_GT(whole, 0);
    // Shows that the interrupt came before the last key; a match that ran to its end would prove
    // nothing here.
    EXPECT_EQ(saved.find("Frame 4 tracks"), std::string::npos);
    // Every key is the same picture: a key finished before the interrupt has all of frame 1's
    // tracks, the interrupted one none; no key is kept half matched.
    const std::regex key("Frame (\\d+) tracks (\\d+)");
    int empty = 0;
    for (std::sregex_iterator i(saved.begin(), saved.end(), key), end; i != end; ++i) {
        const int tracks = std::stoi((*i)[2]);
        EXPECT_TRUE(tracks == whole || tracks == 0) << (*i)[0];
        empty += tracks == 0 ? 1 : 0;
    }
    // Only the key being matched when the interrupt came may be empty.
    EXPECT_LE(empty, 1);
}

TEST_F(CameraSolverAmbrel, ViewsOfDifferentSizesRenderIntoOneExrThatReadsBackViewByView)
{
    // One picture is wider and the other taller, so neither size contains the other and a single
    // size forced on both views would show. Patterned pixels reveal a shift or a swap that flat
    // ones would hide.
    TessimTest::writeFixture(dir_.file("a.exr"), TessimTest::patternPixels(8, 4, {"R", "G", "B"}));
    TessimTest::writeFixture(dir_.file("b.exr"), TessimTest::patternPixels(6, 5, {"R", "G", "B"}));
    writeFile("solver.json", R"({"nodes": [
    {"class": "Read", "name": "A", "knobs": {"file": "a.exr"}},
    {"class": "Read", "name": "B", "knobs": {"file": "b.exr"}},
    {"class": "S_RezavoVezuzo1_0", "name": "Solver", "inputs": ["A", "B"]}]})");
    const RunResult render = ambrel("render solver.json -n Solver -o views.exr -q");
    ASSERT_EQ(render.exitCode, 0) << render.err;
    const std::vector<std::string> views = TessimTest::fixtureViews(dir_.file("views.exr"));
    // The order matters as well as the names: the index into this list is used below as the index
    // of the part in views.exr.
    ASSERT_EQ(views, (std::vector<std::string>{"main", "cam1", "cam2"}));

    // Read gives each view its own part; written one file per view, the pixels come back.
    writeFile("back.json", R"({"views": ["main", "cam1", "cam2"], "nodes": [
    {"class": "Read", "name": "R", "knobs": {"file": "views.exr"}},
    {"class": "Write", "name": "W", "inputs": ["R"], "knobs": {"file": "back_%V.exr", "channels": "all"}}]})");
    const RunResult back = ambrel("render back.json -q");
    ASSERT_EQ(back.exitCode, 0) << back.err;
    // The first entry is a placeholder: the size of "main" is not pinned, only compared between
    // the two files.
    const std::vector<std::pair<int, int>> sizes{{0, 0}, {8, 4}, {6, 5}};
    for (std::size_t i = 0; i < views.size(); ++i) {
        const TessimTest::Pixels written = TessimTest::readFixture(dir_.file("views.exr"), static_cast<int>(i));
        const TessimTest::Pixels read = TessimTest::readFixture(dir_.file("back_" + views[i] + ".exr"));
        if (i > 0) {
            EXPECT_EQ(written.width, sizes[i].first) << views[i];
            EXPECT_EQ(written.height, sizes[i].second) << views[i];
        }
        EXPECT_EQ(read.width, written.width) << views[i];
        EXPECT_EQ(read.height, written.height) << views[i];
        EXPECT_EQ(read.channels, written.channels) << views[i];
        // Compared exactly, without a tolerance: the trip through Read and Write must not alter a
        // value.
        EXPECT_EQ(read.values, written.values) << views[i];
    }
}

} // namespace
