// The plug-in file as the host loads it: both names registered with the
// build stamp, and a script rendered by the `ambrel` program.
#include <gtest/gtest.h>

#include <TestSupport/AmbrelRun.h>

#include <ambrel/ImageFile.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// `ambrel` on this build's plug-in folder; standard error is part of the text returned.
std::string run(const std::string& arguments, int* status)
{
    return TessimTest::runAmbrelText(arguments, status, {ST_PLUGIN_DIR});
}

// Peak resident bytes of one `ambrel` run, or 0 when it failed.
long peakResidentBytes(const std::vector<std::string>& arguments)
{
    const TessimTest::FreedBlocksReturned returned;
    const char* program = TessimTest::ambrelExecutable();
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        setenv("AMBREL_PLUGIN_PATH", ST_PLUGIN_DIR, 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(program, argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 0;
    return usage.ru_maxrss * 1024L;
}

// A float RGB EXR of values that differ from pixel to pixel.
void writeVariedPicture(const std::string& path, int width, int height, const std::string& compression = "")
{
    Ambrel::ImageFile file;
    Ambrel::ImageView view;
    view.width = width;
    view.height = height;
    view.channels = {"R", "G", "B"};
    view.pixels.resize(std::size_t(width) * height * 3);
    for (std::size_t i = 0; i < view.pixels.size(); ++i)
        view.pixels[i] = float((i * 2654435761u) % 1000) / 1000.f;
    file.views.push_back(std::move(view));
    Ambrel::writeImageFile(path, file, Ambrel::SampleType::Float, compression);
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
    const TessimTest::ScratchDir scratch("st-plugin-file");
    const std::filesystem::path dir = scratch.path();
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
      {"class": "Read", "name": "In", "knobs": {"file": ")"
                          << (dir / "in.exr").string() << R"("}},
      {"class": "VR_SphericalTransform1_0", "name": "ST", "inputs": ["In"],
       "knobs": {"projTypeOutput": "Cubemap", "cubemapPackingOutput": "6x1"}},
      {"class": "Write", "name": "Out", "inputs": ["ST"], "knobs": {"file": ")"
                          << (dir / "out.exr").string() << R"("}}]})";
    int status = -1;
    const std::string out = run("render " + script + " -q", &status);
    ASSERT_EQ(status, 0) << out;
    const Ambrel::ImageFile written = Ambrel::readImageFile((dir / "out.exr").string());
    const Ambrel::ImageView& v = written.views.at(0);
    EXPECT_EQ(v.width, 96);
    EXPECT_EQ(v.height, 16);
    EXPECT_NEAR(v.row(8)[8 * v.channels.size()], 1.f, 1e-4f);  // +X: red
    EXPECT_NEAR(v.row(8)[24 * v.channels.size()], 0.f, 1e-4f); // -X: not
}

