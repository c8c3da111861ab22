// The demo scene (demo/ray/scene.json) as a 2048 x 1024 lat-long panorama with 16 stochastic
// samples, on every hardware thread, in the same run:
//  - the whole render (scene build and rows) against a yardstick that traces the same camera
//    rays through Embree 3 (rtcIntersect1) over the same world-space triangles, with one shadow
//    ray per light (rtcOccluded1) and Lambert shading in a plain loop;
//  - the scene build (meshes, their hierarchies, instances and the top hierarchy) against
//    Embree's scene commit of those triangles;
//  - the trace steps alone on the same rays: camera rays (nearest hit) and shadow rays towards
//    every light (any hit), the scene's query against rtcIntersect1 and rtcOccluded1.
#include "../tests/RayGraph.h"

#include <Ray/bench/EmbreeYardstick.h>

#include <RayRender/RayLight.h>

#include <TestSupport/RatioReport.h>

#include <Norv/Image/Row.h>
#include <Ray/qnRayMesh.h>
#include <Ray/qnRayScene.h>

#include <benchmark/benchmark.h>
#include <embree3/rtcore.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

namespace QR = Quennel::Ray;
using Ambrel::Ray::RayRender;

constexpr int kWidth = 2048, kHeight = 1024, kSamples = 16;

std::unique_ptr<Ambrel::Graph> demoGraph()
{
    RayGraph::registerRayRender();
    Ambrel::Script script = Ambrel::loadScript(TESSIM_RAY_DEMO_SCENE);
    for (Ambrel::ScriptNode& n : script.nodes) {
        if (n.name == "Background")
            n.knobs.push_back({"format", "{2048 1024 1}"});
        if (n.name == "Render")
            n.knobs.push_back({"stochastic_samples", std::to_string(kSamples)});
    }
    script.nodes.erase(std::remove_if(script.nodes.begin(), script.nodes.end(),
                                      [](const Ambrel::ScriptNode& n) { return n.className == "Write"; }),
                       script.nodes.end());
    return Ambrel::Graph::fromScript(script);
}

// Rows spread over every hardware thread, as the host's render threads take them.
template <typename RowFn> void eachRow(RowFn row)
{
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned t = 0; t < n; ++t)
        threads.emplace_back([&] {
            for (int y = next++; y < kHeight; y = next++)
                row(y);
        });
    for (std::thread& t : threads)
        t.join();
}

RayRender* prepared(const Ambrel::Graph& graph)
{
    RayRender* op = RayGraph::rayOp(graph);
    op->validate(true);
    op->request(0, 0, kWidth, kHeight, Norv::Image::Mask_RGBA, 1);
    op->prepareRender();
    return op;
}

void renderRows(RayRender* op)
{
    eachRow([op](int y) {
        Norv::Image::Row row(0, kWidth);
        op->get(y, 0, kWidth, Norv::Image::Mask_RGBA, row);
        benchmark::DoNotOptimize(row[Norv::Image::Chan_Red][kWidth / 2]);
    });
    op->finishRender();
}

// The scene's triangles in world space at time 0, as Embree's flat arrays.
struct Triangles {
    std::vector<float> vertices; // three floats a corner, padded by one float at the end
    std::vector<uint32_t> indices;
};

Triangles worldTriangles(QR::Scene& scene)
{
    Triangles t;
    for (uint32_t i = 0; i < scene.size(); ++i) {
        QR::IInstance* instance = scene.object(i);
        auto* mesh = dynamic_cast<QR::MeshTriangle*>(instance->shape());
        if (!mesh)
            continue;
        const QR::Matrix44f m = instance->transform(0.0f);
        for (uint32_t k = 0; k < mesh->size(); ++k) {
            const QR::Vec3f *a, *b, *c;
            mesh->positions().triangleValues(k, a, b, c);
            for (const QR::Vec3f* p : {a, b, c}) {
                const QR::Vec3f w = m.transformPoint(*p);
                t.indices.push_back(static_cast<uint32_t>(t.vertices.size() / 3));
                t.vertices.insert(t.vertices.end(), {w.x, w.y, w.z});
            }
        }
    }
    t.vertices.push_back(0.0f); // Embree reads 16 bytes from the last corner
    return t;
}

struct Embree {
    RTCDevice device = rtcNewDevice(nullptr);
    RTCScene scene = nullptr;

    ~Embree()
    {
        if (scene)
            rtcReleaseScene(scene);
        rtcReleaseDevice(device);
    }
    void commit(const Triangles& t)
    {
        if (scene)
            rtcReleaseScene(scene);
        scene = RayBench::triangleScene(device, t.vertices, t.indices);
    }
};

