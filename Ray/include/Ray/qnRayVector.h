#pragma once

// Small float vectors of the ray library and the four-lane SIMD value the four-wide
// hierarchy tests its child boxes with. Plain value types: nothing allocates.

#include <xmmintrin.h>

namespace Quennel {
namespace Ray {

struct Vec2f {
    float x = 0.0f, y = 0.0f;

    Vec2f() = default;
    Vec2f(float x_, float y_) : x(x_), y(y_) {}

    Vec2f operator+(const Vec2f& b) const { return {x + b.x, y + b.y}; }
    Vec2f operator-(const Vec2f& b) const { return {x - b.x, y - b.y}; }
    Vec2f operator*(float s) const { return {x * s, y * s}; }
    bool operator==(const Vec2f& b) const { return x == b.x && y == b.y; }
    bool operator!=(const Vec2f& b) const { return !(*this == b); }
};

struct Vec3f {
    float x = 0.0f, y = 0.0f, z = 0.0f;

    Vec3f() = default;
    Vec3f(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}

    float& operator[](int i) { return (&x)[i]; }
    float operator[](int i) const { return (&x)[i]; }

    Vec3f operator+(const Vec3f& b) const { return {x + b.x, y + b.y, z + b.z}; }
    Vec3f operator-(const Vec3f& b) const { return {x - b.x, y - b.y, z - b.z}; }
    Vec3f operator-() const { return {-x, -y, -z}; }
    Vec3f operator*(float s) const { return {x * s, y * s, z * s}; }
    Vec3f operator*(const Vec3f& b) const { return {x * b.x, y * b.y, z * b.z}; }
    Vec3f& operator+=(const Vec3f& b)
    {
        x += b.x;
        y += b.y;
        z += b.z;
        return *this;
    }
    Vec3f& operator-=(const Vec3f& b)
    {
        x -= b.x;
        y -= b.y;
        z -= b.z;
        return *this;
    }
    Vec3f& operator*=(float s)
    {
        x *= s;
        y *= s;
        z *= s;
        return *this;
    }
    bool operator==(const Vec3f& b) const { return x == b.x && y == b.y && z == b.z; }
    bool operator!=(const Vec3f& b) const { return !(*this == b); }
};

// Not over-aligned: the keyed series stores it packed with a time (20-byte keys).
struct Vec4f {
    float x = 0.0f, y = 0.0f, z = 0.0f, w = 0.0f;

    Vec4f() = default;
    Vec4f(float x_, float y_, float z_, float w_) : x(x_), y(y_), z(z_), w(w_) {}

    float& operator[](int i) { return (&x)[i]; }
    float operator[](int i) const { return (&x)[i]; }

    Vec4f operator+(const Vec4f& b) const { return {x + b.x, y + b.y, z + b.z, w + b.w}; }
    Vec4f operator-(const Vec4f& b) const { return {x - b.x, y - b.y, z - b.z, w - b.w}; }
    Vec4f operator*(float s) const { return {x * s, y * s, z * s, w * s}; }
    bool operator==(const Vec4f& b) const { return x == b.x && y == b.y && z == b.z && w == b.w; }
    bool operator!=(const Vec4f& b) const { return !(*this == b); }
};

inline float dot(const Vec3f& a, const Vec3f& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

inline Vec3f cross(const Vec3f& a, const Vec3f& b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

inline Vec3f min(const Vec3f& a, const Vec3f& b)
{
    return {a.x < b.x ? a.x : b.x, a.y < b.y ? a.y : b.y, a.z < b.z ? a.z : b.z};
}

inline Vec3f max(const Vec3f& a, const Vec3f& b)
{
    return {a.x > b.x ? a.x : b.x, a.y > b.y ? a.y : b.y, a.z > b.z ? a.z : b.z};
}

// The processor's approximate 1/sqrt(s) with one Newton-Raphson step. No zero test:
// s = 0 gives infinity, which the callers pass on as non-finite components.
inline float rsqrtRefined(float s)
{
    float r = _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(s)));
    return 0.5f * r * (3.0f - s * r * r);
}

// The processor's approximate 1/d with one Newton-Raphson step.
inline float rcpRefined(float d)
{
    float r = _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(d)));
    return 2.0f * r - d * r * r;
}

inline Vec3f normalize(const Vec3f& v) { return v * rsqrtRefined(dot(v, v)); }

// Four float lanes in one SSE register.
struct alignas(16) Simd4f {
    __m128 v;

    Simd4f() : v(_mm_setzero_ps()) {}
    Simd4f(__m128 m) : v(m) {}
    explicit Simd4f(float s) : v(_mm_set1_ps(s)) {}
    Simd4f(float a, float b, float c, float d) : v(_mm_setr_ps(a, b, c, d)) {}

    // p must be 16-byte aligned.
    static Simd4f load(const float* p) { return _mm_load_ps(p); }
    void store(float* p) const { _mm_store_ps(p, v); }
    float operator[](int i) const
    {
        alignas(16) float lanes[4];
        _mm_store_ps(lanes, v);
        return lanes[i];
    }

    Simd4f operator+(const Simd4f& b) const { return _mm_add_ps(v, b.v); }
    Simd4f operator-(const Simd4f& b) const { return _mm_sub_ps(v, b.v); }
    Simd4f operator*(const Simd4f& b) const { return _mm_mul_ps(v, b.v); }
};

// Lane-wise minimum and maximum; a NaN lane in value keeps the accumulator's lane
// (the instructions return their second operand when either is NaN).
inline Simd4f minKeep(const Simd4f& value, const Simd4f& accumulator) { return _mm_min_ps(value.v, accumulator.v); }
inline Simd4f maxKeep(const Simd4f& value, const Simd4f& accumulator) { return _mm_max_ps(value.v, accumulator.v); }

// Bit k set when lane k of a is at most lane k of b.
inline int lessEqualMask(const Simd4f& a, const Simd4f& b) { return _mm_movemask_ps(_mm_cmple_ps(a.v, b.v)); }

} // namespace Ray
} // namespace Quennel
