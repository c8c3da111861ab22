// The plug-in file as the host application loads it: `ambrel` run as a
// subprocess on generated rigs, the "Analyse" button pressed and saved.
#include "../RigFixture.h"

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>

#include <gtest/gtest.h>

#include <TestSupport/AmbrelRun.h>

#include <cmath>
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

using AmbrelRun = TessimTest::RunResult;

// Each test writes generated camera images and a JSON node script into a scratch directory, runs
// `ambrel` on them and judges the run by its exit code, its messages and the files it leaves.
// writeRig and writeFisheyeRig build the inputs, a press of the solve button saves analysed.json,
// and gainsText and gainsOf turn the saved text back into numbers to compare with the known
// exposures. The helpers share the directory and fixed file names, so a later call overwrites an
// earlier one's files and results have to be read before the next run.
class ColourMatcherAmbrel : public testing::Test {
protected:
    void SetUp() override {}

    std::string readFile(const fs::path& path) const { return TessimTest::readText(path.string()); }

    // The arguments are one command line, so callers put single quotes around full paths. Bare
    // names such as cut.json stand for files in the scratch directory, which is handed over with
    // the plug-in directory.
    AmbrelRun ambrel(const std::string& arguments)
    {
        return TessimTest::runAmbrelLine(arguments, {PLUGIN_DIR, dir_.string()});
    }

    // Camera views of one scene with the exposures, as cam1.. of a script
    // (files of `channels` channels, RigFixture::writeCamera);
    // with `rig`, the rig metadata describes each camera as a lat-long
    // image (skipping `omitKey`), else the matcher takes them as lat-long.
    std::string writeRig(const std::vector<Exposure>& exposures, bool rig, const std::string& match = "Exposure",
                         const std::string& omitKey = "", const std::string& extraKnobs = "", int channels = 3)
    {
        std::ostringstream views, nodes, joinInputs, joinViews, metadata;
        // The main view comes first and is fed by R1 as well, so the view list and the join's
        // inputs are one longer than the cameras and must stay parallel. Two cameras give the
        // views main, cam1, cam2 and the inputs R1, R1, R2.
        views << "\"main\"";
        joinInputs << "\"R1\"";
        joinViews << "main";
        // The doubled backslash leaves \n as an escape in the JSON text. A real line break here
        // would end up inside a JSON string, where it is not allowed.
        metadata << "vr/rig/numberOfCameras = " << exposures.size() << "\\nvr/rig/rotation = 0 0 0";
        for (std::size_t k = 1; k <= exposures.size(); ++k) {
            const std::string file = "cam" + std::to_string(k) + ".exr";
            // For 3, 4 and 5 channels the last two arguments are false and -1, true and 0, true
            // and 1. EXPECT is used since ASSERT returns without a value and so cannot stand in a
            // function that returns a string.
            EXPECT_TRUE(
                RigFixture::writeCamera((dir_ / file).string(), exposures[k - 1], 128, channels >= 4, channels - 4));
            views << ", \"cam" << k << "\"";
            nodes << "{\"class\": \"Read\", \"name\": \"R" << k << "\", \"knobs\": {\"file\": \"" << file << "\"}},\n";
            joinInputs << ", \"R" << k << "\"";
            joinViews << " cam" << k;
            const std::string prefix = "vr/camera" + std::to_string(k) + "/";
            // Every camera gets the same rotation and position, so the views show the same scene
            // pixel for pixel and differ only by their exposures. The width has to agree with the
            // 128 passed to writeCamera.
            for (const char* entry : {"projection = 2", "width = 128", "height = 64", "rotation = 0 0 0",
                                      "position = 0 0 0", "hfov = 360.0", "focal = 10.0", "sensor = 36.0 18.0",
                                      "shift = 0.0 0.0", "K = 0.0 0.0 0.0", "outputView = 0"}) {
                const std::string line = prefix + entry;
                // The space after the key makes it match as a whole, so "vr/camera2/width" drops
                // just the line "vr/camera2/width = 128". An empty prefix would match every line
                // and drop them all, so without a key the test uses a character that starts no
                // line.
                if (line.rfind(omitKey.empty() ? "\x01" : omitKey + " ", 0) != 0)
                    metadata << "\\n" << line;
            }
        }
        std::ostringstream script;
        // The metadata node is present without a rig too, with an empty text, so both variants
        // have the same graph. extraKnobs follows the last knob directly and must therefore begin
        // with a comma. CM stays the last node, because the code that appends a Write looks for
        // the closing brackets after it.
        script << "{\"views\": [" << views.str() << "], \"first_frame\": 1, \"last_frame\": 1, \"nodes\": [\n"
               << nodes.str() << "{\"class\": \"JoinViews\", \"name\": \"J\", \"inputs\": [" << joinInputs.str()
               << "], \"knobs\": {\"views\": \"" << joinViews.str() << "\"}},\n"
               << "{\"class\": \"ModifyMetaData\", \"name\": \"Rig\", \"inputs\": [\"J\"], \"knobs\": {\"metadata\": \""
               << (rig ? metadata.str() : "") << "\"}},\n"
               << "{\"class\": \"S_ColourMatcher1_0\", \"name\": \"CM\", \"inputs\": [\"Rig\"], \"knobs\": {"
               << "\"inputProjectionType\": \"" << (rig ? "{Default (source)}" : "Latlong") << "\", \"matchType\": \""
               << match << "\", \"outputFormat\": \"128 64 1\"" << extraKnobs << "}}\n]}\n";
        // The temporary stream is closed at the end of its statement, so the script is fully on
        // disk before a caller starts `ambrel` on it.
        const std::string path = (dir_ / "rig.json").string();
        std::ofstream(path) << script.str();
        return path;
    }

