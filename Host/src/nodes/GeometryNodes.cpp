// Geometry nodes: ReadMesh (files through the host's geometry module),
// Sphere, Cube and Plane.
#include "BuiltinOps.h"

#include "MeshFileRead.h"

#include <Base/qnAngles.h>
#include <Norv/Image/GeoOp.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/Memory.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <sys/stat.h>

namespace Ambrel {

using namespace Norv::Image;

namespace {

// Packs a flat list of floats into an attribute of size() / n elements: with 3 components, 12
// floats make 4 elements. All values are copied, so their number must be a multiple of n. Despite
// the name it also serves values per point, as in Sphere and Plane.
std::shared_ptr<Attribute> cornerAttribute(int type, const std::vector<float>& values)
{
    int n = attribComponents(type);
    auto a = std::make_shared<Attribute>(type, values.size() / n);
    std::copy(values.begin(), values.end(), a->array());
    return a;
}

// `group` says what element i belongs to: point i for Group_Points, mesh vertex i for
// Group_Vertices. The attribute must have as many elements as that group.
void addAttribute(GeometryData& g, int group, const char* name, int type, std::shared_ptr<Attribute> a)
{
    AttribContext c;
    c.group = group;
    c.name = name;
    c.type = type;
    c.attribute = std::move(a);
    g.attributes.push_back(std::move(c));
}

// r must lie between 1 and 63, as a shift by 64 is undefined; the callers here pass constants from
// 1 to 31.
std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// A 64-bit digest of a block at memory speed: four independent multiply-rotate lanes over
// 32-byte steps. The byte-wise host hash of a million-point mesh took longer than reading it.
std::uint64_t blockDigest(const void* data, std::size_t bytes)
{
    // The three factors are odd, so multiplying by them modulo 2^64 loses no information.
    constexpr std::uint64_t k1 = 0x9e3779b185ebca87ull, k2 = 0xc2b2ae3d27d4eb4full, k3 = 0x165667b19e3779f9ull;
    const auto* p = static_cast<const unsigned char*>(data);
    auto word = [](const unsigned char* q) {
        std::uint64_t w;
        // memcpy reads the word at any alignment. The value follows the machine's byte order, so
        // digests are comparable only between machines that share it.
        std::memcpy(&w, q, sizeof w);
        return w;
    };
    auto round = [&](std::uint64_t lane, std::uint64_t w) { return rotl(lane + w * k2, 31) * k1; };
    // Different starting values keep the lanes apart, so equal words in two lanes do not leave
    // equal results. 0 - k1 wraps round, which is defined for unsigned numbers.
    std::uint64_t lanes[4] = {k1 + k2, k2, 0, 0 - k1};
    std::size_t i = 0;
    // Takes whole 32-byte steps and leaves the rest to the loops below. For 77 bytes: two steps
    // reach 64, one 8-byte word reaches 72, and five single bytes follow.
    for (; i + 32 <= bytes; i += 32)
        for (int l = 0; l < 4; ++l)
            lanes[l] = round(lanes[l], word(p + i + 8 * l));
    // Each lane is rotated by its own amount, so that exchanging two lanes changes the sum.
    std::uint64_t h = rotl(lanes[0], 1) + rotl(lanes[1], 7) + rotl(lanes[2], 12) + rotl(lanes[3], 18);
    for (int l = 0; l < 4; ++l)
        h = (h ^ round(0, lanes[l])) * k1 + k3;
    // The length goes in as well, so that blocks differing only in how many zero bytes they end
    // with do not start the tail from the same state.
    h += bytes;
    for (; i + 8 <= bytes; i += 8)
        h = rotl(h ^ round(0, word(p + i)), 27) * k1 + k3;
    for (; i < bytes; ++i)
        h = rotl(h ^ (p[i] * k3), 11) * k1;
    // Final mixing: the shifts carry high bits down and the products carry low bits up, so that a
    // change in the last bytes reaches the whole result.
    h ^= h >> 33;
    h *= k2;
    h ^= h >> 29;
    h *= k3;
    return h ^ (h >> 32);
}

// Nothing for no bytes, so that a group without data keeps hash 0.
void appendBlock(Hash& h, const void* data, std::size_t bytes)
{
    if (bytes == 0)
        return;
    // Digest and length go in together, which also marks where one block ends when several are
    // appended to the same hash.
    h.append(static_cast<unsigned long long>(blockDigest(data, bytes)));
    h.append(static_cast<unsigned long long>(bytes));
}

// Hashes of the groups, so a renderer can tell geometry apart without reading it.
void hashGroups(GeometryData& g)
{
    // One hash per kind of data, so that a change of normals, say, leaves the hashes of points and
    // faces as they were.
    Hash points, prims, vertices, other;
    if (g.points)
        appendBlock(points, g.points->data(), g.points->size() * sizeof(Vector3));
    for (auto& p : g.primitives)
        if (auto* m = dynamic_cast<PolyMesh*>(p.get())) {
            // The three lists are hashed in a fixed order. Primitives other than PolyMesh add
            // nothing here.
            appendBlock(prims, m->counts.data(), m->counts.size() * sizeof(unsigned));
            appendBlock(prims, m->corners.data(), m->corners.size() * sizeof(unsigned));
            appendBlock(prims, m->vertexToPoint.data(), m->vertexToPoint.size() * sizeof(unsigned));
        }
    for (auto& a : g.attributes) {
        // Attributes per corner have a hash of their own; those of other groups, such as the N per
        // point of Sphere and Plane, share the last one. Name and group count even when the
        // attribute is null.
        Hash& h = a.group == Group_Vertices ? vertices : other;
        h.append(a.name);
        h.append(a.group);
        if (a.attribute)
            appendBlock(h, a.attribute->array(), a.attribute->size() * a.attribute->components() * sizeof(float));
    }
    // The values are taken once, so hashGroups must run last in create_geometry: data added
    // afterwards would not show in them.
    g.groupHashes[0] = points.value();
    g.groupHashes[1] = prims.value();
    g.groupHashes[2] = vertices.value();
    g.groupHashes[3] = other.value();
}

// One polygon mesh whose vertices stand on the points given per corner.
std::unique_ptr<PolyMesh> meshOf(std::vector<unsigned> counts, std::vector<unsigned> cornerPoints)
{
    auto mesh = std::make_unique<PolyMesh>();
    mesh->counts = std::move(counts);
    mesh->corners.resize(cornerPoints.size());
    // Each corner gets a vertex of its own, numbered in order, and vertexToPoint leads from it to
    // the shared point. So value i of a Group_Vertices attribute belongs to corner i of the list,
    // and two faces can give the same point different uvs.
    for (unsigned v = 0; v < cornerPoints.size(); ++v)
        mesh->corners[v] = v;
    mesh->vertexToPoint = std::move(cornerPoints);
    return mesh;
}

// A primitive's segment counts are refused before anything is allocated when
// its mesh would pass the memory limit or the 32-bit point indices; `knobs`
// names them with their values ("rows 16, columns 40").
void checkMeshSize(const std::string& knobs, long double points, long double faces, long double corners)
{
    // The counts arrive as long double, because products of two int knobs can pass the range of
    // int. %.0Lf prints them as whole numbers.
    char counts[96];
    std::snprintf(counts, sizeof counts, "a mesh of %.0Lf points and %.0Lf faces", points, faces);
    const std::string what = counts + (" (" + knobs + ")");
    // The mesh and what a render makes of it (its triangles, their attributes
    // and hierarchy), measured on spheres and planes of a million points: the
    // render's peak is about the sum.
    const long double bytes = points * 160 + faces * 16 + corners * 120;
    const std::string problem = Memory::sizeProblem(what, bytes);
    if (!problem.empty())
        throw std::runtime_error(problem);
    // Corners often pass the limit first: a plane of 40000 by 40000 quads has 1600080001 points,
    // which fit, but 6.4 billion corners, which do not.
    const long double most = std::numeric_limits<unsigned>::max();
    if (points > most || corners > most)
        throw std::runtime_error(what + " has more points or corners than a mesh can number (4294967295)");
}

// A primitive's size knob: its points are 32-bit floats, which a larger value
// overflows (a sphere of radius 1e39 would render as nothing).
void checkFloatKnob(const char* knob, double value)
{
    // Written as "within range, so return" because a comparison with NaN is false: NaN falls
    // through to the error, as infinity does.
    if (std::fabs(value) <= std::numeric_limits<float>::max())
        return;
    char text[128];
    std::snprintf(text, sizeof text, "%s: not finite as a 32-bit float (it is %g)", knob, value);
    throw std::runtime_error(text);
}

class ReadMeshOp : public GeoOp {
public:
    explicit ReadMeshOp(Node* node) : GeoOp(node) {}
    const char* Class() const override { return "ReadMesh"; }
    const char* node_help() const override
    {
        return "Reads polygons from a geometry file (OBJ, PLY, STL, glTF and the other formats assimp reads), with "
               "the file's normals (N), texture coordinates (uv) and vertex colours (Cf).";
    }
    void knobs(Knob_Callback f) override
    {
        String_knob(f, &file_, "file", "file");
        geo_knobs(f);
    }

protected:
    // Describes the file without reading it: path, size and modification time down to the
    // nanosecond, so a file saved again under the same name gives a new hash. If stat fails, the
    // path stands alone.
    void get_geometry_hash(Hash& h) override
    {
        GeoOp::get_geometry_hash(h);
        h.append(file_);
        struct stat st {};
        if (::stat(file_.c_str(), &st) == 0) {
            h.append(static_cast<long long>(st.st_size));
            h.append(static_cast<long long>(st.st_mtim.tv_sec));
            h.append(static_cast<long long>(st.st_mtim.tv_nsec));
        }
    }
    void create_geometry(GeometryData& g) override
    {
        if (file_.empty())
            throw std::runtime_error("file: no geometry file given");
        MeshFileContents m;
        readMeshFileChecked(*this, file_, m);
        // Three floats make a point, so the list has a third as many entries as the file's array.
        auto points = std::make_shared<PointList>(m.points.size() / 3);
        for (std::size_t i = 0; i < points->size(); ++i)
            (*points)[i] = Vector3(m.points[3 * i], m.points[3 * i + 1], m.points[3 * i + 2]);
        g.points = points;
        // Moves the face and corner lists out of `m`, which must not be read for them afterwards.
        // The value lists copied below stay intact.
        g.primitives.push_back(meshOf(std::move(m.faceCounts), std::move(m.corners)));
        // These values run per corner, in the order in which meshOf numbers its vertices, so they
        // need no index of their own. A list the file lacks gives no attribute at all.
        if (!m.normals.empty())
            addAttribute(g, Group_Vertices, "N", NORMAL_ATTRIB, cornerAttribute(NORMAL_ATTRIB, m.normals));
        if (!m.uvs.empty())
            addAttribute(g, Group_Vertices, "uv", VECTOR4_ATTRIB, cornerAttribute(VECTOR4_ATTRIB, m.uvs));
        if (!m.colours.empty())
            addAttribute(g, Group_Vertices, "Cf", VECTOR4_ATTRIB, cornerAttribute(VECTOR4_ATTRIB, m.colours));
        hashGroups(g);
    }

private:
    std::string file_;
};

// Rows from the south pole (-y) to the north pole, columns around y.
class SphereOp : public GeoOp {
public:
    explicit SphereOp(Node* node) : GeoOp(node) {}
    const char* Class() const override { return "Sphere"; }
    const char* node_help() const override { return "A UV sphere around the origin."; }
    void knobs(Knob_Callback f) override
    {
        Double_knob(f, &radius_, "radius", "radius");
        SetRange(f, 0, 10);
        Int_knob(f, &rows_, "rows", "rows");
        SetRange(f, 2, 100);
        Int_knob(f, &columns_, "columns", "columns");
        SetRange(f, 3, 100);
        geo_knobs(f);
    }

protected:
    // Whatever create_geometry reads from the knobs must be added here, or a changed knob would
    // leave the hash as it was.
    void get_geometry_hash(Hash& h) override
    {
        GeoOp::get_geometry_hash(h);
        h.append(radius_);
        h.append(rows_);
        h.append(columns_);
    }
    void create_geometry(GeometryData& g) override
    {
        // The negated test refuses NaN as well as zero and negative values.
        if (!(radius_ > 0))
            throw std::runtime_error("radius must be above 0");
        checkFloatKnob("radius", radius_);
        if (rows_ < 2 || columns_ < 3)
            throw std::runtime_error("rows must be 2 or more and columns 3 or more");
        const long double rows = rows_, columns = columns_;
        // Two poles and rows - 1 rings between them: 16 rows and 32 columns give 15 * 32 + 2 = 482
        // points. Computed in long double and checked before the reserves below turn it into a
        // size.
        const long double pointCount = (rows - 1) * columns + 2;
        checkMeshSize("rows " + std::to_string(rows_) + ", columns " + std::to_string(columns_), pointCount,
                      rows * columns, 6 * columns + 4 * (rows - 2) * columns);
        const double pi = Quennel::Base::kPi;
        auto points = std::make_shared<PointList>();
        std::vector<float> normals, uvs;
        points->reserve(static_cast<std::size_t>(pointCount));
        normals.reserve(3 * static_cast<std::size_t>(pointCount));
        uvs.reserve(4 * static_cast<std::size_t>(pointCount));
        // theta runs from 0 at the south pole to pi at the north pole, phi around y starting at
        // +z. n has unit length, so it is the normal, and scaled by the radius it is the point.
        // Points, normals and uvs grow together and stay in step.
        auto add = [&](double theta, double phi, float u, float v) {
            Vector3 n(static_cast<float>(std::sin(theta) * std::sin(phi)), static_cast<float>(-std::cos(theta)),
                      static_cast<float>(std::sin(theta) * std::cos(phi)));
            points->push_back(n * static_cast<float>(radius_));
            normals.insert(normals.end(), {n.x, n.y, n.z});
            uvs.insert(uvs.end(), {u, v, 0.0f, 1.0f});
        };
        // The order of these calls fixes the numbering that `ring` and `north` rely on: south
        // pole, rings from the bottom up, north pole.
        add(0, 0, 0.5f, 0.0f); // south pole: point 0
        for (int r = 1; r < rows_; ++r)
            for (int c = 0; c < columns_; ++c)
                add(pi * r / rows_, 2 * pi * c / columns_, static_cast<float>(c) / columns_,
                    static_cast<float>(r) / rows_);
        add(pi, 0, 0.5f, 1.0f); // north pole: the last point
        // Point number of column c on ring r, with r from 1 to rows - 1. With 32 columns, ring(2,
        // 5) is 1 + 32 + 5 = 38. The modulo closes the ring: ring(1, 32) is ring(1, 0), which is
        // point 1.
        auto ring = [&](int r, int c) {
            return 1u + static_cast<unsigned>(r - 1) * static_cast<unsigned>(columns_) +
                   static_cast<unsigned>(c % columns_);
        };
        unsigned north = static_cast<unsigned>(points->size() - 1);
        std::vector<unsigned> counts, cornerPoints;
        counts.reserve(static_cast<std::size_t>(rows * columns));
        cornerPoints.reserve(static_cast<std::size_t>(6 * columns + 4 * (rows - 2) * columns));
        // The bottom cap, a triangle per column. c + 1 comes before c so that the face, seen from
        // below, winds counter-clockwise and faces outwards.
        for (int c = 0; c < columns_; ++c) {
            counts.push_back(3);
            cornerPoints.insert(cornerPoints.end(), {0u, ring(1, c + 1), ring(1, c)});
        }
        // Quads between neighbouring rings. With 2 rows there is one ring, this loop does not run,
        // and the two caps meet.
        for (int r = 1; r + 1 < rows_; ++r)
            for (int c = 0; c < columns_; ++c) {
                counts.push_back(4);
                cornerPoints.insert(cornerPoints.end(),
                                    {ring(r, c), ring(r, c + 1), ring(r + 1, c + 1), ring(r + 1, c)});
            }
        // The top cap takes c before c + 1, the reverse of the bottom cap, because it is seen from
        // above.
        for (int c = 0; c < columns_; ++c) {
            counts.push_back(3);
            cornerPoints.insert(cornerPoints.end(), {ring(rows_ - 1, c), ring(rows_ - 1, c + 1), north});
        }
        g.points = points;
        g.primitives.push_back(meshOf(counts, cornerPoints));
        // One normal and one uv per point, shared by the faces around it, so the values belong to
        // Group_Points and not to the corners.
        addAttribute(g, Group_Points, "N", NORMAL_ATTRIB, cornerAttribute(NORMAL_ATTRIB, normals));
        addAttribute(g, Group_Points, "uv", VECTOR4_ATTRIB, cornerAttribute(VECTOR4_ATTRIB, uvs));
        hashGroups(g);
    }

private:
    double radius_ = 1.0;
    int rows_ = 16, columns_ = 32;
};

// A cube of side `size` around the origin; faces wound outwards.
class CubeOp : public GeoOp {
public:
    explicit CubeOp(Node* node) : GeoOp(node) {}
    const char* Class() const override { return "Cube"; }
    const char* node_help() const override { return "A cube around the origin: 8 points, 6 quads."; }
    void knobs(Knob_Callback f) override
    {
        Double_knob(f, &size_, "size", "size");
        SetRange(f, 0, 10);
        geo_knobs(f);
    }

protected:
    void get_geometry_hash(Hash& h) override
    {
        GeoOp::get_geometry_hash(h);
        h.append(size_);
    }
    void create_geometry(GeometryData& g) override
    {
        if (!(size_ > 0))
            throw std::runtime_error("size must be above 0");
        checkFloatKnob("size", size_);
        // Half the side, as the cube reaches equally far on both sides of the origin.
        float s = static_cast<float>(size_ * 0.5);
        auto points = std::make_shared<PointList>();
        // The bits of i choose the signs: bit 0 for x, bit 1 for y, bit 2 for z. Point 5, binary
        // 101, is (s, -s, s).
        for (int i = 0; i < 8; ++i)
            points->push_back(Vector3(i & 1 ? s : -s, i & 2 ? s : -s, i & 4 ? s : -s));
        // Point numbers for the faces -x, +x, -y, +y, -z, +z. The table depends on the bit order
        // above: 0, 4, 6 and 2 are the points with bit 0 clear, which is the -x face.
        const unsigned faces[6][4] = {{0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4},
                                      {2, 6, 7, 3}, {0, 2, 3, 1}, {4, 5, 7, 6}};
        std::vector<unsigned> counts(6, 4), cornerPoints;
        std::vector<float> uvs;
        const float corner[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
        // A point is shared by three faces but needs a uv for each, so uvs are stored per corner:
        // 24 of them for 8 points.
        for (auto& f : faces)
            for (int k = 0; k < 4; ++k) {
                cornerPoints.push_back(f[k]);
                uvs.insert(uvs.end(), {corner[k][0], corner[k][1], 0.0f, 1.0f});
            }
        g.points = points;
        g.primitives.push_back(meshOf(counts, cornerPoints));
        addAttribute(g, Group_Vertices, "uv", VECTOR4_ATTRIB, cornerAttribute(VECTOR4_ATTRIB, uvs));
        hashGroups(g);
    }

private:
    double size_ = 1.0;
};

// A grid in the x-z plane facing +y.
class PlaneOp : public GeoOp {
public:
    explicit PlaneOp(Node* node) : GeoOp(node) {}
    const char* Class() const override { return "Plane"; }
    const char* node_help() const override { return "A grid of quads in the x-z plane, facing +y."; }
    void knobs(Knob_Callback f) override
    {
        Double_knob(f, &width_, "width", "width");
        Double_knob(f, &depth_, "depth", "depth");
        Int_knob(f, &rows_, "rows", "rows");
        SetRange(f, 1, 100);
        Int_knob(f, &columns_, "columns", "columns");
        SetRange(f, 1, 100);
        geo_knobs(f);
    }

protected:
    void get_geometry_hash(Hash& h) override
    {
        GeoOp::get_geometry_hash(h);
        h.append(width_);
        h.append(depth_);
        h.append(rows_);
        h.append(columns_);
    }
    void create_geometry(GeometryData& g) override
    {
        // Negated for the same reason as the sphere's radius: NaN is refused too.
        if (!(width_ > 0) || !(depth_ > 0))
            throw std::runtime_error("width and depth must be above 0");
        checkFloatKnob("width", width_);
        checkFloatKnob("depth", depth_);
        if (rows_ < 1 || columns_ < 1)
            throw std::runtime_error("rows and columns must be 1 or more");
        const long double rows = rows_, columns = columns_;
        // A grid has one more line of points than quads in both directions, so the default single
        // quad needs 2 * 2 = 4 points.
        const long double pointCount = (rows + 1) * (columns + 1);
        checkMeshSize("rows " + std::to_string(rows_) + ", columns " + std::to_string(columns_), pointCount,
                      rows * columns, 4 * rows * columns);
        auto points = std::make_shared<PointList>();
        std::vector<float> normals, uvs;
        points->reserve(static_cast<std::size_t>(pointCount));
        normals.reserve(3 * static_cast<std::size_t>(pointCount));
        uvs.reserve(4 * static_cast<std::size_t>(pointCount));
        for (int r = 0; r <= rows_; ++r)
            for (int c = 0; c <= columns_; ++c) {
                float u = static_cast<float>(c) / columns_, v = static_cast<float>(r) / rows_;
                // v is subtracted, so row 0 lies at +z and v grows towards -z. With the default
                // sizes, u = 0 and v = 0 give the point (-5, 0, 5).
                points->push_back(
                    Vector3(static_cast<float>((u - 0.5) * width_), 0.0f, static_cast<float>((0.5 - v) * depth_)));
                normals.insert(normals.end(), {0.0f, 1.0f, 0.0f});
                uvs.insert(uvs.end(), {u, v, 0.0f, 1.0f});
            }
        // Point number in the grid; a row holds columns + 1 points, so with 3 columns at(2, 1) is
        // 2 * 4 + 1 = 9. Unsigned arithmetic covers the range that checkMeshSize lets through.
        auto at = [&](int r, int c) {
            return static_cast<unsigned>(r) * (static_cast<unsigned>(columns_) + 1u) + static_cast<unsigned>(c);
        };
        std::vector<unsigned> counts, cornerPoints;
        counts.reserve(static_cast<std::size_t>(rows * columns));
        cornerPoints.reserve(static_cast<std::size_t>(4 * rows * columns));
        for (int r = 0; r < rows_; ++r)
            for (int c = 0; c < columns_; ++c) {
                counts.push_back(4);
                // First along +x, then towards -z: this winding makes the quad face +y, in
                // agreement with the normals stored above.
                cornerPoints.insert(cornerPoints.end(), {at(r, c), at(r, c + 1), at(r + 1, c + 1), at(r + 1, c)});
            }
        g.points = points;
        g.primitives.push_back(meshOf(counts, cornerPoints));
        addAttribute(g, Group_Points, "N", NORMAL_ATTRIB, cornerAttribute(NORMAL_ATTRIB, normals));
        addAttribute(g, Group_Points, "uv", VECTOR4_ATTRIB, cornerAttribute(VECTOR4_ATTRIB, uvs));
        hashGroups(g);
    }

private:
    double width_ = 10.0, depth_ = 10.0;
    int rows_ = 1, columns_ = 1;
};

} // namespace

Op* buildReadMesh(Node* node) { return new ReadMeshOp(node); }
Op* buildSphere(Node* node) { return new SphereOp(node); }
Op* buildCube(Node* node) { return new CubeOp(node); }
Op* buildPlane(Node* node) { return new PlaneOp(node); }

} // namespace Ambrel
