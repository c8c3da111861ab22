// The preview renderer end to end through host inputs: six fisheye views cut
// from a generated lat-long, ellipse crops for their alpha, stitched back
// into a host plane and compared with the original.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include <Norv/Image/ImagePlane.h>
#include <Norv/Image/Matrix4.h>

#include "Panorama/CropMasks.h"
#include "Panorama/ImageProjection.h"
#include "Panorama/PanoramaRenderer.h"
#include "RendererTestSupport.h"
#include "StitchTestSupport.h"
#include "libTessimVR/Rig/qnCameraRigDefinition.h"
#include "Base/qnAngles.h"

namespace {

using namespace renderertest;
using namespace Qir::ImageProjection;
using Quennel::Research::CameraDefinition;
using Quennel::Research::CameraRigDefinition;
using Quennel::Research::CropDefinition;
using Quennel::Research::PanoramaRenderer;
using stitchtest::at;
using stitchtest::blank;
using stitchtest::make;

// The lat-long is twice as wide as high, so a pixel spans the same angle both ways: 360 / 512 =
// 180 / 256, about 0.7 degrees.
constexpr int kW = 512, kH = 256, kView = 256, kCameras = 6;
using Quennel::Base::kPiF;
// An equidistant lens puts an angle t at focal * t from the centre. Half the unit sensor is 0.5,
// so each view reaches 0.5 / 0.4 = 1.25 radians, about 72 degrees. The directions farthest from
// all six axes are about 55 degrees away, which leaves an overlap.
constexpr float kFocal = 0.4f;

struct Pose {
    float yaw, pitch;
};
// Four views round the horizon, then straight up and straight down. Yaw 0 looks along -Z, the
// middle of the lat-long.
const std::array<Pose, kCameras> kPoses{
    {{0.f, 0.f}, {90.f, 0.f}, {180.f, 0.f}, {270.f, 0.f}, {0.f, 90.f}, {0.f, -90.f}}};

// Uses pixel centres, so column 0 lies half a pixel inside the -180 degree edge and row 0 half a
// pixel above the lower pole. Rows count upwards.
std::array<float, 3> direction(int x, int y)
{
    const float lambda = (x - (kW - 1) / 2.f) * 2.f * kPiF / kW;
    const float phi = (y - (kH - 1) / 2.f) * kPiF / kH;
    return {std::cos(phi) * std::sin(lambda), std::sin(phi), -std::cos(phi) * std::cos(lambda)};
}

const Qir::Image::Image& panorama()
{
    // Built on first use and shared by the tests, as both the source of the views and the
    // reference for the result.
    static const Qir::Image::Image pano = make(Qir::Image::Box(0, 0, kW, kH), 3, [](int x, int y, int c) {
        // The colour depends on the direction alone, so it has no seam at the side edges or the
        // poles that could spoil the comparison.
        const std::array<float, 3> d = direction(x, y);
        const float f[3] = {std::sin(5.f * d[0] + 2.f * d[1]), std::cos(4.f * d[2] - 3.f * d[0]),
                            std::sin(6.f * d[1] + 4.f * d[2])};
        const float t = std::sin(20.f * d[0] + 14.f * d[1]) * std::cos(16.f * d[2] - 10.f * d[1]);
        // Stays between 0.05 and 0.95. The term t adds finer detail, which makes a small
        // misalignment cost decibels.
        return 0.5f + 0.25f * f[c] + 0.2f * t;
    });
    return pano;
}

// The rig's camera at `pose`: an equidistant fisheye on a unit sensor.
CameraParameters fisheyeAt(const Pose& pose)
{
    CameraParameters camera;
    camera.setProjectionType(eFisheye);
    camera.setFisheyeModel(eEquidistant);
    camera.setFocalLength(kFocal);
    camera.setSensorSize(1.f, 1.f);
    // Must agree with the rotation, focal length and sensor given to the rig in SetUp; otherwise
    // the views are cut at one pose and stitched at another.
    camera.setRotation(pose.pitch, pose.yaw, 0.f);
    return camera;
}

Qir::Image::Image cut(const Pose& pose)
{
    const CameraParameters camera = fisheyeAt(pose);
    CameraParameters source;
    source.setProjectionType(eLatLong);
    return stitchtest::reprojected(panorama(), source, camera, kView, kView, eBicubicFilter);
}

class PreviewEndToEnd : public stitchtest::StitchTest {
protected:
    void SetUp() override
    {
        StitchTest::SetUp();
        rig.setNumberCameras(kCameras);
        for (int i = 0; i < kCameras; ++i) {
            CameraDefinition c;
            // The same lens and pose that cut() uses, written into the rig the renderer reads.
            c.setProjection(Quennel::Research::eProjectionFisheye);
            c.setFocalLength(kFocal);
            c.setSensorSize(1.0, 1.0);
            c.setRotation(kPoses[i].pitch, kPoses[i].yaw, 0.0);
            rig.setCamera(static_cast<unsigned long>(i), c);
            CropDefinition crop;
            // The inputs carry RGB only, so the alpha for blending has to come from this crop.
            crop.setShape(Quennel::Research::eCropElliptical);
            crop.setFeather(0.05);
            rig.setCrop(static_cast<unsigned long>(i), crop);
            // Cutting is done once per process; later tests find the sources already filled. The
            // op gets plain pointers, and the static array keeps ownership.
            if (!inputs()[static_cast<std::size_t>(i)])
                inputs()[static_cast<std::size_t>(i)] = PixelSource::fromImage(cut(kPoses[i]), Mask_RGB);
            op.set_input(i, inputs()[static_cast<std::size_t>(i)].get());
        }
    }
    static std::array<std::unique_ptr<PixelSource>, kCameras>& inputs()
    {
        static std::array<std::unique_ptr<PixelSource>, kCameras> sources;
        return sources;
    }

