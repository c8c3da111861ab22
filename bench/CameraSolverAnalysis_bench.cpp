// The camera solver's Match and Solve on the road's rig at one key: the six
// 110-degree rectilinear views of 512 x 512 cut from the courtyard panorama,
// into a solver whose rig comes from its inputs (nodal, known focal length,
// no lens distortion). Yardsticks, measured in the same run on the same rig
// and images: TrackFeatures with SetTrackColours, and SolveRig, called
// directly. The ratios are the operator's own share (clearing, undo steps,
// rig and track copies, solve error).
#include <benchmark/benchmark.h>

#include <CameraSolver/AnalysisManager.h>
#include <CameraSolver/CameraSolverPlugin.h>
#include <CameraSolver/ControlPointsKnob.h>

#include <Norv/Image/Description.h>
#include <Norv/Image/Executable.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/Node.h>

#include <OpenImageIO/imageio.h>
#include <Panorama/ImageProjection.h>
#include <ambrel/BuiltinNodes.h>
#include <ambrel/Graph.h>
#include <ambrel/Script.h>

#include "Qir/QirLibrary.h"
#include "BenchExr.h"
#include "RatioReport.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using Qir::Image::Image;
using benchexr::writeExr;
using namespace Qir::ImageProjection;
namespace NI = Norv::Image;
namespace QR = Quennel::Research;

constexpr int kCam = 512, kCameras = 6;
// Degrees, one row per camera: four views a quarter turn apart and one towards each pole. cut()
// passes the second column first to setRotation, so the columns must not be swapped here alone.
const float kPoses[kCameras][2] = {{0.f, 0.f}, {90.f, 0.f}, {180.f, 0.f}, {270.f, 0.f}, {0.f, 90.f}, {0.f, -90.f}};
// Half the 36 wide sensor over the tangent of half the 110 degree view: 18 / 1.42815 is about
// 12.6037.
const double kFocal = 18.0 / std::tan(55.0 * 3.14159265358979 / 180.0);

// The library prints its progress lines; they are not the benchmark's.
struct QuietStdout {
    // A stream without a buffer goes into the bad state and drops what is written to it. The
    // destructor puts the buffer back on every way out of the scope. Output that bypasses
    // std::cout, such as printf, still appears.
    std::streambuf* saved = std::cout.rdbuf(nullptr);
    ~QuietStdout()
    {
        std::cout.rdbuf(saved);
        std::cout.clear();
    }
};

bool readExr(const std::string& path, Image& out)
{
    auto in = OIIO::ImageInput::open(path);
    if (!in)
        return false;
    const OIIO::ImageSpec& spec = in->spec();
    std::vector<float> pixels(static_cast<std::size_t>(spec.width) * spec.height * spec.nchannels);
    if (!in->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, pixels.data()))
        return false;
    // The result has three channels whatever the file holds, and out stays untouched on the
    // failure paths above.
    out = Image(Qir::Image::Info(0, 0, spec.width, spec.height, 3, Qir::Pixel::eFloat32),
                *QirLibrary::GetCurrentCPUContext());
    // A missing channel repeats the file's last one, so a grey file gives three equal channels;
    // channels past the third are dropped. With width 4 and 4 channels, pixel x=2, y=1 starts at
    // (4+2)*4=24.
    for (int y = 0; y < spec.height; ++y)
        for (int x = 0; x < spec.width; ++x)
            for (int c = 0; c < 3; ++c)
                *static_cast<float*>(out.address(x, y, c)) =
                    pixels[(static_cast<std::size_t>(y) * spec.width + x) * spec.nchannels +
                           std::min(c, spec.nchannels - 1)];
    return true;
}

