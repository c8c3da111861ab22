// The device's frame texture and its framebuffer: always GL_TEXTURE_2D, whatever the size.
#pragma once

#include <Outvue/qnGLTexture.h>

namespace Quennel {
namespace Outvue {

class DeviceTexture : public OpenGL::Texture2D {
public:
    DeviceTexture();
    GLenum target() const override { return GL_TEXTURE_2D; }
    int width() const override { return width_; }
    int height() const override { return height_; }
    int depth() const override { return 0; }
    // A size other than the last one makes new storage.
    void uploadImage(const void* pixels, int width, int height);

private:
    int width_ = 0;
    int height_ = 0;
};

class DeviceFBO : public OpenGL::Fbo2D {
public:
    GLenum target() const override { return GL_TEXTURE_2D; }
};

} // namespace Outvue
} // namespace Quennel
