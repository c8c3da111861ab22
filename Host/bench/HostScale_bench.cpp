// How the host's work grows with the graph: rendering a Constant through a
// chain of N pass-through nodes, creating N unnamed nodes from Python, and
// loading and saving a script of N nodes. Each prints the time per node; at
// the end, the time per node at the largest N over that at 1,000 (the
// yardstick, measured in the same run): flat work gives a ratio near 1.

#include <benchmark/benchmark.h>

#include <ambrel/BuiltinNodes.h>
#include <ambrel/ConsoleServices.h>
#include <ambrel/Graph.h>
#include <ambrel/Render.h>
#include <ambrel/Script.h>
#include <ambrel/Scripting.h>

#include <Norv/Image/HostServices.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

namespace {

// The process id keeps two runs at the same time from writing each other's files.
std::string scratch(const std::string& name) { return "/tmp/ambrel-bench-" + std::to_string(::getpid()) + "-" + name; }

// Each node takes the one before it as input. Length 2 gives C, M0, M1 and W, with W reading M1;
// length 0 lets W read C directly. The script thus has length + 2 nodes, while the time per node
// is divided by length alone.
std::string chainScript(int length)
{
    std::string s = R"({"nodes": [{"class": "Constant", "name": "C", "knobs": {"format": "{4 2 1}"}})";
    std::string previous = "C";
    for (int i = 0; i < length; ++i) {
        const std::string name = "M" + std::to_string(i);
        s += ",\n{\"class\": \"ModifyMetaData\", \"name\": \"" + name + "\", \"inputs\": [\"" + previous + "\"]}";
        previous = name;
    }
    return s + ",\n{\"class\": \"Write\", \"name\": \"W\", \"inputs\": [\"" + previous +
           "\"], \"knobs\": {\"file\": \"" + scratch("out.exr") + "\"}}]}";
}

void startOnce()
{
    static const bool started = [] {
        Ambrel::registerBuiltinNodes();
        return true;
    }();
    (void)started;
}

// Seconds per node of each run, by benchmark and node count.
std::map<std::string, std::map<int, double>>& perNode()
{
    // The inner map is sorted by node count, which main relies on to find the largest N at its
    // end.
    static std::map<std::string, std::map<int, double>> m;
    return m;
}

void record(benchmark::State& state, const char* what, int nodes, double seconds, long runs)
{
    // For example, 3 s over 3 runs of 1,000 nodes is 0.001 s per node, shown as 1000 us. A second
    // record for the same name and count replaces the first.
    const double each = seconds / double(runs) / nodes;
    perNode()[what][nodes] = each;
    state.counters["us_per_node"] = each * 1e6;
}

using Clock = std::chrono::steady_clock;

void BM_RenderChain(benchmark::State& state)
{
    startOnce();
    const int n = int(state.range(0));
    // Parsed once outside the loop; each run builds a new graph from it with the timing paused, so
    // no run starts from what an earlier render left in the graph.
    const Ambrel::Script script = Ambrel::parseScript(chainScript(n), "chain.json");
    double seconds = 0;
    long runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto graph = Ambrel::Graph::fromScript(script);
        state.ResumeTiming();
        // This clock covers render() alone and feeds the ratio printed at the end, apart from the
        // library's own timing.
        const auto start = Clock::now();
        Ambrel::render(*graph, Ambrel::RenderRequest{});
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        ++runs;
        state.PauseTiming();
        // Freed while paused, since taking down up to 100,000 nodes would otherwise count as
        // rendering.
        graph.reset();
        state.ResumeTiming();
    }
    record(state, "render", n, seconds, runs);
    std::remove(scratch("out.exr").c_str());
}
// The run at 1,000 is the yardstick main looks up, so it has to stay. The fixed three iterations
// keep the largest graphs from being repeated at the library's choice.
BENCHMARK(BM_RenderChain)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PythonUnnamedNodes(benchmark::State& state)
{
    startOnce();
    const int n = int(state.range(0));
    const std::string file = scratch("create.py");
    // The nodes are created without a name, so the host has to find one for each; a search through
    // the existing names would show here as a ratio growing with N.
    std::ofstream(file) << "import ambrel\nfor i in range(" << n << "):\n    ambrel.createNode('Constant')\n";
    Ambrel::ConsoleServices console(nullptr, stderr);
    Norv::Image::setHostServices(&console);
    {
        // The interpreter starts once, outside the measurement.
        auto graph = Ambrel::Graph::empty();
        // The inner block ends this session and its graph before the first measured run opens its
        // own.
        Ambrel::ScriptSession session(*graph, console);
        std::ofstream(scratch("warm.py")) << "import ambrel\n";
        Ambrel::runPythonFile(scratch("warm.py"), {}, nullptr);
        std::remove(scratch("warm.py").c_str());
    }
    double seconds = 0;
    long runs = 0;
    for (auto _ : state) {
        auto graph = Ambrel::Graph::empty();
        Ambrel::ScriptSession session(*graph, console);
        std::string why;
        // The graph and the session are set up before this clock starts, so the ratio covers only
        // the running of the Python file.
        const auto start = Clock::now();
        if (!Ambrel::runPythonFile(file, {}, &why))
            state.SkipWithError(why.c_str());
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        ++runs;
        state.PauseTiming();
        graph.reset();
        state.ResumeTiming();
    }
    // console is a local object, so the library must let go of its address before the function
    // returns.
    Norv::Image::setHostServices(nullptr);
    record(state, "python create", n, seconds, runs);
    std::remove(file.c_str());
}
BENCHMARK(BM_PythonUnnamedNodes)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadAndSave(benchmark::State& state)
{
    startOnce();
    const int n = int(state.range(0));
    const std::string file = scratch("load.json"), saved = scratch("saved.json");
    std::ofstream(file) << chainScript(n);
    double seconds = 0;
    long runs = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        // Reading and parsing the file, building the graph and writing it back all count. Nothing
        // is rendered, so only the two JSON files have to be removed afterwards.
        auto graph = Ambrel::Graph::fromScript(Ambrel::loadScript(file));
        Ambrel::saveScript(saved, graph->toScript());
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        ++runs;
        state.PauseTiming();
        graph.reset();
        state.ResumeTiming();
    }
    record(state, "load and save", n, seconds, runs);
    std::remove(file.c_str());
    std::remove(saved.c_str());
}
BENCHMARK(BM_LoadAndSave)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // The benchmarks fill perNode() as they run, so the summary below has to come after this call.
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto& [what, byCount] : perNode()) {
        auto yardstick = byCount.find(1000);
        // A filter on the command line can leave out the run at 1,000 or all others. Without the
        // yardstick there is no ratio, and with it alone the ratio would be 1 by definition.
        if (yardstick == byCount.end() || byCount.size() < 2)
            continue;
        for (const auto& [count, each] : byCount)
            std::printf("%-14s %7d nodes: %8.2f us per node\n", what.c_str(), count, each * 1e6);
        // The last entry of the sorted map is the largest N: 12 us there against 10 us at 1,000
        // prints 1.20.
        const auto& [largest, each] = *byCount.rbegin();
        std::printf("%-14s ratio of the time per node at %d to that at 1000: %.2f\n", what.c_str(), largest,
                    each / yardstick->second);
    }
    return 0;
}
