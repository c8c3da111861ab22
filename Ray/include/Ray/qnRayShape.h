#pragma once

// Counted interfaces of everything placed in a scene: shapes, serialisable objects,
// materials and lights.

#include <Ray/qnRayGeometry.h>
#include <Ray/qnRayRefCount.h>

#include <istream>
#include <ostream>

namespace Quennel {
namespace Ray {

class Closure;
class IShading;

// Raw native-order fields, counts as unsigned 64-bit, no header.
class ISerializable : public virtual ref_base {
public:
    ~ISerializable() override = default;
    virtual void write(std::ostream& out) const = 0;
    virtual void read(std::istream& in) = 0;
};

class IShape : public virtual ref_base {
public:
    // Object space.
    virtual const BBox3f& bounds() const = 0;
    virtual bool empty() const = 0;
    virtual void build() = 0;
    // Nearest hit (any hit for kind 1) in object space; see IAcceleration.
    virtual bool intersect(const RaySegment& ray, float* hitDistance, Intersection* hit) const = 0;
    // Fills the surface data of a hit of this shape from the object-space differential rays.
    virtual void interpolate(const RaySegment& ray, const RaySegment& rayDx, const RaySegment& rayDy,
                             Intersection& hit) const = 0;
    virtual Vec3f objectPosition(const Intersection& hit, float time) const = 0;
    ~IShape() override = default;
};

// Shared by all render threads: shading only reads the material.
class IMaterial : public virtual ref_base {
public:
    ~IMaterial() override = default;
    virtual void shade(IShading& s, Closure& result) const = 0;
};

class ILight : public virtual ref_base {
public:
    ~ILight() override = default;
    // Unit directions from the hit and its two differential positions towards the light,
    // the distance to it; returns the colour that arrives.
    virtual Vec3f illuminate(const Intersection& hit, Vec3f& direction, Vec3f& directionDx, Vec3f& directionDy,
                             float& distance) const = 0;
    virtual bool castsShadows() const = 0;
};

} // namespace Ray
} // namespace Quennel
