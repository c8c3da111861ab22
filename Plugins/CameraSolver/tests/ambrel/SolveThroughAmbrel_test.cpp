// The camera solver's Match and Solve as a user runs them through `ambrel` on six views cut
// from a real photograph: the same matches and the same solved rig on any number of CPUs, and
// the solver's diagnostic lines on standard error, gone under -q.
#include <TestSupport/AmbrelRun.h>
#include <TestSupport/ImageFiles.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;
using TessimTest::RunResult;

std::string footage() { return (fs::path(TESSIM_SOURCE_DIR) / ".cache" / "footage" / "courtyard.exr").string(); }

// Mean luminance of a picture over boxes of `step` x `step` pixels (file rows, top first).
std::vector<double> luminance(const TessimTest::Pixels& p, int step, int& width, int& height)
{
    width = p.width / step;
    height = p.height / step;
    const std::size_t n = p.channels.size();
    std::vector<double> out(static_cast<std::size_t>(width) * height, 0.0);
    for (int y = 0; y < height * step; ++y)
        for (int x = 0; x < width * step; ++x) {
            const float* v = &p.values[(static_cast<std::size_t>(y) * p.width + x) * n];
            out[static_cast<std::size_t>(y / step) * width + x / step] +=
                (0.299 * v[0] + 0.587 * v[1] + 0.114 * v[2]) / (step * step);
        }
    return out;
}

// The row shift (and any turn about the vertical) that best lays `a` over `b`, both W x H
// lat-long pictures; `error` is the mean absolute difference there over the middle rows.
int bestRowShift(const std::vector<double>& a, const std::vector<double>& b, int W, int H, double& error)
{
    error = 1e300;
    int best = 0;
    for (int dy = -H / 8; dy <= H / 8; ++dy)
        for (int dx = 0; dx < W; ++dx) {
            double sum = 0.0;
            int count = 0;
            for (int y = H / 4; y < 3 * H / 4; ++y)
                for (int x = 0; x < W; ++x) {
                    sum += std::fabs(a[static_cast<std::size_t>(y + dy) * W + (x + dx) % W] -
                                     b[static_cast<std::size_t>(y) * W + x]);
                    ++count;
                }
            if (sum / count < error) {
                error = sum / count;
                best = dy;
            }
        }
    return best;
}

class SolveThroughAmbrel : public testing::Test {
protected:
    TessimTest::AmbrelSetup setup() const { return TessimTest::AmbrelSetup(PLUGIN_DIR, dir_.path()); }

    // Starts the six-view match and solve with AMBREL_NUM_CPUS set to `cpus`.
    TessimTest::Running start(int cpus)
    {
        const std::string prefix = dir_.file("cpus" + std::to_string(cpus));
        const char* saved = std::getenv("AMBREL_NUM_CPUS");
        const std::string before = saved ? saved : "";
        ::setenv("AMBREL_NUM_CPUS", std::to_string(cpus).c_str(), 1);
        TessimTest::Running r = TessimTest::startAmbrel(
            {"python", "-q", SOLVE_SCRIPT, TESSIM_SOURCE_DIR, footage(), prefix}, dir_.path(), setup());
        if (saved)
            ::setenv("AMBREL_NUM_CPUS", before.c_str(), 1);
        else
            ::unsetenv("AMBREL_NUM_CPUS");
        return r;
    }

    // Match and Solve with camera `sky` (1-based) a view of plain sky, under `prefix`: the run, and
    // the solved rig's text from the block of that camera on. The camera is named in a warning
    // and keeps the pose it started from (every camera of this rig starts at 0 0 0).
    void solveWithSky(const std::string& prefix, int sky, RunResult& run, std::string& fromBlock)
    {
        ASSERT_TRUE(fs::exists(footage())) << footage() << " is missing: run scripts/fetch-footage.sh";
        const std::string camera = std::to_string(sky);
        run = TessimTest::runAmbrel({"python", "-q", SOLVE_SCRIPT, TESSIM_SOURCE_DIR, footage(), prefix, camera},
                                    setup());
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_NE(run.err.find("camera " + camera + ": no usable matches at frame 1; its pose is left unchanged"),
                  std::string::npos)
            << run.err;
        const std::string rig = TessimTest::readText(prefix + ".rig");
        const std::size_t block = rig.find("\nCamera " + camera + "\n");
        ASSERT_NE(block, std::string::npos) << rig;
        fromBlock = rig.substr(block);
        EXPECT_EQ(fromBlock.substr(fromBlock.find("  rotation "), 19), "  rotation 0 0 0\n  ") << rig;
        EXPECT_EQ(fromBlock.substr(fromBlock.find("  position "), 19), "  position 0 0 0\n  ") << rig;
    }

