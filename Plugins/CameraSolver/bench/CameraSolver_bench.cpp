// The camera solver on the road's six-camera cube rig (110-degree rectilinear
// views of 512 x 512, imported from a PTGui-style project) through the host
// graph: the main view's stitched preview at 2048 x 1024, and a camera view
// in Default mode (its input with the crop as alpha). Yardsticks, measured
// in the same run: six reprojections of the cameras to the same panorama with
// the projection the spherical transform uses, and a plain copy of one
// camera's input fetched through the host. The last lines print the ratios.
#include <Base/qnAngles.h>
#include <benchmark/benchmark.h>

#include <CameraSolver/CameraSolverPlugin.h>

#include <Norv/Image/Description.h>
#include <Norv/Image/ImagePlane.h>
#include <Norv/Image/Iop.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/Node.h>

#include <OpenImageIO/imageio.h>
#include <Panorama/ImageProjection.h>
#include <PluginBase/qirHostImageBridge.h>
#include <PluginBase/qirImageFromHost.h>
#include <ambrel/BuiltinNodes.h>
#include <ambrel/Graph.h>
#include <ambrel/Script.h>

#include "Qir/QirLibrary.h"
#include "../tests/operator/RoadRig.h"
#include <TestSupport/RatioReport.h>
#include "../../../Panorama/bench/StitchBenchImages.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using Qir::Image::Image;
using roadrig::writeExr;
using namespace Qir::ImageProjection;
namespace NI = Norv::Image;

constexpr int kOutW = 2048, kOutH = 1024, kCam = 512, kCameras = 6;
// Yaw and pitch in degrees: four views round the horizon, then one at each pole. At 110 degrees
// each, adjacent views 90 degrees apart overlap by 20.
const float kPoses[kCameras][2] = {{0.f, 0.f}, {90.f, 0.f}, {180.f, 0.f}, {270.f, 0.f}, {0.f, 90.f}, {0.f, -90.f}};

// The reprojection yardstick's own form of camera i, matching the v110 in the project: half a
// 36-wide sensor over tan(55 degrees) gives 18 / 1.428 = 12.6 for the focal length. setRotation
// takes pitch first, so the pair from kPoses is swapped.
CameraParameters rectilinear(int i)
{
    CameraParameters c;
    c.setProjectionType(eRectilinear);
    c.setFocalLength(18.f / std::tan(55.f * Quennel::Base::kDegToRadF));
    c.setSensorSize(36.f, 36.f);
    c.setRotation(kPoses[i][1], kPoses[i][0], 0.f);
    return c;
}

