// Multi-scale Harris keypoints (detection and description) beside OpenCV's SIFT and ORB (5000
// features) on the same eight 8-bit views of the city panorama, on one thread and on all cores:
// time per view, the ratio to each yardstick, and the repeatability of each detector between
// neighbouring views of the city and forest panoramas.
#include "../tests/HarrisFootage.h"

#include <Norv/Image/Thread.h>

#include <libTessimVR/Base/qnHostAdaptor.h>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

namespace {

using namespace harrisfootage;
using Views = std::vector<std::vector<unsigned char>>;

// Loads and cuts a panorama on the first request for its name and hands out the cached views
// afterwards. The returned reference stays valid while other names are added, because std::map
// never moves its elements. The cache has no lock, so calls must not overlap.
const Views& viewsOf(const std::string& name)
{
    static std::map<std::string, Views> cache;
    auto it = cache.find(name);
    if (it != cache.end())
        return it->second;
    Views views;
    const Panorama p = loadPanorama(TESSIM_SOURCE_DIR, name);
    // A panorama with no width leaves the list empty. That empty list is cached too, so the load
    // is not tried again, and callers take it as the sign of absent footage.
    if (p.width > 0)
        for (int v = 0; v < kViewCount; ++v)
            views.push_back(cutView(p, v));
    return cache.emplace(name, std::move(views)).first->second;
}

// On true the caller must return before its timing loop, since the state already carries the
// error.
bool skippedWithoutFootage(benchmark::State& state, const Views& views)
{
    if (views.empty())
        state.SkipWithError("no footage: run scripts/fetch-footage.sh");
    return views.empty();
}

// Computes descriptors as well and drops them, so that the time covers detection and description.
std::vector<Point> detectOpenCV(cv::Feature2D& detector, const std::vector<unsigned char>& view)
{
    // The Mat is only a header over the view's own bytes, with no copy, so the view must hold
    // kViewSize * kViewSize bytes and outlive it. The const_cast is there because the constructor
    // takes a non-const pointer; the image serves only as input.
    const cv::Mat image(kViewSize, kViewSize, CV_8U, const_cast<unsigned char*>(view.data()));
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
    detector.detectAndCompute(image, cv::noArray(), keypoints, descriptors);
    std::vector<Point> points;
    // OpenCV puts pixel centres at integers; ours are at + 0.5.
    for (const cv::KeyPoint& k : keypoints)
        points.push_back({k.pt.x + 0.5f, k.pt.y + 0.5f});
    return points;
}

// Adds up the tested and repeated counts over both panoramas and divides once at the end, so a
// pair with many tested points weighs more than a sparse one. A panorama without footage adds
// nothing.
template <class Detect> double repeatabilityOf(Detect&& detect)
{
    Repeatability total;
    for (const char* name : {"city", "forest"}) {
        const Views& views = viewsOf(name);
        if (views.empty())
            continue;
        std::vector<std::vector<Point>> points;
        for (const auto& v : views)
            points.push_back(detect(v));
        // The views form a ring: with eight of them, a = 7 is paired with b = 0.
        for (int a = 0; a < kViewCount; ++a) {
            const int b = (a + 1) % kViewCount;
            // Each pair is counted in both orders, so neither view is favoured as the reference.
            for (const auto& [i, j] : {std::pair<int, int>{a, b}, std::pair<int, int>{b, a}}) {
                const Repeatability r =
                    repeatability(points[static_cast<std::size_t>(i)], i, points[static_cast<std::size_t>(j)], j);
                total.tested += r.tested;
                total.repeated += r.repeated;
            }
        }
    }
    return total.ratio();
}

// Sets the worker counts of three separate libraries. They are process-wide and outlast the
// benchmark that set them, so each benchmark calls this before it starts timing.
void pinWorkers(int n)
{
    Norv::Image::Thread::numCPUs = n;
    Quennel::Thread::setWorkerCount(n);
    cv::setNumThreads(n);
}

void BM_HarrisBesideSiftAndOrb(benchmark::State& state)
{
    const int threads = state.range(0) == 0 ? static_cast<int>(std::thread::hardware_concurrency()) : 1;
    const Views& views = viewsOf("city");
    if (skippedWithoutFootage(state, views))
        return;
    pinWorkers(threads);
    cv::Ptr<cv::SIFT> sift = cv::SIFT::create();
    cv::Ptr<cv::ORB> orb = cv::ORB::create(5000);
    double harrisSeconds = 0, siftSeconds = 0, orbSeconds = 0;
    std::size_t harrisCount = 0, siftCount = 0, orbCount = 0;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        for (const auto& v : views) {
            // Four clock readings bound three adjoining spans. Running the detectors in turn on
            // each view spreads a drift in machine load over all three.
            const auto t0 = Clock::now();
            harrisCount += detectHarris(v).size();
            const auto t1 = Clock::now();
            siftCount += detectOpenCV(*sift, v).size();
            const auto t2 = Clock::now();
            orbCount += detectOpenCV(*orb, v).size();
            const auto t3 = Clock::now();
            harrisSeconds += std::chrono::duration<double>(t1 - t0).count();
            siftSeconds += std::chrono::duration<double>(t2 - t1).count();
            orbSeconds += std::chrono::duration<double>(t3 - t2).count();
        }
    }
    // Turns summed seconds into milliseconds per view: 10 iterations of 8 views give 1000 / 80 =
    // 12.5, so a sum of 4 s becomes 50 ms.
    const double perView = 1e3 / (static_cast<double>(state.iterations()) * views.size());
    state.counters["threads"] = threads;
    state.counters["harris_ms_per_view"] = harrisSeconds * perView;
    state.counters["sift_ms_per_view"] = siftSeconds * perView;
    state.counters["orb_ms_per_view"] = orbSeconds * perView;
    // Both ratios divide sums over the same views, so a value below 1 means Harris took less time.
    state.counters["ratio_to_sift"] = harrisSeconds / siftSeconds;
    state.counters["ratio_to_orb"] = harrisSeconds / orbSeconds;
    const double views_run = static_cast<double>(state.iterations()) * views.size();
    state.counters["harris_keypoints"] = harrisCount / views_run;
    state.counters["sift_keypoints"] = siftCount / views_run;
    state.counters["orb_keypoints"] = orbCount / views_run;
    // Runs after the timing loop has ended, so this extra detection does not enter the measured
    // time.
    if (state.range(0) == 1) {
        state.counters["repeat_harris"] =
            repeatabilityOf([](const std::vector<unsigned char>& v) { return detectHarris(v); });
        state.counters["repeat_sift"] =
            repeatabilityOf([&](const std::vector<unsigned char>& v) { return detectOpenCV(*sift, v); });
        state.counters["repeat_orb"] =
            repeatabilityOf([&](const std::vector<unsigned char>& v) { return detectOpenCV(*orb, v); });
    }
}

