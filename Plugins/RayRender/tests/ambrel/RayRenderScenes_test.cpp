// Hostile 3-D scenes through `ambrel`: primitives whose segment counts would
// take more memory than the limit, graphs of scenes that reach a node by many
// paths, and one SIGTERM while a scene is built or rows are rendered. Each run
// reports its exit status, its message, what it wrote, its time and its peak
// memory.
#include <gtest/gtest.h>

#include <TestSupport/AmbrelRun.h>
#include <TestSupport/ImageFiles.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Measured {
    TessimTest::RunResult run; // with its peak resident memory
    double seconds = 0;        // from the start, or from the signal when one was sent
};

// Resident kilobytes of a running process; -1 once it has ended.
long residentKilobytes(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// `ambrel` in the background; with `signalAfter` > 0, one SIGTERM that many seconds after the
// start; with `signalAtKilobytes` > 0, one SIGTERM once it holds that much memory (a point inside
// a long step however fast the machine), or when it ends first.
Measured runMeasured(const TessimTest::ScratchDir& dir, const std::vector<std::string>& args, double signalAfter = 0,
                     long signalAtKilobytes = 0)
{
    TessimTest::ScratchDir capture("rayrender-capture");
    const TessimTest::Running running = TessimTest::startAmbrel(args, capture.path(), {PLUGIN_DIR, dir.path()});
    auto start = Clock::now();
    if (signalAfter > 0 && running.pid > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(signalAfter));
        ::kill(running.pid, SIGTERM);
        start = Clock::now();
    }
    if (signalAtKilobytes > 0 && running.pid > 0) {
        for (long kb = 0; kb >= 0 && kb < signalAtKilobytes; kb = residentKilobytes(running.pid))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::kill(running.pid, SIGTERM);
        start = Clock::now();
    }
    Measured m;
    m.run = TessimTest::finishAmbrel(running);
    m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return m;
}

// A 48 x 24 plate, a lit diffuse ball in front of the default camera gathered
// by Scene "S0", and `levels` Scenes each taking the one before twice; the
// render takes the last. `ball` and `render` are extra knobs in script text.
std::string sceneScript(int levels, const std::string& ball = "", const std::string& render = "",
                        const std::string& format = "{48 24 1}")
{
    std::string s =
        "{\"first_frame\": 1, \"last_frame\": 1, \"nodes\": ["
        "{\"class\": \"Constant\", \"name\": \"Plate\", \"knobs\": {\"format\": \"" +
        format +
        "\"}},"
        "{\"class\": \"Constant\", \"name\": \"Colour\", \"knobs\": {\"color\": \"{0.8 0.6 0.3 1}\", "
        "\"format\": \"{8 8 1}\"}},"
        "{\"class\": \"Diffuse\", \"name\": \"Dif\", \"inputs\": [null, \"Colour\"]},"
        "{\"class\": \"Sphere\", \"name\": \"Ball\", \"inputs\": [\"Dif\"], \"knobs\": {\"transform\": "
        "\"{translate {0 0 -4}}\"" +
        (ball.empty() ? "" : ", " + ball) +
        "}},"
        "{\"class\": \"PointLight\", \"name\": \"Lamp\", \"knobs\": {\"transform\": \"{translate {2 2 0}}\"}},"
        "{\"class\": \"Scene\", \"name\": \"S0\", \"inputs\": [\"Ball\", \"Lamp\"]}";
    for (int i = 1; i <= levels; ++i) {
        const std::string before = "S" + std::to_string(i - 1);
        s += ",{\"class\": \"Scene\", \"name\": \"S" + std::to_string(i) + "\", \"inputs\": [\"" + before + "\", \"" +
             before + "\"]}";
    }
    return s + ",{\"class\": \"S_ZirIvozov1_0\", \"name\": \"Render\", \"inputs\": [\"Plate\", \"S" +
           std::to_string(levels) + "\", null], \"knobs\": {" + render + "}}]}";
}

const long kOneGigabyte = 1024 * 1024; // kilobytes

} // namespace

