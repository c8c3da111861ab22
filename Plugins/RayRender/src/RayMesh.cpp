#include <RayRender/RayMesh.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <thread>

namespace Ambrel {
namespace Ray {

using Norv::Image::AttribContext;
using Norv::Image::GeoInfo;
using Norv::Image::PointList;
using Norv::Image::Primitive;
using Norv::Image::Vector3;

namespace {

constexpr float kEarMargin = 1e-4f;

// Signed side of z against the line from e0 to e1.
float side(const Vec2f& z, const Vec2f& e0, const Vec2f& e1)
{
    return (z.y - e0.y) * (e1.x - e0.x) - (z.x - e0.x) * (e1.y - e0.y);
}

Vec3f toVec(const Vector3& v) { return Vec3f(v.x, v.y, v.z); }

// Divided, not multiplied by the reciprocal: the plane axes round as the face's own do.
Vec3f dividedBy(const Vec3f& v, float s) { return Vec3f(v.x / s, v.y / s, v.z / s); }

// Point of a face corner; the origin where the face names a point the record lacks (its
// triangles are dropped later).
Vec3f cornerPoint(const PointList* points, const Primitive& primitive, unsigned vertex)
{
    if (!points || vertex >= primitive.vertexToPoint.size())
        return Vec3f();
    const unsigned p = primitive.vertexToPoint[vertex];
    return p < points->size() ? toVec((*points)[p]) : Vec3f();
}

// The element of an attribute for one corner: per vertex for group 1, per point for group
// 2, element 0 for every other group. False past the attribute's end.
bool elementIndex(const AttribContext& context, unsigned vertexNumber, unsigned pointNumber, std::size_t& index)
{
    switch (context.group) {
    case Norv::Image::Group_Vertices:
        index = vertexNumber;
        break;
    case Norv::Image::Group_Points:
        index = pointNumber;
        break;
    default:
        index = 0;
        break;
    }
    return index < context.attribute->size();
}

// The context when its elements hold the floats read from them; a context whose type code
// promises more than its attribute stores is left out, as one of another type code is.
const AttribContext* readable(const AttribContext* context, int floats)
{
    return context && context->attribute->components() >= floats ? context : nullptr;
}

struct Corner {
    Vec3f position, normal;
    Vec4f color, uv;
};

// Where one builder writes its triangles: three corner values each from `triangles` on,
// into stores sized beforehand. Colours and texture coordinates are null when not kept.
struct Output {
    Vec3f* positions;
    Vec3f* normals;
    Vec4f* vertexColors;
    Vec4f* textureCoordinates;
    uint64_t triangles = 0;
};

class StaticBuilder {
public:
    StaticBuilder(const GeoInfo& geometry, bool dropFlat) : m_dropFlat(dropFlat)
    {
        m_points = geometry.point_list();
        if (m_points && m_points->empty())
            m_points = nullptr;
        m_normals = readable(findAttribute(geometry, "N", Norv::Image::NORMAL_ATTRIB), 3);
        m_colors = readable(findAttribute(geometry, "Cf", Norv::Image::VECTOR4_ATTRIB), 4);
        m_uvs = readable(findAttribute(geometry, "uv", Norv::Image::VECTOR4_ATTRIB), 4);
    }

    bool colors() const { return m_colors != nullptr; }
    bool uvs() const { return m_uvs != nullptr; }

