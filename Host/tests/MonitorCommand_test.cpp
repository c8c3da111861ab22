// `ambrel monitor` end to end, on an X server of the test's own and OpenHMD's placeholder
// headsets.
#include "TestSupport.h"

#include <TestSupport/XServer.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace AmbrelTest;

namespace {

// One X server serves the whole suite, while each test gets a scratch folder of its own with a
// fresh picture and script in it. The tests run the program as a child process, which finds the
// server through the exported environment.
class MonitorCommand : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server = new XServer;
        // A server that did not start exports nothing; SetUp then fails each test with the
        // server's own error text.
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
        // A fatal failure in SetUp keeps the test body from running, so no command is started
        // without a server.
        ASSERT_TRUE(server->ok()) << server->error();
        writeFixture(scratch.file("pano.exr"), patternPixels(256, 128, {"R", "G", "B"}));
        // The script has one node that renders and one whose file does not exist; a test chooses
        // between them with -n.
        writeText(scratch.file("pano.json"),
                  "{\"nodes\": [{\"class\": \"Read\", \"name\": \"Pano\", \"knobs\": {\"file\": \"" +
                      scratch.file("pano.exr") +
                      "\"}},\n"
                      "{\"class\": \"Read\", \"name\": \"Missing\", \"knobs\": {\"file\": \"" +
                      scratch.file("missing.exr") + "\"}}]}");
    }
    // The options are pasted into one command line, so a value with a space in it has to bring its
    // own quotes.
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
    // Six repaints have five gaps between them, which is why the statistics below speak of 5
    // intervals.
    const RunResult r = monitor("-n Pano --datum 0 --mode stereo --frames 6 --screenshot " + shot);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Starting Timer\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("repaints: 6 shown; interval mean "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("over 5 intervals (timer 13 ms)\n"), std::string::npos) << r.out;
    // OpenHMD's placeholder holds still.
    EXPECT_NE(r.out.find("head pose (OpenHMD rotation quaternion x y z w): first repaint 0.0000 0.0000 0.0000 "
                         "1.0000, last repaint 0.0000 0.0000 0.0000 1.0000\n"),
              std::string::npos)
        << r.out;
    // Reading the file back as a picture shows that it is a real image and not just a name in the
    // folder.
    const Pixels png = readFixture(shot);
    EXPECT_GT(png.width, 0);
    EXPECT_GT(png.height, 0);
}

