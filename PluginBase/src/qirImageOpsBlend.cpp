/*
 * Mixes two images or picks between them, by a single weight, by weight images, by a mask or by
 * channel. Each function binds its inputs first and the destination last, sets its parameters and
 * launches one kernel. Those other than the plain blend first check their inputs against the
 * destination's box.
 */
#include "PluginBase/qirImageOpsBlend.h"

#include <algorithm>

#include "qirImageOpsSupport.h"

namespace Qir {
namespace ImageOps {

using namespace support;

void blend(const Image& a, const Image& b, Image& destination, float w, bool clampWeight)
{
    // w goes to the kernel as given; clampWeight travels with it, so no clamping takes place on
    // this side.
    KernelRun(Programs::kBlend, bind({&a, &b, &destination}))
        .set(param(Params::kBlendWeight), w)
        .set(param(Params::kBlendClampWeight), clampWeight)
        .run();
}

void blendByWeight(const Image& a, const Image& b, const Image& weight, Image& destination)
{
    requireCover("blendByWeight", destination.box(), {&a, &b, &weight});
    KernelRun(Programs::kBlendByWeight, bind({&a, &b, &weight, &destination})).run();
}

void selectByWeight(const Image& a, const Image& b, const Image& weight, Image& destination, float t)
{
    requireCover("selectByWeight", destination.box(), {&a, &b, &weight});
    KernelRun(Programs::kSelectByWeight, bind({&a, &b, &weight, &destination}))
        .set(param(Params::kSelectThreshold), t)
        .run();
}

void weightedAverage(const Image& a, const Image& b, const Image& weightOfA, const Image& weightOfB, Image& destination)
{
    requireCover("weightedAverage", destination.box(), {&a, &b, &weightOfA, &weightOfB});
    // The weights are bound in the same order as their images; swapping one pair alone would
    // weight each image by the other's.
    KernelRun(Programs::kWeightedAverage, bind({&a, &b, &weightOfA, &weightOfB, &destination})).run();
}

void selectByMaskThreshold(const Image& source, const Image& mask, Image& destination, bool keepAtOrAbove,
                           float threshold, float fill)
{
    requireCover("selectByMaskThreshold", destination.box(), {&source, &mask});
    KernelRun(Programs::kSelectByMaskThreshold, bind({&source, &mask, &destination}))
        .set(param(Params::kMaskSelectKeepAbove), keepAtOrAbove)
        .set(param(Params::kMaskSelectThreshold), threshold)
        .set(param(Params::kMaskSelectFill), fill)
        .run();
}

void selectChannels(const Image& a, const Image& b, Image& destination, const std::array<std::int32_t, 4>& selector,
                    const std::array<std::int32_t, 4>& channel)
{
    // Only entries the destination has components for are checked: with 2 components, entries 2
    // and 3 are not looked at. Selector 0 means a, anything else is checked against b.
    for (std::size_t k = 0; k < static_cast<std::size_t>(std::min(4, destination.components())); ++k)
        checkChannel("selectChannels", "selected channel", channel[k],
                     selector[k] == 0 ? a.components() : b.components());
    requireCover("selectChannels", destination.box(), {&a, &b});
    KernelRun(Programs::kSelectChannels, bind({&a, &b, &destination}))
        .set(param(Params::kChannelSelector), selector)
        .set(param(Params::kChannelChoice), channel)
        .run();
}

} // namespace ImageOps
} // namespace Qir
