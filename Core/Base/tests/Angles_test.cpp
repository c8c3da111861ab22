#include "Base/qnAngles.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace Quennel::Base;

// The float names replaced literals all over the suite; a different rounding here would
// move pinned results by one unit in the last place.
TEST(Angles, FloatValuesAreTheLiteralsTheyReplaced)
{
    static_assert(kPiF == 3.1415927f && kPiF == 3.14159265f, "pi");
    static_assert(kTwoPiF == 6.2831855f && kTwoPiF == 2.f * kPiF, "two pi");
    static_assert(kHalfPiF == 1.57079633f, "half pi");
    static_assert(kDegToRadF == 0.017453292f, "degrees to radians");
    static_assert(kRadToDegF == 57.29578f, "radians to degrees");
    EXPECT_EQ(kDegToRadF, static_cast<float>(M_PI / 180.0));
}

TEST(Angles, DoubleValuesAreTheNearestDoubles)
{
    EXPECT_EQ(kPi, M_PI);
    EXPECT_EQ(kDegToRad, 0.017453292519943295);
    EXPECT_EQ(kRadToDeg, 57.29577951308232);
    EXPECT_EQ(kHalfPi, 1.5707963267948966);
    EXPECT_DOUBLE_EQ(std::sin(kHalfPi), 1.0);
    EXPECT_DOUBLE_EQ(90.0 * kDegToRad * kRadToDeg, 90.0);
}

} // namespace
