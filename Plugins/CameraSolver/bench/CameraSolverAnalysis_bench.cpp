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
#include "../tests/operator/RoadRig.h"
#include <TestSupport/RatioReport.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace NI = Norv::Image;
namespace QR = Quennel::Research;

// The library prints its progress lines; they are not the benchmark's.
struct QuietStdout {
    // With a null buffer the stream drops whatever is written to it. The call returns the old
    // buffer, which has to be kept for the destructor.
    std::streambuf* saved = std::cout.rdbuf(nullptr);
    ~QuietStdout()
    {
        // The buffer goes back before clear(), because clear() on a stream without a buffer sets
        // the bad bit again.
        std::cout.rdbuf(saved);
        std::cout.clear();
    }
};

// One matched rig shared by the four benchmarks. The constructor runs a match itself, so the solve
// benchmarks have tracks even when a filter leaves BM_MatchPass out.
struct Fixture {
    Fixture() : road(TESSIM_SOURCE_DIR "/.cache/footage/courtyard.exr"), op(road.op)
    {
        if (op)
            match();
    }
    bool ready() const { return op != nullptr; }
    void match()
    {
        QuietStdout quiet;
        op->knob("executeType")->set_value(0);
        NI::execute(*op->executable(), 1, 1);
    }
    // Dereferences op, so callers go through skipWithoutFootage() first.
    QR::ControlPointsKnob* points() const { return dynamic_cast<QR::ControlPointsKnob*>(op->knob("controlPoints")); }

    // Declared ahead of op, which is copied from it: members are initialised in this order.
    roadrig::RoadRig road;
    QR::CameraSolverPlugin* op = nullptr;
};

Fixture& fixture()
{
    // Built on the first call, which each benchmark makes through skipWithoutFootage() before its
    // timed loop, so loading and the first match stay out of the measurements.
    static Fixture f;
    return f;
}

// True means the benchmark is already marked as skipped and must return at once, since op is null.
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
    state.counters["tracks"] = static_cast<double>(fixture().points()->getCameraTrack(1).getTracks().size());
}

void BM_YardstickTrackFeatures(benchmark::State& state)
{
    if (skipWithoutFootage(state))
        return;
    QR::CameraSolverPlugin* op = fixture().op;
    // Fetched once outside the loop, so the yardstick's time holds only tracking and colouring.
    const QR::CameraRigDefinition rig = op->getCameraRigManager().getCameraRig(false);
    for (auto _ : state) {
        QuietStdout quiet;
        // A new track for each iteration, so that no pass starts with the features of the one
        // before.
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
        // A refused solve must not pass for a fast one, so it is reported as an error.
        if (!solve->execute())
            state.SkipWithError("the solve was refused");
    }
    state.counters["error"] = fixture().op->knob("solveRMSError")->get_value();
}

void BM_YardstickSolveRig(benchmark::State& state)
{
    if (skipWithoutFootage(state))
        return;
    QR::CameraSolverPlugin* op = fixture().op;
    const QR::CameraRigDefinition start = op->getCameraRigManager().getDefaultCameraRig(true);
    for (auto _ : state) {
        // Copying the tracks is not part of the yardstick, so the clock stands still until the
        // pointers are ready.
        state.PauseTiming();
        std::vector<QR::CameraTrack> tracks;
        // SolveRig takes pointers to non-const tracks. It gets copies, so each iteration starts
        // from the same input and the knob's own tracks are not handed to it.
        for (const QR::CameraTrack* t : fixture().points()->getCameraTracks())
            tracks.push_back(*t);
        // Pointers are taken only once the vector is full; a later push_back could move the tracks
        // and leave earlier pointers dangling.
        std::vector<QR::CameraTrack*> pointers;
        for (QR::CameraTrack& t : tracks)
            pointers.push_back(&t);
        state.ResumeTiming();
        QuietStdout quiet;
        QR::CameraRigDefinition out;
        QR::SolveRig(op, out, start, pointers, QR::eSolveNodal, QR::eFocalLengthKnown, QR::eLensDistortionNone, true,
                     true, true, static_cast<double>(start.getRigDiameter()));
        benchmark::DoNotOptimize(out.getNumberCameras());
    }
}

// The fixed iteration counts and UseRealTime() become part of the reported names, as in
// "BM_MatchPass/iterations:3/real_time". main() looks the results up by those names, so a count
// changed here must be changed there too.
BENCHMARK(BM_MatchPass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_YardstickTrackFeatures)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Solve)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_YardstickSolveRig)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

int main(int argc, char** argv)
{
    // Each pair names the operator's benchmark first and its yardstick second, both with the same
    // iteration count.
    return benchratio::runWithRatios(
        argc, argv,
        {{"BM_MatchPass/iterations:3/real_time", "BM_YardstickTrackFeatures/iterations:3/real_time"},
         {"BM_Solve/iterations:5/real_time", "BM_YardstickSolveRig/iterations:5/real_time"}});
}
