#pragma once
// The pixels Iop::sample reads: one plane per channel, for the hash they were
// read at. Readers keep the snapshot they got, so a re-read never changes
// pixels under another thread.
#include <Norv/Image/Box.h>
#include <Norv/Image/ChannelSet.h>
#include <Norv/Image/Iop.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Norv {
namespace Image {

struct SampleSnapshot {
    std::uint64_t hash = 0;
    Box box;
    ChannelSet channels;
    std::vector<std::vector<float>> planes; // by channel number, empty when absent
};

struct Iop::SampleCache {
    SampleCache();
    ~SampleCache();
    std::mutex mutex; // one reader of the pixels at a time
    std::shared_ptr<const SampleSnapshot> snapshot;
    // Never reused: a thread's remembered snapshot names the cache it came from.
    const std::uint64_t id;
};

} // namespace Image
} // namespace Norv
