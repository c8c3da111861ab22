#include "qirMotionViews.h"

namespace Qir {
namespace MotionViews {

ImagePtr viewOf(const ImagePtr& image, const Image::Box& box)
{
    if (!image || image->empty() || box.empty() || !image->box().contains(box) || image->tiles().empty())
        return ImageMemory::MemoryManager::emptyImage();
    if (box == image->box())
        return image;
    ImagePtr managed = ImageMemory::MemoryManager::allocateSubImage(image, box);
    if (managed && !managed->empty())
        return managed;
    const Image::Tile& t = image->tiles().front();
    Image::TileLayout l = t.layout;
    l.box = box;
    // The view holds the parent so that the memory outlives it.
    auto parent = image;
    return ImagePtr(new Image::Image(Image::Tile(l, t.memory, image->address(box.x0, box.y0)), image->memoryKind()),
                    [parent](Image::Image* view) { delete view; });
}

} // namespace MotionViews
} // namespace Qir
