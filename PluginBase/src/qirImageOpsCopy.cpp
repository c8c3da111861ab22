/*
 * Copies pixels between images: whole, where they overlap, by rectangle, through a mask, by
 * channel or with edge handling left to the kernel. Rectangle copies shift the destination into
 * the source's coordinates, clip the rectangle and launch only if something is left. Whole-image
 * copies between differing component counts are narrowed to the shared ones. Channel indices are
 * checked before the kernel is launched.
 */
#include "PluginBase/qirImageOpsCopy.h"

#include <algorithm>

#include "qirImageOpsSupport.h"

namespace Qir {
namespace ImageOps {

using namespace support;

namespace {

// Box ends are exclusive: 0 to 10 and 10 to 20 touch but don't overlap.
bool overlaps(const Box& a, const Box& b) { return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1; }

// The copy kernel pairs like-typed images only: bind both with the
// components they share, so that a run covers exactly those.
struct CommonComponents {
    // The launch gets pointers to these two, so the object must stay alive until the run is made.
    Image source, destination;
    CommonComponents(const Image& s, const Image& d)
    {
        const int n = std::min(s.components(), d.components());
        source = firstComponents(s, n);
        destination = firstComponents(d, n);
    }
};

// The destination (and mask) moved so that rect's corner lands on (dx, dy),
// and the rectangle clipped to every box; empty when any intersection is.
struct Placement {
    Image destination, mask;
    Box box;
    bool empty = true;

    Placement(const Image& source, const Box& rect, const Image& dst, const Image* m, int dx, int dy)
    {
        // With rect.x0 100 and dx 10 the shift is 90, which puts destination pixel 10 at 100, over
        // the source pixel it receives.
        const Quennel::Math::Vec2i offset(rect.x0 - dx, rect.y0 - dy);
        destination = dst.translate(offset);
        box = rect;
        if (!clipTo(source.box()) || !clipTo(destination.box()))
            return;
        if (m) {
            // The mask shifts with the destination, so its pixels line up with the destination's
            // and not with the source's.
            mask = m->translate(offset);
            if (!clipTo(mask.box()))
                return;
        }
        // Reached only when every clip left something; the early returns keep empty set.
        empty = false;
    }
    bool clipTo(const Box& b)
    {
        // Tested before intersecting, so box stays as it was when there is nothing in common.
        if (!overlaps(box, b))
            return false;
        box = box.intersect(b);
        return true;
    }
};

} // namespace

void copy(const Image& source, Image& destination)
{
    requireCover("copy", destination.box(), {&source});
    if (source.components() == destination.components()) {
        KernelRun(Programs::kCopy, bind({&source, &destination})).run();
        return;
    }
    // With 4 source and 2 destination components, both images and the region are cut to the first
    // 2.
    CommonComponents common(source, destination);
    KernelRun(Programs::kCopy, {&common.source, &common.destination})
        .run(region(destination.box(), 0, common.source.components()));
}

void copyOverlap(const Image& source, Image& destination)
{
    CommonComponents common(source, destination);
    KernelRun run(Programs::kCopy, {&common.source, &common.destination});
    // The source needn't cover the destination: pixels outside the overlap keep their values, and
    // disjoint boxes launch nothing.
    if (overlaps(destination.box(), source.box()))
        run.run(region(destination.box().intersect(source.box()), 0, common.source.components()));
}

void copyRect(const Image& source, const Box& rect, Image& destination, int dx, int dy)
{
    Placement at(source, rect, destination, nullptr, dx, dy);
    if (at.empty)
        return;
    CommonComponents common(source, at.destination);
    KernelRun(Programs::kCopy, {&common.source, &common.destination}).run(region(at.box));
}

void copyChannelRegion(const Image& source, const Box& rect, Image& destination, int sourceChannel,
                       int destinationChannel, int dx, int dy)
{
    // Checked ahead of the placement, so a bad index is caught even when the rectangle misses the
    // destination.
    checkChannel("copyChannelRegion", "source channel", sourceChannel, source.components());
    checkChannel("copyChannelRegion", "destination channel", destinationChannel, destination.components());
    Placement at(source, rect, destination, nullptr, dx, dy);
    if (at.empty)
        return;
    KernelRun(Programs::kCopyChannel, bind({&source, &at.destination}))
        .set(param(Params::kSourceChannel), static_cast<std::int32_t>(sourceChannel))
        .set(param(Params::kDestinationChannel), static_cast<std::int32_t>(destinationChannel))
        .run(region(at.box));
}

void maskedCopy(const Image& source, const Box& rect, Image& destination, const Image& mask, int dx, int dy)
{
    Placement at(source, rect, destination, &mask, dx, dy);
    if (at.empty)
        return;
    KernelRun(Programs::kMaskedCopy, bind({&source, &at.mask, &at.destination})).run(region(at.box));
}

// Makes no cover check: a destination reaching past the source isn't turned away here.
void copyClampedEdges(const Image& source, Image& destination)
{
    KernelRun(Programs::kClampedCopy, bind({&source, &destination})).run();
}

void copyClampedEdgesScaled(const Image& source, Image& destination)
{
    KernelRun(Programs::kClampedCopyScaled, bind({&source, &destination})).run();
}

void copyConstantEdges(const Image& source, Image& destination)
{
    KernelRun(Programs::kConstantEdgeCopy, bind({&source, &destination})).run();
}

void gatherChannels(const Image& source, Image& destination, const std::array<std::int32_t, 4>& map)
{
    // Entry k names a source channel for destination channel k, so it is checked against the
    // source's count. A 3-component destination leaves the fourth entry unchecked.
    for (int k = 0; k < std::min(4, destination.components()); ++k)
        checkChannel("gatherChannels", "mapped channel", map[static_cast<std::size_t>(k)], source.components());
    requireCover("gatherChannels", destination.box(), {&source});
    KernelRun(Programs::kGatherChannels, bind({&source, &destination})).set(param(Params::kGatherMap), map).run();
}

void copyChannel(const Image& source, Image& destination, int sourceChannel, int destinationChannel)
{
    checkChannel("copyChannel", "source channel", sourceChannel, source.components());
    checkChannel("copyChannel", "destination channel", destinationChannel, destination.components());
    requireCover("copyChannel", destination.box(), {&source});
    KernelRun(Programs::kCopyChannel, bind({&source, &destination}))
        .set(param(Params::kSourceChannel), static_cast<std::int32_t>(sourceChannel))
        .set(param(Params::kDestinationChannel), static_cast<std::int32_t>(destinationChannel))
        .run();
}

void copyChannelRange(const Image& source, Image& destination, int first, int last)
{
    // Both ends must exist in both images, so they are checked against the smaller component
    // count, 3 for images of 4 and 3. With first above last the indices go unchecked, but the
    // kernel is still launched.
    if (first <= last) {
        const int count = std::min(source.components(), destination.components());
        checkChannel("copyChannelRange", "first channel", first, count);
        checkChannel("copyChannelRange", "last channel", last, count);
    }
    requireCover("copyChannelRange", destination.box(), {&source});
    KernelRun(Programs::kCopyChannelRange, bind({&source, &destination}))
        .set(param(Params::kFirstChannel), static_cast<std::int32_t>(first))
        .set(param(Params::kLastChannel), static_cast<std::int32_t>(last))
        .run();
}

void splice(const Image& first, const Image& second, Image& destination, bool byRows)
{
    // The kernel gets only the images and byRows, so where the second image begins is worked out
    // there.
    KernelRun(Programs::kSplice, bind({&first, &second, &destination})).set(param(Params::kSpliceByRows), byRows).run();
}

} // namespace ImageOps
} // namespace Qir
