// The tracker's coarse-to-fine matchers (LM, translate and translate/rotate,
// 3 levels) beside OpenCV's pyramidal Lucas-Kanade at the crop centre and
// matchTemplate (TM_SQDIFF) with a parabolic sub-pixel peak, on the same 200
// footage crops shifted by known sub-pixel amounts: mean end-point error and
// time per match of each, and each as a ratio to the two yardsticks.

#include <Tracker/TemplateMatch.h>

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "../../../Motion/tests/MotionFootage.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>

namespace {

using namespace Norv::Image;

// Runs four shift estimators over one shared set of crops and compares their accuracy and speed.
// The crops are built once, on first use, and each benchmark hands its estimator to a common
// runner that times it and stores mean error and seconds per match under a name. After the
// benchmarks have run, main looks those names up again to print the ratios, so the strings in both
// places must agree.
constexpr int kPattern = 41, kSearch = 81, kLevels = 3, kCrops = 200;

struct Crop {
    ImageBuffer<float> pattern, search, before; // before: the search area unshifted
    double px, py;                              // frame position of the pattern
    double ox, oy;                              // frame position of the search area
    double dx, dy;                              // the known shift
};

struct Scene {
    std::vector<Crop> crops;
    bool footage = false;
    static const Scene& get()
    {
        // Built on the first call and then shared, so every estimator sees identical crops.
        static Scene s = make();
        return s;
    }
    static Scene make()
    {
        Scene s;
        motionfootage::Photograph photo = motionfootage::firstPhotograph(TESSIM_SOURCE_DIR);
        s.footage = photo.width > 0;
        if (!s.footage) { // a smooth stand-in texture
            photo.width = 1024, photo.height = 512;
            for (int y = 0; y < photo.height; ++y)
                for (int x = 0; x < photo.width; ++x)
                    photo.grey.push_back(0.5f +
                                         0.2f * std::sin(0.13f * x + 0.07f * y) * std::cos(0.05f * x - 0.11f * y));
        }
        unsigned seed = 12345;
        // A fixed seed makes the crops the same on every run; unsigned overflow wraps by
        // definition. Bits 8 to 23 are taken because the lowest bits of such a generator repeat
        // quickly. The result spans 0 to 1, both ends included. Reordering the draws below changes
        // every crop.
        auto uniform = [&]() {
            seed = seed * 1103515245u + 12345u;
            return ((seed >> 8) & 0xffff) / 65535.0;
        };
        for (int i = 0; i < kCrops; ++i) {
            Crop c;
            // Whole-pixel origin with a margin of 40 on each side for the shifted bicubic reads:
            // at width 1024 it runs from 40 to 903, so the last column read unshifted is 983. The
            // photograph must be larger than 161 pixels each way.
            c.ox = 40 + std::floor(uniform() * (photo.width - kSearch - 80));
            c.oy = 40 + std::floor(uniform() * (photo.height - kSearch - 80));
            // The pattern sits (81 - 41) / 2 = 20 pixels inside the search area, so no shift means
            // a match at offset 20.
            c.px = c.ox + (kSearch - kPattern) / 2;
            c.py = c.oy + (kSearch - kPattern) / 2;
            c.dx = 4 * uniform() - 2;
            c.dy = 4 * uniform() - 2;
            c.pattern.allocate(kPattern, kPattern, 1);
            for (int y = 0; y < kPattern; ++y)
                for (int x = 0; x < kPattern; ++x)
                    c.pattern.at(x, y, 0) = photo.at(int(c.px) + x, int(c.py) + y);
            c.search.allocate(kSearch, kSearch, 1);
            c.before.allocate(kSearch, kSearch, 1);
            for (int y = 0; y < kSearch; ++y)
                for (int x = 0; x < kSearch; ++x) {
                    // Reading at minus the shift moves the content by plus the shift: with dx =
                    // 1.5, search pixel 10 shows what lay at 8.5.
                    c.search.at(x, y, 0) = photo.bicubic(c.ox + x - c.dx, c.oy + y - c.dy);
                    c.before.at(x, y, 0) = photo.at(int(c.ox) + x, int(c.oy) + y);
                }
            s.crops.push_back(std::move(c));
        }
        return s;
    }
};

// Halving pyramid, sizes rounded up, 2 x 2 means with the edge repeated.
std::vector<ImageBuffer<float>> pyramid(const ImageBuffer<float>& image)
{
    std::vector<ImageBuffer<float>> levels{image};
    for (int L = 1; L < kLevels; ++L) {
        // The reference is last used before the push_back below, which may reallocate the vector
        // and invalidate it.
        const ImageBuffer<float>& f = levels.back();
        ImageBuffer<float> c;
        c.allocate((f.width + 1) / 2, (f.height + 1) / 2, 1);
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                // With 41 columns the next level has 21; its column 20 would need columns 40 and
                // 41, so 40 is used twice.
                const int x1 = std::min(2 * x + 1, f.width - 1), y1 = std::min(2 * y + 1, f.height - 1);
                c.at(x, y, 0) =
                    0.25f * (f.at(2 * x, 2 * y, 0) + f.at(x1, 2 * y, 0) + f.at(2 * x, y1, 0) + f.at(x1, y1, 0));
            }
        levels.push_back(c);
    }
    return levels;
}

