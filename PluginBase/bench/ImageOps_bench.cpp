// Copy, product and blend operations over a 4096 x 2048 four-component float
// image, beside memcpy of the same bytes: one plain call, and in chunks on
// the oneTBB pool the operations run on.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "PluginBase/qirImageOps.h"
#include "PluginBase/qirKernelRegistration.h"
#include "Qir/QirLibrary.h"

namespace {

constexpr int kW = 4096, kH = 2048, kC = 4;

struct Images {
    Qir::Image::Image a, b, out;
    Images()
    {
        Quennel::Research::registerPrecompiledKernels();
        auto cpu = QirLibrary::GetCurrentCPUContext();
        const Qir::Image::Info info(0, 0, kW, kH, kC, Qir::Pixel::eFloat32);
        a = Qir::Image::Image(info, *cpu);
        b = Qir::Image::Image(info, *cpu);
        out = Qir::Image::Image(info, *cpu);
        // Touch every page once so that no run pays for first faults.
        for (Qir::Image::Image* im : {&a, &b, &out})
            std::memset(im->data(), 0, info.byteSize());
    }
    static Images& get()
    {
        static Images images;
        return images;
    }
    std::size_t bytes() const { return a.info().byteSize(); }
};

template <class F> void timeRuns(benchmark::State& state, F&& run)
{
    Images& im = Images::get();
    for (auto _ : state) {
        run(im);
        benchmark::ClobberMemory();
    }
    // Bytes of the output for every case: the goal compares run times.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * im.bytes()));
}

void BM_Memcpy(benchmark::State& state)
{
    timeRuns(state, [](Images& im) { std::memcpy(im.out.data(), im.a.data(), im.bytes()); });
}

void BM_MemcpyOnPool(benchmark::State& state)
{
    timeRuns(state, [](Images& im) {
        auto* src = static_cast<const char*>(im.a.data());
        auto* dst = static_cast<char*>(im.out.data());
        const std::size_t bytes = im.bytes(), chunk = 1 << 18;
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, (bytes + chunk - 1) / chunk),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                              for (std::size_t i = r.begin(); i != r.end(); ++i)
                                  std::memcpy(dst + i * chunk, src + i * chunk, std::min(chunk, bytes - i * chunk));
                          });
    });
}

void BM_Copy(benchmark::State& state)
{
    timeRuns(state, [](Images& im) { Qir::ImageOps::copy(im.a, im.out); });
}

void BM_Multiply(benchmark::State& state)
{
    timeRuns(state, [](Images& im) { Qir::ImageOps::multiply(im.a, im.b, im.out); });
}

void BM_Blend(benchmark::State& state)
{
    timeRuns(state, [](Images& im) { Qir::ImageOps::blend(im.a, im.b, im.out, 0.25f, true); });
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyOnPool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Copy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Multiply)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Blend)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
