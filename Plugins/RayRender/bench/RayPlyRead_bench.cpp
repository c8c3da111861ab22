// A binary PLY of 1,000,000 triangles (a displaced sphere, 500,000 shared points, made here)
// read through the host's ReadMesh node and built into the renderer's scene (meshes from host
// geometry, their four-wide hierarchies, instances and the top hierarchy), against assimp's
// own load of the same file plus Embree 3's scene commit of its triangles, in the same run.
// Both sides print their times; the ratio line compares the whole of each.
#include "../tests/RayGraph.h"

#include <Ray/bench/EmbreeYardstick.h>

#include <TestSupport/RatioReport.h>
#include <TestSupport/ScratchDir.h>

#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>
#include <embree3/rtcore.h>

#include <Base/qnAngles.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kRings = 500, kSegments = 1000; // 1,000,000 triangles

// Little-endian binary PLY: float x y z per vertex, a uchar-counted int list per face.
void writePly(const std::string& path)
{
    const float pi = Quennel::Base::kPiF;
    std::vector<float> xyz;
    for (int r = 0; r <= kRings; ++r) {
        const float theta = pi * static_cast<float>(r) / kRings;
        for (int s = 0; s < kSegments; ++s) {
            const float phi = 2 * pi * static_cast<float>(s) / kSegments;
            const float radius =
                1.0f + 0.08f * std::sin(7 * theta) * std::cos(9 * phi) + 0.02f * std::sin(41 * phi + 3 * theta);
            xyz.insert(xyz.end(), {radius * std::sin(theta) * std::cos(phi), radius * std::sin(theta) * std::sin(phi),
                                   radius * std::cos(theta) - 4.0f});
        }
    }
    std::ofstream out(path, std::ios::binary);
    const size_t faces = size_t(2) * kRings * kSegments;
    out << "ply\nformat binary_little_endian 1.0\nelement vertex " << xyz.size() / 3
        << "\nproperty float x\nproperty float y\nproperty float z\nelement face " << faces
        << "\nproperty list uchar int vertex_indices\nend_header\n";
    out.write(reinterpret_cast<const char*>(xyz.data()), static_cast<std::streamsize>(xyz.size() * sizeof(float)));
    for (int r = 0; r < kRings; ++r)
        for (int s = 0; s < kSegments; ++s) {
            const int32_t a = r * kSegments + s, b = r * kSegments + (s + 1) % kSegments;
            const int32_t c = a + kSegments, d = b + kSegments;
            const int32_t tris[2][3] = {{a, c, b}, {b, c, d}};
            for (const auto& t : tris) {
                const unsigned char n = 3;
                out.write(reinterpret_cast<const char*>(&n), 1);
                out.write(reinterpret_cast<const char*>(t), sizeof t);
            }
        }
}

const std::string& plyPath()
{
    static TessimTest::ScratchDir dir("bench-ply");
    static const std::string path = [] {
        const std::string p = dir.file("sphere.ply");
        writePly(p);
        return p;
    }();
    return path;
}

std::unique_ptr<Ambrel::Graph> plyGraph()
{
    return RayGraph::makeGraph({{"Constant", "Bg", {}, {{"format", "{16 8 1}"}}},
                                {"ReadMesh", "Geo", {}, {{"file", plyPath()}}},
                                {"Camera", "Cam", {}, {}},
                                {"S_ZirIvozov1_0", "Render", {"Bg", "Geo", "Cam"}, {}}});
}

// The file read and the scene built, as a render's set-up does them.
void BM_RayRenderPlyReadAndBuild(benchmark::State& state)
{
    plyPath();
    for (auto _ : state) {
        state.PauseTiming();
        auto graph = plyGraph();
        state.ResumeTiming();
        Ambrel::Ray::RayRender* op = RayGraph::rayOp(*graph);
        op->validate(true);
        op->request(0, 0, 16, 8, Norv::Image::Mask_RGBA, 1);
        op->prepareRender();
        benchmark::DoNotOptimize(op->scene().size());
        state.PauseTiming();
        op->finishRender();
        graph.reset();
        state.ResumeTiming();
    }
}

// assimp's load with the host's flags, then Embree's commit of the loaded triangles.
void BM_AssimpLoadEmbreeCommit(benchmark::State& state)
{
    const std::string& path = plyPath();
    RTCDevice device = rtcNewDevice(nullptr);
    double load = 0, commit = 0;
    size_t triangles = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        Assimp::Importer importer;
        const aiScene* scene = importer.ReadFile(path, aiProcess_ValidateDataStructure);
        if (!scene || scene->mNumMeshes == 0) {
            state.SkipWithError("assimp cannot read the file");
            break;
        }
        const auto t1 = std::chrono::steady_clock::now();
        std::vector<float> vertices;
        std::vector<uint32_t> indices;
        for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
            const aiMesh* am = scene->mMeshes[m];
            const uint32_t base = static_cast<uint32_t>(vertices.size() / 3);
            for (unsigned v = 0; v < am->mNumVertices; ++v)
                vertices.insert(vertices.end(), {am->mVertices[v].x, am->mVertices[v].y, am->mVertices[v].z});
            for (unsigned f = 0; f < am->mNumFaces; ++f)
                for (unsigned k = 0; k < 3; ++k)
                    indices.push_back(base + am->mFaces[f].mIndices[k]);
        }
        vertices.push_back(0.0f); // Embree reads 16 bytes from the last corner
        RTCScene rs = RayBench::triangleScene(device, vertices, indices);
        const auto t2 = std::chrono::steady_clock::now();
        rtcReleaseScene(rs);
        load += std::chrono::duration<double>(t1 - t0).count();
        commit += std::chrono::duration<double>(t2 - t1).count();
        triangles = indices.size() / 3;
    }
    rtcReleaseDevice(device);
    const double n = static_cast<double>(state.iterations());
    state.counters["assimp_load_ms"] = 1e3 * load / n;
    state.counters["embree_commit_ms"] = 1e3 * commit / n;
    state.counters["triangles"] = static_cast<double>(triangles);
}

BENCHMARK(BM_RayRenderPlyReadAndBuild)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_AssimpLoadEmbreeCommit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    return benchratio::runWithRatios(
        argc, argv,
        {{"BM_RayRenderPlyReadAndBuild/iterations:3/real_time", "BM_AssimpLoadEmbreeCommit/iterations:3/real_time"}});
}