// 1: one thread (with the repeatabilities), 0: all cores.
BENCHMARK(BM_HarrisBesideSiftAndOrb)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Harris alone on 1 and on 4 workers: the 4-worker row prints its speed-up over the 1-worker
// row of the same run (run it with at least 4 CPUs allowed).
double gHarrisOneWorkerSeconds = 0;

void BM_HarrisWorkers(benchmark::State& state)
{
    const int workers = static_cast<int>(state.range(0));
    const Views& views = viewsOf("city");
    if (skippedWithoutFootage(state, views))
        return;
    pinWorkers(workers);
    using Clock = std::chrono::steady_clock;
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (const auto& v : views)
            benchmark::DoNotOptimize(detectHarris(v).size());
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    // Kept in seconds, unlike the counter below, because the one-worker value is stored for the
    // later row: 0.04 s against 0.01 s gives a speed-up of 4.
    const double perView = seconds / (static_cast<double>(state.iterations()) * views.size());
    state.counters["workers"] = workers;
    state.counters["harris_ms_per_view"] = perView * 1e3;
    if (workers == 1)
        gHarrisOneWorkerSeconds = perView;
    else if (gHarrisOneWorkerSeconds > 0)
        state.counters["speedup_over_1"] = gHarrisOneWorkerSeconds / perView;
}

// The argument 1 must be registered first, as the row for 4 reads the time that row leaves behind.
BENCHMARK(BM_HarrisWorkers)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The same two worker counts taken in turns, view by view, so that both see the same load of a
// shared machine: the ratio of their sums is the speed-up over one worker.
void BM_HarrisWorkersInTurns(benchmark::State& state)
{
    const int workers = static_cast<int>(state.range(0));
    const Views& views = viewsOf("city");
    if (skippedWithoutFootage(state, views))
        return;
    using Clock = std::chrono::steady_clock;
    double one = 0, many = 0;
    for (auto _ : state)
        for (const auto& v : views)
            for (const int n : {1, workers}) {
                // Changing the worker count stays outside the timed span.
                pinWorkers(n);
                const auto t0 = Clock::now();
                benchmark::DoNotOptimize(detectHarris(v).size());
                (n == 1 ? one : many) += std::chrono::duration<double>(Clock::now() - t0).count();
            }
    const double count = static_cast<double>(state.iterations()) * views.size();
    state.counters["workers"] = workers;
    state.counters["ms_per_view_1"] = one * 1e3 / count;
    state.counters["ms_per_view_n"] = many * 1e3 / count;
    state.counters["speedup_over_1"] = one / many;
}

// The argument must not be 1: spans are sorted by n == 1, so the divisor of the speed-up would
// stay zero.
BENCHMARK(BM_HarrisWorkersInTurns)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(4.0);

} // namespace

int main(int argc, char** argv)
{
    // OpenBLAS threads would compete with the workers being measured.
    setenv("OPENBLAS_NUM_THREADS", "1", 1);
    benchmark::Initialize(&argc, argv);
    // A benchmark skipped for want of footage shows its error in the report, while the exit status
    // stays 0.
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
