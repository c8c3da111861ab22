// The polynomial atan2 against the library's, in double precision, over the
// axes, the quadrants, signed zeros, infinities and extreme ratios.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Motion/qirFastAtan.h"

namespace {

using Qir::NumericalOptimisation::Motion::fastAtan2;

// Holds fastAtan2 to std::atan2 evaluated in double precision on the same float arguments.
// closeToLibrary judges one (y, x) pair and returns an assertion result whose failure message
// carries the inputs and both angles. One test feeds it a fixed table of awkward pairs, the other
// dense sweeps of a full turn at five radii. The tests share no state, so they can run in either
// order.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Under three float steps of the result, and not coarser than the smallest subnormal's steps.
::testing::AssertionResult closeToLibrary(float y, float x)
{
    const float got = fastAtan2(y, x);
    // The floats are widened, not recomputed, so want is the angle of exactly the pair that
    // fastAtan2 received.
    const double want = std::atan2(static_cast<double>(y), static_cast<double>(x));
    // The relative term shrinks with the angle: about 2.4e-7 at pi/4, but 3e-47 at 1e-40, less
    // than one subnormal step. Below roughly 3.3e-38 the floor of 1e-44 takes over, about seven
    // such steps.
    const double tolerance = std::fmax(3e-7 * std::fabs(want), 1e-44);
    // NaN needs its own test, because a comparison with NaN is false and would let it through.
    if (std::isnan(got) || std::fabs(got - want) > tolerance)
        return ::testing::AssertionFailure() << "atan2(" << y << ", " << x << ") = " << got << ", want " << want;
    // The tolerance cannot see the sign of a zero, and its floor would admit a tiny nonzero
    // result. atan2(-0, 1) must therefore come back as exactly -0.
    if (want == 0.0 && (got != 0.f || std::signbit(got) != std::signbit(want)))
        return ::testing::AssertionFailure() << "atan2(" << y << ", " << x << ") = " << got << ", want " << want;
    return ::testing::AssertionSuccess();
}

TEST(FastAtan2, AxesZerosInfinitiesAndExtremeRatios)
{
    // big / tiny overflows a float and tiny / big underflows to zero, so these pairs test
    // quotients that a float cannot hold.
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

TEST(FastAtan2, SweepsOfTheCircleAtSeveralRadii)
{
    constexpr int kSteps = 100000;
    // The angle does not depend on the radius, but squares do: 1e20 squared overflows a float and
    // 1e-20 squared is subnormal.
    for (const float radius : {1e-20f, 1e-3f, 1.f, 7.5f, 1e20f}) {
        int failures = 0;
        // Five failures end the sweep of one radius, to keep the output short; the count restarts
        // for the next.
        for (int i = 0; i < kSteps && failures < 5; ++i) {
            // The range passes pi at both ends, so the jump between -pi and pi is crossed.
            const double a = -3.2 + 6.4 * i / kSteps;
            const float y = radius * static_cast<float>(std::sin(a)), x = radius * static_cast<float>(std::cos(a));
            const auto close = closeToLibrary(y, x);
            EXPECT_TRUE(close) << "radius " << radius;
            failures += close ? 0 : 1;
        }
    }
}

} // namespace
