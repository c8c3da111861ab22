#include <Ray/qnRayHash.h>
#include <Ray/qnRayNoise.h>

#include <gtest/gtest.h>

#include <cmath>

using namespace Quennel::Ray;

namespace {

float first(float v) { return v; }
float first(const Vec2f& v) { return v.x; }
float first(const Vec3f& v) { return v.x; }

template <typename In> In splat(float x);
template <> float splat<float>(float x) { return x; }
template <> Vec2f splat<Vec2f>(float x) { return Vec2f(x, x); }
template <> Vec3f splat<Vec3f>(float x) { return Vec3f(x, x, x); }

template <typename R> bool allEqual(const R& r, float v);
template <> bool allEqual<float>(const float& r, float v) { return r == v; }
template <> bool allEqual<Vec2f>(const Vec2f& r, float v) { return r.x == v && r.y == v; }
template <> bool allEqual<Vec3f>(const Vec3f& r, float v) { return r.x == v && r.y == v && r.z == v; }

// lookup3's final step on a = b = c = seed, one word 0 added to a.
uint32_t finalOf(uint32_t seed)
{
    uint32_t a = seed, b = seed, c = seed;
    lookup3::final(a, b, c);
    return c;
}

template <typename R, typename In> void checkWholeNumbers()
{
    for (float x : {0.0f, 1.0f, -1.0f, 3.0f, -7.0f, 100.0f}) {
        R p, u;
        perlinNoise(p, splat<In>(x));
        uperlinNoise(u, splat<In>(x));
        EXPECT_TRUE(allEqual(p, 0.0f)) << x;
        EXPECT_TRUE(allEqual(u, 0.5f)) << x;
    }
}

template <typename R, typename In> void checkCells()
{
    R a, b, c, d, e;
    cellNoise(a, splat<In>(2.1f));
    cellNoise(b, splat<In>(2.9f));
    cellNoise(c, splat<In>(3.0f));
    EXPECT_EQ(first(a), first(b));
    EXPECT_NE(first(a), first(c));
    // -1.0 lies in cell -2, like -1.5; -2.0 in cell -3.
    cellNoise(d, splat<In>(-1.0f));
    cellNoise(e, splat<In>(-1.5f));
    EXPECT_EQ(first(d), first(e));
    R f, g;
    cellNoise(f, splat<In>(-2.0f));
    cellNoise(g, splat<In>(-2.5f));
    EXPECT_EQ(first(f), first(g));
    EXPECT_GE(first(a), 0.0f);
    EXPECT_LE(first(a), 1.0f);
}

template <typename R> void checkAllInputs()
{
    checkWholeNumbers<R, float>();
    checkWholeNumbers<R, Vec2f>();
    checkWholeNumbers<R, Vec3f>();
    checkCells<R, float>();
    checkCells<R, Vec2f>();
    checkCells<R, Vec3f>();
}

} // namespace

TEST(Noise, NineFormsOfEachFamily)
{
    checkAllInputs<float>();
    checkAllInputs<Vec2f>();
    checkAllInputs<Vec3f>();
}

TEST(Noise, PerlinVectorResultsRepeatTheValue)
{
    const Vec3f p(0.3f, 1.7f, -2.2f);
    Vec3f r3;
    Vec2f r2;
    float r1;
    perlinNoise(r3, p);
    perlinNoise(r2, p);
    perlinNoise(r1, p);
    EXPECT_EQ(r3.x, r3.y);
    EXPECT_EQ(r3.y, r3.z);
    EXPECT_EQ(r2.x, r1);
    EXPECT_EQ(r1, perlinNoise3D(p));
    EXPECT_NE(r1, 0.0f);
    uperlinNoise(r1, p);
    EXPECT_FLOAT_EQ(r1, (perlinNoise3D(p) + 1.0f) * 0.5f);
    float a, b;
    perlinNoise(a, 0.5f);
    perlinNoise(b, Vec2f(0.5f, 0.25f));
    EXPECT_NE(a, 0.0f);
    EXPECT_NE(b, 0.0f);
}

TEST(Noise, PerlinIsContinuousAcrossCells)
{
    for (float edge : {1.0f, -1.0f, 0.0f}) {
        float lo, hi;
        perlinNoise(lo, Vec3f(edge - 1e-4f, 0.3f, 0.6f));
        perlinNoise(hi, Vec3f(edge + 1e-4f, 0.3f, 0.6f));
        EXPECT_NEAR(lo, hi, 1e-2f) << edge;
    }
}

TEST(Noise, CellComponentsHashTheirIndex)
{
    Vec2f r2;
    cellNoise(r2, Vec2f(0.5f, 0.5f));
    EXPECT_NE(r2.x, r2.y);
    const uint32_t k[3] = {0, 0, 1};
    EXPECT_EQ(r2.y, static_cast<float>(hashword(k, 3, 13)) * 2.3283064e-10f);
    Vec3f r3;
    cellNoise(r3, 0.5f);
    const uint32_t k2[2] = {0, 2};
    EXPECT_EQ(r3.z, static_cast<float>(hashword(k2, 2, 13)) * 2.3283064e-10f);
}

TEST(Noise, CellValueIsTheLatticeHash)
{
    float r;
    cellNoise(r, 0.5f);
    EXPECT_EQ(r, static_cast<float>(finalOf(0xdeadbf00u)) * 2.3283064e-10f);
    // Seeds of one to four words.
    const uint32_t words[4] = {0, 0, 0, 0};
    EXPECT_EQ(hashword(words, 1, 13), finalOf(0xdeadbf00u));
    EXPECT_EQ(hashword(words, 2, 13), finalOf(0xdeadbf04u));
    EXPECT_EQ(hashword(words, 3, 13), finalOf(0xdeadbf08u));
    uint32_t a = 0xdeadbf0cu, b = a, c = a;
    lookup3::mix(a, b, c);
    lookup3::final(a, b, c);
    EXPECT_EQ(hashword(words, 4, 13), c);
}
