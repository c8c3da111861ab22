#pragma once

// Tiny CPU images for the projection tests, read and written sample by
// sample, and a fixture that registers the bundle's kernels once.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "PluginBase/qirKernelRegistration.h"
#include "Qir/Image.h"
#include "Qir/QirLibrary.h"

namespace projtest {

using Qir::Image::Image;
using Box = Quennel::Math::Rect<int>;

class KernelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Quennel::Research::registerPrecompiledKernels(); }
    static Qir::Compute::Device* cpu() { return QirLibrary::GetCurrentCPUContext().get(); }
};

inline Image blank(const Box& box, int components)
{
    return Image(Qir::Image::Info(box, components, Qir::Pixel::eFloat32), *QirLibrary::GetCurrentCPUContext());
}

inline float& at(const Image& im, int x, int y, int c = 0) { return *static_cast<float*>(im.address(x, y, c)); }

inline Image make(const Box& box, int components, const std::function<float(int, int, int)>& f)
{
    Image im = blank(box, components);
    for (int c = 0; c < components; ++c)
        for (int y = box.y0; y < box.y1; ++y)
            for (int x = box.x0; x < box.x1; ++x)
                at(im, x, y, c) = f(x, y, c);
    return im;
}

inline Image filled(const Box& box, int components, float v)
{
    return make(box, components, [v](int, int, int) { return v; });
}

} // namespace projtest
