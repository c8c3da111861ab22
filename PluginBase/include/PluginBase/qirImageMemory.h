#pragma once

// Per-device image memory manager. A render opens one MemoryContext per
// device on its stack; images allocated through the manager are owned by
// the oldest live context of their device and handed out as shared pointers.
// When an allocation fails, the owning context and all its images move to
// the current (fallback) device and the allocation is retried there.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include <boost/noncopyable.hpp>

#include "Qir/Compute.h"
#include "Qir/Image.h"

namespace Qir {
namespace ImageMemory {

using ImagePtr = std::shared_ptr<Image::Image>;

// The image's device as a framework device; null without one.
Compute::Device* deviceOf(const ImagePtr& image);
Compute::Device* deviceOf(const Image::Image& image);

class MemoryContext : private boost::noncopyable {
public:
    explicit MemoryContext(Compute::Device* device);
    explicit MemoryContext(const Compute::DevicePtr& device) : MemoryContext(device.get()) {}
    ~MemoryContext();

    Compute::Device* device() const { return device_; }
    Compute::Device* homeDevice() const { return home_; }

    // Re-creates every owned image on the device (in place, so holders see
    // the moved image) and rebuilds the sub-images over the moved roots.
    void moveToDevice(Compute::Device* device);
    // Forgets an image; a sub-image hands out its root reference.
    bool removeImage(Image::Image* image, ImagePtr& root);
    // When the image is a registered sub-image, root becomes its root.
    bool rootOf(Image::Image* image, ImagePtr& root) const;
    void addSubImage(Image::Image* subImage, const ImagePtr& root);
    void addImage(Image::Image* image);
    void print(std::ostream& os) const;

private:
    Compute::Device* device_;
    Compute::Device* home_;
    std::set<Image::Image*> images_;
    std::unordered_map<Image::Image*, ImagePtr> subImages_{11};
    mutable std::mutex mutex_;
};

class MemoryManager {
public:
    static void addDevice(Compute::Device* device);
    static void pushContext(MemoryContext* context, Compute::Device* device);
    static void popContext(MemoryContext* context);

    static ImagePtr allocate(Compute::Device* device, const Image::Info& info, const Image::LayoutSpec& layoutSpec,
                             std::uint32_t flags, std::uint32_t kind = Image::eBufferKind);
    static ImagePtr allocateImage(Compute::Device* device, const Image::Box& box, int components, int type);
    static ImagePtr imageOnDevice(Compute::Device* device, const Image::Image& image);
    // A view of part of a managed image; the shared empty image unless the
    // rectangle lies inside the parent's box.
    static ImagePtr allocateSubImage(const ImagePtr& parent, const Image::Box& rect);
    // Copies the pixels unless both use the same memory.
    static void copyInto(const ImagePtr& image, Image::Image& target);

    // Diagnostics on standard output.
    static void switchDevice(Compute::Device* device);
    static void printReport();
    static void printReport(std::ostream& os);

    // Deleter of every managed image.
    static void releaseImage(Image::Image* image);
    static ImagePtr emptyImage();
    static Compute::Device* currentDevice();
};

} // namespace ImageMemory
} // namespace Qir
