#pragma once

// Keeps the stitching engine's expensive analysis results (vector fields,
// validities, weights per key frame) between renders, per frame and key,
// each with the hash of the inputs it came from: a stale entry is never
// returned. Shared by the host's render threads; every operation holds the
// cache's lock, image copies included. Unbounded: the owner's frame range
// (eraseFramesOutside) is the only eviction.

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>

#include <Norv/Image/Lock.h>

#include "Qir/Image.h"

namespace Quennel {
namespace Device {
class DeviceBase;
}
} // namespace Quennel

namespace Qir {
namespace ImageStitcher {

class ImageCache {
public:
    ImageCache() = default;
    explicit ImageCache(Quennel::Device::DeviceBase* device) : device_(device) {}
    ImageCache(const ImageCache&) = delete;
    ImageCache& operator=(const ImageCache&) = delete;

    // Cached images stay where they are.
    void setDevice(Quennel::Device::DeviceBase* device);
    Quennel::Device::DeviceBase* device() const;

    void clear();
    // Drops every frame below first or above last.
    void eraseFramesOutside(int first, int last);

    // True when the frame holds an entry under the key with this hash and of
    // out's shape (box, channels, data type): its pixels are copied into
    // out. Otherwise false and out is untouched.
    bool find(int frame, const std::string& key, std::uint64_t hash, Image::Image& out);
    // A copy on the cache's device replaces any entry under the frame and
    // key; without a device nothing is stored.
    void insert(int frame, const std::string& key, std::uint64_t hash, const Image::Image& image);

    // "[" then each key of the frame followed by " , ", then "]" and a line end.
    void dump(int frame);
    void dump(int frame, std::ostream& os);

private:
    struct Entry {
        std::uint64_t hash = ~std::uint64_t(0);
        Image::Image image;
    };

    Quennel::Device::DeviceBase* device_ = nullptr;
    mutable Norv::Image::Lock lock_;
    std::map<int, std::map<std::string, Entry>> frames_;
};

} // namespace ImageStitcher
} // namespace Qir
