/*
 * Runs the headset device code against a scripted OpenHMD and a scripted list of displays, while
 * its Qt windows and OpenGL output are real. A test fills in the headsets and displays, then
 * enumerates or creates a device by its datum, opens it in a mode and looks at the window, the
 * status and standard error. The fakes count contexts and devices, so leaks show as unequal
 * counts. The fixture installs the fakes for the whole process and takes them out again; the last
 * test does without them and uses the real library's placeholder.
 */
#include "GlTestSupport.h"

#include <Outvue/qnOpenHMDApi.h>
#include <Outvue/qnOpenHMDDevice.h>
#include <Outvue/qnOpenHMDWidget.h>
#include <Outvue/qnScopraRegistration.h>
#include <Quennel/Outvue/Library.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using namespace Quennel::Outvue;

namespace {

// Headsets as a test describes them.
struct FakeHeadset {
    // The name decides most of what follows: whether a headset is hidden as a placeholder and
    // whether a display is looked for. Tests often give just this and keep the defaults.
    std::string product;
    int width = 1920, height = 1080;
    // The default is the shape of half the default screen: 960 / 1080 = 0.888889.
    float leftAspect = 0.888889f, rightAspect = 0.888889f;
    bool opens = true;
    int deviceClass = OHMD_DEVICE_CLASS_HMD;
};

// Handles are plain addresses in disguise: a context is the address of a member, a device that of
// its entry in headsets. The list must therefore not grow or be replaced while a device is open,
// or the handle would dangle.
class FakeOpenHMD : public OpenHMDApi {
public:
    std::vector<FakeHeadset> headsets;
    int contextsCreated = 0, contextsDestroyed = 0, devicesOpened = 0, devicesClosed = 0;

