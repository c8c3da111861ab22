// Neighbourhood operations on a 4096 x 2048 four-component float image: the
// separable Gaussian blur (sigma 5) and a five-level Gaussian pyramid build,
// beside the reference they are judged against, one read-plus-write pass
// over the image (the framework's copy kernel, same threads). The blur's
// goal: within 3x of one such pass per filter direction, i.e. 6 passes.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "PluginBase/qirImageMemory.h"
#include "PluginBase/qirImageOpsCopy.h"
#include "PluginBase/qirImageOpsFilter.h"
#include "PluginBase/qirImagePyramid.h"
#include "PluginBase/qirKernelRegistration.h"
#include "Qir/QirLibrary.h"

namespace {

using Qir::Image::Image;

constexpr int kWidth = 4096, kHeight = 2048, kComponents = 4;

Image makeImage()
{
    Image im(Qir::Image::Info(0, 0, kWidth, kHeight, kComponents, Qir::Pixel::eFloat32),
             *QirLibrary::GetCurrentCPUContext());
    float* p = static_cast<float*>(im.data());
    const std::size_t n = static_cast<std::size_t>(kWidth) * kHeight * kComponents;
    for (std::size_t i = 0; i < n; ++i)
        p[i] = static_cast<float>((i * 2654435761u) & 0xffff) / 65536.f;
    return im;
}

struct Images {
    Image source = makeImage(), temporary = makeImage(), destination = makeImage();
    Images() { Quennel::Research::registerPrecompiledKernels(); }
};

Images& images()
{
    static Images im;
    return im;
}

void setBytes(benchmark::State& state, double passes)
{
    const double bytes = 2.0 * kWidth * kHeight * kComponents * sizeof(float) * passes;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * static_cast<double>(state.iterations())));
}

// The reference: one read of the source and one write of the destination.
void BM_ReadWritePass(benchmark::State& state)
{
    Images& im = images();
    for (auto _ : state)
        Qir::ImageOps::copy(im.source, im.destination);
    setBytes(state, 1.0);
}
BENCHMARK(BM_ReadWritePass)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same pass with one thread's memcpy, for the scale of the machine.
void BM_ReadWritePassMemcpy(benchmark::State& state)
{
    Images& im = images();
    const std::size_t bytes = static_cast<std::size_t>(kWidth) * kHeight * kComponents * sizeof(float);
    for (auto _ : state) {
        std::memcpy(im.destination.data(), im.source.data(), bytes);
        benchmark::ClobberMemory();
    }
    setBytes(state, 1.0);
}
BENCHMARK(BM_ReadWritePassMemcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two passes (x into the temporary, y into the destination); bytes count
// as those two read-plus-write passes, so the rate compares directly.
void BM_GaussianBlurSigma5(benchmark::State& state)
{
    Images& im = images();
    for (auto _ : state)
        Qir::ImageOps::gaussianBlur(im.source, im.temporary, im.destination, 5.f);
    setBytes(state, 2.0);
}
BENCHMARK(BM_GaussianBlurSigma5)->Unit(benchmark::kMillisecond)->UseRealTime();

// 4096x2048, 2048x1024, 1024x512, 512x256, 256x128 (minimum size 128).
void BM_GaussianPyramidFiveLevels(benchmark::State& state)
{
    Images& im = images();
    Qir::ImageMemory::MemoryContext context(QirLibrary::GetCurrentCPUContext());
    Qir::ImagePyramid::GaussianImagePyramidFactory factory(1.f);
    factory.setMinimumLevelSize(128);
    int levels = 0;
    for (auto _ : state) {
        Qir::ImagePyramid::ImagePyramidPtr p = factory.build(im.source);
        levels = p->numLevels();
        benchmark::DoNotOptimize(p);
    }
    state.counters["levels"] = levels;
}
BENCHMARK(BM_GaussianPyramidFiveLevels)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
