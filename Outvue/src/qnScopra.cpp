#include <Outvue/qnScopra.h>

#include <Outvue/qnGLFormats.h>

#include "qnCurrentContext.h"

#include <QGLWidget>

namespace Quennel {
namespace Outvue {

OpenGLWindowDevice::OpenGLWindowDevice() = default;

OpenGLWindowDevice::~OpenGLWindowDevice() { close(); }

ErrorCode OpenGLWindowDevice::open(const VideoMode& mode, const PixelFormat& format)
{
    // Opening an open device starts again, rather than leaving its window behind.
    close();
    currentMode_ = mode;
    currentFormat_ = format;
    window_ = new DeviceWindow;
    uploadWidget_ = new QGLWidget(nullptr, shareWidget_);
    uploadWidget_->hide();
    DeviceGLWidget* widget = createGLWidget(window_, uploadWidget_);
    window_->setGLWidget(widget);
    window_->show();
    return eSuccess;
}

void OpenGLWindowDevice::close()
{
    if (window_) {
        window_->close();
        delete window_;
        window_ = nullptr;
    }
    if (uploadWidget_) {
        // The frame texture goes with the device's lifetime: left alive it would stay in
        // the host's share group for good, or keep a name that the next context lacks.
        if (frameTexture_.created()) {
            KeepCurrentContext keep;
            uploadWidget_->makeCurrent();
            frameTexture_.destroy();
            uploadWidget_->doneCurrent();
        }
        delete uploadWidget_;
        uploadWidget_ = nullptr;
    }
}

void OpenGLWindowDevice::uploadFrame(GLenum type, GLint internalFormat, const void* pixels, int width, int height,
                                     bool firstRowIsTop)
{
    if (!window_)
        return;
    KeepCurrentContext keep;
    uploadWidget_->makeCurrent();
    OpenGL::initGlew();
    frameTexture_.setType(type);
    frameTexture_.setInternalFormat(internalFormat);
    frameTexture_.bind(0);
    frameTexture_.uploadImage(pixels, width, height);
    frameTexture_.unbind(0);
    uploadWidget_->doneCurrent();
    window_->setTexture(frameTexture_.name(), !firstRowIsTop, 1.0f);
}

void OpenGLWindowDevice::displayFrameRGBA8(std::int64_t, const void* pixels, std::int32_t, std::int32_t,
                                           std::int32_t width, std::int32_t height, std::int32_t, bool firstRowIsTop)
{
    uploadFrame(GL_UNSIGNED_BYTE, GL_RGBA, pixels, width, height, firstRowIsTop);
}

void OpenGLWindowDevice::displayFrameRGBA16F(std::int64_t, const void* pixels, std::int32_t, std::int32_t,
                                             std::int32_t width, std::int32_t height, std::int32_t, bool firstRowIsTop)
{
    uploadFrame(GL_HALF_FLOAT, GL_RGBA16F, pixels, width, height, firstRowIsTop);
}

void OpenGLWindowDevice::displayFrameRGBA32F(std::int64_t, const void* pixels, std::int32_t, std::int32_t,
                                             std::int32_t width, std::int32_t height, std::int32_t, bool firstRowIsTop)
{
    uploadFrame(GL_FLOAT, GL_RGBA32F, pixels, width, height, firstRowIsTop);
}

void OpenGLWindowDevice::displayFrameRGBA8B(std::int64_t, const void* pixels, std::int32_t, std::int32_t,
                                            std::int32_t width, std::int32_t height, std::int32_t, bool firstRowIsTop)
{
    uploadFrame(GL_UNSIGNED_BYTE, GL_RGBA, pixels, width, height, firstRowIsTop);
}

void OpenGLWindowDevice::blank()
{
    if (window_)
        window_->setTexture(0, false, 1.0f);
}

ErrorCode OpenGLWindowDevice::status() { return window_ ? eSuccess : eNoOutputWindow; }

void OpenGLWindowDevice::displayTexture(GLuint name, float verticalScale)
{
    if (window_)
        window_->setTexture(name, true, verticalScale);
}

void OpenGLWindowDevice::setShareWidget(QGLWidget* widget) { shareWidget_ = widget; }

} // namespace Outvue
} // namespace Quennel
