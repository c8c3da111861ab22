// Projection conversions at panorama size: a 4096 x 2048 lat-long RGBA float
// image to a 4096 x 3072 cross cube map (1024-pixel faces) through
// ProjectFromTo (map computation) plus the map warp (bilinear, bicubic), and
// QuaternionRotate of the 4096 x 2048 lat-long. The reference is a plain
// bilinear remap through the same map written here (oneTBB over rows).
// Counters give output megapixels per second and milliseconds per output
// megapixel.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>

#include <tbb/parallel_for.h>

#include <Norv/Image/Quaternion.h>

#include "Panorama/ImageProjection.h"
#include "Panorama/VectorProjection.h"
#include "PluginBase/qirKernelRegistration.h"
#include "Qir/QirLibrary.h"

namespace {

using namespace Qir::ImageProjection;
using Qir::Image::Image;

// The cross layout is four faces wide and three high, so 1024-pixel faces give 4 * 1024 = 4096 by
// 3 * 1024 = 3072.
constexpr int kPanoW = 4096, kPanoH = 2048, kCubeW = 4096, kCubeH = 3072, kChannels = 4;

// With fill false the pixels are left as allocated, which suits images that serve only as outputs.
// Each filled value depends on its own x, y and c, so the parallel rows give the same image on
// every run.
Image makeImage(int w, int h, int channels, bool fill)
{
    Image im(Qir::Image::Info(0, 0, w, h, channels, Qir::Pixel::eFloat32), *QirLibrary::GetCurrentCPUContext());
    if (fill)
        for (int c = 0; c < channels; ++c)
            tbb::parallel_for(0, h, [&](int y) {
                float* row = static_cast<float*>(im.address(0, y, c));
                // The products wrap as unsigned 32-bit numbers and the low 16 bits are scaled to
                // the range from 0 up to, but not including, 1. For x = 1, y = 0, c = 0 they are
                // 31153, giving about 0.475.
                for (int x = 0; x < w; ++x)
                    row[x] =
                        static_cast<float>(((x * 2654435761u) ^ (y * 40503u) ^ static_cast<unsigned>(c)) & 0xffff) /
                        65536.f;
            });
    return im;
}

CameraParameters latLong()
{
    CameraParameters c;
    c.setProjectionType(eLatLong);
    return c;
}

CameraParameters cube()
{
    CameraParameters c;
    c.setProjectionType(eCubeMap);
    return c;
}

// The first camera describes the input and the second the output, so the sizes follow the same
// order: lat-long in, cube cross out. The map is not computed here; callers must run computeMap
// before resampling.
ProjectFromTo converter()
{
    ProjectFromTo p;
    p.firstCamera() = latLong();
    p.secondCamera() = cube();
    p.setSecondCubeLayout(eCubeCross);
    Qir::Compute::Device* cpu = QirLibrary::GetCurrentCPUContext().get();
    p.setOutputDevice(cpu);
    p.setProcessingDevice(cpu);
    p.setInputSize(kPanoW, kPanoH);
    p.setOutputSize(kCubeW, kCubeH);
    return p;
}

// The members are built first, in declaration order, and then the constructor registers the
// kernels and computes the map. BM_CubeMapWarp and the reference remap share this one map.
struct Fixture {
    Image pano = makeImage(kPanoW, kPanoH, kChannels, true);
    Image cubeOut = makeImage(kCubeW, kCubeH, kChannels, false);
    Image panoOut = makeImage(kPanoW, kPanoH, kChannels, false);
    ProjectFromTo projector = converter();
    Fixture()
    {
        Quennel::Research::registerPrecompiledKernels();
        projector.computeMap();
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

void setOutputPixels(benchmark::State& state, double pixels)
{
    // A cube output is 12.58 megapixels, so an iteration of 50 ms reports about 252 Mpix/s and
    // 3.97 ms/Mpix.
    state.counters["Mpix/s"] = benchmark::Counter(pixels * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
    // The inverted rate of thousandths of megapixels is milliseconds per output megapixel.
    state.counters["ms/Mpix"] =
        benchmark::Counter(pixels * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_CubeMapProjectionMap(benchmark::State& state)
{
    // Called for its side effect: building the fixture registers the kernels before the timed
    // computeMap calls. The map itself is computed on a separate converter, leaving the shared
    // projector alone.
    Fixture& f = fixture();
    ProjectFromTo p = converter();
    for (auto _ : state)
        p.computeMap();
    setOutputPixels(state, double(kCubeW) * kCubeH);
    (void)f;
}

void BM_CubeMapWarp(benchmark::State& state)
{
    Fixture& f = fixture();
    // The filter stays set on the shared projector after the benchmark ends, so each run sets its
    // own. The loop reuses the fixture's map and times the warp alone.
    f.projector.setFilterType(static_cast<int>(state.range(0)));
    for (auto _ : state)
        f.projector.resample(f.pano, f.cubeOut, f.cubeOut.box(), {kPanoW, kPanoH});
    setOutputPixels(state, double(kCubeW) * kCubeH);
}

void BM_CubeMapConversion(benchmark::State& state)
{
    Fixture& f = fixture();
    ProjectFromTo p = converter();
    p.setFilterType(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // Recomputing the map in each iteration makes this the cost of a full conversion, against
        // BM_CubeMapWarp where the map is ready.
        p.computeMap();
        p.resample(f.pano, f.cubeOut, f.cubeOut.box(), {kPanoW, kPanoH});
    }
    setOutputPixels(state, double(kCubeW) * kCubeH);
}

// The reference: a plain bilinear remap through the same map, same edge
// rules (taps clamped, truncation outside gives 0), no kernel machinery.
void BM_ReferenceBilinearRemap(benchmark::State& state)
{
    Fixture& f = fixture();
    const Image& map = *f.projector.map();
    // Map values are fractions of the image, with 1 meaning the last pixel centre: 0.5 becomes 0.5
    // * 4095 = 2047.5, halfway between columns 2047 and 2048.
    const float ex = kPanoW - 1.f, ey = kPanoH - 1.f;
    for (auto _ : state)
        tbb::parallel_for(0, kCubeH, [&](int y) {
            const float* mx = static_cast<const float*>(map.address(0, y, 0));
            const float* my = static_cast<const float*>(map.address(0, y, 1));
            float* out[kChannels];
            for (int c = 0; c < kChannels; ++c)
                out[c] = static_cast<float*>(f.cubeOut.address(0, y, c));
            for (int x = 0; x < kCubeW; ++x) {
                const float sx = mx[x] * ex, sy = my[x] * ey;
                // Testing for inside and negating the result also sends NaN coordinates here,
                // since every comparison with NaN is false; they would otherwise reach the integer
                // conversion below.
                if (!(sx > -1.f && sx < kPanoW && sy > -1.f && sy < kPanoH)) {
                    for (int c = 0; c < kChannels; ++c)
                        out[c][x] = 0.f;
                    continue;
                }
                // floor is needed because a plain cast rounds towards zero: -0.25 must give index
                // -1 and weight 0.75, not index 0 and weight -0.25.
                const float fx = std::floor(sx), fy = std::floor(sy);
                const float tx = sx - fx, ty = sy - fy;
                const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
                // After the test above, ix lies between -1 and 4095. At -1 both taps become column
                // 0, and at 4095 both become column 4095, so a position just past an edge repeats
                // the edge pixel.
                const int xa = ix < 0 ? 0 : ix, xb = ix + 1 > kPanoW - 1 ? kPanoW - 1 : ix + 1;
                const int ya = iy < 0 ? 0 : iy, yb = iy + 1 > kPanoH - 1 ? kPanoH - 1 : iy + 1;
                for (int c = 0; c < kChannels; ++c) {
                    const float* r0 = static_cast<const float*>(f.pano.address(0, ya, c));
                    const float* r1 = static_cast<const float*>(f.pano.address(0, yb, c));
                    // Blends along x in the two rows first and then along y between the results,
                    // with tx and ty as the weights of the right and lower taps.
                    const float lo = r0[xa] + (r0[xb] - r0[xa]) * tx;
                    const float hi = r1[xa] + (r1[xb] - r1[xa]) * tx;
                    out[c][x] = lo + (hi - lo) * ty;
                }
            }
        });
    setOutputPixels(state, double(kCubeW) * kCubeH);
}

void BM_QuaternionRotate(benchmark::State& state)
{
    Fixture& f = fixture();
    QuaternionRotate rotate;
    rotate.setFilterType(static_cast<int>(state.range(0)));
    // The rotation is fixed outside the loop, so the timing covers apply alone. Input and output
    // have the same lat-long size, hence the panorama's pixel count in the counters.
    const Norv::Image::Quaternion q =
        Norv::Image::Quaternion::fromAxisAngle(0.4, Norv::Image::Vector3(0.3f, 1.f, 0.2f));
    for (auto _ : state)
        rotate.apply(f.pano, f.panoOut, q);
    setOutputPixels(state, double(kPanoW) * kPanoH);
}

BENCHMARK(BM_CubeMapProjectionMap)->Unit(benchmark::kMillisecond)->UseRealTime();
// Each Arg registers a separate run and arrives in the benchmark as state.range(0), where it is
// cast back to the filter type.
BENCHMARK(BM_CubeMapWarp)->Arg(eBilinearFilter)->Arg(eBicubicFilter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CubeMapConversion)
    ->Arg(eBilinearFilter)
    ->Arg(eBicubicFilter)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ReferenceBilinearRemap)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuaternionRotate)->Arg(eBilinearFilter)->Arg(eBicubicFilter)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

// The stock main prints no ratios, so the reference remap is compared through the counters. It
// must stand outside the unnamed namespace, as it defines main.
BENCHMARK_MAIN();
