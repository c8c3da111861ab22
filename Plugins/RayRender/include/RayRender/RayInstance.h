#pragma once
// One host object as an instance of the ray tracer's scene: its shared shape, its material
// chain, its keyframed world transform over the shutter, its world bounds and its two
// shadow flags. Built on the scene-building thread; read-only while rows render.
#include <RayRender/RayMesh.h>

#include <Ray/qnRayAnimatedTransform.h>
#include <Ray/qnRayScene.h>

#include <vector>

namespace Ambrel {
namespace Ray {

class RayRender;

class RayInstance : public Quennel::Ray::RenderSettingsProvider {
public:
    // Samples: at least one, the first at offset 0. No material is translated when the
    // geometry gives no shape.
    RayInstance(const std::vector<ObjectSample>& samples, RayRender& op);
    ~RayInstance() override;

    Quennel::Ray::IShape* shape() const override { return m_shape.get(); }
    Quennel::Ray::IMaterial* material() const override { return m_material.get(); }
    Quennel::Ray::Matrix44f transform(float time) const override;
    const Quennel::Ray::BBox3f& bounds() const override { return m_bounds; }
    virtual void prepareTransform() { m_transform.prepare(); }

    void addKeyframe(const ObjectSample& sample);
    void computeBounds();
    const Quennel::Ray::AnimatedTransform& animatedTransform() const { return m_transform; }

private:
    Quennel::Ray::ref_ptr<Quennel::Ray::IShape> m_shape;
    Quennel::Ray::ref_ptr<Quennel::Ray::IMaterial> m_material;
    Quennel::Ray::BBox3f m_bounds;
    Quennel::Ray::AnimatedTransform m_transform;
};

} // namespace Ray
} // namespace Ambrel
