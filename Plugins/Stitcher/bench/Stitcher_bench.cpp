// The stitcher's six-camera render into a 2048 x 1024 panorama through the
// host graph: warps off, warps on with an empty vector cache, and warps on
// again with the vectors cached. The yardsticks are six reprojections of the
// same cameras to the same size with the projection the spherical transform
// uses and, where OpenCV's stitching module is found, its compositing with
// the cameras known (spherical warps, graph-cut seams at its usual 0.1
// megapixel seam scale, multi-band blending). The warped render also gives
// its time per overlapping camera pair. The last lines print the ratios.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <Norv/Image/ImagePlane.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/Node.h>

#include <OpenImageIO/imageio.h>

#include <ambrel/BuiltinNodes.h>
#include <ambrel/Graph.h>
#include <ambrel/Script.h>

#include <Norv/Image/Description.h>

#ifdef TESSIM_BENCH_OPENCV_STITCHING
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/blenders.hpp>
#include <opencv2/stitching/detail/seam_finders.hpp>
#include <opencv2/stitching/detail/util.hpp>
#include <opencv2/stitching/detail/warpers.hpp>
#endif

#include <Panorama/ImageProjection.h>
#include <Stitcher/StitcherPlugin.h>

#include "PluginBase/qirImageMemory.h"
#include "PluginBase/qirKernelRegistration.h"
#include "Qir/QirLibrary.h"
#include <TestSupport/RatioReport.h>
#include "Base/qnAngles.h"

namespace {

using Qir::Image::Image;
using namespace Qir::ImageProjection;

// Times the stitcher against plain reprojection and, if compiled in, OpenCV's compositing, all fed
// with the same six views. Fixture makes those views by projecting one synthetic panorama into
// each camera, writes them as EXR files and builds a graph that reads them, joins them as views,
// attaches the rig as metadata and ends in two stitcher nodes, "Off" and "On". The yardsticks take
// the views from memory instead. The benchmarks share one fixture, built on first use before their
// timed loops. The names in main() must match the registrations above it.
constexpr int kOutW = 2048, kOutH = 1024, kCam = 960, kCameras = 6;
constexpr float kSensor = 36.f;
using Quennel::Base::kPiF;
// Half the sensor over the tangent of half the 110 degree field of view: 18 / tan(55 degrees) is
// about 12.604, in the units of kSensor.
const float kFocal = 18.f / std::tan(55.f * kPiF / 180.f);
// Each pose is yaw, then pitch, in degrees. The rig text and camera() pass them on the other way
// round, pitch first.
const float kPoses[kCameras][2] = {{0.f, 0.f}, {90.f, 0.f}, {180.f, 0.f}, {270.f, 0.f}, {0.f, 90.f}, {0.f, -90.f}};

// Two cameras overlap when their axes are less than the field of view (110
// degrees) apart: on this rig every pair of perpendicular axes, twelve.
int overlappingPairs()
{
    // Turns a pose into the unit vector the camera looks along: {0, 0} gives (0, 0, 1), {90, 0}
    // gives (1, 0, 0) and {0, 90} gives (0, 1, 0), up to rounding.
    auto axis = [](int i, float d[3]) {
        const float yaw = kPoses[i][0] * kPiF / 180.f, pitch = kPoses[i][1] * kPiF / 180.f;
        d[0] = std::cos(pitch) * std::sin(yaw);
        d[1] = std::sin(pitch);
        d[2] = std::cos(pitch) * std::cos(yaw);
    };
    int pairs = 0;
    for (int i = 0; i < kCameras; ++i)
        for (int j = i + 1; j < kCameras; ++j) {
            float a[3], b[3];
            axis(i, a);
            axis(j, b);
            // cos(110 degrees) is about -0.342. Perpendicular axes have a dot product near 0 and
            // count, opposite ones have -1 and do not: of the 15 pairs, the 3 opposite ones drop
            // out and 12 remain.
            if (a[0] * b[0] + a[1] * b[1] + a[2] * b[2] > std::cos(110.f * kPiF / 180.f))
                ++pairs;
        }
    return pairs;
}

Qir::Compute::Device* cpu() { return QirLibrary::GetCurrentCPUContext().get(); }

CameraParameters camera(int i)
{
    CameraParameters c;
    c.setProjectionType(eRectilinear);
    c.setFocalLength(kFocal);
    c.setSensorSize(kSensor, kSensor);
    c.setRotation(kPoses[i][1], kPoses[i][0], 0.f);
    return c;
}

Image blank(int w, int h, int channels)
{
    return Image(Qir::Image::Info(0, 0, w, h, channels, Qir::Pixel::eFloat32), *cpu());
}

// A textured lat-long: smooth colour with fine detail, so the vectors have something to match.
Image panorama()
{
    // The colour is a function of the viewing direction, not of x and y, so it runs on without a
    // break across the left and right edges and around the poles.
    Image pano = blank(kOutW, kOutH, 3);
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < kOutH; ++y) {
            // One row of one channel, written through a plain float pointer: neighbouring x of the
            // same channel are adjacent in memory.
            float* row = static_cast<float*>(pano.address(0, y, c));
            // Angles are taken at pixel centres, so no row falls exactly on a pole: row 0 is at
            // about -89.91 degrees and row 1023 at +89.91. Row 0 is the bottom of the picture.
            const float phi = (y + 0.5f - kOutH / 2.f) * kPiF / kOutH;
            for (int x = 0; x < kOutW; ++x) {
                const float lambda = (x + 0.5f - kOutW / 2.f) * 2.f * kPiF / kOutW;
                const float d[3] = {std::cos(phi) * std::sin(lambda), std::sin(phi), -std::cos(phi) * std::cos(lambda)};
                // The terms swing by 0.25 and 0.2 about 0.5, which keeps values between 0.05 and
                // 0.95, clear of the limits of the 8-bit copy made for OpenCV. Each channel starts
                // from a different component of d, with the second index wrapping from 2 to 0, so
                // the channels differ.
                row[x] = 0.5f + 0.25f * std::sin(5.f * d[c] + 2.f * d[(c + 1) % 3]) +
                         0.2f * std::sin(40.f * d[0] + 28.f * d[1]) * std::cos(32.f * d[2] - 20.f * d[1]);
            }
        }
    return pano;
}