    // The script with a Write of CM's main view into out.exr.
    static std::string withWrite(std::string text)
    {
        // The last match is the end of CM, the final node in writeRig's text. The six characters
        // replaced are the five of the marker and the newline after it. A text without the marker
        // makes replace throw, so this works only on scripts of that shape.
        text.replace(text.rfind("}}\n]}"), 6,
                     "}},\n{\"class\": \"Write\", \"name\": \"Out\", \"inputs\": [\"CM\"], \"knobs\": {\"file\": "
                     "\"out.exr\"}}\n]}");
        return text;
    }

    // The gainsOutput text of the node CM in a saved script.
    static std::string gainsText(const std::string& saved)
    {
        // A script with no such knob gives an empty string, from which gainsOf in turn gives an
        // empty list.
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
            // An entry such as "cam1 {{curve 1 1.43} {curve 1 1} {curve 1 0.71}}" gives {1.43, 1,
            // 0.71}. The first number of each curve is the frame, so a key at another frame does
            // not match.
            const std::regex camera(
                "cam" + std::to_string(k) +
                " \\{\\{curve 1 ([0-9.e+-]+)\\} \\{curve 1 ([0-9.e+-]+)\\} \\{curve 1 ([0-9.e+-]+)\\}\\}");
            // One camera without an entry empties the whole result, so callers must check the size
            // before they index it.
            if (!std::regex_search(text, m, camera))
                return {};
            out.push_back({std::stof(m[1].str()), std::stof(m[2].str()), std::stof(m[3].str())});
        }
        return out;
    }

    // Three 180-degree fisheyes 128 pixels wide, turned 0, 120 and 240
    // degrees, cut from the scene with the spherical transform, then given
    // the exposures; the rig script describes them in its metadata.
    std::string writeFisheyeRig(const std::vector<Exposure>& exposures, const std::string& match)
    {
        // This unexposed picture is both the source of the cuts and the reference of previewPsnr.
        // Its width of 256 matches the 256 by 128 output format of the rig script, so the two
        // compare pixel by pixel.
        EXPECT_TRUE(RigFixture::writeCamera((dir_ / "scene.exr").string(), {1, 1, 1}, 256));
        std::ostringstream cut, metadata;
        cut << "{\"nodes\": [{\"class\": \"Read\", \"name\": \"Scene\", \"knobs\": {\"file\": \"scene.exr\"}}";
        metadata << "vr/rig/numberOfCameras = 3\\nvr/rig/rotation = 0 0 0";
        for (int k = 1; k <= 3; ++k) {
            // Views of 180 degrees set 120 degrees apart share 60 degrees with each neighbour at
            // the horizon, which gives the analysis common areas to compare.
            const int yaw = 120 * (k - 1);
            // An equidistant lens puts a ray at focal times angle from the centre: 11.46 times
            // pi/2 is about 18, half of the 36 sensor. The image thus spans 180 degrees, and the
            // focal length, sensor and hfov in the metadata below must agree with it.
            cut << ", {\"class\": \"S_SphericalTransform1_0\", \"name\": \"Cut" << k
                << "\", \"inputs\": [\"Scene\"], \"knobs\": {\"projTypeOutput\": \"Fisheye\", \"fisheyeTypeOutput\": "
                   "\"Equidistant\", \"focalOutput\": \"11.46\", \"sensorOutput\": \"{36 36}\", \"formatMode\": "
                   "\"{To Width}\", \"width\": \"128\", \"modeOutput\": \"{Rotation Angles}\", "
                   "\"rotationAnglesOutput\": \"{0 "
                << yaw << " 0}\"}}, {\"class\": \"Write\", \"name\": \"W" << k << "\", \"inputs\": [\"Cut" << k
                << "\"], \"knobs\": {\"file\": \"fisheye" << k << ".exr\"}}";
            // The prefix carries its own line break, so each entry written after it starts a new
            // metadata line for this camera.
            const std::string p = "\\nvr/camera" + std::to_string(k) + "/";
            // The transform's turn by +yaw is the camera's rotation by -yaw.
            metadata << p << "projection = 1" << p << "width = 128" << p << "height = 128" << p << "rotation = 0 "
                     << -yaw << " 0" << p << "position = 0 0 0" << p << "hfov = 180.0" << p << "focal = 11.46" << p
                     << "sensor = 36.0 36.0" << p << "shift = 0.0 0.0" << p << "K = 0.0 0.0 0.0" << p
                     << "outputView = 0";
        }
        cut << "]}";
        std::ofstream(dir_ / "cut.json") << cut.str();
        // The cuts must be on disk before the loop below can read them and multiply in the
        // exposures.
        const AmbrelRun run = ambrel("render cut.json -q");
        EXPECT_EQ(run.exitCode, 0) << run.err;
        for (int k = 1; k <= 3; ++k) {
            OIIO::ImageBuf in((dir_ / ("fisheye" + std::to_string(k) + ".exr")).string());
            const float* e = exposures[static_cast<std::size_t>(k - 1)].data();
            // The fourth factor leaves alpha as it is. The span takes one factor per channel of
            // the file, so the table serves files of up to four channels.
            const float scale[4] = {e[0], e[1], e[2], 1.0f};
            OIIO::ImageBuf out = OIIO::ImageBufAlgo::mul(in, OIIO::cspan<float>(scale, in.nchannels()));
            EXPECT_TRUE(out.write((dir_ / ("cam" + std::to_string(k) + ".exr")).string()));
        }
        std::ostringstream script;
        // CM gets no input projection here, unlike in writeRig, so this script leaves that knob at
        // its default and relies on the rig metadata. The Preview node stays in the script when it
        // is saved after the analysis, so previewPsnr can render either one.
        script << "{\"views\": [\"main\", \"cam1\", \"cam2\", \"cam3\"], \"nodes\": [\n"
               << "{\"class\": \"Read\", \"name\": \"R1\", \"knobs\": {\"file\": \"cam1.exr\"}},\n"
               << "{\"class\": \"Read\", \"name\": \"R2\", \"knobs\": {\"file\": \"cam2.exr\"}},\n"
               << "{\"class\": \"Read\", \"name\": \"R3\", \"knobs\": {\"file\": \"cam3.exr\"}},\n"
               << "{\"class\": \"JoinViews\", \"name\": \"J\", \"inputs\": [\"R1\", \"R1\", \"R2\", \"R3\"], "
                  "\"knobs\": {\"views\": \"main cam1 cam2 cam3\"}},\n"
               << "{\"class\": \"ModifyMetaData\", \"name\": \"Rig\", \"inputs\": [\"J\"], \"knobs\": {\"metadata\": \""
               << metadata.str() << "\"}},\n"
               << "{\"class\": \"S_ColourMatcher1_0\", \"name\": \"CM\", \"inputs\": [\"Rig\"], \"knobs\": "
                  "{\"matchType\": \""
               << match << "\", \"outputFormat\": \"256 128 1\"}},\n"
               << "{\"class\": \"Write\", \"name\": \"Preview\", \"inputs\": [\"CM\"], \"knobs\": "
                  "{\"file\": \"preview.exr\", \"views\": \"main\"}}\n]}\n";
        const std::string path = (dir_ / "fisheyes.json").string();
        std::ofstream(path) << script.str();
        return path;
    }

    // PSNR (peak 1) of the main view of a script against the scene, after a
    // least-squares scale fit of the preview.
    double previewPsnr(const std::string& script)
    {
        // Both the plain and the analysed script write preview.exr, so each call has to read its
        // picture before the next call replaces it.
        const AmbrelRun run = ambrel("render '" + script + "' -n Preview -q");
        EXPECT_EQ(run.exitCode, 0) << run.err;
        OIIO::ImageBuf preview((dir_ / "preview.exr").string()), scene((dir_ / "scene.exr").string());
        preview.read(0, 0, true, OIIO::TypeDesc::FLOAT);
        scene.read(0, 0, true, OIIO::TypeDesc::FLOAT);
        // The scale s that minimises the sum of (s p - r)^2 is sum(p r) / sum(p p). A preview at
        // exactly half the scene's brightness gives s = 2 and no error. One factor serves all
        // channels and pixels, so overall brightness is forgiven, but seams between cameras and
        // colour casts still count.
        double ab = 0, bb = 0;
        const int w = scene.spec().width, h = scene.spec().height;
        std::vector<float> p(static_cast<std::size_t>(w) * h * 3), r(p.size());
        preview.get_pixels(OIIO::ROI(0, w, 0, h, 0, 1, 0, 3), OIIO::TypeDesc::FLOAT, p.data());
        scene.get_pixels(OIIO::ROI(0, w, 0, h, 0, 1, 0, 3), OIIO::TypeDesc::FLOAT, r.data());
        for (std::size_t i = 0; i < p.size(); ++i) {
            ab += p[i] * r[i];
            bb += p[i] * p[i];
        }
        const double s = ab / bb;
        double se = 0;
        for (std::size_t i = 0; i < p.size(); ++i)
            se += (s * p[i] - r[i]) * (s * p[i] - r[i]);
        // The quotient is one over the mean squared error, so a mean squared error of 0.001 gives
        // 30 dB.
        return 10 * std::log10(static_cast<double>(p.size()) / se);
    }

    // Must stay above dir_, as members are initialised in the order of their declaration and dir_
    // takes its path from this one.
    TessimTest::ScratchDir scratch_{"colourmatcher-ambrel"};
    fs::path dir_ = scratch_.path();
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
    // The first line is the heading and is skipped. The others must start with two spaces, so a
    // knob value printed with a raw line break would show up as a line at the left edge.
    std::getline(lines, line);
    while (std::getline(lines, line))
        EXPECT_EQ(line.rfind("  ", 0), 0u) << line;
}