// Faces and panoramas of RGBA and of RGBA with depth, as files through `ambrel
// render`: depth comes through beside the colour, which stays as from RGBA alone.
TEST(PluginFile, AmbrelConvertsEveryChannelOfFiveChannelFiles)
{
    const TessimTest::ScratchDir scratch("st-plugin-wide");
    const std::filesystem::path dir = scratch.path();
    const auto writeInput = [&](const std::string& name, int width, int height, int channels) {
        Ambrel::ImageFile file;
        Ambrel::ImageView view;
        view.width = width;
        view.height = height;
        view.channels = {"R", "G", "B", "A", "Z"};
        view.channels.resize(channels);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                for (int c = 0; c < channels; ++c) // depth: twice the red
                    view.pixels.push_back(c == 3 ? 1.f : float((x * 7 + y * 3) % 11) / 10.f * (c == 4 ? 2.f : c + 1.f));
        file.views.push_back(std::move(view));
        Ambrel::writeImageFile((dir / name).string(), file, Ambrel::SampleType::Float);
        return (dir / name).string();
    };
    const auto render = [&](bool sixFaces, int channels) {
        const std::string tag = std::to_string(channels) + (sixFaces ? "faces" : "pano");
        std::ostringstream nodes;
        for (int i = 0; i < (sixFaces ? 6 : 1); ++i)
            nodes << R"({"class": "Read", "name": "In)" << i << R"(", "knobs": {"file": ")"
                  << writeInput(tag + std::to_string(i) + ".exr", sixFaces ? 16 : 64, sixFaces ? 16 : 32, channels)
                  << R"("}},)";
        const std::string transform =
            sixFaces ? R"("inputs": ["In0", "In1", "In2", "In3", "In4", "In5"], "knobs": {"projTypeInput": "Cubemap",
                          "packingTypeInput": "Faces", "formatMode": "To Width", "width": "64"}})"
                     : R"("inputs": ["In0"], "knobs": {"projTypeOutput": "Cubemap", "cubemapPackingOutput": "6x1"}})";
        const std::string out = (dir / (tag + "-out.exr")).string();
        const std::string script = (dir / (tag + ".json")).string();
        std::ofstream(script) << R"({"nodes": [)" << nodes.str()
                              << R"({"class": "S_SphericalTransform1_0", "name": "ST", )" << transform << R"(,
          {"class": "Write", "name": "Out", "inputs": ["ST"], "knobs": {"file": ")"
                              << out << R"(", "channels": "all", "datatype": "32 bit float"}}]})";
        int status = -1;
        const std::string text = run("render " + script + " -q", &status);
        EXPECT_EQ(status, 0) << text;
        return Ambrel::readImageFile(out).views.at(0);
    };
    for (bool sixFaces : {false, true}) {
        SCOPED_TRACE(sixFaces ? "six faces" : "panorama");
        const Ambrel::ImageView rgba = render(sixFaces, 4), wide = render(sixFaces, 5);
        ASSERT_EQ(rgba.channels.size(), 4u);
        ASSERT_EQ(wide.channels.size(), 5u);
        ASSERT_EQ(wide.width, rgba.width);
        ASSERT_EQ(wide.height, rgba.height);
        // The colour in the same order in both files, depth after it.
        EXPECT_EQ(wide.channels.back(), "Z");
        double colour = 0, depth = 0;
        int mismatches = 0;
        for (int y = 0; y < wide.height; ++y)
            for (int x = 0; x < wide.width; ++x) {
                for (int c = 0; c < 4; ++c)
                    mismatches += std::fabs(wide.row(y)[x * 5 + c] - rgba.row(y)[x * 4 + c]) > 1e-5f;
                const int red = int(std::find(wide.channels.begin(), wide.channels.end(), "R") - wide.channels.begin());
                mismatches += std::fabs(wide.row(y)[x * 5 + 4] - 2.f * wide.row(y)[x * 5 + red]) > 1e-4f;
                colour += rgba.row(y)[x * 4 + 3];
                depth += wide.row(y)[x * 5 + 4];
            }
        EXPECT_EQ(mismatches, 0);
        EXPECT_GT(colour, 0.);
        EXPECT_GT(depth, 0.);
    }
}

TEST(PluginFile, ASequenceOfFramesNeedsNoMoreMemoryThanOneFrame)
{
    // Each frame frees what it took (a decoded file, the transform's working images,
    // the written picture); if the process kept the pages, every frame would add some.
    const TessimTest::ScratchDir scratch("st-plugin-frames");
    const std::filesystem::path dir = scratch.path();
    constexpr int kWidth = 2048, kHeight = 1024;
    writeVariedPicture((dir / "in.exr").string(), kWidth, kHeight);
    long peak[2] = {0, 0};
    for (int run = 0; run < 2; ++run) {
        const int last = run == 0 ? 1 : 6;
        const std::string script = (dir / ("frames" + std::to_string(last) + ".json")).string();
        std::ofstream(script) << R"({"first_frame": 1, "last_frame": )" << last << R"(, "nodes": [
          {"class": "Read", "name": "In", "knobs": {"file": ")"
                              << (dir / "in.exr").string() << R"("}},
          {"class": "S_SphericalTransform1_0", "name": "ST", "inputs": ["In"],
           "knobs": {"projTypeOutput": "Rectilinear", "formatMode": "1", "width": "960"}},
          {"class": "Write", "name": "Out", "inputs": ["ST"], "knobs": {"file": ")"
                              << (dir / "out.####.exr").string() << R"("}}]})";
        peak[run] = peakResidentBytes({"render", script, "-q"});
        ASSERT_GT(peak[run], 0) << "render of " << last << " frames failed";
    }
    // Less than one more source picture (24 MiB), whatever the number of frames.
    EXPECT_LT(peak[1], peak[0] + long(sizeof(float)) * kWidth * kHeight * 3)
        << "one frame " << (peak[0] >> 20) << " MiB, six frames " << (peak[1] >> 20) << " MiB";
}

