// The estimate with JTV (the stitcher's solver and settings) beside OpenCV's
// DIS optical flow (medium preset) on the same 1024 x 512 pair, both timed
// in the same run: the time ratio and both mean end-point errors.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

#include "Motion/qirPrimalDual.h"
#include "MotionBenchSupport.h"

namespace {

using namespace motionbench;

cv::Mat toGrey8(const Qir::Image::Image& im)
{
    cv::Mat m(im.box().height(), im.box().width(), CV_8UC1);
    for (int y = 0; y < m.rows; ++y)
        for (int x = 0; x < m.cols; ++x)
            m.at<unsigned char>(y, x) = cv::saturate_cast<unsigned char>(255.f * at(im, x, y));
    return m;
}

void BM_JTVBesideDIS_1024x512(benchmark::State& state)
{
    Session& s = Session::get();
    Pair& pair = Pair::get();
    Qir::NumericalOptimisation::Motion::PrimalDual::JTV solver(1.f, 1.f);
    solver.setRefreshInterval(1); // as the stitcher sets it
    solver.setTau(0.5f);
    MotionEstimatorParameters params;
    stitcherSettings(params);
    Qir::ImagePyramid::GaussianImagePyramidFactory factory(
        Qir::MotionEstimator::matchingPyramidSigma(params.levelRatio));
    Qir::MotionEstimator::MotionEstimator estimator(solver, factory, params);
    const ImagePtr vectors = s.image(pair.first->box(), 4);
    const cv::Mat first = toGrey8(*pair.first), second = toGrey8(*pair.second);
    cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
    cv::Mat flow;
    using Clock = std::chrono::steady_clock;
    double jtvSeconds = 0, disSeconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        estimator.estimateVectors(pair.first, pair.second, vectors);
        const auto t1 = Clock::now();
        // First to second, as channels 2-3.
        dis->calc(first, second, flow);
        const auto t2 = Clock::now();
        jtvSeconds += std::chrono::duration<double>(t1 - t0).count();
        disSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    double disError = 0;
    long n = 0;
    for (int y = 10; y < flow.rows - 10; ++y)
        for (int x = 10; x < flow.cols - 10; ++x, ++n) {
            const cv::Vec2f f = flow.at<cv::Vec2f>(y, x);
            disError += std::hypot(f[0] - 3.f, f[1]);
        }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["jtv_ms"] = 1e3 * jtvSeconds / iterations;
    state.counters["dis_ms"] = 1e3 * disSeconds / iterations;
    state.counters["time_ratio_jtv_to_dis"] = jtvSeconds / disSeconds;
    state.counters["jtv_epe_px"] = endPointError(*vectors, 2, 3.f);
    state.counters["dis_epe_px"] = disError / static_cast<double>(n);
    state.counters["footage"] = pair.footage ? 1 : 0;
}

} // namespace

// Enough rounds that one slow round of either (a busy machine) moves the ratio little.
BENCHMARK(BM_JTVBesideDIS_1024x512)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

BENCHMARK_MAIN();
