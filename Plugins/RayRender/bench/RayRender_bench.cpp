// Same-run ratios:
//  - ReadMesh of the Wuson model into a GeoInfo against assimp's Importer::ReadFile alone
//    (the host's share of a geometry read);
//  - camera rays per second of the animated projective, lat-long and slit-scan cameras
//    against the static projective camera, over one 1024 x 512 raster.
#include <RayRender/RayCamera.h>

#include <TestSupport/RatioReport.h>

#include <ambrel/BuiltinNodes.h>

#include <Norv/Image/Format.h>
#include <Norv/Image/GeoOp.h>
#include <Norv/Image/Iop.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/Scene.h>

#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

namespace {

namespace QR = Quennel::Ray;
using namespace Ambrel::Ray;

const char* const kWuson = "/usr/share/assimp/models/OBJ/WusonOBJ.obj";

// The importer is made inside the timed loop, so each iteration pays for its construction, a full
// parse and, as the importer owns the scene, the freeing of that scene at the end of the body.
void BM_AssimpReadFile(benchmark::State& state)
{
    for (auto _ : state) {
        Assimp::Importer importer;
        const aiScene* scene = importer.ReadFile(kWuson, aiProcess_ValidateDataStructure);
        if (!scene) {
            state.SkipWithError("the Wuson model is missing (assimp-testmodels)");
            return;
        }
        benchmark::DoNotOptimize(scene->mNumMeshes);
    }
}

void BM_ReadMeshIntoGeoInfo(benchmark::State& state)
{
    // Registration comes first because the loop creates the node by its class name, "ReadMesh".
    Ambrel::registerBuiltinNodes();
    Norv::Image::setGeometryCacheLimit(0); // every read goes to the file
    // A new op and a new scene per iteration keep one read's geometry out of the next. Creating
    // and destroying both is part of the measured time.
    for (auto _ : state) {
        std::unique_ptr<Norv::Image::Op> op(Norv::Image::Op::create("ReadMesh"));
        op->knob("file")->set_text(kWuson);
        Norv::Image::Scene scene;
        auto* geo = dynamic_cast<Norv::Image::GeoOp*>(op.get());
        geo->appendToScene(scene);
        // Any object count other than one ends the benchmark with the op's own error text, so a
        // failed read is not reported as a fast one.
        if (scene.objects() != 1) {
            state.SkipWithError(op->errorMessage().c_str());
            return;
        }
        benchmark::DoNotOptimize(scene.object(0).point_list()->size());
    }
}

// Two keys, at times 0 and 1, in which only the transform differs. The lens, window and roll
// values are equal at both, so the motion comes from the camera's translation and turn alone.
struct CameraSetup {
    CameraSetup()
    {
        const Norv::Image::Format* f = Norv::Image::Format::add(Norv::Image::Format(1024, 512, 1.0));
        info.format(*f);
        info.set(0, 0, 1024, 512);
        for (float t : {0.0f, 1.0f}) {
            record.transform.addKeyframe(
                QR::Matrix44f::translation(QR::Vec3f(t, 0, 0)) * QR::Matrix44f::rotationY(0.1f * t), t);
            record.roll.addKey(0, t);
            record.windowTranslate.addKey(QR::Vec2f(0, 0), t);
            record.windowScale.addKey(QR::Vec2f(1, 1), t);
            record.horizontalAperture.addKey(24.576f, t);
            record.focalLength.addKey(50, t);
            record.near.addKey(0.1f, t);
            record.far.addKey(10000, t);
        }
        record.transform.interpolate = true;
        // Called once both keyframes are in and the interpolation is chosen.
        record.transform.prepare();
    }
    Norv::Image::IopInfo info;
    RayCameraRecord record;
};

// Built on the first call and kept until exit, since the animated camera holds pointers to this
// record and info instead of copies.
CameraSetup& setup()
{
    static CameraSetup s;
    return s;
}

void traceRaster(benchmark::State& state, const QR::ICamera& cam)
{
    QR::RayDifferential out;
    QR::CameraSample s;
    s.dx = s.dy = 1;
    for (auto _ : state) {
        float sum = 0;
        // Every fourth row: 512 / 4 = 128 rows of 1024 columns, 131,072 rays per iteration. The
        // rate counter below repeats these numbers and must change with them.
        for (int y = 0; y < 512; y += 4)
            for (int x = 0; x < 1024; ++x) {
                s.x = static_cast<float>(x);
                s.y = static_cast<float>(y);
                // Times cycle through eight steps along a row: column 0 gives 0, column 7 gives 1,
                // column 8 gives 0 again. Both keys are hit and neighbouring rays differ in time.
                s.time = (x & 7) / 7.0f;
                cam.generateRay(s, out);
                sum += out.ray.direction.z;
            }
        benchmark::DoNotOptimize(sum);
    }
    state.counters["rays/s"] = benchmark::Counter(1024.0 * 128 * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_StaticProjective(benchmark::State& state)
{
    QR::ProjectiveCamera cam = buildProjectiveCamera(setup().record, 0, &setup().info, 0);
    traceRaster(state, cam);
}
// The projective camera is rebuilt for each sample time, so this ratio shows the cost of that
// rebuild per ray.
void BM_AnimatedProjective(benchmark::State& state)
{
    AnimatedProjectiveCamera cam(0, &setup().record, &setup().info);
    traceRaster(state, cam);
}
void BM_LatLong(benchmark::State& state)
{
    RayCameraSpherical cam(&setup().record, &setup().info, 0);
    traceRaster(state, cam);
}
void BM_Slit(benchmark::State& state)
{
    // Positive separation and toe-in select the right eye. The eye circle has radius 0.065 / 2 =
    // 0.0325, and the toe-in is the angle whose tangent is 0.065 / 200, about 0.000325 radians.
    RayCameraSlit cam(&setup().record, &setup().info, false, std::atan(0.065f / 200), 0.065f, 0, 1, 0);
    traceRaster(state, cam);
}

BENCHMARK(BM_AssimpReadFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadMeshIntoGeoInfo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StaticProjective)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnimatedProjective)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LatLong)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Slit)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // Each pair names the measured benchmark, then its baseline. The strings must match the
    // registered function names, which carry no suffix here because no arguments, iteration count
    // or real-time option are set.
    return benchratio::runWithRatios(argc, argv,
                                     {{"BM_ReadMeshIntoGeoInfo", "BM_AssimpReadFile"},
                                      {"BM_AnimatedProjective", "BM_StaticProjective"},
                                      {"BM_LatLong", "BM_StaticProjective"},
                                      {"BM_Slit", "BM_StaticProjective"}});
}