    ohmd_context* ctxCreate() override
    {
        ++contextsCreated;
        return reinterpret_cast<ohmd_context*>(&context_);
    }
    void ctxDestroy(ohmd_context*) override { ++contextsDestroyed; }
    int ctxProbe(ohmd_context*) override { return int(headsets.size()); }
    // The returned pointer belongs to the entry's string and lasts as long as that is unchanged.
    // An index outside the list throws std::out_of_range.
    const char* listGets(ohmd_context*, int index, ohmd_string_value type) override
    {
        return type == OHMD_PRODUCT ? headsets.at(size_t(index)).product.c_str() : "vendor";
    }
    // Answers the device class alone; other queries are refused and leave the output as it was.
    int listGeti(ohmd_context*, int index, ohmd_int_value type, int* out) override
    {
        if (type != OHMD_DEVICE_CLASS)
            return OHMD_S_UNSUPPORTED;
        *out = headsets.at(size_t(index)).deviceClass;
        return OHMD_S_OK;
    }
    ohmd_device* listOpenDevice(ohmd_context*, int index) override
    {
        // A refusal is not counted, so devicesOpened holds successful opens and can be compared
        // with devicesClosed.
        if (!headsets.at(size_t(index)).opens)
            return nullptr;
        ++devicesOpened;
        opened_ = size_t(index);
        return reinterpret_cast<ohmd_device*>(&headsets[opened_]);
    }
    // The tests expect this text as the second line of the failure report.
    const char* ctxGetError(ohmd_context*) override { return "fake: no such device"; }
    void ctxUpdate(ohmd_context*) override {}
    int closeDevice(ohmd_device*) override { return ++devicesClosed, 0; }
    // An aspect ratio writes one float, a matrix sixteen. The indices divisible by 5 (0, 5, 10 and
    // 15) are the diagonal, so both eyes get the identity. Other queries report success and write
    // nothing.
    int deviceGetf(ohmd_device* device, ohmd_float_value type, float* out) override
    {
        const FakeHeadset& h = *reinterpret_cast<FakeHeadset*>(device);
        if (type == OHMD_LEFT_EYE_ASPECT_RATIO)
            *out = h.leftAspect;
        else if (type == OHMD_RIGHT_EYE_ASPECT_RATIO)
            *out = h.rightAspect;
        else if (type == OHMD_LEFT_EYE_GL_MODELVIEW_MATRIX || type == OHMD_RIGHT_EYE_GL_MODELVIEW_MATRIX)
            for (int i = 0; i < 16; ++i)
                out[i] = i % 5 == 0 ? 1.0f : 0.0f;
        return 0;
    }
    // Gives the resolution of the whole screen, which both eyes share.
    int deviceGeti(ohmd_device* device, ohmd_int_value type, int* out) override
    {
        const FakeHeadset& h = *reinterpret_cast<FakeHeadset*>(device);
        if (type == OHMD_SCREEN_HORIZONTAL_RESOLUTION)
            *out = h.width;
        else if (type == OHMD_SCREEN_VERTICAL_RESOLUTION)
            *out = h.height;
        return 0;
    }

private:
    int context_ = 0;
    size_t opened_ = 0;
};

class FakeDisplays : public DisplayProvider {
public:
    std::vector<DisplayDescription> displays;
    std::vector<DisplayDescription> activeDisplays() override { return displays; }
};

// Builds a display from its names and its position and size. These are doubles, so a test can pass
// fractions and check how they are rounded.
DisplayDescription display(std::vector<std::string> names, double x, double y, double w, double h)
{
    DisplayDescription d;
    d.productNames = std::move(names);
    d.x = x;
    d.y = y;
    d.width = w;
    d.height = h;
    return d;
}

// Puts both fakes in place before a test and removes them after it. Devices are locals of the test
// body, so they are gone before TearDown and still close through the fake.
class OpenHMDFakes : public ::testing::Test {
protected:
    void SetUp() override
    {
        setOpenHMD(&hmd);
        setDisplayProvider(&displays);
    }
    void TearDown() override
    {
        // The fakes die with the fixture, so the pointers to them must not outlast it.
        setOpenHMD(nullptr);
        setDisplayProvider(nullptr);
    }
    // Creates a device from a datum, which is a number carried in a pointer and not an address to
    // read. The caller owns the result; null means that creation failed.
    std::unique_ptr<OpenHMDDevice> create(std::uint64_t datum)
    {
        Device* d = nullptr;
        if (createOpenHMDDevice(reinterpret_cast<const void*>(std::uintptr_t(datum)), d) != eSuccess)
            return nullptr;
        return std::unique_ptr<OpenHMDDevice>(static_cast<OpenHMDDevice*>(d));
    }
    // Index 0 is the mono mode and 1 the stereo one. The caps need no headset, so a null datum
    // will do.
    VideoMode mode(int stereo)
    {
        DeviceCaps caps;
        openHMDDeviceCaps(nullptr, caps);
        return caps.videoModes.at(size_t(stereo));
    }
    FakeOpenHMD hmd;
    FakeDisplays displays;
};

} // namespace

TEST_F(OpenHMDFakes, EnumerationHidesThePlaceholder)
{
    EXPECT_TRUE(enumerateOpenHMDDevices().empty()) << "no headset";
    hmd.headsets = {{"Dummy Device"}};
    EXPECT_TRUE(enumerateOpenHMDDevices().empty());
    hmd.headsets = {{"Dummy Device"}, {"Rift (Devkit)"}, {"Other"}};
    const std::vector<DeviceExtInfo> found = enumerateOpenHMDDevices();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].name, "Rift (Devkit) (OpenHMD)");
    // The datum is the index in the full list, not among the devices shown: the hidden placeholder
    // keeps 0, so the first one listed is 1.
    EXPECT_EQ(found[0].datum, 1u);
    EXPECT_EQ(found[0].classId, openHMDDeviceClass().classId());
    EXPECT_EQ(found[1].name, "Other (OpenHMD)");
    EXPECT_EQ(found[1].datum, 2u);
    EXPECT_EQ(hmd.devicesOpened, 0) << "enumeration opens nothing";
    EXPECT_EQ(hmd.contextsDestroyed, hmd.contextsCreated);
    // The monitor-output library sees the same entries through the registered class.
    EXPECT_EQ(enumerateDevices().size(), 2u);
}