    // An index of -1 stitches all the given cameras; the single-camera test passes that camera's
    // number and sets `single`, which changes the sampling settings before the render.
    std::unique_ptr<ImagePlane> render(const Norv::Image::Matrix4& transform, const std::set<int>& cameras, int index,
                                       bool single = false)
    {
        auto plane = std::make_unique<ImagePlane>(Box(0, 0, kW, kH), false, ChannelSet(Mask_RGBA));
        PanoramaRenderer r(&op, &rig, QirLibrary::GetCurrentCPUContext(), QirLibrary::GetCurrentCPUContext(),
                           transform);
        r.setMultiViewInterface(&views);
        if (single) {
            r.setResampleType(1);
            r.setVectorsAtOutputResolution(true);
        }
        EXPECT_TRUE(r.renderCameras(*plane, cameras, index));
        EXPECT_FALSE(op.hasError()) << op.errorMessage();
        return plane;
    }

    // PSNR of the colour of a against b shifted left by dx (with wrap), over
    // the pixels both cover.
    static double psnr(const ImagePlane& a, const std::function<float(int, int, int)>& b, int* covered = nullptr)
    {
        // Only the alpha of a decides which pixels count, and b is a plain function, so a caller
        // builds any shift into it. The peak is 1: 30 dB means a root mean square error of about
        // 0.032.
        double sum = 0.0;
        long n = 0;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                if (a.at(x, y, 3) <= 0.01f)
                    continue;
                for (int c = 0; c < 3; ++c) {
                    const double d = a.at(x, y, c) - b(x, y, c);
                    sum += d * d;
                }
                ++n;
            }
        if (covered)
            *covered = static_cast<int>(n);
        // No covered pixel gives 0 dB, so an empty render fails the minimum instead of dividing by
        // zero.
        return n ? 10.0 * std::log10(1.0 / (sum / (3.0 * n))) : 0.0;
    }

    CameraRigDefinition rig;
    RenderingOp op;
    CameraInputs views{kCameras};
    const std::set<int> all{0, 1, 2, 3, 4, 5};
};

