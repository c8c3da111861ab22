// The render of a 1024 x 512 pair (the right view the left moved right by
// 5 px) with the default knobs, "Default" and "Latlong", beside OpenCV's DIS
// optical flow (medium preset) on the same grey pair, timed in the same run:
// the time ratios and the mean end-point errors of both. The CPU times are the
// whole process's (every thread), as the machine may be loaded by others.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <ctime>

#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

#include "../tests/DisparityTestGraph.h"

namespace {

using namespace DisparityTestGraph;
using Clock = std::chrono::steady_clock;

double processCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

constexpr int kWidth = 1024, kHeight = 512;
constexpr float kShift = 5.f;

cv::Mat greyView(double shift)
{
    cv::Mat m(kHeight, kWidth, CV_8UC1);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            m.at<unsigned char>(y, x) = cv::saturate_cast<unsigned char>(255.f * texture(x - shift, y, kWidth));
    return m;
}

// Mean |(dx - ex, dy)| of a plane's component pair, 10 px from the borders.
double endPointError(const NI::ImagePlane& p, int cx, float ex)
{
    double sum = 0;
    long n = 0;
    for (int y = 10; y < kHeight - 10; ++y)
        for (int x = 10; x < kWidth - 10; ++x, ++n)
            sum += std::hypot(p.at(x, y, cx) - ex, p.at(x, y, cx + 1));
    return sum / static_cast<double>(n);
}

void renderBesideDis(benchmark::State& state, const char* projection)
{
    Graph g({{"inputProjectionType", projection}},
            {{"width", std::to_string(kWidth)}, {"height", std::to_string(kHeight)}, {"shift", "5"}});
    DisparityGeneratorPlugin& op = g.op();
    const cv::Mat left = greyView(0), right = greyView(kShift);
    cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
    cv::Mat flow;
    NI::ImagePlane plane(op.info().box(), false, DisparityGeneratorPlugin::disparityChannels());
    // Once untimed, on both sides: the source's texture is made and the threads are up,
    // as DIS is given its pictures ready.
    op.fetchPlane(plane);
    dis->calc(left, right, flow);
    double renderSeconds = 0, disSeconds = 0, renderCpu = 0, disCpu = 0;
    for (auto _ : state) {
        op.clearPlaneCache();
        NI::ImagePlane p(op.info().box(), false, DisparityGeneratorPlugin::disparityChannels());
        const double c0 = processCpuSeconds();
        const auto t0 = Clock::now();
        op.fetchPlane(p);
        const auto t1 = Clock::now();
        const double c1 = processCpuSeconds();
        // Left to right: the same direction as disparityR.
        dis->calc(left, right, flow);
        const auto t2 = Clock::now();
        const double c2 = processCpuSeconds();
        renderCpu += c1 - c0;
        disCpu += c2 - c1;
        renderSeconds += std::chrono::duration<double>(t1 - t0).count();
        disSeconds += std::chrono::duration<double>(t2 - t1).count();
        plane = p;
    }
    double disError = 0;
    long n = 0;
    for (int y = 10; y < flow.rows - 10; ++y)
        for (int x = 10; x < flow.cols - 10; ++x, ++n) {
            const cv::Vec2f f = flow.at<cv::Vec2f>(y, x);
            disError += std::hypot(f[0] - kShift, f[1]);
        }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["render_ms"] = 1e3 * renderSeconds / iterations;
    state.counters["dis_ms"] = 1e3 * disSeconds / iterations;
    state.counters["time_ratio_render_to_dis"] = renderSeconds / disSeconds;
    state.counters["render_cpu_ms"] = 1e3 * renderCpu / iterations;
    state.counters["dis_cpu_ms"] = 1e3 * disCpu / iterations;
    state.counters["disparityL_epe_px"] = endPointError(plane, 0, -kShift);
    state.counters["disparityR_epe_px"] = endPointError(plane, 2, kShift);
    state.counters["dis_epe_px"] = disError / static_cast<double>(n);
}

void BM_DefaultRenderBesideDIS_1024x512(benchmark::State& state) { renderBesideDis(state, "Default"); }
void BM_LatlongRenderBesideDIS_1024x512(benchmark::State& state) { renderBesideDis(state, "Latlong"); }

} // namespace

BENCHMARK(BM_DefaultRenderBesideDIS_1024x512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LatlongRenderBesideDIS_1024x512)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
