/*
 * Runs four image kernels behind plain functions. Each one hands the destination box and the
 * source to requireCover, binds the source and then the destination, sets the kernel's parameters
 * by name and runs it before returning. KernelRun takes its device from the first image in the
 * list, so the source decides where the work happens.
 */
#include "PluginBase/qirImageOpsThreshold.h"

#include "qirImageOpsSupport.h"

namespace Qir {
namespace ImageOps {

using namespace support;

namespace {
// The four-wide CPU variant.
constexpr std::uint32_t kWide = 19;
} // namespace

void threshold(const Image& source, Image& destination, bool binarise, float t)
{
    requireCover("threshold", destination.box(), {&source});
    KernelRun(Programs::kThreshold, bind({&source, &destination}), kWide)
        .set(param(Params::kThresholdValue), t)
        .set(param(Params::kThresholdBinarise), binarise)
        .run();
}

void clamp(const Image& source, Image& destination, float low, float high)
{
    requireCover("clamp", destination.box(), {&source});
    KernelRun(Programs::kClamp, bind({&source, &destination}), kWide)
        .set(param(Params::kClampLow), low)
        .set(param(Params::kClampHigh), high)
        .run();
}

void softClamp(const Image& source, Image& destination, float limit, float knee)
{
    requireCover("softClamp", destination.box(), {&source});
    KernelRun(Programs::kSoftClamp, bind({&source, &destination}), kWide)
        .set(param(Params::kSoftLimit), limit)
        .set(param(Params::kSoftKnee), knee)
        .run();
}

void weightedChannelSum(const Image& source, Image& destination, const std::array<float, 4>& weights, bool normalise)
{
    requireCover("weightedChannelSum", destination.box(), {&source});
    // No flags are passed here, unlike the three functions above, so the kernel is made with
    // KernelRun's default flags.
    KernelRun(Programs::kWeightedChannelSum, bind({&source, &destination}))
        .set(param(Params::kChannelWeights), weights)
        .set(param(Params::kChannelNormalise), normalise)
        .run();
}

Image weightedChannelSum(const Image& source, const std::array<float, 4>& weights, bool normalise)
{
    // The result keeps the source's box and data type but has one component, as the weights fold
    // the channels into a single value.
    Image out = newImage(Qir::Image::Info(source.box(), 1, source.dataType()), source);
    weightedChannelSum(source, out, weights, normalise);
    return out;
}

} // namespace ImageOps
} // namespace Qir
