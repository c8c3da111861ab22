/*
 * Connects the host's image planes with the framework's images in both directions. Towards the
 * framework, a plane's buffer is wrapped in place, with the plane's own strides and no copy of the
 * pixels. Back to the plane, the image is first brought to the device holding the plane's memory,
 * then copied one component at a time into single-component views. The buffer must exist before it
 * can be viewed, so the writing paths call makeWritable first. Requests that do not fit, such as
 * unequal channel and component counts, leave the plane's pixels alone. The rest are small helpers
 * for inputs, channel names and error messages.
 */
#include "PluginBase/qirHostImageBridge.h"

#include <cstring>

#include <Norv/Image/Channel.h>
#include <Norv/Image/Iop.h>

#include "Device/qnDeviceBase.h"
#include "Device/qnDeviceMemory.h"
#include "PluginBase/qirImageOpsCopy.h"

namespace Quennel {
namespace AmbrelPlugins {

namespace {

using Norv::Image::ImagePlane;
using QImage = Qir::Image::Image;

// The host's plane memory provider of the framework's CPU device hands out
// handles that point at the block's Quennel::Device::MemoryHandle.
bool isFrameworkPlaneMemory(const Norv::Image::RefCountedFloatBuffer& buffer)
{
    const Norv::Image::PlaneMemoryProvider* provider = buffer.provider();
    // The text has to equal the provider's reported name exactly. Without a match,
    // imageFromPlaneComponents builds its view with no memory handle.
    return provider && std::strcmp(provider->name(), "Qir CPU device") == 0;
}

// The plane's buffer made to exist, and a view of its component k alone (a
// plane may hold more components than an image); false when it cannot be
// viewed (no device to copy to).
bool writableView(ImagePlane& plane, int k, QImage& view)
{
    // Has to come before the view is made, since a null buffer yields an empty image.
    plane.makeWritable();
    imageFromPlaneComponents(plane, k, 1, view);
    return !view.empty() && view.device();
}

bool hasComponent(const QImage& image, int component) { return component >= 0 && component < image.components(); }

// Component `component` of local (already on the view's device) into the
// plane component of `channel`, over rect (null: the whole image).
void copyOne(ImagePlane& plane, const QImage& local, Norv::Image::Channel channel, int component,
             const Quennel::Math::Rect<int>* rect, int dx, int dy)
{
    const int k = plane.chanNo(channel);
    QImage view;
    if (k < 0 || !hasComponent(local, component) || !writableView(plane, k, view))
        return;
    // The view holds this one channel, hence target component 0. The offsets dx and dy count only
    // when a rectangle is given.
    if (rect)
        Qir::ImageOps::copyChannelRegion(local, *rect, view, component, 0, dx, dy);
    else
        Qir::ImageOps::copyChannel(local, view, component, 0);
}

// The device the plane's views lie on, once its buffer exists; null when it
// cannot be viewed.
Quennel::Device::DeviceBase* planeDevice(ImagePlane& plane)
{
    // Component 0 can stand for the whole plane, as all components lie in one buffer.
    QImage view;
    return plane.nComps() > 0 && writableView(plane, 0, view) ? view.device() : nullptr;
}

// The shared pattern of the set-taking copies: rectFor(i) is the rectangle
// of the i-th channel, or null for whole-image copies.
template <class RectFor>
void copySet(ImagePlane& plane, const QImage& image, const Norv::Image::ChannelSet& channels, int dx, int dy,
             RectFor rectFor)
{
    // Channel i of the set takes component i of the image, so unequal counts have no meaningful
    // pairing and nothing is copied.
    if (static_cast<int>(channels.size()) != image.components() || image.empty())
        return;
    Quennel::Device::DeviceBase* device = planeDevice(plane);
    if (!device)
        return;
    // Done once before the loop, so that the image is not transferred again for each channel.
    const QImage local = image.distributeTo(*device, Qir::Image::eBufferKind);
    int i = 0;
    for (Norv::Image::Channel c : channels) {
        copyOne(plane, local, c, i, rectFor(i), dx, dy);
        // Counts channels the plane lacks as well. With red, green and blue and a plane without
        // green, blue still takes component 2.
        ++i;
    }
}

void copyComponent(ImagePlane& plane, const QImage& image, Norv::Image::Channel channel, int component,
                   const Quennel::Math::Rect<int>* rect, int dx, int dy)
{
    // A component the image lacks would be read from outside its pixels.
    if (!hasComponent(image, component) || plane.chanNo(channel) < 0)
        return;
    Quennel::Device::DeviceBase* device = planeDevice(plane);
    if (!device)
        return;
    const QImage local = image.distributeTo(*device, Qir::Image::eBufferKind);
    copyOne(plane, local, channel, component, rect, dx, dy);
}

} // namespace

void imageFromPlane(const ImagePlane& plane, QImage& image)
{
    // Cleared first, so a plane with too many components gives an empty image, not the caller's
    // old one. Such planes can be viewed in parts with imageFromPlaneComponents.
    image = QImage();
    if (plane.nComps() <= kMaxImageComponents)
        imageFromPlaneComponents(plane, 0, plane.nComps(), image);
}

void imageFromPlaneComponents(const ImagePlane& plane, int first, int count, QImage& image)
{
    image = QImage();
    const Norv::Image::RefCountedFloatBuffer& buffer = plane.memory();
    const int n = plane.nComps();
    if (buffer.isNull() || plane.box().is_empty() || first < 0 || count < 1 || count > kMaxImageComponents ||
        first + count > n)
        return;
    const Norv::Image::Box& b = plane.box();
    const Qir::Image::Box box(b.x(), b.y(), b.r(), b.t());
    // The plane's own strides, over the components from `first` on.
    Qir::Image::TileLayout layout = plane.packed() ? Qir::Image::TileLayout::packed(box, n, Qir::Pixel::eFloat32)
                                                   : Qir::Image::TileLayout::planar(box, n, Qir::Pixel::eFloat32);
    // The layout is made for all n components and narrowed only afterwards. Two components of a
    // packed plane of four must still step four floats per pixel; a layout made for two would step
    // two.
    layout.components = count;
    Qir::Image::MemoryHandlePtr memory;
    // The cast is valid only for handles of the framework's own provider. For others memory stays
    // null and the tile carries just the data pointer.
    if (isFrameworkPlaneMemory(buffer))
        memory.reset(static_cast<Quennel::Device::MemoryHandle*>(buffer.memoryHandle().get()));
    // Moves to component `first`: with a componentStride of 5000, first = 2 starts 10000 floats
    // in. The const is cast away, so whoever writes through the image must have called
    // makeWritable on the plane before.
    float* data = const_cast<float*>(buffer.getBuffer()) + first * layout.componentStride;
    image = QImage(Qir::Image::Tile(layout, memory, data));
}

std::vector<Norv::Image::ChannelSet> channelGroups(const Norv::Image::ChannelSet& channels)
{
    std::vector<Norv::Image::ChannelSet> groups;
    int i = 0;
    for (Norv::Image::Channel c : channels) {
        // True for the first channel, so groups.back() has a group to refer to. If the limit were
        // 4, six channels would give groups of four and two; an empty set gives no groups.
        if (i++ % kMaxImageComponents == 0)
            groups.emplace_back();
        groups.back() += c;
    }
    return groups;
}

bool isImageOnDevice(const QImage& image, const Quennel::Device::DeviceBase& device)
{
    // Compares addresses, so an image without a device is on none.
    return image.device() == &device;
}

bool allImagesOnDevice(const std::vector<QImage>& images, const Quennel::Device::DeviceBase& device)
{
    // An empty list gives true.
    for (const QImage& image : images)
        if (!isImageOnDevice(image, device))
            return false;
    return true;
}

bool isInputConnected(Norv::Image::Op* op)
{
    auto* iop = dynamic_cast<Norv::Image::Iop*>(op);
    // A null operator or one that is not an Iop fails the cast. An operator of class Black counts
    // as no input, even if it was connected on purpose.
    if (!iop || std::strcmp(iop->Class(), "Black") == 0)
        return false;
    // Brings info() up to date before its size is read. Both sides must exceed one pixel, so 2 x 1
    // counts as unconnected and 2 x 2 as connected.
    iop->validate(true);
    return iop->info().w() > 1 && iop->info().h() > 1;
}

void planeToDeviceImage(ImagePlane& plane, QImage& planeView, QImage& deviceImage, Quennel::Device::DeviceBase& device)
{
    plane.makeWritable();
    imageFromPlane(plane, planeView);
    // Both images come back empty when the plane cannot be viewed as one image, so callers should
    // test for that.
    deviceImage = planeView.empty() ? QImage() : planeView.makeLike(device, Qir::Image::eBufferKind);
}

void copyComponentToPlane(ImagePlane& plane, const QImage& image, Norv::Image::Channel channel, int component)
{
    copyComponent(plane, image, channel, component, nullptr, 0, 0);
}

void copyComponentToPlaneRegion(ImagePlane& plane, const QImage& image, Norv::Image::Channel channel, int component,
                                const Quennel::Math::Rect<int>& rect, int dx, int dy)
{
    copyComponent(plane, image, channel, component, &rect, dx, dy);
}

void copyImageToPlane(ImagePlane& plane, const QImage& image, const Norv::Image::ChannelSet& channels)
{
    copySet(plane, image, channels, 0, 0, [](int) { return static_cast<const Quennel::Math::Rect<int>*>(nullptr); });
}

void copyImageToPlaneRegions(ImagePlane& plane, const QImage& image, const Norv::Image::ChannelSet& channels,
                             const std::vector<Quennel::Math::Rect<int>>& rects, int dx, int dy)
{
    // The rectangles are indexed by channel position, so a shorter list would be read past its
    // end.
    if (rects.size() != channels.size())
        return;
    copySet(plane, image, channels, dx, dy, [&rects](int i) { return &rects[i]; });
}

void copyImageToPlaneRegion(ImagePlane& plane, const QImage& image, const Norv::Image::ChannelSet& channels,
                            const Quennel::Math::Rect<int>& rect, int dx, int dy)
{
    copySet(plane, image, channels, dx, dy, [&rect](int) { return &rect; });
}

std::string channelMissingMessage(const std::string& channel)
{
    return "Channel selected as " + channel + " is missing. Please connect the correct input.";
}

std::string viewsMissingMessage(const std::string& input)
{
    return "Input " + input + " missing views. Please provide left and right views.";
}

std::string upstreamNodeMissingMessage(const std::string& input, const std::string& what, const std::string& nodeName)
{
    return "Input " + input + " missing " + what + ". Please add an upstream " + nodeName + " node.";
}

std::string inputMissingMessage(const std::string& input, const std::string& what)
{
    return "Input " + input + " missing " + what;
}

Norv::Image::Channel NamedChannel::channel()
{
    // A number from Chan_First_Created upwards is taken as resolved and returned at once. A lower
    // one is looked up by name and stored; if the result is still lower, the next call looks it up
    // again. Without a name the stored channel is returned as it is.
    if (channel_ >= Norv::Image::Chan_First_Created || !name_)
        return channel_;
    channel_ = Norv::Image::getChannel(name_, true);
    return channel_;
}

} // namespace AmbrelPlugins
} // namespace Quennel
