// The plug-in file as the host application loads it: `ambrel` run on small
// scripts, good and bad, and the file opened in this process.
#include <Base/qnAngles.h>
#include <Norv/Image/Description.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/Op.h>

#include <OpenImageIO/imageio.h>

#include <gtest/gtest.h>

#include <TestSupport/AmbrelRun.h>
#include <TestSupport/ImageFiles.h>

#include <dirent.h>
#include <dlfcn.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;

using AmbrelRun = TessimTest::RunResult;

// Gives each test its own scratch directory, with the input pictures, the script and the rendered
// files side by side. The scripts name these files by relative path.
class StitcherAmbrel : public testing::Test {
protected:
    // The 8 x 4 colour plate is the good input. The others serve bad cases: a picture with alpha
    // alone, one of a single pixel, and one that is a single pixel high.
    void SetUp() override
    {
        TessimTest::writeFlatImage((dir_ / "colour.png").string(), 8, 4, {"R", "G", "B"}, 128);
        TessimTest::writeFlatImage((dir_ / "alpha.exr").string(), 8, 4, {"A"}, 128);
        TessimTest::writeFlatImage((dir_ / "dot.png").string(), 1, 1, {"R", "G", "B"}, 128);
        TessimTest::writeFlatImage((dir_ / "line.png").string(), 8, 1, {"R", "G", "B"}, 128);
    }

    std::string readFile(const fs::path& path) const { return TessimTest::readText(path.string()); }

    // The name is fixed, so a second call in the same test replaces the first script. The
    // temporary stream closes at the end of its statement, so the file is complete before the path
    // is returned.
    std::string writeScript(const std::string& json)
    {
        const std::string path = (dir_ / "stitch.json").string();
        std::ofstream(path) << json;
        return path;
    }

    AmbrelRun ambrel(const std::string& arguments)
    {
        return TessimTest::runAmbrelLine(arguments, {PLUGIN_DIR, dir_.string()});
    }

    // Views main and cam1 (the plate given as camera 1), a rig, the stitcher and a Write.
    std::string script(const std::string& camera, const std::string& rig, const std::string& stitchKnobs)
    {
        // The pieces are pasted into JSON text unescaped, so callers write a line break in the rig
        // as \\n and a quote as \\\" in C++. The order of the Join inputs matches its view names
        // one for one: the plate for main, left and right, the camera's picture for cam1.
        return writeScript(R"({"views": ["main", "left", "right", "cam1"], "first_frame": 1, "last_frame": 1,
  "nodes": [
    {"class": "Read", "name": "Plate", "knobs": {"file": "colour.png", "first": 1, "last": 4}},
    {"class": "Read", "name": "Camera", "knobs": {"file": ")" +
                           camera + R"(", "first": 1, "last": 4}},
    {"class": "JoinViews", "name": "Join", "inputs": ["Plate", "Plate", "Plate", "Camera"],
     "knobs": {"views": "main left right cam1"}},
    {"class": "ModifyMetaData", "name": "Rig", "inputs": ["Join"], "knobs": {"metadata": ")" +
                           rig + R"("}},
    {"class": "S_Stitcher1_0", "name": "Stitch", "inputs": ["Rig"], "knobs": {)" +
                           stitchKnobs + R"(}},
    {"class": "Write", "name": "Out", "inputs": ["Stitch"], "knobs": {"file": "out.exr", "views": "main"}}
  ]})");
    }

    // Declared before dir_, whose initialiser reads it; members are initialised in the order of
    // declaration.
    TessimTest::ScratchDir scratch_{"stitcher"};
    fs::path dir_ = scratch_.path();
};

// The doubled backslash leaves \n in the JSON string, which becomes a line break when the script
// is read.
const char* const kOneCamera = "vr/rig/numberOfCameras = 1\\nvr/camera1/rotation = 0 0 0\\nvr/rig/rotation = 0 0 0";
// Every key of one lat-long camera, for the cases that spoil one of them.
#define STITCHER_FULL_CAMERA                                                                                           \
    "vr/rig/numberOfCameras = 1\\nvr/rig/rotation = 0 0 0\\nvr/camera1/name = \\\"cam1\\\"\\nvr/camera1/outputView = " \
    "0"                                                                                                                \
    "\\nvr/camera1/projection = 2\\nvr/camera1/width = 8\\nvr/camera1/height = 4\\nvr/camera1/focal = 10.0"            \
    "\\nvr/camera1/hfov = 360.0\\nvr/camera1/sensor = 36.0 18.0\\nvr/camera1/shift = 0.0 0.0\\nvr/camera1/K = 0.0 "    \
    "0.0 0.0"                                                                                                          \
    "\\nvr/camera1/position = 0.0 0.0 0.0\\nvr/camera1/rotation = 0.0 0.0 0.0\\nvr/camera1/links = \\\"\\\""

TEST_F(StitcherAmbrel, LatLongCameraStitchesWithAnOpaqueAlpha)
{
    // No stitch key is given, so this also covers a node as a bare script creates it.
    const std::string path =
        script("colour.png", kOneCamera, R"("inputProjectionType": "Latlong", "outputFormat": "16 8 1")");
    const AmbrelRun run = ambrel("render '" + path + "' -q");
    // Asserted before the file is opened, so a failed run shows the program's own error text.
    ASSERT_EQ(run.exitCode, 0) << run.err;
    auto in = OIIO::ImageInput::open((dir_ / "out.exr").string());
    ASSERT_TRUE(in);
    const OIIO::ImageSpec& imageSpec = in->spec();
    EXPECT_EQ(imageSpec.width, 16);
    EXPECT_EQ(imageSpec.height, 8);
    // The plate has three channels, so the fourth is the alpha that the stitcher itself supplied.
    ASSERT_EQ(imageSpec.nchannels, 4);
    std::vector<float> pixels(16 * 8 * 4);
    ASSERT_TRUE(in->read_image(0, 0, 0, 4, OIIO::TypeDesc::FLOAT, pixels.data()));
    const float colour = 128.f / 255.f;
    for (int i = 0; i < 16 * 8; ++i) {
        // Four interleaved values per pixel: red at i * 4, alpha at i * 4 + 3. The plate's 128 of
        // 255, about 0.502, must come through the whole chain unchanged.
        EXPECT_NEAR(pixels[static_cast<std::size_t>(i) * 4], colour, 0.01f) << i;
        EXPECT_NEAR(pixels[static_cast<std::size_t>(i) * 4 + 3], 1.f, 1e-4f) << i;
    }
}

