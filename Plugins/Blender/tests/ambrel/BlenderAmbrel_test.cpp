// The plug-in file as the host loads it: lat-long views with alpha sectors
// joined into one Source, blended by `ambrel render`, and the failures as
// the command's errors.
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
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 256, kHeight = 128, kViews = 4;

// `ambrel` on this build's plug-in folder; standard error is part of the text returned.
std::string run(const std::string& arguments, int* status)
{
    return TessimTest::runAmbrelText(arguments, status, {PLUGIN_DIR});
}

// The panorama every view is cut from: broad shading with some detail,
// different per channel.
float original(int x, int y, int c)
{
    return static_cast<float>(0.45 + 0.2 * std::sin(0.03 * x + 0.07 * y + c) + 0.03 * std::cos(0.09 * x - 0.05 * y));
}

// Weight of sector k (centred on 90 k + 45 degrees) at column x: hard
// edges, or linear ramps over `overlap` degrees centred on each edge; the
// four weights sum to 1 everywhere.
float sectorWeight(int k, int x, double overlap)
{
    const double lon = (x + 0.5) * 360.0 / kWidth;
    double d = std::fabs(std::fmod(lon - (90.0 * k + 45.0) + 540.0, 360.0) - 180.0); // distance to the centre
    if (overlap <= 0)
        return d < 45.0 ? 1.f : (d == 45.0 ? 0.5f : 0.f);
    return static_cast<float>(std::clamp((45.0 + overlap / 2 - d) / overlap, 0.0, 1.0));
}

struct Fixture {
    TessimTest::ScratchDir scratch;
    fs::path dir;
    explicit Fixture(const std::string& name) : scratch("blender-ambrel-" + name), dir(scratch.path()) {}

    // cam<k+1>.exr: the original times gain[k] with sector k's alpha.
    void writeViews(double overlap, const std::array<float, kViews>& gain, int oddWidth = 0) const
    {
        for (int k = 0; k < kViews; ++k) {
            Ambrel::ImageFile file;
            Ambrel::ImageView view;
            view.width = (k == 2 && oddWidth) ? oddWidth : kWidth;
            view.height = kHeight;
            view.channels = {"R", "G", "B", "A"};
            view.pixels.assign(std::size_t(view.width) * kHeight * 4, 0.f);
            for (int y = 0; y < kHeight; ++y)
                for (int x = 0; x < view.width; ++x) {
                    float* p = view.row(y) + x * 4;
                    for (int c = 0; c < 3; ++c)
                        p[c] = original(x, y, c) * gain[k];
                    p[3] = sectorWeight(k, x, overlap);
                }
            file.views.push_back(view);
            Ambrel::writeImageFile(camFile(k), file, Ambrel::SampleType::Float);
        }
    }
    std::string camFile(int k) const { return (dir / ("cam" + std::to_string(k + 1) + ".exr")).string(); }
    std::string out() const { return (dir / "out.exr").string(); }

    // Reads of the four views joined as cam1..cam4, optional rig metadata,
    // the blender and a Write of the views named.
    std::string script(const std::string& blenderKnobs, const std::string& writeViews, const std::string& metadata,
                       const std::string& scriptViews = R"(["main", "cam1", "cam2", "cam3", "cam4"])",
                       const std::string& joinViews = "cam1 cam2 cam3 cam4") const
    {
        const std::string path = (dir / "blend.json").string();
        std::ofstream s(path);
        s << R"({"views": )" << scriptViews << R"(, "nodes": [)";
        for (int k = 0; k < kViews; ++k)
            s << R"({"class": "Read", "name": "C)" << k + 1 << R"(", "knobs": {"file": ")" << camFile(k) << R"("}},)";
        s << R"({"class": "JoinViews", "name": "Join", "inputs": ["C1", "C2", "C3", "C4"],
                 "knobs": {"views": ")"
          << joinViews << R"("}},
               {"class": "ModifyMetaData", "name": "Rig", "inputs": ["Join"], "knobs": {"metadata": ")"
          << metadata << R"("}},
               {"class": "S_Blender1_0", "name": "Blend", "inputs": ["Rig"], "knobs": {)"
          << blenderKnobs << R"(}},
               {"class": "Write", "name": "Out", "inputs": ["Blend"],
                "knobs": {"file": ")"
          << out() << R"(", "views": ")" << writeViews << R"("}}]})";
        return path;
    }
};

const char kFourCameras[] = "vr/rig/numberOfCameras = 4";

// By value: the callers pass the file read just now, a temporary that a reference would outlive.
Ambrel::ImageView onlyView(Ambrel::ImageFile file) { return std::move(file.views.front()); }

double psnrAgainstOriginal(const Ambrel::ImageView& v)
{
    double se = 0;
    long n = 0;
    for (int y = 0; y < v.height; ++y)
        for (int x = 0; x < v.width; ++x)
            for (int c = 0; c < 3; ++c) {
                const double d = v.row(y)[x * v.channels.size() + c] - original(x, y, c);
                se += d * d;
                ++n;
            }
    return se == 0 ? 200.0 : 10.0 * std::log10(1.0 / (se / n));
}

// Mean jump of result / original luminance across the seams of view 1
// (columns at 90 and 180 degrees).
double seamStep(const Ambrel::ImageView& v)
{
    const auto ratio = [&v](int x, int y) {
        const float* p = v.row(y) + x * v.channels.size();
        const double lum = 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
        const double ref = 0.2126 * original(x, y, 0) + 0.7152 * original(x, y, 1) + 0.0722 * original(x, y, 2);
        return lum / ref;
    };
    double sum = 0;
    int n = 0;
    for (int seam : {kWidth / 4, kWidth / 2})
        for (int y = 0; y < v.height; ++y) {
            sum += std::fabs(ratio(seam, y) - ratio(seam - 1, y));
            ++n;
        }
    return sum / n;
}

