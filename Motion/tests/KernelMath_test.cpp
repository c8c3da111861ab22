// The kernels' own floor must give std::floor's value bit for bit, or the
// warps would sample one pixel off at whole and negative positions.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "../src/kernels/KernelMath.h"

namespace {

unsigned bitsOf(float v)
{
    unsigned u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

TEST(KernelFloor, MatchesTheLibraryFloorBitForBit)
{
    const float big = 8388608.f;
    const float cases[] = {0.f,
                           -0.f,
                           0.5f,
                           -0.5f,
                           1.f,
                           -1.f,
                           -1.0000001f,
                           2.9999998f,
                           -2.9999998f,
                           1e-40f,
                           -1e-40f,
                           big - 0.5f,
                           -(big - 0.5f),
                           big,
                           -big,
                           3e9f,
                           -3e9f,
                           std::numeric_limits<float>::max(),
                           std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity()};
    for (float v : cases)
        EXPECT_EQ(bitsOf(Qir::MotionKernels::floorOf(v)), bitsOf(std::floor(v))) << v;
    EXPECT_TRUE(std::isnan(Qir::MotionKernels::floorOf(std::numeric_limits<float>::quiet_NaN())));
    // A sweep over the positions the warps meet.
    for (float v = -70.f; v < 70.f; v += 0.0137f)
        ASSERT_EQ(bitsOf(Qir::MotionKernels::floorOf(v)), bitsOf(std::floor(v))) << v;
}

} // namespace
