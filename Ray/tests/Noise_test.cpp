/*
 * Checks gradient noise and cell noise for float, Vec2f and Vec3f results over inputs of one to
 * three dimensions. Templates run the shared checks over the nine combinations, with splat()
 * building an input and first() or allEqual() reading a result. Cell values are compared exactly
 * with lookup3 hashes, while values inside a cell are compared with a reference computed here by
 * hashing the corners, taking gradients, fading and interpolating. A few fixed results back up
 * that reference, since it calls the same hashword() as the code under test.
 */
#include <Ray/qnRayHash.h>
#include <Ray/qnRayNoise.h>

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>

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

// At a lattice point the offset to the corner that gets the full weight is zero, so its gradient
// contributes exactly 0 and the unsigned form gives (0 + 1) / 2 = 0.5. That is why exact
// comparison works here, for negative whole numbers too.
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
    // 2.1 and 2.9 share cell 2, while 3.0 already belongs to cell 3. Comparing x alone is enough,
    // since the other components hash the same cell with another index.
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
    // The upper bound is inclusive: converting a hash near 2^32 to float can round up to 2^32,
    // which scales to 1.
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
    // Rules out forms that return 0 everywhere, which the equalities above would accept.
    EXPECT_NE(r1, 0.0f);
    uperlinNoise(r1, p);
    EXPECT_FLOAT_EQ(r1, (perlinNoise3D(p) + 1.0f) * 0.5f);
    float a, b;
    perlinNoise(a, 0.5f);
    perlinNoise(b, Vec2f(0.5f, 0.25f));
    EXPECT_NE(a, 0.0f);
    EXPECT_NE(b, 0.0f);
}

// Compares points 1e-4 on either side of a cell face. With y = 0.3 and z = 0.6 the value on the
// face is not forced to 0, so corner hashes that disagree between neighbouring cells would show as
// a jump.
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
    // For vector results the component index is hashed as an extra last word: y of cell (0, 0)
    // uses {0, 0, 1}, and z of the one-dimensional cell 0 uses {0, 2}.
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
    // A scalar result hashes the cell alone, with no index word. The state starts at 0xdeadbeef +
    // 4 * words + 13, so one word gives 0xdeadbeef + 17 = 0xdeadbf00 and each further word adds 4.
    EXPECT_EQ(r, static_cast<float>(finalOf(0xdeadbf00u)) * 2.3283064e-10f);
    // Seeds of one to four words.
    const uint32_t words[4] = {0, 0, 0, 0};
    EXPECT_EQ(hashword(words, 1, 13), finalOf(0xdeadbf00u));
    EXPECT_EQ(hashword(words, 2, 13), finalOf(0xdeadbf04u));
    EXPECT_EQ(hashword(words, 3, 13), finalOf(0xdeadbf08u));
    // Four words exceed one block of three, so the first three pass through mix() before the last
    // one reaches final(). As the words are 0, adding them leaves the state unchanged.
    uint32_t a = 0xdeadbf0cu, b = a, c = a;
    lookup3::mix(a, b, c);
    lookup3::final(a, b, c);
    EXPECT_EQ(hashword(words, 4, 13), c);
}

