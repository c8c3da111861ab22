// The few OpenHMD calls the device makes, behind an interface so that tests can stand in
// for a headset; and the lookup of the headset's display among the active displays.
#pragma once

#include <openhmd/openhmd.h>

#include <string>
#include <vector>

namespace Quennel {
namespace Outvue {

class OpenHMDApi {
public:
    virtual ~OpenHMDApi();
    virtual ohmd_context* ctxCreate() = 0;
    virtual void ctxDestroy(ohmd_context* ctx) = 0;
    virtual int ctxProbe(ohmd_context* ctx) = 0;
    virtual const char* listGets(ohmd_context* ctx, int index, ohmd_string_value type) = 0;
    virtual int listGeti(ohmd_context* ctx, int index, ohmd_int_value type, int* out) = 0;
    virtual ohmd_device* listOpenDevice(ohmd_context* ctx, int index) = 0;
    virtual const char* ctxGetError(ohmd_context* ctx) = 0;
    virtual void ctxUpdate(ohmd_context* ctx) = 0;
    virtual int closeDevice(ohmd_device* device) = 0;
    virtual int deviceGetf(ohmd_device* device, ohmd_float_value type, float* out) = 0;
    virtual int deviceGeti(ohmd_device* device, ohmd_int_value type, int* out) = 0;
};

// The library itself, unless a test installed another (null puts the library back).
OpenHMDApi& openHMD();
void setOpenHMD(OpenHMDApi* api);

// What OpenHMD classes the device at `index` of the probe list as (OHMD_DEVICE_CLASS_HMD
// when it cannot tell), and that class in words ("controller", ...).
int probedDeviceClass(OpenHMDApi& api, ohmd_context* ctx, int index);
std::string deviceClassName(int deviceClass);

// One active display: its product names (one per language) and its bounds.
struct DisplayDescription {
    std::vector<std::string> productNames;
    double x = 0, y = 0, width = 0, height = 0;
};

class DisplayProvider {
public:
    virtual ~DisplayProvider();
    // In the system's order.
    virtual std::vector<DisplayDescription> activeDisplays() = 0;
};

// Qt's screens, unless a test installed another (null puts Qt's back).
DisplayProvider& displayProvider();
void setDisplayProvider(DisplayProvider* provider);

// Pixel rectangle, right and bottom being the last column and row; (0, 0, -1, -1) is none.
struct DisplayRect {
    int left = 0, top = 0, right = -1, bottom = -1;
    bool found() const { return !(left == 0 && top == 0 && right == -1 && bottom == -1); }
    int width() const { return right - left + 1; }
    int height() const { return bottom - top + 1; }
};

// The last of the first eight displays with "Rift" in a product name.
DisplayRect findHeadsetDisplay(const std::vector<DisplayDescription>& displays);

} // namespace Outvue
} // namespace Quennel
