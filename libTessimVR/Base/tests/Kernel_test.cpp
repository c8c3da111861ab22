/*
 * Checks filter kernels from the raw kernel function up to the manager that turns it into
 * normalised taps. A manager is given a function and a radius, may precalculate tables for a
 * number of sub-pixel phases, and then fills a slot's x and y taps through getKernels. With
 * precalculated tables the taps are blended from two neighbouring phases, otherwise they are
 * computed directly. The helpers that derive phase counts from scale steps and two pixel functors
 * are checked on plain numbers.
 */
#include <libTessimVR/Base/qnKernel.h>

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include <libTessimVR/Base/qnPixelFunctors.h>
#include "Base/qnAngles.h"

using Quennel::Base::kPi;

namespace {

float sum(const QnKernel1D& k) { return std::accumulate(k.taps.begin(), k.taps.end(), 0.0f); }

// Returns 2 inside the radius, edge included, so its raw taps do not sum to 1 and normalisation
// has to do real work.
struct Box : QnKernelFunctionI {
    float value(float d, float r) const override { return std::fabs(d) <= r ? 2.0f : 0.0f; }
};

// The count is twice the radius rounded up, plus one for the centre: 2.5 rounds to 3 and gives 7
// taps. A zero radius still leaves one tap.
TEST(Kernel, TapCountsFollowTheRadius)
{
    struct Case {
        float radius;
        int taps;
    } cases[] = {{10.0f, 21}, {2.5f, 7}, {0.0f, 1}, {1.0f, 3}};
    QnKernelFunctionSinc sinc;
    for (const Case& c : cases) {
        QnKernelManager m(2);
        m.setKernelFunction(&sinc);
        m.setRadius(c.radius, c.radius);
        m.getKernels(1, 0.0f, 0.0f);
        EXPECT_EQ(m.getXKernel(1).tapCount(), c.taps) << c.radius;
        EXPECT_NEAR(sum(m.getXKernel(1)), 1.0f, 1e-5f);
    }
}

TEST(Kernel, PrecalculatedPhasesAreBlended)
{
    QnKernelPackageSinc m(1);
    ASSERT_EQ(m.getPhaseCount(), 10);
    const auto& tables = *m.getCache().currentX;
    // Ten phases need eleven tables, since the last interval blends towards the table for a full
    // pixel.
    ASSERT_EQ(tables.size(), 11u);
    struct Case {
        float x;
        int a, b;
        float w;
    } cases[] = {{3.0f, 0, 1, 0.0f}, {3.25f, 2, 3, 0.5f}, {3.95f, 9, 10, 0.5f}};
    for (const Case& c : cases) {
        m.getKernels(0, c.x, c.x);
        for (int t = 0; t < 21; ++t) {
            const float expected = tables[c.a].taps[t] * (1 - c.w) + tables[c.b].taps[t] * c.w;
            EXPECT_NEAR(m.getXKernel(0).taps[t], expected, 1e-6f) << c.x << " tap " << t;
        }
        EXPECT_NEAR(sum(m.getXKernel(0)), 1.0f, 1e-5f);
        EXPECT_NEAR(sum(m.getYKernel(0)), 1.0f, 1e-5f);
    }
    // On a whole position the taps must equal table 0 exactly, with no rounding from the blend.
    m.getKernels(0, 3.0f, 3.0f);
    for (int t = 0; t < 21; ++t)
        EXPECT_EQ(m.getXKernel(0).taps[t], tables[0].taps[t]);
}

// A fraction that rounds to 1.0f used to select the table past the last one.
TEST(Kernel, PhaseIndexOfAFractionRoundingToOneStaysInTheTable)
{
    QnKernelPackageSinc m(1);
    const auto& tables = *m.getCache().currentX;
    // The floor is -1, and 1 - 1e-9 is not representable as a float, so the fraction becomes 1.0f.
    // The phase index is then 10, which has no table after it to blend with.
    const float x = -1e-9f;
    ASSERT_EQ(x - std::floor(x), 1.0f);
    m.getKernels(0, x, x);
    for (int t = 0; t < 21; ++t)
        EXPECT_EQ(m.getXKernel(0).taps[t], tables[10].taps[t]);
}

// Going back to 10 phases reuses the stored entry, so three requests cost two computations and
// currentX points at the first entry again. Entries belong to one pair of radii: after the change
// to 5, the old ones are gone.
TEST(Kernel, CacheKeepsOneEntryPerPhaseCountForOnePairOfRadii)
{
    QnKernelFunctionSinc sinc;
    QnKernelManager m(1);
    m.setKernelFunction(&sinc);
    m.setRadius(10, 10);
    m.precalculate(10);
    m.precalculate(8);
    m.precalculate(10);
    EXPECT_EQ(m.getCache().computeCount, 2);
    EXPECT_EQ(m.getCache().entries.size(), 2u);
    EXPECT_EQ(m.getPhaseCount(), 10);
    EXPECT_EQ(m.getCache().currentX, &m.getCache().entries[0]->xKernels);
    m.setRadius(5, 5);
    m.precalculate(10);
    EXPECT_EQ(m.getCache().entries.size(), 1u);
}

TEST(Kernel, DirectTapsAreNormalisedWhateverTheScale)
{
    Box box;
    QnKernelManager m(1);
    m.setKernelFunction(&box);
    m.setRadius(2, 1);
    m.getKernels(0, 7.0f, 7.0f);
    // Radius 2 gives five raw taps of 2, and 2 / 10 is 0.2. The y radius of 1 gives three taps of
    // 1/3, so the 2D kernel has 5 * 3 = 15 values of 0.2 / 3.
    for (float t : m.getXKernel(0).taps)
        EXPECT_FLOAT_EQ(t, 0.2f);
    QnKernel2D k;
    m.getKernel2D(k, 0.0f, 0.0f);
    ASSERT_EQ(k.values.size(), 15u);
    EXPECT_FLOAT_EQ(k.values[0], 0.2f / 3);
}

TEST(Sinc, Values)
{
    QnKernelFunctionSinc s;
    EXPECT_EQ(s.value(0.0f, 10.0f), 1.0f);
    EXPECT_EQ(s.value(10.5f, 10.0f), 0.0f);
    EXPECT_EQ(s.value(-10.5f, 10.0f), 0.0f);
    EXPECT_LT(std::fabs(s.value(10.0f, 10.0f)), 1e-6f);
    // The expected value is a product of two sinc terms, one at the distance and one at the
    // distance divided by the radius: about 0.6366 * 0.9959 = 0.634.
    const double half = (1.0 / (kPi / 2)) * (std::sin(kPi / 20) / (kPi / 20));
    EXPECT_NEAR(s.value(0.5f, 10.0f), half, 1e-6);
    EXPECT_NEAR(s.value(0.5f, 10.0f), 0.634, 1e-3);
    // A zero radius yields 1 at whatever distance is tried, so a division by the radius must not
    // be reached.
    for (float d : {0.3f, 5.0f, 1000.0f})
        EXPECT_EQ(s.value(d, 0.0f), 1.0f) << d;
}

TEST(Sinc, PackageHasTwoTapArraysPerSlot)
{
    QnKernelPackageSinc p(3);
    EXPECT_EQ(p.getSlotCount(), 3);
    for (int slot = 0; slot < 3; ++slot) {
        EXPECT_EQ(p.getXKernel(slot).tapCount(), 21);
        EXPECT_EQ(p.getYKernel(slot).tapCount(), 21);
    }
    EXPECT_TRUE(p.isPrecalculated());
    EXPECT_EQ(p.getRadiusX(), 10.0f);
}

TEST(KernelPhases, Helpers)
{
    EXPECT_DOUBLE_EQ(qnKernelPhaseStep(2.5), 0.5);
    EXPECT_NEAR(qnKernelPhaseStep(1.0 / 3.0), 1.0 / 3.0, 1e-12);
    EXPECT_DOUBLE_EQ(qnKernelPhaseStep(7.0), 1.0);
    // The common step of 0.5, 0.25 and 0.75 is 0.25, which makes four phases per pixel.
    EXPECT_DOUBLE_EQ(qnKernelPhaseCount(0.5, 0.5, 0.25, 0.25, 0.75, 0.75), 4.0);
    EXPECT_DOUBLE_EQ(qnStepGcd(0.75, 0.5), 0.25);
    // An empty array returns the float constant widened to double. The cast is needed because the
    // double 0.01 is a different number and the comparison is exact.
    EXPECT_EQ(qnStepGcdOfArray(nullptr, 0), static_cast<double>(0.01f));
    double n = 0, d = 0;
    qnRationalApproximation(0.75, 1e-6, n, d);
    EXPECT_EQ(n, 3.0);
    EXPECT_EQ(d, 4.0);
}

TEST(PixelFunctors, LinearToSrgbAndBlank)
{
    using Quennel::PixelFunctor::LinearTosRGB;
    EXPECT_EQ(LinearTosRGB::apply(0.0f), 0.0f);
    EXPECT_NEAR(LinearTosRGB::apply(1.0f), 1.0f, 1e-6f);
    EXPECT_FLOAT_EQ(LinearTosRGB::apply(-1.0f), -12.92f);
    EXPECT_NEAR(LinearTosRGB::apply(0.003f), 0.03876f, 1e-6f);
    // NaN has to pass through the curve and not come out as an ordinary number.
    EXPECT_TRUE(std::isnan(LinearTosRGB::apply(NAN)));
    float v = 3.0f;
    Quennel::PixelFunctor::Blank()(v);
    EXPECT_EQ(v, 0.0f);
}

} // namespace
