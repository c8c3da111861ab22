// A device library for the loader's tests: two devices, the second one failing to create.
#include <Quennel/Outvue/DeviceClass.h>

namespace {

using namespace Quennel::Outvue;

// Accepts frames without showing them; open() keeps what it was given and status() reports whether
// the device is open.
class NullDevice : public Device {
public:
    ErrorCode open(const VideoMode& mode, const PixelFormat& format) override
    {
        currentMode_ = mode;
        currentFormat_ = format;
        open_ = true;
        return eSuccess;
    }
    void close() override { open_ = false; }
    void displayFrameRGBA8(std::int64_t, const void*, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                           std::int32_t, bool) override
    {}
    void displayFrameRGBA16F(std::int64_t, const void*, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                             std::int32_t, bool) override
    {}
    void displayFrameRGBA32F(std::int64_t, const void*, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                             std::int32_t, bool) override
    {}
    void displayFrameRGBA8B(std::int64_t, const void*, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                            std::int32_t, bool) override
    {}
    void blank() override {}
    ErrorCode status() override { return open_ ? eSuccess : eNoOutputWindow; }

private:
    bool open_ = false;
};

// Declared ahead because testClass needs their addresses, while enumerate() in turn reads
// testClass.
ErrorCode create(const void* datum, Device*& device);
ErrorCode caps(const void* datum, DeviceCaps& caps);
std::vector<DeviceExtInfo> enumerate();

// Constructed while the library loads and destroyed when it unloads, which is what registers the
// class and removes it.
const DeviceClass testClass(create, caps, enumerate);

ErrorCode create(const void* datum, Device*& device)
{
    // The datum is a number carried in a pointer and is never dereferenced; only the 7 of the
    // "works" entry is accepted.
    if (reinterpret_cast<std::uintptr_t>(datum) != 7)
        return eDeviceNotOpened;
    device = new NullDevice;
    return eSuccess;
}

ErrorCode caps(const void* datum, DeviceCaps& caps)
{
    caps.videoModes.clear();
    caps.pixelFormats.clear();
    VideoMode m;
    // Puts the received number into the name so the test can compare it: 0x1234567890 reads "datum
    // 78187493520".
    m.name = "datum " + std::to_string(reinterpret_cast<std::uintptr_t>(datum));
    caps.videoModes.push_back(m);
    return eSuccess;
}

std::vector<DeviceExtInfo> enumerate()
{
    DeviceExtInfo a;
    a.name = "works";
    // The constructor has set this id by the time the loader can ask for entries.
    a.classId = testClass.classId_;
    a.datum = 7;
    DeviceExtInfo b = a;
    b.name = "fails";
    // Needs more than 32 bits, so a shortened datum would show, and differs from 7, so create()
    // refuses it.
    b.datum = 0x1234567890ull;
    return {a, b};
}

} // namespace