// Pressing "Analyse" and saving keys gains that undo the exposures, for
// lat-long inputs and for a rig described by its metadata; the saved script
// keeps them when it is loaded and saved again.
TEST_F(ColourMatcherAmbrel, AnalyseKeysGainsThatUndoTheExposuresAndSavesThem)
{
    // These exposures call for gains in the ratio 1.43 : 1 : 0.71, the same in all three channels.
    const std::vector<Exposure> exposures{{0.7f, 0.7f, 0.7f}, {1, 1, 1}, {1.4f, 1.4f, 1.4f}};
    for (bool rig : {false, true}) {
        const std::string script = writeRig(exposures, rig);
        const AmbrelRun run = ambrel("press '" + script + "' CM.solveGainCompensation --save -o analysed.json -q");
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::string saved = readFile(dir_ / "analysed.json");
        const auto gains = gainsOf(gainsText(saved), exposures.size());
        // Stops here when a camera has no keyed gains, since the error below is computed from one
        // entry per camera.
        ASSERT_EQ(gains.size(), exposures.size()) << saved;
        for (int c = 0; c < 3; ++c)
            EXPECT_LE(RigFixture::recoveryError(gains, exposures, c), 0.02) << (rig ? "rig" : "latlong");
        EXPECT_NE(saved.find("\"hasGains\": \"true\""), std::string::npos);

        // The two texts are compared exactly, so loading and saving may not even reformat a
        // number. The size check above rules out that two empty texts pass as equal.
        const AmbrelRun again = ambrel("save analysed.json -o again.json");
        ASSERT_EQ(again.exitCode, 0) << again.err;
        EXPECT_EQ(gainsText(readFile(dir_ / "again.json")), gainsText(saved));
    }
}

