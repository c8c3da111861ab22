/*
 * Hands out images that belong to a device's memory context and can be moved to another device
 * while callers keep hold of them. One global state maps devices to contexts and managed images to
 * their owner; each context lists its own images and sub-images. The deleter of a managed pointer
 * comes back here and unregisters the image from both places. The global lock is taken before a
 * context's lock, and neither may be held when a managed pointer is dropped for the last time,
 * because the deleter takes both.
 */
#include "PluginBase/qirImageMemory.h"

#include <deque>
#include <iostream>
#include <vector>

namespace Qir {
namespace ImageMemory {
namespace {

struct State {
    std::mutex mutex;
    std::unordered_map<Compute::Device*, std::deque<MemoryContext*>> devices{11};
    // The device added last; a context moves to it when an allocation fails or a switch is asked
    // for.
    Compute::Device* current = nullptr;
    std::unordered_map<Image::Image*, MemoryContext*> images{11};
    // Returned where no image can be given, so callers test empty() rather than null.
    ImagePtr empty = std::make_shared<Image::Image>();
};

// Lives until the process ends: images may be released by static destructors.
State& state()
{
    static State* s = new State();
    return *s;
}

// A view of the root's memory over rect, with the root's strides.
Image::Image viewOf(const Image::Image& root, const Image::Box& rect)
{
    const Image::Tile& t = root.tiles().front();
    // Strides stay the root's while the box shrinks, so row steps still jump over the pixels
    // outside rect. rect is in the root's coordinates.
    Image::TileLayout l = t.layout;
    l.box = rect;
    l.components = root.components();
    l.type = root.dataType();
    return Image::Image(Image::Tile(l, t.memory, root.address(rect.x0, rect.y0)), root.memoryKind());
}

// Runs with the global lock held.
MemoryContext* firstContext(State& s, Compute::Device* device)
{
    // The context registered longest serves the device; later ones wait until it is popped.
    auto it = s.devices.find(device);
    return it == s.devices.end() || it->second.empty() ? nullptr : it->second.front();
}

// Registers the image twice: with the owner, so that a move reaches it, and in the global map, so
// that the deleter finds the owner. The caller must hold the global lock.
ImagePtr manage(State& s, MemoryContext* owner, Image::Image image)
{
    ImagePtr managed(new Image::Image(std::move(image)), &MemoryManager::releaseImage);
    owner->addImage(managed.get());
    s.images[managed.get()] = owner;
    return managed;
}

} // namespace

// Null for an image without a device and for one whose device isn't a compute device.
Compute::Device* deviceOf(const Image::Image& image) { return dynamic_cast<Compute::Device*>(image.device()); }
Compute::Device* deviceOf(const ImagePtr& image) { return image ? deviceOf(*image) : nullptr; }

MemoryContext::MemoryContext(Compute::Device* device) : device_(device), home_(device)
{
    MemoryManager::pushContext(this, device);
}

MemoryContext::~MemoryContext()
{
    // Leaves the global maps first, so that releasing a root below no longer looks for this
    // context.
    MemoryManager::popContext(this);
    std::unordered_map<Image::Image*, ImagePtr> roots;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        images_.clear();
        roots.swap(subImages_);
    }
    // Dropping the root references may release roots nobody else holds.
}

// Replaces each image's contents in place, so the pointers callers hold stay good, though pixel
// addresses read from them earlier may not. Roots go first because the sub-images are rebuilt from
// the roots' new memory.
void MemoryContext::moveToDevice(Compute::Device* device)
{
    if (!device)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    device_ = device;
    for (Image::Image* image : images_)
        *image = image->distributeTo(*device, Image::eBufferKind);
    for (auto& [sub, root] : subImages_)
        if (!root->tiles().empty())
            *sub = viewOf(*root, sub->box());
}

// root is handed out instead of being dropped here, since releasing it under the locks would come
// back to the same mutexes.
bool MemoryContext::removeImage(Image::Image* image, ImagePtr& root)
{
    std::lock_guard<std::mutex> lock(mutex_);
    bool found = false;
    auto it = subImages_.find(image);
    if (it != subImages_.end()) {
        root = std::move(it->second);
        subImages_.erase(it);
        found = true;
    }
    return images_.erase(image) > 0 || found;
}

// Leaves root unchanged when image isn't a sub-image.
bool MemoryContext::rootOf(Image::Image* image, ImagePtr& root) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = subImages_.find(image);
    if (it == subImages_.end())
        return false;
    root = it->second;
    return true;
}

void MemoryContext::addSubImage(Image::Image* subImage, const ImagePtr& root)
{
    std::lock_guard<std::mutex> lock(mutex_);
    subImages_[subImage] = root;
}

void MemoryContext::addImage(Image::Image* image)
{
    std::lock_guard<std::mutex> lock(mutex_);
    images_.insert(image);
}

void MemoryContext::print(std::ostream& os) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    os << "\tContext [device: " << static_cast<const void*>(device_)
       << ", original: " << static_cast<const void*>(home_) << "] \n";
    os << "\tContext images: (" << images_.size() << ")\n";
    for (const Image::Image* image : images_)
        os << "\t\t" << static_cast<const void*>(image) << ": " << image->info() << " "
           << static_cast<const void*>(image->device()) << "\n";
    os << "\tContext sub images: (" << subImages_.size() << ")\n";
    for (const auto& [sub, root] : subImages_)
        os << "\t\t" << static_cast<const void*>(sub) << ": " << sub->info() << " "
           << static_cast<const void*>(sub->device()) << "(part of " << static_cast<const void*>(root.get()) << ")\n";
}

