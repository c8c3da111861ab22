// 1,000,000 incoherent rays through a scene of 64 rotated, scaled instances of the Wuson
// model (Debian's assimp test models), single-threaded, in the same run: the ray library's
// Scene (intersect, then the mesh's interpolate) against Embree 3 instance geometry
// (rtcIntersect1, then rtcInterpolate1 of the normal). Counters: Mrays/s and hits; the
// ratio line compares the real times.

#include "EmbreeYardstick.h"

#include <TestSupport/RatioReport.h>

#include <Ray/qnRayMesh.h>
#include <Ray/qnRayScene.h>

#include <assimp/cimport.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>
#include <embree3/rtcore.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

using namespace Quennel::Ray;

namespace {

// Builds the same instanced scene in the ray library and in Embree, and times the same rays
// through both. On its first successful call fixture() loads the model, places the instances,
// draws the rays and fills both structures; the benchmarks call it before their timed loops and
// then only read the shared result. Each benchmark finds the nearest hit of a ray, interpolates a
// normal there and adds its x component to a checksum. If the model can't be loaded, both are
// skipped with an error.
constexpr size_t kRays = 1000000;
constexpr int kGrid = 4; // 4 x 4 x 4 instances

struct Model {
    std::vector<float> vertices; // indexed form for Embree, padded by one float
    std::vector<float> normals;
    std::vector<uint32_t> indices;
};

// Returns null when the shared loader fails. On success both float arrays hold 3n + 1 values, so a
// vertex count must leave out the padding.
std::unique_ptr<Model> loadWuson()
{
    auto m = std::make_unique<Model>();
    if (!RayBench::loadWuson("RayScene_bench",
                             aiProcess_Triangulate | aiProcess_JoinIdenticalVertices | aiProcess_GenSmoothNormals,
                             m->vertices, m->indices, &m->normals))
        return nullptr;
    // Embree reads 16 bytes from the last element.
    m->vertices.push_back(0.0f);
    m->normals.push_back(0.0f);
    return m;
}

// An unmoving instance without a material: the time passed to transform is ignored. The
// world-space box is computed once, in the constructor, so the shape's bounds have to be final
// before an instance is made.
class PlacedInstance : public RenderSettingsProvider {
public:
    PlacedInstance(IShape* s, const Matrix44f& m) : m_shape(s), m_matrix(m)
    {
        m_bounds = transformBounds(s->bounds(), m);
    }
    IShape* shape() const override { return m_shape.get(); }
    IMaterial* material() const override { return nullptr; }
    Matrix44f transform(float) const override { return m_matrix; }
    const BBox3f& bounds() const override { return m_bounds; }

private:
    ref_ptr<IShape> m_shape;
    Matrix44f m_matrix;
    BBox3f m_bounds;
};

struct Fixture {
    std::unique_ptr<Model> model;
    ref_ptr<Scene> scene;
    std::vector<Matrix44f> placements;
    std::vector<RaySegment> rays;
    RTCDevice device = nullptr;
    RTCScene meshScene = nullptr, top = nullptr;
    // Borrowed: meshScene holds the reference, so this handle is valid only until that scene is
    // released.
    RTCGeometry meshGeometry = nullptr;

