#pragma once

// Primitive sets for the structure tests: boxes that report their entry distance and
// triangles with the mesh's triangle test (no ignore list, no hashes).

#include <Ray/qnRayAcceleration.h>

#include <vector>

namespace RayTest {

using namespace Quennel::Ray;

// The mesh's triangle test (both faces, tolerance eps on the weights): on a hit in
// [tMin, tMax) writes the distance t and the clamped weights u and v of corners 1 and 2.
inline bool hitTriangle(const Vec3f* p, const RaySegment& ray, float eps, float& t, float& u, float& v)
{
    Vec3f e1 = p[1] - p[0], e2 = p[2] - p[0];
    Vec3f pv = cross(ray.direction, e2);
    float det = dot(e1, pv);
    if (det == 0.0f)
        return false;
    float inv = 1.0f / det;
    Vec3f tv = ray.origin - p[0];
    float uu = dot(tv, pv) * inv;
    if (uu < -eps || uu > 1.0f + eps)
        return false;
    Vec3f qv = cross(tv, e1);
    float d = dot(e2, qv) * inv;
    if (d < ray.tMin || d >= ray.tMax)
        return false;
    float vv = dot(ray.direction, qv) * inv;
    if (vv < -eps || uu + vv > 1.0f + eps)
        return false;
    u = uu < 0.0f ? 0.0f : (uu > 1.0f ? 1.0f : uu);
    v = vv < 0.0f ? 0.0f : (vv > 1.0f ? 1.0f : vv);
    t = d;
    return true;
}

// Every intersectObject call is logged, so that tests can see the visiting order.
class BoxSet : public IObjQuerry {
public:
    std::vector<BBox3f> boxes;
    mutable std::vector<uint32_t> visits;

    uint32_t size() const override { return static_cast<uint32_t>(boxes.size()); }
    const BBox3f& objectBounds(uint32_t i) const override { return boxes[i]; }
    bool intersectObject(uint32_t i, const RaySegment& ray, float* t, Intersection* hit) const override
    {
        visits.push_back(i);
        float tn, tf;
        if (!boxes[i].intersect(ray, tn, tf) || !(tn < ray.tMax))
            return false;
        *t = tn;
        hit->primitive = i;
        return true;
    }
};

class TriangleSet : public IObjQuerry {
public:
    std::vector<Vec3f> corners; // three per triangle
    std::vector<BBox3f> bounds;

    void add(const Vec3f& a, const Vec3f& b, const Vec3f& c)
    {
        corners.push_back(a);
        corners.push_back(b);
        corners.push_back(c);
        BBox3f box;
        box.extend(a);
        box.extend(b);
        box.extend(c);
        bounds.push_back(box);
    }

    uint32_t size() const override { return static_cast<uint32_t>(bounds.size()); }
    const BBox3f& objectBounds(uint32_t i) const override { return bounds[i]; }
    bool intersectObject(uint32_t i, const RaySegment& ray, float* t, Intersection* hit) const override
    {
        float u, v;
        if (!hitTriangle(&corners[3 * i], ray, hit->epsilon, *t, u, v))
            return false;
        hit->primitive = i;
        return true;
    }
};

inline BBox3f box(float x0, float y0, float z0, float x1, float y1, float z1)
{
    return BBox3f(Vec3f(x0, y0, z0), Vec3f(x1, y1, z1));
}

inline RaySegment segment(const Vec3f& o, const Vec3f& d, float tMin = 0.0f, float tMax = 1e30f, int kind = 0)
{
    RaySegment r;
    r.origin = o;
    r.direction = d;
    r.tMin = tMin;
    r.tMax = tMax;
    r.kind = kind;
    return r;
}

} // namespace RayTest