namespace {

// The gradient noise written out from its definition, in double.
uint32_t latticeHash(std::initializer_list<int32_t> cells)
{
    uint32_t words[3];
    int n = 0;
    for (int32_t c : cells)
        words[n++] = static_cast<uint32_t>(c);
    return hashword(words, static_cast<size_t>(n), 13);
}

// Rises from fade(0) = 0 through fade(0.5) = 0.5 to fade(1) = 1 with zero slope at both ends, so
// neighbouring cells join smoothly.
double fade(double t) { return t * t * t * (t * (6 * t - 15) + 10); }
double lerp(double a, double b, double t) { return (1 - t) * a + t * b; }

// Bit 3 gives the sign and the low three bits a slope from 1 to 8: g = 10 yields -(2 + 1) * x =
// -3x.
double grad1(uint32_t g, double x) { return ((g & 8) ? -1.0 : 1.0) * ((g & 7) + 1) * x; }
// Bit 2 chooses which axis gets weight 2, and bits 0 and 1 flip the signs: g = 5 yields 2x - y.
double grad2(uint32_t g, double x, double y)
{
    const uint32_t k = g & 7;
    const double u = k < 4 ? x : y, v = k < 4 ? y : x;
    return ((k & 1) ? -u : u) + ((k & 2) ? -2 * v : 2 * v);
}
// Sixteen codes map onto the twelve sums of two signed axes, so 12 to 15 repeat earlier ones: 12
// gives x + y like 0, and 14 gives y - x like 1.
double grad3(uint32_t g, double x, double y, double z)
{
    const uint32_t k = g & 15;
    const double u = k < 8 ? x : y, v = k < 4 ? y : (k == 12 || k == 14) ? x : z;
    return ((k & 1) ? -u : u) + ((k & 2) ? -v : v);
}

// The cast truncates towards zero, so negative input steps down one more: -2.2 gives -3. A whole
// -1.0 gives -2 with offset 1, where fade() puts the full weight on corner -1.
int32_t cellOf(float x) { return static_cast<int32_t>(x) - (x < 0 ? 1 : 0); }

double reference1(float x)
{
    const int32_t X = cellOf(x);
    const double f = x - X;
    return 0.25 * lerp(grad1(latticeHash({X}), f), grad1(latticeHash({X + 1}), f - 1), fade(f));
}

double reference2(float x, float y)
{
    const int32_t X = cellOf(x), Y = cellOf(y);
    const double fx = x - X, fy = y - Y, s = fade(fx);
    const double p = lerp(grad2(latticeHash({X, Y}), fx, fy), grad2(latticeHash({X + 1, Y}), fx - 1, fy), s);
    const double q =
        lerp(grad2(latticeHash({X, Y + 1}), fx, fy - 1), grad2(latticeHash({X + 1, Y + 1}), fx - 1, fy - 1), s);
    return 0.6616 * lerp(p, q, fade(fy));
}

// Interpolates along x, then y, then z. j and k select the upper corner in y and z, and the same
// step is subtracted from the offset so that it points from the corner to the sample.
double reference3(float x, float y, float z)
{
    const int32_t X = cellOf(x), Y = cellOf(y), Z = cellOf(z);
    const double fx = x - X, fy = y - Y, fz = z - Z;
    double alongY[2];
    for (int k = 0; k < 2; ++k) {
        double alongX[2];
        for (int j = 0; j < 2; ++j)
            alongX[j] = lerp(grad3(latticeHash({X, Y + j, Z + k}), fx, fy - j, fz - k),
                             grad3(latticeHash({X + 1, Y + j, Z + k}), fx - 1, fy - j, fz - k), fade(fx));
        alongY[k] = lerp(alongX[0], alongX[1], fade(fy));
    }
    return 0.982 * lerp(alongY[0], alongY[1], fade(fz));
}

} // namespace

// Inside cells, away from the lattice where every rule gives 0: a wrong gradient
// table, fade or scale constant shows here.
TEST(Noise, PerlinInsideACellFollowsItsDefinition)
{
    const Vec3f points[] = {{0.3f, 1.7f, -2.2f}, {5.25f, -0.6f, 0.45f}, {-3.9f, 2.05f, 7.7f}, {0.5f, 0.5f, 0.5f}};
    for (const Vec3f& p : points) {
        SCOPED_TRACE(testing::Message() << p.x << " " << p.y << " " << p.z);
        float n1, n2, n3, u3;
        perlinNoise(n1, p.x);
        perlinNoise(n2, Vec2f(p.x, p.y));
        perlinNoise(n3, p);
        uperlinNoise(u3, p);
        EXPECT_NEAR(n1, reference1(p.x), 1e-6);
        EXPECT_NEAR(n2, reference2(p.x, p.y), 1e-6);
        EXPECT_NEAR(n3, reference3(p.x, p.y, p.z), 1e-6);
        EXPECT_NEAR(u3, (reference3(p.x, p.y, p.z) + 1) * 0.5, 1e-6);
    }
    // Golden values at one point, as the definition gives them.
    float n1, n2, n3;
    // These numbers stay put if hashword() changes, whereas the reference functions would change
    // along with the noise and still agree with it.
    perlinNoise(n1, 0.3f);
    perlinNoise(n2, Vec2f(0.3f, 1.7f));
    perlinNoise(n3, Vec3f(0.3f, 1.7f, -2.2f));
    EXPECT_NEAR(n1, 0.348075006, 1e-6);
    EXPECT_NEAR(n2, -0.646099978, 1e-6);
    EXPECT_NEAR(n3, 0.260110207, 1e-6);
}
