/*
 * Reduces an image to a few numbers: sums, deviations from a reference, extremes and the bounding
 * box of a mask. Each function binds its inputs, runs a kernel and then reads the result from that
 * same run object by name hash, so the read has to follow the run. Small helpers cover the
 * unmasked cases, while the masked ones add a coverage check and an explicit region. Nothing here
 * divides by a pixel count; callers who want means do that themselves.
 */
#include "PluginBase/qirImageOpsReduce.h"

#include "qirImageOpsSupport.h"

namespace Qir {
namespace ImageOps {

using namespace support;

namespace {

using Float4 = std::array<float, 4>;

// Differs from untyped() only in the accessor that reads the result; which helper fits depends on
// the program passed in.
Float4 typedSum(const Compute::ProgramSource& program, std::uint64_t result, const Image& image)
{
    KernelRun run(program, bind({&image}));
    run.run();
    return run.resultFloat4(param(result));
}

Float4 untyped(const Compute::ProgramSource& program, std::uint64_t result, const Image& image)
{
    KernelRun run(program, bind({&image}));
    run.run();
    return run.resultUntyped(param(result));
}

Float4 deviation(const Compute::ProgramSource& program, std::uint64_t reference, std::uint64_t result,
                 const Image& image, const Float4& ref)
{
    KernelRun run(program, bind({&image}));
    // The kernel compares against this value, so it must be set before the launch in the same
    // chain.
    run.set(param(reference), ref).run();
    return run.resultFloat4(param(result));
}

} // namespace

Box maskBoundingBox(const Image& mask)
{
    KernelRun run(Programs::kMaskBoundingBox, bind({&mask}));
    run.run();
    const std::array<std::int32_t, 4> b = run.resultInt4(param(Params::kBoundingBox));
    // No pixel set: the empty box that callers test for (start beyond end).
    if (b[0] > b[2])
        return Box(100000, 100000, 1, 1);
    // The kernel reports the last set column and row inclusively, while a Box ends one past them.
    // A single set pixel at (3, 5) comes back as 3, 5, 3, 5 and becomes Box(3, 5, 4, 6), one pixel
    // wide and high.
    return Box(b[0], b[1], b[2] + 1, b[3] + 1);
}

Float4 reduceSum(const Image& image) { return untyped(Programs::kSum, Params::kSumResult, image); }

Float4 reduceSumOfImage(const Image& image)
{
    return typedSum(Programs::kSumOfImage, Params::kSumOfImageResult, image);
}

Float4 reduceSumSquaredDeviation(const Image& image, const Float4& reference)
{
    return deviation(Programs::kSumSquaredDeviation, Params::kSquaredDeviationReference,
                     Params::kSquaredDeviationResult, image, reference);
}

Float4 reduceSumAbsoluteDeviation(const Image& image, const Float4& reference)
{
    return deviation(Programs::kSumAbsoluteDeviation, Params::kAbsoluteDeviationReference,
                     Params::kAbsoluteDeviationResult, image, reference);
}

Float4 reduceMaskedSum(const Image& data, const Image& mask)
{
    // The mask is bound first; the run covers the data's box and components.
    requireCover("reduceMaskedSum", data.box(), {&mask});
    KernelRun run(Programs::kMaskedSum, bind({&mask, &data}));
    // The component range is spelled out from the data, as the mask may have a different number of
    // components and a larger box.
    run.run(region(data.box(), 0, data.components()));
    return run.resultFloat4(param(Params::kMaskedSumResult));
}

Float4 reduceMaskedSumSquaredDeviation(const Image& data, const Image& mask, const Float4& reference)
{
    requireCover("reduceMaskedSumSquaredDeviation", data.box(), {&mask});
    KernelRun run(Programs::kMaskedSumSquaredDeviation, bind({&mask, &data}));
    // Same binding order and region as the masked sum; the reference goes in before the run.
    run.set(param(Params::kMaskedDeviationReference), reference).run(region(data.box(), 0, data.components()));
    return run.resultFloat4(param(Params::kMaskedDeviationResult));
}

Float4 reduceMin(const Image& image) { return untyped(Programs::kMin, Params::kMinResult, image); }

Float4 reduceMax(const Image& image) { return untyped(Programs::kMax, Params::kMaxResult, image); }

} // namespace ImageOps
} // namespace Qir
