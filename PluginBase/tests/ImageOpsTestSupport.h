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
#include "TestSupport/QirImages.h"

namespace opstest {

using TessimTest::Image;
using Box = TessimTest::ImageBox;
using TessimTest::Sample;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kMax = std::numeric_limits<float>::max();

class ImageOpsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Quennel::Research::registerPrecompiledKernels(); }
};

using TessimTest::at;
using TessimTest::blank;
using TessimTest::constant;
using TessimTest::make;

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
                const bool same =
                    (std::isnan(got) && std::isnan(want)) || got == want || std::fabs(got - want) <= tolerance;
                if (!same)
                    return ::testing::AssertionFailure()
                           << "sample (" << x << ", " << y << ", " << c << ") is " << got << ", expected " << want;
            }
    return ::testing::AssertionSuccess();
}

} // namespace opstest