// One bad script: the picture given as camera 1, the rig's metadata, the stitcher's knobs and the
// error text without the node's name.
struct BadCase {
    const char* camera;
    const char* rig;
    const char* knobs;
    const char* message;
};

class StitcherAmbrelBadInput : public StitcherAmbrel, public testing::WithParamInterface<BadCase> {};

// Every case must end in exit status 1 with a message that leads with the node's name, so that a
// user with several stitchers can tell which one failed.
TEST_P(StitcherAmbrelBadInput, FailsTheRenderWithTheNodeAndWritesNothing)
{
    const BadCase c = GetParam();
    const AmbrelRun run = ambrel("render '" + script(c.camera, c.rig, c.knobs) + "' -q");
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find(std::string("Stitch: ") + c.message), std::string::npos) << run.err;
    // The scratch directory is new for each case, so a file found here would have been written by
    // this run.
    EXPECT_FALSE(fs::exists(dir_ / "out.exr"));
}

// No name generator is passed, so googletest numbers the cases from 0 in this order, and a case
// put in the middle renumbers those after it. The cases on STITCHER_FULL_CAMERA append a second
// line for a key the macro already sets, and rely on the later line replacing the earlier one.
INSTANTIATE_TEST_SUITE_P(
    Cases, StitcherAmbrelBadInput,
    testing::Values(
        BadCase{"colour.png", "vr/rig/diameter = 0.3", R"("outputFormat": "16 8 1")",
                "Missing metadata at key vr/rig/numberOfCameras"},
        BadCase{"colour.png", kOneCamera, R"("inputProjectionType": "Latlong", "enableStereo": true)",
                "Missing metadata at key vr/rig/diameter"},
        BadCase{"colour.png", "vr/rig/numberOfCameras = 1\\nvr/rig/diameter = 0",
                R"("inputProjectionType": "Latlong", "enableStereo": true)", "Invalid metadata at key vr/rig/diameter"},
        BadCase{"colour.png", "vr/rig/numberOfCameras = 1\\nvr/rig/diameter = -0.3",
                R"("inputProjectionType": "Latlong", "enableStereo": true)", "Invalid metadata at key vr/rig/diameter"},
        // 2e9 cameras grew memory to std::bad_alloc; 0 and -5 gave a black panorama and status 0.
        BadCase{"colour.png", "vr/rig/numberOfCameras = 2000000000\\nvr/camera1/rotation = 0 0 0",
                R"("inputProjectionType": "Latlong", "outputFormat": "16 8 1")",
                "Invalid metadata at key vr/rig/numberOfCameras"},
        BadCase{"colour.png", "vr/rig/numberOfCameras = 1081", R"("outputFormat": "16 8 1")",
                "Invalid metadata at key vr/rig/numberOfCameras"},
        BadCase{"colour.png", "vr/rig/numberOfCameras = 0", R"("outputFormat": "16 8 1")",
                "Invalid metadata at key vr/rig/numberOfCameras"},
        BadCase{"colour.png", "vr/rig/numberOfCameras = -5",
                R"("inputProjectionType": "Latlong", "outputFormat": "16 8 1")",
                "Invalid metadata at key vr/rig/numberOfCameras"},
        // A rotation of two numbers, or as text, read as 0 0 0.
        BadCase{"colour.png", "vr/rig/numberOfCameras = 1\\nvr/camera1/rotation = 0 0 0\\nvr/rig/rotation = 0 90",
                R"("inputProjectionType": "Latlong", "outputFormat": "16 8 1")",
                "Invalid metadata at key vr/rig/rotation"},
        BadCase{"colour.png",
                "vr/rig/numberOfCameras = 1\\nvr/camera1/rotation = \\\"0 90 0\\\"\\nvr/rig/rotation = 0 0 0",
                R"("inputProjectionType": "Latlong", "outputFormat": "16 8 1")",
                "Invalid metadata at key vr/camera1/rotation"},
        // A camera without red, green and blue would otherwise end as a black frame and status 0.
        BadCase{"alpha.exr", kOneCamera, R"("inputProjectionType": "Latlong", "outputFormat": "16 8 1")",
                "Camera 0 is invalid"},
        // A picture of 1 x 1 gave a black panorama and status 0; one pixel high failed the warps
        // with "projector used before both devices and both sizes were set".
        BadCase{"dot.png", kOneCamera,
                R"("inputProjectionType": "Latlong", "outputFormat": "16 8 1", "enableWarps": false)",
                "Camera 0's picture of 1 x 1 pixels is too small to stitch: it needs at least 2 x 2"},
        BadCase{"line.png", kOneCamera,
                R"("inputProjectionType": "Latlong", "outputFormat": "16 8 1", "stitchKeys": "{curve 1 1}")",
                "Camera 0's picture of 8 x 1 pixels is too small to stitch: it needs at least 2 x 2"},
        // A sensor of 0 0, a projection code 99, or K or shift of 1e300 gave a black panorama and status 0.
        BadCase{"colour.png", STITCHER_FULL_CAMERA "\\nvr/camera1/sensor = 0.0 0.0", R"("outputFormat": "16 8 1")",
                "Invalid metadata at key vr/camera1/sensor"},
        BadCase{"colour.png", STITCHER_FULL_CAMERA "\\nvr/camera1/sensor = 36.0 -24.0", R"("outputFormat": "16 8 1")",
                "Invalid metadata at key vr/camera1/sensor"},
        BadCase{"colour.png", STITCHER_FULL_CAMERA "\\nvr/camera1/projection = 99", R"("outputFormat": "16 8 1")",
                "Invalid metadata at key vr/camera1/projection"},
        BadCase{"colour.png", STITCHER_FULL_CAMERA "\\nvr/camera1/projection = -1", R"("outputFormat": "16 8 1")",
                "Invalid metadata at key vr/camera1/projection"},
        BadCase{"colour.png", STITCHER_FULL_CAMERA "\\nvr/camera1/K = 1e300 0.0 0.0", R"("outputFormat": "16 8 1")",
                "Invalid metadata at key vr/camera1/K"},
        BadCase{"colour.png", STITCHER_FULL_CAMERA "\\nvr/camera1/shift = 0.0 1e300", R"("outputFormat": "16 8 1")",
                "Invalid metadata at key vr/camera1/shift"},
        // Iterations or warps of 2e9 ran for minutes, a window of 100000 past a minute, and at 2e9
        // its stride overflowed; extreme detail or negative warps failed inside a kernel naming no knob.
        BadCase{"colour.png", kOneCamera,
                R"("inputProjectionType": "Latlong", "outputFormat": "16 8 1", "maxIterations": 2000000000)",
                "maxIterations 2000000000 is out of range: it must be from 1 to 200"},
        BadCase{"colour.png", kOneCamera,
                R"("inputProjectionType": "Latlong", "outputFormat": "16 8 1", "warps": 2000000000)",
                "warps 2000000000 is out of range: it must be from 1 to 20"},
        BadCase{"colour.png", kOneCamera, R"("inputProjectionType": "Latlong", "outputFormat": "16 8 1", "warps": -3)",
                "warps -3 is out of range: it must be from 1 to 20"},
        BadCase{"colour.png", kOneCamera,
                R"("inputProjectionType": "Latlong", "outputFormat": "16 8 1", "vectorDetail": 1e6)",
                "vectorDetail 1000000 is out of range: it must be from 0.1 to 1"},
        BadCase{"colour.png", kOneCamera,
                R"("inputProjectionType": "Latlong", "outputFormat": "16 8 1", "vectorDetail": -0.5)",
                "vectorDetail -0.5 is out of range: it must be from 0.1 to 1"},
        BadCase{"colour.png", kOneCamera,
                R"("inputProjectionType": "Latlong", "outputFormat": "16 8 1", "temporalWindow": 100000)",
                "temporalWindow 100000 is out of range: it must be from 0 to 2"},
        BadCase{"colour.png", kOneCamera,
                R"("inputProjectionType": "Latlong", "outputFormat": "16 8 1", "temporalWindow": 2000000000)",
                "temporalWindow 2000000000 is out of range: it must be from 0 to 2"}));