struct Fixture {
    Fixture()
    {
        dir = std::filesystem::temp_directory_path() / ("camerasolver-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        std::ofstream project(dir / "rig.pts");
        Ambrel::Script script;
        script.views = {"main", "cam1", "cam2", "cam3", "cam4", "cam5", "cam6"};
        std::vector<std::string> inputs;
        for (int i = 0; i < kCameras; ++i) {
            // Kept in memory as well as written to disk, so the yardstick resamples the same
            // images that the Read nodes are given, without file access in its loop.
            cameras.push_back(benchimages::noise(kCam, kCam, 3, 17u * static_cast<unsigned>(i + 1)));
            const std::string file = (dir / ("cam" + std::to_string(i + 1) + ".exr")).string();
            writeExr(file, cameras.back());
            inputs.push_back("Cam" + std::to_string(i + 1));
            script.nodes.push_back({"Read", inputs.back(), {}, {{"file", file}}});
            // The yaw sign is the reverse of the one given to setRotation: the second camera
            // becomes cam2.exr with y-90 p0 r0 v110. The image names have no folder, as the
            // project lies beside them.
            project << "#-imgfile 512 512 cam" << i + 1 << ".exr\no f0 y" << -kPoses[i][0] << " p" << kPoses[i][1]
                    << " r0 v110\n";
        }
        // Flushes the project to disk before the import at the end of this constructor needs it.
        project.close();
        script.nodes.push_back({"S_RezavoVezuzo1_0",
                                "Solver",
                                inputs,
                                {{"importFilename", (dir / "rig.pts").string()}, {"outputFormat", "2048 1024 1"}}});
        static const NI::Description description(Quennel::Research::cameraSolverClassName(),
                                                 Quennel::Research::buildCameraSolverPlugin, "bench");
        Ambrel::registerBuiltinNodes();
        graph = Ambrel::Graph::fromScript(script);
        // importFilename only names the project; executing this knob runs the import. It happens
        // before any op() call, so the rig is in place when a view is validated.
        graph->find("Solver")->knob("importPTGuiTemplate")->execute();
    }
    ~Fixture() { std::filesystem::remove_all(dir); }

    // Gives the solver's op for frame 1 in the named view, already validated, since render() takes
    // its box from info(). The pointer is not the caller's to delete.
    Quennel::Research::CameraSolverPlugin* op(const char* view)
    {
        auto* o = dynamic_cast<Quennel::Research::CameraSolverPlugin*>(
            graph->find("Solver")->op(NI::OutputContext(1, NI::OutputContext::lookup_view(view))));
        o->validate(true);
        return o;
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

// The plane is made anew on every call, so the timings of both render benchmarks include its
// allocation as well as renderPlane.
void render(Quennel::Research::CameraSolverPlugin* op)
{
    NI::ImagePlane plane(op->info().box(), true, NI::ChannelSet(NI::Mask_RGBA));
    op->renderPlane(plane);
    benchmark::DoNotOptimize(plane.readable());
}

void BM_PreviewMainView(benchmark::State& state)
{
    auto* op = fixture().op("main");
    // A failed import would otherwise be timed as if it were the six-camera stitch. After
    // SkipWithError the loop below runs no iterations, so no return is needed.
    if (op->format().width() != kOutW || fixture().graph->find("Solver")->knob("numCameras")->get_value() != kCameras)
        state.SkipWithError("the rig was not imported");
    for (auto _ : state)
        render(op);
}

void BM_DefaultCameraView(benchmark::State& state)
{
    auto* op = fixture().op("cam2");
    for (auto _ : state)
        render(op);
}

void BM_YardstickSixReprojections(benchmark::State& state)
{
    Fixture& f = fixture();
    CameraParameters latLong;
    latLong.setProjectionType(eLatLong);
    Image out(Qir::Image::Info(0, 0, kOutW, kOutH, 3, Qir::Pixel::eFloat32), *QirLibrary::GetCurrentCPUContext());
    for (auto _ : state)
        for (int i = 0; i < kCameras; ++i) {
            // A new projection for each camera and iteration, so computeMap is paid for every time
            // rather than reused. The six results go into the same image with no blending step,
            // and the sizes are set before the map that is built between them.
            ProjectFromTo p;
            p.firstCamera() = rectilinear(i);
            p.secondCamera() = latLong;
            p.setOutputDevice(QirLibrary::GetCurrentCPUContext().get());
            p.setProcessingDevice(QirLibrary::GetCurrentCPUContext().get());
            p.setInputSize(kCam, kCam);
            p.setOutputSize(kOutW, kOutH);
            p.setFilterType(eBicubicFilter);
            p.computeMap();
            p.resample(f.cameras[std::size_t(i)], out, out.box(), {kCam, kCam});
        }
}

// The floor of a pass-through: camera 2's input fetched through the host
// into a plane of the same size, nothing else.
void BM_YardstickInputCopy(benchmark::State& state)
{
    auto* op = fixture().op("cam2");
    auto* in = dynamic_cast<NI::Iop*>(op->input(1));
    for (auto _ : state) {
        // Image and plane are both made inside the loop, so their allocation counts, as the
        // plane's does in render(); only RGB is copied, where render() asks for RGBA.
        Image image;
        Quennel::AmbrelPlugins::fetchInputImage(*op, image, 1, in->info().box(), NI::ChannelSet(NI::Mask_RGB));
        NI::ImagePlane plane(in->info().box(), true, NI::ChannelSet(NI::Mask_RGB));
        Quennel::AmbrelPlugins::copyImageToPlane(plane, image, NI::ChannelSet(NI::Mask_RGB));
        benchmark::DoNotOptimize(plane.readable());
    }
}

BENCHMARK(BM_PreviewMainView)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DefaultCameraView)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_YardstickSixReprojections)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_YardstickInputCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    const std::string six = "BM_YardstickSixReprojections/real_time", copy = "BM_YardstickInputCopy/real_time";
    // Each render is set against each yardstick, four ratios in all. The names need the /real_time
    // that UseRealTime appends.
    return benchratio::runWithRatios(argc, argv,
                                     {{"BM_PreviewMainView/real_time", six},
                                      {"BM_PreviewMainView/real_time", copy},
                                      {"BM_DefaultCameraView/real_time", six},
                                      {"BM_DefaultCameraView/real_time", copy}});
}
