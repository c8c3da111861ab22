// The match step as a user runs it: `ambrel` cuts a ring of views out of a real photograph
// with the spherical transform, the rig travels in the metadata, and `ambrel execute` runs
// the test plug-in's TestRigMatch, which tracks features and colours the tracks and, asked to,
// solves the rig after the last frame and prints it as metadata text.
#include "../../../Host/tests/TestSupport.h"
#include "../FeatureHost.h"
#include "../SyntheticRig.h"

#include <libTessimVR/Rig/qnMetaDataHandler.h>
#include <libTessimVR/Rig/qnSphericalTransform.h>
#include <ambrel/MetaDataText.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <regex>
#include <string>

namespace {
namespace fs = std::filesystem;
using namespace Quennel::Research;
using AmbrelTest::Pixels;
using AmbrelTest::RunResult;

constexpr int kViews = 8;

std::string footage(const std::string& name)
{
    return (fs::path(TESSIM_SOURCE_DIR) / ".cache" / "footage" / (name + ".exr")).string();
}

// The value at host pixel (x, y): the host counts rows from the bottom, files from the top.
float at(const Pixels& p, int x, int y, int c)
{
    return p.values[(static_cast<std::size_t>(p.height - 1 - y) * p.width + x) * p.channels.size() + c];
}

// A lat-long picture whose pixels hold their own unit direction in the rig's world frame.
Pixels directionPanorama(int width, int height)
{
    SphericalTransform t(featurehost::squareCamera());
    Pixels p;
    p.width = width;
    p.height = height;
    p.channels = {"R", "G", "B"};
    p.values.resize(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            vnl_double_3 d;
            t.sphericalToWorld(d, vnl_double_2((x + 0.5) / width, (y + 0.5) / height));
            d.normalize();
            for (int c = 0; c < 3; ++c)
                p.values[(static_cast<std::size_t>(height - 1 - y) * width + x) * 3 + c] = static_cast<float>(d[c]);
        }
    return p;
}

// Largest angle in degrees between the direction a view shows at a pixel and the one the
// camera definition gives that pixel, over a grid of pixels away from the edges.
double worstAngle(const Pixels& view, const CameraDefinition& camera)
{
    SphericalTransform t(camera);
    double worst = 0.0;
    for (int y = 4; y < view.height - 4; y += 8)
        for (int x = 4; x < view.width - 4; x += 8) {
            vnl_double_3 expected;
            t.ProjectToWorld(expected, vnl_double_2(x + 0.5, y + 0.5));
            const vnl_double_3 shown(at(view, x, y, 0), at(view, x, y, 1), at(view, x, y, 2));
            const double cosine = dot_product(expected, shown) / (expected.magnitude() * shown.magnitude());
            worst = std::max(worst, std::acos(std::min(1.0, cosine)) * 180.0 / 3.141592653589793);
        }
    return worst;
}

// Counts per camera of the "Camera i: j (n) k (m) " lines.
std::map<int, std::map<int, int>> cameraLines(const std::string& out)
{
    std::map<int, std::map<int, int>> lines;
    const std::regex line(R"(Camera (\d+): ((?:\d+ \(\d+\) )*))");
    const std::regex entry(R"((\d+) \((\d+)\) )");
    for (std::sregex_iterator i(out.begin(), out.end(), line), end; i != end; ++i) {
        auto& counts = lines[std::stoi((*i)[1])];
        const std::string list = (*i)[2];
        for (std::sregex_iterator e(list.begin(), list.end(), entry); e != end; ++e)
            counts[std::stoi((*e)[1])] = std::stoi((*e)[2]);
    }
    return lines;
}

int trackCount(const std::string& out)
{
    std::smatch m;
    return std::regex_search(out, m, std::regex(R"(Tracks: (\d+))")) ? std::stoi(m[1]) : -1;
}

// The rig the views were cut with: the metadata turns camera v by 45 v degrees.
CameraRigDefinition trueRing()
{
    CameraRigDefinition rig;
    rig.setNumberCameras(kViews);
    for (int v = 0; v < kViews; ++v)
        rig.setCamera(static_cast<unsigned long>(v), featurehost::squareCamera(45.0 * v));
    return rig;
}

// The rig printed after `heading` up to the next comment line, read the way ModifyMetaData
// reads its text; no cameras when the heading is missing or the text does not parse.
CameraRigDefinition printedRig(const std::string& out, const std::string& heading)
{
    CameraRigDefinition rig;
    const std::size_t at = out.find("# " + heading + "\n");
    if (at == std::string::npos)
        return rig;
    const std::size_t begin = at + heading.size() + 3;
    const std::size_t end = out.find("\n#", begin);
    Norv::Image::MetaData::Bundle bundle;
    try {
        Ambrel::applyMetaDataText(out.substr(begin, end == std::string::npos ? end : end + 1 - begin), bundle);
    } catch (const Ambrel::MetaDataTextError& e) {
        ADD_FAILURE() << e.what();
        return rig;
    }
    MetaDataHandler handler(nullptr);
    handler.setMetaDataBundle(bundle);
    rig.setNumberCameras(handler.getNumberCameras());
    rig.setRigDiameter(static_cast<float>(handler.getRigDiameter()));
    for (unsigned long c = 0; c < rig.getNumberCameras(); ++c) {
        rig.setCamera(c, handler.getCamera(static_cast<int>(c + 1)));
        rig.setLinked(c, handler.getLinks(static_cast<int>(c + 1)));
    }
    return rig;
}

// Every rotation within 0.25 degrees of the true ring after the one best aligning rotation, the
// common focal length within 1 %, the links and diameter of the start rig kept.
void expectTrueRing(const CameraRigDefinition& solved, const std::string& what)
{
    ASSERT_EQ(solved.getNumberCameras(), static_cast<unsigned long>(kViews)) << what;
    const CameraRigDefinition truth = trueRing();
    const std::vector<double> errors = syntheticrig::rotationErrors(truth, solved);
    for (int v = 0; v < kViews; ++v) {
        EXPECT_LT(errors[v], 0.25) << what << ", camera " << v;
        EXPECT_NEAR(solved.getCamera(v).getFocalLength() / truth.getCamera(v).getFocalLength(), 1.0, 0.01)
            << what << ", camera " << v;
        const CameraRigDefinition::LinkSet neighbours{static_cast<unsigned long>((v + 1) % kViews),
                                                      static_cast<unsigned long>((v + kViews - 1) % kViews)};
        EXPECT_EQ(solved.getLinks()[v], neighbours) << what << ", camera " << v;
    }
    EXPECT_FLOAT_EQ(solved.getRigDiameter(), 0.3f) << what;
}

class RingScript : public testing::Test {
protected:
    // The script of the ring cut from the photograph; `extra` goes to the script writer.
    std::string writeScript(const std::string& photograph, std::vector<std::string> extra = {})
    {
        const std::string script = scratch_.file("ring.json");
        std::vector<std::string> args{"python", MATCH_RING_SCRIPT, photograph, script};
        args.insert(args.end(), extra.begin(), extra.end());
        const RunResult run = AmbrelTest::runAmbrel(args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return script;
    }

    RunResult match(const std::string& script, const std::string& frames = "1")
    {
        return AmbrelTest::runAmbrel({"execute", script, "-n", "Match", "-F", frames});
    }

    AmbrelTest::ScratchDir scratch_;
};

class MatchRingThroughAmbrel : public RingScript, public testing::WithParamInterface<std::string> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fs::exists(footage(GetParam())))
            << "no " << footage(GetParam()) << "; run scripts/fetch-footage.sh";
    }
};

} // namespace