TEST_F(OpenHMDFakes, CapsAreTwoModesAndOneFormat)
{
    DeviceCaps caps;
    // Datum 5 matches no headset and still succeeds, so the caps do not depend on it. The second
    // call fills the same object, and the sizes below show that it does not append.
    ASSERT_EQ(openHMDDeviceCaps(reinterpret_cast<const void*>(std::uintptr_t(5)), caps), eSuccess);
    ASSERT_EQ(openHMDDeviceCaps(nullptr, caps), eSuccess);
    ASSERT_EQ(caps.videoModes.size(), 2u);
    ASSERT_EQ(caps.pixelFormats.size(), 1u);
    const char* names[] = {"Native HD (mono)", "Native HD (stereo)"};
    // The index doubles as the expected stereo value.
    for (int i = 0; i < 2; ++i) {
        const VideoMode& m = caps.videoModes[size_t(i)];
        EXPECT_EQ(m.name, names[i]);
        EXPECT_EQ(m.first, 16384);
        EXPECT_EQ(m.second, 4096);
        EXPECT_EQ(m.stereo, i);
        EXPECT_EQ(m.value[0], 0u);
        EXPECT_EQ(m.value[1], 0u);
        EXPECT_FALSE(m.flagA);
        EXPECT_FALSE(m.flagB);
    }
    const PixelFormat& f = caps.pixelFormats[0];
    EXPECT_EQ(f.index, 0);
    EXPECT_EQ(f.name, " 8 bit");
    EXPECT_EQ(f.first, 4);
    EXPECT_EQ(f.second, 8);
}

TEST_F(OpenHMDFakes, CreateTakesTheLowEightBitsOfTheDatum)
{
    hmd.headsets = {{"Dummy Device"}, {"Rift (Devkit)"}};
    // 257 is 0x101; its low eight bits are 1, the second headset.
    auto d = create(257);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->productName(), "Rift (Devkit)");
    auto placeholder = create(0);
    ASSERT_TRUE(placeholder) << "create does not filter";
    EXPECT_EQ(placeholder->productName(), "Dummy Device");
    // Both devices have to be gone before the counts are compared, since destroying one closes its
    // headset and its context.
    d.reset();
    placeholder.reset();
    EXPECT_EQ(hmd.devicesClosed, 2);
    EXPECT_EQ(hmd.contextsDestroyed, hmd.contextsCreated);
}

TEST_F(OpenHMDFakes, AFailedCreateHandsOutNothing)
{
    hmd.headsets = {{"Rift (Devkit)"}, {"Broken", 1920, 1080, 1, 1, false}};
    // Three ways to fail: 2 is just past the end of the list, 1 names the headset that refuses to
    // open, and 0x105 becomes 5, also past the end.
    for (std::uint64_t datum : {std::uint64_t(2), std::uint64_t(1), std::uint64_t(0x105)}) {
        // A marker that is compared and not dereferenced. Starting from null could not tell an
        // untouched argument from one set to null.
        Device* d = reinterpret_cast<Device*>(std::uintptr_t(0x1));
        testing::internal::CaptureStderr();
        const ErrorCode code = createOpenHMDDevice(reinterpret_cast<const void*>(std::uintptr_t(datum)), d);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Unable to initialize OpenHMD device\nfake: no such device\n");
        EXPECT_EQ(code, eDeviceNotOpened) << datum;
        EXPECT_EQ(d, reinterpret_cast<Device*>(std::uintptr_t(0x1))) << "the out-argument stays untouched";
    }
    EXPECT_EQ(hmd.contextsDestroyed, hmd.contextsCreated) << "nothing left allocated";
}

