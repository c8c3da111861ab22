/*
 * Uploads an 8-bit image into an OpenGL texture and draws it as a screen quad. Both draw calls go
 * through prepare(), which uploads only while dirty is set, then drawQuad(). Passing a different
 * image with dirty clear still shows the old picture. The calls need a current GL context.
 */
#include <Tracker/GLTextureHolder.h>

#include <Norv/Image/ViewerGL.h>

namespace Quennel {
namespace Research {

// A copy starts without a texture name, since two holders of one name would both delete it; its
// first draw makes its own.
GLTextureHolder::GLTextureHolder(const GLTextureHolder&) : texture(0), dirty(true) {}

GLTextureHolder& GLTextureHolder::operator=(const GLTextureHolder& other)
{
    // The target keeps its own name; it only learns that its image changed.
    if (this != &other)
        dirty = true;
    return *this;
}

GLTextureHolder::~GLTextureHolder() { release(); }

void GLTextureHolder::release()
{
    if (texture != 0) {
        GLuint name = texture;
        glDeleteTextures(1, &name);
        texture = 0;
    }
}

bool GLTextureHolder::prepare(const Norv::Image::ImageBuffer<unsigned char>& image)
{
    // A name from glGenTextures becomes a texture only once bound, so a new one must also be dirty
    // to reach glBindTexture below.
    if (texture == 0 || !glIsTexture(texture)) {
        GLuint name = 0;
        glGenTextures(1, &name);
        texture = name;
        dirty = true;
    }
    if (dirty) {
        glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
        // Rows are tightly packed: 5 RGB pixels take 15 bytes, where the default alignment of 4
        // would step 16 and skew the picture.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glBindTexture(GL_TEXTURE_2D, texture);
        if (image.pixels && (image.depth == 3 || image.depth == 4)) {
            const GLenum format = image.depth == 3 ? GL_RGB : GL_RGBA;
            glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(format), image.width, image.height, 0, format,
                         GL_UNSIGNED_BYTE, image.pixels);
        }
        glPopClientAttrib();
        dirty = false;
    }
    return texture != 0 && glIsTexture(texture);
}

void GLTextureHolder::drawQuad(float x0, float y0, float x1, float y1, float s0, float t0, float s1, float t1,
                               bool linear)
{
    const GLint mode = linear ? GL_LINEAR : GL_NEAREST;
    glEnable(GL_TEXTURE_2D);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_DECAL);
    glBindTexture(GL_TEXTURE_2D, texture);
    // Only level 0 is uploaded, and the default minifying filter expects mipmaps, so the texture
    // would be incomplete without this.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, mode);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, mode);
    glColor4f(1, 1, 1, 1);
    // Corners drop their fraction toward zero: 10.7 becomes 10.
    const int ix0 = static_cast<int>(x0), iy0 = static_cast<int>(y0);
    const int ix1 = static_cast<int>(x1), iy1 = static_cast<int>(y1);
    glBegin(GL_QUADS);
    glTexCoord2f(s0, t0);
    glVertex2i(ix0, iy0);
    glTexCoord2f(s0, t1);
    glVertex2i(ix0, iy1);
    glTexCoord2f(s1, t1);
    glVertex2i(ix1, iy1);
    glTexCoord2f(s1, t0);
    glVertex2i(ix1, iy0);
    glEnd();
    glDisable(GL_TEXTURE_2D);
}

void GLTextureHolder::draw(const Norv::Image::ImageBuffer<unsigned char>& image, float x0, float y0, float x1, float y1)
{
    if (prepare(image))
        drawQuad(x0, y0, x1, y1, 0, 0, 1, 1, false);
}

void GLTextureHolder::drawRegion(const Norv::Image::ImageBuffer<unsigned char>& image, float x0, float y0, float x1,
                                 float y1, float s0, float t0, float s1, float t1, bool filter)
{
    if (prepare(image))
        drawQuad(x0, y0, x1, y1, s0, t0, s1, t1, filter);
}

} // namespace Research
} // namespace Quennel
