#pragma once

// Small CPU images for the kernel operation tests, made and read sample by
// sample, and a fixture that registers the bundle's kernels once.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "PluginBase/qirKernelRegistration.h"
#include "Qir/Image.h"
#include "Qir/QirLibrary.h"

namespace opstest {

using Qir::Image::Image;
using Box = Quennel::Math::Rect<int>;
using Sample = std::function<float(int x, int y, int c)>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kMax = std::numeric_limits<float>::max();

class ImageOpsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Quennel::Research::registerPrecompiledKernels(); }
};

inline Image blank(const Box& box, int components, int type = Qir::Pixel::eFloat32)
{
    return Image(Qir::Image::Info(box, components, type), *QirLibrary::GetCurrentCPUContext());
}

inline float& at(const Image& im, int x, int y, int c = 0) { return *static_cast<float*>(im.address(x, y, c)); }

inline Image make(const Box& box, int components, const Sample& f)
{
    Image im = blank(box, components);
    for (int c = 0; c < components; ++c)
        for (int y = box.y0; y < box.y1; ++y)
            for (int x = box.x0; x < box.x1; ++x)
                at(im, x, y, c) = f(x, y, c);
    return im;
}

inline Image constant(const Box& box, int components, float v)
{
    return make(box, components, [v](int, int, int) { return v; });
}

// A value that tells position and component apart: 100 c + 10 y + x.
inline float code(int x, int y, int c) { return static_cast<float>(100 * c + 10 * y + x); }
inline Image coded(const Box& box, int components) { return make(box, components, code); }

// Every sample of the image against f; NaN matches NaN. Stops at the first
// mismatch so that a failure names one sample.
inline ::testing::AssertionResult samplesAre(const Image& im, const Sample& f, float tolerance = 0.f)
{
    const Box& b = im.box();
    for (int c = 0; c < im.components(); ++c)
        for (int y = b.y0; y < b.y1; ++y)
            for (int x = b.x0; x < b.x1; ++x) {
                const float got = at(im, x, y, c), want = f(x, y, c);
                const bool same = (std::isnan(got) && std::isnan(want)) || got == want ||
                                  std::fabs(got - want) <= tolerance;
                if (!same)
                    return ::testing::AssertionFailure() << "sample (" << x << ", " << y << ", " << c << ") is "
                                                         << got << ", expected " << want;
            }
    return ::testing::AssertionSuccess();
}

} // namespace opstest
