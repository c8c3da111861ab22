// The plug-in file as the host loads it: both names with the build stamp,
// a stereo pair made of two generated files rendered by `ambrel`, and the
// view and mask failures as the command's errors.
#include <unistd.h>
#include <gtest/gtest.h>

#include <TestSupport/AmbrelRun.h>

#include <ambrel/ImageFile.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// `ambrel` on this build's plug-in folder; standard error is part of the text returned.
std::string run(const std::string& arguments, int* status)
{
    return TessimTest::runAmbrelText(arguments, status, {PLUGIN_DIR});
}

float texture(double x, double y)
{
    return static_cast<float>(0.5 + 0.12 * std::sin(0.31 * x + 0.17 * y) + 0.1 * std::sin(0.13 * x - 0.41 * y + 1.0) +
                              0.08 * std::sin(0.53 * x + 0.07 * y + 2.0) + 0.07 * std::sin(0.05 * x + 0.6 * y));
}

// left.exr and right.exr (the texture moved right by `shift` px), 256 x 128 unless told.
struct Fixture {
    // One folder per test: CTest runs the cases at the same time.
    TessimTest::ScratchDir scratch;
    fs::path dir;
    explicit Fixture(const std::string& name, int width = 256, int height = 128, double shift = 5)
        : scratch("dg-ambrel-" + name), dir(scratch.path())
    {
        for (int side = 0; side < 2; ++side) {
            Ambrel::ImageFile file;
            Ambrel::ImageView view;
            view.width = width;
            view.height = height;
            view.channels = {"R", "G", "B", "A"};
            view.pixels.assign(static_cast<std::size_t>(width) * height * 4, 1.f);
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    for (int c = 0; c < 3; ++c)
                        view.row(y)[x * 4 + c] = texture(x - (side ? shift : 0.0), y);
            file.views.push_back(view);
            Ambrel::writeImageFile((dir / (side ? "right.exr" : "left.exr")).string(), file, Ambrel::SampleType::Float);
        }
    }
    ~Fixture() { fs::remove_all(dir); }
    // The script: views, the two files joined, the generator, a Write.
    std::string script(const std::string& views, const std::string& dgKnobs, const std::string& source = "Join") const
    {
        const std::string path = (dir / "stereo.json").string();
        std::ofstream(path) << R"({"views": )" << views << R"(, "nodes": [
          {"class": "Read", "name": "L", "knobs": {"file": ")"
                            << (dir / "left.exr").string() << R"("}},
          {"class": "Read", "name": "R", "knobs": {"file": ")"
                            << (dir / "right.exr").string() << R"("}},
          {"class": "JoinViews", "name": "Join", "inputs": ["L", "R"]},
          {"class": "VR_DisparityGenerator1_0", "name": "DG", "inputs": [")"
                            << source << R"("], "knobs": {)" << dgKnobs << R"(}},
          {"class": "Write", "name": "Out", "inputs": ["DG"],
           "knobs": {"file": ")"
                            << (dir / "out.exr").string() << R"(", "channels": "all"}}]})";
        return path;
    }
};

// Mean distance from `expected` of a channel, `border` pixels in from the edges.
double meanOf(const Ambrel::ImageView& v, const std::string& channel, double expected, int border = 10)
{
    std::size_t c = 0;
    while (c < v.channels.size() && v.channels[c] != channel)
        ++c;
    if (c == v.channels.size())
        return 1e9;
    double sum = 0;
    long n = 0;
    for (int y = border; y < v.height - border; ++y)
        for (int x = border; x < v.width - border; ++x, ++n)
            sum += std::fabs(v.row(y)[x * v.channels.size() + c] - expected);
    return n ? sum / static_cast<double>(n) : 1e9;
}

} // namespace

TEST(DisparityGeneratorAmbrel, RegistersBothNamesWithTheBuildStamp)
{
    int status = -1;
    const std::string out = run("info", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("S_DisparityGenerator1_0  [Sep  7 2016 for 9.0v6]"), std::string::npos) << out;
    EXPECT_NE(out.find("VR_DisparityGenerator1_0 (creates S_DisparityGenerator1_0)"), std::string::npos) << out;
}