void MemoryManager::addDevice(Compute::Device* device)
{
    if (!device)
        return;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.current = device;
    s.devices[device];
}

// The context stays listed under this device even after it moves, so requests naming the old
// device still reach it. A null device registers nothing.
void MemoryManager::pushContext(MemoryContext* context, Compute::Device* device)
{
    if (!device)
        return;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.devices[device].push_back(context);
}

void MemoryManager::popContext(MemoryContext* context)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.devices.find(context->homeDevice());
    if (it != s.devices.end())
        for (auto c = it->second.begin(); c != it->second.end(); ++c)
            if (*c == context) {
                it->second.erase(c);
                break;
            }
    // Images that outlive their context lose their owner here; releaseImage then just deletes
    // them.
    for (auto i = s.images.begin(); i != s.images.end();)
        i = i->second == context ? s.images.erase(i) : std::next(i);
}

// Finds the context by the device asked for but allocates on the one the context is on now, which
// differs after a move. A second failure isn't caught and reaches the caller.
ImagePtr MemoryManager::allocate(Compute::Device* device, const Image::Info& info, const Image::LayoutSpec& layoutSpec,
                                 std::uint32_t flags, std::uint32_t kind)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    MemoryContext* owner = firstContext(s, device);
    if (!owner)
        return s.empty;
    try {
        return manage(s, owner, Image::Image(info, *owner->device(), layoutSpec, flags, kind));
    } catch (...) {
        // Everything this render holds on the failing device moves to the fallback.
        owner->moveToDevice(s.current);
    }
    return manage(s, owner, Image::Image(info, *owner->device(), layoutSpec, flags, kind));
}

ImagePtr MemoryManager::allocateImage(Compute::Device* device, const Image::Box& box, int components, int type)
{
    return allocate(device, Image::Info(box, components, type), Image::LayoutSpec(1, 1, 0), 0, Image::eBufferKind);
}

ImagePtr MemoryManager::imageOnDevice(Compute::Device* device, const Image::Image& image)
{
    // emptyImage() takes the global lock itself, so this has to come before the lock below.
    if (image.empty())
        return emptyImage();
    if (deviceOf(image) == device) {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        MemoryContext* owner = firstContext(s, device);
        return owner ? manage(s, owner, image) : s.empty;
    }
    ImagePtr copy = allocate(device, image.info(), Image::LayoutSpec(1, 1, 0), 0, Image::eBufferKind);
    // Without a context, allocate gives the shared empty image, which must not be written to.
    if (!copy->empty())
        copy->copyFrom(image);
    return copy;
}

// A sub-image of a sub-image is tied to the outermost root, so no chains form. With a root
// spanning 0 to 100 and a parent spanning 20 to 60, a rect from 30 to 40 becomes a direct view of
// the root.
ImagePtr MemoryManager::allocateSubImage(const ImagePtr& parent, const Image::Box& rect)
{
    // Only a rectangle inside the parent is a view of its memory.
    if (!parent || parent->empty() || rect.empty() || !parent->box().contains(rect))
        return emptyImage();
    if (rect == parent->box())
        return parent;
    // Declared ahead of the lock guard, so it is destroyed after the mutex is free again.
    ImagePtr root = parent;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.images.find(parent.get());
    if (it == s.images.end())
        return s.empty;
    MemoryContext* owner = it->second;
    owner->rootOf(parent.get(), root);
    ImagePtr sub(new Image::Image(viewOf(*root, rect)), &MemoryManager::releaseImage);
    owner->addSubImage(sub.get(), root);
    s.images[sub.get()] = owner;
    return sub;
}

void MemoryManager::copyInto(const ImagePtr& image, Image::Image& target)
{
    if (!image || image->data() == target.data())
        return;
    target.copyFrom(*image);
}

// device names the context to move, not where it goes; the goal is the device added last.
void MemoryManager::switchDevice(Compute::Device* device)
{
    std::cout << "Switching device!" << std::endl;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (MemoryContext* context = firstContext(s, device))
        context->moveToDevice(s.current);
}

void MemoryManager::printReport() { printReport(std::cout); }

void MemoryManager::printReport(std::ostream& os)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    os << "============== MEMORY MANAGER ==============\n";
    for (const auto& [device, contexts] : s.devices) {
        os << "Device: " << static_cast<const void*>(device) << "\n";
        os << "Contexts: " << contexts.size() << "\n";
        int index = 0;
        for (const MemoryContext* c : contexts) {
            os << "Context [" << index++ << "]: " << static_cast<const void*>(c) << "\n";
            c->print(os);
        }
    }
    os.flush();
}

void MemoryManager::releaseImage(Image::Image* image)
{
    // Filled by removeImage under the lock and dropped only once the lock is free, because
    // dropping the last reference runs this function again for the root.
    ImagePtr root;
    {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.images.find(image);
        if (it != s.images.end()) {
            MemoryContext* owner = it->second;
            s.images.erase(it);
            owner->removeImage(image, root);
        }
    }
    delete image;
    // The root goes last: a sub-image keeps its root alive until here.
    root.reset();
}

ImagePtr MemoryManager::emptyImage()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.empty;
}

Compute::Device* MemoryManager::currentDevice()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.current;
}

} // namespace ImageMemory
} // namespace Qir