// The camera the bad metadata cases spoil renders as it is.
TEST_F(StitcherAmbrel, AFullCameraOfMetadataRenders)
{
    // The control for those cases: it differs from them by the one appended key, so their failures
    // come from that key and not from the rest of the camera. The lens is left to the metadata, as
    // no inputProjectionType is set.
    const AmbrelRun run =
        ambrel("render '" + script("colour.png", STITCHER_FULL_CAMERA, R"("outputFormat": "16 8 1")") + "' -q");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(fs::exists(dir_ / "out.exr"));
}

// A node made from a script has no key until a panel opens: its warps do
// nothing, which the render says once, naming the node.
TEST_F(StitcherAmbrel, WarpsWithoutKeysWarnOnceAndRenderUnwarped)
{
    // Starts with the node's name, so the search fails if the warning does not say which stitcher
    // it is about.
    const char* const warning = "Stitch message: Warps are enabled but there are no stitch keys";
    const std::string knobs = R"("inputProjectionType": "Latlong", "outputFormat": "16 8 1")";
    // The script is written once by script(), read back, given more views to write and written
    // again under the same name, which is why the command below can say stitch.json.
    std::string text = readFile(script("colour.png", kOneCamera, knobs));
    // The quoted value with its closing brace matches the Write node alone: the Join's list goes
    // on after "main", and the script's own views are an array. If script() changed so that the
    // text was not found, replace would throw at once.
    const std::string views = R"("views": "main"})";
    text.replace(text.find(views), views.size(), R"("views": "main left right"})");
    writeScript(text);
    // Three views over three frames make nine pictures from one node, which is what makes "once"
    // worth testing.
    const AmbrelRun run = ambrel("render stitch.json -F 1-3 -q");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::size_t at = run.err.find(warning);
    ASSERT_NE(at, std::string::npos) << run.err;
    // Searches on from just past the first hit, so a second copy anywhere in the error output is
    // found.
    EXPECT_EQ(run.err.find(warning, at + 1), std::string::npos) << run.err;
    // The warning must also name the two knobs that a user can turn to for keys.
    EXPECT_NE(run.err.find("addAllStitchKeys"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("metaStitchKeys"), std::string::npos) << run.err;
    EXPECT_TRUE(fs::exists(dir_ / "out.exr"));

    // Keyed, or warps off: no word.
    for (const char* more : {R"(, "stitchKeys": "{curve 1 1}")", R"(, "enableWarps": false)"}) {
        const AmbrelRun quiet = ambrel("render '" + script("colour.png", kOneCamera, knobs + more) + "' -q");
        ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
        EXPECT_EQ(quiet.err.find(warning), std::string::npos) << more << quiet.err;
    }
}

TEST_F(StitcherAmbrel, KeyAllWithAStepBelowOneKeysEveryFrameAndEnds)
{
    // A step of 0 taken as it stands would not move from one frame to the next, so the run ending
    // at all is part of the test. The script's own range is frame 1 alone, while its plates span 1
    // to 4.
    const std::string path = script("colour.png", kOneCamera, R"("inputProjectionType": "Latlong", "keyStep": 0)");
    // Presses the button and saves the script under another name, so the keys can be read from
    // saved.json while stitch.json stays as written.
    const AmbrelRun run = ambrel("press '" + path + "' Stitch.addAllStitchKeys -q -o saved.json");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Consecutive numbers show that the step was taken as 1. The whole file is printed if they are
    // not found.
    EXPECT_NE(readFile(dir_ / "saved.json").find("1_2_3_"), std::string::npos) << readFile(dir_ / "saved.json");
}

TEST_F(StitcherAmbrel, InfoListsTheAliases)
{
    const AmbrelRun run = ambrel("info S_MonoStitcher1_0");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // Asked about an alias, the command must say which class a node of that name really becomes.
    EXPECT_NE(run.out.find("(creates S_Stitcher1_0)"), std::string::npos) << run.out;
    // Searched for in exactly this spelling, which has to match the plug-in's own.
    EXPECT_NE(run.out.find("delegeteKeyFrames"), std::string::npos);
}

// Six rectilinear views of 110 degrees cut from a textured lat-long cover the
// whole sphere; stitched back with vectors at one key, every pixel is covered.
class StitcherAmbrelFullRig : public StitcherAmbrel {
protected:
    // Twice as wide as high, so a pixel spans the same angle both ways: 360 / 512 and 180 / 256
    // degrees are both about 0.7.
    static constexpr int kWidth = 512, kHeight = 256;

    // Hides the base class's SetUp and does not call it, so colour.png and the other small plates
    // do not exist in tests of this class.
    void SetUp() override
    {
        TessimTest::Pixels source;
        source.width = kWidth;
        source.height = kHeight;
        source.channels = {"R", "G", "B"};
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                // u runs once round the sphere and v from pole to pole. The factors of u below, 5
                // and 11, are whole numbers, so the texture joins up where the right edge meets
                // the left.
                const double u = Quennel::Base::kTwoPi * x / kWidth, v = Quennel::Base::kPi * y / kHeight;
                // The channel number shifts the phase, so the three channels differ. The values
                // stay within 0.5 - 0.35 = 0.15 and 0.5 + 0.35 = 0.85, so the clamp in psnr does
                // not touch the source.
                for (int c = 0; c < 3; ++c)
                    source.values.push_back(
                        static_cast<float>(0.5 + 0.2 * std::sin(5.0 * u + 3.0 * c) * std::sin(4.0 * v + c) +
                                           0.15 * std::cos(11.0 * u - 7.0 * v)));
            }
        // Kept in memory as the reference that psnr compares with when it is given none.
        source_ = source;
        TessimTest::writeFixture((dir_ / "source.exr").string(), source);
    }

    // Both angles are in degrees. The same pair aims the cut and fills the camera's rotation in
    // the metadata, so the two always describe one rig.
    struct View {
        double yaw, pitch;
    };
    // The views' lens: rectilinear or equidistant fisheye, its field of view in degrees and its square size.
    struct Lens {
        bool fisheye;
        double fov;
        int size;
    };
    // A stitcher node: name, view written and its knobs besides the output format.
    struct Stitch {
        const char* name;
        const char* knobs;
    };
    // The lat-long the views are cut from, and the stitch's size.
    struct Source {
        std::string file;
        int width, height;
    };
    // A write: the stitcher node, the file and the view.
    struct Output {
        const char* node;
        const char* file;
        const char* view;
    };

    // The standard scene of this class: one rig with three stitchers on it, unwarped, warped and
    // warped in stereo, each written as EXR and as TIFF.
    std::string rigScript() const
    {
        // Four views round the horizon and one each for up and down. Their centres are 90 degrees
        // apart and each spans 110, so neighbours overlap by about 20 degrees.
        const View views[6] = {{0, 0}, {90, 0}, {180, 0}, {270, 0}, {0, 90}, {0, -90}};
        const char* const key = R"("stitchKeys": "{curve 1 1}", "vectorDetail": "0.3")";
        // Stitch holds plain pointers, so these strings must live until the script has been put
        // together below.
        const std::string warped = key, stereo = std::string(R"("enableStereo": "true", )") + key;
        const Stitch stitches[] = {
            {"Plain", R"("enableWarps": "false")"}, {"Warped", warped.c_str()}, {"Stereo", stereo.c_str()}};
        // The order fixes the Write names, which are numbered from W1: W3 is warped.exr, W5
        // left.exr and W7 right.exr. Other tests pick these by name with -n, so a new entry
        // belongs at the end.
        const Output writes[] = {{"Plain", "plain.exr", "main"},   {"Plain", "plain.tif", "main"},
                                 {"Warped", "warped.exr", "main"}, {"Warped", "warped.tif", "main"},
                                 {"Stereo", "left.exr", "left"},   {"Stereo", "left.tif", "left"},
                                 {"Stereo", "right.exr", "right"}, {"Stereo", "right.tif", "right"}};
        return rigScript(Source{"source.exr", kWidth, kHeight}, {views, views + 6}, Lens{false, 110.0, 192},
                         {stitches, stitches + 3}, {writes, writes + 8});
    }

    // Collects the cut nodes, the metadata and the view names in one pass over the views, then
    // sets them into the script in order: source, cuts, join, rig, stitchers, writes. The same
    // loop index gives a camera its number everywhere, counted from one.
    std::string rigScript(const Source& source, const std::vector<View>& views, const Lens& lens,
                          const std::vector<Stitch>& stitches, const std::vector<Output>& writes) const
    {
        // Half the field of view in radians: 110 degrees gives about 0.96, 200 degrees about 1.75.
        const double half = lens.fov / 2.0 * Quennel::Base::kPi / 180.0;
        // 18 is half the sensor's 36. A rectilinear lens has its edge at focal x tan(half), so 110
        // degrees needs 18 / 1.428 = 12.6; an equidistant fisheye has it at focal x half, so 200
        // degrees needs 18 / 1.745 = 10.3. The tangent could not serve the fisheye, whose half
        // angle passes 90 degrees.
        const double focal = lens.fisheye ? 18.0 / half : 18.0 / std::tan(half);
        const std::string size = std::to_string(lens.size), n = std::to_string(views.size());
        std::ostringstream nodes, metadata, names;
        metadata << "vr/rig/numberOfCameras = " << n << "\\nvr/rig/diameter = double 0.3\\nvr/rig/position = 0 0 0"
                 << "\\nvr/rig/rotation = 0 0 0";
        // The uncut source fills main, left and right; the loop appends the cuts for cam1 onwards.
        // The order must stay the same as in the Join's list of view names.
        std::string inputs = R"("Src", "Src", "Src")";
        for (std::size_t i = 0; i < views.size(); ++i) {
            const std::string cut = "Cut" + std::to_string(i + 1), key = "\\nvr/camera" + std::to_string(i + 1) + "/";
            // The fisheye text closes its own quote and opens a second knob, because the literal
            // after it supplies the last closing quote. The pan is the negated yaw, while the
            // metadata below takes the yaw as it is; changing the sign in one place alone would
            // aim the cameras away from what they show.
            nodes << R"({"class": "S_SphericalTransform1_0", "name": ")" << cut << R"(", "inputs": ["Src"], "knobs": {
  "projTypeOutput": ")"
                  << (lens.fisheye ? R"(Fisheye", "fisheyeTypeOutput": "Equidistant)" : "Rectilinear")
                  << R"(", "focalOutput": ")" << focal << R"(", "sensorOutput": "{36 36}",
  "modeOutput": "Pan-Tilt-Roll", "panTiltRollOutput": "{)"
                  << -views[i].yaw << " " << views[i].pitch << R"( 0}", "formatMode": "1", "width": ")" << size
                  << R"("}},
)";
            inputs += ", \"" + cut + "\"";
            names << " cam" << i + 1;
            // Links each camera to all the others: of three views, the first gets "2,3", the
            // second "1,3" and the third "1,2".
            std::string links;
            for (std::size_t j = 0; j < views.size(); ++j)
                if (j != i)
                    links += (links.empty() ? "" : ",") + std::to_string(j + 1);
            // The projection code, focal length and field of view are written from the same Lens
            // as the cut, so the metadata describes the picture exactly. The rotation is ordered
            // pitch, yaw, and a third angle of 0.
            metadata << key << "outputView = 0" << key << "projection = " << (lens.fisheye ? 1 : 0) << key
                     << "width = " << size << key << "height = " << size << key << "focal = double " << focal << key
                     << "hfov = double " << lens.fov << key << "sensor = 36 36" << key << "shift = 0 0" << key
                     << "K = 0.0 0.0 0.0" << key << "position = 0 0 0" << key << "rotation = " << views[i].pitch << " "
                     << views[i].yaw << " 0" << key << "links = \\\"" << links << "\\\"";
        }
        // Makes each stitch the size of the source, which psnr needs in order to compare pixel by
        // pixel.
        const std::string format =
            R"("outputFormat": ")" + std::to_string(source.width) + " " + std::to_string(source.height) + R"( 1")";
        std::ostringstream script;
        script << R"({"views": ["main", "left", "right")";
        // Declares cam1, cam2 and so on as views of the script, in step with the names the Join
        // hands out.
        for (std::size_t i = 0; i < views.size(); ++i)
            script << ", \"cam" << i + 1 << "\"";
        script << R"(], "first_frame": 1, "last_frame": 1, "nodes": [
{"class": "Read", "name": "Src", "knobs": {"file": ")"
               << source.file << R"("}},
)" << nodes.str()
               << R"({"class": "JoinViews", "name": "Join", "inputs": [)" << inputs
               << R"(], "knobs": {"views": "main left right)" << names.str() << R"("}},
{"class": "ModifyMetaData", "name": "Rig", "inputs": ["Join"], "knobs": {"metadata": ")"
               << metadata.str() << R"("}})";
        // All the stitchers read the same Rig node, so they differ by their knobs alone.
        for (const Stitch& st : stitches)
            script << ",\n"
                   << R"({"class": "S_Stitcher1_0", "name": ")" << st.name << R"(", "inputs": ["Rig"], "knobs": {)"
                   << format << ", " << st.knobs << "}}";
        // Numbers the Write nodes from W1 in the order of the list, which is how a test can render
        // some of them and leave the rest.
        int w = 0;
        for (const Output& o : writes)
            script << ",\n"
                   << R"({"class": "Write", "name": "W)" << ++w << R"(", "inputs": [")" << o.node
                   << R"("], "knobs": {"file": ")" << o.file << R"(", "views": ")" << o.view << R"("}})";
        script << "\n]}\n";
        return script.str();
    }

    // Colour as a consumer that honours alpha reads it: OpenImageIO's default
    // read, premultiplied; with the smallest alpha.
    double psnr(const std::string& file, float& minimumAlpha) const { return psnr(file, source_, minimumAlpha); }

    // Against `reference`, both clamped to [0, 1].
    double psnr(const std::string& file, const TessimTest::Pixels& reference, float& minimumAlpha) const
    {
        // m is the reference's channel count and n, below, the file's. They are kept apart because
        // the rendered file has an alpha that the reference may lack.
        const int width = reference.width, height = reference.height, m = static_cast<int>(reference.channels.size());
        auto in = OIIO::ImageInput::open((dir_ / file).string());
        // An unreadable file gives 0 dB, which fails every limit the tests set. minimumAlpha is
        // then left as it was, so callers that check it reset it to 0 first.
        if (!in)
            return 0.0;
        const OIIO::ImageSpec& spec = in->spec();
        const int n = spec.nchannels;
        std::vector<float> pixels(static_cast<std::size_t>(spec.width) * spec.height * n);
        // Size, alpha and at least three reference channels are checked before any pixel is
        // compared, since the loop below indexes both pictures by the same pixel number.
        if (spec.width != width || spec.height != height || n < 4 || m < 3 ||
            !in->read_image(0, 0, 0, n, OIIO::TypeDesc::FLOAT, pixels.data()))
            return 0.0;
        minimumAlpha = 1.f;
        double total = 0.0;
        // Keeps small overshoots beyond black and white from counting as error, in the render and
        // in the reference alike.
        const auto unit = [](float v) { return std::min(std::max(v, 0.f), 1.f); };
        for (int i = 0; i < width * height; ++i) {
            minimumAlpha = std::min(minimumAlpha, pixels[static_cast<std::size_t>(i) * n + 3]);
            for (int c = 0; c < 3; ++c) {
                // The same pixel i lies at i * n in the file and at i * m in the reference.
                const double d = unit(pixels[static_cast<std::size_t>(i) * n + c]) -
                                 unit(reference.values[static_cast<std::size_t>(i) * m + c]);
                total += d * d;
            }
        }
        // The peak is 1 and the error is averaged over three colours per pixel: a mean squared
        // error of 0.001 gives 30 dB. Alpha takes no part in it.
        return 10.0 * std::log10(1.0 / (total / (3.0 * width * height)));
    }

    TessimTest::Pixels source_;
};