    TessimTest::ScratchDir dir_{"camerasolver-solve"};
};

TEST_F(SolveThroughAmbrel, MatchesAndSolvedRigDoNotDependOnTheCpuCount)
{
    ASSERT_TRUE(fs::exists(footage())) << footage() << " is missing: run scripts/fetch-footage.sh";
    const std::vector<int> counts{1, 2, 4, 8, 15};
    std::vector<TessimTest::Running> runs;
    for (int n : counts)
        runs.push_back(start(n));
    std::vector<RunResult> results;
    for (const auto& r : runs)
        results.push_back(TessimTest::finishAmbrel(r));
    for (std::size_t i = 0; i < counts.size(); ++i)
        ASSERT_EQ(results[i].exitCode, 0) << counts[i] << " CPUs: " << results[i].err;
    const std::string matches = TessimTest::readText(dir_.file("cpus1.matches"));
    const std::string rig = TessimTest::readText(dir_.file("cpus1.rig"));
    ASSERT_GT(matches.size(), 1000u);
    ASSERT_FALSE(rig.empty());
    for (std::size_t i = 1; i < counts.size(); ++i) {
        const std::string prefix = "cpus" + std::to_string(counts[i]);
        EXPECT_EQ(TessimTest::readText(dir_.file(prefix + ".matches")), matches) << counts[i] << " CPUs";
        EXPECT_EQ(TessimTest::readText(dir_.file(prefix + ".rig")), rig) << counts[i] << " CPUs";
    }
}

TEST_F(SolveThroughAmbrel, TheSolveKeepsTheUpAndQuietSilencesTheDiagnostics)
{
    ASSERT_TRUE(fs::exists(footage())) << footage() << " is missing: run scripts/fetch-footage.sh";
    const RunResult solved = TessimTest::finishAmbrel(start(4));
    ASSERT_EQ(solved.exitCode, 0) << solved.err;
    EXPECT_EQ(solved.out, "");
    // The panorama's up is the up of the rig the solve started from.
    const std::string tilt = TessimTest::readText(dir_.file("cpus4.tilt"));
    ASSERT_FALSE(tilt.empty());
    EXPECT_LT(std::stod(tilt), 1.0) << tilt;

    // The preview's horizon lies on the footage's horizon row, the right way up.
    const RunResult render = TessimTest::runAmbrel(
        {"render", dir_.file("cpus4.json"), "-n", "Solver", "-o", dir_.file("preview.exr"), "-q"}, setup());
    ASSERT_EQ(render.exitCode, 0) << render.err;
    const TessimTest::Pixels preview = TessimTest::readFixture(dir_.file("preview.exr"), 0);
    const TessimTest::Pixels source = TessimTest::readFixture(footage());
    ASSERT_GT(preview.width, 0);
    ASSERT_EQ(preview.width % 128, 0);
    int w = 0, h = 0, sw = 0, sh = 0;
    const std::vector<double> a = luminance(preview, preview.width / 128, w, h);
    const std::vector<double> b = luminance(source, source.width / 128, sw, sh);
    ASSERT_EQ(w, sw);
    ASSERT_EQ(h, sh);
    double error = 0.0, flippedError = 0.0;
    EXPECT_EQ(bestRowShift(a, b, w, h, error), 0);
    std::vector<double> flipped(a.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            flipped[static_cast<std::size_t>(y) * w + x] = a[static_cast<std::size_t>(h - 1 - y) * w + x];
    bestRowShift(flipped, b, w, h, flippedError);
    EXPECT_LT(error, 0.5 * flippedError) << error << " " << flippedError;

    // The match again from the saved script, with and without -q, side by side.
    const std::string script = dir_.file("cpus4.json");
    TessimTest::ScratchDir loudDir("camerasolver-loud"), quietDir("camerasolver-quiet");
    const TessimTest::Running loudRun =
        TessimTest::startAmbrel({"execute", script, "-n", "Solver"}, loudDir.path(), setup());
    const TessimTest::Running quietRun =
        TessimTest::startAmbrel({"-q", "execute", script, "-n", "Solver"}, quietDir.path(), setup());
    const RunResult loud = TessimTest::finishAmbrel(loudRun);
    const RunResult quiet = TessimTest::finishAmbrel(quietRun);
    ASSERT_EQ(loud.exitCode, 0) << loud.err;
    EXPECT_EQ(loud.out, "");
    EXPECT_NE(loud.err.find("features = "), std::string::npos) << loud.err;
    EXPECT_NE(loud.err.find("Camera 0: "), std::string::npos) << loud.err;
    ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err.find("features = "), std::string::npos) << quiet.err;
    EXPECT_EQ(quiet.err.find("Camera 0: "), std::string::npos) << quiet.err;
}

