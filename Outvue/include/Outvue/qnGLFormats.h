// Float texture formats chosen from the OpenGL extensions at hand, the image calls, and
// the framebuffer status report. Every function expects a current OpenGL context.
#pragma once

#include <GL/glew.h>

namespace Quennel {
namespace OpenGL {

// Makes GLEW's entry points and flags valid; call once a context is current.
void initGlew();

// The float extensions that decide the formats.
struct FloatExtensions {
    bool arbTextureFloat = false;
    bool nvFloatBuffer = false;
    bool appleFloatPixels = false;
    bool atiTextureFloat = false;
    bool arbHalfFloatPixel = false;
};
// What GLEW reports for the current context.
FloatExtensions currentFloatExtensions();

// 0 for a channel count other than 1 to 4, or without a float extension.
GLint halfFloatInternalFormat(int channels);
GLint halfFloatInternalFormat(int channels, const FloatExtensions& ext);
GLint floatInternalFormat(int channels);
GLint floatInternalFormat(int channels, const FloatExtensions& ext);
GLenum halfFloatType();
GLenum halfFloatType(const FloatExtensions& ext);
GLenum floatType();

void texImage1D(GLenum target, GLint internalFormat, GLsizei width, GLenum format, GLenum type, const void* data);
void texImage2D(GLenum target, GLint internalFormat, GLsizei width, GLsizei height, GLenum format, GLenum type,
                const void* data);
void texImage3D(GLenum target, GLint internalFormat, GLsizei width, GLsizei height, GLsizei depth, GLenum format,
                GLenum type, const void* data);

// Complete and 0 are success and print nothing; any other status writes its warning to
// standard error and is a failure.
bool reportFramebufferStatus(GLenum status);
// The status of the bound framebuffer, reported.
bool checkFramebufferStatus();

} // namespace OpenGL
} // namespace Quennel
