// The render driver and fetches of the panorama renderer over small host
// inputs, and the preview renderer's geometry and crop-mask alpha.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Norv/Image/ImagePlane.h>

#include "Base/qnException.h"
#include "Panorama/OutputLayers.h"
#include "Panorama/PanoramaRenderer.h"
#include "Panorama/Stitcher.h"
#include "PluginBase/qirImageMemory.h"
#include "Qir/QirLibrary.h"
#include "RendererTestSupport.h"
#include "libTessimVR/Rig/qnCameraRigDefinition.h"
#include "Base/qnAngles.h"

using Quennel::Base::kPi;

namespace {

using namespace renderertest;
using namespace Quennel::Research;
using Qir::ImageProjection::CameraParameters;
using Qir::ImageProjection::DistortionParameters;
using Qir::ImageProjection::SphereParameters;

// Small sizes keep the many renders quick; the output keeps the 2:1 shape of a lat-long.
constexpr int kCam = 48, kOutW = 96, kOutH = 48;

Qir::Compute::DevicePtr cpu() { return QirLibrary::GetCurrentCPUContext(); }

// Counts the host fetches of its pixels.
class CountingSource : public PixelSource {
public:
    using PixelSource::PixelSource;
    void fetchPlane(ImagePlane& plane) override
    {
        ++fetches;
        PixelSource::fetchPlane(plane);
    }
    int fetches = 0;
};

// The phase changes with channel and camera, so a swapped channel or camera gives other values.
// The range is 0.1 to 0.9, so colour is never zero and can be told from a cleared plane.
float pattern(int x, int y, Channel c, int camera)
{
    return 0.1f + 0.8f * (0.5f + 0.5f * std::sin(0.3f * x + 0.2f * y + 1.3f * c + 2.1f * camera));
}

// Fisheye cameras looking round the horizon; hooks for the Stitcher.
class TestRenderer : public CommonPanoramaRenderer {
public:
    // The CPU serves as both devices, so results can be read directly through image addresses.
    explicit TestRenderer(Op* op) : CommonPanoramaRenderer(op) { setDevices(cpu(), cpu()); }
    int numberOfCameras() override { return cameras; }
    // The cameras share the circle evenly: with three, camera 1 looks at 120 degrees and camera 2
    // at 240.
    CameraParameters cameraParameters(int c) override
    {
        CameraParameters p;
        p.setProjectionType(Qir::ImageProjection::eFisheye);
        p.setFocalLength(0.4f);
        p.setSensorSize(1.f, 1.f);
        p.setRotation(0.f, 360.f * c / cameras, 0.f);
        return p;
    }
    DistortionParameters distortionParameters(int) override { return DistortionParameters(); }
    SphereParameters sphereParameters() override { return SphereParameters(); }
    // Called from inside a render, so `configure` lets a test look at device state or throw in the
    // middle of it. It runs after the pass-through setting and could override it.
    void configureStitcher(Qir::ImageStitcher::Stitcher& s) override
    {
        s.setPassThrough(passThrough);
        if (configure)
            configure(s);
    }

