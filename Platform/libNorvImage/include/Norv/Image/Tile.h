#pragma once
// A block of an input's pixels, fetched when the tile is made (validating and
// requesting the input itself). lookupLine gives a line indexed by absolute
// x, or null for rows outside the tile and channels not asked for. Channels
// asked for that the input lacks, and pixels outside its box, read as zero.
#include <Norv/Image/Box.h>
#include <Norv/Image/ChannelSet.h>
#include <Norv/Image/ImagePlane.h>

namespace Norv {
namespace Image {

class Iop;

class RawGeneralTile {
public:
    bool valid() const { return valid_; }
    const Box& box() const { return plane_.bounds(); }
    const ChannelSet& channels() const { return present_; }
    const float* lookupLine(Channel c, int y) const;
    const float* operator()(Channel c, int y) const { return lookupLine(c, y); }

protected:
    RawGeneralTile() = default;
    ImagePlane plane_;
    ChannelSet present_;
    bool valid_ = false;
};

class GeneralTile : public RawGeneralTile {
public:
    // Invalid when the op was aborted while fetching.
    GeneralTile(Iop& input, const Box& box, const ChannelSet& channels, bool multithreaded = true,
                bool control = false);
};

using Tile = GeneralTile;

} // namespace Image
} // namespace Norv