// Camera i of the rig cut out of the lat-long panorama.
Image cut(const Image& panorama, int i)
{
    CameraParameters latLong, camera;
    latLong.setProjectionType(eLatLong);
    camera.setProjectionType(eRectilinear);
    camera.setFocalLength(static_cast<float>(kFocal));
    camera.setSensorSize(36.f, 36.f);
    camera.setRotation(kPoses[i][1], kPoses[i][0], 0.f);
    Image out(Qir::Image::Info(0, 0, kCam, kCam, 3, Qir::Pixel::eFloat32), *QirLibrary::GetCurrentCPUContext());
    ProjectFromTo p;
    // The panorama is the source and the rig's camera the target. Cameras, sizes and filter are
    // all set before computeMap, and resample comes last with the same sizes.
    p.firstCamera() = latLong;
    p.secondCamera() = camera;
    p.setOutputDevice(QirLibrary::GetCurrentCPUContext().get());
    p.setProcessingDevice(QirLibrary::GetCurrentCPUContext().get());
    const int w = panorama.box().width(), h = panorama.box().height();
    p.setInputSize(w, h);
    p.setOutputSize(kCam, kCam);
    p.setFilterType(eBicubicFilter);
    p.computeMap();
    p.resample(panorama, out, out.box(), {w, h});
    return out;
}

