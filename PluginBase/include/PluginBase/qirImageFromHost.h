#pragma once

// An input's pixels as framework images, and a row writer for outlines.
// Failures are reported through the operator's error and end the fetch with
// false; an aborted operator returns false without a message.

#include <Norv/Image/Box.h>
#include <Norv/Image/ChannelSet.h>
#include <Norv/Image/Row.h>

#include <vector>

#include "Qir/Image.h"

namespace Norv {
namespace Image {
class Op;
}
} // namespace Norv

namespace Quennel {
namespace AmbrelPlugins {

// The channels of input `input` over box (clipped to the input's box) as a
// planar host plane viewed as a framework image; the image keeps the plane's
// buffer alive (or is a copy on the CPU device when that buffer is not the
// framework's memory). False for no channels, no input, or a clipped box of at
// most 1 x 1 pixels.
bool fetchInputImage(Norv::Image::Op& op, Qir::Image::Image& image, int input, const Norv::Image::Box& box,
                     const Norv::Image::ChannelSet& channels);
// The same for a set of any size, fetched once: one image a group of
// `channelGroups(channels)`, in order. False (and no images) as above.
bool fetchInputImages(Norv::Image::Op& op, std::vector<Qir::Image::Image>& images, int input,
                      const Norv::Image::Box& box, const Norv::Image::ChannelSet& channels);
// The same as fetchInputImage, brought to the device.
bool fetchInputImage(Norv::Image::Op& op, Quennel::Device::DeviceBase& device, Qir::Image::Image& image, int input,
                     const Norv::Image::Box& box, const Norv::Image::ChannelSet& channels);

// Reads input `input` over box row by row into a new float image on the
// device: one component per channel, or with `luminance` one component
// w[0] r + w[1] g + w[2] b. Channels the input lacks altogether give zeros.
bool fetchInputTile(Norv::Image::Op& op, Quennel::Device::DeviceBase& device, Qir::Image::Image& image, int input,
                    const Norv::Image::Box& box, const Norv::Image::ChannelSet& channels, bool luminance,
                    const float weights[3]);

// Writes row y for x in [x, r) of each channel (position j takes values[j],
// beyond the fourth values[3]): the value where the pixel lies within
// halfWidth of the line through (0, 0) with slope H / W or of the line
// through (0, H) with slope -H / W (W, H: the size of rect x0, y0, x1, y1),
// else 0.
void drawDiagonals(int y, int x, int r, const Norv::Image::ChannelSet& channels, Norv::Image::Row& row,
                   const float rect[4], const float values[4], float halfWidth);

} // namespace AmbrelPlugins
} // namespace Quennel
