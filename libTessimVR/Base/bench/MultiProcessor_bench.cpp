// Cost of one pass hand-over to the host workers, and of the row split inside execute.
#include <benchmark/benchmark.h>

#include <atomic>

#include <libTessimVR/Base/qnMultiProcessor.h>

namespace {

// Each execute adds the size of its own share to an atomic sum, as several workers may add at
// once.
class RowTouch : public QnMultiProcessor {
public:
    void execute() override {
        int y0 = 0, y1 = rows;
        splitRangeForThread(y0, y1);
        touched += y1 - y0;
    }
    int rows = 1080;
    std::atomic<long long> touched{0};
};

void BM_EmptyPass(benchmark::State& state) {
    RowTouch p;
    p.setMultiThreaded(state.range(0) != 0);
    for (auto _ : state)
        p.process();
    benchmark::DoNotOptimize(p.touched.load());
}
// Arg 0 passes false to setMultiThreaded and 1 passes true; wall time is used because CPU time
// would miss waiting for workers.
BENCHMARK(BM_EmptyPass)->Arg(0)->Arg(1)->UseRealTime();

void BM_SplitRange(benchmark::State& state) {
    int index = 0;
    for (auto _ : state) {
        int start = 0, end = 1080;
        QnMultiProcessor::splitRange(start, end, index, 8, true);
        benchmark::DoNotOptimize(start);
        benchmark::DoNotOptimize(end);
        // The mask wraps 7 to 0, so the eight indices take turns.
        index = (index + 1) & 7;
    }
}
BENCHMARK(BM_SplitRange);

}  // namespace

BENCHMARK_MAIN();
