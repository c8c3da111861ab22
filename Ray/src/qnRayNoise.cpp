/*
 * Computes repeatable noise from positions of one to three floats, either smooth gradient noise or
 * one constant value per lattice cell. Each coordinate splits into a cell number and a fraction;
 * the cell numbers are hashed, and the hash picks a corner's gradient or becomes the value itself.
 * Gradient noise copies one number into all components of a result, while cell noise hashes each
 * component separately. Nothing is kept between calls.
 */
#include <Ray/qnRayHash.h>
#include <Ray/qnRayNoise.h>

namespace Quennel {
namespace Ray {

namespace {

// Cell and fraction; a negative whole number falls in the cell below (-2.0: cell -3,
// fraction 1).
inline int32_t cellOf(float x, float& f)
{
    // The cast drops the fraction towards zero, so a negative x needs one step down: -2.5 gives
    // -2, then -3, with fraction 0.5. x must fit in int32_t, as converting a larger float is
    // undefined.
    int32_t X = static_cast<int32_t>(x);
    if (x < 0.0f)
        X -= 1;
    f = x - static_cast<float>(X);
    return X;
}

inline int32_t cellOf(float x)
{
    float f;
    return cellOf(x, f);
}

// Lattice hash of one to four words: a = b = c = 0xdeadbeef + 4N + 13 before mixing.
inline uint32_t h(int32_t a)
{
    const uint32_t k[1] = {uint32_t(a)};
    return hashword(k, 1, 13);
}
inline uint32_t h(int32_t a, int32_t b)
{
    const uint32_t k[2] = {uint32_t(a), uint32_t(b)};
    return hashword(k, 2, 13);
}
inline uint32_t h(int32_t a, int32_t b, int32_t c)
{
    const uint32_t k[3] = {uint32_t(a), uint32_t(b), uint32_t(c)};
    return hashword(k, 3, 13);
}
inline uint32_t h(int32_t a, int32_t b, int32_t c, int32_t d)
{
    const uint32_t k[4] = {uint32_t(a), uint32_t(b), uint32_t(c), uint32_t(d)};
    return hashword(k, 4, 13);
}

// Goes from 0 to 1 with zero slope and curvature at both ends, which hides the seams between
// cells; fade(0.5) is 0.125 * 4 = 0.5.
inline float fade(float t) { return t * t * t * (t * (6.0f * t - 15.0f) + 10.0f); }
inline float lerp(float a, float b, float t) { return (1.0f - t) * a + t * b; }

inline float grad1(uint32_t g, float x)
{
    // A slope of 1 to 8, negated by bit 3: g = 11 gives -4 * x.
    float m = static_cast<float>((g & 7) + 1);
    if (g & 8)
        m = -m;
    return m * x;
}

inline float grad2(uint32_t g, float x, float y)
{
    // One axis weighs twice the other: k = 5 takes u = y and v = x, giving 2x - y.
    const uint32_t k = g & 7;
    const float u = k < 4 ? x : y;
    const float v = k < 4 ? y : x;
    return ((k & 1) ? -u : u) + ((k & 2) ? -2.0f * v : 2.0f * v);
}

inline float grad3(uint32_t g, float x, float y, float z)
{
    // Sixteen codes cover twelve directions: 12, 13, 14 and 15 repeat 0, 9, 1 and 11.
    const uint32_t k = g & 15;
    const float u = k < 8 ? x : y;
    const float v = k < 4 ? y : (k == 12 || k == 14 ? x : z);
    return ((k & 1) ? -u : u) + ((k & 2) ? -v : v);
}

float perlin1(float x)
{
    float f;
    const int32_t X = cellOf(x, f);
    // Each gradient is taken at the offset from its own corner, so whole numbers give 0. -2.0
    // lands in cell -3 with fraction 1, where only corner -2 counts, at offset 0.
    return 0.25f * lerp(grad1(h(X), f), grad1(h(X + 1), f - 1.0f), fade(f));
}

float perlin2(const Vec2f& p)
{
    float fx, fy;
    const int32_t X = cellOf(p.x, fx), Y = cellOf(p.y, fy);
    const float s = fade(fx), t = fade(fy);
    const float a = lerp(grad2(h(X, Y), fx, fy), grad2(h(X + 1, Y), fx - 1.0f, fy), s);
    const float b = lerp(grad2(h(X, Y + 1), fx, fy - 1.0f), grad2(h(X + 1, Y + 1), fx - 1.0f, fy - 1.0f), s);
    return 0.6616f * lerp(a, b, t);
}

constexpr float kTwoToMinus32 = 2.3283064e-10f;

// The range includes 1: hashes from 0xFFFFFF80 up round to 2^32 as floats.
inline float unit(uint32_t hash) { return static_cast<float>(hash) * kTwoToMinus32; }

float cell(float x) { return unit(h(cellOf(x))); }
float cell(const Vec2f& p) { return unit(h(cellOf(p.x), cellOf(p.y))); }
float cell(const Vec3f& p) { return unit(h(cellOf(p.x), cellOf(p.y), cellOf(p.z))); }
// Component i hashes one more word.
float cell(float x, int i) { return unit(h(cellOf(x), i)); }
float cell(const Vec2f& p, int i) { return unit(h(cellOf(p.x), cellOf(p.y), i)); }
float cell(const Vec3f& p, int i) { return unit(h(cellOf(p.x), cellOf(p.y), cellOf(p.z), i)); }

float signedPerlin(float x) { return perlin1(x); }
float signedPerlin(const Vec2f& p) { return perlin2(p); }
float signedPerlin(const Vec3f& p) { return perlinNoise3D(p); }

inline void splat(float& r, float n) { r = n; }
inline void splat(Vec2f& r, float n) { r = Vec2f(n, n); }
inline void splat(Vec3f& r, float n) { r = Vec3f(n, n, n); }

template <typename In> void cellInto(float& r, const In& in) { r = cell(in); }
template <typename In> void cellInto(Vec2f& r, const In& in) { r = Vec2f(cell(in, 0), cell(in, 1)); }
template <typename In> void cellInto(Vec3f& r, const In& in) { r = Vec3f(cell(in, 0), cell(in, 1), cell(in, 2)); }

} // namespace

float perlinNoise3D(const Vec3f& p)
{
    float fx, fy, fz;
    const int32_t X = cellOf(p.x, fx), Y = cellOf(p.y, fy), Z = cellOf(p.z, fz);
    const float s = fade(fx), t = fade(fy), r = fade(fz);
    float alongY[2];
    for (int k = 0; k < 2; ++k) {
        const float z = fz - static_cast<float>(k);
        float alongX[2];
        // Corners collapse along x, then y, then z. j and k must shift the hashed cell and the
        // distance together.
        for (int j = 0; j < 2; ++j) {
            const float y = fy - static_cast<float>(j);
            alongX[j] = lerp(grad3(h(X, Y + j, Z + k), fx, y, z), grad3(h(X + 1, Y + j, Z + k), fx - 1.0f, y, z), s);
        }
        alongY[k] = lerp(alongX[0], alongX[1], t);
    }
    return 0.982f * lerp(alongY[0], alongY[1], r);
}

// The unsigned form maps -1 to 1 onto 0 to 1: -0.5 becomes 0.25.
#define QN_RAY_NOISE_FORMS(R, I)                                                                                       \
    void perlinNoise(R& result, const I& in) { splat(result, signedPerlin(in)); }                                      \
    void uperlinNoise(R& result, const I& in) { splat(result, (signedPerlin(in) + 1.0f) * 0.5f); }                     \
    void cellNoise(R& result, const I& in) { cellInto(result, in); }

QN_RAY_NOISE_FORMS(float, float)
QN_RAY_NOISE_FORMS(float, Vec2f)
QN_RAY_NOISE_FORMS(float, Vec3f)
QN_RAY_NOISE_FORMS(Vec2f, float)
QN_RAY_NOISE_FORMS(Vec2f, Vec2f)
QN_RAY_NOISE_FORMS(Vec2f, Vec3f)
QN_RAY_NOISE_FORMS(Vec3f, float)
QN_RAY_NOISE_FORMS(Vec3f, Vec2f)
QN_RAY_NOISE_FORMS(Vec3f, Vec3f)

#undef QN_RAY_NOISE_FORMS

} // namespace Ray
} // namespace Quennel
