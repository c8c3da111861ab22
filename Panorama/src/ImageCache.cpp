/*
 * Keeps computed images by frame and key, each with a hash that tells whether it still matches its
 * inputs. One lock guards the device and the entries, and copies in and out are made while it is
 * held, so a clear cannot drop an entry halfway through. Images are stored only once a device has
 * been set.
 */
#include "Panorama/PanoramaImageCache.h"

#include <iostream>

namespace Qir {
namespace ImageStitcher {

using Guard = Norv::Image::Guard<Norv::Image::Lock>;

void ImageCache::setDevice(Quennel::Device::DeviceBase* device)
{
    Guard guard(lock_);
    device_ = device;
}

Quennel::Device::DeviceBase* ImageCache::device() const
{
    Guard guard(lock_);
    return device_;
}

void ImageCache::clear()
{
    Guard guard(lock_);
    frames_.clear();
}

void ImageCache::eraseFramesOutside(int first, int last)
{
    Guard guard(lock_);
    // Erasing invalidates the iterator, so the loop continues from the one erase returns. Both
    // bounds are kept: 3 to 5 leaves frames 3, 4 and 5.
    for (auto it = frames_.begin(); it != frames_.end();)
        it = it->first < first || it->first > last ? frames_.erase(it) : std::next(it);
}

bool ImageCache::find(int frame, const std::string& key, std::uint64_t hash, Image::Image& out)
{
    Guard guard(lock_);
    auto& entries = frames_[frame];
    const auto it = entries.find(key);
    // A differing hash is a miss, but the old entry stays until insert overwrites it under the
    // same key.
    if (it == entries.end() || it->second.hash != hash)
        return false;
    // An entry of another shape cannot be copied into out: a miss, so that
    // the caller recomputes rather than reads a wrong-sized result.
    if (it->second.image.info() != out.info())
        return false;
    out.copyFrom(it->second.image);
    return true;
}

void ImageCache::insert(int frame, const std::string& key, std::uint64_t hash, const Image::Image& image)
{
    Guard guard(lock_);
    if (!device_)
        return;
    Image::Image copy(image.info(), *device_, Image::LayoutSpec(1, 1, 0), 0, Image::eBufferKind);
    copy.copyFrom(image);
    Entry& e = frames_[frame][key];
    e.hash = hash;
    e.image = copy;
}

void ImageCache::dump(int frame) { dump(frame, std::cout); }

void ImageCache::dump(int frame, std::ostream& os)
{
    Guard guard(lock_);
    os << "[";
    for (const auto& entry : frames_[frame])
        os << entry.first << " , ";
    os << "]" << std::endl;
}

} // namespace ImageStitcher
} // namespace Qir
