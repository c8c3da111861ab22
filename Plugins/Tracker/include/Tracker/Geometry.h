// The tracker's own small geometry library: vectors and axis-aligned boxes.
// Points are row vectors under its matrices (Matrix4f.h), unlike the host's
// column-vector Matrix4. Plain value types, single precision.
#pragma once

#include <cstdint>

namespace Quennel {
namespace TrackerGeometry {

class Matrix4f;

struct Vec2f {
    float x = 0, y = 0;
};

struct Vec2s {
    std::int16_t x = 0, y = 0;
};

struct Vec3f {
    float x = 0, y = 0, z = 0;
    Vec3f() = default;
    Vec3f(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}
    float& operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }
    float operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }
    Vec3f operator+(const Vec3f& o) const { return {x + o.x, y + o.y, z + o.z}; }
    Vec3f operator-(const Vec3f& o) const { return {x - o.x, y - o.y, z - o.z}; }
    Vec3f operator-() const { return {-x, -y, -z}; }
    Vec3f operator*(float s) const { return {x * s, y * s, z * s}; }
    bool operator==(const Vec3f& o) const { return x == o.x && y == o.y && z == o.z; }
    bool operator!=(const Vec3f& o) const { return !(*this == o); }
    float dot(const Vec3f& o) const { return x * o.x + y * o.y + z * o.z; }
    Vec3f cross(const Vec3f& o) const { return {y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x}; }
    // Unit length by the library's rule (length in double; zero stays zero).
    Vec3f normalized() const;
    void normalize() { *this = normalized(); }
    double length() const;
};

struct Vec4f {
    float v[4] = {0, 0, 0, 0};
    Vec4f() = default;
    Vec4f(float a, float b, float c, float d) : v{a, b, c, d} {}
    float& operator[](int i) { return v[i]; }
    float operator[](int i) const { return v[i]; }
};

// Empty as (FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX); empty when x0 > x1.
struct Box2f {
    float x0, y0, x1, y1;
    Box2f() { setEmpty(); }
    Box2f(float x0_, float y0_, float x1_, float y1_) : x0(x0_), y0(y0_), x1(x1_), y1(y1_) {}
    void setEmpty();
    bool isEmpty() const { return x0 > x1; }
    void extend(const Vec2f& p);
    void extend(float x, float y) { extend(Vec2f{x, y}); }
    void extend(const Box2f& b);
    bool contains(const Vec2f& p) const;
    bool contains(float x, float y) const { return contains(Vec2f{x, y}); }
    bool intersects(const Box2f& b) const;
    Vec2f center() const;
    // A point on the outline, nearest in box-normalised terms.
    Vec2f closestPoint(const Vec2f& p) const;
    bool operator==(const Box2f& b) const { return x0 == b.x0 && y0 == b.y0 && x1 == b.x1 && y1 == b.y1; }
    bool operator!=(const Box2f& b) const { return !(*this == b); }
};

struct Box2s {
    std::int16_t xmin, ymin, xmax, ymax;
    Box2s() { setEmpty(); }
    Box2s(std::int16_t x0, std::int16_t y0, std::int16_t x1, std::int16_t y1) : xmin(x0), ymin(y0), xmax(x1), ymax(y1)
    {}
    void setEmpty();
    void extend(const Vec2s& p);
    void extend(const Box2s& b);
    bool contains(const Vec2s& p) const;
    bool intersects(const Box2s& b) const;
    bool operator==(const Box2s& b) const
    {
        return xmin == b.xmin && ymin == b.ymin && xmax == b.xmax && ymax == b.ymax;
    }
};

struct Box3f {
    Vec3f min, max;
    Box3f() { setEmpty(); }
    Box3f(const Vec3f& lo, const Vec3f& hi) : min(lo), max(hi) {}
    void setEmpty();
    bool isEmpty() const { return min.x > max.x; }
    void extend(const Vec3f& p);
    void extend(const Box3f& b);
    bool contains(const Vec3f& p) const;
    bool intersects(const Box3f& b) const;
    Vec3f center() const;
    float volume() const;
    // Smallest and largest projection of the corners on the (normalised) direction.
    void span(const Vec3f& direction, float& dMin, float& dMax) const;
    Vec3f closestPoint(const Vec3f& p) const;
    // The nearest point of the surface: the clamp of an outside point; for an
    // inside point, its foot on the nearest face.
    Vec3f closestPointFromOutside(const Vec3f& p) const;
    // Corner k: min on an axis whose bit (x 1, y 2, z 4) is set, max otherwise.
    Vec3f corner(int k) const;
    // The bounding box of the box under m (divided by w).
    void transformBy(const Matrix4f& m);
    // True when the box lies wholly outside the view volume of m; clears the
    // bits (1 x, 2 y, 4 z) of the slabs it lies wholly inside.
    bool cullTest(const Matrix4f& m, int& cullBits) const;
    bool operator==(const Box3f& b) const { return min == b.min && max == b.max; }
    bool operator!=(const Box3f& b) const { return !(*this == b); }
};

} // namespace TrackerGeometry
} // namespace Quennel