// Pins the cutting knobs to the rig convention: each view of a panorama that shows its own
// directions must show the directions the rig metadata gives its pixels.
TEST_F(RingScript, CutViewsShowTheDirectionsOfTheRigInTheirMetadata)
{
    const std::string photograph = scratch_.file("directions.exr");
    AmbrelTest::writeFixture(photograph, directionPanorama(1024, 512));
    writeScript(photograph, {"--cuts", scratch_.path()});
    for (int v = 0; v < kViews; ++v) {
        const Pixels view = AmbrelTest::readFixture(scratch_.file("view" + std::to_string(v) + ".exr"));
        ASSERT_EQ(view.width, 512) << v;
        ASSERT_EQ(view.channels.size(), 3u) << v;
        // The metadata turns camera v by 45 v degrees about the vertical.
        EXPECT_LT(worstAngle(view, featurehost::squareCamera(45.0 * v)), 0.1) << "view " << v;
        if (v % 4 != 0) {
            EXPECT_GT(worstAngle(view, featurehost::squareCamera(-45.0 * v)), 45.0) << "view " << v;
        }
    }
}

// The ring turns only about the vertical; a view both turned and tilted pins the order of the
// cutter's turns against the rig's (the turn about the vertical applied last) and the sign of tilt.
TEST_F(RingScript, ATurnedAndTiltedCutShowsTheDirectionsOfItsRigRotation)
{
    const std::string photograph = scratch_.file("directions.exr");
    AmbrelTest::writeFixture(photograph, directionPanorama(1024, 512));
    const std::string cutter = scratch_.file("tilted.py");
    AmbrelTest::writeText(cutter, R"(import importlib.util, sys
import ambrel
spec = importlib.util.spec_from_file_location("cut_rig", sys.argv[1])
cut_rig = importlib.util.module_from_spec(spec)
spec.loader.exec_module(cut_rig)
read = ambrel.createNode("Read", "Footage")
read["file"].setValue(sys.argv[2])
camera = {"name": "tilted", "projection": "rectilinear", "yaw": 45, "pitch": 30, "fov": 90, "size": 512}
cut_rig.write(cut_rig.cut_camera(read, camera), sys.argv[3])
)");
    const std::string out = scratch_.file("tilted.exr");
    const RunResult run = AmbrelTest::runAmbrel(
        {"python", cutter, (fs::path(TESSIM_SOURCE_DIR) / "demo" / "cut-rig.py").string(), photograph, out});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Pixels view = AmbrelTest::readFixture(out);
    ASSERT_EQ(view.width, 512);
    CameraDefinition tilted = featurehost::squareCamera();
    tilted.setRotation(30.0, 45.0, 0.0);
    EXPECT_LT(worstAngle(view, tilted), 0.1);
    tilted.setRotation(-30.0, 45.0, 0.0);
    EXPECT_GT(worstAngle(view, tilted), 20.0);
}

