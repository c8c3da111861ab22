/*
 * Shows frames on a head-mounted display through OpenHMD. connect() must come first: it opens the
 * probed device and fills device_ and context_, which createGLWidget() hands to the widget when
 * the base class's open() asks for one. Both handles stay with the device until its destructor, so
 * the window can be closed and opened again without a new probe.
 */
#include <Outvue/qnOpenHMDDevice.h>

#include <Outvue/qnOpenHMDApi.h>
#include <Outvue/qnOpenHMDWidget.h>

#include <QGuiApplication>
#include <QScreen>

#include <cmath>
#include <iostream>

namespace Quennel {
namespace Outvue {

DeviceEye::~DeviceEye() = default;

OpenHMDEye::~OpenHMDEye()
{
    if (texture_ != kNoTexture)
        glDeleteTextures(1, &texture_);
}

void OpenHMDEye::setup(int eye, ohmd_device* device)
{
    index_ = eye;
    const float f = focalLength();
    OpenHMDApi& api = openHMD();
    int horizontal = 0, vertical = 0;
    api.deviceGeti(device, OHMD_SCREEN_HORIZONTAL_RESOLUTION, &horizontal);
    api.deviceGeti(device, OHMD_SCREEN_VERTICAL_RESOLUTION, &vertical);
    // Each eye gets half of the panel's width: 1920 x 1080 gives a texture of 960 x 1080.
    textureWidth_ = horizontal / 2;
    textureHeight_ = vertical;
    float aspect = 0.0f;
    api.deviceGetf(device, eye == 0 ? OHMD_LEFT_EYE_ASPECT_RATIO : OHMD_RIGHT_EYE_ASPECT_RATIO, &aspect);
    // A fixed vertical field of view of 100 degrees; OpenHMD's own is not used.
    const float t = float(std::tan(0.87266463));
    // The image plane lies at distance f, so its half height is f times tan 50 degrees: f = 50
    // gives a height of about 119.2, and an aspect of 0.9 then a width of about 107.3.
    screenHeight_ = 2.0f * f * t;
    screenWidth_ = aspect * 2.0f * f * t;
}

OpenHMDDevice::OpenHMDDevice() = default;

OpenHMDDevice::~OpenHMDDevice()
{
    OpenHMDApi& api = openHMD();
    if (device_)
        api.closeDevice(device_);
    if (context_)
        api.ctxDestroy(context_);
    device_ = nullptr;
    context_ = nullptr;
}

// On failure device_ stays null and the reason goes to stderr; a context already created is kept
// for the destructor to destroy.
void OpenHMDDevice::connect(int index)
{
    OpenHMDApi& api = openHMD();
    context_ = api.ctxCreate();
    const int n = context_ ? api.ctxProbe(context_) : 0;
    if (context_ && index < n) {
        const char* name = api.listGets(context_, index, OHMD_PRODUCT);
        const int deviceClass = probedDeviceClass(api, context_, index);
        if (deviceClass != OHMD_DEVICE_CLASS_HMD) {
            // Refused unopened; the usual two lines of a device that did not open follow.
            std::cerr << "OpenHMD device " << index << " \"" << (name ? name : "") << "\" is a "
                      << deviceClassName(deviceClass) << ", not a head-mounted display\n";
        } else {
            device_ = api.listOpenDevice(context_, index);
            productName_ = name ? name : "";
        }
    }
    if (!device_) {
        const char* error = context_ ? api.ctxGetError(context_) : nullptr;
        std::cerr << "Unable to initialize OpenHMD device\n" << (error ? error : "") << "\n";
    }
}

DeviceGLWidget* OpenHMDDevice::createGLWidget(QWidget* parent, QGLWidget* shareWidget)
{
    widget_ = new OpenHMDWidget(device_, context_, parent, shareWidget);
    return widget_;
}

ErrorCode OpenHMDDevice::open(const VideoMode& mode, const PixelFormat& format)
{
    // The base class first calls close(), which clears widget_, then createGLWidget(), which sets
    // it again, so widget_ and window_ may be used only after this call.
    OpenGLWindowDevice::open(mode, format);
    widget_->setMono(mode.stereo == 0);
    frameTexture_.setStale(true);
    OpenHMDApi& api = openHMD();
    api.ctxUpdate(context_);
    if (productName_.find("Rift") != std::string::npos) {
        const DisplayRect rect = findHeadsetDisplay(displayProvider().activeDisplays());
        if (!rect.found())
            return eDisplayNotFound;
        window_->resize(rect.width(), rect.height());
        window_->move(rect.left, rect.top);
        return eSuccess;
    }
    // No display lookup for other headsets: the window takes the headset's resolution at
    // the first screen's top-left corner.
    int width = 0, height = 0;
    api.deviceGeti(device_, OHMD_SCREEN_HORIZONTAL_RESOLUTION, &width);
    api.deviceGeti(device_, OHMD_SCREEN_VERTICAL_RESOLUTION, &height);
    QPoint origin(0, 0);
    if (qGuiApp && !QGuiApplication::screens().isEmpty())
        origin = QGuiApplication::screens().front()->geometry().topLeft();
    // A resolution that was not reported stays 0 and leaves the window's size alone; only its
    // position is set.
    if (width > 0 && height > 0)
        window_->resize(width, height);
    window_->move(origin);
    return eSuccess;
}

void OpenHMDDevice::close()
{
    OpenGLWindowDevice::close();
    // The widget is a child of the window that the base class has just deleted, so the old pointer
    // would dangle.
    widget_ = nullptr;
}

} // namespace Outvue
} // namespace Quennel