cv::Mat toMat(const ImageBuffer<float>& b)
{
    cv::Mat m(b.height, b.width, CV_8UC1);
    for (int y = 0; y < b.height; ++y)
        for (int x = 0; x < b.width; ++x)
            m.at<unsigned char>(y, x) = cv::saturate_cast<unsigned char>(255.f * b.at(x, y, 0));
    return m;
}

struct Result {
    double epe = 0, seconds = 0;
};
std::map<std::string, Result>& results()
{
    static std::map<std::string, Result> r;
    return r;
}

// One pass over all crops; `estimate` returns the found shift.
template <class Estimate> void runAll(benchmark::State& state, const char* name, Estimate&& estimate)
{
    // Fetched before the loop so that building the crops stays out of the timing.
    const Scene& scene = Scene::get();
    double epe = 0, seconds = 0;
    long matches = 0;
    for (auto _ : state) {
        // The error restarts with each pass while seconds and matches accumulate, so the error is
        // that of the last pass and the time a mean over all.
        epe = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (const Crop& c : scene.crops) {
            // Whatever the estimator prepares per crop, such as pyramids or byte conversion,
            // counts towards its time.
            double ex = 0, ey = 0;
            estimate(c, ex, ey);
            epe += std::hypot(ex - c.dx, ey - c.dy);
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        matches += kCrops;
    }
    Result& r = results()[name];
    r.epe = epe / kCrops;
    r.seconds = seconds / matches;
    state.counters["epe_px"] = r.epe;
    state.counters["us_per_match"] = 1e6 * r.seconds;
    state.counters["footage"] = scene.footage ? 1 : 0;
}

template <bool rotate> void trackerLM(const Crop& c, double& ex, double& ey)
{
    PatternMatchState s;
    s.patternLevels = pyramid(c.pattern);
    s.searchLevels = pyramid(c.search);
    std::vector<SampleList> samples;
    SampleList all;
    for (int y = 0; y < kPattern; ++y)
        for (int x = 0; x < kPattern; ++x)
            all.emplace_back(x, y);
    buildLevelSamples(s.patternLevels, all, s.patternSamples);
    s.searchOriginX = int(c.ox);
    s.searchOriginY = int(c.oy);
    // The search starts at the unshifted position, so the distance the first two parameters move
    // is the estimated shift. The rotating model has a third parameter, which starts at 0 and is
    // not scored.
    s.params = MatchVector(rotate ? 3 : 2, 0.0);
    s.params[0] = c.px;
    s.params[1] = c.py;
    const float centre[2] = {kPattern / 2.0f, kPattern / 2.0f};
    std::string message;
    int iterations = 0;
    if (rotate)
        matchPatternTranslateRotate(InverseCompositionalLM, s, centre, message, iterations);
    else
        matchPatternTranslate(InverseCompositionalLM, s, centre, message, iterations);
    ex = s.params[0] - c.px;
    ey = s.params[1] - c.py;
}

void BM_TrackerTranslateLM(benchmark::State& state) { runAll(state, "translate", trackerLM<false>); }
void BM_TrackerTranslateRotateLM(benchmark::State& state) { runAll(state, "translate/rotate", trackerLM<true>); }

void BM_OpenCVPyrLK(benchmark::State& state)
{
    runAll(state, "pyrLK", [](const Crop& c, double& ex, double& ey) {
        const cv::Mat before = toMat(c.before), after = toMat(c.search);
        std::vector<cv::Point2f> from{{kSearch / 2.0f, kSearch / 2.0f}}, to;
        std::vector<unsigned char> status;
        std::vector<float> err;
        // OpenCV's maxLevel counts from zero, so 2 gives three levels.
        cv::calcOpticalFlowPyrLK(before, after, from, to, status, err, cv::Size(kPattern, kPattern), kLevels - 1);
        ex = to[0].x - from[0].x;
        ey = to[0].y - from[0].y;
    });
}

void BM_OpenCVMatchTemplate(benchmark::State& state)
{
    runAll(state, "matchTemplate", [](const Crop& c, double& ex, double& ey) {
        // Wraps the crop's pixels without copying; no step is passed, so the rows must be
        // contiguous. The const_cast only satisfies the constructor, as matchTemplate just reads
        // its inputs.
        cv::Mat search(kSearch, kSearch, CV_32F, const_cast<float*>(c.search.pixels));
        cv::Mat pattern(kPattern, kPattern, CV_32F, const_cast<float*>(c.pattern.pixels));
        cv::Mat score;
        // The score is 81 - 41 + 1 = 41 square, lowest at the best match; no shift lies at (20,
        // 20).
        cv::matchTemplate(search, pattern, score, cv::TM_SQDIFF);
        cv::Point at;
        cv::minMaxLoc(score, nullptr, nullptr, &at, nullptr);
        // Vertex of the parabola through three scores: 4, 1, 2 give d = 4 and 0.5 * 2 / 4 = 0.25
        // towards the right. Around a minimum it stays within half a pixel; a flat triple gives 0.
        auto peak = [](float l, float m, float r) {
            const float d = l - 2 * m + r;
            return d > 0 ? 0.5 * (l - r) / d : 0.0;
        };
        double sx = at.x, sy = at.y;
        // A minimum on the border lacks a neighbour and keeps its whole-pixel position.
        if (at.x > 0 && at.x < score.cols - 1)
            sx += peak(score.at<float>(at.y, at.x - 1), score.at<float>(at.y, at.x), score.at<float>(at.y, at.x + 1));
        if (at.y > 0 && at.y < score.rows - 1)
            sy += peak(score.at<float>(at.y - 1, at.x), score.at<float>(at.y, at.x), score.at<float>(at.y + 1, at.x));
        // Equals sx - 20: a peak at 21.25 is a shift of 1.25.
        ex = c.ox + sx - c.px;
        ey = c.oy + sy - c.py;
    });
}

// One iteration suffices, as a single pass already covers 200 matches.
BENCHMARK(BM_TrackerTranslateLM)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TrackerTranslateRotateLM)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OpenCVPyrLK)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OpenCVMatchTemplate)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto& r = results();
    for (const char* ours : {"translate", "translate/rotate"}) {
        // A benchmark left out by a command-line filter has no entry; checking first also keeps
        // operator[] from adding an empty one.
        if (!r.count(ours))
            continue;
        for (const char* yard : {"pyrLK", "matchTemplate"}) {
            if (!r.count(yard))
                continue;
            // Ratios below 1 favour the tracker; the floor of 1e-12 prevents division by zero.
            std::printf("%-16s vs %-13s  error ratio %.3f  time ratio %.3f\n", ours, yard,
                        r[ours].epe / std::max(r[yard].epe, 1e-12), r[ours].seconds / std::max(r[yard].seconds, 1e-12));
        }
    }
    return 0;
}
