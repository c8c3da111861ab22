// One OpenGL texture of an 8-bit image drawn in the viewer. The image is
// uploaded only after markDirty (or when the texture had to be made), never
// on a plain redraw.
#pragma once

#include <Tracker/ImageBuffer.h>

namespace Quennel {
namespace Research {

class GLTextureHolder {
public:
    GLTextureHolder() = default;
    // A copy owns no texture yet: it starts at 0 and dirty, so that no two
    // holders delete or draw through one name.
    GLTextureHolder(const GLTextureHolder& other);
    GLTextureHolder& operator=(const GLTextureHolder& other);
    ~GLTextureHolder();

    // The whole texture into the rectangle (x0, y0)-(x1, y1).
    void draw(const Norv::Image::ImageBuffer<unsigned char>& image, float x0, float y0, float x1, float y1);
    // The texture rectangle (s0, t0)-(s1, t1) into the target rectangle;
    // filter picks linear over nearest sampling.
    void drawRegion(const Norv::Image::ImageBuffer<unsigned char>& image, float x0, float y0, float x1, float y1,
                    float s0, float t0, float s1, float t1, bool filter);
    void markDirty() { dirty = true; }

    unsigned int texture = 0;
    bool dirty = false;

private:
    // Makes or replaces the texture and uploads when dirty; false without one.
    bool prepare(const Norv::Image::ImageBuffer<unsigned char>& image);
    void drawQuad(float x0, float y0, float x1, float y1, float s0, float t0, float s1, float t1, bool linear);
    void release();
};

} // namespace Research
} // namespace Quennel