    // Faces `first` up to `end` of the primitive, in order.
    void faces(const Primitive& primitive, unsigned first, unsigned end, Output& out)
    {
        static const uint32_t kTriangle[3] = {0, 1, 2}, kQuad[6] = {0, 1, 2, 0, 2, 3};
        for (unsigned f = first; f < end; ++f) {
            const unsigned n = primitive.faceVertexCount(f);
            // Triangles and quads take their fixed patterns without the list.
            const uint32_t* pattern = n == 3 ? kTriangle : kQuad;
            std::size_t patternSize = n == 3 ? 3 : 6;
            if (n != 3 && n != 4) {
                triangulateFace(primitive, f, m_points, m_triangles);
                pattern = m_triangles.data();
                patternSize = m_triangles.size();
            }
            if (patternSize < 3)
                continue;
            m_vertices.resize(n);
            primitive.faceVertices(f, m_vertices.data());
            // Only needed without "N". The host's normal reads every corner's point: not for a
            // face naming one it lacks.
            Vec3f faceNormal;
            if (!m_normals) {
                bool cornersKnown = true;
                for (unsigned v : m_vertices)
                    cornersKnown = cornersKnown && v < primitive.vertexToPoint.size();
                if (cornersKnown)
                    faceNormal = toVec(primitive.faceNormal(f, m_points));
            }
            for (std::size_t t = 0; t + 2 < patternSize; t += 3) {
                Corner c[3];
                bool inside = true;
                for (int k = 0; k < 3 && inside; ++k)
                    inside = corner(primitive, pattern[t + k], n, faceNormal, c[k]);
                if (!inside)
                    continue;
                if (!renderable(c[0].position, c[1].position, c[2].position)) {
                    ++m_leftOut;
                    continue;
                }
                const uint64_t at = 3 * out.triangles++;
                for (int k = 0; k < 3; ++k) {
                    out.positions[at + k] = c[k].position;
                    out.normals[at + k] = c[k].normal;
                    if (m_colors)
                        out.vertexColors[at + k] = c[k].color;
                    if (m_uvs)
                        out.textureCoordinates[at + k] = c[k].uv;
                }
            }
        }
    }

    uint64_t leftOut() const { return m_leftOut; }

private:
    // A position that is not finite would make the hierarchy's boxes so.
    bool renderable(const Vec3f& a, const Vec3f& b, const Vec3f& c) const
    {
        for (const Vec3f* p : {&a, &b, &c})
            if (!std::isfinite(p->x) || !std::isfinite(p->y) || !std::isfinite(p->z))
                return false;
        if (!m_dropFlat)
            return true;
        const Vec3f n = cross(b - a, c - a);
        return n.x != 0.0f || n.y != 0.0f || n.z != 0.0f;
    }

    // One corner of a triangle; false when any of its indices leaves its array.
    bool corner(const Primitive& primitive, uint32_t position, unsigned n, const Vec3f& faceNormal, Corner& out) const
    {
        if (position >= n || !m_points)
            return false;
        const unsigned vertex = m_vertices[position];
        if (vertex >= primitive.vertexToPoint.size())
            return false;
        const unsigned point = primitive.vertexToPoint[vertex];
        if (point >= m_points->size())
            return false;
        const unsigned vertexNumber = primitive.firstVertex + vertex;
        out.position = toVec((*m_points)[point]);
        std::size_t i;
        if (m_normals) {
            if (!elementIndex(*m_normals, vertexNumber, point, i))
                return false;
            const float* e = m_normals->attribute->element(i);
            out.normal = Vec3f(e[0], e[1], e[2]);
        } else {
            out.normal = faceNormal;
        }
        if (m_colors) {
            if (!elementIndex(*m_colors, vertexNumber, point, i))
                return false;
            const float* e = m_colors->attribute->element(i);
            out.color = Vec4f(e[0], e[1], e[2], e[3]);
        }
        if (m_uvs) {
            if (!elementIndex(*m_uvs, vertexNumber, point, i))
                return false;
            const float* e = m_uvs->attribute->element(i);
            out.uv = Vec4f(e[0], e[1], e[2], e[3] == 0.0f ? 1.0f : e[3]);
        }
        return true;
    }

