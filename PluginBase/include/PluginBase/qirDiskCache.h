#pragma once

// Rendered planes in the host's disk cache, one entry per channel under the
// plane key with the channel number appended (Hash::append(int)). An entry
// is the magic "QIR!" (as one big-endian-read integer, stored little-endian),
// the version 1, then the channel's samples row after row.
//
// Only while the host's interactive interface is active
// (Norv::Image::Application::IsGUIActive); otherwise every call answers false
// or the empty set and touches nothing.

#include <cstdint>

#include <Norv/Image/ChannelSet.h>
#include <Norv/Image/Hash.h>
#include <Norv/Image/ImagePlane.h>

#include "Qir/Image.h"

namespace Quennel {
namespace AmbrelPlugins {

constexpr std::uint32_t kDiskCacheMagic = 0x51495221u; // 'Q' 'I' 'R' '!'
constexpr std::uint32_t kDiskCacheVersion = 1;
constexpr std::size_t kDiskCacheHeaderBytes = 8;
// Largest piece handed to one write call.
constexpr std::size_t kDiskCacheWritePiece = 32u << 20;

// The entry key of one channel.
Norv::Image::Hash diskCacheChannelKey(const Norv::Image::Hash& key, Norv::Image::Channel channel);

// True when an entry exists for every channel (also for an empty set).
bool isPlaneInDiskCache(Norv::Image::ChannelSet channels, const Norv::Image::Hash& key);
// Fills the planar plane's channels from entries of the plane's size with a
// valid header; returns the channels filled. Packed planes are not read.
Norv::Image::ChannelSet readPlaneFromDiskCache(Norv::Image::ImagePlane& plane, const Norv::Image::Hash& key);
// Writes each channel of a planar plane that has no valid entry yet; returns
// the channels written. A failed write leaves no entry behind.
Norv::Image::ChannelSet writePlaneToDiskCache(const Norv::Image::ImagePlane& plane, const Norv::Image::Hash& key);
// The same for a host-memory framework image in the default planar layout
// whose components are the channels, in set order.
Norv::Image::ChannelSet writeImageToDiskCache(const Qir::Image::Image& image, const Norv::Image::ChannelSet& channels,
                                              const Norv::Image::Hash& key);

} // namespace AmbrelPlugins
} // namespace Quennel
