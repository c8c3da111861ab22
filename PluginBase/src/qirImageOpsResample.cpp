/*
 * Resamples images to another size with nearest, area, cubic and affine kernels, and offers a
 * smoothstep blur. The separable ones run along x into a temporary and then along y into the
 * destination, while the others need one run. Scales are destination size over source size, so
 * values above 1 enlarge. Functions that return an image allocate it on the source's device, and
 * therefore throw if the source has none.
 */
#include "PluginBase/qirImageOpsResample.h"

#include <cmath>

#include "PluginBase/qirKernelLaunch.h"
#include "kernels/qirImageOpsResampleKernels.h"
#include "qirImageOpsSupport.h"

namespace Qir {
namespace ImageOps {

using namespace ResampleKernels;
using support::bind;
using support::param;

namespace {

void oneRun(const Compute::ProgramSource& program, const Image::Image& source, Image::Image& destination,
            CodeGen::Flags flags)
{
    KernelRun run(program, bind({&source, &destination}), flags);
    run.run();
}

// Along x from the source into an image of the destination's columns and
// the source's rows, then along y into the destination.
void separable(const Compute::ProgramSource& program, std::uint64_t scaleName, std::uint64_t axisName,
               const Image::Image& source, Image::Image& destination, float scaleX, float scaleY, CodeGen::Flags flags)
{
    const Image::Box &s = source.box(), &d = destination.box();
    // The intermediate image has the destination's columns but the source's rows, since one axis
    // has been resampled so far. From 100 x 80 to 50 x 40 it is 50 x 80. Components and data type
    // follow the source.
    Image::Image temporary =
        support::newImage(Image::Info(d.x0, s.y0, d.x1, s.y1, source.components(), source.dataType()), source);
    KernelRun run(program, bind({&source, &temporary}), flags);
    run.set(param(scaleName), scaleX).set(param(axisName), true);
    run.run();
    run.rebind({&temporary, &destination});
    // Scale and axis change together: the second pass works on rows, so it needs the vertical
    // scale.
    run.set(param(scaleName), scaleY).set(param(axisName), false);
    run.run();
}

// Converting before the division keeps the fraction: ratio(50, 100) is 0.5, where integers would
// give 0.
float ratio(int a, int b) { return static_cast<float>(a) / static_cast<float>(b); }

Image::Image overRectangle(const Image::Image& source, const Image::Box& rectangle)
{
    // The rectangle sets the new image's position as well as its size.
    return support::newImage(Image::Info(rectangle, source.components(), source.dataType()), source);
}

} // namespace

void resize(const Image::Image& source, Image::Image& destination) { oneRun(kResize, source, destination, 1); }

void downsample2x(const Image::Image& source, Image::Image& destination)
{
    oneRun(kDownsample2x, source, destination, 19);
}

void resampleNearest(const Image::Image& source, Image::Image& destination, float scaleX, float scaleY)
{
    KernelRun run(kNearest, bind({&source, &destination}), 19);
    run.set(param(kNearestScaleX), scaleX).set(param(kNearestScaleY), scaleY);
    run.run();
}

void resampleNearest(const Image::Image& source, Image::Image& destination)
{
    // Scales come from the box sizes alone; a source 200 wide and a destination 50 wide give 0.25.
    resampleNearest(source, destination, ratio(destination.box().width(), source.box().width()),
                    ratio(destination.box().height(), source.box().height()));
}

void resampleArea(const Image::Image& source, Image::Image& destination, float scaleX, float scaleY)
{
    separable(kArea, kAreaScale, kAreaAlongX, source, destination, scaleX, scaleY, 1);
}

void resampleCubic(const Image::Image& source, Image::Image& destination, float scaleX, float scaleY)
{
    separable(kCubic, kCubicScale, kCubicAlongX, source, destination, scaleX, scaleY, 19);
}

void resampleAffine(const Image::Image& source, Image::Image& destination)
{
    // Per axis: u = x / scale + offset = (x + 1)(Ws + 1) / (Wd + 1) - 1.
    auto axis = [](int ws, int wd, float& scale, float& offset) {
        // Adding 1 to both widths makes position -1 map to -1 and Wd map to Ws, the places just
        // outside the two images. It also keeps the divisors above zero for an empty side.
        const float e = 1.f / static_cast<float>(ws + 1), f = 1.f / static_cast<float>(wd + 1);
        scale = e / f;
        // For Ws = 3 and Wd = 7, e = 0.25 and f = 0.125, so scale = 2 and offset = -0.5. The last
        // column, x = 7 - 1 = 6, then reads u = 2.5.
        offset = (f - e) / e;
    };
    std::array<float, 2> scale{}, offset{};
    axis(source.box().width(), destination.box().width(), scale[0], offset[0]);
    axis(source.box().height(), destination.box().height(), scale[1], offset[1]);
    KernelRun run(kAffine, bind({&source, &destination}), 1);
    run.set(param(kAffineScale), scale).set(param(kAffineOffset), offset);
    run.run();
}

Image::Image resampleRect(const Image::Image& source, const Image::Box& rectangle, bool useArea)
{
    Image::Image result = overRectangle(source, rectangle);
    // The scales compare the rectangle with the whole source, so the full source is stretched over
    // the rectangle instead of being cropped to it.
    const float sx = ratio(rectangle.width(), source.box().width());
    const float sy = ratio(rectangle.height(), source.box().height());
    if (useArea)
        resampleArea(source, result, sx, sy);
    else
        resampleNearest(source, result, sx, sy);
    return result;
}

Image::Image resampleRectCubic(const Image::Image& source, const Image::Box& rectangle)
{
    Image::Image result = overRectangle(source, rectangle);
    resampleCubic(source, result, ratio(rectangle.width(), source.box().width()),
                  ratio(rectangle.height(), source.box().height()));
    return result;
}

Image::Box scaledBox(const Image::Box& rectangle, float scaleX, float scaleY)
{
    // The products are rounded to float before the ceiling is taken, which absorbs tiny excesses:
    // 10 * 0.1f is stored as exactly 1 and stays 1, where a double product would lie just above 1
    // and round up to 2.
    const float x = static_cast<float>(rectangle.x1) * scaleX, y = static_cast<float>(rectangle.y1) * scaleY;
    // Only the end corner is scaled; the start passes through unchanged. Box (0, 0, 101, 50) at
    // 0.5 becomes (0, 0, 51, 25), as 50.5 is rounded up.
    return Image::Box(rectangle.x0, rectangle.y0, static_cast<int>(std::ceil(static_cast<double>(x))),
                      static_cast<int>(std::ceil(static_cast<double>(y))));
}

Image::Image smoothstepBlur(const Image::Image& source, float radius)
{
    Image::Image temporary = support::newImage(source.info(), source);
    Image::Image result = support::newImage(source.info(), source);
    KernelRun run(kSmoothstep, bind({&source, &temporary}), 19);
    run.set(param(kSmoothstepRadius), radius).set(param(kSmoothstepAlongX), true);
    run.run();
    run.rebind({&temporary, &result});
    // Only the axis is set again; the radius from the first pass is meant to carry over the
    // rebind.
    run.set(param(kSmoothstepAlongX), false);
    run.run();
    return result;
}

} // namespace ImageOps
} // namespace Qir
