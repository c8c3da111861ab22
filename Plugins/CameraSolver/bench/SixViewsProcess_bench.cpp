// The whole `ambrel python` Match and Solve process on the six rectilinear views of
// demo/camera-solver-solve.py (cut from the courtyard panorama), against a yardstick on the
// same views in the same run: OpenCV's SIFT detection, FLANN matching with the ratio test
// (0.8) over every camera pair (cv::detail::BestOf2NearestMatcher, which also finds each
// pair's homography inliers) and cv::detail::BundleAdjusterRay on those matches, from the
// homography-based estimate at the known focal length. The yardstick reads the six views from
// files, as a process of its own would; both run on AMBREL_NUM_CPUS (default 4) threads.
// Match alone against the same detection and matching, and the process's peak memory against
// the planes it holds (the panorama it reads and the six views, RGBA float).
#include <benchmark/benchmark.h>

#include <TestSupport/RatioReport.h>

#include <OpenImageIO/imageio.h>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/stitching/detail/matchers.hpp>
#include <opencv2/stitching/detail/motion_estimators.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kViews = 6;
constexpr int kViewSize = 512;
constexpr double kFieldOfView = 110.0; // degrees, of every view

int threads()
{
    const char* env = std::getenv("AMBREL_NUM_CPUS");
    const int n = env ? std::atoi(env) : 0;
    return n > 0 ? n : 4;
}

std::string footage() { return TESSIM_SOURCE_DIR "/.cache/footage/courtyard.exr"; }

struct ProcessRun {
    bool ok = false;
    double peakBytes = 0;
};

// Runs `ambrel python SCRIPT SOURCE FOOTAGE args...` quietly; its peak resident memory.
ProcessRun runAmbrel(const std::vector<std::string>& args)
{
    std::vector<std::string> words{AMBREL_EXE, "python", "-q", BENCH_SCRIPT, TESSIM_SOURCE_DIR, footage()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env{"AMBREL_NUM_CPUS=" + std::to_string(threads())};
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("AMBREL_NUM_CPUS=", 0) != 0)
            env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ProcessRun run;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        rusage usage{};
        if (wait4(pid, &status, 0, &usage) == pid) {
            run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            run.peakBytes = static_cast<double>(usage.ru_maxrss) * 1024.0;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    return run;
}

// The six cut views, written once by ambrel into a scratch folder of this process.
struct Views {
    Views()
    {
        if (!fs::exists(footage()))
            return;
        std::string pattern = (fs::temp_directory_path() / "bench-six-views-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            return;
        dir = pattern;
        ok = runAmbrel({"views", dir}).ok;
        for (int v = 1; ok && v <= kViews; ++v)
            ok = fs::exists(file(v));
        if (auto in = OIIO::ImageInput::open(footage())) {
            const OIIO::ImageSpec& s = in->spec();
            planeBytes = (static_cast<double>(s.width) * s.height + kViews * double(kViewSize) * kViewSize) * 4 * 4;
        }
    }
    ~Views()
    {
        std::error_code ignored;
        if (!dir.empty())
            fs::remove_all(dir, ignored);
    }
    std::string file(int v) const { return dir + "/view" + std::to_string(v) + ".exr"; }

    std::string dir;
    bool ok = false;
    double planeBytes = 0;
};

Views& views()
{
    static Views v;
    return v;
}

// A view as 8-bit luminance, as SIFT takes it.
cv::Mat readGrey(const std::string& path)
{
    auto in = OIIO::ImageInput::open(path);
    if (!in)
        return {};
    const OIIO::ImageSpec& s = in->spec();
    std::vector<float> pixels(static_cast<std::size_t>(s.width) * s.height * s.nchannels);
    if (!in->read_image(0, 0, 0, s.nchannels, OIIO::TypeDesc::FLOAT, pixels.data()))
        return {};
    cv::Mat grey(s.height, s.width, CV_8UC1);
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) {
            const float* p = &pixels[(static_cast<std::size_t>(y) * s.width + x) * s.nchannels];
            const float l = s.nchannels >= 3 ? 0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2] : p[0];
            // Linear light into 8 bits through a 2.2 gamma, as a photograph holds it.
            const float v = std::pow(std::min(std::max(l, 0.0f), 1.0f), 1.0f / 2.2f);
            grey.at<unsigned char>(y, x) = static_cast<unsigned char>(std::lround(v * 255.0f));
        }
    return grey;
}