TEST_F(StitcherAmbrelFullRig, WarpedStitchesKeepAlphaOneMonoAndStereoInExrAndTiff)
{
    const std::string path = writeScript(rigScript());
    // One run renders all eight Write nodes, so mono, both eyes and both file types come from the
    // same source and rig.
    const AmbrelRun run = ambrel("render '" + path + "' -q");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    for (const char* type : {".exr", ".tif"}) {
        // Set to 0 before each call, so a file that could not be read fails the alpha check as
        // well.
        float alpha = 0.f;
        // The stitch without warps is the yardstick for its own file type; the limit of 25 dB
        // keeps the yardstick itself honest.
        const double plain = psnr(std::string("plain") + type, alpha);
        EXPECT_GE(alpha, 1.f - 1e-4f) << type;
        EXPECT_GT(plain, 25.0) << type;
        for (const char* stitched : {"warped", "left", "right"}) {
            const std::string file = std::string(stitched) + type;
            alpha = 0.f;
            const double p = psnr(file, alpha);
            EXPECT_GE(alpha, 1.f - 1e-4f) << file;
            // Warps may cost less than half a decibel: if the plain stitch reaches 30 dB, each
            // warped one must exceed 29.5.
            EXPECT_GT(p, plain - 0.5) << file << " against " << plain << " without warps";
        }
    }
}