TEST_F(PreviewEndToEnd, SixFisheyeViewsRebuildThePanorama)
{
    const auto plane = render(Norv::Image::Matrix4(), all, -1);
    int covered = 0;
    const double db = psnr(
        *plane, [](int x, int y, int c) { return at(panorama(), x, y, c); }, &covered);
    std::printf("preview stitch: %.2f dB over %d pixels\n", db, covered);
    // At least 99% of the 131072 pixels, that is more than 129761, must have alpha.
    EXPECT_GT(covered, kW * kH * 99 / 100);
    EXPECT_GE(db, 30.0);
}

TEST_F(PreviewEndToEnd, RigTransformTurnsThePanorama)
{
    const auto straight = render(Norv::Image::Matrix4(), all, -1);
    Norv::Image::Matrix4 yaw;
    yaw.rotateY(kPiF / 2.f);
    const auto turned = render(yaw, all, -1);
    // A camera turned to the left by a quarter turn shows at x - W / 4.
    const auto shifted = [&](int shift) {
        // Adding kW keeps the column positive for negative shifts: x = 0 with a shift of -128
        // reads column 384.
        return psnr(*turned, [&](int x, int y, int c) { return straight->at((x + shift + kW) % kW, y, c); });
    };
    // Checking the other direction too shows that the match depends on the sense of the rotation
    // and not on a panorama that looks alike everywhere.
    const double expected = shifted(kW / 4), opposite = shifted(-kW / 4);
    std::printf("turned preview: %.2f dB shifted a quarter, %.2f dB the other way\n", expected, opposite);
    EXPECT_GE(expected, 30.0);
    EXPECT_LT(opposite, 20.0);
}

// Camera 2's crop ellipse carried into the lat-long by the engine's own lens
// model: where the single-camera preview may show anything.
Qir::Image::Image projectedCrop(const Pose& pose)
{
    Qir::Image::Image mask = blank(Qir::Image::Box(0, 0, kView, kView), 1);
    Quennel::Research::CropMaskGenerator ellipse;
    ellipse.setShape(1);
    // The same feather as the rig's crops, so that the edges can be compared.
    ellipse.setFeather(0.05f);
    ellipse.generate(mask);
    const CameraParameters camera = fisheyeAt(pose);
    CameraParameters latLong;
    latLong.setProjectionType(eLatLong);
    return stitchtest::reprojected(mask, camera, latLong, kW, kH, eBilinearFilter);
}

TEST_F(PreviewEndToEnd, SingleCameraPreviewCoversOnlyItsCrop)
{
    // Its yaw is 180 degrees, so its centre falls on the side edge of the lat-long, and the middle
    // column looks the opposite way.
    const int camera = 2; // looking along +Z
    const auto plane = render(Norv::Image::Matrix4(), {camera}, camera, true);
    const Qir::Image::Image crop = projectedCrop(kPoses[camera]);
    long seen = 0, inside = 0, outsideSeen = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const bool shown = plane->at(x, y, 3) > 0.01f;
            const float c = at(crop, x, y, 0);
            seen += shown;
            inside += c > 0.5f;
            // Edges differ by a filter's reach; anything beyond is a fault.
            outsideSeen += shown && c <= 0.f;
        }
    std::printf("single camera: %ld pixels shown, %ld inside its crop, %ld beyond it\n", seen, inside, outsideSeen);
    EXPECT_GT(seen, kW * kH / 5);
    EXPECT_LT(seen, kW * kH / 2);
    // The area shown may differ by 5% from the crop's area, counted where the projected mask is
    // above one half.
    EXPECT_NEAR(static_cast<double>(seen), static_cast<double>(inside), 0.05 * inside);
    EXPECT_LT(outsideSeen, seen / 100);
    EXPECT_GT(plane->at(0, kH / 2, 3), 0.9f);
    // Directly behind the camera the alpha must be exactly zero, not just small.
    EXPECT_EQ(plane->at(kW / 2, kH / 2, 3), 0.f);
    EXPECT_NEAR(plane->at(0, kH / 2, 0), at(panorama(), 0, kH / 2, 0), 0.05f);
}

} // namespace
