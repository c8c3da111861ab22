/*
 * Writes constants into images and applies masks to them by launching kernels. Images are bound in
 * the order the kernel takes them, parameters are set by name hash, and the run comes last. Where
 * a mask or a second input is read, its box is checked first, so a mismatch throws before a pixel
 * is written. Scalar overloads repeat their value four times and forward to the four-value form.
 */
#include "PluginBase/qirImageOpsFill.h"

#include "qirImageOpsSupport.h"

namespace Qir {
namespace ImageOps {

using namespace support;

void clear(Image& image, const Box& box)
{
    // A box reaching outside the image is clipped: nothing is written there.
    const Box& own = image.box();
    const Box clipped = box.intersect(own);
    if (clipped.empty())
        return;
    // With no component range given, region() covers every component. A box (-5, 0, 10, 10) on an
    // image over (0, 0, 100, 100) runs over (0, 0, 10, 10).
    KernelRun(Programs::kZeroFill, bind({&image})).run(region(clipped));
}

void clear(Image& image) { clear(image, image.box()); }

void fill(Image& image, const std::array<float, 4>& values)
{
    KernelRun(Programs::kConstantFill, bind({&image})).set(param(Params::kFillValues), values).run();
}

void fill(Image& image, float v) { fill(image, {v, v, v, v}); }

void fillMasked(Image& image, const Image& mask, const std::array<float, 4>& colour, bool invert)
{
    requireCover("fillMasked", image.box(), {&mask});
    // The framework writes a staged (pixel-interleaved) image back over the
    // last bound image's components only, here the mask's one: fill a planar
    // copy instead.
    if (!image.tiles().empty() && image.tiles().front().layout.columnStride != 1) {
        Image planar = newImage(image.info(), image);
        // The whole planar image is copied back below, so it must hold the image's contents before
        // the fill; pixels the kernel leaves alone would otherwise return as whatever the new
        // buffer held.
        planar.copyFrom(image);
        // The planar copy has a column stride of 1, so this call takes the direct path and the
        // recursion ends after one level.
        fillMasked(planar, mask, colour, invert);
        image.copyFrom(planar);
        return;
    }
    KernelRun(Programs::kMaskedFill, bind({&image, &mask}))
        .set(param(Params::kMaskedFillColour), colour)
        .set(param(Params::kMaskedFillInvert), invert)
        .run();
}

void fillMasked(Image& image, const Image& mask, bool invert, float v)
{
    fillMasked(image, mask, {v, v, v, v}, invert);
}

void replaceNonFinite(Image& image, float value)
{
    KernelRun(Programs::kReplaceNonFinite, bind({&image})).set(param(Params::kReplacement), value).run();
}

void multiplyByMask(const Image& image, const Image& matte, Image& destination, bool invert)
{
    requireCover("multiplyByMask", destination.box(), {&image, &matte});
    KernelRun(Programs::kMultiplyByMatte, bind({&image, &matte, &destination}))
        .set(param(Params::kMatteInvert), invert)
        .run();
}

Image maskGate(const Image& image, const Image& mask, bool keepOutside)
{
    // The result takes the image's own box, so the mask is the one input that could fall short of
    // it.
    requireCover("maskGate", image.box(), {&mask});
    Image gated = newImage(image.info(), image);
    KernelRun(Programs::kMaskGate, bind({&image, &mask, &gated}))
        .set(param(Params::kGateKeepOutside), keepOutside)
        .run();
    return gated;
}

} // namespace ImageOps
} // namespace Qir