// A camera view of RGBA and of RGBAZ files, analysed and rendered through
// `ambrel`: depth comes through beside the colour, which stays as from RGBA.
TEST_F(ColourMatcherAmbrel, ACameraViewOfAFiveChannelFileKeepsEveryChannel)
{
    const auto render = [&](int channels) {
        // The global exposure of 0.5 adds a factor of 2^0.5, about 1.41, to the solved gains, so
        // colour is sure to be scaled while depth must not be.
        std::string text = readFile(writeRig({{0.7f, 0.7f, 0.7f}, {1.4f, 1.4f, 1.4f}}, false, "Exposure and Colour", "",
                                             R"(, "globalExposure": "0.5")", channels));
        // withWrite does not serve here: the check needs the cam1 view, all channels and 32-bit
        // floats. Rounding to half floats could exceed the 1e-6 allowed for depth.
        text.replace(text.rfind("}}\n]}"), 6,
                     "}},\n{\"class\": \"Write\", \"name\": \"Out\", \"inputs\": [\"CM\"], \"knobs\": {\"file\": "
                     "\"cam1-" +
                         std::to_string(channels) +
                         ".exr\", \"views\": \"cam1\", \"channels\": \"all\", \"datatype\": \"32 bit float\"}}\n]}");
        std::ofstream(dir_ / "rig.json") << text;
        // The press has to come first, because the render below reads the script it saves, with
        // the gains in it.
        const AmbrelRun analysed = ambrel("press rig.json CM.solveGainCompensation --save -o analysed.json -q");
        EXPECT_EQ(analysed.exitCode, 0) << analysed.err;
        const AmbrelRun run = ambrel("render analysed.json -n Out -q");
        EXPECT_EQ(run.exitCode, 0) << run.err;
        // One name a run: images are cached by name within this process.
        OIIO::ImageBuf out((dir_ / ("cam1-" + std::to_string(channels) + ".exr")).string());
        out.read(0, 0, true, OIIO::TypeDesc::FLOAT);
        return out;
    };
    OIIO::ImageBuf rgba = render(4), wide = render(5);
    ASSERT_EQ(rgba.nchannels(), 4);
    ASSERT_EQ(wide.nchannels(), 5);
    const OIIO::ImageSpec& spec = wide.spec();
    ASSERT_EQ(spec.width, 128);
    ASSERT_EQ(spec.height, 64);
    const int depth = spec.channelindex("Z");
    ASSERT_GE(depth, 0);
    // Differences are counted over the 8192 pixels and reported once, instead of a failure message
    // for each.
    int mismatches = 0;
    double colourChange = 0;
    for (int y = 0; y < spec.height; ++y)
        for (int x = 0; x < spec.width; ++x) {
            for (int c = 0; c < 4; ++c) {
                // The channel is looked up by name, so the two files may store their channels in
                // different orders. Equality is exact, as the extra channel must not alter the
                // colour arithmetic at all.
                const float v = wide.getchannel(x, y, 0, spec.channelindex(rgba.spec().channelnames[c]));
                mismatches += v != rgba.getchannel(x, y, 0, c);
            }
            mismatches += std::fabs(wide.getchannel(x, y, 0, depth) - RigFixture::extraValue(x, y, 0, 128)) > 1e-6f;
            // 0.7 times the scene is what cam1 holds before matching. Without this sum a node that
            // passed its input straight through would meet the other checks. The limit of 10 is a
            // mean change of about 0.0012 per pixel.
            colourChange += std::fabs(rgba.getchannel(x, y, 0, rgba.spec().channelindex("R")) -
                                      0.7f * RigFixture::scene(x, y, 0, 128));
        }
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(colourChange, 10.) << "the gains and the exposure apply to the colour";
}

