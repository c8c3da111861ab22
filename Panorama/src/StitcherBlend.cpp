// Stitching and blending: every camera warped into the panorama through its
// warp map, weighted by alpha and seam weight, and blended plainly or over
// Gaussian and Laplacian pyramids; and one camera's warp map as output.

#include <algorithm>
#include <stdexcept>
#include <string>

#include <Norv/Image/Memory.h>

#include "Panorama/MapWarp.h"
#include "Panorama/SeamKernels.h"
#include "Panorama/Stitcher.h"
#include "PluginBase/qirImageOpsArithmetic.h"
#include "PluginBase/qirImageOpsCopy.h"
#include "PluginBase/qirImageOpsFill.h"
#include "PluginBase/qirImageOpsReduce.h"
#include "PluginBase/qirImageOpsThreshold.h"
#include "StitchSupport.h"

namespace Qir {
namespace ImageStitcher {

using detail::newImage;

bool Stitcher::fetchCameraImages(const StitchCamera& camera, Image::Image& colour, Image::Image& alpha)
{
    if (!fetcher_)
        return false;
    colour = *newImage(processingDevice_, camera.inputBox(), 3);
    alpha = *newImage(processingDevice_, camera.inputBox(), 1);
    return fetcher_->fetchColourAndAlphaClamped(colour, alpha, camera.index(), 0);
}

void Stitcher::warpCamera(const StitchCamera& camera, const Image::Image& alpha, const Image::Image& colour,
                          Image::Image& weightOut, Image::Image& colourOut, Image::Image* coverageOut)
{
    if (passThrough_) {
        ImageOps::clear(weightOut);
        ImageOps::clear(colourOut);
        ImageOps::copyOverlap(alpha, weightOut);
        ImageOps::copyOverlap(colour, colourOut);
        if (coverageOut)
            ImageOps::copy(weightOut, *coverageOut);
        return;
    }
    const ImagePtr map = camera.vectorsOnDevice(processingDevice_);
    const ImagePtr weight = camera.weightOnDevice(processingDevice_);
    const ImagePtr mapOut = newImage(processingDevice_, weightOut.box(), 2);
    const ImagePtr weightUp = newImage(processingDevice_, weightOut.box(), 1);
    resampleLatLong(*map, *mapOut, true);
    resampleLatLong(*weight, *weightUp, true);
    ImageProjection::warp(alpha, *mapOut, weightOut, resampleType_);
    if (coverageOut) {
        ImageOps::threshold(*weightUp, *coverageOut, true, 1e-6f);
        ImageOps::multiply(*coverageOut, weightOut, *coverageOut);
        ImageOps::clamp(*coverageOut, *coverageOut, 0.f, 1.f);
    }
    ImageOps::multiply(weightOut, *weightUp, weightOut);
    ImageOps::clamp(weightOut, weightOut, 0.f, 1.f);
    ImageProjection::warp(colour, *mapOut, colourOut, resampleType_);
}

namespace {

// Squared colour length beyond which a warped pixel counts as no picture: the
// pyramids' sums and differences of it would overflow 32-bit floats.
constexpr float kMostPictureEnergy = 1e36f;

// energy = the squared colour length; then a warped pixel whose colour is not
// a finite number, or too large for the pyramids, has no picture (weight,
// colour and energy 0): the pyramids would carry it through their coarse
// levels into every pixel of the panorama.
void dropUnusablePixels(Compute::Device* device, Image::Image& weight, Image::Image& colour, Image::Image& energy)
{
    {
        const ImagePtr squares = newImage(device, colour.box(), 3);
        ImageOps::powerChannels(colour, *squares, 2.f);
        ImageOps::weightedChannelSum(*squares, energy, {1.f, 1.f, 1.f, 0.f}, false);
    }
    ImageOps::replaceNonFinite(energy, kMostPictureEnergy * 2.f);
    // Most cameras have no such pixel: one look finds that out.
    if (!(ImageOps::reduceMax(energy)[0] > kMostPictureEnergy))
        return;
    const ImagePtr bad = newImage(device, energy.box(), 1);
    ImageOps::threshold(energy, *bad, true, kMostPictureEnergy);
    ImageOps::fillMasked(weight, *bad, false, 0.f);
    ImageOps::fillMasked(colour, *bad, false, 0.f);
    ImageOps::fillMasked(energy, *bad, false, 0.f);
}

// Float images over the output region that a blend holds at its peak,
// beside the output: the accumulators, one camera's warp and, for the
// pyramids, their levels, the fill and the camera's pyramids.
constexpr int kPlainBlendFloats = 13;
constexpr int kPyramidBlendFloats = 30;

// Checked before any of them is made: past the memory limit the machine
// would run out of memory (and end the process) instead of failing the node.
void requireBlendMemory(const Image::Box& region, bool pyramids)
{
    const long double pixels = static_cast<long double>(region.width()) * region.height();
    const std::string what = std::string(pyramids ? "the Multi-Band" : "the Alpha") + " blend of " +
                             std::to_string(region.width()) + " x " + std::to_string(region.height()) + " pixels";
    const std::string problem = Norv::Image::Memory::sizeProblem(
        what, pixels * (pyramids ? kPyramidBlendFloats : kPlainBlendFloats) * sizeof(float));
    if (!problem.empty())
        throw std::runtime_error(problem);
}

} // namespace

bool Stitcher::stitch(const CameraSet& set, Image::Image& output)
{
    if (!devicesSet() || output.box() != outputRegion_)
        return false;
    // Every camera of the set needs its warp map (prepareCameras or computeVectors).
    for (const StitchCamera& camera : cameras_)
        if (!camera.isOutside(set) && !passThrough_ && (!camera.vectors() || !camera.weight()))
            return false;
    const bool pyramids = blendType_ == 1 || blendType_ == 2;
    requireBlendMemory(outputRegion_, pyramids);
    const ImagePtr weightAcc = newImage(processingDevice_, outputRegion_, 1);
    const ImagePtr colourAcc = newImage(processingDevice_, outputRegion_, 3);
    // The alpha is the cameras' coverage, not their weight sum: seam weights
    // are products of pair-wise weights and need not add up to 1 where three
    // or more cameras meet, which only the colour's normalisation may see.
    const ImagePtr coverageAcc = newImage(processingDevice_, outputRegion_, 1);
    ImageOps::clear(*weightAcc);
    ImageOps::clear(*colourAcc);
    ImageOps::clear(*coverageAcc);
    ImagePyramid::ImagePyramidPtr weightPyramid, colourPyramid;
    if (pyramids) {
        weightPyramid = gaussian_.build(*weightAcc);
        colourPyramid = laplacian_.build(*colourAcc);
    }
    for (const StitchCamera& camera : cameras_) {
        if (camera.isOutside(set))
            continue;
        Image::Image colour, alpha;
        if (!fetchCameraImages(camera, colour, alpha))
            return false;
        const ImagePtr w = newImage(processingDevice_, outputRegion_, 1);
        const ImagePtr c = newImage(processingDevice_, outputRegion_, 3);
        const ImagePtr a = newImage(processingDevice_, outputRegion_, 1);
        warpCamera(camera, alpha, colour, *w, *c, a.get());
        ImageOps::accumulate(*a, *coverageAcc);
        if (!pyramids) {
            ImageOps::multiplyByMask(*c, *w, *c, false);
            ImageOps::accumulate(*w, *weightAcc);
            ImageOps::accumulate(*c, *colourAcc);
            continue;
        }
        // The colour's energy tells below where the camera has a picture.
        const ImagePtr known = newImage(processingDevice_, outputRegion_, 1);
        dropUnusablePixels(processingDevice_, *w, *c, *known);
        const ImagePyramid::ImagePyramidPtr gw = gaussian_.build(*w);
        // Only where the camera has no picture at all (weight 0 and no
        // colour: outside its view, or premultiplied away) is its colour
        // filled, so that its coarse levels do not fade into black at the
        // edge. A picture it has beyond its weight is kept: a fill there
        // would meet it at a hard seam in an edge of its own, which the
        // coarse levels carry far into the other cameras' side.
        ImageOps::threshold(*w, *w, true, 0.001f);
        ImageOps::threshold(*known, *known, true, 0.f);
        ImageOps::maximum(*known, *w, *known);
        // The pyramids wrap round the lat-long seam: so must the fill, or a
        // camera seen at one side of the seam brings its extrapolation from
        // far away across it.
        HoleFiller wrapped(holeFiller_.levelRatio());
        wrapped.setWrapsHorizontally(true);
        wrapped.fill(*c, *known, *c);
        const ImagePyramid::ImagePyramidPtr lc = laplacian_.build(*c);
        const int levels = std::min({weightPyramid->numLevels(), gw->numLevels(), lc->numLevels()});
        for (int i = 0; i < levels; ++i) {
            ImageOps::multiplyByMask(*lc->level(i), *gw->level(i), *lc->level(i), false);
            ImageOps::accumulate(*gw->level(i), *weightPyramid->level(i));
            ImageOps::accumulate(*lc->level(i), *colourPyramid->level(i));
        }
    }
    if (pyramids) {
        for (int i = 0; i < colourPyramid->numLevels() && i < weightPyramid->numLevels(); ++i)
            divideByWeight(*weightPyramid->level(i), *colourPyramid->level(i));
        colourPyramid->collapse(*colourAcc);
        weightPyramid->copyLevelTo(0, *weightAcc);
    } else {
        divideByWeight(*weightAcc, *colourAcc);
    }
    // Cameras that overlap with full weight would otherwise give an alpha of
    // 2; where the weights leave the colour undefined (0) so is the alpha.
    ImageOps::threshold(*weightAcc, *weightAcc, true, 1e-6f);
    ImageOps::clamp(*coverageAcc, *coverageAcc, 0.f, 1.f);
    ImageOps::multiply(*coverageAcc, *weightAcc, *weightAcc);
    const ImagePtr weightOut = detail::onDevice(outputDevice_, *weightAcc);
    const ImagePtr colourOut = detail::onDevice(outputDevice_, *colourAcc);
    const int channels = output.components();
    if (channels > 2)
        ImageOps::copyChannelRange(*colourOut, output, 0, 2);
    if (channels > 3)
        ImageOps::copyChannel(*weightOut, output, 0, 3);
    return true;
}

bool Stitcher::renderCamera(int index, Image::Image& output)
{
    if (index < 0 || static_cast<std::size_t>(index) >= cameras_.size() || passThrough_)
        return false;
    const StitchCamera& camera = cameras_[static_cast<std::size_t>(index)];
    Compute::Device* device = &ImageProjection::detail::deviceFor(output);
    if (!camera.vectors())
        return false;
    const ImagePtr map = camera.vectorsOnDevice(device);
    const ImagePtr resampled = newImage(device, output.box(), 2);
    resampleLatLong(*map, *resampled, true);
    ImageOps::copyChannelRange(*resampled, output, 0, std::min(1, output.components() - 1));
    return true;
}

} // namespace ImageStitcher
} // namespace Qir
