/*
 * Offers OpenHMD headsets as a class of output device: one function lists them, one describes
 * their modes and one opens the chosen headset. The probe index links listing to opening, since it
 * leaves in the datum and comes back as createOpenHMDDevice()'s argument. Each side probes with a
 * context of its own, so the index holds only while the probe order stays the same.
 */
#include <Outvue/qnScopraRegistration.h>

#include <Outvue/qnOpenHMDApi.h>
#include <Outvue/qnOpenHMDDevice.h>

#include <cstdint>
#include <memory>

namespace Quennel {
namespace Outvue {

namespace {
const DeviceClass deviceClass(createOpenHMDDevice, openHMDDeviceCaps, enumerateOpenHMDDevices);
} // namespace

const DeviceClass& openHMDDeviceClass() { return deviceClass; }

std::vector<DeviceExtInfo> enumerateOpenHMDDevices()
{
    std::vector<DeviceExtInfo> out;
    OpenHMDApi& api = openHMD();
    ohmd_context* ctx = api.ctxCreate();
    if (!ctx)
        return out;
    const int n = api.ctxProbe(ctx);
    for (int i = 0; i < n; ++i) {
        const char* product = api.listGets(ctx, i, OHMD_PRODUCT);
        const std::string name = product ? product : "";
        // Controllers and trackers are no headsets to show a picture on.
        if (name.find("Dummy") != std::string::npos || probedDeviceClass(api, ctx, i) != OHMD_DEVICE_CLASS_HMD)
            continue;
        DeviceExtInfo info;
        info.name = name + " (OpenHMD)";
        info.first = 0;
        info.classId = deviceClass.classId_;
        info.second = 0;
        // The index in the probe list, not in the result: if entry 0 is a controller and entry 1 a
        // headset, the only result carries 1.
        info.datum = std::uint64_t(i);
        out.push_back(info);
    }
    api.ctxDestroy(ctx);
    return out;
}

// The answer is the same for every headset, so the datum is ignored and nothing is opened.
ErrorCode openHMDDeviceCaps(const void*, DeviceCaps& caps)
{
    caps.videoModes.clear();
    caps.pixelFormats.clear();
    for (int stereo = 0; stereo < 2; ++stereo) {
        VideoMode mode;
        mode.name = stereo ? "Native HD (stereo)" : "Native HD (mono)";
        mode.first = 16384;
        mode.second = 4096;
        mode.stereo = stereo;
        caps.videoModes.push_back(mode);
    }
    PixelFormat format;
    format.index = 0;
    format.name = " 8 bit";
    format.first = 4;
    format.second = 8;
    caps.pixelFormats.push_back(format);
    return eSuccess;
}

ErrorCode createOpenHMDDevice(const void* datum, Device*& device)
{
    // The pointer's value is itself the index and is never dereferenced. The low eight bits are
    // kept, which covers indices 0 to 255.
    const int index = int(reinterpret_cast<std::uintptr_t>(datum) & 0xFF);
    std::unique_ptr<OpenHMDDevice> made(new OpenHMDDevice);
    made->connect(index);
    if (!made->connected())
        return eDeviceNotOpened; // the half-built device releases its context
    device = made.release();
    return eSuccess;
}

} // namespace Outvue
} // namespace Quennel