TEST_P(MatchRingThroughAmbrel, ExecutePrintsEveryCameraWithBothNeighboursTracked)
{
    const RunResult run = match(writeScript(footage(GetParam())));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto lines = cameraLines(run.err);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kViews)) << run.err;
    for (const auto& [camera, counts] : lines) {
        const int next = (camera + 1) % kViews, previous = (camera + kViews - 1) % kViews;
        ASSERT_EQ(counts.size(), 2u) << run.err;
        EXPECT_GE(counts.at(next), 60) << "camera " << camera;
        EXPECT_GE(counts.at(previous), 60) << "camera " << camera;
        EXPECT_EQ(counts.at(next), lines.at(next).at(camera));
        EXPECT_NE(run.err.find("Frame [1] input [" + std::to_string(camera) + "] features = "), std::string::npos);
    }
    EXPECT_GT(trackCount(run.out), 0) << run.out;
}

TEST_P(MatchRingThroughAmbrel, AnUnconnectedInputLeavesItsCameraOutAndTheRestTracked)
{
    const RunResult run = match(writeScript(footage(GetParam()), {"--unconnected", "3"}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err.find("input [3]"), std::string::npos);
    const auto lines = cameraLines(run.err);
    EXPECT_EQ(lines.count(3), 0u) << run.err;
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kViews - 1)) << run.err;
    for (const auto& [camera, counts] : lines) {
        const int next = (camera + 1) % kViews, previous = (camera + kViews - 1) % kViews;
        for (const int neighbour : {next, previous}) {
            if (neighbour == 3) {
                EXPECT_EQ(counts.at(neighbour), 0) << "camera " << camera;
            } else {
                EXPECT_GE(counts.at(neighbour), 60) << "camera " << camera << " and " << neighbour;
            }
        }
    }
    EXPECT_GT(trackCount(run.out), 0) << run.out;
}

TEST_F(RingScript, AnUnknownMatchTypeFailsWithItsValue)
{
    const std::string photograph = scratch_.file("directions.exr");
    AmbrelTest::writeFixture(photograph, directionPanorama(256, 128));
    const RunResult run = match(writeScript(photograph, {"--match-type", "7"}));
    EXPECT_NE(run.exitCode, 0);
    EXPECT_NE(run.err.find("Unknown match type 7"), std::string::npos) << run.err;
}

