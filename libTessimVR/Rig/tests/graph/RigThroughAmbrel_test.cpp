// The rig travels between two nodes of a script run by the `ambrel`
// executable, whose operators come from a plug-in file that links
// libTessimVR1_0.
#include "RigTestOps.h"

#include <gtest/gtest.h>

#include <TestSupport/AmbrelRun.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {
namespace fs = std::filesystem;

using AmbrelRun = TessimTest::RunResult;

// Each test writes a script as JSON into its own scratch directory, has a separate `ambrel`
// process run it, and judges the run by its exit code and captured output alone.
class RigThroughAmbrel : public testing::Test {
protected:
    std::string writeScript(const std::string& json)
    {
        const std::string path = (dir_ / "rig.json").string();
        std::ofstream(path) << json;
        return path;
    }

    // Asking for one node's metadata makes the host pull it through everything upstream. The
    // plug-in directory goes along because the script names TestRigWriter and TestRigReader, which
    // the plug-in registers.
    AmbrelRun metadataOf(const std::string& script, const std::string& node)
    {
        return TessimTest::runAmbrel({"metadata", script, "-n", node}, {RIG_TEST_PLUGIN_DIR});
    }

    // Must stay declared ahead of dir_: members are initialised in declaration order and dir_
    // takes its path from this one.
    TessimTest::ScratchDir scratch_{"tessimvr-rig"};
    fs::path dir_ = scratch_.path();
};

// The rig's own print() supplies the expected text, so the test holds no copy of its format. It
// writes to standard error, hence the capture.
std::string printed(const Quennel::Research::CameraRigDefinition& rig)
{
    testing::internal::CaptureStderr();
    rig.print();
    return testing::internal::GetCapturedStderr();
}
} // namespace

TEST_F(RigThroughAmbrel, PluginDownstreamReadsTheRigThePluginUpstreamWrote)
{
    const std::string script = writeScript(R"({
      "views": ["main"],
      "nodes": [
        {"class": "Constant", "name": "Plate"},
        {"class": "TestRigWriter", "name": "Solver", "inputs": ["Plate"]},
        {"class": "TestRigReader", "name": "Stitch", "inputs": ["Solver"]}
      ]})");
    const AmbrelRun run = metadataOf(script, "Stitch");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Printed in this process, then compared with the start of the child's standard error: any
    // output ahead of the rig fails the test.
    const std::string expected = printed(RigTestOps::sampleRig());
    // The reader's print of the rig is a diagnostic: on standard error.
    EXPECT_EQ(run.err.substr(0, expected.size()), expected);
    EXPECT_NE(run.out.find("vr/camera4/links"), std::string::npos);
    EXPECT_NE(run.out.find("vr/rig/numberOfCameras"), std::string::npos);
}

TEST_F(RigThroughAmbrel, RigWithMissingCameraKeysFailsWithTheKeyNamed)
{
    // The metadata promises one camera but gives only its name, so reading the rest of camera 1
    // has to fail.
    const std::string script = writeScript(R"({
      "views": ["main"],
      "nodes": [
        {"class": "ModifyMetaData", "name": "Partial",
         "knobs": {"metadata": "vr/rig/numberOfCameras = 1\nvr/camera1/name = \"side\""}},
        {"class": "TestRigReader", "name": "Stitch", "inputs": ["Partial"]}
      ]})");
    const AmbrelRun run = metadataOf(script, "Stitch");
    EXPECT_NE(run.exitCode, 0);
    // The text stops after the slash, so it doesn't matter which of the absent keys is looked up
    // first.
    EXPECT_NE(run.err.find("Missing metadata at key vr/camera1/"), std::string::npos) << run.err;
}
