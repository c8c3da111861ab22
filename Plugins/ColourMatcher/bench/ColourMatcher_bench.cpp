// The analysis of one key frame of a six-camera rig (1024 x 512 lat-long
// views), beside a plain read of as many pixels from an array:
// "vs_array_read" is the ratio of the two, measured in the same run, and
// shows what the host's single-pixel access costs.

#include <benchmark/benchmark.h>

#include <ColourMatcher/ColourMatcherPlugin.h>

#include <ambrel/BuiltinNodes.h>
#include <ambrel/Graph.h>
#include <ambrel/Script.h>

#include <Norv/Image/Description.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/Node.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

namespace NI = Norv::Image;
using Quennel::Research::ColourMatcherPlugin;

constexpr int kCameras = 6;
// Every pair of a uniform rig stops at its 150 accepted samples of two 5 x 5 windows.
constexpr long kPixelReads = kCameras * (kCameras - 1) / 2 * 150 * 2 * 25;

void BM_AnalyseKeyFrame(benchmark::State& state)
{
    static const NI::Description cm(ColourMatcherPlugin::registeredClassName().c_str(),
                                    Quennel::Research::buildColourMatcherPlugin, "bench");
    Ambrel::registerBuiltinNodes();
    Ambrel::Script s;
    s.path = "bench.json";
    std::vector<std::string> inputs{"C1"};
    std::string views = "main";
    for (int k = 1; k <= kCameras; ++k) {
        const std::string name = "cam" + std::to_string(k), level = std::to_string(0.3 + 0.05 * k);
        s.views.push_back(name);
        s.nodes.push_back({"Constant",
                           "C" + std::to_string(k),
                           {},
                           {{"color", "{" + level + " " + level + " " + level + "}"}, {"format", "1024 512 1"}}});
        inputs.push_back("C" + std::to_string(k));
        views += " " + name;
    }
    s.nodes.push_back({"JoinViews", "Join", inputs, {{"views", views}}});
    s.nodes.push_back(
        {ColourMatcherPlugin::registeredClassName(), "CM", {"Join"}, {{"inputProjectionType", "Latlong"}}});
    auto graph = Ambrel::Graph::fromScript(s);
    auto* op = dynamic_cast<ColourMatcherPlugin*>(graph->find("CM")->op(NI::OutputContext(1, 1)));
    op->validate(true);
    op->knob("executeType")->set_value(0.0);

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    for (auto _ : state)
        op->executeFrame();
    const double analysisSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (op->hasError() || op->results().empty())
        state.SkipWithError("the analysis stored no gains");

    std::vector<float> pixels(static_cast<std::size_t>(kPixelReads) * 3, 0.5f);
    const auto yardstickStart = Clock::now();
    for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) {
        float sum[3] = {0, 0, 0};
        for (std::size_t p = 0; p < pixels.size(); p += 3) {
            sum[0] += pixels[p];
            sum[1] += pixels[p + 1];
            sum[2] += pixels[p + 2];
        }
        benchmark::DoNotOptimize(sum);
    }
    const double readSeconds = std::chrono::duration<double>(Clock::now() - yardstickStart).count();
    state.counters["vs_array_read"] = readSeconds > 0 ? analysisSeconds / readSeconds : 0;
    state.counters["pixel_reads"] = static_cast<double>(kPixelReads);
}

} // namespace

BENCHMARK(BM_AnalyseKeyFrame)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
