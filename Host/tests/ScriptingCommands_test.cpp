// python, press and execute through `ambrel`, and old knob names on load.
#include "TestSupport.h"

#include "ambrel/Script.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

using namespace AmbrelTest;

namespace {

// A constant feeding a node with the paired Input/Output knobs.
std::string scriptedGraph(const std::string& knobs, const std::string& extra = "")
{
    // The knobs argument is pasted between the braces of ST's knob object, so it must be JSON
    // members without outer braces, and empty text gives an empty object. The extra argument lands
    // after ST inside the node list, so it has to start with a comma.
    return R"({"first_frame": 1, "last_frame": 3, "nodes": [
    {"class": "Constant", "name": "C", "knobs": {"format": "4 2 1"}},
    {"class": "AmbrelTestScripted", "name": "ST", "inputs": ["C"], "knobs": {)" +
           knobs + "}}" + extra + "]}";
}

// Each Input value differs from its Output partner, so a swap or a copy in the wrong direction
// shows up in every pair.
const char* const kPaired =
    R"("projTypeInput": "cubemap", "rotationAnglesInput": "{1 2 3}", "focalInput": "5",
       "projTypeOutput": "fisheye", "rotationAnglesOutput": "{4 5 6}", "focalOutput": "30")";

// Reads the file back from disk, so it reports what was saved and not what a process held in
// memory. The bracketed results stand for a missing node and for a knob the file does not store; a
// mismatch then prints a readable reason.
std::string knobText(const std::string& path, const std::string& node, const std::string& knob)
{
    const Ambrel::Script s = Ambrel::loadScript(path);
    const Ambrel::ScriptNode* n = s.find(node);
    if (!n)
        return "<no node>";
    for (const auto& [name, text] : n->knobs)
        if (name == knob)
            return text;
    return "<default>";
}

// An empty part is found in every text, which lets table rows leave an expectation blank. To prove
// that something is absent, a test needs EXPECT_FALSE with real words.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

} // namespace

