// The plug-in file as the host application loads it: `ambrel` run as a
// subprocess on small scripts, and the file opened in this process.
#include <Norv/Image/Description.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/Op.h>

#include <gtest/gtest.h>

#include <TestSupport/AmbrelRun.h>
#include <TestSupport/ImageFiles.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;

using AmbrelRun = TessimTest::RunResult;

// Runs the real host program on scripts written to a scratch directory and checks its printed
// metadata, exit code and error text. A test writes a JSON script, metadataOf runs the program for
// one node and frame, and keysOf and numbersOf take the output apart. Because each run is a new
// process, these tests cover loading the plug-in and the full script path, not reuse of operator
// objects. The last test needs no subprocess and opens the plug-in file directly.
class MetaDataTransformAmbrel : public testing::Test {
protected:
    std::string writeScript(const std::string& json)
    {
        // The name is fixed, so a second script written in the same test replaces the first.
        const std::string path = (dir_ / "turn.json").string();
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the program reads it.
        std::ofstream(path) << json;
        return path;
    }

    std::string readFile(const fs::path& path) const { return TessimTest::readText(path.string()); }

    AmbrelRun ambrel(const std::string& arguments) { return TessimTest::runAmbrelLine(arguments, {PLUGIN_DIR}); }

    AmbrelRun metadataOf(const std::string& script, const std::string& node, int frame = 1)
    {
        // The quotes keep a script path with spaces together as one argument.
        return ambrel("metadata '" + script + "' -n " + node + " -F " + std::to_string(frame));
    }

    // A tiny grey PNG per frame.
    std::string writeSequence(int first, int last)
    {
        // The grey level tells frames apart: frame 1 gets 40 and frame 2 gets 80. From frame 7 on,
        // 40 * frame exceeds 255 and wraps in the cast.
        for (int frame = first; frame <= last; ++frame) {
            char name[32];
            std::snprintf(name, sizeof name, "plate.%04d.png", frame);
            TessimTest::writeFlatImage((dir_ / name).string(), 2, 2, {"R", "G", "B"},
                                       static_cast<unsigned char>(40 * frame));
        }
        // Returns the pattern itself, with %04d unexpanded, for the Read node to fill in per
        // frame.
        return (dir_ / "plate.%04d.png").string();
    }

    // Must stay declared before dir_, which is initialised from it; members are initialised in
    // order of declaration.
    TessimTest::ScratchDir scratch_{"metadatatransform"};
    fs::path dir_ = scratch_.path();
};

// "key = text" lines of `ambrel metadata`.
std::map<std::string, std::string> keysOf(const std::string& printed)
{
    std::map<std::string, std::string> keys;
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);) {
        // Splits at the first " = ", so a value may contain the same sequence. Lines without it
        // are skipped, and a repeated key keeps its last value.
        const auto eq = line.find(" = ");
        if (eq != std::string::npos)
            keys[line.substr(0, eq)] = line.substr(eq + 3);
    }
    return keys;
}

std::vector<double> numbersOf(const std::string& text)
{
    std::istringstream in(text);
    std::string word;
    std::vector<double> numbers;
    // Printed values start with their type, as in "double 0 90 0", and that word is dropped. Any
    // other word that is not a number makes std::stod throw, which fails the test.
    while (in >> word)
        if (word != "double")
            numbers.push_back(std::stod(word));
    return numbers;
}

// The doubled backslash puts the two characters \n into the JSON text, where a raw line break is
// not allowed inside a string. The JSON parser turns them into the line breaks between keys.
const char* const kRig = "vr/rig/numberOfCameras = 2\\n"
                         "vr/rig/position = 0.5 -1 2\\n"
                         "vr/rig/rotation = 0 0 0\\n"
                         "vr/camera1/rotation = 0 45 0\\n"
                         "vr/camera1/position = 0.25 0 0\\n"
                         "vr/camera2/rotation = 0 -45 0\\n"
                         "vr/camera2/position = -0.25 0 0";

// The first argument is one or more complete node objects without a trailing comma, and the second
// names the node that "Rig" takes as input. "Downstream" has no metadata of its own, so reading
// there shows what a node after the transform receives.
std::string rigScript(const std::string& upstream, const std::string& upstreamNode)
{
    return R"({"first_frame": 1, "last_frame": 2, "nodes": [)" + upstream +
           R"(, {"class": "ModifyMetaData", "name": "Rig", "inputs": [")" + upstreamNode +
           R"("], "knobs": {"metadata": ")" + kRig +
           R"("}}, {"class": "S_MetaDataTransform1_0", "name": "Turn", "inputs": ["Rig"],
                   "knobs": {"rInput": "{0 0 0}", "rOutput": "{0 90 0}"}},
                  {"class": "ModifyMetaData", "name": "Downstream", "inputs": ["Turn"]}]})";
}