// Resamples the picture seen by one camera into that of another. The size of out sets the output
// resolution, so out must be allocated before the call.
void project(const CameraParameters& from, const CameraParameters& to, const Image& in, Image& out)
{
    ProjectFromTo p;
    p.firstCamera() = from;
    p.secondCamera() = to;
    p.setOutputDevice(cpu());
    p.setProcessingDevice(cpu());
    p.setInputSize(in.box().width(), in.box().height());
    p.setOutputSize(out.box().width(), out.box().height());
    p.setFilterType(eBicubicFilter);
    // The map depends on the cameras, sizes and filter set above, so it comes after them and
    // before resample(). It is computed anew in each call, and the reprojection yardstick
    // therefore includes its cost.
    p.computeMap();
    p.resample(in, out, out.box(), {in.box().width(), in.box().height()});
}

CameraParameters latLong()
{
    CameraParameters c;
    c.setProjectionType(eLatLong);
    return c;
}

void writeExr(const std::string& path, const Image& image)
{
    const int w = image.box().width(), h = image.box().height();
    // The file takes the three channels of a pixel side by side, while the image is addressed
    // channel by channel, so the pixels are gathered here first.
    std::vector<float> pixels(static_cast<std::size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) // files are top-down, host rows bottom-up
                pixels[(static_cast<std::size_t>(h - 1 - y) * w + x) * 3 + c] =
                    *static_cast<const float*>(image.address(x, y, c));
    auto out = OIIO::ImageOutput::create(path);
    const OIIO::ImageSpec imageSpec(w, h, 3, OIIO::TypeDesc::FLOAT);
    if (out && out->open(path, imageSpec))
        out->write_image(OIIO::TypeDesc::FLOAT, pixels.data());
}

