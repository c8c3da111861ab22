// Dense motion estimation: one coarse-to-fine estimate (TV, and JTV, the
// stitcher's solver) with the stitcher's settings on the 1024 x 512 pair of
// MotionBenchSupport.h, and one TV and one joint iteration (dual and primal
// step) over a 2048 x 1024 working box beside a parallel memcpy of the bytes
// those two kernels read and write, timed in the same run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "MotionBenchSupport.h"
#include "Motion/qirPrimalDual.h"
#include "PluginBase/qirImageOpsFill.h"

namespace {

using namespace motionbench;

void BM_EstimateTV_1024x512(benchmark::State& state)
{
    Qir::NumericalOptimisation::Motion::PrimalDual::TV solver(1.f);
    estimateBenchmark(state, solver);
}

// The stitcher's solver: strength 1, consistency 1.
void BM_EstimateJTV_1024x512(benchmark::State& state)
{
    Qir::NumericalOptimisation::Motion::PrimalDual::JTV solver(1.f, 1.f);
    solver.setRefreshInterval(1); // as the stitcher sets it
    solver.setTau(0.5f);
    estimateBenchmark(state, solver);
}

// A parallel memcpy of bytes, in chunks on the oneTBB pool.
void parallelCopy(char* dst, const char* src, std::size_t bytes)
{
    const std::size_t chunk = 1 << 18;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, (bytes + chunk - 1) / chunk),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t i = r.begin(); i != r.end(); ++i)
                              std::memcpy(dst + i * chunk, src + i * chunk, std::min(chunk, bytes - i * chunk));
                      });
}

// One iterate(1) of a solver over a 2048 x 1024 working box, and in the
// same loop a parallel memcpy of `planes` four-channel planes of that box.
template <class Solver> void iterationBenchmark(benchmark::State& state, Solver& solver, double planes)
{
    Session& s = Session::get();
    const Box box(0, 0, 2048, 1024);
    solver.setup(box, 1, *s.device);
    std::vector<ImagePtr> work;
    for (const char* name : {"A", "b", "motion", "occlusions"}) {
        if (!solver.hasResource(name))
            continue;
        work.push_back(s.image(box, name[0] == 'o' ? 2 : 4));
        Qir::ImageOps::fill(*work.back(), 0.5f);
        solver.getResource(name)->setImage(work.back(), 0);
    }
    solver.beginLevel();
    const std::size_t plane = box.width() * static_cast<std::size_t>(box.height()) * 4 * sizeof(float);
    const std::size_t bytes = static_cast<std::size_t>(planes * static_cast<double>(plane));
    std::vector<char> from(bytes, 1), to(bytes, 0);
    double copySeconds = 0, kernelSeconds = 0;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        state.PauseTiming();
        const auto t0 = Clock::now();
        parallelCopy(to.data(), from.data(), bytes);
        copySeconds += std::chrono::duration<double>(Clock::now() - t0).count();
        state.ResumeTiming();
        const auto t1 = Clock::now();
        solver.iterate(1);
        benchmark::ClobberMemory();
        kernelSeconds += std::chrono::duration<double>(Clock::now() - t1).count();
    }
    state.counters["memcpy_ms"] = 1e3 * copySeconds / static_cast<double>(state.iterations());
    state.counters["ratio_to_memcpy"] = kernelSeconds / copySeconds;
    state.counters["bytes_MB"] = static_cast<double>(bytes) / 1e6;
}

// Dual: reads u, px, py and writes px, py; primal: reads px, py, A, b, u
// and writes u. Eleven planes.
void BM_TVIteration_2048x1024(benchmark::State& state)
{
    Qir::NumericalOptimisation::Motion::PrimalDual::TV solver(1.f);
    iterationBenchmark(state, solver, 11);
}

// Joint dual (refreshing): reads motion, px, py and writes oppositeFlow, px,
// py; joint primal: reads px, py, A, b, occlusions (half a plane),
// oppositeFlow, motion and writes motion. Thirteen and a half planes.
void BM_JointIteration_2048x1024(benchmark::State& state)
{
    Qir::NumericalOptimisation::Motion::PrimalDual::JTV solver(1.f, 1.f);
    iterationBenchmark(state, solver, 13.5);
}

} // namespace

BENCHMARK(BM_EstimateTV_1024x512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EstimateJTV_1024x512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TVIteration_2048x1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JointIteration_2048x1024)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
