#pragma once
// 3-D geometry records. A geometry operator builds its points, primitives and
// attributes once per distinct set of knob values (GeometryData, shared and
// immutable), so a record of unchanged geometry keeps the same point and
// primitive addresses across frames and samples. Matrices are column-major
// (Matrix4::array()).
#include <Norv/Image/Matrix4.h>
#include <Norv/Image/Vector3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Norv {
namespace Image {

class Iop;
class Op;

// Group numbers of attribute contexts: what an element belongs to.
enum GroupType : int { Group_Primitives = 0, Group_Vertices = 1, Group_Points = 2, Group_Object = 3 };

// Element type codes of attributes.
enum AttribType : int {
    FLOAT_ATTRIB = 0,
    VECTOR2_ATTRIB = 1,
    VECTOR3_ATTRIB = 2,
    VECTOR4_ATTRIB = 3, // four floats ("Cf", "uv")
    NORMAL_ATTRIB = 4   // three floats ("N")
};

// Floats per element of a type code (0 for unknown codes).
int attribComponents(int type);

// A contiguous array of elements of one type.
class Attribute {
public:
    Attribute(int type, std::size_t size);
    int type() const { return type_; }
    int components() const { return components_; }
    std::size_t size() const { return size_; }
    void resize(std::size_t size);
    float* array() { return data_.data(); }
    const float* array() const { return data_.data(); }
    float* element(std::size_t i) { return data_.data() + i * components_; }
    const float* element(std::size_t i) const { return data_.data() + i * components_; }

private:
    int type_, components_;
    std::size_t size_;
    std::vector<float> data_;
};

struct AttribContext {
    int group = Group_Points;
    std::string name;
    int type = FLOAT_ATTRIB;
    std::shared_ptr<Attribute> attribute;
    bool empty() const { return !attribute || attribute->size() == 0; }
};

using PointList = std::vector<Vector3>;

// A primitive: faces made of its vertices; vertex v stands on point
// vertexToPoint[v]; firstVertex is its vertex 0 in the record's numbering.
class Primitive {
public:
    virtual ~Primitive() = default;
    virtual const char* Class() const = 0;
    virtual unsigned faceCount() const = 0;
    virtual unsigned faceVertexCount(unsigned face) const = 0;
    // Writes faceVertexCount(face) primitive vertex numbers.
    virtual void faceVertices(unsigned face, unsigned* out) const = 0;
    // Unit normal of the face's plane (Newell), (0, 0, 0) when degenerate.
    virtual Vector3 faceNormal(unsigned face, const PointList* points) const;
    unsigned vertices() const { return static_cast<unsigned>(vertexToPoint.size()); }

    std::vector<unsigned> vertexToPoint;
    unsigned firstVertex = 0;
};

// Polygons of any corner count: face f has counts[f] corners, listed in
// order in corners (primitive vertex numbers).
class PolyMesh : public Primitive {
public:
    const char* Class() const override { return "PolyMesh"; }
    unsigned faceCount() const override { return static_cast<unsigned>(counts.size()); }
    unsigned faceVertexCount(unsigned face) const override { return face < counts.size() ? counts[face] : 0; }
    void faceVertices(unsigned face, unsigned* out) const override;
    // Appends a face of n corners; call finish() once after the last.
    void addFace(const unsigned* verts, unsigned n);
    void finish();

    std::vector<unsigned> counts;
    std::vector<unsigned> corners;

private:
    std::vector<std::size_t> starts_;
};

using PrimitiveList = std::vector<std::unique_ptr<Primitive>>;

struct Box3 {
    Vector3 min{0, 0, 0}, max{0, 0, 0};
};

// What one geometry operator made, in object space.
struct GeometryData {
    std::shared_ptr<PointList> points;
    PrimitiveList primitives;
    std::vector<AttribContext> attributes;
    Box3 bbox; // of the points whose coordinates are finite
    // Group hashes of the source: points, primitives, vertex attributes, other attributes.
    std::uint64_t groupHashes[4] = {0, 0, 0, 0};
    // Number of primitive vertices (the record's vertex numbering).
    unsigned vertexCount = 0;
    // Sets bbox from the points and firstVertex of each primitive.
    void finish();
};

// One object of a scene sample.
class GeoInfo {
public:
    Matrix4 matrix;      // object to world
    Matrix4 localMatrix; // the operator's own transform
    int render_mode = 1; // 0: not to be rendered
    bool cast_shadows = true;
    bool receive_shadows = true;
    std::uint64_t out_id = 0; // object identifier, the same in every sample
    Iop* material = nullptr;
    Op* source = nullptr;
    std::shared_ptr<const GeometryData> data;

    const std::uint64_t* src_hashes() const;
    const PointList* point_list() const { return data ? data->points.get() : nullptr; }
    const PrimitiveList* primitive_list() const { return data ? &data->primitives : nullptr; }
    unsigned primitives() const { return data ? static_cast<unsigned>(data->primitives.size()) : 0; }
    const Primitive* primitive(unsigned i) const { return data->primitives[i].get(); }
    unsigned vertices() const { return data ? data->vertexCount : 0; }
    Box3 bbox() const { return data ? data->bbox : Box3(); }
    int get_attribcontext_count() const { return data ? static_cast<int>(data->attributes.size()) : 0; }
    const AttribContext* get_attribcontext(int i) const { return &data->attributes[i]; }
    // The first context of that group and name, or null.
    const AttribContext* get_group_attribcontext(int group, const char* name) const;
};

} // namespace Image
} // namespace Norv
