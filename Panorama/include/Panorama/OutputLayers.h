#pragma once
// Channel names of the stitching operators' extra outputs: per-camera colour
// and alpha layers "layer_rgba_<n>.r/g/b/a", per-camera coordinates
// "layer_uv_<n>.u/v" and the stitch map "stitch_map.u/v". Downstream nodes
// select them by name, so the names are fixed.

#include <set>
#include <string>

#include <Norv/Image/ChannelSet.h>

namespace Quennel {
namespace Research {

extern const char* const kLayerRGBAPrefix; // "layer_rgba_"
extern const char* const kLayerUVPrefix;   // "layer_uv_"
extern const char* const kStitchMapLayer;  // "stitch_map"

// Composed names live here; the host keeps the pointers it is given, so the
// registry must outlive the channels' use. Not locked: one thread at a time.
using LayerChannelNames = std::set<std::string>;

// A composed name and its host channel, looked up on demand.
class ChannelName {
public:
    ChannelName() = default;
    explicit ChannelName(const char* name) : name_(name) {}

    const char* name() const { return name_; }
    // Asks the host (creating the channel) while the stored number is below
    // the first created channel number.
    Norv::Image::Channel channel();

private:
    const char* name_ = nullptr; // the registry's text
    Norv::Image::Channel channel_ = 0;
};

ChannelName rgbaChannelName(LayerChannelNames& registry, int n, const char* suffix);
ChannelName uvChannelName(LayerChannelNames& registry, int n, const char* suffix);

Norv::Image::ChannelSet getLayerRGBAChannels(LayerChannelNames& registry, int n);
Norv::Image::ChannelSet getLayerRGBChannels(LayerChannelNames& registry, int n);
Norv::Image::ChannelSet getLayerAlphaChannels(LayerChannelNames& registry, int n);
Norv::Image::ChannelSet getLayerUVChannels(LayerChannelNames& registry, int n);
// "stitch_map.u" then "stitch_map.v"; safe from several threads.
Norv::Image::ChannelSet getStitchMapChannels();

// Camera number of a layer channel, -1 for any other channel.
int layerNumber(Norv::Image::Channel channel);
// The number every channel of the set shares, else -1.
int layerNumber(const Norv::Image::ChannelSet& channels);

} // namespace Research
} // namespace Quennel
