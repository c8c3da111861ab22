/*
 * Pins the random generator to exact values, so a change to its arithmetic shows up. The caller's
 * seed is advanced in place; the global variant keeps its own and must give the same sequence.
 */
#include <gtest/gtest.h>

#include <libTessimVR/Base/qnRandom.h>

TEST(LibRandom, SequenceFromSeedZero)
{
    std::uint32_t seed = 0;
    const int expected[] = {220, 613, 21791, 22173, 11738};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(qnRandom(seed), expected[i]) << i;
        if (i == 0) {
            EXPECT_EQ(seed, 3554416254u);
        }
    }
}

TEST(LibRandom, NeverAbove32767)
{
    std::uint32_t seed = 12345;
    int highest = 0;
    for (int i = 0; i < 100000; ++i) {
        const int r = qnRandom(seed);
        ASSERT_GE(r, 0);
        highest = std::max(highest, r);
    }
    EXPECT_LE(highest, 32767);
    // Also checks that nearly the whole range is reached.
    EXPECT_GT(highest, 32000);
}

TEST(LibRandom, WordIsTheFirstNewSeedValue)
{
    std::uint32_t seed = 0;
    EXPECT_EQ(qnRandomWord(seed), 12345u);
    // The word returned differs from the seed left behind.
    EXPECT_EQ(seed, 3554416254u);
}

TEST(LibRandom, GlobalSeedFollowsTheSameSequence)
{
    qnSetRandomSeed(0);
    EXPECT_EQ(qnRandomGlobal(), 220);
    EXPECT_EQ(qnRandomGlobal(), 613);
    qnSetRandomSeed(0);
    EXPECT_EQ(qnRandomGlobal(), 220);
}
