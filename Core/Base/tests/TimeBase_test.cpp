/*
 * Checks frame rates kept as a numerator and a denominator. The first tests cover how a rate is
 * built from decimals, text, whole numbers and standard rates, and compare the stored fraction
 * through toFraction because it is kept unreduced. The later ones convert frame numbers and
 * positions between two rates, with rounding, with a pulldown cadence or as plain fractions of a
 * frame.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Base/qnTimeBase.h"

using Quennel::Base::TimeBase;

namespace {
std::string fraction(const TimeBase& t) { return t.toFraction(); }
} // namespace

TEST(TimeBase, DefaultIsInvalid)
{
    TimeBase t;
    EXPECT_EQ(fraction(t), "0/0");
    EXPECT_EQ(t.toString(), "Invalid");
    EXPECT_EQ(t.rate(), 0.0f);
    EXPECT_EQ(t.roundedRate(), 0);
    EXPECT_TRUE(t == TimeBase());
    // 0/0 is invalid while 0/1 is a rate of zero, and the two must not compare equal.
    EXPECT_FALSE(t == TimeBase(0u, 1u));
}

TEST(TimeBase, SnappingOfDecimalRates)
{
    // Rates near an NTSC value snap to it: 23.97, 23.976 and 23.98 all become 24000/1001. 23.95 is
    // too far off and keeps two decimals as 2395/100. A negative rate wraps in the unsigned
    // numerator, so -24 becomes 2^64 - 24.
    struct Case {
        float rate;
        const char* fraction;
    } cases[] = {
        {23.976f, "24000/1001"}, {23.98f, "24000/1001"}, {23.97f, "24000/1001"}, {29.97f, "30000/1001"},
        {59.94f, "60000/1001"},  {24.00005f, "24/1"},    {0.00005f, "0/1"},      {-0.00005f, "0/1"},
        {23.95f, "2395/100"},    {12.5f, "1250/100"},    {25.0f, "25/1"},        {-24.0f, "18446744073709551592/1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fraction(TimeBase(c.rate)), c.fraction) << c.rate;
    EXPECT_EQ(fraction(TimeBase(std::nanf(""))), "0/0");
}

TEST(TimeBase, ConstructionFromTextWholeRatesAndStandardRates)
{
    // A missing denominator reads as 0, and text without a number gives 0/1, not the invalid 0/0.
    // A whole rate of 0 does give 0/0, with or without the NTSC flag.
    struct Case {
        TimeBase value;
        const char* fraction;
    } cases[] = {
        {TimeBase(std::string("30000/1001")), "30000/1001"},
        {TimeBase(std::string("29.97")), "30000/1001"},
        {TimeBase(std::string("25")), "25/1"},
        {TimeBase(std::string("24/")), "24/0"},
        {TimeBase(std::string("junk")), "0/1"},
        {TimeBase(30, true), "30000/1001"},
        {TimeBase(0, true), "0/0"},
        {TimeBase(0, false), "0/0"},
        {TimeBase(25, false), "25/1"},
        {TimeBase(-1, -1), "18446744073709551615/18446744073709551615"},
        {TimeBase(TimeBase::Rate24), "24/1"},
        {TimeBase(TimeBase::Rate60), "60/1"},
        {TimeBase(TimeBase::Rate23_976), "24000/1001"},
        {TimeBase(TimeBase::Rate59_94), "60000/1001"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fraction(c.value), c.fraction);
}

TEST(TimeBase, DisplayTextAndNTSCTests)
{
    // A denominator of 1001 does not make a rate NTSC: 24024/1001 is exactly 24 and fails the
    // test, though it prints as "24.00" where 48/2 prints "24". 23.98 is NTSC but not drop-frame.
    struct Case {
        TimeBase value;
        const char* text;
        bool ntsc;
        bool dropFrame;
    } cases[] = {
        {TimeBase(25u, 1u), "25", false, false},          {TimeBase(48u, 2u), "24", false, false},
        {TimeBase(24000u, 1001u), "23.98", true, false},  {TimeBase(30000u, 1001u), "29.97", true, true},
        {TimeBase(60000u, 1001u), "59.94", true, true},   {TimeBase(1250u, 100u), "12.50", false, false},
        {TimeBase(24024u, 1001u), "24.00", false, false}, {TimeBase(0u, 0u), "Invalid", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.value.toString(), c.text) << c.value.toFraction();
        EXPECT_EQ(c.value.isNTSC(), c.ntsc) << c.value.toFraction();
        EXPECT_EQ(c.value.isDropFrame(), c.dropFrame) << c.value.toFraction();
    }
    EXPECT_TRUE(TimeBase(48u, 2u) == TimeBase(24u, 1u));
    EXPECT_EQ(TimeBase(30000u, 1001u).roundedRate(), 30);
}

TEST(TimeBase, GetAndSetKeepFractionsUnreduced)
{
    TimeBase t;
    t.set(48, 2);
    std::uint64_t n = 0, d = 0;
    t.get(n, d);
    EXPECT_EQ(n, 48u);
    EXPECT_EQ(d, 2u);
    // 2^32 + 2 does not fit the 32-bit getter, which returns the low half, 2.
    t.set(0x100000002ULL, 3);
    std::uint32_t n32 = 0, d32 = 0;
    t.get(n32, d32);
    EXPECT_EQ(n32, 2u);
    EXPECT_EQ(d32, 3u);
    t.setRate(30, true);
    EXPECT_EQ(fraction(t), "30000/1001");
    t.setRate(12.5f);
    EXPECT_EQ(fraction(t), "1250/100");
}

TEST(TimeBase, FrameConversion)
{
    const TimeBase r24(24u, 1u), r30(30u, 1u), r25(25u, 1u), invalid, zero(0u, 1u);
    // The frame is scaled by to / from and rounded, with halves going down: 10 * 30 / 24 = 12.5
    // gives 12, 13.75 gives 14 and -12.5 gives -13. With an invalid source or a zero target the
    // frame comes back unchanged.
    struct Case {
        std::int64_t frame;
        TimeBase from, to;
        std::int64_t expected;
    } cases[] = {
        {10, r24, r30, 12},
        {11, r24, r30, 14},
        {1, TimeBase(1u, 1u), TimeBase(2u, 1u), 2},
        {7, TimeBase(48u, 2u), r24, 7},
        {7, invalid, r30, 7},
        {7, r24, zero, 7},
        {-10, r24, r30, -13},
        {5, r30, r24, 4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TimeBase::convertFrame(c.frame, c.from, c.to), c.expected)
            << c.frame << " " << c.from.toFraction() << " -> " << c.to.toFraction();
    EXPECT_EQ(r24.convertFrame(10, r30), 12);
    (void)r25;
}

TEST(TimeBase, PulldownCadence)
{
    const TimeBase r24(24u, 1u), r30(30u, 1u), r25(25u, 1u);
    // Four frames spread over five: output frame 2 is skipped. Frame 7 is one full group plus 3,
    // so 5 + 4 = 9.
    const std::int64_t up[] = {0, 1, 3, 4, 5};
    for (std::int64_t f = 0; f < 5; ++f)
        EXPECT_EQ(TimeBase::convertFramePulldown(f, r24, r30), up[f]) << f;
    // The way back folds five frames into four, so 1 and 2 both give 1.
    const std::int64_t down[] = {0, 1, 1, 2, 3, 4};
    for (std::int64_t f = 0; f < 6; ++f)
        EXPECT_EQ(TimeBase::convertFramePulldown(f, r30, r24), down[f]) << f;
    EXPECT_EQ(TimeBase::convertFramePulldown(7, r24, r30), 9);
    EXPECT_EQ(TimeBase::convertFramePulldown(9, r30, r24), 7);
    EXPECT_EQ(TimeBase::convertFramePulldown(3, TimeBase(24000u, 1001u), TimeBase(30000u, 1001u)), 4);
    // 25 to 30 has no such cadence and falls back to the plain conversion.
    EXPECT_EQ(TimeBase::convertFramePulldown(10, r25, r30), TimeBase::convertFrame(10, r25, r30));
    EXPECT_EQ(TimeBase::convertFramePulldown(-1, r24, r30), -1);
}

TEST(TimeBase, PositionConversion)
{
    const TimeBase r24(24u, 1u), r30(30u, 1u);
    EXPECT_DOUBLE_EQ(r24.convertTime(10.0, r30), 12.5);
    EXPECT_DOUBLE_EQ(TimeBase().convertTime(10.0, r30), 10.0);
    // A zero target gives 0 here, whereas convertFrame hands the frame back.
    EXPECT_DOUBLE_EQ(r24.convertTime(10.0, TimeBase(0u, 1u)), 0.0);
}
