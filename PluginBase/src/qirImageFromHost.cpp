/*
 * Pulls pixels from a node's input into framework images, either as planes split into channel
 * groups or as one tile copied row by row. The plane path fetches once on the host side and cuts
 * the result into views or owned copies; the single-image and device variants are thin layers over
 * it. The tile path fills a CPU image itself and moves it to the device at the end. Both validate
 * the input before asking it for pixels and return false on failure. A separate helper draws two
 * crossing lines straight into a host row.
 */
#include "PluginBase/qirImageFromHost.h"

#include <algorithm>

#include <Norv/Image/ImagePlane.h>
#include <Norv/Image/Iop.h>
#include <Norv/Image/Tile.h>

#include "PluginBase/qirHostImageBridge.h"
#include "Qir/QirLibrary.h"

namespace Quennel {
namespace AmbrelPlugins {

namespace {

using Norv::Image::Box;
using Norv::Image::Channel;
using Norv::Image::ChannelSet;

Qir::Image::Box frameworkBox(const Box& b) { return Qir::Image::Box(b.x(), b.y(), b.r(), b.t()); }

// Sample x of row y of component c, for images whose rows hold their
// samples columnStride apart.
struct RowWriter {
    const Qir::Image::Image& image;
    // Counted in floats, not bytes, since it multiplies an index into a float pointer.
    std::ptrdiff_t columnStride;

