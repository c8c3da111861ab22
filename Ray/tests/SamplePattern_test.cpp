/*
 * Checks the functions that fill an array with two-dimensional sample points, and the seeds
 * derived from floats. Samples are stored row by row, with index j * nx + i for column i and row
 * j. Besides the positions, the tests pin how many generator outputs are used, by advancing a
 * second std::mt19937 with the same seed and comparing the states; an extra draw would change
 * whatever is taken from the generator afterwards.
 */
#include <Ray/qnRaySamplePattern.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <vector>

using namespace Quennel::Ray;

TEST(SamplePattern, UniformCellCentres)
{
    Vec2f s[4];
    uniformDistribution(s, 2, 2);
    const Vec2f expected[4] = {Vec2f(0.25f, 0.25f), Vec2f(0.75f, 0.25f), Vec2f(0.25f, 0.75f), Vec2f(0.75f, 0.75f)};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(s[i], expected[i]);
    uniformDistribution(s, 1, 1);
    EXPECT_EQ(s[0], Vec2f(0.5f, 0.5f));
}

TEST(SamplePattern, ZeroCountWritesNothing)
{
    std::mt19937 g;
    const std::mt19937 before = g;
    Vec2f s[1] = {Vec2f(7, 7)};
    uniformDistribution(s, 0, 3);
    stratifiedDistribution(s, 3, 0, g);
    multiJitteredDistribution(s, 0, 0, g);
    EXPECT_EQ(s[0], Vec2f(7, 7));
    // Equal states mean that no random number was drawn, whichever of the two counts was zero.
    EXPECT_TRUE(g == before);
}

TEST(SamplePattern, StratifiedSamplesLieInTheirCells)
{
    const uint32_t nx = 5, ny = 3;
    std::vector<Vec2f> s(nx * ny);
    std::mt19937 g(1234);
    stratifiedDistribution(s.data(), nx, ny, g);
    for (uint32_t j = 0; j < ny; ++j)
        for (uint32_t i = 0; i < nx; ++i) {
            const Vec2f& p = s[j * nx + i];
            EXPECT_GE(p.x, float(i) / nx);
            // Inclusive because of float rounding: with a jitter of 1 - 2^-24, the sum 4 + u
            // already rounds to 5.
            EXPECT_LE(p.x, float(i + 1) / nx);
            EXPECT_GE(p.y, float(j) / ny);
            EXPECT_LE(p.y, float(j + 1) / ny);
        }
    // Two draws per sample, each the low 24 bits of one output.
    std::mt19937 h(1234);
    // Twenty-four bits fit a float exactly, so the quotient lies in [0, 1) without rounding. The
    // first draw belongs to x.
    const float u = float(h() & 0xFFFFFF) / 16777216.0f;
    EXPECT_EQ(s[0].x, u * (1.0f / nx));
    std::mt19937 ref(1234);
    ref.discard(2 * nx * ny);
    EXPECT_TRUE(g == ref);
}

TEST(SamplePattern, EqualSeedsGiveEqualPatterns)
{
    for (auto fill : {&stratifiedDistribution, &multiJitteredDistribution}) {
        std::vector<Vec2f> a(16), b(16), c(16);
        std::mt19937 g1(77), g2(77), g3(78);
        fill(a.data(), 4, 4, g1);
        fill(b.data(), 4, 4, g2);
        fill(c.data(), 4, 4, g3);
        EXPECT_EQ(std::memcmp(a.data(), b.data(), 16 * sizeof(Vec2f)), 0);
        EXPECT_NE(std::memcmp(a.data(), c.data(), 16 * sizeof(Vec2f)), 0);
    }
}

TEST(SamplePattern, MultiJitteredStrata)
{
    for (auto dims : {std::pair<uint32_t, uint32_t>{4, 4}, {3, 5}, {6, 2}}) {
        const uint32_t nx = dims.first, ny = dims.second;
        SCOPED_TRACE(nx * 100 + ny);
        std::vector<Vec2f> s(nx * ny);
        std::mt19937 g(99);
        multiJitteredDistribution(s.data(), nx, ny, g);
        // The ny samples of a column must fall into ny different x strata of that column. For 3 by
        // 5, x = 0.5 in column 1 gives (1.5 - 1) * 5 = 2.5, stratum 2; a set of size ny means none
        // was shared.
        for (uint32_t i = 0; i < nx; ++i) {
            std::set<int> strata;
            for (uint32_t j = 0; j < ny; ++j) {
                const float x = s[j * nx + i].x;
                EXPECT_GE(x, float(i) / nx);
                EXPECT_LT(x, float(i + 1) / nx);
                strata.insert(int(std::floor((x * nx - i) * ny)));
            }
            EXPECT_EQ(strata.size(), ny);
        }
        // The same for y with the roles swapped: the nx samples of a row occupy nx different
        // strata.
        for (uint32_t j = 0; j < ny; ++j) {
            std::set<int> strata;
            for (uint32_t i = 0; i < nx; ++i) {
                const float y = s[j * nx + i].y;
                EXPECT_GE(y, float(j) / ny);
                EXPECT_LT(y, float(j + 1) / ny);
                strata.insert(int(std::floor((y * ny - j) * nx)));
            }
            EXPECT_EQ(strata.size(), nx);
        }
        std::mt19937 ref(99);
        // Two jitter draws per sample plus one for each column and row: 4 by 4 uses 32 + 8 = 40.
        ref.discard(2 * nx * ny + nx + ny);
        EXPECT_TRUE(g == ref);
    }
}

TEST(SamplePattern, OneByOneMultiJitterUsesFourDraws)
{
    std::mt19937 g(5), ref(5);
    Vec2f s;
    multiJitteredDistribution(&s, 1, 1, g);
    const float u = float(ref() & 0xFFFFFF) / 16777216.0f;
    const float v = float(ref() & 0xFFFFFF) / 16777216.0f;
    // The column and row draws happen even with nothing to permute, and after the jitter, since
    // the first two outputs are u and v.
    ref.discard(2);
    EXPECT_TRUE(g == ref);
    EXPECT_EQ(s, Vec2f(u, v));
}

TEST(SamplePattern, SeedsAreFloatBitPatterns)
{
    // This is the bit pattern of 5489.0f. In general the seed is the component sum times 548900
    // plus 5489 per component, reinterpreted as an integer.
    EXPECT_EQ(sampleSeed(0.0f), 0x45AB8800u);
    float f = 1.0f * 548900.0f + 5489.0f;
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    EXPECT_EQ(sampleSeed(1.0f), bits);
    f = (2.0f + 1.0f) * 548900.0f + 10978.0f;
    std::memcpy(&bits, &f, 4);
    EXPECT_EQ(sampleSeed(Vec2f(1, 2)), bits);
    // Adds from the last component to the first; float addition is not associative, so another
    // order could change the bits.
    f = ((3.0f + 2.0f) + 1.0f) * 548900.0f + 16467.0f;
    std::memcpy(&bits, &f, 4);
    EXPECT_EQ(sampleSeed(Vec3f(1, 2, 3)), bits);
}
