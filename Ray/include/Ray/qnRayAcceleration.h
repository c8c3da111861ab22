#pragma once

// Primitive sets, acceleration structures over them and the factory that builds one by
// name. Calling contract of every query: the caller sets the hit distance to the
// segment's tMax first; structures shrink their far limit to every hit, so the record
// ends describing the nearest hit, and a segment of kind 1 returns at its first hit.
// Built structures are read-only and may be queried from many threads at once.

#include <Ray/qnRayGeometry.h>
#include <Ray/qnRayRefCount.h>

#include <string>

namespace Quennel {
namespace Ray {

class IObjQuerry : public virtual ref_base {
public:
    virtual uint32_t size() const = 0;
    // World space for instances, object space for triangles; valid while the set is unchanged.
    virtual const BBox3f& objectBounds(uint32_t index) const = 0;
    // True when the primitive is hit inside the segment's range; then writes the distance
    // and fills the record.
    virtual bool intersectObject(uint32_t index, const RaySegment& ray, float* hitDistance,
                                 Intersection* hit) const = 0;
};

class IAcceleration : public virtual ref_base {
public:
    virtual bool intersect(const RaySegment& ray, float* hitDistance, Intersection* hit) const = 0;
};

// The library's acceleration names, in their fixed order.
constexpr const char* kAccelerationNames[] = {"NoAccel", "RegularGrid",   "BvhMedianCut",
                                              "BvhSAH",  "Bvh4MedianCut", "Bvh4SAH"};

// "BvhMedianCut", "BvhSAH", "Bvh4MedianCut", "Bvh4SAH" or "NoAccel" (case-sensitive);
// any other name gives a null holder. The hierarchies keep a plain pointer to the set,
// which must outlive them; NoAccel holds a counted reference.
ref_ptr<IAcceleration> createAcceleration(const std::string& name, IObjQuerry* set);

// Tests every primitive in index order.
class NoAccel : public IAcceleration {
public:
    explicit NoAccel(IObjQuerry* set) : m_set(set) {}
    bool intersect(const RaySegment& ray, float* hitDistance, Intersection* hit) const override;

private:
    ref_ptr<IObjQuerry> m_set;
};

} // namespace Ray
} // namespace Quennel
