// Meshes from host geometry against assimp's triangulation with smooth normals on the same
// faces, and the motion-blurred mesh of three samples against three static builds. Every
// pair runs in this process; the ratios close the report.
#include <RayRender/RayMesh.h>

#include <TestSupport/RatioReport.h>

#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

namespace {

using Norv::Image::GeoInfo;
using Norv::Image::GeometryData;
using Norv::Image::PolyMesh;
using Norv::Image::Vector3;

// Times the building of ray-tracing meshes from host geometry and, in the same process, assimp
// doing comparable work on the same faces. model() and shutter() load their input on first use and
// keep it, outside the timed loops, and hostGeometry turns an assimp mesh into the record that the
// mesh classes take. The benchmark names registered near the end are paired up in main, which
// reports each pair as a ratio.
const char* const kWuson = "/usr/share/assimp/models/PLY/Wuson.ply";
constexpr unsigned kYardstickFlags = aiProcess_Triangulate | aiProcess_GenSmoothNormals;

// The first mesh of an assimp scene as a host geometry record, polygons kept.
GeoInfo hostGeometry(const aiMesh& mesh, float shift = 0.0f)
{
    // The shift moves the points along x only, which gives otherwise equal samples for motion
    // blur.
    auto data = std::make_shared<GeometryData>();
    data->points = std::make_shared<Norv::Image::PointList>();
    for (unsigned v = 0; v < mesh.mNumVertices; ++v)
        data->points->push_back(Vector3(mesh.mVertices[v].x + shift, mesh.mVertices[v].y, mesh.mVertices[v].z));
    auto poly = std::make_unique<PolyMesh>();
    for (unsigned f = 0; f < mesh.mNumFaces; ++f)
        poly->addFace(mesh.mFaces[f].mIndices, mesh.mFaces[f].mNumIndices);
    // Each vertex maps to the point of the same number, since assimp's faces index its vertices
    // directly.
    for (unsigned v = 0; v < mesh.mNumVertices; ++v)
        poly->vertexToPoint.push_back(v);
    data->primitives.push_back(std::move(poly));
    // Comes after the points and primitives are filled in, so that it sees the complete geometry.
    data->finish();
    GeoInfo g;
    g.data = data;
    return g;
}

// 100,000 faces: quads of a grid and, in every other cell, a hexagon of its own points.
std::string generatedObj()
{
    // 316 x 316 cells with one face each make 99,856 faces over 317 x 317 grid points.
    const int n = 316;
    std::string obj;
    obj.reserve(16u << 20);
    char line[128];
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) {
            std::snprintf(line, sizeof line, "v %d %d %.4f\n", i, j, 0.1 * std::sin(0.3 * i) * std::cos(0.2 * j));
            obj += line;
        }
    // OBJ indices start at 1, so this count is also the index of the last point written. The grid
    // ends at 100,489, and the first hexagon takes 100,490 to 100,495.
    int vertices = (n + 1) * (n + 1);
    int faces = 0;
    std::string faceLines;
    for (int j = 0; j < n && faces < 100000; ++j)
        for (int i = 0; i < n && faces < 100000; ++i, ++faces) {
            if ((i + j) % 2 == 0) {
                // For cell 0,0 this gives a = 1 and the face 1 2 319 318: the next row starts 317
                // points further on, and the corners run around the cell.
                const int a = j * (n + 1) + i + 1;
                std::snprintf(line, sizeof line, "f %d %d %d %d\n", a, a + 1, a + n + 2, a + n + 1);
                faceLines += line;
                continue;
            }
            faceLines += "f";
            for (int k = 0; k < 6; ++k) {
                const double t = k * 3.14159265358979 / 3.0;
                // A radius of 0.45 about the cell centre keeps the hexagon inside its cell,
                // sharing no points with its neighbours.
                std::snprintf(line, sizeof line, "v %.4f %.4f 0.05\n", i + 0.5 + 0.45 * std::cos(t),
                              j + 0.5 + 0.45 * std::sin(t));
                obj += line;
                faceLines += " " + std::to_string(++vertices);
            }
            faceLines += "\n";
        }
    // Hexagon points are still being added while faces are made, so the faces are collected apart
    // and all points come first.
    return obj + faceLines;
}

struct Model {
    std::string what;
    std::string memory; // OBJ text, or empty for the Wuson file
    GeoInfo host;
    unsigned triangles = 0;
};

// Reads the model into a fresh importer without post-processing.
const aiScene* readModel(Assimp::Importer& importer, const Model& m)
{
    if (m.memory.empty())
        return importer.ReadFile(kWuson, 0);
    // Text in memory has no file extension, so the format is given as a hint.
    return importer.ReadFileFromMemory(m.memory.data(), m.memory.size(), 0, "obj");
}

