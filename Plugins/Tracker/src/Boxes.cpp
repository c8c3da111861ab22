/*
 * Grows, tests and measures axis-aligned boxes with inclusive bounds, and finds points on their
 * boundary. setEmpty() stores inverted extremes, so the first extend() sets both bounds of an
 * axis, and extending by such an empty box changes nothing. The closestPoint() methods scale the
 * offset from the centre by the half-size and push the dominant axis out to its face, so an inside
 * point moves to the boundary too. closestPointFromOutside() compares plain distances instead.
 */
#include <Tracker/Geometry.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace Quennel {
namespace TrackerGeometry {

double Vec3f::length() const { return std::sqrt(static_cast<double>(x * x + y * y + z * z)); }

Vec3f Vec3f::normalized() const
{
    const double len = length();
    // A zero vector has no direction and comes back as zero, which also avoids the division.
    if (len == 0)
        return {0, 0, 0};
    const double inv = 1.0 / len;
    return {static_cast<float>(x * inv), static_cast<float>(y * inv), static_cast<float>(z * inv)};
}

// Comparisons, not std::min, so that a NaN coordinate leaves the bound alone.
static inline void lower(float& bound, float v)
{
    if (v < bound)
        bound = v;
}
static inline void raise(float& bound, float v)
{
    if (v > bound)
        bound = v;
}

void Box2f::setEmpty()
{
    x0 = y0 = FLT_MAX;
    x1 = y1 = -FLT_MAX;
}

void Box2f::extend(const Vec2f& p)
{
    lower(x0, p.x);
    raise(x1, p.x);
    lower(y0, p.y);
    raise(y1, p.y);
}

void Box2f::extend(const Box2f& b)
{
    lower(x0, b.x0);
    raise(x1, b.x1);
    lower(y0, b.y0);
    raise(y1, b.y1);
}

bool Box2f::contains(const Vec2f& p) const { return x0 <= p.x && p.x <= x1 && y0 <= p.y && p.y <= y1; }

bool Box2f::intersects(const Box2f& b) const
{
    if (isEmpty() || b.isEmpty())
        return false;
    return b.x1 >= x0 && x1 >= b.x0 && b.y1 >= y0 && b.y0 <= y1;
}

Vec2f Box2f::center() const { return {(x0 + x1) * 0.5f, (y0 + y1) * 0.5f}; }

Vec2f Box2f::closestPoint(const Vec2f& p) const
{
    if (isEmpty())
        return p;
    const Vec2f c = center();
    // The centre favours no edge; the middle of the right one is returned.
    if (p.x == c.x && p.y == c.y)
        return {x1, c.y};
    if (x0 == x1)
        return {x0, p.y};
    if (y0 == y1)
        return {p.x, y0};
    // Offsets are measured in half-sizes, so the box's proportions decide which edge is hit. In
    // the box (0, 0) to (4, 2), p = (3, 1.25) gives f = (0.5, 0.25): x dominates and goes to 1, y
    // keeps 0.25, and the result is (4, 1.25).
    const float hx = (x1 - x0) * 0.5f, hy = (y1 - y0) * 0.5f;
    float fx = p.x - c.x, fy = p.y - c.y;
    if (hx > 0)
        fx /= hx;
    if (hy > 0)
        fy /= hy;
    const float ax = std::fabs(fx), ay = std::fabs(fy);
    float tx, ty;
    if (ax > ay) {
        tx = fx > 0 ? 1.f : -1.f;
        ty = fy > 0 ? std::min(ay, 1.f) : -std::min(ay, 1.f);
    } else if (ay > ax) {
        ty = fy > 0 ? 1.f : -1.f;
        tx = fx > 0 ? std::min(ax, 1.f) : -std::min(ax, 1.f);
    } else {
        // Equal offsets lie on a diagonal and go to the corner.
        tx = fx > 0 ? 1.f : -1.f;
        ty = fy > 0 ? 1.f : -1.f;
    }
    return {c.x + tx * hx, c.y + ty * hy};
}

void Box2s::setEmpty()
{
    xmin = ymin = 32767;
    xmax = ymax = -32768;
}

void Box2s::extend(const Vec2s& p)
{
    xmin = std::min(xmin, p.x);
    ymin = std::min(ymin, p.y);
    xmax = std::max(xmax, p.x);
    ymax = std::max(ymax, p.y);
}

void Box2s::extend(const Box2s& b)
{
    xmin = std::min(xmin, b.xmin);
    ymin = std::min(ymin, b.ymin);
    xmax = std::max(xmax, b.xmax);
    ymax = std::max(ymax, b.ymax);
}

bool Box2s::contains(const Vec2s& p) const { return xmin <= p.x && p.x <= xmax && ymin <= p.y && p.y <= ymax; }

bool Box2s::intersects(const Box2s& b) const
{
    return b.xmax >= xmin && xmax >= b.xmin && b.ymax >= ymin && ymax >= b.ymin;
}

void Box3f::setEmpty()
{
    min = {FLT_MAX, FLT_MAX, FLT_MAX};
    max = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
}

void Box3f::extend(const Vec3f& p)
{
    for (int i = 0; i < 3; ++i) {
        lower(min[i], p[i]);
        raise(max[i], p[i]);
    }
}

void Box3f::extend(const Box3f& b)
{
    for (int i = 0; i < 3; ++i) {
        lower(min[i], b.min[i]);
        raise(max[i], b.max[i]);
    }
}

bool Box3f::contains(const Vec3f& p) const
{
    // The test is negated so that a NaN coordinate, which fails every comparison, counts as
    // outside.
    for (int i = 0; i < 3; ++i)
        if (!(min[i] <= p[i] && p[i] <= max[i]))
            return false;
    return true;
}

bool Box3f::intersects(const Box3f& b) const
{
    for (int i = 0; i < 3; ++i)
        if (!(b.max[i] >= min[i] && max[i] >= b.min[i]))
            return false;
    return true;
}

Vec3f Box3f::center() const { return {(min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f, (min.z + max.z) * 0.5f}; }

float Box3f::volume() const
{
    // The inverted bounds of setEmpty() would otherwise multiply to minus infinity.
    if (isEmpty())
        return 0;
    return (max.x - min.x) * (max.y - min.y) * (max.z - min.z);
}

// A set bit of k picks the minimum of its axis: 0 is the max corner, 7 the min corner.
Vec3f Box3f::corner(int k) const { return {k & 1 ? min.x : max.x, k & 2 ? min.y : max.y, k & 4 ? min.z : max.z}; }

// Projects the eight corners onto the unit direction; a zero direction gives 0 for both ends.
void Box3f::span(const Vec3f& direction, float& dMin, float& dMax) const
{
    const Vec3f d = direction.normalized();
    dMin = FLT_MAX;
    dMax = -FLT_MAX;
    for (int k = 0; k < 8; ++k) {
        const float v = corner(k).dot(d);
        dMin = std::min(dMin, v);
        dMax = std::max(dMax, v);
    }
}

Vec3f Box3f::closestPoint(const Vec3f& p) const
{
    if (isEmpty())
        return p;
    const Vec3f c = center();
    if (p == c)
        return {c.x, c.y, max.z};
    Vec3f h = (max - min) * 0.5f, f = p - c, a;
    for (int i = 0; i < 3; ++i) {
        // A flat axis keeps its raw offset. Its zero half-size cancels whatever factor it gets
        // below, so the result stays in the box's plane.
        if (h[i] > 0)
            f[i] /= h[i];
        a[i] = std::fabs(f[i]);
    }
    const float largest = std::max(a.x, std::max(a.y, a.z));
    Vec3f result;
    for (int i = 0; i < 3; ++i) {
        // Axes tied for the largest offset all reach their faces, giving an edge or corner: in a
        // cube from 0 to 4, (3, 3, 2) goes to (4, 4, 2).
        float factor = a[i] == largest ? 1.f : std::min(a[i], 1.f);
        if (f[i] < 0)
            factor = -factor;
        result[i] = c[i] + factor * h[i];
    }
    return result;
}

Vec3f Box3f::closestPointFromOutside(const Vec3f& p) const
{
    bool outside = false;
    for (int i = 0; i < 3; ++i)
        outside = outside || p[i] < min[i] || p[i] > max[i];
    Vec3f q = p;
    // Clamping each axis gives the nearest point for an outside p; an inside p would come back
    // unmoved, hence the face search below.
    if (outside) {
        for (int i = 0; i < 3; ++i)
            q[i] = std::min(std::max(p[i], min[i]), max[i]);
        return q;
    }
    // Inside or on the surface: the foot on the nearest face plane.
    int axis = 0;
    bool toMax = false;
    float best = FLT_MAX;
    // The strict comparisons keep the earlier axis on a tie, and its min face before its max.
    for (int i = 0; i < 3; ++i) {
        const float dLo = p[i] - min[i], dHi = max[i] - p[i];
        if (dLo < best)
            best = dLo, axis = i, toMax = false;
        if (dHi < best)
            best = dHi, axis = i, toMax = true;
    }
    q[axis] = toMax ? max[axis] : min[axis];
    return q;
}

} // namespace TrackerGeometry
} // namespace Quennel
