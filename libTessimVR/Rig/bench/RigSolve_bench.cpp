// SolveRig on the feature tracks of the eight city views (ring links, nodal, one focal length,
// from a start with yaws off by up to 3 degrees, pitches by 2 and focal lengths 10 % short)
// beside OpenCV SIFT detectAndCompute on the same eight views: the time ratio, then each
// solved camera's rotation error against the ring the views were cut with.
#include "../../MultiView/tests/HarrisFootage.h"
#include <TestSupport/RatioReport.h>

#include "../tests/FeatureHost.h"
#include "../tests/SyntheticRig.h"
#include "libTessimVR/Rig/qnCameraFeatureMatcher.h"
#include "libTessimVR/Rig/qnCameraRigSolver.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include <cstdio>
#include <iostream>

namespace {

using namespace harrisfootage;
using namespace Quennel::Research;

const std::vector<std::vector<unsigned char>>& views()
{
    // Cut on the first call and kept. The size check that opens each benchmark makes that call, so
    // the cutting stays outside the timed loops.
    static const std::vector<std::vector<unsigned char>> v = cutRing(TESSIM_SOURCE_DIR, "city");
    return v;
}

CameraRigDefinition viewRing()
{
    CameraRigDefinition rig = featurehost::ringRig(kViewCount);
    for (unsigned long i = 0; i < rig.getNumberCameras(); ++i) {
        CameraDefinition c = rig.getCamera(i);
        c.setProjection(eProjectionRectilinear);
        c.setFieldOfViewFromFocalLength();
        rig.setCamera(i, c);
    }
    return rig;
}

// The solver and the tracker print their own lines; they are not the benchmark's.
struct QuietStdout {
    // A null buffer puts cout in a failed state, and text sent to it is dropped. The destructor
    // puts the buffer back and clears that state. Output through printf is not affected.
    std::streambuf* saved = std::cout.rdbuf(nullptr);
    ~QuietStdout()
    {
        std::cout.rdbuf(saved);
        std::cout.clear();
    }
};

const CameraTrack& tracks()
{
    // Tracked once. BM_SolveRig makes the first call while its timer is paused, so the matching
    // does not count towards the solve.
    static CameraTrack t = [] {
        featurehost::CameraHost host;
        featurehost::addGreyViews(host, views(), kViewSize);
        CameraTrack out(0);
        QuietStdout quiet;
        TrackFeatures(&host, out, viewRing(), eMatchPixels, false, 0);
        return out;
    }();
    return t;
}

// The latest solve's result, kept for main to report. It has no cameras if BM_SolveRig was skipped
// or filtered out, and main then leaves the report out.
CameraRigDefinition solved;

void BM_SolveRig(benchmark::State& state)
{
    if (views().size() != static_cast<std::size_t>(kViewCount)) {
        state.SkipWithError("no city.exr in .cache/footage; run scripts/fetch-footage.sh");
        return;
    }
    const CameraRigDefinition start = syntheticrig::perturbed(viewRing());
    for (auto _ : state) {
        state.PauseTiming();
        // The solver takes a non-const pointer, so each iteration hands it a fresh copy, made
        // while the timer is paused.
        CameraTrack frame = tracks();
        state.ResumeTiming();
        QuietStdout quiet;
        SolveRig(nullptr, solved, start, {&frame}, eSolveNodal, eFocalLengthSingle, eLensDistortionNone, true, true,
                 false, 0.2);
    }
}
// The iteration count and real time become part of the benchmark's name, and main looks up that
// exact name for the ratio; change both together.
BENCHMARK(BM_SolveRig)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SiftDetectAndCompute(benchmark::State& state)
{
    if (views().size() != static_cast<std::size_t>(kViewCount)) {
        state.SkipWithError("no city.exr in .cache/footage; run scripts/fetch-footage.sh");
        return;
    }
    for (auto _ : state) {
        cv::Ptr<cv::SIFT> sift = cv::SIFT::create();
        for (int v = 0; v < kViewCount; ++v) {
            // The Mat wraps the view's bytes without copying them, so rows must be kViewSize bytes
            // with no padding. The constructor takes a plain void pointer, hence the const_cast;
            // SIFT only reads the image.
            cv::Mat image(kViewSize, kViewSize, CV_8UC1, const_cast<unsigned char*>(views()[v].data()));
            std::vector<cv::KeyPoint> keypoints;
            cv::Mat descriptors;
            sift->detectAndCompute(image, cv::noArray(), keypoints, descriptors);
            benchmark::DoNotOptimize(descriptors.data);
        }
    }
}
BENCHMARK(BM_SiftDetectAndCompute)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    const int rc = benchratio::runWithRatios(
        argc, argv, {{"BM_SolveRig/iterations:3/real_time", "BM_SiftDetectAndCompute/iterations:3/real_time"}});
    if (solved.getNumberCameras() == static_cast<unsigned long>(kViewCount)) {
        std::printf("%zu tracks; rotation error per camera after alignment (degrees):\n", tracks().getTracks().size());
        const std::vector<double> errors = syntheticrig::rotationErrors(viewRing(), solved);
        for (std::size_t i = 0; i < errors.size(); ++i)
            std::printf("  camera %zu: %.4f\n", i, errors[i]);
        // The solve used a single focal length for the whole rig, so camera 0 stands for all.
        std::printf("focal length %.4f (true %.4f)\n", solved.getCamera(0).getFocalLength(),
                    viewRing().getCamera(0).getFocalLength());
    }
    return rc;
}
