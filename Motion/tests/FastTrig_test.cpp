// The polynomial atan2 against the library's, in double precision, over the
// axes, the quadrants, signed zeros, infinities and extreme ratios; the
// polynomial sine and cosine over the quarter turns and far turns.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Motion/qirFastTrig.h"

namespace {

using Qir::NumericalOptimisation::Motion::fastAtan2;
using Qir::NumericalOptimisation::Motion::fastSinCos;
using Qir::NumericalOptimisation::Motion::kFastTurn;

constexpr float kInf = std::numeric_limits<float>::infinity();

// Under three float steps of the result, and not coarser than the smallest subnormal's steps.
::testing::AssertionResult closeToLibrary(float y, float x)
{
    const float got = fastAtan2(y, x);
    const double want = std::atan2(static_cast<double>(y), static_cast<double>(x));
    const double tolerance = std::fmax(3e-7 * std::fabs(want), 1e-44);
    if (std::isnan(got) || std::fabs(got - want) > tolerance)
        return ::testing::AssertionFailure() << "atan2(" << y << ", " << x << ") = " << got << ", want " << want;
    if (want == 0.0 && (got != 0.f || std::signbit(got) != std::signbit(want)))
        return ::testing::AssertionFailure() << "atan2(" << y << ", " << x << ") = " << got << ", want " << want;
    return ::testing::AssertionSuccess();
}

TEST(FastAtan2, AxesZerosInfinitiesAndExtremeRatios)
{
    const float tiny = 1e-30f, huge = 1e30f, subnormal = 1e-40f, big = std::numeric_limits<float>::max();
    const float cases[][2] = {// Axes, both signs of zero on each side.
                              {0.f, 1.f},
                              {-0.f, 1.f},
                              {0.f, -1.f},
                              {-0.f, -1.f},
                              {1.f, 0.f},
                              {1.f, -0.f},
                              {-1.f, 0.f},
                              {-1.f, -0.f},
                              {0.f, 0.f},
                              {-0.f, 0.f},
                              {0.f, -0.f},
                              {-0.f, -0.f},
                              // The diagonals of the four quadrants.
                              {1.f, 1.f},
                              {1.f, -1.f},
                              {-1.f, 1.f},
                              {-1.f, -1.f},
                              // Just off the diagonals, where the two halves of the octants meet.
                              {1.f, 1.0000001f},
                              {1.0000001f, 1.f},
                              {-1.f, -1.0000001f},
                              {-1.0000001f, 1.f},
                              // Tiny and huge ratios in every quadrant.
                              {tiny, 1.f},
                              {-tiny, 1.f},
                              {tiny, -1.f},
                              {-tiny, -1.f},
                              {1.f, tiny},
                              {1.f, -tiny},
                              {-1.f, tiny},
                              {-1.f, -tiny},
                              {huge, 1.f},
                              {1.f, huge},
                              {-huge, -1.f},
                              {subnormal, 1.f},
                              {1.f, subnormal},
                              {subnormal, subnormal},
                              {subnormal, -subnormal},
                              {big, big},
                              {-big, big},
                              {big, tiny},
                              {tiny, -big},
                              // Infinities.
                              {kInf, 1.f},
                              {-kInf, 1.f},
                              {1.f, kInf},
                              {1.f, -kInf},
                              {-1.f, -kInf},
                              {kInf, kInf},
                              {kInf, -kInf},
                              {-kInf, kInf},
                              {-kInf, -kInf},
                              {0.f, kInf},
                              {0.f, -kInf},
                              {-0.f, -kInf},
                              {kInf, 0.f}};
    for (const auto& c : cases)
        EXPECT_TRUE(closeToLibrary(c[0], c[1]));
}

// NaN on either side, of either sign, is NaN as the library gives it: a
// lat-long position of a NaN field must not turn into a pixel somewhere.
TEST(FastAtan2, NaNOnEitherSideIsNaN)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), negative = -nan;
    for (float n : {nan, negative})
        for (float other : {0.f, -0.f, 1.f, -1.f, 1e30f, kInf, -kInf, nan, negative}) {
            EXPECT_TRUE(std::isnan(fastAtan2(n, other))) << "y " << n << ", x " << other;
            EXPECT_TRUE(std::isnan(fastAtan2(other, n))) << "y " << other << ", x " << n;
        }
}

TEST(FastAtan2, SweepsOfTheCircleAtSeveralRadii)
{
    constexpr int kSteps = 100000;
    for (const float radius : {1e-20f, 1e-3f, 1.f, 7.5f, 1e20f}) {
        int failures = 0;
        for (int i = 0; i < kSteps && failures < 5; ++i) {
            const double a = -3.2 + 6.4 * i / kSteps;
            const float y = radius * static_cast<float>(std::sin(a)), x = radius * static_cast<float>(std::cos(a));
            const auto close = closeToLibrary(y, x);
            EXPECT_TRUE(close) << "radius " << radius;
            failures += close ? 0 : 1;
        }
    }
}

// Within 1.5e-7 of the library's in double precision, or three float steps of larger values.
::testing::AssertionResult sinCosCloseToLibrary(float a)
{
    float sine = 0.f, cosine = 0.f;
    fastSinCos(a, sine, cosine);
    const double ws = std::sin(static_cast<double>(a)), wc = std::cos(static_cast<double>(a));
    auto close = [](float got, double want) {
        return std::fabs(got - want) <= std::fmax(1.5e-7, 3e-7 * std::fabs(want));
    };
    if (!close(sine, ws) || !close(cosine, wc))
        return ::testing::AssertionFailure()
               << "sincos(" << a << ") = " << sine << ", " << cosine << ", want " << ws << ", " << wc;
    return ::testing::AssertionSuccess();
}

TEST(FastSinCos, QuarterTurnsTinyAnglesAndFarTurns)
{
    const double pi = 3.14159265358979324;
    std::vector<float> angles = {0.f,      -0.f,    1e-30f,   -1e-30f,   1e-7f,      0.1f,   -0.1f, 1.f,  100.f,
                                 -1234.5f, 8191.9f, -8191.9f, kFastTurn, -kFastTurn, 9000.f, -1e6f, 1e20f};
    // Every quarter turn of the first few turns, on it and just either side, where the quadrants change.
    for (int k = -12; k <= 12; ++k) {
        const float q = static_cast<float>(k * pi / 2);
        angles.insert(angles.end(), {q, std::nextafter(q, 1e9f), std::nextafter(q, -1e9f)});
        angles.push_back(static_cast<float>((k + 0.5) * pi / 2));
    }
    for (const float a : angles)
        EXPECT_TRUE(sinCosCloseToLibrary(a));
    // Tiny angles keep their sine exactly.
    for (const float a : {0.f, -0.f, 1e-30f, -1e-20f}) {
        float sine = 1.f, cosine = 0.f;
        fastSinCos(a, sine, cosine);
        EXPECT_EQ(sine, a);
        EXPECT_EQ(cosine, 1.f);
    }
}

TEST(FastSinCos, SweepUpToTheFastRange)
{
    int failures = 0;
    for (int i = -200000; i <= 200000 && failures < 5; ++i) {
        const float a = kFastTurn * static_cast<float>(i) / 200000.f;
        const auto close = sinCosCloseToLibrary(a);
        EXPECT_TRUE(close);
        failures += close ? 0 : 1;
    }
}

} // namespace