// Describes the rig as "key = value" lines for the ModifyMetaData node. The cameras are numbered
// from 1 and all sit at position 0 0 0, since their views come from a single panorama and have no
// parallax between them.
std::string rig()
{
    std::string text = "vr/rig/numberOfCameras = 6\nvr/rig/diameter = 0.3\nvr/rig/position = 0 0 0\n"
                       "vr/rig/rotation = 0 0 0\n";
    for (int i = 0; i < kCameras; ++i) {
        const std::string key = "vr/camera" + std::to_string(i + 1) + "/";
        std::string links;
        // Links each camera to the five others: the first gets "2,3,4,5,6". The comma goes in only
        // once the list has an entry.
        for (int j = 0; j < kCameras; ++j)
            if (j != i)
                links += (links.empty() ? "" : ",") + std::to_string(j + 1);
        // The field of view and sensor size are written out as text here, so a change to kFocal or
        // kSensor has to be made in this string as well, or the stitcher would be told of other
        // cameras than those that made the views.
        text += key + "name = \"cam\"\n" + key + "outputView = 0\n" + key + "projection = 0\n" + key +
                "width = " + std::to_string(kCam) + "\n" + key + "height = " + std::to_string(kCam) + "\n" + key +
                "focal = double " + std::to_string(kFocal) + "\n" + key + "hfov = double 110\n" + key +
                "sensor = 36 36\n" + key + "shift = 0 0\n" + key + "K = 0 0 0\n" + key + "position = 0 0 0\n" + key +
                "rotation = " + std::to_string(kPoses[i][1]) + " " + std::to_string(kPoses[i][0]) + " 0\n" + key +
                "links = \"" + links + "\"\n";
    }
    return text;
}

// Owns what the benchmarks share: the scratch directory, the six views in memory and the graph
// that reads the same views from disk.
struct Fixture {
    Fixture()
    {
        // Kernels and the CPU device are registered first, because the images below are allocated
        // on that device and projected with it.
        Quennel::Research::registerPrecompiledKernels();
        Quennel::Research::registerPanoramaPrecompiledKernels();
        Qir::ImageMemory::MemoryManager::addDevice(cpu());
        // Per process: two benchmark runs at once must not share their files.
        dir = std::filesystem::temp_directory_path() / ("stitcher-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        const Image pano = panorama();
        Ambrel::Script script;
        script.views = {"main", "cam1", "cam2", "cam3", "cam4", "cam5", "cam6"};
        // Inputs are collected in the order of the names in the join's views knob, Main first and
        // then Cam1 to Cam6, so that each file ends up in the view of its own camera.
        std::vector<std::string> joined{"Main"};
        script.nodes.push_back({"Read", "Main", {}, {{"file", (dir / "pano.exr").string()}}});
        writeExr((dir / "pano.exr").string(), pano);
        for (int i = 0; i < kCameras; ++i) {
            cameras.push_back(blank(kCam, kCam, 3));
            project(latLong(), camera(i), pano, cameras.back());
            const std::string file = (dir / ("cam" + std::to_string(i + 1) + ".exr")).string();
            writeExr(file, cameras.back());
            const std::string name = "Cam" + std::to_string(i + 1);
            script.nodes.push_back({"Read", name, {}, {{"file", file}}});
            joined.push_back(name);
        }
        script.nodes.push_back({"JoinViews", "Join", joined, {{"views", "main cam1 cam2 cam3 cam4 cam5 cam6"}}});
        script.nodes.push_back({"ModifyMetaData", "Rig", {"Join"}, {{"metadata", rig()}}});
        // The two stitchers share the input "Rig", so their times differ by the warps alone. "On"
        // leaves enableWarps at its default and sets stitchKeys.
        script.nodes.push_back({"S_Stitcher1_0", "Off", {"Rig"}, {{"enableWarps", "false"}}});
        script.nodes.push_back({"S_Stitcher1_0", "On", {"Rig"}, {{"stitchKeys", "{curve 1 1}"}}});
        // Static, and finished before the static fixture that is being built around it, so at exit
        // it is destroyed after the graph.
        static const Norv::Image::Description description(Quennel::Research::stitcherClassName(),
                                                          Quennel::Research::buildStitcherPlugin, "bench");
        Ambrel::registerBuiltinNodes();
        graph = Ambrel::Graph::fromScript(script);
    }
    // Runs at program exit, as the one fixture is a static. The body comes before the members are
    // destroyed, so the graph still exists while its files are removed.
    ~Fixture() { std::filesystem::remove_all(dir); }

    // Gives the stitcher of a node, validated and ready to render. The node must be "Off" or "On",
    // as the cast yields null for an operator of another class. The benchmarks call this before
    // their loops, which keeps validation out of the times.
    Quennel::Research::StitcherPlugin* op(const char* node)
    {
        auto* p =
            dynamic_cast<Quennel::Research::StitcherPlugin*>(graph->find(node)->op(Norv::Image::OutputContext(1, 1)));
        p->doPreValidate();
        p->validate(true);
        return p;
    }

    std::filesystem::path dir;
    std::vector<Image> cameras;
    std::unique_ptr<Ambrel::Graph> graph;
};

// The static is built by the first benchmark that asks for it and then reused, so projecting and
// writing the views happens once per process.
Fixture& fixture()
{
    static Fixture f;
    return f;
}

// Renders the full panorama in four channels into a new plane, so the plane's allocation is part
// of each measured time. An error is printed and the run goes on; a time with messages beside it
// is not that of a good render.
void render(Quennel::Research::StitcherPlugin* op)
{
    Norv::Image::ImagePlane plane(Norv::Image::Box(0, 0, kOutW, kOutH), false, Norv::Image::Mask_RGBA);
    op->renderPlane(plane);
    if (op->hasError())
        std::fprintf(stderr, "%s\n", op->errorMessage().c_str());
    // Reading a pixel into DoNotOptimize keeps the compiler from treating the result as unused.
    benchmark::DoNotOptimize(plane.at(0, 0, 0));
}

void BM_StitchWarpsOff(benchmark::State& state)
{
    auto* op = fixture().op("Off");
    for (auto _ : state)
        render(op);
}

// Also renders warps off outside the timed part, for the vectors' own time
// per overlapping pair.
void BM_StitchWarpsOnFirstRender(benchmark::State& state)
{
    auto* op = fixture().op("On");
    auto* off = fixture().op("Off");
    using Clock = std::chrono::steady_clock;
    double onSeconds = 0, offSeconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        // Emptied in each iteration, or the second one would find the vectors of the first and
        // measure the cached case.
        op->vectorCache().clear();
        render(op);
        onSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
        // The render without warps stays out of the reported time but is still measured with a
        // clock of its own, as the counters need both sums.
        state.PauseTiming();
        const auto t1 = Clock::now();
        render(off);
        offSeconds += std::chrono::duration<double>(Clock::now() - t1).count();
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations()), pairs = overlappingPairs();
    state.counters["pairs"] = pairs;
    // Seconds over all iterations become milliseconds per iteration and pair: 4.8 s in 2
    // iterations with 12 pairs is 200 ms. If the renders without warps took 1.2 s of that, 150 ms
    // per pair are left for the vectors.
    state.counters["ms_per_pair"] = 1e3 * onSeconds / n / pairs;
    state.counters["vector_ms_per_pair"] = 1e3 * (onSeconds - offSeconds) / n / pairs;
}