// A Sphere of 2e9 columns took 18 GB, a Plane of 1e5 x 1e5 11 GB, until
// killed: the counts are refused before anything is allocated, naming the
// node, the knobs and the limit. Counts that fit still render.
TEST(RayRenderScenes, PrimitivesWhoseMeshPassesTheMemoryLimitAreRefusedNamingTheKnobs)
{
    struct Case {
        std::string ball, options, message; // message empty: renders
    };
    const Case cases[] = {
        {R"("columns": "2000000000")", "",
         "Ball: a mesh of 30000000002 points and 32000000000 faces (rows 16, columns 2000000000) needs 20192.0 GB, "
         "more than the limit of "},
        {R"("rows": "2000000000", "columns": "2000000000")", "",
         "Ball: a mesh of 3999999998000000002 points and 4000000000000000000 faces (rows 2000000000, columns "
         "2000000000) needs "},
        {R"("rows": "100000", "columns": "100000")", "",
         "Ball: a mesh of 9999900002 points and 10000000000 faces (rows 100000, columns 100000) needs "},
        {R"("rows": "400", "columns": "400")", "--memory-limit 0.005",
         "Ball: a mesh of 159602 points and 160000 faces (rows 400, columns 400) needs 0.1 GB, more than the "
         "limit of 0.005 GB (set AMBREL_MEMORY_LIMIT or --memory-limit, in GB)"},
        // Within a limit raised far enough, 32-bit indices cannot number it.
        {R"("rows": "3", "columns": "2147483647")", "--memory-limit 100000",
         "Ball: a mesh of 4294967296 points and 6442450941 faces (rows 3, columns 2147483647) has more points or "
         "corners than a mesh can number (4294967295)"},
        {R"("rows": "2", "columns": "3")", "", ""},
        {R"("rows": "200", "columns": "300")", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ball + " " + c.options);
        TessimTest::ScratchDir dir("rayrender-primitives");
        TessimTest::writeText(dir.file("s.json"), sceneScript(0, c.ball));
        std::vector<std::string> args = {"render", dir.file("s.json"), "-n", "Render", "-o", dir.file("out.exr"), "-q"};
        if (!c.options.empty()) {
            args.push_back(c.options.substr(0, c.options.find(' ')));
            args.push_back(c.options.substr(c.options.find(' ') + 1));
        }
        const Measured m = runMeasured(dir, args);
        EXPECT_LT(m.seconds, 10);
        EXPECT_LT(m.run.peakKilobytes, TessimTest::memoryBound(kOneGigabyte));
        if (c.message.empty()) {
            EXPECT_EQ(m.run.exitCode, 0) << m.run.err;
            EXPECT_EQ(dir.list(), (std::vector<std::string>{"out.exr", "s.json"}));
            continue;
        }
        EXPECT_EQ(m.run.exitCode, 1) << m.run.err;
        EXPECT_NE(m.run.err.find("ambrel: " + c.message), std::string::npos) << m.run.err;
        EXPECT_EQ(dir.list(), (std::vector<std::string>{"s.json"}));
    }
}

// Scenes each taking the one before twice were walked once per path (16
// levels over 35 s) and a node reached twice counted twice (the lamp lit the
// ball twice). Each node counts once: 40 levels render at once, and every
// depth gives the picture of the ball and the lamp gathered once.
TEST(RayRenderScenes, ASceneReachedByManyPathsCountsOnce)
{
    TessimTest::ScratchDir dir("rayrender-diamonds");
    TessimTest::Pixels once;
    for (int levels : {0, 1, 2, 12, 40}) {
        SCOPED_TRACE(levels);
        const std::string script = dir.file("d" + std::to_string(levels) + ".json");
        const std::string out = dir.file("d" + std::to_string(levels) + ".exr");
        TessimTest::writeText(script, sceneScript(levels));
        const Measured m = runMeasured(dir, {"render", script, "-n", "Render", "-o", out, "-q"});
        ASSERT_EQ(m.run.exitCode, 0) << m.run.err;
        EXPECT_LT(m.seconds, 10);
        EXPECT_LT(m.run.peakKilobytes, TessimTest::memoryBound(kOneGigabyte));
        const TessimTest::Pixels p = TessimTest::readFixture(out);
        if (levels == 0) {
            once = p;
            // The ball is lit: the picture is no flat background.
            float brightest = 0;
            for (std::size_t i = 0; i < p.values.size(); i += p.channels.size())
                brightest = std::max(brightest, p.values[i]);
            EXPECT_GT(brightest, 0.2f);
            continue;
        }
        EXPECT_EQ(p.values, once.values);
    }
}

// One SIGTERM ends the command within about a second, exit 143, with nothing
// written: while the render builds its scene (a mesh of a million points,
// signalled once it holds 250 MB of its 650 MB peak: a second ahead was past
// the build on a fast machine) and while it renders rows (a 2K frame of 50
// samples a pixel, twenty seconds).
TEST(RayRenderScenes, OneSigtermStopsTheSceneBuildAndTheRender)
{
    struct Case {
        const char* what;
        std::string ball, render, format;
        double seconds;
        long kilobytes;
    };
    const Case cases[] = {
        {"scene build", R"("rows": "1000", "columns": "1000")", "", "{48 24 1}", 0, 250 * 1024},
        {"rows", "", R"("samples": "50", "stochastic_samples": "50")", "{2048 1024 1}", 1.0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TessimTest::ScratchDir dir("rayrender-sigterm");
        TessimTest::writeText(dir.file("s.json"), sceneScript(0, c.ball, c.render, c.format));
        const Measured m =
            runMeasured(dir, {"render", dir.file("s.json"), "-n", "Render", "-o", dir.file("out.exr"), "-q"}, c.seconds,
                        c.kilobytes);
        EXPECT_EQ(m.run.exitCode, 143) << m.run.err << " signal " << m.run.signal;
        // About a second; loosely, for a loaded machine.
        EXPECT_LT(m.seconds, 10);
        EXPECT_LT(m.run.peakKilobytes, TessimTest::memoryBound(kOneGigabyte));
        EXPECT_EQ(dir.list(), (std::vector<std::string>{"s.json"}));
    }
}
