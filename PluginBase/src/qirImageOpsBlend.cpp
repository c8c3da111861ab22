#include "PluginBase/qirImageOpsBlend.h"

#include <algorithm>

#include "qirImageOpsSupport.h"

namespace Qir {
namespace ImageOps {

using namespace support;

void blend(const Image& a, const Image& b, Image& destination, float w, bool clampWeight)
{
    KernelRun(Programs::kBlend, bind({&a, &b, &destination}))
        .set(param(Params::kBlendWeight), w)
        .set(param(Params::kBlendClampWeight), clampWeight)
        .run();
}

void blendByWeight(const Image& a, const Image& b, const Image& weight, Image& destination)
{
    KernelRun(Programs::kBlendByWeight, bind({&a, &b, &weight, &destination})).run();
}

void selectByWeight(const Image& a, const Image& b, const Image& weight, Image& destination, float t)
{
    KernelRun(Programs::kSelectByWeight, bind({&a, &b, &weight, &destination}))
        .set(param(Params::kSelectThreshold), t)
        .run();
}

void weightedAverage(const Image& a, const Image& b, const Image& weightOfA, const Image& weightOfB,
                     Image& destination)
{
    KernelRun(Programs::kWeightedAverage, bind({&a, &b, &weightOfA, &weightOfB, &destination})).run();
}

void selectByMaskThreshold(const Image& source, const Image& mask, Image& destination, bool keepAtOrAbove,
                           float threshold, float fill)
{
    KernelRun(Programs::kSelectByMaskThreshold, bind({&source, &mask, &destination}))
        .set(param(Params::kMaskSelectKeepAbove), keepAtOrAbove)
        .set(param(Params::kMaskSelectThreshold), threshold)
        .set(param(Params::kMaskSelectFill), fill)
        .run();
}

void selectChannels(const Image& a, const Image& b, Image& destination, const std::array<std::int32_t, 4>& selector,
                    const std::array<std::int32_t, 4>& channel)
{
    for (std::size_t k = 0; k < static_cast<std::size_t>(std::min(4, destination.components())); ++k)
        checkChannel("selectChannels", "selected channel", channel[k],
                     selector[k] == 0 ? a.components() : b.components());
    KernelRun(Programs::kSelectChannels, bind({&a, &b, &destination}))
        .set(param(Params::kChannelSelector), selector)
        .set(param(Params::kChannelChoice), channel)
        .run();
}

} // namespace ImageOps
} // namespace Qir
