#pragma once

// Tiny CPU images for the projection tests, read and written sample by
// sample, and a fixture that registers the bundle's kernels once.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "PluginBase/qirKernelRegistration.h"
#include "Qir/Image.h"
#include "Qir/QirLibrary.h"
#include "TestSupport/QirImages.h"

namespace projtest {

using TessimTest::Image;
using Box = TessimTest::ImageBox;

class KernelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Quennel::Research::registerPrecompiledKernels(); }
    static Qir::Compute::Device* cpu() { return QirLibrary::GetCurrentCPUContext().get(); }
};

using TessimTest::at;
using TessimTest::blank;
using TessimTest::make;
// A flat image: one value everywhere.
inline Image filled(const Box& box, int components, float v) { return TessimTest::constant(box, components, v); }

} // namespace projtest
