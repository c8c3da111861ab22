// `ambrel monitor` end to end, on an X server of the test's own and OpenHMD's placeholder
// headsets.
#include "TestSupport.h"

#include <TestSupport/XServer.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace AmbrelTest;

namespace {

class MonitorCommand : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server = new XServer;
        if (server->ok())
            server->exportEnvironment();
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(server->ok()) << server->error();
        writeFixture(scratch.file("pano.exr"), patternPixels(256, 128, {"R", "G", "B"}));
        writeText(scratch.file("pano.json"),
                  "{\"nodes\": [{\"class\": \"Read\", \"name\": \"Pano\", \"knobs\": {\"file\": \"" +
                      scratch.file("pano.exr") +
                      "\"}},\n"
                      "{\"class\": \"Read\", \"name\": \"Missing\", \"knobs\": {\"file\": \"" +
                      scratch.file("missing.exr") + "\"}}]}");
    }
    RunResult monitor(const std::string& options)
    {
        return runAmbrelLine("monitor " + scratch.file("pano.json") + " " + options);
    }
    static XServer* server;
    ScratchDir scratch{"ambrel-monitor-test"};
};

XServer* MonitorCommand::server = nullptr;

} // namespace

TEST_F(MonitorCommand, ShowsTheFramesAndSavesTheWindow)
{
    const std::string shot = scratch.file("window.png");
    const RunResult r = monitor("-n Pano --datum 0 --mode stereo --frames 6 --screenshot " + shot);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Starting Timer\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("repaint interval: mean "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("over 5 repaints (timer 13 ms)"), std::string::npos) << r.out;
    const Pixels png = readFixture(shot);
    EXPECT_GT(png.width, 0);
    EXPECT_GT(png.height, 0);
}

TEST_F(MonitorCommand, ListsTheHeadsetsWithTheirModes)
{
    const RunResult r = runAmbrelLine("monitor --list");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find(" (OpenHMD)  (--datum "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  mode \"Native HD (mono)\" (mono)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  pixel format \" 8 bit\"\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Dummy"), std::string::npos) << r.out;
}

TEST_F(MonitorCommand, WithoutADisplayItSaysToUseXvfb)
{
    const std::string display = std::getenv("DISPLAY");
    ::unsetenv("DISPLAY");
    const RunResult r = monitor("-n Pano --datum 0 --frames 2");
    ::setenv("DISPLAY", display.c_str(), 1);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("no display"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("xvfb-run"), std::string::npos) << r.err;
}

TEST_F(MonitorCommand, ADeviceThatDoesNotOpenGivesOpenHMDsLines)
{
    const RunResult r = monitor("-n Pano --datum 5 --frames 2");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Unable to initialize OpenHMD device\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("cannot open head-mounted display 5"), std::string::npos) << r.err;
}

TEST_F(MonitorCommand, ANodeThatFailsOpensNoWindow)
{
    const RunResult r = monitor("-n Missing --datum 0 --frames 2 --screenshot " + scratch.file("never.png"));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Missing"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("missing.exr"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Starting Timer"), std::string::npos) << r.out;
    EXPECT_TRUE(readText(scratch.file("never.png")).empty());
}

TEST_F(MonitorCommand, BadOptionsAreUsageErrors)
{
    for (const char* options : {"-n Pano --mode left", "-n Pano --datum -1", "-n Pano --frames 0", "--datum 0",
                                "-n Pano --list --datum 1", "-n Nobody --datum 0"}) {
        const RunResult r = monitor(options);
        EXPECT_NE(r.exitCode, 0) << options;
        EXPECT_FALSE(r.err.empty()) << options;
    }
}
