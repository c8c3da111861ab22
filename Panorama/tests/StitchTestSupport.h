#pragma once

// Fixtures of the stitching tests: the panorama renderer's kernel set, a
// memory context on the CPU device, and small image helpers.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

#include "Panorama/ImageProjection.h"
#include "PluginBase/qirImageMemory.h"
#include "PluginBase/qirKernelRegistration.h"
#include "ProjectionTestSupport.h"

namespace stitchtest {

using namespace projtest;

class StitchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Quennel::Research::registerPanoramaPrecompiledKernels(); }
    static Qir::Compute::Device* cpu() { return QirLibrary::GetCurrentCPUContext().get(); }

    void SetUp() override
    {
        Qir::ImageMemory::MemoryManager::addDevice(cpu());
        context_ = std::make_unique<Qir::ImageMemory::MemoryContext>(cpu());
    }
    void TearDown() override { context_.reset(); }

private:
    std::unique_ptr<Qir::ImageMemory::MemoryContext> context_;
};

inline float maxAbsDifference(const Image& a, const Image& b)
{
    float m = 0.f;
    for (int c = 0; c < a.components(); ++c)
        for (int y = a.box().y0; y < a.box().y1; ++y)
            for (int x = a.box().x0; x < a.box().x1; ++x)
                m = std::max(m, std::fabs(at(a, x, y, c) - at(b, x, y, c)));
    return m;
}

inline Image random(const Box& box, int components, unsigned seed, float lo = 0.f, float hi = 1.f)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(lo, hi);
    return make(box, components, [&](int, int, int) { return u(rng); });
}

// `source`, a w x h picture as camera `from` takes it, resampled into what
// camera `to` takes, outW x outH with the components of `source`.
inline Image reprojected(const Image& source, const Qir::ImageProjection::CameraParameters& from,
                         const Qir::ImageProjection::CameraParameters& to, int outW, int outH, int filter)
{
    const Box& in = source.box();
    Qir::ImageProjection::ProjectFromTo p;
    p.firstCamera() = from;
    p.secondCamera() = to;
    Qir::Compute::Device* cpu = QirLibrary::GetCurrentCPUContext().get();
    p.setOutputDevice(cpu);
    p.setProcessingDevice(cpu);
    p.setInputSize(in.x1 - in.x0, in.y1 - in.y0);
    p.setOutputSize(outW, outH);
    p.setFilterType(filter);
    p.computeMap();
    Image out = blank(Box(0, 0, outW, outH), source.components());
    p.resample(source, out, out.box(), {in.x1 - in.x0, in.y1 - in.y0});
    return out;
}

} // namespace stitchtest
