#pragma once

// The top of the data model: placed (possibly moving) instances and the hierarchy over
// them. The scene is the primitive set of its own hierarchy; intersecting an instance
// carries the ray into the instance's object space at the ray's time.

#include <Ray/qnRayAcceleration.h>
#include <Ray/qnRayShape.h>

#include <vector>

namespace Quennel {
namespace Ray {

struct RenderSettings {
    // 0: any-hit queries (kind 1) pass through the instance.
    uint8_t castsShadows = 1;
    uint8_t receivesShadows = 1;
};
static_assert(sizeof(RenderSettings) == 2, "two flag bytes");

class IInstance : public virtual ref_base {
public:
    ~IInstance() override = default;
    virtual IShape* shape() const = 0;
    virtual IMaterial* material() const = 0;
    // Object to world at a time.
    virtual Matrix44f transform(float time) const = 0;
    // World space over the shutter.
    virtual const BBox3f& bounds() const = 0;
    virtual const RenderSettings* renderSettings() const = 0;
};

class RenderSettingsProvider : public IInstance {
public:
    const RenderSettings* renderSettings() const override { return &m_renderSettings; }
    RenderSettings& settings() { return m_renderSettings; }

protected:
    RenderSettings m_renderSettings;
};

class Scene : public IObjQuerry, public ISerializable {
public:
    Scene() = default;
    ~Scene() override;
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    uint32_t size() const override;
    const BBox3f& objectBounds(uint32_t index) const override;
    // An instance's transform must be a function of the time alone while the scene is queried:
    // each thread remembers the last placements (and their inverses) it computed.
    bool intersectObject(uint32_t index, const RaySegment& ray, float* hitDistance, Intersection* hit) const override;
    // Always empty: the scene does not compute its extent.
    virtual const BBox3f& bounds() const;
    // False until the hierarchy is built.
    virtual bool intersect(const RaySegment& ray, float* hitDistance, Intersection* hit) const;
    // A scene is not serialised.
    void write(std::ostream& out) const override;
    void read(std::istream& in) override;

    void clear();
    void addObject(const ref_ptr<IInstance>& instance);
    void buildAcceleration();

    IInstance* object(uint32_t index) const { return m_instances[index].get(); }
    IAcceleration* acceleration() const { return m_acceleration.get(); }

private:
    std::vector<ref_ptr<IInstance>> m_instances;
    ref_ptr<IAcceleration> m_acceleration;
    // Renewed whenever the instances change or the hierarchy is built (placement caches).
    uint64_t m_stamp = 0;
};

} // namespace Ray
} // namespace Quennel