    // Runs before the members are destroyed, so the Embree scenes go while the arrays they share
    // with the model still exist.
    ~Fixture()
    {
        if (top)
            rtcReleaseScene(top);
        if (meshScene)
            rtcReleaseScene(meshScene);
        if (device)
            rtcReleaseDevice(device);
    }
};

// Returns null if the model can't be loaded; nothing is stored then, so the next call tries again.
Fixture* fixture()
{
    static std::unique_ptr<Fixture> f;
    if (f)
        return f.get();
    auto fx = std::make_unique<Fixture>();
    fx->model = loadWuson();
    if (!fx->model)
        return nullptr;
    const Model& m = *fx->model;

    // The ray library's mesh, stored flat.
    auto* mesh = new MeshTriangle;
    // Holds the mesh from the start until the instances have taken their own references.
    ref_ptr<IShape> keep(mesh);
    BBox3f objectBox;
    auto corner = [&](const std::vector<float>& a, uint32_t i) { return Vec3f(a[3 * i], a[3 * i + 1], a[3 * i + 2]); };
    // Corners are written out per triangle, so a vertex shared by several triangles is repeated.
    // The test on t + 2 leaves out an incomplete last triple.
    for (size_t t = 0; t + 2 < m.indices.size(); t += 3) {
        const uint32_t a = m.indices[t], b = m.indices[t + 1], c = m.indices[t + 2];
        mesh->positions().addTriangle(corner(m.vertices, a), corner(m.vertices, b), corner(m.vertices, c));
        mesh->normals().addTriangle(corner(m.normals, a), corner(m.normals, b), corner(m.normals, c));
        for (uint32_t k : {a, b, c})
            objectBox.extend(corner(m.vertices, k));
    }
    mesh->setBounds(objectBox);
    mesh->build();

    // 64 placements: grid cells of twice the model's size, random rotation and scale.
    const Vec3f extent = objectBox.max - objectBox.min;
    const float cellSize = 2.0f * std::max(extent.x, std::max(extent.y, extent.z));
    // One generator with a fixed seed feeds the placements and then the rays, so an extra draw in
    // the placement loop changes every ray as well.
    std::mt19937 g(11);
    std::uniform_real_distribution<float> angle(0.0f, 6.2831853f), scale(0.5f, 1.5f);
    fx->scene = new Scene;
    for (int i = 0; i < kGrid; ++i)
        for (int j = 0; j < kGrid; ++j)
            for (int k = 0; k < kGrid; ++k) {
                const Vec3f at(cellSize * i, cellSize * j, cellSize * k);
                const float s = scale(g);
                // Applied from right to left: the model's centre moves to the origin, so that
                // scaling and rotation turn about it, and only then goes to its grid cell.
                const Matrix44f M = Matrix44f::translation(at) *
                                    Matrix44f::rotation(Vec3f(angle(g), angle(g), angle(g))) *
                                    Matrix44f::scaling(Vec3f(s, s, s)) * Matrix44f::translation(-objectBox.center());
                fx->placements.push_back(M);
                fx->scene->addObject(ref_ptr<IInstance>(new PlacedInstance(mesh, M)));
            }
    fx->scene->buildAcceleration();

    // Incoherent rays: random origins in the grid's box, random directions.
    const float span = cellSize * kGrid;
    // Instances are centred on the cell positions, so the box starts half a cell before the first:
    // with a cell size of 10 the centres run from 0 to 30 and the origins from -5 to 35.
    std::uniform_real_distribution<float> pos(-0.5f * cellSize, span - 0.5f * cellSize), dir(-1.0f, 1.0f);
    fx->rays.resize(kRays);
    for (RaySegment& r : fx->rays) {
        r.origin = Vec3f(pos(g), pos(g), pos(g));
        Vec3f d;
        // Draws from the cube until a point falls inside the unit ball, which makes the normalised
        // directions uniform over the sphere. Points closer than 0.01 to the centre are redrawn,
        // since normalising them would be inaccurate.
        do
            d = Vec3f(dir(g), dir(g), dir(g));
        while (dot(d, d) > 1.0f || dot(d, d) < 1e-4f);
        r.direction = normalize(d);
        r.tMin = 1e-4f;
        r.tMax = 1e30f;
    }

    // Embree: one triangle mesh with the normals as a vertex attribute, 64 instances.
    fx->device = rtcNewDevice("threads=1");
    fx->meshScene = rtcNewScene(fx->device);
    RTCGeometry geom = rtcNewGeometry(fx->device, RTC_GEOMETRY_TYPE_TRIANGLE);
    // Takes off the padding float: 301 values are 100 vertices.
    const size_t vertexCount = (m.vertices.size() - 1) / 3;
    // Embree reads these arrays in place, so the model's vectors must not be resized while the
    // scenes exist. Moving the fixture pointer at the end leaves them where they are.
    rtcSetSharedGeometryBuffer(geom, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, m.vertices.data(), 0,
                               3 * sizeof(float), vertexCount);
    rtcSetSharedGeometryBuffer(geom, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, m.indices.data(), 0,
                               3 * sizeof(uint32_t), m.indices.size() / 3);
    // Has to come before the normals are bound, as slot 0 doesn't exist until the count is set.
    rtcSetGeometryVertexAttributeCount(geom, 1);
    rtcSetSharedGeometryBuffer(geom, RTC_BUFFER_TYPE_VERTEX_ATTRIBUTE, 0, RTC_FORMAT_FLOAT3, m.normals.data(), 0,
                               3 * sizeof(float), vertexCount);
    rtcCommitGeometry(geom);
    rtcAttachGeometry(fx->meshScene, geom);
    fx->meshGeometry = geom;
    // Drops only the creation reference; the attached scene keeps the geometry alive.
    rtcReleaseGeometry(geom);
    rtcCommitScene(fx->meshScene);
    fx->top = rtcNewScene(fx->device);
    for (const Matrix44f& M : fx->placements) {
        RTCGeometry inst = rtcNewGeometry(fx->device, RTC_GEOMETRY_TYPE_INSTANCE);
        rtcSetGeometryInstancedScene(inst, fx->meshScene);
        float rows[12];
        // Copies the top three rows, with the translation in column 3 landing in rows[3], rows[7]
        // and rows[11]. The fourth row is constant for an affine matrix.
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c)
                rows[4 * r + c] = M.m[r][c];
        rtcSetGeometryTransform(inst, 0, RTC_FORMAT_FLOAT3X4_ROW_MAJOR, rows);
        rtcCommitGeometry(inst);
        rtcAttachGeometry(fx->top, inst);
        rtcReleaseGeometry(inst);
    }
    rtcCommitScene(fx->top);
    f = std::move(fx);
    return f.get();
}