TEST_F(OpenHMDFakes, OnlyHeadMountedDisplaysAreListedAndOpened)
{
    hmd.headsets = {{"HMD Null Device"}, {"Left Controller Null Device"}, {"Tracker"}, {"Puck"}, {"Rift"}};
    hmd.headsets[1].deviceClass = OHMD_DEVICE_CLASS_CONTROLLER;
    hmd.headsets[2].deviceClass = OHMD_DEVICE_CLASS_GENERIC_TRACKER;
    // A class number without a name of its own, so the message has to give the number.
    hmd.headsets[3].deviceClass = 7;
    const std::vector<DeviceExtInfo> found = enumerateOpenHMDDevices();
    ASSERT_EQ(found.size(), 2u);
    // "HMD Null Device" is listed, unlike "Dummy Device" above; the three devices of other classes
    // are left out, and the rest keep their indices.
    EXPECT_EQ(found[0].datum, 0u);
    EXPECT_EQ(found[1].datum, 4u);

    struct Case {
        std::uint64_t datum;
        const char* message; // on standard error; empty: the device opens
    };
    const Case cases[] = {
        {0, ""},
        {4, ""},
        {1, "OpenHMD device 1 \"Left Controller Null Device\" is a controller, not a head-mounted display\n"},
        {2, "OpenHMD device 2 \"Tracker\" is a generic tracker, not a head-mounted display\n"},
        {3, "OpenHMD device 3 \"Puck\" is a device of class 7, not a head-mounted display\n"},
        {0x101, "OpenHMD device 1 \"Left Controller Null Device\" is a controller, not a head-mounted display\n"},
    };
    for (const Case& c : cases) {
        // The counter runs on across the cases, so each one looks at the difference.
        const int opened = hmd.devicesOpened;
        testing::internal::CaptureStderr();
        Device* d = nullptr;
        const ErrorCode code = createOpenHMDDevice(reinterpret_cast<const void*>(std::uintptr_t(c.datum)), d);
        // A refused device also gives the two lines of every device that did not open.
        const std::string lines =
            *c.message ? std::string(c.message) + "Unable to initialize OpenHMD device\nfake: no such device\n" : "";
        EXPECT_EQ(testing::internal::GetCapturedStderr(), lines) << c.datum;
        EXPECT_EQ(code, *c.message ? eDeviceNotOpened : eSuccess) << c.datum;
        EXPECT_EQ(d != nullptr, !*c.message) << c.datum;
        EXPECT_EQ(hmd.devicesOpened - opened, *c.message ? 0 : 1) << "a controller is never opened";
        // Null for the refused devices, where delete does nothing.
        delete d;
    }
    EXPECT_EQ(hmd.contextsDestroyed, hmd.contextsCreated);
}

// The plane's width is its height times the eye's aspect: 19.068058 * 0.888889 = 16.949387. The
// height is the same for 1080 and 800 lines, so it does not come from the resolution. An eye takes
// half the screen's width rounded down, so 1281 gives 640.
TEST_F(OpenHMDFakes, EyesFromTheHeadset)
{
    struct Case {
        int width, height;
        float aspect;
        int eyeWidth;
        float planeWidth, planeHeight;
    };
    const Case cases[] = {
        {1920, 1080, 0.888889f, 960, 16.949387f, 19.068058f},
        {1281, 800, 1.0f, 640, 19.068058f, 19.068058f},
    };
    for (const Case& c : cases) {
        // The right eye gets twice the left one's aspect, so an eye that read the wrong side would
        // have the wrong width.
        FakeHeadset h{"Rift", c.width, c.height, c.aspect, c.aspect * 2};
        OpenHMDEye left, right;
        // Before setup an eye has no index and no texture.
        EXPECT_EQ(left.index(), -1);
        EXPECT_EQ(left.texture(), OpenHMDEye::kNoTexture);
        // The list is filled before its entry's address is taken as the device handle.
        hmd.headsets = {h};
        left.setup(0, reinterpret_cast<ohmd_device*>(&hmd.headsets[0]));
        right.setup(1, reinterpret_cast<ohmd_device*>(&hmd.headsets[0]));
        EXPECT_EQ(left.index(), 0);
        EXPECT_EQ(right.index(), 1);
        EXPECT_EQ(left.textureWidth(), c.eyeWidth);
        EXPECT_EQ(left.textureHeight(), c.height);
        EXPECT_EQ(left.focalLength(), 8.0f);
        EXPECT_NEAR(left.screenHeight(), c.planeHeight, 1e-5);
        EXPECT_NEAR(left.screenWidth(), c.planeWidth, 1e-5);
        EXPECT_NEAR(right.screenWidth(), c.planeWidth * 2, 1e-4) << "the right eye reads its own aspect";
        EXPECT_EQ(left.displayOffsetX(), 0.0f);
        EXPECT_EQ(left.displayOffsetY(), 0.0f);
    }
}