void BM_StitchWarpsOnVectorsCached(benchmark::State& state)
{
    auto* op = fixture().op("On");
    // Fills the cache before timing starts, so the result does not depend on whether the
    // first-render benchmark ran earlier in the process.
    render(op);
    for (auto _ : state)
        render(op);
}

void BM_YardstickSixReprojections(benchmark::State& state)
{
    Fixture& f = fixture();
    // One target is overwritten by all six projections. Nothing is blended: only the cost of
    // resampling to the panorama's size counts.
    Image out = blank(kOutW, kOutH, 3);
    for (auto _ : state)
        for (int i = 0; i < kCameras; ++i)
            project(camera(i), latLong(), f.cameras[std::size_t(i)], out);
}

#ifdef TESSIM_BENCH_OPENCV_STITCHING
// The six views as OpenCV's compositing takes them: 8-bit colour, each
// camera's intrinsics and its rotation (camera to world; a cube of axes, as
// the stitcher's rig).
struct OpenCVRig {
    std::vector<cv::Mat> images, K, R;
    OpenCVRig()
    {
        // OpenCV wants the focal length in pixels: 12.604 / 36 * 960 is about 336.1.
        const float focalPixels = kFocal / kSensor * kCam;
        for (int i = 0; i < kCameras; ++i) {
            const Image& cam = fixture().cameras[std::size_t(i)];
            cv::Mat im(kCam, kCam, CV_8UC3);
            // Flips the rows, as OpenCV's run from the top, and the channels, as its colour order
            // is blue, green, red: y = 0 goes to row 959 and red, c = 0, to index 2. saturate_cast
            // clamps what the bicubic filter may have pushed outside the range.
            for (int y = 0; y < kCam; ++y)
                for (int x = 0; x < kCam; ++x)
                    for (int c = 0; c < 3; ++c)
                        im.at<cv::Vec3b>(kCam - 1 - y, x)[2 - c] =
                            cv::saturate_cast<unsigned char>(255.f * *static_cast<const float*>(cam.address(x, y, c)));
            images.push_back(im);
            K.push_back((cv::Mat_<float>(3, 3) << focalPixels, 0, kCam / 2.f, 0, focalPixels, kCam / 2.f, 0, 0, 1));
            const float yaw = kPoses[i][0] * kPiF / 180.f, pitch = kPoses[i][1] * kPiF / 180.f;
            const cv::Mat ry =
                (cv::Mat_<float>(3, 3) << std::cos(yaw), 0, std::sin(yaw), 0, 1, 0, -std::sin(yaw), 0, std::cos(yaw));
            const cv::Mat rx = (cv::Mat_<float>(3, 3) << 1, 0, 0, 0, std::cos(pitch), -std::sin(pitch), 0,
                                std::sin(pitch), std::cos(pitch));
            // Pitch is applied first, then yaw. A pitch of 90 takes the forward axis (0, 0, 1) to
            // (0, -1, 0), which is up in OpenCV, where y points down; a yaw of 90 takes it to (1,
            // 0, 0).
            R.push_back(ry * rx);
        }
    }
};

