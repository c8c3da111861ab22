// The plug-in file as the host loads it: both names registered with the
// build stamp, and a script rendered by the `ambrel` program.
#include <gtest/gtest.h>

#include <ambrel/ImageFile.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

std::string run(const std::string& arguments, int* status)
{
    const std::string command = std::string("AMBREL_PLUGIN_PATH=") + ST_PLUGIN_DIR + " " + AMBREL_EXE + " " +
                                arguments + " 2>&1";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    std::array<char, 4096> buffer;
    while (std::fgets(buffer.data(), buffer.size(), pipe))
        out += buffer.data();
    *status = pclose(pipe);
    return out;
}

} // namespace

TEST(PluginFile, RegistersBothNamesWithTheBuildStamp)
{
    int status = -1;
    const std::string out = run("info", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("S_SphericalTransform1_0  [Sep  7 2016 for 9.0v6]"), std::string::npos) << out;
    EXPECT_NE(out.find("VR_SphericalTransform1_0 (creates S_SphericalTransform1_0)"), std::string::npos) << out;
}

TEST(PluginFile, AmbrelRendersALatLongFileToACubeMapFile)
{
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "st-plugin-file";
    std::filesystem::create_directories(dir);
    Ambrel::ImageFile file;
    Ambrel::ImageView view;
    view.width = 96;
    view.height = 48;
    view.channels = {"R", "G", "B"};
    view.pixels.assign(96 * 48 * 3, 0.f);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 96; ++x)
            view.row(y)[x * 3] = x < 48 ? 0.f : 1.f; // the +X half red
    file.views.push_back(view);
    Ambrel::writeImageFile((dir / "in.exr").string(), file, Ambrel::SampleType::Float);
    const std::string script = (dir / "cube.json").string();
    std::ofstream(script) << R"({"nodes": [
      {"class": "Read", "name": "In", "knobs": {"file": ")" << (dir / "in.exr").string() << R"("}},
      {"class": "VR_SphericalTransform1_0", "name": "ST", "inputs": ["In"],
       "knobs": {"projTypeOutput": "Cubemap", "cubemapPackingOutput": "6x1"}},
      {"class": "Write", "name": "Out", "inputs": ["ST"], "knobs": {"file": ")" << (dir / "out.exr").string() << R"("}}]})";
    int status = -1;
    const std::string out = run("render " + script + " -q", &status);
    ASSERT_EQ(status, 0) << out;
    const Ambrel::ImageFile written = Ambrel::readImageFile((dir / "out.exr").string());
    const Ambrel::ImageView& v = written.views.at(0);
    EXPECT_EQ(v.width, 96);
    EXPECT_EQ(v.height, 16);
    EXPECT_NEAR(v.row(8)[8 * v.channels.size()], 1.f, 1e-4f);  // +X: red
    EXPECT_NEAR(v.row(8)[24 * v.channels.size()], 0.f, 1e-4f); // -X: not
    std::filesystem::remove_all(dir);
}
