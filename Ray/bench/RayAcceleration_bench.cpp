// Ray queries and hierarchy builds of the ray library against Intel Embree 3 on the same
// triangles, single-threaded, in the same run: a displaced sphere of 1,000,000 triangles
// made here and the Wuson model of Debian's assimp test models. Rays: 1024 x 1024 pinhole
// primary rays at the mesh (coherent) and as many from random origins inside an enclosing
// sphere in random directions (incoherent), nearest and any hit. Counters: Mrays/s of the
// four-wide ("Bvh4SAH") and binary ("BvhSAH") hierarchies and of Embree, the time ratios
// against Embree, and the hit disagreements with those next to a triangle edge counted apart.
// The builds are single-threaded too, and the four-wide one also on every hardware thread
// against Embree on every hardware thread.

#include "../tests/RayTestSets.h"
#include "EmbreeYardstick.h"

#include <Ray/qnRayAcceleration.h>
#include <Ray/qnRayMBvh.h>

#include <assimp/cimport.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>
#include <embree3/rtcore.h>

#include <Base/qnAngles.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <vector>

using namespace Quennel::Ray;

namespace {

// The renderer's default triangle tolerance.
constexpr float kEpsilon = 3.464e-05f;

// A triangle soup stored flat (three corners per triangle), with the mesh's triangle test.
class Mesh : public IObjQuerry {
public:
    std::vector<Vec3f> corners;
    std::vector<BBox3f> bounds;
    // Indexed form for Embree.
    std::vector<float> vertices;
    std::vector<uint32_t> indices;

    void finish()
    {
        const size_t n = indices.size() / 3;
        corners.resize(3 * n);
        bounds.resize(n);
        for (size_t i = 0; i < n; ++i) {
            BBox3f b;
            for (int k = 0; k < 3; ++k) {
                const float* v = &vertices[3 * indices[3 * i + k]];
                corners[3 * i + k] = Vec3f(v[0], v[1], v[2]);
                b.extend(corners[3 * i + k]);
            }
            bounds[i] = b;
        }
        // Embree reads 16 bytes from the last vertex.
        vertices.push_back(0.0f);
    }
    uint32_t triangles() const { return static_cast<uint32_t>(bounds.size()); }
    BBox3f box() const
    {
        BBox3f b;
        for (const BBox3f& t : bounds)
            b.extend(t);
        return b;
    }

    uint32_t size() const override { return triangles(); }
    const BBox3f& objectBounds(uint32_t i) const override { return bounds[i]; }
    bool intersectObject(uint32_t i, const RaySegment& ray, float* t, Intersection* hit) const override
    {
        float u, v;
        if (!RayTest::hitTriangle(&corners[3 * i], ray, hit->epsilon, *t, u, v))
            return false;
        hit->primitive = i;
        hit->barycentric = Vec3f(1.0f - u - v, u, v);
        return true;
    }
};

std::unique_ptr<Mesh> displacedSphere()
{
    // 500 rings of 1000 quads: 1,000,000 triangles.
    const int rings = 500, segments = 1000;
    const float pi = Quennel::Base::kPiF;
    auto mesh = std::make_unique<Mesh>();
    for (int r = 0; r <= rings; ++r) {
        float theta = pi * r / rings;
        for (int s = 0; s < segments; ++s) {
            float phi = 2 * pi * s / segments;
            float radius =
                1.0f + 0.08f * std::sin(7 * theta) * std::cos(9 * phi) + 0.02f * std::sin(41 * phi + 3 * theta);
            mesh->vertices.insert(mesh->vertices.end(),
                                  {radius * std::sin(theta) * std::cos(phi), radius * std::sin(theta) * std::sin(phi),
                                   radius * std::cos(theta)});
        }
    }
    for (int r = 0; r < rings; ++r)
        for (int s = 0; s < segments; ++s) {
            uint32_t a = r * segments + s, b = r * segments + (s + 1) % segments;
            uint32_t c = a + segments, d = b + segments;
            mesh->indices.insert(mesh->indices.end(), {a, c, b, b, c, d});
        }
    mesh->finish();
    return mesh;
}

std::unique_ptr<Mesh> wuson()
{
    auto mesh = std::make_unique<Mesh>();
    if (!RayBench::loadWuson("RayAcceleration_bench", aiProcess_Triangulate | aiProcess_JoinIdenticalVertices,
                             mesh->vertices, mesh->indices))
        return nullptr;
    mesh->finish();
    return mesh;
}

constexpr int kSide = 1024;
constexpr size_t kRays = size_t(kSide) * kSide;

std::vector<RaySegment> coherentRays(const Mesh& mesh)
{
    BBox3f b = mesh.box();
    Vec3f centre = b.center();
    float radius = 0.0f;
    for (const Vec3f& p : mesh.corners)
        radius = std::max(radius, std::sqrt(dot(p - centre, p - centre)));
    // The bounding sphere just fills the view.
    Vec3f eye = centre + normalize(Vec3f(0.3f, 0.4f, 1.0f)) * (2.2f * radius);
    Vec3f forward = normalize(centre - eye), right = normalize(cross(forward, Vec3f(0, 1, 0)));
    Vec3f up = cross(right, forward);
    float half = std::tan(std::asin(1.0f / 2.2f));
    std::vector<RaySegment> rays(kRays);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            RaySegment& r = rays[size_t(y) * kSide + x];
            float sx = (2.0f * (x + 0.5f) / kSide - 1.0f) * half, sy = (1.0f - 2.0f * (y + 0.5f) / kSide) * half;
            r.origin = eye;
            r.direction = normalize(forward + right * sx + up * sy);
            r.tMin = 0.0f;
            r.tMax = std::numeric_limits<float>::max();
        }
    return rays;
}