    // Has to match the count of the fixture's `views`.
    int cameras = 3;
    bool passThrough = false;
    std::function<void(Qir::ImageStitcher::Stitcher&)> configure;
};

// Holds the op, the views and the sources that the renderers refer to by pointer. Renderers are
// made inside the tests and therefore go away before them.
class PanoramaRendering : public ::testing::Test {
protected:
    // Camera c gets the channels of channels[c]; alpha 1 where it has alpha.
    void makeInputs(const std::vector<ChannelSet>& channels)
    {
        for (std::size_t c = 0; c < channels.size(); ++c) {
            const int camera = static_cast<int>(c);
            // The op keeps plain pointers; holding each source by unique_ptr keeps its address
            // fixed while the vector grows. The camera number is captured by value because the
            // function outlives the loop.
            sources.push_back(
                std::make_unique<CountingSource>(kCam, kCam, channels[c], [camera](int x, int y, Channel ch) {
                    return ch == Chan_Alpha ? 1.f : pattern(x, y, ch, camera);
                }));
            op.set_input(camera, sources.back().get());
        }
    }
    // Filling with a value such as 5 lets a test tell a channel that was cleared from one that was
    // left alone.
    ImagePlane plane(const ChannelSet& channels, float fill)
    {
        ImagePlane p(Box(0, 0, kOutW, kOutH), false, channels);
        for (int z = 0; z < p.nComps(); ++z)
            for (int y = 0; y < kOutH; ++y)
                for (int x = 0; x < kOutW; ++x)
                    p.writableAt(x, y, z) = fill;
        return p;
    }
    // Exact comparison on purpose: cleared or untouched values must not differ at all.
    static bool componentIs(const ImagePlane& p, Channel c, float v)
    {
        const int z = p.chanNo(c);
        for (int y = 0; y < kOutH; ++y)
            for (int x = 0; x < kOutW; ++x)
                if (p.at(x, y, z) != v)
                    return false;
        return true;
    }
    // Absolute values, so positive and negative parts cannot cancel; the tests use it to show that
    // something was drawn.
    static double sumOf(const ImagePlane& p, Channel c)
    {
        double s = 0.0;
        const int z = p.chanNo(c);
        for (int y = 0; y < kOutH; ++y)
            for (int x = 0; x < kOutW; ++x)
                s += std::fabs(p.at(x, y, z));
        return s;
    }
    std::unique_ptr<TestRenderer> renderer()
    {
        auto r = std::make_unique<TestRenderer>(&op);
        r->setMultiViewInterface(&views);
        return r;
    }
    // The map of one camera straight from a Stitcher set up as the driver does.
    Qir::Image::Image referenceMap(TestRenderer& r, int camera)
    {
        Qir::ImageMemory::MemoryManager::addDevice(cpu().get());
        Qir::ImageMemory::MemoryContext memory(cpu().get());
        Qir::ImageStitcher::Stitcher s;
        s.setOutputRegion(Qir::Image::Box(0, 0, kOutW, kOutH));
        s.setVectorDetail(0.1f);
        // The renderer under test supplies the pixels and the camera descriptions, so only the
        // driver's own work can make its map differ.
        s.setImageFetcher(&r);
        s.setOutputDevice(cpu().get());
        s.setProcessingDevice(cpu().get());
        // Resample type and vector detail have to equal the driver's, because the maps are
        // compared for exact equality.
        s.setResampleType(1);
        std::vector<Qir::ImageStitcher::StitchCamera> descriptions;
        for (int i = 0; i < r.numberOfCameras(); ++i)
            descriptions.push_back(r.cameraDescription(i));
        s.setCameras(descriptions);
        Qir::Image::Image map(Qir::Image::Info(0, 0, kOutW, kOutH, 2, Qir::Pixel::eFloat32), *cpu());
        // All three cameras are prepared although one is drawn, just as in the render that the map
        // is compared with.
        EXPECT_TRUE(s.prepareCameras({0, 1, 2}));
        EXPECT_TRUE(s.renderCamera(camera, map));
        return map;
    }

