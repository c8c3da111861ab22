// The plug-in file as the host loads it: both names registered with the
// build stamp, and a script rendered by the `ambrel` program.
#include <gtest/gtest.h>

#include <TestSupport/AmbrelRun.h>

#include <ambrel/ImageFile.h>

#include <algorithm>
#include <array>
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
