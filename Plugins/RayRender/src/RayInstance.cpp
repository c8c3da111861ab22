// Host objects as scene instances.
#include <RayRender/RayInstance.h>
#include <RayRender/RayMaterialTranslation.h>
#include <RayRender/RayRender.h>

namespace Ambrel {
namespace Ray {

RayInstance::RayInstance(const std::vector<ObjectSample>& samples, RayRender& op)
{
    // Shadow flags and material come from the first sample alone, so `samples` must hold at least
    // one entry with geometry; the shape is built from the whole list.
    const Norv::Image::GeoInfo& first = *samples.front().geometry;
    m_renderSettings.castsShadows = first.cast_shadows ? 1 : 0;
    m_renderSettings.receivesShadows = first.receive_shadows ? 1 : 0;
    m_transform.interpolate = op.interpolateAnimation();
    m_shape = op.shapeFor(samples);
    if (m_shape)
        m_material = translateMaterial(first.material, op.hasLights(), 0, op);
}

// The material goes before the shape.
RayInstance::~RayInstance() { m_material.reset(); }

Quennel::Ray::Matrix44f RayInstance::transform(float time) const
{
    return m_transform.interpolate ? m_transform.evaluate(time) : m_transform.keyframeAt(time);
}

void RayInstance::addKeyframe(const ObjectSample& sample)
{
    const float* m = sample.geometry->matrix.array();
    Quennel::Ray::Matrix44f M;
    // The host array is column-major and M.m is indexed row first, so the translation in m[12] to
    // m[14] lands in M.m[0][3] to M.m[2][3].
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            M.m[r][c] = m[4 * c + r];
    m_transform.addKeyframe(M, sample.time);
}

void RayInstance::computeBounds()
{
    const float t0 = m_transform.startTime();
    const float t1 = m_transform.endTime();
    const Quennel::Ray::BBox3f& box = m_shape->bounds();
    if (t0 == t1) {
        m_bounds = Quennel::Ray::transformBounds(box, transform(t0));
        return;
    }
    // Two steps per keyframe catch motion between the keys: two keys over 0 to 1 give a step of
    // 0.25, so boxes are taken at 0, 0.25, 0.5 and 0.75.
    const float step = (t1 - t0) / static_cast<float>(2 * m_transform.keyframes.size());
    if (t1 > t0) {
        float t = t0;
        do {
            m_bounds.extend(Quennel::Ray::transformBounds(box, transform(t)));
            t += step;
        } while (t1 > t);
    }
    // The loop stops short of t1, so the last pose is added here.
    m_bounds.extend(Quennel::Ray::transformBounds(box, transform(t1)));
}

} // namespace Ray
} // namespace Ambrel
