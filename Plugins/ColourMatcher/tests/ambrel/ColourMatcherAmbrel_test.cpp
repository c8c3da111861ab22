// The plug-in file as the host application loads it: `ambrel` run as a
// subprocess on generated rigs, the "Analyse" button pressed and saved.
#include "../RigFixture.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;
using RigFixture::Exposure;

struct AmbrelRun {
    int exitCode = -1;
    std::string out, err;
};

class ColourMatcherAmbrel : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/colourmatcher-ambrel-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string readFile(const fs::path& path) const
    {
        std::ostringstream text;
        text << std::ifstream(path).rdbuf();
        return text.str();
    }

    AmbrelRun ambrel(const std::string& arguments)
    {
        const fs::path out = dir_ / "stdout.txt", err = dir_ / "stderr.txt";
        const std::string command = "cd '" + dir_.string() + "' && AMBREL_PLUGIN_PATH='" PLUGIN_DIR "' '" AMBREL_EXE
                                    "' " + arguments + " >'" + out.string() + "' 2>'" + err.string() + "'";
        const int status = std::system(command.c_str());
        AmbrelRun run;
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = readFile(out);
        run.err = readFile(err);
        return run;
    }

    // Camera views of one scene with the exposures, as cam1.. of a script;
    // with `rig`, the rig metadata describes each camera as a lat-long
    // image (skipping `omitKey`), else the matcher takes them as lat-long.
    std::string writeRig(const std::vector<Exposure>& exposures, bool rig, const std::string& match = "Exposure",
                         const std::string& omitKey = "", const std::string& extraKnobs = "")
    {
        std::ostringstream views, nodes, joinInputs, joinViews, metadata;
        views << "\"main\"";
        joinInputs << "\"R1\"";
        joinViews << "main";
        metadata << "vr/rig/numberOfCameras = " << exposures.size() << "\\nvr/rig/rotation = 0 0 0";
        for (std::size_t k = 1; k <= exposures.size(); ++k) {
            const std::string file = "cam" + std::to_string(k) + ".exr";
            EXPECT_TRUE(RigFixture::writeCamera((dir_ / file).string(), exposures[k - 1]));
            views << ", \"cam" << k << "\"";
            nodes << "{\"class\": \"Read\", \"name\": \"R" << k << "\", \"knobs\": {\"file\": \"" << file << "\"}},\n";
            joinInputs << ", \"R" << k << "\"";
            joinViews << " cam" << k;
            const std::string prefix = "vr/camera" + std::to_string(k) + "/";
            for (const char* entry : {"projection = 2", "width = 128", "height = 64", "rotation = 0 0 0",
                                      "position = 0 0 0", "hfov = 360.0", "focal = 10.0", "sensor = 36.0 18.0",
                                      "shift = 0.0 0.0", "K = 0.0 0.0 0.0", "outputView = 0"}) {
                const std::string line = prefix + entry;
                if (line.rfind(omitKey.empty() ? "\x01" : omitKey + " ", 0) != 0)
                    metadata << "\\n" << line;
            }
        }
        std::ostringstream script;
        script << "{\"views\": [" << views.str() << "], \"first_frame\": 1, \"last_frame\": 1, \"nodes\": [\n"
               << nodes.str() << "{\"class\": \"JoinViews\", \"name\": \"J\", \"inputs\": [" << joinInputs.str()
               << "], \"knobs\": {\"views\": \"" << joinViews.str() << "\"}},\n"
               << "{\"class\": \"ModifyMetaData\", \"name\": \"Rig\", \"inputs\": [\"J\"], \"knobs\": {\"metadata\": \""
               << (rig ? metadata.str() : "") << "\"}},\n"
               << "{\"class\": \"S_ColourMatcher1_0\", \"name\": \"CM\", \"inputs\": [\"Rig\"], \"knobs\": {"
               << "\"inputProjectionType\": \"" << (rig ? "{Default (source)}" : "Latlong") << "\", \"matchType\": \""
               << match << "\", \"outputFormat\": \"128 64 1\"" << extraKnobs << "}}\n]}\n";
        const std::string path = (dir_ / "rig.json").string();
        std::ofstream(path) << script.str();
        return path;
    }

    // The gainsOutput text of the node CM in a saved script.
    static std::string gainsText(const std::string& saved)
    {
        std::smatch m;
        static const std::regex line("\"gainsOutput\": \"([^\"]*)\"");
        return std::regex_search(saved, m, line) ? m[1].str() : std::string();
    }

    // Per camera the R, G, B keyed at frame 1.
    static std::vector<std::vector<float>> gainsOf(const std::string& text, std::size_t cameras)
    {
        std::vector<std::vector<float>> out;
        for (std::size_t k = 1; k <= cameras; ++k) {
            std::smatch m;
            const std::regex camera("cam" + std::to_string(k) +
                                    " \\{\\{curve 1 ([0-9.e+-]+)\\} \\{curve 1 ([0-9.e+-]+)\\} \\{curve 1 ([0-9.e+-]+)\\}\\}");
            if (!std::regex_search(text, m, camera))
                return {};
            out.push_back({std::stof(m[1].str()), std::stof(m[2].str()), std::stof(m[3].str())});
        }
        return out;
    }

    fs::path dir_;
};