// Lies under the source tree, outside the scratch directory, so its full path goes into the
// script's Read node.
std::string footage() { return (fs::path(TESSIM_SOURCE_DIR) / ".cache" / "footage" / "courtyard.exr").string(); }

// Three fisheye views of 200 degrees, 120 degrees apart, cut from a photograph, overlap widely. Each view's
// resampling errs differently, and the stitch without warps averages those errors evenly over the overlaps;
// the warped stitch of the exact rig must keep that averaging (its seam weights once lost 0.57 dB here).
TEST_F(StitcherAmbrelFullRig, WarpsOnAnExactFisheyeRigKeepTheQualityWithoutWarps)
{
    // A missing picture fails the test with the command that gets it, and does not skip it.
    ASSERT_TRUE(fs::exists(footage())) << footage() << " is missing: run scripts/fetch-footage.sh";
    // Used twice: its size sets the stitch's format, and its pixels are what both stitches are
    // measured against.
    const TessimTest::Pixels original = TessimTest::readFixture(footage());
    const std::vector<View> views = {{0, 0}, {120, 0}, {240, 0}};
    const std::vector<Stitch> stitches = {{"Plain", R"("enableWarps": "false")"},
                                          {"Warped", R"("stitchKeys": "{curve 1 1}")"}};
    const std::vector<Output> writes = {{"Plain", "plain.exr", "main"}, {"Warped", "warped.exr", "main"}};
    // A field of 200 degrees with centres 120 apart gives neighbours an overlap of some 80 degrees
    // along the horizon, far more than the six-view rig has.
    const std::string path = writeScript(
        rigScript(Source{footage(), original.width, original.height}, views, Lens{true, 200.0, 640}, stitches, writes));
    const AmbrelRun run = ambrel("render '" + path + "' -q");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    float alpha = 0.f;
    const double plain = psnr("plain.exr", original, alpha);
    EXPECT_GE(alpha, 1.f - 1e-4f);
    alpha = 0.f;
    const double warped = psnr("warped.exr", original, alpha);
    EXPECT_GE(alpha, 1.f - 1e-4f);
    // Prints both figures even when the test passes, so a slow loss of quality can be followed in
    // the log.
    std::printf("exact fisheye rig: %.2f dB without warps, %.2f dB with\n", plain, warped);
    EXPECT_GT(plain, 30.0);
    // The margin of 0.3 dB is tighter than the 0.57 dB mentioned above, so a loss of that size
    // would fail here.
    EXPECT_GE(warped, plain - 0.3);
}