std::vector<RaySegment> incoherentRays(const Mesh& mesh)
{
    BBox3f b = mesh.box();
    Vec3f centre = b.center(), extent = b.max - b.min;
    float radius = 0.5f * std::sqrt(dot(extent, extent));
    std::mt19937 rng(12345);
    std::normal_distribution<float> n;
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<RaySegment> rays(kRays);
    for (RaySegment& r : rays) {
        Vec3f p(n(rng), n(rng), n(rng));
        r.origin = centre + normalize(p) * (radius * std::cbrt(u(rng)));
        r.direction = normalize(Vec3f(n(rng), n(rng), n(rng)));
        r.tMin = 0.0f;
        r.tMax = std::numeric_limits<float>::max();
    }
    return rays;
}

struct EmbreeScene {
    RTCDevice device = nullptr;
    RTCScene scene = nullptr;

    EmbreeScene() { device = rtcNewDevice("threads=1"); }
    ~EmbreeScene()
    {
        release();
        rtcReleaseDevice(device);
    }
    void release()
    {
        if (scene)
            rtcReleaseScene(scene);
        scene = nullptr;
    }
    void build(const Mesh& mesh)
    {
        release();
        scene = RayBench::triangleScene(device, mesh.vertices, mesh.indices);
    }
};

struct Answer {
    bool hit;
    float t;
    float edge; // smallest barycentric weight of the hit
};

struct Fixture {
    std::unique_ptr<Mesh> mesh;
    ref_ptr<IAcceleration> bvh4, bvh2;
    EmbreeScene embree;
    std::vector<RaySegment> rays[2];
};

Fixture* fixture(int which)
{
    static std::unique_ptr<Fixture> fixtures[2];
    if (!fixtures[which]) {
        auto f = std::make_unique<Fixture>();
        f->mesh = which == 0 ? displacedSphere() : wuson();
        if (!f->mesh)
            return nullptr;
        f->bvh4 = createAcceleration("Bvh4SAH", f->mesh.get());
        f->bvh2 = createAcceleration("BvhSAH", f->mesh.get());
        f->embree.build(*f->mesh);
        f->rays[0] = coherentRays(*f->mesh);
        f->rays[1] = incoherentRays(*f->mesh);
        fixtures[which] = std::move(f);
    }
    return fixtures[which].get();
}

Answer ours(const IAcceleration& a, RaySegment r, bool any)
{
    Intersection hit;
    hit.epsilon = kEpsilon;
    r.kind = any ? kShadowRay : 0;
    float t = r.tMax;
    bool found = a.intersect(r, &t, &hit);
    const Vec3f& b = hit.barycentric;
    return {found, t, std::min({b.x, b.y, b.z})};
}

