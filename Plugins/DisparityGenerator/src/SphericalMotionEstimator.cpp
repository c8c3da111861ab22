/*
 * Fits a general motion estimator to images on a sphere by replacing its matching step and the
 * form of its final vectors. Both public estimates go through estimateAndFinish into the base
 * class, which calls back into the overrides here: prepare first, then a data term, which warps
 * the second level by the current vectors and compares the result with both levels. The kernels
 * work in buffers that the base class owns, cut to the size of the current level. At the end the
 * four-component vectors are rewritten in place as displacements, and the flags ran_ and
 * converted_ keep that to one conversion per estimate.
 */
#include "DisparityGenerator/SphericalMotionEstimator.h"

#include "PluginBase/qirImageOpsArithmetic.h"
#include "Qir/JIT.h"

namespace Qir {
namespace MotionEstimator {

using JIT::ImageHandler;
using JIT::LaunchKernel;
using JIT::ParamHandler;
namespace P = SphericalKernels::Params;

namespace {

// The null test has to come first, because the two tests after it dereference the pointer.
bool usable(const ImagePtr& image) { return image && !image->empty() && image->data(); }

// The part of a managed image over box; empty when box is not inside it.
ImagePtr viewOver(const ImagePtr& image, const Box& box)
{
    // A box that lies partly outside the image gives the empty image, not a clipped view, so
    // callers must test the result with usable() before taking pointers from it.
    if (!usable(image) || box.empty() || !image->box().contains(box))
        return ImageMemory::MemoryManager::emptyImage();
    if (box == image->box())
        return image;
    return ImageMemory::MemoryManager::allocateSubImage(image, box);
}

} // namespace

SphericalMotionEstimator::SphericalMotionEstimator() = default;

SphericalMotionEstimator::~SphericalMotionEstimator() = default;

// Index of the component that the kernels compare: 3 for a four-component image, 0 for other
// counts and for null. A one-component mask therefore gives 0 even when the views beside it give
// 3.
int SphericalMotionEstimator::matchedChannel(const ImagePtr& image)
{
    return image && image->components() == 4 ? 3 : 0;
}

void SphericalMotionEstimator::convertToDisplacements(const ImagePtr& vectors)
{
    if (!usable(vectors) || vectors->components() != 4)
        return;
    const Box box = vectors->box();
    // The same image is both input and output, so the old vectors are lost. Running this twice on
    // one image would convert values that are already displacements.
    LaunchKernel(SphericalKernels::kSphericalDisplacementSource, ImageHandler{vectors.get(), vectors.get()},
                 ParamHandler{ParamHandler::makeParam(P::kWidth, box.width()),
                              ParamHandler::makeParam(P::kHeight, box.height())});
}

// The box is ignored: each level gets the same eBySize answer.
Qir::Cpu::RunPlace SphericalMotionEstimator::levelRunPlace(const Box&) const { return Qir::Cpu::RunPlace::eBySize; }

void SphericalMotionEstimator::estimateVectors(const ImagePtr& first, const ImagePtr& second, const ImagePtr& vectors)
{
    // The second image goes last in this call, after the masks. The null masks are not read, since
    // masked is false.
    estimateAndFinish(first, vectors, false, nullptr, nullptr, second);
}

void SphericalMotionEstimator::estimateVectorsWithMasks(const ImagePtr& first, const ImagePtr& second,
                                                        const ImagePtr& firstMask, const ImagePtr& secondMask,
                                                        const ImagePtr& vectors)
{
    estimateAndFinish(first, vectors, true, firstMask, secondMask, second);
}

void SphericalMotionEstimator::estimateAndFinish(const ImagePtr& first, const ImagePtr& vectors, bool masked,
                                                 const ImagePtr& firstMask, const ImagePtr& secondMask,
                                                 const ImagePtr& second)
{
    // Both flags are cleared for each estimate, so that an earlier run can neither cause nor
    // suppress the conversion below.
    ran_ = converted_ = false;
    // The calls name the base class explicitly. An unqualified call would reach the overrides
    // above, which call this method again without end.
    if (masked)
        MotionEstimator::estimateVectorsWithMasks(first, second, firstMask, secondMask, vectors);
    else
        MotionEstimator::estimateVectors(first, second, vectors);
    // The base resamples (and so converts) only below the output size.
    if (ran_ && prepared() && !converted_ && usable(first))
        convertToDisplacements(viewOver(vectors, first->box()));
}

void SphericalMotionEstimator::prepare(const Box& box, int components, Compute::Device* device)
{
    // Records that the base class got as far as preparing. If it returns before that, ran_ stays
    // false and estimateAndFinish leaves the vectors unconverted.
    ran_ = true;
    MotionEstimator::prepare(box, components, device);
}

void SphericalMotionEstimator::computeDataTerm(const ImagePtr& vectors, const ImagePtr& firstLevel,
                                               const ImagePtr& secondLevel)
{
    if (!usable(firstLevel) || !usable(secondLevel))
        return;
    // The first level's box sets the region for all the buffers. A buffer that does not cover it
    // yields an empty view, and the method then returns before launching a kernel.
    const Box box = firstLevel->box();
    const ImagePtr w = viewOver(scratch, box), v = viewOver(vectors, box), a = viewOver(termA, box),
                   b = viewOver(termB, box);
    if (!usable(w) || !usable(v) || !usable(a) || !usable(b))
        return;
    const int width = box.width(), height = box.height(), h = parameters->windowRadius.value;
    // The warp has to run before the loop, because both passes below read its result from w.
    LaunchKernel(SphericalKernels::kSphericalWarpSource,
                 ImageHandler{firstLevel.get(), secondLevel.get(), v.get(), w.get()},
                 ParamHandler{ParamHandler::makeParam(P::kWidth, width), ParamHandler::makeParam(P::kHeight, height),
                              ParamHandler::makeParam(P::kChannel, matchedChannel(firstLevel))});
    // Pass 0 compares the warped image with the second level and pass 1 with the first. The
    // channel is chosen again for each, from the image actually compared.
    for (int k = 0; k < 2; ++k) {
        const ImagePtr& other = k == 0 ? secondLevel : firstLevel;
        LaunchKernel(
            SphericalKernels::kSphericalNccSource, ImageHandler{w.get(), other.get(), v.get(), a.get(), b.get()},
            ParamHandler{ParamHandler::makeParam(P::kHalfWindow, h), ParamHandler::makeParam(P::kWidth, width),
                         ParamHandler::makeParam(P::kHeight, height), ParamHandler::makeParam(P::kDirection, k),
                         ParamHandler::makeParam(P::kChannel, matchedChannel(other))});
    }
}

void SphericalMotionEstimator::computeMaskedDataTerm(const ImagePtr& vectors, const ImagePtr& firstLevel,
                                                     const ImagePtr& secondLevel, const ImagePtr& firstMask,
                                                     const ImagePtr& secondMask)
{
    if (!usable(firstLevel) || !usable(secondLevel) || !usable(firstMask) || !usable(secondMask))
        return;
    const Box box = firstLevel->box();
    // The warped mask is kept in occlusions, not in a temporary, because the solver reads it there
    // after this method returns.
    const ImagePtr w = viewOver(scratch, box), wm = viewOver(occlusions, box), v = viewOver(vectors, box),
                   a = viewOver(termA, box), b = viewOver(termB, box);
    if (!usable(w) || !usable(wm) || !usable(v) || !usable(a) || !usable(b))
        return;
    const int width = box.width(), height = box.height(), h = parameters->windowRadius.value;
    // The channel comes from r, so the same lambda serves views and masks that differ in component
    // count.
    const auto warp = [&](const ImagePtr& r, const ImagePtr& t, const ImagePtr& out) {
        LaunchKernel(SphericalKernels::kSphericalWarpSource, ImageHandler{r.get(), t.get(), v.get(), out.get()},
                     ParamHandler{ParamHandler::makeParam(P::kWidth, width),
                                  ParamHandler::makeParam(P::kHeight, height),
                                  ParamHandler::makeParam(P::kChannel, matchedChannel(r))});
    };
    warp(firstLevel, secondLevel, w);
    warp(firstMask, secondMask, wm);
    // Both passes need wm as the warp left it, so the inversion for the solver can only follow the
    // loop.
    for (int k = 0; k < 2; ++k) {
        const ImagePtr& other = k == 0 ? secondLevel : firstLevel;
        const ImagePtr& otherMask = k == 0 ? secondMask : firstMask;
        LaunchKernel(SphericalKernels::kSphericalMaskedNccSource,
                     ImageHandler{w.get(), wm.get(), other.get(), otherMask.get(), v.get(), a.get(), b.get()},
                     ParamHandler{ParamHandler::makeParam(P::kHalfWindow, h),
                                  ParamHandler::makeParam(P::kMinimumFraction, kMinimumMaskedFraction),
                                  ParamHandler::makeParam(P::kWidth, width),
                                  ParamHandler::makeParam(P::kHeight, height),
                                  ParamHandler::makeParam(P::kDirection, k),
                                  ParamHandler::makeParam(P::kChannel, matchedChannel(other))});
    }
    // A solver that reads occlusion amounts gets 1 - the warped masks.
    if (!solver->occlusionsAreVisibility())
        ImageOps::invert(*wm, *wm);
}

void SphericalMotionEstimator::upsampleVectors(const ImagePtr& vectors, const ImagePtr& firstLevel,
                                               const ImagePtr& secondLevel, const Box& previousBox)
{
    MotionEstimator::upsampleVectors(vectors, firstLevel, secondLevel, previousBox);
}

void SphericalMotionEstimator::finishVectors(const ImagePtr& vectors, const ImagePtr& first, const ImagePtr& second,
                                             const Box& previousBox)
{
    // The base class must finish first, while the vectors are still in the form it works with.
    // Setting converted_ afterwards stops estimateAndFinish from converting them a second time.
    MotionEstimator::finishVectors(vectors, first, second, previousBox);
    if (usable(first)) {
        convertToDisplacements(viewOver(vectors, first->box()));
        converted_ = true;
    }
}

} // namespace MotionEstimator
} // namespace Qir