// Built once and shared by the four benchmarks: six Read nodes on temporary EXR files feed one
// solver. Without the panorama the constructor returns early and op stays null. Otherwise it ends
// with a match, so that the solve benchmarks have tracks even when a filter leaves the match
// benchmark out.
struct Fixture {
    Fixture()
    {
        // Static, so that the description outlives this constructor; the graphs below are made
        // after it.
        static const NI::Description description(QR::cameraSolverClassName(), QR::buildCameraSolverPlugin, "bench");
        Ambrel::registerBuiltinNodes();
        {
            // A first operator registers the kernels that the cutting uses.
            Ambrel::Script first;
            first.nodes.push_back({"S_RezavoVezuzo1_0", "First", {}, {}});
            Ambrel::Graph::fromScript(first);
        }
        Image panorama;
        if (!readExr(TESSIM_SOURCE_DIR "/.cache/footage/courtyard.exr", panorama))
            return;
        // The process id keeps runs at the same time out of each other's files.
        dir = std::filesystem::temp_directory_path() / ("camerasolver-analysis-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        Ambrel::Script script;
        std::vector<std::string> inputs;
        for (int i = 0; i < kCameras; ++i) {
            const std::string file = (dir / ("cam" + std::to_string(i + 1) + ".exr")).string();
            writeExr(file, cut(panorama, i));
            // The order of this list is the order of the solver's inputs, so pose 0 is written to
            // cam1.exr, read by node Cam1 and becomes the first input.
            inputs.push_back("Cam" + std::to_string(i + 1));
            script.nodes.push_back({"Read", inputs.back(), {}, {{"file", file}}});
        }
        // Sensor, focal length and lens type repeat what cut() used; change them together, or the
        // solver is told of a rig that the images do not show. std::to_string keeps six decimals,
        // here 12.603736.
        script.nodes.push_back({"S_RezavoVezuzo1_0", "Solver", inputs,
                                {{"setCameras", "true"},
                                 {"rigLensType", "Rectilinear"},
                                 {"rigSensorSize", "{36 36}"},
                                 {"rigFocalLength", std::to_string(kFocal)},
                                 {"layoutType", "{Nodal Layout}"},
                                 {"focalLengthType", "{Known Focal Length}"},
                                 {"lensDistortionType", "{No Lens Distortion}"}}});
        graph = Ambrel::Graph::fromScript(script);
        op = dynamic_cast<QR::CameraSolverPlugin*>(graph->find("Solver")->firstOp());
        op->knob_changed(NI::Knob::showPanel);
        op->validate(true);
        match();
    }
    ~Fixture()
    {
        // The folder name is empty when the footage was missing, and then there is nothing to
        // remove. This body runs before the graph member is destroyed.
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }
    bool ready() const { return op != nullptr; }
    void match()
    {
        // This whole body is what BM_MatchPass times, including the knob change and the muting,
        // and it covers frame 1 only.
        QuietStdout quiet;
        op->knob("executeType")->set_value(0);
        NI::execute(*op->executable(), 1, 1);
    }
    QR::ControlPointsKnob* points() const { return dynamic_cast<QR::ControlPointsKnob*>(op->knob("controlPoints")); }

    std::filesystem::path dir;
    std::unique_ptr<Ambrel::Graph> graph;
    // Points into the graph, which owns the operator; null means that there was no footage.
    QR::CameraSolverPlugin* op = nullptr;
};

Fixture& fixture()
{
    // Made on the first call. Each benchmark makes that call through skipWithoutFootage before its
    // loop, so the set-up and the first match stay out of the timings.
    static Fixture f;
    return f;
}

// True means that the state is already marked as skipped and the caller must return before its
// loop.
bool skipWithoutFootage(benchmark::State& state)
{
    if (fixture().ready())
        return false;
    state.SkipWithError("no courtyard.exr in .cache/footage; run scripts/fetch-footage.sh");
    return true;
}

void BM_MatchPass(benchmark::State& state)
{
    if (skipWithoutFootage(state))
        return;
    for (auto _ : state)
        fixture().match();
    // Read after the loop, so it is the track count that the last pass left for key 1.
    state.counters["tracks"] = static_cast<double>(fixture().points()->getCameraTrack(1).getTracks().size());
}

void BM_YardstickTrackFeatures(benchmark::State& state)
{
    if (skipWithoutFootage(state))
        return;
    QR::CameraSolverPlugin* op = fixture().op;
    // Copied once before the loop, so the copy is not part of the yardstick's time.
    const QR::CameraRigDefinition rig = op->getCameraRigManager().getCameraRig(false);
    for (auto _ : state) {
        QuietStdout quiet;
        // A new track for every pass, so that no pass adds to the tracks of the one before.
        QR::CameraTrack track(1);
        QR::TrackFeatures(op, track, rig, QR::eMatchRectilinear, true, 1);
        QR::SetTrackColours(op, track, rig);
        benchmark::DoNotOptimize(track.getTracks().data());
    }
}

void BM_Solve(benchmark::State& state)
{
    if (skipWithoutFootage(state))
        return;
    NI::Knob* solve = fixture().op->knob("doSolveCameras");
    for (auto _ : state) {
        QuietStdout quiet;
        if (!solve->execute())
            state.SkipWithError("the solve was refused");
    }
    // The error left by the last solve, shown beside the time so that a faster but worse solve is
    // noticed.
    state.counters["error"] = fixture().op->knob("solveRMSError")->get_value();
}

void BM_YardstickSolveRig(benchmark::State& state)
{
    if (skipWithoutFootage(state))
        return;
    QR::CameraSolverPlugin* op = fixture().op;
    const QR::CameraRigDefinition start = op->getCameraRigManager().getDefaultCameraRig(true);
    for (auto _ : state) {
        state.PauseTiming();
        // SolveRig gets pointers to tracks that are not const, so each pass works on fresh copies,
        // made while the clock is stopped, and the operator's own tracks are left alone.
        std::vector<QR::CameraTrack> tracks;
        for (const QR::CameraTrack* t : fixture().points()->getCameraTracks())
            tracks.push_back(*t);
        // Collected only after the copies are complete, because a growing vector moves its
        // elements and would leave earlier pointers dangling.
        std::vector<QR::CameraTrack*> pointers;
        for (QR::CameraTrack& t : tracks)
            pointers.push_back(&t);
        state.ResumeTiming();
        QuietStdout quiet;
        QR::CameraRigDefinition out;
        // The three modes say the same as the layout, focal length and distortion knobs of the
        // Fixture; the ratio means something only while they agree.
        QR::SolveRig(op, out, start, pointers, QR::eSolveNodal, QR::eFocalLengthKnown, QR::eLensDistortionNone, true,
                     true, true, static_cast<double>(start.getRigDiameter()));
        benchmark::DoNotOptimize(out.getNumberCameras());
    }
}

// Iterations and UseRealTime become part of the reported names, as in
// BM_MatchPass/iterations:3/real_time. main names the pairs by these strings, so a changed count
// must be changed there too.
BENCHMARK(BM_MatchPass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_YardstickTrackFeatures)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Solve)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_YardstickSolveRig)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

int main(int argc, char** argv)
{
    return benchratio::runWithRatios(argc, argv,
                                     {{"BM_MatchPass/iterations:3/real_time", "BM_YardstickTrackFeatures/iterations:3/real_time"},
                                      {"BM_Solve/iterations:5/real_time", "BM_YardstickSolveRig/iterations:5/real_time"}});
}
