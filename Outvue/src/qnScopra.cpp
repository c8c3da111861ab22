#include <Outvue/qnScopra.h>

#include <Outvue/qnFrameFit.h>
#include <Outvue/qnGLFormats.h>

#include "qnCurrentContext.h"

#include <QGLWidget>

#include <algorithm>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace Quennel {
namespace Outvue {

OpenGLWindowDevice::OpenGLWindowDevice() = default;

OpenGLWindowDevice::~OpenGLWindowDevice() { close(); }

ErrorCode OpenGLWindowDevice::open(const VideoMode& mode, const PixelFormat& format)
{
    warnedDownscale_ = false;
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

namespace {

// Whether the driver would take a 2D texture of that size and format (its memory included).
bool textureFits(GLint internalFormat, GLenum type, FrameSize size)
{
    glTexImage2D(GL_PROXY_TEXTURE_2D, 0, internalFormat, size.width, size.height, 0, GL_RGBA, type, nullptr);
    GLint width = 0;
    glGetTexLevelParameteriv(GL_PROXY_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    return width == size.width;
}

FramePixels framePixels(GLenum type)
{
    return type == GL_FLOAT        ? FramePixels::Float
           : type == GL_HALF_FLOAT ? FramePixels::HalfFloat
                                   : FramePixels::UnsignedByte;
}

std::string sizeText(FrameSize s) { return std::to_string(s.width) + " x " + std::to_string(s.height); }

} // namespace

bool OpenGLWindowDevice::uploadFitted(GLenum type, GLint internalFormat, const void* pixels, FrameSize frame)
{
    DeviceGLWidget& widget = *window_->glWidget();
    // Errors left over are not this upload's: they were reported where they arose.
    while (glGetError() != GL_NO_ERROR) {
    }
    GLint maxSide = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSide);
    const FrameSize shown = largestFittingSize(frame, maxSide, currentMode_.stereo != 0,
                                               [&](FrameSize s) { return textureFits(internalFormat, type, s); });
    if (frame.width < 1 || frame.height < 1) {
        widget.noteOutputError("a frame of " + sizeText(frame) + " has no pixels to show");
        return false;
    }
    if (shown.width == 0) {
        widget.noteOutputError("a frame of " + sizeText(frame) +
                               " cannot be shown: this OpenGL holds no texture of its shape (largest side " +
                               std::to_string(maxSide) + ")");
        return false;
    }
    if (shown != frame && !warnedDownscale_) {
        warnedDownscale_ = true;
        std::cerr << "WARNING: a frame of " << sizeText(frame) << " is shown downscaled to " << sizeText(shown)
                  << ", the largest of its shape that this OpenGL holds (largest side " << maxSide << ")\n";
    }
    // The storage follows the frame's own type, as the driver was asked about it (an unsized
    // format may take its resolution from the type).
    frameTexture_.setType(type);
    frameTexture_.setInternalFormat(internalFormat);
    frameTexture_.bind(0);
    if (shown == frame) {
        frameTexture_.uploadImage(pixels, frame.width, frame.height);
    } else {
        // Storage of the smaller size, then its rows box-filtered a band at a time.
        frameTexture_.uploadImage(nullptr, shown.width, shown.height);
        const FrameDownscaler downscaler(pixels, framePixels(type), frame, shown);
        const int band = 64;
        const int threads = int(std::max(1u, std::min(8u, std::thread::hardware_concurrency())));
        std::vector<float> rows(size_t(band) * size_t(shown.width) * 4);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        for (int y = 0; y < shown.height; y += band) {
            const int n = std::min(band, shown.height - y);
            downscaler.rows(y, n, rows.data(), threads);
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, y, shown.width, n, GL_RGBA, GL_FLOAT, rows.data());
        }
    }
    frameTexture_.unbind(0);
    return widget.checkGLErrors("after the upload of a frame of " + sizeText(frame) +
                                (shown == frame ? std::string() : " (as " + sizeText(shown) + ")"));
}

void OpenGLWindowDevice::uploadFrame(GLenum type, GLint internalFormat, const void* pixels, int width, int height,
                                     bool firstRowIsTop)
{
    if (!window_)
        return;
    KeepCurrentContext keep;
    uploadWidget_->makeCurrent();
    OpenGL::initGlew();
    const bool shown = uploadFitted(type, internalFormat, pixels, {width, height});
    // The window's context samples the texture: the upload must have reached it first
    // (a shared object changed in one context is only seen whole in another once the
    // change is done; a big frame's upload took longer than a repaint on a busy machine).
    glFinish();
    uploadWidget_->doneCurrent();
    // A frame that could not be shown leaves the output black, and status() says why.
    window_->setTexture(shown ? frameTexture_.name() : 0, !firstRowIsTop, 1.0f);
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

ErrorCode OpenGLWindowDevice::status()
{
    if (!window_)
        return eNoOutputWindow;
    if (window_->glWidget() && !window_->glWidget()->outputError().empty())
        return eOutputFailed;
    return eSuccess;
}

void OpenGLWindowDevice::displayTexture(GLuint name, float verticalScale)
{
    if (window_)
        window_->setTexture(name, true, verticalScale);
}

void OpenGLWindowDevice::setShareWidget(QGLWidget* widget) { shareWidget_ = widget; }

} // namespace Outvue
} // namespace Quennel