// Embree's nearest hit of the ray as a hit record facing the ray (position and normals); false
// on a miss.
bool embreeHit(const Embree& embree, RTCIntersectContext& context, const QR::RaySegment& r, QR::Intersection& hit)
{
    RTCRayHit rh = RayBench::embreeRay(r);
    rtcIntersect1(embree.scene, &context, &rh);
    if (rh.hit.geomID == RTC_INVALID_GEOMETRY_ID)
        return false;
    QR::Vec3f n = QR::normalize(QR::Vec3f(rh.hit.Ng_x, rh.hit.Ng_y, rh.hit.Ng_z));
    if (QR::dot(n, r.direction) > 0.0f)
        n = -n;
    hit.position = r.origin + r.direction * rh.ray.tfar;
    hit.normal = hit.geometricNormal = n;
    return true;
}

// The shadow segment from the hit towards the light, with the light's colour and N.L; false
// when the light is behind the surface.
bool shadowSegment(const Ambrel::Ray::RayLight& light, const QR::Intersection& hit, QR::RaySegment& segment,
                   QR::Vec3f& colour, float& nl)
{
    QR::Vec3f L, Ldx, Ldy;
    float distance = 0.0f;
    colour = light.illuminate(hit, L, Ldx, Ldy, distance);
    nl = QR::dot(hit.normal, L);
    if (nl <= 0.0f)
        return false;
    segment.origin = hit.position + hit.normal * light.shadowBias;
    segment.direction = L;
    segment.tMin = 1e-4f;
    segment.tMax = distance;
    return true;
}

// The operator's camera rays (same jitter and times) shaded as Lambert surfaces of albedo 0.5.
void yardstickRows(const Embree& embree, RayRender* op)
{
    const QR::ICamera* camera = op->camera();
    const auto& lights = op->lights();
    const float* jitter = Norv::Image::Render::jitter_array(kSamples);
    eachRow([&](int y) {
        RTCIntersectContext context;
        rtcInitIntersectContext(&context);
        QR::RayDifferential ray;
        QR::Intersection hit;
        float sum = 0.0f;
        for (int x = 0; x < kWidth; ++x)
            for (int i = 0; i < kSamples; ++i) {
                QR::CameraSample s;
                s.x = static_cast<float>(x) + jitter[3 * i + 1];
                s.y = static_cast<float>(y) + jitter[3 * i + 2];
                s.dx = s.dy = s.weight = 1.0f / kSamples;
                s.time = 0.0f;
                camera->generateRay(s, ray);
                if (!embreeHit(embree, context, ray.ray, hit))
                    continue;
                for (const auto& light : lights) {
                    QR::RaySegment segment;
                    QR::Vec3f colour;
                    float nl = 0.0f;
                    if (!shadowSegment(*light, hit, segment, colour, nl))
                        continue;
                    RTCRay shadow = RayBench::embreeRay(segment).ray;
                    rtcOccluded1(embree.scene, &context, &shadow);
                    if (shadow.tfar >= 0.0f) // not occluded
                        sum += 0.5f * nl * colour.x * s.weight;
                }
            }
        benchmark::DoNotOptimize(sum);
    });
}

void BM_RayRenderLatLong(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto graph = demoGraph();
        state.ResumeTiming();
        renderRows(prepared(*graph));
    }
}

void BM_EmbreeLatLong(benchmark::State& state)
{
    auto graph = demoGraph();
    RayRender* op = prepared(*graph);
    const Triangles triangles = worldTriangles(op->scene());
    Embree embree;
    for (auto _ : state) {
        embree.commit(triangles);
        yardstickRows(embree, op);
    }
    state.counters["triangles"] = static_cast<double>(triangles.indices.size() / 3);
    op->finishRender();
}

void BM_RayRenderSceneBuild(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto graph = demoGraph();
        state.ResumeTiming();
        RayRender* op = prepared(*graph);
        state.PauseTiming();
        op->finishRender();
        graph.reset();
        state.ResumeTiming();
    }
}

void BM_EmbreeSceneCommit(benchmark::State& state)
{
    auto graph = demoGraph();
    RayRender* op = prepared(*graph);
    const Triangles triangles = worldTriangles(op->scene());
    op->finishRender();
    Embree embree;
    for (auto _ : state)
        embree.commit(triangles);
}

// The steps alone, over the same rays for both: camera rays (one per pixel of every second row
// and column, nearest hit) and shadow rays from Embree's hits towards every light (any hit).
struct StepRays {
    std::vector<QR::RaySegment> camera, shadow;
};

