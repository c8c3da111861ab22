#pragma once

// Triangle meshes of the ray tracer from host geometry records: faces triangulated (ear
// clipping in the face's plane past four corners), per-corner normals, vertex colours and
// texture coordinates from the host's "N", "Cf" and "uv", and the motion-blurred form
// keyed over the object's shutter samples. Both builders run on the scene-building thread,
// which hands runs of a large mesh's faces to helper threads.

#include <Norv/Image/GeoInfo.h>
#include <Ray/qnRayMesh.h>

#include <cstdint>
#include <vector>

namespace Ambrel {
namespace Ray {

using Quennel::Ray::MeshTriangleAttribute;
using Quennel::Ray::Vec2f;
using Quennel::Ray::Vec3f;
using Quennel::Ray::Vec3fMB;
using Quennel::Ray::Vec4f;
using Quennel::Ray::Vec4fMB;

// One shutter sample of an object.
struct ObjectSample {
    const Norv::Image::GeoInfo* geometry;
    float time;
};

class RayMesh : public Quennel::Ray::MeshTriangle {
public:
    // Does not build the hierarchy. Triangles with a corner outside the point, vertex or
    // attribute arrays are left out of every store, and so are those with a position that
    // is not finite and, with `dropFlat`, those without area (whose test could hit
    // anywhere on their line through rounding).
    explicit RayMesh(const Norv::Image::GeoInfo& geometry, bool dropFlat = true);
    ~RayMesh() override;
    // Triangles left out for a position that is not finite or for no area.
    uint64_t leftOut() const { return m_leftOut; }

    // Threads that fill one mesh's stores at most (the constructing thread among them); 0:
    // one per processor. The stores do not depend on it.
    static void setFillThreads(int threads);

private:
    uint64_t m_leftOut = 0;
};

class RayMeshMotionBlur : public Quennel::Ray::MeshTriangleMotionBlur {
public:
    // Samples in shutter order; no samples: an empty mesh. A triangle without area at one
    // sample is kept (it moves); one with a position that is not finite is left out of
    // its sample, which then keys nothing when that changes the triangle count.
    explicit RayMeshMotionBlur(const std::vector<ObjectSample>& samples);
    ~RayMeshMotionBlur() override;
    uint64_t leftOut() const { return m_leftOut; }

private:
    uint64_t m_leftOut = 0;
};

// The first context, in the host's order, with a non-empty attribute of that type code and
// exactly that name; null when there is none.
const Norv::Image::AttribContext* findAttribute(const Norv::Image::GeoInfo& geometry, const char* name, int type);

// Three corner numbers (0 to n - 1 within the face) per triangle of face f.
void triangulateFace(const Norv::Image::Primitive& primitive, unsigned face, const Norv::Image::PointList* points,
                     std::vector<uint32_t>& out);

// The face's n corners as 2-D points in the face's own plane (lengths kept).
void projectFace(const Norv::Image::PointList* points, Vec2f* out, const Norv::Image::Primitive& primitive,
                 unsigned face);

// Keys the static store's corner values at `time` into the motion store when they changed
// since the last keyed sample; answers the hash to hand to the next sample. The first
// non-empty sample is always keyed; a sample with another triangle count adds nothing.
uint64_t appendKeys(MeshTriangleAttribute<Vec3fMB>& motion, const MeshTriangleAttribute<Vec3f>& values,
                    uint64_t previousHash, float time);
uint64_t appendKeys(MeshTriangleAttribute<Vec4fMB>& motion, const MeshTriangleAttribute<Vec4f>& values,
                    uint64_t previousHash, float time);

// Ear-clipping helpers. Corner c between a and b is convex (or straight) for a polygon of
// signed area `area`.
bool isConvexCorner(const Vec2f& a, const Vec2f& c, const Vec2f& b, float area);
// p and q lie on the same side of the line from e0 to e1 by more than the margin 1e-4.
bool sameSide(const Vec2f& p, const Vec2f& q, const Vec2f& e0, const Vec2f& e1);
// p lies strictly inside the triangle (a, c, b).
bool pointInTriangle(const Vec2f& p, const Vec2f& a, const Vec2f& c, const Vec2f& b);
// Half the shoelace sum; positive for counter-clockwise corners.
float signedArea(const Vec2f* points, unsigned n);

} // namespace Ray
} // namespace Ambrel