TEST(HeadsetDisplay, TheLastRiftWins)
{
    EXPECT_FALSE(findHeadsetDisplay({}).found());
    EXPECT_FALSE(findHeadsetDisplay({display({"Built-in", "Color LCD"}, 0, 0, 1440, 900)}).found());
    // A display at 0, 0 has to count as found, although its position is all zeros. Right and
    // bottom are inclusive, so 1920 columns end at 1919.
    const DisplayRect origin = findHeadsetDisplay({display({"Rift DK2"}, 0, 0, 1920, 1080)});
    EXPECT_TRUE(origin.found());
    EXPECT_EQ(origin.right, 1919);
    EXPECT_EQ(origin.bottom, 1079);
    const DisplayRect later =
        findHeadsetDisplay({display({"Rift A"}, 1920, 0, 1920, 1080), display({"LCD"}, 0, 0, 1920, 1080),
                            display({"x", "Oculus Rift"}, -1080.7, 200.9, 1080.5, 1920)});
    // Fractions are cut towards zero: -1080.7 becomes -1080, where rounding down would give -1081.
    // The match is on the second of the display's names, and it replaces the earlier "Rift A".
    EXPECT_EQ(later.left, -1080);
    EXPECT_EQ(later.top, 200);
    EXPECT_EQ(later.width(), 1080);
    EXPECT_EQ(later.height(), 1920);
    // Only the first eight displays are asked.
    std::vector<DisplayDescription> many(8, display({"LCD"}, 0, 0, 10, 10));
    // The ninth display is the one that matches, so the search has to end without it.
    many.push_back(display({"Rift"}, 5, 5, 10, 10));
    EXPECT_FALSE(findHeadsetDisplay(many).found());
}

// The headset reports 1920 x 1080 throughout, while the last case has a smaller Rift display
// before the larger one, so the position shows which was taken.
TEST_F(OpenHMDFakes, OpenPutsTheWindowOnTheHeadsetDisplay)
{
    struct Case {
        std::vector<DisplayDescription> displays;
        QRect window;
    };
    const Case cases[] = {
        {{display({"LCD"}, 0, 0, 1920, 1080), display({"Rift DK2"}, 1920, 0, 1920, 1080)}, QRect(1920, 0, 1920, 1080)},
        {{display({"Rift DK2"}, 0, 0, 1920, 1080)}, QRect(0, 0, 1920, 1080)},
        {{display({"Rift A"}, 0, 0, 1280, 800), display({"Rift B"}, 1280, 0, 1920, 1080)}, QRect(1280, 0, 1920, 1080)},
    };
    hmd.headsets = {{"Rift (Devkit)"}};
    for (const Case& c : cases) {
        displays.displays = c.displays;
        auto d = create(0);
        ASSERT_TRUE(d);
        // Mode 0 is mono, which the widget has to report below.
        ASSERT_EQ(d->open(mode(0), PixelFormat()), eSuccess);
        EXPECT_EQ(d->window()->geometry(), c.window);
        EXPECT_TRUE(d->hmdWidget()->mono());
        d->close();
        // Closing drops the widget, so a pointer to it must not be kept across close.
        EXPECT_EQ(d->hmdWidget(), nullptr);
    }
}

TEST_F(OpenHMDFakes, NoHeadsetDisplayLeavesTheWindowOpen)
{
    hmd.headsets = {{"Rift (Devkit)"}};
    displays.displays = {display({"LCD"}, 0, 0, 1920, 1080)};
    auto d = create(0);
    ASSERT_TRUE(d);
    // The open reports the missing display, yet the window exists afterwards: the status is good
    // and the widget can be asked for its mode. A caller cannot take this code to mean that
    // nothing was opened.
    EXPECT_EQ(d->open(mode(1), PixelFormat()), eDisplayNotFound);
    EXPECT_EQ(d->status(), eSuccess);
    EXPECT_FALSE(d->hmdWidget()->mono());
}

