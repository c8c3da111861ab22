#include "Motion/qirSharedResource.h"

#include <iostream>

namespace Qir {
namespace ResourceSharing {

const SharedResourcePtr invalidResource = std::make_shared<SharedResources::InvalidResource>("InvalidResource");

namespace {

// Lets a null image be compared and printed like any other, as a default Info.
Image::Info describe(const ImagePtr& image) { return image ? image->info() : Image::Info(); }

} // namespace

SharedResource::SharedResource(std::string name) : name_(std::move(name)) {}

SharedResource::~SharedResource() = default;

bool SharedResource::isValid() const
{
    // images_ grows as images are set, so the sizes differ until the last index is filled. A
    // resource without requirements is never valid by this test.
    if (images_.empty() || images_.size() != requirements_.size())
        return false;
    // Equal sizes are not enough: with two requirements, setting index 1 first resizes images_ to
    // 2 and leaves slot 0 null.
    for (std::size_t i = 0; i < images_.size(); ++i)
        if (!images_[i] || images_[i]->info() != requirements_[i])
            return false;
    return true;
}

void SharedResource::setImage(const ImagePtr& image, int index)
{
    // Compared as unsigned: a negative index is out of range too.
    if (static_cast<unsigned>(index) >= requirements_.size()) {
        std::cout << "Warning : No requirement exists for image " << index << std::endl;
        return;
    }
    const Image::Info& wanted = requirements_[static_cast<std::size_t>(index)];
    // A mismatch is reported and dropped, so an image set earlier at this index stays in place.
    if (describe(image) != wanted) {
        std::cout << "Warning : Image " << index << " in shared resource " << name_ << " should be:\n"
                  << wanted << "\nPassed image is: \n"
                  << describe(image) << std::endl;
        return;
    }
    if (images_.size() <= static_cast<std::size_t>(index))
        images_.resize(static_cast<std::size_t>(index) + 1);
    images_[static_cast<std::size_t>(index)] = image;
}

ImagePtr SharedResource::getImage(int index) const
{
    if (static_cast<unsigned>(index) >= images_.size() || !images_[static_cast<std::size_t>(index)])
        return ImageMemory::MemoryManager::emptyImage();
    return images_[static_cast<std::size_t>(index)];
}

Image::Info SharedResource::getRequirement(int index) const
{
    if (static_cast<unsigned>(index) >= requirements_.size())
        return Image::Info(0, 0, 0, 0, 0, 0);
    return requirements_[static_cast<std::size_t>(index)];
}

void SharedResource::addRequirement(const Image::Box& box, int components, int dataType)
{
    requirements_.emplace_back(box, components, dataType);
    // Reserves room without changing the size, because isValid() reads the size as the number of
    // slots filled so far. Adding a requirement therefore makes a valid resource invalid until its
    // image arrives.
    images_.reserve(requirements_.size());
}

void SharedResource::clear()
{
    requirements_.clear();
    images_.clear();
}

// Skips the comparison with the requirements: any index from 0 up is accepted and the list grows
// to fit, with null in the slots between.
void UnsafeSharedResource::setImage(const ImagePtr& image, int index)
{
    if (index < 0)
        return;
    if (images_.size() <= static_cast<std::size_t>(index))
        images_.resize(static_cast<std::size_t>(index) + 1);
    images_[static_cast<std::size_t>(index)] = image;
}

SharedResourceProvider::~SharedResourceProvider() = default;

void SharedResourceProvider::addResource(const SharedResourcePtr& resource)
{
    // A second resource of the same name replaces the first; null is ignored, so the loops below
    // can dereference each entry.
    if (resource)
        resources_[resource->name()] = resource;
}

bool SharedResourceProvider::hasResource(const std::string& name) const { return resources_.count(name) > 0; }

SharedResourcePtr SharedResourceProvider::getResource(const std::string& name) const
{
    auto it = resources_.find(name);
    // Every failed lookup shares the one invalidResource object, so callers can use the result
    // without a null test.
    return it == resources_.end() ? invalidResource : it->second;
}

void SharedResourceProvider::configureAll(const Image::Box& box, int components, int dataType)
{
    for (auto& entry : resources_)
        entry.second->configure(box, components, dataType);
}

// True for a provider with no resources.
bool SharedResourceProvider::allValid() const
{
    for (const auto& entry : resources_)
        if (!entry.second->isValid())
            return false;
    return true;
}

SharedResourceUser::~SharedResourceUser() = default;

} // namespace ResourceSharing
} // namespace Qir
