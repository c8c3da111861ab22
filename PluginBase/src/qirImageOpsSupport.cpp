/*
 * Supplies the checks and small constructions that the operations run before a launch. The checks
 * throw exceptions naming the operation, so bad arguments surface before a kernel starts.
 */
#include "qirImageOpsSupport.h"

#include <sstream>
#include <stdexcept>

namespace Qir {
namespace ImageOps {
namespace support {

Kernel::IterationController region(const Box& box, int c0, int c1)
{
    Kernel::IterationController ctl(box);
    ctl.firstComponent = c0;
    ctl.endComponent = c1;
    return ctl;
}

Image newImage(const Qir::Image::Info& info, const Image& on)
{
    // The device pointer is dereferenced below, so it is tested first.
    if (!on.device())
        throw std::invalid_argument("Qir::ImageOps: a new image needs an input that lives on a device");
    return Image(info, *on.device(), Qir::Image::LayoutSpec(1, 1, 0), 0, Qir::Image::eBufferKind);
}

Image firstComponents(const Image& image, int n)
{
    // The tile test protects front() below; an image without tiles is returned as it is.
    if (n == image.components() || image.tiles().empty())
        return image;
    // This is a local copy of the tile description, so changing its component count leaves the
    // original image's layout alone.
    Qir::Image::Tile tile = image.tiles().front();
    tile.layout.components = n;
    return Image(tile, image.memoryKind());
}

void requireCover(const char* operation, const Box& region, std::initializer_list<const Image*> inputs)
{
    if (region.empty())
        return;
    for (const Image* input : inputs)
        if (!input->box().contains(region)) {
            std::ostringstream os;
            os << "Qir::ImageOps::" << operation << ": an input's box " << input->box() << " does not cover " << region;
            throw std::invalid_argument(os.str());
        }
}

void checkChannel(const char* operation, const char* what, int c, int count)
{
    // The upper end is exclusive: with count 3, channels 0 to 2 pass and 3 throws.
    if (c < 0 || c >= count)
        throw std::out_of_range(std::string("Qir::ImageOps::") + operation + ": " + what + " " + std::to_string(c) +
                                " is not below the image's " + std::to_string(count) + " components");
}

} // namespace support
} // namespace ImageOps
} // namespace Qir