std::size_t yardstick(bool adjust)
{
    std::vector<cv::detail::ImageFeatures> features(kViews);
    cv::Ptr<cv::SIFT> sift = cv::SIFT::create();
    for (int v = 0; v < kViews; ++v) {
        const cv::Mat grey = readGrey(views().file(v + 1));
        cv::detail::computeImageFeatures(sift, grey, features[static_cast<std::size_t>(v)]);
        features[static_cast<std::size_t>(v)].img_idx = v;
    }
    std::vector<cv::detail::MatchesInfo> pairs;
    cv::detail::BestOf2NearestMatcher matcher(false, 1.0f - 0.8f);
    matcher(features, pairs);
    matcher.collectGarbage();
    std::size_t matches = 0;
    for (const cv::detail::MatchesInfo& p : pairs)
        matches += static_cast<std::size_t>(p.num_inliers);
    if (!adjust)
        return matches;
    std::vector<cv::detail::CameraParams> cameras;
    cv::detail::HomographyBasedEstimator estimator;
    if (!estimator(features, pairs, cameras))
        return 0;
    const double focal = 0.5 * kViewSize / std::tan(0.5 * kFieldOfView * M_PI / 180.0);
    for (cv::detail::CameraParams& c : cameras) {
        c.R.convertTo(c.R, CV_32F);
        c.focal = focal;
    }
    cv::detail::BundleAdjusterRay adjuster;
    adjuster.setConfThresh(1.0);
    return adjuster(features, pairs, cameras) ? matches : 0;
}

bool skip(benchmark::State& state)
{
    if (views().ok)
        return false;
    state.SkipWithError("no courtyard.exr in .cache/footage (scripts/fetch-footage.sh), or ambrel could not cut it");
    return true;
}

void processBenchmark(benchmark::State& state, const char* mode)
{
    if (skip(state))
        return;
    double peak = 0;
    for (auto _ : state) {
        const ProcessRun run = runAmbrel({mode});
        if (!run.ok) {
            state.SkipWithError("the ambrel process failed");
            return;
        }
        peak = std::max(peak, run.peakBytes);
    }
    state.counters["peak_MB"] = peak / 1e6;
    state.counters["planes_MB"] = views().planeBytes / 1e6;
    state.counters["peak_per_plane_byte"] = views().planeBytes > 0 ? peak / views().planeBytes : 0.0;
}

void BM_WholeMatchAndSolveProcess(benchmark::State& state) { processBenchmark(state, "solve"); }
BENCHMARK(BM_WholeMatchAndSolveProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_MatchProcess(benchmark::State& state) { processBenchmark(state, "match"); }
BENCHMARK(BM_MatchProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void yardstickBenchmark(benchmark::State& state, bool adjust)
{
    if (skip(state))
        return;
    cv::setNumThreads(threads());
    std::size_t inliers = 0;
    for (auto _ : state)
        inliers = yardstick(adjust);
    if (inliers == 0)
        state.SkipWithError("the yardstick found no matches or its adjuster failed");
    state.counters["inliers"] = static_cast<double>(inliers);
}

void BM_SiftFlannRatioBundleAdjusterRay(benchmark::State& state) { yardstickBenchmark(state, true); }
BENCHMARK(BM_SiftFlannRatioBundleAdjusterRay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SiftFlannRatio(benchmark::State& state) { yardstickBenchmark(state, false); }
BENCHMARK(BM_SiftFlannRatio)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    return benchratio::runWithRatios(
        argc, argv,
        {{"BM_WholeMatchAndSolveProcess/iterations:3/real_time",
          "BM_SiftFlannRatioBundleAdjusterRay/iterations:3/real_time"},
         {"BM_MatchProcess/iterations:3/real_time", "BM_SiftFlannRatio/iterations:3/real_time"}});
}