TEST_F(ColourMatcherAmbrel, MissingCameraWidthFailsAndStoresNoGains)
{
    // The rig metadata must be on, since without it no camera keys are written and none could be
    // missing.
    const std::string script = writeRig({{0.7f, 0.7f, 0.7f}, {1, 1, 1}}, true, "Exposure", "vr/camera2/width");
    const AmbrelRun run = ambrel("press '" + script + "' CM.solveGainCompensation --save -o analysed.json -q");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("Missing metadata at key vr/camera2/width"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir_ / "analysed.json"));
}

// 2e9 cameras hung the node walking its inputs; 0 or -5 gave a black panorama and status 0.
TEST_F(ColourMatcherAmbrel, ACameraCountOutOfRangeFailsNamingTheKey)
{
    for (const char* count : {"0", "-5", "1081", "2000000000"}) {
        std::string text = readFile(writeRig({{0.7f, 0.7f, 0.7f}, {1, 1, 1}}, true));
        const std::string declared = "vr/rig/numberOfCameras = 2";
        // Only the declared count changes. The script still has two cameras, their views and their
        // metadata, so the count alone causes the failure.
        text.replace(text.find(declared), declared.size(), std::string("vr/rig/numberOfCameras = ") + count);
        std::ofstream(dir_ / "bad.json") << withWrite(text);
        const AmbrelRun render = ambrel("render bad.json -q");
        EXPECT_EQ(render.exitCode, 1) << count << ": " << render.err;
        EXPECT_NE(render.err.find("CM: Invalid metadata at key vr/rig/numberOfCameras"), std::string::npos)
            << count << ": " << render.err;
        // No count in the loop may produce a file, so this also holds on later passes, with
        // nothing to delete in between.
        EXPECT_FALSE(fs::exists(dir_ / "out.exr")) << count;
        const AmbrelRun press = ambrel("press bad.json CM.solveGainCompensation --save -o analysed.json -q");
        EXPECT_EQ(press.exitCode, 1) << count << ": " << press.err;
        EXPECT_NE(press.err.find("Invalid metadata at key vr/rig/numberOfCameras"), std::string::npos)
            << count << ": " << press.err;
        EXPECT_FALSE(fs::exists(dir_ / "analysed.json")) << count;
    }
}

