// Copy and product kernels over a 4096 x 2048 four-component float image
// through LaunchKernel, beside a memcpy of the same bytes on all cores; the
// cost of a launch on the pool, alone and in a sequence.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "Qir/CpuKernel.h"
#include "Qir/JIT.h"
#include "Qir/QirLibrary.h"
#include "Qir/Testing.h"

namespace {

constexpr int kW = 4096, kH = 2048, kC = 4;

const Qir::Compute::ProgramSource kCopy(nullptr, 0, 0,
                                        "96b66627d4fb88f32527e469d6f24c4c2aa512b0d231bf939d5ec6d2bbd585a1");
const Qir::Compute::ProgramSource kMultiply(nullptr, 0, 0,
                                            "6d4cf458f3982f3294db16e85a6ae87d28d026b0823add9bda7446a7e424d577");

struct Images {
    Qir::Image::Image a, b, out;
    Images()
    {
        QirTesting::setAutoRegister(true);
        auto cpu = QirLibrary::GetCurrentCPUContext();
        const Qir::Image::Info info(0, 0, kW, kH, kC, Qir::Pixel::eFloat32);
        a = Qir::Image::Image(info, *cpu);
        b = Qir::Image::Image(info, *cpu);
        out = Qir::Image::Image(info, *cpu);
        // Touch every page once so that no run pays for first faults.
        std::memset(a.data(), 0, info.byteSize());
        std::memset(b.data(), 0, info.byteSize());
        std::memset(out.data(), 0, info.byteSize());
    }
    static Images& get()
    {
        static Images images;
        return images;
    }
    std::size_t bytes() const { return a.info().byteSize(); }
};

void BM_Memcpy(benchmark::State& state)
{
    Images& im = Images::get();
    auto* src = static_cast<const char*>(im.a.data());
    auto* dst = static_cast<char*>(im.out.data());
    const std::size_t bytes = im.bytes(), chunk = 1 << 18;
    for (auto _ : state) {
        // Chunks on the same oneTBB pool the engine uses.
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, (bytes + chunk - 1) / chunk),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                              for (std::size_t i = r.begin(); i != r.end(); ++i)
                                  std::memcpy(dst + i * chunk, src + i * chunk, std::min(chunk, bytes - i * chunk));
                          });
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_CopyKernel(benchmark::State& state)
{
    Images& im = Images::get();
    for (auto _ : state) {
        Qir::JIT::LaunchKernel(kCopy, Qir::JIT::ImageHandler(2, &im.a, &im.out));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * im.bytes()));
}

void BM_MultiplyKernel(benchmark::State& state)
{
    Images& im = Images::get();
    for (auto _ : state) {
        Qir::JIT::LaunchKernel(kMultiply, Qir::JIT::ImageHandler(3, &im.a, &im.b, &im.out));
        benchmark::ClobberMemory();
    }
    // Bytes of the output, as for the copies: the goal compares run times.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * im.bytes()));
}

// Launch overhead: a 64 x 64 copy, from one and from many host threads at once.
void BM_SmallCopyLaunch(benchmark::State& state)
{
    QirTesting::setAutoRegister(true);
    auto cpu = QirLibrary::GetCurrentCPUContext();
    Qir::Image::Image a(Qir::Image::Info(0, 0, 64, 64, 1, Qir::Pixel::eFloat32), *cpu), out = a.makeLike(*cpu);
    for (auto _ : state)
        Qir::JIT::LaunchKernel(kCopy, Qir::JIT::ImageHandler(2, &a, &out));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Dispatch overhead on the pool: copies just large enough to leave the
// calling thread, as a coarse pyramid level's steps are, beside a memcpy of
// the same bytes on the calling thread (the yardstick of the ratio).
void BM_MidCopyLaunch(benchmark::State& state)
{
    QirTesting::setAutoRegister(true);
    auto cpu = QirLibrary::GetCurrentCPUContext();
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    Qir::Image::Image a(Qir::Image::Info(0, 0, w, h, 4, Qir::Pixel::eFloat32), *cpu), out = a.makeLike(*cpu);
    const std::size_t bytes = a.info().byteSize();
    std::memset(a.data(), 0, bytes);
    std::memset(out.data(), 0, bytes);
    using Clock = std::chrono::steady_clock;
    double pooled = 0, alone = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        Qir::JIT::LaunchKernel(kCopy, Qir::JIT::ImageHandler(2, &a, &out));
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        std::memcpy(out.data(), a.data(), bytes);
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        pooled += std::chrono::duration<double>(t1 - t0).count();
        alone += std::chrono::duration<double>(t2 - t1).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["launch_us"] = 1e6 * pooled / n;
    state.counters["memcpy_us"] = 1e6 * alone / n;
    state.counters["ratio_launch_to_memcpy"] = pooled / alone;
}

// Wake-ups and joins: sixteen pooled copies back and forth, as a solver's
// dual and primal steps go, launched one by one and as one sequence (one
// pass of the pool with a barrier between launches) in the same loop.
void BM_PooledCopySequence(benchmark::State& state)
{
    QirTesting::setAutoRegister(true);
    auto cpu = QirLibrary::GetCurrentCPUContext();
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    Qir::Image::Image a(Qir::Image::Info(0, 0, w, h, 4, Qir::Pixel::eFloat32), *cpu), b = a.makeLike(*cpu);
    std::memset(a.data(), 0, a.info().byteSize());
    std::memset(b.data(), 0, b.info().byteSize());
    constexpr int kSteps = 16;
    const Qir::Cpu::ScopedRunPlace pool(Qir::Cpu::RunPlace::ePool);
    using Clock = std::chrono::steady_clock;
    double alone = 0, together = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kSteps; ++i)
            Qir::JIT::LaunchKernel(kCopy,
                                   i % 2 ? Qir::JIT::ImageHandler(2, &b, &a) : Qir::JIT::ImageHandler(2, &a, &b));
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        Qir::JIT::LaunchSequence steps;
        for (int i = 0; i < kSteps; ++i)
            steps.add(kCopy, i % 2 ? Qir::JIT::ImageHandler(2, &b, &a) : Qir::JIT::ImageHandler(2, &a, &b));
        steps.run();
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        alone += std::chrono::duration<double>(t1 - t0).count();
        together += std::chrono::duration<double>(t2 - t1).count();
    }
    const double n = static_cast<double>(state.iterations()) * kSteps;
    state.counters["one_by_one_us"] = 1e6 * alone / n;
    state.counters["in_sequence_us"] = 1e6 * together / n;
    state.counters["ratio_sequence_to_one_by_one"] = together / alone;
}

BENCHMARK(BM_SmallCopyLaunch)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_MidCopyLaunch)->UseRealTime()->Args({256, 128})->Args({512, 256})->Args({1024, 512});
BENCHMARK(BM_PooledCopySequence)->UseRealTime()->Args({256, 128})->Args({1024, 512});
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyKernel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MultiplyKernel)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