    RenderingOp op;
    CameraInputs views{3};
    std::vector<std::unique_ptr<CountingSource>> sources;
    const ChannelSet rgba = Mask_RGBA;
};

TEST_F(PanoramaRendering, StitchMapPlaneWithACameraRendersOnlyThatCamerasMap)
{
    makeInputs({Mask_RGBA, Mask_RGBA, Mask_RGBA});
    const ChannelSet map = getStitchMapChannels();
    // Colour and map share the plane. The fill of 5 shows that the colour channels are cleared to
    // 0, not skipped, when only a map is drawn.
    ImagePlane p = plane(rgba + map, 5.f);
    auto owned = renderer();
    TestRenderer& r = *owned;
    ASSERT_TRUE(r.renderCameras(p, {0, 1, 2}, 2));
    EXPECT_FALSE(op.hasError());
    for (Channel c : rgba)
        EXPECT_TRUE(componentIs(p, c, 0.f)) << "channel " << c;

    const Qir::Image::Image expected = referenceMap(r, 2);
    const Qir::Image::Image other = referenceMap(r, 1);
    // Relies on u having the lower channel number; the next test covers the opposite order by
    // looking both up by name.
    const Channel u = map.first(), v = map.next(map.first());
    double differsFromOther = 0.0;
    for (int y = 0; y < kOutH; ++y)
        for (int x = 0; x < kOutW; ++x) {
            const float eu = *static_cast<const float*>(expected.address(x, y, 0));
            const float ev = *static_cast<const float*>(expected.address(x, y, 1));
            ASSERT_EQ(p.at(x, y, p.chanNo(u)), eu) << x << ", " << y;
            ASSERT_EQ(p.at(x, y, p.chanNo(v)), ev) << x << ", " << y;
            // Adds up the distance to camera 1's map. Without it, a driver that ignored the camera
            // index could pass if all the maps were alike.
            differsFromOther += std::fabs(eu - *static_cast<const float*>(other.address(x, y, 0)));
        }
    EXPECT_GT(differsFromOther, 1.0);
}

// Channel numbers follow the order in which the host first met the names: a
// script that names "stitch_map.v" first gives v the lower number. The map's
// u and v still go to the channels of those names. Run in a fresh process,
// where this test makes the two channels itself.
TEST_F(PanoramaRendering, StitchMapGoesToTheChannelsOfItsNames)
{
    // In this style the child process starts the test program anew and runs just this test, so
    // channels made by earlier tests do not exist there. Exit code 0 is success, 1 a wrong pixel,
    // 2 channels that already existed and 3 a failed render.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const Channel v = getChannel("stitch_map.v", true);
            const Channel u = getChannel("stitch_map.u", true);
            if (!(v < u))
                std::exit(2); // the channels were made before this test
            makeInputs({Mask_RGBA, Mask_RGBA, Mask_RGBA});
            ImagePlane p = plane(ChannelSet{u, v}, 5.f);
            auto owned = renderer();
            if (!owned->renderCameras(p, {0, 1, 2}, 2))
                std::exit(3);
            const Qir::Image::Image expected = referenceMap(*owned, 2);
            for (int y = 0; y < kOutH; ++y)
                for (int x = 0; x < kOutW; ++x)
                    if (p.at(x, y, p.chanNo(u)) != *static_cast<const float*>(expected.address(x, y, 0)) ||
                        p.at(x, y, p.chanNo(v)) != *static_cast<const float*>(expected.address(x, y, 1)))
                        std::exit(1);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(PanoramaRendering, NoCameraOrPassThroughStitchesAndLeavesTheMapZero)
{
    makeInputs({Mask_RGBA, Mask_RGBA, Mask_RGBA});
    const ChannelSet map = getStitchMapChannels();
    for (bool passThrough : {false, true})
        for (int camera : {-1, 2}) {
            // A camera index without pass-through draws that camera's map, which other tests
            // cover. What remains is index -1 in both modes, and index 2 with pass-through, where
            // the index must not switch to the map.
            if (!passThrough && camera >= 0)
                continue;
            ImagePlane p = plane(rgba + map, 5.f);
            auto owned = renderer();
            TestRenderer& r = *owned;
            r.passThrough = passThrough;
            ASSERT_TRUE(r.renderCameras(p, {0, 1, 2}, camera)) << passThrough << " " << camera;
            EXPECT_GT(sumOf(p, Chan_Red), 1.0) << passThrough << " " << camera;
            EXPECT_GT(sumOf(p, Chan_Alpha), 1.0) << passThrough << " " << camera;
            for (Channel c : map)
                EXPECT_TRUE(componentIs(p, c, 0.f)) << passThrough << " " << camera;
        }
}

TEST_F(PanoramaRendering, TwoChannelStitchMapPlaneWithoutACameraComesBackZero)
{
    makeInputs({Mask_RGBA, Mask_RGBA, Mask_RGBA});
    auto owned = renderer();
    TestRenderer& r = *owned;
    // Map renders first leave pooled blocks of the same size holding values.
    for (int round = 0; round < 3; ++round) {
        ImagePlane first = plane(getStitchMapChannels(), 5.f);
        ASSERT_TRUE(r.renderCameras(first, {0, 1, 2}, 1));
        // Proves that the earlier renders did leave values behind; otherwise the zero check below
        // would show nothing about reused memory.
        ASSERT_GT(sumOf(first, getStitchMapChannels().first()), 1.0);
    }
    ImagePlane p = plane(getStitchMapChannels(), 5.f);
    // With no camera index there is no map to draw, yet the call succeeds and the 5s must be
    // replaced by zeros.
    EXPECT_TRUE(r.renderCameras(p, {0, 1, 2}, -1));
    for (Channel c : getStitchMapChannels())
        EXPECT_TRUE(componentIs(p, c, 0.f));
}

TEST_F(PanoramaRendering, RenderTakesTheCamerasWithColourAndNeedsEveryInput)
{
    // Camera 1 has no blue and so lacks full colour. render() must leave it out and give exactly
    // the pixels of an explicit choice of cameras 0 and 2.
    makeInputs({Mask_RGBA, ChannelSet{Chan_Red, Chan_Green, Chan_Alpha}, Mask_RGBA});
    ImagePlane all = plane(rgba, 0.f), chosen = plane(rgba, 0.f);
    auto owned = renderer();
    TestRenderer& r = *owned;
    ASSERT_TRUE(r.render(all));
    ASSERT_TRUE(r.renderCameras(chosen, {0, 2}, -1));
    EXPECT_GT(sumOf(all, Chan_Red), 1.0);
    for (Channel c : rgba)
        for (int y = 0; y < kOutH; ++y)
            for (int x = 0; x < kOutW; ++x)
                ASSERT_EQ(all.at(x, y, all.chanNo(c)), chosen.at(x, y, chosen.chanNo(c)));

    // One camera without an input fails the whole render.
    op.set_input(1, nullptr);
    // Camera 1 added nothing to the picture before, but its absent input still stops the render.
    // The failure shows in the return value only; no error is logged.
    ImagePlane missing = plane(rgba, 0.f);
    EXPECT_FALSE(r.render(missing));
    EXPECT_FALSE(op.hasError());
}

TEST_F(PanoramaRendering, FetchesReportMissingChannels)
{
    // Camera 0 lacks alpha, camera 1 is complete and camera 2 lacks blue.
    makeInputs({ChannelSet(Mask_RGB), Mask_RGBA, ChannelSet{Chan_Red, Chan_Green, Chan_Alpha}});
    auto owned = renderer();
    TestRenderer& r = *owned;
    Qir::Image::Image alpha;
    // In this renderer, missing alpha is a quiet false that the caller can handle, whereas missing
    // colour also logs an error.
    EXPECT_FALSE(r.fetchAlpha(alpha, 0, 0));
    EXPECT_FALSE(op.hasError());
    EXPECT_TRUE(r.fetchAlpha(alpha, 1, 0));
    EXPECT_EQ(alpha.components(), 1);

    Qir::Image::Image colour;
    EXPECT_FALSE(r.fetchColour(colour, 2, 0));
    // The expected text is built with the set's own stream output, so the test does not depend on
    // how channels are written out. The camera number in the message counts from 0.
    std::ostringstream rgb;
    rgb << ChannelSet(Mask_RGB);
    EXPECT_EQ(op.errorMessage(), "Input Source 2 missing " + rgb.str());

    // No input at all: the missing text of the empty wanted set.
    op.clearLog();
    // Raises the interface's count so that camera 3 is a valid number, though the op has no input
    // there.
    CameraInputs four(4);
    r.setMultiViewInterface(&four);
    EXPECT_FALSE(r.fetchAlpha(alpha, 3, 0));
    EXPECT_EQ(op.errorMessage(), "Input Source 3 missing ");
}

TEST_F(PanoramaRendering, FetchesIntoGivenImagesCopyTheInputsPixels)
{
    makeInputs({Mask_RGBA, Mask_RGBA});
    auto owned = renderer();
    TestRenderer& r = *owned;
    // Images that already have memory are filled in place; they need the size of the input and 3
    // and 1 components.
    Qir::Image::Image colour(Qir::Image::Info(0, 0, kCam, kCam, 3, Qir::Pixel::eFloat32), *cpu());
    Qir::Image::Image alpha(Qir::Image::Info(0, 0, kCam, kCam, 1, Qir::Pixel::eFloat32), *cpu());
    ASSERT_TRUE(r.fetchColour(colour, 1, 0));
    ASSERT_TRUE(r.fetchAlpha(alpha, 1, 0));
    EXPECT_EQ(colour.components(), 3);
    EXPECT_EQ(alpha.components(), 1);
    const Channel rgb[] = {Chan_Red, Chan_Green, Chan_Blue};
    for (int y = 0; y < kCam; y += 5)
        for (int x = 0; x < kCam; x += 3) {
            // The channel is part of the pattern, so this also checks that components 0, 1 and 2
            // are red, green and blue in that order.
            for (int k = 0; k < 3; ++k)
                ASSERT_FLOAT_EQ(*static_cast<const float*>(colour.address(x, y, k)), pattern(x, y, rgb[k], 1));
            ASSERT_FLOAT_EQ(*static_cast<const float*>(alpha.address(x, y, 0)), 1.f);
        }
    EXPECT_FALSE(op.hasError());
}

TEST_F(PanoramaRendering, ColourAndAlphaComeFromOneHostFetch)
{
    makeInputs({Mask_RGBA, Mask_RGBA, ChannelSet(Mask_RGB)});
    // Gives camera 1 an alpha that varies from pixel to pixel. The assignment destroys the old
    // source, so the op must be given the new pointer before anything is fetched.
    sources[1] = std::make_unique<CountingSource>(kCam, kCam, Mask_RGBA,
                                                  [](int x, int y, Channel c) { return 0.01f * (x + 2 * y) + c; });
    op.set_input(1, sources[1].get());
    auto owned = renderer();
    TestRenderer& r = *owned;
    Qir::Image::Image colour, alpha;
    bool colourFound = false, alphaFound = false;
    ASSERT_TRUE(r.fetchColourAndAlpha(colour, alpha, 1, 0, colourFound, alphaFound));
    EXPECT_TRUE(colourFound && alphaFound);
    // Two separate fetches would make the host deliver the same pixels twice.
    EXPECT_EQ(sources[1]->fetches, 1);
    ASSERT_EQ(colour.components(), 3);
    ASSERT_EQ(alpha.components(), 1);
    for (int y = 0; y < kCam; y += 7)
        for (int x = 0; x < kCam; x += 5) {
            // Component c is channel c + 1, and the source adds the channel number: at x = 5, y =
            // 7 red is 0.19 + 1 = 1.19 and alpha is 0.19 + 4 = 4.19.
            for (int c = 0; c < 3; ++c)
                EXPECT_FLOAT_EQ(*static_cast<const float*>(colour.address(x, y, c)), 0.01f * (x + 2 * y) + c + 1);
            EXPECT_FLOAT_EQ(*static_cast<const float*>(alpha.address(x, y, 0)), 0.01f * (x + 2 * y) + 4);
        }

    // Into given images; an input without alpha gives colour only.
    Qir::Image::Image c2(colour.info(), *cpu()), a2(alpha.info(), *cpu());
    // The result is false because one of the two is missing, but the colour is still delivered and
    // flagged as found, so a caller must look at both flags.
    EXPECT_FALSE(r.fetchColourAndAlpha(c2, a2, 2, 0, colourFound, alphaFound));
    EXPECT_TRUE(colourFound);
    EXPECT_FALSE(alphaFound);
    EXPECT_FLOAT_EQ(*static_cast<const float*>(c2.address(3, 4, 1)), pattern(3, 4, Chan_Green, 2));
    EXPECT_TRUE(r.fetchCameras({0, 1}));
    // Camera 2 has no alpha, and one incomplete camera makes the whole call fail.
    EXPECT_FALSE(r.fetchCameras({0, 2}));
}

TEST_F(PanoramaRendering, ExceptionsAreReported)
{
    makeInputs({Mask_RGBA, Mask_RGBA, Mask_RGBA});
    struct Case {
        std::function<void()> raise;
        std::string message;
    } cases[] = {
        {[] {
             // The percent signs test that the message is never used as a format string: "50%",
             // "%s" and "%d" must come through unchanged, while the marked Count is replaced by 3.
             Quennel::Base::Exception e;
             e.addInfo("UserMessage", "Only 50% of %s done: %%(Count)%% of %d");
             e.addInfo(Quennel::Base::ExceptionInfo<int>("Count", 3));
             throw e;
         },
         "Only 50% of %s done: 3 of %d"},
        {[] { throw std::runtime_error("out of memory"); }, "out of memory"},
        {[] { throw 7; }, "Exception while running kernel on device"},
    };
    // Three kinds of exception: the library's own gives its UserMessage, a standard one its what()
    // text, and any other a fixed sentence. None may leave renderCameras.
    for (const Case& c : cases) {
        op.clearLog();
        auto owned = renderer();
        TestRenderer& r = *owned;
        // Throws while the Stitcher is being set up, which is after the plane was cleared; that is
        // why the red channel is 0 and not 5 below.
        r.configure = [&c](Qir::ImageStitcher::Stitcher&) { c.raise(); };
        ImagePlane p = plane(rgba, 5.f);
        EXPECT_FALSE(r.renderCameras(p, {0, 1, 2}, -1));
        EXPECT_EQ(op.errorMessage(), c.message);
        EXPECT_TRUE(componentIs(p, Chan_Red, 0.f));
    }
}

TEST_F(PanoramaRendering, AbortAtEachCheckEndsQuietly)
{
    makeInputs({Mask_RGBA, Mask_RGBA, Mask_RGBA});
    // Checks before the plane is cleared leave it as it was.
    const struct {
        int poll;
        float left;
    } cases[] = {{1, 5.f}, {2, 5.f}, {3, 0.f}};
    for (const auto& c : cases) {
        op.clearInterrupts();
        // Makes the op report an abort at the given check. Checks 1 and 2 come before the plane is
        // cleared and leave the 5s; check 3 comes after and leaves zeros.
        op.abortAfter(c.poll);
        auto owned = renderer();
        TestRenderer& r = *owned;
        ImagePlane p = plane(rgba, 5.f);
        EXPECT_FALSE(r.renderCameras(p, {0, 1, 2}, -1)) << c.poll;
        // An abort is the user's choice, so it returns false without logging an error.
        EXPECT_FALSE(op.hasError()) << c.poll;
        for (Channel ch : rgba)
            EXPECT_TRUE(componentIs(p, ch, c.left)) << c.poll;
    }
    op.clearInterrupts();
    // Without an op there is nothing to fetch from, and the render must refuse without touching
    // the null pointer.
    TestRenderer r(nullptr);
    ImagePlane p = plane(rgba, 5.f);
    EXPECT_FALSE(r.renderCameras(p, {0}, -1));
}

TEST_F(PanoramaRendering, PoolSettingsAreRenderSettingsDuringTheRender)
{
    makeInputs({Mask_RGBA, Mask_RGBA, Mask_RGBA});
    Qir::Compute::DevicePtr device = cpu();
    // The device is shared by the whole process, so its settings are saved here and put back at
    // the end.
    const bool enabled = device->memoryPoolEnabled();
    const unsigned long bytes = device->memoryPoolMaxBytes(), block = device->memoryPoolMaxBlockSize();
    // Values unlike those used during a render, so the checks can tell whether they were replaced
    // inside and restored afterwards.
    device->setMemoryPoolEnabled(false);
    device->setMemoryPoolMaxBytes(123456);
    device->setMemoryPoolMaxBlockSize(777);
    auto owned = renderer();
    TestRenderer& r = *owned;
    bool inside = false;
    r.configure = [&](Qir::ImageStitcher::Stitcher&) {
        // Read from within the render, the only time the larger limits are in force.
        inside = device->memoryPoolEnabled() && device->memoryPoolMaxBytes() == 1500000000ul &&
                 device->memoryPoolMaxBlockSize() == 200000000ul;
    };
    ImagePlane p = plane(rgba, 0.f);
    EXPECT_TRUE(r.renderCameras(p, {0, 1, 2}, -1));
    EXPECT_TRUE(inside);
    EXPECT_FALSE(device->memoryPoolEnabled());
    EXPECT_EQ(device->memoryPoolMaxBytes(), 123456ul);
    // The block limit was set to 777 and is expected back as 1024, while the byte limit returns
    // exactly as set.
    EXPECT_EQ(device->memoryPoolMaxBlockSize(), 1024ul);
    // Each acquire of the device made by the render has been matched by a release.
    EXPECT_EQ(device->acquireBalance(), 0);
    // The checks above are EXPECTs, which do not end the test, so these lines run even when one
    // fails.
    device->setMemoryPoolEnabled(enabled);
    device->setMemoryPoolMaxBytes(bytes);
    device->setMemoryPoolMaxBlockSize(block);
}

TEST_F(PanoramaRendering, BaseHashIsZero)
{
    auto owned = renderer();
    TestRenderer& r = *owned;
    // The base value is the same for any cameras and index, so it cannot tell two renders apart;
    // that is left to derived renderers.
    EXPECT_EQ(r.hash({}, 0).value(), 0u);
    EXPECT_EQ(r.hash({0, 1, 2}, 2).value(), 0u);
}

// Preview renderer ----------------------------------------------------------------

CameraRigDefinition twoCameraRig()
{
    // Components differ from one another, so a swapped axis or coefficient would show. Both
    // cameras get the same definition, and either index can be used for any value.
    CameraRigDefinition rig;
    rig.setNumberCameras(2);
    CameraDefinition a;
    a.setProjection(eProjectionRectilinear);
    a.setFocalLength(24.0);
    a.setFieldOfView(80.0);
    a.setSensorSize(30.0, 20.0);
    a.setPosition(0.1, 0.2, 0.3);
    a.setRotation(10.0, 20.0, 5.0);
    a.setCentreShift(0.5, -0.25);
    a.setDistortion(0.1, -0.2, 0.05);
    a.setUndistort(false);
    rig.setCamera(0, a);
    rig.setCamera(1, a);
    return rig;
}

TEST_F(PanoramaRendering, PreviewGeometryComesFromTheRig)
{
    const CameraRigDefinition rig = twoCameraRig();
    // The renderer takes the rig by pointer, so the rig has to outlive it.
    PanoramaRenderer r(&op, &rig, cpu(), cpu(), Norv::Image::Matrix4());
    CameraInputs two(2);
    r.setMultiViewInterface(&two);
    EXPECT_EQ(r.numberOfCameras(), 2);

    const CameraParameters p = r.cameraParameters(0);
    EXPECT_EQ(p.projectionType(), 0);
    EXPECT_FLOAT_EQ(p.focalLength(), 24.f);
    EXPECT_FLOAT_EQ(p.fieldOfView(), 80.f);
    EXPECT_FLOAT_EQ(p.sensorSize()[0], 30.f);
    EXPECT_FLOAT_EQ(p.sensorSize()[1], 20.f);
    // Position and rotation pass through the rig transform, here the identity, so they are
    // compared with a tolerance.
    EXPECT_NEAR(p.position().z, 0.3f, 1e-5f);
    EXPECT_NEAR(p.rotation().x, 10.f, 1e-3f);
    EXPECT_NEAR(p.rotation().y, 20.f, 1e-3f);
    EXPECT_NEAR(p.rotation().z, 5.f, 1e-3f);
    const DistortionParameters d = r.distortionParameters(1);
    EXPECT_FLOAT_EQ(d.centreShift()[0], 0.5f);
    EXPECT_FLOAT_EQ(d.distortion()[1], -0.2f);
    EXPECT_FALSE(d.undistort());

    const CameraParameters none;
    const DistortionParameters noDistortion;
    // The numbers just outside 0 and 1 on either side. They must give default parameters instead
    // of reading past the rig.
    for (int c : {-1, 2}) {
        const CameraParameters q = r.cameraParameters(c);
        EXPECT_EQ(q.focalLength(), none.focalLength()) << c;
        EXPECT_EQ(q.projectionType(), none.projectionType()) << c;
        EXPECT_EQ(q.rotation().y, none.rotation().y) << c;
        const DistortionParameters e = r.distortionParameters(c);
        EXPECT_EQ(e.distortion(), noDistortion.distortion()) << c;
        EXPECT_EQ(e.undistort(), noDistortion.undistort()) << c;
    }
    // The sphere has the convergence depth as radius on all three axes: 10 until it is set.
    EXPECT_EQ(r.sphereParameters().radius(), (Qir::ImageProjection::FloatTriple{10.f, 10.f, 10.f}));
    r.setConvergenceDepth(3.5f);
    EXPECT_EQ(r.sphereParameters().radius(), (Qir::ImageProjection::FloatTriple{3.5f, 3.5f, 3.5f}));

    // The rig transform turns the cameras, not their lenses.
    Norv::Image::Matrix4 yaw;
    yaw.rotateY(static_cast<float>(kPi / 2));
    PanoramaRenderer turned(&op, &rig, cpu(), cpu(), yaw);
    CameraRigDefinition level = rig;
    // With the camera's own rotation removed, the quarter turn of the rig appears alone as a yaw
    // of 90. Combined with 10, 20 and 5 degrees, the angles would be harder to predict.
    CameraDefinition straight = rig.getCamera(0);
    straight.setRotation(0.0, 0.0, 0.0);
    level.setCamera(0, straight);
    PanoramaRenderer turnedLevel(&op, &level, cpu(), cpu(), yaw);
    EXPECT_NEAR(turnedLevel.cameraParameters(0).rotation().y, 90.f, 1e-3f);
    EXPECT_FLOAT_EQ(turned.distortionParameters(0).centreShift()[0], 0.5f);
}

TEST_F(PanoramaRendering, PreviewAlphaFromCropsOrTheInput)
{
    // Only camera 1 brings its own alpha.
    makeInputs({ChannelSet(Mask_RGB), Mask_RGBA, ChannelSet(Mask_RGB)});
    // Two rig cameras; the interface counts three, so camera 2 has no crop.
    CameraRigDefinition rig;
    rig.setNumberCameras(2);
    CropDefinition source, ellipse;
    // This shape takes the alpha from the input, so it works for camera 1 and fails for camera 0.
    source.setShape(eCropSource);
    ellipse.setShape(eCropElliptical);
    ellipse.setFeather(0.0);
    rig.setCrops({source, source});
    PanoramaRenderer r(&op, &rig, cpu(), cpu(), Norv::Image::Matrix4());
    r.setMultiViewInterface(&views);
    // This message counts inputs from 1, so camera 0 is "Input 1", unlike the base renderer's
    // text, which uses the camera number as it is.
    const std::string missing =
        "Input 1 is missing alpha. Add alpha to the input or set the Mask settings in the Cameras tab to generate it.";

    Qir::Image::Image alpha;
    EXPECT_FALSE(r.fetchAlpha(alpha, 0, 0));
    EXPECT_EQ(op.errorMessage(), missing);
    op.clearLog();
    Qir::Image::Image colour;
    // Resetting to an empty image makes the fetch start without memory from the call before.
    alpha = Qir::Image::Image();
    bool colourFound = false, alphaFound = false;
    EXPECT_FALSE(r.fetchColourAndAlpha(colour, alpha, 0, 0, colourFound, alphaFound));
    // The missing alpha does not hold back the colour, though the call as a whole fails and logs
    // the message.
    EXPECT_TRUE(colourFound);
    EXPECT_FALSE(alphaFound);
    EXPECT_EQ(op.errorMessage(), missing);

    op.clearLog();
    alpha = Qir::Image::Image();
    EXPECT_TRUE(r.fetchAlpha(alpha, 1, 0));
    EXPECT_FLOAT_EQ(*static_cast<const float*>(alpha.address(5, 5, 0)), 1.f);

    // Past the crop list: the default crop, a rectangle over the image.
    alpha = Qir::Image::Image();
    colour = Qir::Image::Image();
    EXPECT_TRUE(r.fetchColourAndAlpha(colour, alpha, 2, 0, colourFound, alphaFound));
    EXPECT_TRUE(op.log().errors.empty());
    ASSERT_EQ(alpha.components(), 1);
    // The generated mask takes the width of the camera's input, 48, so it can be used beside the
    // colour.
    EXPECT_EQ(alpha.box().width(), kCam);
    EXPECT_GT(*static_cast<const float*>(alpha.address(kCam / 2, kCam / 2, 0)), 0.99f);

    CameraRigDefinition three;
    three.setNumberCameras(3);
    three.setCrops({source, source, ellipse});
    PanoramaRenderer withEllipse(&op, &three, cpu(), cpu(), Norv::Image::Matrix4());
    alpha = Qir::Image::Image();
    EXPECT_TRUE(withEllipse.generateCropMask(alpha, 2));
    // With no feather the ellipse is close to 1 in the middle and close to 0 in the corner, which
    // lies outside it.
    EXPECT_GT(*static_cast<const float*>(alpha.address(kCam / 2, kCam / 2, 0)), 0.99f);
    EXPECT_LT(*static_cast<const float*>(alpha.address(0, 0, 0)), 0.01f);
    // Camera 7 has neither a crop nor an input, so no mask can be made.
    EXPECT_FALSE(withEllipse.generateCropMask(alpha, 7));

    PanoramaRenderer noRig(&op, nullptr, cpu(), cpu(), Norv::Image::Matrix4());
    // Without a rig both fetches fail, even though camera 1's input has alpha of its own.
    EXPECT_FALSE(noRig.fetchAlpha(alpha, 1, 0));
    EXPECT_FALSE(noRig.fetchColourAndAlpha(colour, alpha, 1, 0, colourFound, alphaFound));
}

} // namespace