TEST(DisparityGeneratorAmbrel, RendersTheDisparityOfAShiftedPairIntoAnExr)
{
    Fixture f("render");
    int status = -1;
    const std::string out = run("render " + f.script(R"(["left", "right"])", "") + " -q", &status);
    ASSERT_EQ(status, 0) << out;
    const Ambrel::ImageFile written = Ambrel::readImageFile((f.dir / "out.exr").string());
    ASSERT_FALSE(written.views.empty());
    for (const Ambrel::ImageView& v : written.views) {
        EXPECT_LE(meanOf(v, "disparityL.x", -5.0), 0.5) << v.name;
        EXPECT_LE(meanOf(v, "disparityR.x", 5.0), 0.5) << v.name;
        EXPECT_LE(meanOf(v, "disparityL.y", 0.0), 0.2) << v.name;
        EXPECT_LE(meanOf(v, "disparityR.y", 0.0), 0.2) << v.name;
    }
}

TEST(DisparityGeneratorAmbrel, ViewAndMaskProblemsFailTheCommand)
{
    Fixture f("failures");
    struct Case {
        const char* views;
        const char* knobs;
        const char* message;
        const char* source;
    };
    const Case cases[] = {
        {R"(["left"])", "", "DG: There are insufficient views to define a stereo pair. Please set up views for stereo.",
         "L"},
        {R"(["left", "right"])", R"("rightView": "3")",
         "DG: The views are undefined for the stereo pair. Please set 'Views to Use'.", "L"},
        {R"(["left", "right"])", R"("maskWith": "Matte Alpha")", "Mask is missing", "Join"},
    };
    for (const Case& c : cases) {
        int status = -1;
        const std::string out = run("render " + f.script(c.views, c.knobs, c.source) + " -q", &status);
        EXPECT_NE(status, 0) << c.message;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.message << " got: " << out;
        EXPECT_FALSE(fs::exists(f.dir / "out.exr")) << c.message;
    }
}

