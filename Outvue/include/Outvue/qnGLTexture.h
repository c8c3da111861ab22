// OpenGL textures and a framebuffer object as a small class family. A texture decides
// how much of its image an upload must send: nothing, new contents or new storage.
// Every operation expects the texture's OpenGL context to be current.
#pragma once

#include <GL/glew.h>

#include <memory>

namespace Quennel {
namespace OpenGL {

class Texture {
public:
    Texture() = default;
    // Never deletes the OpenGL texture: destroy does.
    virtual ~Texture();
    virtual bool upload(int mode, const void* data, int width, int height, int depth) = 0;
    virtual GLenum target() const = 0;
    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual int depth() const = 0;
    virtual bool create();
    virtual bool destroy();
    virtual void setValid(bool valid) { valid_ = valid; }

    void setInternalFormat(GLint value);
    void setFormat(GLenum value);
    void setType(GLenum value);
    bool bind(int unit) const;
    bool unbind(int unit) const;
    // 1 new storage, 2 new contents, 0 nothing to send; creates the texture when needed.
    int uploadMode();
    void setCreated(bool created) { created_ = created; }
    void setStale(bool stale) { stale_ = stale; }
    GLuint name() const { return name_; }

    bool valid() const { return valid_; }
    bool created() const { return created_; }
    bool stale() const { return stale_; }
    GLint internalFormat() const { return internalFormat_; }
    GLenum format() const { return format_; }
    GLenum type() const { return type_; }

    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;

protected:
    // Step one of every upload: a texture whose target changed since its last upload
    // (or that was never uploaded) is made anew. Returns the mode to use.
    int followTarget(GLenum target, int mode);
    void setWrap(GLenum target, int dimensions) const;
    void setFilters(GLenum target) const;

    bool valid_ = false;
    bool created_ = false;
    bool stale_ = false;
    GLuint name_ = 0;
    GLint internalFormat_ = 0;
    GLenum format_ = 0;
    GLenum type_ = 0;
    GLint wrapS_ = GL_CLAMP_TO_EDGE;
    GLint wrapT_ = GL_CLAMP_TO_EDGE;
    GLint wrapR_ = GL_CLAMP_TO_EDGE;
    GLint minFilter_ = GL_LINEAR;
    GLint magFilter_ = GL_LINEAR;

private:
    // Kept per texture: one remembered target for the whole process would make two
    // textures of different targets re-create each other at every upload.
    GLenum uploadTarget_ = 0;
};

class Texture1D : public Texture {
public:
    bool upload(int mode, const void* data, int width, int height, int depth) override;
    GLenum target() const override { return GL_TEXTURE_1D; }
    int height() const override { return 0; }
    int depth() const override { return 0; }
};

class Texture2D : public Texture {
public:
    bool upload(int mode, const void* data, int width, int height, int depth) override;
    // GL_TEXTURE_2D for power-of-two sizes (0 counts as one), else GL_TEXTURE_RECTANGLE.
    GLenum target() const override;
    int depth() const override { return 0; }
};

class Texture3D : public Texture {
public:
    bool upload(int mode, const void* data, int width, int height, int depth) override;
    GLenum target() const override { return GL_TEXTURE_3D; }
};

// The pixels a Managed texture uploads from, kept alive while the texture holds them.
class PixelBuffer {
public:
    virtual ~PixelBuffer();
    virtual const void* pixels() const = 0;
};
using PixelBufferPtr = std::shared_ptr<const PixelBuffer>;

class ManagedTexture1D : public Texture1D {
public:
    bool upload(int mode, const void* data, int width, int height, int depth) override;
    int width() const override { return width_; }
    virtual void update();
    void setData(PixelBufferPtr buffer, int width);

private:
    PixelBufferPtr buffer_;
    int width_ = 0;
};

class ManagedTexture2D : public Texture2D {
public:
    bool upload(int mode, const void* data, int width, int height, int depth) override;
    int width() const override { return width_; }
    int height() const override { return height_; }
    virtual void update();
    void setData(PixelBufferPtr buffer, int width, int height);

private:
    PixelBufferPtr buffer_;
    int width_ = 0;
    int height_ = 0;
};

class UnManagedTexture1D : public Texture1D {
public:
    int width() const override { return width_; }
    virtual void update(const void* data, int width);

private:
    int width_ = 0;
};

class UnManagedTexture2D : public Texture2D {
public:
    int width() const override { return width_; }
    int height() const override { return height_; }
    virtual void update(const void* data, int width, int height);

private:
    int width_ = 0;
    int height_ = 0;
};

class UnManagedTexture3D : public Texture3D {
public:
    int width() const override { return width_; }
    int height() const override { return height_; }
    int depth() const override { return depth_; }
    virtual void update(const void* data, int width, int height, int depth);

private:
    int width_ = 0;
    int height_ = 0;
    int depth_ = 0;
};

// A 2D texture as render target, with a depth renderbuffer.
class Fbo2D : public UnManagedTexture2D {
public:
    // False, generating nothing, without framebuffer objects.
    bool create() override;
    bool destroy() override;
    // New texture storage and attachments when the size changes; false when the
    // framebuffer is then incomplete.
    virtual bool setSize(int unit, int width, int height);
    bool beginRender(bool clear);
    bool endRender();

    GLuint framebuffer() const { return framebuffer_; }
    GLuint renderbuffer() const { return renderbuffer_; }

    static GLuint generateFramebuffer();
    static GLuint generateRenderbuffer();
    static void attachTexture(GLenum attachment, GLenum target, GLuint texture);
    static void renderbufferDepthStorage(GLuint renderbuffer, int width, int height);
    static void attachDepthRenderbuffer(GLuint renderbuffer);

private:
    GLuint framebuffer_ = 0;
    GLuint renderbuffer_ = 0;
};

} // namespace OpenGL
} // namespace Quennel