TEST(PressCommand, SwapTwiceRestoresEveryKnob)
{
    ScratchDir dir;
    writeText(dir.file("s.json"), scriptedGraph(kPaired));
    // Writing to a second file keeps s.json as the reference for the final comparison, and the
    // next press starts from once.json, so the swapped state also has to survive a save and a
    // load.
    RunResult r = runAmbrel({"press", dir.file("s.json"), "ST.swap", "--save", "-o", dir.file("once.json")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string once = dir.file("once.json");
    EXPECT_EQ(knobText(once, "ST", "projTypeInput"), "fisheye");
    EXPECT_EQ(knobText(once, "ST", "projTypeOutput"), "cubemap");
    EXPECT_EQ(knobText(once, "ST", "rotationAnglesInput"), "{4 5 6}");
    EXPECT_EQ(knobText(once, "ST", "rotationAnglesOutput"), "{1 2 3}");
    EXPECT_EQ(knobText(once, "ST", "focalInput"), "30");
    EXPECT_EQ(knobText(once, "ST", "focalOutput"), "5");
    r = runAmbrel({"press", once, "ST.swap", "--save", "-o", dir.file("twice.json")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Ambrel::Script original = Ambrel::loadScript(dir.file("s.json")),
                         twice = Ambrel::loadScript(dir.file("twice.json"));
    ASSERT_NE(twice.find("ST"), nullptr);
    // Compares the saved text of each knob the starting script stored, so a value that came back
    // in another spelling would fail too.
    for (const auto& [name, text] : original.find("ST")->knobs)
        EXPECT_EQ(knobText(dir.file("twice.json"), "ST", name), text) << name;
}

// Each row presses one button on a fresh copy of the graph and lists the knob texts that must be
// in the saved file. Knobs that matter but should stay put are listed as well, such as focalOutput
// remaining 30 after it is copied to the input.
TEST(PressCommand, CopyButtonsExportMenuAndQuestions)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string knobs;
        std::vector<std::pair<std::string, std::string>> expect; // knob, saved text
        std::string errorPart;
    };
    const std::string paired = kPaired;
    // The question rows press the same button and differ only in --yes: no leads to focalInput 10,
    // yes to 1. The plain button starts from the paired values, so 5 becomes 6, 30 becomes 31 and
    // fisheye gives way to rectilinear.
    const Case cases[] = {
        {"copy output to input",
         {"ST.copyOutputToInput"},
         paired,
         {{"projTypeInput", "fisheye"},
          {"rotationAnglesInput", "{4 5 6}"},
          {"focalInput", "30"},
          {"focalOutput", "30"}},
         ""},
        {"copy input to output",
         {"ST.copyInputToOutput"},
         paired,
         {{"projTypeOutput", "cubemap"},
          {"rotationAnglesOutput", "{1 2 3}"},
          {"focalOutput", "5"},
          {"focalInput", "5"}},
         ""},
        {"menu of statements",
         {"ST.exportButton"},
         R"("exportMenu": "1")",
         {{"focalOutput", "7"}, {"focalInput", "8"}},
         ""},
        {"question answered no by default",
         {"ST.askFirst"},
         "",
         {{"focalInput", "10"}},
         "ST question: Proceeding will reset the existing camera matches. Are you sure? (answered no)"},
        {"question answered yes", {"ST.askFirst", "--yes"}, "", {{"focalInput", "1"}}, "(answered yes)"},
        {"plain button",
         {"ST.bump"},
         paired,
         {{"focalInput", "6"}, {"focalOutput", "31"}, {"projTypeOutput", "rectilinear"}},
         ""},
        {"button with a host script",
         {"ST.hostSet"},
         "",
         {{"focalInput", "5"}, {"rotationAnglesInput", "{0 6 0}"}},
         ""},
    };
    // One directory per case keeps the equally named s.json and t.json of different runs apart.
    // The directories are held until the end of the test because the saved files are read after
    // all runs have finished.
    std::vector<std::unique_ptr<ScratchDir>> dirs;
    std::vector<std::vector<std::string>> runs;
    // All command lines are prepared before anything runs. The three lists are filled in the same
    // order, so index i means the same case in cases, dirs and results.
    for (const Case& c : cases) {
        dirs.push_back(std::make_unique<ScratchDir>());
        writeText(dirs.back()->file("s.json"), scriptedGraph(c.knobs));
        std::vector<std::string> args = {"press", dirs.back()->file("s.json"), "--save", "-o",
                                         dirs.back()->file("t.json")};
        // The button name comes after the options here, so these rows also show that the command
        // accepts it behind -o and its path.
        args.insert(args.end(), c.args.begin(), c.args.end());
        runs.push_back(args);
    }
    const std::vector<RunResult> results = runAmbrelAll(runs);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        // A fatal check, because without a successful run there is no saved file worth reading.
        ASSERT_EQ(results[i].exitCode, 0) << results[i].err;
        for (const auto& [knob, text] : cases[i].expect)
            EXPECT_EQ(knobText(dirs[i]->file("t.json"), "ST", knob), text) << knob;
        // Rows with an empty errorPart pass here whatever was printed.
        EXPECT_TRUE(has(results[i].err, cases[i].errorPart)) << results[i].err;
    }
}

// A button script that raises must fail the whole command: status 1, a traceback naming the button
// and the line within its script, and no output file even though --save and -o were given.
TEST(PressCommand, FailingScriptShowsTracebackAndSavesNothing)
{
    ScratchDir dir;
    writeText(dir.file("s.json"), scriptedGraph(kPaired));
    const RunResult r = runAmbrel({"press", dir.file("s.json"), "ST.broken", "--save", "-o", dir.file("t.json")});
    EXPECT_EQ(r.exitCode, 1);
    for (const char* part :
         {"Traceback", "ST.broken", "line 5", "ValueError: broken on purpose", "nothing was changed"})
        EXPECT_TRUE(has(r.err, part)) << part << " in " << r.err;
    // With s.json as the only entry, neither t.json nor a partly written file can have been left
    // behind.
    EXPECT_EQ(dir.list(), std::vector<std::string>{"s.json"});
}

TEST(PressCommand, RefusesWhatIsNoButton)
{
    ScratchDir dir;
    writeText(dir.file("s.json"), scriptedGraph(""));
    // Three different refusals: a knob that exists but is no button, a knob the node lacks, and a
    // node the script lacks. Each has its own message, so a user can tell which half of the name
    // is wrong.
    const std::vector<RunResult> r = runAmbrelAll({{"press", dir.file("s.json"), "ST.focalInput"},
                                                   {"press", dir.file("s.json"), "ST.nothing"},
                                                   {"press", dir.file("s.json"), "Nobody.swap"}});
    for (const RunResult& x : r)
        EXPECT_EQ(x.exitCode, 1) << x.err;
    EXPECT_TRUE(has(r[0].err, "ST.focalInput is not a button")) << r[0].err;
    EXPECT_TRUE(has(r[1].err, "no knob 'nothing'")) << r[1].err;
    EXPECT_TRUE(has(r[2].err, "no node named 'Nobody'")) << r[2].err;
}

TEST(Safety, ScriptTextLoadedFromAFileIsNeverRun)
{
    ScratchDir dir;
    // If this Python text ever ran, it would create ran.txt in the scratch directory. It uses
    // single quotes so that it can sit inside a JSON string without escaping.
    const std::string evil = "open('" + dir.file("ran.txt") + "', 'w').write('x')";
    // Button values and unknown knobs carrying Python, loaded, saved, rendered and pressed around.
    writeText(dir.file("s.json"),
              scriptedGraph(R"("swap": ")" + evil + R"(", "broken": ")" + evil + R"(", "label": ")" + evil + "\"",
                            R"(, {"class": "Write", "name": "W", "inputs": ["ST"], "knobs": {"file": ")" +
                                dir.file("o.exr") + "\"}}"));
    // The press uses setThree, a button whose value the file does not set, so Python does run in
    // that process while the loaded text must stay mere text.
    const std::vector<RunResult> r = runAmbrelAll({{"save", dir.file("s.json"), "-o", dir.file("t.json")},
                                                   {"render", dir.file("s.json"), "-q"},
                                                   {"press", dir.file("s.json"), "ST.setThree"}});
    // Success is required first: a command that stopped early would also leave no ran.txt and
    // prove nothing.
    for (const RunResult& x : r)
        EXPECT_EQ(x.exitCode, 0) << x.err;
    const std::vector<std::string> files = dir.list();
    EXPECT_EQ(std::count(files.begin(), files.end(), "ran.txt"), 0);
}

