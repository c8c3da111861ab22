// The records that cross between the monitor-output library and a device library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Quennel {
namespace Outvue {

// 32-bit result of the device operations.
enum ErrorCode : std::int32_t {
    eSuccess = 0,
    eDeviceNotOpened = 2,
    eDisplayNotFound = 4,
    eNoOutputWindow = 5,
    eOutputFailed = 6, // the device met an OpenGL error or a frame it cannot show
};

struct VideoMode {
    std::int32_t first = 0;
    std::int32_t second = 0;
    std::string name;
    std::int32_t stereo = 0; // 0 mono, 1 stereo
    std::uint64_t value[2] = {0, 0};
    bool flagA = false;
    bool flagB = false;
};

struct PixelFormat {
    std::int32_t index = 0;
    std::string name;
    std::int32_t first = 0;
    std::int32_t second = 0;
};

struct DeviceCaps {
    std::vector<VideoMode> videoModes;
    std::vector<PixelFormat> pixelFormats;
};

struct DeviceExtInfo {
    std::string name;
    std::uint64_t first = 0;
    std::uint32_t classId = 0; // of the DeviceClass that listed it
    std::uint64_t second = 0;
    std::uint64_t datum = 0; // handed back unchanged to create and capabilities
};

} // namespace Outvue
} // namespace Quennel
