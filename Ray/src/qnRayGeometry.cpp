/*
 * Pads boxes, clips rays against them and bounds them again after a transform.
 */
#include <Ray/qnRayGeometry.h>

#include <cmath>

namespace Quennel {
namespace Ray {

void BBox3f::pad(const Vec3f& margin)
{
    // Padding inverted bounds would not give a usable box, so an empty one becomes a box about the
    // origin.
    if (isEmpty()) {
        min = -margin;
        max = margin;
        return;
    }
    min -= margin;
    max += margin;
}

bool BBox3f::intersect(const RaySegment& ray, float& tNear, float& tFar) const
{
    float t0 = ray.tMin, t1 = ray.tMax;
    for (int a = 0; a < 3; ++a) {
        float d = ray.direction[a], o = ray.origin[a];
        // Nearly parallel to the slab: dividing by d would be unstable, so the origin alone
        // decides.
        if (std::fabs(d) < 1e-6f) {
            if (o < min[a] || o > max[a])
                return false;
            continue;
        }
        float inv = 1.0f / d;
        float ta = (min[a] - o) * inv, tb = (max[a] - o) * inv;
        if (ta > tb)
            std::swap(ta, tb);
        if (ta > t0)
            t0 = ta;
        if (tb < t1)
            t1 = tb;
        if (t0 > t1)
            return false;
    }
    tNear = t0;
    tFar = t1;
    return true;
}

BBox3f transformBounds(const BBox3f& box, const Matrix44f& m)
{
    BBox3f r;
    for (int i = 0; i < 8; ++i) {
        // The bits of i choose the corner: 5 takes max.x, min.y and max.z.
        Vec3f c((i & 1) ? box.max.x : box.min.x, (i & 2) ? box.max.y : box.min.y, (i & 4) ? box.max.z : box.min.z);
        r.extend(m.transformPoint(c));
    }
    return r;
}

} // namespace Ray
} // namespace Quennel