TEST(BlenderAmbrel, BothNamesAreTheSameOperator)
{
    int status = -1;
    const std::string first = run("info S_Blender1_0", &status);
    EXPECT_EQ(status, 0) << first;
    EXPECT_NE(first.find("rigViews"), std::string::npos) << first;
    EXPECT_NE(first.find("blendType"), std::string::npos) << first;
    const std::string alias = run("info VR_Blender1_0", &status);
    EXPECT_EQ(status, 0) << alias;
    EXPECT_NE(alias.find("creates S_Blender1_0"), std::string::npos) << alias;
}

TEST(BlenderAmbrel, FeatheredAlphaBlendGivesBackTheOriginal)
{
    Fixture f("feather");
    f.writeViews(20.0, {1.f, 1.f, 1.f, 1.f});
    int status = -1;
    const std::string out = run("render -q " + f.script(R"("blendType": "Alpha")", "main", kFourCameras), &status);
    ASSERT_EQ(status, 0) << out;
    const Ambrel::ImageView& v = onlyView(Ambrel::readImageFile(f.out()));
    ASSERT_EQ(v.width, kWidth);
    ASSERT_EQ(v.height, kHeight);
    EXPECT_GE(psnrAgainstOriginal(v), 50.0);
}

TEST(BlenderAmbrel, MultiBandHidesAnExposureStepThatAlphaShows)
{
    Fixture f("seam");
    f.writeViews(0.0, {1.f, 1.1f, 1.f, 1.f});
    int status = -1;
    double steps[2] = {0, 0};
    const char* types[2] = {"Alpha", "Multi-Band"};
    for (int t = 0; t < 2; ++t) {
        const std::string out = run(
            "render -q " + f.script(std::string(R"("blendType": ")") + types[t] + "\"", "main", kFourCameras), &status);
        ASSERT_EQ(status, 0) << types[t] << ": " << out;
        steps[t] = seamStep(onlyView(Ambrel::readImageFile(f.out())));
    }
    EXPECT_NEAR(steps[0], 0.1, 0.01);
    EXPECT_LE(steps[1] * 3, steps[0]) << "alpha " << steps[0] << ", multi-band " << steps[1];
}

// Views that all hold the whole panorama, told apart only by their masks:
// Multi-Band gives the panorama back whether the masks are hard or
// feathered, as Alpha does; a colour made up beyond a view's mask would
// meet the picture at the mask's edge and show in the coarse levels.
TEST(BlenderAmbrel, MultiBandOfViewsThatAgreeGivesBackTheOriginal)
{
    for (double overlap : {0.0, 20.0}) {
        Fixture f(overlap > 0 ? "agree-feather" : "agree-hard");
        f.writeViews(overlap, {1.f, 1.f, 1.f, 1.f});
        int status = -1;
        const std::string out =
            run("render -q " + f.script(R"("blendType": "Multi-Band")", "main", kFourCameras), &status);
        ASSERT_EQ(status, 0) << out;
        EXPECT_GE(psnrAgainstOriginal(onlyView(Ambrel::readImageFile(f.out()))), 50.0) << "overlap " << overlap;
    }
}

TEST(BlenderAmbrel, ARigViewIsTheSourceViewUnchanged)
{
    Fixture f("rigview");
    f.writeViews(20.0, {1.f, 1.1f, 0.9f, 1.f});
    int status = -1;
    const std::string out = run("render -q " + f.script(R"("blendType": "Multi-Band")", "cam2", ""), &status);
    ASSERT_EQ(status, 0) << out;
    const Ambrel::ImageView& got = onlyView(Ambrel::readImageFile(f.out()));
    const Ambrel::ImageView& want = onlyView(Ambrel::readImageFile(f.camFile(1)));
    ASSERT_EQ(got.width, want.width);
    ASSERT_EQ(got.channels, want.channels);
    EXPECT_EQ(got.pixels, want.pixels);
}

TEST(BlenderAmbrel, FailuresAreTheNodesErrorAndWriteNothing)
{
    struct Case {
        const char* name;
        std::string views;
        std::string joinViews;
        std::string knobs;
        int oddWidth;
        const char* message;
    };
    const Case cases[] = {
        // Only views that are no rig cameras: nothing to blend.
        {"norig", R"(["main", "left", "right", "centre"])", "main left right centre", "", 0, "No rig views to blend"},
        {"format", R"(["main", "cam1", "cam2", "cam3", "cam4"])", "cam1 cam2 cam3 cam4", "", 96,
         "View 'cam3' differs in format from the others"},
    };
    for (const Case& c : cases) {
        Fixture f(c.name);
        f.writeViews(20.0, {1.f, 1.f, 1.f, 1.f}, c.oddWidth);
        int status = -1;
        const std::string out = run("render -q " + f.script(c.knobs, "main", "", c.views, c.joinViews), &status);
        EXPECT_NE(status, 0) << c.name << ": " << out;
        EXPECT_NE(out.find(std::string("Blend: ") + c.message), std::string::npos) << c.name << ": " << out;
        EXPECT_FALSE(fs::exists(f.out())) << c.name;
    }
}

TEST(BlenderAmbrel, ARigViewTheScriptLacksIsSkipped)
{
    Fixture f("lacking");
    f.writeViews(20.0, {1.f, 1.f, 1.f, 1.f});
    int status = -1;
    // cam5 is no view of the script; the other four still blend.
    const std::string out =
        run("render -q " + f.script(R"("manualOverride": "true", "rigViews": "cam1 cam2 cam3 cam4 cam5")", "main", ""),
            &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_GE(psnrAgainstOriginal(onlyView(Ambrel::readImageFile(f.out()))), 50.0);
}

} // namespace
