// The split of short runs (9 to 32 entries) on processors with 256-bit instructions against
// the baseline steps, bit for bit: the side of every entry, the order the partition leaves,
// and the bounds of both sides; and its partition alone against partitionRuns for side
// patterns of every length.

#include "../src/qnRaySplit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace Quennel::Ray;

namespace {

// Lanes 0 to 2 of a union, as bits (the fourth lane is not part of a box).
void expectSameLanes(__m128 a, __m128 b, const std::string& what)
{
    alignas(16) float x[4], y[4];
    _mm_store_ps(x, a);
    _mm_store_ps(y, b);
    EXPECT_EQ(std::memcmp(x, y, 3 * sizeof(float)), 0) << what;
}

void expectSameBounds(const Split::RunBounds& a, const Split::RunBounds& b, const std::string& what)
{
    expectSameLanes(a.box.lo, b.box.lo, what + " box min");
    expectSameLanes(a.box.hi, b.box.hi, what + " box max");
    expectSameLanes(a.centres.lo, b.centres.lo, what + " centre min");
    expectSameLanes(a.centres.hi, b.centres.hi, what + " centre max");
}

struct Case {
    const char* name;
    float scale; // coordinates are integers times this
    int range;   // of those integers
};

// True when some entry's bin lies on the other side of the plane from its centre: the split
// then finds the sides from the centres rather than from the bins.
template <bool Wide>
bool straddles(const std::vector<BuildRef>& refs, uint32_t count, int ax, float lo, float ext, int best)
{
    const float pos = lo + ext * static_cast<float>(best + 1) / 12.0f;
    for (uint32_t i = 0; i < count; ++i) {
        const float c = (refs[i].box.min[ax] + refs[i].box.max[ax]) * 0.5f;
        const int b =
            Wide ? Split::binOfClamped((c - lo) * 12.0f * (1.0f / ext)) : Split::binOfClamped((c - lo) * 12.0f / ext);
        if ((b <= best) != !(c > pos))
            return true;
    }
    return false;
}

// Returns whether the run straddled.
template <bool Wide> bool checkRun(const std::vector<BuildRef>& run, const std::string& what)
{
    const uint32_t count = static_cast<uint32_t>(run.size());
    int ax = 0;
    float lo = 0.0f, ext = 0.0f;
    if (!Split::shortRunAxis(Split::runBounds(run.data(), count), ax, lo, ext))
        return false;
    const int best = Split::bestSplitShort<Wide>(run.data(), count, ax, lo, ext);
    const bool straddling = straddles<Wide>(run, count, ax, lo, ext, best);

    std::vector<BuildRef> base = run, fast = run;
    std::vector<uint64_t> words(Split::scratchWords(count)), words2(Split::scratchWords(count));
    const float pos = lo + ext * static_cast<float>(best + 1) / 12.0f;
    Split::sidesOfCentres(base.data(), count, ax, pos, words.data());
    const uint32_t baseSplit = Split::partitionRuns(base.data(), count, Split::SideBits(words.data()));
    const Split::RunBounds baseLeft = Split::runBounds(base.data(), baseSplit);
    const Split::RunBounds baseRight = Split::runBounds(base.data() + baseSplit, count - baseSplit);

    Split::RunBounds left, right;
    const uint32_t split = Split::splitShortWide<Wide>(fast.data(), count, ax, lo, ext, left, right, words2.data());
    EXPECT_EQ(split, baseSplit) << what;
    for (uint32_t i = 0; i < count; ++i)
        EXPECT_EQ(fast[i].index, base[i].index) << what << ", place " << i;
    EXPECT_EQ(std::memcmp(fast.data(), base.data(), count * sizeof(BuildRef)), 0) << what << ", entries";
    expectSameBounds(left, baseLeft, what + ", left");
    expectSameBounds(right, baseRight, what + ", right");
    return straddling;
}

TEST(RayShortRunSplit, EqualsTheBaselineSteps)
{
    if (!__builtin_cpu_supports("avx2"))
        GTEST_SKIP() << "no 256-bit instructions";
    const float unit = std::ldexp(1.0f, -149);
    // Few distinct coordinates give ties in every bin; subnormal ones round the bins' and
    // the plane's arithmetic apart, so that bins straddle the plane.
    const Case cases[] = {
        {"small integers", 1.0f, 8}, {"unit boxes", 1.0f / 64, 64 * 20}, {"thirds", 1.0f / 3, 90},
        {"subnormal", unit, 40},     {"wide range", 1.0f, 1 << 20},
    };
    uint32_t state = 7;
    auto next = [&](int range) {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>((state >> 8) % static_cast<uint32_t>(range));
    };
    int straddling = 0;
    for (const Case& c : cases)
        for (uint32_t count = 9; count <= Split::kShortRun; ++count)
            for (int trial = 0; trial < 40; ++trial) {
                std::vector<BuildRef> run(count);
                for (uint32_t i = 0; i < count; ++i) {
                    BuildRef& r = run[i];
                    const float x = c.scale * next(c.range), y = c.scale * next(c.range), z = c.scale * next(c.range);
                    r.box = BBox3f(Vec3f(x, y, z),
                                   Vec3f(x + c.scale * next(5), y + c.scale * next(5), z + c.scale * next(5)));
                    r.index = i;
                    r.unused = 0;
                }
                const std::string what =
                    std::string(c.name) + ", " + std::to_string(count) + " entries, trial " + std::to_string(trial);
                straddling += checkRun<true>(run, what + ", four-wide arithmetic");
                straddling += checkRun<false>(run, what + ", binary arithmetic");
            }
    // The sides found from the centres were compared too.
    EXPECT_GT(straddling, 0);
}

// partitionShort is compiled for 256-bit instructions only inside such a function.
__attribute__((target("avx2"))) void partitionShortWide(BuildRef* refs, uint32_t count, uint32_t right, uint32_t lefts)
{
    Split::partitionShort(refs, count, right, lefts);
}

TEST(RayShortRunSplit, PartitionEqualsPartitionRuns)
{
    uint32_t state = 11;
    auto check = [](uint32_t count, uint32_t right) {
        std::vector<BuildRef> a(count), b(count);
        for (uint32_t i = 0; i < count; ++i) {
            a[i].box = BBox3f(Vec3f(float(i), 0, 0), Vec3f(float(i), 1, 1));
            a[i].index = i;
            a[i].unused = 0;
        }
        b = a;
        uint64_t words[2] = {right, 0};
        const uint32_t lefts = Split::partitionRuns(a.data(), count, Split::SideBits(words));
        ASSERT_EQ(lefts, count - static_cast<uint32_t>(__builtin_popcount(right)));
        partitionShortWide(b.data(), count, right, lefts);
        for (uint32_t i = 0; i < count; ++i)
            ASSERT_EQ(b[i].index, a[i].index) << count << " entries, sides " << right << ", place " << i;
    };
    if (!__builtin_cpu_supports("avx2"))
        GTEST_SKIP() << "no 256-bit instructions";
    // Every pattern up to 12 entries, then patterns drawn at random up to 32.
    for (uint32_t count = 1; count <= 12; ++count)
        for (uint32_t right = 0; right < (1u << count); ++right)
            check(count, right);
    for (uint32_t count = 13; count <= Split::kShortRun; ++count) {
        const uint32_t all = count == 32 ? ~0u : (1u << count) - 1;
        check(count, 0);
        check(count, all);
        for (int trial = 0; trial < 2000; ++trial) {
            state = state * 1664525u + 1013904223u;
            uint32_t right = (state ^ (state >> 13) * 2654435761u) & all;
            // Lopsided patterns too: mostly lefts, mostly rights.
            if (trial % 3 == 1)
                right &= right >> 1;
            else if (trial % 3 == 2)
                right |= right >> 1;
            check(count, right & all);
        }
    }
}

} // namespace
