#include <Ray/qnRayHash.h>
#include <Ray/qnRayMesh.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <type_traits>
#include <vector>

namespace Quennel {
namespace Ray {

uint32_t primitiveHash(const IInstance* instance, uint32_t index)
{
    const uint64_t address = reinterpret_cast<uintptr_t>(instance);
    const uint32_t words[3] = {static_cast<uint32_t>(address), static_cast<uint32_t>(address >> 32), index};
    return hashword(words, 3, 13);
}

namespace {

template <typename T, typename V> void corners(const MeshTriangleAttribute<T>& store, uint32_t i, float, V c[3])
{
    const T *a, *b, *d;
    store.triangleValues(i, a, b, d);
    c[0] = *a;
    c[1] = *b;
    c[2] = *d;
}

template <typename V> void corners(const MeshTriangleAttribute<MotionValue<V>>& store, uint32_t i, float t, V c[3])
{
    store.triangleValuesAt(i, t, c[0], c[1], c[2]);
}

struct Vec3d {
    double x, y, z;
    Vec3d(double x, double y, double z) : x(x), y(y), z(z) {}
    explicit Vec3d(const Vec3f& v) : x(v.x), y(v.y), z(v.z) {}
    Vec3d operator-(const Vec3d& b) const { return {x - b.x, y - b.y, z - b.z}; }
    double dot(const Vec3d& b) const { return x * b.x + y * b.y + z * b.z; }
    Vec3d cross(const Vec3d& b) const { return {y * b.z - z * b.y, z * b.x - x * b.z, x * b.y - y * b.x}; }
};

void extendByTriangle(BBox3f& box, const MeshTriangleAttribute<Vec3f>& positions, uint32_t i)
{
    Vec3f p[3];
    corners(positions, i, 0.0f, p);
    for (const Vec3f& c : p)
        box.extend(c);
}

// Every key of every corner: the box covers the triangle over the whole shutter.
void extendByTriangle(BBox3f& box, const MeshTriangleAttribute<Vec3fMB>& positions, uint32_t i)
{
    const Vec3fMB* s[3];
    positions.triangleValues(i, s[0], s[1], s[2]);
    for (const Vec3fMB* series : s)
        for (unsigned k = 0; k < series->keyCount(); ++k)
            box.extend(series->key(k).value);
}

// The transpose of W applied to v: the normal transform.
Vec3f normalTransform(const Matrix44f& W, const Vec3f& v)
{
    return {W.m[0][0] * v.x + W.m[1][0] * v.y + W.m[2][0] * v.z, W.m[0][1] * v.x + W.m[1][1] * v.y + W.m[2][1] * v.z,
            W.m[0][2] * v.x + W.m[1][2] * v.y + W.m[2][2] * v.z};
}

Vec4f weighted(const Vec4f c[3], const Vec3f& b) { return c[0] * b.x + c[1] * b.y + c[2] * b.z; }
Vec3f weighted(const Vec3f c[3], const Vec3f& b) { return c[0] * b.x + c[1] * b.y + c[2] * b.z; }

// Where a differential ray meets the plane through point with normal f.
Vec3f onPlane(const RaySegment& r, const Vec3f& point, const Vec3f& f)
{
    const float tau = dot(point - r.origin, f) / dot(f, r.direction);
    return r.origin + r.direction * tau;
}

// The triangle test, in doubles. Each edge's side is the signed volume of the ray with that
// edge's two corners: a neighbour that shares the edge computes the same products with the
// corners swapped and gets exactly the negated value, so a ray on the edge is inside one of
// them at least (watertight). The tolerance is the same on all three weights: each may go down
// to -eps. (A strip measured in lengths would reach far past a sliver's sharp corner.)
// u and v are the weights of corners 1 and 2; t is the distance in [tMin, tMax).
bool hitTriangle(const Vec3f p[3], const RaySegment& ray, float eps, double& u, double& v, float& t)
{
    const Vec3d o(ray.origin), d(ray.direction);
    const Vec3d a0 = Vec3d(p[0]) - o, a1 = Vec3d(p[1]) - o, a2 = Vec3d(p[2]) - o;
    // Opposite corner 0, 1 and 2: the edges p1 p2, p2 p0, p0 p1.
    const double w0 = d.dot(a1.cross(a2)), w1 = d.dot(a2.cross(a0)), w2 = d.dot(a0.cross(a1));
    const double det = w0 + w1 + w2;
    if (det == 0.0)
        return false;
    const double inv = 1.0 / det;
    u = w1 * inv;
    v = w2 * inv;
    if (u < -eps || v < -eps || w0 * inv < -eps)
        return false;
    const Vec3d f = (a1 - a0).cross(a2 - a0);
    t = static_cast<float>(a0.dot(f) / d.dot(f));
    return t >= ray.tMin && t < ray.tMax;
}

float clamp01(float x) { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x); }

// What a hit needs of its triangle alone, in object space: the corners, the face normal and the
// barycentric gradients (once asked for).
struct TriangleFacts {
    uint64_t stamp = 0;
    uint32_t primitive = 0;
    uint32_t timeBits = 0;
    bool gradients = false;
    Vec3f p[3], f, gamma[3];
};

// The last triangle each thread interpolated: the samples of a pixel mostly hit the same one,
// and the same corners give the same facts to the bit.
thread_local TriangleFacts t_lastTriangle;
std::atomic<uint64_t> s_meshStamps{0};

std::atomic<int> s_boxThreads{0};
// Triangles a thread of the box pass takes at least: fewer would not repay starting it.
constexpr uint32_t kBoxesPerThread = 65536;

} // namespace

void setTriangleBoxThreads(int threads) { s_boxThreads.store(threads); }

template <typename A3, typename A4> uint64_t MeshTriangleTemplate<A3, A4>::stamp() const
{
    if (!m_acceleration)
        return 0;
    uint64_t s = m_stamp.load(std::memory_order_acquire);
    if (s == 0) {
        const uint64_t fresh = s_meshStamps.fetch_add(1, std::memory_order_relaxed) + 1;
        s = m_stamp.compare_exchange_strong(s, fresh, std::memory_order_acq_rel) ? fresh : s;
    }
    return s;
}

template <typename A3, typename A4> MeshTriangleTemplate<A3, A4>::~MeshTriangleTemplate()
{
    m_acceleration.reset();
    m_triangleBounds = LibraryArray<BBox3f>();
}

template <typename A3, typename A4> void MeshTriangleTemplate<A3, A4>::build()
{
    // The stores may have been filled through a reference taken before the last build.
    m_stamp.store(0, std::memory_order_relaxed);
    const uint32_t T = size();
    // One pass: each box is made whole before it is stored.
    m_triangleBounds.clear();
    m_triangleBounds.reserve(T);
    adviseHugePages(m_triangleBounds.data(), uint64_t(T) * sizeof(BBox3f));
    int threads = s_boxThreads.load();
    if (threads <= 0)
        threads = static_cast<int>(std::thread::hardware_concurrency());
    threads = static_cast<int>(std::min<uint32_t>(static_cast<uint32_t>(std::max(threads, 1)), T / kBoxesPerThread));
    if (threads <= 1) {
        for (uint32_t i = 0; i < T; ++i) {
            BBox3f box;
            extendByTriangle(box, m_positions, i);
            m_triangleBounds.push_back(box);
        }
    } else {
        // Each thread a contiguous share; the boxes are those of the one-thread pass.
        m_triangleBounds.resize(T);
        auto share = [this, T, threads](int k) {
            const uint32_t end = static_cast<uint32_t>(uint64_t(T) * (k + 1) / threads);
            for (uint32_t i = static_cast<uint32_t>(uint64_t(T) * k / threads); i < end; ++i)
                extendByTriangle(m_triangleBounds[i], m_positions, i);
        };
        std::vector<std::thread> helpers;
        int k = 1;
        try {
            for (; k < threads; ++k)
                helpers.emplace_back(share, k);
        } catch (...) {
            // Fewer helpers: the building thread takes the shares left.
        }
        share(0);
        for (; k < threads; ++k)
            share(k);
        for (std::thread& t : helpers)
            t.join();
    }
    m_acceleration = createAcceleration("Bvh4SAH", this);
}

template <typename A3, typename A4>
bool MeshTriangleTemplate<A3, A4>::intersect(const RaySegment& ray, float* hitDistance, Intersection* hit) const
{
    if (!m_acceleration)
        return false;
    return m_acceleration->intersect(ray, hitDistance, hit);
}

template <typename A3, typename A4>
bool MeshTriangleTemplate<A3, A4>::intersectObject(uint32_t i, const RaySegment& ray, float* hitDistance,
                                                   Intersection* hit) const
{
    // The hash is only needed for the ignore list and for a hit; most tests miss.
    const IgnoreList* ignore = hit->ignoreList;
    uint32_t h = 0;
    if (ignore) {
        h = primitiveHash(hit->instance, i);
        const uint32_t* end = ignore->hashes + ignore->count;
        const uint32_t* found = std::lower_bound(ignore->hashes, end, h);
        if (found != end && *found == h)
            return false;
    }
    Vec3f p[3];
    corners(m_positions, i, hit->time, p);
    double u, v;
    float t;
    if (!hitTriangle(p, ray, hit->epsilon, u, v, t))
        return false;
    const float U = clamp01(static_cast<float>(u)), V = clamp01(static_cast<float>(v));
    hit->primitive = i;
    hit->primitiveHash = ignore ? h : primitiveHash(hit->instance, i);
    hit->barycentric = Vec3f(1.0f - U - V, U, V);
    *hitDistance = t;
    return true;
}

template <typename A3, typename A4>
void MeshTriangleTemplate<A3, A4>::interpolate(const RaySegment&, const RaySegment& rayDx, const RaySegment& rayDy,
                                               Intersection& hit) const
{
    const uint32_t i = hit.primitive;
    const float time = hit.time;
    const Vec3f& b = hit.barycentric;
    const Matrix44f& M = hit.objectToWorld;
    const Matrix44f& W = hit.worldToObject;

    hit.flags = 0;
    const uint64_t mine = stamp();
    uint32_t timeBits = 0;
    if (!std::is_same<A3, MeshTriangleAttribute<Vec3f>>::value)
        std::memcpy(&timeBits, &time, sizeof timeBits);
    TriangleFacts scratch;
    TriangleFacts& facts = mine ? t_lastTriangle : scratch;
    if (!mine || facts.stamp != mine || facts.primitive != i || facts.timeBits != timeBits) {
        corners(m_positions, i, time, facts.p);
        facts.f = cross(facts.p[1] - facts.p[0], facts.p[2] - facts.p[0]);
        facts.gradients = false;
        facts.stamp = mine;
        facts.primitive = i;
        facts.timeBits = timeBits;
    }
    const Vec3f* p = facts.p;
    const Vec3f& f = facts.f;
    const Vec3f P = weighted(p, b);
    hit.objectPosition = P;
    hit.geometricNormal = normalize(normalTransform(W, f));

    const bool hasNormals = !m_normals.empty();
    Vec3f nv[3], N;
    if (hasNormals) {
        corners(m_normals, i, time, nv);
        N = normalTransform(W, weighted(nv, b));
        hit.normal = normalize(N);
    } else {
        hit.normal = hit.geometricNormal;
    }

    const bool hasUv = !m_textureCoordinates.empty();
    Vec4f uv[3];
    if (hasUv) {
        corners(m_textureCoordinates, i, time, uv);
        hit.textureCoordinates = weighted(uv, b);
        hit.flags |= Intersection::hasTextureCoordinates;
    } else {
        const uint32_t nanBits = 0x7fc00000u;
        float nan;
        std::memcpy(&nan, &nanBits, sizeof nan);
        hit.textureCoordinates = Vec4f(nan, nan, nan, nan);
    }

    if (!m_vertexColors.empty()) {
        Vec4f col[3];
        corners(m_vertexColors, i, time, col);
        hit.vertexColor = weighted(col, b);
    } else {
        hit.vertexColor = Vec4f(0.18f, 0.18f, 0.18f, 1.0f);
    }

    const Vec3f X = onPlane(rayDx, P, f), Y = onPlane(rayDy, P, f);
    hit.objectPositionDx = X - P;
    hit.positionDx = M.transformPoint(X) - hit.position;
    hit.objectPositionDy = Y - P;
    hit.positionDy = M.transformPoint(Y) - hit.position;

    const bool normalChanges = hasNormals && m_normalDifferentials;
    if (!hasUv && !normalChanges)
        return;

    // Barycentric gradients in the plane of the triangle.
    if (!facts.gradients) {
        const Vec3f g0 = cross(f, normalize(p[2] - p[1]));
        const Vec3f g1 = cross(f, normalize(p[0] - p[2]));
        const Vec3f g2 = cross(f, normalize(p[1] - p[0]));
        facts.gamma[0] = g0 * (1.0f / dot(p[0] - p[1], g0));
        facts.gamma[1] = g1 * (1.0f / dot(p[1] - p[2], g1));
        facts.gamma[2] = g2 * (1.0f / dot(p[2] - p[0], g2));
        facts.gradients = true;
    }
    const Vec3f* gamma = facts.gamma;

    if (hasUv) {
        const Vec4f& tc = hit.textureCoordinates;
        const float s = tc.x / tc.w, t = tc.y / tc.w;
        auto projectedChange = [&](const Vec3f& Z) {
            const float beta[3] = {dot(Z - p[2], gamma[0]), dot(Z - p[0], gamma[1]), dot(Z - p[1], gamma[2])};
            float s1 = 0.0f, t1 = 0.0f, q1 = 0.0f;
            for (int k = 0; k < 3; ++k) {
                s1 += beta[k] * uv[k].x;
                t1 += beta[k] * uv[k].y;
                q1 += beta[k] * uv[k].w;
            }
            return Vec4f(s1 / q1 - s, t1 / q1 - t, 0.0f, 0.0f);
        };
        hit.textureCoordinatesDx = projectedChange(X);
        hit.textureCoordinatesDy = projectedChange(Y);
    }

    if (normalChanges) {
        const Vec3f w[3] = {normalize(normalTransform(W, nv[0])), normalize(normalTransform(W, nv[1])),
                            normalize(normalTransform(W, nv[2]))};
        const float NN = dot(N, N);
        const float r = rsqrtRefined(NN);
        const float r3 = r * r * r;
        auto normalChange = [&](const Vec3f& Z) {
            const Vec3f dz = Z - P;
            const Vec3f D = w[0] * dot(gamma[0], dz) + w[1] * dot(gamma[1], dz) + w[2] * dot(gamma[2], dz);
            return (D * NN - N * dot(N, D)) * r3;
        };
        hit.normalDx = normalChange(X);
        hit.normalDy = normalChange(Y);
    }
}

template <typename A3, typename A4>
Vec3f MeshTriangleTemplate<A3, A4>::objectPosition(const Intersection& hit, float time) const
{
    if constexpr (std::is_same<A3, MeshTriangleAttribute<Vec3f>>::value) {
        (void)time;
        return hit.objectPosition;
    } else {
        Vec3f p[3];
        corners(m_positions, hit.primitive, time, p);
        return weighted(p, hit.barycentric);
    }
}

template <typename A3, typename A4> void MeshTriangleTemplate<A3, A4>::write(std::ostream& out) const
{
    out.write(reinterpret_cast<const char*>(&m_bounds.min), sizeof(Vec3f));
    out.write(reinterpret_cast<const char*>(&m_bounds.max), sizeof(Vec3f));
    m_positions.write(out);
    m_normals.write(out);
    m_textureCoordinates.write(out);
    m_vertexColors.write(out);
}

template <typename A3, typename A4> void MeshTriangleTemplate<A3, A4>::read(std::istream& in)
{
    // The old hierarchy and boxes describe other triangles.
    m_acceleration.reset();
    m_stamp.store(0, std::memory_order_relaxed);
    m_triangleBounds.clear();
    BBox3f box;
    bool ok = attribute_detail::readBytes(in, &box.min, sizeof(Vec3f)) &&
              attribute_detail::readBytes(in, &box.max, sizeof(Vec3f));
    ok = ok && m_positions.readFrom(in) && m_normals.readFrom(in) && m_textureCoordinates.readFrom(in) &&
         m_vertexColors.readFrom(in);
    // Every store present must describe the same triangles.
    const uint32_t T = m_positions.triangleCount();
    ok = ok && (m_normals.empty() || m_normals.triangleCount() == T) &&
         (m_textureCoordinates.empty() || m_textureCoordinates.triangleCount() == T) &&
         (m_vertexColors.empty() || m_vertexColors.triangleCount() == T);
    if (!ok) {
        m_positions.clear();
        m_normals.clear();
        m_textureCoordinates.clear();
        m_vertexColors.clear();
        box = BBox3f();
    }
    m_bounds = box;
}

template class MeshTriangleTemplate<MeshTriangleAttribute<Vec3f>, MeshTriangleAttribute<Vec4f>>;
template class MeshTriangleTemplate<MeshTriangleAttribute<Vec3fMB>, MeshTriangleAttribute<Vec4fMB>>;

} // namespace Ray
} // namespace Quennel
