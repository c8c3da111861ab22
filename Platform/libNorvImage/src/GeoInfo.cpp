// Geometry records, primitives and scene samples.
#include <Norv/Image/GeoInfo.h>
#include <Norv/Image/Scene.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Norv {
namespace Image {

// Floats per element for an attribute type; an unknown type gives 0, which leaves an Attribute
// with no storage whatever its size.
int attribComponents(int type)
{
    switch (type) {
    case FLOAT_ATTRIB:
        return 1;
    case VECTOR2_ATTRIB:
        return 2;
    case VECTOR3_ATTRIB:
    case NORMAL_ATTRIB:
        return 3;
    case VECTOR4_ATTRIB:
        return 4;
    default:
        return 0;
    }
}

Attribute::Attribute(int type, std::size_t size)
    : type_(type), components_(attribComponents(type)), size_(size), data_(size * components_, 0.0f)
{}

void Attribute::resize(std::size_t size)
{
    size_ = size;
    // Existing floats keep their place and added ones are zero: growing a VECTOR3 attribute from 2
    // to 4 elements takes it from 6 floats to 12.
    data_.resize(size * components_, 0.0f);
}

// Sums over the face's edges (Newell's method), so concave or slightly bent faces still get a
// normal. Fewer than three corners, no points, an index past the points or a zero sum gives the
// zero vector.
Vector3 Primitive::faceNormal(unsigned face, const PointList* points) const
{
    unsigned n = faceVertexCount(face);
    if (n < 3 || !points)
        return {0, 0, 0};
    // Most faces are triangles and quads: their corners need no heap block.
    unsigned small[8];
    std::vector<unsigned> large(n > 8 ? n : 0);
    unsigned* v = n > 8 ? large.data() : small;
    faceVertices(face, v);
    Vector3 N(0, 0, 0);
    const std::size_t count = points->size();
    for (unsigned k = 0; k < n; ++k) {
        // The last corner pairs with the first to close the loop.
        unsigned a = vertexToPoint[v[k]], b = vertexToPoint[v[k + 1 == n ? 0 : k + 1]];
        if (a >= count || b >= count)
            return {0, 0, 0};
        const Vector3& p = (*points)[a];
        const Vector3& q = (*points)[b];
        N.x += (p.y - q.y) * (p.z + q.z);
        N.y += (p.z - q.z) * (p.x + q.x);
        N.z += (p.x - q.x) * (p.y + q.y);
    }
    float len = std::sqrt(N.x * N.x + N.y * N.y + N.z * N.z);
    return len > 0.0f ? N / len : N;
}

void PolyMesh::addFace(const unsigned* verts, unsigned n)
{
    counts.push_back(n);
    corners.insert(corners.end(), verts, verts + n);
}

// Stores running sums of the corner counts: counts 3, 4, 3 give starts 0, 3, 7.
void PolyMesh::finish()
{
    starts_.assign(counts.size(), 0);
    std::size_t at = 0;
    for (std::size_t f = 0; f < counts.size(); ++f) {
        starts_[f] = at;
        at += counts[f];
    }
}

void PolyMesh::faceVertices(unsigned face, unsigned* out) const
{
    if (face >= counts.size())
        return;
    std::size_t start = 0;
    // Sizes differ when addFace() has run since the last finish(); the start is then summed from
    // the counts instead.
    if (starts_.size() == counts.size()) {
        start = starts_[face];
    } else {
        for (unsigned f = 0; f < face; ++f)
            start += counts[f];
    }
    std::memcpy(out, corners.data() + start, counts[face] * sizeof(unsigned));
}

void GeometryData::finish()
{
    bbox = Box3();
    // A point that is not finite would make the box so; no renderable face stands on one.
    bool first = true;
    if (points)
        for (const Vector3& p : *points) {
            if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
                continue;
            // The first finite point replaces the default box, whose own corners must not stretch
            // the result.
            if (first)
                bbox.min = bbox.max = p;
            first = false;
            for (int i = 0; i < 3; ++i) {
                bbox.min[i] = std::min(bbox.min[i], p[i]);
                bbox.max[i] = std::max(bbox.max[i], p[i]);
            }
        }
    vertexCount = 0;
    for (auto& prim : primitives) {
        if (auto* mesh = dynamic_cast<PolyMesh*>(prim.get()))
            mesh->finish();
        // Primitives number their vertices one after another: with 4 and 3 vertices they start at
        // 0 and 4, and the total is 7.
        prim->firstVertex = vertexCount;
        vertexCount += prim->vertices();
    }
}

const std::uint64_t* GeoInfo::src_hashes() const
{
    // Gives callers four readable words even without data.
    static const std::uint64_t none[4] = {0, 0, 0, 0};
    return data ? data->groupHashes : none;
}

const AttribContext* GeoInfo::get_group_attribcontext(int group, const char* name) const
{
    if (!data || !name)
        return nullptr;
    for (const AttribContext& c : data->attributes)
        if (c.group == group && c.name == name)
            return &c;
    return nullptr;
}

void Scene::generateObjectTransforms()
{
    // Starts from localMatrix each time, so calling it again after the scene's transform changes
    // does not pile transforms up.
    for (GeoInfo& g : objects_)
        g.matrix = transform * g.localMatrix;
}

} // namespace Image
} // namespace Norv
