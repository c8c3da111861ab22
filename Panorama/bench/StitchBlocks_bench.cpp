// Building blocks of the stitcher at panorama size, each beside a yardstick
// of the same size measured in the same run:
//   HoleFiller::fill of a 4096 x 2048 RGB image with half its mask empty,
//     against PluginBase's Gaussian blur (sigma 2) of that image;
//   edge-aware resampleLatLong from 205 x 102 (a warp map at vector detail
//     0.1) to 4096 x 2048, against PluginBase's bilinear resize.
// The last lines print the ratios.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "Panorama/HoleFiller.h"
#include "Panorama/SeamKernels.h"
#include "PluginBase/qirImageOpsFilter.h"
#include "PluginBase/qirImageOpsResample.h"
#include "PluginBase/qirKernelRegistration.h"
#include "Qir/QirLibrary.h"
#include <TestSupport/RatioReport.h>
#include "StitchBenchImages.h"

namespace {

using Qir::Image::Image;

Image makeImage(int w, int h, int channels, std::uint32_t seed) { return benchimages::noise(w, h, channels, seed); }

struct Fixture {
    Fixture() { Quennel::Research::registerPanoramaPrecompiledKernels(); }
    Image colour = makeImage(4096, 2048, 3, 1);
    Image mask = [] {
        // Half empty: random pixels at or above 0.5 are holes.
        Image m = makeImage(4096, 2048, 1, 7);
        float* p = static_cast<float*>(m.data());
        for (std::size_t i = 0; i < std::size_t(4096) * 2048; ++i)
            p[i] = p[i] < 0.5f ? 1.f : 0.f;
        return m;
    }();
    Image colourOut = makeImage(4096, 2048, 3, 0);
    Image smallMap = makeImage(205, 102, 2, 3);
    Image bigMap = makeImage(4096, 2048, 2, 0);
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

void BM_HoleFill(benchmark::State& state)
{
    Fixture& f = fixture();
    const Qir::ImageStitcher::HoleFiller filler;
    for (auto _ : state)
        filler.fill(f.colour, f.mask, f.colourOut);
}

void BM_YardstickGaussianBlur(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state)
        Qir::ImageOps::gaussianBlur(f.colour, f.colourOut, 2.f);
}

void BM_ResampleLatLongEdgeAware(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state)
        Qir::ImageStitcher::resampleLatLong(f.smallMap, f.bigMap, true);
}

void BM_YardstickResize(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state)
        Qir::ImageOps::resize(f.smallMap, f.bigMap);
}

BENCHMARK(BM_HoleFill)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_YardstickGaussianBlur)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ResampleLatLongEdgeAware)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_YardstickResize)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return benchratio::runWithRatios(argc, argv,
                                     {{"BM_HoleFill/real_time", "BM_YardstickGaussianBlur/real_time"},
                                      {"BM_ResampleLatLongEdgeAware/real_time", "BM_YardstickResize/real_time"}});
}
