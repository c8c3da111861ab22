/*
 * Follows the test library's entries through listing, capabilities, creation and opening, then
 * checks what remains when a class has gone or a file cannot load. The first test expects exactly
 * two entries, so no other class may be registered while it runs. Its devices must go before the
 * library whose code they run.
 */
#include <Quennel/Outvue/Library.h>

#include <gtest/gtest.h>

using namespace Quennel::Outvue;

TEST(DeviceLibrary, LoadsTheClassesAndDrivesTheirDevices)
{
    std::string error;
    std::unique_ptr<DeviceLibrary> lib = DeviceLibrary::load(OUTVUE_TEST_DEVICES, error);
    ASSERT_TRUE(lib) << error;
    ASSERT_EQ(lib->classes().size(), 1u);
    const std::vector<DeviceExtInfo> devices = enumerateDevices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].classId, lib->classes()[0]->classId());

    // The datum goes back to the class unchanged, all 64 bits of it.
    DeviceCaps caps;
    ASSERT_EQ(deviceCaps(devices[1], caps), eSuccess);
    ASSERT_EQ(caps.videoModes.size(), 1u);
    EXPECT_EQ(caps.videoModes[0].name, "datum " + std::to_string(0x1234567890ull));

    // Starts with a value the call should not return, so the check below shows that it was
    // written.
    ErrorCode code = eNoOutputWindow;
    std::unique_ptr<Device> device = createDevice(devices[0], &code);
    ASSERT_TRUE(device);
    EXPECT_EQ(code, eSuccess);
    EXPECT_EQ(device->status(), eNoOutputWindow);
    VideoMode mode;
    mode.name = "asked";
    mode.stereo = 1;
    ASSERT_EQ(device->open(mode, PixelFormat()), eSuccess);
    EXPECT_EQ(device->currentMode().name, "asked");
    EXPECT_EQ(device->hostQueryA(), 0);
    EXPECT_EQ(device->hostQueryB(), 0);
    device.reset();

    // The second entry's class exists but refuses its datum, and code must change from the
    // eSuccess left by the first creation.
    EXPECT_FALSE(createDevice(devices[1], &code));
    EXPECT_EQ(code, eDeviceNotOpened);
}

TEST(DeviceLibrary, AClassThatGoesTakesItsEntriesAlong)
{
    DeviceExtInfo entry;
    {
        DeviceClass local([](const void*, Device*&) { return eSuccess; },
                          [](const void*, DeviceCaps&) { return eSuccess; },
                          [] { return std::vector<DeviceExtInfo>(); });
        // Copied out because local, and with it the registration, ends with this block.
        entry.classId = local.classId();
        EXPECT_EQ(DeviceClass::find(entry.classId), &local);
    }
    EXPECT_EQ(DeviceClass::find(entry.classId), nullptr);
    DeviceCaps caps;
    EXPECT_EQ(deviceCaps(entry, caps), eDeviceNotOpened);
    ErrorCode code = eSuccess;
    EXPECT_FALSE(createDevice(entry, &code));
    EXPECT_EQ(code, eDeviceNotOpened);
}

TEST(DeviceLibrary, AFileThatCannotLoadSaysSo)
{
    std::string error;
    EXPECT_FALSE(DeviceLibrary::load("/nonexistent/libNothing.so", error));
    EXPECT_NE(error.find("libNothing.so"), std::string::npos) << error;
}