// From an imported template with one camera yawed 3 degrees off: Refine from it and Solve from
// it as the default rig both keep the template's up.
TEST_F(SolveThroughAmbrel, RefinedAndSolvedFromATemplateTheRigKeepsItsUp)
{
    ASSERT_TRUE(fs::exists(footage())) << footage() << " is missing: run scripts/fetch-footage.sh";
    const std::string prefix = dir_.file("template");
    const RunResult run = TessimTest::runAmbrel(
        {"python", "-q", SOLVE_SCRIPT, TESSIM_SOURCE_DIR, footage(), prefix, "template"}, setup());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    for (const char* action : {"refine", "solve"}) {
        const std::string tilt = TessimTest::readText(prefix + "-" + action + ".tilt");
        ASSERT_FALSE(tilt.empty()) << action;
        EXPECT_LT(std::stod(tilt), 1.0) << action << ": " << tilt;
    }
}

TEST_F(SolveThroughAmbrel, ACameraOfPlainSkyIsNamedAndLeftOutOfTheError)
{
    const std::string prefix = dir_.file("sky");
    RunResult run;
    std::string fromBlock;
    ASSERT_NO_FATAL_FAILURE(solveWithSky(prefix, 3, run, fromBlock));
    EXPECT_NE(run.err.find("Solve Error is over the 5 solved cameras of 6"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("camera 1: no usable"), std::string::npos) << run.err;
    // Flagged in its solved camera's block of the rig text and in its row of the cameras table,
    // and nowhere else.
    const std::string rig = TessimTest::readText(prefix + ".rig");
    const std::size_t block = rig.find("\nCamera 3\n");
    const std::string line = "  unsolved 1\n";
    const std::size_t flag = rig.find(line);
    EXPECT_GT(flag, block) << rig;
    EXPECT_LT(flag, rig.find("\nCamera 4\n")) << rig;
    EXPECT_EQ(rig.find("unsolved", flag + line.size()), std::string::npos) << rig;
    const std::string table = TessimTest::readText(prefix + ".table");
    std::vector<std::string> lastCells;
    for (std::size_t end = table.find('}'); end != std::string::npos && end > 0 && table[end - 1] != '}';
         end = table.find('}', end + 1))
        lastCells.push_back(table.substr(table.rfind(' ', end) + 1, end - table.rfind(' ', end) - 1));
    EXPECT_EQ(lastCells, (std::vector<std::string>{"false", "false", "true", "false", "false", "false"})) << table;
    // The others are solved and the script keeps them.
    const RunResult saved = TessimTest::runAmbrel({"save", prefix + ".json", "-o", prefix + "-again.json"}, setup());
    ASSERT_EQ(saved.exitCode, 0) << saved.err;
    EXPECT_EQ(TessimTest::readText(prefix + "-again.json"), TessimTest::readText(prefix + ".json"));
    const RunResult md = TessimTest::runAmbrel({"metadata", prefix + ".json", "-n", "Solver", "-q"}, setup());
    ASSERT_EQ(md.exitCode, 0) << md.err;
    EXPECT_NE(md.out.find("vr/camera6/rotation"), std::string::npos) << md.out;
}

// A first camera of plain sky was turned with the rest of the rig: the solve keeps the
// heading of the first camera it solves, here camera 2, and camera 1 came out 90 degrees off
// the pose the warning says it keeps.
TEST_F(SolveThroughAmbrel, AFirstCameraOfPlainSkyKeepsItsPose)
{
    RunResult run;
    std::string fromBlock;
    ASSERT_NO_FATAL_FAILURE(solveWithSky(dir_.file("sky1"), 1, run, fromBlock));
    EXPECT_LT(fromBlock.find("  unsolved 1\n"), fromBlock.find("\nCamera 2\n")) << fromBlock;
}

} // namespace
