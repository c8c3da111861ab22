// The CPU image processors on a 4096 x 2048 float texture beside OpenCV on the same pixels:
// point and bilinear halving, the fast blur at sigma 2 and 8, a box blur of radius 4 and a
// bilinear move-sampler halving. Each runs on one thread and on all cores; the summary
// prints milliseconds per megapixel of the source and our time over OpenCV's.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <libTessimVR/Base/qnBoxblurSampler.h>
#include <libTessimVR/Base/qnFastBlur.h>
#include <libTessimVR/Base/qnImageResizerProc.h>
#include <libTessimVR/Base/qnMoveSampler.h>
#include <libTessimVR/Base/qnHostAdaptor.h>

#include <TestSupport/RatioReport.h>

namespace {

const int kWidth = 4096, kHeight = 2048;
// 8.388608, the divisor that turns milliseconds per run into milliseconds per source megapixel.
const double kMegapixels = kWidth * double(kHeight) / 1e6;

// One texture of about 34 MB, made on first use and shared by both libraries. The benchmarks only
// read it, so their order does not change the input.
QnFloatTexture& source()
{
    static QnFloatTexture t(kWidth, kHeight);
    return t;
}

void fillSource()
{
    QnFloatTexture& t = source();
    unsigned s = 12345;
    for (int j = 0; j < kHeight; ++j)
        for (int i = 0; i < kWidth; ++i) {
            // A congruential generator with a fixed seed, wrapping at 32 bits, so each run sees
            // the same noise. The lowest bits of such a generator repeat quickly and are shifted
            // out; the next 16 give values from 0 to just below 1. The first step gives
            // 3554416254, from which 56342 is taken, or about 0.86.
            s = s * 1103515245u + 12345u;
            t.at(i, j) = static_cast<float>((s >> 8) & 0xFFFF) / 65536.0f;
        }
    t.setEdgeModes(1, 1);
}

cv::Mat sourceMat()
{
    QnFloatTexture& t = source();
    // Wraps the texture's memory without a copy, so the Mat is valid only while source() lives.
    // OpenCV takes the stride in bytes.
    return cv::Mat(kHeight, kWidth, CV_32F, t.pixels, static_cast<std::size_t>(t.rowStride));
}

// Argument 0: one thread; 1: all cores.
int threadsFor(const benchmark::State& state)
{
    return state.range(0) == 0 ? 1 : static_cast<int>(std::thread::hardware_concurrency());
}

// Sets both libraries to the same count, so that a pair is compared on equal terms. Nothing is
// restored afterwards: each benchmark makes one of these before its loop, or it would run with the
// count of the one before.
struct Threads {
    explicit Threads(const benchmark::State& state)
    {
        const int n = threadsFor(state);
        Quennel::Thread::setWorkerCount(n);
        cv::setNumThreads(n);
    }
};

void OursResize(benchmark::State& state, int filter)
{
    Threads threads(state);
    QnFloatTexture dst(kWidth / 2, kHeight / 2);
    for (auto _ : state) {
        // The processor is built anew in each pass, so its set-up is timed; the destination is
        // allocated once outside.
        QnImageResizerProc<float> r;
        r.scaleX = r.scaleY = 0.5f;
        r.filter = filter;
        r.processTextures(&source(), &dst);
        benchmark::DoNotOptimize(dst.pixels[0]);
    }
}
void OpenCvResize(benchmark::State& state, int interpolation)
{
    Threads threads(state);
    cv::Mat src = sourceMat(), dst;
    for (auto _ : state) {
        // OpenCV allocates dst in the first pass and reuses it while size and type stay the same.
        // The zero factors make it derive the scale from the target size.
        cv::resize(src, dst, cv::Size(kWidth / 2, kHeight / 2), 0, 0, interpolation);
        benchmark::DoNotOptimize(dst.data);
    }
}
void OursMoveBilinear(benchmark::State& state)
{
    Threads threads(state);
    QnFloatTexture dst(kWidth / 2, kHeight / 2);
    for (auto _ : state) {
        QnMoveSampler<float> m;
        m.filterType = Bilinear;
        // Scale 2, where OursResize has 0.5, because this transform leads from destination to
        // source pixels.
        m.transform.scale(2.0f, 2.0f);
        m.process(&source(), &dst);
        benchmark::DoNotOptimize(dst.pixels[0]);
    }
}
void OursFastBlur(benchmark::State& state, float sigma)
{
    Threads threads(state);
    QnFloatTexture dst(kWidth, kHeight);
    for (auto _ : state) {
        Quennel::Processor::FastBlur<float> b(sigma, sigma);
        b.processTextures(&source(), &dst);
        benchmark::DoNotOptimize(dst.pixels[0]);
    }
}
void OpenCvGaussian(benchmark::State& state, double sigma)
{
    Threads threads(state);
    cv::Mat src = sourceMat(), dst;
    for (auto _ : state) {
        // With an empty size OpenCV derives the kernel from sigma; for float images it spans four
        // sigma to each side, so 17 taps at sigma 2 and 65 at sigma 8.
        cv::GaussianBlur(src, dst, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
        benchmark::DoNotOptimize(dst.data);
    }
}
void OursBoxBlur(benchmark::State& state)
{
    Threads threads(state);
    QnFloatTexture dst(kWidth, kHeight);
    // Built once outside the loop, so unlike in the resize and fast blur runs its construction is
    // not timed.
    BoxblurSampler<float> b(4.0f, 4.0f, 1);
    for (auto _ : state) {
        b.process(&source(), &dst);
        benchmark::DoNotOptimize(dst.pixels[0]);
    }
}
void OpenCvBoxBlur(benchmark::State& state)
{
    Threads threads(state);
    cv::Mat src = sourceMat(), dst;
    for (auto _ : state) {
        // Radius 4 on both sides of the centre pixel is a window of 2*4+1=9; the anchor (-1, -1)
        // means the centre.
        cv::blur(src, dst, cv::Size(9, 9), cv::Point(-1, -1), cv::BORDER_REPLICATE);
        benchmark::DoNotOptimize(dst.data);
    }
}

void registerPair(const std::string& name, void (*ours)(benchmark::State&), void (*theirs)(benchmark::State&))
{
    // The two names differ only in their prefix, which is how RatioReporter finds the partner.
    // Wall time is used because the main thread's CPU time would leave out the workers.
    benchmark::RegisterBenchmark(("ours/" + name).c_str(), ours)
        ->Arg(0)
        ->Arg(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("opencv/" + name).c_str(), theirs)
        ->Arg(0)
        ->Arg(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

// Prints the table of milliseconds per megapixel and ratios after the usual output; the
// times are the shared ratio report's record (milliseconds, the benchmarks' unit).
class RatioReporter : public benchratio::Recorder {
public:
    void Finalize() override
    {
        Recorder::Finalize();
        std::printf("\n%-32s %12s %12s %10s\n", "operation (threads)", "ours ms/MP", "opencv ms/MP", "ratio");
        for (const auto& [name, ours] : realTime) {
            // rfind from position 0 tests for the prefix. Only our entries start a row, so each
            // pair is printed once.
            if (name.rfind("ours/", 0) != 0)
                continue;
            const std::string rest = name.substr(5);
            const auto it = realTime.find("opencv/" + rest);
            // The partner is absent when a filter selected only our side.
            if (it == realTime.end())
                continue;
            const std::size_t slash = rest.find('/');
            // For "resize_point_half/0/real_time" the first slash is at 17 and "/0/" follows, so
            // the label is "resize_point_half (1 thread)". The second test accepts a name that
            // ends right after the argument.
            const bool one = rest.compare(slash, 3, "/0/") == 0 || rest.compare(slash, std::string::npos, "/0") == 0;
            const std::string label = rest.substr(0, slash) + (one ? " (1 thread)" : " (all cores)");
            // 16.78 ms prints as 2.000 ms/MP. A ratio above 1 means that ours is slower.
            std::printf("%-32s %12.3f %12.3f %10.2f\n", label.c_str(), ours / kMegapixels, it->second / kMegapixels,
                        ours / it->second);
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    // OpenBLAS (loaded with OpenCV) at one thread before anything runs.
    if (auto set = reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads")))
        set(1);
    // Must come before the benchmarks run, since none of them fills the source itself.
    fillSource();
    // registerPair takes plain function pointers, so these lambdas must not capture; filter and
    // sigma are written into their bodies instead.
    registerPair(
        "resize_point_half", [](benchmark::State& s) { OursResize(s, 0); },
        [](benchmark::State& s) { OpenCvResize(s, cv::INTER_NEAREST); });
    registerPair(
        "resize_bilinear_half", [](benchmark::State& s) { OursResize(s, 1); },
        [](benchmark::State& s) { OpenCvResize(s, cv::INTER_LINEAR); });
    // The move sampler does the same halving as the bilinear resize, so it shares that OpenCV
    // partner.
    registerPair("move_bilinear_half", OursMoveBilinear,
                 [](benchmark::State& s) { OpenCvResize(s, cv::INTER_LINEAR); });
    registerPair(
        "fast_blur_sigma2", [](benchmark::State& s) { OursFastBlur(s, 2.0f); },
        [](benchmark::State& s) { OpenCvGaussian(s, 2.0); });
    registerPair(
        "fast_blur_sigma8", [](benchmark::State& s) { OursFastBlur(s, 8.0f); },
        [](benchmark::State& s) { OpenCvGaussian(s, 8.0); });
    registerPair("box_blur_radius4", OursBoxBlur, OpenCvBoxBlur);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    // The reporter passed here takes the place of the library's default display reporter.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