const StepRays& stepRays(RayRender* op, const Embree& embree)
{
    static StepRays rays;
    if (!rays.camera.empty())
        return rays;
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    QR::Intersection hit;
    for (int y = 0; y < kHeight; y += 2)
        for (int x = 0; x < kWidth; x += 2) {
            QR::CameraSample s;
            s.x = static_cast<float>(x) + 0.5f;
            s.y = static_cast<float>(y) + 0.5f;
            QR::RayDifferential ray;
            op->camera()->generateRay(s, ray);
            rays.camera.push_back(ray.ray);
            if (!embreeHit(embree, context, ray.ray, hit))
                continue;
            for (const auto& light : op->lights()) {
                QR::RaySegment segment;
                QR::Vec3f colour;
                float nl = 0.0f;
                if (!shadowSegment(*light, hit, segment, colour, nl))
                    continue;
                segment.kind = QR::kShadowRay;
                rays.shadow.push_back(segment);
            }
        }
    return rays;
}

// Splits the list over every hardware thread.
template <typename Fn> void eachRay(const std::vector<QR::RaySegment>& rays, Fn fn)
{
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    constexpr size_t kChunk = 4096;
    for (unsigned t = 0; t < n; ++t)
        threads.emplace_back([&] {
            size_t hits = 0;
            for (size_t b = next.fetch_add(kChunk); b < rays.size(); b = next.fetch_add(kChunk))
                for (size_t i = b; i < std::min(rays.size(), b + kChunk); ++i)
                    hits += fn(rays[i]);
            benchmark::DoNotOptimize(hits);
        });
    for (std::thread& t : threads)
        t.join();
}

struct StepFixture {
    std::unique_ptr<Ambrel::Graph> graph;
    RayRender* op = nullptr;
    Embree embree;
};

// Made on first use and dropped by main before the host's statics go.
std::unique_ptr<StepFixture> s_stepFixture;

StepFixture& stepFixture()
{
    if (!s_stepFixture) {
        s_stepFixture = std::make_unique<StepFixture>();
        s_stepFixture->graph = demoGraph();
        s_stepFixture->op = prepared(*s_stepFixture->graph);
        s_stepFixture->embree.commit(worldTriangles(s_stepFixture->op->scene()));
    }
    return *s_stepFixture;
}

void dropStepFixture()
{
    if (!s_stepFixture)
        return;
    s_stepFixture->op->finishRender();
    s_stepFixture.reset();
}

bool ours(QR::Scene& scene, const QR::RaySegment& r)
{
    QR::Intersection hit;
    hit.epsilon = 3.464e-05f;
    hit.time = r.time;
    hit.rayType = r.kind;
    float d = r.tMax;
    return scene.intersect(r, &d, &hit);
}

// range(0): 0 camera rays, 1 shadow rays.
void BM_RayRenderTrace(benchmark::State& state)
{
    StepFixture& f = stepFixture();
    const StepRays& rays = stepRays(f.op, f.embree);
    const std::vector<QR::RaySegment>& list = state.range(0) ? rays.shadow : rays.camera;
    for (auto _ : state)
        eachRay(list, [&](const QR::RaySegment& r) { return ours(f.op->scene(), r); });
    state.counters["rays"] = static_cast<double>(list.size());
}

void BM_EmbreeTrace(benchmark::State& state)
{
    StepFixture& f = stepFixture();
    const StepRays& rays = stepRays(f.op, f.embree);
    const bool shadow = state.range(0) != 0;
    for (auto _ : state)
        eachRay(shadow ? rays.shadow : rays.camera, [&](const QR::RaySegment& r) {
            RTCIntersectContext context;
            rtcInitIntersectContext(&context);
            RTCRayHit rh = RayBench::embreeRay(r);
            if (shadow) {
                rtcOccluded1(f.embree.scene, &context, &rh.ray);
                return rh.ray.tfar < 0.0f;
            }
            rtcIntersect1(f.embree.scene, &context, &rh);
            return rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
        });
}

BENCHMARK(BM_RayRenderLatLong)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EmbreeLatLong)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RayRenderSceneBuild)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EmbreeSceneCommit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RayRenderTrace)->ArgName("shadow")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EmbreeTrace)->ArgName("shadow")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    const int rc =
        benchratio::runWithRatios(argc, argv,
                                  {{"BM_RayRenderLatLong/real_time", "BM_EmbreeLatLong/real_time"},
                                   {"BM_RayRenderSceneBuild/real_time", "BM_EmbreeSceneCommit/real_time"},
                                   {"BM_RayRenderTrace/shadow:0/real_time", "BM_EmbreeTrace/shadow:0/real_time"},
                                   {"BM_RayRenderTrace/shadow:1/real_time", "BM_EmbreeTrace/shadow:1/real_time"}});
    dropStepFixture();
    return rc;
}
