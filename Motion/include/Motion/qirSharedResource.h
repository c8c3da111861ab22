#pragma once

// Work images shared by name between the motion estimator and its solver. A
// resource holds requirements (box, components, data type) and the images
// handed in to meet them; a mismatched image is reported on standard output
// and not stored, so that the resource stays invalid and its user idles.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "PluginBase/qirImageMemory.h"
#include "Qir/Image.h"

namespace Qir {
namespace ResourceSharing {

using ImagePtr = ImageMemory::ImagePtr;

class SharedResource {
public:
    explicit SharedResource(std::string name);
    virtual ~SharedResource();
    SharedResource(const SharedResource&) = delete;
    SharedResource& operator=(const SharedResource&) = delete;

    // Every requirement has a matching image.
    virtual bool isValid() const;
    virtual void setImage(const ImagePtr& image, int index);
    // Replaces the requirements for a new frame size.
    virtual void configure(const Image::Box& box, int components, int dataType) = 0;

    const std::string& name() const { return name_; }
    // The stored image, or the shared empty image.
    ImagePtr getImage(int index) const;
    // The requirement, or an all-zero description.
    Image::Info getRequirement(int index) const;
    void addRequirement(const Image::Box& box, int components, int dataType);
    void clear();
    int requirementCount() const { return static_cast<int>(requirements_.size()); }

protected:
    std::string name_;
    std::vector<ImagePtr> images_;
    std::vector<Image::Info> requirements_;
};

using SharedResourcePtr = std::shared_ptr<SharedResource>;

namespace SharedResources {

// Count requirements of the configured box with a fixed component count.
template <int Components, int Count> class StandardResource : public SharedResource {
public:
    using SharedResource::SharedResource;
    void configure(const Image::Box& box, int, int dataType) override
    {
        clear();
        for (int i = 0; i < Count; ++i)
            addRequirement(box, Components, dataType);
    }
};

// A box at the origin, the configured size times (scaleX, scaleY): packed
// per-neighbour layouts.
template <int Components, int Count> class ScaledResource : public SharedResource {
public:
    ScaledResource(std::string name, int sx, int sy) : SharedResource(std::move(name)), scaleX(sx), scaleY(sy) {}
    void configure(const Image::Box& box, int, int dataType) override
    {
        clear();
        const Image::Box scaled(0, 0, box.width() * scaleX, box.height() * scaleY);
        for (int i = 0; i < Count; ++i)
            addRequirement(scaled, Components, dataType);
    }

    int scaleX, scaleY;
};

// Never valid: what a lookup of an unknown name returns.
class InvalidResource : public SharedResource {
public:
    using SharedResource::SharedResource;
    void configure(const Image::Box&, int, int) override { clear(); }
};

} // namespace SharedResources

// Takes any image at any index without checks.
class UnsafeSharedResource : public SharedResource {
public:
    using SharedResource::SharedResource;
    bool isValid() const override { return true; }
    void setImage(const ImagePtr& image, int index) override;
    void configure(const Image::Box&, int, int) override {}
};

// The process-wide invalid resource, named "InvalidResource".
extern const SharedResourcePtr invalidResource;

class SharedResourceProvider {
public:
    virtual ~SharedResourceProvider();

    // Registers under the resource's name, replacing one of the same name.
    void addResource(const SharedResourcePtr& resource);
    bool hasResource(const std::string& name) const;
    // The registered resource, or invalidResource.
    SharedResourcePtr getResource(const std::string& name) const;
    void configureAll(const Image::Box& box, int components, int dataType);
    // True also when nothing is registered.
    bool allValid() const;
    void clear() { resources_.clear(); }

private:
    std::unordered_map<std::string, SharedResourcePtr> resources_;
};

class SharedResourceUser {
public:
    virtual ~SharedResourceUser();

    bool hasResource(const std::string& name) const { return provider.hasResource(name); }
    SharedResourcePtr getResource(const std::string& name) const { return provider.getResource(name); }
    Image::Info getRequirement(const std::string& name, int index) const
    {
        return provider.getResource(name)->getRequirement(index);
    }
    ImagePtr getImage(const std::string& name, int index) const { return provider.getResource(name)->getImage(index); }

    SharedResourceProvider provider;
};

} // namespace ResourceSharing
} // namespace Qir
