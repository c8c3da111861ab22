// The panorama renderer's overhead: renderCameras of six 1920 x 1080 host
// inputs into a 4096 x 2048 host plane (host fetches, camera descriptions,
// plane clear and copy around the Stitcher), beside the yardstick of the
// Stitcher alone stitching the same images handed over as framework images.
// The last line prints the ratio.

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <set>
#include <vector>

#include <Norv/Image/Format.h>
#include <Norv/Image/ImagePlane.h>
#include <Norv/Image/Iop.h>
#include <Norv/Image/Row.h>

#include "Panorama/PanoramaRenderer.h"
#include "Panorama/RenderGuards.h"
#include "Panorama/Stitcher.h"
#include "PluginBase/qirImageMemory.h"
#include "PluginBase/qirImageOpsFill.h"
#include "PluginBase/qirKernelRegistration.h"
#include "Qir/QirLibrary.h"
#include <TestSupport/RatioReport.h>
#include "StitchBenchImages.h"

namespace {

using Qir::Image::Image;
using namespace Qir::ImageProjection;

// kCameras sizes the pose table, the fixture's loop and the camera descriptions. Fixture::all
// spells out the numbers 0 to 5 by hand, so the two must change together.
constexpr int kCamW = 1920, kCamH = 1080, kOutW = 4096, kOutH = 2048, kCameras = 6;
// Each entry is {yaw, pitch} in degrees, indexed by camera number: four views a quarter turn
// apart, then two pitched straight along the vertical axis in opposite directions.
const std::array<std::array<float, 2>, kCameras> kPoses{
    {{0.f, 0.f}, {90.f, 0.f}, {180.f, 0.f}, {270.f, 0.f}, {0.f, 90.f}, {0.f, -90.f}}};

Qir::Compute::DevicePtr cpu() { return QirLibrary::GetCurrentCPUContext(); }

// Both benchmarks get their camera parameters here, through BenchRenderer::cameraParameters and
// through the yardstick's descriptions, so they stitch the same geometry.
CameraParameters fisheye(int camera)
{
    CameraParameters c;
    c.setProjectionType(eFisheye);
    c.setFisheyeModel(eEquidistant);
    // The equidistant model puts a ray at radius focal length times angle. With focal length and
    // sensor in one unit, half the width gives 0.5 / 0.4 = 1.25 radians, about 72 degrees to each
    // side, so neighbours 90 degrees apart overlap.
    c.setFocalLength(0.4f);
    // The height is 1080 / 1920 = 0.5625 of the width, which keeps the pixels square.
    c.setSensorSize(1.f, float(kCamH) / kCamW);
    // The pitch goes in first, so the pose's elements are read in reverse order.
    c.setRotation(kPoses[std::size_t(camera)][1], kPoses[std::size_t(camera)][0], 0.f);
    return c;
}

// A host input serving the rows of an RGBA framework image.
class HostCamera : public Norv::Image::Iop {
public:
    explicit HostCamera(const Image& rgba) : Iop(nullptr), format_(kCamW, kCamH), pixels_(rgba) {}
    const char* Class() const override { return "BenchCamera"; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 0; }
    void _validate(bool) override
    {
        // Starting from a default info drops whatever an earlier validation left, so repeated
        // calls end in the same state.
        info_ = Norv::Image::IopInfo();
        info_.set(Norv::Image::Box(0, 0, kCamW, kCamH));
        info_.format(format_);
        info_.channels(Norv::Image::Mask_RGBA);
    }
    // Fills the half-open span from x up to, but not including, r. It relies on being asked only
    // for the RGBA channels that _validate announces, since pixels_ has four planes.
    void engine(int y, int x, int r, Norv::Image::ChannelSet channels, Norv::Image::Row& row) override
    {
        for (Norv::Image::Channel c : channels) {
            float* out = row.writable(c);
            // Channel numbers start at 1 and image planes at 0, hence c - 1. The address is that
            // of column 0, so in[i] and out[i] both take absolute x positions.
            const float* in = static_cast<const float*>(pixels_.address(0, y, c - 1));
            for (int i = x; i < r; ++i)
                out[i] = in[i];
        }
    }

private:
    Norv::Image::Format format_;
    Image pixels_;
};

// Carries the input connections from which the renderer reaches the HostCameras; it produces no
// pixels of its own here.
class StitchingOp : public Norv::Image::Iop {
public:
    StitchingOp() : Iop(nullptr) {}
    const char* Class() const override { return "BenchStitchingOp"; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return kCameras; }
};

class Cameras : public Quennel::Research::MultiViewInterface {
public:
    // Camera i reads input i whatever the second argument is. This holds because the fixture
    // connects the inputs in camera order.
    int inputForCamera(int camera, int) override { return camera; }
    int numberOfCameras() override { return kCameras; }
};

// Supplies the renderer with the fixed scene: six fisheye cameras, default distortion and sphere,
// and the CPU context for both devices.
class BenchRenderer : public Quennel::Research::CommonPanoramaRenderer {
public:
    explicit BenchRenderer(Norv::Image::Op* op) : CommonPanoramaRenderer(op) { setDevices(cpu(), cpu()); }
    int numberOfCameras() override { return kCameras; }
    CameraParameters cameraParameters(int c) override { return fisheye(c); }
    DistortionParameters distortionParameters(int) override { return DistortionParameters(); }
    SphereParameters sphereParameters() override { return SphereParameters(); }
};

// The same images straight from memory.
class DirectFetcher : public Qir::ImageFetcher::ImageFetcher {
public:
    // Indexed by camera number without a range check, so the fixture must push one colour and one
    // alpha image per camera, in order.
    std::vector<Image> colour, alpha;
    bool fetchColour(Image& image, int camera, int) override { return give(image, colour[std::size_t(camera)]); }
    bool fetchAlpha(Image& image, int camera, int) override { return give(image, alpha[std::size_t(camera)]); }
    bool fetchColourAndAlpha(Image& c, Image& a, int camera, int, bool& cf, bool& af) override
    {
        // The two fetches are separate statements, so both images and both flags are set before
        // the results are combined.
        cf = give(c, colour[std::size_t(camera)]);
        af = give(a, alpha[std::size_t(camera)]);
        return cf && af;
    }
    // The hash is the same for every request, which fits a source whose pixels stay fixed for the
    // whole run.
    Norv::Image::Hash hash(const std::set<int>&, int) override { return Norv::Image::Hash(); }

private:
    // An empty image is assigned the source; one that already has pixels is kept and filled
    // through copyFrom, so the caller's own buffer is used. It returns true in both cases.
    static bool give(Image& image, const Image& source)
    {
        if (image.empty())
            image = source;
        else
            image.copyFrom(source);
        return true;
    }
};

// Holds the scene for both benchmarks. sources is declared before op, so op is destroyed first,
// while the inputs it was given as raw pointers still exist.
struct Fixture {
    Fixture()
    {
        Quennel::Research::registerPanoramaPrecompiledKernels();
        Qir::ImageMemory::MemoryManager::addDevice(cpu().get());
        for (int i = 0; i < kCameras; ++i) {
            // Seeds step by 11 and noise adds the channel number, so camera 0 uses 0 to 3 and
            // camera 1 uses 11 to 14: no two cameras share a plane.
            Image rgba = benchimages::noise(kCamW, kCamH, 4, 11u * std::uint32_t(i));
            for (int y = 0; y < kCamH; ++y) {
                // Plane 3 is the alpha. Setting it to 1 makes the host input opaque, matching the
                // constant alpha image given to the fetcher below.
                float* a = static_cast<float*>(rgba.address(0, y, 3));
                for (int x = 0; x < kCamW; ++x)
                    a[x] = 1.f;
            }
            // Each camera is allocated separately, so the pointer passed to set_input stays valid
            // when the vector grows.
            sources.push_back(std::make_unique<HostCamera>(rgba));
            op.set_input(i, sources.back().get());
            // The same seed with three channels repeats the first three planes of the RGBA image
            // exactly, because a noise value depends on position, channel and seed but not on the
            // channel count.
            fetcher.colour.push_back(benchimages::noise(kCamW, kCamH, 3, 11u * std::uint32_t(i)));
            Image a(Qir::Image::Info(0, 0, kCamW, kCamH, 1, Qir::Pixel::eFloat32), *cpu());
            Qir::ImageOps::fill(a, 1.f);
            fetcher.alpha.push_back(a);
        }
    }
    std::vector<std::unique_ptr<HostCamera>> sources;
    StitchingOp op;
    Cameras cameras;
    DirectFetcher fetcher;
    const std::set<int> all{0, 1, 2, 3, 4, 5};
};

Fixture& fixture()
{
    // Built on the first call, which each benchmark makes before its timing loop, so setup time
    // stays out of the results.
    static Fixture f;
    return f;
}

void BM_RenderCameras(benchmark::State& state)
{
    Fixture& f = fixture();
    Norv::Image::ImagePlane plane(Norv::Image::Box(0, 0, kOutW, kOutH), false, Norv::Image::Mask_RGBA);
    for (auto _ : state) {
        // A new renderer per iteration puts its construction and setup into the measured time, and
        // nothing it holds carries over to the next render.
        BenchRenderer renderer(&f.op);
        renderer.setMultiViewInterface(&f.cameras);
        benchmark::DoNotOptimize(renderer.renderCameras(plane, f.all, -1));
    }
}

// The yardstick: the Stitcher as the renderer configures it, same contexts
// and pool, the images already on the device.
void BM_YardstickStitchAlone(benchmark::State& state)
{
    Fixture& f = fixture();
    Image output(Qir::Image::Info(0, 0, kOutW, kOutH, 4, Qir::Pixel::eFloat32), *cpu());
    std::vector<Qir::ImageStitcher::StitchCamera> descriptions;
    // The descriptions are built ahead of the loop, so the yardstick does not pay for them, while
    // the renderer's time includes making its own.
    for (int i = 0; i < kCameras; ++i) {
        Qir::ImageStitcher::StitchCamera camera(i, eLatLong);
        camera.setCameraParameters(fisheye(i));
        camera.setInputSize(kCamW, kCamH);
        descriptions.push_back(camera);
    }
    for (auto _ : state) {
        // The binder, memory context and pool settings come before the stitcher, so the stitcher
        // is destroyed first, while all three are still in force.
        Qir::Compute::AutoContextThreadBinder binder(cpu());
        Qir::ImageMemory::MemoryContext memory(cpu().get());
        Quennel::Research::ScopedMemoryPoolSettings pool(cpu(), Quennel::Research::kRenderMemoryPoolBytes,
                                                         Quennel::Research::kRenderMemoryPoolMaxBlockSize);
        Qir::ImageStitcher::Stitcher s;
        s.setOutputRegion(Qir::Image::Box(0, 0, kOutW, kOutH));
        s.setVectorDetail(0.1f);
        s.setImageFetcher(&f.fetcher);
        s.setOutputDevice(cpu().get());
        s.setProcessingDevice(cpu().get());
        s.setResampleType(1);
        s.setCameras(descriptions);
        // stitch runs only if prepareCameras succeeds. Both are timed, as preparation is part of
        // each render.
        benchmark::DoNotOptimize(s.prepareCameras(f.all) && s.stitch(f.all, output));
    }
}

// UseRealTime measures wall time, which also counts work done on other threads, and adds
// "/real_time" to the reported name. The names in main depend on that suffix.
BENCHMARK(BM_RenderCameras)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_YardstickStitchAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // Pairs the renderer with its yardstick by reported name, so renaming a benchmark or dropping
    // UseRealTime means changing these strings too.
    return benchratio::runWithRatios(argc, argv, {{"BM_RenderCameras/real_time", "BM_YardstickStitchAlone/real_time"}});
}