TEST_F(OpenHMDFakes, OtherHeadsetsTakeTheirResolutionAtTheFirstScreen)
{
    hmd.headsets = {{"Vive", 2160, 1200}};
    // With no displays at all a Rift would give eDisplayNotFound; this product name is not looked
    // up there, so the open succeeds.
    displays.displays = {};
    auto d = create(0);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->open(mode(0), PixelFormat()), eSuccess);
    EXPECT_EQ(d->window()->geometry(), QRect(0, 0, 2160, 1200));
}

// A headset whose eyes are wider than this OpenGL's largest texture: the eye textures
// cannot be made, and every repaint after meets errors too. The first is reported, once,
// and the device's status says the output failed.
TEST_F(OpenHMDFakes, AnOpenGLErrorIsReportedOnceAndFailsTheStatus)
{
    // Half of 40000 is an eye of 20000 pixels.
    hmd.headsets = {{"Rift (Devkit)", 40000, 1080}};
    // The window itself stays small, so the eye textures are what exceeds the limit.
    displays.displays = {display({"Rift DK2"}, 0, 0, 1280, 720)};
    auto d = create(0);
    ASSERT_TRUE(d);
    // Capturing starts before the open, since the eyes may be set up during it as well as at a
    // later repaint.
    testing::internal::CaptureStderr();
    ASSERT_EQ(d->open(mode(0), PixelFormat()), eSuccess);
    // The repeats give a second report the chance to appear; the exact comparison below would then
    // fail.
    for (int i = 0; i < 3; ++i)
        d->hmdWidget()->updateGL();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(d->status(), eOutputFailed);
    EXPECT_EQ(err, "ERROR: OpenGL error GL_INVALID_VALUE (0x0501) while setting up the eyes\n");
    EXPECT_EQ(d->hmdWidget()->outputError(), "OpenGL error GL_INVALID_VALUE (0x0501) while setting up the eyes");
    d->close();
    // Once closed, the missing window takes precedence over the earlier output error.
    EXPECT_EQ(d->status(), eNoOutputWindow);
}

TEST(OpenHMDDummy, TheRealPlaceholderOpensAndShows)
{
    // OpenHMD's own placeholder device: hidden by enumeration, created directly.
    for (const DeviceExtInfo& e : enumerateOpenHMDDevices())
        EXPECT_EQ(e.name.find("Dummy"), std::string::npos) << e.name;
    const int index = OutvueTest::placeholderHeadset();
    // Stops here on -1, which would otherwise be passed on as a datum.
    ASSERT_GE(index, 0) << "OpenHMD lists no placeholder headset";
    Device* raw = nullptr;
    ASSERT_EQ(createOpenHMDDevice(reinterpret_cast<const void*>(std::uintptr_t(index)), raw), eSuccess);
    // Takes ownership of the raw pointer, so a later failed assertion still closes the device.
    std::unique_ptr<OpenHMDDevice> d(static_cast<OpenHMDDevice*>(raw));
    EXPECT_FALSE(d->productName().empty());
    EXPECT_EQ(d->status(), eNoOutputWindow);
    DeviceCaps caps;
    openHMDDeviceCaps(nullptr, caps);
    ASSERT_EQ(d->open(caps.videoModes[0], caps.pixelFormats[0]), eSuccess);
    EXPECT_EQ(d->status(), eSuccess);
    // The window's show and first paint are queued events; they are delivered before the eyes are
    // examined.
    OutvueTest::processEvents();
    const OpenHMDEye& left = d->hmdWidget()->eye(0);
    EXPECT_EQ(left.index(), 0);
    // The eyes lie side by side, so two of them make up the window. This needs an even screen
    // width: 1281 would give 2 * 640 = 1280.
    EXPECT_EQ(d->window()->width(), left.textureWidth() * 2);
    EXPECT_EQ(d->window()->height(), left.textureHeight());
    d->close();
    EXPECT_EQ(d->status(), eNoOutputWindow);
}
