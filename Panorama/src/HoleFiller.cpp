/*
 * Fills the gaps in an image from coarser versions of itself. The image and its clamped mask
 * become the finest colour and weight levels, a reduce pass builds ever smaller levels from them,
 * and an expand pass carries the result back up until level 0 holds the output. The two passes
 * must run in this order, since expanding reads what reducing wrote.
 */
#include "Panorama/HoleFiller.h"

#include <cmath>
#include <vector>

#include "PluginBase/qirImageOpsCopy.h"
#include "PluginBase/qirImageOpsThreshold.h"
#include "StitchPrograms.h"
#include "StitchSupport.h"

namespace Qir {
namespace ImageStitcher {

using namespace detail;

void HoleFiller::fill(const Image::Image& image, const Image::Image& mask, Image::Image& output) const
{
    Compute::Device* device = &ImageProjection::detail::deviceFor(output);
    // Every level works at the origin; the inputs are read and the output
    // written through views moved there.
    const Image::Image in = atOrigin(image), m = atOrigin(mask);
    Image::Image out = atOrigin(output);

    std::vector<Image::Box> boxes;
    // With a ratio of 0.5 a 5x3 box is followed by 2x1 and then by the empty 1x0, so two levels
    // remain. The comparison with the previous box ends the loop when scaling no longer changes
    // it, as with a ratio of 1.
    for (Image::Box box = in.box(), previous; !box.empty() && box != previous;) {
        boxes.push_back(box);
        previous = box;
        auto scaled = [this](int v) { return static_cast<int>(std::floor(static_cast<float>(v) * levelRatio_)); };
        box = Image::Box(scaled(box.x0), scaled(box.y0), scaled(box.x1), scaled(box.y1));
    }
    if (boxes.empty())
        return;

    std::vector<ImagePtr> colour, weight;
    for (const Image::Box& box : boxes) {
        colour.push_back(newImage(device, box, in.components()));
        weight.push_back(newImage(device, box, 1));
    }
    ImageOps::copy(in, *colour[0]);
    ImageOps::copy(m, *weight[0]);
    ImageOps::clamp(*weight[0], *weight[0], 0.f, 1.f);

    for (std::size_t i = 1; i < boxes.size(); ++i)
        Launch(Programs::kHoleReduce, {colour[i - 1].get(), weight[i - 1].get(), colour[i].get(), weight[i].get()})
            .set(Params::kWrap, wraps_)
            .run(boxes[i]);
    // Runs from coarse to fine, as each level reads the one just expanded. Stopping at 1 keeps the
    // unsigned index from wrapping, and a single level skips the loop.
    for (std::size_t i = boxes.size() - 1; i >= 1; --i)
        Launch(Programs::kHoleExpand, {colour[i].get(), weight[i].get(), colour[i - 1].get(), weight[i - 1].get()})
            .set(Params::kWrap, wraps_)
            .run(boxes[i - 1]);
    ImageOps::copy(*colour[0], out);
}

} // namespace ImageStitcher
} // namespace Qir
