// The stitcher's six-camera render into a 2048 x 1024 panorama through the
// host graph: warps off, warps on with an empty vector cache, and warps on
// again with the vectors cached. The yardstick is six reprojections of the
// same cameras to the same size with the projection the spherical transform
// uses. The last lines print the ratios.

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <Norv/Image/ImagePlane.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/Node.h>

#include <OpenImageIO/imageio.h>

#include <ambrel/BuiltinNodes.h>
#include <ambrel/Graph.h>
#include <ambrel/Script.h>

#include <Norv/Image/Description.h>

#include <Panorama/ImageProjection.h>
#include <Stitcher/StitcherPlugin.h>

#include "PluginBase/qirImageMemory.h"
#include "PluginBase/qirKernelRegistration.h"
#include "Qir/QirLibrary.h"
#include <TestSupport/RatioReport.h>
#include "Base/qnAngles.h"

namespace {

using Qir::Image::Image;
using namespace Qir::ImageProjection;

constexpr int kOutW = 2048, kOutH = 1024, kCam = 960, kCameras = 6;
constexpr float kSensor = 36.f;
using Quennel::Base::kPiF;
const float kFocal = 18.f / std::tan(55.f * kPiF / 180.f);
const float kPoses[kCameras][2] = {{0.f, 0.f}, {90.f, 0.f}, {180.f, 0.f}, {270.f, 0.f}, {0.f, 90.f}, {0.f, -90.f}};

Qir::Compute::Device* cpu() { return QirLibrary::GetCurrentCPUContext().get(); }

CameraParameters camera(int i)
{
    CameraParameters c;
    c.setProjectionType(eRectilinear);
    c.setFocalLength(kFocal);
    c.setSensorSize(kSensor, kSensor);
    c.setRotation(kPoses[i][1], kPoses[i][0], 0.f);
    return c;
}

Image blank(int w, int h, int channels)
{
    return Image(Qir::Image::Info(0, 0, w, h, channels, Qir::Pixel::eFloat32), *cpu());
}

// A textured lat-long: smooth colour with fine detail, so the vectors have something to match.
Image panorama()
{
    Image pano = blank(kOutW, kOutH, 3);
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < kOutH; ++y) {
            float* row = static_cast<float*>(pano.address(0, y, c));
            const float phi = (y + 0.5f - kOutH / 2.f) * kPiF / kOutH;
            for (int x = 0; x < kOutW; ++x) {
                const float lambda = (x + 0.5f - kOutW / 2.f) * 2.f * kPiF / kOutW;
                const float d[3] = {std::cos(phi) * std::sin(lambda), std::sin(phi), -std::cos(phi) * std::cos(lambda)};
                row[x] = 0.5f + 0.25f * std::sin(5.f * d[c] + 2.f * d[(c + 1) % 3]) +
                         0.2f * std::sin(40.f * d[0] + 28.f * d[1]) * std::cos(32.f * d[2] - 20.f * d[1]);
            }
        }
    return pano;
}

void project(const CameraParameters& from, const CameraParameters& to, const Image& in, Image& out)
{
    ProjectFromTo p;
    p.firstCamera() = from;
    p.secondCamera() = to;
    p.setOutputDevice(cpu());
    p.setProcessingDevice(cpu());
    p.setInputSize(in.box().width(), in.box().height());
    p.setOutputSize(out.box().width(), out.box().height());
    p.setFilterType(eBicubicFilter);
    p.computeMap();
    p.resample(in, out, out.box(), {in.box().width(), in.box().height()});
}

CameraParameters latLong()
{
    CameraParameters c;
    c.setProjectionType(eLatLong);
    return c;
}

void writeExr(const std::string& path, const Image& image)
{
    const int w = image.box().width(), h = image.box().height();
    std::vector<float> pixels(static_cast<std::size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) // files are top-down, host rows bottom-up
                pixels[(static_cast<std::size_t>(h - 1 - y) * w + x) * 3 + c] =
                    *static_cast<const float*>(image.address(x, y, c));
    auto out = OIIO::ImageOutput::create(path);
    const OIIO::ImageSpec imageSpec(w, h, 3, OIIO::TypeDesc::FLOAT);
    if (out && out->open(path, imageSpec))
        out->write_image(OIIO::TypeDesc::FLOAT, pixels.data());
}

std::string rig()
{
    std::string text = "vr/rig/numberOfCameras = 6\nvr/rig/diameter = 0.3\nvr/rig/position = 0 0 0\n"
                       "vr/rig/rotation = 0 0 0\n";
    for (int i = 0; i < kCameras; ++i) {
        const std::string key = "vr/camera" + std::to_string(i + 1) + "/";
        std::string links;
        for (int j = 0; j < kCameras; ++j)
            if (j != i)
                links += (links.empty() ? "" : ",") + std::to_string(j + 1);
        text += key + "name = \"cam\"\n" + key + "outputView = 0\n" + key + "projection = 0\n" + key +
                "width = " + std::to_string(kCam) + "\n" + key + "height = " + std::to_string(kCam) + "\n" + key +
                "focal = double " + std::to_string(kFocal) + "\n" + key + "hfov = double 110\n" + key +
                "sensor = 36 36\n" + key + "shift = 0 0\n" + key + "K = 0 0 0\n" + key + "position = 0 0 0\n" + key +
                "rotation = " + std::to_string(kPoses[i][1]) + " " + std::to_string(kPoses[i][0]) + " 0\n" + key +
                "links = \"" + links + "\"\n";
    }
    return text;
}

