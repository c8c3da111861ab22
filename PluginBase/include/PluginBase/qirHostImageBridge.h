#pragma once

// Pixels between host planes and framework images, tests on images and host
// inputs, and the texts that tell the user which input lacks what.
//
// Channel k of a channel set (ascending channel numbers) goes with component
// k of a plane over that set; the i-th channel of any other set passed here
// goes with component i of the framework image.

#include <string>
#include <vector>

#include <Norv/Image/ChannelSet.h>
#include <Norv/Image/ImagePlane.h>

#include "Qir/Image.h"
#include "Qir/Rect.h"

namespace Norv {
namespace Image {
class Op;
}
} // namespace Norv

namespace Quennel {
namespace AmbrelPlugins {

// A view of the plane's float buffer without copying: the plane's box and
// component count, its packed or planar strides, on the device of the
// buffer's memory (the framework's CPU device). Empty when the plane has no
// buffer yet. The view keeps the buffer's memory alive.
// Empty too for a plane of more components than an image holds.
void imageFromPlane(const Norv::Image::ImagePlane& plane, Qir::Image::Image& image);

// A framework image holds one to four components; a plane may hold more.
constexpr int kMaxImageComponents = 4;
// The same view over `count` (1 to 4) of the plane's components from
// component `first` on, for planes of any component count. Empty when the
// range is not within the plane or the plane has no buffer yet.
void imageFromPlaneComponents(const Norv::Image::ImagePlane& plane, int first, int count, Qir::Image::Image& image);
// The set in order, four channels a group (the last may hold fewer): how a
// wider set travels as framework images. Empty for an empty set.
std::vector<Norv::Image::ChannelSet> channelGroups(const Norv::Image::ChannelSet& channels);

bool isImageOnDevice(const Qir::Image::Image& image, const Quennel::Device::DeviceBase& device);
// True for an empty list.
bool allImagesOnDevice(const std::vector<Qir::Image::Image>& images, const Quennel::Device::DeviceBase& device);
// An image input worth reading: not null, not "Black", more than 1 x 1 pixels.
bool isInputConnected(Norv::Image::Op* op);

// The plane's view, and a new image like it on the device (pixels unset).
void planeToDeviceImage(Norv::Image::ImagePlane& plane, Qir::Image::Image& planeView, Qir::Image::Image& deviceImage,
                        Quennel::Device::DeviceBase& device);

// Copies into the plane components of the channels; channels the plane lacks
// are skipped. The set-taking forms do nothing unless the set has as many
// channels as the image has components; the component forms do nothing for
// a component the image does not have.
void copyComponentToPlane(Norv::Image::ImagePlane& plane, const Qir::Image::Image& image, Norv::Image::Channel channel,
                          int component);
void copyImageToPlane(Norv::Image::ImagePlane& plane, const Qir::Image::Image& image,
                      const Norv::Image::ChannelSet& channels);
// Component i over rectangle i (one rectangle per channel), moved by (dx, dy).
void copyImageToPlaneRegions(Norv::Image::ImagePlane& plane, const Qir::Image::Image& image,
                             const Norv::Image::ChannelSet& channels,
                             const std::vector<Quennel::Math::Rect<int>>& rects, int dx, int dy);
void copyImageToPlaneRegion(Norv::Image::ImagePlane& plane, const Qir::Image::Image& image,
                            const Norv::Image::ChannelSet& channels, const Quennel::Math::Rect<int>& rect, int dx,
                            int dy);
void copyComponentToPlaneRegion(Norv::Image::ImagePlane& plane, const Qir::Image::Image& image,
                                Norv::Image::Channel channel, int component, const Quennel::Math::Rect<int>& rect,
                                int dx, int dy);

std::string channelMissingMessage(const std::string& channel);
std::string viewsMissingMessage(const std::string& input);
std::string upstreamNodeMissingMessage(const std::string& input, const std::string& what, const std::string& nodeName);
std::string inputMissingMessage(const std::string& input, const std::string& what);

// A channel known by name, looked up on first use. A number below 20 counts
// as not looked up yet: the host is asked again until it gives a created
// channel.
class NamedChannel {
public:
    NamedChannel() = default;
    explicit NamedChannel(const char* name) : name_(name) {}

    Norv::Image::Channel channel();
    const char* name() const { return name_; }

private:
    const char* name_ = nullptr; // not owned
    Norv::Image::Channel channel_ = 0;
};

} // namespace AmbrelPlugins
} // namespace Quennel