// The view knobs take the script's view names; swapping them swaps the roles
// of the pictures, so the vectors change sign. A name the script lacks is refused.
TEST(DisparityGeneratorAmbrel, ViewKnobsTakeViewNames)
{
    Fixture f("view-names");
    int status = -1;
    std::string out = run(
        "render " + f.script(R"(["left", "right"])", R"("leftView": "right", "rightView": "left")") + " -q", &status);
    ASSERT_EQ(status, 0) << out;
    const Ambrel::ImageFile written = Ambrel::readImageFile((f.dir / "out.exr").string());
    ASSERT_FALSE(written.views.empty());
    EXPECT_LE(meanOf(written.views[0], "disparityL.x", 5.0), 0.5);
    EXPECT_LE(meanOf(written.views[0], "disparityR.x", -5.0), 0.5);

    fs::remove(f.dir / "out.exr");
    out = run("render " + f.script(R"(["left", "right"])", R"("leftView": "centre")") + " -q", &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(out.find("knob 'leftView': bad value \"centre\": no view named 'centre'"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(f.dir / "out.exr"));
}

// Views of different sizes cannot be matched: the command fails naming both
// sizes instead of writing zero vectors.
TEST(DisparityGeneratorAmbrel, ViewsOfDifferentSizesFailTheCommand)
{
    Fixture f("sizes");
    Ambrel::ImageFile small;
    Ambrel::ImageView view;
    view.width = 200;
    view.height = 128;
    view.channels = {"R", "G", "B", "A"};
    view.pixels.assign(200 * 128 * 4, 0.5f);
    small.views.push_back(view);
    Ambrel::writeImageFile((f.dir / "right.exr").string(), small, Ambrel::SampleType::Float);
    int status = -1;
    const std::string out = run("render " + f.script(R"(["left", "right"])", "") + " -q", &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(out.find("DG: The left view of Source is 256 x 128 at 0, 0 but the right view is 200 x 128 at 0, 0: "
                       "they must be the same size"),
              std::string::npos)
        << out;
    EXPECT_FALSE(fs::exists(f.dir / "out.exr"));
}

// Iterations or warps of 2e9 ran for minutes; extreme detail or negative warps
// failed inside a kernel naming no knob. The ends of each range still render.
TEST(DisparityGeneratorAmbrel, KnobsBeyondTheirRangeFailNamingTheKnob)
{
    Fixture f("ranges");
    struct Case {
        const char* knobs;
        const char* message; // null: renders
    };
    const Case cases[] = {
        {R"("maxIterations": 2000000000)", "DG: maxIterations 2000000000 is out of range: it must be from 1 to 200"},
        {R"("maxIterations": 0)", "DG: maxIterations 0 is out of range: it must be from 1 to 200"},
        {R"("warps": 2000000000)", "DG: warps 2000000000 is out of range: it must be from 1 to 20"},
        {R"("warps": -1)", "DG: warps -1 is out of range: it must be from 1 to 20"},
        {R"("vectorDetail": 1e6)", "DG: vectorDetail 1000000 is out of range: it must be from 0.1 to 1"},
        {R"("vectorDetail": 1e-6)", "DG: vectorDetail 1e-06 is out of range: it must be from 0.1 to 1"},
        {R"("vectorDetail": 0.1, "maxIterations": 1, "warps": 1)", nullptr},
        {R"("vectorDetail": 1, "maxIterations": 200, "warps": 20, "strength": 10, "consistency": 0)", nullptr},
    };
    for (const Case& c : cases) {
        fs::remove(f.dir / "out.exr");
        int status = -1;
        const std::string out = run("render " + f.script(R"(["left", "right"])", c.knobs) + " -q", &status);
        if (!c.message) {
            EXPECT_EQ(status, 0) << c.knobs << ": " << out;
            EXPECT_TRUE(fs::exists(f.dir / "out.exr")) << c.knobs;
            continue;
        }
        EXPECT_EQ(status, 1) << c.knobs << ": " << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.knobs << " got: " << out;
        EXPECT_EQ(out.find("Exception while running kernel"), std::string::npos) << out;
        EXPECT_FALSE(fs::exists(f.dir / "out.exr")) << c.knobs;
    }
}

// Views smaller than the estimator's smallest level (30 pixels a side) once
// gave a warning of the estimator's own and zero vectors, exit 0: they are
// estimated at their own size and the shift is found; views too thin for the
// matching window are refused naming their size.
TEST(DisparityGeneratorAmbrel, SmallViewsAreEstimatedAtTheirOwnSizeOrRefusedNamingIt)
{
    const std::string converged = R"("maxIterations": 200, "warps": 20)";
    const std::string latlong = R"("inputProjectionType": "Latlong")";
    struct Case {
        int width, height;
        std::string knobs;
        double tolerance; // of the mean disparity's distance from the shift; 0: refused
    };
    const Case cases[] = {
        // The default iterations leave a pair this small short of the shift, as at 64 x 32.
        {32, 16, "", 0.45},        {32, 16, latlong, 0.45},
        {32, 16, converged, 0.05}, {31, 29, R"("vectorDetail": 0.1, )" + converged, 0.05},
        {64, 12, converged, 0.05}, {12, 40, converged, 0.05},
        {40, 7, converged, 0.05},  {40, 6, "", 0},
        {6, 40, converged, 0},     {1, 1, "", 0},
        {2, 1, latlong, 0},        {1, 40, latlong, 0},
    };
    for (const Case& c : cases) {
        const std::string size = std::to_string(c.width) + " x " + std::to_string(c.height);
        const std::string what = size + " " + c.knobs;
        Fixture f("small", c.width, c.height, 1);
        int status = -1;
        const std::string out = run("render -q " + f.script(R"(["left", "right"])", c.knobs), &status);
        EXPECT_EQ(out.find("Warning"), std::string::npos) << what << ": " << out;
        if (c.tolerance == 0) {
            EXPECT_EQ(status, 1) << what << ": " << out;
            EXPECT_NE(out.find("DG: The views of Source are " + size +
                               " pixels: disparity needs views of at least 7 x 7 pixels"),
                      std::string::npos)
                << what << ": " << out;
            EXPECT_FALSE(fs::exists(f.dir / "out.exr")) << what;
            continue;
        }
        ASSERT_EQ(status, 0) << what << ": " << out;
        const Ambrel::ImageFile written = Ambrel::readImageFile((f.dir / "out.exr").string());
        ASSERT_FALSE(written.views.empty()) << what;
        for (const Ambrel::ImageView& v : written.views) {
            EXPECT_LE(meanOf(v, "disparityL.x", -1.0, 3), c.tolerance) << what << " " << v.name;
            EXPECT_LE(meanOf(v, "disparityR.x", 1.0, 3), c.tolerance) << what << " " << v.name;
            EXPECT_LE(meanOf(v, "disparityL.y", 0.0, 3), c.tolerance) << what << " " << v.name;
            EXPECT_LE(meanOf(v, "disparityR.y", 0.0, 3), c.tolerance) << what << " " << v.name;
        }
    }
}