struct Fixture {
    Fixture()
    {
        Quennel::Research::registerPrecompiledKernels();
        Quennel::Research::registerPanoramaPrecompiledKernels();
        Qir::ImageMemory::MemoryManager::addDevice(cpu());
        // Per process: two benchmark runs at once must not share their files.
        dir = std::filesystem::temp_directory_path() / ("stitcher-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        const Image pano = panorama();
        Ambrel::Script script;
        script.views = {"main", "cam1", "cam2", "cam3", "cam4", "cam5", "cam6"};
        std::vector<std::string> joined{"Main"};
        script.nodes.push_back({"Read", "Main", {}, {{"file", (dir / "pano.exr").string()}}});
        writeExr((dir / "pano.exr").string(), pano);
        for (int i = 0; i < kCameras; ++i) {
            cameras.push_back(blank(kCam, kCam, 3));
            project(latLong(), camera(i), pano, cameras.back());
            const std::string file = (dir / ("cam" + std::to_string(i + 1) + ".exr")).string();
            writeExr(file, cameras.back());
            const std::string name = "Cam" + std::to_string(i + 1);
            script.nodes.push_back({"Read", name, {}, {{"file", file}}});
            joined.push_back(name);
        }
        script.nodes.push_back({"JoinViews", "Join", joined, {{"views", "main cam1 cam2 cam3 cam4 cam5 cam6"}}});
        script.nodes.push_back({"ModifyMetaData", "Rig", {"Join"}, {{"metadata", rig()}}});
        script.nodes.push_back({"S_Stitcher1_0", "Off", {"Rig"}, {{"enableWarps", "false"}}});
        script.nodes.push_back({"S_Stitcher1_0", "On", {"Rig"}, {{"stitchKeys", "{curve 1 1}"}}});
        static const Norv::Image::Description description(Quennel::Research::stitcherClassName(),
                                                          Quennel::Research::buildStitcherPlugin, "bench");
        Ambrel::registerBuiltinNodes();
        graph = Ambrel::Graph::fromScript(script);
    }
    ~Fixture() { std::filesystem::remove_all(dir); }

    Quennel::Research::StitcherPlugin* op(const char* node)
    {
        auto* p =
            dynamic_cast<Quennel::Research::StitcherPlugin*>(graph->find(node)->op(Norv::Image::OutputContext(1, 1)));
        p->doPreValidate();
        p->validate(true);
        return p;
    }

    std::filesystem::path dir;
    std::vector<Image> cameras;
    std::unique_ptr<Ambrel::Graph> graph;
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

void render(Quennel::Research::StitcherPlugin* op)
{
    Norv::Image::ImagePlane plane(Norv::Image::Box(0, 0, kOutW, kOutH), false, Norv::Image::Mask_RGBA);
    op->renderPlane(plane);
    if (op->hasError())
        std::fprintf(stderr, "%s\n", op->errorMessage().c_str());
    benchmark::DoNotOptimize(plane.at(0, 0, 0));
}

void BM_StitchWarpsOff(benchmark::State& state)
{
    auto* op = fixture().op("Off");
    for (auto _ : state)
        render(op);
}

void BM_StitchWarpsOnFirstRender(benchmark::State& state)
{
    auto* op = fixture().op("On");
    for (auto _ : state) {
        op->vectorCache().clear();
        render(op);
    }
}

void BM_StitchWarpsOnVectorsCached(benchmark::State& state)
{
    auto* op = fixture().op("On");
    render(op);
    for (auto _ : state)
        render(op);
}

void BM_YardstickSixReprojections(benchmark::State& state)
{
    Fixture& f = fixture();
    Image out = blank(kOutW, kOutH, 3);
    for (auto _ : state)
        for (int i = 0; i < kCameras; ++i)
            project(camera(i), latLong(), f.cameras[std::size_t(i)], out);
}

BENCHMARK(BM_StitchWarpsOff)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StitchWarpsOnFirstRender)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_StitchWarpsOnVectorsCached)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_YardstickSixReprojections)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    const std::string yardstick = "BM_YardstickSixReprojections/real_time";
    return benchratio::runWithRatios(argc, argv,
                                     {{"BM_StitchWarpsOff/real_time", yardstick},
                                      {"BM_StitchWarpsOnFirstRender/iterations:2/real_time", yardstick},
                                      {"BM_StitchWarpsOnVectorsCached/real_time", yardstick}});
}
