// Output layer channel names and their camera numbers.

#include "Panorama/OutputLayers.h"

#include <cstdlib>
#include <mutex>
#include <sstream>

#include <Norv/Image/Channel.h>

namespace Quennel {
namespace Research {

// A full channel name is prefix, layer number, dot and component, such as "layer_rgba_3.r".
// composed() builds that shape and layerNumber() takes it apart again, so a change to a prefix or
// to the dot has to be made on both sides.
const char* const kLayerRGBAPrefix = "layer_rgba_";
const char* const kLayerUVPrefix = "layer_uv_";
const char* const kStitchMapLayer = "stitch_map";

namespace {

const char* const kR = "r";
const char* const kG = "g";
const char* const kB = "b";
const char* const kA = "a";
const char* const kU = "u";
const char* const kV = "v";

// The returned name points at characters held by the registry, so the registry and its entry must
// outlive every use of that pointer.
ChannelName composed(LayerChannelNames& registry, const char* prefix, int n, const char* suffix)
{
    std::ostringstream os;
    os << prefix << n << "." << suffix;
    // An equal name already present is reused; set nodes never move.
    return ChannelName(registry.insert(os.str()).first->c_str());
}

Norv::Image::ChannelSet channelsOf(LayerChannelNames& registry, const char* prefix, int n,
                                   std::initializer_list<const char*> suffixes)
{
    Norv::Image::ChannelSet set;
    for (const char* s : suffixes)
        set.add(composed(registry, prefix, n, s).channel());
    return set;
}

} // namespace

// The lookup waits until the channel is first asked for, so building a name creates no channel.
Norv::Image::Channel ChannelName::channel()
{
    // Once channel_ holds a created channel the lookup is skipped; without a name the stored value
    // is returned as it is.
    if (channel_ < Norv::Image::Chan_First_Created && name_)
        channel_ = Norv::Image::getChannel(name_, true);
    return channel_;
}

ChannelName rgbaChannelName(LayerChannelNames& registry, int n, const char* suffix)
{
    return composed(registry, kLayerRGBAPrefix, n, suffix);
}

ChannelName uvChannelName(LayerChannelNames& registry, int n, const char* suffix)
{
    return composed(registry, kLayerUVPrefix, n, suffix);
}

Norv::Image::ChannelSet getLayerRGBAChannels(LayerChannelNames& registry, int n)
{
    return channelsOf(registry, kLayerRGBAPrefix, n, {kR, kG, kB, kA});
}

Norv::Image::ChannelSet getLayerRGBChannels(LayerChannelNames& registry, int n)
{
    return channelsOf(registry, kLayerRGBAPrefix, n, {kR, kG, kB});
}

Norv::Image::ChannelSet getLayerAlphaChannels(LayerChannelNames& registry, int n)
{
    return channelsOf(registry, kLayerRGBAPrefix, n, {kA});
}

Norv::Image::ChannelSet getLayerUVChannels(LayerChannelNames& registry, int n)
{
    return channelsOf(registry, kLayerUVPrefix, n, {kU, kV});
}

// The two names are built once, under call_once, so that threads arriving together don't write the
// static strings at the same time. The channels themselves are looked up on each call.
Norv::Image::ChannelSet getStitchMapChannels()
{
    static std::string u, v;
    static std::once_flag once;
    std::call_once(once, [] {
        u = std::string(kStitchMapLayer) + "." + kU;
        v = std::string(kStitchMapLayer) + "." + kV;
    });
    Norv::Image::ChannelSet set;
    set.add(Norv::Image::getChannel(u.c_str(), true));
    set.add(Norv::Image::getChannel(v.c_str(), true));
    return set;
}

// Gives -1 when the name holds neither prefix, has no dot, or has no number after the prefix.
// "layer_uv_12.u" gives 12 and "stitch_map.u" gives -1.
int layerNumber(Norv::Image::Channel channel)
{
    const std::string text = Norv::Image::getName(channel);
    std::size_t at = text.find(kLayerRGBAPrefix);
    std::size_t prefixLength = std::char_traits<char>::length(kLayerRGBAPrefix);
    if (at == std::string::npos) {
        at = text.find(kLayerUVPrefix);
        prefixLength = std::char_traits<char>::length(kLayerUVPrefix);
    }
    if (at == std::string::npos)
        return -1;
    const std::size_t dot = text.find('.');
    if (dot == std::string::npos)
        return -1;
    // The read is bounded by the dot's position as a count of characters.
    const std::string digits = text.substr(at + prefixLength, dot);
    std::istringstream is(digits);
    int n = 0;
    if (!(is >> n))
        return -1;
    return n;
}

int layerNumber(const Norv::Image::ChannelSet& channels)
{
    // A set of all channels belongs to no single layer, so it is turned away before the walk.
    if (channels.all())
        return -1;
    auto it = channels.begin();
    if (it == channels.end())
        return -1;
    const int first = layerNumber(*it);
    // Every channel must agree with the first. Colour and UV channels of layer 2 together give 2,
    // while layers 2 and 3 mixed give -1.
    for (++it; it != channels.end() && first >= 0; ++it)
        if (layerNumber(*it) != first)
            return -1;
    return first;
}

} // namespace Research
} // namespace Quennel