// The most compute-pool workers ("qir worker" threads) seen at once while `pid` runs, polled
// through /proc; every thread name seen goes into `names`.
int poolWorkersWhileRunning(int pid, std::set<std::string>& names)
{
    // A running maximum over samples: a thread that starts and ends between two looks is missed,
    // so the result can be too low but not too high.
    int most = 0;
    const std::string proc = "/proc/" + std::to_string(pid);
    for (;;) {
        const std::string stat = TessimTest::readText(proc + "/stat");
        // In this file the program's name stands in parentheses and may itself contain one, so the
        // last closing one is sought. The state letter comes two characters later, as in "42
        // (ambrel) R".
        const std::size_t close = stat.rfind(')');
        // Ends the loop when the entry can no longer be read or the state is Z, a process that has
        // ended but has not been waited for. The caller has not collected the child yet, so
        // without the Z check its entry would remain and the loop would go on for ever.
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z')
            return most;
        int workers = 0;
        // The process may end between the two reads, so a directory that does not open is passed
        // over and the next round finds the end.
        if (DIR* d = opendir((proc + "/task").c_str())) {
            while (dirent* e = readdir(d)) {
                std::string comm = TessimTest::readText(proc + "/task/" + e->d_name + "/comm");
                // The kernel ends the name with a line break, which would spoil the comparison
                // below.
                comm = comm.substr(0, comm.find('\n'));
                if (!comm.empty())
                    names.insert(comm);
                workers += comm == "qir worker";
            }
            closedir(d);
        }
        most = std::max(most, workers);
        // Short enough to catch the pool at its full size during a render, and it leaves the
        // processor to the child in between.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Restores an environment variable on every exit.
struct ScopedEnv {
    // A null value removes the variable for the scope and does not set it to an empty text.
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        // The text is copied, since the pointer from getenv may not stay valid once the variable
        // is changed.
        if (const char* old = std::getenv(name))
            saved_ = old, had_ = true;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { had_ ? ::setenv(name_, saved_.c_str(), 1) : ::unsetenv(name_); }
    // Holds the pointer alone, so the name must outlive the object; the uses here pass string
    // literals.
    const char* name_;
    std::string saved_;
    // Tells a variable that was unset from one that was set to an empty text, so the destructor
    // restores the right one of the two.
    bool had_ = false;
};

// The warped stitch rendered by `ambrel` with four CPUs allowed, as `taskset -c` leaves them:
// its compute pool has four workers (the render thread and three of its own), unless
// AMBREL_NUM_CPUS says otherwise, and the scheduler refuses none of them.
TEST_F(StitcherAmbrelFullRig, RenderOnFourAllowedCpusRunsFourWorkers)
{
    cpu_set_t mine, four;
    CPU_ZERO(&mine);
    CPU_ZERO(&four);
    ASSERT_EQ(sched_getaffinity(0, sizeof(mine), &mine), 0);
    // Takes the first four CPUs this process may use, whatever their numbers: if 2 to 9 are
    // allowed, it picks 2, 3, 4 and 5.
    for (int c = 0, n = 0; c < CPU_SETSIZE && n < 4; ++c)
        if (CPU_ISSET(c, &mine))
            CPU_SET(c, &four), ++n;
    // With fewer than four the expected pool could not form, so the test is skipped and does not
    // fail.
    if (CPU_COUNT(&four) < 4)
        GTEST_SKIP() << "needs four allowed CPUs";
    const std::string path = writeScript(rigScript());
    struct Case {
        const char* env;
        int workers;
    };
    // Without the variable the four allowed CPUs decide the count; with 6 the variable wins over
    // the mask.
    for (const Case c : {Case{nullptr, 4}, Case{"6", 6}}) {
        // QIR_CPU_THREADS is removed so that a value in the developer's own environment cannot
        // change the result.
        const ScopedEnv cpus("AMBREL_NUM_CPUS", c.env), qir("QIR_CPU_THREADS", nullptr);
        TessimTest::ScratchDir capture{"stitcher-cpus"};
        // The child inherits the mask; this process gets its own back at once.
        ASSERT_EQ(sched_setaffinity(0, sizeof(four), &four), 0);
        // Started without waiting, so the threads can be counted while it runs. W3 is the Write of
        // warped.exr, the one picture checked below.
        const TessimTest::Running running =
            TessimTest::startAmbrel({"render", path, "-n", "W3", "-q"}, capture.path(), {PLUGIN_DIR, dir_.string()});
        sched_setaffinity(0, sizeof(mine), &mine);
        std::set<std::string> names;
        // Must come before finishAmbrel: it returns once the child has ended, and until then the
        // child's /proc entry is needed.
        const int pool = poolWorkersWhileRunning(running.pid, names);
        const AmbrelRun run = TessimTest::finishAmbrel(running);
        const std::string label = c.env ? std::string("AMBREL_NUM_CPUS=") + c.env : "no AMBREL_NUM_CPUS";
        ASSERT_EQ(run.exitCode, 0) << label << "\n" << run.err;
        // Lists all the thread names seen, so a failure shows whether the workers were missing or
        // merely named differently.
        std::string seen;
        for (const std::string& n : names)
            seen += " '" + n + "'";
        // The render thread works in the pool but does not carry the name "qir worker", so it is
        // added by hand: three seen plus one makes four.
        EXPECT_EQ(pool + 1, c.workers) << label << "; threads seen:" << seen;
        EXPECT_EQ(run.err.find("limited to"), std::string::npos) << label << "\n" << run.err;
        float alpha = 0.f;
        EXPECT_GT(psnr("warped.exr", alpha), 25.0) << label;
    }
}

// The warped stitches, mono and both stereo eyes, are the same to the bit on
// one CPU and on several: the pairs estimated at once give the fields the
// pairs estimated one after the other give.
TEST_F(StitcherAmbrelFullRig, WarpedStitchesAreTheSameOnOneCpuAndOnSeveral)
{
    const std::string path = writeScript(rigScript());
    // Renders the three warped pictures with the given CPU count and returns their pixels in a
    // fixed order, so that two calls can be compared index by index.
    auto render = [&](const char* cpus) {
        const ScopedEnv env("AMBREL_NUM_CPUS", cpus), qir("QIR_CPU_THREADS", nullptr);
        const AmbrelRun run = ambrel("render '" + path + "' -n W3 -n W5 -n W7 -q");
        // EXPECT and not ASSERT, because an ASSERT returns without a value and this lambda has one
        // to return.
        EXPECT_EQ(run.exitCode, 0) << cpus << " CPUs\n" << run.err;
        std::vector<std::vector<float>> images;
        for (const char* file : {"warped.exr", "left.exr", "right.exr"}) {
            auto in = OIIO::ImageInput::open((dir_ / file).string());
            // The slot is added before the file is checked, so a missing picture leaves an empty
            // entry and those after it keep their index.
            images.emplace_back();
            if (!in) {
                ADD_FAILURE() << file << " not written on " << cpus << " CPUs";
                continue;
            }
            const OIIO::ImageSpec& spec = in->spec();
            images.back().resize(static_cast<std::size_t>(spec.width) * spec.height * spec.nchannels);
            EXPECT_TRUE(in->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, images.back().data()));
            // Removed once read, so the second render cannot pass by leaving the first one's file
            // in place.
            fs::remove(dir_ / file);
        }
        return images;
    };
    const auto one = render("1"), several = render("6");
    ASSERT_EQ(one.size(), several.size());
    for (std::size_t i = 0; i < one.size(); ++i) {
        ASSERT_EQ(one[i].size(), several[i].size()) << "image " << i;
        // Two missing pictures would be equal in size and content, so an empty one is refused
        // explicitly.
        EXPECT_FALSE(one[i].empty()) << "image " << i;
        // Compares the bytes and not the values, so even 0 against -0 counts as a difference.
        EXPECT_EQ(std::memcmp(one[i].data(), several[i].data(), one[i].size() * sizeof(float)), 0) << "image " << i;
    }
}

// On a rig whose linked cameras overlap, warps on without a key stitch the
// unwarped picture and say so once, for that node alone.
TEST_F(StitcherAmbrelFullRig, WarpsWithoutAKeyGiveTheUnwarpedPictureOfTheRig)
{
    const View views[6] = {{0, 0}, {90, 0}, {180, 0}, {270, 0}, {0, 90}, {0, -90}};
    // Both nodes have warps without effect, one because they are off and the other because it has
    // no key; "Unkeyed" leaves enableWarps unset.
    const std::vector<Stitch> stitches = {{"Plain", R"("enableWarps": "false")"},
                                          {"Unkeyed", R"("vectorDetail": "0.3")"}};
    const std::vector<Output> writes = {{"Plain", "plain.exr", "main"}, {"Unkeyed", "unkeyed.exr", "main"}};
    const std::string path = writeScript(rigScript(Source{"source.exr", kWidth, kHeight}, {views, views + 6},
                                                   Lens{false, 110.0, 192}, stitches, writes));
    const AmbrelRun run = ambrel("render '" + path + "' -q");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("Unkeyed message: Warps are enabled but there are no stitch keys"), std::string::npos)
        << run.err;
    // Counts the phrase without a node's name, so a warning from "Plain" would be counted as well
    // and break the limit of one.
    int warnings = 0;
    for (std::size_t at = run.err.find("Warps are enabled"); at != std::string::npos;
         at = run.err.find("Warps are enabled", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 1) << run.err;
    std::vector<float> pictures[2];
    const char* const files[2] = {"plain.exr", "unkeyed.exr"};
    for (int i = 0; i < 2; ++i) {
        auto in = OIIO::ImageInput::open((dir_ / files[i]).string());
        ASSERT_TRUE(in) << files[i];
        const OIIO::ImageSpec& spec = in->spec();
        // Takes in every channel, so the alpha is compared along with the colours.
        pictures[i].resize(static_cast<std::size_t>(spec.width) * spec.height * spec.nchannels);
        ASSERT_TRUE(in->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, pictures[i].data()));
    }
    ASSERT_EQ(pictures[0].size(), pictures[1].size());
    // No vectors move a pixel; the cameras' maps still pass through the vector grid (0.0015 here).
    float most = 0.f;
    for (std::size_t i = 0; i < pictures[0].size(); ++i)
        most = std::max(most, std::fabs(pictures[0][i] - pictures[1][i]));
    // Twice the difference noted above, which leaves room for rounding but not for pixels moved by
    // a warp.
    EXPECT_LE(most, 3e-3f);
}

TEST(StitcherPluginFile, RegistersItsThreeNamesOnce)
{
    // Opening the file runs its static initialisers, which is when the names are registered.
    // RTLD_NOW resolves every function at once, so an undefined one fails here with the text of
    // dlerror and not later in a render.
    void* handle = dlopen(PLUGIN_DIR "/stitcher.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    for (const char* name : {"S_Stitcher1_0", "VR_MonoStitcher1_0", "S_MonoStitcher1_0"}) {
        const Norv::Image::Description* d = Norv::Image::Description::find(name);
        ASSERT_NE(d, nullptr) << name;
        // Compared letter for letter with the stamp of the registered description, for the aliases
        // as well as the main name.
        EXPECT_STREQ(d->buildStamp(), "Sep  7 2016 for 9.0v6");
        // A count above one would mean that loading the file registered the same name again.
        EXPECT_EQ(Norv::Image::Description::registrationCount(name), 1);
        Norv::Image::Node node(name, "Stitch");
        // Whichever name the node is made by, its op must report the one main class, so scripts
        // that use an alias get the same operator.
        EXPECT_STREQ(node.firstOp()->Class(), "S_Stitcher1_0");
    }
    // Not closed: the registry keeps pointers into the file.
}

} // namespace
