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

ImagePtr allocateWorkImage(Compute::Device* device, const Image::Info& info)
{
    // 16 columns (64 bytes) and one row: planes then start 64 bytes apart
    // modulo a page even when the box is a power of two each way.
    const Image::Box& b = info.box;
    const Image::Info padded(Image::Box(b.x0, b.y0, b.x1 + 16, b.y1 + 1), info.components, info.type);
    const ImagePtr parent =
        ImageMemory::MemoryManager::allocate(device, padded, Image::LayoutSpec(1, 1, 0), 0, Image::eBufferKind);
    return viewOf(parent, b);
}

} // namespace MotionViews
} // namespace Qir