TEST(PluginFile, AReadWholePictureGoesIntoTheTransformsPlaneWithoutASecondCopy)
{
    // The transform takes its source whole in one plane: the file is decoded into that
    // plane, so the picture is held once, not also as a decoded file beside it. The
    // increase over a tiny picture of the same job measures it.
    const TessimTest::ScratchDir scratch("st-plugin-one-copy");
    const std::filesystem::path dir = scratch.path();
    // Narrow and tall: the rows decoded at once and the image library's buffers of a
    // few rows per thread stay a small part of the picture, whatever the machine.
    constexpr int kWidth = 128, kHeight = 32768;
    const long picture = long(sizeof(float)) * kWidth * kHeight * 3;
    long peak[2] = {0, 0};
    for (int run = 0; run < 2; ++run) {
        const std::string in = (dir / ("in" + std::to_string(run) + ".exr")).string();
        writeVariedPicture(in, run == 0 ? 16 : kWidth, run == 0 ? 256 : kHeight, "none");
        const std::string script = (dir / ("job" + std::to_string(run) + ".json")).string();
        std::ofstream(script) << R"({"nodes": [
          {"class": "Read", "name": "In", "knobs": {"file": ")"
                              << in << R"("}},
          {"class": "S_SphericalTransform1_0", "name": "ST", "inputs": ["In"],
           "knobs": {"projTypeOutput": "Rectilinear", "formatMode": "1", "width": "64"}},
          {"class": "Write", "name": "Out", "inputs": ["ST"], "knobs": {"file": ")"
                              << (dir / "out.exr").string() << R"("}}]})";
        peak[run] = peakResidentBytes({"render", script, "-q"});
        ASSERT_GT(peak[run], 0) << "render " << run << " failed";
    }
    // One picture and the rows in flight (the decoder's few line buffers of 128 pixels;
    // measured 0.99 pictures); a decoded copy beside the plane makes it two. Under the address sanitizer its shadow
    // (an eighth of every byte touched) and redzones come on top: the earlier bound there.
#if defined(__SANITIZE_ADDRESS__)
    const long bound = picture * 8 / 5;
#else
    const long bound = picture * 11 / 10;
#endif
    EXPECT_LT(peak[1] - peak[0], bound) << "tiny " << (peak[0] >> 20) << " MiB, " << (picture >> 20) << " MiB picture "
                                        << (peak[1] >> 20) << " MiB";
}

