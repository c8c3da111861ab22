// The camera solver's Match and Solve as a user runs them through `ambrel` on six views cut
// from a real photograph: the same matches and the same solved rig on any number of CPUs, and
// the solver's diagnostic lines on standard error, gone under -q.
#include <TestSupport/AmbrelRun.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;
using TessimTest::RunResult;

std::string footage() { return (fs::path(TESSIM_SOURCE_DIR) / ".cache" / "footage" / "courtyard.exr").string(); }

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

    TessimTest::ScratchDir dir_{"camerasolver-solve"};
};

// One CPU and another count side by side: the same matches, the same solved rig, to the digit.
class SolveOnAnyCpuCount : public SolveThroughAmbrel, public testing::WithParamInterface<int> {};

TEST_P(SolveOnAnyCpuCount, MatchesAndSolvedRigEqualThoseOfOneCpu)
{
    ASSERT_TRUE(fs::exists(footage())) << footage() << " is missing: run scripts/fetch-footage.sh";
    const std::vector<int> counts{1, GetParam()};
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
    const std::string other = "cpus" + std::to_string(GetParam());
    EXPECT_EQ(TessimTest::readText(dir_.file(other + ".matches")), matches);
    EXPECT_EQ(TessimTest::readText(dir_.file(other + ".rig")), rig);
}

INSTANTIATE_TEST_SUITE_P(Cpus, SolveOnAnyCpuCount, testing::Values(2, 4, 8, 15));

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

TEST_F(SolveThroughAmbrel, ACameraOfPlainSkyIsNamedAndLeftOutOfTheError)
{
    ASSERT_TRUE(fs::exists(footage())) << footage() << " is missing: run scripts/fetch-footage.sh";
    const std::string prefix = dir_.file("sky");
    const RunResult run =
        TessimTest::runAmbrel({"python", "-q", SOLVE_SCRIPT, TESSIM_SOURCE_DIR, footage(), prefix, "3"}, setup());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("camera 3: no usable matches at frame 1; its pose is left unchanged"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("Solve Error is over the 5 solved cameras of 6"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("camera 1: no usable"), std::string::npos) << run.err;
    // The others are solved and the script keeps them.
    const RunResult saved = TessimTest::runAmbrel({"save", prefix + ".json", "-o", prefix + "-again.json"}, setup());
    ASSERT_EQ(saved.exitCode, 0) << saved.err;
    EXPECT_EQ(TessimTest::readText(prefix + "-again.json"), TessimTest::readText(prefix + ".json"));
    const RunResult md = TessimTest::runAmbrel({"metadata", prefix + ".json", "-n", "Solver", "-q"}, setup());
    ASSERT_EQ(md.exitCode, 0) << md.err;
    EXPECT_NE(md.out.find("vr/camera6/rotation"), std::string::npos) << md.out;
}

} // namespace
