/*
 * Turns a name into an acceleration structure built at once over a set of objects, and implements
 * the structure that tests the objects one after another. Names must match exactly; any other name
 * gives a null reference, which callers have to test for.
 */
#include <Ray/qnRayAcceleration.h>
#include <Ray/qnRayBvh.h>
#include <Ray/qnRayMBvh.h>

namespace Quennel {
namespace Ray {

ref_ptr<IAcceleration> createAcceleration(const std::string& name, IObjQuerry* set)
{
    // The pools live only for the build; the finished structures do not keep them.
    if (name == "BvhMedianCut" || name == "BvhSAH") {
        LibraryArray<BvhBuildNode> pool;
        return Bvh::build(pool, set, name == "BvhSAH" ? kSplitSAH : kSplitMedianCut);
    }
    if (name == "Bvh4MedianCut" || name == "Bvh4SAH") {
        LibraryArray<MBvhBuildNode> pool;
        return MBvh_t<Simd4f>::build(pool, set, name == "Bvh4SAH" ? kSplitSAH : kSplitMedianCut);
    }
    if (name == "NoAccel")
        return ref_ptr<IAcceleration>(new NoAccel(set));
    return {};
}

bool NoAccel::intersect(const RaySegment& ray, float* hitDistance, Intersection* hit) const
{
    RaySegment local = ray;
    bool any = false;
    for (uint32_t i = 0; i < m_set->size(); ++i) {
        if (!m_set->intersectObject(i, local, hitDistance, hit))
            continue;
        any = true;
        if (ray.kind == kShadowRay)
            return true;
        // Later objects get the shortened range, so a farther hit should not replace this one.
        local.tMax = *hitDistance;
    }
    return any;
}

} // namespace Ray
} // namespace Quennel
