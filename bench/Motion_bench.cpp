// Dense motion estimation: one coarse-to-fine estimate with the stitcher's
// settings on a 1024 x 512 pair (the grey channel of the first photograph
// in .cache/footage when it is there, else a generated texture, against its
// copy moved by 3 px), and one TV iteration (dual and primal step) over a
// 2048 x 1024 working box beside a parallel memcpy of the bytes those two
// kernels read and write, timed in the same run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include <OpenImageIO/imageio.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "Motion/qirMotionEstimator.h"
#include "Motion/qirPrimalDual.h"
#include "PluginBase/qirImageOpsFill.h"
#include "PluginBase/qirImageOpsResample.h"
#include "PluginBase/qirKernelRegistration.h"
#include "Qir/QirLibrary.h"

namespace {

using ImagePtr = Qir::ImageMemory::ImagePtr;
using Box = Quennel::Math::Rect<int>;
using Qir::MotionEstimator::MotionEstimatorParameters;

float& at(const Qir::Image::Image& im, int x, int y, int c = 0) { return *static_cast<float*>(im.address(x, y, c)); }

// The device, a bound context and an open memory context for the process.
struct Session {
    Qir::Compute::DevicePtr device = QirLibrary::GetCurrentCPUContext();
    Qir::Compute::AutoContextThreadBinder binder{device};
    std::unique_ptr<Qir::ImageMemory::MemoryContext> memory;
    Session()
    {
        Quennel::Research::registerPrecompiledKernels();
        Qir::ImageMemory::MemoryManager::addDevice(device.get());
        memory = std::make_unique<Qir::ImageMemory::MemoryContext>(device.get());
    }
    ImagePtr image(const Box& box, int components)
    {
        return Qir::ImageMemory::MemoryManager::allocateImage(device.get(), box, components, Qir::Pixel::eFloat32);
    }
    static Session& get()
    {
        static Session s;
        return s;
    }
};

// The first footage photograph as tone-mapped grey at 1024 x 512, or null.
ImagePtr footageGrey(Session& s, const Box& box)
{
    const std::filesystem::path folder = std::filesystem::path(TESSIM_SOURCE_DIR) / ".cache" / "footage";
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        if (e.path().extension() == ".exr")
            files.push_back(e.path());
    if (files.empty())
        return nullptr;
    std::sort(files.begin(), files.end());
    auto in = OIIO::ImageInput::open(files.front().string());
    if (!in)
        return nullptr;
    const OIIO::ImageSpec& spec = in->spec();
    std::vector<float> pixels(static_cast<std::size_t>(spec.width) * spec.height * spec.nchannels);
    if (!in->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, pixels.data()))
        return nullptr;
    ImagePtr full = s.image(Box(0, 0, spec.width, spec.height), 1);
    for (int y = 0; y < spec.height; ++y)
        for (int x = 0; x < spec.width; ++x) {
            const float* p = &pixels[(static_cast<std::size_t>(y) * spec.width + x) * spec.nchannels];
            const float l = spec.nchannels >= 3 ? 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2] : p[0];
            at(*full, x, y) = std::max(l, 0.f) / (1.f + std::max(l, 0.f));
        }
    ImagePtr grey = s.image(box, 1);
    Qir::ImageOps::resize(*full, *grey);
    return grey;
}

ImagePtr texture(Session& s, const Box& box)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> angle(0.0, 2.0 * M_PI), period(12.0, 48.0), amp(0.5, 1.0);
    struct Wave {
        double kx, ky, phase, a;
    };
    std::vector<Wave> waves;
    for (int i = 0; i < 24; ++i) {
        const double a = angle(rng), p = period(rng);
        waves.push_back({std::cos(a) * 2 * M_PI / p, std::sin(a) * 2 * M_PI / p, angle(rng), amp(rng)});
    }
    ImagePtr im = s.image(box, 1);
    for (int y = box.y0; y < box.y1; ++y)
        for (int x = box.x0; x < box.x1; ++x) {
            double v = 0;
            for (const Wave& w : waves)
                v += w.a * std::sin(w.kx * x + w.ky * y + w.phase);
            at(*im, x, y) = static_cast<float>(0.5 + v / 16);
        }
    return im;
}