TEST_F(ColourMatcherAmbrel, InfoShowsTheClassWithItsHelpHeading)
{
    const AmbrelRun run = ambrel("info S_ColourMatcher1_0");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("<h3>S_ColourMatcher 1.0v2</h3>"), std::string::npos);
    EXPECT_NE(run.out.find("gainsOutput"), std::string::npos);
    EXPECT_NE(run.out.find("solveGainCompensation"), std::string::npos);
    // One line per knob, also for the multi-line text of the view layout.
    std::istringstream lines(run.out);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line))
        EXPECT_EQ(line.rfind("  ", 0), 0u) << line;
}

// Pressing "Analyse" and saving keys gains that undo the exposures, for
// lat-long inputs and for a rig described by its metadata; the saved script
// keeps them when it is loaded and saved again.
TEST_F(ColourMatcherAmbrel, AnalyseKeysGainsThatUndoTheExposuresAndSavesThem)
{
    const std::vector<Exposure> exposures{{0.7f, 0.7f, 0.7f}, {1, 1, 1}, {1.4f, 1.4f, 1.4f}};
    for (bool rig : {false, true}) {
        const std::string script = writeRig(exposures, rig);
        const AmbrelRun run = ambrel("press '" + script + "' CM.solveGainCompensation --save -o analysed.json -q");
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::string saved = readFile(dir_ / "analysed.json");
        const auto gains = gainsOf(gainsText(saved), exposures.size());
        ASSERT_EQ(gains.size(), exposures.size()) << saved;
        for (int c = 0; c < 3; ++c)
            EXPECT_LE(RigFixture::recoveryError(gains, exposures, c), 0.02) << (rig ? "rig" : "latlong");
        EXPECT_NE(saved.find("\"hasGains\": \"true\""), std::string::npos);

        const AmbrelRun again = ambrel("save analysed.json -o again.json");
        ASSERT_EQ(again.exitCode, 0) << again.err;
        EXPECT_EQ(gainsText(readFile(dir_ / "again.json")), gainsText(saved));
    }
}

TEST_F(ColourMatcherAmbrel, MissingCameraWidthFailsAndStoresNoGains)
{
    const std::string script = writeRig({{0.7f, 0.7f, 0.7f}, {1, 1, 1}}, true, "Exposure", "vr/camera2/width");
    const AmbrelRun run = ambrel("press '" + script + "' CM.solveGainCompensation --save -o analysed.json -q");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("Missing metadata at key vr/camera2/width"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir_ / "analysed.json"));
}

TEST_F(ColourMatcherAmbrel, OneCameraWarnsAndLeavesTheKnobsUnchanged)
{
    const std::string script = writeRig({{0.7f, 0.7f, 0.7f}}, false);
    const AmbrelRun run = ambrel("press '" + script + "' CM.solveGainCompensation --save -o analysed.json -q");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE((run.out + run.err).find("No overlap samples at frame 1"), std::string::npos) << run.out << run.err;
    const std::string saved = readFile(dir_ / "analysed.json");
    EXPECT_EQ(saved.find("cam1 {"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("\"hasGains\": \"true\""), std::string::npos);
}

TEST_F(ColourMatcherAmbrel, OldScriptsShowTheirMessages)
{
    struct Case {
        const char* knob;
        const char* message;
    };
    for (const Case& c : {Case{"gains", "re-analysis required."}, Case{"fixedAnalysisKeyframe", "re-keyframing required."}}) {
        const std::string script =
            writeRig({{1, 1, 1}, {1, 1, 1}}, false, "Exposure", "", std::string(", \"") + c.knob + "\": \"1\"");
        const AmbrelRun run = ambrel("save '" + script + "' -o -");
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_NE((run.out + run.err).find(std::string("Warning: ColourMatcher saved with previous version, ") + c.message),
                  std::string::npos)
            << c.knob << ": " << run.err;
    }
}

} // namespace