TEST_F(MonitorCommand, OneRepaintIsCountedAsShown)
{
    // With one repaint there is no second time to subtract from, so the mean has to give way to
    // words instead of a division by zero.
    const RunResult r = monitor("-n Pano --datum 0 --frames 1");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("repaints: 1 shown; no interval to time (timer 13 ms)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("head pose (OpenHMD rotation quaternion x y z w): first repaint "), std::string::npos)
        << r.out;
}

// Listing asks OpenHMD only: with a display and without one alike.
TEST_F(MonitorCommand, ListsTheHeadsetsWithTheirModes)
{
    // The value is copied into a string because the pointer from getenv need not stay valid once
    // the variable is unset.
    const std::string display = std::getenv("DISPLAY");
    for (bool withDisplay : {true, false}) {
        if (!withDisplay)
            ::unsetenv("DISPLAY");
        // The child takes its environment when it starts. The variable is put back straight after
        // the run, before the ASSERT that may leave the test early, so later tests still find the
        // server.
        const RunResult r = runAmbrelLine("monitor --list");
        ::setenv("DISPLAY", display.c_str(), 1);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find(" (OpenHMD)  (--datum "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("  mode \"Native HD (mono)\" (mono)\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("  pixel format \"8 bit\"\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Dummy"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Controller"), std::string::npos) << r.out;
    }
}

// What --list leaves out cannot be opened either: OpenHMD's controllers (its placeholder
// driver lists two) fail naming the device and its class, before any window.
TEST_F(MonitorCommand, DevicesThatAreNoHeadsetsAreNotOpened)
{
    const RunResult list = runAmbrelLine("monitor --list");
    ASSERT_EQ(list.exitCode, 0) << list.err;
    std::vector<std::vector<std::string>> runs;
    std::vector<int> datums;
    for (int datum = 0; datum < 8; ++datum) {
        // The closing bracket belongs to the search text: without it, number 1 would also be found
        // in an entry for 10. Listed devices are headsets and are skipped, which leaves
        // controllers and numbers that do not open.
        if (list.out.find("(--datum " + std::to_string(datum) + ")") != std::string::npos)
            continue;
        // Kept beside runs, index for index, because the skipped numbers make the position in runs
        // differ from the device number.
        datums.push_back(datum);
        runs.push_back(
            {"monitor", scratch.file("pano.json"), "-n", "Pano", "--datum", std::to_string(datum), "--frames", "1"});
    }
    const std::vector<RunResult> results = runAmbrelAll(runs);
    int controllers = 0;
    for (size_t i = 0; i < results.size(); ++i) {
        const RunResult& r = results[i];
        const std::string datum = std::to_string(datums[i]);
        EXPECT_EQ(r.exitCode, 1) << datum << ": " << r.err;
        EXPECT_EQ(r.out.find("Starting Timer"), std::string::npos) << datum << ": no window";
        // The number and the opening quote of the name are searched together, so the message has
        // to be about this very device.
        const size_t named = r.err.find("OpenHMD device " + datum + " \"");
        if (named != std::string::npos &&
            r.err.find("\" is a controller, not a head-mounted display\n") != std::string::npos)
            ++controllers;
        // Refused or not opened, the two lines of a device that did not open.
        EXPECT_NE(r.err.find("Unable to initialize OpenHMD device\n"), std::string::npos) << datum << ": " << r.err;
        EXPECT_NE(r.err.find("cannot open head-mounted display " + datum + " (error 2)"), std::string::npos) << r.err;
    }
    // Numbers without any device also pass the checks in the loop; this makes sure that at least
    // one refusal was for being a controller.
    EXPECT_GE(controllers, 1) << "OpenHMD's placeholder controllers";
}

// The screenshot's place is checked before the script is even rendered.
TEST_F(MonitorCommand, AScreenshotThatCannotBeWrittenIsRefusedFirst)
{
    // A plain file stands where the second case needs a folder, and a folder carries a .png name
    // for the last case.
    writeText(scratch.file("file.txt"), "x");
    std::filesystem::create_directory(scratch.file("folder.png"));
    struct Case {
        std::string path, message;
    };
    // The scratch folder itself is refused for its name and not for being a folder, so the ending
    // is judged first; folder.png passes that and is then refused as a folder.
    const Case cases[] = {
        {scratch.file("nowhere/shot.png"), "folder " + scratch.file("nowhere") + " does not exist"},
        {scratch.file("file.txt/shot.png"), "folder " + scratch.file("file.txt") + " does not exist"},
        {scratch.path(), "the screenshot is a PNG file: its name ends in .png"},
        {scratch.file("shot.jpg"), "the screenshot is a PNG file: its name ends in .png"},
        {scratch.file("shot"), "the screenshot is a PNG file: its name ends in .png"},
        {scratch.file("folder.png"), "is a folder"},
    };
    for (const Case& c : cases) {
        // Missing cannot be rendered, so a check made after rendering would show the read error
        // instead and break the exact comparison of the error text below.
        const RunResult r = monitor("-n Missing --datum 0 --frames 100000 --screenshot " + c.path);
        EXPECT_EQ(r.exitCode, 1) << c.path;
        EXPECT_EQ(r.err, "ambrel: monitor: --screenshot " + c.path + ": " + c.message + "\n");
        EXPECT_EQ(r.out, "");
    }
}

// SIGINT or SIGTERM ends the repaints after the one under way: the statistics are
// printed, the screenshot saved, and the exit status is 128 + the signal.
TEST_F(MonitorCommand, OneSignalEndsTheRepaintsWithStatisticsAndScreenshot)
{
    struct Case {
        int signal, status;
    };
    // SIGINT is 2 and SIGTERM is 15, hence 128 + 2 = 130 and 128 + 15 = 143.
    for (const Case c : {Case{SIGINT, 130}, Case{SIGTERM, 143}}) {
        // The program's output is collected in a folder of its own, where it can be read while the
        // program still runs.
        ScratchDir capture;
        // The signal number in the name keeps the picture of the first round from passing for that
        // of the second.
        const std::string shot = scratch.file("signal" + std::to_string(c.signal) + ".png");
        const Running run = startAmbrel({"monitor", scratch.file("pano.json"), "-n", "Pano", "--datum", "0", "--frames",
                                         "100000", "--screenshot", shot},
                                        capture.path());
        // Repaints are under way once the device library's timer reported 30 of them.
        bool repainting = false;
        // At most 6000 naps of 5 ms, about 30 seconds of sleep, and it ends early once the line
        // appears.
        for (int i = 0; i < 6000 && !repainting; ++i) {
            repainting = readText(run.outPath).find("RENDERED 30 IN ") != std::string::npos;
            if (!repainting)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(repainting) << readText(run.errPath);
        // Taken before the signal goes out, so the measured time covers its delivery and the whole
        // shutdown.
        const auto sent = std::chrono::steady_clock::now();
        kill(run.pid, c.signal);
        const RunResult r = finishAmbrel(run);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        EXPECT_EQ(r.exitCode, c.status) << r.err;
        EXPECT_LT(seconds, 10.0) << "it ends at all (within about a second on a quiet machine)";
        EXPECT_NE(r.out.find("repaints: "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(" shown; interval mean "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("head pose (OpenHMD rotation quaternion x y z w): "), std::string::npos) << r.out;
        // This message belongs to the orderly end, in which the monitor itself stops its loop; the
        // one refused next would mean a forced end.
        EXPECT_NE(r.err.find("ambrel: monitor: interrupted after "), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("ambrel: interrupted\n"), std::string::npos) << "not ended by the grace period: " << r.err;
        const Pixels png = readFixture(shot);
        EXPECT_GT(png.width, 0) << shot;
    }
}

TEST_F(MonitorCommand, ADatumOutsideOpenHMDsNumbersIsAUsageError)
{
    // Cut to 32 bits, 4294967296 would be 0 and 4294967299 would be 3; cut to 8 bits, 256 would be
    // 0; the fourth is 2 to the power 64. The rest are spellings that the C number functions
    // accept in whole or in part, such as 1e3 read as 1.
    for (const char* datum : {"4294967296", "4294967299", "256", "18446744073709551616", "+1", " 1", "1e3", "0x1"}) {
        const RunResult r = monitor(std::string("-n Pano --frames 1 --datum '") + datum + "'");
        // Status 2 is a usage error, unlike the 1 given when a well-formed number names a device
        // that does not open.
        EXPECT_EQ(r.exitCode, 2) << datum;
        EXPECT_NE(r.err.find(std::string("--datum needs an OpenHMD device number from 0 to 255, not '") + datum + "'"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out.find("Starting Timer"), std::string::npos) << datum;
    }
}

// A frame wider than the OpenGL's largest texture is shown downscaled, with a warning.
TEST_F(MonitorCommand, AFrameTooWideIsShownDownscaled)
{
    // Common OpenGL limits for a texture side are 16384 and 32768, so a width of 40000 goes beyond
    // them, while two rows keep the picture small.
    writeText(scratch.file("wide.json"), R"({"nodes": [
        {"class": "Constant", "name": "Wide", "knobs": {"format": "{40000 2 1}", "color": "{1 1 1 1}"}}]})");
    const RunResult r = runAmbrelLine("monitor " + scratch.file("wide.json") + " -n Wide --datum 0 --frames 2");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("WARNING: a frame of 40000 x 2 is shown downscaled to "), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("repaints: 2 shown"), std::string::npos) << r.out;
}

TEST_F(MonitorCommand, WithoutADisplayItSaysToUseXvfb)
{
    // Saved first, so that the variable can be set again before the checks and the next test finds
    // the server.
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
    // 5 lies within the accepted 0 to 255, so this fails on opening the device, with status 1, and
    // not as a usage error.
    const RunResult r = monitor("-n Pano --datum 5 --frames 2");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Unable to initialize OpenHMD device\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("cannot open head-mounted display 5"), std::string::npos) << r.err;
}

TEST_F(MonitorCommand, ANodeThatFailsOpensNoWindow)
{
    // The screenshot's name and folder are acceptable, so the early check lets it pass and the
    // failure comes from the node.
    const RunResult r = monitor("-n Missing --datum 0 --frames 2 --screenshot " + scratch.file("never.png"));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Missing"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("missing.exr"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Starting Timer"), std::string::npos) << r.out;
    EXPECT_TRUE(readText(scratch.file("never.png")).empty());
}

TEST_F(MonitorCommand, BadOptionsAreUsageErrors)
{
    // In order: an unknown mode, a negative device, zero frames, no node chosen, --list mixed with
    // options for showing, and a node the script does not have.
    for (const char* options : {"-n Pano --mode left", "-n Pano --datum -1", "-n Pano --frames 0", "--datum 0",
                                "-n Pano --list --datum 1", "-n Nobody --datum 0"}) {
        const RunResult r = monitor(options);
        // Just a non-zero status is asked for, so this does not tell usage errors from other
        // failures.
        EXPECT_NE(r.exitCode, 0) << options;
        EXPECT_FALSE(r.err.empty()) << options;
    }
}