// The direction is deliberately not normalised, so distances along the ray mean the same in both
// spaces and tMin and tMax carry over. For an instance scaled by 0.5 the object-space direction
// has length 2.
RaySegment toObject(const Matrix44f& W, const RaySegment& r)
{
    RaySegment o = r;
    o.origin = W.transformPoint(r.origin);
    o.direction = W.transformVector(r.direction);
    return o;
}

void BM_SceneIntersectInterpolate(benchmark::State& state)
{
    Fixture* f = fixture();
    if (!f) {
        state.SkipWithError("Wuson model missing");
        return;
    }
    size_t hits = 0;
    float checksum = 0.0f;
    for (auto _ : state) {
        // Restarted on every pass, so the counter gives the hits of one pass however many
        // iterations run.
        hits = 0;
        for (const RaySegment& r : f->rays) {
            Intersection hit;
            float t = r.tMax;
            if (!f->scene->intersect(r, &t, &hit))
                continue;
            ++hits;
            // Differential rays of a slightly wider direction, as a camera gives them.
            RaySegment dx = r, dy = r;
            dx.direction.x += 1e-3f;
            dy.direction.y += 1e-3f;
            const Matrix44f& W = hit.worldToObject;
            // Interpolation happens in the object space of the instance that was hit, so all three
            // rays go through the same matrix.
            hit.instance->shape()->interpolate(toObject(W, r), toObject(W, dx), toObject(W, dy), hit);
            checksum += hit.normal.x;
        }
        benchmark::DoNotOptimize(checksum);
    }
    state.counters["Mrays/s"] =
        benchmark::Counter(double(kRays) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
    state.counters["hits"] = double(hits);
}

void BM_EmbreeInstancesInterpolate(benchmark::State& state)
{
    Fixture* f = fixture();
    if (!f) {
        state.SkipWithError("Wuson model missing");
        return;
    }
    size_t hits = 0;
    float checksum = 0.0f;
    for (auto _ : state) {
        hits = 0;
        for (const RaySegment& r : f->rays) {
            RTCIntersectContext context;
            rtcInitIntersectContext(&context);
            RTCRayHit rh = RayBench::embreeRay(r);
            rtcIntersect1(f->top, &context, &rh);
            // A miss leaves geomID as it was before the call, so the ray must arrive with the
            // invalid id already set.
            if (rh.hit.geomID == RTC_INVALID_GEOMETRY_ID)
                continue;
            ++hits;
            float n[3];
            // Asks the mesh geometry, not the instance, because primID, u and v refer to the
            // mesh's triangle. The normal therefore stays in object space and isn't normalised.
            rtcInterpolate1(f->meshGeometry, rh.hit.primID, rh.hit.u, rh.hit.v, RTC_BUFFER_TYPE_VERTEX_ATTRIBUTE, 0, n,
                            nullptr, nullptr, 3);
            checksum += n[0];
        }
        benchmark::DoNotOptimize(checksum);
    }
    // Each iteration adds 1, so a pass of 250 ms reports 4 Mrays/s.
    state.counters["Mrays/s"] =
        benchmark::Counter(double(kRays) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
    state.counters["hits"] = double(hits);
}

BENCHMARK(BM_SceneIntersectInterpolate)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EmbreeInstancesInterpolate)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // The names must match the registered ones, including the "/real_time" that UseRealTime
    // appends.
    return benchratio::runWithRatios(
        argc, argv, {{"BM_SceneIntersectInterpolate/real_time", "BM_EmbreeInstancesInterpolate/real_time"}});
}