// Warps the images (or masks) at `scale` of the cameras' resolution onto a
// sphere whose full turn is `width` pixels.
void warpAll(const OpenCVRig& rig, const std::vector<cv::Mat>& in, float scale, float width, int interpolation,
             int border, std::vector<cv::Mat>& out, std::vector<cv::Point>& corners)
{
    // The warper takes the sphere's radius in pixels, the full turn divided by 2 pi: a width of
    // 2048 gives about 326.
    cv::detail::SphericalWarper warper(width / (2.f * kPiF));
    out.resize(in.size());
    corners.resize(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Copying a cv::Mat shares its data. Without the clone, the scaling below would change the
        // rig's own matrix and spoil each later warp.
        cv::Mat K = rig.K[i].clone();
        // Only the first two rows are in pixels; the last must stay 0 0 1. At the seam scale of
        // about 0.329 the focal length goes from 336.1 to 110.7 and the centre from 480 to 158.1.
        K.rowRange(0, 2) *= scale;
        corners[i] = warper.warp(in[i], K, rig.R[i], interpolation, border, out[i]);
    }
}

void BM_YardstickOpenCVGraphCutMultiBand(benchmark::State& state)
{
    // Built once before the loop, so the conversion to 8 bits is not timed.
    static const OpenCVRig rig;
    // Scales a view to 0.1 megapixel: sqrt(100000 / 921600) is about 0.329, and the sphere's full
    // turn shrinks with it to about 675 pixels. The minimum keeps views that are already smaller
    // from being enlarged.
    const double seamScale = std::min(1.0, std::sqrt(0.1e6 / (double(kCam) * kCam)));
    const float seamWidth = static_cast<float>(kOutW * seamScale);
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        // Seams on small copies, as the stitching module finds them.
        std::vector<cv::Mat> small(kCameras), masks(kCameras), warped, warpedMasks;
        std::vector<cv::UMat> warpedFloat(kCameras);
        std::vector<cv::Point> corners;
        for (int i = 0; i < kCameras; ++i) {
            cv::resize(rig.images[std::size_t(i)], small[std::size_t(i)], cv::Size(), seamScale, seamScale,
                       cv::INTER_LINEAR_EXACT);
            masks[std::size_t(i)] = cv::Mat(small[std::size_t(i)].size(), CV_8U, cv::Scalar(255));
        }
        warpAll(rig, small, static_cast<float>(seamScale), seamWidth, cv::INTER_LINEAR, cv::BORDER_REFLECT, warped,
                corners);
        // Nearest-neighbour sampling keeps the mask at 0 or 255, and the constant border leaves it
        // 0 outside the view. The colours above use a reflected border instead, so no black bleeds
        // in at their edges.
        warpAll(rig, masks, static_cast<float>(seamScale), seamWidth, cv::INTER_NEAREST, cv::BORDER_CONSTANT,
                warpedMasks, corners);
        for (int i = 0; i < kCameras; ++i)
            warped[std::size_t(i)].convertTo(warpedFloat[std::size_t(i)], CV_32F);
        std::vector<cv::UMat> seamMasks(kCameras);
        for (int i = 0; i < kCameras; ++i)
            warpedMasks[std::size_t(i)].copyTo(seamMasks[std::size_t(i)]);
        // Works on seamMasks in place, cutting overlapping masks back to the seams. It needs
        // floating-point images, hence the conversion above.
        cv::detail::GraphCutSeamFinder(cv::detail::GraphCutSeamFinderBase::COST_COLOR)
            .find(warpedFloat, corners, seamMasks);

        // Full size: warp, cut each view's mask by its seam and blend.
        std::vector<cv::Mat> full, fullMasks, ones(kCameras);
        std::vector<cv::Point> fullCorners;
        for (int i = 0; i < kCameras; ++i)
            ones[std::size_t(i)] = cv::Mat(rig.images[std::size_t(i)].size(), CV_8U, cv::Scalar(255));
        warpAll(rig, rig.images, 1.f, kOutW, cv::INTER_LINEAR, cv::BORDER_REFLECT, full, fullCorners);
        warpAll(rig, ones, 1.f, kOutW, cv::INTER_NEAREST, cv::BORDER_CONSTANT, fullMasks, fullCorners);
        std::vector<cv::Size> sizes;
        for (const cv::Mat& m : fullMasks)
            sizes.push_back(m.size());
        const cv::Rect area = cv::detail::resultRoi(fullCorners, sizes);
        const float blendWidth = std::sqrt(static_cast<float>(area.area())) * 0.05f;
        // The number of bands follows from a blend width of 5 percent of the square root of the
        // area. For 2048 x 1024 that is about 72.4 pixels, whose base-2 logarithm is 6.18; rounded
        // up to 7, less one, it gives 6 bands.
        cv::detail::MultiBandBlender blender(false,
                                             static_cast<int>(std::ceil(std::log(blendWidth) / std::log(2.f))) - 1);
        blender.prepare(area);
        for (int i = 0; i < kCameras; ++i) {
            cv::Mat dilated, seam, image;
            // Grows the small mask by a pixel so that neighbours still meet after enlarging. The
            // full-size mask then trims it back to what the camera really covers.
            cv::dilate(seamMasks[std::size_t(i)], dilated, cv::Mat());
            cv::resize(dilated, seam, fullMasks[std::size_t(i)].size(), 0, 0, cv::INTER_LINEAR_EXACT);
            // The blender takes signed 16-bit images.
            full[std::size_t(i)].convertTo(image, CV_16S);
            blender.feed(image, seam & fullMasks[std::size_t(i)], fullCorners[std::size_t(i)]);
        }
        cv::Mat result, resultMask;
        blender.blend(result, resultMask);
        benchmark::DoNotOptimize(result.data);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    const double pairs = overlappingPairs();
    state.counters["pairs"] = pairs;
    state.counters["ms_per_pair"] = 1e3 * seconds / static_cast<double>(state.iterations()) / pairs;
}
#endif