TEST_F(RingScript, NoRigInTheInputsFailsAndSaysSo)
{
    const std::string script = scratch_.file("bare.json");
    AmbrelTest::writeText(script, R"({"views": ["main"], "nodes": [
        {"class": "Constant", "name": "Plate"},
        {"class": "TestRigMatch", "name": "Match", "inputs": ["Plate"]}]})");
    const RunResult run = match(script);
    EXPECT_NE(run.exitCode, 0);
    EXPECT_NE(run.err.find("No rig in the metadata of the camera inputs"), std::string::npos) << run.err;
}

TEST_P(MatchRingThroughAmbrel, SolveAfterTheLastFramePrintsTheTrueRingFromARoughStart)
{
    const RunResult run = match(writeScript(footage(GetParam()), {"--start-rig", "--solve", "1"}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("Frame: 1 Error = "), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("# solved rig of frame"), std::string::npos);
    expectTrueRing(printedRig(run.out, "solved rig"), GetParam());
}

TEST_F(RingScript, AnimatedSolvePrintsOneTrueRingPerFrame)
{
    ASSERT_TRUE(fs::exists(footage("city"))) << "no " << footage("city") << "; run scripts/fetch-footage.sh";
    const RunResult run = match(writeScript(footage("city"), {"--start-rig", "--solve", "2"}), "1-2");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out.find("# solved rig\n"), std::string::npos);
    for (const std::string frame : {"1", "2"}) {
        EXPECT_NE(run.err.find("Frame: " + frame + " Error = "), std::string::npos) << run.err;
        expectTrueRing(printedRig(run.out, "solved rig of frame " + frame), "frame " + frame);
    }
}

TEST_F(RingScript, WithoutSolveNothingIsSolved)
{
    const std::string photograph = scratch_.file("directions.exr");
    AmbrelTest::writeFixture(photograph, directionPanorama(256, 128));
    const RunResult run = match(writeScript(photograph));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out.find("# solved rig"), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find("root camera"), std::string::npos) << run.err;
}

TEST_F(RingScript, ASolveWithoutTracksFailsAndPrintsNoRig)
{
    const std::string photograph = scratch_.file("grey.exr");
    Pixels grey;
    grey.width = 256;
    grey.height = 128;
    grey.channels = {"R", "G", "B"};
    grey.values.assign(static_cast<std::size_t>(grey.width) * grey.height * 3, 0.5f);
    AmbrelTest::writeFixture(photograph, grey);
    const RunResult run = match(writeScript(photograph, {"--solve", "1"}));
    EXPECT_NE(run.exitCode, 0);
    EXPECT_NE(run.err.find("The rig solve failed: no track has a valid point"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("# solved rig"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("vr/camera1/rotation"), std::string::npos) << run.out;
}

TEST_F(RingScript, AnUnknownSolveFailsWithItsValueBeforeTracking)
{
    const std::string photograph = scratch_.file("directions.exr");
    AmbrelTest::writeFixture(photograph, directionPanorama(256, 128));
    const RunResult run = match(writeScript(photograph, {"--solve", "3"}));
    EXPECT_NE(run.exitCode, 0);
    EXPECT_NE(run.err.find("Unknown solve 3"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("features = "), std::string::npos) << run.err;
}

TEST_F(RingScript, ARigThatNamesMoreCamerasThanItDescribesFailsWithTheMissingKey)
{
    const std::string photograph = scratch_.file("directions.exr");
    AmbrelTest::writeFixture(photograph, directionPanorama(256, 128));
    const std::string script = writeScript(photograph);
    const std::string text = AmbrelTest::readText(script);
    const std::string count = "vr/rig/numberOfCameras = 8";
    const std::size_t at = text.find(count);
    ASSERT_NE(at, std::string::npos);
    AmbrelTest::writeText(script, text.substr(0, at) + "vr/rig/numberOfCameras = 9" + text.substr(at + count.size()));
    const RunResult run = match(script);
    EXPECT_NE(run.exitCode, 0);
    EXPECT_NE(run.err.find("Missing metadata at key vr/camera9/"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("No rig in the metadata"), std::string::npos) << run.err;
}

TEST_F(RingScript, AMissingPhotographFailsWithTheReadersErrorNotEmptyTracks)
{
    const std::string missing = scratch_.file("missing.exr");
    const RunResult run = match(writeScript(missing));
    EXPECT_NE(run.exitCode, 0);
    EXPECT_NE(run.err.find("Footage: " + missing), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("Tracks:"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Photographs, MatchRingThroughAmbrel, testing::Values("city", "forest"));
