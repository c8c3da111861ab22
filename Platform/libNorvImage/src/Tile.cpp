/*
 * Copies a box of an Iop's pixels into a plane at construction, then hands out row pointers into
 * that plane, or null outside it.
 */
#include <Norv/Image/Iop.h>
#include <Norv/Image/Tile.h>

namespace Norv {
namespace Image {

GeneralTile::GeneralTile(Iop& input, const Box& box, const ChannelSet& channels, bool, bool)
{
    if (!input.valid())
        input.validate(true);
    present_ = channels;
    plane_ = ImagePlane(box, false, present_);
    input.request(box, present_, 1);
    input.fetchPlane(plane_);
    valid_ = !input.aborted();
}

const float* RawGeneralTile::lookupLine(Channel c, int y) const
{
    const Box& b = plane_.bounds();
    if (!valid_ || y < b.y() || y >= b.t() || b.is_empty())
        return nullptr;
    int z = plane_.chanNo(c);
    const float* data = plane_.readable();
    if (z < 0 || !data)
        return nullptr;
    // Shifted back by b.x() so callers index by image x: with b.x() at 10, line[10] is the first
    // sample.
    return data + z * plane_.chanStride() + static_cast<size_t>(y - b.y()) * plane_.rowStride() - b.x();
}

} // namespace Image
} // namespace Norv