BENCHMARK(BM_StitchWarpsOff)->Unit(benchmark::kMillisecond)->UseRealTime();
// The fixed count becomes part of the benchmark's name as "/iterations:2", so the name in main()
// has to change with it.
BENCHMARK(BM_StitchWarpsOnFirstRender)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_StitchWarpsOnVectorsCached)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_YardstickSixReprojections)->Unit(benchmark::kMillisecond)->UseRealTime();
#ifdef TESSIM_BENCH_OPENCV_STITCHING
BENCHMARK(BM_YardstickOpenCVGraphCutMultiBand)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

} // namespace

int main(int argc, char** argv)
{
    // Google Benchmark adds "/real_time" to a name for UseRealTime(), so the suffix belongs to the
    // names looked up here.
    const std::string yardstick = "BM_YardstickSixReprojections/real_time";
    const std::string opencv = "BM_YardstickOpenCVGraphCutMultiBand/real_time";
    const std::string warped = "BM_StitchWarpsOnFirstRender/iterations:2/real_time";
    // Each entry pairs a stitcher run with the yardstick it is held against. The last two name a
    // benchmark that is registered only when TESSIM_BENCH_OPENCV_STITCHING is defined.
    return benchratio::runWithRatios(argc, argv,
                                     {{"BM_StitchWarpsOff/real_time", yardstick},
                                      {warped, yardstick},
                                      {"BM_StitchWarpsOnVectorsCached/real_time", yardstick},
                                      {"BM_StitchWarpsOff/real_time", opencv},
                                      {warped, opencv}});
}
