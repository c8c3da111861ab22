#pragma once

// The vocabulary of every intersection query: axis-aligned boxes, ray segments and the
// hit and shading record.

#include <Ray/qnRayMatrix.h>

#include <cstdint>

namespace Quennel {
namespace Ray {

class IInstance;

struct RaySegment {
    Vec3f origin;
    // Need not be of unit length: distances are in multiples of it.
    Vec3f direction;
    float tMin = 0.0f;
    float tMax = 0.0f;
    float time = 0.0f;
    int32_t depth = 0;
    // Ray type: 0 "CameraRay", 1 "ShadowRay", 2 "DiffuseRay", 3 "GlossyRay", 4 "ReflectionRay",
    // 5 "RefractionRay", 6 "TransparentRay", 7 "TransmissionRay". 1 asks for any hit, every
    // other value for the nearest.
    int32_t kind = 0;
};
static_assert(sizeof(RaySegment) == 44, "eleven 4-byte fields");

// The ray type that asks for any hit (shadow and occlusion rays).
constexpr int kShadowRay = 1;

class BBox3f {
public:
    // Empty: min at the largest float, max at the smallest positive normal float.
    Vec3f min{3.4028235e38f, 3.4028235e38f, 3.4028235e38f};
    Vec3f max{1.1754944e-38f, 1.1754944e-38f, 1.1754944e-38f};

    BBox3f() = default;
    BBox3f(const Vec3f& lo, const Vec3f& hi) : min(lo), max(hi) {}

    bool isEmpty() const { return min.x > max.x || min.y > max.y || min.z > max.z; }
    // Inline: the hierarchy builders extend boxes once or more per primitive and pass.
    void extend(const BBox3f& b)
    {
        if (b.isEmpty())
            return;
        if (isEmpty()) {
            *this = b;
            return;
        }
        min = Ray::min(min, b.min);
        max = Ray::max(max, b.max);
    }
    void extend(const Vec3f& p)
    {
        if (isEmpty()) {
            min = max = p;
            return;
        }
        min = Ray::min(min, p);
        max = Ray::max(max, p);
    }
    // An empty box becomes the box from -margin to +margin.
    void pad(const Vec3f& margin);
    // Slab test; on a crossing, the entry and exit distances.
    bool intersect(const RaySegment& ray, float& tNear, float& tFar) const;
    Vec3f center() const { return (min + max) * 0.5f; }
};

// The box around the eight corners transformed by the upper three rows of m.
BBox3f transformBounds(const BBox3f& box, const Matrix44f& m);

// Primitive hashes a query must not hit, ascending, count valid.
struct IgnoreList {
    uint32_t hashes[16] = {};
    uint32_t count = 0;
};

struct Intersection {
    IInstance* instance = nullptr;
    uint32_t primitive = 0;
    uint32_t primitiveHash = 0;
    Vec3f barycentric;
    Matrix44f objectToWorld;
    Matrix44f worldToObject;
    Vec2f rasterPosition;
    Vec3f position;
    Vec3f objectPosition;
    Vec3f normal;
    Vec3f geometricNormal;
    Vec4f textureCoordinates;
    Vec4f vertexColor;
    Vec3f incidentDirection;
    Vec3f positionDx, objectPositionDx, normalDx;
    Vec4f textureCoordinatesDx;
    Vec3f positionDy, objectPositionDy, normalDy;
    Vec4f textureCoordinatesDy;
    float time = 0.0f;
    int32_t depth = 0;
    int32_t rayType = 0;
    IgnoreList* ignoreList = nullptr;
    // Triangle test tolerance.
    float epsilon = 3.464e-05f;
    uint32_t flags = 0;

    static constexpr uint32_t hasTextureCoordinates = 1u << 0;
};

} // namespace Ray
} // namespace Quennel
