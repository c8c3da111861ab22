// The headset's eyes, as `ambrel monitor` shows them on OpenHMD's placeholder headset,
// against this plug-in's rectilinear view of the same panorama at the headset's pose
// (demo/hmd-check.py): both look the panorama up at texel centres.
#include <TestSupport/AmbrelRun.h>
#include <TestSupport/ImageFiles.h>
#include <TestSupport/XServer.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using namespace TessimTest;

namespace {

// A lat-long of 1000 x 500 whose colours vary on several scales, down to a few texels.
Pixels variedPanorama()
{
    Pixels p;
    p.width = 1000;
    p.height = 500;
    p.channels = {"R", "G", "B"};
    const double pi = 3.14159265358979;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            p.values.push_back(float(0.5 + 0.4 * std::sin(2 * pi * 7 * x / p.width) * std::cos(pi * 3 * y / p.height)));
            p.values.push_back(float(0.5 + 0.4 * std::sin(2 * pi * (x + 2 * y) / 37.0)));
            p.values.push_back(float(0.5 + 0.3 * std::cos(2 * pi * x / 9.0) * std::sin(2 * pi * y / 13.0)));
        }
    return p;
}

// The PSNR figures of hmd-check's lines ("... PSNR 52.17 dB").
std::vector<double> psnrs(const std::string& text)
{
    std::vector<double> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find("PSNR ");
        if (at != std::string::npos)
            out.push_back(std::atof(line.c_str() + at + 5));
    }
    return out;
}

} // namespace

TEST(HeadsetEyes, EachEyeMatchesTheRectilinearViewOnTheDemosPanoramaAndOthers)
{
    XServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    server.exportEnvironment();
    ScratchDir scratch("headset-eyes");
    const AmbrelSetup setup(ST_PLUGIN_DIR, TESSIM_SOURCE_DIR);
    const RunResult list = runAmbrel({"monitor", "--list"}, setup);
    if (list.exitCode != 0 && list.err.find("cannot be loaded") != std::string::npos)
        GTEST_SKIP() << "no headset device library in this build: " << list.err;
    ASSERT_EQ(list.exitCode, 0) << list.err;

    writeFixture(scratch.file("varied.exr"), variedPanorama());
    writeText(scratch.file("varied.json"), R"({"nodes": [{"class": "Read", "name": "Panorama", "knobs": {"file": ")" +
                                               scratch.file("varied.exr") + "\"}}]}");
    struct Case {
        std::string script, footage, width; // hmd-check's footage and width ("0": as it is)
    };
    std::vector<Case> cases = {{scratch.file("varied.json"), scratch.file("varied.exr"), "0"}};
    // The demo's panoramas, when the photographs are there.
    const std::string footage = std::string(TESSIM_SOURCE_DIR) + "/.cache/footage/";
    if (std::filesystem::exists(footage + "courtyard.exr") && std::filesystem::exists(footage + "forest.exr")) {
        cases.push_back({"demo/hmd/panorama.json", ".cache/footage/courtyard.exr", "4096"});
        cases.push_back({"demo/hmd/panorama-forest.json", ".cache/footage/forest.exr", "1024"});
    }
    // One window at a time: the screenshot is what the screen shows where the window is.
    std::vector<std::string> check = {"python", "-q", "demo/hmd-check.py", "--min-psnr", "40"};
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string shot = scratch.file("eyes" + std::to_string(i) + ".png");
        const RunResult shown = runAmbrel(
            {"monitor", cases[i].script, "-n", "Panorama", "--mode", "mono", "--frames", "3", "--screenshot", shot},
            setup);
        ASSERT_EQ(shown.exitCode, 0) << cases[i].script << ": " << shown.err;
        check.insert(check.end(), {shot, cases[i].footage, cases[i].width});
    }
    const RunResult r = runAmbrel(check, setup);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::vector<double> figures = psnrs(r.out);
    ASSERT_EQ(figures.size(), 2 * cases.size()) << r.out;
    for (size_t i = 0; i < figures.size(); ++i)
        EXPECT_GE(figures[i], 40.0) << cases[i / 2].script << (i % 2 ? ", right eye" : ", left eye");
    std::cout << r.out;
}
