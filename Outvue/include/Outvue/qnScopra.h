// Output devices that draw with OpenGL, and the one that shows frames in a frameless
// window whose GL widget a subclass supplies.
#pragma once

#include <Outvue/qnDeviceTexture.h>
#include <Outvue/qnDeviceWindow.h>
#include <Outvue/qnFrameFit.h>
#include <Quennel/Outvue/Device.h>

#include <GL/glew.h>

class QGLWidget;
class QWidget;

namespace Quennel {
namespace Outvue {

class Scopra : public Device {
public:
    // Shows a texture of a context that shares with the share widget.
    virtual void displayTexture(GLuint name, float verticalScale) = 0;
    // Takes effect at the next open.
    virtual void setShareWidget(QGLWidget* widget) = 0;
};

class OpenGLWindowDevice : public Scopra {
public:
    OpenGLWindowDevice();
    ~OpenGLWindowDevice() override;

    ErrorCode open(const VideoMode& mode, const PixelFormat& format) override;
    void close() override;
    void displayFrameRGBA8(std::int64_t frame, const void* pixels, std::int32_t x, std::int32_t y, std::int32_t width,
                           std::int32_t height, std::int32_t rowBytes, bool firstRowIsTop) override;
    void displayFrameRGBA16F(std::int64_t frame, const void* pixels, std::int32_t x, std::int32_t y, std::int32_t width,
                             std::int32_t height, std::int32_t rowBytes, bool firstRowIsTop) override;
    void displayFrameRGBA32F(std::int64_t frame, const void* pixels, std::int32_t x, std::int32_t y, std::int32_t width,
                             std::int32_t height, std::int32_t rowBytes, bool firstRowIsTop) override;
    void displayFrameRGBA8B(std::int64_t frame, const void* pixels, std::int32_t x, std::int32_t y, std::int32_t width,
                            std::int32_t height, std::int32_t rowBytes, bool firstRowIsTop) override;
    void blank() override;
    ErrorCode status() override;
    void displayTexture(GLuint name, float verticalScale) override;
    void setShareWidget(QGLWidget* widget) override;
    virtual DeviceGLWidget* createGLWidget(QWidget* parent, QGLWidget* shareWidget) = 0;

    DeviceWindow* window() const { return window_; }
    const DeviceTexture& frameTexture() const { return frameTexture_; }
    QGLWidget* uploadWidget() const { return uploadWidget_; }

protected:
    // A frame larger than the OpenGL holds goes up downscaled (a warning, once); one that
    // cannot be shown at all, or an OpenGL error of the upload, becomes the output error
    // that status() reports.
    void uploadFrame(GLenum type, GLint internalFormat, const void* pixels, int width, int height, bool firstRowIsTop);
    bool uploadFitted(GLenum type, GLint internalFormat, const void* pixels, FrameSize frame);

    DeviceWindow* window_ = nullptr;
    DeviceTexture frameTexture_;
    QGLWidget* uploadWidget_ = nullptr;
    QGLWidget* shareWidget_ = nullptr;
    bool warnedDownscale_ = false;
};

} // namespace Outvue
} // namespace Quennel
