#include <Ray/qnRayScene.h>

#include <cmath>

namespace Quennel {
namespace Ray {

Scene::~Scene()
{
    m_acceleration.reset();
    m_instances.clear();
}

uint32_t Scene::size() const { return static_cast<uint32_t>(m_instances.size()); }

const BBox3f& Scene::objectBounds(uint32_t index) const { return m_instances[index]->bounds(); }

bool Scene::intersectObject(uint32_t index, const RaySegment& ray, float* hitDistance, Intersection* hit) const
{
    IInstance* inst = m_instances[index].get();
    if (inst->renderSettings()->castsShadows == 0 && ray.kind == kShadowRay)
        return false;

    // Inverted per test on purpose: a per-instance cache would have to be bit-identical.
    const Matrix44f M = inst->transform(ray.time);
    const float det = M.determinant();
    const Matrix44f W = det != 0.0f ? M.inverse(det) : M.regularized().inverse();

    RaySegment local = ray;
    local.origin = W.transformPoint(ray.origin);
    const Vec3f v = W.transformVector(ray.direction);
    const float L = std::sqrt(dot(v, v));
    local.direction = v * (1.0f / L);
    // Every distance is measured in object units, the start included: a continuation that
    // starts just behind a hit must not skip or re-hit surfaces of a scaled instance.
    local.tMin = ray.tMin * L;
    local.tMax = ray.tMax * L;
    float localDistance = *hitDistance * L;

    IInstance* previous = hit->instance;
    hit->instance = inst;
    if (!inst->shape()->intersect(local, &localDistance, hit)) {
        hit->instance = previous;
        return false;
    }
    *hitDistance = localDistance / L;
    hit->position = ray.origin + ray.direction * *hitDistance;
    hit->objectToWorld = M;
    hit->worldToObject = W;
    return true;
}

const BBox3f& Scene::bounds() const
{
    static const BBox3f s_empty;
    return s_empty;
}

bool Scene::intersect(const RaySegment& ray, float* hitDistance, Intersection* hit) const
{
    if (!m_acceleration)
        return false;
    return m_acceleration->intersect(ray, hitDistance, hit);
}

void Scene::write(std::ostream&) const {}

void Scene::read(std::istream&) {}

void Scene::clear()
{
    m_instances.clear();
    m_acceleration.reset();
}

void Scene::addObject(const ref_ptr<IInstance>& instance) { m_instances.push_back(instance); }

void Scene::buildAcceleration() { m_acceleration = createAcceleration("BvhMedianCut", this); }

} // namespace Ray
} // namespace Quennel
