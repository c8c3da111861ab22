#pragma once

// Triangle meshes: four per-corner attribute stores, one box per triangle and a four-wide
// hierarchy ("Bvh4SAH") over the triangles. The static form reads stored corner values,
// the motion-blurred form evaluates the corners' key series at a time.

#include <Ray/qnRayAcceleration.h>
#include <Ray/qnRayMeshAttribute.h>

#include <atomic>

namespace Quennel {
namespace Ray {

class IInstance;

// lookup3 hashword over (low address half, high address half, index), initial value 13:
// one triangle of one placed instance within one render.
uint32_t primitiveHash(const IInstance* instance, uint32_t index);

// Threads that make one mesh's per-triangle boxes at most (the building thread among them);
// 0: one per processor. The boxes do not depend on it.
void setTriangleBoxThreads(int threads);

template <typename A3, typename A4>
class MeshTriangleTemplate : public IShape, public ISerializable, public IObjQuerry {
public:
    MeshTriangleTemplate() = default;

    const BBox3f& bounds() const override { return m_bounds; }
    bool empty() const override { return m_positions.empty(); }
    void build() override;
    // Needs build first; an unbuilt mesh is missed.
    bool intersect(const RaySegment& ray, float* hitDistance, Intersection* hit) const override;
    void interpolate(const RaySegment& ray, const RaySegment& rayDx, const RaySegment& rayDy,
                     Intersection& hit) const override;
    Vec3f objectPosition(const Intersection& hit, float time) const override;
    ~MeshTriangleTemplate() override;

    // Bounds and the four stores; triangleBounds and the hierarchy are rebuilt by build.
    void write(std::ostream& out) const override;
    // A short, failing or inconsistent stream leaves the mesh empty.
    void read(std::istream& in) override;

    uint32_t size() const override { return m_positions.triangleCount(); }
    const BBox3f& objectBounds(uint32_t index) const override { return m_triangleBounds[index]; }
    bool intersectObject(uint32_t index, const RaySegment& ray, float* hitDistance, Intersection* hit) const override;

    // The builders fill the stores and set the object-space bounds.
    void setBounds(const BBox3f& b) { m_bounds = b; }
    // The stores to fill; each call forgets what interpolations remember of the triangles.
    A3& positions() { return changed(m_positions); }
    A3& normals() { return changed(m_normals); }
    A4& textureCoordinates() { return changed(m_textureCoordinates); }
    A4& vertexColors() { return changed(m_vertexColors); }
    const A3& positions() const { return m_positions; }
    const A3& normals() const { return m_normals; }
    const A4& textureCoordinates() const { return m_textureCoordinates; }
    const A4& vertexColors() const { return m_vertexColors; }
    const LibraryArray<BBox3f>& triangleBounds() const { return m_triangleBounds; }
    IAcceleration* acceleration() const { return m_acceleration.get(); }
    // Off: interpolate leaves normalDx and normalDy as they are, as without normals. Only a
    // mirror bounce reads them; a renderer whose scene has no mirror turns them off.
    void setNormalDifferentials(bool on) { m_normalDifferentials = on; }
    bool normalDifferentials() const { return m_normalDifferentials; }

protected:
    BBox3f m_bounds;
    A3 m_positions;
    A3 m_normals;
    A4 m_textureCoordinates;
    A4 m_vertexColors;
    LibraryArray<BBox3f> m_triangleBounds;
    ref_ptr<IAcceleration> m_acceleration;
    bool m_normalDifferentials = true;

private:
    template <typename S> S& changed(S& store)
    {
        m_stamp.store(0, std::memory_order_relaxed);
        return store;
    }
    // Names the built mesh's triangles as they are for the interpolations' memory of the last
    // one: a new number after any change; 0 for an unbuilt mesh, which is never remembered.
    uint64_t stamp() const;
    mutable std::atomic<uint64_t> m_stamp{0};
};

using MeshTriangle = MeshTriangleTemplate<MeshTriangleAttribute<Vec3f>, MeshTriangleAttribute<Vec4f>>;
using MeshTriangleMotionBlur = MeshTriangleTemplate<MeshTriangleAttribute<Vec3fMB>, MeshTriangleAttribute<Vec4fMB>>;

extern template class MeshTriangleTemplate<MeshTriangleAttribute<Vec3f>, MeshTriangleAttribute<Vec4f>>;
extern template class MeshTriangleTemplate<MeshTriangleAttribute<Vec3fMB>, MeshTriangleAttribute<Vec4fMB>>;

} // namespace Ray
} // namespace Quennel
