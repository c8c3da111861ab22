#pragma once

// What the motion benchmarks share: a bound CPU context with an open memory
// context, and the 1024 x 512 pair (the grey channel of the first
// photograph in .cache/footage when it is there, else a generated texture,
// and its copy moved right by 3 px).

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "Motion/qirMotionEstimator.h"
#include "../tests/MotionFootage.h"
#include "PluginBase/qirImageOpsResample.h"
#include "PluginBase/qirKernelRegistration.h"
#include "Qir/QirLibrary.h"
#include "Base/qnAngles.h"

namespace motionbench {

using ImagePtr = Qir::ImageMemory::ImagePtr;
using Box = Quennel::Math::Rect<int>;
using Qir::MotionEstimator::MotionEstimatorParameters;

inline float& at(const Qir::Image::Image& im, int x, int y, int c = 0)
{
    return *static_cast<float*>(im.address(x, y, c));
}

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
inline ImagePtr footageGrey(Session& s, const Box& box)
{
    const motionfootage::Photograph photo = motionfootage::firstPhotograph(TESSIM_SOURCE_DIR);
    if (photo.grey.empty())
        return nullptr;
    ImagePtr full = s.image(Box(0, 0, photo.width, photo.height), 1);
    for (int y = 0; y < photo.height; ++y)
        for (int x = 0; x < photo.width; ++x)
            at(*full, x, y) = photo.at(x, y);
    ImagePtr grey = s.image(box, 1);
    Qir::ImageOps::resize(*full, *grey);
    return grey;
}

inline ImagePtr texture(Session& s, const Box& box)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> angle(0.0, 2.0 * Quennel::Base::kPi), period(12.0, 48.0), amp(0.5, 1.0);
    struct Wave {
        double kx, ky, phase, a;
    };
    std::vector<Wave> waves;
    for (int i = 0; i < 24; ++i) {
        const double a = angle(rng), p = period(rng);
        waves.push_back(
            {std::cos(a) * 2 * Quennel::Base::kPi / p, std::sin(a) * 2 * Quennel::Base::kPi / p, angle(rng), amp(rng)});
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

inline void stitcherSettings(MotionEstimatorParameters& p)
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
inline double endPointError(const Qir::Image::Image& v, int c, float ex)
{
    double sum = 0;
    long n = 0;
    for (int y = 10; y < v.box().y1 - 10; ++y)
        for (int x = 10; x < v.box().x1 - 10; ++x, ++n)
            sum += std::hypot(at(v, x, y, c) - ex, at(v, x, y, c + 1));
    return sum / static_cast<double>(n);
}

// Estimates with the stitcher's settings; the counters give the mean
// end-point error against the 3 px move.
template <class Solver> void estimateBenchmark(benchmark::State& state, Solver& solver)
{
    Session& s = Session::get();
    Pair& pair = Pair::get();
    MotionEstimatorParameters params;
    stitcherSettings(params);
    Qir::ImagePyramid::GaussianImagePyramidFactory factory(
        Qir::MotionEstimator::matchingPyramidSigma(params.levelRatio));
    Qir::MotionEstimator::MotionEstimator estimator(solver, factory, params);
    const ImagePtr vectors = s.image(pair.first->box(), 4);
    for (auto _ : state) {
        estimator.estimateVectors(pair.first, pair.second, vectors);
        benchmark::ClobberMemory();
    }
    state.counters["footage"] = pair.footage ? 1 : 0;
    state.counters["epe_px"] = 0.5 * (endPointError(*vectors, 0, -3.f) + endPointError(*vectors, 2, 3.f));
}

} // namespace motionbench
