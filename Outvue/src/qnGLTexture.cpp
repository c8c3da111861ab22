/*
 * Wraps OpenGL textures of one to three dimensions, with pixels from a held buffer or from the
 * caller, and an offscreen render target built on the 2D one. An update records the new size,
 * marks the texture stale if it changed, asks uploadMode() what is needed and hands the answer to
 * upload(). The size has to come first because a 2D texture derives its target from it. Setters
 * and setData() leave the OpenGL work to the next update, which needs a current context.
 */
#include <Outvue/qnGLTexture.h>

#include <Outvue/qnGLFormats.h>

namespace Quennel {
namespace OpenGL {

namespace {

// 640 & 639 is 512, so 640 is not one, while 512 & 511 is 0. A size of 0 passes too, which makes
// an unsized 2D texture GL_TEXTURE_2D.
bool powerOfTwo(int n) { return n <= 1 || (n & (n - 1)) == 0; }

// Client storage lets the driver read the caller's memory in place; only where GLEW
// reports the extensions.
bool appleClientStorage() { return GLEW_APPLE_client_storage && GLEW_APPLE_texture_range; }

void clientStorageOn(GLenum target)
{
    if (!appleClientStorage())
        return;
    glPixelStorei(GL_UNPACK_CLIENT_STORAGE_APPLE, 1);
    glTexParameteri(target, GL_TEXTURE_STORAGE_HINT_APPLE, GL_STORAGE_SHARED_APPLE);
}

// This is context state: left on, it would apply to later uploads of other textures.
void clientStorageOff()
{
    if (appleClientStorage())
        glPixelStorei(GL_UNPACK_CLIENT_STORAGE_APPLE, 0);
}

// Rows tightly packed, byte aligned, for the length of one upload.
class UnpackState {
public:
    UnpackState()
    {
        glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
        // Row length 0 takes the length from the image width. An RGB byte row of 5 pixels is 15
        // bytes, where the default alignment of 4 would step 16.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    }
    ~UnpackState() { glPopClientAttrib(); }
};

} // namespace

// Makes no OpenGL call itself, so destroy() has to run first, with the context current.
Texture::~Texture() = default;
PixelBuffer::~PixelBuffer() = default;

bool Texture::create()
{
    if (!created_) {
        glGenTextures(1, &name_);
        created_ = true;
    }
    return true;
}

bool Texture::destroy()
{
    if (created_) {
        glDeleteTextures(1, &name_);
        created_ = false;
        setValid(false);
    }
    return true;
}

void Texture::setInternalFormat(GLint value)
{
    internalFormat_ = value;
    setValid(false);
}

void Texture::setFormat(GLenum value)
{
    format_ = value;
    setValid(false);
}

void Texture::setType(GLenum value)
{
    type_ = value;
    setValid(false);
}

bool Texture::bind(int unit) const
{
    if (unit < 0)
        return false;
    // Unit 0 is active afterwards, whichever was before. glEnable() matters to fixed-function
    // drawing.
    glActiveTexture(GL_TEXTURE0 + unit);
    glEnable(target());
    glBindTexture(target(), name_);
    glActiveTexture(GL_TEXTURE0);
    return true;
}

bool Texture::unbind(int unit) const
{
    if (unit < 0)
        return false;
    glActiveTexture(GL_TEXTURE0 + unit);
    glDisable(target());
    glBindTexture(target(), 0);
    glActiveTexture(GL_TEXTURE0);
    return true;
}

// Gives 1 for a texture just created or marked stale, and 2 for one that only lost its valid mark,
// such as after setFormat(). A stale mark set before the first upload survives the create path, so
// the following call gives 1 again.
int Texture::uploadMode()
{
    if (!valid_ && !created_) {
        create();
        return 1;
    }
    if (stale_) {
        stale_ = false;
        return 1;
    }
    return valid_ ? 0 : 2;
}

// A texture name belongs to the target it was first bound to, so a change needs a new name: going
// from 512 x 512 to 640 x 480 moves from GL_TEXTURE_2D to GL_TEXTURE_RECTANGLE. The mode becomes 1
// because the new name has no image or filters yet.
int Texture::followTarget(GLenum target, int mode)
{
    if (target == uploadTarget_)
        return mode;
    destroy();
    create();
    uploadTarget_ = target;
    return 1;
}

void Texture::setWrap(GLenum target, int dimensions) const
{
    // Parameters go to the texture bound at target, so bind before calling.
    glTexParameteri(target, GL_TEXTURE_WRAP_S, wrapS_);
    if (dimensions > 1)
        glTexParameteri(target, GL_TEXTURE_WRAP_T, wrapT_);
    if (dimensions > 2)
        glTexParameteri(target, GL_TEXTURE_WRAP_R, wrapR_);
}

void Texture::setFilters(GLenum target) const
{
    glTexParameteri(target, GL_TEXTURE_MAG_FILTER, magFilter_);
    glTexParameteri(target, GL_TEXTURE_MIN_FILTER, minFilter_);
}

bool Texture1D::upload(int mode, const void* data, int width, int, int)
{
    const GLenum t = target();
    mode = followTarget(t, mode);
    {
        UnpackState unpack;
        glBindTexture(t, name_);
        setWrap(t, 1);
        if (mode == 1 || mode == 2) {
            setFilters(t);
            texImage1D(t, internalFormat_, width, format_, type_, data);
        }
    }
    setValid(true);
    return true;
}

// Rectangle textures take coordinates in texels rather than 0 to 1, and neither repeat wrapping
// nor mipmap filters, so wrap and filter settings must suit both targets.
GLenum Texture2D::target() const
{
    return powerOfTwo(width()) && powerOfTwo(height()) ? GL_TEXTURE_2D : GL_TEXTURE_RECTANGLE;
}

bool Texture2D::upload(int mode, const void* data, int width, int height, int)
{
    const GLenum t = target();
    mode = followTarget(t, mode);
    {
        UnpackState unpack;
        glBindTexture(t, name_);
        setWrap(t, 2);
        if (mode == 1 || mode == 2) {
            setFilters(t);
            texImage2D(t, internalFormat_, width, height, format_, type_, data);
        }
    }
    setValid(true);
    return true;
}

bool Texture3D::upload(int mode, const void* data, int width, int height, int depth)
{
    const GLenum t = target();
    mode = followTarget(t, mode);
    {
        UnpackState unpack;
        glBindTexture(t, name_);
        // With client storage the driver may read data after the call returns, so the memory has
        // to stay in place while the texture uses it.
        clientStorageOn(t);
        setWrap(t, 3);
        if (mode == 1 || mode == 2) {
            setFilters(t);
            texImage3D(t, internalFormat_, width, height, depth, format_, type_, data);
        }
        clientStorageOff();
    }
    setValid(true);
    return true;
}

bool ManagedTexture1D::upload(int mode, const void* data, int width, int height, int depth)
{
    clientStorageOn(target());
    Texture1D::upload(mode, data, width, height, depth);
    clientStorageOff();
    return true;
}

void ManagedTexture1D::update()
{
    const int mode = uploadMode();
    upload(mode, buffer_ ? buffer_->pixels() : nullptr, width_, 0, 0);
}

void ManagedTexture1D::setData(PixelBufferPtr buffer, int width)
{
    buffer_ = std::move(buffer);
    if (width != width_)
        stale_ = true;
    width_ = width;
    // At an unchanged size this is what makes uploadMode() give 2 for an existing texture, so that
    // the new buffer goes up.
    setValid(false);
}

bool ManagedTexture2D::upload(int mode, const void* data, int width, int height, int depth)
{
    clientStorageOn(target());
    Texture2D::upload(mode, data, width, height, depth);
    clientStorageOff();
    return true;
}

void ManagedTexture2D::update()
{
    const int mode = uploadMode();
    upload(mode, buffer_ ? buffer_->pixels() : nullptr, width_, height_, 0);
}

void ManagedTexture2D::setData(PixelBufferPtr buffer, int width, int height)
{
    buffer_ = std::move(buffer);
    if (width != width_ || height != height_)
        stale_ = true;
    width_ = width;
    height_ = height;
    setValid(false);
}

void UnManagedTexture1D::update(const void* data, int width)
{
    if (width != width_)
        stale_ = true;
    width_ = width;
    upload(uploadMode(), data, width_, 0, 0);
}

void UnManagedTexture2D::update(const void* data, int width, int height)
{
    if (width != width_ || height != height_)
        stale_ = true;
    width_ = width;
    height_ = height;
    upload(uploadMode(), data, width_, height_, 0);
}

void UnManagedTexture3D::update(const void* data, int width, int height, int depth)
{
    if (width != width_ || height != height_ || depth != depth_)
        stale_ = true;
    width_ = width;
    height_ = height;
    depth_ = depth;
    upload(uploadMode(), data, width_, height_, depth_);
}

bool Fbo2D::create()
{
    // Without the extension nothing is generated. Each successful call makes new framebuffer and
    // renderbuffer names, so destroy() belongs between two calls.
    if (!GLEW_EXT_framebuffer_object)
        return false;
    UnManagedTexture2D::create();
    framebuffer_ = generateFramebuffer();
    renderbuffer_ = generateRenderbuffer();
    return true;
}

bool Fbo2D::destroy()
{
    if (renderbuffer_)
        glDeleteRenderbuffers(1, &renderbuffer_);
    if (framebuffer_)
        glDeleteFramebuffers(1, &framebuffer_);
    renderbuffer_ = framebuffer_ = 0;
    UnManagedTexture2D::destroy();
    return true;
}

bool Fbo2D::setSize(int unit, int width, int height)
{
    glActiveTexture(GL_TEXTURE0 + unit);
    // Compared before update() records the new size; afterwards the two would be equal.
    const bool changed = width != this->width() || height != this->height();
    update(nullptr, width, height);
    if (!changed) {
        glActiveTexture(GL_TEXTURE0);
        return true;
    }
    // Depth storage follows the size of the colour texture it is used with.
    renderbufferDepthStorage(renderbuffer_, width, height);
    checkFramebufferStatus();
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    // The name may be a new one when the target changed in update(), so the texture is attached
    // afresh.
    attachTexture(GL_COLOR_ATTACHMENT0, target(), name());
    checkFramebufferStatus();
    attachDepthRenderbuffer(renderbuffer_);
    // Only this check decides the result; the earlier ones just print warnings.
    const bool ok = checkFramebufferStatus();
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glActiveTexture(GL_TEXTURE0);
    return ok;
}

bool Fbo2D::beginRender(bool clear)
{
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    if (clear)
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    // endRender() pops what is pushed here, so the calls must pair. The projection maps one unit
    // to one pixel with the origin at the lower left.
    glPushAttrib(GL_VIEWPORT_BIT);
    glViewport(0, 0, width(), height());
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
    glOrtho(0, width(), 0, height(), -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();
    return true;
}

bool Fbo2D::endRender()
{
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    glPopMatrix();
    glPopAttrib();
    // Binds framebuffer 0, not the one that was bound before beginRender().
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return true;
}

GLuint Fbo2D::generateFramebuffer()
{
    GLuint name = 0;
    glGenFramebuffers(1, &name);
    return name;
}

GLuint Fbo2D::generateRenderbuffer()
{
    GLuint name = 0;
    glGenRenderbuffers(1, &name);
    return name;
}

void Fbo2D::attachTexture(GLenum attachment, GLenum target, GLuint texture)
{
    glFramebufferTexture2D(GL_FRAMEBUFFER, attachment, target, texture, 0);
}

void Fbo2D::renderbufferDepthStorage(GLuint renderbuffer, int width, int height)
{
    // Storage goes to the bound renderbuffer, which stays bound afterwards.
    glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, width, height);
}

void Fbo2D::attachDepthRenderbuffer(GLuint renderbuffer)
{
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, renderbuffer);
}

} // namespace OpenGL
} // namespace Quennel