    float* row(int x0, int y, int c) const { return static_cast<float*>(image.address(x0, y, c)); }
};

void zeroImage(const RowWriter& out, const Box& box, int components)
{
    for (int c = 0; c < components; ++c)
        for (int y = box.y(); y < box.t(); ++y) {
            float* dst = out.row(box.x(), y, c);
            for (int i = 0; i < box.w(); ++i)
                dst[i * out.columnStride] = 0.f;
        }
}

bool missingRow(Norv::Image::Op& op)
{
    op.error("%s", "Missing src row");
    return false;
}

} // namespace

bool fetchInputImage(Norv::Image::Op& op, Qir::Image::Image& image, int input, const Box& box,
                     const ChannelSet& channels)
{
    // Only the first group's image is handed back below, so a set too wide for one image is
    // refused before anything is fetched.
    if (static_cast<int>(channels.size()) > kMaxImageComponents)
        return false;
    std::vector<Qir::Image::Image> images;
    if (!fetchInputImages(op, images, input, box, channels))
        return false;
    image = images.front();
    return true;
}

// On every false return images is empty, so a caller can't pick up a partial set of groups.
bool fetchInputImages(Norv::Image::Op& op, std::vector<Qir::Image::Image>& images, int input, const Box& box,
                      const ChannelSet& channels)
{
    images.clear();
    if (channels.empty() || channels.all())
        return false;
    auto* in = dynamic_cast<Norv::Image::Iop*>(op.input(input));
    if (!in)
        return false;
    in->validate(true);
    // The fetch covers only the part of box inside the input, so the images may be smaller than
    // asked for. An overlap of a single pixel is refused as well, while a 1 by 5 strip passes.
    Box clipped = box;
    clipped.intersect(in->info().box());
    // An empty overlap (a box beside the input) has nothing to fetch either.
    if (clipped.is_empty() || (clipped.w() <= 1 && clipped.h() <= 1))
        return false;
    // One fetch of every channel; the groups are views of its planes.
    Norv::Image::ImagePlane plane(clipped, false, channels, static_cast<int>(channels.size()));
    in->fetchPlane(plane);
    if (op.aborted())
        return false;
    // Index of the group's first component in the plane. Groups of 4 and 2 channels start at 0 and
    // 4, which relies on the groups following the plane's channel order.
    int first = 0;
    for (const ChannelSet& group : channelGroups(channels)) {
        const int count = static_cast<int>(group.size());
        Qir::Image::Image image;
        imageFromPlaneComponents(plane, first, count, image);
        first += count;
        if (image.empty()) {
            images.clear();
            return false;
        }
        // Only framework memory is held by the view; any other plane memory
        // goes with the plane at return, so hand out a copy instead.
        if (!image.device()) {
            Qir::Image::Image owned(image.info(), *QirLibrary::GetCurrentCPUContext());
            owned.copyFrom(image);
            image = owned;
        }
        images.push_back(image);
    }
    return true;
}

bool fetchInputImage(Norv::Image::Op& op, Quennel::Device::DeviceBase& device, Qir::Image::Image& image, int input,
                     const Box& box, const ChannelSet& channels)
{
    Qir::Image::Image host;
    if (!fetchInputImage(op, host, input, box, channels))
        return false;
    // Assigned only here, so a failed fetch leaves the caller's image as it was.
    image = host.distributeTo(device, Qir::Image::eBufferKind);
    return true;
}

// Unlike the plane path, this keeps the full box instead of clipping it to the input, and gives
// one component for luminance or one per channel otherwise, four at the most.
bool fetchInputTile(Norv::Image::Op& op, Quennel::Device::DeviceBase& device, Qir::Image::Image& image, int input,
                    const Box& box, const ChannelSet& channels, bool luminance, const float weights[3])
{
    const ChannelSet rgb(Norv::Image::Mask_RGB);
    if (luminance && channels != rgb)
        op.error("%s", "Luminance was requested but requested channels are not RGB");
    if (channels.empty() || channels.all())
        return false;
    const int components = luminance ? 1 : static_cast<int>(channels.size());
    if (components > 4)
        return false;
    auto* in = dynamic_cast<Norv::Image::Iop*>(op.input(input));
    if (!in || box.is_empty())
        return false;
    in->validate(true);

    // Filled on the CPU, then handed to the device.
    Qir::Image::Image local(Qir::Image::Info(frameworkBox(box), components, Qir::Pixel::eFloat32),
                            *QirLibrary::GetCurrentCPUContext(), Qir::Image::LayoutSpec(1, 1, 0), 0,
                            Qir::Image::eBufferKind);
    const RowWriter out{local, local.tiles().front().layout.columnStride};

    // With no channel in common there is nothing to pull, so the result is zero over the whole box
    // and still counts as a success.
    if (!channels.intersects(in->channels())) {
        zeroImage(out, box, components);
    } else {
        Norv::Image::GeneralTile tile(*in, box, channels, true, false);
        // An invalid tile during an abort stays silent, so that cancelling a render doesn't show
        // up as an error.
        if (!tile.valid()) {
            if (!op.aborted())
                op.error("%s", "Invalid tile returned from input");
            return false;
        }
        if (op.aborted())
            return false;
        // Tile rows are indexed by absolute x, output rows from the box's left edge. With box.x()
        // 10 and a stride of 3, x 12 reads src[12] and writes dst[6].
        for (int y = box.y(); y < box.t(); ++y) {
            if (luminance) {
                const float* r = tile.lookupLine(Norv::Image::Chan_Red, y);
                const float* g = tile.lookupLine(Norv::Image::Chan_Green, y);
                const float* b = tile.lookupLine(Norv::Image::Chan_Blue, y);
                if (!r || !g || !b)
                    return missingRow(op);
                float* dst = out.row(box.x(), y, 0);
                for (int x = box.x(); x < box.r(); ++x)
                    dst[(x - box.x()) * out.columnStride] = weights[0] * r[x] + weights[1] * g[x] + weights[2] * b[x];
                continue;
            }
            int c = 0;
            for (Channel ch : channels) {
                const float* src = tile.lookupLine(ch, y);
                if (!src)
                    return missingRow(op);
                float* dst = out.row(box.x(), y, c++);
                for (int x = box.x(); x < box.r(); ++x)
                    dst[(x - box.x()) * out.columnStride] = src[x];
            }
        }
    }
    image = local.distributeTo(device, Qir::Image::eBufferKind);
    return true;
}

// A pixel is drawn when the line's slope falls between the slopes to points halfWidth below and
// above it. For a rect 200 by 100 the slope is 0.5; with halfWidth 1, the pixel at x 100, y 50
// gives 0.49 and 0.51 and is drawn. Pixels off both lines are set to 0, so earlier row content is
// lost.
void drawDiagonals(int y, int x, int r, const ChannelSet& channels, Norv::Image::Row& row, const float rect[4],
                   const float values[4], float halfWidth)
{
    const float width = rect[2] - rect[0];
    const float height = rect[3] - rect[1];
    const float slope = height / width;
    const float fy = static_cast<float>(y);
    const float h = halfWidth;
    int j = 0;
    for (Channel c : channels) {
        // Channels past the fourth reuse the last value, as values holds four.
        const float value = values[std::min(j++, 3)];
        float* out = row.writable(c);
        for (int px = x; px < r; ++px) {
            const float fx = static_cast<float>(px);
            const bool rising = (fy - h) / fx < slope && slope < (fy + h) / fx;
            const bool falling = (fy - h - height) / fx < -slope && -slope < (fy + h - height) / fx;
            out[px] = rising || falling ? value : 0.f;
        }
    }
}

} // namespace AmbrelPlugins
} // namespace Quennel
