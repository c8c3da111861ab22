/*
 * Checks the bridge between host image planes and framework images: views that share a plane's
 * buffer, copies from an image into a plane, and the small helpers for devices, inputs, messages
 * and named channels. Samples are coded by position and component, so a value that lands in the
 * wrong place shows up as a wrong number. Many tests run for both packed and planar planes, since
 * the strides differ. Planes start without a buffer, and several tests use a null readable() as
 * proof that a refused copy did nothing.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "HostPlaneTestSupport.h"
#include "PluginBase/qirHostImageBridge.h"
#include "PluginBase/qirKernelRegistration.h"
#include "Qir/QirLibrary.h"
#include "Qir/Testing.h"

namespace {

using namespace planetest;
using namespace Quennel::AmbrelPlugins;
using QImage = Qir::Image::Image;
using Rect = Quennel::Math::Rect<int>;

// Refers to the image's own memory, so assigning to it changes the image. The caller has to make
// sure that the samples are floats.
float& sample(const QImage& im, int x, int y, int c) { return *static_cast<float*>(im.address(x, y, c)); }

// Component c at (x, y) holds 100 (c + 1) + 10 y + x.
QImage codedImage(const Qir::Image::Box& box, int components,
                  Quennel::Device::DeviceBase& device = *QirLibrary::GetCurrentCPUContext())
{
    QImage im(Qir::Image::Info(box, components, Qir::Pixel::eFloat32), device);
    for (int c = 0; c < components; ++c)
        for (int y = box.y0; y < box.y1; ++y)
            for (int x = box.x0; x < box.x1; ++x)
                sample(im, x, y, c) = static_cast<float>(100 * (c + 1) + 10 * y + x);
    return im;
}
// Has to stay the same formula as in codedImage. Component 1 at (3, 2) gives 200 + 20 + 3 = 223,
// and values stay distinct while x and y are below 10.
float imageCode(int x, int y, int c) { return static_cast<float>(100 * (c + 1) + 10 * y + x); }

class HostImageBridgeTest : public ::testing::Test {
protected:
    // Runs once for the suite, before its first test, so the kernels are registered when the
    // copies run.
    static void SetUpTestSuite() { Quennel::Research::registerPrecompiledKernels(); }
    // Also runs after a failed assertion, so a fake GPU does not carry over into the next test.
    void TearDown() override { QirTesting::clearFakeGPUs(); }
    const Qir::Image::Box box{0, 0, 5, 4};
};

TEST_F(HostImageBridgeTest, PlaneViewsShareTheBufferWithThePlanesStrides)
{
    for (bool packed : {true, false}) {
        ImagePlane plane(Box(2, 1, 7, 4), packed, Mask_RGB);
        fillCoded(plane);
        QImage view;
        imageFromPlane(plane, view);
        ASSERT_FALSE(view.empty());
        EXPECT_EQ(view.box(), Qir::Image::Box(2, 1, 7, 4));
        EXPECT_EQ(view.components(), 3);
        EXPECT_EQ(view.dataType(), Qir::Pixel::eFloat32);
        EXPECT_EQ(view.device(), QirLibrary::GetCurrentCPUContext().get());
        const Qir::Image::TileLayout& layout = view.tiles().at(0).layout;
        // Strides count samples, not bytes. For 5 by 3 pixels and 3 components, packed steps are
        // 3, 15 and 1; planar steps are 1, 5 and 5 * 3 = 15.
        EXPECT_EQ(layout.columnStride, packed ? 3 : 1);
        EXPECT_EQ(layout.rowStride, packed ? 15 : 5);
        EXPECT_EQ(layout.componentStride, packed ? 1 : 15);
        // Views are addressed in the plane's own coordinates, so the box's corner (2, 1) is not
        // subtracted.
        EXPECT_EQ(sample(view, 4, 2, 1), code(4, 2, Chan_Green));
        sample(view, 3, 3, 2) = -1.f; // no copy: the plane sees it
        EXPECT_EQ(plane.at(3, 3, 2), -1.f);
    }
}

TEST_F(HostImageBridgeTest, ComponentViewsReachEveryComponentOfAWidePlane)
{
    const ChannelSet seven({Chan_Red, Chan_Green, Chan_Blue, Chan_Alpha, Chan_Z, Chan_DisparityLX, Chan_DisparityLY});
    for (bool packed : {true, false}) {
        ImagePlane plane(Box(2, 1, 7, 4), packed, seven);
        fillCoded(plane);
        QImage whole;
        imageFromPlane(plane, whole);
        EXPECT_TRUE(whole.empty()) << "an image holds four components at most";
        struct Case {
            int first, count;
        };
        // The last case takes components 3 to 6, which shows that a view may start anywhere and
        // need not follow the groups of four.
        for (const Case& c : {Case{0, 4}, Case{4, 3}, Case{5, 1}, Case{3, 4}}) {
            QImage view;
            imageFromPlaneComponents(plane, c.first, c.count, view);
            ASSERT_FALSE(view.empty()) << c.first << " " << c.count;
            EXPECT_EQ(view.components(), c.count);
            EXPECT_EQ(view.box(), Qir::Image::Box(2, 1, 7, 4));
            for (int k = 0; k < c.count; ++k)
                EXPECT_EQ(sample(view, 6, 3, k), plane.at(6, 3, c.first + k)) << packed << " " << c.first << " " << k;
        }
        QImage last;
        imageFromPlaneComponents(plane, 6, 1, last);
        sample(last, 2, 1, 0) = -1.f; // a view, not a copy
        EXPECT_EQ(plane.at(2, 1, 6), -1.f);
        struct Bad {
            int first, count;
        };
        // In turn: a negative start, an end of 8 beyond the seven components, more than the four
        // an image can hold, no component at all, and a start just past the end.
        for (const Bad& b : {Bad{-1, 2}, Bad{5, 3}, Bad{0, 5}, Bad{2, 0}, Bad{7, 1}}) {
            // Starts with a filled image, so an empty result shows that a refused request clears
            // the view and does not leave old content in it.
            QImage view = codedImage(box, 1);
            imageFromPlaneComponents(plane, b.first, b.count, view);
            EXPECT_TRUE(view.empty()) << b.first << " " << b.count;
        }
    }
}

TEST_F(HostImageBridgeTest, ChannelGroupsHoldFourChannelsInOrder)
{
    const ChannelSet seven({Chan_Red, Chan_Green, Chan_Blue, Chan_Alpha, Chan_Z, Chan_DisparityLX, Chan_DisparityLY});
    const std::vector<ChannelSet> groups = channelGroups(seven);
    // Seven channels split into a full group of four and a rest of three.
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0], ChannelSet(Mask_RGBA));
    EXPECT_EQ(groups[1], ChannelSet({Chan_Z, Chan_DisparityLX, Chan_DisparityLY}));
    EXPECT_EQ(channelGroups(Mask_RGBA), std::vector<ChannelSet>{ChannelSet(Mask_RGBA)});
    // Groups are filled by position in the set, not by channel number, so green and Z share one
    // although other channels lie between them.
    EXPECT_EQ(channelGroups(ChannelSet({Chan_Green, Chan_Z})),
              std::vector<ChannelSet>{ChannelSet({Chan_Green, Chan_Z})});
    EXPECT_TRUE(channelGroups(ChannelSet()).empty());
}

TEST_F(HostImageBridgeTest, CopiesFillPlanesOfMoreThanFourChannels)
{
    const ChannelSet six({Chan_Red, Chan_Green, Chan_Blue, Chan_Alpha, Chan_Z, Chan_DisparityLX});
    for (bool packed : {true, false}) {
        ImagePlane plane(Box(0, 0, 5, 4), packed, six);
        copyImageToPlane(plane, codedImage(box, 4), Mask_RGBA);
        // The set's two channels are the fifth and sixth of the plane, so image components 0 and 1
        // land in plane components 4 and 5. The rectangle covers the whole box and the offset is
        // zero.
        copyImageToPlaneRegion(plane, codedImage(box, 2), ChannelSet({Chan_Z, Chan_DisparityLX}), Rect(0, 0, 5, 4), 0,
                               0);
        ASSERT_NE(plane.readable(), nullptr);
        for (int z = 0; z < 4; ++z)
            EXPECT_EQ(plane.at(3, 2, z), imageCode(3, 2, z)) << packed;
        EXPECT_EQ(plane.at(3, 2, 4), imageCode(3, 2, 0)) << packed;
        EXPECT_EQ(plane.at(3, 2, 5), imageCode(3, 2, 1)) << packed;
        copyComponentToPlane(plane, codedImage(box, 3), Chan_Z, 2);
        EXPECT_EQ(plane.at(1, 1, 4), imageCode(1, 1, 2)) << packed;
        // Component 5 still holds 211 from the earlier copy, so writing Z left its neighbour
        // alone.
        EXPECT_EQ(plane.at(1, 1, 5), imageCode(1, 1, 1)) << packed;
    }
}

TEST_F(HostImageBridgeTest, AViewKeepsThePlaneBufferAlive)
{
    QImage view;
    {
        // The plane is gone at the end of this block. The view has to share ownership of the
        // buffer for the read below to be valid.
        ImagePlane plane(Box(0, 0, 4, 4), false, Mask_RGB);
        fillCoded(plane);
        imageFromPlane(plane, view);
    }
    EXPECT_EQ(sample(view, 3, 2, 0), code(3, 2, Chan_Red));
}

TEST_F(HostImageBridgeTest, APlaneWithoutBufferHasNoView)
{
    ImagePlane plane(Box(0, 0, 4, 4), false, Mask_RGB);
    // Filled beforehand, so the test sees the view being emptied.
    QImage view = codedImage(box, 1);
    imageFromPlane(plane, view);
    EXPECT_TRUE(view.empty());
}

TEST_F(HostImageBridgeTest, CopiesAllocateTheBufferInThePlanesLayout)
{
    for (bool packed : {true, false}) {
        ImagePlane plane(Box(0, 0, 5, 4), packed, Mask_RGB);
        ASSERT_EQ(plane.readable(), nullptr);
        copyImageToPlane(plane, codedImage(box, 3), Mask_RGB);
        ASSERT_NE(plane.readable(), nullptr);
        // Allocating the buffer must not switch the layout that the plane was made with.
        EXPECT_EQ(plane.packed(), packed);
        for (int z = 0; z < 3; ++z)
            EXPECT_EQ(plane.at(4, 3, z), imageCode(4, 3, z)) << packed;
    }
}

TEST_F(HostImageBridgeTest, ChannelCountsThatDifferChangeNothing)
{
    ImagePlane plane(Box(0, 0, 5, 4), false, Mask_RGBA);
    // Four components cannot be paired with a set of three channels, so the copy stops before the
    // plane gets a buffer.
    copyImageToPlane(plane, codedImage(box, 4), Mask_RGB);
    copyImageToPlaneRegion(plane, codedImage(box, 4), Mask_RGB, Rect(0, 0, 2, 2), 0, 0);
    // Here image and set agree, but one rectangle is given for three components, and each
    // component needs its own.
    copyImageToPlaneRegions(plane, codedImage(box, 3), Mask_RGB, {Rect(0, 0, 2, 2)}, 0, 0);
    EXPECT_EQ(plane.readable(), nullptr);
}

TEST_F(HostImageBridgeTest, ChannelsThePlaneLacksAreSkipped)
{
    ImagePlane plane(Box(0, 0, 5, 4), false, ChannelSet({Chan_Red, Chan_Blue}));
    // Image components: red, green, blue; the plane has red and blue only.
    copyImageToPlane(plane, codedImage(box, 3), Mask_RGB);
    EXPECT_EQ(plane.at(2, 1, 0), imageCode(2, 1, 0));
    // Component 2 of the image is blue, which is component 1 of this plane, so 312 is expected.
    // Green has no place to go and is dropped.
    EXPECT_EQ(plane.at(2, 1, 1), imageCode(2, 1, 2));
}

TEST_F(HostImageBridgeTest, RegionCopiesPlaceEachRectangleWithTheOffset)
{
    ImagePlane plane(Box(0, 0, 5, 4), false, ChannelSet({Chan_Red, Chan_Green}));
    const QImage image = codedImage(box, 2);
    // The list holds one source rectangle per component, and each rectangle's own corner is placed
    // at the offset (2, 1). Green's rectangle starts at (1, 1) and is two wide, so it fills (2, 1)
    // and (3, 1) from (1, 1) and (2, 1) of the image.
    copyImageToPlaneRegions(plane, image, ChannelSet({Chan_Red, Chan_Green}), {Rect(0, 0, 1, 1), Rect(1, 1, 3, 2)}, 2,
                            1);
    EXPECT_EQ(plane.at(2, 1, 0), imageCode(0, 0, 0));
    // Pixels outside the copied rectangle read as zero in the new buffer.
    EXPECT_EQ(plane.at(0, 0, 0), 0.f);
    EXPECT_EQ(plane.at(2, 1, 1), imageCode(1, 1, 1));
    EXPECT_EQ(plane.at(3, 1, 1), imageCode(2, 1, 1));
    EXPECT_EQ(plane.at(4, 1, 1), 0.f);

    ImagePlane whole(Box(0, 0, 5, 4), false, ChannelSet({Chan_Red, Chan_Green}));
    // One rectangle serves both components here. With the offset (3, 2), image pixel (1, 1) goes
    // to (4, 3).
    copyImageToPlaneRegion(whole, image, ChannelSet({Chan_Red, Chan_Green}), Rect(0, 0, 2, 2), 3, 2);
    EXPECT_EQ(whole.at(4, 3, 0), imageCode(1, 1, 0));
    EXPECT_EQ(whole.at(3, 2, 1), imageCode(0, 0, 1));
    EXPECT_EQ(whole.at(2, 2, 1), 0.f);
}

TEST_F(HostImageBridgeTest, ComponentCopiesGoToTheChannelsComponent)
{
    ImagePlane plane(Box(0, 0, 5, 4), false, Mask_RGBA);
    const QImage image = codedImage(box, 3);
    // The target is found by channel and the source by number: image component 2 goes to alpha,
    // component 3 of the plane.
    copyComponentToPlane(plane, image, Chan_Alpha, 2);
    EXPECT_EQ(plane.at(1, 3, 3), imageCode(1, 3, 2));
    EXPECT_EQ(plane.at(1, 3, 0), 0.f);
    copyComponentToPlaneRegion(plane, image, Chan_Red, 1, Rect(0, 0, 1, 1), 4, 3);
    EXPECT_EQ(plane.at(4, 3, 0), imageCode(0, 0, 1));
    EXPECT_EQ(plane.at(3, 3, 0), 0.f);
}

TEST_F(HostImageBridgeTest, AComponentBeyondTheImageIsNotRead)
{
    ImagePlane plane(Box(0, 0, 5, 4), false, Mask_RGBA);
    const QImage image = codedImage(box, 2);
    // With two components only 0 and 1 exist, so 2 is the first number past the end and -1 the
    // first below it.
    for (int component : {2, 3, 4, -1}) {
        copyComponentToPlane(plane, image, Chan_Red, component);
        copyComponentToPlaneRegion(plane, image, Chan_Red, component, Rect(0, 0, 5, 4), 0, 0);
    }
    EXPECT_EQ(plane.readable(), nullptr);
    copyComponentToPlane(plane, image, Chan_Z, 0); // not in the plane
    EXPECT_EQ(plane.readable(), nullptr);
}

TEST_F(HostImageBridgeTest, ImagesOnAnotherDeviceAreBroughtToThePlane)
{
    auto gpu = QirTesting::addFakeGPU(8, "PbCard", 8, 1ul << 30);
    const QImage onGpu = codedImage(box, 3, *gpu);
    // Without this check the copy could pass while working on an ordinary host image.
    ASSERT_EQ(onGpu.device(), gpu.get());
    ImagePlane plane(Box(0, 0, 5, 4), true, Mask_RGB);
    copyImageToPlane(plane, onGpu, Mask_RGB);
    EXPECT_EQ(plane.at(3, 2, 1), imageCode(3, 2, 1));
}

TEST_F(HostImageBridgeTest, PlaneToDeviceImageMakesALikeImageWithoutCopying)
{
    auto gpu = QirTesting::addFakeGPU(8, "PbCard", 8, 1ul << 30);
    // New images start with -7, so memory that nobody has written to can be told from the plane's
    // zeros.
    QirTesting::fillNewImagesWith(-7.f);
    ImagePlane plane(Box(1, 1, 4, 3), false, Mask_RGB);
    QImage view, deviceImage;
    planeToDeviceImage(plane, view, deviceImage, *gpu);
    // Switched back before the assertions, because a failing ASSERT leaves the test at once and
    // TearDown does not undo this setting.
    QirTesting::clearFillNewImages();
    // The plane had no buffer before; the call has to give it one, or there would be nothing for
    // the view to show.
    ASSERT_NE(plane.readable(), nullptr);
    EXPECT_EQ(view.device(), QirLibrary::GetCurrentCPUContext().get());
    EXPECT_EQ(deviceImage.device(), gpu.get());
    EXPECT_EQ(deviceImage.info(), view.info());
    EXPECT_NE(deviceImage, view);
    EXPECT_EQ(sample(deviceImage, 2, 2, 0), -7.f) << "the plane's zeros were not copied";
}

TEST_F(HostImageBridgeTest, DeviceMembership)
{
    auto cpu = QirLibrary::GetCurrentCPUContext();
    auto gpu = QirTesting::addFakeGPU(8, "PbCard", 8, 1ul << 30);
    const QImage a = codedImage(box, 1), b = codedImage(box, 1), g = codedImage(box, 1, *gpu);
    EXPECT_TRUE(isImageOnDevice(a, *cpu));
    EXPECT_FALSE(isImageOnDevice(g, *cpu));
    EXPECT_TRUE(allImagesOnDevice({a, b}, *cpu));
    EXPECT_FALSE(allImagesOnDevice({a, g, b}, *cpu));
    // True for an empty list, since no image in it is elsewhere. An empty image, by contrast, is
    // on no device.
    EXPECT_TRUE(allImagesOnDevice({}, *gpu));
    EXPECT_FALSE(isImageOnDevice(QImage(), *cpu));
}

TEST_F(HostImageBridgeTest, ConnectedInputsAreImagesLargerThanOnePixel)
{
    struct Case {
        Box box;
        const char* cls;
        bool connected;
    };
    // Width and height both have to exceed 1, so single rows, single columns and the box of width
    // 0 fail. The 8 by 8 input of class Black fails by its class alone.
    const Case cases[] = {
        {Box(0, 0, 2, 2), "PbSource", true}, {Box(0, 0, 1, 8), "PbSource", false}, {Box(0, 0, 8, 1), "PbSource", false},
        {Box(0, 0, 8, 8), "Black", false},   {Box(5, 5, 5, 9), "PbSource", false},
    };
    for (const Case& c : cases) {
        Source source(c.box, Mask_RGB, c.cls);
        EXPECT_EQ(isInputConnected(&source), c.connected) << c.cls << " " << c.box.w() << "x" << c.box.h();
    }
    EXPECT_FALSE(isInputConnected(nullptr));
}

TEST_F(HostImageBridgeTest, MessagesNameTheInputAndWhatItLacks)
{
    // Compared as whole strings, so any change of wording or of argument order shows here.
    EXPECT_EQ(channelMissingMessage("rgba.alpha"),
              "Channel selected as rgba.alpha is missing. Please connect the correct input.");
    EXPECT_EQ(viewsMissingMessage("Source 2"), "Input Source 2 missing views. Please provide left and right views.");
    EXPECT_EQ(upstreamNodeMissingMessage("Source 0", "rig metadata", "CameraSolver"),
              "Input Source 0 missing rig metadata. Please add an upstream CameraSolver node.");
    EXPECT_EQ(inputMissingMessage("Source 1", "rgba.red rgba.green"), "Input Source 1 missing rgba.red rgba.green");
}

TEST_F(HostImageBridgeTest, NamedChannelAsksAgainUntilItGetsACreatedChannel)
{
    char name[32] = "red"; // not owned: the channel reads the text at each lookup
    NamedChannel channel(name);
    // A built-in channel is returned but not kept, so the next call reads the name again.
    EXPECT_EQ(channel.channel(), Chan_Red);
    std::strcpy(name, "pbbridge.first");
    const Channel created = channel.channel();
    EXPECT_GE(created, Chan_First_Created) << "a built-in number is asked for again";
    // With false the lookup does not create the channel, so a match shows that channel() had
    // created it already.
    EXPECT_EQ(created, getChannel("pbbridge.first", false));
    std::strcpy(name, "pbbridge.second");
    EXPECT_EQ(channel.channel(), created) << "a created number is kept";
    // Black is the answer for a name that does not exist, which shows that the second name was
    // never looked up for creation.
    EXPECT_EQ(getChannel("pbbridge.second", false), Chan_Black) << "and the host was not asked";

    NamedChannel unnamed;
    // Without a name the result is channel number 0.
    EXPECT_EQ(unnamed.channel(), 0);
    EXPECT_EQ(unnamed.name(), nullptr);
}

} // namespace
