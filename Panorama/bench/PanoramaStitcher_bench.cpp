// The stitcher at panorama size: six 1920 x 1080 fisheye cameras stitched
// into 4096 x 2048, plain and multi-band, beside the yardstick of the same
// six cameras only projected and warped (ProjectTo and applyMap) into one
// image; and computeVectors at vector detail 0.1 with an estimator that
// returns zeros, beside the plain stitch. Counters give milliseconds per
// output megapixel; the last lines print the ratios.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "Panorama/ImageProjection.h"
#include "Panorama/MapWarp.h"
#include "Panorama/Stitcher.h"
#include "PluginBase/qirImageMemory.h"
#include "PluginBase/qirImageOpsFill.h"
#include "PluginBase/qirKernelRegistration.h"
#include "Qir/QirLibrary.h"
#include <TestSupport/RatioReport.h>
#include "StitchBenchImages.h"

namespace {

using namespace Qir::ImageStitcher;
using namespace Qir::ImageProjection;
using Qir::Image::Image;

constexpr int kCamW = 1920, kCamH = 1080, kOutW = 4096, kOutH = 2048, kCameras = 6;

Qir::Compute::Device* cpu() { return QirLibrary::GetCurrentCPUContext().get(); }

Image makeImage(int w, int h, int channels, std::uint32_t seed) { return benchimages::noise(w, h, channels, seed); }

// Takes yaw before pitch, while setRotation is given pitch before yaw; swapping either order would
// turn the ring of cameras into a different scene.
CameraParameters fisheye(float yaw, float pitch)
{
    CameraParameters c;
    c.setProjectionType(eFisheye);
    c.setFisheyeModel(eEquidistant);
    c.setFocalLength(0.4f);
    c.setSensorSize(1.f, 1080.f / 1920.f);
    c.setRotation(pitch, yaw, 0.f);
    return c;
}

// Entries are {yaw, pitch} in degrees. The order matters to the pair list in Fixture, which treats
// 0 to 3 as the horizontal ring and 4 and 5 as the two vertical views.
const std::array<std::array<float, 2>, kCameras> kPoses{
    {{0.f, 0.f}, {90.f, 0.f}, {180.f, 0.f}, {270.f, 0.f}, {0.f, 90.f}, {0.f, -90.f}}};

class Fetcher : public Qir::ImageFetcher::ImageFetcher {
public:
    std::vector<Image> colour, alpha;
    bool fetchColour(Image& image, int camera, int) override { return give(image, colour[std::size_t(camera)]); }
    bool fetchAlpha(Image& image, int camera, int) override { return give(image, alpha[std::size_t(camera)]); }
    bool fetchColourAndAlpha(Image& c, Image& a, int camera, int, bool& cf, bool& af) override
    {
        cf = give(c, colour[std::size_t(camera)]);
        af = give(a, alpha[std::size_t(camera)]);
        return cf && af;
    }
    // Depends on sub alone: requests with the same sub hash alike whichever cameras they name.
    Norv::Image::Hash hash(const std::set<int>&, int sub) override
    {
        Norv::Image::Hash h;
        h.append(sub);
        return h;
    }

private:
    // Assigns the source to an empty image, but copies pixels into one that already has storage,
    // so a buffer supplied by the caller is filled in place.
    static bool give(Image& image, const Image& source)
    {
        if (image.empty())
            image = source;
        else
            image.copyFrom(source);
        return true;
    }
};

// Ignores its four input images and clears the vectors in the caller's image, so BM_ComputeVectors
// times the stitcher's work around the estimation and not an estimator.
class ZeroEstimator : public PairMotionEstimator {
public:
    void estimateVectorsWithMasks(const ImagePtr&, const ImagePtr&, const ImagePtr&, const ImagePtr&,
                                  const ImagePtr& vectors) override
    {
        Qir::ImageOps::clear(*vectors);
    }
};

// Prepares the same six cameras twice, as descriptions for the stitcher and as projectors for the
// yardstick. output and warped have default initialisers, so they are allocated before the
// constructor body runs.
struct Fixture {
    Fixture()
    {
        Quennel::Research::registerPanoramaPrecompiledKernels();
        Qir::ImageMemory::MemoryManager::addDevice(cpu());
        for (int i = 0; i < kCameras; ++i) {
            fetcher.colour.push_back(makeImage(kCamW, kCamH, 3, 11u * i));
            Image a(Qir::Image::Info(0, 0, kCamW, kCamH, 1, Qir::Pixel::eFloat32), *cpu());
            Qir::ImageOps::fill(a, 1.f);
            fetcher.alpha.push_back(a);
            StitchCamera camera(i, eLatLong);
            camera.setCameraParameters(fisheye(kPoses[std::size_t(i)][0], kPoses[std::size_t(i)][1]));
            camera.setInputSize(kCamW, kCamH);
            cameras.push_back(camera);
            ProjectTo p(eLatLong);
            // Copying the parameters from the description keeps the yardstick's geometry equal to
            // the stitched one.
            p.camera() = camera.cameraParameters();
            p.setOutputDevice(cpu());
            p.setProcessingDevice(cpu());
            p.setInputSize(kCamW, kCamH);
            p.setOutputSize(kOutW, kOutH);
            p.setFilterType(eBicubicFilter);
            projectors.push_back(p);
        }
        // Each ring camera pairs with the next and with both vertical views, 12 pairs in all. For
        // i = 3, (3 + 1) % 4 = 0 closes the ring. Cameras 4 and 5 face opposite ways and form no
        // pair.
        for (int i = 0; i < 4; ++i) {
            pairs.emplace_back(i, (i + 1) % 4, eLatLong);
            pairs.emplace_back(i, 4, eLatLong);
            pairs.emplace_back(i, 5, eLatLong);
        }
    }

