// The device class this library registers with the monitor-output library when it is loaded.
#pragma once

#include <Quennel/Outvue/DeviceClass.h>

#include <vector>

namespace Quennel {
namespace Outvue {

// One entry per head-mounted display that OpenHMD lists but its placeholder ("Dummy"),
// named "<product> (OpenHMD)", its datum the probe index.
std::vector<DeviceExtInfo> enumerateOpenHMDDevices();
// The same two modes and one pixel format for every device.
ErrorCode openHMDDeviceCaps(const void* datum, DeviceCaps& caps);
// The device at the datum's low 8 bits of OpenHMD's probe list (also a placeholder); 2 with
// nothing handed out when it cannot be opened or is no head-mounted display.
ErrorCode createOpenHMDDevice(const void* datum, Device*& device);

const DeviceClass& openHMDDeviceClass();

} // namespace Outvue
} // namespace Quennel
