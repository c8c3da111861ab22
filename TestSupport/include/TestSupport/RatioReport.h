#pragma once

// A main for benchmarks that are judged against a yardstick measured in the
// same run: after the usual console output, one line per pair gives the
// ratio of their real times per iteration.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace benchratio {

class Recorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                realTime[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> realTime;
};

// pairs: (measured, yardstick) benchmark names as printed.
inline int runWithRatios(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& pairs)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    std::printf("\n");
    for (const auto& p : pairs) {
        const auto a = recorder.realTime.find(p.first), b = recorder.realTime.find(p.second);
        if (a == recorder.realTime.end() || b == recorder.realTime.end() || b->second <= 0.0)
            continue;
        std::printf("ratio %-40s / %-40s = %.2f\n", p.first.c_str(), p.second.c_str(), a->second / b->second);
    }
    benchmark::Shutdown();
    return 0;
}

} // namespace benchratio
