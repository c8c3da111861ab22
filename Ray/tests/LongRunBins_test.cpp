// The long runs' bins of the surface-area split: the 512-bit and 256-bit paths against the
// baseline one, bit for bit, for runs of every length around the block sizes, coordinates of
// every magnitude and both builders' arithmetic.

#include "../src/qnRaySplit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace Quennel::Ray;

namespace {

struct Bins {
    Split::RunBounds bin[12];
    int counts[12];
    std::vector<uint8_t> bytes;
};

// Lanes 0 to 2 of a union, as bits (the fourth lane is not part of a box).
void expectSameLanes(__m128 a, __m128 b, const std::string& what)
{
    alignas(16) float x[4], y[4];
    _mm_store_ps(x, a);
    _mm_store_ps(y, b);
    EXPECT_EQ(std::memcmp(x, y, 3 * sizeof(float)), 0) << what;
}

void expectSame(const Bins& a, const Bins& b, uint32_t count, const std::string& what)
{
    for (int k = 0; k < 12; ++k) {
        const std::string bin = what + ", bin " + std::to_string(k);
        EXPECT_EQ(a.counts[k], b.counts[k]) << bin;
        if (a.counts[k] == 0 || b.counts[k] == 0)
            continue;
        expectSameLanes(a.bin[k].box.lo, b.bin[k].box.lo, bin + " box min");
        expectSameLanes(a.bin[k].box.hi, b.bin[k].box.hi, bin + " box max");
        expectSameLanes(a.bin[k].centres.lo, b.bin[k].centres.lo, bin + " centre min");
        expectSameLanes(a.bin[k].centres.hi, b.bin[k].centres.hi, bin + " centre max");
    }
    EXPECT_EQ(std::memcmp(a.bytes.data(), b.bytes.data(), count), 0) << what << ", bytes";
}

struct Case {
    const char* name;
    float scale; // coordinates are integers times this
    int range;   // of those integers
    float lo, ext;
};

template <bool Wide> void checkPaths(const Case& c, uint32_t count, const std::vector<BuildRef>& refs, int ax)
{
    const std::string what = std::string(c.name) + ", " + std::to_string(count) + " entries, axis " +
                             std::to_string(ax) + (Wide ? ", four-wide arithmetic" : ", binary arithmetic");
    // Room past the run as surfaceAreaPlain gives it.
    const size_t room = count + 128;
    Bins base, wide, of512;
    base.bytes.assign(room, 0xEE);
    wide.bytes.assign(room, 0xEE);
    of512.bytes.assign(room, 0xEE);
    Split::binRun<Wide, 4>(refs.data(), count, ax, c.lo, c.ext, base.bin, base.counts, base.bytes.data());
    if (__builtin_cpu_supports("avx2")) {
        Split::binRunWide<Wide, 4>(refs.data(), count, ax, c.lo, c.ext, wide.bin, wide.counts, wide.bytes.data());
        expectSame(base, wide, count, what + ", 256-bit");
    }
    if (buildBins512()) {
        Split::binRun512<Wide, 4>(refs.data(), count, ax, c.lo, c.ext, of512.bin, of512.counts, of512.bytes.data());
        expectSame(base, of512, count, what + ", 512-bit");
        // Nothing written past the run's bytes.
        for (size_t i = count; i < room; ++i)
            ASSERT_EQ(of512.bytes[i], 0xEE) << what << ", byte " << i;
    }
}

TEST(RayLongRunBins, WidePathsEqualTheBaseline)
{
    const float unit = std::ldexp(1.0f, -149);
    // Subnormal centres halve inexactly: the paths must round each step as the baseline does
    // (bins one unit wide under the binary arithmetic).
    const Case cases[] = {
        {"unit boxes", 1.0f / 64, 64 * 20, 0.5f, 18.0f},
        {"subnormal, bins a unit wide", unit, 40, unit * 3, unit * 12},
        {"subnormal, wide extent", unit, 1 << 22, unit * 7, unit * float(1 << 22)},
        {"centres outside the range", 1.0f, 1000, 300.0f, 200.0f},
    };
    uint32_t state = 99;
    auto next = [&](int range) {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>((state >> 8) % static_cast<uint32_t>(range));
    };
    for (const Case& c : cases) {
        std::vector<BuildRef> refs(1100);
        for (uint32_t i = 0; i < refs.size(); ++i) {
            BuildRef& r = refs[i];
            const float x = c.scale * next(c.range), y = c.scale * next(c.range), z = c.scale * next(c.range);
            r.box = BBox3f(Vec3f(x, y, z), Vec3f(x + c.scale * next(5), y + c.scale * next(5), z + c.scale * next(5)));
            r.index = i;
            r.unused = 0;
        }
        for (uint32_t count : {33u, 47u, 48u, 49u, 63u, 64u, 65u, 100u, 1023u, 1024u, 1100u})
            for (int ax = 0; ax < 3; ++ax) {
                checkPaths<true>(c, count, refs, ax);
                checkPaths<false>(c, count, refs, ax);
            }
    }
}

} // namespace
