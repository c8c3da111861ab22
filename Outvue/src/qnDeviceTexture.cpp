/*
 * Holds frames in an RGBA texture and marks it stale on a size change before uploadMode() picks
 * the mode.
 */
#include <Outvue/qnDeviceTexture.h>

namespace Quennel {
namespace Outvue {

DeviceTexture::DeviceTexture() { setFormat(GL_RGBA); }

void DeviceTexture::uploadImage(const void* pixels, int width, int height)
{
    if (width != width_ || height != height_)
        setStale(true);
    width_ = width;
    height_ = height;
    upload(uploadMode(), pixels, width, height, 0);
}

} // namespace Outvue
} // namespace Quennel