// More cameras than the script has views: the camera views beyond the list
// have no name, and the join upstream said "no input is given for view ''".
TEST_F(ColourMatcherAmbrel, ACameraWithoutAViewFailsNamingTheView)
{
    // Cameras 3 to 40 have neither a view nor metadata, so the message expected below also
    // requires the missing view to be reported ahead of any missing key. cam3 is the first one
    // without a view.
    std::string text = readFile(writeRig({{0.7f, 0.7f, 0.7f}, {1, 1, 1}}, true));
    const std::string declared = "vr/rig/numberOfCameras = 2";
    text.replace(text.find(declared), declared.size(), "vr/rig/numberOfCameras = 40");
    std::ofstream(dir_ / "more.json") << withWrite(text);
    const AmbrelRun render = ambrel("render more.json -q");
    EXPECT_EQ(render.exitCode, 1) << render.err;
    EXPECT_NE(render.err.find("CM: The script has no view 'cam3' for camera 3"), std::string::npos) << render.err;
    EXPECT_EQ(render.err.find("view ''"), std::string::npos) << render.err;
    EXPECT_FALSE(fs::exists(dir_ / "out.exr"));
}

// From 128 on the gain 2^exposure is infinite and every pixel came out NaN, with status 0.
TEST_F(ColourMatcherAmbrel, AnExposureWhoseGainIsNotFiniteFailsNamingTheKnob)
{
    // The largest finite float is just under 2^128, so 128 is the first whole exposure to
    // overflow.
    for (const char* exposure : {"128", "1000"}) {
        const std::string text = readFile(writeRig({{0.7f, 0.7f, 0.7f}, {1, 1, 1}}, true, "Exposure", "",
                                                   std::string(", \"globalExposure\": ") + exposure));
        std::ofstream(dir_ / "bad.json") << withWrite(text);
        const AmbrelRun render = ambrel("render bad.json -q");
        EXPECT_EQ(render.exitCode, 1) << exposure << ": " << render.err;
        EXPECT_NE(render.err.find(std::string("CM: globalExposure ") + exposure + " is out of range"),
                  std::string::npos)
            << render.err;
        EXPECT_FALSE(fs::exists(dir_ / "out.exr")) << exposure;
    }
    // Just below, the gain is finite and the render goes through.
    const std::string text =
        readFile(writeRig({{0.7f, 0.7f, 0.7f}, {1, 1, 1}}, true, "Exposure", "", ", \"globalExposure\": -3"));
    // This render must follow the loop, because it creates the out.exr whose absence the loop
    // checks. An exposure of -3 is a gain of 0.125.
    std::ofstream(dir_ / "good.json") << withWrite(text);
    const AmbrelRun render = ambrel("render good.json -q");
    EXPECT_EQ(render.exitCode, 0) << render.err;
}