TEST_F(MetaDataTransformAmbrel, MetadataDownstreamShowsTheRigTurnedAboutY)
{
    const std::string script = writeScript(rigScript(R"({"class": "Constant", "name": "Plate"})", "Plate"));
    const AmbrelRun turned = metadataOf(script, "Downstream");
    const AmbrelRun upstream = metadataOf(script, "Rig");
    ASSERT_EQ(turned.exitCode, 0) << turned.err;
    ASSERT_EQ(upstream.exitCode, 0) << upstream.err;

    std::map<std::string, std::string> keys = keysOf(turned.out);
    // Looking up a missing key adds an empty entry, which yields no numbers and stops at the size
    // check below.
    const std::vector<double> rotation = numbersOf(keys["vr/rig/rotation"]);
    ASSERT_EQ(rotation.size(), 3u) << turned.out;
    EXPECT_NEAR(rotation[0], 0, 1e-4);
    EXPECT_NEAR(rotation[1], 90, 1e-4);
    EXPECT_NEAR(rotation[2], 0, 1e-4);

    std::map<std::string, std::string> before = keysOf(upstream.out);
    // The rotation is the one key allowed to differ, so it is taken out of both maps before they
    // are compared whole.
    keys.erase("vr/rig/rotation");
    before.erase("vr/rig/rotation");
    EXPECT_EQ(keys, before);
    EXPECT_EQ(keys["vr/camera1/position"], "double 0.25 0 0");
}

TEST_F(MetaDataTransformAmbrel, ReadsFrameKeyIsSeenChangedDownstream)
{
    const std::string files = writeSequence(1, 2);
    const std::string script = writeScript(
        rigScript(R"({"class": "Read", "name": "Plate", "knobs": {"file": ")" + files + R"(", "first": 1, "last": 2}})",
                  "Plate"));
    for (int frame : {1, 2}) {
        SCOPED_TRACE(frame);
        const AmbrelRun run = metadataOf(script, "Downstream", frame);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        std::map<std::string, std::string> keys = keysOf(run.out);
        EXPECT_EQ(keys["input/frame"], "int " + std::to_string(frame)) << run.out;
        EXPECT_NE(keys["input/filename"].find(frame == 1 ? "plate.0001.png" : "plate.0002.png"), std::string::npos);
        // Component 1 is the y angle; at() throws if the key is missing, where plain indexing
        // would read out of bounds.
        EXPECT_NEAR(numbersOf(keys["vr/rig/rotation"]).at(1), 90, 1e-4);
    }
}

TEST_F(MetaDataTransformAmbrel, InputWithoutRigFailsTheNodeWithTheMissingKey)
{
    const std::string script = writeScript(R"({"nodes": [{"class": "Constant", "name": "Plate"},
        {"class": "S_MetaDataTransform1_0", "name": "Turn", "inputs": ["Plate"]}]})");
    const AmbrelRun run = metadataOf(script, "Turn");
    // Inside a process the fetch carries on and still returns a bundle, but the program reports
    // the recorded error and exits with 1.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("Turn: Missing metadata at key vr/rig/rotation"), std::string::npos) << run.err;
}

TEST_F(MetaDataTransformAmbrel, InfoListsTheOperatorWithItsKnobs)
{
    const AmbrelRun run = ambrel("info S_MetaDataTransform1_0");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("S_MetaDataTransform1_0  [Sep  7 2016 for 9.0v6]"), std::string::npos) << run.out;
    const auto input = run.out.find("rInput");
    const auto output = run.out.find("rOutput");
    // Both positions must be valid before they are compared: npos is the largest value, so a
    // missing rOutput would pass the order check.
    ASSERT_NE(input, std::string::npos);
    ASSERT_NE(output, std::string::npos);
    EXPECT_LT(input, output);
}

TEST(MetaDataTransformPluginFile, RegistersOneClassWithTheBuildStampWhenLoaded)
{
    // RTLD_NOW resolves every symbol at once, so an undefined one fails here with a message and
    // not at a later call. Static objects in the file are constructed during this call, which is
    // how the class gets registered.
    void* handle = dlopen(PLUGIN_DIR "/metadatatransform.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    const Norv::Image::Description* d = Norv::Image::Description::find("S_MetaDataTransform1_0");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->buildStamp(), "Sep  7 2016 for 9.0v6");
    // This test file creates no description of its own, so the single registration comes from the
    // loaded file.
    EXPECT_EQ(Norv::Image::Description::registrationCount("S_MetaDataTransform1_0"), 1);
    EXPECT_EQ(Norv::Image::Description::find("VR_MetaDataTransform1_0"), nullptr);
    {
        Norv::Image::Node node("S_MetaDataTransform1_0", "Turn");
        EXPECT_STREQ(node.firstOp()->Class(), "S_MetaDataTransform1_0");
        EXPECT_STREQ(node.firstOp()->displayName(), "S_MetaDataTransform");
    }
    // Not closed: the registry keeps pointers into the file.
}

} // namespace