TEST(OldScripts, ObsoleteKnobsRedirectAndShowTheirMessage)
{
    ScratchDir dir;
    // The knobs are given under old names only. Three of them must reach a present knob: rxInput
    // fills just the first of three angles, so "30" becomes {30 0 0}, while inProjType and
    // oldFocal carry their values over unchanged.
    writeText(dir.file("s.json"), scriptedGraph(R"("inProjType": "rectilinear", "rxInput": "30", "oldFocal": "42",
      "gains": "{1 2 3}", "enableMultiGPU": "true")"));
    const RunResult r = runAmbrel({"save", dir.file("s.json"), "-o", dir.file("t.json")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(has(r.err, "ST message: Warning: ColourMatcher saved with previous version, re-analysis required."))
        << r.err;
    // The search is case sensitive, so the capital "Warning:" inside the expected message does not
    // trip this check.
    EXPECT_FALSE(has(r.err, "warning")) << r.err; // every old name is known
    const std::string t = dir.file("t.json");
    EXPECT_EQ(knobText(t, "ST", "projTypeInput"), "rectilinear");
    EXPECT_EQ(knobText(t, "ST", "rotationAnglesInput"), "{30 0 0}");
    EXPECT_EQ(knobText(t, "ST", "focalInput"), "42");
    // Old names must not be written back, otherwise each later load would redirect them again.
    for (const char* old : {"inProjType", "rxInput", "oldFocal", "gains", "enableMultiGPU"})
        EXPECT_EQ(knobText(t, "ST", old), "<default>") << old;
}

// The analysis node appends its calls to a log file, and comparing the whole text checks the order
// and the number of calls at once. Skipped frames appear as "skip" and have no "execute" line.
TEST(ExecuteCommand, BeginOnceSkipsAskedFramesExecutesTheRestInOrderEndOnce)
{
    ScratchDir dir;
    writeText(dir.file("s.json"), R"({"nodes": [{"class": "AmbrelTestAnalysis", "name": "A",
      "knobs": {"log": ")" + dir.file("a.log") +
                                      R"(", "skip": "2 4"}}]})");
    const RunResult r = runAmbrel({"execute", dir.file("s.json"), "-n", "A", "-F", "1-5"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The progress checked below reaches 5/5 although only frames 1, 3 and 5 execute, so skipped
    // frames count towards the total.
    EXPECT_EQ(readText(dir.file("a.log")), "begin type 1\nexecute 1\nskip 2\nexecute 3\nskip 4\nexecute 5\nend\n");
    // Progress: one line per finished frame when the output is no terminal.
    for (const char* part : {"frame 1", "frame 3", "frame 5", "5/5"})
        EXPECT_TRUE(has(r.err, part)) << part << " in " << r.err;
}

TEST(ExecuteCommand, EachFrameRunsTheViewsTheAnalysisAsksFor)
{
    ScratchDir dir;
    // The views knob holds numbers counted from 1, so "3 1" selects centre and left and leaves out
    // right.
    writeText(dir.file("s.json"), R"({"views": ["left", "right", "centre"], "nodes": [{"class": "AmbrelTestAnalysis",
      "name": "A", "knobs": {"log": ")" +
                                      dir.file("a.log") + R"(", "views": "3 1", "skip": "2"}}]})");
    const RunResult r = runAmbrel({"execute", dir.file("s.json"), "-n", "A", "-F", "1-3", "-q"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The log has left before centre although the knob says "3 1", so views run in the script's
    // order. Frame 2 is logged as skipped twice, once for each chosen view.
    EXPECT_EQ(
        readText(dir.file("a.log")),
        "begin type 1\nexecute 1 left\nexecute 1 centre\nskip 2\nskip 2\nexecute 3 left\nexecute 3 centre\nend\n");
}

TEST(ExecuteCommand, FailureAndRefusalsEndThePass)
{
    ScratchDir dir;
    // The failure is set for a frame in the middle of the range, which leaves frames on both sides
    // to show what ran before it and what must not run after it.
    writeText(dir.file("s.json"),
              R"({"nodes": [{"class": "Constant", "name": "C"}, {"class": "AmbrelTestAnalysis", "name": "A",
      "knobs": {"log": ")" +
                  dir.file("a.log") + R"(", "failAt": 2}}]})");
    // Both runs load the same script. The second names the Constant, which is refused, so the log
    // read below holds the first run's calls only.
    const std::vector<RunResult> r = runAmbrelAll({{"execute", dir.file("s.json"), "-n", "A", "-F", "1-5", "-q"},
                                                   {"execute", dir.file("s.json"), "-n", "C", "-q"}});
    EXPECT_EQ(r[0].exitCode, 1);
    EXPECT_TRUE(has(r[0].err, "A: analysis failed at frame 2")) << r[0].err;
    // Frame 2 is logged before it fails, frames 3 to 5 never start, and the closing call still
    // happens, so an analysis can rely on it for cleanup after an error.
    EXPECT_EQ(readText(dir.file("a.log")), "begin type 1\nexecute 1\nexecute 2\nend\n");
    EXPECT_EQ(r[1].exitCode, 1);
    EXPECT_TRUE(has(r[1].err, "C: a 'Constant' node has no analysis to execute")) << r[1].err;
}