// The pair of the estimate: an image and its copy moved right by 3 px.
struct Pair {
    ImagePtr first, second;
    bool footage = false;
    static Pair& get()
    {
        static Pair p = make();
        return p;
    }
    static Pair make()
    {
        Session& s = Session::get();
        const Box box(0, 0, 1024, 512);
        Pair p;
        p.first = footageGrey(s, box);
        p.footage = p.first != nullptr;
        if (!p.first)
            p.first = texture(s, box);
        p.second = s.image(box, 1);
        for (int y = 0; y < box.y1; ++y)
            for (int x = 0; x < box.x1; ++x)
                at(*p.second, x, y) = at(*p.first, std::max(0, x - 3), y);
        return p;
    }
};

void stitcherSettings(MotionEstimatorParameters& p)
{
    p.initialScale = 1.f;
    p.levelRatio = 0.8f;
    p.minimumLevelSize = 30;
    p.iterations.addValue(8);
    p.warps.addValue(4);
    p.windowRadius.addValue(2);
}

// Mean end-point error of channels (c, c + 1) against (ex, 0), 10 px from
// the borders.
double endPointError(const Qir::Image::Image& v, int c, float ex)
{
    double sum = 0;
    long n = 0;
    for (int y = 10; y < v.box().y1 - 10; ++y)
        for (int x = 10; x < v.box().x1 - 10; ++x, ++n)
            sum += std::hypot(at(v, x, y, c) - ex, at(v, x, y, c + 1));
    return sum / static_cast<double>(n);
}

void BM_EstimateTV_1024x512(benchmark::State& state)
{
    Session& s = Session::get();
    Pair& pair = Pair::get();
    Qir::NumericalOptimisation::Motion::PrimalDual::TV solver(1.f);
    Qir::ImagePyramid::GaussianImagePyramidFactory factory(1.5f);
    MotionEstimatorParameters params;
    stitcherSettings(params);
    Qir::MotionEstimator::MotionEstimator estimator(solver, factory, params);
    const ImagePtr vectors = s.image(pair.first->box(), 4);
    for (auto _ : state) {
        estimator.estimateVectors(pair.first, pair.second, vectors);
        benchmark::ClobberMemory();
    }
    state.counters["footage"] = pair.footage ? 1 : 0;
    state.counters["epe_px"] = 0.5 * (endPointError(*vectors, 0, -3.f) + endPointError(*vectors, 2, 3.f));
}

// A parallel memcpy of bytes, in chunks on the oneTBB pool.
void parallelCopy(char* dst, const char* src, std::size_t bytes)
{
    const std::size_t chunk = 1 << 18;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, (bytes + chunk - 1) / chunk),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t i = r.begin(); i != r.end(); ++i)
                              std::memcpy(dst + i * chunk, src + i * chunk, std::min(chunk, bytes - i * chunk));
                      });
}

void BM_TVIteration_2048x1024(benchmark::State& state)
{
    Session& s = Session::get();
    const Box box(0, 0, 2048, 1024);
    Qir::NumericalOptimisation::Motion::PrimalDual::TV solver(1.f);
    solver.setup(box, 1, *s.device);
    std::vector<ImagePtr> work;
    for (const char* name : {"A", "b", "motion"}) {
        work.push_back(s.image(box, 4));
        Qir::ImageOps::fill(*work.back(), 0.5f);
        solver.getResource(name)->setImage(work.back(), 0);
    }
    solver.beginLevel();
    // Dual: reads u, px, py and writes px, py; primal: reads px, py, A, b, u
    // and writes u. Eleven four-channel planes.
    const std::size_t plane = box.width() * static_cast<std::size_t>(box.height()) * 4 * sizeof(float);
    const std::size_t bytes = 11 * plane;
    std::vector<char> from(bytes, 1), to(bytes, 0);
    double copySeconds = 0, kernelSeconds = 0;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        state.PauseTiming();
        const auto t0 = Clock::now();
        parallelCopy(to.data(), from.data(), bytes);
        copySeconds += std::chrono::duration<double>(Clock::now() - t0).count();
        state.ResumeTiming();
        const auto t1 = Clock::now();
        solver.iterate(1);
        benchmark::ClobberMemory();
        kernelSeconds += std::chrono::duration<double>(Clock::now() - t1).count();
    }
    state.counters["memcpy_ms"] = 1e3 * copySeconds / static_cast<double>(state.iterations());
    state.counters["ratio_to_memcpy"] = kernelSeconds / copySeconds;
    state.counters["bytes_MB"] = static_cast<double>(bytes) / 1e6;
}

} // namespace

BENCHMARK(BM_EstimateTV_1024x512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TVIteration_2048x1024)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