    // Returns a stitcher configured for one render setup; blendType 0 is the plain stitch and 1
    // the multi-band one. Camera preparation is left to the caller.
    Stitcher make(int blendType) const
    {
        Stitcher s;
        s.setOutputRegion(Qir::Image::Box(0, 0, kOutW, kOutH));
        s.setVectorDetail(0.1f);
        s.setProcessingDevice(cpu());
        s.setOutputDevice(cpu());
        // make is const but the setter takes a non-const pointer. The stitcher refers to the
        // fixture's own fetcher, which lives until the program ends.
        s.setImageFetcher(const_cast<Fetcher*>(&fetcher));
        s.setResampleType(eBicubicFilter);
        s.setCameras(cameras);
        s.setBlendType(blendType);
        return s;
    }

    Fetcher fetcher;
    std::vector<StitchCamera> cameras;
    std::vector<StitchCameraPair> pairs;
    std::vector<ProjectTo> projectors;
    Image output = makeImage(kOutW, kOutH, 4, 0);
    Image warped = makeImage(kOutW, kOutH, 3, 0);
    CameraSet all{0, 1, 2, 3, 4, 5};
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

void perOutputMegapixel(benchmark::State& state)
{
    // One iteration counts as 4096 * 2048 * 1e-9 = 0.00839 thousand megapixels. Inverting the rate
    // gives seconds per thousand megapixels, which equals milliseconds per megapixel: 100 ms per
    // iteration shows as about 11.9.
    state.counters["ms/Mpix"] = benchmark::Counter(
        double(kOutW) * kOutH * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void stitchWith(benchmark::State& state, int blendType)
{
    Fixture& f = fixture();
    Qir::ImageMemory::MemoryContext context(cpu());
    Stitcher s = f.make(blendType);
    // Preparation happens once, before the loop, so the stitch benchmarks time stitch alone and
    // reuse the prepared cameras in every iteration.
    s.prepareCameras(f.all);
    for (auto _ : state) {
        // A nested context per iteration ends with each render, while the outer one spans the
        // whole benchmark, including the stitcher's preparation.
        Qir::ImageMemory::MemoryContext perRender(cpu());
        benchmark::DoNotOptimize(s.stitch(f.all, f.output));
    }
    perOutputMegapixel(state);
}

void BM_StitchPlain(benchmark::State& state) { stitchWith(state, 0); }
void BM_StitchMultiBand(benchmark::State& state) { stitchWith(state, 1); }

// The yardstick: each camera's projection map computed and its colour
// warped into one output, nothing blended.
void BM_YardstickProjectAndWarp(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state)
        for (int i = 0; i < kCameras; ++i) {
            ProjectTo& p = f.projectors[std::size_t(i)];
            // The map must be computed before applyMap reads it through p.map(). Both steps are
            // timed for every camera.
            p.computeMap();
            // Every camera writes to the same image over its full box, so the yardstick needs no
            // blending and no second output.
            applyMap(f.fetcher.colour[std::size_t(i)], *p.map(), f.warped, f.warped.box(), kCamW, kCamH,
                     eBicubicFilter);
        }
    perOutputMegapixel(state);
}

void BM_ComputeVectors(benchmark::State& state)
{
    Fixture& f = fixture();
    ZeroEstimator estimator;
    for (auto _ : state) {
        Qir::ImageMemory::MemoryContext perRender(cpu());
        // The stitcher is built and configured inside the loop, so that cost is counted and no
        // vectors from an earlier iteration can be reused.
        Stitcher s = f.make(0);
        s.setMotionEstimator(&estimator);
        s.setCameraPairs(f.pairs);
        s.setMinimumOverlap(5);
        s.setKeyFrames({1});
        // The full camera set is passed for both arguments, so no camera is left out of the
        // request.
        benchmark::DoNotOptimize(s.computeVectors(f.all, f.all));
    }
}

BENCHMARK(BM_StitchPlain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StitchMultiBand)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_YardstickProjectAndWarp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ComputeVectors)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // Each pair names a benchmark and then its reference. Both stitches are set against
    // project-and-warp, while computeVectors is set against the plain stitch.
    return benchratio::runWithRatios(argc, argv,
                                     {{"BM_StitchPlain/real_time", "BM_YardstickProjectAndWarp/real_time"},
                                      {"BM_StitchMultiBand/real_time", "BM_YardstickProjectAndWarp/real_time"},
                                      {"BM_ComputeVectors/real_time", "BM_StitchPlain/real_time"}});
}