TEST(ExecuteCommand, InterruptStopsThePassAndEndsIt)
{
    // The second directory takes the output of the started process, keeping it apart from the
    // script and the log.
    ScratchDir dir, capture;
    // The delay keeps a frame busy long enough for the signal to arrive while it is still being
    // worked on.
    writeText(dir.file("s.json"), R"({"nodes": [{"class": "AmbrelTestAnalysis", "name": "A",
      "knobs": {"log": ")" + dir.file("a.log") +
                                      R"(", "delay": 300}}]})");
    const Running run = startAmbrel({"execute", dir.file("s.json"), "-n", "A", "-F", "1-5"}, capture.path());
    // Waits for the log to show frame 2 instead of sleeping for a fixed time, so the signal lands
    // inside that frame. The limit of 1000 rounds of 5 ms, about five seconds, keeps a process
    // that never gets there from hanging the test.
    for (int i = 0; i < 1000 && !has(readText(dir.file("a.log")), "execute 2"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // SIGINT is what a terminal sends on Ctrl-C.
    kill(run.pid, SIGINT);
    const RunResult r = finishAmbrel(run);
    // 130 is the shell convention for ending on a signal: 128 plus 2, the number of SIGINT.
    EXPECT_EQ(r.exitCode, 130) << r.err;
    // The interrupted frame was already logged as started, no later frame begins, and the pass is
    // still closed with "end".
    EXPECT_EQ(readText(dir.file("a.log")), "begin type 1\nexecute 1\nexecute 2\nend\n");
    // The progress counts the finished frame only: the interrupted one was shown done.
    EXPECT_TRUE(has(r.err, "[ 20%] A 1/5: frame 1")) << r.err;
    EXPECT_FALSE(has(r.err, "frame 2")) << r.err;
}

TEST(PressCommand, AnalyseButtonRunsTheAnalysisOverTheScriptRange)
{
    ScratchDir dir;
    // The script range 2 to 4 differs from the default of frame 1, and executeType starts at 3, so
    // both the frames and the type seen in the log must come from the button's own work.
    writeText(dir.file("s.json"), R"({"first_frame": 2, "last_frame": 4, "nodes": [{"class": "AmbrelTestAnalysis",
      "name": "A", "knobs": {"log": ")" +
                                      dir.file("a.log") + R"(", "executeType": 3}}]})");
    // With --save and no -o the pressed script is written back to its own file, which is why
    // s.json is read again below.
    const RunResult r = runAmbrel({"press", dir.file("s.json"), "A.analyse", "--save"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The button starts the pass with type 0, whereas the execute command logs type 1. No frame
    // range is given on the command line, so the script's own range is used.
    EXPECT_EQ(readText(dir.file("a.log")), "begin type 0\nexecute 2\nexecute 3\nexecute 4\nend\n");
    EXPECT_EQ(knobText(dir.file("s.json"), "A", "executeType"), "0");
    for (const char* part : {"A 1/3: frame 2", "A 3/3: frame 4"})
        EXPECT_TRUE(has(r.err, part)) << part << " in " << r.err;
}

// Each row sets the node's state through extra knobs, presses one button and checks four traces:
// the analysis log, the question asked, the saved reference_frame and the printed text.
TEST(PressCommand, CameraAndTrackerButtonTextsRunAsWritten)
{
    struct Case {
        const char* name;
        std::string knobs;
        std::vector<std::string> args;
        std::string log;      // the analysis's calls ("" when it did not run)
        std::string question; // printed on standard error ("" when none is asked)
        std::string saved;    // reference_frame afterwards
        std::string printed;  // on standard output
    };
    // The calls of one full pass over the script range 2 to 3 written further down; change both
    // together.
    const std::string analysed = "begin type 0\nexecute 2\nexecute 3\nend\n";
    // The state decides the question: nothing matched asks none, matched asks about the matches,
    // matched and solved asks about both. Answering no leaves the log empty because the analysis
    // never starts, while yes gives the full pass.
    const Case cases[] = {
        {"match without matches asks nothing", "", {"A.matchCameras"}, analysed, "", "1", ""},
        {"matched: first question, no by default",
         R"(, "isMatched": true)",
         {"A.matchCameras"},
         "",
         "A question: Proceeding will reset the existing camera matches. Are you sure? (answered no)",
         "1",
         ""},
        {"solved: second question, yes",
         R"(, "isMatched": true, "isSolved": true)",
         {"A.matchCameras", "--yes"},
         analysed,
         "A question: Proceeding will reset the camera matches and solve. Are you sure? (answered yes)",
         "1",
         ""},
        {"set to current frame", "", {"A.setReferenceFrame", "-F", "7"}, "", "", "7", ""},
        {"setup rig without presets", "", {"A.setupRig"}, "", "", "1", "A: this host has no rig presets"},
    };
    std::vector<std::unique_ptr<ScratchDir>> dirs;
    std::vector<std::vector<std::string>> runs;
    for (const Case& c : cases) {
        dirs.push_back(std::make_unique<ScratchDir>());
        const ScratchDir& d = *dirs.back();
        // The row's knobs follow the log entry directly, so a row that is not empty has to begin
        // with a comma.
        writeText(d.file("s.json"), R"({"first_frame": 2, "last_frame": 3, "nodes": [{"class": "AmbrelTestAnalysis",
        "name": "A", "knobs": {"log": ")" +
                                        d.file("a.log") + "\"" + c.knobs + "}}]}");
        std::vector<std::string> args = {"press", d.file("s.json"), "--save", "-o", d.file("t.json")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        runs.push_back(args);
    }
    const std::vector<RunResult> results = runAmbrelAll(runs);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_EQ(results[i].exitCode, 0) << results[i].err;
        // An empty expected log means the button must not have started the analysis at all.
        EXPECT_EQ(readText(dirs[i]->file("a.log")), c.log);
        // Searching for an empty question would succeed on any output, so rows without one check
        // instead that no question was printed.
        if (c.question.empty())
            EXPECT_FALSE(has(results[i].err, "question")) << results[i].err;
        else
            EXPECT_TRUE(has(results[i].err, c.question)) << results[i].err;
        EXPECT_EQ(knobText(dirs[i]->file("t.json"), "A", "reference_frame"), c.saved);
        EXPECT_TRUE(has(results[i].out, c.printed)) << results[i].out;
    }
}

TEST(PythonCommand, BuildsAGraphRendersAndReadsPixelsBack)
{
    ScratchDir dir;
    // The colour is set to 0.25 in all components and then to 0.5 in component 2 alone. A gain of
    // 2 turns these into 0.5 for red and 1.0 for blue, which the script checks at r and r + 2. A
    // failing assert ends the script with an error, so the exit status covers each check made in
    // Python.
    writeText(dir.file("t.py"), R"(import ambrel, sys
out = sys.argv[1]
c = ambrel.createNode('Constant', 'C')
c['format'].fromScript('4 2 1')
c['color'].setValue(0.25)
c['color'].setValue(0.5, 2)
t = ambrel.createNode('AmbrelTestOp')
assert t.name() == 'AmbrelTestOp1'
assert t.setInput(0, c)
t['gain'].setValue(2)
p = ambrel.pixels(t, 1)
r = p['channels'].index('R')
assert (p['width'], p['height']) == (4, 2), p
assert p['values'][r] == 0.5 and p['values'][r + 2] == 1.0, p['values'][:4]
assert ambrel.pixels(t, 1, 1)['values'] == p['values'] and ambrel.pixels(t, 1, 'main')['values'] == p['values']
# A view by number counts the script's views from 1: the script has one.
for view in (0, 2, 'nosuch'):
    try:
        ambrel.pixels(t, 1, view)
        sys.exit('view %r accepted' % (view,))
    except ValueError:
        pass
w = ambrel.createNode('Write', 'W')
w.setInput(0, t)
w['file'].setValue(out)
ambrel.render(w, 1)
assert ambrel.toNode('W') == w and ambrel.toNode('nobody') is None
print('rendered', [n.name() for n in ambrel.allNodes()])
)");
    // Arguments after the script path reach Python as sys.argv, so the output path arrives as
    // sys.argv[1].
    const RunResult r = runAmbrel({"python", dir.file("t.py"), dir.file("out.exr")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Nodes are listed in the order of their creation, and the one created without a name got its
    // class name with a number added.
    EXPECT_TRUE(has(r.out, "rendered ['C', 'AmbrelTestOp1', 'W']")) << r.out;
    EXPECT_TRUE(has(r.err, "[100%] W: frame 1")) << r.err;
    const Pixels px = readFixture(dir.file("out.exr"));
    ASSERT_EQ(px.width, 4);
    // Pins red to the first place, as the fixed indexes 0 and 2 below depend on the channel order
    // in the file.
    ASSERT_EQ(px.channels.at(0), "R");
    // The file must hold the same values the script saw through ambrel.pixels: 0.25 times 2 for
    // red and 0.5 times 2 for blue.
    EXPECT_FLOAT_EQ(px.values[0], 0.5f);
    EXPECT_FLOAT_EQ(px.values[2], 1.0f);
}

// The interpreter was set up as ASCII whatever the locale: printing or writing "été", or
// naming a folder so, raised UnicodeEncodeError.
TEST(PythonCommand, TextBeyondAsciiIsUtf8InAndOut)
{
    ScratchDir dir;
    // The same accented text travels four ways: as a folder name, as file contents, as a knob
    // value holding the render path and as printed output.
    writeText(dir.file("t.py"), "import ambrel, os, sys\n"
                                "folder = os.path.join(sys.argv[1], '\u00e9t\u00e9')\n"
                                "os.mkdir(folder)\n"
                                "with open(os.path.join(folder, 'note.txt'), 'w') as f:\n"
                                "    f.write('caf\u00e9\\n')\n"
                                "c = ambrel.createNode('Constant')\n"
                                "c['format'].setValue('4 2 1')\n"
                                "w = ambrel.createNode('Write')\n"
                                "w.setInput(0, c)\n"
                                "w['file'].setValue(os.path.join(folder, 'out.exr'))\n"
                                "ambrel.render(w, 1)\n"
                                "print('caf\u00e9', sorted(os.listdir(folder)))\n");
    const RunResult r = runAmbrel({"python", "-q", dir.file("t.py"), dir.path()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Compares raw bytes: é is C3 A9 in UTF-8. The match is exact, so nothing else may appear on
    // standard output, and the listing is sorted because os.listdir promises no order.
    EXPECT_EQ(r.out, "caf\xc3\xa9 ['note.txt', 'out.exr']\n");
    // A hex escape in C++ swallows every hex digit that follows, and it ends correctly here
    // because neither t nor the slash is one.
    EXPECT_EQ(readText(dir.file("\xc3\xa9t\xc3\xa9/note.txt")), "caf\xc3\xa9\n");
}

TEST(PythonCommand, ButtonsFromScriptsAndTheirErrors)
{
    ScratchDir dir;
    // After focalInput is set to 3, the swap gives 20 and 3, so 20 is the value focalOutput had
    // without being set. An error in a button script reaches the caller as an ordinary Python
    // exception, and one undo takes back everything between begin and end. The last statement is
    // left uncaught on purpose to end the run with a traceback.
    writeText(dir.file("t.py"), R"(import ambrel
c = ambrel.createNode('Constant')
st = ambrel.createNode('AmbrelTestScripted', 'ST')
st.setInput(0, c)
st['focalInput'].setValue(3)
st['swap'].execute()
assert st['focalInput'].value() == 20 and st['focalOutput'].value() == 3
assert isinstance(st['swap'], ambrel.PyScript_Knob) and isinstance(st.knob(0), ambrel.Tab_Knob)
assert 'inProjType' not in st.knobs() and st.knob('inProjType') is not None
assert st['projTypeInput'].value() == 'latlong'
try:
    st['broken'].execute()
except ValueError as e:
    print('caught', e)
try:
    ambrel.thisNode()
except RuntimeError as e:
    print('no node', e)
before = st['focalInput'].value()
ambrel.Undo.begin('three')
st['setThree'].execute()
ambrel.Undo.end()
assert st['focalInput'].value() == 11
assert ambrel.Undo.undo() and st['focalInput'].value() == before
st['focalInput'].setValue('fish')
)");
    const RunResult r = runAmbrel({"python", dir.file("t.py")});
    EXPECT_EQ(r.exitCode, 1);
    // Both caught errors must be printed, which shows that the script carried on after each of
    // them.
    EXPECT_TRUE(has(r.out, "caught broken on purpose")) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "no node thisNode(): no button script is running")) << r.out;
    // The refused setValue is the 25th line of the script text, so adding or removing a line above
    // it means changing this number.
    for (const char* part : {"Traceback", "t.py\", line 25", "ValueError: knob focalInput refused the value fish"})
        EXPECT_TRUE(has(r.err, part)) << part << " in " << r.err;
}

TEST(PressCommand, OutputWithoutSaveStillWritesThePressedScript)
{
    ScratchDir dir;
    writeText(dir.file("s.json"), scriptedGraph(kPaired));
    // Naming an output file is enough to have the result written, and the script that was loaded
    // keeps its old values, as the two checks below show.
    const RunResult r = runAmbrel({"press", dir.file("s.json"), "ST.swap", "-o", dir.file("out.json")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(knobText(dir.file("out.json"), "ST", "projTypeInput"), "fisheye");
    EXPECT_EQ(knobText(dir.file("s.json"), "ST", "projTypeInput"), "cubemap");
}

TEST(PythonCommand, LinkThatWouldMakeALoopRaises)
{
    ScratchDir dir;
    // A already reads from B, so linking A into B would close a circle. The refusal must leave the
    // graph as it was: B stays without an input and A keeps its link.
    writeText(dir.file("t.py"), R"(import ambrel
a = ambrel.createNode('AmbrelTestOp', 'A')
b = ambrel.createNode('AmbrelTestOp', 'B')
a.setInput(0, b)
try:
    b.setInput(0, a)
except ValueError as e:
    print('refused:', e)
assert b.input(0) is None and a.input(0) == b
)");
    const RunResult r = runAmbrel({"python", dir.file("t.py")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(has(r.out, "refused: B: input 0 ('A') would make a loop")) << r.out;
}

// Follows Python's own rules for sys.exit: a number becomes the exit status, while a text is
// printed to standard error and gives status 1.
TEST(PythonCommand, SysExitEndsWithItsStatusAndNoTraceback)
{
    struct Case {
        const char* code;
        int status;
        const char* err; // expected on standard error, "" for nothing
    };
    for (const Case& c :
         {Case{"sys.exit(3)", 3, ""}, Case{"sys.exit(0)", 0, ""}, Case{"sys.exit('bye now')", 1, "bye now"}}) {
        SCOPED_TRACE(c.code);
        ScratchDir dir;
        writeText(dir.file("t.py"), std::string("import sys\n") + c.code + "\n");
        const RunResult r = runAmbrel({"python", dir.file("t.py")});
        EXPECT_EQ(r.exitCode, c.status);
        EXPECT_FALSE(has(r.err, "Traceback")) << r.err;
        // The whole of standard error is compared, so a numeric exit must print nothing and a text
        // exit just its words and a newline.
        EXPECT_EQ(r.err, *c.err ? std::string(c.err) + "\n" : "");
    }
}

TEST(PythonCommand, RenderOfANonWriteNodeSaysToUseAWriteNode)
{
    ScratchDir dir;
    writeText(dir.file("t.py"), "import ambrel\nambrel.render(ambrel.createNode('Constant', 'C'), 1)\n");
    const RunResult r = runAmbrel({"python", dir.file("t.py")});
    EXPECT_EQ(r.exitCode, 1);
    // The advice has to fit someone calling from Python, so it points to a Write node and must not
    // mention the command-line option checked for below.
    EXPECT_TRUE(has(r.err, "C: not a Write node; connect it to a Write node")) << r.err;
    EXPECT_FALSE(has(r.err, "-o FILE")) << r.err;
}
