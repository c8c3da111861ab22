#pragma once

// Fixtures of the motion tests: the bundle's kernels registered once, a CPU
// context bound and a memory context open per test; small images made and
// read sample by sample; textures and end-point errors for the estimates.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "PluginBase/qirImageMemory.h"
#include "PluginBase/qirKernelRegistration.h"
#include "Qir/Compute.h"
#include "Qir/Image.h"
#include "Qir/JIT.h"
#include "Qir/QirLibrary.h"
#include "TestSupport/QirImages.h"
#include "Qir/Testing.h"

#include "MotionFootage.h"
#include "Base/qnAngles.h"

namespace motiontest {

using Qir::Image::Image;
using ImagePtr = Qir::ImageMemory::ImagePtr;
using Box = Quennel::Math::Rect<int>;
using Sample = std::function<float(int x, int y, int c)>;
using Qir::JIT::ImageHandler;
using Qir::JIT::LaunchKernel;
using Qir::JIT::ParamHandler;

class MotionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Quennel::Research::registerPrecompiledKernels(); }
    void SetUp() override
    {
        device = QirLibrary::GetCurrentCPUContext();
        Qir::ImageMemory::MemoryManager::addDevice(device.get());
        binder = std::make_unique<Qir::Compute::AutoContextThreadBinder>(device);
        memory = std::make_unique<Qir::ImageMemory::MemoryContext>(device.get());
    }
    void TearDown() override
    {
        QirTesting::setLaunchLog(false);
        QirTesting::clearLaunchLog();
        QirTesting::setCpuThreads(0);
        memory.reset();
        binder.reset();
    }

    Qir::Compute::DevicePtr device;
    std::unique_ptr<Qir::Compute::AutoContextThreadBinder> binder;
    std::unique_ptr<Qir::ImageMemory::MemoryContext> memory;
};

using TessimTest::at;

// Reads by the kernels' edge rules: the nearest pixel, or 0 outside.
inline float clampedRead(const Image& im, int x, int y, int c)
{
    const Box& b = im.box();
    return at(im, std::min(std::max(x, b.x0), b.x1 - 1), std::min(std::max(y, b.y0), b.y1 - 1), c);
}

inline float zeroOutside(const Image& im, int x, int y, int c)
{
    return im.box().contains(Box(x, y, x + 1, y + 1)) ? at(im, x, y, c) : 0.f;
}

// Bilinear sample at an absolute position (pixel x at x), reads clamped.
inline float bilinear(const Image& im, float px, float py, int c)
{
    const float fx = std::floor(px), fy = std::floor(py);
    const int x = static_cast<int>(fx), y = static_cast<int>(fy);
    const float ax = px - fx, ay = py - fy;
    return (1 - ay) * ((1 - ax) * clampedRead(im, x, y, c) + ax * clampedRead(im, x + 1, y, c)) +
           ay * ((1 - ax) * clampedRead(im, x, y + 1, c) + ax * clampedRead(im, x + 1, y + 1, c));
}

// A managed image (owned by the open memory context) filled by f.
inline ImagePtr managed(const Box& box, int components, const Sample& f)
{
    ImagePtr im = Qir::ImageMemory::MemoryManager::allocateImage(QirLibrary::GetCurrentCPUContext().get(), box,
                                                                 components, Qir::Pixel::eFloat32);
    for (int c = 0; c < components; ++c)
        for (int y = box.y0; y < box.y1; ++y)
            for (int x = box.x0; x < box.x1; ++x)
                at(*im, x, y, c) = f(x, y, c);
    return im;
}

inline ImagePtr managed(const Box& box, int components, float v)
{
    return managed(box, components, [v](int, int, int) { return v; });
}

// Values in [lo, hi) that repeat for a seed.
inline Sample randomSamples(unsigned seed, float lo, float hi)
{
    auto table = std::make_shared<std::vector<float>>();
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    for (int i = 0; i < 4096; ++i)
        table->push_back(dist(rng));
    return [table](int x, int y, int c) {
        // Unsigned products wrap where signed ones would overflow; the values are the same.
        const unsigned h = static_cast<unsigned>(x) * 73856093u ^ static_cast<unsigned>(y) * 19349663u ^
                           static_cast<unsigned>(c) * 83492791u;
        return (*table)[h % table->size()];
    };
}

