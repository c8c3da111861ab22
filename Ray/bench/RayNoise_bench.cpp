// Three-dimensional "PerlinNoise" of the ray library against libnoise's Perlin module with
// one octave, 10^7 evaluations per iteration at the same points, single-threaded.

#include <TestSupport/RatioReport.h>

#include <Ray/qnRayNoise.h>

#include <benchmark/benchmark.h>
#include <libnoise/noise.h>

#include <random>
#include <vector>

namespace {

// Times two noise functions over one shared table of random points and reports their real times as
// a ratio. The table is filled on the first call to points(), before a timed loop begins, and both
// benchmarks then walk it in the same order. Each adds its results into a sum handed to
// DoNotOptimize, so that the evaluations can't be optimised away.
constexpr size_t kEvaluations = 10000000;
// Must stay a power of two: the loops wrap with i & (kPoints - 1), so index 65536 reads point 0
// again.
constexpr size_t kPoints = 1 << 16;

const std::vector<Quennel::Ray::Vec3f>& points()
{
    static const std::vector<Quennel::Ray::Vec3f> p = [] {
        std::mt19937 g(7);
        std::uniform_real_distribution<float> u(-50.0f, 50.0f);
        std::vector<Quennel::Ray::Vec3f> v(kPoints);
        for (auto& x : v)
            x = Quennel::Ray::Vec3f(u(g), u(g), u(g));
        return v;
    }();
    return p;
}

void BM_PerlinNoise3D(benchmark::State& state)
{
    const auto& p = points();
    for (auto _ : state) {
        float sum = 0.0f;
        for (size_t i = 0; i < kEvaluations; ++i) {
            float r;
            Quennel::Ray::perlinNoise(r, p[i & (kPoints - 1)]);
            sum += r;
        }
        benchmark::DoNotOptimize(sum);
    }
    // Each iteration adds 10, so one that takes 0.5 s reports 20 Mevals/s.
    state.counters["Mevals/s"] =
        benchmark::Counter(double(kEvaluations) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

void BM_LibnoisePerlin(benchmark::State& state)
{
    const auto& p = points();
    noise::module::Perlin perlin;
    // libnoise's default is six octaves, which would do several times the work of the single
    // evaluation above.
    perlin.SetOctaveCount(1);
    for (auto _ : state) {
        double sum = 0.0;
        for (size_t i = 0; i < kEvaluations; ++i) {
            const auto& q = p[i & (kPoints - 1)];
            sum += perlin.GetValue(q.x, q.y, q.z);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.counters["Mevals/s"] =
        benchmark::Counter(double(kEvaluations) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_PerlinNoise3D)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibnoisePerlin)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return benchratio::runWithRatios(argc, argv, {{"BM_PerlinNoise3D/real_time", "BM_LibnoisePerlin/real_time"}});
}