Answer theirs(RTCScene scene, const RaySegment& r, bool any)
{
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    RTCRayHit rh = RayBench::embreeRay(r);
    if (any) {
        rtcOccluded1(scene, &context, &rh.ray);
        return {rh.ray.tfar < 0.0f, 0.0f, 1.0f};
    }
    rtcIntersect1(scene, &context, &rh);
    bool found = rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
    return {found, rh.ray.tfar, std::min({rh.hit.u, rh.hit.v, 1.0f - rh.hit.u - rh.hit.v})};
}

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// state.range(0): 0 sphere, 1 Wuson; range(1): 0 coherent, 1 incoherent; range(2): 1 any hit.
void BM_RayQueries(benchmark::State& state)
{
    Fixture* f = fixture(static_cast<int>(state.range(0)));
    if (!f) {
        state.SkipWithError("model missing");
        return;
    }
    const std::vector<RaySegment>& rays = f->rays[state.range(1)];
    const bool any = state.range(2) != 0;
    double t4 = 0, t2 = 0, te = 0;
    size_t hits = 0;
    for (auto _ : state) {
        auto a = std::chrono::steady_clock::now();
        for (const RaySegment& r : rays)
            hits += ours(*f->bvh4, r, any).hit;
        auto b = std::chrono::steady_clock::now();
        for (const RaySegment& r : rays)
            hits += ours(*f->bvh2, r, any).hit;
        auto c = std::chrono::steady_clock::now();
        for (const RaySegment& r : rays)
            hits += theirs(f->embree.scene, r, any).hit;
        auto d = std::chrono::steady_clock::now();
        t4 += seconds(a, b);
        t2 += seconds(b, c);
        te += seconds(c, d);
    }
    benchmark::DoNotOptimize(hits);

    // Disagreements between the four-wide hierarchy and Embree; a hit whose smallest
    // barycentric weight is below 1e-3 lies on an edge two triangles share.
    size_t disagree = 0, offEdge = 0, hit4 = 0;
    for (const RaySegment& r : rays) {
        Answer o = ours(*f->bvh4, r, any), e = theirs(f->embree.scene, r, any);
        hit4 += o.hit;
        bool same = o.hit == e.hit && (any || !o.hit || std::fabs(o.t - e.t) <= 1e-4f * std::max(1.0f, e.t));
        if (same)
            continue;
        ++disagree;
        bool edge = (o.hit && o.edge < 1e-3f) || (e.hit && !any && e.edge < 1e-3f);
        if (any && !edge) {
            // Any-hit answers carry no hit point: ask the nearest query where it was.
            Answer on = ours(*f->bvh4, r, false), en = theirs(f->embree.scene, r, false);
            edge = (on.hit && on.edge < 1e-3f) || (en.hit && en.edge < 1e-3f);
        }
        offEdge += !edge;
    }

    const double n = static_cast<double>(rays.size()) * state.iterations();
    state.counters["bvh4sah_Mrays"] = n / t4 * 1e-6;
    state.counters["bvhsah_Mrays"] = n / t2 * 1e-6;
    state.counters["embree_Mrays"] = n / te * 1e-6;
    state.counters["time_ratio_bvh4sah_to_embree"] = t4 / te;
    state.counters["time_ratio_bvhsah_to_embree"] = t2 / te;
    state.counters["hit_fraction"] = static_cast<double>(hit4) / rays.size();
    state.counters["disagreements"] = static_cast<double>(disagree);
    state.counters["disagreements_off_edges"] = static_cast<double>(offEdge);
}

// The four-wide build takes several threads for large sets: it is timed on one thread against
// Embree on one, and on every hardware thread against Embree on every hardware thread.
void BM_Build(benchmark::State& state)
{
    Fixture* f = fixture(static_cast<int>(state.range(0)));
    if (!f) {
        state.SkipWithError("model missing");
        return;
    }
    EmbreeScene threaded;
    rtcReleaseDevice(threaded.device);
    threaded.device = rtcNewDevice(nullptr);
    double t4 = 0, t2 = 0, te = 0, t4m = 0, tem = 0;
    for (auto _ : state) {
        MBvh_t<Simd4f>::setBuildThreads(1);
        auto a = std::chrono::steady_clock::now();
        ref_ptr<IAcceleration> b4 = createAcceleration("Bvh4SAH", f->mesh.get());
        auto b = std::chrono::steady_clock::now();
        ref_ptr<IAcceleration> b2 = createAcceleration("BvhSAH", f->mesh.get());
        auto c = std::chrono::steady_clock::now();
        f->embree.build(*f->mesh);
        auto d = std::chrono::steady_clock::now();
        MBvh_t<Simd4f>::setBuildThreads(0);
        b4.reset();
        auto e = std::chrono::steady_clock::now();
        b4 = createAcceleration("Bvh4SAH", f->mesh.get());
        auto g = std::chrono::steady_clock::now();
        threaded.build(*f->mesh);
        auto h = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(b4.get());
        benchmark::DoNotOptimize(b2.get());
        t4 += seconds(a, b);
        t2 += seconds(b, c);
        te += seconds(c, d);
        t4m += seconds(e, g);
        tem += seconds(g, h);
    }
    const double it = static_cast<double>(state.iterations());
    state.counters["triangles"] = f->mesh->triangles();
    state.counters["bvh4sah_ms"] = 1e3 * t4 / it;
    state.counters["bvhsah_ms"] = 1e3 * t2 / it;
    state.counters["embree_ms"] = 1e3 * te / it;
    state.counters["time_ratio_bvh4sah_to_embree"] = t4 / te;
    state.counters["time_ratio_bvhsah_to_embree"] = t2 / te;
    state.counters["bvh4sah_threads_ms"] = 1e3 * t4m / it;
    state.counters["embree_threads_ms"] = 1e3 * tem / it;
    state.counters["time_ratio_bvh4sah_threads_to_embree_threads"] = t4m / tem;
}

} // namespace

BENCHMARK(BM_Build)->ArgName("model")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RayQueries)
    ->ArgNames({"model", "incoherent", "anyhit"})
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

BENCHMARK_MAIN();
