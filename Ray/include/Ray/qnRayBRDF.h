#pragma once

// BRDF objects made in a thread's arena (not counted, never deleted singly) and the
// fixed-size list a closure is flattened into for lighting.

#include <Ray/qnRayClosure.h>

namespace Quennel {
namespace Ray {

class IBRDF {
public:
    virtual ~IBRDF() = default;
    // wo: unit, back along the incoming ray; wi: unit, towards the light.
    virtual Vec3f evaluate(const Vec3f& wo, const Vec3f& wi) const = 0;
    // A continuation direction into wi and its weight.
    virtual Vec3f sample(const Vec3f& wo, Vec3f& wi) const = 0;
    virtual int32_t flags() const = 0;
    virtual bool isSingular() const = 0;
};

class BRDFLambertian : public IBRDF {
public:
    explicit BRDFLambertian(const Vec3f& n) : normal(n) {}
    Vec3f evaluate(const Vec3f& wo, const Vec3f& wi) const override;
    Vec3f sample(const Vec3f& wo, Vec3f& wi) const override;
    int32_t flags() const override { return 4; }
    bool isSingular() const override { return false; }
    Vec3f normal;
};

class BRDFReflection : public IBRDF {
public:
    BRDFReflection(const Vec3f& n, const Vec3f& ng, float p) : normal(n), geometricNormal(ng), parameter(p) {}
    Vec3f evaluate(const Vec3f& wo, const Vec3f& wi) const override;
    Vec3f sample(const Vec3f& wo, Vec3f& wi) const override;
    int32_t flags() const override { return 1; }
    bool isSingular() const override { return true; }
    Vec3f normal;
    Vec3f geometricNormal;
    // Stored for the material; not used here.
    float parameter;
};

class BRDFPhong : public IBRDF {
public:
    BRDFPhong(const Vec3f& n, float e) : normal(n), exponent(e) {}
    Vec3f evaluate(const Vec3f& wo, const Vec3f& wi) const override;
    Vec3f sample(const Vec3f& wo, Vec3f& wi) const override;
    int32_t flags() const override { return 24; }
    bool isSingular() const override { return false; }
    Vec3f normal;
    float exponent;
};

class BRDFSolidColor : public IBRDF {
public:
    Vec3f evaluate(const Vec3f& wo, const Vec3f& wi) const override;
    Vec3f sample(const Vec3f& wo, Vec3f& wi) const override;
    int32_t flags() const override { return 256; }
    bool isSingular() const override { return false; }
};

class BRDFTransparent : public IBRDF {
public:
    Vec3f evaluate(const Vec3f& wo, const Vec3f& wi) const override;
    Vec3f sample(const Vec3f& wo, Vec3f& wi) const override;
    int32_t flags() const override { return 32; }
    bool isSingular() const override { return true; }
};

class BRDFEmission : public IBRDF {
public:
    Vec3f evaluate(const Vec3f& wo, const Vec3f& wi) const override;
    Vec3f sample(const Vec3f& wo, Vec3f& wi) const override;
    int32_t flags() const override { return 64; }
    bool isSingular() const override { return true; }
};

class BRDFHoldout : public IBRDF {
public:
    Vec3f evaluate(const Vec3f& wo, const Vec3f& wi) const override;
    Vec3f sample(const Vec3f& wo, Vec3f& wi) const override;
    int32_t flags() const override { return 128; }
    bool isSingular() const override { return false; }
};

// A plain value kept on the caller's stack; valid until the arena holding its BRDFs is
// reset. Leaves beyond the capacity are dropped.
class BRDFList {
public:
    static constexpr uint32_t kCapacity = 256;

    // Entries from count on are never read: nothing is cleared, as a list is made per hit.
    BRDFList() {}

    // The closure must not be empty.
    void build(const Closure& closure, MemoryArena& arena);
    // Needs the arena of a build; null nodes add nothing.
    void addClosure(const ClosureNode* node, const Vec3f& weight, const ChannelMap* map);

    union {
        Vec3f weights[kCapacity];
    };
    IBRDF* brdfs[kCapacity];
    const ChannelMap* channelMaps[kCapacity];
    uint32_t count = 0;

private:
    MemoryArena* m_arena = nullptr;
};

} // namespace Ray
} // namespace Quennel
