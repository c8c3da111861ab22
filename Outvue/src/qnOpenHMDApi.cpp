/*
 * Stands between its callers and both OpenHMD and Qt's screen list, so that either can be swapped
 * for another implementation. openHMD() and displayProvider() return whichever one is current: the
 * built-in one unless a setter put another in place. The helpers read the class of a probed device
 * and find the headset's rectangle among the described displays.
 */
#include <Outvue/qnOpenHMDApi.h>

#include <QGuiApplication>
#include <QScreen>

#include <cstddef>
#include <string>

namespace Quennel {
namespace Outvue {

OpenHMDApi::~OpenHMDApi() = default;
DisplayProvider::~DisplayProvider() = default;

// The values the device asks OpenHMD for, as the installed header numbers them.
static_assert(OHMD_SCREEN_HORIZONTAL_RESOLUTION == 0 && OHMD_SCREEN_VERTICAL_RESOLUTION == 1, "OpenHMD int values");
static_assert(OHMD_LEFT_EYE_GL_MODELVIEW_MATRIX == 2 && OHMD_RIGHT_EYE_GL_MODELVIEW_MATRIX == 3, "OpenHMD matrices");
static_assert(OHMD_LEFT_EYE_ASPECT_RATIO == 12 && OHMD_RIGHT_EYE_ASPECT_RATIO == 14, "OpenHMD aspect ratios");
static_assert(OHMD_PRODUCT == 1, "OpenHMD product name");

namespace {

// Passes each call straight to the library, with results and error codes unchanged.
class LibraryApi : public OpenHMDApi {
public:
    ohmd_context* ctxCreate() override { return ohmd_ctx_create(); }
    void ctxDestroy(ohmd_context* ctx) override { ohmd_ctx_destroy(ctx); }
    int ctxProbe(ohmd_context* ctx) override { return ohmd_ctx_probe(ctx); }
    const char* listGets(ohmd_context* ctx, int index, ohmd_string_value type) override
    {
        return ohmd_list_gets(ctx, index, type);
    }
    int listGeti(ohmd_context* ctx, int index, ohmd_int_value type, int* out) override
    {
        return ohmd_list_geti(ctx, index, type, out);
    }
    ohmd_device* listOpenDevice(ohmd_context* ctx, int index) override { return ohmd_list_open_device(ctx, index); }
    const char* ctxGetError(ohmd_context* ctx) override { return ohmd_ctx_get_error(ctx); }
    void ctxUpdate(ohmd_context* ctx) override { ohmd_ctx_update(ctx); }
    int closeDevice(ohmd_device* device) override { return ohmd_close_device(device); }
    int deviceGetf(ohmd_device* device, ohmd_float_value type, float* out) override
    {
        return ohmd_device_getf(device, type, out);
    }
    int deviceGeti(ohmd_device* device, ohmd_int_value type, int* out) override
    {
        return ohmd_device_geti(device, type, out);
    }
};

// The headset's display among Qt's screens: on this platform a screen's name, model and
// manufacturer stand for the product names of the display.
class QtScreens : public DisplayProvider {
public:
    std::vector<DisplayDescription> activeDisplays() override
    {
        std::vector<DisplayDescription> out;
        // Qt knows its screens only while an application object exists; without one the list is
        // empty.
        if (!qGuiApp)
            return out;
        for (QScreen* screen : QGuiApplication::screens()) {
            DisplayDescription d;
            d.productNames = {screen->name().toStdString(), screen->model().toStdString(),
                              screen->manufacturer().toStdString()};
            // The geometry lies in Qt's virtual desktop, so x and y place the screen relative to
            // the others, in device-independent pixels.
            const QRect g = screen->geometry();
            d.x = g.x();
            d.y = g.y();
            d.width = g.width();
            d.height = g.height();
            out.push_back(d);
        }
        return out;
    }
};

LibraryApi libraryApi;
OpenHMDApi* currentApi = &libraryApi;
QtScreens qtScreens;
DisplayProvider* currentProvider = &qtScreens;

} // namespace

OpenHMDApi& openHMD() { return *currentApi; }
// Null brings the built-in one back. The object is not owned, so it must live until another
// replaces it.
void setOpenHMD(OpenHMDApi* api) { currentApi = api ? api : &libraryApi; }
DisplayProvider& displayProvider() { return *currentProvider; }
// Ownership and null work as in setOpenHMD().
void setDisplayProvider(DisplayProvider* provider) { currentProvider = provider ? provider : &qtScreens; }

int probedDeviceClass(OpenHMDApi& api, ohmd_context* ctx, int index)
{
    int deviceClass = OHMD_DEVICE_CLASS_HMD;
    // A device whose class cannot be read counts as a head-mounted display.
    if (api.listGeti(ctx, index, OHMD_DEVICE_CLASS, &deviceClass) != OHMD_S_OK)
        return OHMD_DEVICE_CLASS_HMD;
    return deviceClass;
}

std::string deviceClassName(int deviceClass)
{
    switch (deviceClass) {
    case OHMD_DEVICE_CLASS_HMD:
        return "head-mounted display";
    case OHMD_DEVICE_CLASS_CONTROLLER:
        return "controller";
    case OHMD_DEVICE_CLASS_GENERIC_TRACKER:
        return "generic tracker";
    // Unlisted values keep their number, so 7 reads as "device of class 7".
    default:
        return "device of class " + std::to_string(deviceClass);
    }
}

DisplayRect findHeadsetDisplay(const std::vector<DisplayDescription>& displays)
{
    DisplayRect rect;
    const std::size_t most = 8;
    // Only the first eight displays are looked at. There is no early exit, so with several matches
    // the last one wins; with none, the default rectangle comes back.
    for (std::size_t i = 0; i < displays.size() && i < most; ++i) {
        const DisplayDescription& d = displays[i];
        for (const std::string& name : d.productNames) {
            // The match is case sensitive and may be anywhere in the name; one matching name is
            // enough.
            if (name.find("Rift") == std::string::npos)
                continue;
            rect.left = int(d.x);
            rect.top = int(d.y);
            // The right and bottom edges are the last pixels inside: x = 1920 and width 1280 give
            // 3199.
            rect.right = int(d.x) + int(d.width) - 1;
            rect.bottom = int(d.y) + int(d.height) - 1;
        }
    }
    return rect;
}

} // namespace Outvue
} // namespace Quennel