Model& model(int which)
{
    static Model models[2];
    Model& m = models[which];
    // An empty name marks a model not loaded yet; later calls return the stored one without
    // reading again.
    if (m.what.empty()) {
        m.what = which == 0 ? "Wuson" : "generated";
        if (which == 1)
            m.memory = generatedObj();
        Assimp::Importer importer;
        const aiScene* scene = readModel(importer, m);
        if (!scene || !scene->mNumMeshes) {
            std::fprintf(stderr, "RayMesh_bench: cannot read the %s model: %s\n", m.what.c_str(),
                         importer.GetErrorString());
            // Ends the whole run, since a ratio without its model would mean nothing.
            std::exit(1);
        }
        m.host = hostGeometry(*scene->mMeshes[0]);
    }
    return m;
}

// The host record carries no "N", so RayMesh works out every normal: assimp must too, and it
// keeps normals a file brings (the Wuson file has them).
void dropNormals(Assimp::Importer& importer)
{
    aiScene* scene = const_cast<aiScene*>(importer.GetScene());
    for (unsigned i = 0; scene && i < scene->mNumMeshes; ++i) {
        // The scene owns this array. Clearing the pointer afterwards keeps the scene from freeing
        // it again and marks the mesh as having no normals.
        delete[] scene->mMeshes[i]->mNormals;
        scene->mMeshes[i]->mNormals = nullptr;
    }
}

void BM_RayMesh(benchmark::State& state)
{
    const Model& m = model(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        Ambrel::Ray::RayMesh mesh(m.host);
        // Uses a value from the finished mesh so that the compiler cannot drop the construction.
        // The mesh's destruction falls inside the timed loop as well.
        benchmark::DoNotOptimize(mesh.positions().valueCount());
    }
    state.SetLabel(m.what);
}

void BM_AssimpTriangulateSmoothNormals(benchmark::State& state)
{
    const Model& m = model(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // Post-processing changes the scene in place, so each pass needs a newly read one. Reading
        // and dropping normals are kept out of the time.
        state.PauseTiming();
        Assimp::Importer importer;
        readModel(importer, m);
        dropNormals(importer);
        state.ResumeTiming();
        const aiScene* done = importer.ApplyPostProcessing(kYardstickFlags);
        benchmark::DoNotOptimize(done);
    }
    state.SetLabel(m.what);
}

struct Shutter {
    GeoInfo samples[3];
    std::vector<Ambrel::Ray::ObjectSample> list;
};

const Shutter& shutter()
{
    static Shutter s = [] {
        Shutter out;
        Assimp::Importer importer;
        const aiScene* scene = importer.ReadFile(kWuson, 0);
        if (!scene || !scene->mNumMeshes)
            std::exit(1);
        // The samples sit at times 0, 0.5 and 1 and are shifted by 0, 0.01 and 0.02 along x.
        for (int i = 0; i < 3; ++i) {
            out.samples[i] = hostGeometry(*scene->mMeshes[0], 0.01f * i);
            out.list.push_back({&out.samples[i], 0.5f * i});
        }
        return out;
    }();
    return s;
}

void BM_RayMeshMotionBlurThreeSamples(benchmark::State& state)
{
    const Shutter& s = shutter();
    for (auto _ : state) {
        Ambrel::Ray::RayMeshMotionBlur mesh(s.list);
        benchmark::DoNotOptimize(mesh.positions().valueCount());
    }
}

void BM_ThreeRayMeshes(benchmark::State& state)
{
    const Shutter& s = shutter();
    // One pass builds all three samples as separate static meshes, the same input that the
    // motion-blurred mesh takes in one construction.
    for (auto _ : state)
        for (const GeoInfo& g : s.samples) {
            Ambrel::Ray::RayMesh mesh(g);
            benchmark::DoNotOptimize(mesh.positions().valueCount());
        }
}

} // namespace

// Argument 0 selects the Wuson file and 1 the generated model. UseRealTime adds "/real_time" to
// the reported name.
BENCHMARK(BM_RayMesh)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AssimpTriangulateSmoothNormals)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RayMeshMotionBlurThreeSamples)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThreeRayMeshes)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    // The names must match the reported ones exactly: function, argument if any, then the time
    // suffix, as in "BM_RayMesh/1/real_time". Renaming a benchmark or changing its arguments means
    // changing its pair here.
    return benchratio::runWithRatios(argc, argv,
                                     {{"BM_RayMesh/0/real_time", "BM_AssimpTriangulateSmoothNormals/0/real_time"},
                                      {"BM_RayMesh/1/real_time", "BM_AssimpTriangulateSmoothNormals/1/real_time"},
                                      {"BM_RayMeshMotionBlurThreeSamples/real_time", "BM_ThreeRayMeshes/real_time"}});
}
