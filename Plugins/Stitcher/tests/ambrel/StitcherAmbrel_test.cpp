// The plug-in file as the host application loads it: `ambrel` run on small
// scripts, good and bad, and the file opened in this process.
#include <Norv/Image/Description.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/Op.h>

#include <OpenImageIO/imageio.h>

#include <gtest/gtest.h>

#include <TestSupport/AmbrelRun.h>
#include <TestSupport/ImageFiles.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;

using AmbrelRun = TessimTest::RunResult;

class StitcherAmbrel : public testing::Test {
protected:
    void SetUp() override
    {
        TessimTest::writeFlatImage((dir_ / "colour.png").string(), 8, 4, {"R", "G", "B"}, 128);
        TessimTest::writeFlatImage((dir_ / "alpha.exr").string(), 8, 4, {"A"}, 128);
    }

    std::string readFile(const fs::path& path) const { return TessimTest::readText(path.string()); }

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
        return writeScript(R"({"views": ["main", "left", "right", "cam1"], "first_frame": 1, "last_frame": 1,
  "nodes": [
    {"class": "Read", "name": "Plate", "knobs": {"file": "colour.png", "first": 1, "last": 4}},
    {"class": "Read", "name": "Camera", "knobs": {"file": ")" + camera + R"(", "first": 1, "last": 4}},
    {"class": "JoinViews", "name": "Join", "inputs": ["Plate", "Plate", "Plate", "Camera"],
     "knobs": {"views": "main left right cam1"}},
    {"class": "ModifyMetaData", "name": "Rig", "inputs": ["Join"], "knobs": {"metadata": ")" + rig + R"("}},
    {"class": "S_Stitcher1_0", "name": "Stitch", "inputs": ["Rig"], "knobs": {)" + stitchKnobs + R"(}},
    {"class": "Write", "name": "Out", "inputs": ["Stitch"], "knobs": {"file": "out.exr", "views": "main"}}
  ]})");
    }

    TessimTest::ScratchDir scratch_{"stitcher"};
    fs::path dir_ = scratch_.path();
};

const char* const kOneCamera = "vr/rig/numberOfCameras = 1\\nvr/camera1/rotation = 0 0 0\\nvr/rig/rotation = 0 0 0";

TEST_F(StitcherAmbrel, LatLongCameraStitchesWithAnOpaqueAlpha)
{
    const std::string path =
        script("colour.png", kOneCamera, R"("inputProjectionType": "Latlong", "outputFormat": "16 8 1")");
    const AmbrelRun run = ambrel("render '" + path + "' -q");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    auto in = OIIO::ImageInput::open((dir_ / "out.exr").string());
    ASSERT_TRUE(in);
    const OIIO::ImageSpec& imageSpec = in->spec();
    EXPECT_EQ(imageSpec.width, 16);
    EXPECT_EQ(imageSpec.height, 8);
    ASSERT_EQ(imageSpec.nchannels, 4);
    std::vector<float> pixels(16 * 8 * 4);
    ASSERT_TRUE(in->read_image(0, 0, 0, 4, OIIO::TypeDesc::FLOAT, pixels.data()));
    const float colour = 128.f / 255.f;
    for (int i = 0; i < 16 * 8; ++i) {
        EXPECT_NEAR(pixels[static_cast<std::size_t>(i) * 4], colour, 0.01f) << i;
        EXPECT_NEAR(pixels[static_cast<std::size_t>(i) * 4 + 3], 1.f, 1e-4f) << i;
    }
}

struct BadCase {
    const char* camera;
    const char* rig;
    const char* knobs;
    const char* message;
};

class StitcherAmbrelBadInput : public StitcherAmbrel, public testing::WithParamInterface<BadCase> {};

TEST_P(StitcherAmbrelBadInput, FailsTheRenderWithTheNodeAndWritesNothing)
{
    const BadCase c = GetParam();
    const AmbrelRun run = ambrel("render '" + script(c.camera, c.rig, c.knobs) + "' -q");
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find(std::string("Stitch: ") + c.message), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir_ / "out.exr"));
}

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
                "Camera 0 is invalid"}));

TEST_F(StitcherAmbrel, KeyAllWithAStepBelowOneKeysEveryFrameAndEnds)
{
    const std::string path = script("colour.png", kOneCamera, R"("inputProjectionType": "Latlong", "keyStep": 0)");
    const AmbrelRun run = ambrel("press '" + path + "' Stitch.addAllStitchKeys -q -o saved.json");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(readFile(dir_ / "saved.json").find("1_2_3_"), std::string::npos) << readFile(dir_ / "saved.json");
}

TEST_F(StitcherAmbrel, InfoListsTheAliases)
{
    const AmbrelRun run = ambrel("info S_MonoStitcher1_0");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("(creates S_Stitcher1_0)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("delegeteKeyFrames"), std::string::npos);
}

TEST(StitcherPluginFile, RegistersItsThreeNamesOnce)
{
    void* handle = dlopen(PLUGIN_DIR "/stitcher.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    for (const char* name : {"S_Stitcher1_0", "VR_MonoStitcher1_0", "S_MonoStitcher1_0"}) {
        const Norv::Image::Description* d = Norv::Image::Description::find(name);
        ASSERT_NE(d, nullptr) << name;
        EXPECT_STREQ(d->buildStamp(), "Sep  7 2016 for 9.0v6");
        EXPECT_EQ(Norv::Image::Description::registrationCount(name), 1);
        Norv::Image::Node node(name, "Stitch");
        EXPECT_STREQ(node.firstOp()->Class(), "S_Stitcher1_0");
    }
    // Not closed: the registry keeps pointers into the file.
}

} // namespace
