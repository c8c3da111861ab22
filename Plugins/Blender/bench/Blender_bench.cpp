// Blending six 2048 x 1024 lat-long views ("Alpha" and "Multi-Band")
// beside a plain alpha-weighted average of the same views written here,
// timed in the same run; the counter time_ratio_to_average is their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "../tests/BlenderTestGraph.h"

namespace {

using namespace BlenderTestGraph;

constexpr int kWidth = 2048, kHeight = 1024, kViews = 6;

// The graph has seven views, but only cam1 to cam6 are blended and "main" is not counted. The
// number of cam names has to agree with kViews, or the average would work on another set of views.
const std::vector<std::string>& scriptViews()
{
    static const std::vector<std::string> v{"main", "cam1", "cam2", "cam3", "cam4", "cam5", "cam6"};
    return v;
}

// The yardstick: the same views' RGBA in memory, averaged by alpha.
struct Average {
    std::vector<std::vector<float>> views;
    std::vector<float> out;
    Average()
    {
        for (int v = 1; v <= kViews; ++v) {
            // Holds interleaved RGBA, row by row, with channel c of a pixel at (y * kWidth + x) *
            // 4 + c. A view takes 8,388,608 floats, filled in the constructor and so outside the
            // timed part.
            std::vector<float> p(std::size_t(kWidth) * kHeight * 4);
            for (int y = 0; y < kHeight; ++y)
                for (int x = 0; x < kWidth; ++x)
                    for (int c = 0; c < 4; ++c)
                        p[(std::size_t(y) * kWidth + x) * 4 + c] =
                            ViewSource::value(v, x, NI::Channel(NI::Chan_Red + c), kWidth);
            views.push_back(std::move(p));
        }
        out.assign(std::size_t(kWidth) * kHeight * 4, 0.f);
    }
    // Divides the sum of alpha times colour by the sum of alpha. Reds of 0.2 and 0.8 with alphas
    // of 1 and 0.5 give (0.2 + 0.4) / 1.5 = 0.4. The output alpha keeps the plain sum, 1.5.
    void run()
    {
        const std::size_t n = std::size_t(kWidth) * kHeight;
        for (std::size_t i = 0; i < n; ++i) {
            float sum[3] = {0, 0, 0}, weight = 0;
            for (const std::vector<float>& p : views) {
                const float a = p[i * 4 + 3];
                for (int c = 0; c < 3; ++c)
                    sum[c] += a * p[i * 4 + c];
                weight += a;
            }
            // A pixel that no view covers has weight 0 and becomes black instead of NaN.
            for (int c = 0; c < 3; ++c)
                out[i * 4 + c] = weight > 0 ? sum[c] / weight : 0.f;
            out[i * 4 + 3] = weight;
        }
        benchmark::DoNotOptimize(out.data());
    }
};

void blend(benchmark::State& state, const char* type)
{
    const std::string w = std::to_string(kWidth), h = std::to_string(kHeight);
    Graph g(scriptViews(), {{"blendType", type}}, {{"width", w}, {"height", h}});
    Average average;
    double blendSeconds = 0, averageSeconds = 0;
    for (auto _ : state) {
        // Called before the first clock reading, so preparing the graph is not charged to the
        // blend.
        Blender& op = g.prepared();
        const auto t0 = std::chrono::steady_clock::now();
        NI::ImagePlane plane = Graph::render(op);
        benchmark::DoNotOptimize(plane.readable());
        const auto t1 = std::chrono::steady_clock::now();
        average.run();
        const auto t2 = std::chrono::steady_clock::now();
        blendSeconds += std::chrono::duration<double>(t1 - t0).count();
        averageSeconds += std::chrono::duration<double>(t2 - t1).count();
        // SkipWithError does not leave the loop body, so the graph is still rebuilt in this round.
        if (op.hasError())
            state.SkipWithError(op.errorMessage().c_str());
        // A fresh op for the next round: the same one would answer from its
        // own pixels.
        g = Graph(scriptViews(), {{"blendType", type}}, {{"width", w}, {"height", h}});
    }
    const double n = static_cast<double>(state.iterations());
    // The time the benchmark itself reports covers the whole round, including the average and the
    // rebuild of the graph; these counters separate the two parts.
    state.counters["blend_ms"] = 1e3 * blendSeconds / n;
    state.counters["average_ms"] = 1e3 * averageSeconds / n;
    state.counters["time_ratio_to_average"] = blendSeconds / averageSeconds;
}

void BM_AlphaBesideAverage_6x2048x1024(benchmark::State& state) { blend(state, "Alpha"); }
void BM_MultiBandBesideAverage_6x2048x1024(benchmark::State& state) { blend(state, "Multi-Band"); }

} // namespace

BENCHMARK(BM_AlphaBesideAverage_6x2048x1024)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MultiBandBesideAverage_6x2048x1024)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