    bool m_dropFlat;
    uint64_t m_leftOut = 0;
    const PointList* m_points = nullptr;
    const AttribContext* m_normals = nullptr;
    const AttribContext* m_colors = nullptr;
    const AttribContext* m_uvs = nullptr;
    std::vector<uint32_t> m_triangles;
    std::vector<unsigned> m_vertices;
};

Quennel::Ray::BBox3f hostBounds(const GeoInfo& geometry)
{
    const Norv::Image::Box3 b = geometry.bbox();
    return Quennel::Ray::BBox3f(toVec(b.min), toVec(b.max));
}

template <typename V> bool sameBits(const V& a, const V& b) { return std::memcmp(&a, &b, sizeof(V)) == 0; }

template <typename V>
uint64_t appendKeysOf(MeshTriangleAttribute<Quennel::Ray::MotionValue<V>>& motion,
                      const MeshTriangleAttribute<V>& values, uint64_t previousHash, float time)
{
    const uint32_t n = values.triangleCount();
    if (motion.empty()) {
        // Nothing keyed yet: the first sample with values is keyed, whatever it hashes to.
        if (n == 0)
            return previousHash;
        motion.resize(n);
    } else {
        if (motion.triangleCount() != n)
            return previousHash;
        // A change is a value that differs from the last keyed one: the weak hash alone
        // would take a real change that hashes alike for none.
        bool changed = false;
        for (uint32_t i = 0; i < n && !changed; ++i) {
            const V *a, *b, *c;
            values.triangleValues(i, a, b, c);
            const V* corner[3] = {a, b, c};
            for (int k = 0; k < 3 && !changed; ++k) {
                const auto& series = motion.values()[3ull * i + k];
                changed = series.keyCount() == 0 || !sameBits(series.key(series.keyCount() - 1).value, *corner[k]);
            }
        }
        if (!changed)
            return previousHash;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const V *a, *b, *c;
        values.triangleValues(i, a, b, c);
        motion.values()[3ull * i].addKey(*a, time);
        motion.values()[3ull * i + 1].addKey(*b, time);
        motion.values()[3ull * i + 2].addKey(*c, time);
    }
    // Only a keyed sample's hash is handed on; the byte-wise hash is the costly part of a
    // store that did not change.
    return values.hash();
}

// Faces of one primitive that one builder fills at a time: enough to outweigh starting it.
constexpr unsigned kFacesPerRun = 32768;
std::atomic<int> s_fillThreads{0};

struct FaceRun {
    const Primitive* primitive;
    unsigned first, end;
    uint64_t triangles = 0; // room for every triangle the faces can give
};

// Runs the jobs, each but the last on a thread of its own while fewer than `threads` run,
// the rest on the caller's; the first failure is thrown once all have ended.
void inThreads(const std::vector<std::function<void()>>& jobs, int threads)
{
    std::vector<std::thread> helpers;
    std::vector<std::exception_ptr> failures(jobs.size());
    auto run = [&](std::size_t j) {
        try {
            jobs[j]();
        } catch (...) {
            failures[j] = std::current_exception();
        }
    };
    std::size_t j = 0;
    try {
        for (; j + 1 < jobs.size() && static_cast<int>(j) + 1 < threads; ++j)
            helpers.emplace_back(run, j);
    } catch (...) {
        // Fewer helpers than asked: the caller's thread runs the rest.
    }
    for (; j < jobs.size(); ++j)
        run(j);
    for (std::thread& t : helpers)
        t.join();
    for (const std::exception_ptr& failure : failures)
        if (failure)
            std::rethrow_exception(failure);
}

// The runs filled by `threads` threads (the caller's among them), each into the mesh's
// stores from the triangle where its room starts; the runs that kept fewer triangles than
// they had room for then close up in order, so that the stores hold what one builder over
// every face in turn would append. Answers the triangles left out.
uint64_t fillByRuns(const GeoInfo& geometry, bool dropFlat, const std::vector<FaceRun>& runs, uint64_t triangles,
                    int threads, RayMesh& mesh)
{
    const StaticBuilder shape(geometry, dropFlat);
    {
        // Sizing a store touches all its memory: the stores are sized side by side, on huge
        // pages where the system gives them.
        auto size = [triangles](auto& store) {
            auto& values = store.values();
            values.reserve(3 * triangles);
            Quennel::Ray::adviseHugePages(values.data(), values.capacity() * sizeof(values[0]));
            values.resize(3 * triangles);
        };
        std::vector<std::function<void()>> sizings = {[&] { size(mesh.positions()); }, [&] { size(mesh.normals()); }};
        if (shape.colors())
            sizings.push_back([&] { size(mesh.vertexColors()); });
        if (shape.uvs())
            sizings.push_back([&] { size(mesh.textureCoordinates()); });
        inThreads(sizings, threads);
    }
    auto at = [](auto& store, bool kept, uint64_t triangle) {
        return kept ? store.values().data() + 3 * triangle : nullptr;
    };
    std::vector<uint64_t> start(runs.size()), kept(runs.size()), leftOut(runs.size());
    for (std::size_t i = 1; i < runs.size(); ++i)
        start[i] = start[i - 1] + runs[i - 1].triangles;
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        StaticBuilder builder(geometry, dropFlat);
        for (std::size_t i; (i = next.fetch_add(1)) < runs.size();) {
            Output out{at(mesh.positions(), true, start[i]), at(mesh.normals(), true, start[i]),
                       at(mesh.vertexColors(), shape.colors(), start[i]),
                       at(mesh.textureCoordinates(), shape.uvs(), start[i])};
            const uint64_t before = builder.leftOut();
            builder.faces(*runs[i].primitive, runs[i].first, runs[i].end, out);
            kept[i] = out.triangles;
            leftOut[i] = builder.leftOut() - before;
        }
    };
    inThreads(std::vector<std::function<void()>>(static_cast<std::size_t>(threads), work), threads);
    uint64_t to = 0, left = 0;
    auto closeUp = [&](auto& store, bool used, std::size_t i) {
        if (used && to != start[i])
            std::copy(store.values().begin() + 3 * start[i], store.values().begin() + 3 * (start[i] + kept[i]),
                      store.values().begin() + 3 * to);
    };
    for (std::size_t i = 0; i < runs.size(); ++i) {
        closeUp(mesh.positions(), true, i);
        closeUp(mesh.normals(), true, i);
        closeUp(mesh.vertexColors(), shape.colors(), i);
        closeUp(mesh.textureCoordinates(), shape.uvs(), i);
        to += kept[i];
        left += leftOut[i];
    }
    mesh.positions().values().resize(3 * to);
    mesh.normals().values().resize(3 * to);
    if (shape.colors())
        mesh.vertexColors().values().resize(3 * to);
    if (shape.uvs())
        mesh.textureCoordinates().values().resize(3 * to);
    return left;
}

} // namespace

const AttribContext* findAttribute(const GeoInfo& geometry, const char* name, int type)
{
    const int count = geometry.get_attribcontext_count();
    for (int i = 0; i < count; ++i) {
        const AttribContext* c = geometry.get_attribcontext(i);
        if (c && !c->empty() && c->type == type && c->name == name)
            return c;
    }
    return nullptr;
}

bool isConvexCorner(const Vec2f& a, const Vec2f& c, const Vec2f& b, float area)
{
    return ((a.y - c.y) * (b.x - c.x) - (a.x - c.x) * (b.y - c.y)) * area >= 0.0f;
}

bool sameSide(const Vec2f& p, const Vec2f& q, const Vec2f& e0, const Vec2f& e1)
{
    return side(p, e0, e1) * side(q, e0, e1) > kEarMargin;
}

bool pointInTriangle(const Vec2f& p, const Vec2f& a, const Vec2f& c, const Vec2f& b)
{
    return sameSide(p, b, a, c) && sameSide(p, a, c, b) && sameSide(p, c, b, a);
}

float signedArea(const Vec2f* points, unsigned n)
{
    float sum = 0.0f;
    for (unsigned k = 0; k < n; ++k) {
        const Vec2f& p = points[k];
        const Vec2f& q = points[(k + 1) % n];
        sum += p.x * q.y - q.x * p.y;
    }
    return sum * 0.5f;
}

void projectFace(const PointList* points, Vec2f* out, const Primitive& primitive, unsigned face)
{
    const unsigned n = primitive.faceVertexCount(face);
    if (n == 0)
        return;
    std::vector<unsigned> vertices(n);
    primitive.faceVertices(face, vertices.data());
    std::vector<Vec3f> P(n);
    Vec3f C;
    for (unsigned k = 0; k < n; ++k) {
        P[k] = cornerPoint(points, primitive, vertices[k]);
        C += P[k];
    }
    C = dividedBy(C, static_cast<float>(n));
    Vec3f N;
    for (unsigned k = 0; k < n; ++k) {
        const Vec3f& a = P[k];
        const Vec3f& b = P[(k + 1) % n];
        N.x += (a.y - b.y) * (a.z + b.z);
        N.y += (a.z - b.z) * (a.x + b.x);
        N.z += (a.y + b.y) * (a.x - b.x);
    }
    const float nl = std::sqrt(dot(N, N));
    if (nl != 0.0f)
        N = dividedBy(N, nl);
    const Vec3f d0 = P[0] - C;
    Vec3f U = d0 - N * dot(N, d0);
    const float ul = std::sqrt(dot(U, U));
    if (ul != 0.0f)
        U = dividedBy(U, ul);
    const Vec3f V = cross(N, U);
    for (unsigned k = 0; k < n; ++k) {
        const Vec3f d = P[k] - C;
        out[k] = Vec2f(dot(U, d), dot(V, d));
    }
}

void triangulateFace(const Primitive& primitive, unsigned face, const PointList* points, std::vector<uint32_t>& out)
{
    const unsigned n = primitive.faceVertexCount(face);
    out.clear();
    if (n < 3)
        return;
    if (n == 3) {
        out = {0, 1, 2};
        return;
    }
    // Quads always split along the diagonal from corner 0 to corner 2.
    if (n == 4) {
        out = {0, 1, 2, 0, 2, 3};
        return;
    }
    std::vector<Vec2f> q(n);
    projectFace(points, q.data(), primitive, face);
    const float area = signedArea(q.data(), n);
    std::vector<unsigned> prev(n), next(n);
    for (unsigned k = 0; k < n; ++k) {
        prev[k] = k == 0 ? n - 1 : k - 1;
        next[k] = k == n - 1 ? 0 : k + 1;
    }
    unsigned c = 0, failures = 0, m = n;
    while (m > 2) {
        if (failures >= m)
            break;
        const unsigned a = prev[c], b = next[c];
        bool ear = isConvexCorner(q[a], q[c], q[b], area);
        for (unsigned k = next[b]; ear && k != a; k = next[k])
            ear = !pointInTriangle(q[k], q[a], q[c], q[b]);
        if (ear) {
            out.insert(out.end(), {a, c, b});
            next[a] = b;
            prev[b] = a;
            --m;
            failures = 0;
        } else {
            ++failures;
        }
        c = b;
    }
}

uint64_t appendKeys(MeshTriangleAttribute<Vec3fMB>& motion, const MeshTriangleAttribute<Vec3f>& values,
                    uint64_t previousHash, float time)
{
    return appendKeysOf(motion, values, previousHash, time);
}

uint64_t appendKeys(MeshTriangleAttribute<Vec4fMB>& motion, const MeshTriangleAttribute<Vec4f>& values,
                    uint64_t previousHash, float time)
{
    return appendKeysOf(motion, values, previousHash, time);
}

void RayMesh::setFillThreads(int threads) { s_fillThreads.store(threads); }

RayMesh::RayMesh(const GeoInfo& geometry, bool dropFlat)
{
    const Norv::Image::PrimitiveList* primitives = geometry.primitive_list();
    if (primitives && geometry.point_list() && !geometry.point_list()->empty()) {
        // Runs of faces in order, with room for every triangle their faces can give.
        std::vector<FaceRun> runs;
        uint64_t triangles = 0;
        for (const auto& p : *primitives) {
            if (!p)
                continue;
            for (unsigned f = 0, faces = p->faceCount(); f < faces; ++f) {
                if (f % kFacesPerRun == 0)
                    runs.push_back(FaceRun{p.get(), f, std::min(faces, f + kFacesPerRun)});
                const unsigned n = p->faceVertexCount(f);
                runs.back().triangles += n >= 3 ? n - 2 : 0;
            }
        }
        for (const FaceRun& run : runs)
            triangles += run.triangles;
        int threads = s_fillThreads.load();
        if (threads <= 0)
            threads = static_cast<int>(std::thread::hardware_concurrency());
        threads = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), runs.size()));
        m_leftOut = fillByRuns(geometry, dropFlat, runs, triangles, threads, *this);
    }
    setBounds(hostBounds(geometry));
}

RayMesh::~RayMesh() = default;

RayMeshMotionBlur::RayMeshMotionBlur(const std::vector<ObjectSample>& samples)
{
    uint64_t hashes[4] = {0, 0, 0, 0};
    Quennel::Ray::BBox3f box;
    for (const ObjectSample& sample : samples) {
        if (!sample.geometry)
            continue;
        const RayMesh one(*sample.geometry, false);
        m_leftOut = std::max(m_leftOut, one.leftOut());
        hashes[0] = appendKeys(positions(), one.positions(), hashes[0], sample.time);
        hashes[1] = appendKeys(normals(), one.normals(), hashes[1], sample.time);
        hashes[2] = appendKeys(textureCoordinates(), one.textureCoordinates(), hashes[2], sample.time);
        hashes[3] = appendKeys(vertexColors(), one.vertexColors(), hashes[3], sample.time);
        const Quennel::Ray::BBox3f b = hostBounds(*sample.geometry);
        box.extend(b.min);
        box.extend(b.max);
    }
    if (!samples.empty())
        setBounds(box);
}

RayMeshMotionBlur::~RayMeshMotionBlur() = default;

} // namespace Ray
} // namespace Ambrel