// A single camera has nothing to overlap with. That is a warning and not an error: the exit code
// is 0 and the script is still saved, only without gains.
TEST_F(ColourMatcherAmbrel, OneCameraWarnsAndLeavesTheKnobsUnchanged)
{
    const std::string script = writeRig({{0.7f, 0.7f, 0.7f}}, false);
    const AmbrelRun run = ambrel("press '" + script + "' CM.solveGainCompensation --save -o analysed.json -q");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE((run.out + run.err).find("No overlap samples at frame 1"), std::string::npos) << run.out << run.err;
    const std::string saved = readFile(dir_ / "analysed.json");
    // The brace is part of the search because the plain name cam1 also stands in the view list.
    // With it, only a keyed entry of the form gainsOf reads can match.
    EXPECT_EQ(saved.find("cam1 {"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("\"hasGains\": \"true\""), std::string::npos);
}

// Each case sets one knob and presses no button, so loading and saving the script alone has to
// bring up the message.
TEST_F(ColourMatcherAmbrel, OldScriptsShowTheirMessages)
{
    struct Case {
        const char* knob;
        const char* message;
    };
    for (const Case& c :
         {Case{"gains", "re-analysis required."}, Case{"fixedAnalysisKeyframe", "re-keyframing required."}}) {
        const std::string script =
            writeRig({{1, 1, 1}, {1, 1, 1}}, false, "Exposure", "", std::string(", \"") + c.knob + "\": \"1\"");
        const AmbrelRun run = ambrel("save '" + script + "' -o -");
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_NE(
            (run.out + run.err).find(std::string("Warning: ColourMatcher saved with previous version, ") + c.message),
            std::string::npos)
            << c.knob << ": " << run.err;
    }
}

// The rig road: fisheyes cut from one scene with known exposures, analysed
// through the button; the matched preview is closer to the scene.
TEST_F(ColourMatcherAmbrel, FisheyeRigRecoversTheExposuresAndMatchesThePreview)
{
    struct Case {
        const char* match;
        std::vector<Exposure> exposures;
        double tolerance;
    };
    // In the second case camera 2 is tinted by 1.1, 1.0 and 0.9, which no single gain for all
    // channels can undo. It therefore uses the colour match and allows a larger error.
    const std::vector<Case> cases{
        {"Exposure", {{0.7f, 0.7f, 0.7f}, {1, 1, 1}, {1.4f, 1.4f, 1.4f}}, 0.02},
        {"{Exposure and Colour}", {{0.7f, 0.7f, 0.7f}, {1.1f, 1.0f, 0.9f}, {1.4f, 1.4f, 1.4f}}, 0.05},
    };
    for (const Case& c : cases) {
        const std::string script = writeFisheyeRig(c.exposures, c.match);
        const AmbrelRun run = ambrel("press '" + script + "' CM.solveGainCompensation --save -o analysed.json -q");
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const auto gains = gainsOf(gainsText(readFile(dir_ / "analysed.json")), 3);
        ASSERT_EQ(gains.size(), 3u);
        for (int ch = 0; ch < 3; ++ch) {
            const double error = RigFixture::recoveryError(gains, c.exposures, ch);
            EXPECT_LE(error, c.tolerance) << c.match << " channel " << ch;
            std::printf("%s channel %d: gain recovery error %.4f\n", c.match, ch, error);
        }
        // The script as written has no gains and gives the baseline. The analysed one differs by
        // the solved gains, and both go through the same Preview node.
        const double unmatched = previewPsnr(script), matched = previewPsnr((dir_ / "analysed.json").string());
        std::printf("%s: preview PSNR %.2f dB unmatched, %.2f dB matched\n", c.match, unmatched, matched);
        // A gain of 3 dB means about half the mean squared error. The limit is relative, since
        // cutting and resampling the fisheyes costs some quality in both previews.
        EXPECT_GE(matched, unmatched + 3.0) << c.match;
    }
}

} // namespace