// Every operator, with as many inputs as it takes in its largest setting,
// saves a script that loads and saves again to the same text.
TEST(PluginFile, EveryOperatorWithItsLargestInputSetSavesAndLoadsAgain)
{
    const TessimTest::ScratchDir scratch("st-plugin-reload");
    const std::filesystem::path dir = scratch.path();
    int status = -1;
    const std::string info = run("info", &status);
    ASSERT_EQ(status, 0) << info;
    std::string classes;
    std::istringstream lines(info);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != ' ' && line.find("(creates") == std::string::npos)
            classes += "'" + line.substr(0, line.find(' ')) + "', ";
    ASSERT_NE(classes.find("'S_SphericalTransform1_0'"), std::string::npos) << classes;
    const std::string first = (dir / "first.json").string(), second = (dir / "second.json").string(),
                      third = (dir / "third.json").string();
    std::ofstream(dir / "make.py") << "import ambrel\n"
                                      "for cls in ["
                                   << classes
                                   << "]:\n"
                                      "    node = ambrel.createNode(cls)\n"
                                      "    if cls == 'S_SphericalTransform1_0':\n"
                                      "        node['projTypeInput'].setValue('Cubemap')\n"
                                      "        node['packingTypeInput'].setValue('Faces')\n"
                                      "    for i in range(64):\n"
                                      "        try:\n"
                                      "            node.setInput(i, ambrel.createNode('Constant'))\n"
                                      "        except IndexError:\n"
                                      "            break\n"
                                      "ambrel.save('"
                                   << first << "')\n";
    const std::string made = run("python " + (dir / "make.py").string(), &status);
    ASSERT_EQ(status, 0) << made;
    const std::string loaded = run("save " + first + " -o " + second, &status);
    ASSERT_EQ(status, 0) << loaded;
    run("save " + second + " -o " + third, &status);
    const auto text = [](const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(text(second), text(third));
    // The six faces survive the round trip.
    const std::string saved = text(second);
    const auto st = saved.find("\"class\": \"S_SphericalTransform1_0\"");
    ASSERT_NE(st, std::string::npos);
    const auto inputs = saved.find("\"inputs\"", st);
    ASSERT_NE(inputs, std::string::npos);
    const std::string list = saved.substr(inputs, saved.find(']', inputs) - inputs);
    EXPECT_EQ(std::count(list.begin(), list.end(), ','), 5) << list;
}

// One render thread and many give the same file, byte for byte.
TEST(PluginFile, OneAndThirtyTwoRenderThreadsWriteTheSameFile)
{
    const TessimTest::ScratchDir scratch("st-plugin-threads");
    const std::filesystem::path dir = scratch.path();
    Ambrel::ImageFile file;
    Ambrel::ImageView view;
    view.width = 128;
    view.height = 64;
    view.channels = {"R", "G", "B"};
    for (int i = 0; i < 128 * 64 * 3; ++i)
        view.pixels.push_back(float((i * 7919) % 1000) / 1000.f);
    file.views.push_back(view);
    Ambrel::writeImageFile((dir / "in.exr").string(), file, Ambrel::SampleType::Float);
    for (const char* projection : {"Rectilinear", "Cubemap", "Fisheye"}) {
        SCOPED_TRACE(projection);
        const std::string script = (dir / "s.json").string();
        std::ofstream(script) << R"({"nodes": [
          {"class": "Read", "name": "In", "knobs": {"file": ")"
                              << (dir / "in.exr").string() << R"("}},
          {"class": "S_SphericalTransform1_0", "name": "ST", "inputs": ["In"],
           "knobs": {"projTypeOutput": ")"
                              << projection << R"(", "panTiltRollOutput": "{10 20 30}",
                     "resampleType": "Lanczos"}},
          {"class": "Write", "name": "Out", "inputs": ["ST"], "knobs": {"file": ")"
                              << (dir / "out.exr").string() << R"("}}]})";
        int status = -1;
        std::string out = run("render " + script + " -q -j 1 -o " + (dir / "one.exr").string() + " -n Out", &status);
        ASSERT_EQ(status, 0) << out;
        out = run("render " + script + " -q -j 32 -o " + (dir / "many.exr").string() + " -n Out", &status);
        ASSERT_EQ(status, 0) << out;
        // The pixels, not the bytes: the file header holds the time it was written.
        const Ambrel::ImageFile one = Ambrel::readImageFile((dir / "one.exr").string());
        const Ambrel::ImageFile many = Ambrel::readImageFile((dir / "many.exr").string());
        ASSERT_EQ(one.views.size(), 1u);
        ASSERT_EQ(many.views.size(), 1u);
        EXPECT_GT(one.views[0].pixels.size(), 1000u);
        EXPECT_EQ(one.views[0].channels, many.views[0].channels);
        EXPECT_TRUE(one.views[0].pixels == many.views[0].pixels) << "the pixels differ";
    }
}
