/*
 * Sets up GLEW, picks float and half-float texture formats from the extensions present, and wraps
 * image uploads and framebuffer checks. initGlew() has to run with a current context before the
 * overloads without an ext argument, since these read flags that GLEW fills in. A 0 from the
 * choosers means that nothing suits.
 */
#include <Outvue/qnGLFormats.h>

#include <iostream>
#include <mutex>

namespace Quennel {
namespace OpenGL {

void initGlew()
{
    // GLEW keeps one set of entry points for the process; the first current context fills it.
    static std::once_flag once;
    std::call_once(once, [] {
        // Must be set before glewInit(), which reads it to decide whether to load entry points the
        // driver does not advertise.
        glewExperimental = GL_TRUE;
        glewInit();
    });
}

FloatExtensions currentFloatExtensions()
{
    FloatExtensions ext;
    ext.arbTextureFloat = GLEW_ARB_texture_float;
    ext.nvFloatBuffer = GLEW_NV_float_buffer;
    ext.appleFloatPixels = GLEW_APPLE_float_pixels;
    ext.atiTextureFloat = GLEW_ATI_texture_float;
    ext.arbHalfFloatPixel = GLEW_ARB_half_float_pixel;
    return ext;
}

namespace {

enum class Column { Arb, Nv, None };

// The order decides when several are present: NV with ATI but no ARB gives Nv. Apple and ATI share
// the Arb column because their extensions use the same format values.
Column columnFor(const FloatExtensions& ext)
{
    if (ext.arbTextureFloat)
        return Column::Arb;
    if (ext.nvFloatBuffer)
        return Column::Nv;
    if (ext.appleFloatPixels || ext.atiTextureFloat)
        return Column::Arb;
    return Column::None;
}

GLint pick(int channels, const FloatExtensions& ext, const GLint (&arb)[4], const GLint (&nv)[4])
{
    if (channels < 1 || channels > 4)
        return 0;
    switch (columnFor(ext)) {
    case Column::Arb:
        // Entries go by channel count, one to four: 3 channels in halfFloatInternalFormat() give
        // arb[2], which is 0x881B.
        return arb[channels - 1];
    case Column::Nv:
        return nv[channels - 1];
    default:
        return 0;
    }
}

} // namespace

GLint halfFloatInternalFormat(int channels, const FloatExtensions& ext)
{
    return pick(channels, ext, {0x881E, 0x881F, 0x881B, 0x881A}, {0x8884, 0x8886, 0x8888, 0x888A});
}

GLint floatInternalFormat(int channels, const FloatExtensions& ext)
{
    return pick(channels, ext, {0x8818, 0x8819, 0x8815, 0x8814}, {0x8885, 0x8887, 0x8889, 0x888B});
}

GLint halfFloatInternalFormat(int channels) { return halfFloatInternalFormat(channels, currentFloatExtensions()); }
GLint floatInternalFormat(int channels) { return floatInternalFormat(channels, currentFloatExtensions()); }

GLenum halfFloatType(const FloatExtensions& ext)
{
    // ARB_half_float_pixel alone is enough for the pixel type, though columnFor() finds no
    // internal format for it.
    const bool any = ext.arbTextureFloat || ext.nvFloatBuffer || ext.appleFloatPixels || ext.arbHalfFloatPixel;
    return any ? GL_HALF_FLOAT : 0;
}

GLenum halfFloatType() { return halfFloatType(currentFloatExtensions()); }
GLenum floatType() { return GL_FLOAT; }

void texImage1D(GLenum target, GLint internalFormat, GLsizei width, GLenum format, GLenum type, const void* data)
{
    // Level 0, no border. Null data allocates the image and leaves its contents undefined;
    // otherwise the current unpack state decides how data is read.
    glTexImage1D(target, 0, internalFormat, width, 0, format, type, data);
}

void texImage2D(GLenum target, GLint internalFormat, GLsizei width, GLsizei height, GLenum format, GLenum type,
                const void* data)
{
    glTexImage2D(target, 0, internalFormat, width, height, 0, format, type, data);
}

void texImage3D(GLenum target, GLint internalFormat, GLsizei width, GLsizei height, GLsizei depth, GLenum format,
                GLenum type, const void* data)
{
    glTexImage3D(target, 0, internalFormat, width, height, depth, 0, format, type, data);
}

bool reportFramebufferStatus(GLenum status)
{
    const char* message = nullptr;
    switch (status) {
    case 0:
    case GL_FRAMEBUFFER_COMPLETE:
        return true;
    case GL_FRAMEBUFFER_UNSUPPORTED:
        message = "WARNING: Unsupported framebuffer format.";
        break;
    case GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT:
        message = "WARNING: Framebuffer incomplete attachment.";
        break;
    case GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT:
        message = "WARNING: Framebuffer incomplete, missing attachment.";
        break;
    case GL_FRAMEBUFFER_INCOMPLETE_DIMENSIONS_EXT:
        message = "WARNING: Framebuffer incomplete, attached images must have same dimensions.";
        break;
    case GL_FRAMEBUFFER_INCOMPLETE_FORMATS_EXT:
        message = "WARNING: Framebuffer incomplete, attached images must have same format.";
        break;
    case GL_FRAMEBUFFER_INCOMPLETE_DRAW_BUFFER:
        message = "WARNING: Framebuffer incomplete, missing draw buffer.";
        break;
    case GL_FRAMEBUFFER_INCOMPLETE_READ_BUFFER:
        message = "WARNING: Framebuffer incomplete, missing read buffer.";
        break;
    // A status not listed still counts as a failure, with this general message.
    default:
        message = "WARNING: An undefined error has occurred:";
        break;
    }
    std::cerr << message << "\n";
    return false;
}

// Reports on the framebuffer bound at the moment, so bind the one in question first.
bool checkFramebufferStatus() { return reportFramebufferStatus(glCheckFramebufferStatus(GL_FRAMEBUFFER)); }

} // namespace OpenGL
} // namespace Quennel