// Every sample of the image against f within a relative tolerance.
inline ::testing::AssertionResult samplesNear(const Image& im, const Sample& f, float tolerance,
                                              const std::vector<int>& channels = {})
{
    const Box& b = im.box();
    std::vector<int> cs = channels;
    if (cs.empty())
        for (int c = 0; c < im.components(); ++c)
            cs.push_back(c);
    for (int c : cs)
        for (int y = b.y0; y < b.y1; ++y)
            for (int x = b.x0; x < b.x1; ++x) {
                const float got = at(im, x, y, c), want = f(x, y, c);
                if (!(std::fabs(got - want) <= tolerance * std::fmax(1.f, std::fabs(want))))
                    return ::testing::AssertionFailure()
                           << "sample (" << x << ", " << y << ", " << c << ") is " << got << ", expected " << want;
            }
    return ::testing::AssertionSuccess();
}

inline bool sameBytes(const Image& a, const Image& b)
{
    return a.info() == b.info() && std::memcmp(a.data(), b.data(), a.info().byteSize()) == 0;
}

// A band-limited texture: a sum of sinusoids with periods of 12 to 48 pixels,
// evaluated at any position so that shifted copies are exact.
class Texture {
public:
    explicit Texture(unsigned seed)
    {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> angle(0.0, 2.0 * Quennel::Base::kPi), period(12.0, 48.0), amp(0.5, 1.0);
        for (int i = 0; i < 24; ++i) {
            const double a = angle(rng), p = period(rng);
            waves_.push_back({std::cos(a) * 2.0 * Quennel::Base::kPi / p, std::sin(a) * 2.0 * Quennel::Base::kPi / p,
                              angle(rng), amp(rng)});
        }
    }
    float operator()(double x, double y) const
    {
        double v = 0.0;
        for (const Wave& w : waves_)
            v += w.amplitude * std::sin(w.kx * x + w.ky * y + w.phase);
        return static_cast<float>(0.5 + v / 16.0);
    }

private:
    struct Wave {
        double kx, ky, phase, amplitude;
    };
    std::vector<Wave> waves_;
};

// The image resampled at (x - dx, y - dy) with Keys' cubic, reads clamped:
// a shifted copy made from the pixels alone.
inline ImagePtr bicubicShifted(const Image& source, double dx, double dy)
{
    const Image* src = &source;
    return managed(source.box(), 1, [&](int x, int y, int) {
        return motionfootage::keysBicubic(x - dx, y - dy, [&](int i, int j) { return clampedRead(*src, i, j, 0); });
    });
}

// Mean end-point error of channels (c, c + 1) against (ex, ey) over the
// pixels at least margin from the borders.
inline double meanEndPointError(const Image& v, int c, const std::function<std::pair<double, double>(int, int)>& want,
                                int margin)
{
    const Box& b = v.box();
    double sum = 0.0;
    long n = 0;
    for (int y = b.y0 + margin; y < b.y1 - margin; ++y)
        for (int x = b.x0 + margin; x < b.x1 - margin; ++x) {
            const auto e = want(x, y);
            sum += std::hypot(at(v, x, y, c) - e.first, at(v, x, y, c + 1) - e.second);
            ++n;
        }
    return n ? sum / static_cast<double>(n) : 0.0;
}

// Launch-log entries of one kernel identifier.
inline int launchesOf(const std::vector<QirTesting::Launch>& log, const std::string& id)
{
    int n = 0;
    for (const auto& l : log)
        n += l.variant.compare(0, id.size(), id) == 0 ? 1 : 0;
    return n;
}

inline bool isLaunchOf(const QirTesting::Launch& l, const std::string& id)
{
    return l.variant.compare(0, id.size(), id) == 0;
}

inline double paramOf(const QirTesting::Launch& l, const char* name)
{
    const std::vector<double> v = l.param(Qir::JIT::nameHash(name));
    return v.empty() ? std::nan("") : v.front();
}

} // namespace motiontest
