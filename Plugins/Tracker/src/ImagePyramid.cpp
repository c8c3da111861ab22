// Plain pyramids of a float image buffer and the number of levels a size
// allows.
#include <Tracker/ImageBuffer.h>

namespace Norv {
namespace Image {

template <> bool ImageBuffer<float>::scale(std::vector<ImageBuffer<float>>& levels, int count)
{
    if (count < 1) {
        levels.clear();
        return false;
    }
    // Resizing the vector would move this image when it is one of the levels.
    const bool inside = !levels.empty() && this >= levels.data() && this < levels.data() + levels.size();
    if (inside) {
        ImageBuffer<float> source(*this);
        return source.scale(levels, count);
    }
    scale(levels, count, true, true);
    return true;
}

int pyramidLevelCount(int width, int height, int minSize)
{
    int n = 1;
    // A side of 1 halves to 1 again: without the stop a minimum of 1 or less
    // would never end.
    while (width >= minSize && height >= minSize && width > 1 && height > 1) {
        width = width / 2 + width % 2;
        height = height / 2 + height % 2;
        if (width >= minSize && height >= minSize)
            ++n;
    }
    return n;
}

} // namespace Image
} // namespace Norv
