// An exception of each family thrown in a render reaches `ambrel render`'s standard
// error with the thrower's own text (a test plug-in throws them), and fails the run.
#include <gtest/gtest.h>

#include <TestSupport/AmbrelRun.h>

#include <string>

namespace {

using namespace TessimTest;

struct Case {
    const char* family;
    std::string text;     // what the thrower says
    std::string reported; // what the user reads after "Throw: "
};

TEST(RenderErrors, EachFamilyReachesTheTerminalWithItsOwnText)
{
    const Case cases[] = {
        {"core", "core: 100% of the disk %s", "core: 100% of the disk %s"},
        {"library", "focal", "'focal' is a bad value."}, // the family's own template
        {"standard", "standard: out of range", "standard: out of range"},
        {"other", "ignored", "Exception while running kernel on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family);
        ScratchDir dir("pluginbase-render-errors");
        writeText(dir.file("s.json"), R"({"nodes": [
    {"class": "Constant", "name": "C", "knobs": {"format": "{4 2 1}"}},
    {"class": "PluginBaseTestRenderError", "name": "Throw", "inputs": ["C"], "knobs": {"family": ")" +
                                          std::string(c.family) + R"(", "text": ")" + c.text + R"("}},
    {"class": "Write", "name": "W", "inputs": ["Throw"], "knobs": {"file": ")" +
                                          dir.file("out.exr") + R"("}}]})");
        const RunResult r = runAmbrel({"render", dir.file("s.json"), "-q"}, AmbrelSetup(PLUGINBASE_TEST_PLUGIN_DIR));
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find("Throw: " + c.reported), std::string::npos) << r.err;
        EXPECT_EQ(dir.list(), std::vector<std::string>{"s.json"}) << "a failed render writes no file";
    }
}

} // namespace
