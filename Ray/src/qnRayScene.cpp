#include <Ray/qnRayScene.h>

#include <atomic>
#include <cmath>
#include <cstring>

namespace Quennel {
namespace Ray {

namespace {

// A new stamp whenever a scene's instances change, so that no remembered placement outlives them.
std::atomic<uint64_t> s_stamps{0};

struct Placement {
    uint64_t stamp = 0;
    uint32_t index = 0;
    uint32_t timeBits = 0;
    Matrix44f M, W;
};
constexpr uint32_t kPlacements = 16;
thread_local Placement t_placements[kPlacements];

} // namespace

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

    // The placement is a function of the instance and the time alone: each thread keeps the
    // last few it computed, which are the same bits a new evaluation would give.
    uint32_t timeBits;
    std::memcpy(&timeBits, &ray.time, sizeof timeBits);
    Placement& p = t_placements[index % kPlacements];
    if (p.stamp != m_stamp || p.index != index || p.timeBits != timeBits) {
        p.M = inst->transform(ray.time);
        const float det = p.M.determinant();
        p.W = det != 0.0f ? p.M.inverse(det) : p.M.regularized().inverse();
        p.stamp = m_stamp;
        p.index = index;
        p.timeBits = timeBits;
    }
    const Matrix44f& M = p.M;
    const Matrix44f& W = p.W;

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
    m_stamp = ++s_stamps;
    m_instances.clear();
    m_acceleration.reset();
}

void Scene::addObject(const ref_ptr<IInstance>& instance)
{
    m_stamp = ++s_stamps;
    m_instances.push_back(instance);
}

void Scene::buildAcceleration()
{
    m_stamp = ++s_stamps;
    m_acceleration = createAcceleration("BvhMedianCut", this);
}

} // namespace Ray
} // namespace Quennel
