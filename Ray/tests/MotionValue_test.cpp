/*
 * Exercises a time-keyed series for a float and for vectors of two, three and four components with
 * one set of typed tests. make() widens a scalar into the value type, so one table of scalar keys
 * and results serves the four. Evaluate fills a new series per row through addKey() and compares
 * evaluate(); the second test covers the empty state, key access, copying and clearing.
 */
#include <Ray/qnRayMotionValue.h>

#include <gtest/gtest.h>

using namespace Quennel::Ray;

namespace {

// The same cases over all four value types: a scalar k becomes (k, 2k, ...).
template <typename V> V make(float k);
template <> float make<float>(float k) { return k; }
template <> Vec2f make<Vec2f>(float k) { return {k, 2 * k}; }
template <> Vec3f make<Vec3f>(float k) { return {k, 2 * k, 3 * k}; }
template <> Vec4f make<Vec4f>(float k) { return {k, 2 * k, 3 * k, 4 * k}; }

template <typename T> class RayMotionValue : public ::testing::Test {};
using Types = ::testing::Types<FloatMB, Vec2fMB, Vec3fMB, Vec4fMB>;
TYPED_TEST_SUITE(RayMotionValue, Types);

} // namespace

TYPED_TEST(RayMotionValue, Evaluate)
{
    using V = decltype(TypeParam().evaluate(0.0f));
    struct Key {
        float value, time;
    };
    struct Case {
        std::vector<Key> keys;
        float t, expected;
    };
    // Outside the key range the end values hold, and a single key holds at every tested time. The
    // last two rows fix equal times: two keys at the end time 1 give the later value 3, but two
    // inner keys at 0.5 give the earlier value 2.
    const Case cases[] = {
        {{{1, 0}, {3, 1}}, -1.0f, 1},
        {{{1, 0}, {3, 1}}, 0.0f, 1},
        {{{1, 0}, {3, 1}}, 0.5f, 2},
        {{{1, 0}, {3, 1}}, 1.0f, 3},
        {{{1, 0}, {3, 1}}, 2.0f, 3},
        {{{5, 0.3f}}, -4.0f, 5},
        {{{5, 0.3f}}, 0.3f, 5},
        {{{5, 0.3f}}, 9.0f, 5},
        {{{0, 0}, {10, 0.5f}, {0, 1}}, 0.5f, 10},
        {{{0, 0}, {10, 0.5f}, {0, 1}}, 0.25f, 5},
        {{{0, 0}, {10, 0.5f}, {0, 1}}, 0.75f, 5},
        {{{1, 0}, {2, 1}, {3, 1}}, 1.0f, 3},
        {{{1, 0}, {2, 0.5f}, {3, 0.5f}, {4, 1}}, 0.5f, 2},
    };
    for (const Case& c : cases) {
        TypeParam series;
        for (const Key& k : c.keys)
            series.addKey(make<V>(k.value), k.time);
        EXPECT_EQ(series.evaluate(c.t), make<V>(c.expected)) << "t " << c.t << ", " << c.keys.size() << " keys";
    }
}

TYPED_TEST(RayMotionValue, EmptyClearAndAccess)
{
    using V = decltype(TypeParam().evaluate(0.0f));
    TypeParam series;
    // Without keys, evaluate() returns a value-initialised V and both end times read 0.
    EXPECT_EQ(series.evaluate(0.7f), V{});
    EXPECT_EQ(series.firstTime(), 0.0f);
    EXPECT_EQ(series.lastTime(), 0.0f);
    series.addKey(make<V>(1), 0.25f);
    series.addKey(make<V>(2), 0.75f);
    EXPECT_EQ(series.keyCount(), 2u);
    EXPECT_EQ(series.firstTime(), 0.25f);
    EXPECT_EQ(series.lastTime(), 0.75f);
    EXPECT_EQ(series.timeAt(1), 0.75f);
    EXPECT_EQ(series.key(1).value, make<V>(2));
    // Taken before clear(), so the two keys still counted in it at the end prove that a copy has
    // its own keys.
    TypeParam copy = series;
    series.clear();
    EXPECT_EQ(series.keyCount(), 0u);
    series.addKey(make<V>(7), 0.5f);
    EXPECT_EQ(series.keyCount(), 1u);
    EXPECT_EQ(series.evaluate(0.0f), make<V>(7));
    EXPECT_EQ(copy.keyCount(), 2u);
}
