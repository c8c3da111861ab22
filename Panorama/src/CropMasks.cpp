/*
 * Builds one-channel masks with kernels and multiplies images by them. A crop mask is drawn as a
 * shape, softened by a blur at reduced size and then applied; angular coverage follows the same
 * path with a mask computed in a single kernel. The overloads without a source image start from an
 * image of ones, so the mask itself is what they deliver. Two further functions launch a single
 * kernel each on images the caller owns.
 */
#include "Panorama/CropMasks.h"

#include <algorithm>
#include <cmath>

#include "PluginBase/qirImageOpsFill.h"
#include "PluginBase/qirImageOpsFilter.h"
#include "PluginBase/qirImageOpsResample.h"
#include "StitchPrograms.h"
#include "StitchSupport.h"

namespace Quennel {
namespace Research {

using namespace Qir::ImageStitcher::detail;
namespace Programs = Qir::ImageStitcher::Programs;
namespace Params = Qir::ImageStitcher::Params;
using Qir::Image::Image;

void CropMaskGenerator::renderShape(Image& mask) const
{
    // The shape is drawn smaller to leave room for the blur that follows: a feather of 0.5 scales
    // both sides by 0.75.
    const float shrink = 1.f - feather_ / 2.f;
    Launch(Programs::kCropShape, {&mask})
        .set(Params::kShape, static_cast<std::int32_t>(shape_))
        .set(Params::kSize, std::array<float, 2>{size_[0] * shrink, size_[1] * shrink})
        .set(Params::kRegion, std::array<float, 4>{region_.x0, region_.x1, region_.y0, region_.y1})
        .set(Params::kFeathered, feather_ > 0.f)
        .run();
}

void CropMaskGenerator::featherInto(Image& mask) const
{
    // Written as a negated test so that a NaN feather or size also returns here.
    if (!(feather_ > 0.f && size_[0] > 0.f && size_[1] > 0.f))
        return;
    // A fixed working size: the blur's cost does not grow with the footage.
    Qir::Compute::Device* device = &Qir::ImageProjection::detail::deviceFor(mask);
    // The working image is square, so the blur stretches with the mask: on a 2:1 mask it reaches
    // twice as far along x as along y, in mask pixels.
    const ImagePtr small = newImage(device, Qir::Image::Box(0, 0, 128, 128), 1);
    Qir::ImageOps::resize(mask, *small);
    // A feather of 0.5 gives a sigma of 10.5 and a radius of floor(31.5 + 0.5) = 32 working
    // pixels.
    const float sigma = 21.f * feather_;
    // A radius beyond the working size blurs no further; a huge feather turned into an int overflowed.
    const float radius = std::min(std::floor(3.f * sigma + 0.5f), 1024.f);
    Qir::ImageOps::gaussianBlur(*small, *small, static_cast<int>(radius), sigma);
    Qir::ImageOps::resize(*small, mask);
}

void CropMaskGenerator::generate(Image& image) const
{
    Qir::Compute::Device* device = &Qir::ImageProjection::detail::deviceFor(image);
    const ImagePtr ones = newImage(device, image.info());
    Qir::ImageOps::fill(*ones, 1.f);
    generate(*ones, image);
}

void CropMaskGenerator::generate(const Image& source, Image& destination) const
{
    // The feather acts on the one-channel mask, which every channel of the
    // result then takes.
    Qir::Compute::Device* device = &Qir::ImageProjection::detail::deviceFor(destination);
    // The mask takes the destination's box, not the source's.
    const ImagePtr mask = newImage(device, destination.box(), 1);
    renderShape(*mask);
    featherInto(*mask);
    Qir::ImageOps::multiplyByMask(source, *mask, destination, false);
}

} // namespace Research
} // namespace Quennel

namespace Qir {
namespace ImageStitcher {

using namespace detail;

// Runs over the first column of band only, one work item per row: a band 100 rows high launches
// 100 items.
void findRunNearestCentre(const Image::Image& mask, Image::Image& band, bool alongRows)
{
    const Image::Box& b = band.box();
    Launch(Programs::kRunNearestCentre, {const_cast<Image::Image*>(&mask), &band})
        .set(Params::kRows, alongRows)
        .run(Image::Box(b.x0, b.y0, b.x0 + 1, b.y1));
}

void gradientMagnitude(const Image::Image& source, Image::Image& destination, bool sumOfAbsolute)
{
    Launch(Programs::kGradientMagnitude, {const_cast<Image::Image*>(&source), &destination})
        .set(Params::kSumOfAbsolute, sumOfAbsolute)
        .run();
}

void AngularCoverage::apply(const Image::Image& source, Image::Image& destination) const
{
    // Start, end and feather are fractions of the destination's width: at 360 pixels a start of
    // 0.25 becomes 90. The falloff is an exponent and is passed unscaled.
    const float w = static_cast<float>(destination.box().width());
    const ImagePtr mask = newImage(&ImageProjection::detail::deviceFor(destination), destination.box(), 1);
    Launch(Programs::kAngularCoverage, {mask.get()})
        .set(Params::kLow, start_ * w)
        .set(Params::kHigh, end_ * w)
        .set(Params::kFeather, feather_ * w)
        .set(Params::kExponent, falloff_)
        .set(Params::kWidth, w)
        .set(Params::kHeight, static_cast<float>(destination.box().height()))
        .run();
    ImageOps::multiplyByMask(source, *mask, destination, false);
}

void AngularCoverage::apply(Image::Image& destination) const
{
    const ImagePtr ones = newLike(destination);
    ImageOps::fill(*ones, 1.f);
    apply(*ones, destination);
}

} // namespace ImageStitcher
} // namespace Qir
