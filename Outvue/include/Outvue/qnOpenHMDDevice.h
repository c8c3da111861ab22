// The head-mounted-display device: an OpenGL window device that owns an OpenHMD context
// and device, draws through the eye-reprojection widget and places its window on the
// headset's display. And the per-eye description the reprojection reads.
#pragma once

#include <Outvue/qnScopra.h>

#include <openhmd/openhmd.h>

#include <GL/glew.h>

#include <string>

namespace Quennel {
namespace Outvue {

class OpenHMDWidget;

class DeviceEye {
public:
    virtual ~DeviceEye();
    virtual float focalLength() const = 0;  // millimetres
    virtual float screenHeight() const = 0; // of the image plane at the focal length, millimetres
    virtual float screenWidth() const = 0;
    virtual float displayOffsetX() const { return 0.0f; }
    virtual float displayOffsetY() const { return 0.0f; }
    virtual int textureWidth() const = 0; // pixels
    virtual int textureHeight() const = 0;
    virtual int index() const = 0; // 0 left, 1 right
};

class OpenHMDEye : public DeviceEye {
public:
    static constexpr GLuint kNoTexture = ~GLuint(0);
    OpenHMDEye() = default;
    ~OpenHMDEye() override; // deletes the eye texture: its context must be current
    float focalLength() const override { return 8.0f; }
    float screenHeight() const override { return screenHeight_; }
    float screenWidth() const override { return screenWidth_; }
    int textureWidth() const override { return textureWidth_; }
    int textureHeight() const override { return textureHeight_; }
    int index() const override { return index_; }
    void setup(int eye, ohmd_device* device);

    GLuint texture() const { return texture_; }
    void setTexture(GLuint name) { texture_ = name; }

    OpenHMDEye(const OpenHMDEye&) = delete;
    OpenHMDEye& operator=(const OpenHMDEye&) = delete;

private:
    int index_ = -1;
    float screenHeight_ = 0.0f;
    float screenWidth_ = 0.0f;
    int textureWidth_ = 0;
    int textureHeight_ = 0;
    GLuint texture_ = kNoTexture;
};

class OpenHMDDevice : public OpenGLWindowDevice {
public:
    OpenHMDDevice();
    ~OpenHMDDevice() override;

    ErrorCode open(const VideoMode& mode, const PixelFormat& format) override;
    void close() override;
    DeviceGLWidget* createGLWidget(QWidget* parent, QGLWidget* shareWidget) override;

    // Creation's second half: the context, the probe and the device at `index`.
    void connect(int index);
    bool connected() const { return context_ && device_; }
    const std::string& productName() const { return productName_; }
    OpenHMDWidget* hmdWidget() const { return widget_; }

private:
    ohmd_context* context_ = nullptr;
    ohmd_device* device_ = nullptr;
    std::string productName_;
    OpenHMDWidget* widget_ = nullptr; // the window owns it
};

} // namespace Outvue
} // namespace Quennel
